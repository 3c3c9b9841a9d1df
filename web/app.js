// velmor's page: sessions, the thread of one session, the live panel, the
// service lights, the first-run checklist and the settings dialog. Every
// text that comes from the server goes in as text; markup is only ever our
// own icons.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const TOKEN = (document.querySelector('meta[name="velmor-token"]') || {}).content || '';

  // ---------------------------------------------------------------- state

  const S = {
    sessions: [], listAt: 0,
    open: null, lastSeq: 0,
    view: null, viewAt: 0,
    screenSeq: null, screenReq: 0,
    sending: false,
    timer: null, tick: 0, ticked: false,
    logCount: 0,
    firstUser: null,
    pinned: true,
    status: null,
    actionMode: null,       // the mode of the newest action event rendered
    stepsCard: null,        // the steps card new actions join, if still last
    confirms: [],           // confirmation boxes, oldest first
    generation: 0,          // bumped whenever another session is opened
    bulk: false,            // rendering a whole history: no entrance effects
  };

  const MODES = {
    browse: { label: 'Browser', via: '' },
    desktop: { label: 'Desktop', via: 'Cua' },
    code: { label: 'Coding', via: '' },
    web: { label: 'Web task', via: '' },
    ask: { label: 'Thinking', via: '' },
  };
  const modeLabel = (m) => (MODES[m] ? MODES[m].label : '');

  // ---------------------------------------------------------------- storage

  const store = {
    get(k) { try { return localStorage.getItem(k); } catch { return null; } },
    set(k, v) { try { localStorage.setItem(k, v); } catch { /* private mode */ } },
    del(k) { try { localStorage.removeItem(k); } catch { /* private mode */ } },
  };

  // ---------------------------------------------------------------- API

  async function api(method, path, body) {
    const init = { method, headers: { 'x-velmor-token': TOKEN } };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch {
      throw new Error('request failed');
    }
    let data;
    try {
      data = await res.json();
    } catch {
      data = { ok: false, error: 'bad response from velmor' };
    }
    if (!res.ok || !data || typeof data !== 'object' || data.ok === false) {
      throw new Error((data && typeof data.error === 'string' && data.error) || 'request failed');
    }
    return data;
  }
  const enc = encodeURIComponent;
  const sessionPath = (id, rest) => '/api/sessions/' + enc(id) + (rest || '');

  // ---------------------------------------------------------------- formats

  function money(usd) {
    const n = Number(usd) || 0;
    if (n === 0) return '$0.00';
    if (Math.abs(n) < 0.01) return '$' + n.toFixed(4);
    return '$' + n.toFixed(2);
  }

  function duration(ms) {
    const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
    if (h > 0) return h + 'h ' + String(m).padStart(2, '0') + 'm';
    if (m > 0) return m + 'm';
    return s + 's';
  }

  function clock(at) {
    const d = new Date(at);
    if (isNaN(d)) return '';
    const time = d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
    const now = new Date();
    if (d.toDateString() === now.toDateString()) return time;
    return d.toLocaleDateString([], { month: 'short', day: 'numeric' }) + ' ' + time;
  }

  const isWeb = (u) => typeof u === 'string' && /^https?:\/\//i.test(u.trim());

  function host(u) {
    try { return new URL(u).host; } catch { return u; }
  }

  // Every address in a text shown by its host, white space made single.
  function tidy(text) {
    return String(text || '')
      .replace(/https?:\/\/[^\s"'<>)]+/gi, (u) => host(u))
      .replace(/\s+/g, ' ')
      .trim();
  }

  function quoted(detail) {
    if (!detail) return '';
    const chars = Array.from(detail);
    const cut = chars.length > 48 ? chars.slice(0, 46).join('') + '…' : detail;
    return '“' + cut + '”';
  }

  // The plugin a describe or call is about: the detail is compact JSON
  // naming "plugin.tool"; older or clipped details are that text itself.
  function pluginName(detail) {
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

  function sayStep(ev) {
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

  const VERBS = {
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
  };
  function verbOf(tool) {
    if (VERBS[tool]) return VERBS[tool];
    const keyboard = tool === 'code_run' || tool === 'repo_inspect' || tool === 'code_ship';
    return [tool || 'step', keyboard ? 'keyboard' : 'pointer'];
  }

  function statusWord(s) {
    if (!s) return 'Ready';
    if (s.needs_confirm) return 'Needs you';
    if (s.status === 'running') return 'Running';
    if (s.status === 'paused') return 'Paused';
    if (s.status === 'stopped') return 'Stopped';
    return (s.actions > 0 || s.checkpoint > 0) ? 'Done' : 'Ready';
  }

  // ---------------------------------------------------------------- DOM

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  const ICONS = {
    window: '<rect x="2" y="3" width="12" height="10" rx="1.5"/><path d="M2 6h12"/>',
    pointer: '<path d="M4 2.5l8 5.2-3.6.8L10.6 13l-1.7.8-2.2-4.5L4 11.6z" stroke-linejoin="round"/>',
    keyboard: '<rect x="1.5" y="4" width="13" height="8" rx="1.5"/><path d="M4 7h1M7 7h2M11 7h1M5 9.5h6"/>',
    lines: '<path d="M3 4.5h10M3 8h10M3 11.5h6"/>',
    arrow: '<path d="M8 2.5v11M4.5 10l3.5 3.5 3.5-3.5"/>',
    globe: '<circle cx="8" cy="8" r="5.8"/><path d="M2.2 8h11.6M8 2.2c1.8 2 1.8 9.6 0 11.6M8 2.2c-1.8 2-1.8 9.6 0 11.6"/>',
    check: '<path d="M3 8.5l3.2 3L13 4.5" stroke-linecap="round" stroke-linejoin="round"/>',
    memory: '<path d="M8 2.2a4.2 4.2 0 0 0-2.4 7.6V12h4.8V9.8A4.2 4.2 0 0 0 8 2.2zM6 14h4"/>',
    alert: '<path d="M8 2.2l6 10.8H2z" stroke-linejoin="round"/><path d="M8 6.5v3M8 11.2v.3"/>',
    file: '<path d="M4 1.8h5l3 3v9.4H4z M9 1.8v3h3" stroke-linejoin="round"/>',
    close: '<path d="M4 4l8 8M12 4l-8 8" stroke-linecap="round"/>',
  };
  function icon(name, size) {
    const span = el('span', 'icon');
    span.setAttribute('aria-hidden', 'true');
    const px = size || 16;
    span.innerHTML = '<svg viewBox="0 0 16 16" width="' + px + '" height="' + px +
      '" fill="none" stroke="currentColor" stroke-width="1.4">' + (ICONS[name] || ICONS.pointer) + '</svg>';
    return span;
  }

  // Only web addresses become links, in a new window with no way back.
  function link(url, text) {
    if (!isWeb(url)) return el('span', 'not-link', text || url);
    const a = el('a', null, text || url);
    a.href = url.trim();
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    return a;
  }

  function button(text, cls, onClick) {
    const b = el('button', cls, text);
    b.type = 'button';
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }

  // ---------------------------------------------------------------- motion

  const reduced = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
  const motion = () => (!reduced.matches && window.Motion && typeof window.Motion.animate === 'function') ? window.Motion : null;
  const SPRING = { type: 'spring', stiffness: 420, damping: 34, mass: 0.8 };
  const SOFT = { type: 'spring', stiffness: 260, damping: 30 };

  function rise(target, opts) {
    const M = motion();
    if (!M || !target || S.bulk) return;
    try {
      // The inline transform is dropped afterwards so style sheet ones
      // (the sliding panels) keep working.
      M.animate(target, { opacity: [0, 1], y: [10, 0] }, Object.assign({}, SPRING, opts || {}))
        .then(() => { target.style.transform = ''; }, () => {});
    } catch { /* cosmetic */ }
  }

  function entrance() {
    const M = motion();
    if (!M) return;
    try {
      // The panels only fade: they slide by their own transform when narrow.
      const parts = [$('side'), ...document.querySelectorAll('#hero > *'), $('live')];
      parts.forEach((p, i) => {
        const panel = p.id === 'side' || p.id === 'live';
        M.animate(p, panel ? { opacity: [0, 1] } : { opacity: [0, 1], y: [14, 0] }, Object.assign({}, SOFT, { delay: i * 0.045 }))
          .then(() => { if (!panel) p.style.transform = ''; }, () => {});
      });
    } catch { /* cosmetic */ }
  }

  function pressFeedback() {
    const press = (e) => {
      const b = e.target.closest && e.target.closest('button');
      const M = motion();
      if (!b || b.disabled || !M) return;
      try { M.animate(b, { scale: 0.96 }, { duration: 0.08 }); } catch { /* cosmetic */ }
    };
    const release = (e) => {
      const b = e.type === 'pointerleave' ? (e.target.tagName === 'BUTTON' ? e.target : null)
        : e.target.closest && e.target.closest('button');
      const M = motion();
      if (!b || !M) return;
      try { M.animate(b, { scale: 1 }, { duration: 0.08 }); } catch { /* cosmetic */ }
    };
    document.addEventListener('pointerdown', press);
    document.addEventListener('pointerup', release);
    document.addEventListener('pointercancel', release);
    document.addEventListener('pointerleave', release, true);
  }

  // Grows or shrinks a box to its new height on the soft spring.
  function resize(box, change) {
    const M = motion();
    if (!M) { change(); return; }
    const from = box.offsetHeight;
    change();
    const to = box.offsetHeight;
    if (from === to) return;
    // The box always ends at its natural height, whether or not the
    // animation reports its end.
    const settle = () => { box.style.height = ''; };
    try {
      M.animate(box, { height: [from + 'px', to + 'px'] }, SOFT).then(settle, settle);
    } catch { settle(); }
    setTimeout(settle, 900);
  }

  // ---------------------------------------------------------------- avatar

  const SEGMENTS = { idle: [0, 120], thinking: [120, 180], done: [180, 225] };
  const avatar = { players: [], state: 'idle' };

  async function loadAvatar() {
    if (!window.lottie) return;  // the slots stay empty
    let data;
    try {
      const res = await fetch('/avatar.lottie.json');
      if (!res.ok) return;
      data = await res.json();
    } catch { return; }
    try { window.lottie.setQuality('low'); } catch { /* optional */ }
    for (const slot of [$('hero-avatar'), $('live-avatar')]) {
      try {
        const anim = window.lottie.loadAnimation({
          container: slot, renderer: 'svg', loop: true, autoplay: false,
          animationData: JSON.parse(JSON.stringify(data)),
          rendererSettings: { preserveAspectRatio: 'xMidYMid meet' },
        });
        const player = { anim, slot, visible: true };
        avatar.players.push(player);
        if ('IntersectionObserver' in window) {
          new IntersectionObserver((entries) => {
            for (const e of entries) player.visible = e.intersectionRatio >= 0.05;
            syncPlayer(player);
          }, { threshold: [0, 0.05, 0.5] }).observe(slot);
        }
        syncPlayer(player, true);
      } catch { slot.textContent = ''; }
    }
    document.addEventListener('visibilitychange', () => avatar.players.forEach((p) => syncPlayer(p)));
  }

  function syncPlayer(p, restart) {
    const shown = p.visible && !document.hidden && p.slot.offsetParent !== null;
    if (!shown) { p.anim.pause(); p.playing = null; return; }
    if (!restart && p.playing === avatar.state) return;
    p.playing = avatar.state;
    p.anim.loop = avatar.state !== 'done';
    p.anim.playSegments(SEGMENTS[avatar.state], true);
    if (reduced.matches) p.anim.pause();
  }

  function setAvatar(state) {
    if (avatar.state === state) { avatar.players.forEach((p) => syncPlayer(p)); return; }
    avatar.state = state;
    avatar.players.forEach((p) => syncPlayer(p, true));
  }

  function stillAvatar(cls) {
    const img = el('img', cls || 'still-avatar');
    img.src = '/avatar.svg';
    img.alt = '';
    img.width = 28;
    img.height = 28;
    return img;
  }

  // ---------------------------------------------------------------- thread

  const thread = $('thread');
  const working = (() => {
    const w = el('div', 'working');
    w.setAttribute('role', 'status');
    w.setAttribute('aria-label', 'Working');
    w.append(stillAvatar(), el('span', 'dots'));
    w.lastChild.append(el('i'), el('i'), el('i'));
    return w;
  })();

  function nearBottom() {
    return thread.scrollHeight - thread.scrollTop - thread.clientHeight < 80;
  }
  thread.addEventListener('scroll', () => { S.pinned = nearBottom(); }, { passive: true });
  function follow() {
    if (S.pinned) thread.scrollTop = thread.scrollHeight;
  }

  function append(node) {
    if (working.parentNode === thread) thread.insertBefore(node, working);
    else thread.append(node);
    S.stepsCard = null;
    rise(node);
    return node;
  }

  function showThreadLayout() {
    $('app').dataset.state = S.open ? 'session' : 'thread';
  }

  // An error of something the person did, where they can see it.
  function errorLine(message) {
    showThreadLayout();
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
    thread.querySelectorAll('.step.current').forEach((r) => { r.classList.remove('current'); r.removeAttribute('aria-current'); });
    row.classList.add('current');
    row.setAttribute('aria-current', 'step');
    rows.append(row);
    rise(row);
    foldSteps(card);
    logAction(ev, said);
  }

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

  function logAction(ev, said) {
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
      soon();
    };
    const deny = button(login ? 'Skip this site' : 'Not now', 'deny', answer('deny'));
    let yes = 'Go ahead';
    if (login) yes = "I've signed in";
    else if (ev.mode === 'desktop') yes = 'Allow';
    else if (text.includes('of your plan so far')) yes = 'Keep going';
    const accept = button(yes, 'primary accept', answer('confirm'));
    row.append(deny);
    if (login && text.includes('built-in browser')) row.append(button('Open Settings', 'settings-link', () => openSettings()));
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

  function paintConfirms(view) {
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

  function cellText(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'string' ? v : JSON.stringify(v);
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
        let url = null, title = null;
        if (typeof it === 'string') { url = it; title = it; }
        else if (it && typeof it === 'object' && typeof it.url === 'string') {
          url = it.url;
          title = typeof it.title === 'string' && it.title.trim() ? it.title : it.url;
        }
        if (url === null) return;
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
        if (!shown.firstChild) shown.append(markdown(t));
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

  function ordinal(n) {
    if (n === 2) return '2nd';
    if (n === 3) return '3rd';
    return n + 'th';
  }

  function improvementLine(imp) {
    const line = el('p', 'improvement');
    const run = Number(imp.run) || 0;
    if (run <= 1) {
      line.textContent = 'First time doing this. velmor kept how it went, so next time starts further along.';
      return line;
    }
    store.set('velmor-second-job', '1');
    const steps = Number(imp.steps) || 0, first = Number(imp.first_steps) || 0;
    const pct = first > 0 && steps < first ? Math.round((first - steps) * 100 / first) : 0;
    const nth = ordinal(run);
    if (pct > 0) {
      let rest = ' than the first time you did this (' + nth + ' run: ' + steps + ' vs ' + first;
      if (Number(imp.first_usd) > 0) rest += ', ' + money(imp.usd) + ' vs ' + money(imp.first_usd);
      rest += ').';
      line.append(el('strong', null, pct + '% fewer steps'), document.createTextNode(rest));
      line.classList.add('good');
    } else {
      line.textContent = nth + ' run of this job: ' + steps + ' steps (first time: ' + first + ').';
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
      parts.push(button('Run again', 'link-button', () => runAgain(again)));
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

  function runAgain(text) {
    newSession();
    submit(text);
  }

  // The small Markdown reader for reports.
  function markdown(src) {
    const root = el('div', 'md');
    let para = null, list = null;
    const end = () => { para = null; list = null; };
    for (const raw of String(src).split(/\r?\n/)) {
      const line = raw.trimEnd();
      if (!line.trim()) { end(); continue; }
      const h = /^(#{1,3})\s+(.*)$/.exec(line);
      if (h) {
        end();
        const heading = el(h[1].length === 1 ? 'h3' : 'h4');
        inline(heading, h[2]);
        root.append(heading);
        continue;
      }
      const li = /^[-*]\s+(.*)$/.exec(line);
      if (li) {
        para = null;
        if (!list) { list = el('ul'); root.append(list); }
        const item = el('li');
        inline(item, li[1]);
        list.append(item);
        continue;
      }
      list = null;
      let text = line.trim();
      const u = /^_(.*)_$/.exec(text);
      if (u) text = u[1];
      if (!para) { para = el('p'); root.append(para); }
      else para.append(document.createTextNode(' '));
      inline(para, text);
    }
    return root;
  }

  function inline(into, text) {
    const re = /\[([^\]]*)\]\(([^)\s]+)\)|(https?:\/\/[^\s<>)]+)/gi;
    let at = 0, m;
    while ((m = re.exec(text))) {
      if (m.index > at) into.append(document.createTextNode(text.slice(at, m.index)));
      if (m[1] !== undefined) into.append(link(m[2], m[1] || m[2]));
      else into.append(link(m[3], m[3]));
      at = re.lastIndex;
    }
    if (at < text.length) into.append(document.createTextNode(text.slice(at)));
  }

  // ---------------------------------------------------------------- events

  function renderEvent(ev) {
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
    thread.textContent = '';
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

  function paintWorking(running) {
    if (!running) {
      working.remove();
      thread.querySelectorAll('.step.current').forEach((r) => { r.classList.remove('current'); r.removeAttribute('aria-current'); });
      return;
    }
    const last = working.parentNode === thread ? working.previousElementSibling : thread.lastElementChild;
    const afterSteps = last && last.classList.contains('steps');
    const mode = S.actionMode || (S.view && S.view.session && S.view.session.mode);
    if (afterSteps && mode !== 'ask') { working.remove(); return; }
    if (working.parentNode !== thread || thread.lastElementChild !== working) thread.append(working);
  }

  // ---------------------------------------------------------------- header, composer, live

  function subtitle(s) {
    if (!s || !S.open) return 'Hand it something long. It keeps going and saves as it works.';
    const parts = [statusWord(s)];
    let ms = Number(s.active_ms) || 0;
    if (s.status === 'running' && S.viewAt) ms += Date.now() - S.viewAt;
    parts.push(duration(ms));
    if (s.actions > 0) parts.push(s.actions + (s.actions === 1 ? ' action' : ' actions'));
    if (s.checkpoint > 0) parts.push('checkpoint ' + s.checkpoint);
    if (s.created_at) parts.push('started ' + clock(s.created_at));
    return parts.join(' · ');
  }

  function paintHeader(s) {
    $('title').textContent = s ? (s.title || 'Untitled session') : 'New session';
    $('sub').textContent = subtitle(s);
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

  function liveMode(view) {
    if (S.actionMode && MODES[S.actionMode]) return S.actionMode;
    const m = view && view.session ? view.session.mode : null;
    return m && MODES[m] ? m : null;
  }

  function paintLive(view) {
    const s = view ? view.session || {} : null;
    const mode = liveMode(view);
    let tag;
    if (s && s.status === 'running' && mode) tag = 'Live · ' + MODES[mode].label;
    else if (mode) tag = MODES[mode].label;
    else tag = s && s.status === 'paused' ? 'Paused' : 'Idle';
    const tagEl = $('live-mode');
    tagEl.textContent = tag;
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

  async function loadScreen(seq) {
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

  // ---------------------------------------------------------------- session list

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
      let ms = Number(s.active_ms) || 0;
      if (s.status === 'running' && S.listAt) ms += Date.now() - S.listAt;
      item.querySelector('.session-meta').textContent = statusWord(s) + ' · ' + duration(ms);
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

  setInterval(() => {
    if (document.hidden || !S.view || !S.view.session || S.view.session.status !== 'running') return;
    $('sub').textContent = subtitle(S.view.session);
    paintList();
  }, 1000);

  // ---------------------------------------------------------------- sending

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

  function grow() {
    const box = $('box');
    box.style.height = 'auto';
    box.style.height = Math.min(box.scrollHeight, 160) + 'px';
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

  // ---------------------------------------------------------------- overlays

  function closeOverlays() {
    const app = $('app');
    app.classList.remove('side-open', 'live-open');
    $('scrim').hidden = true;
    $('toggle-side').setAttribute('aria-expanded', 'false');
    $('toggle-live').setAttribute('aria-expanded', 'false');
  }
  function toggleSessions() {
    const app = $('app');
    const open = !app.classList.contains('side-open');
    closeOverlays();
    if (open) {
      app.classList.add('side-open');
      $('scrim').hidden = false;
      $('toggle-side').setAttribute('aria-expanded', 'true');
      const first = $('list').querySelector('button') || $('new-session');
      first.focus();
    }
  }
  function toggleLive() {
    const app = $('app');
    const open = !app.classList.contains('live-open');
    closeOverlays();
    if (open) {
      app.classList.add('live-open');
      $('scrim').hidden = false;
      $('toggle-live').setAttribute('aria-expanded', 'true');
    }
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

  // ================================================================ status, lights, checklist

  async function loadStatus() {
    let st;
    try { st = await api('GET', '/api/status'); } catch { return; }
    S.status = st;
    paintLights();
    $('settings-path').textContent = (st.home || '~') + '/.env';
    paintChatgptRow();
    paintChromeRow();
    paintChecklist();
    if (String(st.browser_install || '').startsWith('running')) {
      clearTimeout(S.installTimer);
      S.installTimer = setTimeout(loadStatus, 2500);
    }
  }

  function paintLight(id, on, title) {
    const l = $(id);
    l.classList.toggle('on', !!on);
    l.title = title;
  }
  function modelTitle(st) {
    return st.model ? 'Using ' + st.model + ' · ' + (st.model_name || '') : 'No model yet';
  }
  function paintLights() {
    const st = S.status;
    if (!st) return;
    const word = (on) => (on ? 'Connected' : 'Not reachable');
    paintLight('light-memory', st.qdrant, word(st.qdrant));
    // Any configured model lights it, a compatible endpoint included.
    const model = !!st.xai || !!st.model;
    paintLight('light-model', model, modelTitle(st));
    paintLight('light-desktop', st.cua, word(st.cua));
  }

  function chromeConnected(st) { return !!(st.chrome && st.chrome.connected); }

  function paintChecklist() {
    const st = S.status;
    if (!st) return;
    const modelDone = !!st.model;
    const browserDone = chromeConnected(st) || !!st.browser_ready;
    const jobDone = store.get('velmor-second-job') === '1';
    const mark = (id, done) => {
      const li = $(id);
      li.classList.toggle('done', done);
      li.querySelector('.step-mark').textContent = done ? '✓' : '';
    };
    mark('setup-model', modelDone);
    mark('setup-browser', browserDone);
    mark('setup-job', jobDone);
    if (!S.signingIn) {
      $('setup-model-d').textContent = !modelDone ? 'Use your ChatGPT plan, or paste a key.'
        : st.model === 'chatgpt' ? 'Using your ChatGPT plan.' : 'Using ' + st.model + ' · ' + (st.model_name || '') + '.';
    }
    const install = String(st.browser_install || '');
    let d;
    if (chromeConnected(st)) d = 'Your Chrome is connected. Jobs run in a velmor window, signed in as you.';
    else if (st.browser_ready) d = 'Built-in browser ready. Pair Chrome any time in Settings to use your logins.';
    else if (install.startsWith('running')) d = 'Setting up the built-in browser… this downloads Chromium once (about 150 MB).';
    else if (install.startsWith('failed')) d = 'Built-in setup failed: ' + Array.from(install.slice(8)).slice(0, 152).join('');
    else if (st.node === false) d = 'Pair Chrome (recommended). The built-in browser needs Node, which is not installed.';
    else d = 'Your own Chrome (signed in as you) or a private built-in one.';
    if (!S.installSaid) $('setup-browser-d').textContent = d;
    const builtin = $('setup-builtin');
    builtin.hidden = st.node === false;
    builtin.disabled = install.startsWith('running');
    $('setup').hidden = modelDone && browserDone && jobDone;
    $('setup-chatgpt').hidden = modelDone;
    $('setup-key').hidden = modelDone;
    $('setup-chrome').hidden = browserDone;
    if (browserDone) builtin.hidden = true;
  }

  async function setUpBuiltin() {
    const say = $('setup-browser-d');
    say.textContent = 'Setting up the built-in browser…';
    S.installSaid = true;
    try {
      await api('POST', '/api/setup/browser');
      S.installSaid = false;
    } catch (e) {
      say.textContent = e.message;
    }
    setTimeout(() => { S.installSaid = false; loadStatus(); }, 1500);
  }

  // The sign-in window is opened blank and cut off from this page before it
  // goes to the sign-in address; the page keeps its handle to close it.
  async function chatgptSignIn(say) {
    say('Opening ChatGPT…');
    S.signingIn = true;
    let win = null;
    try {
      const r = await api('POST', '/api/auth/chatgpt/start');
      if (!isWeb(r.url)) throw new Error('request failed');
      win = window.open('about:blank', '_blank');
      if (win) { try { win.opener = null; } catch { /* already cut */ } win.location.href = r.url; }
    } catch (e) {
      S.signingIn = false;
      say(e.message);
      return;
    }
    const started = Date.now();
    const wait = async () => {
      await loadStatus();
      if (S.status && S.status.keys && S.status.keys.chatgpt) {
        S.signingIn = false;
        say('Signed in with ChatGPT.');
        try { if (win) win.close(); } catch { /* gone */ }
        // The rows show who is signed in; they are not left on the message
        // until the next scheduled status load.
        loadStatus();
        return;
      }
      if (Date.now() - started > 10 * 60 * 1000) {
        S.signingIn = false;
        say('Sign-in timed out. Try again.');
        return;
      }
      setTimeout(wait, 1500);
    };
    setTimeout(wait, 1500);
  }

  // ================================================================ settings dialog

  const dialog = $('settings');
  const form = $('settings-form');
  const sayStatus = (t) => { $('settings-status').textContent = t; };

  function paintChatgptRow() {
    const st = S.status;
    if (!st) return;
    const keys = st.keys || {};
    if (keys.chatgpt) {
      $('chatgpt-status').textContent = 'Signed in' + (keys.chatgpt_email ? ' as ' + keys.chatgpt_email : '') + '. velmor uses your plan.';
      $('chatgpt-login').hidden = true;
      $('chatgpt-logout').hidden = false;
    } else if (!S.signingIn) {
      $('chatgpt-status').textContent = 'Use your subscription. No API key, no extra bill.';
      $('chatgpt-login').hidden = false;
      $('chatgpt-logout').hidden = true;
    }
  }

  function paintChromeRow() {
    const st = S.status;
    if (!st) return;
    const chrome = st.chrome || {};
    $('chrome-code').textContent = chrome.pairing_code || '------';
    let t;
    if (chrome.connected) t = 'Connected. Jobs run in a velmor window in your Chrome, signed in as you.';
    else if (st.node === false) t = 'Not connected, and Node is missing for the built-in browser. Install the extension or Node.';
    else t = 'Not connected. Jobs use the built-in private browser until you pair Chrome.';
    $('chrome-status').textContent = t;
    $('chrome-row').classList.toggle('connected', !!chrome.connected);
    const ext = $('ext-path');
    ext.textContent = st.ext_path || 'extension';
    ext.disabled = !st.ext_path;
  }

  function fillForm() {
    const st = S.status || {};
    const keys = st.keys || {};
    const values = st.values || {};
    const keyOf = { OPENAI_API_KEY: 'openai', ANTHROPIC_API_KEY: 'anthropic', XAI_API_KEY: 'xai' };
    for (const f of form.querySelectorAll('input[name]')) {
      if (f.type === 'password') {
        f.value = '';
        f.placeholder = keys[keyOf[f.name]] ? 'Set. Leave blank to keep, or paste a new key.' : (f.dataset.hint || '');
        continue;
      }
      const v = typeof values[f.name] === 'string' ? values[f.name] : '';
      f.value = v;
      f.dataset.loaded = v.trim();
    }
    form.elements.MODEL_PROVIDER.value = st.provider_setting || 'auto';
    if (!form.elements.MODEL_PROVIDER.value) form.elements.MODEL_PROVIDER.value = 'auto';
    $('cua-url').placeholder = st.cua_url || '';
  }

  function openSettings() {
    sayStatus('');
    store.set('velmor-settings-seen', '1');
    fillForm();
    closeOverlays();
    if (!dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal(); else dialog.setAttribute('open', '');
    }
    rise(dialog.querySelector('form'));
    loadStats();
    loadMemory();
    loadCoders();
    loadPlugins();
  }

  function closeSettings() {
    if (dialog.open) dialog.close();
  }

  // Only what the person changed is sent, so a save never clears a setting
  // by accident; an emptied plain field does clear its setting.
  function settingsBody() {
    const body = {};
    for (const f of form.elements) {
      if (!f.name) continue;
      const v = String(f.value || '').trim();
      if (f.tagName === 'SELECT') { body[f.name] = v; continue; }
      if (f.type === 'password') { if (v) body[f.name] = v; continue; }
      if (v === (f.dataset.loaded || '')) continue;
      body[f.name] = v;
    }
    return body;
  }

  async function saveSettings() {
    sayStatus('Saving');
    try {
      const r = await api('POST', '/api/settings', settingsBody());
      // A compatible endpoint is a model too, as on the Model light.
      sayStatus(r.xai || r.llm ? 'Saved. Model ready.' : 'Saved. No model key yet.');
      await loadStatus();
      setTimeout(closeSettings, 500);
    } catch (e) {
      sayStatus(e.message);
    }
  }

  async function loadStats() {
    const box = $('stats');
    try {
      const st = await api('GET', '/api/stats');
      box.textContent = '';
      const rep = st.repeat || {};
      const tile = (label, value, title) => {
        const t = el('div', 'tile');
        t.append(el('span', 'tile-value', value), el('span', 'tile-label', label));
        if (title) t.title = title;
        box.append(t);
      };
      tile('Jobs done', String(st.jobs ?? 0));
      tile('Steps taken', String(st.actions ?? 0));
      tile('Plan spend', money(st.cost_usd));
      const runs = Number(rep.repeat_runs) || 0;
      tile('Repeat jobs', runs > 0 ? (rep.fewer_steps_pct || 0) + '% fewer steps' : 'none yet',
        runs > 0 ? runs + ' repeat runs across ' + (rep.repeated_procedures || 0) + ' kinds of job, about ' +
          money(rep.usd_saved) + ' of plan spend saved against first runs.' : '');
      paintSplit(st);
    } catch (e) {
      box.textContent = '';
      box.append(el('p', 'section-error', e.message));
    }
  }

  function paintSplit(st) {
    const old = $('split');
    if (old) old.remove();
    const sp = st.split || {};
    const parts = [['Pages', sp.observation], ['Instructions', sp.system], ['Step log', sp.log], ['Memory', sp.memory]]
      .map(([n, v]) => [n, Number(v) || 0]);
    const total = parts.reduce((a, [, v]) => a + v, 0);
    if (total <= 0) return;
    const wrap = el('div', 'split');
    wrap.id = 'split';
    const steps = Number(sp.steps) || 0;
    if (steps > 0) wrap.title = 'About ' + Math.round(total / steps) + ' tokens per step over ' + steps + ' steps (estimated)';
    const bar = el('div', 'split-bar');
    const legend = el('div', 'split-legend');
    parts.forEach(([name, v], i) => {
      const seg = el('span', 'seg seg-' + i);
      seg.style.flexGrow = String(v);
      bar.append(seg);
      const item = el('span', 'legend-item');
      item.append(el('i', 'seg-' + i), document.createTextNode(name + ' ' + Math.round(v * 100 / total) + '%'));
      legend.append(item);
    });
    wrap.append(bar, legend);
    $('stats').after(wrap);
  }

  let coders = null;
  async function loadCoders() {
    const list = $('repo-list');
    try {
      coders = await api('GET', '/api/coders');
    } catch (e) {
      list.textContent = '';
      list.append(el('li', 'section-error', e.message));
      return;
    }
    const sel = $('coder-select');
    sel.textContent = '';
    const opt = (value, text, disabled) => {
      const o = el('option', null, text);
      o.value = value;
      o.disabled = !!disabled;
      sel.append(o);
    };
    opt('auto', 'Auto: first installed agent');
    for (const c of Array.isArray(coders.coders) ? coders.coders : []) {
      const absent = !c.present && c.id !== 'native';
      opt(c.id, (c.title || c.id) + (absent ? ' (not installed)' : ''), absent);
    }
    opt('ask', 'Ask me each job');
    sel.value = coders.setting || 'auto';
    if (!sel.value) sel.value = 'auto';
    paintCoderHint();
    paintRepos(Array.isArray(coders.repos) ? coders.repos : []);
  }

  function paintCoderHint() {
    const hint = $('coder-hint');
    if (!coders) { hint.textContent = ''; return; }
    const all = Array.isArray(coders.coders) ? coders.coders : [];
    const chosen = $('coder-select').value;
    let id = all.some((c) => c.id === chosen) ? chosen : coders.picked;
    const c = all.find((x) => x.id === id);
    if (!c) { hint.textContent = 'none installed: npm i -g @openai/codex, then codex login'; return; }
    let t = (c.title || c.id) + ' will do the edits';
    const rec = coders.record && coders.record[c.id];
    if (rec && rec.runs > 0) t += ' · ' + (rec.ok || 0) + '/' + rec.runs + ' good runs';
    hint.textContent = t;
  }

  function paintRepos(repos) {
    const list = $('repo-list');
    list.textContent = '';
    if (!repos.length) {
      list.append(el('li', 'empty', 'No repos yet. Add a folder below; velmor only ever works inside the folders listed here.'));
      return;
    }
    for (const r of repos) {
      const li = el('li', 'item');
      li.append(el('span', 'pill', 'repo'));
      const text = el('div', 'item-text');
      text.append(el('strong', null, r.name), el('span', 'mono', (r.path || '') + (r.test ? '  ·  ' + r.test : '')));
      li.append(text, removeButton('Remove ' + r.name, async () => {
        try { await api('DELETE', '/api/repos/' + enc(r.name)); } catch (e) { errorLine(e.message); }
        loadCoders();
      }));
      list.append(li);
    }
  }

  function removeButton(label, onClick) {
    const b = button('', 'icon-button remove', onClick);
    b.setAttribute('aria-label', label);
    b.title = label;
    b.append(icon('close', 14));
    return b;
  }

  async function addRepo() {
    const path = $('repo-path').value.trim();
    if (!path) { sayStatus('Paste the folder path'); $('repo-path').focus(); return; }
    try {
      await api('POST', '/api/repos', { name: '', notes: '', path, test: $('repo-test').value.trim() });
      $('repo-path').value = '';
      $('repo-test').value = '';
      sayStatus('');
    } catch (e) { errorLine(e.message); }
    loadCoders();
  }

  // A command line split at white space, double-quoted parts kept whole.
  function splitCommand(line) {
    const out = [];
    const re = /"([^"]*)"|(\S+)/g;
    let m;
    while ((m = re.exec(line))) out.push(m[1] !== undefined ? m[1] : m[2]);
    return out;
  }

  async function loadPlugins() {
    const list = $('plugin-list');
    let data;
    try {
      data = await api('GET', '/api/plugins');
    } catch (e) {
      list.textContent = '';
      list.append(el('li', 'section-error', e.message));
      return;
    }
    $('plugins-path').textContent = data.path || 'plugins.json';
    list.textContent = '';
    const plugins = Array.isArray(data.plugins) ? data.plugins : [];
    if (!plugins.length) {
      list.append(el('li', 'empty', 'No plugins yet. Add any MCP server by its command; it starts the first time a job needs it.'));
      return;
    }
    for (const p of plugins) {
      const li = el('li', 'item');
      const state = p.running ? 'on' : p.error ? 'error' : 'off';
      li.append(el('span', 'pill ' + state, state));
      const text = el('div', 'item-text');
      let line;
      if (p.error) line = 'could not start: ' + p.error;
      else if (Array.isArray(p.tools) && p.tools.length) {
        const names = p.tools.slice(0, 8).map((t) => t.name + (t.irreversible ? '✱' : ''));
        line = p.tools.length + ' tools: ' + names.join(', ') + (p.tools.length > 8 ? '…' : '');
      } else line = [p.command || ''].concat(Array.isArray(p.args) ? p.args : []).join(' ');
      text.append(el('strong', null, p.name), el('span', 'mono', line));
      li.append(text);
      if (!p.running) {
        li.append(button('Connect', 'quiet', async () => {
          try { await api('POST', '/api/plugins/' + enc(p.name) + '/connect'); } catch (e) { errorLine(e.message); }
          loadPlugins();
        }));
      }
      li.append(removeButton('Remove ' + p.name, async () => {
        try { await api('DELETE', '/api/plugins/' + enc(p.name)); } catch (e) { errorLine(e.message); }
        loadPlugins();
      }));
      list.append(li);
    }
  }

  async function addPlugin() {
    const name = $('plugin-name').value.trim();
    const parts = splitCommand($('plugin-command').value.trim());
    if (!name || !parts.length) { sayStatus('A name and a command'); return; }
    try {
      await api('POST', '/api/plugins', {
        name, command: parts[0], args: parts.slice(1), env: {}, enabled: true, irreversible: [], description: '',
      });
      $('plugin-name').value = '';
      $('plugin-command').value = '';
      sayStatus('');
    } catch (e) { errorLine(e.message); }
    loadPlugins();
  }

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

  async function loadMemory() {
    const list = $('memory-list');
    let m;
    try {
      m = await api('GET', '/api/memory');
    } catch (e) {
      list.textContent = '';
      list.append(el('li', 'section-error', e.message));
      return;
    }
    const memories = Array.isArray(m.memories) ? m.memories : [];
    const procedures = Array.isArray(m.procedures) ? m.procedures : [];
    const journal = Array.isArray(m.journal) ? m.journal.slice(0, 30) : [];
    $('memory-count').textContent = plural(memories.length, 'note', 'notes') + ', ' +
      plural(procedures.length, 'procedure', 'procedures') + ', ' +
      plural(Array.isArray(m.journal) ? m.journal.length : 0, 'job', 'jobs');
    list.textContent = '';
    const forget = (id) => removeButton('Forget', async () => {
      try { await api('DELETE', '/api/memory/' + enc(id)); } catch (e) { errorLine(e.message); }
      loadMemory();
    });
    const row = (pill, title, rest, id) => {
      const li = el('li', 'item');
      li.append(el('span', 'pill', pill));
      const text = el('div', 'item-text');
      text.append(el('strong', null, title));
      if (rest) text.append(el('span', 'mono', rest));
      li.append(text, forget(id));
      list.append(li);
      return li;
    };
    memories.forEach((x) => row(x.kind || 'note', x.text || '', '', x.id));
    procedures.forEach((p) => row('how to', p.title || '', '  ' + (Array.isArray(p.steps) ? p.steps.length : 0) + ' steps · worked ' + (p.successes || 0) + '×', p.id));
    journal.forEach((j) => {
      const gist = Array.from(String(j.gist || ''));
      const g = gist.length > 140 ? gist.slice(0, 140).join('') + '…' : gist.join('');
      const li = row('job', j.title || '', '  ' + String(j.at || '').slice(0, 10) + ' · ' + g, j.id);
      const text = li.querySelector('.item-text');
      text.classList.add('clickable');
      text.tabIndex = 0;
      text.setAttribute('role', 'button');
      const go = () => { closeSettings(); openSession(j.session); };
      text.addEventListener('click', go);
      text.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
    });
    if (!list.children.length) {
      list.append(el('li', 'empty', 'Nothing yet. After each finished job velmor keeps what would help next time: your preferences, useful facts, and the way that worked.'));
    }
  }

  // ================================================================ wiring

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
      if (e.key === 'Escape' && !dialog.open && $('app').matches('.side-open, .live-open')) closeOverlays();
    });
    $('health').addEventListener('click', openSettings);
    for (const chip of document.querySelectorAll('#chips .chip')) {
      chip.addEventListener('click', () => {
        store.set('velmor-first-job', '1');
        submit(chip.textContent);
      });
    }
    $('setup-chatgpt').addEventListener('click', () => chatgptSignIn((t) => { $('setup-model-d').textContent = t; }));
    $('setup-key').addEventListener('click', openSettings);
    $('setup-chrome').addEventListener('click', () => {
      openSettings();
      $('chrome-row').scrollIntoView({ block: 'center' });
    });
    $('setup-builtin').addEventListener('click', setUpBuiltin);

    $('settings-close').addEventListener('click', closeSettings);
    $('settings-cancel').addEventListener('click', closeSettings);
    form.addEventListener('submit', (e) => { e.preventDefault(); saveSettings(); });
    dialog.addEventListener('click', (e) => { if (e.target === dialog) closeSettings(); });
    $('chatgpt-login').addEventListener('click', () => chatgptSignIn((t) => { $('chatgpt-status').textContent = t; }));
    $('chatgpt-logout').addEventListener('click', async () => {
      try {
        await api('POST', '/api/auth/chatgpt/logout');
        await loadStatus();
        $('chatgpt-status').textContent = 'Signed out of ChatGPT.';
      } catch (e) { sayStatus(e.message); }
    });
    $('ext-path').addEventListener('click', async () => {
      const p = S.status && S.status.ext_path;
      if (!p) return;
      try { await navigator.clipboard.writeText(p); sayStatus('Path copied.'); } catch { sayStatus(p); }
    });
    $('coder-select').addEventListener('change', paintCoderHint);
    $('repo-save').addEventListener('click', addRepo);
    $('plugin-save').addEventListener('click', addPlugin);
    for (const [input, go] of [['repo-path', addRepo], ['repo-test', addRepo], ['plugin-name', addPlugin], ['plugin-command', addPlugin]]) {
      $(input).addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
    }
    $('memory-forget-all').addEventListener('click', async () => {
      if (!window.confirm('Forget everything velmor has learned about you and your jobs?')) return;
      try { await api('DELETE', '/api/memory'); } catch (e) { errorLine(e.message); }
      loadMemory();
    });
  }

  window.velmor = { openSettings, newSession, openSession, focusComposer, toggleLive, toggleSessions, insertText };

  async function start() {
    wire();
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
})();
