'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const CLEAN = {
  local_reset: true, remote_requested: false, remote_cleanup_attempted: false, account_deleted: false,
  documents_deleted: 0, groups_deleted: 0, memberships_removed: 0, group_meta_files_removed: 0, warnings: [], errors: [],
};

// A signed-in page whose second settings load (after the reset) has no token.
async function openPage(options = {}) {
  const page = await loadWithSettings((n) => settingsRecord(n === 1 ? SIGNED_IN : {}), options);
  page.click('openResetDataModal');
  return page;
}

const modal = (page) => page.$('resetDataModal');
const boxes = (page) => ['resetDeleteRemoteData', 'resetDeleteOwnDocuments', 'resetDeleteAccount']
  .map((id) => `${page.$(id).checked ? 'x' : '-'}${page.$(id).disabled ? 'D' : ''}`).join(' ');
function toggle(page, id) {
  const box = page.$(id);
  box.checked = !box.checked;
  box.dispatchEvent(new page.window.Event('change', { bubbles: true }));
}

test('the dialog opens with all boxes unticked, own documents locked, the focus in the field', async () => {
  const page = await openPage();
  page.$('resetConfirmText').value = 'old';
  page.click('closeResetDataModal');
  toggle(page, 'resetDeleteRemoteData');
  page.click('openResetDataModal');
  assert.ok(modal(page).classList.contains('show'));
  assert.equal(boxes(page), '- -D -');
  assert.equal(page.$('resetConfirmText').value, '');
  assert.equal(page.document.activeElement, page.$('resetConfirmText'));
  assert.equal(page.$('resetDataModalResult').hidden, true);
  assert.equal(page.$('resetConfirmText').placeholder, 'DELETE');
  assert.equal(page.$('confirmResetData').textContent, 'Delete all data');
  page.close();
});

test('the option rule', async () => {
  const page = await openPage();
  toggle(page, 'resetDeleteRemoteData');
  assert.equal(boxes(page), 'x x -', 'remote ticks own documents');
  toggle(page, 'resetDeleteOwnDocuments');
  assert.equal(boxes(page), 'x - -', 'unticking own documents by hand stands');
  toggle(page, 'resetDeleteAccount');
  assert.equal(boxes(page), 'xD - x', 'account locks remote and does not tick own documents');
  toggle(page, 'resetDeleteAccount');
  assert.equal(boxes(page), 'x x -', 'the next change of remote or account ticks it again');
  toggle(page, 'resetDeleteRemoteData');
  assert.equal(boxes(page), '- -D -');
  page.close();
});

// Confirmation words: [typed, accepted].
const WORDS = [['DELETE', true], ['delete', true], ['  Delete  ', true], ['DELETES', false], ['', false], ['DEL ETE', false]];

test('the typed word', async (t) => {
  for (const [typed, accepted] of WORDS) {
    await t.test(JSON.stringify(typed), async () => {
      const page = await openPage({ answers: { reset_user_data: CLEAN } });
      page.$('resetConfirmText').value = typed;
      page.key('resetConfirmText', 'Enter');
      await page.settle(20);
      assert.equal(page.bridge.dialogs.confirm.length, accepted ? 1 : 0);
      assert.equal(page.bridge.callsOf('reset_user_data').length, accepted ? 1 : 0);
      if (!accepted) assert.equal(page.$('resetDataModalStatus').textContent, 'Type DELETE to confirm.');
      page.close();
    });
  }
});

// Choices and what is asked and sent: [ticks, question, opts].
const CHOICES = [
  [[], 'Delete all local Velmora Desktop data and reset this app?', { delete_remote_data: false, delete_own_documents: false, delete_account: false }],
  [['resetDeleteRemoteData'], 'Delete all local Velmora data and also remove tracked backend data?', { delete_remote_data: true, delete_own_documents: true, delete_account: false }],
  [['resetDeleteRemoteData', 'resetDeleteOwnDocuments'], 'Delete all local Velmora data and also remove tracked backend data?', { delete_remote_data: true, delete_own_documents: false, delete_account: false }],
  [['resetDeleteRemoteData', 'resetDeleteAccount'], 'Delete all local Velmora data and delete your account on the backend? You will need to sign up again.', { delete_remote_data: true, delete_own_documents: true, delete_account: true }],
  // Unticked remote box, then account: remote is ticked and sent true.
  [['resetDeleteAccount'], 'Delete all local Velmora data and delete your account on the backend? You will need to sign up again.', { delete_remote_data: true, delete_own_documents: false, delete_account: true }],
];

test('the question asked and the options sent', async (t) => {
  for (const [ticks, question, opts] of CHOICES) {
    await t.test(ticks.join('+') || 'local only', async () => {
      const page = await openPage({ answers: { reset_user_data: CLEAN } });
      for (const id of ticks) toggle(page, id);
      page.$('resetConfirmText').value = 'DELETE';
      page.click('confirmResetData');
      await page.settle(20);
      assert.deepEqual(page.bridge.dialogs.confirm.map((c) => c.text), [question]);
      assert.deepEqual(page.bridge.lastCall('reset_user_data').args, { opts });
      page.close();
    });
  }
});

test('a negative answer calls nothing and leaves the dialog as it was', async () => {
  const page = await openPage();
  page.bridge.dialogs.confirmAnswer = false;
  toggle(page, 'resetDeleteRemoteData');
  page.$('resetConfirmText').value = 'delete';
  page.click('confirmResetData');
  await page.settle(10);
  assert.equal(page.bridge.callsOf('reset_user_data').length, 0);
  assert.ok(modal(page).classList.contains('show'));
  assert.equal(boxes(page), 'x x -');
  assert.equal(page.$('confirmResetData').disabled, false);
  assert.equal(page.window.CFG.auth_token, 'tok-123');
  page.close();
});

test('busy while running: buttons disabled, the backdrop inert, a second press ignored', async () => {
  const page = await openPage();
  const held = page.bridge.hold('reset_user_data');
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle();
  assert.equal(page.$('resetDataModalStatus').textContent, 'Deleting data...');
  assert.equal(page.$('resetDataStatus').textContent, 'Running data reset...');
  for (const id of ['closeResetDataModal', 'cancelResetData', 'confirmResetData']) assert.equal(page.$(id).disabled, true, id);
  page.click('resetDataModal');
  assert.ok(modal(page).classList.contains('show'));
  page.window.runResetDataWorkflow();
  await page.settle();
  assert.equal(held.count, 1);
  held.resolve(CLEAN);
  await page.settle(20);
  for (const id of ['closeResetDataModal', 'cancelResetData', 'confirmResetData']) assert.equal(page.$(id).disabled, false, id);
  page.close();
});

test('the remote clean-up shows its progress in the dialog while it runs', async () => {
  const page = await openPage();
  const held = page.bridge.hold('reset_user_data');
  toggle(page, 'resetDeleteRemoteData');
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle();
  const status = () => page.$('resetDataModalStatus').textContent;
  assert.equal(status(), 'Deleting data...');
  // [payload, shown]: a payload that is not progress leaves the last text.
  const steps = [
    [{ step: 'documents', done: 0, total: 120 }, 'Deleting documents: 0 of 120'],
    [{ step: 'documents', done: 40, total: 120 }, 'Deleting documents: 40 of 120'],
    [{ step: 'elsewhere', done: 1, total: 2 }, 'Deleting documents: 40 of 120'],
    [{ step: 'documents', done: 'x', total: 120 }, 'Deleting documents: 40 of 120'],
    ['<b>40</b>', 'Deleting documents: 40 of 120'],
    [{ step: 'groups', done: 3, total: 10 }, 'Leaving groups: 3 of 10'],
  ];
  for (const [payload, shown] of steps) {
    page.bridge.emit('reset-progress', payload);
    assert.equal(status(), shown, JSON.stringify(payload));
  }
  assert.equal(page.$('resetDataModalStatus').children.length, 0, 'set as text');
  held.resolve(CLEAN);
  await page.settle(20);
  page.bridge.emit('reset-progress', { step: 'documents', done: 1, total: 2 });
  assert.notEqual(status(), 'Deleting documents: 1 of 2', 'a late event after the reset changes nothing');
  page.close();
});

test('success: the outcome lines, the page cleared and reloaded to the sign-in overlay', async () => {
  const seen = [];
  const page = await openPage({
    answers: { reset_user_data: { ...CLEAN, account_deleted: true } },
    before(window) { window.__seen = (n) => seen.push(n); },
    featureScript: ['resetOnboardingState', 'stopSetupSyncMonitor', 'stopMetricsUploadTimer', 'stopNotificationsPoll', 'stopFeedbackPoll',
      'clearPendingNotificationBundle', 'refreshPendingDeletes', 'refreshPendingGroupDeletes', 'updateOnboardingFocusState']
      .map((h) => `function ${h}() { window.__seen('${h}'); }`).join('\n') +
      '\nvar LAST_SYNC_TS = 99; var SYNC_DESIRED = true; var METRIC_ISSUE_LAST = {k: 1}; onDataReset(function () { window.__seen("registered"); });',
    storage: { navPinned: '1', 'onboardingState:usr_1': '{}' },
  });
  page.window.replaceState(page.window.JSON.parse('{"files": {"/a": {}}, "groups": {"g": "/a"}}'));
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(30);
  assert.equal(page.$('resetDataStatus').textContent, 'Account deleted and app reset.');
  assert.equal(page.$('toast').textContent, 'Account deleted and app reset.');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'ok');
  assert.equal(modal(page).classList.contains('show'), false, 'closed without errors');
  assert.equal(page.window.localStorage.length, 0);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.STATE)), { files: {}, groups: {}, tasks: {} });
  assert.equal(page.window.LAST_SYNC_TS, 0);
  assert.equal(page.window.SYNC_DESIRED, false);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.METRIC_ISSUE_LAST)), {});
  for (const h of ['resetOnboardingState', 'stopSetupSyncMonitor', 'stopMetricsUploadTimer', 'stopNotificationsPoll', 'stopFeedbackPoll',
    'clearPendingNotificationBundle', 'registered', 'updateOnboardingFocusState', 'refreshPendingDeletes', 'refreshPendingGroupDeletes']) {
    assert.ok(seen.includes(h), h);
  }
  assert.ok(seen.lastIndexOf('refreshPendingDeletes') > seen.indexOf('registered'), 'the pending lists are refreshed after the reset');
  assert.equal(page.bridge.callsOf('load_settings').length, 2);
  assert.ok(page.document.body.classList.contains('login-visible'));
  assert.equal(page.$('accountMenuLabel').textContent, 'Sign in');
  page.close();
});

test('a clean-up step that throws is logged with its stack and counted as a page issue; the reset goes on', async () => {
  const page = await openPage({
    answers: { reset_user_data: CLEAN },
    featureScript: 'function stopFeedbackPoll() { throw new Error("poll timer gone"); }' +
      ' var ISSUES = []; function recordIssueOnce(name, payload, key) { ISSUES.push({ name: name, message: payload.message, key: key }); return true; }',
  });
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(30);
  assert.equal(page.$('resetDataStatus').textContent, 'Data deleted and app reset.');
  assert.match(page.logText(), /\[reset\] stopFeedbackPoll: Error: poll timer gone\n\s+at stopFeedbackPoll/);
  const issues = JSON.parse(JSON.stringify(page.window.ISSUES)).filter((i) => i.key.startsWith('ui-error:[reset] stopFeedbackPoll'));
  assert.deepEqual(issues, [{ name: 'ui_error', message: 'poll timer gone', key: 'ui-error:[reset] stopFeedbackPoll: poll timer gone' }]);
  page.close();
});

test('the reset sets the file view and the setup back with everything else', async () => {
  const page = await loadWithSettings((n) => settingsRecord(n === 1 ? { ...SIGNED_IN, root_paths: ['/home/u/Velmora', '/home/u/Extra'] } : {}), {
    answers: { reset_user_data: CLEAN },
    // The automatic setup opening is dismissed for this user; the toggles are on.
    storage: { showIneligibleFiles: '1', hideEmptyFolders: '1', 'setupUtilityDismissed:usr_1': '1' },
  });
  const w = page.window;
  assert.equal(w.SHOW_INELIGIBLE, true);
  assert.equal(w.HIDE_EMPTY_FOLDERS, true);
  // A folder was in view when All Roots was entered; the look-ahead answered a folder.
  w.currentFolder = 'Projects';
  page.click('viewAllRoots');
  await page.settle();
  assert.equal(w.LAST_FOLDER_BEFORE_ALL, 'Projects');
  w.FOLDER_CONTENT_CACHE.set('/home/u/Velmora::Projects', true);
  // The setup was opened, a folder added and assigned, a group offered, a fresh location set.
  w.openSetupUtility({ auto: false, seedFromRoots: true });
  await page.settle();
  w.mergeSetupGroups([{ group_id: 'g1', name: 'Team' }]);
  w.assignFolderToGroup('/home/u/Velmora', { group_id: 'g1', name: 'Team' });
  w.setSetupFreshRootPath('/home/u/Velmora/Velmora');
  w.closeSetupUtility();
  assert.deepEqual([...w.SETUP_SOURCES], ['/home/u/Velmora', '/home/u/Extra']);
  assert.equal(Object.keys(w.SETUP_FOLDER_ASSIGNMENTS).length, 1);

  page.click('openResetDataModal');
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(30);
  assert.equal(page.$('resetDataStatus').textContent, 'Data deleted and app reset.');
  const rows = [
    ['SHOW_INELIGIBLE', w.SHOW_INELIGIBLE, false],
    ['HIDE_EMPTY_FOLDERS', w.HIDE_EMPTY_FOLDERS, false],
    ['the look-ahead answer', w.FOLDER_CONTENT_CACHE.has('/home/u/Velmora::Projects'), false],
    ['LAST_FOLDER_BEFORE_ALL', w.LAST_FOLDER_BEFORE_ALL, ''],
    ['ROOT_PATHS', JSON.stringify(w.ROOT_PATHS), JSON.stringify(['/home/u/Velmora'])],
    ['SETUP_SOURCES', w.SETUP_SOURCES.length, 0],
    ['SETUP_FOLDER_ASSIGNMENTS', Object.keys(w.SETUP_FOLDER_ASSIGNMENTS).length, 0],
    ['SETUP_GROUPS', w.SETUP_GROUPS.length, 0],
    ['SETUP_FRESH_ROOT', w.SETUP_FRESH_ROOT, ''],
    ['toggleEligibleFiles', page.$('toggleEligibleFiles').textContent, 'Eligible Only'],
    ['toggleEmptyFolders', page.$('toggleEmptyFolders').textContent, 'All Folders'],
  ];
  for (const [what, got, want] of rows) assert.equal(got, want, what);
  // Back in the Root view, the top of the root is shown, not the folder remembered before.
  page.click('viewRoot');
  await page.settle();
  assert.equal(w.currentFolder, '');
  page.close();
});

test('after the reset no document of the old account stays on screen: both panes read as at a first start', async () => {
  const page = await loadWithSettings((n) => settingsRecord(n === 1 ? SIGNED_IN : {}), {
    answers: {
      reset_user_data: CLEAN,
      get_document_meta: { document_id: 'doc_1', title: 'Old plan', doc_type: 'markdown', content: '# Old plan\nSecret text', is_published: true },
      get_document_feedback: { feedback: [] },
    },
  });
  await page.window.showFeedbackForDocId('doc_1');
  assert.match(page.$('preview').textContent, /Secret text/);
  assert.ok(page.$('publishDocToggle'));
  page.click('openResetDataModal');
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(30);
  assert.equal(page.$('resetDataStatus').textContent, 'Data deleted and app reset.');
  const rows = [
    ['details', page.$('docMeta').textContent, 'Select a file to see details.'],
    ['preview', page.$('preview').querySelector('.empty-title')?.textContent, 'Select a file to preview.'],
    ['preview text', page.$('preview').textContent, 'Select a file to preview.'],
    ['publish switch', page.$('publishToggle').textContent, ''],
    ['feedback', page.$('feedback-list').textContent, 'Select a file to view feedback.'],
  ];
  for (const [what, got, want] of rows) assert.equal(got, want, what);
  page.close();
});

test('warnings close the dialog after listing them; errors keep it open', async (t) => {
  await t.test('two warnings', async () => {
    const page = await openPage({ answers: { reset_user_data: { ...CLEAN, warnings: ['first <b>w</b>', 'second'] } } });
    page.$('resetConfirmText').value = 'DELETE';
    page.click('confirmResetData');
    await page.settle(30);
    assert.equal(page.$('resetDataModalStatus').textContent, 'Reset completed with warnings.');
    assert.equal(page.$('resetDataStatus').textContent, 'Reset completed with warnings.');
    assert.equal(page.$('toast').getAttribute('data-variant'), 'idle');
    assert.match(page.$('resetDataModalResult').textContent, /\nWarnings:\n1\. first <b>w<\/b>\n2\. second$/);
    assert.equal(page.$('resetDataModalResult').children.length, 0);
    assert.equal(modal(page).classList.contains('show'), false);
    page.close();
  });
  await t.test('one error', async () => {
    const page = await openPage({ answers: { reset_user_data: { ...CLEAN, local_reset: false, errors: ['Failed to write fresh desktop config: No space left on device (os error 28)'] } } });
    page.$('resetConfirmText').value = 'DELETE';
    page.click('confirmResetData');
    await page.settle(30);
    assert.equal(page.$('resetDataModalStatus').textContent, 'Reset completed with errors. Review details below.');
    assert.equal(page.$('resetDataStatus').textContent, 'Reset completed with errors. Review details in the modal.');
    assert.equal(page.$('toast').textContent, 'Reset completed with errors.');
    assert.ok(modal(page).classList.contains('show'));
    assert.equal(page.$('resetDataModalResult').hidden, false);
    page.close();
  });
});

test('formatResetResultDetails', async () => {
  const page = await openPage();
  const f = page.window.formatResetResultDetails;
  assert.equal(f({ ...CLEAN, remote_requested: true, documents_deleted: 3, groups_deleted: 1, memberships_removed: 2, group_meta_files_removed: 4, warnings: ['w1'], errors: ['e1', 'e2'] }), [
    'local_reset=true', 'remote_requested=true', 'remote_cleanup_attempted=false', 'account_deleted=false',
    'documents_deleted=3', 'groups_deleted=1', 'memberships_removed=2', 'group_meta_files_removed=4',
    '', 'Warnings:', '1. w1', '', 'Errors:', '1. e1', '2. e2',
  ].join('\n'));
  assert.equal(f({ warnings: 'not a list' }), [
    'local_reset=false', 'remote_requested=false', 'remote_cleanup_attempted=false', 'account_deleted=false',
    'documents_deleted=0', 'groups_deleted=0', 'memberships_removed=0', 'group_meta_files_removed=0',
  ].join('\n'));
  page.close();
});

test('a failed command shows the error and leaves the page state untouched', async () => {
  const page = await openPage();
  page.bridge.fail('reset_user_data', 'reset_user_data is not available yet');
  page.window.replaceState(page.window.JSON.parse('{"files": {"/a": {}}, "groups": {}}'));
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(20);
  assert.equal(page.$('resetDataModalStatus').textContent, 'Reset failed: reset_user_data is not available yet');
  assert.equal(page.$('resetDataModalResult').textContent, 'reset_user_data is not available yet');
  assert.equal(page.$('resetDataStatus').textContent, 'Reset failed: reset_user_data is not available yet');
  assert.equal(page.$('toast').textContent, 'Reset failed.');
  assert.ok(modal(page).classList.contains('show'));
  assert.deepEqual(Object.keys(page.window.STATE.files), ['/a']);
  assert.equal(page.window.CFG.auth_token, 'tok-123');
  assert.equal(page.bridge.callsOf('load_settings').length, 1);
  assert.equal(page.$('confirmResetData').disabled, false);
  page.close();
});

test('Close, Cancel and the backdrop close the dialog; a click inside does not', async (t) => {
  for (const [name, act] of [['Close', (p) => p.click('closeResetDataModal')], ['Cancel', (p) => p.click('cancelResetData')],
    ['backdrop', (p) => p.click('resetDataModal')]]) {
    await t.test(name, async () => {
      const page = await openPage();
      page.click('resetDataModalStatus');
      assert.ok(modal(page).classList.contains('show'));
      act(page);
      assert.equal(modal(page).classList.contains('show'), false);
      page.close();
    });
  }
});
