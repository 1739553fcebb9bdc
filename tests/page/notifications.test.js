'use strict';
// The notifications view: rank, time formats, poll and baseline, tabs and filters, sort,
// cards, badges and the window title, empty and demo states, titles and group names, and
// service texts kept as text.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  MINUTE, HOUR, notifPage, notifEvent, cards, cardIds, cardOf, buttonOf, settingsRecord,
} = require('./support/notifications');

const DAY = 24 * HOUR;

test('rank: bucket weights, the recency bonus fading over a week, capped for future dates', async () => {
  const page = await notifPage();
  const w = page.window;
  const now = page.clock.now;
  const iso = (t) => new Date(t).toISOString();
  const allHigh = { severity: 'HIGH', certainty: 'HIGH', relevance: 'HIGH', novelty: 'HIGH' };
  const rows = [
    ['all HIGH, new', { ...allHigh, created_at: iso(now) }, 220],
    ['nothing at all', {}, 0],
    ['lower-case high counts', { severity: 'high', certainty: 'medium' }, 70 + 30],
    ['weights', { severity: 'MEDIUM', certainty: 'MEDIUM', relevance: 'MEDIUM', novelty: 'MEDIUM' }, 35 + 30 + 20 + 15],
    ['other texts count as low', { severity: 'LOW', certainty: 'urgent', relevance: 2, novelty: null }, 0],
    ['half a week old', { ...allHigh, created_at: iso(now - 84 * HOUR) }, 210],
    ['a week old', { ...allHigh, created_at: iso(now - 168 * HOUR) }, 200],
    ['older than a week', { ...allHigh, created_at: iso(now - 30 * DAY) }, 200],
    ['milliseconds as the time', { created_at: now - 84 * HOUR }, 10],
    ['an hour in the future', { ...allHigh, created_at: iso(now + HOUR) }, 220],
    ['a year in the future', { ...allHigh, created_at: iso(now + 365 * DAY) }, 220],
    ['unreadable time', { ...allHigh, created_at: 'yesterday-ish' }, 200],
    ['empty time', { ...allHigh, created_at: '' }, 200],
  ];
  for (const [name, ev, want] of rows) assert.equal(w.computeNotifRank(ev), want, name);
  assert.equal(w.computeNotifRank(null), 0);
  // The rank is computed afresh, so it decays while the page runs. (The clock jumps
  // without running the page's timers: three and a half days of polls are not the point.)
  const ev = { ...allHigh, created_at: iso(now) };
  page.clock.now += 84 * HOUR;
  assert.equal(w.computeNotifRank(ev), 210);
  page.close();
});

test('time formats and clampText at their edges', async () => {
  const page = await notifPage();
  const w = page.window;
  const now = page.clock.now;
  const rel = [
    [now + MINUTE, 'in 1m'], [now - 59.5 * 1000, 'just now'], [now, 'just now'], [now - 90 * 1000, '2m ago'],
    [now + 90 * MINUTE, 'in 2h'], [now + 36 * HOUR, 'in 2d'], [new Date(now - 2 * HOUR).toISOString(), '2h ago'], [null, ''],
  ];
  for (const [value, want] of rel) assert.equal(w.formatRelativeWhen(value), want, String(value));
  const abs = w.formatAbsoluteWhen(Date.UTC(2026, 2, 4, 5, 6, 7));
  assert.match(abs, /2026/);
  assert.match(abs, /:06:07/, 'two-digit minute and second');
  assert.match(abs, /Mar/);
  assert.equal(w.formatWhen(null), '');
  const clamps = [['  padded  ', 6, 'padded'], ['abcd', 3, 'a...'], ['abcd', 1, 'a...'], [0, 5, '0'], [undefined, 5, '']];
  for (const [text, max, want] of clamps) assert.equal(w.clampText(text, max), want, `${text}/${max}`);
  page.close();
});

test('poll: no fetch without a token, then every 25 s with page 1 of 200, History asks for read events too', async () => {
  const out = await notifPage({ record: settingsRecord() });
  await out.tick(60000);
  assert.equal(out.bridge.callsOf('get_notification_events').length, 0);
  out.close();

  const page = await notifPage();
  const calls = () => page.bridge.callsOf('get_notification_events');
  const first = calls().length;
  assert.ok(first >= 1, 'the settings load starts the poll, which runs at once');
  await page.tick(24999);
  assert.equal(calls().length, first);
  await page.tick(1);
  assert.equal(calls().length, first + 1);
  assert.deepEqual(calls().at(-1).args, {
    include_acknowledged: false, includeAcknowledged: false, include_dismissed: false, includeDismissed: false,
    page: 1, page_size: 200, pageSize: 200,
  });
  page.click('notif-tab-history');
  await page.settle();
  assert.equal(calls().length, first + 2, 'a tab change polls at once');
  assert.equal(calls().at(-1).args.includeAcknowledged, true);
  assert.equal(calls().at(-1).args.include_dismissed, true);
  assert.equal(page.$('notif-tab-history').getAttribute('aria-selected'), 'true');
  assert.equal(page.$('notif-tab-priority').getAttribute('aria-selected'), 'false');
  page.click('notif-refresh');
  await page.settle();
  assert.equal(calls().length, first + 3);
  // Restarting the poll (each settings load does) leaves one interval running.
  page.window.startNotificationsPoll();
  page.window.startNotificationsPoll();
  await page.settle();
  const restarted = calls().length;
  await page.tick(25000);
  assert.equal(calls().length, restarted + 1);
  page.close();
});

test('a late answer for the other tab counts for fresh events but does not replace the list shown', async () => {
  const page = await notifPage({
    featureScript: 'var QUEUED = []; function queueNotificationBundle(list) { QUEUED.push(list.map(function (e) { return e.event_id; })); }',
  });
  const held = page.bridge.hold('get_notification_events');
  page.click('notif-refresh');
  await page.settle();
  page.click('notif-tab-history');
  await page.settle();
  const read = notifEvent(page, 'read', { acknowledged_at: '2026-01-01T00:00:00Z' });
  held.resolve({ events: [read, notifEvent(page, 'unread')] }, 1);
  await page.settle();
  assert.deepEqual(cardIds(page), ['read']);
  held.resolve({ events: [notifEvent(page, 'unread'), notifEvent(page, 'late')] }, 0);
  await page.settle();
  assert.deepEqual(cardIds(page), ['read'], 'the History list stays');
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.QUEUED)), [['unread'], ['late']]);
  page.close();
});

test('a failed poll is only logged and keeps the events; a non-list answer is an empty list', async () => {
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'e1')];
  await page.poll();
  assert.deepEqual(cardIds(page), ['e1']);
  page.feed.fail = 'Notifications failed: 502 Bad Gateway';
  await page.poll();
  assert.match(page.logText(), /^\[notifications\] Notifications failed: 502 Bad Gateway$/m);
  assert.deepEqual(cardIds(page), ['e1']);
  assert.equal(page.window.getNotifScoreForDoc('none'), 0);
  assert.equal(page.$('toast').classList.contains('show'), false, 'no toast');
  page.feed.fail = null;
  page.bridge.answer('get_notification_events', { events: 'nope', total_count: null });
  await page.poll();
  assert.deepEqual(cardIds(page), []);
  page.close();
});

test('the baseline: events of the first poll are never handed on; a new one once, while it stays unread', async () => {
  const page = await notifPage({
    featureScript: 'var QUEUED = []; function queueNotificationBundle(list) { QUEUED.push(list.map(function (e) { return e.event_id; })); }',
  });
  const queued = () => JSON.parse(JSON.stringify(page.window.QUEUED));
  page.window.resetNotificationReviewState();
  page.feed.events = [notifEvent(page, 'a'), notifEvent(page, 'b', { delivery_action: 'digest' })];
  await page.poll();
  assert.deepEqual(queued(), [], 'the first poll after sign-in takes the baseline');
  page.feed.events = [...page.feed.events, notifEvent(page, 'c'), notifEvent(page, 'd', { delivery_action: 'drop' }),
    notifEvent(page, 'e', { acknowledged_at: '2026-01-01T00:00:00Z' }), notifEvent(page, '', {})];
  await page.poll();
  assert.deepEqual(queued(), [['c']], 'drop, read and id-less events are not fresh');
  await page.poll();
  assert.deepEqual(queued(), [['c']], 'not again while it stays unread');
  page.feed.events = page.feed.events.filter((e) => e.event_id !== 'c');
  await page.poll();
  page.feed.events = [...page.feed.events, notifEvent(page, 'c')];
  await page.poll();
  assert.deepEqual(queued(), [['c'], ['c']], 'unread again after a poll without it: fresh again');
  page.close();
});

test('tabs and filters: push on Priority, others on Digest, read ones on History, drop nowhere', async () => {
  const page = await notifPage();
  page.feed.events = [
    notifEvent(page, 'p1', { intent: 'relevant_update' }),
    notifEvent(page, 'p2', { delivery_action: 'PUSH' }),
    notifEvent(page, 'd1', { delivery_action: 'digest' }),
    notifEvent(page, 'd2', { delivery_action: undefined, intent: 'relevant_update' }),
    notifEvent(page, 'x1', { delivery_action: 'drop' }),
    notifEvent(page, 'h1', { acknowledged_at: '2026-01-01T00:00:00Z' }),
    notifEvent(page, 'h2', { delivery_action: 'digest', dismissed_at: '2026-01-02T00:00:00Z' }),
    notifEvent(page, 'h3', { delivery_action: 'drop', dismissed_at: '2026-01-02T00:00:00Z' }),
  ];
  await page.poll();
  const show = (tab) => { page.window.NOTIF_STATE.tab = tab; page.window.renderNotifications(); return cardIds(page).sort(); };
  assert.deepEqual(show('priority'), ['p1', 'p2']);
  assert.equal(page.$('notif-count').textContent, '2 items');
  assert.deepEqual(show('digest'), ['d1', 'd2']);
  assert.deepEqual(show('history'), ['h1', 'h2']);
  const intent = page.$('notif-intent-filter');
  intent.value = 'relevant_update';
  intent.dispatchEvent(new page.window.Event('change'));
  assert.deepEqual(cardIds(page), [], 'History with a filter that matches nothing read');
  assert.equal(page.$('notifications-empty').querySelector('.empty-title').textContent, 'No notifications match these filters.');
  assert.equal(page.$('notif-count').textContent, '0 items');
  assert.deepEqual(show('digest'), ['d2']);
  assert.equal(page.$('notif-count').textContent, '1 item');
  // "Clear Filters" resets both selects.
  page.$('notif-sort').value = 'oldest';
  page.$('notif-sort').dispatchEvent(new page.window.Event('change'));
  show('history');
  buttonOf(page.$('notifications-empty'), 'Clear Filters').click();
  assert.equal(page.window.NOTIF_STATE.intent, 'all');
  assert.equal(page.window.NOTIF_STATE.sort, 'rank');
  assert.equal(intent.value, 'all');
  assert.equal(page.$('notif-sort').value, 'rank');
  assert.deepEqual(cardIds(page).sort(), ['h1', 'h2']);
  assert.equal(page.$('notifications-empty').hidden, true);
  // An empty intent counts as all; the filter panel opens and closes.
  intent.value = '';
  intent.dispatchEvent(new page.window.Event('change'));
  assert.equal(page.window.NOTIF_STATE.intent, 'all');
  page.click('notif-filters-toggle');
  assert.equal(page.$('notif-filters-panel').style.display, 'block');
  assert.equal(page.$('notif-filters-toggle').textContent, 'Hide Filters');
  page.close();
});

test('sort: rank with newer first on ties, newest and oldest with a missing time as the earliest', async () => {
  const page = await notifPage();
  const high = { severity: 'HIGH' };
  page.feed.events = [
    notifEvent(page, 'old-high', high, 10 * DAY),
    notifEvent(page, 'tie-older', { certainty: 'HIGH' }, 10 * DAY),
    notifEvent(page, 'tie-newer', { certainty: 'HIGH' }, 8 * DAY),
    notifEvent(page, 'fresh-low', {}, MINUTE),
    notifEvent(page, 'no-time', { severity: 'MEDIUM', created_at: undefined }),
    notifEvent(page, 'same-rank-no-time', { certainty: 'HIGH', created_at: 'garbage' }),
  ];
  await page.poll();
  const sortBy = (value) => {
    page.$('notif-sort').value = value;
    page.$('notif-sort').dispatchEvent(new page.window.Event('change'));
    return cardIds(page);
  };
  const byRank = ['old-high', 'tie-newer', 'tie-older', 'same-rank-no-time', 'no-time', 'fresh-low'];
  assert.deepEqual(sortBy('rank'), byRank);
  const ranks = cards(page).map((c) => c.querySelector('.notif-score').textContent);
  assert.deepEqual(ranks, ['score 70', 'score 60', 'score 60', 'score 60', 'score 35', 'score 20']);
  assert.deepEqual(sortBy('newest'), ['fresh-low', 'tie-newer', 'old-high', 'tie-older', 'no-time', 'same-rank-no-time']);
  assert.deepEqual(sortBy('oldest'), ['no-time', 'same-rank-no-time', 'old-high', 'tie-older', 'tie-newer', 'fresh-low']);
  assert.deepEqual(sortBy(''), byRank, 'an empty sort counts as rank');
  assert.equal(page.window.NOTIF_STATE.sort, 'rank');
  page.close();
});

test('badges and the window title count unread events; the title falls back when they are read', async () => {
  const page = await notifPage();
  assert.equal(page.document.title, 'Velmora Desktop');
  page.feed.events = [
    notifEvent(page, 'p1'), notifEvent(page, 'p2'), notifEvent(page, 'p3'),
    notifEvent(page, 'd1', { delivery_action: 'digest' }), notifEvent(page, 'x', { delivery_action: 'drop' }),
    notifEvent(page, 'r', { acknowledged_at: '2026-01-01T00:00:00Z' }),
  ];
  await page.poll();
  assert.equal(page.document.title, '(3) Velmora Desktop');
  assert.equal(page.$('notif-count-priority').textContent, '3');
  assert.equal(page.$('notif-count-digest').textContent, '1');
  const stamp = '2026-01-03T00:00:00Z';
  page.feed.events = page.feed.events.map((e) => ({ ...e, acknowledged_at: stamp }));
  await page.poll();
  assert.equal(page.document.title, 'Velmora Desktop');
  assert.equal(page.$('notif-count-priority').textContent, '0');
  assert.equal(page.$('notif-count-priority').getAttribute('data-zero'), 'true');
  page.close();
});

test('a card: title line, time pills, tags, rationale and the actions of its tab', async () => {
  const page = await notifPage();
  const now = page.clock.now;
  page.feed.events = [
    notifEvent(page, 'full', {
      target_doc_id: 'doc-1', target_doc_title: 'Quarterly plan', group_name: 'Finance team', relevance: 'high', novelty: 'Medium',
      severity: 'HIGH', certainty: 'low', rationale: ['First reason.', 'Second reason.', 'Third reason.'],
    }, 5 * MINUTE),
    notifEvent(page, 'bare', { intent: undefined, delivery_action: undefined, created_at: undefined }),
  ];
  await page.poll();
  const full = cardOf(page, 'full');
  assert.equal(full.querySelector('.notif-title').textContent, 'Potential conflict - Quarterly plan · Finance team');
  const pills = [...full.querySelectorAll('.notif-head .pill')].map((p) => p.textContent);
  assert.equal(pills[0], 'PUSH');
  assert.match(pills[1], /^5m ago · .*\d{4}/);
  assert.deepEqual([...full.querySelectorAll('.notif-tag')].map((t) => t.textContent),
    ['potential_conflict', `score ${70 + 40 + 15 + 20}`, 'relevance:HIGH', 'novelty:MEDIUM', 'severity:HIGH', 'certainty:LOW']);
  assert.ok(full.querySelector('.notif-tag').classList.contains('intent-conflict'));
  assert.equal(full.querySelector('.notif-rationale').textContent, 'First reason. Second reason.');
  assert.deepEqual([...full.querySelectorAll('button')].map((b) => b.textContent), ['Open in Main', 'Share', 'Acknowledge', 'Dismiss']);
  assert.ok(full.classList.contains('clickable'));
  assert.ok(full.classList.contains('intensity-high'));

  page.window.NOTIF_STATE.tab = 'digest';
  page.window.renderNotifications();
  const bare = cardOf(page, 'bare');
  assert.equal(bare.querySelector('.notif-title').textContent, 'Update');
  assert.deepEqual([...bare.querySelectorAll('.notif-head .pill')].map((p) => p.textContent), ['DIGEST', 'Unknown time']);
  assert.deepEqual([...bare.querySelectorAll('.notif-tag')].map((t) => t.textContent),
    ['update', 'score 0', 'relevance:', 'novelty:', 'severity:', 'certainty:']);
  assert.equal(bare.querySelector('.notif-rationale').textContent, 'No rationale provided.');
  assert.deepEqual([...bare.querySelectorAll('button')].map((b) => b.textContent), ['Share', 'Acknowledge', 'Dismiss']);
  assert.equal(bare.classList.contains('clickable'), false);

  const acked = new Date(now - 2 * HOUR).toISOString();
  page.feed.events = [notifEvent(page, 'read', { acknowledged_at: acked, dismissed_at: acked, target_doc_id: 'doc-1' })];
  page.click('notif-tab-history');
  await page.settle();
  const read = cardOf(page, 'read');
  assert.deepEqual([...read.querySelectorAll('button')].map((b) => b.textContent), ['Open in Main', 'Share']);
  const status = [...read.querySelectorAll('.notif-status .pill')].map((p) => p.textContent);
  assert.equal(status.length, 4);
  assert.equal(status[0], 'Acknowledged');
  assert.match(status[1], /^2h ago · /);
  assert.equal(status[2], 'Dismissed');
  assert.match(status[3], /^2h ago · /);
  page.close();
});

test('document titles: the event, the cache, the tracked file, then one fetch at a time; group names', async () => {
  const page = await notifPage();
  const w = page.window;
  const meta = page.bridge.hold('get_document_meta');
  w.STATE = { files: { '/home/u/Velmora/Team [g1]/notes.md': { document_id: 'doc-file' } }, groups: { g1: ['/home/u/Velmora/Team [g1]'], g2: '/x/Plain [g2]/', g3: '/x/[g3]', g4: 7 } };
  const long = 'T'.repeat(100);
  assert.equal(w.getDocTitleForEvent({ target_doc_id: 'doc-own', documentTitle: long }), 'T'.repeat(77) + '...');
  assert.equal(w.getDocTitleForEvent({ documentId: 'doc-own' }), 'T'.repeat(77) + '...', 'cached');
  assert.equal(w.getDocTitleForEvent({}), '');
  assert.equal(w.getDocTitleForEvent({ document_id: 'doc-file' }), 'notes.md', 'the file name as a first guess');
  assert.equal(w.getDocTitleForEvent({ document_id: 'abcdefghijkl' }), 'Doc abcdefgh');
  assert.equal(w.getDocTitleForEvent({ document_id: 'abcdefghijkl' }), 'Doc abcdefgh');
  const asked = page.bridge.callsOf('get_document_meta').map((c) => c.args.docId);
  assert.deepEqual(asked, ['doc-file', 'abcdefghijkl'], 'one fetch while it runs');
  assert.equal(page.bridge.callsOf('get_document_meta')[1].args.doc_id, 'abcdefghijkl');
  meta.resolve({ document_title: 'From the service' }, 1);
  await page.settle();
  assert.equal(w.DOC_TITLE_CACHE.abcdefghijkl, 'From the service');
  meta.reject('Document failed: 404 Not Found', 0);
  await page.settle();
  assert.match(page.logText(), /^\[notif-doc-title\] Document failed: 404 Not Found$/m);
  assert.equal(w.DOC_TITLE_CACHE['doc-file'], 'notes.md');
  assert.equal(w.DOC_TITLE_FETCHING.size, 0);

  const groups = [
    [{ group_name: 'Named', group_id: 'g1' }, 'Named'],
    [{ groupName: 'Camel' }, 'Camel'],
    [{ group_id: 'g1' }, 'Team'],
    [{ groupId: 'g2' }, 'Plain'],
    [{ group_id: 'g3' }, 'g3'],
    [{ group_id: 'g4' }, 'g4'],
    [{ group_id: 'unknown' }, 'unknown'],
    [{}, ''],
  ];
  for (const [ev, want] of groups) assert.equal(w.getGroupNameForEvent(ev), want, JSON.stringify(ev));
  page.close();
});

test('a fetched title redraws the list', async () => {
  const page = await notifPage({ answers: { get_document_meta: { title: 'Fetched title' } } });
  page.feed.events = [notifEvent(page, 'e1', { document_id: 'doc-remote-1', group_id: 'g-9' })];
  await page.poll();
  assert.equal(cardOf(page, 'e1').querySelector('.notif-title').textContent, 'Potential conflict - Fetched title · g-9');
  page.close();
});

test('empty states: none yet with setup and sync, the demo cards when onboarding wants them', async () => {
  const page = await notifPage();
  await page.poll();
  const empty = page.$('notifications-empty');
  assert.equal(empty.hidden, false);
  assert.equal(empty.querySelector('.empty-title').textContent, 'No notifications yet.');
  assert.match(empty.textContent, /Run a sync and Velmora will surface only meaningful updates that need your attention\./);
  let synced = 0;
  page.$('syncOnce').addEventListener('click', () => { synced += 1; });
  buttonOf(empty, 'Run Sync').click();
  assert.equal(synced, 1);
  buttonOf(empty, 'Open Velmora Setup').click();
  assert.deepEqual(page.hookCalls('setup'), [['setup', { auto: false, seedFromRoots: true }]]);

  page.feed.events = [notifEvent(page, 'x', { delivery_action: 'drop' })];
  await page.poll();
  assert.equal(empty.querySelector('.empty-title').textContent, 'No notifications yet.', 'drop events count as none');

  page.window.DEMO_WANTED = true;
  page.window.renderNotifications();
  assert.equal(empty.hidden, true);
  assert.equal(page.$('notif-count').textContent, 'Demo preview');
  const demo = cards(page);
  assert.deepEqual(demo.map((c) => c.querySelector('.notif-title').textContent),
    ['Potential conflict (demo)', 'Relevant update (demo)', 'Quiet validation (demo)']);
  assert.ok(demo.every((c) => c.classList.contains('demo')));
  assert.deepEqual(demo.map((c) => c.querySelector('.pill').textContent), ['SAMPLE', 'SAMPLE', 'SAMPLE']);
  assert.match(demo[0].querySelector('.time-pill').textContent, /^18m ago · /);
  assert.match(demo[1].querySelector('.time-pill').textContent, /^2h ago · /);
  assert.match(demo[2].querySelector('.time-pill').textContent, /^7h ago · /);
  assert.equal(demo[2].querySelector('.notif-rationale').textContent, 'Your latest edits align with teammate comments and no conflicts were found.');
  buttonOf(demo[1], 'Open Velmora Setup').click();
  assert.equal(page.hookCalls('setup').length, 2);
  page.window.NOTIF_STATE.tab = 'history';
  page.window.renderNotifications();
  assert.equal(cards(page).length, 0, 'no demo on History');
  assert.equal(empty.hidden, false);
  page.close();
});

test('service texts are shown as text in the cards', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'e1', {
    intent: evil, target_doc_id: 'd1', target_doc_title: evil, group_name: evil, rationale: [evil, evil],
    severity: evil, delivery_action: 'push', created_at: evil,
  })];
  await page.poll();
  const list = page.$('notifications-list');
  assert.equal(list.querySelectorAll('img, b').length, 0);
  assert.ok(list.querySelector('.notif-title').textContent.startsWith(`${evil} - `));
  assert.equal(list.querySelector('.notif-rationale').textContent, `${evil} ${evil}`);
  assert.equal(page.window.__pwned, undefined);
  page.close();
});
