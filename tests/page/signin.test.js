'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');
const { API, settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const signedOut = () => loadWithSettings(settingsRecord());
const signedIn = (options) => loadWithSettings(settingsRecord(SIGNED_IN), options);

function fill(page, values) {
  for (const [id, value] of Object.entries(values)) page.$(id).value = value;
}

const status = (page) => page.$('auth-status').textContent;
const visiblePanels = (page) => ['loginPanel', 'signupPanel', 'forgotPanel'].filter((id) => !page.$(id).hidden);

test('signed out: the overlay shows the sign-in panel and covers the page', async () => {
  const page = await signedOut();
  assert.ok(page.document.body.classList.contains('login-visible'));
  assert.equal(page.$('loginScreen').getAttribute('aria-hidden'), 'false');
  assert.deepEqual(visiblePanels(page), ['loginPanel']);
  for (const id of ['mainShell', 'notifications', 'activity-pane']) assert.ok(page.$(id).classList.contains('disabled'), id);
  assert.equal(page.window.ACTIVE_TAB, 'tab-main');
  assert.equal(page.$('login').textContent, 'Sign In');
  assert.equal(page.$('googleLogin').textContent, 'Continue with Google');
  assert.equal(page.$('resetTokenInput').placeholder, 'Paste reset link or token');
  page.assertNoErrors();
  page.close();
});

test('the overlay waits for updateLoginState, and a failed settings load still shows it', async () => {
  const page = await loadPage({ before(window, p) { p.bridge.hold('load_settings'); } });
  assert.equal(page.document.body.classList.contains('login-visible'), false);
  page.close();
  const failed = await loadPage({ before(window, p) { p.bridge.fail('load_settings', 'disk on fire'); } });
  await failed.settle(10);
  assert.match(failed.logText(), /\[warn\] cannot load settings: disk on fire/);
  assert.ok(failed.document.body.classList.contains('login-visible'));
  failed.close();
});

test('signed in: the overlay is hidden and the Notifications tab is selected', async () => {
  const page = await signedIn();
  assert.equal(page.document.body.classList.contains('login-visible'), false);
  assert.equal(page.$('loginScreen').getAttribute('aria-hidden'), 'true');
  for (const id of ['mainShell', 'notifications', 'activity-pane']) assert.equal(page.$(id).classList.contains('disabled'), false, id);
  assert.equal(page.window.ACTIVE_TAB, 'tab-notifications');
  assert.equal(page.bridge.callsOf('load_account_profile').length, 1);
  page.close();
});

test('panel switches carry the e-mail address and empty the status', async () => {
  const page = await signedOut();
  fill(page, { email: '  ada@example.com ' });
  page.$('auth-status').textContent = 'old';
  page.click('showSignup');
  assert.deepEqual(visiblePanels(page), ['signupPanel']);
  assert.equal(page.window.AUTH_MODE, 'signup');
  assert.equal(page.$('signupEmail').value, 'ada@example.com');
  assert.equal(status(page), '');
  fill(page, { email: '' , signupEmail: 'bob@example.com' });
  page.click('backToLogin');
  assert.equal(page.$('email').value, 'bob@example.com');
  page.click('showForgotPassword');
  assert.deepEqual(visiblePanels(page), ['forgotPanel']);
  assert.equal(page.window.AUTH_MODE, 'reset');
  assert.equal(page.$('resetEmail').value, 'bob@example.com');
  fill(page, { email: 'kept@example.com', resetEmail: 'other@example.com' });
  page.click('backFromForgot');
  assert.equal(page.$('email').value, 'kept@example.com', 'a filled field is left alone');
  page.window.setAuthMode('nonsense');
  assert.equal(page.window.AUTH_MODE, 'signin');
  page.close();
});

// Local checks: [fields, button, status]; none of them calls the back end.
const LOCAL_CHECKS = [
  [{ signupName: 'Ada', signupEmail: 'ada@example.com', signupPassword: 'pw', signupPasswordConfirm: '' }, 'signup', 'Please fill in all fields.'],
  [{ signupName: '   ', signupEmail: 'ada@example.com', signupPassword: 'pw', signupPasswordConfirm: 'pw' }, 'signup', 'Please fill in all fields.'],
  [{ signupName: 'Ada', signupEmail: 'ada@example', signupPassword: 'pw', signupPasswordConfirm: 'pw' }, 'signup', 'Please enter a valid email address.'],
  [{ signupName: 'Ada', signupEmail: 'a da@example.com', signupPassword: 'pw', signupPasswordConfirm: 'pw' }, 'signup', 'Please enter a valid email address.'],
  [{ signupName: 'Ada', signupEmail: 'a@b@c.com', signupPassword: 'pw', signupPasswordConfirm: 'pw' }, 'signup', 'Please enter a valid email address.'],
  [{ signupName: 'Ada', signupEmail: 'ada@example.com', signupPassword: 'pw1', signupPasswordConfirm: 'pw2' }, 'signup', 'Passwords do not match.'],
  [{ resetEmail: '' }, 'sendResetEmail', 'Enter a valid email address.'],
  [{ resetEmail: 'nobody' }, 'sendResetEmail', 'Enter a valid email address.'],
  [{ resetTokenInput: '   ', resetNewPassword: 'a', resetNewPasswordConfirm: 'a' }, 'completeResetPassword', 'Paste a reset link or token first.'],
  [{ resetTokenInput: 'tok', resetNewPassword: '', resetNewPasswordConfirm: 'a' }, 'completeResetPassword', 'Enter and confirm your new password.'],
  [{ resetTokenInput: 'tok', resetNewPassword: 'a', resetNewPasswordConfirm: 'b' }, 'completeResetPassword', 'Passwords do not match.'],
];

test('local checks of the panels show their message and call nothing', async (t) => {
  const page = await signedOut();
  for (const [fields, button, text] of LOCAL_CHECKS) {
    await t.test(`${button}: ${text} ${JSON.stringify(fields)}`, async () => {
      const before = page.bridge.calls.length;
      fill(page, fields);
      page.click(button);
      await page.settle();
      assert.equal(status(page), text);
      assert.deepEqual(page.bridge.calls.slice(before).map((c) => c.name), []);
    });
  }
  page.close();
});

test('sign in: the typed e-mail and password go to login_user, then the settings reload', async () => {
  let token = null;
  const page = await loadWithSettings(() => settingsRecord(token ? { auth_token: token, user_id: 'usr_9' } : {}), {
    answers: { login_user: () => { token = 'fresh'; return null; } },
  });
  fill(page, { email: 'ada@example.com', password: ' secret ', api: '' });
  page.key('password', 'Enter');
  await page.settle(20);
  assert.deepEqual(page.bridge.lastCall('login_user').args, { apiBase: API, api_base: API, username: 'ada@example.com', password: ' secret ' });
  assert.equal(status(page), 'Signed in.');
  assert.equal(page.$('toast').textContent, 'Signed in');
  assert.equal(page.bridge.callsOf('load_settings').length, 2);
  assert.equal(page.document.body.classList.contains('login-visible'), false);
  page.close();
});

test('a custom API field is used by every overlay action', async () => {
  const page = await signedOut();
  // A failed sign-in: the settings are not reloaded, so the field keeps what was typed.
  page.bridge.fail('login_user', 'Login failed');
  fill(page, { api: 'https://self.example/api', email: 'a@b.c', password: 'x' });
  page.click('login');
  await page.settle();
  assert.equal(page.bridge.lastCall('login_user').args.apiBase, 'https://self.example/api');
  page.click('googleLogin');
  await page.settle();
  assert.equal(page.bridge.lastCall('start_google_oauth').args.apiBase, 'https://self.example/api');
  page.close();
});

// Failed commands: [button, fields, command, toast, metric].
const FAILURES = [
  ['login', { email: 'a@b.c', password: 'x' }, 'login_user', 'Sign in failed', 'auth_login_failed'],
  ['signup', { signupName: 'A', signupEmail: 'a@b.c', signupPassword: 'x', signupPasswordConfirm: 'x' }, 'signup_user', 'Account creation failed', 'auth_signup_failed'],
  ['sendResetEmail', { resetEmail: 'a@b.c' }, 'request_password_reset', 'Reset email request failed', 'auth_reset_email_failed'],
  ['completeResetPassword', { resetTokenInput: 't', resetNewPassword: 'x', resetNewPasswordConfirm: 'x' }, 'reset_password_user', 'Password reset failed', 'auth_password_reset_failed'],
];

test('a failed overlay command shows "Failed: " with the text, a toast and an issue metric', async (t) => {
  for (const [button, fields, command, toastText, metric] of FAILURES) {
    await t.test(command, async () => {
      const issues = [];
      const page = await loadWithSettings(settingsRecord(), {
        featureScript: 'function recordIssueOnce() { return window.__issue.apply(null, arguments); }',
        before(window) { window.__issue = (...a) => issues.push(a); },
      });
      page.bridge.fail(command, `${command} failed at https://x: 409 Conflict <b>taken</b>`);
      fill(page, fields);
      page.click(button);
      await page.settle();
      assert.equal(status(page), `Failed: ${command} failed at https://x: 409 Conflict <b>taken</b>`);
      assert.equal(page.$('auth-status').children.length, 0, 'the error is text, not markup');
      assert.equal(page.$('toast').textContent, toastText);
      assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
      assert.deepEqual(JSON.parse(JSON.stringify(issues.map((i) => [i[0], i[1]]))),
        [[metric, { error: `${command} failed at https://x: 409 Conflict <b>taken</b>` }]]);
      page.close();
    });
  }
});

test('create account: trimmed name and e-mail, the reply message, back to sign-in', async () => {
  const page = await signedOut();
  page.bridge.answer('signup_user', { message: 'Welcome aboard.' });
  fill(page, { signupName: ' Ada ', signupEmail: ' ada@example.com ', signupPassword: ' pw ', signupPasswordConfirm: ' pw ' });
  page.click('showSignup');
  page.key('signupPasswordConfirm', 'Enter');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('signup_user').args,
    { apiBase: API, api_base: API, username: 'ada@example.com', name: 'Ada', password: ' pw ' });
  assert.equal(status(page), 'Welcome aboard.');
  assert.equal(page.$('email').value, 'ada@example.com');
  for (const id of ['signupName', 'signupEmail', 'signupPassword', 'signupPasswordConfirm']) assert.equal(page.$(id).value, '', id);
  assert.deepEqual(visiblePanels(page), ['loginPanel']);
  assert.equal(page.$('toast').textContent, 'Account created');
  page.bridge.answer('signup_user', {});
  fill(page, { signupName: 'B', signupEmail: 'b@example.com', signupPassword: 'p', signupPasswordConfirm: 'p' });
  page.click('signup');
  await page.settle();
  assert.equal(status(page), 'Account created. Check your email for verification.');
  page.close();
});

test('reset e-mail and completing a reset', async () => {
  const page = await signedOut();
  page.click('showForgotPassword');
  fill(page, { email: '', resetEmail: ' ada@example.com ' });
  page.key('resetEmail', 'Enter');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('request_password_reset').args, { apiBase: API, api_base: API, email: 'ada@example.com' });
  assert.equal(status(page), 'If the email exists, a reset link will be sent.');
  assert.equal(page.$('email').value, 'ada@example.com');
  assert.equal(page.$('toast').textContent, 'Reset email sent');

  page.$('email').value = '';
  page.bridge.answer('reset_password_user', { message: 'Password changed.' });
  fill(page, { resetTokenInput: 'https://velmora.example/reset?token=abc%20', resetNewPassword: ' new ', resetNewPasswordConfirm: ' new ' });
  page.click('completeResetPassword');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('reset_password_user').args,
    { apiBase: API, api_base: API, token: 'abc', newPassword: ' new ', new_password: ' new ' });
  assert.equal(status(page), 'Password changed.');
  for (const id of ['resetTokenInput', 'resetNewPassword', 'resetNewPasswordConfirm']) assert.equal(page.$(id).value, '', id);
  assert.equal(page.$('email').value, 'ada@example.com');
  assert.deepEqual(visiblePanels(page), ['loginPanel']);
  assert.equal(page.$('toast').textContent, 'Password reset complete');
  page.close();
});

const RESET_TOKENS = [
  ['', ''],
  ['   ', ''],
  ['  bare-token  ', 'bare-token'],
  ['https://velmora.example/reset?token=abc%20', 'abc'],
  ['HTTPS://velmora.example/reset?x=1&token=T0K', 'T0K'],
  ['http://velmora.example/reset?token=a+b', 'a b'],
  ['https://velmora.example/reset?other=1', 'https://velmora.example/reset?other=1'],
  ['https://velmora.example/reset?token=%20%20', ''],
  ['reset?a=1&token=xyz#frag', 'xyz'],
  ['see &token=xyz#frag', 'xyz'],
  ['token=first&token=second', 'first'],
  ['TOKEN=Upper', 'Upper'],
  ['mytoken=no', 'mytoken=no'],
  ['?token=%E0%A4%A', '%E0%A4%A'],
  ['?token=%41%42', 'AB'],
  ['http://[bad/?token=zz', 'zz'],
];

test('extractResetToken', async (t) => {
  const page = await loadPage();
  for (const [text, token] of RESET_TOKENS) {
    await t.test(JSON.stringify(text), () => assert.equal(page.window.extractResetToken(text), token));
  }
  page.close();
});

test('"Visit Velmora" opens the web app\'s sign-in page; a failure is only logged', async () => {
  const page = await signedOut();
  page.click('openWebSignup');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('open_url').args, { url: 'https://velmora.example/login' });
  page.bridge.fail('open_url', 'no opener');
  page.click('openWebSignup');
  await page.settle();
  assert.match(page.logText(), /\[open-signup\] no opener/);
  page.close();
});

// ---- Google hand-off --------------------------------------------------------------------

const START = { auth_url: 'https://127.0.0.1:8443/api/auth/google/device/approve?code=C1', poll_token: ' pt-1 ', expires_at: '2025-10-09T09:13:20Z' };

async function startGoogle(page, reply = START) {
  page.bridge.answer('start_google_oauth', reply);
  page.click('googleLogin');
  await page.settle();
}

test('Google hand-off: browser opened, polled at once and every 2 s until complete', async () => {
  let token = null;
  const page = await loadWithSettings(() => settingsRecord(token ? { auth_token: token } : {}));
  // The fake clock starts at 1,760,000,000,000 ms; the expiry lies 16 minutes later.
  const reply = { ...START, expires_at: new Date(1_760_000_000_000 + 16 * 60_000).toISOString() };
  let polls = 0;
  page.bridge.answer('poll_google_oauth', () => {
    polls += 1;
    if (polls < 3) return { status: 'pending' };
    token = 'g-token';
    return { status: 'COMPLETE' };
  });
  await startGoogle(page, reply);
  assert.deepEqual(page.bridge.lastCall('open_url').args, { url: START.auth_url });
  assert.equal(status(page), 'Finish Google sign-in in your browser. Waiting for confirmation...');
  assert.equal(page.$('googleLogin').disabled, true);
  assert.equal(polls, 1);
  assert.deepEqual(page.bridge.lastCall('poll_google_oauth').args, { apiBase: API, api_base: API, pollToken: 'pt-1', poll_token: 'pt-1' });
  assert.equal(page.window.GOOGLE_OAUTH_PENDING.expires_at_ms, Date.parse(reply.expires_at));
  await page.tick(2000);
  assert.equal(polls, 2);
  await page.tick(2000);
  await page.settle(10);
  assert.equal(polls, 3);
  assert.equal(status(page), 'Signed in with Google.');
  assert.equal(page.window.GOOGLE_OAUTH_PENDING, null);
  assert.equal(page.$('googleLogin').disabled, false);
  assert.equal(page.document.body.classList.contains('login-visible'), false);
  await page.tick(10000);
  assert.equal(polls, 3, 'polling stopped');
  page.close();
});

// Poll answers and what they lead to: [answer, ends, status line].
const POLL_OUTCOMES = [
  [{ status: 'pending' }, false, 'Finish Google sign-in in your browser. Waiting for confirmation...'],
  [{}, false, 'Finish Google sign-in in your browser. Waiting for confirmation...'],
  [null, false, 'Finish Google sign-in in your browser. Waiting for confirmation...'],
  // The back end has stored the token already: the page completes too.
  [{ auth_token: 'tok' }, true, 'Signed in with Google.'],
  [{ status: 'pending', auth_token: ' tok ' }, true, 'Signed in with Google.'],
  [{ status: 'pending', auth_token: '   ' }, false, 'Finish Google sign-in in your browser. Waiting for confirmation...'],
  [{ status: 'complete' }, true, 'Signed in with Google.'],
  [{ status: 'CompLete' }, true, 'Signed in with Google.'],
  // The status is lower-cased, not trimmed, as the back end reads it: with blanks around
  // it the back end stored nothing, so the page does not call it a sign-in either.
  [{ status: ' complete ' }, true, 'Failed: Google sign-in failed.'],
  [{ status: 'complete\n', error: 'Not finished.' }, true, 'Failed: Not finished.'],
  [{ status: ' complete ', auth_token: 'tok' }, true, 'Signed in with Google.'],
  [{ status: ' pending' }, true, 'Failed: Google sign-in failed.'],
  [{ status: 'denied', error: 'Access denied.' }, true, 'Failed: Access denied.'],
  [{ status: 'consumed' }, true, 'Failed: Google sign-in failed.'],
];

test('Google poll answers', async (t) => {
  for (const [answer, ends, line] of POLL_OUTCOMES) {
    await t.test(JSON.stringify(answer), async () => {
      const page = await signedOut();
      page.bridge.answer('poll_google_oauth', answer);
      await startGoogle(page);
      await page.settle(10);
      assert.equal(status(page), line);
      assert.equal(page.window.GOOGLE_OAUTH_PENDING === null, ends);
      assert.equal(page.$('googleLogin').disabled, !ends);
      page.close();
    });
  }
});

test('a failing poll command ends the hand-off with its text', async () => {
  const page = await signedOut();
  page.bridge.fail('poll_google_oauth', 'Google OAuth poll failed (404 Not Found): unknown poll token');
  await startGoogle(page);
  assert.equal(status(page), 'Failed: Google OAuth poll failed (404 Not Found): unknown poll token');
  assert.equal(page.$('toast').textContent, 'Google sign-in failed');
  assert.equal(page.window.GOOGLE_OAUTH_PENDING, null);
  page.close();
});

test('expiry: a readable expiry ends the hand-off; a missing one allows 15 minutes', async (t) => {
  await t.test('readable expiry 5 s ahead', async () => {
    const page = await signedOut();
    page.bridge.answer('poll_google_oauth', { status: 'pending' });
    await startGoogle(page, { ...START, expires_at: new Date(1_760_000_005_000).toISOString() });
    await page.tick(4000);
    assert.notEqual(page.window.GOOGLE_OAUTH_PENDING, null);
    const polls = page.bridge.callsOf('poll_google_oauth').length;
    await page.tick(2000);
    assert.equal(status(page), 'Google sign-in expired. Start again.');
    assert.equal(page.$('toast').textContent, 'Google sign-in expired');
    assert.equal(page.bridge.callsOf('poll_google_oauth').length, polls, 'no poll once expired');
    assert.equal(page.$('googleLogin').disabled, false);
    page.close();
  });
  for (const expires of [undefined, '', 'next tuesday']) {
    await t.test(`expires_at ${JSON.stringify(expires)}`, async () => {
      const page = await signedOut();
      page.bridge.answer('poll_google_oauth', { status: 'pending' });
      const reply = { ...START };
      if (expires === undefined) delete reply.expires_at; else reply.expires_at = expires;
      await startGoogle(page, reply);
      assert.equal(page.bridge.callsOf('poll_google_oauth').length, 1, 'the first poll runs');
      await page.tick(14 * 60_000);
      assert.notEqual(page.window.GOOGLE_OAUTH_PENDING, null);
      await page.tick(62_000);
      assert.equal(status(page), 'Google sign-in expired. Start again.');
      page.close();
    });
  }
});

// Start failures: [start answer or failure text, status line].
const START_FAILURES = [
  [{ auth_url: '  ', poll_token: 'p' }, 'Failed: OAuth start response was incomplete.'],
  [{ auth_url: 'https://x', poll_token: '' }, 'Failed: OAuth start response was incomplete.'],
  [null, 'Failed: OAuth start response was incomplete.'],
  ['!Google OAuth start failed at https://x: 500 Internal Server Error boom', 'Failed: Google OAuth start failed at https://x: 500 Internal Server Error boom'],
  // Only web addresses from the service are opened.
  [{ auth_url: 'file:///etc/passwd', poll_token: 'p' }, 'Failed: Refused to open a link that is not an http or https address.'],
  [{ auth_url: 'javascript:alert(1)', poll_token: 'p' }, 'Failed: Refused to open a link that is not an http or https address.'],
  [{ auth_url: 'velmora-sign-in', poll_token: 'p' }, 'Failed: Refused to open a link that is not an http or https address.'],
];

test('a failed start ends the hand-off, opens nothing and re-enables the button', async (t) => {
  for (const [answer, line] of START_FAILURES) {
    await t.test(JSON.stringify(answer), async () => {
      const page = await signedOut();
      if (typeof answer === 'string' && answer.startsWith('!')) page.bridge.fail('start_google_oauth', answer.slice(1));
      else page.bridge.answer('start_google_oauth', answer);
      page.click('googleLogin');
      await page.settle();
      assert.equal(status(page), line);
      assert.equal(page.$('toast').textContent, 'Google sign-in failed');
      assert.equal(page.bridge.callsOf('open_url').length, 0);
      assert.equal(page.bridge.callsOf('poll_google_oauth').length, 0);
      assert.equal(page.$('googleLogin').disabled, false);
      assert.equal(page.window.GOOGLE_OAUTH_PENDING, null);
      page.close();
    });
  }
});

test('a password sign-in ends a pending hand-off, also one whose start is still on its way', async () => {
  const page = await signedOut();
  const start = page.bridge.hold('start_google_oauth');
  page.click('googleLogin');
  await page.settle();
  fill(page, { email: 'a@b.c', password: 'x' });
  page.bridge.fail('login_user', 'Login failed at https://x: 401 Unauthorized bad password');
  page.click('login');
  await page.settle();
  start.resolve(START);
  await page.settle();
  assert.equal(page.bridge.callsOf('open_url').length, 0, 'the abandoned hand-off opens no browser');
  assert.equal(page.window.GOOGLE_OAUTH_PENDING, null);
  assert.equal(page.$('googleLogin').disabled, false);
  assert.equal(status(page), 'Failed: Login failed at https://x: 401 Unauthorized bad password');
  page.close();
});

test('overlapping polls sign in once', async () => {
  let token = null;
  const page = await loadWithSettings(() => settingsRecord(token ? { auth_token: token } : {}));
  const poll = page.bridge.hold('poll_google_oauth');
  await startGoogle(page);
  await page.tick(2000);
  await page.tick(2000);
  assert.equal(poll.count, 1, 'the first poll is awaited before the interval starts');
  poll.resolve({ status: 'pending' }, 0);
  await page.settle();
  await page.tick(2000);
  await page.tick(2000);
  assert.equal(poll.count, 3);
  token = 't';
  poll.resolve({ status: 'complete' }, 1);
  poll.resolve({ status: 'complete' }, 2);
  await page.settle(10);
  assert.equal(page.bridge.callsOf('load_settings').length, 2, 'one settings reload');
  page.close();
});

// ---- Connection badge -------------------------------------------------------------------

// [token, capabilities (status or failure text), auth status (status or failure text), class, label]
const BADGES = [
  [null, 200, null, 'status-warn', 'Reachable'],
  [null, 503, null, 'status-off', 'Logged out'],
  [null, '!Couldn\'t connect to server', null, 'status-off', 'Offline'],
  ['tok', 200, 200, 'status-ok', 'Online'],
  ['tok', 500, 204, 'status-ok', 'Online'],
  ['tok', 200, 500, 'status-ok', 'Online'],
  ['tok', 500, 500, 'status-warn', 'Token only'],
  ['tok', 200, '!timeout', 'status-ok', 'Online'],
  ['tok', '!Couldn\'t connect to server', 200, 'status-warn', 'Offline'],
  ['tok', 200, 401, 'status-warn', 'Token expired'],
  ['tok', 200, 403, 'status-warn', 'Token expired'],
];

function answerStatus(page, name, value) {
  if (typeof value === 'string') page.bridge.fail(name, value.slice(1));
  else page.bridge.answer(name, value);
}

test('connection badge labels', async (t) => {
  for (const [token, caps, auth, cls, label] of BADGES) {
    await t.test(`${token ? 'token' : 'no token'}, capabilities ${caps}, auth ${auth}`, async () => {
      const page = await loadWithSettings(settingsRecord(token ? { auth_token: token } : {}), {
        setup(window, p) {
          answerStatus(p, 'check_capabilities', caps);
          if (auth !== null) answerStatus(p, 'check_auth_status', auth);
        },
      });
      const badge = page.$('connStatus');
      assert.deepEqual([...badge.classList].filter((c) => c.startsWith('status-')), [cls]);
      assert.equal(page.$('connLabel').textContent, label);
      assert.equal(page.window.CONNECTION_STATUS, cls.slice('status-'.length));
      assert.equal(page.bridge.callsOf('check_auth_status').length > 0, !!token && typeof caps === 'number');
      if (token) assert.deepEqual(page.bridge.lastCall('check_capabilities').args, { apiBase: API, api_base: API, authToken: token });
      if (typeof caps === 'string') assert.match(page.logText(), /\[conn\] failed: /);
      if (typeof auth === 'string') assert.match(page.logText(), /\[conn auth\] failed: timeout/);
      page.close();
    });
  }
});

test('the badge: Offline before the first check, no request without a base, Reconnecting while sync is wanted', async () => {
  const pending = await loadPage({ before(window, p) { p.bridge.hold('check_capabilities'); } });
  assert.equal(pending.$('connLabel').textContent, 'Offline');
  assert.ok(pending.$('connStatus').classList.contains('status-off'));
  pending.close();

  for (const [token, label] of [['tok', 'Token only'], [null, 'Logged out']]) {
    const page = await loadWithSettings(settingsRecord({ base_url: '', auth_token: token }));
    assert.equal(page.$('connLabel').textContent, label);
    assert.equal(page.bridge.callsOf('check_capabilities').length, 1, 'only the start-up check against the default base');
    page.close();
  }

  const wanted = await loadWithSettings(settingsRecord(SIGNED_IN), {
    featureScript: 'var SYNC_DESIRED = true; var SYNC_RUNNING = false;',
    answers: { check_capabilities: 200, check_auth_status: 200 },
  });
  assert.equal(wanted.$('connLabel').textContent, 'Reconnecting');
  assert.ok(wanted.$('connStatus').classList.contains('status-warn'));
  wanted.close();
});

test('the connection is checked every 15 s with a trailing "/" removed from the base', async () => {
  const page = await loadWithSettings(settingsRecord({ base_url: 'https://self.example/api/' }), { answers: { check_capabilities: 200 } });
  const count = () => page.bridge.callsOf('check_capabilities').filter((c) => c.args.apiBase === 'https://self.example/api').length;
  const first = count();
  assert.ok(first >= 1);
  await page.tick(15000);
  assert.equal(count(), first + 1);
  await page.tick(15000);
  assert.equal(count(), first + 2);
  page.close();
});

test('a rejected token signs out once, also when two checks overlap', async () => {
  const page = await signedIn({ answers: { check_capabilities: 200 } });
  const auth = page.bridge.hold('check_auth_status');
  page.window.startConnPoll();
  await page.tick(15000);
  await page.settle();
  assert.ok(auth.count >= 2);
  const logoutsBefore = page.bridge.callsOf('logout_user').length;
  for (let i = 0; i < auth.count; i++) auth.resolve(401, i);
  await page.settle(20);
  assert.equal(page.bridge.callsOf('logout_user').length - logoutsBefore, 1);
  assert.equal(page.logText().match(/\[auth\] token expired; forcing logout/g).length, 1);
  assert.equal(page.window.CFG.auth_token, null);
  assert.equal(page.window.CFG.user_id, null);
  assert.ok(page.document.body.classList.contains('login-visible'));
  assert.equal(page.$('toast').textContent, 'Session expired. Please sign in again.');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'idle');
  assert.equal(page.$('connLabel').textContent, 'Token expired');
  page.close();
});

test('a forced sign-out stops sync first and goes on when stop_sync or logout_user fail', async () => {
  const page = await signedIn({ answers: { check_capabilities: 200, check_auth_status: 401 } });
  // The start-up check and the load's check both see 401: one forced sign-out.
  const order = page.bridge.calls.map((c) => c.name).filter((n) => n === 'stop_sync' || n === 'logout_user');
  assert.deepEqual(order, ['stop_sync', 'logout_user']);
  page.close();

  const failing = await signedIn({
    setup(window, p) {
      p.bridge.answer('check_capabilities', 200);
      p.bridge.answer('check_auth_status', 401);
      p.bridge.fail('stop_sync', 'stop_sync is not available yet');
      p.bridge.fail('logout_user', 'cannot write config.json');
    },
  });
  assert.match(failing.logText(), /\[sync\] stop before sign-out: stop_sync is not available yet/);
  assert.match(failing.logText(), /\[auth\] logout failed: cannot write config.json/);
  assert.ok(failing.document.body.classList.contains('login-visible'), 'signed out locally all the same');
  failing.close();
});

test('a verdict on a token the page no longer holds does not sign out the new session', async () => {
  const page = await signedIn({ answers: { check_capabilities: 200, check_auth_status: 200 } });
  const auth = page.bridge.hold('check_auth_status');
  page.window.startConnPoll();
  await page.settle();
  page.window.CFG = page.window.JSON.parse(JSON.stringify({ ...page.window.CFG, auth_token: 'newer' }));
  auth.resolve(401, 0);
  await page.settle(10);
  assert.equal(page.window.CFG.auth_token, 'newer');
  assert.equal(page.bridge.callsOf('logout_user').length, 0);
  page.close();
});

// ---- Sign-out ---------------------------------------------------------------------------

test('sign-out: asks first; a negative answer calls nothing', async () => {
  const page = await signedIn();
  page.bridge.dialogs.confirmAnswer = false;
  const before = page.bridge.calls.length;
  page.click('logout');
  await page.settle();
  assert.deepEqual(page.bridge.dialogs.confirm.map((c) => c.text), ['Log out of Velmora?']);
  assert.deepEqual(page.bridge.calls.slice(before), []);
  assert.equal(page.window.CFG.auth_token, 'tok-123');
  page.close();
});

test('sign-out: stops continuous sync, signs out, shows the overlay', async () => {
  const page = await signedIn({ featureScript: 'var SYNC_DESIRED = true; var SYNC_RUNNING = true; var SETUP_AUTO_PROMPTED_FOR = "usr_1"; var RESTARTS = 0; function clearSyncRestart() { RESTARTS++; }' });
  page.bridge.fail('stop_sync', 'stop_sync is not available yet');
  page.click('accountMenuButton');
  page.click('accountMenuLogout');
  await page.settle(10);
  const names = page.bridge.calls.map((c) => c.name);
  assert.ok(names.lastIndexOf('stop_sync') < names.lastIndexOf('logout_user'));
  assert.match(page.logText(), /\[sync\] stop before sign-out: stop_sync is not available yet/);
  assert.equal(page.window.CFG.auth_token, null);
  assert.equal(page.window.CFG.user_id, null);
  assert.equal(page.window.SYNC_DESIRED, false);
  assert.equal(page.window.SETUP_AUTO_PROMPTED_FOR, '');
  assert.ok(page.window.RESTARTS >= 1);
  assert.ok(page.document.body.classList.contains('login-visible'));
  assert.equal(page.$('accountMenuPopover').classList.contains('show'), false);
  assert.equal(page.$('toast').textContent, 'Logged out.');
  assert.equal(page.$('accountMenuLabel').textContent, 'Sign in');
  page.close();
});

test('the sign-in screen shown again after a sign-out or an expired session holds no password and no stale status', async () => {
  let token = null;
  const signIn = () => loadWithSettings(() => settingsRecord(token ? { auth_token: token, user_id: 'usr_9' } : {}), {
    answers: {
      login_user: () => { token = 'fresh'; return null; },
      logout_user: () => { token = null; return null; },
      check_capabilities: 200,
    },
  });
  for (const how of ['sign-out', 'expired session']) {
    token = null;
    const page = await signIn();
    fill(page, { email: 'ada@example.com', password: 'secret', api: '' });
    page.key('password', 'Enter');
    await page.settle(20);
    assert.equal(status(page), 'Signed in.', how);
    if (how === 'sign-out') {
      page.click('logout');
    } else {
      page.bridge.answer('check_auth_status', 401);
      page.window.startConnPoll();
    }
    await page.settle(20);
    assert.ok(page.document.body.classList.contains('login-visible'), how);
    assert.equal(page.$('password').value, '', how);
    assert.equal(status(page), '', how);
    assert.equal(page.$('email').value, 'ada@example.com', `${how}: the e-mail stays for the next sign-in`);
    page.close();
  }
});

test('sign-out: a failed logout_user keeps the page signed in; without a token nothing is asked', async () => {
  const page = await signedIn();
  page.bridge.fail('logout_user', 'cannot write config.json');
  page.click('logout');
  await page.settle(10);
  assert.equal(page.$('toast').textContent, 'Logout failed.');
  assert.match(page.logText(), /\[logout\] cannot write config.json/);
  assert.equal(page.window.CFG.auth_token, 'tok-123');
  assert.equal(page.document.body.classList.contains('login-visible'), false);
  page.close();

  const out = await signedOut();
  out.click('logout');
  await out.settle();
  assert.equal(out.$('toast').textContent, 'Already logged out.');
  assert.equal(out.bridge.dialogs.confirm.length, 0);
  out.close();
});

test('updateLoginState calls the hooks of later features in both directions', async () => {
  const seen = [];
  const hooks = ['renderNotificationReviewMeta', 'startMetricsUploadTimer', 'stopMetricsUploadTimer', 'renderOnboardingUI',
    'resetNotificationReviewState', 'clearPendingNotificationBundle', 'closeSetupUtility', 'resetOnboardingState', 'stopSetupSyncMonitor'];
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, analytics_opt_in: true }), {
    before(window) { window.__seen = (name, args) => seen.push([name, args]); },
    featureScript: hooks.map((h) => `function ${h}() { window.__seen('${h}', JSON.stringify([].slice.call(arguments))); }`).join('\n') +
      '\nvar ONBOARDING_PROGRESS_LAST = "sig";',
  });
  seen.length = 0;
  page.window.updateLoginState();
  assert.deepEqual(seen.map((s) => s[0]), ['renderNotificationReviewMeta', 'startMetricsUploadTimer', 'renderOnboardingUI']);
  seen.length = 0;
  page.window.CFG = page.window.JSON.parse('{"auth_token": null}');
  page.window.updateLoginState();
  assert.deepEqual(seen, [
    ['resetNotificationReviewState', '[]'],
    ['clearPendingNotificationBundle', '[]'],
    ['closeSetupUtility', '[{"dismissAuto":false}]'],
    ['stopMetricsUploadTimer', '[]'],
    ['resetOnboardingState', '[]'],
    ['stopSetupSyncMonitor', '[]'],
    ['renderOnboardingUI', '[]'],
  ]);
  assert.equal(page.window.ONBOARDING_PROGRESS_LAST, '');
  page.close();
});
