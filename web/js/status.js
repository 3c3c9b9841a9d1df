// The status view (keys, model, browser, services) that the lights, the
// checklist and the settings rows are painted from, and the ChatGPT
// sign-in, which waits on it.
import { api } from './api.js';
import { isWeb } from './format.js';
import { S } from './state.js';

const painters = [];

// `paint(status)` runs after every load of the status view, in the order
// painters were added.
export function onStatus(paint) {
  painters.push(paint);
}

// A failed load keeps the last status and paints nothing.
export async function loadStatus() {
  let st;
  try { st = await api('GET', '/api/status'); } catch { return; }
  S.status = st;
  for (const paint of painters) paint(st);
  if (String(st.browser_install || '').startsWith('running')) {
    clearTimeout(S.installTimer);
    S.installTimer = setTimeout(loadStatus, 2500);
  }
}

// The sign-in window is opened blank and cut off from this page before it
// goes to the sign-in address; the page keeps its handle to close it.
// `say` shows progress next to the button that started it.
export async function chatgptSignIn(say) {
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
