'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSetupPage, USER } = require('./support/setup');

const plain = (value) => JSON.parse(JSON.stringify(value));
const RUN_COMMANDS = new Set(['save_settings', 'create_group_for_setup', 'map_folder_to_group', 'repair_state_cmd', 'sync_once']);

// A page with the setup dialog open in a chosen way on step 3.
async function openOnStep3(options = {}) {
  const page = await loadSetupPage(options);
  const w = page.window;
  if (options.root !== undefined) page.$('root').value = options.root;
  w.openSetupUtility({ mode: options.mode || 'track_roots', resetSelection: true });
  if (options.sources) w.SETUP_SOURCES = options.sources.slice();
  for (const [folder, group] of Object.entries(options.assign || {})) w.assignFolderToGroup(folder, group);
  w.setSetupStep(3);
  await page.settle();
  page.toastText = () => page.$('toast').textContent;
  page.runCalls = (calls) => calls().filter((c) => RUN_COMMANDS.has(c.name)).map((c) => [c.name, c.args]);
  return page;
}

test('the group name a folder gets when setup creates its group', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  const cases = [
    ['/data/Reports', 0, 'Reports'],
    ['/data/Q3 reports [draft]/', 0, 'Q3 reports [draft]'],
    ['/data/a..b', 0, 'a_b'],
    ['/data/Ünïcode', 0, '_n_code'],
    ['/data/***', 0, '_'],
    ['/data/emoji 📁 docs', 0, 'emoji _ docs'],
    ['/data/-_-', 0, '-_-'],
    ['/data/tab\there', 0, 'tab\there'],
    ['C:\\Users\\u\\Work', 0, 'Work'],
    ['/', 2, 'Group 3'],
    ['/data/ . ', 0, '_'],
  ];
  for (const [folder, index, want] of cases) assert.equal(w.setupGroupNameForFolder(folder, index), want, folder);
  await page.finish();
});

test('a track-roots run: roots, new groups, mappings, repair, first sync and its monitor', async () => {
  const created = [];
  const page = await openOnStep3({
    sources: ['/data/Reports/', '/data/Notes ü!'],
    assign: { '/data/Reports': { group_id: 'g_rep', name: 'Reports group' } },
    answers: {
      create_group_for_setup: (args) => {
        created.push(args.name);
        return { group_id: ' g_new ', name: ' Notes crew ' };
      },
    },
  });
  const w = page.window;
  const calls = page.mark();
  const done = w.runSetupUtility();
  assert.equal(w.SETUP_RUNNING, true);
  for (const id of w.SETUP_RUN_CONTROLS) assert.equal(page.$(id).disabled, true, id);
  // A second press and a close are refused while it runs.
  assert.equal(await w.runSetupUtility(), false);
  assert.equal(w.closeSetupUtility(), false);
  assert.equal(await done, true);

  assert.deepEqual(created, ['Notes _']);
  const run = page.runCalls(calls);
  assert.deepEqual(run.map((c) => c[0]),
    ['save_settings', 'map_folder_to_group', 'create_group_for_setup', 'map_folder_to_group', 'repair_state_cmd', 'sync_once']);
  const saved = run[0][1].cfg;
  assert.deepEqual([saved.root_path, saved.root_paths], ['/data/Reports', ['/data/Reports', '/data/Notes ü!']]);
  assert.deepEqual(run[1][1], {
    folder_path: '/data/Reports', folderPath: '/data/Reports', group_id: 'g_rep', groupId: 'g_rep',
    group_name: 'Reports group', groupName: 'Reports group',
  });
  assert.deepEqual(run[3][1], {
    folder_path: '/data/Notes ü!', folderPath: '/data/Notes ü!', group_id: 'g_new', groupId: 'g_new',
    group_name: 'Notes crew', groupName: 'Notes crew',
  });
  assert.deepEqual(run[4][1], {
    apiBase: 'https://api.velmora.example/api', api_base: 'https://api.velmora.example/api',
    processMissing: false, process_missing: false, useSidecar: true, use_sidecar: true,
  });
  assert.deepEqual(run[5][1], {
    apiBase: 'https://api.velmora.example/api', api_base: 'https://api.velmora.example/api',
    rootPath: '/data/Reports', root_path: '/data/Reports',
    rootPaths: ['/data/Reports', '/data/Notes ü!'], root_paths: ['/data/Reports', '/data/Notes ü!'],
    generateFeedback: true, generate_feedback: true,
  });
  // The state is reloaded after the repair, and the pre-sync check asks for an estimate.
  const names = calls().map((c) => c.name);
  assert.ok(names.indexOf('get_state', names.indexOf('repair_state_cmd')) > names.indexOf('repair_state_cmd'));
  assert.ok(names.lastIndexOf('estimate_sync', names.indexOf('sync_once')) > names.indexOf('repair_state_cmd'));

  assert.equal(page.toastText(), 'Setup complete: 2 folders added, 2 folders mapped, 1 groups created.');
  assert.equal(page.status(), 'Setup applied. Initial sync is running; monitor progress by folder below.');
  assert.equal(page.$('runSetup').textContent, 'Close Setup');
  assert.equal(page.$('runSetup').getAttribute('data-postrun'), '1');
  assert.equal(page.stepper().step, '3');
  assert.equal(page.isOpen(), true);
  assert.equal(w.SETUP_RUNNING, false);
  for (const id of w.SETUP_RUN_CONTROLS) assert.equal(page.$(id).disabled, false, id);
  assert.equal(page.$('setupSyncProgressCard').hidden, false);
  assert.deepEqual(page.progressRows(), [['Reports', 'Waiting for changes...'], ['Notes ü!', 'Waiting for changes...']]);
  assert.notEqual(w.SETUP_SYNC_MONITOR_TIMER, null);
  assert.deepEqual(plain(w.SETUP_SOURCES), ['/data/Reports', '/data/Notes ü!']);
  assert.deepEqual(plain(w.SETUP_GROUPS.map((g) => [g.group_id, g.name])), [['g_new', 'Notes crew']]);
  assert.deepEqual(plain(w.assignmentForFolder('/data/Notes ü!')), { group_id: 'g_new', name: 'Notes crew' });
  assert.equal(w.localStorage.getItem(`setupUtilityDismissed:${USER}`), '1');
  assert.equal(w.SETUP_AUTO_PROMPTED_FOR, USER);
  assert.deepEqual(page.hooks('markOnboardingTimestamp').map((h) => h.args), [
    ['setup_completed_at', 'onboarding_setup_completed', { mode: 'track_roots', roots: 2, mapped: 2, created_groups: 1 }],
  ]);
  assert.ok(page.hooks('renderOnboardingUI').length > 0);

  // "Close Setup" closes the dialog without remembering anything more, and stops the monitor.
  w.localStorage.removeItem(`setupUtilityDismissed:${USER}`);
  page.click('runSetup');
  assert.equal(page.isOpen(), false);
  assert.equal(w.localStorage.getItem(`setupUtilityDismissed:${USER}`), null);
  assert.equal(w.SETUP_SYNC_MONITOR_TIMER, null);
  assert.equal(page.$('setupSyncProgressCard').hidden, true);
  assert.equal(page.$('runSetup').textContent, "Let's Do This");
  await page.finish();
});

test('run options: no auto-create, no sync, a created group without an id', async (t) => {
  await t.test('a folder without a group while auto-create is off stays an unmapped root', async () => {
    const page = await openOnStep3({
      sources: ['/data/A', '/data/B'],
      assign: { '/data/B': { group_id: 'g_b', name: 'B' } },
    });
    page.$('setupAutoCreateGroups').checked = false;
    page.$('setupRunSync').checked = false;
    const calls = page.mark();
    assert.equal(await page.window.runSetupUtility(), true);
    assert.deepEqual(page.runCalls(calls).map((c) => [c[0], c[1].folderPath || null]),
      [['save_settings', null], ['map_folder_to_group', '/data/B'], ['repair_state_cmd', null]]);
    assert.equal(page.toastText(), 'Setup complete: 2 folders added, 1 folders mapped, 0 groups created.');
    // Without a sync the dialog closes, and no monitor runs.
    assert.equal(page.isOpen(), false);
    assert.equal(page.window.SETUP_SYNC_MONITOR_TIMER, null);
    await page.finish();
  });

  await t.test('a created group without an id maps nothing and is not counted', async () => {
    const page = await openOnStep3({ sources: ['/data/A'], answers: { create_group_for_setup: { name: 'x' } } });
    page.$('setupRunSync').checked = false;
    const calls = page.mark();
    assert.equal(await page.window.runSetupUtility(), true);
    assert.deepEqual(page.runCalls(calls).map((c) => c[0]), ['save_settings', 'create_group_for_setup', 'repair_state_cmd']);
    assert.equal(page.toastText(), 'Setup complete: 1 folders added, 0 folders mapped, 0 groups created.');
    await page.finish();
  });

  await t.test('a failed repair and state reload are logged and the run goes on', async () => {
    const page = await openOnStep3({ sources: ['/data/A'], assign: { '/data/A': { group_id: 'g', name: 'G' } } });
    page.$('setupRunSync').checked = false;
    page.bridge.fail('repair_state_cmd', 'Sync agent not found');
    page.bridge.fail('get_state', 'state unreadable');
    assert.equal(await page.window.runSetupUtility(), true);
    assert.match(page.logText(), /^\[setup-repair\] Sync agent not found$/m);
    assert.equal(page.toastText(), 'Setup complete: 1 folders added, 1 folders mapped, 0 groups created.');
    await page.finish();
  });

  await t.test('a cancelled first-sync preview completes setup without a sync', async () => {
    const page = await openOnStep3({ sources: ['/data/A'] });
    const w = page.window;
    const asked = [];
    w.confirmSyncStart = (opts) => {
      asked.push(plain(opts));
      return Promise.resolve(false);
    };
    page.bridge.answer('create_group_for_setup', { group_id: 'g1', name: 'A' });
    const calls = page.mark();
    assert.equal(await w.runSetupUtility(), true);
    assert.deepEqual(asked, [{ interactive: false, preview: true }]);
    assert.equal(calls('sync_once').length, 0);
    assert.equal(page.status(), 'Setup completed. Sync skipped because confirmation is required.');
    assert.equal(page.isOpen(), false);
    await page.finish();
  });
});

test('a failure part-way keeps what was done and says what failed', async () => {
  const page = await openOnStep3({
    sources: ['/data/A', '/data/B', '/data/C'],
    assign: {
      '/data/A': { group_id: 'g_a', name: 'A' },
      '/data/B': { group_id: 'g_b', name: 'B' },
      '/data/C': { group_id: 'g_c', name: 'C' },
    },
  });
  const w = page.window;
  page.bridge.answer('map_folder_to_group', (args) => {
    if (args.groupId === 'g_b') throw 'Folder must be within a configured root.';
    return null;
  });
  const calls = page.mark();
  assert.equal(await w.runSetupUtility(), false);
  assert.deepEqual(page.runCalls(calls).map((c) => [c[0], c[1].groupId || null]),
    [['save_settings', null], ['map_folder_to_group', 'g_a'], ['map_folder_to_group', 'g_b']]);
  assert.equal(page.status(), 'Setup failed: Folder must be within a configured root.');
  assert.equal(page.toastText(), 'Setup failed');
  assert.match(page.logText(), /^\[setup\] Folder must be within a configured root\.$/m);
  assert.equal(w.SETUP_RUNNING, false);
  for (const id of w.SETUP_RUN_CONTROLS) assert.equal(page.$(id).disabled, false, id);
  assert.equal(page.isOpen(), true);
  assert.equal(page.$('runSetup').textContent, "Let's Do This");
  // The roots stay saved; the dismissal and the milestone wait for a completed run.
  assert.deepEqual(plain(w.CFG.root_paths), ['/data/A', '/data/B', '/data/C']);
  assert.equal(page.hooks('markOnboardingTimestamp').length, 0);

  // A settings save that fails stops the run before any folder is mapped.
  page.bridge.fail('save_settings', 'disk full');
  const again = page.mark();
  assert.equal(await w.runSetupUtility(), false);
  assert.deepEqual(page.runCalls(again).map((c) => c[0]), ['save_settings']);
  assert.equal(page.status(), 'Setup failed: Settings could not be saved');
  await page.finish();
});

test('the run refuses to start without a token, a way or a folder', async () => {
  const cases = [
    ['no token', { cfg: { auth_token: null } }, 'track_roots', ['/a'], 'Sign in first to run setup.', 'Sign in first'],
    ['no way chosen', {}, null, ['/a'], 'Choose how you want to set up folders first.', ''],
    ['no folder', {}, 'track_roots', [], 'Add at least one folder.', ''],
  ];
  for (const [name, options, mode, sources, status, toastText] of cases) {
    const page = await loadSetupPage(options);
    const w = page.window;
    w.openSetupUtility(mode ? { mode } : {});
    w.SETUP_SOURCES = sources;
    const calls = page.mark();
    assert.equal(await w.runSetupUtility(), false, name);
    assert.equal(page.status(), status, name);
    assert.equal(page.$('toast').textContent, toastText, name);
    assert.deepEqual(calls().filter((c) => RUN_COMMANDS.has(c.name)), [], name);
    assert.equal(w.SETUP_RUNNING, false, name);
    await page.finish();
  }
});

test('a fresh-folder run: one root, no mapping, the follow-up text', async (t) => {
  await t.test('with a sync', async () => {
    const page = await openOnStep3({ mode: 'fresh_velmora', root: '/home/u/Work' });
    const w = page.window;
    // A group assigned to the fresh location in the explore dialog counts in the preview
    // but is not mapped.
    w.assignFolderToGroup('/home/u/Work/Velmora', { group_id: 'g_x', name: 'X' });
    assert.equal(page.text('setupImpactMapped'), '1');
    const calls = page.mark();
    assert.equal(await w.runSetupUtility(), true);
    const run = page.runCalls(calls);
    assert.deepEqual(run.map((c) => c[0]), ['save_settings', 'repair_state_cmd', 'sync_once']);
    assert.deepEqual(run[0][1].cfg.root_paths, ['/home/u/Work/Velmora']);
    assert.deepEqual(run[2][1].rootPaths, ['/home/u/Work/Velmora']);
    assert.equal(run[2][1].rootPath, '/home/u/Work/Velmora');
    assert.equal(page.toastText(), 'Setup complete. Velmora folder ready at /home/u/Work/Velmora.');
    assert.equal(page.status(), 'Setup applied. Initial sync is running; monitor progress by folder below.');
    assert.deepEqual(page.progressRows(), [['Velmora', 'Waiting for changes...']]);
    assert.deepEqual(page.hooks('markOnboardingTimestamp').map((h) => h.args[2]),
      [{ mode: 'fresh_velmora', roots: 1, mapped: 0, created_groups: 0 }]);
    assert.deepEqual(plain(w.SETUP_SOURCES), ['/home/u/Work/Velmora']);
    await page.finish();
  });

  await t.test('without a sync the dialog closes and the status keeps the follow-up', async () => {
    const page = await openOnStep3({ mode: 'fresh_velmora', root: '/home/u/velmora/' });
    page.$('setupRunSync').checked = false;
    assert.equal(await page.window.runSetupUtility(), true);
    assert.equal(page.isOpen(), false);
    assert.equal(page.toastText(), 'Setup complete. Velmora folder ready at /home/u/velmora.');
    assert.equal(page.status(), 'Move files into /home/u/velmora and place them under group folders when ready.');
    await page.finish();
  });

  await t.test('without an active root nothing is done', async () => {
    const page = await openOnStep3({ mode: 'fresh_velmora', root: '' });
    const calls = page.mark();
    assert.equal(await page.window.runSetupUtility(), false);
    assert.equal(page.status(), 'Could not determine the default Velmora folder.');
    assert.deepEqual(page.runCalls(calls), []);
    assert.equal(page.$('toast').textContent, '');
    assert.equal(page.window.SETUP_RUNNING, false);
    assert.equal(page.$('runSetup').disabled, false);
    await page.finish();
  });
});

test('the per-folder summary and the row texts', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  const state = {
    files: {
      '/data/Work/a.md': { document_id: 'd1' },
      '/data/Work/deep/b.md': { documentId: ' d2 ' },
      '/data/Other/c.md': { document_id: '' },
    },
    tasks: {
      d1: { status: 'completed' },
      d2: { status: 'PROCESSING' },
      d3: { path: '/data/Work/deep/x.md', status: 'failed' },
      d4: { path: '/data/Work/deep/y.md', status: 'error' },
      d5: { path: '/data/Work/z.md' },
      d6: { path: '/data/Workshop/w.md', status: 'completed' },
      d7: { path: 'C:\\Docs\\n.md', status: 'completed' },
      d8: { path: '/elsewhere/q.md', status: 'queued' },
      d9: { status: 'queued' },
      bad: 'text',
    },
  };
  const rows = plain(w.summarizeSetupSyncRoots(state, ['/data/Work', '/data/Work/deep/', '/data/Workshop', 'C:/Docs', '/empty']));
  assert.deepEqual(rows, [
    { root: '/data/Work', total: 2, active: 1, completed: 1, failed: 0 },
    { root: '/data/Work/deep', total: 3, active: 1, completed: 0, failed: 2 },
    { root: '/data/Workshop', total: 1, active: 0, completed: 1, failed: 0 },
    { root: 'C:/Docs', total: 1, active: 0, completed: 1, failed: 0 },
    { root: '/empty', total: 0, active: 0, completed: 0, failed: 0 },
  ]);
  assert.deepEqual(plain(w.summarizeSetupSyncRoots(null, ['/a'])), [{ root: '/a', total: 0, active: 0, completed: 0, failed: 0 }]);

  const texts = [
    [{ total: 5, active: 2, completed: 2, failed: 1 }, false, '2/5 complete • 2 in progress'],
    [{ total: 4, active: 0, completed: 3, failed: 1 }, true, '3/4 complete • 1 failed'],
    [{ total: 3, active: 0, completed: 3, failed: 0 }, true, 'Completed (3 docs)'],
    [{ total: 0, active: 0, completed: 0, failed: 0 }, true, 'Waiting for changes...'],
    [{ total: 0, active: 0, completed: 0, failed: 0 }, false, 'No changed docs'],
  ];
  for (const [counts, syncing, want] of texts) {
    w.renderSetupSyncProgress([{ root: '/data/<i>x<b>', ...counts }], syncing);
    assert.deepEqual(page.progressRows(), [['<i>x<b>', want]]);
    assert.equal(page.$('setupSyncProgressList').querySelector('i'), null);
    assert.equal(page.$('setupSyncProgressList').querySelector('.setup-sync-name').title, '/data/<i>x<b>');
  }
  await page.finish();
});

// A page whose agent status and local state the test changes between monitor ticks.
async function monitorPage() {
  const live = { status: { status: 'idle' }, state: { files: {}, groups: {}, tasks: {} } };
  const page = await loadSetupPage({
    answers: {
      get_status: () => live.status,
      get_state: () => live.state,
    },
  });
  page.live = live;
  page.running = () => page.window.SETUP_SYNC_MONITOR_TIMER !== null;
  return page;
}

test('the monitor waits for a pass that has not been reported yet', async (t) => {
  await t.test('with nothing reported it settles only after the 30-second grace', async () => {
    const page = await monitorPage();
    const w = page.window;
    w.startSetupSyncMonitor(['/data/A/', '/data/B']);
    await page.settle();
    assert.deepEqual(page.progressRows(), [['A', 'Waiting for changes...'], ['B', 'Waiting for changes...']]);
    for (let at = 2500; at < 30000; at += 2500) {
      await page.tick(2500);
      assert.equal(page.running(), true, `still watching at ${at} ms`);
      assert.deepEqual(page.progressRows().map((r) => r[1]), ['Waiting for changes...', 'Waiting for changes...'], `${at} ms`);
    }
    await page.tick(2500); // 30 s: the grace is over, first idle tick
    assert.equal(page.running(), true);
    assert.deepEqual(page.progressRows().map((r) => r[1]), ['No changed docs', 'No changed docs']);
    await page.tick(2500); // second idle tick
    assert.equal(page.running(), false);
    assert.equal(page.$('setupSyncProgressCard').hidden, false, 'the card stays as drawn');
    assert.deepEqual(page.progressRows().map((r) => r[1]), ['No changed docs', 'No changed docs']);
    await page.finish();
  });

  await t.test('the pass\'s exit line ends the wait', async () => {
    const page = await monitorPage();
    const w = page.window;
    // An exit line of an earlier pass does not count for this one.
    page.bridge.emit('sync-log', '[sync-exit] status 0');
    w.startSetupSyncMonitor(['/data/A'], { exitMark: w.SETUP_SYNC_EXIT_LINES });
    await page.settle();
    await page.tick(5000);
    assert.equal(page.running(), true);
    assert.deepEqual(page.progressRows(), [['A', 'Waiting for changes...']]);
    page.bridge.emit('sync-log', '[sync-exit] status 0');
    await page.tick(2500);
    assert.deepEqual(page.progressRows(), [['A', 'No changed docs']]);
    assert.equal(page.running(), true);
    await page.tick(2500);
    assert.equal(page.running(), false);
    await page.finish();
  });

  await t.test('a pass seen syncing settles two idle ticks after it ends', async () => {
    const page = await monitorPage();
    const w = page.window;
    w.startSetupSyncMonitor(['/data/A']);
    await page.settle();
    page.live.status = { status: 'Syncing' };
    page.live.state = { files: {}, tasks: { d1: { path: '/data/A/x.md', status: 'processing' }, d2: { path: '/data/A/y.md', status: 'queued' } } };
    await page.tick(2500);
    assert.deepEqual(page.progressRows(), [['A', '0/2 complete • 2 in progress']]);
    // Not syncing any more, but a task is still active: not idle.
    page.live.status = { status: 'idle' };
    page.live.state = { files: {}, tasks: { d1: { path: '/data/A/x.md', status: 'completed' }, d2: { path: '/data/A/y.md', status: 'processing' } } };
    await page.tick(2500);
    await page.tick(2500);
    assert.equal(page.running(), true);
    assert.deepEqual(page.progressRows(), [['A', '1/2 complete • 1 in progress']]);
    page.live.state = { files: {}, tasks: { d1: { path: '/data/A/x.md', status: 'completed' }, d2: { path: '/data/A/y.md', status: 'completed' } } };
    await page.tick(2500);
    assert.equal(page.running(), true);
    await page.tick(2500);
    assert.equal(page.running(), false);
    assert.deepEqual(page.progressRows(), [['A', 'Completed (2 docs)']]);
    await page.finish();
  });

  await t.test('an agent that keeps syncing is watched for 20 minutes at most', async () => {
    const page = await monitorPage();
    page.live.status = { status: 'processing' };
    page.window.startSetupSyncMonitor(['/data/A']);
    await page.settle();
    await page.tick(1_197_500);
    assert.equal(page.running(), true);
    await page.tick(5000);
    assert.equal(page.running(), false);
    assert.deepEqual(page.progressRows(), [['A', 'Waiting for changes...']]);
    await page.finish();
  });
});

test('monitor failures, restarts and late answers', async () => {
  const page = await monitorPage();
  const w = page.window;
  page.bridge.fail('get_status', 'status unreadable');
  w.startSetupSyncMonitor(['/data/A']);
  await page.settle();
  assert.equal(page.$('setupSyncProgressList').textContent, 'Progress unavailable: status unreadable');
  page.bridge.fail('get_status', '');
  await page.tick(2500);
  assert.equal(page.$('setupSyncProgressList').textContent, 'Progress unavailable: unknown error');
  // It keeps ticking and draws again once the answers come back.
  page.bridge.answer('get_status', () => page.live.status);
  await page.tick(2500);
  assert.deepEqual(page.progressRows(), [['A', 'Waiting for changes...']]);

  // A tick still waiting when the monitor stops draws nothing afterwards.
  const held = page.bridge.hold('get_state');
  await page.tick(2500);
  w.stopSetupSyncMonitor();
  assert.equal(page.$('setupSyncProgressCard').hidden, true);
  held.resolve({ tasks: {} }, held.count - 1);
  await page.settle();
  assert.equal(page.$('setupSyncProgressCard').hidden, true);
  assert.equal(page.$('setupSyncProgressList').textContent, '');

  // No folder: nothing is watched.
  assert.equal(w.startSetupSyncMonitor(['', '  ']), false);
  assert.equal(page.running(), false);

  // Opening the dialog again stops a running monitor and hides its card.
  page.bridge.answer('get_state', () => page.live.state);
  w.startSetupSyncMonitor(['/data/A']);
  await page.settle();
  assert.equal(page.running(), true);
  w.openSetupUtility({ auto: false });
  assert.equal(page.running(), false);
  assert.equal(page.$('setupSyncProgressCard').hidden, true);
  await page.finish();
});

// The monitor ticks every 2.5 s over a state that may track a hundred thousand files. It
// sends the page's copy with its call, so a state whose text did not change comes back as
// that copy, and the files are looked through for a task without a path only once per
// version of them. The rows are the same either way.
test('monitor ticks over an unchanged state neither get a new copy nor walk its files again', async () => {
  const page = await monitorPage();
  const w = page.window;
  const files = {};
  for (let i = 0; i < 30; i += 1) files[`/data/A/f${i}.md`] = { document_id: `doc-${i}` };
  files['/data/B/b.md'] = { documentId: ' doc-b ' };
  page.live.state = { files, groups: {}, tasks: { 'doc-3': { status: 'processing' }, 'doc-b': { status: 'completed' }, 'doc-none': { status: 'queued' } } };
  page.live.status = { status: 'syncing' };
  await w.reloadState();
  let listed = 0;
  const keys = w.Object.keys;
  w.Object.keys = function (o) {
    if (o && typeof o === 'object' && '/data/A/f0.md' in o) listed += 1;
    return keys(o);
  };
  w.startSetupSyncMonitor(['/data/A', '/data/B']);
  await page.settle();
  for (let i = 0; i < 3; i += 1) {
    await page.tick(2500);
    assert.deepEqual(page.progressRows(), [['A', '0/1 complete • 1 in progress'], ['B', 'Completed (1 docs)']], `tick ${i + 1}`);
  }
  w.Object.keys = keys;
  const ticks = page.bridge.callsOf('get_state').slice(-3);
  assert.ok(ticks.every((c) => c.same), 'each tick answered as the copy the page holds');
  assert.ok(listed <= 1, `${listed} listings of the tracked files over four ticks`);
  w.stopSetupSyncMonitor();
  await page.finish();
});
