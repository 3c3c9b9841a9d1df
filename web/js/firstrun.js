// The service lights in the sidebar and the first-run checklist in the
// empty state, both painted from the status view.
import { api } from './api.js';
import { $ } from './dom.js';
import { openSettings } from './settings.js';
import { browserStepText, chromeConnected, modelStepText, modelTitle } from './setup.js';
import { S, store } from './state.js';
import { chatgptSignIn, loadStatus, onStatus } from './status.js';

function paintLight(id, on, title) {
  const l = $(id);
  l.classList.toggle('on', !!on);
  l.title = title;
}

function paintLights(st) {
  const word = (on) => (on ? 'Connected' : 'Not reachable');
  paintLight('light-memory', st.qdrant, word(st.qdrant));
  // Any configured model lights it, a compatible endpoint included.
  paintLight('light-model', !!st.xai || !!st.model, modelTitle(st));
  paintLight('light-desktop', st.cua, word(st.cua));
}

// Shown until a model is set, a browser is ready and a job has run twice.
function paintChecklist(st) {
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
  if (!S.signingIn) $('setup-model-d').textContent = modelStepText(st);
  if (!S.installSaid) $('setup-browser-d').textContent = browserStepText(st);
  const install = String(st.browser_install || '');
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

export function wireFirstRun() {
  onStatus((st) => {
    paintLights(st);
    paintChecklist(st);
  });
  $('health').addEventListener('click', openSettings);
  $('setup-chatgpt').addEventListener('click', () => chatgptSignIn((t) => { $('setup-model-d').textContent = t; }));
  $('setup-key').addEventListener('click', openSettings);
  $('setup-chrome').addEventListener('click', () => {
    openSettings();
    $('chrome-row').scrollIntoView({ block: 'center' });
  });
  $('setup-builtin').addEventListener('click', setUpBuiltin);
}
