'use strict';
// The operations on the file browser's list: note names, New Note and New Folder, Add
// Files and drops, Import, Rename, Delete with its confirmations, the context menus, the
// sync pass after a change, and the import's folder name agreeing with the back end's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage } = require('./support/page');
const { serveTree } = require('./support/file-tree');

const SETTINGS = { root_path: '/r', root_paths: ['/r'], auth_token: 'tok', user_id: 'u1', base_url: 'https://api.example/api/' };
function tree() {
  return {
    '/r': {
      'Team [g-12]': { 'Plan_ Q3_Q4.md': 3, 'Inner': {} },
      'Mapped': { 'm.md': 1 },
      'loose': {},
      'top.md': 2,
    },
  };
}

async function opsPage(options = {}) {
  const t = options.tree || tree();
  const page = await loadPage({
    ...options,
    featureScript: options.featureScript,
    before(window, p) {
      p.bridge.answer('load_settings', options.settings || SETTINGS);
      p.bridge.answer('get_state', options.state || { files: {}, groups: { g9: '/r/Mapped' } });
      serveTree(p.bridge, t, () => window.CFG.root_path);
    },
  });
  await page.window.PAGE_STARTED;
  await page.settle();
  page.toastText = () => page.$('toast').textContent;
  page.rowFor = (rel) => [...page.document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === rel);
  return page;
}

const decode = (b64) => Buffer.from(b64, 'base64').toString('utf8');

test('file and note names', async (t) => {
  const page = await opsPage();
  const w = page.window;
  await t.test('sanitizeFileName', () => {
    for (const [input, out] of [
      ['Plan: Q3/Q4', 'Plan_ Q3_Q4'], ['  a \u00a0 b  ', 'a b'], ['a\t\tb', 'a__b'], ['<>:"/\\|?*', '_________'], ['x\u0001y', 'x_y'],
      ['x'.repeat(119) + ' yz', 'x'.repeat(119)], ['README.MD', 'README.MD'],
    ]) assert.equal(w.sanitizeFileName(input), out, JSON.stringify(input));
  });
  await t.test('ensureUniqueName against the folder listing', async () => {
    for (const [folder, name, out] of [
      ['Team [g-12]', 'Plan_ Q3_Q4.md', 'Plan_ Q3_Q4 (2).md'], ['Team [g-12]', 'plan_ q3_q4.MD', 'plan_ q3_q4 (2).MD'],
      ['Team [g-12]', 'inner', 'inner (2)'], ['Team [g-12]', 'new.md', 'new.md'], ['', '.hidden', '.hidden'],
    ]) assert.equal(await w.ensureUniqueName(folder, name), out, name);
    page.bridge.fail('list_dir', 'boom');
    assert.equal(await w.ensureUniqueName('x', 'a.md'), 'a.md');
    assert.match(page.logText(), /\[save-local\] list_dir failed: boom/);
  });
  await t.test('defaultNoteTitle is the UTC time', () => {
    page.clock.now = Date.UTC(2024, 2, 5, 14, 7, 59);
    assert.equal(w.defaultNoteTitle(), 'Note 2024-03-05 14-07');
  });
  await t.test('encodeBase64 sends UTF-8', () => {
    assert.equal(decode(w.encodeBase64('Grüße 日本 😀')), 'Grüße 日本 😀');
    assert.equal(w.encodeBase64(''), '');
  });
  page.close();
});

// The table of folder names the back end's tests read too. The back end names the folder of
// a new group by its own rule (each character that is not a letter or digit of any script,
// a blank, "-", "[", "]" or "_" becomes its own "_"; trimmed; "Group" when empty); the model
// below is that rule, checked against the table first. The import sends the back end the
// base it made and then names the destination itself: the back end, given that base, must
// come to the same folder for every name.
function backEndFolderName(name, gid) {
  let out = '';
  for (const ch of String(name)) out += /^[\p{L}\p{N} \-\[\]_]$/u.test(ch) ? ch : '_';
  out = out.replace(/^ +| +$/g, '');
  return (out || 'Group') + ' [' + gid + ']';
}

test('the import names the folder the back end makes of the base it sends', async (t) => {
  const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'unit', 'app', 'files', 'group_folder_names.json'), 'utf8'));
  assert.ok(table.rows.length > 0);
  const page = await opsPage();
  for (const row of table.rows) {
    await t.test(JSON.stringify(row.name), () => {
      assert.equal(backEndFolderName(row.name, row.group_id), row.folder, 'the model is the back end\'s rule');
      const base = page.window.importGroupFolderBase(row.name);
      assert.equal(page.window.safeGroupFolderName(base, row.group_id), backEndFolderName(base, row.group_id));
    });
  }
  page.close();
});

test('New Note: group-folder test, names, content, sync after it', async (t) => {
  const page = await opsPage();
  const w = page.window;
  page.bridge.fail('sync_once', 'sync_once is not available yet');
  await t.test('at the top of the root it is refused, whatever opened the dialog', async () => {
    w.openNewNoteModal('Team [g-12]');
    page.$('newNoteTitle').value = 'x';
    await w.createNewNoteFromModal();
    assert.equal(page.$('newNoteStatus').textContent, 'Open a group folder first.');
    assert.equal(page.toastText(), 'Open a group folder first.');
    assert.equal(page.bridge.callsOf('write_file').length, 0);
  });
  await t.test('a second note of the same title gets a unique name', async () => {
    await w.refreshBrowser('Team [g-12]');
    w.openNewNoteModal(w.currentFolder);
    assert.ok(page.$('newNoteModal').classList.contains('show'));
    page.$('newNoteTitle').value = '  Plan: Q3/Q4 ';
    page.$('newNoteContent').value = '  Grüße\n';
    page.click('createNewNote');
    await page.settle();
    const call = page.bridge.lastCall('write_file');
    assert.equal(call.args.relPath, 'Team [g-12]/Plan_ Q3_Q4 (2).md');
    assert.equal(call.args.rel_path, call.args.relPath);
    assert.equal(decode(call.args.dataBase64), '  Grüße\n', 'the content goes as typed');
    assert.equal(page.toastText(), 'Note created');
    assert.equal(page.$('newNoteModal').classList.contains('show'), false);
  });
  await t.test('then one sync pass behind the non-interactive check; its failure is logged', () => {
    // The pre-sync check asks for the estimate and, not being interactive, shows no preview.
    const asked = page.bridge.calls.map((c) => c.name).filter((n) => n === 'estimate_sync' || n === 'sync_once');
    assert.deepEqual(asked.slice(-2), ['estimate_sync', 'sync_once']);
    assert.equal(page.$('firstSyncPreviewModal').classList.contains('show'), false);
    const sync = page.bridge.lastCall('sync_once');
    assert.equal(sync.args.apiBase, 'https://api.example/api');
    assert.equal(sync.args.rootPath, '/r');
    assert.deepEqual(sync.args.rootPaths, ['/r']);
    assert.equal(sync.args.generateFeedback, true);
    assert.match(page.logText(), /\[sync-after-note\] sync_once is not available yet/);
  });
  await t.test('names: README.MD stays, an empty title takes the time', async () => {
    for (const [title, rel] of [['README.MD', 'Team [g-12]/README.MD'], ['   ', 'Team [g-12]/Note 2024-03-05 14-07.md']]) {
      page.clock.now = Date.UTC(2024, 2, 5, 14, 7);
      w.openNewNoteModal(w.currentFolder);
      page.$('newNoteTitle').value = title;
      await w.createNewNoteFromModal();
      assert.equal(page.bridge.lastCall('write_file').args.relPath, rel);
    }
  });
  await t.test('a write failure keeps the dialog with the back end text', async () => {
    page.bridge.fail('write_file', 'Path outside root');
    w.openNewNoteModal(w.currentFolder);
    page.$('newNoteTitle').value = 'x';
    await w.createNewNoteFromModal();
    assert.equal(page.$('newNoteStatus').textContent, 'Failed: Path outside root');
    assert.equal(page.toastText(), 'Create note failed');
    assert.ok(page.$('newNoteModal').classList.contains('show'));
    assert.match(page.logText(), /\[new-note\] Path outside root/);
  });
  await t.test('the clipboard fills the content, a failing clipboard gives an empty text', async () => {
    page.bridge.clipboard.text = 'from the clipboard';
    await w.openNoteFromClipboard();
    assert.equal(page.$('newNoteContent').value, 'from the clipboard');
    page.$('newNoteContent').value = 'typed';
    w.navigator.clipboard.readText = () => Promise.reject(new Error('denied'));
    page.click('pasteNoteClipboard');
    await page.settle();
    assert.equal(page.$('newNoteContent').value, '');
    assert.match(page.logText(), /\[clipboard\] read failed: denied/);
  });
  page.assertNoErrors();
  page.close();
});

test('a cancelled pre-sync check starts no pass', async () => {
  const page = await opsPage({ featureScript: 'function confirmSyncStart() { return Promise.resolve(false); }' });
  await page.window.syncAfterChange('sync-after-add');
  assert.equal(page.bridge.callsOf('sync_once').length, 0);
  page.close();
});

test('New Folder: the folder and its group, and the failures', async (t) => {
  const page = await opsPage();
  const w = page.window;
  await t.test('an empty name', async () => {
    w.openNewFolderModal('');
    page.$('newFolderName').value = '   ';
    await w.createNewFolderFromModal();
    assert.equal(page.$('newFolderStatus').textContent, 'Enter a name');
    assert.equal(page.bridge.callsOf('create_folder').length, 0);
  });
  await t.test('success creates the group too and clears the look-ahead', async () => {
    page.bridge.answer('create_group_for_folder', 'g-77');
    w.FOLDER_CONTENT_CACHE.set('/r::loose', false);
    page.$('newFolderName').value = ' Reports ';
    page.key('newFolderName', 'Enter');
    await page.settle();
    assert.deepEqual(page.bridge.lastCall('create_folder').args, { name: 'Reports', parent: '' });
    assert.deepEqual(page.bridge.lastCall('create_group_for_folder').args, { name: 'Reports', parent: '' });
    assert.equal(page.toastText(), 'Folder created');
    assert.equal(w.FOLDER_CONTENT_CACHE.size, 0);
    assert.match(page.logText(), /\[new-folder modal\] parent='' name='Reports'\n\[new-folder modal\] created group g-77/);
    assert.equal(page.$('newFolderModal').classList.contains('show'), false);
  });
  await t.test('a failed group creation keeps the dialog and says so', async () => {
    page.bridge.fail('create_group_for_folder', 'Missing user_id');
    w.openNewFolderModal('loose');
    page.$('newFolderName').value = 'X';
    page.click('createNewFolder');
    await page.settle();
    assert.equal(page.$('newFolderStatus').textContent, 'Failed: Missing user_id');
    assert.equal(page.toastText(), 'Create folder failed: Missing user_id');
    assert.ok(page.$('newFolderModal').classList.contains('show'));
  });
  page.close();
});

test('Rename keeps a group folder\'s id', async (t) => {
  const page = await opsPage({ tree: { '/r': { 'Reports [g-12]': {}, 'Mapped': {}, 'f.md': 1 } } });
  const w = page.window;
  for (const [rel, isDir, proposed, answer, sent] of [
    ['Reports [g-12]', true, 'Reports', 'Budget', 'Budget [g-12]'],
    ['Reports [g-12]', true, 'Reports', ' Budget [g-12] ', 'Budget [g-12]'],
    ['Reports [g-12]', true, 'Reports', 'Budget [g-99]', 'Budget [g-99] [g-12]'],
    ['Mapped', true, 'Mapped', 'Other', 'Other [g9]'],
    ['f.md', false, 'f.md', ' g.md ', ' g.md '],
  ]) {
    await t.test(`${rel} -> ${answer}`, async () => {
      let asked;
      w.prompt = (text, value) => { asked = [text, value]; return answer; };
      await w.renameEntry(rel, isDir, '');
      assert.deepEqual(asked, ['New name', proposed]);
      const call = page.bridge.lastCall('rename_entry');
      assert.deepEqual(call.args, { rel_path: rel, relPath: rel, new_name: sent, newName: sent });
    });
  }
  await t.test('cancel, an empty answer and a failure', async () => {
    const before = page.bridge.callsOf('rename_entry').length;
    for (const answer of [null, '']) {
      w.prompt = () => answer;
      await w.renameEntry('f.md', false, '');
    }
    assert.equal(page.bridge.callsOf('rename_entry').length, before);
    w.prompt = () => 'Reports [g-12]';
    page.bridge.fail('rename_entry', 'An entry of that name already exists');
    await w.renameEntry('f.md', false, '');
    assert.equal(page.toastText(), 'Rename failed');
    assert.match(page.logText(), /\[rename\] An entry of that name already exists/);
  });
  await t.test('the button needs a selection', async () => {
    w.selected = { row: null, rel: null, isDir: false };
    page.click('renameSelected');
    assert.equal(page.toastText(), 'Select an item first');
  });
  page.close();
});

test('Delete asks the right question and acts only on yes', async (t) => {
  const page = await opsPage();
  const w = page.window;
  const overlay = () => page.document.querySelector('.confirm-overlay');
  await t.test('a group folder gets the page warning; No keeps it', async () => {
    const done = w.deleteEntry('Team [g-12]', true, 'delete-btn', false);
    await page.settle();
    assert.equal(overlay().querySelector('.confirm-text').textContent,
      'Deleting a group will delete its documents. Delete "Team"?');
    assert.deepEqual([...overlay().querySelectorAll('.confirm-actions button')].map((b) => b.textContent), ['No', 'Yes']);
    [...overlay().querySelectorAll('button')][0].click();
    assert.equal(await done, false);
    assert.equal(overlay(), null);
    assert.equal(page.bridge.callsOf('delete_entry').length, 0);
    assert.match(page.logText(), /\[delete-btn\] rel='Team \[g-12\]' isDir=true groupFolder=true/);
    assert.match(page.logText(), /\[delete-confirm\] result=false\n\[delete-btn\] confirm result=false/);
  });
  await t.test('a press beside the box answers no; Yes deletes and shows the top', async () => {
    let done = w.deleteEntry('Mapped', true, 'delete-ctx', true);
    await page.settle();
    overlay().dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
    assert.equal(await done, false);
    await w.refreshBrowser('Team [g-12]');
    done = w.deleteEntry('Team [g-12]/Inner', true, 'delete-ctx', true);
    await page.settle();
    assert.equal(overlay(), null, 'a plain folder inside a group is not a group folder');
    page.bridge.dialogs.confirmAnswer = true;
    await done;
    assert.equal(page.bridge.dialogs.confirm.at(-1).text, 'Delete Inner?');
    assert.deepEqual(page.bridge.lastCall('delete_entry').args, { rel_path: 'Team [g-12]/Inner', relPath: 'Team [g-12]/Inner' });
    assert.equal(page.toastText(), 'Deleted');
    assert.equal(w.currentFolder, '', 'after a folder the list shows the top');
  });
  await t.test('with the warning switched off a group folder goes without a question; files are still asked', async () => {
    w.localStorage.setItem('skipGroupDeleteConfirm', '1');
    const confirms = page.bridge.dialogs.confirm.length;
    await w.deleteEntry('Team [g-12]', true, 'delete-btn', false);
    assert.equal(page.bridge.dialogs.confirm.length, confirms);
    assert.match(page.logText(), /\[delete-confirm\] skipped \(user preference\)/);
    assert.equal(page.bridge.lastCall('delete_entry').args.relPath, 'Team [g-12]');
    page.bridge.dialogs.confirmAnswer = false;
    const before = page.bridge.callsOf('delete_entry').length;
    await w.deleteEntry('top.md', false, 'delete-btn', false);
    assert.equal(page.bridge.dialogs.confirm.at(-1).text, 'Delete top.md?');
    assert.equal(page.bridge.callsOf('delete_entry').length, before);
    assert.match(page.logText(), /\[delete-btn\] non-group confirm result=false/);
  });
  await t.test('a failure is reported', async () => {
    page.bridge.dialogs.confirmAnswer = true;
    page.bridge.fail('delete_entry', 'Refusing to delete the root');
    await w.deleteEntry('top.md', false, 'delete-btn', false);
    assert.equal(page.toastText(), 'Delete failed');
    assert.match(page.logText(), /\[delete\] Refusing to delete the root/);
  });
  page.close();
});

test('Import goes into the folder the group creation made', async (t) => {
  const page = await opsPage();
  const w = page.window;
  await t.test('signed out: no picker', async () => {
    w.CFG = { ...w.CFG, auth_token: '' };
    await w.importFolderIntoRoot();
    assert.equal(page.toastText(), 'Sign in to import folders.');
    assert.equal(page.bridge.dialogs.open.length, 0);
    w.CFG = { ...w.CFG, auth_token: 'tok' };
  });
  await t.test('the picked folder, the name asked, the destination', async () => {
    page.bridge.dialogs.openAnswer = ['/home/u/Q3 !!! Plan\u00a0x/'];
    page.bridge.answer('create_group_for_folder', 'g5');
    page.bridge.answer('import_folder', { copied: 4, skipped: 1 });
    let asked;
    w.prompt = (text, value) => { asked = [text, value]; return value; };
    await w.refreshBrowser('Team [g-12]');
    await w.importFolderIntoRoot();
    assert.deepEqual(asked, ['Name for imported folder:', 'Q3 !!! Plan\u00a0x']);
    assert.deepEqual(JSON.parse(JSON.stringify(page.bridge.dialogs.open.at(-1))), { directory: true, multiple: false });
    assert.deepEqual(page.bridge.lastCall('create_folder').args, { name: 'Q3 _ Plan x', parent: '' });
    assert.deepEqual(page.bridge.lastCall('import_folder').args, {
      source_path: '/home/u/Q3 !!! Plan\u00a0x/', sourcePath: '/home/u/Q3 !!! Plan\u00a0x/',
      dest_folder: 'Q3 _ Plan x [g5]', destFolder: 'Q3 _ Plan x [g5]',
    });
    assert.equal(page.toastText(), 'Imported 4 files');
    assert.equal(w.currentFolder, '', 'the import always lands at the top');
  });
  await t.test('no choice or no name stops; a failure says Import failed', async () => {
    const before = page.bridge.callsOf('create_folder').length;
    page.bridge.dialogs.openAnswer = null;
    await w.importFolderIntoRoot();
    page.bridge.dialogs.openAnswer = '/x';
    w.prompt = () => null;
    await w.importFolderIntoRoot();
    assert.equal(page.bridge.callsOf('create_folder').length, before);
    w.prompt = (text, value) => value;
    page.bridge.fail('import_folder', 'Destination cannot be inside the source folder.');
    await w.importFolderIntoRoot();
    assert.equal(page.toastText(), 'Import failed');
    assert.match(page.logText(), /\[import-folder\] Destination cannot be inside the source folder\./);
  });
  page.close();
});

function dropEvent(w, { rel, files = [] }) {
  const event = new w.Event('drop', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'dataTransfer', {
    value: { files, getData: (type) => (type === 'text/rel' && rel ? rel : '') },
  });
  return event;
}

test('Add Files and drops write into the right folder', async (t) => {
  const page = await opsPage();
  const w = page.window;
  await t.test('Add Files outside a group folder opens nothing', () => {
    let opened = 0;
    page.$('filePicker').click = () => { opened += 1; };
    page.click('addFiles');
    assert.equal(page.toastText(), 'Open a group folder first');
    assert.equal(opened, 0);
  });
  await t.test('a file row dropped on a folder row moves, without a toast or sync', async () => {
    const toastBefore = page.toastText();
    page.rowFor('Team [g-12]').dispatchEvent(dropEvent(w, { rel: 'top.md' }));
    await page.settle();
    assert.deepEqual(page.bridge.lastCall('move_entry').args,
      { rel_src: 'top.md', relSrc: 'top.md', rel_dst_dir: 'Team [g-12]', relDstDir: 'Team [g-12]' });
    assert.equal(page.toastText(), toastBefore);
    assert.equal(page.bridge.callsOf('sync_once').length, 0);
  });
  await t.test('desktop files dropped on a folder row go only into it', async () => {
    const files = [new w.File(['one'], 'a.md'), new w.File(['two'], 'b.txt')];
    page.rowFor('loose').dispatchEvent(dropEvent(w, { files }));
    await page.settle();
    const writes = page.bridge.callsOf('write_file').map((c) => [c.args.relPath, decode(c.args.dataBase64)]);
    assert.deepEqual(writes, [['loose/a.md', 'one'], ['loose/b.txt', 'two']]);
    assert.equal(page.bridge.callsOf('sync_once').length, 1);
  });
  await t.test('a drop on the list outside a group folder writes nothing', async () => {
    const before = page.bridge.callsOf('write_file').length;
    page.$('browser').dispatchEvent(dropEvent(w, { files: [new w.File(['x'], 'c.md')] }));
    await page.settle();
    assert.equal(page.toastText(), 'Open a group folder first');
    assert.equal(page.bridge.callsOf('write_file').length, before);
  });
  await t.test('picked files in a group folder: one failure, the others still written', async () => {
    await w.refreshBrowser('Team [g-12]');
    page.bridge.answer('write_file', (args) => { if (args.relPath.endsWith('bad.md')) throw 'No space left on device (os error 28)'; return null; });
    const picker = page.$('filePicker');
    Object.defineProperty(picker, 'files', { configurable: true, value: [new w.File(['1'], 'bad.md'), new w.File(['2'], 'ok.md')] });
    picker.dispatchEvent(new w.Event('change'));
    await page.settle();
    assert.deepEqual(page.bridge.callsOf('write_file').slice(-2).map((c) => c.args.relPath), ['Team [g-12]/bad.md', 'Team [g-12]/ok.md']);
    assert.match(page.logText(), /\[write\] No space left on device \(os error 28\)/);
    assert.equal(page.bridge.callsOf('sync_once').length, 2);
  });
  await t.test('a drop in All Roots is outside every group folder', async () => {
    const before = page.bridge.callsOf('write_file').length;
    await w.enterAllRoots(true);
    await page.settle();
    const rowOfRoot = page.document.querySelector('#browser .root-section .entry');
    for (const target of [page.$('browser'), rowOfRoot]) {
      page.window.toast('', 'idle');
      target.dispatchEvent(dropEvent(w, { files: [new w.File(['x'], 'd.md')] }));
      await page.settle();
      assert.equal(page.toastText(), 'Open a group folder first');
    }
    assert.equal(page.bridge.callsOf('write_file').length, before);
    assert.equal(page.bridge.callsOf('sync_once').length, 2);
  });
  page.close();
});

test('context menus offer their entries in order', async (t) => {
  const page = await opsPage();
  const w = page.window;
  const entries = () => [...page.$('ctx').querySelectorAll('button')].map((b) => b.textContent);
  const context = (el) => el.dispatchEvent(new w.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 30, clientY: 40 }));
  await t.test('on a row', () => {
    context(page.rowFor('top.md'));
    assert.deepEqual(entries(), ['Open in Web App', 'Rename', 'Delete']);
    assert.equal(page.$('ctx').hidden, false);
    assert.equal(page.$('ctx').style.left, '30px');
  });
  await t.test('any press anywhere in the window hides it, and so does focus loss', () => {
    // A press that something else stops before it bubbles, a right press, a press on the
    // sign-in area or the header, and the window losing focus.
    const stopped = page.$('newFolder');
    stopped.addEventListener('pointerdown', (e) => e.stopPropagation());
    const rows = [
      ['pointer press on the body', () => page.document.body.dispatchEvent(new w.Event('pointerdown', { bubbles: true }))],
      ['mouse press on the header', () => page.document.querySelector('header, .app-header').dispatchEvent(new w.MouseEvent('mousedown', { bubbles: true }))],
      ['right press on a row', () => page.rowFor('top.md').dispatchEvent(new w.MouseEvent('mousedown', { bubbles: true, button: 2 }))],
      ['press on a control that stops it', () => stopped.dispatchEvent(new w.Event('pointerdown', { bubbles: true }))],
      ['a click', () => page.document.body.click()],
      ['the window loses focus', () => w.dispatchEvent(new w.Event('blur'))],
    ];
    for (const [name, act] of rows) {
      context(page.rowFor('top.md'));
      assert.equal(page.$('ctx').hidden, false, name);
      act();
      assert.equal(page.$('ctx').hidden, true, name);
      assert.equal(entries().length, 0, name);
    }
  });
  await t.test('a press on the menu itself keeps it for the choice', () => {
    context(page.rowFor('top.md'));
    page.$('ctx').querySelector('button').dispatchEvent(new w.MouseEvent('mousedown', { bubbles: true }));
    page.$('ctx').querySelector('button').dispatchEvent(new w.Event('pointerdown', { bubbles: true }));
    assert.equal(page.$('ctx').hidden, false);
    assert.deepEqual(entries(), ['Open in Web App', 'Rename', 'Delete']);
    page.document.body.click();
  });
  await t.test('on the list background', () => {
    context(page.$('browser'));
    assert.deepEqual(entries(), ['New Folder', 'New Note', 'New Note from Clipboard', 'Import Folder…', 'Add Files…']);
  });
  await t.test('choosing an entry hides the menu, then runs it', () => {
    page.$('ctx').querySelector('button').click();
    assert.equal(page.$('ctx').hidden, true);
    assert.ok(page.$('newFolderModal').classList.contains('show'));
  });
  await t.test('rows of All Roots have no menu', async () => {
    await w.enterAllRoots(true);
    await page.settle();
    context(page.document.querySelector('#browser .root-section .entry'));
    assert.equal(page.$('ctx').hidden, true);
  });
  page.close();
});
