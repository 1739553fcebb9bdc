// What the program says while the user is signed out, in the real window against the local
// service: the sign-in screen covers the window, and the close question, the delete-all-data
// dialog with its details and the toasts ("Logged out.", "Session expired. Please sign in
// again.") must be seen above it and answer the pointer and the keys. "Seen" is the
// window's own hit test (document.elementFromPoint) and WebDriver's clicks, which refuse an
// element that something else covers. Screenshots of each are kept for review.
//
// The native confirmation dialog is a GTK window this harness cannot press; the tests that
// need a "yes" answer it in the page (window.confirm resolving true).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';
import { pageHelpers } from '../lib/page.mjs';
import { signInDemo } from '../lib/steps.mjs';
import { WebDriverError } from '../lib/webdriver.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
let svc;
let app;
const { run, text, waitFor, waitText, click, type, screenshot } = pageHelpers(() => app, SHOT_DIR);

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService({ args: ['--demo-events-sec', '0'] });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const overlayShown = () => run('return document.body.classList.contains("login-visible");');
const visibility = () => run('return document.visibilityState;');
const readConfig = () => JSON.parse(fs.readFileSync(app.configPath, 'utf8'));
const answerConfirm = (yes) => run(`window.confirm = function () { return Promise.resolve(${yes ? 'true' : 'false'}); };`);

// Whether the window's hit test at the middle of the element finds the element (or
// something inside it): nothing covers it there.
const onTop = (id) => run(`var el = document.getElementById(arguments[0]);
  if (!el) return 'missing';
  var r = el.getBoundingClientRect();
  if (!r.width || !r.height) return 'not laid out';
  var hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return hit === el || el.contains(hit) ? true : (hit ? (hit.id || hit.className || hit.tagName) : 'nothing');`, [id]);

// The toast lets the pointer through (pointer-events: none), so the hit test cannot see it:
// it is seen when it is shown and stands on a higher layer than the sign-in screen.
const toastAboveSignIn = () => run(`var t = document.getElementById('toast');
  var s = document.getElementById('loginScreen');
  var z = function (el) { return Number(getComputedStyle(el).zIndex) || 0; };
  return t.classList.contains('show') && getComputedStyle(t).visibility === 'visible' && z(t) > z(s);`);

async function waitToast(want) {
  await waitText('toast', want, 15000);
  assert.equal(await toastAboveSignIn(), true, `the toast "${want}" stands above the sign-in screen`);
}

async function signInAgain() {
  await type('email', DEMO.username);
  await type('password', DEMO.password);
  await click('login');
  await waitFor(async () => !(await overlayShown()), 20000, 'the overlay to go');
  // A first-run dialog the page may offer again is put aside as the user would.
  await run(`['getStartedLater', 'closeSetup', 'firstValueLater'].forEach(function (id) {
    var b = document.getElementById(id); var m = b && b.closest('.modal'); if (m && m.classList.contains('show')) b.click(); });`);
}

test('signed out, the close question stands above the sign-in screen and its buttons work', async () => {
  app = await launchApp({ dir: makeHome(), extraEnv: { SSL_CERT_FILE: svc.ca } });
  await waitFor(overlayShown, 15000, 'the sign-in overlay');
  await waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');

  await app.requestClose();
  await waitFor(() => run('return document.getElementById("closeBehaviorModal").classList.contains("show");'), 5000, 'the close question');
  assert.equal(await overlayShown(), true, 'still signed out');
  assert.equal(await text('closeBehaviorTitle'), 'Keep Velmora Running?');
  for (const id of ['closeBehaviorTitle', 'closeBehaviorRemember', 'closeBehaviorCancel', 'closeBehaviorQuit', 'closeBehaviorHide']) {
    assert.equal(await onTop(id), true, `#${id} is covered`);
  }
  // The keys go to the question: its default button has the focus.
  assert.equal(await run('return document.activeElement && document.activeElement.id;'), 'closeBehaviorHide');
  await screenshot('signed-out-close-question');

  // Cancel: the question goes, the window stays, nothing is decided.
  await click('closeBehaviorCancel');
  await waitFor(async () => !(await run('return document.getElementById("closeBehaviorModal").classList.contains("show");')), 5000, 'the question to close');
  assert.equal(await visibility(), 'visible');
  assert.equal(await onTop('email'), true, 'the sign-in form is usable again');

  // Asked again, "Hide and keep running" hides the window and answers the question for good.
  await app.requestClose();
  await waitFor(() => run('return document.getElementById("closeBehaviorModal").classList.contains("show");'), 5000, 'the question again');
  await click('closeBehaviorHide');
  await waitFor(async () => (await visibility()) === 'hidden', 5000, 'the window to hide');
  await waitFor(() => fs.existsSync(app.configPath) && readConfig().close_behavior_prompted === true, 5000, 'the answer in config.json');
  assert.equal(readConfig().close_behavior, 'ask');
  assert.deepEqual(await app.invoke('open_notifications_view'), { ok: true, value: null });
  await waitFor(async () => (await visibility()) === 'visible', 5000, 'the window to show');
});

test('sign-out and an expired session: their toasts are seen on the sign-in screen', async () => {
  await signInDemo(app, svc);
  await app.closeFirstRunDialog();
  await answerConfirm(true);
  await click('accountMenuButton');
  await click('accountMenuLogout');
  await waitFor(overlayShown, 10000, 'the overlay after sign-out');
  await waitToast('Logged out.');
  await screenshot('signed-out-toast-logged-out');

  // The service no longer knows the session: the connection check signs the user out.
  await signInAgain();
  await svc.json('POST', '/_control/script', { path: '/api/load_session', status: 401, json: { detail: 'Session expired' }, times: 0 });
  await run('updateConnectionIndicator();');
  await waitFor(overlayShown, 15000, 'the overlay after the expired session');
  await waitToast('Session expired. Please sign in again.');
  await screenshot('signed-out-toast-session-expired');
  await svc.json('DELETE', '/_control/script');
});

test('delete all data with a failing service step: the dialog stays above the sign-in screen with its details', async () => {
  await signInAgain();
  await svc.json('POST', '/_control/script', { path: '/api/delete_user', status: 500, json: { detail: 'account service unavailable' } });
  await click('tab-settings');
  await click('openResetDataModal');
  await click('resetDeleteAccount');
  await type('resetConfirmText', 'DELETE');
  await answerConfirm(true);
  await click('confirmResetData');
  await waitFor(overlayShown, 30000, 'the sign-in screen after the reset');
  await waitText('resetDataModalStatus', 'Reset completed with errors. Review details below.', 15000);
  assert.equal(await run('return document.getElementById("resetDataModal").classList.contains("show");'), true, 'the dialog stays open');
  const details = await text('resetDataModalResult');
  assert.match(details, /\nErrors:\n1\. Account deletion failed \(500[^)]*\): account service unavailable/, details);
  // The outcome is written before the page has reloaded the settings and the pending
  // deletions; the dialog's buttons stay disabled (and let the pointer through) until then,
  // so the user, like this test, waits for them.
  for (const id of ['closeResetDataModal', 'cancelResetData']) await app.waitReady(id);
  for (const id of ['resetDataTitle', 'resetDataModalStatus', 'resetDataModalResult', 'closeResetDataModal', 'cancelResetData']) {
    assert.equal(await onTop(id), true, `#${id} is covered`);
  }
  assert.equal(await text('toast'), 'Reset completed with errors.');
  assert.equal(await toastAboveSignIn(), true, 'the toast stands above the sign-in screen');
  await run('document.getElementById("resetDataModalResult").scrollIntoView({ block: "center" });');
  await screenshot('signed-out-reset-errors');

  // The details stay until the user closes the dialog; the sign-in form is then in reach.
  await click('closeResetDataModal');
  await waitFor(async () => !(await run('return document.getElementById("resetDataModal").classList.contains("show");')), 5000, 'the dialog to close');
  assert.equal(await overlayShown(), true);
  assert.equal(await onTop('email'), true, 'the sign-in form is usable');
  await app.stop();
  app = null;
});

test('signed out on a fresh install, "Quit app" in the close question ends the program', async () => {
  // A test before that failed leaves its program running: end it first, or its driver keeps
  // this run from ending.
  if (app) await app.stop().catch(() => {});
  app = await launchApp({ dir: makeHome() });
  await waitFor(overlayShown, 15000, 'the sign-in overlay');
  await app.requestClose();
  await waitFor(() => run('return document.getElementById("closeBehaviorModal").classList.contains("show");'), 5000, 'the close question');
  // The program may end before the driver has answered the click itself: the window is
  // then gone ("no such window"), which is the click's effect, not a failure.
  await click('closeBehaviorQuit').catch((err) => {
    if (!(err instanceof WebDriverError && err.status === 404 && err.body && err.body.error === 'no such window')) throw err;
  });
  await waitFor(() => app.exitStatus() !== null, 10000, 'the program to end');
  assert.equal(app.exitStatus(), 0);
});
