'use strict';
// Review prompts: the bundle window, qualification, cooldown and snooze with their retries,
// the settings' bounds, the summary record and texts, the Review Summary dialog, the
// desktop summary while the page is hidden, and sign-out clearing every prompt state.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  MINUTE, HOUR, notifPage, notifEvent, cards, settingsRecord, SIGNED_IN,
} = require('./support/notifications');

const WINDOW_MS = 120000;

const shown = (page) => page.$('notifSummaryModal').classList.contains('show');
const review = (page) => page.window.NOTIF_REVIEW;
const pendingIds = (page) => [...review(page).pendingEvents].map((e) => e.event_id);
const queue = (page, events) => page.window.queueNotificationBundle(events);

// Makes the page report itself hidden (or visible again).
function setVisibility(page, state) {
  Object.defineProperty(page.document, 'visibilityState', { configurable: true, get: () => state });
}

const HIGH_130 = { delivery_action: 'digest', severity: 'HIGH', certainty: 'HIGH' };

test('one new push event from the poll is prompted for when the window closes, 120 s after it arrived', async () => {
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'p1')];
  await page.poll();
  assert.deepEqual(pendingIds(page), ['p1']);
  await page.tick(WINDOW_MS - 1);
  assert.equal(shown(page), false);
  assert.deepEqual(pendingIds(page), ['p1'], 'later polls do not add it twice');
  await page.tick(1);
  assert.equal(shown(page), true);
  assert.equal(page.$('notifSummaryCountTotal').textContent, '1');
  assert.deepEqual(pendingIds(page), []);
  assert.deepEqual(page.hookCalls('metric').map((c) => [c[2], c[3]]), [['notif_summary_shown', { total: 1, push: 1, digest: 0 }]]);
  page.close();
});

test('the window counts from the first event and is never extended; one timer at a time', async () => {
  const page = await notifPage();
  queue(page, [notifEvent(page, 'a')]);
  const timer = review(page).bundleTimer;
  assert.notEqual(timer, null);
  await page.tick(100000);
  queue(page, [notifEvent(page, 'b'), notifEvent(page, 'a'), { delivery_action: 'push' }]);
  assert.equal(review(page).bundleTimer, timer, 'the pending timer stays');
  assert.deepEqual(pendingIds(page), ['a', 'b'], 'unique, and only with an id');
  await page.tick(19999);
  assert.equal(shown(page), false);
  await page.tick(1);
  assert.equal(shown(page), true);
  assert.equal(page.$('notifSummaryCountTotal').textContent, '2');
  queue(page, [{ delivery_action: 'push' }]);
  assert.equal(review(page).bundleTimer, null, 'nothing with an id was added, so nothing is scheduled');
  page.close();
});

test('qualification: one push, or three digest events ranked 150 or more; ranks computed at the flush', async (t) => {
  const now = 1_760_000_000_000;
  const iso = (ms) => new Date(now + ms).toISOString();
  const digest = (id, fields) => ({ event_id: id, ...HIGH_130, created_at: iso(0), ...fields });
  const rows = [
    ['one push of rank 0', [{ event_id: 'p', delivery_action: 'PUSH' }], true],
    ['two digest events of 150', [digest('a'), digest('b')], false],
    ['three digest events of 150', [digest('a'), digest('b'), digest('c')], true],
    ['a digest event of 149 never counts', [digest('a'), digest('b'), digest('c', { created_at: iso(-8.4 * HOUR) })], false],
    ['digest events of 140 dated a week ahead stay at 140', [1, 2, 3].map((n) => digest(`f${n}`, { certainty: 'MEDIUM', relevance: 'MEDIUM', created_at: iso(7 * 24 * HOUR) })), false],
    ['five low digest events', [1, 2, 3, 4, 5].map((n) => ({ event_id: `l${n}`, delivery_action: 'digest' })), false],
  ];
  for (const [name, events, qualifies] of rows) {
    await t.test(name, async () => {
      const page = await notifPage();
      assert.equal(page.clock.now, now, 'the page clock starts where the rows expect');
      queue(page, events);
      await page.tick(WINDOW_MS);
      assert.equal(shown(page), qualifies);
      assert.deepEqual(pendingIds(page), [], 'the bundle is cleared either way');
      assert.equal(review(page).bundleTimer, null);
      assert.equal(review(page).cooldownUntil > 0, qualifies, 'only a prompt starts the cooldown');
      page.close();
    });
  }
  // Ranks are taken at the flush: three digest events of 150 at arrival, held back by a
  // cooldown of four and a half hours, have aged to 149 when the retry comes and no longer
  // qualify.
  const page = await notifPage();
  review(page).cooldownUntil = now + 4.5 * HOUR;
  queue(page, [digest('a'), digest('b'), digest('c')]);
  await page.tick(4.5 * HOUR);
  assert.deepEqual(pendingIds(page), ['a', 'b', 'c']);
  await page.tick(1000);
  assert.deepEqual(pendingIds(page), []);
  assert.equal(shown(page), false);
  page.close();
});

test('a bundle that does not qualify is dropped and its events never come back', async () => {
  const page = await notifPage();
  page.feed.events = [notifEvent(page, 'd1', { delivery_action: 'digest' })];
  await page.poll();
  assert.deepEqual(pendingIds(page), ['d1']);
  await page.tick(WINDOW_MS);
  assert.deepEqual(pendingIds(page), []);
  for (let i = 0; i < 10; i += 1) await page.poll();
  assert.deepEqual(pendingIds(page), []);
  assert.equal(shown(page), false);
  page.close();
});

test('a flush during the cooldown keeps the bundle and retries 1 s after it ends, with what arrived meanwhile', async () => {
  const page = await notifPage();
  const start = page.clock.now;
  queue(page, [notifEvent(page, 'p1')]);
  await page.tick(WINDOW_MS);
  assert.equal(shown(page), true);
  page.click('closeNotifSummary');
  assert.equal(shown(page), false);
  const cooldownEnd = start + WINDOW_MS + 1200 * 1000;
  assert.equal(review(page).cooldownUntil, cooldownEnd);
  await page.tick(80000);
  queue(page, [notifEvent(page, 'p2')]);
  await page.tick(WINDOW_MS);
  assert.equal(shown(page), false, 'cooling down');
  assert.deepEqual(pendingIds(page), ['p2']);
  // The fired timer was forgotten before the flush, so the retry is really pending.
  assert.notEqual(review(page).bundleTimer, null);
  await page.tick(300000);
  queue(page, [notifEvent(page, 'p3', { delivery_action: 'digest' })]);
  assert.deepEqual(pendingIds(page), ['p2', 'p3']);
  await page.tick(cooldownEnd + 1000 - page.clock.now - 1);
  assert.equal(shown(page), false);
  await page.tick(1);
  assert.equal(shown(page), true, 'shown 1 s after the cooldown ends');
  assert.equal(page.$('notifSummaryCountTotal').textContent, '2');
  assert.equal(page.$('notifSummaryCountDigest').textContent, '1');
  page.close();
});

test('snooze: no prompt for two hours, the bundle keeps growing, then the cooldown is waited out too', async () => {
  const page = await notifPage({ record: settingsRecord({ ...SIGNED_IN, notif_popup_cooldown_sec: 10000 }) });
  page.window.showNotificationSummaryModal(page.window.buildNotificationSummary([notifEvent(page, 'x')]));
  page.window.NOTIF_REVIEW.cooldownUntil = page.clock.now + 10000 * 1000;
  const cooldownEnd = review(page).cooldownUntil;
  page.click('notifSummarySnooze');
  assert.equal(shown(page), false);
  assert.equal(page.$('toast').textContent, 'Review prompts snoozed for 2 hours.');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'idle');
  const snoozeEnd = page.clock.now + 2 * HOUR;
  assert.equal(review(page).snoozeUntil, snoozeEnd);
  assert.deepEqual(page.hookCalls('metric').at(-1).slice(2), ['notif_summary_snoozed', { minutes: 120 }]);
  queue(page, [notifEvent(page, 'a')]);
  await page.tick(WINDOW_MS);
  assert.deepEqual(pendingIds(page), ['a']);
  await page.tick(HOUR);
  queue(page, [notifEvent(page, 'b')]);
  await page.tick(snoozeEnd + 1000 - page.clock.now);
  assert.equal(shown(page), false, 'the snooze is over, the cooldown is not');
  assert.deepEqual(pendingIds(page), ['a', 'b']);
  await page.tick(cooldownEnd + 1000 - page.clock.now - 1);
  assert.equal(shown(page), false);
  await page.tick(1);
  assert.equal(shown(page), true);
  assert.equal(page.$('notifSummaryCountTotal').textContent, '2');
  page.close();
});

test('the window and cooldown settings: rounded and held within their bounds, a non-number gives the default', async (t) => {
  const page = await notifPage();
  const low = (id) => ({ event_id: id, delivery_action: 'digest' });
  const windows = [[10, 30], [5000, 3600], [29.6, 30], [45.4, 45], ['abc', 120], [null, 120], [0, 30]];
  for (const [value, seconds] of windows) {
    await t.test(`window ${value}`, async () => {
      page.window.CFG.notif_bundle_window_sec = value;
      queue(page, [low(`w${value}`)]);
      await page.tick(seconds * 1000 - 1);
      assert.equal(pendingIds(page).length, 1);
      await page.tick(1);
      assert.equal(pendingIds(page).length, 0);
    });
  }
  page.window.CFG.notif_bundle_window_sec = 30;
  const cooldowns = [[10, 60], [100000, 86400], ['x', 1200], [90.5, 91]];
  for (const [value, seconds] of cooldowns) {
    await t.test(`cooldown ${value}`, async () => {
      page.window.CFG.notif_popup_cooldown_sec = value;
      review(page).cooldownUntil = 0;
      queue(page, [notifEvent(page, `c${value}`)]);
      await page.tick(30000);
      assert.equal(review(page).cooldownUntil - page.clock.now, seconds * 1000);
      page.click('notifSummaryDismiss');
    });
  }
  assert.equal(page.hookCalls('metric').filter((c) => c[2] === 'notif_summary_dismissed').length, cooldowns.length);
  page.close();
});

test('with bundling off nothing is collected, and a pending bundle is dropped at its flush', async () => {
  const page = await notifPage({ record: settingsRecord({ ...SIGNED_IN, notif_aggregate_enabled: false }) });
  page.feed.events = [notifEvent(page, 'p1')];
  await page.poll();
  assert.deepEqual(pendingIds(page), []);
  assert.equal(review(page).bundleTimer, null);
  page.window.CFG.notif_aggregate_enabled = true;
  queue(page, [notifEvent(page, 'p2')]);
  page.window.CFG.notif_aggregate_enabled = false;
  await page.tick(WINDOW_MS);
  assert.equal(shown(page), false);
  assert.deepEqual(pendingIds(page), []);
  assert.equal(review(page).cooldownUntil, 0);
  page.close();
});

test('the summary record: counts, newest time, intent rows in order, distinct clamped reasons, ids', async () => {
  const page = await notifPage();
  const w = page.window;
  const long = 'R'.repeat(200);
  const summary = JSON.parse(JSON.stringify(w.buildNotificationSummary([
    { event_id: 'a', delivery_action: 'push', intent: 'hidden_overlap', created_at: '2026-01-02T00:00:00Z', rationale: ['one', '', 'two'] },
    { event_id: '', delivery_action: 'Digest', intent: 'alpha', created_at: 'garbage', rationale: ['two', long, 'three'] },
    { event_id: 'c', created_at: '2026-01-05T10:00:00Z', rationale: ['four', 'five', 'six'] },
    { event_id: 'd', delivery_action: 'PUSH', intent: 'potential_conflict', created_at: 0, rationale: 'not a list' },
    { event_id: 'e', delivery_action: 'push', intent: 'potential_conflict' },
  ])));
  assert.equal(summary.generatedAt, new Date(page.clock.now).toISOString());
  assert.equal(summary.newestAt, '2026-01-05T10:00:00.000Z');
  assert.deepEqual([summary.total, summary.pushCount, summary.digestCount], [5, 3, 2]);
  assert.deepEqual(summary.intents, [
    { intent: 'potential_conflict', label: 'Potential conflict', count: 2 },
    { intent: 'alpha', label: 'alpha', count: 1 },
    { intent: 'hidden_overlap', label: 'Hidden overlap', count: 1 },
    { intent: 'update', label: 'update', count: 1 },
  ]);
  assert.deepEqual(summary.rationale, ['one', 'two', 'R'.repeat(137) + '...', 'three', 'four']);
  assert.deepEqual(summary.eventIds, ['a', 'c', 'd', 'e']);
  const none = w.buildNotificationSummary([{ event_id: 'x', created_at: 'later' }]);
  assert.equal(none.newestAt, null);
  page.close();
});

test('the desktop summary texts', async () => {
  const page = await notifPage();
  const w = page.window;
  const ev = (delivery, intent) => ({ event_id: String(Math.random()), delivery_action: delivery, intent });
  const rows = [
    [[ev('push')], 'Velmora: 1 priority update', 'Bundle ready (1). update 1. Open Velmora to review.'],
    [[ev('push', 'potential_conflict'), ev('push', 'potential_conflict')], 'Velmora: 2 priority updates', 'Bundle ready (2). Potential conflict 2. Open Velmora to review.'],
    [[ev('digest', 'quiet_validation')], 'Velmora: 1 update ready', 'Bundle ready (1). Quiet validation 1. Open Velmora to review.'],
    [[ev('digest', 'potential_conflict'), ev('push', 'relevant_update'), ev('digest', 'potential_conflict')], 'Velmora: 1 priority update',
      'Bundle ready (3). Potential conflict 2, Relevant update 1. Open Velmora to review.'],
    [[ev('digest', 'a'), ev('digest', 'b'), ev('digest', 'c')], 'Velmora: 3 updates ready', 'Bundle ready (3). a 1, b 1. Open Velmora to review.'],
    [[], 'Velmora: 0 updates ready', 'Bundle ready (0). Open Velmora to review.'],
  ];
  for (const [events, title, body] of rows) {
    const summary = w.buildNotificationSummary(events);
    assert.equal(w.notificationSummaryTitle(summary), title);
    assert.equal(w.notificationSummaryBody(summary), body);
  }
  page.close();
});

test('the dialog: lines, counters and lists as text; its buttons and the backdrop', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const page = await notifPage();
  const w = page.window;
  page.feed.events = [notifEvent(page, 'a'), notifEvent(page, 'b', { delivery_action: 'digest' })];
  await page.poll();
  const summary = w.buildNotificationSummary([
    notifEvent(page, 'a', { intent: evil, rationale: [evil, 'Plain reason'] }, 2 * MINUTE),
    notifEvent(page, 'b', { delivery_action: 'digest' }, 5 * MINUTE),
  ]);
  w.showNotificationSummaryModal(summary);
  assert.equal(shown(page), true);
  assert.equal(page.$('notifSummaryGenerated').textContent, `Generated at ${w.formatWhen(summary.generatedAt)}`);
  assert.match(page.$('notifSummaryNewest').textContent, /^Newest event .+ \(2m ago\)$/);
  assert.deepEqual(['Total', 'Push', 'Digest'].map((k) => page.$(`notifSummaryCount${k}`).textContent), ['2', '1', '1']);
  const items = (id) => [...page.$(id).querySelectorAll('li')].map((li) => li.textContent);
  assert.deepEqual(items('notifSummaryIntentList').sort(), [`${evil}: 1`, 'Potential conflict: 1'].sort());
  assert.deepEqual(items('notifSummaryRationaleList'), [evil, 'Plain reason']);
  assert.equal(page.$('notifSummaryModal').querySelectorAll('img').length, 0);
  assert.equal(w.__pwned, undefined);

  page.$('notifSummaryModal').dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  assert.equal(shown(page), false, 'a click on the backdrop closes it');
  w.showNotificationSummaryModal(w.buildNotificationSummary([]));
  assert.deepEqual(items('notifSummaryIntentList'), ['No intent data']);
  assert.deepEqual(items('notifSummaryRationaleList'), ['No rationale provided.']);
  assert.equal(page.$('notifSummaryNewest').textContent, 'Newest event --');
  page.$('notifSummaryModal').querySelector('.modal-body').dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  assert.equal(shown(page), true, 'a click inside the dialog does not close it');
  page.key('notifSummaryModal', 'Escape');
  assert.equal(shown(page), false);

  w.showNotificationSummaryModal(summary);
  w.selectTab('tab-settings');
  page.click('notifSummaryReviewNow');
  await page.settle();
  assert.equal(shown(page), false);
  assert.equal(w.ACTIVE_TAB, 'tab-notifications');
  assert.deepEqual(cards(page).filter((c) => c.classList.contains('bundle-focus')).map((c) => c.getAttribute('data-event-id')), ['a']);
  assert.deepEqual(page.hookCalls('metric').map((c) => c[2]).filter((e) => e !== 'notif_summary_shown'), ['notif_summary_review_now']);
  assert.deepEqual(page.hookCalls('metric').at(-1)[3], { count: 2 });
  page.close();
});

test('while the page is hidden: one desktop summary when allowed, the summary kept for the next review', async (t) => {
  const cases = [
    ['sent', {}, true, null],
    ['desktop notifications off', { notify: false }, false, null],
    ['desktop summaries off', { notif_os_summary_enabled: false }, false, null],
    ['the notifier fails', {}, true, 'Notification failed: no server'],
  ];
  for (const [name, settings, sent, failure] of cases) {
    await t.test(name, async () => {
      const page = await notifPage({ record: settingsRecord({ ...SIGNED_IN, ...settings }) });
      if (failure) page.bridge.fail('send_summary_notification', failure);
      setVisibility(page, 'hidden');
      queue(page, [notifEvent(page, 'a'), notifEvent(page, 'b', { intent: 'relevant_update', delivery_action: 'digest' }), notifEvent(page, 'c')]);
      await page.tick(WINDOW_MS);
      assert.equal(shown(page), false);
      const calls = page.bridge.callsOf('send_summary_notification');
      assert.equal(calls.length, sent ? 1 : 0);
      if (sent) {
        assert.deepEqual(calls[0].args, {
          title: 'Velmora: 2 priority updates',
          body: 'Bundle ready (3). Potential conflict 2, Relevant update 1. Open Velmora to review.',
        });
      }
      if (failure) assert.ok(page.logText().includes(`[notify-summary] ${failure}`));
      assert.equal(review(page).bundlePendingPrompt, true);
      assert.equal(review(page).lastBundle.total, 3);
      setVisibility(page, 'visible');
      page.bridge.emit('open-notifications', { source: 'tray' });
      await page.settle();
      assert.equal(shown(page), true, 'the review shows the kept summary');
      assert.equal(page.$('notifSummaryCountTotal').textContent, '3');
      assert.equal(review(page).bundlePendingPrompt, false);
      page.click('closeNotifSummary');
      page.click('tab-notifications');
      await page.settle();
      assert.equal(shown(page), false, 'shown once');
      page.close();
    });
  }
});

test('sign-out clears the bundle, the kept summary, the cooldown and the snooze', async () => {
  // The next account has dismissed the setup too (its first-run dialog would hold the
  // summary back, as every open dialog does).
  const page = await notifPage({ storage: { 'setupUtilityDismissed:usr_2': '1' } });
  setVisibility(page, 'hidden');
  queue(page, [notifEvent(page, 'old-1')]);
  await page.tick(WINDOW_MS);
  assert.equal(review(page).bundlePendingPrompt, true);
  review(page).snoozeUntil = page.clock.now + HOUR;
  queue(page, [notifEvent(page, 'old-2')]);
  setVisibility(page, 'visible');
  page.window.showNotificationSummaryModal(review(page).lastBundle);
  review(page).bundlePendingPrompt = true;
  assert.equal(await page.window.signOut(), true);
  assert.equal(shown(page), false, 'an open dialog closes');
  const r = review(page);
  assert.deepEqual([r.lastBundle, r.bundlePendingPrompt, r.cooldownUntil, r.snoozeUntil, r.bundleTimer, r.pendingEvents.length, r.pendingIds.size],
    [null, false, 0, 0, null, 0, 0]);
  await page.tick(WINDOW_MS);
  assert.equal(shown(page), false);

  page.bridge.answer('load_settings', settingsRecord({ auth_token: 'tok-2', user_id: 'usr_2' }));
  page.feed.events = [notifEvent(page, 'theirs')];
  await page.window.loadSettings();
  await page.settle(10);
  page.bridge.emit('open-notifications', { source: 'menu' });
  await page.settle();
  assert.equal(shown(page), false, 'the next account sees no summary of the previous one');
  page.feed.events = [notifEvent(page, 'theirs'), notifEvent(page, 'new')];
  await page.poll();
  await page.tick(WINDOW_MS);
  assert.equal(shown(page), true, 'no cooldown or snooze carried over');
  assert.equal(page.$('notifSummaryCountTotal').textContent, '1');
  page.close();
});
