'use strict';
// The file browser: group-folder recognition, eligibility, the Root view with its
// breadcrumbs, sort and filters, the folder-content look-ahead and its cache, All Roots,
// redraws that are overtaken, and names from the disk shown as text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');
const { serveTree } = require('./support/file-tree');

const SETTINGS = {
  root_path: '/home/u/Docs', root_paths: ['/home/u/Docs', '/home/u/Work'],
  auth_token: 'tok', user_id: 'u1', base_url: 'https://api.example/api',
};

// A page on a fake tree; `tree` maps root texts to folders.
async function browserPage(tree, options = {}) {
  let listed;
  const page = await loadPage({
    ...options,
    featureScript: options.featureScript,
    before(window, p) {
      p.bridge.answer('load_settings', options.settings || SETTINGS);
      p.bridge.answer('get_state', options.state || { files: {}, groups: {} });
      listed = serveTree(p.bridge, tree, () => window.CFG.root_path);
      if (options.before) options.before(window, p);
    },
  });
  await page.window.PAGE_STARTED;
  await page.settle();
  page.listed = listed;
  page.rows = () => [...page.document.querySelectorAll('#browser .entry')].map((r) => ({
    rel: r.dataset.rel, isDir: r.dataset.isDir, name: r.querySelector('.name').textContent,
    ignored: r.classList.contains('entry-ignored'), share: !!r.querySelector('.btn-link'),
  }));
  page.crumbs = () => page.document.querySelector('#browser .breadcrumbs').textContent;
  return page;
}

const TREE = {
  '/home/u/Docs': {
    'Reports [g-12]': { 'q1.md': 10, 'Sub': { 'deep.txt': 2 } },
    '[g-7]': {},
    'Mapped': { 'x.md': 1 },
    'plain': {},
    '.git': { 'HEAD': 1 },
    'node_modules': { 'a.js': 1 },
    'b.md': 300,
    'a.pdf': 300,
    'c.txt': 5,
    'notes.xyz': 4,
  },
  '/home/u/Work': { 'Team [w_1]': {}, 'loose': {} },
};
const MAPPED_STATE = { files: {}, groups: { g9: '/home/u/Docs/Mapped', g10: ['/elsewhere', '/home/u/Docs/plain/inner'] } };

test('group-folder recognition follows the bracketed id and the group path map', async (t) => {
  const page = await browserPage(TREE, { state: MAPPED_STATE });
  const w = page.window;
  await t.test('names', () => {
    for (const [name, isGroup, stripped] of [
      ['Reports [g-12]', true, 'Reports'], ['[g-12]', true, 'g-12'], ['  Team   [A_b-9]', true, 'Team'],
      ['Reports [g 12]', false, 'Reports [g 12]'], ['Reports [g-12] x', false, 'Reports [g-12] x'],
      ['Reports []', false, 'Reports []'], ['Caf\u00e9 [\u00e9]', false, 'Caf\u00e9 [\u00e9]'], ['plain', false, 'plain'],
    ]) {
      assert.equal(w.isGroupFolderName(name), isGroup, name);
      assert.equal(w.stripGroupId(name), stripped, name);
    }
  });
  await t.test('paths', () => {
    for (const [rel, isGroup, gid] of [
      ['Reports [g-12]', true, 'g-12'], ['Mapped', true, 'g9'], ['plain/inner', true, 'g10'],
      ['plain', false, null], ['Reports [g-12]/Sub', false, null],
    ]) {
      assert.equal(w.isGroupFolder(rel), isGroup, rel);
      assert.equal(w.groupIdForRel(rel), gid, rel);
    }
    assert.deepEqual(JSON.parse(JSON.stringify(w.iterGroupPaths())),
      [['g9', '/home/u/Docs/Mapped'], ['g10', '/elsewhere'], ['g10', '/home/u/Docs/plain/inner']]);
    for (const [abs, inside] of [
      ['/home/u/Docs/Mapped', true], ['/home/u/Docs/Mapped/', true], ['\\home\\u\\Docs\\Mapped\\x', true],
      ['/home/u/Docs/Mapped2', false], ['/home/u/Docs', false],
    ]) assert.equal(w.isPathInGroup(abs), inside, abs);
    assert.equal(w.displayRelPath('Reports [g-12]/Sub [x]/f.md'), 'Reports/Sub/f.md');
    assert.equal(w.displayRelPath('Mapped/Sub'), 'Mapped/Sub');
  });
  await t.test('the folder shown decides isInGroupFolder', async () => {
    for (const [folder, inside] of [['', false], ['Reports [g-12]', true], ['Reports [g-12]/Sub', true],
      ['Mapped/deeper', true], ['plain', false]]) {
      w.currentFolder = folder;
      assert.equal(w.isInGroupFolder(), inside, folder);
    }
  });
  page.close();
});

test('eligibility rules on the built-in lists and on the lists the back end sends', async (t) => {
  const page = await browserPage(TREE);
  const w = page.window;
  const fileCases = [
    ['Report.PDF', true], ['notes.Md', true], ['README', false], ['archive.tar.gz', false], ['dot.', false],
    ['', false], ['.hidden.txt', false], ['~$budget.xlsx', false], ['notes.md.tmp', false],
    ['x.DS_Store', false], ['data.swp', false], ['name.md~$', false],
  ];
  await t.test('files', () => {
    for (const [name, allowed] of fileCases) assert.equal(w.isAllowedFileName(name), allowed, name);
  });
  await t.test('folders', () => {
    for (const [name, skip] of [['.git', true], ['Node_Modules', true], ['.anything', true], ['dist', true],
      ['.velmora-trash', true], ['Reports', false], ['distant', false]]) assert.equal(w.shouldSkipDirName(name), skip, name);
  });
  await t.test('the back end lists replace the defaults, an empty list keeps them', async () => {
    page.bridge.answer('get_file_filters', { allowed_extensions: ['.XYZ'], ignored_dir_names: [], ignored_file_patterns: ['.BAK'] });
    await w.loadFileFilters();
    assert.equal(w.isAllowedFileName('notes.xyz'), true);
    assert.equal(w.isAllowedFileName('a.md'), false);
    assert.equal(w.isAllowedFileName('a.xyz.bak'), false);
    assert.equal(w.shouldSkipDirName('node_modules'), true);
    page.bridge.fail('get_file_filters', 'boom');
    await w.loadFileFilters();
    assert.match(page.logText(), /\[filters\] load failed: boom/);
    assert.equal(w.isAllowedFileName('notes.xyz'), true, 'a failure keeps the lists it had');
  });
  page.close();
});

test('the Root view: rows, group labels, Share, hidden files, breadcrumbs', async (t) => {
  const page = await browserPage(TREE, { state: MAPPED_STATE });
  const w = page.window;
  await t.test('the top of the root', () => {
    assert.deepEqual(page.rows().map((r) => [r.name, r.isDir, r.share]), [
      ['g-7', '1', true], ['Mapped', '1', true], ['plain', '1', false], ['Reports', '1', true],
      ['a.pdf', '0', false], ['b.md', '0', false], ['c.txt', '0', false],
    ]);
    assert.equal(page.crumbs().trim(), 'Docs');
    const note = page.document.querySelector('.files-hidden-note');
    assert.equal(note.firstChild.textContent, '1 ignored files hidden. ');
    assert.equal(note.querySelector('button').textContent, 'Show ignored files');
  });
  await t.test('show ignored files lists them dimmed with the pill and stores the flag', async () => {
    page.document.querySelector('.files-hidden-note button').click();
    await page.settle();
    const ignored = page.rows().filter((r) => r.ignored);
    assert.deepEqual(ignored.map((r) => r.name), ['notes.xyz']);
    assert.equal(page.document.querySelector('.entry-ignored .badge-ignored').textContent, 'ignored');
    assert.equal(w.localStorage.getItem('showIneligibleFiles'), '1');
    assert.equal(page.$('toggleEligibleFiles').textContent, 'Show Eligible Only');
    page.click('toggleEligibleFiles');
    await page.settle();
    assert.equal(page.rows().some((r) => r.ignored), false);
    assert.equal(w.localStorage.getItem('showIneligibleFiles'), '0');
  });
  await t.test('opening a folder by its name, the breadcrumbs, and a press elsewhere only selects', async () => {
    const row = [...page.document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === 'Reports [g-12]');
    row.click();
    await page.settle();
    assert.equal(w.currentFolder, '', 'a press beside the name selects only');
    assert.equal(w.selected.rel, 'Reports [g-12]');
    assert.ok(row.classList.contains('selected'));
    row.querySelector('.name').click();
    await page.settle();
    assert.equal(w.currentFolder, 'Reports [g-12]');
    page.document.querySelector('#browser .entry .name').click();
    await page.settle();
    assert.equal(w.currentFolder, 'Reports [g-12]/Sub');
    assert.equal(page.crumbs(), 'Docs / Reports / Sub');
    const links = [...page.document.querySelectorAll('#browser .breadcrumbs button')].map((b) => b.textContent);
    assert.deepEqual(links, ['Docs', 'Reports'], 'the last segment is plain text');
    page.document.querySelectorAll('#browser .breadcrumbs button')[1].click();
    await page.settle();
    assert.equal(w.currentFolder, 'Reports [g-12]');
    page.document.querySelectorAll('#browser .breadcrumbs button')[0].click();
    await page.settle();
    assert.equal(w.ALL_ROOTS_MODE, true);
    assert.equal(w.LAST_FOLDER_BEFORE_ALL, '', 'the root crumb does not remember the folder');
  });
  page.assertNoErrors();
  page.close();
});

test('at the top of the root the group header follows the selected row', async (t) => {
  const page = await browserPage(TREE, { state: MAPPED_STATE });
  const w = page.window;
  const rows = [
    // [row, mode, name, folder, Invite shown]
    ['Reports [g-12]', 'group', 'Reports', 'Reports', true],
    ['Mapped', 'group', 'Mapped', 'Mapped', true],
    ['[g-7]', 'group', 'g-7', 'g-7', true],
    ['plain', 'files', 'Files', '', false],
  ];
  for (const [rel, mode, name, folder, invite] of rows) {
    await t.test(rel, async () => {
      assert.equal(w.currentFolder, '', 'the top of the root');
      const row = [...page.document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === rel);
      row.click();
      await page.settle();
      assert.equal(w.selected.rel, rel);
      assert.equal(page.$('groupMeta').dataset.mode, mode);
      assert.equal(page.$('groupMetaLink').textContent, name);
      assert.equal(page.$('groupMetaPath').textContent, folder);
      assert.equal(page.$('groupMetaShare').hidden, !invite, 'Invite');
    });
  }
  await t.test('the link of the selected group opens its page in the web app', async () => {
    [...page.document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === 'Mapped').click();
    page.click('groupMetaLink');
    await page.settle();
    assert.equal(page.bridge.lastCall('open_url').args.url, `${w.webBase()}/group/g9`);
    page.click('groupMetaShare');
    assert.equal(page.$('shareModal').dataset.gid, 'g9');
  });
  page.assertNoErrors();
  page.close();
});

test('the root "/": absolute paths keep their leading "/", group folders and documents are found', async (t) => {
  const tree = { '/': { 'Mapped': { 'a.md': 3 }, 'Team [t1]': {}, 'plain': {} } };
  const state = { files: { '/Mapped/a.md': { document_id: 'doc-a' } }, groups: { g9: '/Mapped' } };
  const page = await browserPage(tree, { state, settings: { ...SETTINGS, root_path: '/', root_paths: ['/'] } });
  const w = page.window;
  await t.test('paths', () => {
    const rows = [
      [['Mapped', '/'], '/Mapped'],
      [['Mapped/a.md', '/'], '/Mapped/a.md'],
      [['x.md', '/home/u/Docs/'], '/home/u/Docs/x.md'],
      [['x.md', '/home/u/Docs'], '/home/u/Docs/x.md'],
      [['x.md', ''], 'x.md'],
    ];
    for (const [[rel, root], want] of rows) assert.equal(w.absPathFor(rel, root), want, `${rel} under ${root}`);
    assert.equal(w.activeAbsPath('Mapped'), '/Mapped');
    assert.equal(w.normalizeRootPath('/'), '/', 'a root of just "/" stays "/"');
  });
  await t.test('group folders under it', () => {
    assert.equal(w.isGroupFolder('Mapped'), true);
    assert.equal(w.groupIdForRel('Mapped'), 'g9');
    assert.equal(w.isPathInGroup(w.activeAbsPath('Mapped/a.md')), true);
    assert.deepEqual({ ...w.groupInfoForPath('Mapped/a.md') }, { gid: 'g9', name: 'Mapped', rel: 'Mapped' });
    assert.deepEqual(page.rows().map((r) => [r.name, r.share]), [['Mapped', true], ['plain', false], ['Team', true]]);
    assert.equal(page.crumbs().trim(), '/', 'the root crumb names the root "/"');
  });
  await t.test('document ids under it', () => {
    assert.equal(w.getDocIdForRel('Mapped/a.md'), 'doc-a');
    assert.equal(w.findRelPathByDocId('doc-a'), 'Mapped/a.md');
    assert.equal(w.relPathFromAbs('/Mapped/a.md'), 'Mapped/a.md');
  });
  await t.test('opening the mapped folder shows its group in the header', async () => {
    page.document.querySelector('#browser .entry .name').click();
    await page.settle();
    assert.equal(w.currentFolder, 'Mapped');
    assert.equal(page.$('groupMeta').dataset.mode, 'group');
    assert.equal(page.$('groupMetaLink').textContent, 'Mapped');
    assert.equal(page.crumbs(), '/ / Mapped');
  });
  page.assertNoErrors();
  page.close();
});

test('sort and filter of the Root view', async (t) => {
  const state = { files: { '/home/u/Docs/b.md': { document_id: 'd-b' }, '/home/u/Docs/c.txt': { documentId: 'd-c' } }, groups: {} };
  const page = await browserPage(TREE, {
    state,
    featureScript: 'function getLatestFeedbackTs(id) { return { "d-b": 5, "d-c": 9 }[id] || 0; }' +
      'function getNotifScoreForDoc(id) { return id === "d-b" ? 2 : 0; }',
  });
  const names = () => page.rows().map((r) => r.name);
  const choose = async (id, value) => {
    page.$(id).value = value;
    page.$(id).dispatchEvent(new page.window.Event('change'));
    await page.settle();
  };
  const folders = ['g-7', 'Mapped', 'plain', 'Reports'];
  for (const [sort, filter, expected] of [
    ['name', 'all', [...folders, 'a.pdf', 'b.md', 'c.txt']],
    ['size', 'all', [...folders, 'a.pdf', 'b.md', 'c.txt']],
    ['feedback', 'all', [...folders, 'c.txt', 'b.md', 'a.pdf']],
    ['notif', 'all', [...folders, 'b.md', 'a.pdf', 'c.txt']],
    ['name', 'files', ['a.pdf', 'b.md', 'c.txt']],
    ['name', 'folders', folders],
    ['name', 'with_feedback', ['b.md', 'c.txt']],
    ['name', 'with_notif', ['b.md']],
    ['', '', [...folders, 'a.pdf', 'b.md', 'c.txt']],
  ]) {
    await t.test(`${sort || '(empty)'} / ${filter || '(empty)'}`, async () => {
      await choose('fileSort', sort);
      await choose('fileFilter', filter);
      assert.deepEqual(names(), expected);
    });
  }
  await t.test('an empty choice reads as name and all', () => {
    assert.deepEqual(JSON.parse(JSON.stringify(page.window.FILE_VIEW)), { sort: 'name', filter: 'all' });
  });
  page.close();
});

test('the look-ahead descends three levels and keeps every folder\'s answer', async (t) => {
  const tree = {
    '/home/u/Docs': {
      'Deep [g1]': { a: { b: { c: { d: { 'report.md': 1 } } } } },
      'Near [g2]': { a: { b: { c: { 'report.md': 1 } } } },
      'Skips [g3]': { '.hidden': { 'x.md': 1 }, node_modules: { 'y.md': 1 }, 'z.xyz': 1 },
      'Flat [g4]': { 'doc.md': 1 },
    },
  };
  const page = await browserPage(tree, { storage: { hideEmptyFolders: '1' } });
  const w = page.window;
  await t.test('hidden and shown folders', () => {
    assert.deepEqual(page.rows().map((r) => r.name), ['Flat', 'Near']);
    assert.match(page.document.querySelector('.files-hidden-note').textContent, /^2 empty folders hidden\. $/);
    assert.equal(page.$('toggleEmptyFolders').textContent, 'With Content');
  });
  await t.test('each visited folder stores its own answer', () => {
    const cache = Object.fromEntries(w.FOLDER_CONTENT_CACHE);
    assert.equal(cache['/home/u/Docs::Deep [g1]'], false);
    assert.equal(cache['/home/u/Docs::Deep [g1]/a/b/c'], false, 'the last level looked at');
    assert.equal('/home/u/Docs::Deep [g1]/a/b/c/d' in cache, false, 'nothing below three levels is listed');
    assert.equal(cache['/home/u/Docs::Near [g2]/a/b/c'], true);
    assert.equal(cache['/home/u/Docs::Skips [g3]'], false);
    assert.equal(page.listed.some((l) => l.includes('.hidden') || l.includes('node_modules')), false);
  });
  await t.test('a second redraw lists no folder again', async () => {
    const before = page.listed.length;
    await w.refreshBrowser('');
    assert.equal(page.listed.length, before + 1, 'only the shown folder itself');
  });
  await t.test('a listing failure counts as content and is not kept', async () => {
    w.clearFolderContentCache();
    page.bridge.fail('list_dir', 'Permission denied (os error 13)');
    assert.equal(await w.folderHasEligibleFiles('Deep [g1]'), true);
    assert.equal(w.FOLDER_CONTENT_CACHE.size, 0);
    assert.match(page.logText(), /\[folder-check\] Permission denied \(os error 13\)/);
    assert.equal(await w.folderHasEligibleFiles('x', { depth: 0 }), true);
  });
  await t.test('the depth option bounds the walk', async () => {
    serveTree(page.bridge, tree, () => '/home/u/Docs');
    w.clearFolderContentCache();
    assert.equal(await w.folderHasEligibleFiles('Near [g2]', { depth: 2 }), false);
    w.clearFolderContentCache();
    assert.equal(await w.folderHasEligibleFiles('Near [g2]', { depth: 3 }), true);
    assert.equal(await w.folderHasEligibleFiles('Near [g2]', { root: '/home/u/Docs/', depth: 0 }), true,
      'the root is normalised before the cache is asked');
  });
  await t.test('the empty-folders toggle clears the cache and shows every folder', async () => {
    page.click('toggleEmptyFolders');
    await page.settle();
    assert.equal(w.FOLDER_CONTENT_CACHE.size, 0);
    assert.deepEqual(page.rows().map((r) => r.name), ['Deep', 'Flat', 'Near', 'Skips']);
    assert.equal(w.localStorage.getItem('hideEmptyFolders'), '0');
  });
  page.close();
});

test('All Roots: one card per root with its group folders, failures kept to their card', async (t) => {
  const tree = { ...TREE };
  const page = await browserPage(tree, {
    settings: { ...SETTINGS, root_paths: ['/home/u/Docs/', '/home/u/Work', '/home/u/Gone', '/home/u/Docs'] },
    storage: { 'rootCollapsed:/home/u/Work': '1' },
  });
  const w = page.window;
  page.click('viewAllRoots');
  await page.settle();
  const cards = () => [...page.document.querySelectorAll('#browser .root-section')];
  await t.test('cards, meta texts, collapsed state', () => {
    assert.deepEqual(cards().map((c) => c.querySelector('.root-section-title').textContent), ['Docs', 'Work', 'Gone']);
    assert.deepEqual(cards().map((c) => c.querySelector('.root-section-meta').textContent),
      ['2 group folders', '1 group folders', 'Unable to read root']);
    assert.equal(cards()[2].querySelector('.root-error').textContent, 'Root not registered');
    assert.deepEqual([...cards()[0].querySelectorAll('.name')].map((n) => n.textContent), ['Reports', 'g-7'],
      'group folders only, in listing order');
    assert.equal(cards()[1].querySelector('.root-section-items').hidden, true);
    assert.equal(cards()[1].querySelector('.root-collapse').textContent, '+');
    assert.equal(cards()[0].querySelector('.root-collapse').textContent, '–');
  });
  await t.test('the collapse button flips and stores the key', () => {
    cards()[0].querySelector('.root-collapse').click();
    assert.equal(cards()[0].querySelector('.root-section-items').hidden, true);
    assert.equal(w.localStorage.getItem('rootCollapsed:/home/u/Docs'), '1');
  });
  await t.test('the controls are disabled while All Roots is shown, the panels closed', async () => {
    page.click('viewRoot');
    await page.settle();
    page.click('filesActionsToggle');
    page.click('filesMoreToggle');
    assert.equal(page.$('filesMoreActions').style.display, 'flex');
    page.click('viewAllRoots');
    await page.settle();
    assert.equal(page.$('filesActions').style.display, 'none');
    assert.equal(page.$('filesMoreActions').style.display, 'none');
    assert.deepEqual([page.$('filesActionsToggle').textContent, page.$('filesMoreToggle').textContent], ['Actions', 'More']);
    assert.equal(page.$('filesActionsToggle').getAttribute('aria-expanded'), 'false');
    for (const id of w.ALL_ROOTS_DISABLED_IDS) assert.equal(page.$(id).disabled, true, id);
    // A two-button switch of plain buttons: the one in force is pressed.
    assert.deepEqual(['viewAllRoots', 'viewRoot'].map((id) => [page.$(id).getAttribute('aria-pressed'), page.$(id).hasAttribute('aria-selected')]),
      [['true', false], ['false', false]]);
  });
  await t.test('Root goes back to the folder shown before; one press opens the actions again', async () => {
    page.click('viewRoot');
    await page.settle();
    assert.equal(w.ALL_ROOTS_MODE, false);
    assert.equal(page.$('newFolder').disabled, false);
    page.click('filesActionsToggle');
    assert.equal(page.$('filesActions').style.display, 'block');
  });
  page.close();
});

test('opening another root waits for the save and lists that root by its path', async () => {
  const page = await browserPage(TREE, {
    featureScript: 'var SAVE_RESOLVERS = []; function saveSettings() { return new Promise(function (r) { SAVE_RESOLVERS.push(r); }); }',
  });
  const w = page.window;
  page.click('viewAllRoots');
  await page.settle();
  const work = [...page.document.querySelectorAll('.root-section')][1];
  const before = page.bridge.callsOf('list_dir').length;
  work.querySelector('.entry').click();
  await page.settle();
  assert.equal(page.bridge.callsOf('list_dir').length, before, 'nothing is listed before the save settles');
  assert.equal(w.CFG.root_path, '/home/u/Work');
  w.SAVE_RESOLVERS.forEach((r) => r());
  await page.settle();
  const call = page.bridge.lastCall('list_dir');
  assert.equal(call.args.rootPath, '/home/u/Work');
  assert.equal(call.args.path, 'Team [w_1]');
  assert.equal(w.ALL_ROOTS_MODE, false);
  assert.equal(page.crumbs(), 'Work / Team');
  page.close();
});

test('an overtaken redraw never changes the list', async (t) => {
  const page = await browserPage(TREE);
  const w = page.window;
  await t.test('two Root view redraws answered in the wrong order', async () => {
    const held = page.bridge.hold('list_dir');
    const first = w.refreshBrowser('Reports [g-12]');
    const second = w.refreshBrowser('plain');
    held.resolve({ root: '/home/u/Docs', path: '/home/u/Docs/plain', items: [{ name: 'p.md', is_dir: false, size: 1, rel: 'plain/p.md' }] }, 1);
    await second;
    held.resolve({ root: '/home/u/Docs', path: '/x', items: [{ name: 'stale.md', is_dir: false, size: 1, rel: 'Reports [g-12]/stale.md' }] }, 0);
    await first;
    await page.settle();
    assert.deepEqual(page.rows().map((r) => r.name), ['p.md']);
    assert.equal(w.currentFolder, 'plain');
  });
  await t.test('All Roots still listing when the user opens a folder', async () => {
    const held = page.bridge.hold('list_dir');
    w.enterAllRoots(true);
    await page.settle();
    assert.equal(held.count, 1, 'the first card is waiting for its listing');
    w.ALL_ROOTS_MODE = false;
    const opened = w.refreshBrowser('plain');
    held.resolve({ root: '/home/u/Docs', items: [{ name: 'p.md', is_dir: false, size: 1, rel: 'plain/p.md' }] }, 1);
    await opened;
    held.resolve({ root: '/home/u/Docs', items: [{ name: 'Late [g1]', is_dir: true, size: 0, rel: 'Late [g1]' }] }, 0);
    await page.settle();
    assert.equal(held.count, 2, 'the drawing stopped: the second root is never listed');
    assert.equal(page.document.querySelectorAll('#browser .root-section').length, 0);
    assert.deepEqual(page.rows().map((r) => r.name), ['p.md']);
  });
  await t.test('a failing listing leaves the list and the folder as they were', async () => {
    page.bridge.fail('list_dir', 'Input/output error (os error 5)');
    const html = page.$('browser').innerHTML;
    await w.refreshBrowser('elsewhere');
    assert.equal(page.$('browser').innerHTML, html);
    assert.equal(w.currentFolder, 'plain');
    assert.match(page.logText(), /\[browser\] Input\/output error \(os error 5\)/);
  });
  page.close();
});

test('names from the disk are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.PWNED=1">';
  const tree = { '/home/u/Docs': { [`${evil} [g1]`]: { [`${evil}.md`]: 1 } } };
  const page = await browserPage(tree);
  const w = page.window;
  assert.equal(page.rows()[0].name, evil);
  await w.refreshBrowser(`${evil} [g1]`);
  assert.equal(page.rows()[0].name, `${evil}.md`);
  assert.match(page.crumbs(), /Docs \/ <img src=x/);
  await w.enterAllRoots(true);
  await page.settle();
  assert.equal(page.document.querySelector('.root-section .name').textContent, evil);
  assert.equal(page.document.querySelector('#browser img'), null);
  assert.equal(w.PWNED, undefined);
  page.close();
});

test('roots are normalised, named and listed', async (t) => {
  const page = await browserPage(TREE);
  const w = page.window;
  await t.test('normalizeRootPath and rootDisplayName', () => {
    for (const [p, norm, display] of [
      ['  /home/u/A/  ', '/home/u/A', 'A'], ['/', '/', '/'], ['//', '/', '/'], ['C:\\Users\\u\\', 'C:\\Users\\u', 'u'], ['', '', ''],
    ]) {
      assert.equal(w.normalizeRootPath(p), norm, p);
      assert.equal(w.rootDisplayName(p), display, p);
    }
  });
  await t.test('normalizeRootPaths', () => {
    const j = (v) => JSON.parse(JSON.stringify(v));
    assert.deepEqual(j(w.normalizeRootPaths(['/home/u/A/', '/home/u/A', ' ', '/b'], '/b/')), ['/b', '/home/u/A']);
    assert.deepEqual(j(w.normalizeRootPaths([], '')), []);
    assert.deepEqual(j(w.normalizeRootPaths(null, '/x')), ['/x']);
  });
  await t.test('Up from a folder directly inside the root shows All Roots', async () => {
    await w.refreshBrowser('Reports [g-12]/Sub');
    page.click('up');
    await page.settle();
    assert.equal(w.currentFolder, 'Reports [g-12]');
    page.click('up');
    await page.settle();
    assert.equal(w.ALL_ROOTS_MODE, true);
  });
  page.close();
});

test('an agent exit reloads the state, clears the look-ahead and draws the folder again', async () => {
  const page = await browserPage(TREE, { featureScript: 'var ESTIMATES = []; function updateSyncEstimate(o) { ESTIMATES.push(o); }' });
  const w = page.window;
  await w.refreshBrowser('Reports [g-12]');
  w.FOLDER_CONTENT_CACHE.set('/home/u/Docs::x', true);
  const states = page.bridge.callsOf('get_state').length;
  const lists = page.bridge.callsOf('list_dir').length;
  const estimates = w.ESTIMATES.length;
  page.bridge.answer('get_state', { files: {}, groups: { g1: '/home/u/Docs/Reports [g-12]/Sub' } });
  page.bridge.emit('sync-log', '[spawn-once] pid=4');
  await page.settle();
  assert.equal(page.bridge.callsOf('list_dir').length, lists, 'other lines change nothing');
  page.bridge.emit('sync-log', '[sync-exit] status Some(0)');
  await page.settle();
  assert.ok(page.bridge.callsOf('get_state').length > states);
  assert.equal(w.FOLDER_CONTENT_CACHE.size, 0);
  assert.equal(page.bridge.lastCall('list_dir').args.path, 'Reports [g-12]');
  assert.equal(w.isGroupFolder('Reports [g-12]/Sub'), true, 'the new state is in use');
  assert.deepEqual(JSON.parse(JSON.stringify(w.ESTIMATES.slice(estimates))), [{ force: true }]);
  page.close();
});

test('the root list: one row per root, Remove only while there are several', async () => {
  const page = await browserPage(TREE, { featureScript: 'var SAVED = 0; function saveSettings() { SAVED += 1; return Promise.resolve(); }' });
  const w = page.window;
  // The list lives in the Settings view, under the active-root field.
  const holder = page.$('root-list');
  w.renderRootList();
  const rows = () => [...holder.querySelectorAll('.root-item')].map((r) => [r.querySelector('.root-path').textContent, !!r.querySelector('button')]);
  assert.deepEqual(rows(), [['/home/u/Docs', true], ['/home/u/Work', true]]);
  holder.querySelector('.root-item button').click();
  await page.settle();
  assert.deepEqual(rows(), [['/home/u/Work', false]], 'removing the active root makes the next one active');
  assert.equal(w.CFG.root_path, '/home/u/Work');
  assert.equal(w.SAVED, 1);
  assert.equal(page.bridge.lastCall('list_dir').args.rootPath, '/home/u/Work');
  assert.equal(page.crumbs(), 'Work');
  page.close();
});

// jsdom lays nothing out: the browser reads its scroll offsets alone. Scrolls the list's
// scrolling box until the row named `name` is in the page.
async function scrollToRow(page, name) {
  const w = page.window;
  const scroller = page.$('browser').parentElement;
  for (let step = 0; step < 500; step++) {
    const row = [...page.document.querySelectorAll('#browser .file-entry')].find((r) => r.dataset.name === name);
    if (row) return row;
    scroller.scrollTop += w.innerHeight;
    scroller.dispatchEvent(new w.Event('scroll'));
    await page.tick(20);
  }
  throw new Error(`${name} never drawn`);
}

test('a long listing shows its first screen at once and holds the rest, and a newer redraw replaces it whole', async () => {
  const many = {};
  for (let i = 0; i < 1000; i++) many[`n${String(i).padStart(4, '0')}.md`] = 1;
  const page = await browserPage({ '/home/u/Docs': { 'Big [g1]': many, 'Small [g2]': { 'one.md': 1 } } });
  const w = page.window;
  const drawn = () => page.document.querySelectorAll('#browser .entry').length;
  let finished = false;
  w.refreshBrowser('Big [g1]').then(() => { finished = true; });
  await page.settle();
  assert.equal(finished, true, 'the rows in view are in place at once');
  assert.ok(drawn() > 0 && drawn() < 200, `only the rows near the view are in the page: ${drawn()}`);
  assert.equal(page.$('browser').getAttribute('data-list-count'), '1000');
  const names = [...page.document.querySelectorAll('#browser .entry .name')].map((n) => n.textContent);
  assert.deepEqual(names.slice(0, 2), ['n0000.md', 'n0001.md']);
  assert.ok(await scrollToRow(page, 'n0999.md'), 'the last row is reached');
  w.refreshBrowser('Big [g1]');
  await page.settle();
  await w.refreshBrowser('Small [g2]');
  await page.tick(20);
  await page.tick(20);
  assert.deepEqual(page.rows().map((r) => r.name), ['one.md'], 'nothing of the older listing is left or arrives later');
  const room = [...page.$('browser').querySelectorAll('.list-spacer')].filter((el) => el.style.height !== '0px');
  assert.deepEqual(room, [], 'no room is kept for rows of the older listing');
  page.close();
});

test('a long folder\'s rows carry no listeners of their own: the browser\'s listeners serve every row', async () => {
  const many = { 'Sub': { 'deep.md': 1 } };
  for (let i = 0; i < 2000; i++) many[`n${String(i).padStart(4, '0')}.md`] = 1;
  const onRows = [];
  const page = await browserPage({ '/home/u/Docs': { 'Big [g1]': many } }, {
    before(window) {
      const add = window.EventTarget.prototype.addEventListener;
      window.EventTarget.prototype.addEventListener = function (type, ...rest) {
        if (this.classList && this.classList.contains('file-entry')) onRows.push(type);
        return add.call(this, type, ...rest);
      };
    },
  });
  const w = page.window;
  await w.refreshBrowser('Big [g1]');
  await page.settle();
  assert.equal(page.$('browser').getAttribute('data-list-count'), '2001');
  // A file row far down, drawn once scrolled to: the click selects it and opens its
  // feedback; it can be dragged by its path.
  const far = await scrollToRow(page, 'n1234.md');
  assert.deepEqual(onRows, [], 'no listener was added to any row');
  far.querySelector('.name').click();
  assert.ok(far.classList.contains('selected'));
  assert.equal(page.document.querySelectorAll('#browser .selected').length, 1);
  assert.equal(far.draggable, true);
  const data = {};
  const drag = new w.Event('dragstart', { bubbles: true });
  Object.defineProperty(drag, 'dataTransfer', { value: { setData: (type, value) => { data[type] = value; } } });
  far.querySelector('.icon').dispatchEvent(drag);
  assert.deepEqual(data, { 'text/rel': 'Big [g1]/n1234.md' });
  // A folder row: a click on its name opens the folder.
  const sub = await (async () => {
    const scroller = page.$('browser').parentElement;
    scroller.scrollTop = 0;
    scroller.dispatchEvent(new w.Event('scroll'));
    await page.tick(20);
    return scrollToRow(page, 'Sub');
  })();
  assert.equal(sub.draggable, false);
  sub.querySelector('.name').click();
  await page.settle();
  assert.deepEqual(page.rows().map((r) => r.rel), ['Big [g1]/Sub/deep.md']);
  assert.deepEqual(onRows, []);
  page.close();
});

test('the open file keeps its mark when the browser is drawn again', async () => {
  const page = await browserPage(TREE);
  const w = page.window;
  const openRows = () => [...page.document.querySelectorAll('#browser .entry.open')].map((r) => r.dataset.rel);
  w.showFeedbackForFile('b.md');
  await page.settle();
  assert.deepEqual(openRows(), ['b.md']);
  // A poll or a sync redraws the list: the open file is still the marked one.
  await w.refreshBrowser('');
  await page.settle();
  assert.deepEqual(openRows(), ['b.md']);
  page.close();
});

// Every look at the clock of the page's long-list work reads 6 ms later than the one
// before: each slice of a sort or signature does one step (a slice of the filter two) and
// hands the rest to a later task, as on a slow machine.
function slowClock(w) {
  let t = 0;
  w.listNow = () => (t += 6);
}

// A long folder listed in an order that is not the view's: files in reverse, folders, an
// ignored folder and ineligible files among them.
function longFolder(n) {
  const folder = {};
  for (let i = n - 1; i >= 0; i--) {
    folder[`doc ${String(i).padStart(4, '0')}.md`] = i % 13;
    if (i % 100 === 0) folder[`skip ${i}.xyz`] = 1;
    if (i % 500 === 0) folder[`Sub ${i}`] = {};
  }
  folder['.git'] = {};
  return folder;
}

test('a long folder\'s first screen comes straight from its listing, before the whole folder is sorted; the rows stay when the rest comes', async () => {
  const page = await browserPage({ '/home/u/Docs': { 'Big [g1]': longFolder(3000) } });
  const w = page.window;
  slowClock(w);
  const want = ['Sub 0', 'Sub 1000', 'Sub 1500', 'Sub 2000', 'Sub 2500', 'Sub 500']
    .concat(Array.from({ length: 3000 }, (_, i) => `doc ${String(i).padStart(4, '0')}.md`));
  const names = () => [...page.document.querySelectorAll('#browser .file-entry .name')].map((n) => n.textContent);
  let finished = false;
  w.refreshBrowser('Big [g1]').then(() => { finished = true; });
  await page.settle();
  // The listing and the state are in; no later task has run.
  assert.equal(finished, false, 'the whole view is still being worked out');
  const first = names();
  assert.ok(first.length > 0, 'rows are on screen before any later task');
  assert.deepEqual(first, want.slice(0, first.length), 'they are the top of the view');
  assert.equal(page.document.querySelector('.files-hidden-note').firstChild.textContent, '30 ignored files hidden. ');
  const box = page.$('browser');
  assert.ok(Number(box.getAttribute('data-list-count')) < want.length, 'the list holds the first screen only');
  const drawn = [...box.querySelectorAll('.file-entry')];

  for (let turns = 0; !finished && turns < 5000; turns++) await page.tick(0);
  assert.equal(finished, true);
  assert.equal(box.getAttribute('data-list-count'), String(want.length));
  const after = [...box.querySelectorAll('.file-entry')];
  assert.ok(drawn.every((row) => after.includes(row)), 'the rows of the first screen are the very same rows');
  assert.ok(await scrollToRow(page, 'doc 2999.md'), 'the last entry is reached');
  // The same listing again: nothing is drawn anew.
  const scroller = box.parentElement;
  scroller.scrollTop = 0;
  scroller.dispatchEvent(new w.Event('scroll'));
  await page.tick(20);
  const top = [...box.querySelectorAll('.file-entry')];
  finished = false;
  w.refreshBrowser('Big [g1]').then(() => { finished = true; });
  for (let turns = 0; !finished && turns < 5000; turns++) await page.tick(0);
  assert.ok([...box.querySelectorAll('.file-entry')].every((row, i) => row === top[i]), 'an unchanged folder is left alone');
  page.assertNoErrors();
  page.close();
});

test('a first screen overtaken by a newer redraw never comes back', async () => {
  const page = await browserPage({ '/home/u/Docs': { 'Big [g1]': longFolder(3000), 'Small [g2]': { 'one.md': 1 } } });
  const w = page.window;
  slowClock(w);
  w.refreshBrowser('Big [g1]');
  await page.settle();
  assert.ok(page.rows().length > 0);
  await w.refreshBrowser('Small [g2]');
  for (let turns = 0; turns < 3000; turns++) await page.tick(0);
  assert.deepEqual(page.rows().map((r) => r.name), ['one.md']);
  assert.equal(page.$('browser').getAttribute('data-list-count'), '1');
  page.assertNoErrors();
  page.close();
});

test('the first rows of the listing are those the whole view begins with, for every sort, filter and eligibility choice', async () => {
  const page = await browserPage(TREE);
  const w = page.window;
  const items = Object.entries(longFolder(1200)).map(([name, v]) => ({
    name, is_dir: typeof v === 'object', size: typeof v === 'number' ? v : 0, rel: `Big/${name}`,
  }));
  const key = (item) => `${item.name}:${item.eligible}`;
  for (const sort of ['name', 'size', 'feedback']) {
    for (const filter of ['all', 'files', 'folders', 'with_feedback']) {
      for (const showIneligible of [false, true]) {
        const label = `${sort} ${filter} ${showIneligible ? 'with' : 'without'} ineligible files`;
        w.FILE_VIEW = { sort, filter };
        w.SHOW_INELIGIBLE = showIneligible;
        const res = await w.filterBrowserItemsAsync(items, '/home/u/Docs');
        const whole = await w.applyFileView(res.items, '/home/u/Docs');
        for (const count of [1, 50, 5000]) {
          const first = w.browserFirstRows(items, '/home/u/Docs', count);
          assert.deepEqual(first.rows.map(key), whole.slice(0, count).map(key), `${label}, ${count} rows`);
          assert.equal(first.total, whole.length, label);
          assert.equal(first.hidden_files, res.hidden_files, label);
        }
      }
    }
  }
  page.close();
});

// Counts the collators the page makes (building one loads the collation data).
function countCollators(window) {
  const made = { count: 0 };
  const Real = window.Intl.Collator;
  window.Intl.Collator = function Collator(...args) {
    made.count++;
    return new Real(...args);
  };
  return made;
}

test('the name collator is made at the first sort, not while the page starts, and serves every sort after', async () => {
  let made;
  const start = await loadPage({ before(window) { made = countCollators(window); } });
  await start.window.PAGE_STARTED;
  await start.settle();
  assert.equal(made.count, 0, 'a page start that lists no folder makes no collator');
  start.close();

  const page = await browserPage(TREE, { before(window) { made = countCollators(window); } });
  assert.deepEqual(page.rows().map((r) => r.name).slice(0, 3), ['g-7', 'Mapped', 'plain']);
  assert.equal(made.count, 1, 'the first listing made one');
  for (const sort of ['size', 'name']) {
    page.$('fileSort').value = sort;
    page.$('fileSort').dispatchEvent(new page.window.Event('change'));
    await page.settle();
  }
  assert.deepEqual(page.rows().map((r) => r.name).slice(-3), ['a.pdf', 'b.md', 'c.txt']);
  assert.equal(made.count, 1, 'later sorts use the same one');
  page.close();
});
