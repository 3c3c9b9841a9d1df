// The open session's thread: messages, step cards, replies with their
// results and reports, and the approval boxes.
import { api, enc, sessionPath } from './api.js';
import { $, button, el, icon, link, stillAvatar } from './dom.js';
import { cellText, clock, host, isWeb, money, tidy } from './format.js';
import { logAction } from './live.js';
import { parseMarkdown } from './markdown.js';
import { resize, rise } from './motion.js';
import { improvement, linkItem, modeLabel, sayStep, verbOf } from './steps.js';
import { S, store } from './state.js';

const thread = $('thread');

// What the thread asks of the rest of the page, set by wireThread.
const hooks = {
  answered() {},          // an approval was answered: poll soon
  openSettings() {},
  runAgain(text) {},      // a new session with this first message
};

const working = (() => {
  const w = el('div', 'working');
  w.setAttribute('role', 'status');
  w.setAttribute('aria-label', 'Working');
  w.append(stillAvatar(), el('span', 'dots'));
  w.lastChild.append(el('i'), el('i'), el('i'));
  return w;
})();

export function wireThread(given) {
  Object.assign(hooks, given);
  thread.addEventListener('scroll', () => { S.pinned = nearBottom(); }, { passive: true });
}

export function nearBottom() {
  return thread.scrollHeight - thread.scrollTop - thread.clientHeight < 80;
}

export function follow() {
  if (S.pinned) thread.scrollTop = thread.scrollHeight;
}

function append(node) {
  if (working.parentNode === thread) thread.insertBefore(node, working);
  else thread.append(node);
  S.stepsCard = null;
  rise(node);
  return node;
}

export function resetThread() {
  thread.textContent = '';
}

// An error of something the person did, where they can see it.
export function errorLine(message) {
  $('app').dataset.state = S.open ? 'session' : 'thread';
  const line = el('div', 'line error');
  line.append(icon('alert'), el('span', null, message));
  append(line);
  S.pinned = true;
  follow();
  const st = $('settings-status');
  if ($('settings').open && st) st.textContent = message;
}

function noteLine(text, cls) {
  const line = el('div', 'line ' + (cls || 'note'));
  line.append(el('span', null, text));
  return append(line);
}

function renderUser(ev) {
  if (S.firstUser === null) S.firstUser = ev.text || '';
  const row = el('div', 'msg user');
  row.append(el('div', 'bubble', ev.text));
  append(row);
}

function clearCurrent() {
  thread.querySelectorAll('.step.current').forEach((r) => { r.classList.remove('current'); r.removeAttribute('aria-current'); });
}

function renderAction(ev) {
  let card = S.stepsCard;
  if (!card || card.parentNode !== thread) {
    card = el('div', 'steps');
    card.append(el('ol', 'step-rows'));
    append(card);
    S.stepsCard = card;
  }
  S.actionMode = ev.mode || S.actionMode;
  const said = sayStep(ev);
  const row = el('li', 'step');
  const [, iconName] = verbOf(ev.tool);
  row.append(icon(iconName));
  const body = el('div', 'step-text');
  body.append(el('strong', null, said));
  const told = tidy(ev.text);
  if (told && told !== said) body.append(el('span', 'step-note', told));
  row.append(body);
  if (modeLabel(ev.mode)) row.append(el('span', 'step-mode', modeLabel(ev.mode).toLowerCase()));
  const rows = card.querySelector('.step-rows');
  clearCurrent();
  row.classList.add('current');
  row.setAttribute('aria-current', 'step');
  rows.append(row);
  rise(row);
  foldSteps(card);
  logAction(ev, said);
}

// A card of more than six steps shows its newest six and a toggle.
function foldSteps(card) {
  const rows = card.querySelectorAll('.step');
  const n = rows.length;
  let toggle = card.querySelector('.fold');
  if (n <= 6) return;
  if (!toggle) {
    toggle = button('', 'fold', () => {
      resize(card, () => {
        card.classList.toggle('open');
        foldSteps(card);
      });
    });
    card.prepend(toggle);
  }
  const open = card.classList.contains('open');
  toggle.textContent = open ? 'Show fewer' : 'Show all ' + n + ' steps';
  toggle.setAttribute('aria-expanded', String(open));
  rows.forEach((r, i) => { r.hidden = !open && i < n - 6; });
}

function renderNote(ev) {
  if (ev.tool === 'coder') { noteLine(ev.text, 'quiet'); return; }
  const line = el('div', 'line memory-work');
  line.append(icon('memory'), el('span', null, ev.text));
  append(line);
}

function renderMemory(ev) {
  const text = String(ev.text || '').replace(/^(profile|preference|fact|outcome|site|procedure): /, '');
  const line = el('div', 'line remembered');
  line.append(icon('memory'), el('span', null, 'Remembered: ' + text));
  append(line);
}

// ---------------------------------------------------------------- approvals

function renderConfirm(ev) {
  const text = String(ev.text || '');
  const login = text.includes('needs you to sign in');
  const box = el('div', 'confirm');
  box.append(el('p', 'question', text));
  const row = el('div', 'confirm-actions');
  const sid = S.open;
  const answer = (action) => async () => {
    box.querySelectorAll('button').forEach((b) => { b.disabled = true; });
    try {
      await api('POST', sessionPath(sid, '/' + action));
    } catch (e) {
      errorLine(e.message);
    }
    hooks.answered();
  };
  const deny = button(login ? 'Skip this site' : 'Not now', 'deny', answer('deny'));
  let yes = 'Go ahead';
  if (login) yes = "I've signed in";
  else if (ev.mode === 'desktop') yes = 'Allow';
  else if (text.includes('of your plan so far')) yes = 'Keep going';
  const accept = button(yes, 'primary accept', answer('confirm'));
  row.append(deny);
  if (login && text.includes('built-in browser')) row.append(button('Open Settings', 'settings-link', () => hooks.openSettings()));
  row.append(accept);
  box.append(row);
  // Only the newest box answers the pending approval; earlier ones are
  // settled for good, whatever comes later.
  S.confirms.forEach(settle);
  S.confirms.push(box);
  append(box);
}

function settle(box) {
  box.classList.add('settled');
  box.querySelectorAll('button.deny, button.accept').forEach((b) => { b.disabled = true; });
}

export function paintConfirms(view) {
  const newest = S.confirms[S.confirms.length - 1];
  if (!newest) return;
  if (view.pending_confirm !== null && view.pending_confirm !== undefined) {
    newest.classList.remove('settled');
    newest.querySelectorAll('button').forEach((b) => { b.disabled = false; });
  } else {
    settle(newest);
  }
}

// ---------------------------------------------------------------- replies

function renderReply(ev) {
  const block = el('div', 'msg reply');
  block.append(stillAvatar('still-avatar reply-avatar'));
  const body = el('div', 'reply-body');
  body.append(el('div', 'reply-text', ev.text));
  let detail = null;
  if (ev.detail) {
    try { detail = JSON.parse(ev.detail); } catch { detail = null; }
  }
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    if (detail.result && typeof detail.result === 'object') { const r = renderResult(detail.result); if (r) body.append(r); }
    if (typeof detail.report === 'string' && detail.report) body.append(reportBar(detail.report));
    if (typeof detail.screenshot === 'string' && detail.screenshot) body.append(finalScreen(detail.screenshot));
    if (detail.improvement && typeof detail.improvement === 'object') body.append(improvementLine(detail.improvement));
  }
  body.append(metaLine(ev));
  block.append(body);
  append(block);
}

function renderResult(result) {
  const kind = result.kind;
  if (kind === 'table' && Array.isArray(result.columns)) {
    const wrap = el('div', 'table-wrap');
    const table = el('table', 'result-table');
    const head = el('tr');
    result.columns.forEach((c) => head.append(el('th', null, cellText(c))));
    table.append(el('thead'));
    table.tHead.append(head);
    const tbody = el('tbody');
    (Array.isArray(result.rows) ? result.rows.slice(0, 200) : []).forEach((r) => {
      const tr = el('tr');
      (Array.isArray(r) ? r : [r]).forEach((c) => tr.append(el('td', null, cellText(c))));
      tbody.append(tr);
    });
    table.append(tbody);
    wrap.append(table);
    return wrap;
  }
  if (!Array.isArray(result.items)) return null;
  const items = result.items.slice(0, 100);
  if (kind === 'links') {
    const ul = el('ul', 'result-links');
    items.forEach((it) => {
      const item = linkItem(it);
      if (!item) return;
      const { url, title } = item;
      const li = el('li');
      if (isWeb(url)) {
        li.append(link(url, title));
        li.append(el('span', 'link-host', host(url.trim())));
      } else {
        li.append(el('span', 'not-link', title === url ? url : title + ' (' + url + ')'));
      }
      ul.append(li);
    });
    return ul;
  }
  const ul = el('ul', 'result-list');
  items.forEach((it) => ul.append(el('li', null, typeof it === 'string' ? it : JSON.stringify(it))));
  return ul;
}

function utf8FromBase64(b64) {
  const bin = atob(b64 || '');
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder('utf-8').decode(bytes);
}

function reportBar(name) {
  const sid = S.open;
  const wrap = el('div', 'report');
  const bar = el('div', 'report-bar');
  const label = el('span', 'report-name');
  label.append(icon('file'), el('span', null, name));
  const said = el('span', 'report-said');
  said.setAttribute('role', 'status');
  const shown = el('div', 'report-body');
  shown.hidden = true;
  let text = null;
  const fetchText = async () => {
    if (text === null) {
      const f = await api('GET', sessionPath(sid, '/files/' + enc(name)));
      text = utf8FromBase64(f.data);
    }
    return text;
  };
  const read = button('Read here', 'quiet', async () => {
    if (!shown.hidden) { shown.hidden = true; read.textContent = 'Read here'; read.setAttribute('aria-expanded', 'false'); return; }
    try {
      const t = await fetchText();
      if (!shown.firstChild) shown.append(drawMarkdown(t));
      shown.hidden = false;
      read.textContent = 'Hide';
      read.setAttribute('aria-expanded', 'true');
      follow();
    } catch (e) { errorLine(e.message); }
  });
  read.setAttribute('aria-expanded', 'false');
  const copy = button('Copy', 'quiet', async () => {
    try {
      const t = await fetchText();
      await navigator.clipboard.writeText(t);
      said.textContent = 'Report copied';
      setTimeout(() => { said.textContent = ''; }, 2000);
    } catch (e) { errorLine(e.message || 'Could not copy'); }
  });
  const editor = button('Open in editor', 'quiet', () => fileAction(sid, 'open', name));
  const reveal = button('Reveal in Finder', 'quiet', () => fileAction(sid, 'reveal', name));
  bar.append(label, said, read, copy, editor, reveal);
  wrap.append(bar, shown);
  return wrap;
}

async function fileAction(sid, action, name) {
  try { await api('POST', sessionPath(sid, '/' + action + '?name=' + enc(name))); } catch (e) { errorLine(e.message); }
}

function finalScreen(name) {
  const sid = S.open;
  const fig = el('figure', 'final-screen');
  const img = el('img');
  img.alt = 'Last screen of the job';
  img.tabIndex = 0;
  img.title = 'Open in a new window';
  fig.append(img, button('Reveal in Finder', 'quiet', () => fileAction(sid, 'reveal', name)));
  api('GET', sessionPath(sid, '/files/' + enc(name))).then((f) => {
    img.src = 'data:' + (f.mime || 'image/png') + ';base64,' + f.data;
    return img.decode();
  }).then(() => follow()).catch(() => fig.remove());
  const open = () => openImage(img);
  img.addEventListener('click', open);
  img.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); } });
  return fig;
}

// Opens a copy of an image as plain pixels, so an SVG never runs as a
// page of this origin.
function openImage(img) {
  if (!img.naturalWidth) return;
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext('2d').drawImage(img, 0, 0);
  canvas.toBlob((blob) => {
    if (!blob) return;
    const url = URL.createObjectURL(blob);
    window.open(url, '_blank', 'noopener');
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }, 'image/png');
}

function improvementLine(imp) {
  const said = improvement(imp);
  if (said.later) store.set('velmor-second-job', '1');
  const line = el('p', 'improvement');
  if (said.bold) {
    line.append(el('strong', null, said.bold), document.createTextNode(said.text));
    line.classList.add('good');
  } else {
    line.textContent = said.text;
  }
  return line;
}

function metaLine(ev) {
  const meta = el('div', 'reply-meta');
  const parts = [];
  if (typeof ev.cost_usd === 'number' && ev.cost_usd !== 0) parts.push(el('span', 'num', money(ev.cost_usd)));
  if (ev.mode !== 'ask' && modeLabel(ev.mode)) parts.push(el('span', null, modeLabel(ev.mode).toLowerCase()));
  const at = clock(ev.at);
  if (at) parts.push(el('time', null, at));
  if (ev.mode !== 'chat' && S.firstUser) {
    const again = S.firstUser;
    parts.push(button('Run again', 'link-button', () => hooks.runAgain(again)));
  }
  const ep = typeof ev.episode_id === 'string' ? ev.episode_id : '';
  if (ep.startsWith('ep_') && ep !== 'ep_demo') {
    const sid = S.open;
    const pathBox = el('ol', 'path');
    const show = button('Show path', 'link-button', async () => {
      try {
        const p = await api('GET', '/api/path?episode_id=' + enc(ep));
        pathBox.textContent = '';
        const steps = Array.isArray(p.steps) ? p.steps : [];
        if (!steps.length) pathBox.append(el('li', null, 'No steps stored for this answer.'));
        steps.forEach((s) => pathBox.append(el('li', null, (s.ordinal ?? '') + ' ' + (s.thought || '') + ' → ' + (s.action || ''))));
        if (sid === S.open) meta.after(pathBox);
      } catch (e) { errorLine(e.message); }
    });
    parts.push(show);
  }
  parts.forEach((p, i) => {
    if (i) meta.append(el('span', 'sep', '·'));
    meta.append(p);
  });
  return meta;
}

// A report, read by the Markdown reader and drawn with our own elements.
function drawMarkdown(src) {
  const root = el('div', 'md');
  const fill = (into, parts) => {
    for (const p of parts) into.append(p.url === undefined ? document.createTextNode(p.text) : link(p.url, p.text));
    return into;
  };
  for (const block of parseMarkdown(src)) {
    if (block.kind === 'heading') root.append(fill(el(block.level === 1 ? 'h3' : 'h4'), block.parts));
    else if (block.kind === 'list') {
      const ul = el('ul');
      block.items.forEach((parts) => ul.append(fill(el('li'), parts)));
      root.append(ul);
    } else root.append(fill(el('p'), block.parts));
  }
  return root;
}

// ---------------------------------------------------------------- events

export function renderEvent(ev) {
  switch (ev.kind) {
    case 'user': renderUser(ev); break;
    case 'action': renderAction(ev); break;
    case 'note': renderNote(ev); break;
    case 'memory': renderMemory(ev); break;
    case 'reply': renderReply(ev); break;
    case 'checkpoint': case 'status': noteLine(ev.text); break;
    case 'error': { const l = el('div', 'line error'); l.append(icon('alert'), el('span', null, ev.text)); append(l); break; }
    case 'confirm': renderConfirm(ev); break;
    default: break;  // "step" and anything newer are not shown
  }
}

// The working indicator at the thread's end while the session runs, except
// right after a steps card outside "ask".
export function paintWorking(running) {
  if (!running) {
    working.remove();
    clearCurrent();
    return;
  }
  const last = working.parentNode === thread ? working.previousElementSibling : thread.lastElementChild;
  const afterSteps = last && last.classList.contains('steps');
  const mode = S.actionMode || (S.view && S.view.session && S.view.session.mode);
  if (afterSteps && mode !== 'ask') { working.remove(); return; }
  if (working.parentNode !== thread || thread.lastElementChild !== working) thread.append(working);
}
