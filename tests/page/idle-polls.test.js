'use strict';
// A signed-in window left alone: every poll keeps running at its period and asks for what
// it always asks, but a turn that brings the same answers as the turn before must leave the
// document as it is: no node added or replaced, no attribute or text written, not even its
// own value again or a change and its undoing. Each write is a mutation the engine processes
// (a style pass, a layout and a frame for a picture that did not change when it lands on
// what is shown). Only the log panel may grow (its lines are the record of what the polls
// did).
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

// What a fresh account answers, and one with something in every list the polls read.
const EMPTY = {
  get_status: { status: 'idle', mode: '', last_error: '', last_sync_ts: null },
  get_state: { files: {}, groups: {}, tasks: {} },
  list_pending_remote_deletes: { count: 0, pending: [] },
  list_pending_group_deletes: { count: 0, pending: [] },
  list_pending_group_invites: { groups: [] },
  get_activity: { activities: [] },
  get_notification_events: { events: [] },
  check_capabilities: 200,
  check_auth_status: 200,
};

const WITH_DATA = {
  ...EMPTY,
  get_status: { status: 'running', mode: 'watch', last_error: '', last_sync_ts: 1765000000 },
  get_state: {
    files: { '/home/u/Velmora/Team [g1]/a.md': { size: 3, mtime: 1, doc_id: 'd1' } },
    groups: { g1: ['/home/u/Velmora/Team [g1]'] },
    tasks: { d1: { path: '/home/u/Velmora/Team [g1]/a.md', status: 'processing', completed_chunks: 1, total_chunks: 3, last_update: 1765000000 } },
  },
  list_pending_remote_deletes: { count: 1, pending: [{ path: '/home/u/Velmora/Team [g1]/old.md' }] },
  list_pending_group_deletes: { count: 1, pending: [{ group_id: 'g9', name: 'Old team', user_count: 2, reason: 'multiple_members' }] },
  list_pending_group_invites: { groups: [{ group_id: 'g2', name: 'Reviewers', visibility: 'private', token: 'inv-1' }] },
  get_activity: {
    activities: [{ user: 'Ana', action: 'commented on', object_name: 'a.md', object_type: 'document', object_id: 'd1', timestamp: 1765000000000 }],
  },
  get_notification_events: {
    events: [{ event_id: 'e1', document_id: 'd1', chunk_id: 'c1', title: 'a.md', event_type: 'feedback', created_at: '2025-12-06T05:46:40Z', acknowledged: false, dismissed: false }],
  },
  get_document_feedback: { feedback: [] },
};

// The service answers, but neither the capability nor the session check passes.
WITH_DATA.check_capabilities = 503;
WITH_DATA.check_auth_status = 500;

// What each set of answers shows, read after a change to it from the other set: a turn
// whose answers did change still draws them.
const SHOWS = {
  empty: {
    'invites-list': 'No pending invitations.',
    'activity-list': 'No recent team activity yet.',
    pendingDeletes: '',
    pendingGroupDeletes: '',
    connLabel: 'Online',
  },
  data: {
    'invites-list': 'Reviewers',
    'activity-list': 'Ana commented on a.md',
    pendingDeletes: '1 remote deletions pending',
    pendingGroupDeletes: '1 group deletions pending',
    connLabel: 'Token only',
  },
};

const CASES = [
  { name: 'a fresh account', answers: EMPTY, shows: SHOWS.empty, then: WITH_DATA, thenShows: SHOWS.data },
  // Sync ran and the agent now reports idle: the page wants it back ("Reconnecting").
  { name: 'an account with something in every list', answers: WITH_DATA, shows: SHOWS.data, then: EMPTY,
    thenShows: { ...SHOWS.empty, connLabel: 'Reconnecting' } },
];

function assertShows(page, shows, when) {
  for (const [id, text] of Object.entries(shows)) {
    const shown = page.$(id).textContent;
    if (text === '') assert.equal(shown, '', `${when}: #${id} is empty`);
    else assert.ok(shown.includes(text), `${when}: #${id} shows "${text}" (it shows "${shown}")`);
  }
}

// The longest period of the polls that read the service (activity and feedback, 30 s):
// two of them see every poll run at least twice.
const ONE_ROUND_MS = 30000;

function describeRecord(r) {
  const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
  const owner = el && el.closest ? el.closest('[id]') : null;
  const where = owner ? '#' + owner.id : el ? el.tagName : '?';
  return where + ' ' + r.type + (r.attributeName ? ':' + r.attributeName : '');
}

for (const c of CASES) {
  test(`every poll that brings the same answers again leaves the document as it is: ${c.name}`, async () => {
    const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, skip_intro: true }), { answers: c.answers });
    const w = page.window;
    w.showGetStartedModal();
    // The first round draws what the answers hold; the polls then settle into their periods.
    for (let t = 0; t < ONE_ROUND_MS; t += 1000) {
      await page.tick(1000);
      await page.settle();
    }
    const log = page.$('log');
    const records = [];
    const observer = new w.MutationObserver((list) => {
      list.forEach((r) => { if (!log || !log.contains(r.target)) records.push(r); });
    });
    observer.observe(page.document, { subtree: true, childList: true, characterData: true, attributes: true });
    const before = page.bridge.calls.length;
    for (let t = 0; t < 2 * ONE_ROUND_MS; t += 1000) {
      await page.tick(1000);
      await page.settle();
    }
    observer.takeRecords().forEach((r) => { if (!log || !log.contains(r.target)) records.push(r); });
    observer.disconnect();
    const changed = records.map(describeRecord);

    // The polls did run: every one of them asked again, each at least twice.
    const asked = page.bridge.calls.slice(before).map((call) => call.name);
    for (const name of ['get_status', 'get_state', 'list_pending_remote_deletes', 'list_pending_group_deletes',
      'list_pending_group_invites', 'get_activity', 'get_notification_events', 'check_capabilities', 'check_auth_status']) {
      assert.ok(asked.filter((n) => n === name).length >= 2, `${name} was polled again`);
    }
    const counts = {};
    changed.forEach((k) => { counts[k] = (counts[k] || 0) + 1; });
    assert.deepEqual(counts, {}, 'nothing in the document changed');
    assert.ok(page.$('getStartedModal').classList.contains('show'), 'Get Started is still open');
    assertShows(page, c.shows, 'the answers as they were');

    for (const [name, value] of Object.entries(c.then)) page.bridge.answer(name, value);
    for (let t = 0; t < ONE_ROUND_MS; t += 1000) {
      await page.tick(1000);
      await page.settle();
    }
    assertShows(page, c.thenShows, 'the answers changed');
    page.assertNoErrors();
    await page.settle();
    page.close();
  });
}

// Polls that fall on the same moment and each read the local state (the progress every
// 5 s, the feedback every 30 s) share one get_state: over a minute left alone the page asks
// for the state once per 5 s turn, not once more at each feedback turn.
test('state reads asked for in the same turn share one call', async (t) => {
  await t.test('two reloads in one turn, then one in the next', async () => {
    const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, skip_intro: true }), { answers: WITH_DATA });
    const w = page.window;
    await page.settle();
    const before = page.bridge.callsOf('get_state').length;
    const both = Promise.all([w.reloadState(), w.reloadState()]);
    assert.deepEqual(await both, [true, true]);
    assert.equal(page.bridge.callsOf('get_state').length - before, 1, 'one call for the two');
    assert.equal(await w.reloadState(), true);
    assert.equal(page.bridge.callsOf('get_state').length - before, 2, 'a later turn asks again');
    page.assertNoErrors();
    page.close();
  });
  await t.test('a minute of polls', async () => {
    const tracked = { '/home/u/Velmora/Team [g1]/a.md': { size: 3, mtime: 1, document_id: 'd1' } };
    const answers = { ...WITH_DATA, get_state: { ...WITH_DATA.get_state, files: tracked } };
    const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, skip_intro: true }), { answers });
    for (let s = 0; s < 30; s += 1) {
      await page.tick(1000);
      await page.settle();
    }
    const before = page.bridge.callsOf('get_state').length;
    const feedbackBefore = page.bridge.callsOf('get_document_feedback').length;
    for (let s = 0; s < 60; s += 1) {
      await page.tick(1000);
      await page.settle();
    }
    assert.equal(page.bridge.callsOf('get_document_feedback').length - feedbackBefore, 2, 'the feedback poll ran twice');
    assert.equal(page.bridge.callsOf('get_state').length - before, 12, 'one state read per 5 s turn');
    page.assertNoErrors();
    page.close();
  });
});
