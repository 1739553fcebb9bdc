'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSetupPage, USER } = require('./support/setup');

const plain = (value) => JSON.parse(JSON.stringify(value));

test('setup group records: ids, names, counts, unique by id, sorted by name', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  const got = plain(w.normalizeSetupGroups([
    { group_id: ' g2 ', name: ' Beta ', visibility: ' PUBLIC ', category: ' Research ', description: ' d ', datetime_created: ' 2026-01-02 ', user_count: '7', document_count: 3 },
    { groupId: 'g1', group_name: 'Alpha', userCount: 2, documentCount: 'many' },
    { group_id: 'g2', name: 'Beta again' },
    { name: 'no id' },
    { group_id: '   ' },
    null,
    'text',
    { group_id: 17, groupName: ' ' },
    { group_id: 'g3', name: 'Alpha', datetimeCreated: 'x', user_count: Infinity },
    { group_id: 'g4', name: '' },
  ]));
  const row = (id, name, extra = {}) => ({
    group_id: id, name, visibility: '', category: '', description: '', datetime_created: '', user_count: null, document_count: null, ...extra,
  });
  assert.deepEqual(got, [
    // Equal names keep their input order.
    row('g1', 'Alpha', { user_count: 2 }),
    row('g3', 'Alpha', { datetime_created: 'x' }),
    row('g2', 'Beta', { visibility: 'public', category: 'Research', description: 'd', datetime_created: '2026-01-02', user_count: 7, document_count: 3 }),
    row('17', '17'),
    row('g4', 'g4'),
  ].sort((a, b) => (a.name === b.name ? 0 : a.name.localeCompare(b.name))));
  assert.deepEqual(plain(w.normalizeSetupGroups(null)), []);
  page.assertNoErrors();
  await page.finish();
});

test('folder paths, the fresh location and the path join', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  assert.deepEqual(plain(w.normalizeSetupSources([' /a/b/ ', '/a/b', '', '   ', '/', '//', 'C:\\Docs\\\\', 7, null, '/c'])),
    ['/a/b', '/', 'C:\\Docs', '/c']);
  const joins = [
    ['', 'Velmora', 'Velmora'],
    ['/home/u', 'Velmora', '/home/u/Velmora'],
    ['/home/u/', 'Velmora', '/home/u/Velmora'],
    ['C:\\Users\\u', 'Velmora', 'C:\\Users\\u\\Velmora'],
    ['C:\\Users\\u\\', 'Velmora', 'C:\\Users\\u\\Velmora'],
    ['C:/mixed\\path', 'Velmora', 'C:/mixed\\path/Velmora'],
  ];
  for (const [base, leaf, want] of joins) assert.equal(w.joinPath(base, leaf), want, `${base} + ${leaf}`);
  const suggestions = [
    ['/home/u/Velmora', '/home/u/Velmora'],
    ['/home/u/VELMORA/', '/home/u/VELMORA'],
    ['/home/u/Work', '/home/u/Work/Velmora'],
    ['/home/u/velmora-old', '/home/u/velmora-old/Velmora'],
    ['   ', ''],
  ];
  for (const [root, want] of suggestions) {
    page.$('root').value = root;
    assert.equal(w.suggestSetupFreshRoot(), want, root);
  }
  await page.finish();
});

test('the way to start and the step guards', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  w.openSetupUtility({ auto: false, seedFromRoots: false, resetSelection: true });
  await page.settle();
  assert.equal(page.isOpen(), true);
  assert.equal(page.modal().getAttribute('data-mode-selected'), '0');
  assert.deepEqual(page.stepper(), {
    step: '1', hint: 'Step 1 of 3: Choose folders', intro: 'Choose one option to get started.',
    back: false, next: 'Next', nextDisabled: true, run: false,
  });
  assert.equal(page.$('setupFolderSection').hidden, true);
  assert.equal(page.$('setupFreshSection').hidden, true);
  assert.equal(page.text('setupImpactMode'), 'Choose a folder setup option first.');
  assert.equal(page.text('setupImpactStatus'), 'Pick an option above to preview impact.');

  // No way chosen: a chip beyond step 1 stays on step 1.
  for (const chip of ['2', '3']) {
    page.modal().querySelector(`[data-setup-step="${chip}"]`).click();
    assert.equal(page.modal().getAttribute('data-step'), '1');
    assert.equal(page.status(), 'Choose how you want to set up folders first.');
  }

  // The track-roots way with no folder: Next is disabled and the chips return to step 1.
  page.click('setupChooseTrackRoots');
  assert.equal(page.status(), '');
  assert.equal(page.$('setupChooseTrackRoots').getAttribute('aria-pressed'), 'true');
  assert.equal(page.$('setupChooseFresh').getAttribute('aria-pressed'), 'false');
  assert.equal(page.$('setupFolderSection').hidden, false);
  assert.equal(page.text('setupFolderList'), 'No folders selected yet.');
  assert.equal(page.stepper().nextDisabled, true);
  assert.equal(page.stepper().intro, 'Choose the folders you want Velmora to track.');
  page.modal().querySelector('[data-setup-step="3"]').click();
  assert.equal(page.modal().getAttribute('data-step'), '1');
  assert.equal(page.status(), 'Add at least one folder before continuing.');

  // Folders from the native dialog.
  page.bridge.dialogs.openAnswer = ['/data/Reports/', '/data/Notes', '/data/Reports'];
  page.click('setupAddFolders');
  await page.settle();
  assert.deepEqual(plain(page.bridge.dialogs.open.at(-1)), { directory: true, multiple: true });
  assert.deepEqual(plain(w.SETUP_SOURCES), ['/data/Reports', '/data/Notes']);
  assert.equal(page.stepper().nextDisabled, false);
  page.click('setupNext');
  assert.deepEqual(page.stepper(), {
    step: '2', hint: 'Step 2 of 3: Map groups', intro: 'Pick a group for each folder, then continue.',
    back: true, next: 'Preview', nextDisabled: false, run: false,
  });
  page.click('setupNext');
  await page.settle();
  assert.deepEqual(page.stepper(), {
    step: '3', hint: 'Step 3 of 3: Preview and run', intro: 'Review what will happen, then start setup.',
    back: true, next: null, nextDisabled: false, run: true,
  });
  // The step on show is announced as the current step; the chips are plain buttons, which
  // carry no selected state.
  const chips = [...page.modal().querySelectorAll('[data-setup-step]')].map((c) => [c.textContent, c.getAttribute('aria-current'),
    c.hasAttribute('aria-selected'), c.getAttribute('data-complete')]);
  assert.deepEqual(chips, [['1. Choose folders', null, false, '1'], ['2. Map groups', null, false, '1'], ['3. Preview and run', 'step', false, '0']]);
  page.click('setupBack');
  assert.equal(page.modal().getAttribute('data-step'), '2');

  // Clearing the folders on step 2 and asking for step 3 returns to step 1.
  page.click('setupClearFolders');
  assert.deepEqual(plain(w.SETUP_SOURCES), []);
  w.setSetupStep(3);
  assert.equal(page.modal().getAttribute('data-step'), '1');
  assert.equal(page.status(), 'Add at least one folder before continuing.');

  // Out-of-range and non-numeric requests are clamped.
  page.bridge.dialogs.openAnswer = '/data/One';
  page.click('setupAddFolders');
  await page.settle();
  assert.deepEqual(plain(w.SETUP_SOURCES), ['/data/One']);
  assert.equal(w.setSetupStep(9), 3);
  assert.equal(w.setSetupStep(-4), 1);
  assert.equal(w.setSetupStep('x'), 1);
  page.assertNoErrors();
  await page.finish();
});

// Whether the stylesheet and the hidden attributes let the element show: neither it nor any
// of its ancestors is hidden or styled display: none.
function displayed(page, el) {
  for (let at = el; at && at.nodeType === 1; at = at.parentElement) {
    if (at.hidden || page.window.getComputedStyle(at).display === 'none') return false;
  }
  return true;
}

test('the group pane (Create, Refresh, Explore Groups) shows on every step where a folder can be assigned', async (t) => {
  const page = await loadSetupPage();
  const w = page.window;
  const pane = page.modal().querySelector('.setup-groups-pane');
  const controls = ['setupCreateGroup', 'setupRefreshGroups', 'setupExploreGroups', 'setupGroupSearch'];
  const rows = [
    // [way, step asked for, step shown, group pane shown, folder list shown]
    ['track_roots', 1, '1', false, true],
    ['track_roots', 2, '2', true, true],
    ['track_roots', 3, '3', true, false],
    ['fresh_velmora', 1, '1', false, false],
    ['fresh_velmora', 3, '3', true, false],
  ];
  for (const [mode, step, shownStep, groups, folders] of rows) {
    await t.test(`${mode} step ${step}`, async () => {
      w.openSetupUtility({ auto: false, seedFromRoots: true, mode });
      await page.settle();
      w.setSetupStep(step);
      await page.settle();
      assert.equal(page.modal().getAttribute('data-step'), shownStep);
      assert.equal(displayed(page, pane), groups, 'group pane');
      for (const id of controls) assert.equal(displayed(page, page.$(id)), groups, id);
      assert.equal(displayed(page, page.$('setupFolderList')), folders, 'folder list');
    });
  }
  await t.test('in the fresh way the group pane assigns the fresh folder through Explore Groups', async () => {
    page.bridge.answer('list_setup_groups', { groups: [{ group_id: 'g-f', name: 'Fresh team' }], total_count: 1 });
    w.openSetupUtility({ auto: false, seedFromRoots: true, mode: 'fresh_velmora' });
    await page.settle();
    page.click('setupNext');
    await page.settle();
    assert.equal(page.modal().getAttribute('data-step'), '3');
    assert.equal(displayed(page, page.$('setupExploreGroups')), true);
    page.click('setupExploreGroups');
    await page.settle();
    // The active root is named Velmora, so it is itself the fresh location.
    assert.equal(page.$('setupExploreAssignFolder').value, '/home/u/Velmora', 'the only folder is chosen');
    const assign = [...page.$('setupExploreList').querySelectorAll('button')].find((b) => b.textContent === 'Assign');
    assign.click();
    await page.settle();
    assert.equal(w.assignmentForFolder('/home/u/Velmora').group_id, 'g-f');
    assert.equal(page.text('setupImpactMapped'), '1');
  });
  await page.finish();
});

test('the fresh flow skips the mapping step both ways', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  page.$('root').value = '/home/u/Docs/';
  w.openSetupUtility({ auto: true, mode: 'fresh_velmora', resetSelection: true });
  await page.settle();
  assert.equal(page.modal().getAttribute('data-fresh-flow'), '1');
  assert.equal(page.modal().getAttribute('data-auto'), '1');
  assert.equal(page.$('setupChooseFresh').getAttribute('data-active'), '1');
  assert.equal(page.$('setupFreshSection').hidden, false);
  assert.equal(page.$('setupMapHint').hidden, false);
  assert.equal(page.$('setupFolderSection').hidden, true);
  assert.equal(page.text('setupFreshRootPath'), '/home/u/Docs/Velmora');
  assert.equal(page.status(), 'Choose how you want to set up folders.');
  assert.deepEqual(page.stepper(), {
    step: '1', hint: 'Step 1 of 2: Choose folders',
    intro: 'Start simple with one default Velmora folder. You can add more folders later.',
    back: false, next: 'Preview', nextDisabled: false, run: false,
  });
  page.click('setupNext');
  await page.settle();
  assert.equal(page.stepper().step, '3');
  assert.equal(page.stepper().hint, 'Step 2 of 2: Preview and run');
  assert.equal(page.modal().querySelector('[data-setup-step="3"]').textContent, '2. Preview and run');
  page.click('setupBack');
  assert.equal(page.stepper().step, '1');
  page.modal().querySelector('[data-setup-step="2"]').click();
  assert.equal(page.stepper().step, '3');
  assert.equal(page.text('setupImpactMode'), 'Fresh Velmora folder setup');
  assert.equal(page.text('setupImpactFolders'), '1');
  // Choosing the other way leaves the fresh flow: chip 3 reads "3." again.
  page.click('setupChooseTrackRoots');
  assert.equal(page.modal().getAttribute('data-fresh-flow'), '0');
  assert.equal(page.modal().querySelector('[data-setup-step="3"]').textContent, '3. Preview and run');
  assert.deepEqual(page.metrics().filter((m) => m.event === 'setup_utility_opened'),
    [{ kind: 'usage', event: 'setup_utility_opened', payload: { auto: true, mode: 'fresh_velmora' } }]);
  await page.finish();
});

test('folder rows: group pickers, Clear, Remove, and every path and name set as text', async () => {
  const hostile = '/data/<img src=x onerror="window.PWNED=1">';
  // The groups arrive as the dialog's opening load answers them.
  const page = await loadSetupPage({
    answers: { list_setup_groups: { groups: [{ group_id: 'g1', name: 'Team <b>bold</b> & co' }, { group_id: 'g2', name: 'Archive' }], total_count: 2 } },
  });
  const w = page.window;
  w.openSetupUtility({ mode: 'track_roots', resetSelection: true });
  await page.settle();
  page.bridge.dialogs.openAnswer = ['/data/A', hostile];
  page.click('setupAddFolders');
  await page.settle();
  page.click('setupNext');
  assert.deepEqual(page.folderRows(), [
    { path: '/data/A', badge: 'Group: Unassigned', picker: '' },
    { path: hostile, badge: 'Group: Unassigned', picker: '' },
  ]);
  const rows = page.$('setupFolderList').querySelectorAll('.setup-folder-row');
  const options = [...rows[0].querySelectorAll('option')].map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [['', 'Unassigned'], ['g2', 'Archive'], ['g1', 'Team <b>bold</b> & co']]);
  assert.equal(page.$('setupFolderList').querySelector('img'), null);
  assert.equal(page.$('setupFolderList').querySelector('b'), null);
  assert.equal(w.PWNED, undefined);

  const pick = (rowIndex, value) => {
    const select = page.$('setupFolderList').querySelectorAll('.setup-folder-row')[rowIndex].querySelector('select');
    select.value = value;
    select.dispatchEvent(new w.Event('change', { bubbles: true }));
  };
  pick(0, 'g1');
  pick(1, 'g2');
  assert.deepEqual(page.folderRows().map((r) => [r.badge, r.picker]), [['Group: Team <b>bold</b> & co', 'g1'], ['Group: Archive', 'g2']]);
  assert.deepEqual(plain(w.assignmentForFolder('/data/A/')), { group_id: 'g1', name: 'Team <b>bold</b> & co' });
  assert.equal(page.text('setupImpactMapped'), '2');

  // Clear unassigns, the empty option too; Remove takes the folder and its assignment out.
  const link = (rowIndex, text) => [...page.$('setupFolderList').querySelectorAll('.setup-folder-row')[rowIndex].querySelectorAll('button')]
    .find((b) => b.textContent === text);
  link(0, 'Clear').click();
  assert.equal(w.assignmentForFolder('/data/A'), null);
  pick(0, 'g2');
  pick(0, '');
  assert.equal(w.assignmentForFolder('/data/A'), null);
  link(1, 'Remove').click();
  assert.deepEqual(plain(w.SETUP_SOURCES), ['/data/A']);
  assert.equal(w.assignmentForFolder(hostile), null);
  assert.equal(page.text('setupImpactFolders'), '1');
  assert.equal(page.text('setupImpactMapped'), '0');

  // An assignment to a group the pickers do not offer shows its id.
  w.assignFolderToGroup('/data/A', { group_id: 'g9' });
  assert.deepEqual(page.folderRows(), [{ path: '/data/A', badge: 'Group: g9', picker: '' }]);
  assert.deepEqual(plain(w.assignmentForFolder('/data/A')), { group_id: 'g9', name: 'g9' });
  w.assignFolderToGroup('   ', { group_id: 'g1' });
  assert.deepEqual(Object.keys(w.SETUP_FOLDER_ASSIGNMENTS), ['/data/A']);
  await page.settle();
  page.assertNoErrors();
  await page.finish();
});

test('seeding from the roots takes the first group mapped to exactly that folder', async () => {
  const state = {
    files: {},
    groups: {
      g_far: ['/home/u/Work/sub', '/elsewhere'],
      g_work: '/home/u/Work/',
      g_dup: '/home/u/Work',
      g_bad: 42,
    },
  };
  const page = await loadSetupPage({ state });
  const w = page.window;
  w.STATE = plain(state);
  w.SETUP_GROUPS = w.normalizeSetupGroups([{ group_id: 'g_work', name: 'Work group' }]);
  w.openSetupUtility({ auto: false, seedFromRoots: true });
  await page.settle();
  assert.deepEqual(plain(w.SETUP_SOURCES), ['/home/u/Velmora', '/home/u/Work']);
  assert.deepEqual(plain(w.SETUP_FOLDER_ASSIGNMENTS), { '/home/u/Work': { group_id: 'g_work', name: 'Work group' } });
  assert.equal(page.modal().getAttribute('data-mode-selected'), '0');
  assert.equal(page.status(), '');
  await page.finish();
});

test('the preview figures, their fallbacks and a failed estimate', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  w.openSetupUtility({ mode: 'track_roots', resetSelection: true });
  await page.settle();  // the opening's own estimate
  w.SETUP_SOURCES = ['/a', '/b'];
  w.SETUP_FOLDER_ASSIGNMENTS['/a'] = { group_id: 'g1', name: 'G' };
  const figures = () => ['setupImpactFolders', 'setupImpactMapped', 'setupImpactFiles', 'setupImpactFeedback'].map(page.text);
  const cases = [
    [{ candidate_count: 12, feedback_count: 4, new_count: 9 }, ['2', '1', '12', '4']],
    [{ candidate_count: 12, new_count: 2, changed_count: 3 }, ['2', '1', '12', '5']],
    [{}, ['2', '1', '0', '0']],
    [null, ['2', '1', '0', '0']],
    [{ candidate_count: 'lots', feedback_count: 'x' }, ['2', '1', '--', '--']],
    [{ candidate_count: 3, new_count: 'x' }, ['2', '1', '3', '--']],
  ];
  for (const [answer, want] of cases) {
    const held = page.bridge.hold('estimate_sync');
    const done = w.refreshSetupImpactPreview();
    assert.deepEqual(figures(), ['2', '1', '--', '--']);
    assert.equal(page.text('setupImpactStatus'), 'Estimating sync impact...');
    assert.equal(page.text('setupImpactMode'), 'Track selected folders');
    held.resolve(answer);
    await done;
    assert.deepEqual(figures(), want, JSON.stringify(answer));
    assert.equal(page.text('setupImpactStatus'), 'Estimate based on your current settings. Final values update after setup is applied.');
  }
  assert.deepEqual(page.bridge.lastCall('estimate_sync').args, {});
  page.bridge.fail('estimate_sync', 'estimate_sync is not available yet');
  await w.refreshSetupImpactPreview();
  assert.equal(page.text('setupImpactStatus'), 'Estimate unavailable: estimate_sync is not available yet');
  await page.finish();
});

test('one estimate on its way at a time: opening the dialog and the group search ask no walk each', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  const held = page.bridge.hold('estimate_sync');
  const before = page.bridge.callsOf('estimate_sync').length;
  const estimates = () => page.bridge.callsOf('estimate_sync').length - before;
  // Opening with a mode runs every refresh point of the dialog at once.
  w.openSetupUtility({ mode: 'track_roots', resetSelection: true });
  w.SETUP_SOURCES = ['/a'];
  await page.settle();
  assert.equal(estimates(), 1, 'the refresh points of one opening share the estimate on its way');
  // Keys in the group search change only the list shown.
  for (const text of ['w', 'wo', 'wor']) {
    const box = page.$('setupGroupSearch');
    box.value = text;
    box.dispatchEvent(new w.Event('input', { bubbles: true }));
  }
  const late = w.refreshSetupImpactPreview();
  w.refreshSetupImpactPreview();
  await page.settle();
  assert.equal(estimates(), 1);
  held.resolve({ candidate_count: 5, new_count: 5 });
  await page.settle();
  // The asks made while it was on its way get one estimate more, made after it.
  assert.equal(estimates(), 2);
  held.resolve({ candidate_count: 7, new_count: 2, changed_count: 1 }, 1);
  assert.deepEqual(plain(await late), { candidate_count: 7, new_count: 2, changed_count: 1 });
  await page.settle();
  assert.equal(page.text('setupImpactFiles'), '7');
  assert.equal(page.text('setupImpactFeedback'), '3');
  assert.equal(estimates(), 2);
  // With none on its way, the next ask starts one at once.
  w.refreshSetupImpactPreview();
  assert.equal(estimates(), 3);
  held.resolve({}, 2);
  await page.finish();
});

test('opening automatically once per user, and the dismissal key', async (t) => {
  const empty = { files: {}, groups: {} };
  const cases = [
    // name, cfg, state, storage, opens
    ['a fresh user', {}, empty, {}, 'setup'],
    ['no token', { auth_token: null }, empty, {}, ''],
    ['a blank user id', { user_id: '   ' }, empty, {}, ''],
    ['dismissed before', {}, empty, { [`setupUtilityDismissed:${USER}`]: '1' }, ''],
    ['dismissed for someone else', {}, empty, { 'setupUtilityDismissed:usr_other': '1' }, 'setup'],
    ['a stored "0"', {}, empty, { [`setupUtilityDismissed:${USER}`]: '0' }, 'setup'],
    ['tracked files', {}, { files: { '/home/u/Velmora/a.md': { size: 1 } }, groups: {} }, {}, ''],
    ['mapped groups', {}, { files: {}, groups: { g1: '/home/u/Velmora' } }, {}, ''],
  ];
  for (const [name, cfg, state, storage, opens] of cases) {
    await t.test(name, async () => {
      const page = await loadSetupPage({ cfg, state, storage, autoOpen: true });
      assert.equal(page.isOpen(), opens === 'setup');
      if (opens) {
        assert.equal(page.modal().getAttribute('data-auto'), '1');
        assert.equal(page.status(), 'Choose how you want to set up folders.');
        // Seeded from the roots.
        assert.deepEqual(plain(page.window.SETUP_SOURCES), ['/home/u/Velmora', '/home/u/Work']);
        assert.deepEqual(page.metrics().filter((m) => m.event === 'setup_utility_opened').map((m) => m.payload),
          [{ auto: true, mode: 'track_roots' }]);
      }
      page.assertNoErrors();
      await page.finish();
    });
  }

  await t.test('once per user while the page lives', async () => {
    const page = await loadSetupPage({ autoOpen: true });
    const w = page.window;
    assert.equal(page.isOpen(), true);
    assert.equal(w.SETUP_AUTO_PROMPTED_FOR, USER);
    w.closeSetupUtility({ dismissAuto: false });
    assert.equal(w.localStorage.getItem(`setupUtilityDismissed:${USER}`), null);
    assert.equal(w.maybeAutoOpenSetupUtility(), '');
    assert.equal(page.isOpen(), false);
    // Another user signs in on the same page.
    w.CFG = { ...plain(w.CFG), user_id: 'usr_next' };
    assert.equal(w.maybeAutoOpenSetupUtility(), 'setup');
    await page.finish();
  });

  await t.test('the Get Started dialog opens instead when it is due', async () => {
    const page = await loadSetupPage({ autoOpen: true, featureScript: 'GET_STARTED_DUE = true;' });
    assert.equal(page.isOpen(), false);
    assert.deepEqual(page.hooks('showGetStartedModal'), [{ name: 'showGetStartedModal', args: [{ auto: true }] }]);
    assert.equal(page.window.SETUP_AUTO_PROMPTED_FOR, USER);
    await page.finish();
  });

  await t.test('closing remembers the dismissal only for an automatic opening', async () => {
    const page = await loadSetupPage({ autoOpen: true });
    const w = page.window;
    const key = `setupUtilityDismissed:${USER}`;
    assert.equal(page.isOpen(), true);
    page.click('closeSetup');
    assert.equal(page.isOpen(), false);
    assert.equal(w.localStorage.getItem(key), '1');
    assert.equal(page.modal().getAttribute('data-auto'), '0');

    w.localStorage.removeItem(key);
    w.openSetupUtility({ auto: false, seedFromRoots: true });
    page.click('closeSetup');
    assert.equal(w.localStorage.getItem(key), null);

    // The backdrop closes as Close does.
    w.openSetupUtility({ auto: true, seedFromRoots: true });
    page.modal().dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
    assert.equal(page.isOpen(), false);
    assert.equal(w.localStorage.getItem(key), '1');

    w.localStorage.removeItem(key);
    w.openSetupUtility({ auto: true });
    w.closeSetupUtility({ dismissAuto: false });
    assert.equal(w.localStorage.getItem(key), null);
    w.openSetupUtility({ auto: false });
    w.closeSetupUtility({ dismissAuto: true });
    assert.equal(w.localStorage.getItem(key), '1');
    // Closing resets the way and the step for the next opening; the folders stay.
    assert.equal(page.modal().getAttribute('data-mode-selected'), '0');
    assert.equal(page.modal().getAttribute('data-step'), '1');
    assert.deepEqual(plain(w.SETUP_SOURCES), ['/home/u/Velmora', '/home/u/Work']);
    await page.finish();
  });

  await t.test('a user id of blanks keys the dismissal as "anonymous"; storage failures are ignored', async () => {
    const page = await loadSetupPage({ storageFails: true, autoOpen: true });
    const w = page.window;
    assert.equal(page.isOpen(), true);
    assert.equal(w.isSetupUtilityDismissed(), false);
    w.setSetupUtilityDismissed(true);
    page.click('closeSetup');
    assert.equal(page.isOpen(), false);
    page.assertNoErrors();
    await page.finish();
    const other = await loadSetupPage({ cfg: { auth_token: null, user_id: '  ' }, autoOpen: true });
    other.window.setSetupUtilityDismissed(true);
    assert.equal(other.window.localStorage.getItem('setupUtilityDismissed:anonymous'), '1');
    assert.equal(other.window.isSetupUtilityDismissed(), true);
    await other.finish();
  });
});

test('the folder pickers and their typed fallbacks', async () => {
  const page = await loadSetupPage({ state: { files: { x: {} }, groups: {} } });
  const w = page.window;
  const answers = [];
  w.prompt = (question) => {
    answers.push(question);
    return w.NEXT_PROMPT;
  };
  const cases = [
    [['/a/', '/b'], ['/a', '/b']],
    ['/one/', ['/one']],
    [null, []],
    [[], []],
  ];
  for (const [dialog, want] of cases) {
    page.bridge.dialogs.openAnswer = dialog;
    assert.deepEqual(plain(await w.pickSetupFolders()), want, JSON.stringify(dialog));
  }
  assert.deepEqual(answers, []);

  // The dialog fails: paste paths, one per line.
  const origDialogOpen = w.dialogOpen;
  w.dialogOpen = () => Promise.reject('portal gone');
  w.NEXT_PROMPT = ' /p/one/ \r\n\n/p/two\n  \n/p/one';
  assert.deepEqual(plain(await w.pickSetupFolders()), ['/p/one', '/p/two']);
  assert.equal(answers.at(-1), 'Paste one or more folder paths (one per line):');
  assert.match(page.logText(), /\[warn\] setup folder selection failed: portal gone/);
  w.NEXT_PROMPT = null;
  assert.deepEqual(plain(await w.pickSetupFolders()), []);

  // One root: the dialog's answer, or a typed path when it fails or gives nothing.
  w.NEXT_PROMPT = '  /typed/root  ';
  assert.equal(await w.pickRootPath(), '/typed/root');
  assert.equal(answers.at(-1), 'Paste a folder path to use as a root:');
  assert.match(page.logText(), /\[warn\] choose folder failed: portal gone/);
  w.dialogOpen = origDialogOpen;
  page.bridge.dialogs.openAnswer = '/picked';
  assert.equal(await w.pickRootPath(), '/picked');
  assert.deepEqual(plain(page.bridge.dialogs.open.at(-1)), { directory: true, multiple: false });
  page.bridge.dialogs.openAnswer = null;
  w.NEXT_PROMPT = '   ';
  assert.equal(await w.pickRootPath(), null);
  await page.finish();
});

test('Change Root and Add Root take the picked folder', async () => {
  const page = await loadSetupPage({ state: { files: { x: {} }, groups: {} } });
  const w = page.window;
  const saves = () => page.bridge.callsOf('save_settings').map((c) => [c.args.cfg.root_path, c.args.cfg.root_paths]);
  const before = saves().length;

  page.bridge.dialogs.openAnswer = '/srv/new-root';
  assert.equal(await w.changeRootFromPicker(), true);
  assert.equal(page.$('root').value, '/srv/new-root');
  assert.deepEqual(saves().slice(before).at(-1), ['/srv/new-root', ['/srv/new-root', '/home/u/Velmora', '/home/u/Work']]);
  assert.equal(page.bridge.lastCall('list_dir').args.rootPath, '/srv/new-root');

  page.bridge.dialogs.openAnswer = ['/srv/extra/'];
  assert.equal(await w.addRootFromPicker(), true);
  assert.deepEqual(plain(w.ROOT_PATHS), ['/srv/new-root', '/home/u/Velmora', '/home/u/Work', '/srv/extra']);
  assert.deepEqual(saves().at(-1), ['/srv/new-root', ['/srv/new-root', '/home/u/Velmora', '/home/u/Work', '/srv/extra']]);
  assert.deepEqual([...page.$('root-list').querySelectorAll('.root-path')].map((e) => e.textContent),
    ['/srv/new-root', '/home/u/Velmora', '/home/u/Work', '/srv/extra']);

  // Nothing picked and nothing typed: nothing changes.
  const count = saves().length;
  page.bridge.dialogs.openAnswer = null;
  w.prompt = () => null;
  assert.equal(await w.addRootFromPicker(), false);
  assert.equal(page.$('toast').textContent, 'Folder selection cancelled');
  assert.equal(await w.changeRootFromPicker(), false);
  assert.equal(saves().length, count);
  assert.equal(page.$('root').value, '/srv/new-root');
  await page.finish();
});

test('the Settings button and the file browser\'s empty state open the setup seeded from the roots', async () => {
  const page = await loadSetupPage();
  const w = page.window;
  assert.equal(page.isOpen(), false);
  page.click('openSetupUtility');
  await page.settle();
  assert.equal(page.isOpen(), true);
  assert.equal(page.modal().getAttribute('data-auto'), '0');
  assert.deepEqual(plain(w.SETUP_SOURCES), ['/home/u/Velmora', '/home/u/Work']);
  assert.deepEqual(page.metrics().filter((m) => m.event === 'setup_utility_opened').map((m) => m.payload), [{ auto: false, mode: 'track_roots' }]);
  page.click('closeSetup');
  assert.equal(page.isOpen(), false);

  // The empty root view of the file browser (nothing listed, nothing tracked).
  await w.refreshBrowser('');
  await page.settle();
  const open = [...page.$('browser').querySelectorAll('button')].find((b) => b.textContent === 'Open Velmora Setup');
  assert.ok(open, page.$('browser').textContent);
  open.click();
  await page.settle();
  assert.equal(page.isOpen(), true);
  assert.equal(page.modal().getAttribute('data-auto'), '0');
  await page.finish();
});
