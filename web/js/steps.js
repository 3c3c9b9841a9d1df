// Sessions and their steps in the person's words: modes, status words, step
// texts and verbs, the subtitle, the live tag and how a repeated job went.
// Pure functions of what the server sent.
import { clock, duration, host, money, ordinal, quoted, tidy } from './format.js';

// Tables looked up by names from outside have no prototype, so a tool or
// mode called "constructor" is simply unknown.
const table = (entries) => Object.assign(Object.create(null), entries);

export const MODES = table({
  browse: { label: 'Browser', via: '' },
  desktop: { label: 'Desktop', via: 'Cua' },
  code: { label: 'Coding', via: '' },
  web: { label: 'Web task', via: '' },
  ask: { label: 'Thinking', via: '' },
});
export const modeLabel = (m) => (MODES[m] ? MODES[m].label : '');

export function statusWord(s) {
  if (!s) return 'Ready';
  if (s.needs_confirm) return 'Needs you';
  if (s.status === 'running') return 'Running';
  if (s.status === 'paused') return 'Paused';
  if (s.status === 'stopped') return 'Stopped';
  return (s.actions > 0 || s.checkpoint > 0) ? 'Done' : 'Ready';
}

// The plugin a describe or call is about: the detail is compact JSON
// naming "plugin.tool"; older or clipped details are that text itself.
export function pluginName(detail) {
  const m = /"tool"\s*:\s*"([^"]*)"/.exec(detail);
  let name = detail;
  if (m) name = m[1];
  else {
    try {
      const o = JSON.parse(detail);
      if (o && typeof o === 'object' && typeof o.tool === 'string') name = o.tool;
    } catch { /* plain text */ }
  }
  const dot = name.indexOf('.');
  return (dot >= 0 ? name.slice(0, dot) : name).trim();
}

// One action event as a step the person reads.
export function sayStep(ev) {
  const tool = ev.tool || '';
  const d = String(ev.detail || '').trim();
  const q = quoted(d);
  switch (tool) {
    case 'browser_navigate': return d ? 'Open ' + host(d).replace(/^www\./, '') : 'Open a page';
    case 'browser_navigate_back': return 'Go back';
    case 'browser_click': case 'left_click': return d ? 'Click ' + q : 'Click';
    case 'double_click': return ('Double-click ' + q).trim();
    case 'browser_hover': return ('Hover ' + q).trim();
    case 'browser_type': case 'type_text': return d ? 'Type ' + q : 'Type';
    case 'browser_fill_form': return 'Fill in the form';
    case 'browser_select_option': return ('Choose ' + q).trim();
    case 'browser_press_key': case 'press_key': return d ? 'Press ' + d : 'Press a key';
    case 'browser_snapshot': return 'Look at the page';
    case 'browser_read_page': return d && !d.startsWith('{') ? 'Read about ' + q : 'Read the page';
    case 'browser_find': return ('Find ' + q).trim();
    case 'browser_take_screenshot': case 'screenshot': return 'Take a look';
    case 'browser_wait_for': return 'Wait for the page';
    case 'browser_tabs': return 'Switch tabs';
    case 'scroll': case 'scroll_up': case 'scroll_down': return 'Scroll';
    case 'code_run': return 'Hand it to the coder';
    case 'repo_inspect': {
      const m = /"what"\s*:\s*"([^"]*)"/.exec(d);
      if (m && m[1] === 'test') return 'Run the tests';
      if (m && m[1] === 'diff') return 'Read the changes';
      return 'Check the repo';
    }
    case 'code_ship': return 'Push and open a PR';
    case 'plugin_describe': { const p = d && pluginName(d); return p ? 'Look up ' + p : 'Look up a plugin'; }
    case 'plugin_call': { const p = d && pluginName(d); return p ? 'Use ' + p : 'Use a plugin'; }
    case 'ask_user': return 'Ask you';
    case 'request_login': return 'Needs your sign-in' + (d ? ' to ' + d : '');
    case 'request_desktop': return 'Ask to use the Mac';
    case 'confirm': return 'Stop to ask first';
    case 'budget': return 'Reached the spend cap';
    case 'error': return 'That did not work';
    case 'done': return 'Done';
    default: return tidy(ev.text) || tool || 'Step';
  }
}

const VERBS = table({
  browser_navigate: ['open', 'window'], browser_navigate_back: ['back', 'window'],
  browser_click: ['click', 'pointer'], left_click: ['click', 'pointer'],
  double_click: ['2-click', 'pointer'], right_click: ['r-click', 'pointer'],
  browser_hover: ['hover', 'pointer'], move_cursor: ['move', 'pointer'],
  browser_type: ['type', 'keyboard'], type_text: ['type', 'keyboard'],
  browser_fill_form: ['fill', 'keyboard'], browser_select_option: ['select', 'pointer'],
  browser_press_key: ['key', 'keyboard'], press_key: ['key', 'keyboard'], hotkey: ['keys', 'keyboard'],
  browser_snapshot: ['read', 'lines'], browser_take_screenshot: ['look', 'lines'], screenshot: ['look', 'lines'],
  browser_wait_for: ['wait', 'lines'], browser_tabs: ['tabs', 'window'], scroll: ['scroll', 'arrow'],
  browser_use: ['web', 'globe'], done: ['done', 'check'],
});

// The action log's short verb and icon for a tool.
export function verbOf(tool) {
  if (VERBS[tool]) return VERBS[tool];
  const keyboard = tool === 'code_run' || tool === 'repo_inspect' || tool === 'code_ship';
  return [tool || 'step', keyboard ? 'keyboard' : 'pointer'];
}

export const NEW_SESSION_LINE = 'Hand it something long. It keeps going and saves as it works.';

// The header's line under the title; `s` is null for a new session. A
// running session's time goes on from when its view arrived (`viewAt`).
export function subtitle(s, viewAt, now) {
  if (!s) return NEW_SESSION_LINE;
  const parts = [statusWord(s)];
  let ms = Number(s.active_ms) || 0;
  if (s.status === 'running' && viewAt) ms += now - viewAt;
  parts.push(duration(ms));
  if (s.actions > 0) parts.push(s.actions + (s.actions === 1 ? ' action' : ' actions'));
  if (s.checkpoint > 0) parts.push('checkpoint ' + s.checkpoint);
  if (s.created_at) parts.push('started ' + clock(s.created_at, new Date(now)));
  return parts.join(' · ');
}

// A session's line in the list; a running one's time goes on from when the
// list arrived (`listAt`).
export function listLine(s, listAt, now) {
  let ms = Number(s.active_ms) || 0;
  if (s.status === 'running' && listAt) ms += now - listAt;
  return statusWord(s) + ' · ' + duration(ms);
}

// The mode the live panel shows: the newest action's, else the session's.
export function liveMode(actionMode, view) {
  if (actionMode && MODES[actionMode]) return actionMode;
  const m = view && view.session ? view.session.mode : null;
  return m && MODES[m] ? m : null;
}

// The live panel's tag for a session summary (null: none open).
export function liveTag(session, mode) {
  if (session && session.status === 'running' && mode) return 'Live · ' + MODES[mode].label;
  if (mode) return MODES[mode].label;
  return session && session.status === 'paused' ? 'Paused' : 'Idle';
}

// How a repeated job went: `later` for a second or later run; `bold` leads
// the line when that run took fewer steps than the first.
export function improvement(imp) {
  const run = Number(imp.run) || 0;
  if (run <= 1) {
    return { later: false, bold: '', text: 'First time doing this. velmor kept how it went, so next time starts further along.' };
  }
  const steps = Number(imp.steps) || 0, first = Number(imp.first_steps) || 0;
  const pct = first > 0 && steps < first ? Math.round((first - steps) * 100 / first) : 0;
  const nth = ordinal(run);
  if (pct > 0) {
    let rest = ' than the first time you did this (' + nth + ' run: ' + steps + ' vs ' + first;
    if (Number(imp.first_usd) > 0) rest += ', ' + money(imp.usd) + ' vs ' + money(imp.first_usd);
    rest += ').';
    return { later: true, bold: pct + '% fewer steps', text: rest };
  }
  return { later: true, bold: '', text: nth + ' run of this job: ' + steps + ' steps (first time: ' + first + ').' };
}

// An item of a links result: an address, or an object with `url` and an
// optional `title`; null for anything else.
export function linkItem(it) {
  if (typeof it === 'string') return { url: it, title: it };
  if (it && typeof it === 'object' && typeof it.url === 'string') {
    return { url: it.url, title: typeof it.title === 'string' && it.title.trim() ? it.title : it.url };
  }
  return null;
}
