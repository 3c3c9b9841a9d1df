// The web page in headless Chromium, driven by Playwright the way a person
// uses it: by the texts and roles they see. One scenario per run:
//
//   node scenarios.mjs <scenario> <app url>
//
// Environment: VELMOR_WEB_DIR (where web/node_modules holds Playwright),
// VELMOR_CHROMIUM (the browser), VELMOR_SHOTS (folder for screenshots) and
// what a scenario needs besides (VELMOR_SITE, ...). Exits 0 when every check
// held; otherwise prints what did not and exits 1.
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(join(process.env.VELMOR_WEB_DIR, 'package.json'));
const { chromium } = require('playwright');

const [scenario, appUrl] = process.argv.slice(2);
const SHOTS = process.env.VELMOR_SHOTS || '';
const WIDE = { width: 1400, height: 900 };
const NARROW = { width: 390, height: 844 };

class Failure extends Error {}
function check(cond, what) {
  if (!cond) throw new Failure(what);
}
// Objects compare whatever the order of their keys.
const canon = (v) => JSON.stringify(v, (k, x) =>
  (x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
function same(actual, expected, what) {
  if (canon(actual) !== canon(expected)) {
    throw new Failure(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
// Polls `read` until `want(value)` holds; fails with the last value seen.
async function until(read, want, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await read();
    if (want(last)) return last;
    if (Date.now() > end) throw new Failure(`${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const textOf = (page, selector) => () => page.locator(selector).first().textContent();
const untilText = (page, selector, text, ms) =>
  until(textOf(page, selector), (t) => t === text, `${selector} reads ${JSON.stringify(text)}`, ms);

// The same state at both sizes the page is made for.
async function shots(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.setViewportSize(WIDE);
  await page.waitForTimeout(450);
  await page.screenshot({ path: join(SHOTS, `${name}-1400x900.png`) });
  await page.setViewportSize(NARROW);
  await page.waitForTimeout(450);
  await page.screenshot({ path: join(SHOTS, `${name}-390x844.png`) });
  await page.setViewportSize(WIDE);
}

async function send(page, text) {
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill(text);
  await box.press('Enter');
}

// Content Security Policy violations the page reported; any left at the end
// fails the scenario.
const violations = [];

const thread = (page) => page.getByRole('log', { name: 'Conversation' });
const live = (page) => page.getByRole('complementary', { name: 'Live' });

// ---------------------------------------------------------------- scenarios

const scenarios = {
  // A fresh home: no sessions, no model, no browser.
  async empty(page) {
    await page.goto(appUrl);
    await page.getByRole('heading', { name: 'Hand it something long.' }).waitFor();
    same(await page.locator('#hero h2 em').textContent(), 'long', 'the emphasised word');
    // The avatar plays (the light lottie build, under the page's policy).
    await until(() => page.locator('#hero-avatar svg').count(), (n) => n === 1, 'the avatar is drawn');
    // The policy is in force: an inline script is refused, and reported.
    same(await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = 1';
      document.head.append(s);
      return window.inlineRan;
    }), undefined, 'an inline script under the policy');
    await until(() => violations.length, (n) => n === 1, 'the refused inline script is reported');
    violations.length = 0;
    await page.getByText('No sessions yet.').waitFor();
    await page.getByText('It works in your browser and on this Mac for as long as a job takes, saves its place, and remembers how you like things.').waitFor();
    const setup = page.getByRole('region', { name: 'Getting started' });
    await setup.waitFor();
    for (const step of ['A model to think with', 'A browser to work in', 'Try a short job, then run it again']) {
      await setup.getByText(step).waitFor();
    }
    same(await setup.locator('li.done').count(), 0, 'steps done on a fresh machine');
    await setup.getByRole('button', { name: 'Continue with ChatGPT', exact: true }).waitFor();
    await setup.getByRole('button', { name: 'Use a key', exact: true }).waitFor();
    await setup.getByRole('button', { name: 'Pair Chrome', exact: true }).waitFor();
    same(await page.getByRole('group', { name: 'Suggestions' }).getByRole('button').count(), 4, 'suggestion chips');
    await until(() => page.locator('#light-model').getAttribute('title'), (t) => t === 'No model yet', 'Model light title');
    check(!(await page.locator('#light-model').evaluate((e) => e.classList.contains('on'))), 'Model light is off without a model');
    check(await page.locator('#light-memory').evaluate((e) => e.classList.contains('on')), 'Memory light is on');
    same(await page.locator('#light-desktop').getAttribute('title'), 'Not reachable', 'Desktop light title');
    same(await page.locator('#sub').textContent(), 'Hand it something long. It keeps going and saves as it works.', 'subtitle');
    same(await page.locator('#hint').textContent(), 'Enter to send · Shift+Enter for a new line', 'hint');
    const sendButton = page.getByRole('button', { name: 'Send', exact: true });
    check(await sendButton.isDisabled(), 'Send is disabled on an empty box');
    await page.getByRole('textbox', { name: 'Message' }).fill('   ');
    check(await sendButton.isDisabled(), 'Send is disabled on white space');
    await page.getByRole('textbox', { name: 'Message' }).fill('');
    check(!(await page.getByRole('button', { name: 'Pause', exact: true }).isVisible()), 'no Pause without a session');
    // The desktop shell's hooks; text it inserts joins with one space.
    same(await page.evaluate(() => Object.keys(window.velmor).sort()),
      ['focusComposer', 'insertText', 'newSession', 'openSession', 'openSettings', 'toggleLive', 'toggleSessions'], 'hooks');
    await page.evaluate(() => { window.velmor.insertText('find'); window.velmor.insertText('flights\n'); window.velmor.insertText('now'); });
    same(await page.getByRole('textbox', { name: 'Message' }).inputValue(), 'find flights\nnow', 'inserted text');
    check(await page.getByRole('button', { name: 'Send', exact: true }).isEnabled(), 'Send is enabled with text');
    await page.getByRole('textbox', { name: 'Message' }).fill('');
    // Keyboard: Tab from the text reaches the first step's button, with a
    // visible focus ring.
    await page.getByText('It works in your browser').click();
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const e = document.activeElement;
      return { text: e.textContent.trim(), outline: getComputedStyle(e).outlineStyle };
    });
    same(ring, { text: 'Continue with ChatGPT', outline: 'solid' }, 'first Tab stop and its focus ring');
    await shots(page, 'empty');
  },

  // Only a compatible endpoint configured: that is a model.
  async compatible(page) {
    await page.goto(appUrl);
    const title = await until(() => page.locator('#light-model').getAttribute('title'),
      (t) => t && t.startsWith('Using compatible · '), 'Model light title names the compatible model');
    check(await page.locator('#light-model').evaluate((e) => e.classList.contains('on')), `Model light is on (${title})`);
    await until(textOf(page, '#setup-model-d'), (t) => t.startsWith('Using compatible · ') && t.endsWith('.'), 'step 1 says which model');
    check(await page.locator('#setup-model').evaluate((e) => e.classList.contains('done')), 'step 1 is done');
    // Saving says the model is ready, as the light does.
    await page.getByRole('button', { name: /^Memory Model Desktop Settings$/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.getByText('Saved. Model ready.').waitFor();
  },

  // A job from the composer with the fake model and the real browser.
  async job(page) {
    const site = process.env.VELMOR_SITE;
    await page.goto(appUrl);
    await send(page, 'Check the prices in my shop');
    const steps = thread(page).locator('.steps');
    await steps.getByText('Open 127.0.0.1:' + new URL(site).port).waitFor({ timeout: 60000 });
    same(await page.locator('#title').textContent(), 'Check the prices in my shop', 'title');
    // The live panel: the log's verb, the screen, where it is.
    await live(page).locator('.actions li .verb', { hasText: 'open' }).first().waitFor();
    await until(() => page.locator('#screen').getAttribute('src'), (s) => s && s.startsWith('data:image/'), 'the live screen shows', 60000);
    await until(textOf(page, '#location'), (t) => t === new URL(site).host, 'location shows the host');
    await until(textOf(page, '#live-mode'), (t) => t === 'Live · Browser' || t === 'Browser', 'live tag');
    await thread(page).getByRole('cell', { name: 'Blue mug' }).waitFor({ timeout: 60000 });
    const table = thread(page).getByRole('table');
    same(await table.getByRole('columnheader').allTextContents(), ['Item', 'Price'], 'table head');
    same(await table.getByRole('row').count(), 3, 'table rows with the head');
    // The report bar reads the report in place, once.
    const reading = page.waitForRequest((r) => r.url().includes('/files/report-'));
    await thread(page).getByRole('button', { name: 'Read here', exact: true }).click();
    await reading;
    await thread(page).locator('.report-body h3', { hasText: 'Check the prices in my shop' }).waitFor();
    await thread(page).getByRole('button', { name: 'Hide', exact: true }).waitFor();
    await thread(page).getByRole('button', { name: 'Open in editor', exact: true }).waitFor();
    await thread(page).getByRole('button', { name: 'Reveal in Finder', exact: true }).first().waitFor();
    await until(textOf(page, '#sub'), (t) => t.startsWith('Done · '), 'subtitle after the job');

    // A second job in the same session answers with links.
    await send(page, 'Where can I buy the blue mug?');
    const link = thread(page).getByRole('link', { name: 'Blue mug shop' });
    await link.waitFor({ timeout: 60000 });
    same(await link.getAttribute('target'), '_blank', 'links open a new window');
    same(await link.getAttribute('rel'), 'noopener noreferrer', 'links have no way back');
    await thread(page).locator('.link-host', { hasText: 'example.com' }).waitFor();
    await thread(page).getByText('javascript:alert(1)').waitFor();
    same(await thread(page).locator('a[href^="javascript"]').count(), 0, 'a script address never becomes a link');
    await until(() => thread(page).locator('.step').count(), (n) => n >= 2, 'steps of both jobs');
    await shots(page, 'finished');
  },

  // An approval refused, then a later one allowed; the earlier box stays settled.
  async approval(page) {
    await page.goto(appUrl);
    await send(page, 'Click the dock on my screen');
    const first = thread(page).locator('.confirm').nth(0);
    await first.getByText('velmor wants to use the pointer on this Mac (demo). Allow it?').waitFor();
    await first.getByRole('button', { name: 'Allow', exact: true }).waitFor();
    await until(() => first.getByRole('button', { name: 'Allow', exact: true }).isEnabled(), Boolean, 'the pending box can be answered');
    await shots(page, 'approval');
    await first.getByRole('button', { name: 'Not now', exact: true }).click();
    await thread(page).getByText('Okay, I will stay in the browser. Tell me if you want me to try another way.').waitFor();
    check(await first.getByRole('button', { name: 'Allow', exact: true }).isDisabled(), 'the answered box is settled');

    await send(page, 'Click the dock on my screen again');
    const second = thread(page).locator('.confirm').nth(1);
    await second.waitFor();
    await until(() => second.getByRole('button', { name: 'Allow', exact: true }).isEnabled(), Boolean, 'the new box can be answered');
    // While the new approval is pending, the old box must not come alive.
    await page.waitForTimeout(2700);
    check(await first.getByRole('button', { name: 'Allow', exact: true }).isDisabled(), 'the earlier box stays settled');
    check(await first.getByRole('button', { name: 'Not now', exact: true }).isDisabled(), 'the earlier box stays settled (Not now)');
    await second.getByRole('button', { name: 'Allow', exact: true }).click();
    await until(textOf(page, '#live-mode'), (t) => t === 'Live · Desktop', 'live tag while the desktop job runs');
    same(await page.locator('#live-via').textContent(), 'Cua', 'via text for the desktop');
    check(await second.getByRole('button', { name: 'Allow', exact: true }).isDisabled(), 'the answered box is settled');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await until(textOf(page, '#sub'), (t) => t.startsWith('Stopped · '), 'stopped');
  },

  // Pause, resume and stop on the scripted demo.
  async controls(page) {
    await page.goto(appUrl);
    await send(page, 'Search for flights to Lisbon');
    await thread(page).getByText('Click “Pull requests”').waitFor({ timeout: 20000 });
    // The tag follows the newest step's mode, not the session's "working".
    await untilText(page, '#live-mode', 'Live · Browser');
    await shots(page, 'running');
    same(await page.getByRole('textbox', { name: 'Message' }).getAttribute('placeholder'), 'Steer the session while it runs', 'placeholder while running');
    same(await page.locator('#hint').textContent(), 'Messages sent now run next, with this session as context', 'hint while running');
    check(!(await page.getByRole('button', { name: 'Resume', exact: true }).isVisible()), 'no Resume while running');
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await until(textOf(page, '#sub'), (t) => t.startsWith('Paused · '), 'paused');
    await page.getByRole('button', { name: 'Resume', exact: true }).waitFor();
    check(!(await page.getByRole('button', { name: 'Pause', exact: true }).isVisible()), 'no Pause while paused');
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    await thread(page).getByText(/^Paused at checkpoint \d+\. Resume to continue\.$/).waitFor();
    same(await page.getByRole('textbox', { name: 'Message' }).getAttribute('placeholder'), 'Queue a message for when it resumes', 'placeholder while paused');
    await untilText(page, '#live-mode', 'Browser');
    const list = page.getByRole('navigation', { name: 'Sessions' });
    await until(() => list.locator('.session-meta').first().textContent(), (t) => t.startsWith('Paused · '), 'the list says paused');
    await page.getByRole('button', { name: 'Resume', exact: true }).click();
    await until(textOf(page, '#sub'), (t) => t.startsWith('Running · '), 'running again');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await until(textOf(page, '#sub'), (t) => t.startsWith('Stopped · '), 'stopped');
    await thread(page).getByText('Stopped. Nothing else will run.').waitFor({ timeout: 10000 });
    for (const name of ['Pause', 'Resume', 'Stop']) {
      check(!(await page.getByRole('button', { name, exact: true }).isVisible()), `no ${name} once stopped`);
    }
    await until(() => thread(page).locator('.step.current').count(), (n) => n === 0, 'no current step once stopped');
  },

  // How often the open session is polled: idle, after a press, running.
  async polling(page) {
    const polls = [];
    const isPoll = (r) => {
      const u = new URL(r.url());
      return /^\/api\/sessions\/s_[0-9a-f]+$/.test(u.pathname) && u.searchParams.has('after');
    };
    page.on('request', (r) => { if (isPoll(r)) polls.push(Date.now()); });
    const gaps = (from) => { const p = polls.slice(from); return p.slice(1).map((t, i) => t - p[i]); };
    await page.goto(appUrl);
    // Waiting for an approval: nothing runs, so polls are 2.5 s apart.
    await send(page, 'Click the dock on my screen');
    const box = thread(page).locator('.confirm');
    await until(() => box.getByRole('button', { name: 'Not now', exact: true }).isEnabled().catch(() => false), Boolean, 'the approval is pending');
    await page.waitForTimeout(800);
    const idleFrom = polls.length;
    await page.waitForTimeout(5600);
    const idle = gaps(idleFrom);
    check(idle.length >= 1 && idle.every((g) => g > 2100 && g < 3600), `idle polls every 2.5 s (${idle})`);

    // An answer right after a poll brings the next one forward (it would
    // otherwise come 2.5 s after that poll).
    await page.waitForRequest(isPoll);
    const pressed = Date.now();
    await box.getByRole('button', { name: 'Not now', exact: true }).click();
    await until(() => polls.filter((t) => t > pressed).length, (n) => n >= 1, 'a poll after the answer');
    const after = polls.find((t) => t > pressed) - pressed;
    check(after < 1200, `the poll after an answer came within 1.2 s (${after} ms)`);

    await send(page, 'Draft the release notes on https://github.com/octocat/Hello-World');
    await thread(page).getByText('Click “Pull requests”').waitFor({ timeout: 15000 });
    const runFrom = polls.length;
    await page.waitForTimeout(3300);
    const run = gaps(runFrom);
    check(run.length >= 2 && run.every((g) => g > 600 && g < 1500), `running polls every 0.8 s (${run})`);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
  },

  // The dialog, a save that sends only what changed, and the key written.
  async settings(page) {
    const saves = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/settings') saves.push(r.postDataJSON());
    });
    await page.goto(appUrl);
    const open = async () => {
      await page.getByRole('button', { name: /^Memory Model Desktop Settings$/ }).click();
      const dialog = page.getByRole('dialog', { name: 'Settings' });
      await dialog.waitFor();
      await dialog.getByText('No repos yet. Add a folder below; velmor only ever works inside the folders listed here.').waitFor();
      return dialog;
    };
    let dialog = await open();
    same(await page.evaluate(() => localStorage.getItem('velmor-settings-seen')), '1', 'the dialog was seen');
    await until(textOf(page, '#settings-path'), (t) => t === process.env.VELMOR_HOME_DIR + '/.env', 'where keys are stored');
    const status = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
    same(await dialog.locator('#chrome-code').textContent(), status.chrome.pairing_code || '------', 'the pairing code');
    await dialog.getByText('Jobs done').waitFor();
    await shots(page, 'settings');
    // Escape closes it.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });

    // Untouched, a save sends only the two choices.
    dialog = await open();
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
    same(Object.keys(saves[0]).sort(), ['MODEL_PROVIDER', 'VELMOR_CODER'], 'an untouched save');

    dialog = await open();
    await dialog.getByLabel('OpenAI key gpt-5.5 by default', { exact: true }).fill('sk-test-123');
    await dialog.getByText('More', { exact: true }).click();
    await dialog.getByLabel('OpenAI model', { exact: true }).fill('gpt-test');
    await dialog.getByLabel('Coder', { exact: true }).selectOption('ask');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.getByText('Saved. Model ready.').waitFor();
    await dialog.waitFor({ state: 'hidden' });
    same(saves[1], { MODEL_PROVIDER: 'auto', OPENAI_API_KEY: 'sk-test-123', OPENAI_MODEL: 'gpt-test', VELMOR_CODER: 'ask' }, 'the changed save');
    await until(() => page.locator('#light-model').evaluate((e) => e.classList.contains('on')), Boolean, 'Model light on after the key');

    // Opened again: the key is not shown, only that it is set.
    dialog = await open();
    const key = dialog.getByLabel('OpenAI key gpt-5.5 by default', { exact: true });
    same(await key.inputValue(), '', 'the key field is empty');
    same(await key.getAttribute('placeholder'), 'Set. Leave blank to keep, or paste a new key.', 'placeholder of a set key');
    await dialog.getByText('More', { exact: true }).click();
    same(await dialog.getByLabel('OpenAI model', { exact: true }).inputValue(), 'gpt-test', 'the model as saved');
    same(await dialog.getByLabel('Coder', { exact: true }).inputValue(), 'ask', 'the coder as saved');
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
  },

  // Stored sessions with every kind of row, and markup planted everywhere.
  async fixture(page) {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(appUrl);
    const list = page.getByRole('navigation', { name: 'Sessions' });
    await list.getByRole('button', { name: /^<img src=x onerror=/, exact: true }).click();
    const t = thread(page);
    // Seven steps fold to their newest six.
    const fold = t.getByRole('button', { name: 'Show all 7 steps', exact: true });
    await fold.waitFor();
    same(await t.locator('.step:visible').count(), 6, 'steps shown while folded');
    check(!(await t.getByText('Look up jira').isVisible()), 'the oldest step is folded away');
    await fold.click();
    await t.getByRole('button', { name: 'Show fewer', exact: true }).waitFor();
    same(await t.locator('.step:visible').count(), 7, 'steps shown when unfolded');
    // Plugin and repo steps read from their JSON details.
    same(await t.locator('.step strong').allTextContents(),
      ['Look up jira', 'Use jira', 'Run the tests', 'Read the changes', 'Check the repo', 'Look at the page', 'Done'],
      'the steps in plain words');
    // Replies: improvement figures, a link list, the sign-in prompt.
    await t.getByText('40% fewer steps than the first time you did this (4th run: 6 vs 10, $0.02 vs $0.05).').waitFor();
    same(await t.locator('.improvement.good strong').textContent(), '40% fewer steps', 'the bold part');
    await t.getByText('2nd run of this job: 12 steps (first time: 10).').waitFor();
    same(await page.evaluate(() => localStorage.getItem('velmor-second-job')), '1', 'a second run is remembered');
    await t.getByText('Remembered: likes window seats').waitFor();
    const signin = t.locator('.confirm').last();
    await signin.getByRole('button', { name: 'Skip this site', exact: true }).waitFor();
    await signin.getByRole('button', { name: 'Open Settings', exact: true }).waitFor();
    await signin.getByRole('button', { name: "I've signed in", exact: true }).waitFor();
    same(await t.getByRole('button', { name: 'Show path', exact: true }).count(), 0, 'no path for the demo episode');
    // Markup from the server is text: nothing ran, no element was made.
    await t.locator('td', { hasText: '<img src=x onerror=window.pwned=1>' }).waitFor();
    await t.getByText('<script>window.pwned=1</script> all done').waitFor();
    await t.getByText('<b>bold</b> step').waitFor();
    same(await page.locator('#title').textContent(), '<img src=x onerror=window.pwned=1> prices', 'title as text');
    same(await page.evaluate(() => document.querySelectorAll('#thread img[src="x"], #list img, #title img, #thread script, #thread b').length), 0, 'planted elements');
    same(await page.evaluate(() => window.pwned), undefined, 'planted script never ran');
    // The location is the address's host as it is; only "Open …" drops "www.".
    same(await page.locator('#location').textContent(), 'www.example.org', 'the location line');
    same(await page.locator('#location').getAttribute('title'), 'https://www.example.org/tickets', 'the location tooltip');
    same(errors, [], 'page errors');
  },

  // Signing in from the settings row: the provider's window comes back to
  // velmor and closes, and the row says who is signed in at once.
  async signin(page) {
    await page.goto(appUrl);
    await page.getByRole('button', { name: /^Memory Model Desktop Settings$/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    const popup = page.waitForEvent('popup');
    await dialog.getByRole('button', { name: 'Continue with ChatGPT', exact: true }).click();
    const win = await popup;
    if (!win.isClosed()) await win.waitForEvent('close', { timeout: 15000 });
    await until(textOf(page, '#chatgpt-status'), (t) => t === 'Signed in as me@example.com. velmor uses your plan.',
      'the row names the account right after the sign-in', 6000);
    await dialog.getByRole('button', { name: 'Sign out', exact: true }).waitFor();
    check(!(await dialog.getByRole('button', { name: 'Continue with ChatGPT', exact: true }).isVisible()),
      'no Continue with ChatGPT once signed in');
  },

  // No lottie-web, no Motion: the page still does its job.
  async blocked(page) {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.route('**/lottie_light.min.js', (r) => r.abort());
    await page.route('**/motion.min.js', (r) => r.abort());
    await page.goto(appUrl);
    await page.getByRole('heading', { name: 'Hand it something long.' }).waitFor();
    same(await page.evaluate(() => [typeof window.lottie, typeof window.Motion]), ['undefined', 'undefined'], 'libraries blocked');
    same(await page.locator('#hero-avatar').innerHTML(), '', 'the avatar stays empty');
    await send(page, 'Draft the release notes on https://github.com/octocat/Hello-World');
    await thread(page).getByText('Open github.com').waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await until(textOf(page, '#sub'), (t) => t.startsWith('Paused · '), 'paused without the libraries');
    same(errors, [], 'page errors');
  },
};

// ---------------------------------------------------------------- run

const run = scenarios[scenario];
if (!run) {
  console.error(`no scenario ${scenario}`);
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.VELMOR_CHROMIUM || undefined,
  args: ['--no-sandbox'],
});
let status = 0;
try {
  const context = await browser.newContext({ viewport: WIDE });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    console.error('page console:', m.text());
    if (m.text().includes('Content Security Policy')) violations.push(m.text());
  });
  try {
    await run(page);
    same(violations, [], 'Content Security Policy violations');
  } catch (e) {
    status = 1;
    console.error(e instanceof Failure ? `check failed: ${e.message}` : e.stack || String(e));
    if (SHOTS) {
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `failed-${scenario}.png`) }).catch(() => {});
    }
  }
} finally {
  await browser.close();
}
process.exit(status);
