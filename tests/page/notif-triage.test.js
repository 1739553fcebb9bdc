'use strict';
// The notifications view's actions and review: acknowledge, dismiss and share, opening an
// event's document, opening the view for review with "Last reviewed" and the focus set, and
// what sign-out and the full data reset leave behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  MINUTE, notifPage, notifEvent, cards, cardIds, cardOf, buttonOf, settingsRecord,
} = require('./support/notifications');

test('acknowledge and dismiss: the command, the local copy at once, metrics and the first triage', async () => {
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'a1', { intent: undefined }), notifEvent(page, 'd1', { delivery_action: undefined })];
  await page.poll();
  buttonOf(cardOf(page, 'a1'), 'Acknowledge').click();
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('acknowledge_notification_event').args, { event_id: 'a1', eventId: 'a1' });
  assert.equal(page.$('toast').textContent, 'Acknowledged');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'ok');
  assert.deepEqual(cardIds(page), [], 'gone from Priority without waiting for the poll');
  const now = new Date(page.clock.now).toISOString();
  const local = (id) => page.window.NOTIF_STATE.events.find((e) => e.event_id === id);
  assert.equal(local('a1').acknowledged_at, now);
  assert.equal(local('a1').dismissed_at, null);

  page.window.NOTIF_STATE.tab = 'digest';
  page.window.renderNotifications();
  await page.tick(1000);
  buttonOf(cardOf(page, 'd1'), 'Dismiss').click();
  await page.settle();
  const later = new Date(page.clock.now).toISOString();
  assert.equal(local('d1').dismissed_at, later);
  assert.equal(local('d1').acknowledged_at, later, 'a dismiss of an unacknowledged event acknowledges it too');
  assert.equal(page.$('toast').textContent, 'Dismissed');
  assert.deepEqual(page.hookCalls('metric').map((c) => [c[2], c[3]]), [
    ['notif_acknowledge', { event_id: 'a1', intent: 'unknown', delivery_action: 'push' }],
    ['notif_dismiss', { event_id: 'd1', intent: 'potential_conflict', delivery_action: 'digest' }],
  ]);
  assert.deepEqual(page.hookCalls('milestone').map((c) => c.slice(1)), [
    ['first_triage_completed_at', 'onboarding_first_triage_completed', { action: 'acknowledge', event_id: 'a1' }],
    ['first_triage_completed_at', 'onboarding_first_triage_completed', { action: 'dismiss', event_id: 'd1' }],
  ]);
  // The index no longer counts them.
  assert.equal(page.window.NOTIF_INDEX.byChunk.size + page.window.NOTIF_INDEX.byDoc.size, 0);
  page.close();
});

test('a failed acknowledge or dismiss keeps the event and reports; an event without id does nothing', async () => {
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'e1')];
  await page.poll();
  for (const [button, command, action] of [['Acknowledge', 'acknowledge_notification_event', 'acknowledge'], ['Dismiss', 'dismiss_notification_event', 'dismiss']]) {
    page.bridge.fail(command, `${button} failed: 500 Internal Server Error`);
    buttonOf(cardOf(page, 'e1'), button).click();
    await page.settle();
    assert.equal(page.$('toast').textContent, 'Notification update failed');
    assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
    assert.ok(page.logText().includes(`[notif-${action}] ${button} failed: 500 Internal Server Error`));
    assert.deepEqual(page.hookCalls('issue').at(-1), ['issue', `notif_${action}_failed`, { error: `${button} failed: 500 Internal Server Error`, event_id: 'e1' }]);
    assert.deepEqual(cardIds(page), ['e1']);
    assert.equal(page.window.NOTIF_STATE.events[0].acknowledged_at, null);
  }
  const before = page.bridge.calls.length;
  assert.equal(await page.window.handleNotificationAction({ intent: 'x' }, 'acknowledge'), false);
  assert.equal(await page.window.shareNotificationEvent({}), false);
  assert.equal(page.bridge.calls.length, before);
  assert.deepEqual(page.hookCalls('milestone'), []);
  page.close();
});

test('share: the note prompt, an empty note as null, cancel sends nothing, failure reported', async () => {
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'e1')];
  await page.poll();
  const answers = [null, '   ', '  Please look  '];
  const prompts = [];
  page.window.prompt = (text, value) => { prompts.push([text, value]); return answers.shift(); };
  const share = async () => { buttonOf(cardOf(page, 'e1'), 'Share').click(); await page.settle(); };
  await share();
  assert.deepEqual(prompts, [['Add a short note for the group (optional):', '']]);
  assert.equal(page.bridge.callsOf('share_notification_event').length, 0);
  await share();
  assert.deepEqual(page.bridge.lastCall('share_notification_event').args, { event_id: 'e1', eventId: 'e1', note: null });
  assert.equal(page.$('toast').textContent, 'Shared with group');
  await share();
  assert.equal(page.bridge.lastCall('share_notification_event').args.note, 'Please look');
  assert.deepEqual(page.hookCalls('metric').map((c) => [c[2], c[3]]), [
    ['notif_share', { event_id: 'e1', has_note: false }], ['notif_share', { event_id: 'e1', has_note: true }],
  ]);
  assert.equal(page.hookCalls('milestone')[0][3].action, 'share');
  assert.deepEqual(cardIds(page), ['e1'], 'sharing changes nothing in the list');
  page.window.prompt = () => 'note';
  page.bridge.fail('share_notification_event', 'Share failed: 403 Forbidden');
  await share();
  assert.equal(page.$('toast').textContent, 'Share failed');
  assert.match(page.logText(), /^\[notif-share\] Share failed: 403 Forbidden$/m);
  assert.deepEqual(page.hookCalls('issue').at(-1), ['issue', 'notif_share_failed', { error: 'Share failed: 403 Forbidden', event_id: 'e1' }]);
  page.close();
});

test('opening the target: the passage highlight for 10 s, the Main tab, the tracked file or the remote document', async () => {
  const page = await notifPage({ width: 1000, answers: { get_document_meta: { title: 'Remote doc' } } });
  const w = page.window;
  page.bridge.answer('get_state', { files: { '/home/u/Velmora/Team [g1]/notes.md': { document_id: 'doc-local' } }, groups: {} });
  w.replaceState({ files: { '/home/u/Velmora/Team [g1]/notes.md': { document_id: 'doc-local' } }, groups: {} });
  page.feed.events = [
    notifEvent(page, 'remote', { target_doc_id: 'doc-remote', target_chunk_id: 'chunk-7' }),
    notifEvent(page, 'local', { documentId: 'doc-local', chunkId: 'chunk-2' }, 2 * MINUTE),
    notifEvent(page, 'none', {}, 3 * MINUTE),
  ];
  await page.poll();
  cardOf(page, 'remote').click();
  await page.settle(20);
  assert.equal(w.ACTIVE_TAB, 'tab-main');
  assert.equal(w.NOTIF_HIGHLIGHT.docId, 'doc-remote');
  assert.equal(w.NOTIF_HIGHLIGHT.chunkId, 'chunk-7');
  assert.equal(w.NOTIF_HIGHLIGHT.until, page.clock.now + 10000);
  assert.equal(w.currentDocId, 'doc-remote');
  assert.equal(w.currentRelPath, null);
  assert.equal(page.document.body.classList.contains('nav-expanded'), false, 'the compact navigation in a narrow window');

  w.selectTab('tab-notifications');
  buttonOf(cardOf(page, 'local'), 'Open in Main').click();
  await page.settle(20);
  assert.equal(w.currentRelPath, 'Team [g1]/notes.md');
  assert.equal(w.NOTIF_HIGHLIGHT.chunkId, 'chunk-2');

  w.selectTab('tab-notifications');
  cardOf(page, 'none').click();
  await page.settle();
  assert.equal(w.ACTIVE_TAB, 'tab-notifications', 'a card without a document is not clickable');
  await w.openNotificationTarget(w.NOTIF_STATE.events[2]);
  assert.equal(page.$('toast').textContent, 'No document linked to this notification.');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
  page.close();
});

test('review: the tab, Priority, "Last reviewed" stored, the focus set for two minutes', async () => {
  const page = await notifPage();
  const w = page.window;
  assert.equal(page.$('notif-last-reviewed').textContent, 'Last reviewed: --');
  page.feed.events = [notifEvent(page, 'a'), notifEvent(page, 'b')];
  await page.poll();
  w.selectTab('tab-settings');
  w.NOTIF_STATE.tab = 'history';
  const polls = page.bridge.callsOf('get_notification_events').length;
  w.openNotificationsForReview(['b']);
  await page.settle();
  assert.equal(w.ACTIVE_TAB, 'tab-notifications');
  assert.equal(w.NOTIF_STATE.tab, 'priority');
  assert.equal(page.bridge.callsOf('get_notification_events').length, polls + 1);
  const stamp = new Date(page.clock.now).toISOString();
  assert.equal(page.window.localStorage.getItem('notifLastReviewedAt'), stamp);
  assert.equal(page.$('notif-last-reviewed').textContent, `Last reviewed: ${w.formatWhen(stamp)}`);
  const focused = () => cards(page).filter((c) => c.classList.contains('bundle-focus')).map((c) => c.getAttribute('data-event-id'));
  assert.deepEqual(focused(), ['b']);
  await page.tick(120000);
  w.renderNotifications();
  assert.deepEqual(focused(), ['b'], 'still focused at exactly two minutes');
  await page.tick(1);
  w.renderNotifications();
  assert.deepEqual(focused(), []);
  // Without ids, or with an empty list, the focus set stays as it is.
  w.openNotificationsForReview(['a']);
  w.openNotificationsForReview();
  w.openNotificationsForReview([]);
  await page.settle();
  assert.deepEqual(focused(), ['a']);
  page.close();
});

test('review of named events opens on Digest when all of them are digest updates', async () => {
  const page = await notifPage();
  const w = page.window;
  page.feed.events = [
    notifEvent(page, 'p1'),
    notifEvent(page, 'd1', { delivery_action: 'digest' }),
    notifEvent(page, 'd2', { delivery_action: 'digest' }),
  ];
  await page.poll();
  const cases = [
    { ids: ['d1'], tab: 'digest' },
    { ids: ['d1', 'd2'], tab: 'digest' },
    { ids: ['d1', 'p1'], tab: 'priority' },
    { ids: ['unknown'], tab: 'priority' },
    { ids: undefined, tab: 'priority' },
  ];
  for (const c of cases) {
    w.NOTIF_STATE.tab = 'history';
    w.openNotificationsForReview(c.ids);
    await page.settle();
    assert.equal(w.NOTIF_STATE.tab, c.tab, JSON.stringify(c.ids));
  }
  w.NOTIF_STATE.tab = 'history';
  w.openNotificationsForReview(['d2']);
  await page.settle();
  assert.deepEqual(cards(page).filter((el) => el.classList.contains('bundle-focus')).map((el) => el.getAttribute('data-event-id')), ['d2']);
  page.close();
});

test('"Last reviewed" survives a reload; unreadable or failing storage gives "--"', async () => {
  const stored = '2026-02-03T04:05:06.000Z';
  const page = await notifPage({ storage: { notifLastReviewedAt: stored } });
  assert.equal(page.$('notif-last-reviewed').textContent, `Last reviewed: ${page.window.formatWhen(stored)}`);
  page.close();
  const junk = await notifPage({ storage: { notifLastReviewedAt: 'not a time' } });
  assert.equal(junk.$('notif-last-reviewed').textContent, 'Last reviewed: --');
  junk.close();
  const failing = await notifPage({ storageFails: true });
  assert.equal(failing.$('notif-last-reviewed').textContent, 'Last reviewed: --');
  failing.window.markNotificationsReviewed();
  assert.match(failing.$('notif-last-reviewed').textContent, /^Last reviewed: .+\(just now\)$/);
  failing.assertNoErrors();
  failing.close();
});

test('the Notifications tab and the open-notifications event open the view for review', async () => {
  const page = await notifPage();
  page.window.selectTab('tab-main');
  page.bridge.emit('open-notifications', { source: 'tray' });
  await page.settle();
  assert.equal(page.window.ACTIVE_TAB, 'tab-notifications');
  assert.notEqual(page.window.NOTIF_REVIEW.lastReviewedAt, null);
  page.window.localStorage.removeItem('notifLastReviewedAt');
  page.click('tab-notifications');
  assert.ok(page.window.localStorage.getItem('notifLastReviewedAt'));
  await page.settle();
  page.close();
});

test('sign-out empties the view, the badges and the title; the next sign-in takes a new baseline', async () => {
  const page = await notifPage({
    featureScript: 'var QUEUED = []; function queueNotificationBundle(list) { QUEUED.push(list.map(function (e) { return e.event_id; })); }',
  });
  page.feed.events = [notifEvent(page, 'a')];
  await page.poll();
  page.feed.events = [notifEvent(page, 'a'), notifEvent(page, 'b')];
  await page.poll();
  assert.equal(page.document.title, '(2) Velmora Desktop');
  // A poll that answers after the sign-out belongs to the old session and is dropped.
  const late = page.bridge.hold('get_notification_events');
  page.click('notif-refresh');
  await page.settle();
  assert.equal(await page.window.signOut(), true);
  late.resolve({ events: [notifEvent(page, 'a'), notifEvent(page, 'b'), notifEvent(page, 'late')] });
  await page.settle();
  assert.equal(page.document.title, 'Velmora Desktop');
  assert.deepEqual(cardIds(page), []);
  assert.equal(page.$('notif-count-priority').textContent, '0');
  assert.equal(page.window.NOTIF_REVIEW.initialized, false);
  assert.equal(page.window.getNotifScoreForDoc('x'), 0);
  page.bridge.answer('get_notification_events', () => ({ events: [notifEvent(page, 'z')] }));
  page.bridge.answer('load_settings', settingsRecord({ auth_token: 'tok-2', user_id: 'usr_2' }));
  await page.window.loadSettings();
  await page.settle(10);
  assert.deepEqual(cardIds(page), ['z']);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.QUEUED)), [['a'], ['b']], 'the new account baseline hands nothing on');
  page.close();
});

test('a full data reset stops the poll and returns the view and review record to their start', async () => {
  const page = await notifPage({ storage: { notifLastReviewedAt: '2026-02-03T04:05:06.000Z' } });
  page.feed.events = [notifEvent(page, 'a')];
  await page.poll();
  page.window.NOTIF_STATE.sort = 'oldest';
  page.window.NOTIF_STATE.tab = 'digest';
  page.window.clearFrontendStateAfterReset();
  const polls = page.bridge.callsOf('get_notification_events').length;
  await page.tick(100000);
  assert.equal(page.bridge.callsOf('get_notification_events').length, polls);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.NOTIF_STATE)), { events: [], tab: 'priority', intent: 'all', sort: 'rank' });
  assert.equal(page.window.NOTIF_REVIEW.lastReviewedAt, null);
  assert.equal(page.window.NOTIF_REVIEW.initialized, false);
  assert.equal(page.$('notif-last-reviewed').textContent, 'Last reviewed: --');
  assert.equal(page.$('notif-tab-priority').getAttribute('aria-selected'), 'true');
  assert.equal(page.document.title, 'Velmora Desktop');
  page.close();
});
