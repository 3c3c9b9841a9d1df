// What the service lights, the first-run checklist and the settings dialog
// say, and what a save sends: pure functions of the server's answers (the
// status view, the coders, plugins and memory answers).
import { clip, plural } from './format.js';

export function modelTitle(st) {
  return st.model ? 'Using ' + st.model + ' · ' + (st.model_name || '') : 'No model yet';
}

export const chromeConnected = (st) => !!(st.chrome && st.chrome.connected);

// The checklist's first step.
export function modelStepText(st) {
  if (!st.model) return 'Use your ChatGPT plan, or paste a key.';
  if (st.model === 'chatgpt') return 'Using your ChatGPT plan.';
  return 'Using ' + st.model + ' · ' + (st.model_name || '') + '.';
}

// The checklist's second step: the first that holds of connected, ready,
// installing, failed, no Node.
export function browserStepText(st) {
  const install = String(st.browser_install || '');
  if (chromeConnected(st)) return 'Your Chrome is connected. Jobs run in a velmor window, signed in as you.';
  if (st.browser_ready) return 'Built-in browser ready. Pair Chrome any time in Settings to use your logins.';
  if (install.startsWith('running')) return 'Setting up the built-in browser… this downloads Chromium once (about 150 MB).';
  if (install.startsWith('failed')) return 'Built-in setup failed: ' + clip(install.slice(8), 152, '');
  if (st.node === false) return 'Pair Chrome (recommended). The built-in browser needs Node, which is not installed.';
  return 'Your own Chrome (signed in as you) or a private built-in one.';
}

// The ChatGPT row once signed in (`keys` of the status view).
export function signedInText(keys) {
  return 'Signed in' + (keys.chatgpt_email ? ' as ' + keys.chatgpt_email : '') + '. velmor uses your plan.';
}

export function chromeRowText(st) {
  const chrome = st.chrome || {};
  if (chrome.connected) return 'Connected. Jobs run in a velmor window in your Chrome, signed in as you.';
  if (st.node === false) return 'Not connected, and Node is missing for the built-in browser. Install the extension or Node.';
  return 'Not connected. Jobs use the built-in private browser until you pair Chrome.';
}

// Who will do a coding job's edits: the chosen coder when it is one of the
// answer's, else the one the server picked.
export function coderHint(answer, chosen) {
  const all = Array.isArray(answer.coders) ? answer.coders : [];
  const id = all.some((c) => c.id === chosen) ? chosen : answer.picked;
  const c = all.find((x) => x.id === id);
  if (!c) return 'none installed: npm i -g @openai/codex, then codex login';
  let t = (c.title || c.id) + ' will do the edits';
  const rec = answer.record && answer.record[c.id];
  if (rec && rec.runs > 0) t += ' · ' + (rec.ok || 0) + '/' + rec.runs + ' good runs';
  return t;
}

export const pluginState = (p) => (p.running ? 'on' : p.error ? 'error' : 'off');

// A plugin's line: why it failed, its tools (an irreversible one marked), or
// its command line.
export function pluginLine(p) {
  if (p.error) return 'could not start: ' + p.error;
  if (Array.isArray(p.tools) && p.tools.length) {
    const names = p.tools.slice(0, 8).map((t) => t.name + (t.irreversible ? '✱' : ''));
    return p.tools.length + ' tools: ' + names.join(', ') + (p.tools.length > 8 ? '…' : '');
  }
  return [p.command || ''].concat(Array.isArray(p.args) ? p.args : []).join(' ');
}

const count = (list) => (Array.isArray(list) ? list.length : 0);

export function memoryCount(m) {
  return plural(count(m.memories), 'note', 'notes') + ', ' +
    plural(count(m.procedures), 'procedure', 'procedures') + ', ' +
    plural(count(m.journal), 'job', 'jobs');
}

export function procedureLine(p) {
  return '  ' + count(p.steps) + ' steps · worked ' + (p.successes || 0) + '×';
}

export function journalLine(j) {
  return '  ' + String(j.at || '').slice(0, 10) + ' · ' + clip(j.gist, 140);
}

// The body of a settings save from the form's fields, each
// { name, value, select, secret, loaded }. Only what the person changed is
// sent, so a save never clears a setting by accident: the selects always, a
// key only when one was typed, a plain field when its trimmed value differs
// from the one it was loaded with (so an emptied field does clear it).
export function settingsBody(fields) {
  const body = {};
  for (const f of fields) {
    if (!f.name) continue;
    const v = String(f.value || '').trim();
    if (f.select) { body[f.name] = v; continue; }
    if (f.secret) { if (v) body[f.name] = v; continue; }
    if (v === (f.loaded || '')) continue;
    body[f.name] = v;
  }
  return body;
}
