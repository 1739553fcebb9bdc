// End-to-end: the real window signed in with the demo account against the local service:
// the notifications view after the program's open-notifications event shows the account's
// real events (cards, badges, window title), an acknowledge reaches the service, and a
// bundle that arrives while the window is hidden raises exactly one desktop summary through
// the session's notification server, with the program's icon and the service's text
// escaped; the summary waits as the Review Summary dialog for the next review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';
import * as steps from '../lib/steps.mjs';
import { sleep } from '../lib/webdriver.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const LOGS = process.env.VELMORA_TEST_LOGS;
const ICON = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../icons/icon.png');
const MARKUP_INTENT = '<b>Tom & Jerry</b>';
let svc;
let app;

// The summaries the session's notification server received from this program.
function summaries() {
  const file = path.join(LOGS, 'notifications.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.method === 'Notify' && String(r.summary).startsWith('Velmora: '));
}

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  if (!LOGS) throw new Error('VELMORA_TEST_LOGS is not set: run this test inside tests/env/session.sh');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  // No live demo events: the test adds the one event it bundles itself.
  svc = await startDevService({ args: ['--demo-events-sec', '0'] });
  app = await launchApp({ dir: makeHome(), extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (script, args) => app.driver.executeAsync(script, args);
const visibility = () => run('return document.visibilityState;');

const serviceJson = (method, target, json) => svc.json(method, target, json);
const click = (id) => steps.clickId(app, id);
const screenshot = (name) => steps.screenshot(app, SHOT_DIR, name);

// The view as the user sees it: the cards' ids, the badges, the window title and the
// review line.
const viewState = () => run(`return {
  tab: ACTIVE_TAB,
  cards: [...document.querySelectorAll('#notifications-list .notif-card')].map((c) => c.getAttribute('data-event-id')),
  titles: [...document.querySelectorAll('#notifications-list .notif-title')].map((t) => t.textContent),
  priority: document.getElementById('notif-count-priority').textContent,
  digest: document.getElementById('notif-count-digest').textContent,
  count: document.getElementById('notif-count').textContent,
  title: document.title,
  reviewed: document.getElementById('notif-last-reviewed').textContent };`);

test('sign in with the demo account', async () => {
  await steps.signInDemo(app, svc);
  await app.closeFirstRunDialog();
});

test('open-notifications shows the account\'s real events with their badges and the window title', async () => {
  const listed = await app.invoke('get_notification_events', { page: 1, pageSize: 200 });
  assert.equal(listed.ok, true, listed.error);
  const unread = listed.value.events.filter((e) => e.delivery_action !== 'drop' && !e.acknowledged_at && !e.dismissed_at);
  const push = unread.filter((e) => e.delivery_action === 'push');
  assert.ok(push.length >= 2, `the demo account has unread push events: ${JSON.stringify(listed.value.events)}`);

  await run('selectTab("tab-main");');
  assert.equal(await app.listen('open-notifications'), true);
  assert.deepEqual(await app.invoke('open_notifications_view'), { ok: true, value: null });
  await app.waitFor(async () => (await app.events('open-notifications')).length === 1, 5000, 'the open-notifications event');
  const view = await app.waitFor(async () => {
    const v = await viewState();
    return v.tab === 'tab-notifications' && v.cards.length === push.length ? v : null;
  }, 15000, 'the priority cards').catch(async (err) => { throw new Error(`${err.message}: ${JSON.stringify(await viewState())}`); });
  assert.deepEqual([...view.cards].sort(), push.map((e) => e.event_id).sort());
  assert.equal(view.priority, String(push.length));
  assert.equal(view.digest, String(unread.length - push.length));
  assert.equal(view.title, `(${push.length}) Velmora Desktop`);
  assert.equal(view.count, `${push.length} items`);
  assert.match(view.reviewed, /^Last reviewed: .+\(just now\)$/);
  for (const ev of push) {
    const shown = view.titles[view.cards.indexOf(ev.event_id)];
    assert.ok(shown.includes(ev.target_doc_title) && shown.includes(ev.group_name), `${shown} names ${ev.target_doc_title} in ${ev.group_name}`);
  }
  await screenshot('notif-view-light');
  await run('applyTheme("dark");');
  await screenshot('notif-view-dark');
  // The list is drawn when the tab's poll answers: wait for exactly that tab's events.
  const showing = async (events) => {
    const ids = events.map((e) => e.event_id).sort();
    return JSON.stringify([...(await viewState()).cards].sort()) === JSON.stringify(ids);
  };
  await run('setNotifTab("digest");');
  await app.waitFor(() => showing(unread.filter((e) => e.delivery_action !== 'push')), 10000, 'the digest cards');
  await screenshot('notif-digest-dark');
  await run('applyTheme("light"); setNotifTab("priority");');
  await app.waitFor(() => showing(push), 10000, 'the priority cards again');
});

test('acknowledging a card reaches the service and takes it off the Priority list', async () => {
  const before = await viewState();
  const id = before.cards[0];
  await run(`[...document.querySelector('#notifications-list .notif-card[data-event-id="' + arguments[0] + '"]').querySelectorAll('button')]
    .find((b) => b.textContent === 'Acknowledge').click();`, [id]);
  await app.waitFor(async () => !(await viewState()).cards.includes(id), 10000, 'the card to go');
  const sent = await serviceJson('GET', `/_control/requests?path=${encodeURIComponent(`/api/notification_events/${id}/acknowledge`)}`);
  assert.equal(sent.requests.length, 1);
  assert.equal(sent.requests[0].method, 'POST');
  assert.equal((await viewState()).title, `(${before.cards.length - 1}) Velmora Desktop`);
});

test('a bundle arriving while the window is hidden raises one desktop summary, then waits as the dialog', async () => {
  // The shortest bundle window, so the test waits half a minute rather than two.
  const loaded = await app.invoke('load_settings');
  assert.equal(loaded.ok, true, loaded.error);
  const cfg = { ...loaded.value, notif_bundle_window_sec: 30, notify: true };
  for (const key of ['auth_token', 'user_id', 'polling_sec']) delete cfg[key];
  assert.deepEqual(await app.invoke('save_settings', { cfg }), { ok: true, value: null });
  await runAsync('const done = arguments[arguments.length - 1]; loadSettings().then(() => done(CFG.notif_bundle_window_sec));');
  const earlier = summaries().length;

  assert.deepEqual(await app.invoke('resolve_close_behavior_decision', { action: 'hide_to_tray' }), { ok: true, value: null });
  await app.waitFor(async () => (await visibility()) === 'hidden', 5000, 'the window to hide');
  await serviceJson('POST', '/_control/notification_events', {
    user: DEMO.username, group: 'Research Notes', document: 'Field study plan.md', intent: MARKUP_INTENT,
    delivery_action: 'push', severity: 'HIGH', certainty: 'HIGH', rationale: ['A colleague wrote <i>this</i> & more'],
  });
  // One poll (25 s) to see the event, then the 30 s window.
  const sent = await app.waitFor(() => (summaries().length > earlier ? summaries().slice(earlier) : null), 90000, 'the desktop summary')
    .catch((err) => { throw new Error(`${err.message}\n${app.appLog()}`); });
  await sleep(3000);
  assert.equal(summaries().length - earlier, 1, 'exactly one summary');
  const note = sent[0];
  assert.equal(note.summary, 'Velmora: 1 priority update', JSON.stringify(note));
  assert.equal(note.body, 'Bundle ready (1). &lt;b&gt;Tom &amp; Jerry&lt;/b&gt; 1. Open Velmora to review.');
  const icon = note.app_icon || note.hints['image-path'];
  assert.ok(icon && fs.existsSync(icon), `the notification names an icon file: ${JSON.stringify(note)}`);
  assert.ok(fs.readFileSync(icon).equals(fs.readFileSync(ICON)), `${icon} is the program's icon`);
  assert.equal(await visibility(), 'hidden');

  // The next review, here through the program's own command, shows the waiting summary.
  assert.deepEqual(await app.invoke('open_notifications_view'), { ok: true, value: null });
  await app.waitFor(async () => (await visibility()) === 'visible', 5000, 'the window to show');
  const dialog = await app.waitFor(() => run(`const m = document.getElementById('notifSummaryModal');
    return m.classList.contains('show') && {
      total: document.getElementById('notifSummaryCountTotal').textContent,
      intents: document.getElementById('notifSummaryIntentList').textContent,
      reasons: document.getElementById('notifSummaryRationaleList').textContent,
      elements: m.querySelectorAll('b, i').length };`), 10000, 'the Review Summary dialog');
  assert.deepEqual(dialog, { total: '1', intents: `${MARKUP_INTENT}: 1`, reasons: 'A colleague wrote <i>this</i> & more', elements: 0 });
  await screenshot('notif-summary');
  await click('notifSummaryReviewNow');
  const focused = await app.waitFor(() => run(`const c = document.querySelector('#notifications-list .notif-card.bundle-focus');
    return c && c.querySelector('.notif-title').textContent;`), 10000, 'the bundled event highlighted');
  assert.ok(focused.startsWith(`${MARKUP_INTENT} - Field study plan.md`), focused);
  await screenshot('notif-review-focus');
});

// A long list keeps only the cards near the view in the page; cards of different heights
// are measured as they come in. Scrolling up from the middle brings in cards never drawn
// (their heights only estimated until then): the card being looked at moves exactly with
// the scroll, the cards keep their order, and the page holds only a few screens of them.
test('scrolling up a long list of cards of different heights keeps the card in view where the scroll puts it', async () => {
  await run('stopNotificationsPoll(); for (const name of Object.keys(PAGE_POLL_TIMERS)) clearInterval(PAGE_POLL_TIMERS[name]); selectTab("tab-notifications");');
  const res = await runAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const now = Date.now();
      const words = 'The plan changed in a section you edited and a teammate asked for a review of it'.split(' ');
      NOTIF_STATE.tab = 'priority';
      NOTIF_STATE.events = Array.from({ length: 3000 }, (_, i) => ({
        event_id: 'long-' + String(i).padStart(4, '0'), intent: 'relevant_update', delivery_action: 'push', severity: 'HIGH', certainty: 'HIGH',
        relevance: 'HIGH', novelty: 'HIGH', created_at: new Date(now - (i + 1) * 60000).toISOString(),
        rationale: [Array.from({ length: 4 + (i * 7) % 60 }, (_, k) => words[k % words.length]).join(' ') + '.'] }));
      rebuildNotifIndex(NOTIF_STATE.events);
      renderNotifications();
      const box = document.getElementById('notifications-list');
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      await frame(); await frame();
      const viewRect = () => { const r = box.getBoundingClientRect(); return { top: r.top + box.clientTop, bottom: r.top + box.clientTop + box.clientHeight }; };
      const inView = () => { const v = viewRect(); return [...box.querySelectorAll('.notif-card')].filter((c) => { const b = c.getBoundingClientRect(); return b.top >= v.top && b.bottom <= v.bottom; }); };
      box.scrollTop = (box.scrollHeight - box.clientHeight) / 2;
      await frame(); await frame(); await frame();
      const moves = []; let most = 0; let ordered = true;
      for (let step = 0; step < 8; step++) {
        const card = inView()[0];
        if (!card) return { error: 'no card in view at step ' + step };
        const id = card.getAttribute('data-event-id');
        const top = card.getBoundingClientRect().top;
        const before = box.scrollTop;
        box.scrollTop -= 300;
        const scrolled = before - box.scrollTop;
        await frame(); await frame(); await frame();
        const same = box.querySelector('[data-event-id="' + id + '"]');
        moves.push(same ? Math.round(same.getBoundingClientRect().top - top - scrolled) : 'gone');
        const ids = [...box.querySelectorAll('.notif-card')].map((c) => c.getAttribute('data-event-id'));
        most = Math.max(most, ids.length);
        for (let k = 1; k < ids.length; k++) if (!(ids[k] > ids[k - 1])) ordered = false;
      }
      return { moves, most, ordered, count: box.getAttribute('data-list-count') };
    })().then(done, (e) => done({ error: String(e && e.message || e) }));`);
  assert.equal(res.error, undefined, JSON.stringify(res));
  assert.equal(res.count, '3000');
  assert.ok(res.moves.every((d) => d === 0 || d === 1 || d === -1), `the card in view moved only with the scroll: ${JSON.stringify(res.moves)}`);
  assert.equal(res.ordered, true);
  assert.ok(res.most < 300, `cards in the page: ${res.most}`);
  await screenshot('notif-long-list-middle');
});
