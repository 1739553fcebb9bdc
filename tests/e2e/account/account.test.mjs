// The account side in the real window against the local service over TLS, with the real
// secret store of the test session: sign up, sign in with the demo account, the profile in
// the account menu, a setting that survives a restart, sign out, sign in through the device
// flow (approved on the service), delete all data, and a reset whose deletions on a slow
// service show their progress in the dialog. Screenshots of the sign-in screen, the
// settings view and the account menu, light and dark, are kept for review.
//
// The native confirmation dialog is a GTK window this harness cannot press, so the tests
// that need a "yes" answer it in the page (window.confirm resolving true); everything behind
// it is the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
let svc;
let dir;
let app;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  dir = makeHome();
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const launch = async () => {
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
  return app;
};

async function restart() {
  await app.stop();
  await app.waitFor(() => app.exitStatus() !== null, 10000, 'the program to end');
  return launch();
}

const run = (script, args) => app.driver.execute(script, args);
const text = (id) => run('return document.getElementById(arguments[0]).textContent;', [id]);
const waitText = (id, pattern, ms = 15000) =>
  app.waitFor(async () => pattern.test(await text(id)), ms, `#${id} to match ${pattern}`).catch(async (err) => {
    throw new Error(`${err.message}; it reads ${JSON.stringify(await text(id))}\n--- app log ---\n${app.appLog()}`);
  });
const overlayShown = () => run('return document.body.classList.contains("login-visible");');
const readConfig = () => JSON.parse(fs.readFileSync(app.configPath, 'utf8'));

// Both wait until the element is displayed, enabled and still.
const click = (id) => app.click(id);

const type = (id, value) => app.type(id, value);

// The answer the native confirmation dialog would give.
const answerConfirm = (yes) => run(`window.confirm = function () { return Promise.resolve(${yes ? 'true' : 'false'}); };`);

// Waits until no animation or transition runs, then one more frame.
const settleView = () => app.settleView();

async function screenshot(name) {
  await settleView();
  const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(SHOT_DIR, `${name}.png`), png);
}

async function shotsLightDark(name) {
  for (const theme of ['light', 'dark']) {
    await run('applyTheme(arguments[0]);', [theme]);
    await screenshot(`${name}-${theme}`);
  }
  await run('applyTheme(CFG.theme || "system");');
}

// A request to the local service, trusting its CA.
function serviceRequest(method, target, { form } = {}) {
  const body = form ? new URLSearchParams(form).toString() : '';
  return new Promise((resolve, reject) => {
    const req = https.request(`${svc.origin}${target}`, {
      method, ca: fs.readFileSync(svc.ca),
      headers: form ? { 'content-type': 'application/x-www-form-urlencoded', 'content-length': Buffer.byteLength(body) } : {},
    }, (res) => {
      let data = '';
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function signInWithPassword(user) {
  for (const back of ['backToLogin', 'backFromForgot']) {
    if (await run('return !document.getElementById(arguments[0]).closest("section").hidden;', [back])) await click(back);
  }
  await type('email', user.username);
  await type('password', user.password);
  await click('login');
  await app.waitFor(async () => !(await overlayShown()), 20000, 'the overlay to go').catch(async (err) => {
    throw new Error(`${err.message}; status ${JSON.stringify(await text('auth-status'))}\n${app.appLog()}`);
  });
}

test('the sign-in screen points at the local service through the custom API field', async () => {
  await launch();
  await app.waitFor(overlayShown, 15000, 'the sign-in overlay');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  assert.equal(await text('login'), 'Sign In');
  await click('apiToggle');
  assert.equal(await text('apiToggle'), 'Hide custom URL');
  await type('api', svc.apiBase);
  // Leaving the field commits it: the settings are saved with the new base.
  await click('email');
  await app.waitFor(() => fs.existsSync(app.configPath) && readConfig().base_url === svc.apiBase, 10000, 'base_url in config.json');
  await shotsLightDark('signin');
});

test('sign up through the overlay', async () => {
  await click('showSignup');
  await type('signupName', 'Grace Hopper');
  await type('signupEmail', 'grace@velmora.local');
  await type('signupPassword', 'cobol-1959');
  await type('signupPasswordConfirm', 'cobol-1959');
  await click('signup');
  await waitText('auth-status', /^(?!Creating account\.\.\.$)\S/, 20000);
  const status = await text('auth-status');
  assert.doesNotMatch(status, /^Failed/, status);
  assert.equal(await run('return document.getElementById("email").value;'), 'grace@velmora.local');
  assert.equal(await run('return document.getElementById("loginPanel").hidden;'), false);
  // A taken address is the service's refusal, shown as it came.
  await click('showSignup');
  await type('signupName', 'Grace Again');
  await type('signupEmail', 'grace@velmora.local');
  await type('signupPassword', 'x');
  await type('signupPasswordConfirm', 'x');
  await click('signup');
  await waitText('auth-status', /^Failed: /, 20000);
  await click('backToLogin');
});

test('sign in with the demo account: the profile name is in the account menu', async () => {
  await signInWithPassword(DEMO);
  await app.closeFirstRunDialog();
  const cfg = readConfig();
  assert.equal(cfg.base_url, svc.apiBase);
  assert.equal(cfg.auth_token, null, 'the token went to the secret store');
  assert.match(cfg.user_id, /^usr_/);
  await waitText('connLabel', /^Online$/, 20000);
  const profile = await app.invoke('load_account_profile', { apiBase: svc.apiBase });
  assert.equal(profile.ok, true, profile.error);
  assert.ok(profile.value.name, 'the demo account has a display name');
  await waitText('accountMenuLabel', new RegExp(`^${profile.value.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  await click('accountMenuButton');
  assert.equal(await text('accountMenuEmail'), DEMO.username);
  await shotsLightDark('account-menu');
  await click('accountMenuButton');
});

test('a changed setting is in config.json and shown again after a restart', async () => {
  await click('tab-settings');
  await click('skipIntro');
  await click('confirmRemoteDeletes');
  await app.waitFor(() => readConfig().skip_intro === true && readConfig().confirm_remote_deletes === false, 10000, 'the saved settings');
  await run('window.scrollTo(0, 0);');
  await shotsLightDark('settings');
  await click('accountMenuButton');
  await click('accountMenuOpenSettings');
  await shotsLightDark('settings-account');
  await restart();
  await app.waitFor(async () => !(await overlayShown()) && await run('return CFG.skip_intro === true;'), 15000, 'signed in with the saved settings');
  assert.equal(await run('return document.getElementById("skipIntro").checked;'), true);
  assert.equal(await run('return document.getElementById("confirmRemoteDeletes").checked;'), false);
  assert.equal(readConfig().skip_intro, true);
});

test('sign out from the account menu', async () => {
  await answerConfirm(true);
  await click('accountMenuButton');
  await click('accountMenuLogout');
  await app.waitFor(overlayShown, 10000, 'the overlay after sign-out');
  const cfg = readConfig();
  assert.equal(cfg.auth_token, null);
  assert.equal(cfg.user_id, null);
  assert.equal(await text('accountMenuLabel'), 'Sign in');
});

test('sign in through the device flow, approved on the local service', async () => {
  const before = app.openerCalls().length;
  await click('googleLogin');
  const url = await app.waitFor(() => {
    const calls = app.openerCalls().slice(before);
    return calls.length ? calls[calls.length - 1][0] : null;
  }, 15000, 'the approval page to be opened').catch(async (err) => {
    throw new Error(`${err.message}; status ${JSON.stringify(await text('auth-status'))}`);
  });
  const code = new URL(url).searchParams.get('code');
  assert.ok(code, url);
  const approved = await serviceRequest('POST', '/api/auth/google/device/approve',
    { form: { code, username: DEMO.username, password: DEMO.password, decision: 'approve' } });
  assert.equal(approved.status, 200, approved.body);
  await app.waitFor(async () => !(await overlayShown()), 20000, 'the device sign-in to complete');
  assert.equal(await text('auth-status'), 'Signed in with Google.');
  assert.match(readConfig().user_id, /^usr_/);
});

test('delete all data lands on the sign-in screen with a fresh config', async () => {
  await click('tab-settings');
  await click('openResetDataModal');
  await type('resetConfirmText', 'delete');
  await answerConfirm(true);
  await click('confirmResetData');
  await app.waitFor(overlayShown, 30000, 'the overlay after the reset').catch(async (err) => {
    throw new Error(`${err.message}; ${JSON.stringify(await text('resetDataModalStatus'))} ${await text('resetDataModalResult')}`);
  });
  const status = await text('resetDataStatus');
  assert.match(status, /^(Data deleted and app reset\.|Reset completed with warnings\.)$/, `${status}\n${await text('resetDataModalResult')}`);
  const cfg = readConfig();
  assert.equal(cfg.auth_token, null);
  assert.equal(cfg.user_id, null);
  assert.equal(cfg.base_url, svc.apiBase, 'the base is kept');
  assert.equal(cfg.skip_intro, false, 'everything else is back to its default');
  assert.equal(await run('return localStorage.length;'), 0);
});

test('a reset that deletes documents on a slow service shows how far it got', async () => {
  const documents = Array.from({ length: 120 }, (_, i) => ({ title: `Note ${i + 1}`, owner: 'slow@example.com', group: 'Slow',
    content: `Note ${i + 1}.`, path: `note-${i + 1}.md` }));
  await svc.json('POST', '/_control/seed', {
    users: [{ username: 'slow@example.com', password: 'pw-slow-1', name: 'Slow' }],
    groups: [{ name: 'Slow', owner: 'slow@example.com' }],
    documents,
  });
  const signed = await app.invoke('login_user', { apiBase: svc.apiBase, username: 'slow@example.com', password: 'pw-slow-1' });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await run('return loadSettings();');
  await app.waitFor(async () => !(await overlayShown()), 20000, 'the overlay to go');
  await app.closeFirstRunDialog();
  // Each deletion answers after 150 ms, so the dialog can be seen while it works through them.
  await svc.json('POST', '/_control/script', { path: '/api/delete_doc', delay_ms: 150, times: 0, json: { message: 'ok' } });
  await click('tab-settings');
  await click('openResetDataModal');
  await click('resetDeleteRemoteData');
  await type('resetConfirmText', 'DELETE');
  await answerConfirm(true);
  await click('confirmResetData');
  await waitText('resetDataModalStatus', /^Deleting documents: (1[0-9]|[2-9][0-9]) of 120$/, 30000);
  await screenshot('reset-progress');
  await svc.json('DELETE', '/_control/script');
  await app.waitFor(overlayShown, 60000, 'the overlay after the reset').catch(async (err) => {
    throw new Error(`${err.message}; ${JSON.stringify(await text('resetDataModalStatus'))} ${await text('resetDataModalResult')}`);
  });
  assert.match(await text('resetDataStatus'), /^(Data deleted and app reset\.|Reset completed with warnings\.)$/);
});
