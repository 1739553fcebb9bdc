'use strict';
// Processing progress: task arithmetic, ordering, names, pills, the section toggle, Clear.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

async function openPage(state) {
  return loadWithSettings(settingsRecord(SIGNED_IN), { answers: { get_state: state } });
}
const rows = (page) => [...page.$('syncProgress').querySelectorAll('.task-row')].map((r) => ({
  name: r.querySelector('.task-name').textContent,
  pill: r.querySelector('.pill-status').textContent,
  meta: r.querySelector('.task-meta').textContent.split(' • ')[0],
  width: r.querySelector('.progress-fill').style.width,
}));

test('task arithmetic, names and pills', async () => {
  const page = await openPage({ files: { '/r/Notes/plan.md': { documentId: 'doc-file-1' } }, groups: {}, tasks: {
    'doc-file-1': { status: 'PROCESSING', total_chunks: 4, completed_chunks: 1, progress: 25 },
    abcdefghijkl: { status: 'completed', chunk_task_ids: [] },
    p3: { status: 'submitted', path: 'C:\\docs\\win.txt', chunk_task_ids: ['a', 'b'], progress: 150 },
    p4: { status: 'error', path: 'x/y/z.md', progress: -3 },
    p5: { path: 'q.md', progress: 'lots' },
  } });
  assert.deepEqual(rows(page), [
    { name: 'plan.md', pill: 'Processing', meta: '1/4 chunks', width: '25%' },
    { name: 'Doc abcdefgh', pill: 'Completed', meta: '1/1 chunks', width: '100%' },
    { name: 'win.txt', pill: 'Sent', meta: '0/2 chunks', width: '100%' },
    { name: 'z.md', pill: 'Failed', meta: '0/1 chunks', width: '0%' },
    { name: 'q.md', pill: 'Queued', meta: '0/1 chunks', width: '0%' },
  ]);
  const overall = page.$('syncProgress').querySelector('.sync-overall');
  assert.match(overall.textContent, /^Processing 2\/9 chunks22%$/);
  assert.equal(overall.querySelector('.progress-fill').style.width, '22%');
  page.close();
});

test('newest six first, untimed in stored order; collapse reopens on the next poll; Clear', async () => {
  const tasks = {};
  for (let i = 1; i <= 5; i += 1) tasks[`u${i}`] = { path: `u${i}.md` };
  tasks.t1 = { path: 't1.md', last_update: 100 };
  tasks.t2 = { path: 't2.md', last_update: 300 };
  tasks.t3 = { path: 't3.md', last_update: 200 };
  const page = await openPage({ files: {}, groups: {}, tasks });
  assert.deepEqual(rows(page).map((r) => r.name), ['t2.md', 't3.md', 't1.md', 'u1.md', 'u2.md', 'u3.md']);
  assert.match(page.$('syncProgress').querySelector('.task-meta').textContent, / • Updated /);
  page.click('toggleSyncSection');
  assert.equal(page.$('syncProgressWrap').hidden, true);
  assert.equal(page.$('toggleSyncSection').textContent, 'Show Status');
  await page.tick(5000);
  assert.equal(page.$('syncProgressWrap').hidden, false);
  assert.equal(page.$('toggleSyncSection').textContent, 'Hide Status');

  page.bridge.fail('clear_tasks', 'disk full');
  page.click('clearTasks');
  await page.settle();
  assert.match(page.$('toast').textContent, /Failed to clear/);
  assert.match(page.logText(), /\[clear\] disk full/);
  page.bridge.answer('clear_tasks', null);
  page.bridge.answer('get_state', { files: {}, groups: {} });
  page.click('clearTasks');
  await page.settle();
  assert.match(page.$('toast').textContent, /Cleared tasks/);
  assert.equal(page.$('syncProgress').textContent, 'No active document processing.');
  page.close();
});

// A long-used installation tracks hundreds of thousands of files and thousands of tasks;
// the block names only the rows it shows, with one walk over the tracked files for all of
// them (not one walk per task), and the names are those of the first matching file.
test('names come from one walk over the tracked files, for the shown rows only', async () => {
  const files = {};
  for (let i = 0; i < 400; i += 1) files[`/r/f${i}.md`] = { document_id: `doc-${i}` };
  files['/r/second-copy.md'] = { document_id: 'doc-399' };
  const tasks = {};
  // 300 tasks without a path, each matching a tracked file; six of them are the newest.
  for (let i = 0; i < 300; i += 1) tasks[`doc-${100 + i}`] = { status: 'processing', last_update: i < 294 ? 1 : 1000 + i };
  tasks['doc-missing-1234'] = { status: 'queued', last_update: 5000 };
  const page = await openPage({ files, groups: {}, tasks });
  const w = page.window;
  const original = w.trackedDocId;
  let looks = 0;
  w.trackedDocId = (entry) => { looks += 1; return original(entry); };
  w.renderSyncProgress();
  w.trackedDocId = original;
  assert.deepEqual(rows(page).map((r) => r.name),
    ['Doc doc-miss', 'f399.md', 'f398.md', 'f397.md', 'f396.md', 'f395.md']);
  assert.ok(looks <= Object.keys(files).length, `${looks} looks at tracked files for one render`);
  page.close();
});

// The block is drawn every 5 s; a task named after no tracked file (its document is not
// tracked, or not yet) must not cost a walk over all of them at every redraw while they
// stay the same: what a walk found, and did not find, is kept with that version of them.
test('a redraw over the same tracked files walks them once, found or not', async () => {
  const files = {};
  for (let i = 0; i < 50; i += 1) files[`/r/f${i}.md`] = { document_id: `doc-${i}` };
  const tasks = { 'doc-7': { status: 'processing', last_update: 30 }, 'doc-untracked-1': { status: 'queued', last_update: 20 } };
  const page = await openPage({ files: {}, groups: {}, tasks: {} });
  const w = page.window;
  let walks = 0;
  const tracked = new w.Proxy(files, { ownKeys(target) { walks += 1; return Reflect.ownKeys(target); } });
  w.STATE = { files: tracked, groups: {}, tasks };
  for (let i = 0; i < 3; i += 1) {
    w.renderSyncProgress();
    assert.deepEqual(rows(page).map((r) => r.name), ['f7.md', 'Doc doc-untr'], `redraw ${i + 1}`);
  }
  assert.equal(walks, 1, 'one walk for three redraws');
  // New tracked files: walked again, and the names follow them.
  const moved = { ...files, '/r/f7.md': { document_id: 'doc-x' }, '/r/late.md': { document_id: 'doc-untracked-1' } };
  w.STATE = { files: moved, groups: {}, tasks };
  w.renderSyncProgress();
  assert.deepEqual(rows(page).map((r) => r.name), ['Doc doc-7', 'late.md']);
  page.close();
});

// The state is asked for every 5 s; one whose text did not change is not sent again: the
// poll keeps STATE itself and still renders it (a collapsed section opens again). A changed
// state replaces it, and Clear leaves a new copy without tasks.
test('a poll of an unchanged state keeps STATE itself; a changed one replaces it', async () => {
  const tasks = { d1: { path: 'a.md', status: 'processing', last_update: 10 } };
  const page = await openPage({ files: {}, groups: {}, tasks });
  const w = page.window;
  const first = w.STATE;
  page.click('toggleSyncSection');
  assert.equal(page.$('syncProgressWrap').hidden, true);
  const before = page.bridge.callsOf('get_state').length;
  await page.tick(5000);
  const polls = page.bridge.callsOf('get_state').slice(before);
  assert.ok(polls.length >= 1 && polls.every((c) => c.same), 'answered as the same state');
  assert.equal(w.STATE, first);
  assert.equal(page.$('syncProgressWrap').hidden, false, 'rendered again');
  assert.deepEqual(rows(page).map((r) => r.name), ['a.md']);

  page.bridge.answer('get_state', { files: {}, groups: {}, tasks: { ...tasks, d2: { path: 'b.md', last_update: 20 } } });
  await page.tick(5000);
  assert.notEqual(w.STATE, first);
  assert.equal(page.bridge.lastCall('get_state').same, false);
  assert.deepEqual(rows(page).map((r) => r.name), ['b.md', 'a.md']);

  const held = w.STATE;
  page.bridge.answer('clear_tasks', null);
  page.click('clearTasks');
  await page.settle();
  assert.notEqual(w.STATE, held);
  assert.deepEqual(Object.keys(w.STATE.tasks), []);
  assert.equal(held.tasks.d2.path, 'b.md', 'the copy read before is left as it was');
  page.close();
});

// Polls every 5 s draw the status line, the banner, the pause button and this block; with
// nothing new they must leave the page as it is (no node replaced, nothing to lay out again),
// and still draw what changed.
test('polls that bring nothing new change nothing in the page', async () => {
  const tasks = { d1: { path: 'a.md', status: 'processing', last_update: 10 } };
  const page = await openPage({ files: {}, groups: {}, tasks });
  page.bridge.answer('get_status', { status: 'paused', mode: 'paused', last_error: '' });
  await page.tick(5000);
  const watched = ['status', 'statusBanner', 'pauseSync', 'syncProgress'];
  const changed = [];
  const observer = new page.window.MutationObserver((records) => {
    records.forEach((r) => {
      const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      const id = watched.find((w) => page.$(w).contains(el));
      if (id) changed.push(id + ' ' + r.type);
    });
  });
  observer.observe(page.document.body, { subtree: true, childList: true, characterData: true });
  const polls = page.bridge.callsOf('get_status').length;
  for (let i = 0; i < 2; i++) {
    await page.tick(5000);
    await page.settle();
  }
  assert.ok(page.bridge.callsOf('get_status').length >= polls + 2, 'the status was polled again');
  assert.deepEqual(observer.takeRecords().length + changed.length, 0, changed.join(', '));
  assert.equal(page.$('pauseSync').textContent, 'Resume');
  assert.equal(page.$('statusBannerText').textContent, 'Sync paused.');

  page.bridge.answer('get_status', { status: 'running', mode: 'watch', last_error: '' });
  page.bridge.answer('get_state', { files: {}, groups: {}, tasks: { d1: { ...tasks.d1, status: 'completed' } } });
  await page.tick(5000);
  await page.settle();
  assert.equal(page.$('pauseSync').textContent, 'Pause');
  assert.equal(page.$('statusBanner').hidden, true);
  assert.deepEqual(rows(page).map((r) => r.pill), ['Completed']);
  assert.ok(changed.includes('pauseSync childList') && changed.includes('syncProgress childList'), changed.join(', '));
  observer.disconnect();
  page.close();
});
