// The live panel: what the session is doing (mode, where, the latest
// screen), the log of its actions and what is queued next.
import { api, sessionPath } from './api.js';
import { $, el, icon } from './dom.js';
import { host, isWeb } from './format.js';
import { reduced } from './motion.js';
import { MODES, liveMode, liveTag, verbOf } from './steps.js';
import { S } from './state.js';

// Back to "nothing yet" when another session opens.
export function resetLive() {
  $('actions').textContent = '';
  $('actions').append(el('li', 'actions-empty', 'No actions yet.'));
  const screen = $('screen');
  screen.hidden = true;
  screen.removeAttribute('src');
  document.querySelectorAll('.screen-next').forEach((n) => n.remove());
  $('screen-empty').hidden = false;
  $('location').hidden = true;
  $('location').textContent = '';
  $('queue').hidden = true;
  $('queue-list').textContent = '';
}

// `view` is null for a new session.
export function paintLive(view) {
  const s = view ? view.session || {} : null;
  const mode = liveMode(S.actionMode, view);
  const tagEl = $('live-mode');
  tagEl.textContent = liveTag(s, mode);
  tagEl.classList.toggle('on', !!(s && s.status === 'running'));
  $('live-via').textContent = mode ? MODES[mode].via : '';
  const loc = $('location');
  if (view && view.location) {
    loc.textContent = isWeb(view.location) ? host(view.location) : view.location;
    loc.title = view.location;
    loc.hidden = false;
  } else {
    loc.hidden = true;
  }
  const queue = view && Array.isArray(view.queue) ? view.queue : [];
  const ql = $('queue-list');
  ql.textContent = '';
  queue.forEach((t) => ql.append(el('li', null, t)));
  $('queue').hidden = queue.length === 0;
}

// The newest action first; the log keeps 60.
export function logAction(ev, said) {
  const list = $('actions');
  const empty = list.querySelector('.actions-empty');
  if (empty) empty.remove();
  const [verb, iconName] = verbOf(ev.tool);
  const li = el('li');
  li.title = ((ev.tool || '') + ' ' + (ev.detail || '')).trim();
  li.append(icon(iconName, 14), el('span', 'verb', verb), el('span', 'what', said));
  list.prepend(li);
  S.logCount += 1;
  while (list.children.length > 60) list.lastElementChild.remove();
}

// Fetches the screen, decodes it off-screen and swaps it in: the first
// fades in, later ones cross-fade. A screen for a session no longer open,
// or older than one asked for since, is dropped.
export async function loadScreen(seq) {
  const id = S.open, gen = S.generation;
  const req = ++S.screenReq;
  let shot;
  try { shot = await api('GET', sessionPath(id, '/screen')); } catch { return; }
  if (req !== S.screenReq || gen !== S.generation) return;
  const url = 'data:' + (shot.mime || 'image/png') + ';base64,' + shot.data;
  const next = new Image();
  next.src = url;
  try { await next.decode(); } catch { return; }
  if (req !== S.screenReq || gen !== S.generation) return;
  S.screenSeq = seq;
  const screen = $('screen');
  $('screen-empty').hidden = true;
  if (screen.hidden || !screen.getAttribute('src')) {
    screen.src = url;
    screen.hidden = false;
    screen.classList.remove('fade-in');
    void screen.offsetWidth;
    screen.classList.add('fade-in');
    return;
  }
  // Cross-fade: the new picture over the old, then it becomes the old.
  document.querySelectorAll('.screen-next').forEach((n) => n.remove());
  next.className = 'screen-next';
  next.alt = '';
  screen.parentNode.append(next);
  requestAnimationFrame(() => next.classList.add('in'));
  const done = () => {
    if (req === S.screenReq) screen.src = url;
    next.remove();
  };
  if (reduced.matches) done(); else setTimeout(done, 360);
}
