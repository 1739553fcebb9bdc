'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage } = require('./support/sync');

function rows(page, listId) {
  return [...page.$(listId).children].map((el) => [...el.children].length
    ? [...el.children].map((c) => `${c.className}:${c.textContent}`)
    : `${el.className}:${el.textContent}`);
}

test('the path split takes the first root that holds the path, at a separator', async () => {
  const page = await loadSyncPage();
  const split = (path, roots) => JSON.parse(JSON.stringify(page.window.splitPendingDeletePath(path, roots)));
  const cases = [
    ['/home/u/Docs/a.md', ['/home/u', '/home/u/Docs'], { root: '/home/u', rel: 'Docs/a.md' }],
    ['/home/u/Docs/a.md', ['/home/u/Docs', '/home/u'], { root: '/home/u/Docs', rel: 'a.md' }],
    ['/home/user2/x', ['/home/u'], { root: '', rel: '/home/user2/x' }],
    ['/home/user2/x', ['/home/u', '/home/user2'], { root: '/home/user2', rel: 'x' }],
    ['/home/u', ['/home/u'], { root: '/home/u', rel: '/home/u' }],
    ['/home/u/', ['/home/u'], { root: '/home/u', rel: '/home/u/' }],
    ['/home/u/a.md', ['/home/u/'], { root: '/home/u/', rel: 'a.md' }],
    ['/home/u//a.md', ['/home/u'], { root: '/home/u', rel: 'a.md' }],
    ['C:\\data\\a.md', ['C:\\data'], { root: 'C:\\data', rel: 'a.md' }],
    ['/srv/a.md', ['/'], { root: '/', rel: 'srv/a.md' }],
    ['/elsewhere/a.md', [], { root: '', rel: '/elsewhere/a.md' }],
    ['/elsewhere/a.md', ['', '/else'], { root: '', rel: '/elsewhere/a.md' }],
  ];
  for (const [path, roots, want] of cases) assert.deepEqual(split(path, roots), want, `${path} in ${roots}`);
  // Without a list the configured roots are used.
  assert.deepEqual(split('/home/u/Work/b.md'), { root: '/home/u/Work', rel: 'b.md' });
  page.close();
});

function pendingItems(n) {
  return Array.from({ length: n }, (_, i) => ({ path: `/home/u/Velmora/G [g1]/f${i}.md` }));
}

test('ten remote deletions: eight rows and the overflow with review on; only the count with it off', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.answer('list_pending_remote_deletes', { pending: pendingItems(10), count: 10 });
  page.$('confirmRemoteDeletes').checked = true;
  await w.refreshPendingDeletes();
  assert.equal(w.PENDING_REMOTE_DELETES, 10);
  assert.equal(page.$('pendingDeletes').textContent, '10 remote deletions pending');
  assert.equal(page.$('pendingDeletesActions').hidden, false);
  assert.equal(page.$('pendingDeletesList').hidden, false);
  const shown = rows(page, 'pendingDeletesList');
  assert.equal(shown.length, 9);
  assert.deepEqual(shown[0], ['pending-path:G [g1]/f0.md', 'pending-root:Root: /home/u/Velmora']);
  assert.deepEqual(shown[7], ['pending-path:G [g1]/f7.md', 'pending-root:Root: /home/u/Velmora']);
  assert.equal(shown[8], 'pending-more:+2 more');
  assert.equal(page.bannerText(), '10 remote deletions need review.');
  assert.equal(page.bannerAction(), 'Review');

  page.$('confirmRemoteDeletes').checked = false;
  page.$('confirmRemoteDeletes').dispatchEvent(new w.Event('change', { bubbles: true }));
  await page.settle();
  assert.equal(page.$('pendingDeletes').textContent, '10 remote deletions pending');
  assert.equal(page.$('pendingDeletesActions').hidden, true);
  assert.equal(page.$('pendingDeletesList').hidden, true);
  assert.equal(page.$('pendingDeletesList').children.length, 0);
  assert.equal(page.bannerText(), null);
  page.close();
});

test('remote rows: items without a path keep their place, outside paths show whole, text stays text', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.$('confirmRemoteDeletes').checked = true;
  const items = [{ path: '/home/u/Work/<img src=x onerror=alert(1)>.md' }, {}, { path: '' }, 'junk',
    { path: '/tmp/out.md' }, { path: '/home/u/Velmora' }, ...pendingItems(4)];
  page.bridge.answer('list_pending_remote_deletes', { pending: items, count: items.length });
  await w.refreshPendingDeletes();
  assert.deepEqual(rows(page, 'pendingDeletesList'), [
    ['pending-path:<img src=x onerror=alert(1)>.md', 'pending-root:Root: /home/u/Work'],
    ['pending-path:/tmp/out.md'],
    ['pending-path:/home/u/Velmora', 'pending-root:Root: /home/u/Velmora'],
    ['pending-path:G [g1]/f0.md', 'pending-root:Root: /home/u/Velmora'],
    ['pending-path:G [g1]/f1.md', 'pending-root:Root: /home/u/Velmora'],
    'pending-more:+2 more',
  ]);
  assert.equal(page.$('pendingDeletesList').querySelector('img'), null);
  // An empty queue empties the section; a failed or malformed poll keeps what is shown.
  page.bridge.answer('list_pending_remote_deletes', { count: 0 });
  await w.refreshPendingDeletes();
  assert.equal(page.$('pendingDeletes').textContent, '');
  assert.equal(page.$('pendingDeletesActions').hidden, true);
  assert.equal(page.$('pendingDeletesList').hidden, true);
  page.bridge.answer('list_pending_remote_deletes', { pending: pendingItems(2), count: 2 });
  await w.refreshPendingDeletes();
  for (const bad of [() => { throw 'list_pending_remote_deletes is not available yet'; }, () => null, () => [1]]) {
    page.bridge.answer('list_pending_remote_deletes', bad);
    await w.refreshPendingDeletes();
    assert.equal(page.$('pendingDeletes').textContent, '2 remote deletions pending');
    assert.equal(rows(page, 'pendingDeletesList').length, 2);
    assert.equal(w.PENDING_REMOTE_DELETES, 2);
  }
  page.assertNoErrors();
  page.close();
});

test('group deletion rows: titles, member and reason lines, overflow after six', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  const items = [
    { group_id: 'g1', name: 'Team <b>A</b>', user_count: 3, reason: 'multiple_members' },
    { group_id: 'g2', user_count: '4', reason: 'http 500' },
    { user_count: 2 },
    {},
    { group_id: 'g5', name: '', user_count: null, reason: '' },
    { group_id: 7, name: 'Seven', user_count: 'many' },
    { group_id: 'g8', name: 'Hidden' },
    { group_id: 'g9', name: 'Hidden too' },
  ];
  page.bridge.answer('list_pending_group_deletes', { pending: items, count: items.length });
  await w.refreshPendingGroupDeletes();
  assert.equal(page.$('pendingGroupDeletes').textContent, '8 group deletions pending');
  assert.equal(page.$('pendingGroupDeletesActions').hidden, false);
  assert.deepEqual(rows(page, 'pendingGroupDeletesList'), [
    ['pending-path:Team <b>A</b>', 'pending-root:ID: g1 \u2022 3 members', 'pending-more:Multiple members; delete requires admin action.'],
    ['pending-path:g2', 'pending-root:ID: g2 \u2022 4 members', 'pending-more:Delete failed; retry when ready.'],
    ['pending-path:Group', 'pending-root:2 members'],
    ['pending-path:Group'],
    ['pending-path:g5', 'pending-root:ID: g5'],
    ['pending-path:Seven', 'pending-root:ID: 7'],
    'pending-more:+2 more',
  ]);
  page.bridge.answer('list_pending_group_deletes', { pending: [], count: 0 });
  await w.refreshPendingGroupDeletes();
  assert.equal(page.$('pendingGroupDeletes').textContent, '');
  assert.equal(page.$('pendingGroupDeletesActions').hidden, true);
  assert.equal(page.$('pendingGroupDeletesList').hidden, true);
  page.close();
});

test('applying either queue: toast, browser refresh and an immediate poll; failures reported', async () => {
  const queues = [
    ['applyPendingDeletes', 'apply_pending_remote_deletes', 'list_pending_remote_deletes', 'Applied 3 deletions',
      '[apply-pending] disk full', 'Failed to apply deletions'],
    ['applyPendingGroupDeletes', 'apply_pending_group_deletes', 'list_pending_group_deletes', 'Applied 3 group deletions',
      '[apply-group-pending] disk full', 'Failed to apply group deletions'],
  ];
  for (const [button, command, list, okText, failLog, failToast] of queues) {
    const page = await loadSyncPage({
      featureScript: `
        var currentFolder = 'Sub/dir';
        var BROWSED = [];
        function refreshBrowser(folder) { BROWSED.push(folder); }
      `,
    });
    const w = page.window;
    // The file browser's own start-up draw is not part of what is checked here.
    const browsedAtStart = w.BROWSED.length;
    const polls = page.bridge.callsOf(list).length;
    const held = page.bridge.hold(command);
    page.click(button);
    page.click(button);
    await page.settle();
    assert.equal(held.count, 1, 'a second press while applying does nothing');
    assert.equal(page.$(button).disabled, true);
    held.resolve(3);
    await page.settle();
    assert.equal(page.$('toast').textContent, okText);
    assert.equal(page.$('toast').getAttribute('data-variant'), 'ok');
    assert.deepEqual([...w.BROWSED].slice(browsedAtStart), ['Sub/dir']);
    // The remote queue is read just before the apply as well, to tell what left it.
    assert.equal(page.bridge.callsOf(list).length, polls + (list === 'list_pending_remote_deletes' ? 2 : 1));
    assert.equal(page.$(button).disabled, false);
    assert.deepEqual(page.bridge.callsOf(command).map((c) => c.args), [{}]);
    page.bridge.fail(command, 'disk full');
    page.click(button);
    await page.settle();
    assert.ok(page.logText().includes(failLog + '\n'));
    assert.equal(page.$('toast').textContent, failToast);
    assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
    assert.equal(page.$(button).disabled, false);
    page.close();
  }
});

test('an apply that could not remove every file says how many, beside what it removed', async () => {
  const page = await loadSyncPage();
  const outsideRoots = { path: '/elsewhere/kept.md' };
  const removed = { path: '/home/u/Velmora/G [g1]/a.md' };
  const stuck = { path: '/home/u/Velmora/G [g1]/locked.md', document_id: 'd2' };
  const stuckToo = { path: '/home/u/Velmora/G [g1]/locked2.md' };
  const queuedMeanwhile = { path: '/home/u/Velmora/G [g1]/new.md' };
  const cases = [
    // before the apply, its answer, after the apply: the toast and its variant
    [[outsideRoots, removed, stuck, stuckToo, { no_path: 1 }], 1, [outsideRoots, queuedMeanwhile],
      'Applied 1 deletions; 2 could not be removed (see the log)', 'error'],
    [[removed, stuck], 1, [queuedMeanwhile], 'Applied 1 deletions; 1 could not be removed (see the log)', 'error'],
    [[removed, outsideRoots], 1, [outsideRoots, queuedMeanwhile], 'Applied 1 deletions', 'ok'],
    [[], 0, [], 'Applied 0 deletions', 'ok'],
  ];
  for (const [before, n, after, text, variant] of cases) {
    page.bridge.answer('list_pending_remote_deletes', { pending: before, count: before.length });
    const held = page.bridge.hold('apply_pending_remote_deletes');
    page.click('applyPendingDeletes');
    await page.settle();
    assert.equal(held.count, 1);
    page.bridge.answer('list_pending_remote_deletes', { pending: after, count: after.length });
    held.resolve(n);
    await page.settle();
    assert.equal(page.$('toast').textContent, text);
    assert.equal(page.$('toast').getAttribute('data-variant'), variant);
  }
  page.close();
});

test('the queues poll at start and every 8 and 10 seconds', async () => {
  const page = await loadSyncPage();
  const remote = page.bridge.callsOf('list_pending_remote_deletes').length;
  const group = page.bridge.callsOf('list_pending_group_deletes').length;
  assert.ok(remote >= 1 && group >= 1);
  await page.tick(8000);
  assert.equal(page.bridge.callsOf('list_pending_remote_deletes').length, remote + 1);
  assert.equal(page.bridge.callsOf('list_pending_group_deletes').length, group);
  await page.tick(2000);
  assert.equal(page.bridge.callsOf('list_pending_group_deletes').length, group + 1);
  page.close();
});
