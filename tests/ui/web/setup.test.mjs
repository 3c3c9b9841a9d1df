// What the lights, the checklist and the settings dialog say and send
// (web/js/setup.js), under node --test.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  browserStepText, chromeRowText, coderHint, journalLine, memoryCount, modelStepText, modelTitle, pluginLine,
  pluginState, procedureLine, settingsBody, signedInText,
} from '../../../web/js/setup.js';

test('the model: the light\'s title and the checklist\'s first step', () => {
  const rows = [
    [{}, 'No model yet', 'Use your ChatGPT plan, or paste a key.'],
    [{ model: 'chatgpt', model_name: 'gpt-5.5' }, 'Using chatgpt · gpt-5.5', 'Using your ChatGPT plan.'],
    [{ model: 'compatible', model_name: 'qwen' }, 'Using compatible · qwen', 'Using compatible · qwen.'],
    [{ model: 'openai' }, 'Using openai · ', 'Using openai · .'],
  ];
  for (const [st, title, step] of rows) {
    assert.equal(modelTitle(st), title, JSON.stringify(st));
    assert.equal(modelStepText(st), step, JSON.stringify(st));
  }
});

test('the browser step: the first of connected, ready, installing, failed, no Node', () => {
  const reason = 'é'.repeat(160);
  const rows = [
    [{ chrome: { connected: true }, browser_ready: true, node: false },
      'Your Chrome is connected. Jobs run in a velmor window, signed in as you.'],
    [{ browser_ready: true, browser_install: 'running' },
      'Built-in browser ready. Pair Chrome any time in Settings to use your logins.'],
    [{ browser_install: 'running: 40%', node: false },
      'Setting up the built-in browser… this downloads Chromium once (about 150 MB).'],
    [{ browser_install: 'failed: disk full' }, 'Built-in setup failed: disk full'],
    [{ browser_install: 'failed: ' + reason }, 'Built-in setup failed: ' + 'é'.repeat(152)],
    [{ node: false }, 'Pair Chrome (recommended). The built-in browser needs Node, which is not installed.'],
    [{ chrome: { connected: false } }, 'Your own Chrome (signed in as you) or a private built-in one.'],
  ];
  for (const [st, want] of rows) assert.equal(browserStepText(st), want, JSON.stringify(st).slice(0, 60));
});

test('the ChatGPT and Chrome rows', () => {
  assert.equal(signedInText({ chatgpt: true, chatgpt_email: 'me@example.com' }),
    'Signed in as me@example.com. velmor uses your plan.');
  assert.equal(signedInText({ chatgpt: true, chatgpt_email: null }), 'Signed in. velmor uses your plan.');
  const rows = [
    [{ chrome: { connected: true }, node: false }, 'Connected. Jobs run in a velmor window in your Chrome, signed in as you.'],
    [{ node: false }, 'Not connected, and Node is missing for the built-in browser. Install the extension or Node.'],
    [{ chrome: {}, node: true }, 'Not connected. Jobs use the built-in private browser until you pair Chrome.'],
  ];
  for (const [st, want] of rows) assert.equal(chromeRowText(st), want, JSON.stringify(st));
});

test('the coder hint: the chosen coder, else the picked one, with its record', () => {
  const answer = {
    coders: [{ id: 'codex', title: 'Codex' }, { id: 'native', title: 'velmor' }],
    picked: 'native',
    record: { codex: { runs: 4, ok: 3 }, native: { runs: 0 } },
  };
  const rows = [
    [answer, 'codex', 'Codex will do the edits · 3/4 good runs'],
    [answer, 'auto', 'velmor will do the edits'],
    [answer, 'ask', 'velmor will do the edits'],
    [{ coders: [{ id: 'claude' }], picked: 'claude', record: { claude: { runs: 2 } } }, 'auto', 'claude will do the edits · 0/2 good runs'],
    [{ coders: [], picked: null }, 'auto', 'none installed: npm i -g @openai/codex, then codex login'],
    [{}, 'auto', 'none installed: npm i -g @openai/codex, then codex login'],
  ];
  for (const [a, chosen, want] of rows) assert.equal(coderHint(a, chosen), want, chosen);
});

test('a plugin\'s state and line', () => {
  const tools = (n) => Array.from({ length: n }, (_, i) => ({ name: 't' + i, irreversible: i === 1 }));
  const rows = [
    [{ running: false, error: 'spawn npx ENOENT', tools: tools(2) }, 'error', 'could not start: spawn npx ENOENT'],
    [{ running: true, tools: tools(2) }, 'on', '2 tools: t0, t1✱'],
    [{ running: true, tools: tools(9) }, 'on', '9 tools: t0, t1✱, t2, t3, t4, t5, t6, t7…'],
    [{ running: true, tools: tools(8) }, 'on', '8 tools: t0, t1✱, t2, t3, t4, t5, t6, t7'],
    [{ command: 'npx', args: ['-y', '@acme/mcp'], tools: [] }, 'off', 'npx -y @acme/mcp'],
    [{}, 'off', ''],
  ];
  for (const [p, state, line] of rows) {
    assert.equal(pluginState(p), state, JSON.stringify(p).slice(0, 60));
    assert.equal(pluginLine(p), line, JSON.stringify(p).slice(0, 60));
  }
});

test('memory: the count in singular or plural, and the procedure and job lines', () => {
  const rows = [
    [{ memories: [1], procedures: [1, 2], journal: [] }, '1 note, 2 procedures, 0 jobs'],
    [{ memories: [], procedures: [1], journal: [1] }, '0 notes, 1 procedure, 1 job'],
    [{}, '0 notes, 0 procedures, 0 jobs'],
  ];
  for (const [m, want] of rows) assert.equal(memoryCount(m), want, JSON.stringify(m));
  assert.equal(procedureLine({ steps: [1, 2, 3], successes: 2 }), '  3 steps · worked 2×');
  assert.equal(procedureLine({}), '  0 steps · worked 0×');
  assert.equal(journalLine({ at: '2026-01-02T10:00:00Z', gist: 'Found it.' }), '  2026-01-02 · Found it.');
  assert.equal(journalLine({ at: '2026-01-02T10:00:00Z', gist: '😀'.repeat(141) }), '  2026-01-02 · ' + '😀'.repeat(140) + '…');
});

test('a settings save sends only what changed', () => {
  const field = (name, value, more = {}) => ({ name, value, select: false, secret: false, loaded: '', ...more });
  const untouched = [
    field('MODEL_PROVIDER', 'auto', { select: true }),
    field('OPENAI_API_KEY', '', { secret: true }),
    field('OPENAI_MODEL', 'gpt-test', { loaded: 'gpt-test' }),
    field('CUA_URL', ' http://x ', { loaded: 'http://x' }),
    field('VELMOR_JOB_BUDGET_USD', ''),
    field('', 'a button'),
    field('VELMOR_CODER', 'ask', { select: true }),
  ];
  assert.deepEqual(settingsBody(untouched), { MODEL_PROVIDER: 'auto', VELMOR_CODER: 'ask' });

  const changed = [
    field('MODEL_PROVIDER', 'openai', { select: true }),
    field('OPENAI_API_KEY', ' sk-test-123 ', { secret: true }),
    field('OPENAI_MODEL', '', { loaded: 'gpt-test' }),
    field('VELMOR_SESSION_MAX_STEPS', '60'),
    field('LLM_MODEL', 'qwen', { loaded: undefined }),
  ];
  assert.deepEqual(settingsBody(changed), {
    MODEL_PROVIDER: 'openai', OPENAI_API_KEY: 'sk-test-123', OPENAI_MODEL: '', VELMOR_SESSION_MAX_STEPS: '60', LLM_MODEL: 'qwen',
  });
});
