// velmor's page: the session list, the open session (header, composer,
// polling) and the wiring of the other parts: the thread (thread.js), the
// live panel (live.js), the settings dialog (settings.js), the lights and
// first-run checklist (firstrun.js). The page state is in state.js.
import { api, sessionPath } from './api.js';
import { $, closeOverlays, el, toggleLive, toggleSessions } from './dom.js';
import { wireFirstRun } from './firstrun.js';
import { money } from './format.js';
import { loadScreen, paintLive, resetLive } from './live.js';
import { entrance, loadAvatar, pressFeedback, rise, setAvatar } from './motion.js';
import { openSettings, wireSettings } from './settings.js';
import { S, store } from './state.js';
import { loadStatus } from './status.js';
import { listLine, subtitle } from './steps.js';
import {
  errorLine, follow, nearBottom, paintConfirms, paintWorking, renderEvent, resetThread, wireThread,
} from './thread.js';

// ---------------------------------------------------------------- open session

function resetSessionView() {
  S.generation += 1;
  S.lastSeq = 0;
  S.view = null;
  S.screenSeq = null;
  S.screenReq += 1;
  S.logCount = 0;
  S.firstUser = null;
  S.pinned = true;
  S.actionMode = null;
  S.stepsCard = null;
  S.confirms = [];
  resetThread();
  resetLive();
}

function openSession(id) {
  if (!id) { newSession(); return; }
  resetSessionView();
  S.open = id;
  store.set('velmor-session', id);
  $('app').dataset.state = 'session';
  const summary = S.sessions.find((s) => s.id === id);
  paintHeader(summary || { id, title: '', status: 'idle' });
  paintList();
  closeOverlays();
  refresh();
}

function newSession() {
  resetSessionView();
  S.open = null;
  store.del('velmor-session');
  $('app').dataset.state = 'new';
  paintHeader(null);
  paintList();
  paintComposer(null);
  setAvatar('idle');
  paintLive(null);
  closeOverlays();
}

async function refresh() {
  const id = S.open;
  if (!id) return;
  const gen = S.generation;
  let view;
  try {
    view = await api('GET', sessionPath(id, '?after=' + S.lastSeq));
  } catch (e) {
    if (gen === S.generation && String(e.message).includes('no such session')) newSession();
    return;
  }
  if (gen !== S.generation || id !== S.open) return;  // the person moved on
  applyView(view);
}

function applyView(view) {
  const wasPinned = S.pinned || nearBottom();
  // A whole history arriving at once is shown as it is, without effects.
  S.bulk = S.lastSeq === 0 && Array.isArray(view.events) && view.events.length > 12;
  for (const ev of Array.isArray(view.events) ? view.events : []) {
    if (ev.seq > 0 && S.lastSeq > 0 && ev.seq <= S.lastSeq) continue;
    try { renderEvent(ev); } catch (err) { console.error('velmor: could not show event', ev, err); }
    if (ev.seq > S.lastSeq) S.lastSeq = ev.seq;
  }
  S.bulk = false;
  S.lastSeq = Math.max(S.lastSeq, Number(view.last_seq) || 0);
  S.view = view;
  S.viewAt = Date.now();
  const s = view.session || {};
  const running = s.status === 'running';
  $('app').dataset.status = s.status || 'idle';
  setAvatar(running ? 'thinking' : (s.checkpoint > 0 ? 'done' : 'idle'));
  paintHeader(s);
  paintComposer(s);
  paintLive(view);
  paintWorking(running);
  paintConfirms(view);
  if (view.screen_seq !== null && view.screen_seq !== undefined && view.screen_seq !== S.screenSeq) loadScreen(view.screen_seq);
  const i = S.sessions.findIndex((x) => x.id === s.id);
  if (i >= 0) { S.sessions[i] = s; paintList(); }
  S.pinned = wasPinned;
  follow();
}

// ---------------------------------------------------------------- header and composer

function paintSubtitle(s) {
  $('sub').textContent = subtitle(S.open ? s : null, S.viewAt, Date.now());
}

function paintHeader(s) {
  $('title').textContent = s ? (s.title || 'Untitled session') : 'New session';
  paintSubtitle(s);
  $('cost').textContent = money(s ? s.cost_usd : 0);
  const st = s ? s.status : null;
  $('pause').hidden = st !== 'running';
  $('resume').hidden = st !== 'paused';
  $('stop').hidden = !(st === 'running' || st === 'paused');
  document.title = s && s.title ? s.title + ' · velmor' : 'velmor';
}

const DEFAULT_HINT = 'Enter to send · Shift+Enter for a new line';

function paintComposer(s) {
  const box = $('box');
  const st = s ? s.status : null;
  if (st === 'running') {
    box.placeholder = 'Steer the session while it runs';
    $('hint').textContent = 'Messages sent now run next, with this session as context';
  } else if (st === 'paused') {
    box.placeholder = 'Queue a message for when it resumes';
    $('hint').textContent = DEFAULT_HINT;
  } else {
    box.placeholder = 'Message velmor';
    $('hint').textContent = DEFAULT_HINT;
  }
  paintSend();
}

function paintSend() {
  $('send').disabled = S.sending || !$('box').value.trim();
}

function grow() {
  const box = $('box');
  box.style.height = 'auto';
  box.style.height = Math.min(box.scrollHeight, 160) + 'px';
}

function focusComposer() {
  const box = $('box');
  box.focus();
  box.scrollIntoView({ block: 'nearest' });
}

function insertText(text) {
  const box = $('box');
  const t = String(text || '');
  if (box.value && !/[ \n]$/.test(box.value)) box.value += ' ';
  box.value += t;
  grow();
  paintSend();
  box.focus();
  box.setSelectionRange(box.value.length, box.value.length);
}

async function submit(text) {
  const msg = String(text || '').trim();
  if (!msg || S.sending) return;
  S.sending = true;
  paintSend();
  const box = $('box');
  try {
    if (!S.open) {
      const made = await api('POST', '/api/sessions', { message: msg });
      box.value = '';
      grow();
      await loadList();
      openSession(made.id);
    } else {
      await api('POST', sessionPath(S.open, '/message'), { message: msg });
      box.value = '';
      grow();
      S.pinned = true;
      await refresh();
    }
  } catch (e) {
    errorLine(e.message);
  } finally {
    S.sending = false;
    paintSend();
    box.focus();
    soon();
  }
}

async function control(action) {
  if (!S.open) return;
  try {
    await api('POST', sessionPath(S.open, '/' + action));
  } catch (e) {
    errorLine(e.message);
  }
  soon();
}

// ---------------------------------------------------------------- session list

// Items are updated in place, in the server's order; new ones slide in
// once the page has settled.
function paintList() {
  const list = $('list');
  const seen = new Set();
  let prev = null;
  if (!S.sessions.length) {
    list.textContent = '';
    list.append(el('p', 'list-empty', 'No sessions yet.'));
    return;
  }
  const empty = list.querySelector('.list-empty');
  if (empty) empty.remove();
  const now = Date.now();
  for (const s of S.sessions) {
    seen.add(s.id);
    let item = list.querySelector('[data-id="' + CSS.escape(s.id) + '"]');
    const fresh = !item;
    if (fresh) {
      item = el('button', 'session');
      item.type = 'button';
      item.dataset.id = s.id;
      item.append(el('span', 'session-title'), el('span', 'session-meta'));
      item.addEventListener('click', () => openSession(item.dataset.id));
    }
    item.querySelector('.session-title').textContent = s.title || 'Untitled session';
    item.querySelector('.session-meta').textContent = listLine(s, S.listAt, now);
    item.dataset.status = s.needs_confirm ? 'paused' : s.status;
    if (s.id === S.open) item.setAttribute('aria-current', 'true'); else item.removeAttribute('aria-current');
    const want = prev ? prev.nextSibling : list.firstChild;
    if (want !== item) list.insertBefore(item, want);
    if (fresh && S.ticked) rise(item, { delay: 0.02 });
    prev = item;
  }
  list.querySelectorAll('.session').forEach((n) => { if (!seen.has(n.dataset.id)) n.remove(); });
}

async function loadList() {
  try {
    const data = await api('GET', '/api/sessions');
    S.sessions = Array.isArray(data.sessions) ? data.sessions : [];
    S.listAt = Date.now();
    paintList();
  } catch { /* the next tick tries again */ }
}

// ---------------------------------------------------------------- polling

function schedule(ms) {
  clearTimeout(S.timer);
  S.timer = setTimeout(tick, ms);
}

// After the person sends, presses a control or answers an approval.
function soon() { schedule(150); }

async function tick() {
  S.tick += 1;
  const busy = S.sessions.some((s) => s.status === 'running') ||
    !!(S.view && S.view.session && S.view.session.status === 'running');
  schedule(busy ? 800 : 2500);
  const work = [refresh()];
  if (busy || S.tick % 3 === 0) work.push(loadList());
  if (S.tick % 40 === 0) work.push(loadStatus());
  await Promise.allSettled(work);
  S.ticked = true;
}

// A running session's clock goes on between polls.
function keepClock() {
  setInterval(() => {
    if (document.hidden || !S.view || !S.view.session || S.view.session.status !== 'running') return;
    paintSubtitle(S.view.session);
    paintList();
  }, 1000);
}

// ---------------------------------------------------------------- wiring

function runAgain(text) {
  newSession();
  submit(text);
}

function wire() {
  const box = $('box');
  $('composer').addEventListener('submit', (e) => { e.preventDefault(); submit(box.value); });
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submit(box.value);
    }
  });
  box.addEventListener('input', () => { grow(); paintSend(); });
  $('new-session').addEventListener('click', () => { newSession(); focusComposer(); });
  $('pause').addEventListener('click', () => control('pause'));
  $('resume').addEventListener('click', () => control('resume'));
  $('stop').addEventListener('click', () => control('stop'));
  $('toggle-live').addEventListener('click', toggleLive);
  $('toggle-side').addEventListener('click', toggleSessions);
  $('scrim').addEventListener('click', closeOverlays);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('settings').open && $('app').matches('.side-open, .live-open')) closeOverlays();
  });
  for (const chip of document.querySelectorAll('#chips .chip')) {
    chip.addEventListener('click', () => {
      store.set('velmor-first-job', '1');
      submit(chip.textContent);
    });
  }
  wireThread({ answered: soon, openSettings, runAgain });
  wireSettings({ openSession });
  wireFirstRun();
}

// The desktop app shell's hooks.
window.velmor = { openSettings, newSession, openSession, focusComposer, toggleLive, toggleSessions, insertText };

async function start() {
  wire();
  keepClock();
  loadAvatar();
  entrance();
  pressFeedback();
  await loadList();
  const stored = store.get('velmor-session');
  if (stored && S.sessions.some((s) => s.id === stored)) openSession(stored);
  else newSession();
  loadStatus();
  schedule(S.open ? 150 : 2500);
}

start();
