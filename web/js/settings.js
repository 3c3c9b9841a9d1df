// The settings dialog: the ChatGPT and Chrome rows, keys and models, the
// statistics, coding, plugins and what velmor remembers.
import { api, enc } from './api.js';
import { $, button, closeOverlays, el, removeButton } from './dom.js';
import { money, splitCommand } from './format.js';
import { rise } from './motion.js';
import {
  chromeRowText, coderHint, journalLine, memoryCount, pluginLine, pluginState, procedureLine,
  settingsBody, signedInText,
} from './setup.js';
import { S, store } from './state.js';
import { chatgptSignIn, loadStatus, onStatus } from './status.js';
import { errorLine } from './thread.js';

const dialog = $('settings');
const form = $('settings-form');
const sayStatus = (t) => { $('settings-status').textContent = t; };

// What the dialog asks of the rest of the page, set by wireSettings.
const hooks = {
  openSession(id) {},
};

let coders = null;  // the last coders answer, for the hint

function paintChatgptRow(st) {
  const keys = st.keys || {};
  if (keys.chatgpt) {
    $('chatgpt-status').textContent = signedInText(keys);
    $('chatgpt-login').hidden = true;
    $('chatgpt-logout').hidden = false;
  } else if (!S.signingIn) {
    $('chatgpt-status').textContent = 'Use your subscription. No API key, no extra bill.';
    $('chatgpt-login').hidden = false;
    $('chatgpt-logout').hidden = true;
  }
}

function paintChromeRow(st) {
  const chrome = st.chrome || {};
  $('chrome-code').textContent = chrome.pairing_code || '------';
  $('chrome-status').textContent = chromeRowText(st);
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

export function openSettings() {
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

export function closeSettings() {
  if (dialog.open) dialog.close();
}

async function saveSettings() {
  sayStatus('Saving');
  const fields = Array.from(form.elements, (f) => ({
    name: f.name, value: f.value, select: f.tagName === 'SELECT', secret: f.type === 'password', loaded: f.dataset.loaded,
  }));
  try {
    const r = await api('POST', '/api/settings', settingsBody(fields));
    // A compatible endpoint is a model too, as on the Model light.
    sayStatus(r.xai || r.llm ? 'Saved. Model ready.' : 'Saved. No model key yet.');
    await loadStatus();
    setTimeout(closeSettings, 500);
  } catch (e) {
    sayStatus(e.message);
  }
}

// ---------------------------------------------------------------- statistics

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

// Where a job's tokens go, as one bar under the tiles.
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

// ---------------------------------------------------------------- coding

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
  $('coder-hint').textContent = coders ? coderHint(coders, $('coder-select').value) : '';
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

// ---------------------------------------------------------------- plugins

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
    const state = pluginState(p);
    li.append(el('span', 'pill ' + state, state));
    const text = el('div', 'item-text');
    text.append(el('strong', null, p.name), el('span', 'mono', pluginLine(p)));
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

// ---------------------------------------------------------------- memory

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
  $('memory-count').textContent = memoryCount(m);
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
  procedures.forEach((p) => row('how to', p.title || '', procedureLine(p), p.id));
  journal.forEach((j) => {
    const li = row('job', j.title || '', journalLine(j), j.id);
    const text = li.querySelector('.item-text');
    text.classList.add('clickable');
    text.tabIndex = 0;
    text.setAttribute('role', 'button');
    const go = () => { closeSettings(); hooks.openSession(j.session); };
    text.addEventListener('click', go);
    text.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
  });
  if (!list.children.length) {
    list.append(el('li', 'empty', 'Nothing yet. After each finished job velmor keeps what would help next time: your preferences, useful facts, and the way that worked.'));
  }
}

// ---------------------------------------------------------------- wiring

export function wireSettings(given) {
  Object.assign(hooks, given);
  onStatus((st) => {
    $('settings-path').textContent = (st.home || '~') + '/.env';
    paintChatgptRow(st);
    paintChromeRow(st);
  });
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
