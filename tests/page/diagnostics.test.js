'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const plain = (value) => JSON.parse(JSON.stringify(value));
const recorded = (page) => page.bridge.callsOf('record_client_metric').map((c) => [c.args.kind, c.args.event, c.args.payload]);
const uploads = (page) => page.bridge.callsOf('upload_pending_metrics');
const status = (page) => page.$('diagnosticsStatus').textContent;
const toastOf = (page) => [page.$('toast').textContent, page.$('toast').getAttribute('data-variant')];

const signedIn = (overrides = {}, options) => loadWithSettings(settingsRecord({ ...SIGNED_IN, ...overrides }), options);
const bothOn = (options) => signedIn({ analytics_opt_in: true, diagnostics_opt_in: true }, options);

// ---- Gates --------------------------------------------------------------------------------

// [opt-ins, kind given, kind sent (null: nothing sent)]
const GATES = [
  [{}, 'usage', null],
  [{}, 'issue', 'issue'],
  [{}, 'ISSUE', 'issue'],
  [{}, undefined, null],
  [{}, 'error', null],
  [{ analytics_opt_in: true }, 'usage', 'usage'],
  [{ analytics_opt_in: true }, undefined, 'usage'],
  [{ analytics_opt_in: true }, 'diagnostic', 'usage'],
  [{ analytics_opt_in: 'yes' }, 'usage', null],
  [{ diagnostics_opt_in: false }, 'issue', null],
  [{ diagnostics_opt_in: undefined }, 'issue', 'issue'],
  [{ analytics_opt_in: true, diagnostics_opt_in: false }, 'issue', null],
];

test('the gates: usage needs the analytics opt-in, issues only need diagnostics not off', async (t) => {
  const page = await signedIn();
  const loaded = page.window.CFG;
  for (const [optIns, kind, sent] of GATES) {
    await t.test(`${JSON.stringify(optIns)} ${kind}`, async () => {
      page.window.CFG = { ...loaded, ...optIns };
      page.bridge.calls.length = 0;
      const handed = await page.window.recordClientMetric(kind, '  some_event ', { a: 1 });
      await page.settle();
      assert.equal(handed, sent !== null);
      assert.deepEqual(recorded(page), sent === null ? [] : [[sent, 'some_event', { a: 1 }]]);
    });
  }
  page.close();
});

test('with the default opt-ins a usage event calls nothing and an issue is recorded', async () => {
  const page = await signedIn();
  assert.equal(page.window.analyticsEnabled(), false);
  assert.equal(page.window.diagnosticsEnabled(), true);
  page.bridge.calls.length = 0;
  assert.equal(await page.window.recordClientMetric('usage', 'sync_started', { roots: 1 }), false);
  assert.equal(page.bridge.calls.length, 0, 'no command at all for a gated usage metric');
  assert.equal(await page.window.recordIssueOnce('sync_start_failed', { error: 'boom' }), true);
  assert.deepEqual(recorded(page), [['issue', 'sync_start_failed', { error: 'boom' }]]);
  page.close();
});

test('a failing record is one log line and gives false', async () => {
  const page = await bothOn();
  page.bridge.fail('record_client_metric', 'disk full');
  assert.equal(await page.window.recordClientMetric('usage', 'x', {}), false);
  assert.match(page.logText(), /^\[metrics\] disk full$/m);
  page.close();
});

// ---- De-duplication -----------------------------------------------------------------------

test('the same issue is recorded once a minute, under its key or the default key', async () => {
  const page = await signedIn();
  const w = page.window;
  const once = (...args) => w.recordIssueOnce(...args);
  assert.equal(await once('sync_start_failed', { error: 'boom' }), true);
  assert.equal(await once('sync_start_failed', { error: 'boom' }), false);
  assert.equal(await once('sync_start_failed', { error: 'other' }), true, 'another payload is another key');
  assert.equal(await once('sync_exit_nonzero', { code: 1, reason: 'a' }, 'sync-exit:1'), true);
  assert.equal(await once('sync_exit_nonzero', { code: 1, reason: 'b' }, 'sync-exit:1'), false, 'the given key decides');
  await page.tick(59999);
  assert.equal(await once('sync_start_failed', { error: 'boom' }), false);
  await page.tick(1);
  assert.equal(await once('sync_start_failed', { error: 'boom' }), true, 'after 60 s it is recorded again');
  assert.deepEqual(Object.keys(w.METRIC_ISSUE_LAST).sort(),
    ['sync-exit:1', 'sync_start_failed:{"error":"boom"}', 'sync_start_failed:{"error":"other"}']);
  assert.equal(recorded(page).filter((r) => r[1] === 'sync_start_failed').length, 3);
  page.close();
});

test('an attempt made while diagnostics are off still counts for the minute', async () => {
  const page = await signedIn({ diagnostics_opt_in: false });
  assert.equal(await page.window.recordIssueOnce('ui_error', { message: 'm' }, '__proto__'), false);
  page.window.CFG = { ...page.window.CFG, diagnostics_opt_in: true };
  assert.equal(await page.window.recordIssueOnce('ui_error', { message: 'm' }, '__proto__'), false);
  await page.tick(60000);
  assert.equal(await page.window.recordIssueOnce('ui_error', { message: 'm' }, '__proto__'), true);
  assert.deepEqual(recorded(page), [['issue', 'ui_error', { message: 'm' }]]);
  page.close();
});

// ---- Payloads -----------------------------------------------------------------------------

test('payloads are flat: lists cut to 20 scalars, other values in their text form', async () => {
  const page = await bothOn();
  const n = page.window.normalizeMetricPayload;
  const list = Array.from({ length: 25 }, (_, i) => i + 1);
  assert.deepEqual(plain(n({ list, nested: { a: { b: 1 } }, s: 't', z: null, b: false, x: 1.5 })), {
    list: list.slice(0, 20), nested: '[object Object]', s: 't', z: null, b: false, x: 1.5,
  });
  assert.deepEqual(plain(n({ mixed: [{ a: 1 }, 'x', null, true, [2, 3]] })), { mixed: ['[object Object]', 'x', null, true, '2,3'] });
  for (const notObject of [null, undefined, 'text', 7, [1, 2]]) assert.deepEqual(plain(n(notObject)), {}, String(notObject));
  await page.window.recordClientMetric('usage', 'e', { list, nested: { a: 1 } });
  assert.deepEqual(recorded(page).at(-1), ['usage', 'e', { list: list.slice(0, 20), nested: '[object Object]' }]);
  page.close();
});

test('text values lose the tokens of quoted URLs before they are recorded', async () => {
  const page = await signedIn();
  await page.window.recordIssueOnce('auth_login_failed', {
    error: 'Login failed at https://api.example/accept?invitation_token=inv-SECRET&token=tok.SECRET: 500',
    list: ['Authorization: Bearer abc.SECRET', 1],
  });
  const [[, , payload]] = recorded(page);
  assert.deepEqual(payload, {
    error: 'Login failed at https://api.example/accept?invitation_token=[REDACTED]&token=[REDACTED]: 500',
    list: ['Authorization: [REDACTED]', 1],
  });
  assert.doesNotMatch(JSON.stringify(page.bridge.calls), /SECRET/);
  page.close();
});

// ---- Copy and clear -----------------------------------------------------------------------

const REPORT = { generated_at: '2026-12-16T05:00:00Z', app_version: '0.2.21', metrics: { total: 2, kind_counts: [{ kind: 'issue', count: 2 }] } };

test('copy: the report verbatim and the last 120 log lines, redacted, on the clipboard', async () => {
  const page = await bothOn({ answers: { get_diagnostics_report: REPORT } });
  page.$('log').textContent = '';
  for (let i = 0; i < 130; i++) page.window.log(`line ${i}`);
  page.window.log('');
  page.window.log('Authorization: Bearer eyJhbGciOi.secret-part\r');
  page.window.log('[sync] https://api.example/x?token=abc123 done');
  page.$('copyDiagnostics').click();
  await page.settle(10);
  const text = page.bridge.clipboard.text;
  const summary = JSON.parse(text);
  assert.deepEqual(Object.keys(summary), ['generated_at', 'report', 'recent_log_excerpt']);
  assert.equal(summary.generated_at, new Date(page.window.Date.now()).toISOString());
  assert.deepEqual(summary.report, REPORT);
  const lines = summary.recent_log_excerpt.split('\n');
  assert.equal(lines.length, 120);
  assert.equal(lines[0], 'line 12');
  assert.deepEqual(lines.slice(-2), ['Authorization: [REDACTED]', '[sync] https://api.example/x?token=[REDACTED] done']);
  assert.doesNotMatch(text, /secret-part|eyJhbGciOi|abc123/);
  assert.equal(text, JSON.stringify(summary, null, 2), 'indented by two spaces');
  assert.match(status(page), /^Copied \S/);
  assert.deepEqual(toastOf(page), ['Diagnostics copied', 'ok']);
  assert.deepEqual(recorded(page).filter((r) => r[1] === 'diagnostics_copied'), [['usage', 'diagnostics_copied', { bytes: text.length }]]);
  page.close();
});

// [what fails, set-up, error text shown]
const COPY_FAILURES = [
  ['the report', (page) => page.bridge.fail('get_diagnostics_report', 'report broke'), 'report broke'],
  ['the clipboard', (page) => { page.bridge.clipboard.failWith = 'denied'; }, 'denied'],
  ['no clipboard at all', (page) => Object.defineProperty(page.window.navigator, 'clipboard', { configurable: true, value: undefined }), 'Clipboard API unavailable'],
  ['an empty error', (page) => page.bridge.fail('get_diagnostics_report', ''), 'unknown error'],
];

test('a failed copy: status, toast and one issue', async (t) => {
  for (const [what, setup, shown] of COPY_FAILURES) {
    await t.test(what, async () => {
      const page = await signedIn();
      setup(page);
      assert.equal(await page.window.copyDiagnosticsSummary(), false);
      await page.settle();
      assert.equal(status(page), `Copy failed: ${shown}`);
      assert.deepEqual(toastOf(page), ['Diagnostics copy failed', 'error']);
      assert.deepEqual(recorded(page), [['issue', 'diagnostics_copy_failed', { error: shown }]]);
      assert.ok(Object.hasOwn(page.window.METRIC_ISSUE_LAST, `diagnostics-copy:${shown}`));
      page.close();
    });
  }
});

test('clear: the command, then its status and toast; a failure is an issue', async () => {
  const page = await signedIn();
  page.$('clearDiagnostics').click();
  await page.settle();
  assert.equal(page.bridge.callsOf('clear_diagnostics_metrics').length, 1);
  assert.equal(status(page), 'Local diagnostics cleared.');
  assert.deepEqual(toastOf(page), ['Diagnostics cleared', 'ok']);
  page.bridge.fail('clear_diagnostics_metrics', 'Permission denied (os error 13)');
  page.$('clearDiagnostics').click();
  await page.settle();
  assert.equal(status(page), 'Clear failed: Permission denied (os error 13)');
  assert.deepEqual(toastOf(page), ['Diagnostics clear failed', 'error']);
  assert.deepEqual(recorded(page), [['issue', 'diagnostics_clear_failed', { error: 'Permission denied (os error 13)' }]]);
  assert.ok(Object.hasOwn(page.window.METRIC_ISSUE_LAST, 'diagnostics-clear:Permission denied (os error 13)'));
  page.close();
});

// ---- Upload -------------------------------------------------------------------------------

test('"Upload now" while signed out does nothing and shows nothing', async () => {
  const page = await loadWithSettings(settingsRecord({ analytics_opt_in: true }));
  const before = status(page);
  page.$('toast').textContent = '';
  page.bridge.calls.length = 0;
  page.click('uploadDiagnosticsNow');
  await page.settle();
  assert.equal(page.$('uploadDiagnosticsNow').textContent, 'Upload now');
  assert.deepEqual(page.bridge.calls, []);
  assert.equal(status(page), before);
  assert.equal(page.$('toast').textContent, '');
  page.close();
});

test('no upload with both opt-ins off', async () => {
  const page = await signedIn({ diagnostics_opt_in: false });
  page.bridge.calls.length = 0;
  assert.equal(await page.window.uploadPendingMetrics('manual'), null);
  assert.deepEqual(uploads(page), []);
  page.close();
});

// [reply, reason, status shown (null: the line is left alone)]
const UPLOAD_TEXTS = [
  [{ uploaded: 1, pending: 0 }, 'manual', 'Uploaded 1 event (0 pending).'],
  [{ uploaded: 1, pending: 4 }, 'interval', 'Uploaded 1 event (4 pending).'],
  [{ uploaded: 200, pending: 37 }, 'startup', 'Uploaded 200 events (37 pending).'],
  [{ uploaded: 2 }, 'manual', 'Uploaded 2 events (0 pending).'],
  [{ uploaded: 0, pending: 3, reason: 'unsupported', status: 404 }, 'manual', 'Server does not support desktop metrics upload.'],
  [{ uploaded: 0, pending: 0, reason: 'disabled' }, 'manual', 'Enable analytics and/or diagnostics upload first.'],
  [{ uploaded: 0, pending: 0, reason: 'not_signed_in' }, 'manual', 'Sign in to upload diagnostics.'],
  [{ uploaded: 0, pending: 0, reason: 'empty' }, 'manual', 'No pending metrics to upload.'],
  [null, 'manual', 'No pending metrics to upload.'],
  [{ uploaded: 0, pending: 3, reason: 'unsupported' }, 'interval', null],
  [{ uploaded: 0, reason: 'empty' }, 'settings_change', null],
  [{ uploaded: 0, reason: 'empty' }, undefined, null],
];

test('the upload status line for each answer and reason', async (t) => {
  const page = await signedIn();
  for (const [reply, reason, shown] of UPLOAD_TEXTS) {
    await t.test(`${JSON.stringify(reply)} ${reason}`, async () => {
      page.bridge.answer('upload_pending_metrics', reply);
      page.bridge.calls.length = 0;
      page.$('diagnosticsStatus').textContent = 'before';
      await page.window.uploadPendingMetrics(reason);
      assert.deepEqual(uploads(page).map((c) => c.args), [{ limit: 200 }]);
      assert.equal(status(page), shown === null ? 'before' : shown);
    });
  }
  page.close();
});

test('a failed upload is logged and recorded per reason and error', async () => {
  const page = await signedIn();
  page.bridge.fail('upload_pending_metrics', 'Metric upload failed: 500 Internal Server Error boom');
  await page.window.uploadPendingMetrics('manual');
  await page.window.uploadPendingMetrics('manual');
  await page.window.uploadPendingMetrics();
  assert.match(page.logText(), /^\[metrics-upload\] Metric upload failed: 500 Internal Server Error boom$/m);
  assert.deepEqual(recorded(page).filter((r) => r[1] === 'metrics_upload_failed'), [
    ['issue', 'metrics_upload_failed', { reason: 'manual', error: 'Metric upload failed: 500 Internal Server Error boom' }],
    ['issue', 'metrics_upload_failed', { reason: 'auto', error: 'Metric upload failed: 500 Internal Server Error boom' }],
  ]);
  assert.ok(Object.hasOwn(page.window.METRIC_ISSUE_LAST, 'metrics-upload:manual:Metric upload failed: 500 Internal Server Error boom'));
  assert.equal(page.window.METRICS_UPLOAD_IN_FLIGHT, false);
  page.close();
});

test('one upload at a time; the mark clears after it', async () => {
  const page = await signedIn();
  const held = page.bridge.hold('upload_pending_metrics');
  const before = uploads(page).length;
  const first = page.window.uploadPendingMetrics('manual');
  assert.equal(await page.window.uploadPendingMetrics('manual'), null);
  assert.equal(uploads(page).length, before + 1);
  assert.equal(held.count, 1);
  held.resolve({ uploaded: 1, pending: 0 });
  await first;
  assert.equal(page.window.METRICS_UPLOAD_IN_FLIGHT, false);
  page.close();
});

test('the upload timer: at start, every 10 minutes, stopped by sign-out and by the reset', async () => {
  const page = await signedIn({}, { answers: { upload_pending_metrics: { uploaded: 0, pending: 0, reason: 'empty' } } });
  const reasons = () => uploads(page).length;
  assert.ok(reasons() >= 1, 'the start-up upload ran');
  assert.notEqual(page.window.METRICS_UPLOAD_TIMER, null);
  const atStart = reasons();
  await page.tick(599999);
  assert.equal(reasons(), atStart);
  await page.tick(1);
  assert.equal(reasons(), atStart + 1, 'the interval upload');
  await page.tick(600000);
  assert.equal(reasons(), atStart + 2);
  // Starting again replaces the timer: one start-up upload, still one interval.
  page.window.startMetricsUploadTimer();
  page.window.startMetricsUploadTimer();
  await page.settle();
  const restarted = reasons();
  await page.tick(600000);
  assert.equal(reasons(), restarted + 1);
  // Sign-out stops it.
  page.bridge.dialogs.confirmAnswer = true;
  assert.equal(await page.window.signOut(), true);
  assert.equal(page.window.METRICS_UPLOAD_TIMER, null);
  const signedOutCount = reasons();
  await page.tick(1200000);
  assert.equal(reasons(), signedOutCount);
  page.close();
});

test('the delete-all-data flow stops the timer and forgets the remembered issues', async () => {
  const page = await loadWithSettings((n) => settingsRecord(n === 1 ? SIGNED_IN : {}));
  await page.window.recordIssueOnce('x', {});
  assert.notEqual(page.window.METRICS_UPLOAD_TIMER, null);
  page.bridge.answer('reset_user_data', { local_reset: true, warnings: [], errors: [] });
  page.bridge.dialogs.confirmAnswer = true;
  page.click('openResetDataModal');
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(20);
  assert.equal(page.window.METRICS_UPLOAD_TIMER, null);
  assert.deepEqual(Object.keys(page.window.METRIC_ISSUE_LAST), []);
  const count = uploads(page).length;
  await page.tick(600000);
  assert.equal(uploads(page).length, count);
  page.close();
});

// ---- Test notification ---------------------------------------------------------------------

test('the test notification button', async (t) => {
  await t.test('notifications off: a hint, no call', async () => {
    const page = await signedIn({ notify: false });
    page.click('testNotify');
    await page.settle();
    assert.equal(page.$('testNotify').textContent, 'Send test notification');
    assert.deepEqual(toastOf(page), ['Enable desktop notifications to test.', 'idle']);
    assert.deepEqual(page.bridge.callsOf('send_test_notification'), []);
    page.close();
  });
  await t.test('sent', async () => {
    const page = await signedIn();
    page.click('testNotify');
    await page.settle();
    assert.equal(page.bridge.lastCall('send_test_notification').args.forceFallback, true);
    assert.match(page.logText(), /^\[notify-test\] requesting fallback \+ osascript$/m);
    assert.deepEqual(toastOf(page), ['Test notification sent. Check your OS notifications.', 'ok']);
    page.close();
  });
  await t.test('failed', async () => {
    const page = await signedIn();
    page.bridge.fail('send_test_notification', 'Notification test failed: [notify-test] notify-send failed with status None');
    page.click('testNotify');
    await page.settle();
    assert.deepEqual(toastOf(page), ['Test notification failed: Notification test failed: [notify-test] notify-send failed with status None', 'error']);
    assert.match(page.logText(), /^\[notify-test\] Notification test failed: \[notify-test\] notify-send failed with status None$/m);
    page.close();
  });
});

// ---- The events of the page features ---------------------------------------------------------

function fill(page, values) {
  for (const [id, value] of Object.entries(values)) page.$(id).value = value;
}

// [feature action, signed in, set-up and action, expected [kind, event, payload], issue key]
const FEATURE_EVENTS = [
  ['password sign-in', false, async (p) => { fill(p, { email: 'a@b.c', password: 'x' }); p.click('login'); },
    ['usage', 'auth_login_success', {}]],
  ['password sign-in fails', false, async (p) => { p.bridge.fail('login_user', 'Login failed at x: 401'); fill(p, { email: 'a@b.c', password: 'x' }); p.click('login'); },
    ['issue', 'auth_login_failed', { error: 'Login failed at x: 401' }], 'auth_login_failed:{"error":"Login failed at x: 401"}'],
  ['sign-up', false, async (p) => { fill(p, { signupName: 'A', signupEmail: 'a@b.c', signupPassword: 'x', signupPasswordConfirm: 'x' }); p.click('signup'); },
    ['usage', 'auth_signup_success', {}]],
  ['sign-up fails', false, async (p) => { p.bridge.fail('signup_user', 'taken'); fill(p, { signupName: 'A', signupEmail: 'a@b.c', signupPassword: 'x', signupPasswordConfirm: 'x' }); p.click('signup'); },
    ['issue', 'auth_signup_failed', { error: 'taken' }], 'auth_signup_failed:{"error":"taken"}'],
  ['reset e-mail', false, async (p) => { fill(p, { resetEmail: 'a@b.c' }); p.click('sendResetEmail'); },
    ['usage', 'auth_reset_email_requested', {}]],
  ['reset e-mail fails', false, async (p) => { p.bridge.fail('request_password_reset', 'no'); fill(p, { resetEmail: 'a@b.c' }); p.click('sendResetEmail'); },
    ['issue', 'auth_reset_email_failed', { error: 'no' }], 'auth_reset_email_failed:{"error":"no"}'],
  ['password reset', false, async (p) => { fill(p, { resetTokenInput: 't', resetNewPassword: 'x', resetNewPasswordConfirm: 'x' }); p.click('completeResetPassword'); },
    ['usage', 'auth_password_reset_success', {}]],
  ['password reset fails', false, async (p) => { p.bridge.fail('reset_password_user', 'expired'); fill(p, { resetTokenInput: 't', resetNewPassword: 'x', resetNewPasswordConfirm: 'x' }); p.click('completeResetPassword'); },
    ['issue', 'auth_password_reset_failed', { error: 'expired' }], 'auth_password_reset_failed:{"error":"expired"}'],
  ['Google hand-off completes', false, async (p) => {
    p.bridge.answer('start_google_oauth', { auth_url: 'https://accounts.example/o', poll_token: 'pt', expires_at: null });
    p.bridge.answer('poll_google_oauth', { status: 'complete', auth_token: 'tok' });
    p.click('googleLogin');
  }, ['usage', 'auth_google_login_success', {}]],
  ['Google hand-off cannot start', false, async (p) => { p.bridge.fail('start_google_oauth', 'offline'); p.click('googleLogin'); },
    ['issue', 'auth_google_login_start_failed', { error: 'offline' }], 'auth-google-start:offline'],
  ['Google hand-off fails', false, async (p) => {
    p.bridge.answer('start_google_oauth', { auth_url: 'https://accounts.example/o', poll_token: 'pt', expires_at: null });
    p.bridge.answer('poll_google_oauth', { status: 'error', error: 'denied' });
    p.click('googleLogin');
  }, ['issue', 'auth_google_login_failed', { error: 'denied' }], 'auth-google:denied'],
  ['profile saved', true, async (p) => { fill(p, { accountNameInput: ' Ada ', accountRoleInput: '' }); p.click('saveAccountProfile'); },
    ['usage', 'account_profile_saved', { has_name: true, has_role: false }]],
  ['profile save fails', true, async (p) => { p.bridge.fail('update_account_profile', 'Not signed in.'); p.click('saveAccountProfile'); },
    ['issue', 'account_profile_save_failed', { error: 'Not signed in.' }], 'account-profile-save:Not signed in.'],
  ['close question answered', true, async (p) => { p.$('closeBehaviorRemember').checked = true; p.click('closeBehaviorQuit'); },
    ['usage', 'close_behavior_decided', { action: 'quit', remember: true }]],
  ['delete all data', true, async (p) => {
    p.bridge.answer('reset_user_data', { local_reset: true, warnings: ['w1', 'w2'], errors: ['e'] });
    p.bridge.dialogs.confirmAnswer = true;
    p.click('openResetDataModal');
    p.$('resetDeleteRemoteData').checked = true;
    p.$('resetConfirmText').value = 'DELETE';
    p.click('confirmResetData');
  }, ['usage', 'reset_user_data', { delete_remote_data: true, delete_own_documents: false, delete_account: false, warnings: 2, errors: 1 }]],
  ['delete all data fails', true, async (p) => {
    p.bridge.fail('reset_user_data', 'stuck');
    p.bridge.dialogs.confirmAnswer = true;
    p.click('openResetDataModal');
    p.$('resetConfirmText').value = 'DELETE';
    p.click('confirmResetData');
  }, ['issue', 'reset_user_data_failed', { error: 'stuck' }], 'reset-user-data:stuck'],
  ['sync started', true, async (p) => { await p.window.startSyncFromUI(false); },
    ['usage', 'sync_started', { interactive: false, roots: 1, generate_feedback: true }]],
  ['sync start fails', true, async (p) => { p.bridge.fail('start_sync', 'no agent'); await p.window.startSyncFromUI(true); },
    ['issue', 'sync_start_failed', { error: 'no agent' }], 'sync_start_failed:{"error":"no agent"}'],
  ['agent exits with 0', true, async (p) => { await p.window.startSyncFromUI(false); p.bridge.emit('sync-log', '[sync-exit] code=0'); },
    ['usage', 'sync_stopped', { code: 0 }]],
  ['agent exits without a code', true, async (p) => { await p.window.startSyncFromUI(false); p.bridge.emit('sync-log', '[sync-exit] code=None'); },
    ['usage', 'sync_stopped', { code: 0 }]],
  ['agent exits with 2', true, async (p) => { await p.window.startSyncFromUI(false); p.bridge.emit('sync-log', '[sync-exit] code=2'); },
    ['issue', 'sync_exit_nonzero', { code: 2, reason: 'Sync exited with code 2.' }], 'sync-exit:2'],
  ['first-sync preview shown', true, async (p) => {
    p.bridge.answer('estimate_sync', { candidate_count: 4, new_count: 3, changed_count: 1 });
    p.window.startSyncFromUI(true);
  }, ['usage', 'onboarding_first_sync_preview_shown', { total: 4, feedback: 4 }]],
  ['first-sync preview confirmed', true, async (p) => {
    p.bridge.answer('estimate_sync', { candidate_count: 4, new_count: 4 });
    p.window.startSyncFromUI(true);
    await p.settle();
    p.click('firstSyncPreviewRun');
  }, ['usage', 'onboarding_first_sync_preview_confirmed', {}]],
  ['first-sync preview cancelled', true, async (p) => {
    p.bridge.answer('estimate_sync', { candidate_count: 4, new_count: 4 });
    p.window.startSyncFromUI(true);
    await p.settle();
    p.click('firstSyncPreviewCancel');
  }, ['usage', 'onboarding_first_sync_preview_cancelled', {}]],
  ['uncaught page error', true, async (p) => {
    p.window.dispatchEvent(new p.window.ErrorEvent('error', { message: 'boom', filename: 'main.js', lineno: 3, colno: 9 }));
  }, ['issue', 'ui_error', { message: 'boom', file: 'main.js', line: 3, col: 9 }], 'ui-error:boom:main.js:3:9'],
  ['unhandled rejection', true, async (p) => {
    const event = new p.window.Event('unhandledrejection');
    event.reason = new Error('lost');
    p.window.dispatchEvent(event);
  }, ['issue', 'ui_unhandled_rejection', { message: 'lost' }], 'ui-rejection:lost'],
];

test('every page feature records its events with their names, payloads and keys', async (t) => {
  for (const [name, signed, act, expected, key] of FEATURE_EVENTS) {
    await t.test(name, async () => {
      const record = settingsRecord({ ...(signed ? SIGNED_IN : {}), analytics_opt_in: true, diagnostics_opt_in: true });
      const page = await loadWithSettings((n) => (n === 1 ? record : settingsRecord({ ...SIGNED_IN, analytics_opt_in: true })));
      page.bridge.calls.length = 0;
      await act(page);
      await page.settle(20);
      const [kind, event] = expected;
      const matching = recorded(page).filter((r) => r[0] === kind && r[1] === event);
      assert.deepEqual(matching, [expected]);
      if (key) assert.ok(Object.hasOwn(page.window.METRIC_ISSUE_LAST, key), `key ${key} in ${Object.keys(page.window.METRIC_ISSUE_LAST)}`);
      page.close();
    });
  }
});
