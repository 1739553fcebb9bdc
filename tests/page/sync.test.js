'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage, TOKEN } = require('./support/sync');

// Continuous sync was wanted and running when the agent's exit line arrives.
async function exitWhileRunning(page, line) {
  page.window.SYNC_DESIRED = true;
  page.window.SYNC_RUNNING = true;
  page.bridge.emit('sync-log', line);
  await page.settle();
}

function statusText(page) {
  return page.$('status').querySelector('.status-text').textContent;
}

// ---- Status poll --------------------------------------------------------------------------

test('status line variants, texts and the flags each agent status gives', async () => {
  const cases = [
    // status, mode, variant, running, desired after (from false)
    ['running', 'watch', 'ok', true, true],
    ['Syncing', 'poll', 'ok', true, true],
    ['ok', 'stopped', 'ok', false, false],
    ['active', '', 'ok', false, false],
    ['offline (sync)', 'watch', 'error', true, true],
    ['error', 'stopped', 'error', false, false],
    ['upload failed', 'stopped', 'error', false, false],
    ['stopped', 'stopped', 'error', false, false],
    ['crashed', 'stopped', 'idle', false, false],
    ['starting', 'watch', 'idle', true, true],
    ['paused', 'watch', 'idle', false, false],
    ['idle', 'paused', 'idle', false, false],
    ['', '', 'idle', false, false],
  ];
  const page = await loadSyncPage();
  for (const [status, mode, variant, running, desired] of cases) {
    page.window.SYNC_DESIRED = false;
    page.bridge.answer('get_status', { status, mode, last_error: '' });
    assert.equal(await page.window.refreshStatus(), true);
    assert.equal(page.$('status').getAttribute('data-variant'), variant, status);
    assert.equal(statusText(page), status || 'unknown', status);
    assert.equal(page.window.SYNC_RUNNING, running, status);
    assert.equal(page.window.SYNC_DESIRED, desired, status);
    assert.equal(page.$('pauseSync').textContent, running ? 'Pause' : 'Resume', status);
    assert.equal(page.window.LAST_AGENT_STATUS, status.toLowerCase());
  }
  // A paused status turns a wish off; another mode keeps it.
  page.window.SYNC_DESIRED = true;
  page.bridge.answer('get_status', { status: 'crashed', mode: 'stopped' });
  await page.window.refreshStatus();
  assert.equal(page.window.SYNC_DESIRED, true);
  page.bridge.answer('get_status', { status: 'paused', mode: 'paused' });
  await page.window.refreshStatus();
  assert.equal(page.window.SYNC_DESIRED, false);
  page.assertNoErrors();
  page.close();
});

test('the status line shows the last sync time; failed and incomplete answers change nothing', async () => {
  const page = await loadSyncPage();
  assert.equal(page.$('pauseSync').textContent, 'Pause', 'the button reads Pause until the first update');
  const ts = 1_760_000_123.5;
  page.bridge.answer('get_status', { status: 'running', mode: 'watch', last_sync_ts: ts, last_error: 'x' });
  await page.window.refreshStatus();
  const clock = new page.window.Date(ts * 1000).toLocaleTimeString();
  assert.equal(statusText(page), `running (last: ${clock})`);
  assert.equal(page.window.LAST_SYNC_TS, ts);
  assert.equal(page.window.LAST_AGENT_ERROR, 'x');
  for (const bad of [null, [], 'running', { mode: 'watch' }, { status: 5 }]) {
    page.bridge.answer('get_status', bad);
    assert.equal(await page.window.refreshStatus(), false, JSON.stringify(bad));
    assert.equal(statusText(page), `running (last: ${clock})`);
    assert.equal(page.window.SYNC_RUNNING, true);
  }
  page.bridge.fail('get_status', 'get_status is not available yet');
  assert.equal(await page.window.refreshStatus(), false);
  assert.equal(page.window.SYNC_RUNNING, true);
  // Markup in a status is shown as text.
  page.bridge.answer('get_status', { status: '<b id="inj">bold</b>', mode: 'watch', last_sync_ts: 'soon' });
  await page.window.refreshStatus();
  assert.equal(statusText(page), '<b id="inj">bold</b>');
  assert.equal(page.$('inj'), null);
  assert.equal(page.window.LAST_SYNC_TS, 0);
  page.close();
});

test('the status poll runs at start and every 5 seconds and records the first sync', async () => {
  const page = await loadSyncPage({
    featureScript: `
      var MILESTONES = [];
      // The notifications poll asks for the first-value dialog too; this test watches the status poll alone.
      function startNotificationsPoll() {}
      function markOnboardingTimestamp(field, event, payload) { MILESTONES.push([field, event, payload]); return true; }
      function maybeShowFirstValueModal() { MILESTONES.push(['first-value']); }
    `,
    before(window, p) { p.bridge.answer('get_status', { status: 'idle', mode: 'stopped' }); },
  });
  const first = page.bridge.callsOf('get_status').length;
  assert.ok(first >= 1);
  await page.tick(5000);
  assert.equal(page.bridge.callsOf('get_status').length, first + 1);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.MILESTONES)), []);
  page.bridge.answer('get_status', { status: 'idle', mode: 'stopped', last_sync_ts: 12 });
  await page.tick(5000);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.MILESTONES)), [
    ['first_sync_completed_at', 'onboarding_first_sync_completed', { last_sync_ts: 12 }],
    ['first-value'],
  ]);
  page.close();
});

// ---- Banner -----------------------------------------------------------------------------

test('banner priority: offline, paused, stopped, review, nothing', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  const cases = [
    // connection, token, status, mode, error, ticked, pending -> [variant, text, action] or null
    ['off', false, 'paused', 'paused', '', true, 3, null],
    ['off', true, 'paused', 'paused', 'no route', true, 3, ['error', 'Offline: no route', null]],
    ['off', true, '', '', '', false, 0, ['error', 'Offline: unable to reach server.', null]],
    ['ok', true, 'paused', 'watch', '', true, 3, ['warn', 'Sync paused.', 'Resume']],
    ['warn', true, 'idle', 'paused', '', true, 3, ['warn', 'Sync paused.', 'Resume']],
    ['ok', true, 'crashed', 'stopped', 'sync exited with code 2', true, 3, ['error', 'Sync stopped: sync exited with code 2', 'Restart']],
    ['ok', true, 'stopped', 'stopped', '', false, 0, ['error', 'Sync stopped unexpectedly.', 'Restart']],
    ['ok', true, 'error', '', 'E', false, 0, ['error', 'Sync stopped: E', 'Restart']],
    ['ok', true, 'exited', '', '', false, 0, ['error', 'Sync stopped unexpectedly.', 'Restart']],
    ['ok', true, 'running', 'watch', '', true, 4, ['warn', '4 remote deletions need review.', 'Review']],
    ['ok', true, 'running', 'watch', '', false, 4, null],
    ['ok', true, 'running', 'watch', '', true, 0, null],
    ['ok', false, '', '', '', false, 0, null],
  ];
  for (const [conn, token, status, mode, error, ticked, pending, want] of cases) {
    w.CONNECTION_STATUS = conn;
    w.CFG.auth_token = token ? TOKEN : null;
    page.$('confirmRemoteDeletes').checked = ticked;
    w.PENDING_REMOTE_DELETES = pending;
    w.renderStatusBanner(status, mode, error);
    const label = JSON.stringify([conn, token, status, mode]);
    if (!want) {
      assert.equal(page.bannerText(), null, label);
      assert.equal(page.$('statusBanner').getAttribute('data-variant'), null, label);
      continue;
    }
    assert.equal(page.$('statusBanner').getAttribute('data-variant'), want[0], label);
    assert.equal(page.bannerText(), want[1], label);
    assert.equal(page.bannerAction(), want[2], label);
  }
  page.close();
});

test('the banner actions: Resume and Restart start sync, Review goes to the deletions', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  w.renderStatusBanner('paused', 'paused', '');
  page.click('statusBannerAction');
  await page.settle();
  assert.equal(page.bridge.callsOf('start_sync').length, 1);
  w.renderStatusBanner('crashed', 'stopped', 'boom');
  page.click('statusBannerAction');
  await page.settle();
  assert.equal(page.bridge.callsOf('start_sync').length, 2);
  let scrolled = null;
  page.$('pendingDeletesBlock').scrollIntoView = (opts) => { scrolled = opts; };
  page.$('confirmRemoteDeletes').checked = true;
  w.PENDING_REMOTE_DELETES = 2;
  w.renderStatusBanner('running', 'watch', '');
  page.click('statusBannerAction');
  assert.equal(page.$('tab-settings').getAttribute('aria-selected'), 'true');
  assert.deepEqual(JSON.parse(JSON.stringify(scrolled)), { behavior: 'smooth', block: 'center' });
  assert.equal(page.bridge.callsOf('start_sync').length, 2);
  page.close();
});

test('a pending restart shows its seconds rounded up in the banner', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  w.SYNC_DESIRED = true;
  w.SYNC_RESTART_AT = w.Date.now() + 2200;
  w.renderStatusBanner('crashed', 'stopped', 'sync exited with code 1');
  assert.equal(page.bannerText(), 'Sync stopped: sync exited with code 1 Retrying in 3s.');
  w.SYNC_DESIRED = false;
  w.renderStatusBanner('crashed', 'stopped', 'sync exited with code 1');
  assert.equal(page.bannerText(), 'Sync stopped: sync exited with code 1');
  page.close();
});

// ---- Starting, one pass, pausing --------------------------------------------------------

test('starting continuous sync sends the roots and the notification choice; success sets the flags', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.answer('start_sync', null);
  assert.equal(await w.startSyncFromUI(true), true);
  const args = page.bridge.lastCall('start_sync').args;
  assert.equal(args.apiBase, 'https://api.velmora.example/api');
  assert.deepEqual(args.rootPaths, ['/home/u/Velmora', '/home/u/Work']);
  assert.equal(args.notify, true);
  assert.equal(args.generateFeedback, true);
  assert.equal(w.SYNC_RUNNING, true);
  assert.equal(w.SYNC_DESIRED, true);
  assert.equal(page.$('pauseSync').textContent, 'Pause');
  assert.deepEqual(page.metrics().filter((m) => m.event === 'sync_started'), [
    { kind: 'usage', event: 'sync_started', payload: { interactive: true, roots: 2, generate_feedback: true } },
  ]);
  page.close();
});

test('the API base a start sends: the field, the default when it is empty, the configured base without it', async () => {
  const page = await loadSyncPage({ cfg: { base_url: 'https://self.hosted.example/api' } });
  const w = page.window;
  const sent = async () => {
    await w.startSyncFromUI(true);
    return page.bridge.lastCall('start_sync').args.apiBase;
  };
  // The page's own field, which the settings view filled with the configured base.
  const field = page.$('api');
  assert.ok(field);
  assert.equal(await sent(), 'https://self.hosted.example/api');
  field.value = '  https://typed.example/api ';
  assert.equal(await sent(), 'https://typed.example/api');
  field.value = '';
  assert.equal(await sent(), 'https://api.velmora.example/api');
  field.remove();
  assert.equal(await sent(), 'https://self.hosted.example/api');
  page.close();
});

test('a failed start reports once through log, toast and issue and keeps the flags', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.fail('start_sync', 'start_sync is not available yet');
  assert.equal(await w.startSyncFromUI(true), false);
  assert.match(page.logText(), /\[sync\] start_sync is not available yet\n/);
  assert.equal(page.$('toast').textContent, 'Failed to start sync: start_sync is not available yet');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
  assert.equal(w.SYNC_RUNNING, false);
  assert.equal(w.SYNC_DESIRED, false);
  const issues = page.metrics().filter((m) => m.kind === 'issue');
  assert.deepEqual(issues.map((m) => [m.event, m.payload.error]), [['sync_start_failed', 'start_sync is not available yet']]);
  page.bridge.fail('start_sync', '');
  await w.startSyncFromUI(true);
  assert.equal(page.$('toast').textContent, 'Failed to start sync: unknown error');
  page.close();
});

test('Sync runs one pass and leaves the continuous flags; its failure is reported', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.click('syncOnce');
  await page.settle();
  const call = page.bridge.lastCall('sync_once');
  assert.equal(call.args.apiBase, 'https://api.velmora.example/api');
  assert.equal(call.args.generateFeedback, true);
  assert.deepEqual(call.args.rootPaths, ['/home/u/Velmora', '/home/u/Work']);
  assert.match(page.logText(), /\[sync\] invoking sync_once api=https:\/\/api\.velmora\.example\/api root=\/home\/u\/Velmora\n\[app\] sync once started\n/);
  assert.equal(page.$('toast').textContent, 'Sync started');
  assert.equal(w.SYNC_RUNNING, false);
  assert.equal(w.SYNC_DESIRED, false);
  page.bridge.fail('sync_once', 'Bundled sync agent missing. Reinstall Velmora Desktop.');
  page.click('syncOnce');
  await page.settle();
  assert.match(page.logText(), /\[error\] Bundled sync agent missing\. Reinstall Velmora Desktop\.\n/);
  assert.equal(page.$('toast').textContent, 'Failed to sync');
  page.close();
});

test('Pause stops a running sync, Resume starts it; a failed stop still drops the wish', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  w.SYNC_RUNNING = true;
  w.SYNC_DESIRED = true;
  page.click('pauseSync');
  await page.settle();
  assert.equal(page.bridge.callsOf('stop_sync').length, 1);
  assert.equal(w.SYNC_RUNNING, false);
  assert.equal(w.SYNC_DESIRED, false);
  assert.equal(page.$('pauseSync').textContent, 'Resume');
  assert.equal(page.$('toast').textContent, 'Sync paused');
  page.click('pauseSync');
  await page.settle();
  assert.equal(page.bridge.callsOf('start_sync').length, 1);
  assert.equal(page.$('pauseSync').textContent, 'Pause');
  page.bridge.fail('stop_sync', 'kill failed');
  page.click('pauseSync');
  await page.settle();
  assert.match(page.logText(), /\[pause\] kill failed\n/);
  assert.equal(page.$('toast').textContent, 'Failed to pause');
  assert.equal(w.SYNC_DESIRED, false);
  assert.equal(w.SYNC_RUNNING, true);
  page.close();
});

// ---- Restart back-off -------------------------------------------------------------------

test('restarts back off 3, 6, 12, 24, 48, 60, 60 s and a successful start resets them', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.fail('start_sync', 'agent missing');
  await exitWhileRunning(page, '[sync-exit] code=1');
  const delays = [];
  for (let i = 0; i < 7; i++) {
    delays.push(w.SYNC_RESTART_BACKOFF);
    assert.equal(w.SYNC_RESTART_AT - w.Date.now(), w.SYNC_RESTART_BACKOFF * 1000);
    const starts = page.bridge.callsOf('start_sync').length;
    await page.tick(w.SYNC_RESTART_BACKOFF * 1000 - 1);
    assert.equal(page.bridge.callsOf('start_sync').length, starts, 'not before its time');
    await page.tick(1);
    assert.equal(page.bridge.callsOf('start_sync').length, starts + 1);
  }
  assert.deepEqual(delays, [3, 6, 12, 24, 48, 60, 60]);
  // The badge reads "Reconnecting" all along; the restarts ask the service themselves.
  assert.ok(page.bridge.callsOf('check_capabilities').length >= 7);
  page.bridge.answer('start_sync', null);
  await page.tick(w.SYNC_RESTART_BACKOFF * 1000);
  assert.equal(w.SYNC_RUNNING, true);
  assert.equal(w.SYNC_RESTART_BACKOFF, 0);
  assert.equal(w.SYNC_RESTART_TIMER, null);
  assert.equal(w.LAST_AGENT_STATUS, '');
  assert.equal(page.bannerText(), null);
  page.bridge.emit('sync-log', '[sync-exit] code=1');
  await page.settle();
  assert.equal(w.SYNC_RESTART_BACKOFF, 3);
  page.close();
});

test('no restart while the service cannot be reached; it is armed when the service answers again', async () => {
  const page = await loadSyncPage({ connection: 'warn' });
  const w = page.window;
  page.bridge.fail('check_capabilities', 'error sending request: connection refused');
  await exitWhileRunning(page, '[sync-exit] code=3');
  assert.equal(w.SYNC_RESTART_TIMER, null);
  assert.equal(w.SYNC_RESTART_AT, 0);
  assert.equal(page.bannerText(), null, 'the exit while wanted leaves the banner to the timers');
  w.renderStatusBanner(w.LAST_AGENT_STATUS, w.LAST_AGENT_MODE, w.LAST_AGENT_ERROR);
  assert.equal(page.bannerText(), 'Sync stopped: Sync exited with code 3.');
  assert.equal(page.bannerAction(), 'Restart');
  await page.tick(15000);
  assert.equal(w.SYNC_RESTART_TIMER, null, 'still unreachable');
  page.bridge.answer('check_capabilities', 503);
  await page.tick(15000);
  assert.equal(w.SYNC_RESTART_TIMER, null, 'a failure status is not reachable either');
  assert.equal(page.bridge.callsOf('start_sync').length, 0);
  page.bridge.answer('check_capabilities', 200);
  await page.tick(15000);
  assert.notEqual(w.SYNC_RESTART_TIMER, null);
  assert.equal(w.SYNC_RESTART_BACKOFF, 3);
  await page.tick(3000);
  assert.equal(page.bridge.callsOf('start_sync').length, 1);
  assert.equal(w.SYNC_RUNNING, true);
  const probe = page.bridge.lastCall('check_capabilities').args;
  assert.equal(probe.apiBase, 'https://api.velmora.example/api');
  assert.equal(probe.authToken, TOKEN);
  page.close();
});

test('pausing and signing out end the restart chain and its reconnect watch', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.fail('start_sync', 'nope');
  await exitWhileRunning(page, '[sync-exit] code=1');
  assert.notEqual(w.SYNC_RESTART_TIMER, null);
  w.SYNC_RUNNING = true;
  page.click('pauseSync');
  await page.settle();
  assert.equal(w.SYNC_RESTART_TIMER, null);
  assert.equal(w.SYNC_RESTART_BACKOFF, 0);
  await page.tick(120000);
  assert.equal(page.bridge.callsOf('start_sync').length, 0);
  // Unreachable, then the wish is cleared as a sign-out does: the watch stops asking.
  page.bridge.fail('check_capabilities', 'down');
  await exitWhileRunning(page, '[sync-exit] code=1');
  assert.notEqual(w.SYNC_RECONNECT_TIMER, null);
  w.SYNC_DESIRED = false;
  w.clearSyncRestart();
  const probes = page.bridge.callsOf('check_capabilities').length;
  await page.tick(60000);
  assert.equal(page.bridge.callsOf('check_capabilities').length, probes);
  page.close();
});

test('the stop banner shows after 15 s only while sync is wanted and not running', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  w.SYNC_RESTART_FIRST_S = 60; // keep the restart out of the way
  page.bridge.fail('start_sync', 'nope');
  await exitWhileRunning(page, '[sync-exit] code=4');
  await page.tick(14999);
  assert.equal(page.bannerText(), null);
  await page.tick(1);
  assert.equal(page.bannerText(), 'Sync stopped: Sync exited with code 4. Retrying in 45s.');
  w.SYNC_STOP_REASON = '';
  w.scheduleSyncStopBanner('first');
  w.scheduleSyncStopBanner('second');
  w.SYNC_RUNNING = true;
  await page.tick(15000);
  assert.equal(page.bannerText(), 'Sync stopped: Sync exited with code 4. Retrying in 45s.', 'running by then: no redraw');
  page.close();
});

// ---- Exit lines -------------------------------------------------------------------------

test('exit-line parsing', async () => {
  const page = await loadSyncPage();
  const cases = [
    ['[sync-exit] code=0', 0],
    ['[sync-exit] code=1', 1],
    ['[sync-exit] code=137', 137],
    ['[sync-exit] code=007', 7],
    ['[sync-exit] code=None', null],
    ['[sync-exit] code=None later code=5', 5],
    ['[sync-exit] code= 5', null],
    ['[sync-exit] status Some(0)', null],
    ['[sync-exit] status None', null],
    ['code=12abc', 12],
    ['', null],
  ];
  for (const [line, code] of cases) assert.equal(page.window.parseSyncExitCode(line), code, line);
  page.close();
});

test('exit handling: reasons, metrics and which lines end continuous sync', async () => {
  const cases = [
    // line, ends the run, reason, metric
    ['[sync-exit] code=1', true, 'Sync exited with code 1.', { kind: 'issue', event: 'sync_exit_nonzero', payload: { code: 1, reason: 'Sync exited with code 1.' }, key: 'sync-exit:1' }],
    ['[sync-exit] code=0', true, 'Sync stopped.', { kind: 'usage', event: 'sync_stopped', payload: { code: 0 } }],
    ['[sync-exit] code=None', true, 'Sync exited.', { kind: 'usage', event: 'sync_stopped', payload: { code: 0 } }],
    ['[sync-exit] status Some(0)', false],
    ['[sync-exit] status Some(2)', false],
    ['[sync-exit] status None', false],
  ];
  for (const [line, ends, reason, metric] of cases) {
    const page = await loadSyncPage();
    const w = page.window;
    page.bridge.fail('start_sync', 'nope');
    w.SYNC_DESIRED = true;
    w.SYNC_RUNNING = true;
    w.LAST_AGENT_STATUS = 'running';
    const before = page.metrics().length;
    page.bridge.emit('sync-log', line);
    await page.settle();
    assert.ok(page.logText().includes(line + '\n'), line);
    if (ends) {
      assert.equal(w.SYNC_RUNNING, false, line);
      assert.equal(w.SYNC_DESIRED, true, line);
      assert.equal(w.LAST_AGENT_STATUS, 'stopped');
      assert.equal(w.LAST_AGENT_ERROR, reason, line);
      assert.equal(w.SYNC_RESTART_BACKOFF, 3, line);
      assert.deepEqual(page.metrics().slice(before), [metric], line);
    } else {
      assert.equal(w.SYNC_RUNNING, true, line);
      assert.equal(w.LAST_AGENT_STATUS, 'running', line);
      assert.equal(w.SYNC_RESTART_TIMER, null, line);
      assert.deepEqual(page.metrics().slice(before), [], line);
    }
    // Every exit line reloads the state and the estimate.
    assert.ok(page.bridge.callsOf('get_state').length >= 1, line);
    assert.ok(page.bridge.callsOf('estimate_sync').length >= 1, line);
    page.close();
  }
});

test('an exit line while sync is neither wanted nor running changes no flag but reloads state, list and estimate', async () => {
  const page = await loadSyncPage({
    featureScript: `
      var currentFolder = 'Docs';
      var FOLDER_CONTENT_CACHE = new Map([['/r::a', true]]);
      var BROWSED = [];
      function refreshBrowser(folder) { BROWSED.push(folder); }
      function updateSyncEstimate() { window.__estimates = (window.__estimates || 0) + 1; }
    `,
  });
  const w = page.window;
  // The file browser's own start-up draw is not part of what is checked here.
  const browsedAtStart = w.BROWSED.length;
  const estimatesAtStart = w.__estimates || 0;
  page.bridge.answer('get_state', { files: { '/r/a.md': { size: 1 } }, groups: {} });
  page.bridge.emit('sync-log', '[sync-exit] code=0');
  await page.settle();
  assert.equal(w.SYNC_RUNNING, false);
  assert.equal(w.SYNC_DESIRED, false);
  assert.equal(w.LAST_AGENT_STATUS, '');
  assert.equal(page.bannerText(), null);
  assert.deepEqual(Object.keys(w.STATE.files), ['/r/a.md']);
  assert.deepEqual([...w.BROWSED].slice(browsedAtStart), ['Docs']);
  assert.equal(w.FOLDER_CONTENT_CACHE.size, 0);
  assert.equal((w.__estimates || 0) - estimatesAtStart, 1);
  // A failing state reload is silent.
  page.bridge.fail('get_state', 'get_state is not available yet');
  page.bridge.emit('sync-log', '[sync-exit] status None');
  await page.settle();
  assert.deepEqual(Object.keys(w.STATE.files), ['/r/a.md']);
  page.assertNoErrors();
  page.close();
});

test('an exit while not wanted but running shows the stopped banner at once', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  w.SYNC_RUNNING = true;
  page.bridge.emit('sync-log', '[sync-exit] code=2');
  await page.settle();
  assert.equal(w.SYNC_RUNNING, false);
  assert.equal(page.bannerText(), 'Sync stopped: Sync exited with code 2.');
  assert.equal(w.SYNC_RESTART_TIMER, null);
  page.close();
});

// ---- Tray and autorun -------------------------------------------------------------------

test('tray start, stop, review and other payloads', async () => {
  const page = await loadSyncPage({
    featureScript: `
      var REVIEWS = 0;
      function openNotificationsForReview() { REVIEWS++; }
    `,
  });
  const w = page.window;
  page.bridge.emit('tray', 'start');
  await page.settle();
  assert.equal(page.bridge.callsOf('start_sync').length, 1);
  assert.equal(w.SYNC_RUNNING, true);
  page.bridge.emit('tray', 'stop');
  await page.settle();
  assert.equal(page.bridge.callsOf('stop_sync').length, 1);
  assert.equal(w.SYNC_RUNNING, false);
  assert.equal(w.SYNC_DESIRED, false);
  assert.equal(page.$('pauseSync').textContent, 'Resume');
  page.bridge.fail('stop_sync', 'stuck');
  const toastBefore = page.$('toast').textContent;
  page.bridge.emit('tray', 'stop');
  await page.settle();
  assert.match(page.logText(), /\[tray\] stuck\n/);
  assert.equal(page.$('toast').textContent, toastBefore, 'no toast for the tray');
  page.bridge.emit('tray', 'review_notifications');
  assert.equal(w.REVIEWS, 1);
  const calls = page.bridge.calls.length;
  page.bridge.emit('tray', 'something');
  page.bridge.emit('tray', { start: true });
  await page.settle();
  assert.equal(page.bridge.calls.length, calls);
  page.close();
});

test('autorun starts continuous sync with the given configuration, without a preview', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.answer('estimate_sync', { candidate_count: 9, new_count: 9 });
  page.bridge.emit('autorun', { base_url: 'https://api.other.example', root_path: '/data/a', root_paths: ['/data/a', '/data/b'], notify: false });
  await page.settle();
  const args = page.bridge.lastCall('start_sync').args;
  assert.equal(args.apiBase, 'https://api.other.example');
  assert.equal(args.rootPath, '/data/a');
  assert.deepEqual(args.rootPaths, ['/data/a', '/data/b']);
  assert.equal(args.notify, false);
  assert.equal(args.generateFeedback, true);
  assert.equal(w.SYNC_RUNNING, true);
  assert.equal(w.SYNC_DESIRED, true);
  assert.ok(!page.$('firstSyncPreviewModal').classList.contains('show'));
  assert.deepEqual(page.metrics().filter((m) => m.event === 'sync_started'), []);
  // Without roots in the payload the page's roots are sent; a failure is logged.
  page.bridge.fail('start_sync', 'no agent');
  page.bridge.emit('autorun', { base_url: 'https://api.other.example' });
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('start_sync').args.rootPaths, ['/home/u/Velmora', '/home/u/Work']);
  assert.match(page.logText(), /\[autorun\] no agent\n/);
  page.close();
});

test('tray and autorun listeners are bound after the status poll started', async () => {
  const page = await loadSyncPage();
  const trail = page.bridge.trail;
  const poll = trail.indexOf('invoke:get_status');
  assert.ok(trail.indexOf('listen:sync-log') < poll);
  assert.ok(poll < trail.indexOf('listen:tray'));
  assert.ok(poll < trail.indexOf('listen:autorun'));
  assert.match(page.logText(), /\[bind\] sync-log listener bound/);
  page.close();
});

// ---- Secrets and failures ---------------------------------------------------------------

test('no token in what the page logs or shows of the agent and the service', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.emit('sync-log', `[spawn] env token ${TOKEN} given`);
  page.bridge.emit('sync-log', '[stderr] header Auth-Token: abcdef123456');
  page.bridge.fail('start_sync', `failed to spawn sidecar: bad arg ${TOKEN}`);
  await w.startSyncFromUI(true);
  page.bridge.fail('sync_once', `auth_token=${TOKEN}`);
  await w.runSyncOnce();
  page.bridge.answer('get_status', { status: 'error', mode: 'stopped', last_error: `rejected ${TOKEN}` });
  await w.refreshStatus();
  const shown = [page.logText(), page.$('toast').textContent, page.bannerText(), page.$('status').textContent].join('\n');
  assert.ok(!shown.includes(TOKEN), shown);
  assert.ok(!shown.includes('abcdef123456'), shown);
  assert.match(page.logText(), /\[spawn\] env token \[REDACTED\] given/);
  assert.match(page.logText(), /\[sync\] failed to spawn sidecar: bad arg \[REDACTED\]/);
  assert.equal(page.bannerText(), 'Sync stopped: rejected [REDACTED]');
  assert.ok(!JSON.stringify(page.metrics()).includes(TOKEN));
  page.close();
});

test('start-up goes on when every sync command is not available yet', async () => {
  const names = ['get_status', 'estimate_sync', 'list_pending_remote_deletes', 'list_pending_group_deletes',
    'start_sync', 'stop_sync', 'sync_once', 'get_state'];
  const page = await loadSyncPage({
    before(window, p) { for (const n of names) p.bridge.fail(n, `${n} is not available yet`); },
  });
  await page.tick(10000);
  page.bridge.emit('sync-log', 'hello from the agent');
  page.bridge.emit('sync-log', '[sync-exit] code=0');
  page.bridge.emit('tray', 'start');
  await page.settle();
  assert.match(page.logText(), /hello from the agent\n/);
  assert.match(page.logText(), /\[sync\] start_sync is not available yet/);
  assert.equal(page.$('syncStatsLine').textContent, 'Sync: --');
  page.assertNoErrors();
  page.close();
});
