// Steps and sessions in the person's words (web/js/steps.js), under
// node --test.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  improvement, linkItem, listLine, liveMode, liveTag, modeLabel, NEW_SESSION_LINE, sayStep, statusWord,
  subtitle, verbOf,
} from '../../../web/js/steps.js';

test('sayStep: each tool in plain words', () => {
  const rows = [
    // tool, detail, text, expected
    ['browser_navigate', 'https://www.example.org/tickets', '', 'Open example.org'],
    ['browser_navigate', 'http://127.0.0.1:8080/shop', '', 'Open 127.0.0.1:8080'],
    ['browser_navigate', '', '', 'Open a page'],
    ['browser_navigate_back', '', '', 'Go back'],
    ['browser_click', 'Pull requests', '', 'Click “Pull requests”'],
    ['left_click', '', '', 'Click'],
    ['double_click', '', '', 'Double-click'],
    ['browser_hover', 'Menu', '', 'Hover “Menu”'],
    ['browser_type', '  hello  ', '', 'Type “hello”'],
    ['type_text', '', '', 'Type'],
    ['browser_select_option', 'Blue', '', 'Choose “Blue”'],
    ['browser_press_key', 'Enter', '', 'Press Enter'],
    ['press_key', '', '', 'Press a key'],
    ['browser_read_page', 'prices', '', 'Read about “prices”'],
    ['browser_read_page', '{"query":"x"}', '', 'Read the page'],
    ['browser_find', '', '', 'Find'],
    ['scroll_down', '', '', 'Scroll'],
    ['repo_inspect', '{"what": "test"}', '', 'Run the tests'],
    ['repo_inspect', '{"what":"diff"}', '', 'Read the changes'],
    ['repo_inspect', '{"what":"tree"}', '', 'Check the repo'],
    ['plugin_describe', 'jira.search_issues', '', 'Look up jira'],
    ['plugin_call', '{"arguments":{"summary":"x.y"},"tool":"jira.create_issue"}', '', 'Use jira'],
    ['plugin_call', '{"tool" : "slack"}', '', 'Use slack'],
    ['plugin_call', '', '', 'Use a plugin'],
    ['request_login', 'github.com', '', 'Needs your sign-in to github.com'],
    ['request_login', '', '', 'Needs your sign-in'],
    ['budget', '', '', 'Reached the spend cap'],
    ['done', 'x', '', 'Done'],
    // Anything else: the text tidied, else the tool, else "Step".
    ['hotkey', '', 'press  cmd+s on https://www.example.org/doc', 'press cmd+s on www.example.org'],
    ['hotkey', '', '', 'hotkey'],
    ['', '', '', 'Step'],
    ['constructor', '', '', 'constructor'],
  ];
  for (const [tool, detail, text, want] of rows) {
    assert.equal(sayStep({ tool, detail, text }), want, `${tool} ${JSON.stringify(detail)}`);
  }
});

test('verbOf: the log verb and icon, unknown tools by their name', () => {
  const rows = [
    ['browser_navigate', ['open', 'window']], ['double_click', ['2-click', 'pointer']],
    ['hotkey', ['keys', 'keyboard']], ['browser_use', ['web', 'globe']], ['done', ['done', 'check']],
    ['code_run', ['code_run', 'keyboard']], ['repo_inspect', ['repo_inspect', 'keyboard']],
    ['plugin_call', ['plugin_call', 'pointer']], ['', ['step', 'pointer']],
    // Names from outside never reach the object's own properties.
    ['constructor', ['constructor', 'pointer']], ['__proto__', ['__proto__', 'pointer']],
  ];
  for (const [tool, want] of rows) assert.deepEqual(verbOf(tool), want, tool);
  assert.equal(modeLabel('toString'), '');
  assert.equal(modeLabel('desktop'), 'Desktop');
});

test('statusWord: needing the person first, then the status, then whether it did anything', () => {
  const rows = [
    [null, 'Ready'],
    [{ status: 'running', needs_confirm: true }, 'Needs you'],
    [{ status: 'running' }, 'Running'], [{ status: 'paused' }, 'Paused'], [{ status: 'stopped' }, 'Stopped'],
    [{ status: 'idle', actions: 3 }, 'Done'], [{ status: 'idle', checkpoint: 1 }, 'Done'],
    [{ status: 'idle', actions: 0, checkpoint: 0 }, 'Ready'],
  ];
  for (const [s, want] of rows) assert.equal(statusWord(s), want, JSON.stringify(s));
});

test('subtitle and list line: a running session counts on from when its view came', () => {
  const now = Date.parse('2026-01-02T10:00:00Z');
  assert.equal(subtitle(null, 0, now), NEW_SESSION_LINE);
  assert.equal(subtitle({ status: 'idle', active_ms: 65_000, actions: 1, checkpoint: 2 }, now - 30_000, now),
    'Done · 1m · 1 action · checkpoint 2');
  assert.equal(subtitle({ status: 'running', active_ms: 50_000, actions: 7 }, now - 20_000, now),
    'Running · 1m · 7 actions');
  assert.match(subtitle({ status: 'paused', active_ms: 0, created_at: '2026-01-02T09:30:00Z' }, 0, now),
    /^Paused · 0s · started 9:30\sAM$/u);
  assert.equal(listLine({ status: 'running', active_ms: 3_000_000 }, now - 600_000, now), 'Running · 1h 00m');
  assert.equal(listLine({ status: 'paused', active_ms: 3_000_000 }, now - 600_000, now), 'Paused · 50m');
});

test('live tag: the newest action\'s mode before the session\'s', () => {
  const view = (status, mode) => ({ session: { status, mode } });
  const rows = [
    // action mode, view, mode shown, tag
    ['browse', view('running', 'ask'), 'browse', 'Live · Browser'],
    [null, view('running', 'desktop'), 'desktop', 'Live · Desktop'],
    [null, view('idle', 'web'), 'web', 'Web task'],
    ['unknown', view('paused', null), null, 'Paused'],
    [null, view('idle', null), null, 'Idle'],
    [null, null, null, 'Idle'],
  ];
  for (const [actionMode, v, mode, tag] of rows) {
    assert.equal(liveMode(actionMode, v), mode, `${actionMode} ${JSON.stringify(v)}`);
    assert.equal(liveTag(v && v.session, mode), tag, `${actionMode} ${JSON.stringify(v)}`);
  }
});

test('improvement: first run, fewer steps with and without spend, not fewer', () => {
  const rows = [
    [{ run: 1, steps: 9, first_steps: 9 },
      { later: false, bold: '', text: 'First time doing this. velmor kept how it went, so next time starts further along.' }],
    [{ run: 4, steps: 6, usd: 0.02, first_steps: 10, first_usd: 0.05 },
      { later: true, bold: '40% fewer steps', text: ' than the first time you did this (4th run: 6 vs 10, $0.02 vs $0.05).' }],
    [{ run: 3, steps: 2, usd: 0, first_steps: 3, first_usd: 0 },
      { later: true, bold: '33% fewer steps', text: ' than the first time you did this (3rd run: 2 vs 3).' }],
    [{ run: 2, steps: 12, first_steps: 10 },
      { later: true, bold: '', text: '2nd run of this job: 12 steps (first time: 10).' }],
    [{ run: 5, steps: 4, first_steps: 0 },
      { later: true, bold: '', text: '5th run of this job: 4 steps (first time: 0).' }],
  ];
  for (const [imp, want] of rows) assert.deepEqual(improvement(imp), want, JSON.stringify(imp));
});

test('linkItem: an address or an object with a url; a blank title is the url', () => {
  const rows = [
    ['https://a.example', { url: 'https://a.example', title: 'https://a.example' }],
    [{ url: 'https://b.example', title: 'B' }, { url: 'https://b.example', title: 'B' }],
    [{ url: 'https://c.example', title: '  ' }, { url: 'https://c.example', title: 'https://c.example' }],
    [{ title: 'no address' }, null], [42, null], [null, null],
  ];
  for (const [it, want] of rows) assert.deepEqual(linkItem(it), want, JSON.stringify(it));
});
