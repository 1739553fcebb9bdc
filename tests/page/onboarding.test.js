'use strict';
// Onboarding: the per-user record, the checklist and the next action, the milestones stamped
// once, the strip and the status line, demo mode, Get Started and its automatic opening,
// the first-value dialog, the yesterday view, the focus state and the resets.
//
// The notifications view, the setup utility and the metrics recorder are other features;
// where one is not in the page yet a small stand-in takes its place (state and the calls the
// onboarding makes), and a spy records every call either way, so these tests hold with the
// real features too.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const USER = SIGNED_IN.user_id;
const KEY = `onboardingState:${USER}`;
const STRIP_KEY = `onboardingStripDismissed:${USER}`;

const FEATURES = `
var SPY = { metrics: [], review: [], reviewed: 0, tabs: [], renders: 0, setup: [] };
function spyOn(name, record, standIn) {
  var real = window[name];
  window[name] = function () {
    record.apply(null, arguments);
    var fn = typeof real === 'function' ? real : standIn;
    return fn ? fn.apply(window, arguments) : undefined;
  };
}
spyOn('recordClientMetric', function (kind, event, payload) {
  SPY.metrics.push([kind, event, JSON.parse(JSON.stringify(payload))]);
});
spyOn('openNotificationsForReview', function (ids) { SPY.review.push(ids === undefined ? null : JSON.parse(JSON.stringify(ids))); },
  function () { selectTab('tab-notifications'); });
spyOn('markNotificationsReviewed', function () { SPY.reviewed += 1; });
spyOn('setNotifTab', function (tab) { SPY.tabs.push(tab); }, function (tab) { NOTIF_STATE.tab = tab; });
spyOn('renderNotifications', function () { SPY.renders += 1; });
spyOn('openSetupUtility', function (opts) { SPY.setup.push(JSON.parse(JSON.stringify(opts || {}))); }, function (opts) {
  var modal = byId('setupModal');
  modal.setAttribute('data-auto', opts && opts.auto ? '1' : '0');
  openModal(modal);
  updateOnboardingFocusState();
});
`;

// A page signed in as USER (or as given), with the local state, storage and settings given.
async function openPage({ record = {}, state = { files: {}, groups: {} }, storage = {}, answers = {}, ...rest } = {}) {
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, ...record }), {
    answers: { get_state: state, ...answers },
    storage,
    featureScript: FEATURES,
    ...rest,
  });
  return page;
}

const plain = (value) => JSON.parse(JSON.stringify(value));
const metrics = (page, event) => plain(page.window.SPY.metrics.filter((m) => !event || m[1] === event).map((m) => m[2]));
const stored = (page, key = KEY) => {
  const text = page.window.localStorage.getItem(key);
  return text === null ? null : JSON.parse(text);
};
// Lets the answers still on their way arrive (polls a view started) before the page goes.
async function closePage(page) {
  await page.settle();
  page.close();
}
const shown = (page, id) => page.$(id).classList.contains('show');
const rowsOf = (page, id) => [...page.$(id).querySelectorAll('.onboarding-item')].map((li) => ({
  label: li.querySelector('.onboarding-item-label').textContent,
  done: li.getAttribute('data-done'),
  state: li.querySelector('.onboarding-item-state').textContent,
  button: li.querySelector('button') ? li.querySelector('button').textContent : null,
}));

function ago(page, ms) {
  return new page.window.Date(page.window.Date.now() - ms).toISOString();
}

// Sets the live inputs the rules read: roots, the local state, the last sync time, events.
function setLive(page, { roots = [], files = {}, groups = {}, lastSync = 0, events = [], onboarding = null }) {
  const w = page.window;
  page.$('root').value = roots[0] || '';
  w.ROOT_PATHS = roots.slice();
  w.replaceState(w.JSON.parse(JSON.stringify({ files, groups })));
  w.LAST_SYNC_TS = lastSync;
  w.NOTIF_STATE.events = w.JSON.parse(JSON.stringify(events));
  if (onboarding) {
    w.resetOnboardingState();
    w.updateOnboardingState(w.JSON.parse(JSON.stringify(onboarding)));
  }
}

// ---- The record ---------------------------------------------------------------------------

test('the record: defaults, the stored object laid over them, per user; unreadable text leaves the defaults', async () => {
  const cases = [
    // stored text, user record -> expected record (null: the defaults)
    [undefined, {}, null],
    ['{"first_sync_completed_at":"2026-01-01T00:00:00.000Z","extra":7}', {}, { first_sync_completed_at: '2026-01-01T00:00:00.000Z', extra: 7 }],
    ['{"demo_mode_enabled":true,"get_started_seen_at":null}', {}, { demo_mode_enabled: true }],
    ['not json', {}, null],
    ['[1,2]', {}, null],
    ['"text"', {}, null],
    ['null', {}, null],
  ];
  for (const [text, user, want] of cases) {
    const page = await openPage({ record: user, state: { files: { '/a': {} }, groups: {} }, storage: text === undefined ? {} : { [KEY]: text } });
    const expect = {
      get_started_seen_at: null, setup_completed_at: null, first_sync_completed_at: null,
      first_triage_completed_at: null, first_value_seen_at: null, demo_mode_enabled: false, ...(want || {}),
    };
    assert.deepEqual(plain(page.window.ONBOARDING), expect, String(text));
    page.assertNoErrors();
    await closePage(page);
  }
});

test('the record key: user_id, else userId, trimmed; blanks are "anonymous"', async () => {
  const cases = [
    [{ user_id: ' usr_7 ' }, 'onboardingState:usr_7'],
    [{ user_id: null, userId: 'usr_8' }, 'onboardingState:usr_8'],
    [{ user_id: '   ' }, 'onboardingState:anonymous'],
    [{ user_id: '' }, 'onboardingState:anonymous'],
  ];
  for (const [user, key] of cases) {
    const page = await openPage({ record: user });
    assert.equal(page.window.markOnboardingTimestamp('setup_completed_at', null), true);
    const keys = Object.keys(page.window.localStorage).filter((k) => k.startsWith('onboardingState:'));
    assert.deepEqual(keys, [key], JSON.stringify(user));
    assert.match(stored(page, key).setup_completed_at, /^\d{4}-\d\d-\d\dT/);
    await closePage(page);
  }
});

test('updateOnboardingState lays an object over the record and saves; anything else is ignored', async () => {
  const page = await openPage();
  const w = page.window;
  w.updateOnboardingState(w.JSON.parse('{"demo_mode_enabled": true}'));
  assert.equal(stored(page).demo_mode_enabled, true);
  for (const bad of [null, 5, 'x', [1]]) {
    w.updateOnboardingState(bad);
  }
  assert.deepEqual(Object.keys(stored(page)).sort(), Object.keys(plain(w.ONBOARDING_DEFAULT)).sort());
  assert.equal(w.ONBOARDING.demo_mode_enabled, true);
  await closePage(page);
});

test('local-storage failures are ignored: the record lives in memory, the strip stays undismissed', async (t) => {
  await t.test('storage unavailable', async () => {
    const page = await openPage({ storageFails: true });
    const w = page.window;
    assert.equal(shown(page, 'getStartedModal'), true, 'a fresh user still gets Get Started');
    assert.ok(w.ONBOARDING.get_started_seen_at, 'stamped in memory');
    assert.equal(w.ONBOARDING.demo_mode_enabled, false);
    assert.equal(w.markOnboardingTimestamp('first_triage_completed_at', 'onboarding_first_triage_completed', { action: 'share', event_id: 'e' }), true);
    assert.equal(w.markOnboardingTimestamp('first_triage_completed_at', 'onboarding_first_triage_completed', {}), false);
    assert.equal(metrics(page, 'onboarding_first_triage_completed').length, 1);
    w.selectTab('tab-main');
    w.renderOnboardingUI();
    page.click('onboardingStripDismiss');
    assert.equal(page.$('onboardingStrip').hidden, false, 'a failed read counts as not dismissed');
    page.click('onboardingDemoToggle');
    assert.equal(w.ONBOARDING.demo_mode_enabled, true);
    assert.doesNotMatch(page.logText(), /\[hook\]/);
    page.assertNoErrors();
    await closePage(page);
  });
  await t.test('writes refused (storage full)', async () => {
    const page = await openPage({
      storage: { [KEY]: '{"demo_mode_enabled":true}' },
      before(window) {
        const real = window.localStorage;
        const full = {
          getItem: (k) => real.getItem(k),
          setItem: () => { throw new window.DOMException('full', 'QuotaExceededError'); },
          removeItem: (k) => real.removeItem(k),
          clear: () => real.clear(),
          key: (i) => real.key(i),
          get length() { return real.length; },
        };
        Object.defineProperty(window, 'localStorage', { configurable: true, get: () => full });
      },
    });
    const w = page.window;
    assert.equal(w.ONBOARDING.demo_mode_enabled, true, 'reading still works');
    assert.equal(w.markOnboardingTimestamp('setup_completed_at', null), true);
    assert.ok(w.ONBOARDING.setup_completed_at, 'kept in memory');
    assert.equal(JSON.parse(w.localStorage.getItem(KEY)).setup_completed_at, undefined);
    page.assertNoErrors();
    await closePage(page);
  });
});

// ---- Checklist and next action ----------------------------------------------------------

test('the checklist, the progress and the next action, with the buttons of every surface', async () => {
  const page = await openPage();
  const w = page.window;
  w.selectTab('tab-main');
  const now = w.Date.now();
  const iso = (ms) => new w.Date(now - ms).toISOString();
  const ev = (id, extra = {}) => ({ event_id: id, created_at: iso(60000), ...extra });
  const SYNCED = { first_sync_completed_at: '2026-01-01T00:00:00.000Z' };
  const cases = [
    // name, live inputs, done flags, next label, next action
    ['nothing yet', {}, '0000', 'Finish Velmora Setup', 'setup'],
    ['a root, no group', { roots: ['/r'] }, '1000', 'Finish Velmora Setup', 'setup'],
    ['mapped, never synced', { roots: ['/r'], groups: { g1: '/r/A [g1]' } }, '1100', 'Run your first sync', 'sync'],
    ['a group without a root', { groups: { g1: ['/x'] } }, '0100', 'Run your first sync', 'sync'],
    ['files but no groups', { roots: ['/r'], files: { '/r/a.md': {} } }, '1000', 'Finish Velmora Setup', 'setup'],
    ['synced, one priority unread', { roots: ['/r'], groups: { g: '/r' }, onboarding: SYNCED, events: [ev('a', { delivery_action: 'PUSH' }), ev('b')] },
      '1110', 'Review 1 priority update', 'triage'],
    ['synced, two priority unread', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5, events: [ev('a', { delivery_action: 'push' }), ev('b', { delivery_action: 'push' })] },
      '1110', 'Review 2 priority updates', 'triage'],
    ['synced, one digest unread', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5, events: [ev('a', { delivery_action: 'digest' })] },
      '1110', 'Review 1 unread update', 'triage'],
    ['synced, three digest unread', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5, events: [ev('a'), ev('b'), ev('c')] },
      '1110', 'Review 3 unread updates', 'triage'],
    ['synced, nothing unread but never triaged', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5, events: [ev('a', { delivery_action: 'drop' }), { created_at: iso(1) }] },
      '1110', "You're up to date", 'none'],
    ['synced, nothing loaded: triage counts as done', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5 }, '1111', "You're up to date", 'none'],
    ['an acknowledged event', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5, events: [ev('a', { acknowledged_at: iso(1) }), ev('b')] },
      '1111', 'Review 1 unread update', 'triage'],
    ['a dismissed event', { roots: ['/r'], groups: { g: '/r' }, lastSync: 5, events: [ev('a', { dismissed_at: iso(1) })] }, '1111', "You're up to date", 'none'],
    ['triage stamped', { roots: ['/r'], groups: { g: '/r' }, onboarding: { ...SYNCED, first_triage_completed_at: 'x' }, events: [ev('a')] },
      '1111', 'Review 1 unread update', 'triage'],
    ['no sync: an empty list does not count', { roots: ['/r'], groups: { g: '/r' } }, '1100', 'Run your first sync', 'sync'],
  ];
  const labels = ['Add folders', 'Map folders to groups', 'Complete first sync', 'Triage your first notification'];
  const rowButtons = ['Open Setup', 'Open Setup', 'Run Sync', 'Review'];
  const stripButtons = { setup: 'Finish Setup', sync: 'Run Sync', triage: 'Review Updates' };
  const lineButtons = { setup: 'Finish Setup', sync: 'Run Sync', triage: 'Review' };
  for (const [name, live, flags, label, action] of cases) {
    setLive(page, { onboarding: {}, ...live });
    w.renderOnboardingUI();
    const done = flags.split('').filter((f) => f === '1').length;
    const complete = done === 4;
    assert.deepEqual(plain(w.nextActionFromState()), { label, action }, name);
    const want = labels.map((l, i) => ({
      label: l, done: flags[i], state: flags[i] === '1' ? 'Done' : 'Pending', button: flags[i] === '1' ? null : rowButtons[i],
    }));
    for (const list of ['onboardingChecklistHome', 'onboardingChecklistSettings']) assert.deepEqual(rowsOf(page, list), want, `${name}: ${list}`);
    for (const id of ['onboardingProgressHome', 'onboardingProgressSettings']) assert.equal(page.$(id).textContent, `${done}/4 complete`, name);
    assert.equal(w.shouldShowOnboardingUx(), !complete, name);
    assert.equal(page.$('onboardingHomeCard').hidden, complete, name);
    assert.equal(page.$('settings-onboarding').hidden, false, name);
    assert.equal(page.$('onboardingStrip').hidden, complete, name);
    assert.equal(page.$('utilityStatusLine').hidden, complete, name);
    assert.equal(page.document.querySelector('.app-header').classList.contains('onboarding-attention'), !complete, name);
    if (complete) continue;
    assert.equal(page.$('onboardingStripTitle').textContent, `Get Velmora set up (${done}/4 complete)`, name);
    assert.equal(page.$('onboardingStripBody').textContent, label, name);
    const primary = page.$('onboardingPrimaryAction');
    assert.equal(primary.hidden, action === 'none', name);
    if (action !== 'none') assert.equal(primary.textContent, stripButtons[action], name);
    const line = page.$('utilityPrimaryAction');
    assert.equal(line.hidden, action === 'none', name);
    if (action !== 'none') assert.equal(line.textContent, lineButtons[action], name);
    assert.match(page.$('utilityStatusText').textContent, new RegExp(`^Last successful sync: .+\\. Next: ${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\.$`), name);
  }
  await closePage(page);
});

test('without a sign-in token: next action "Sign in", no surfaces, no Settings section, no progress metric', async () => {
  const page = await openPage({ record: { auth_token: null, user_id: null } });
  const w = page.window;
  w.selectTab('tab-main');
  w.renderOnboardingUI();
  assert.deepEqual(plain(w.nextActionFromState()), { label: 'Sign in', action: 'none' });
  assert.equal(w.shouldShowOnboardingUx(), false);
  for (const id of ['onboardingHomeCard', 'settings-onboarding', 'onboardingStrip', 'utilityStatusLine']) assert.equal(page.$(id).hidden, true, id);
  assert.deepEqual(metrics(page, 'onboarding_progress_updated'), []);
  await closePage(page);
});

test('the row, strip and status-line buttons run their actions', async () => {
  const page = await openPage({ record: { root_path: '/home/u/Velmora' } });
  const w = page.window;
  w.selectTab('tab-main');
  setLive(page, { roots: ['/home/u/Velmora'] });
  w.renderOnboardingUI();
  // setup: the setup utility, not as an automatic opening, seeded from the roots
  page.click('onboardingPrimaryAction');
  assert.deepEqual(plain(w.SPY.setup).at(-1), { auto: false, seedFromRoots: true });
  assert.deepEqual(metrics(page, 'onboarding_primary_action_clicked'), [{ action: 'setup' }]);
  w.closeSetupUtility();
  page.click('utilityPrimaryAction');
  assert.equal(w.SPY.setup.length, 2);
  w.closeSetupUtility();
  page.$('onboardingChecklistHome').querySelector('[data-key="groups"] button').click();
  assert.equal(w.SPY.setup.length, 3);
  w.closeSetupUtility();
  // sync: the header's Sync button is clicked
  setLive(page, { roots: ['/home/u/Velmora'], groups: { g: '/home/u/Velmora' } });
  w.renderOnboardingUI();
  let syncClicks = 0;
  page.$('syncOnce').addEventListener('click', () => { syncClicks += 1; });
  page.click('onboardingPrimaryAction');
  page.click('utilityPrimaryAction');
  page.$('onboardingChecklistSettings').querySelector('[data-key="sync"] button').click();
  assert.equal(syncClicks, 3);
  assert.deepEqual(metrics(page, 'onboarding_primary_action_clicked').at(-1), { action: 'sync' });
  await page.settle();
  // triage: the notifications for review, without ids
  w.selectTab('tab-main');
  setLive(page, { roots: ['/r'], groups: { g: '/r' }, lastSync: 9, events: [{ event_id: 'a' }] });
  w.renderOnboardingUI();
  page.click('onboardingPrimaryAction');
  assert.deepEqual(plain(w.SPY.review), [null]);
  assert.equal(w.ACTIVE_TAB, 'tab-notifications');
  assert.deepEqual(metrics(page, 'onboarding_primary_action_clicked').at(-1), { action: 'triage' });
  w.runOnboardingAction('none');
  assert.equal(w.SPY.review.length, 1);
  await closePage(page);
});

test('a redraw with the same checklist keeps the rows and a focused row button its focus', async () => {
  const page = await openPage({ state: { files: { '/a': {} }, groups: {} } });
  const w = page.window;
  w.selectTab('tab-main');
  setLive(page, { roots: ['/r'] });
  w.renderOnboardingUI();
  const button = page.$('onboardingChecklistHome').querySelector('[data-key="sync"] button');
  button.focus();
  await page.tick(5000);
  w.renderOnboardingUI();
  assert.equal(page.document.activeElement, button);
  assert.equal(page.$('onboardingChecklistHome').querySelector('[data-key="sync"] button'), button);
  setLive(page, { roots: ['/r'], groups: { g: '/r' } });
  w.renderOnboardingUI();
  assert.equal(page.$('onboardingChecklistHome').querySelector('[data-key="groups"]').getAttribute('data-done'), '1');
  assert.equal(page.$('onboardingChecklistHome').querySelector('[data-key="groups"] button'), null, 'a change redraws the rows');
  await closePage(page);
});

test('the status line: last sync time or "Never", hidden off the Main tab and once dismissed', async () => {
  const page = await openPage();
  const w = page.window;
  w.selectTab('tab-main');
  setLive(page, { roots: ['/r'] });
  w.renderOnboardingUI();
  assert.equal(page.$('utilityStatusText').textContent, 'Last successful sync: Never. Next: Finish Velmora Setup.');
  setLive(page, { roots: ['/r'], groups: { g: '/r' }, lastSync: 1759990000, events: [{ event_id: 'a', delivery_action: 'push' }] });
  w.renderOnboardingUI();
  assert.equal(page.$('utilityStatusText').textContent,
    `Last successful sync: ${w.formatWhen(1759990000 * 1000)}. Next: Review 1 priority update.`);
  assert.match(page.$('utilityStatusText').textContent, /\(3h ago\)/);
  // Switching tabs redraws the strip and the header at once; the line at the next drawing.
  w.selectTab('tab-activity');
  assert.equal(page.$('onboardingStrip').hidden, true);
  assert.equal(page.$('utilityStatusLine').hidden, false);
  w.renderOnboardingUI();
  assert.equal(page.$('utilityStatusLine').hidden, true);
  assert.equal(page.document.querySelector('.app-header').classList.contains('onboarding-attention'), false);
  w.selectTab('tab-main');
  assert.equal(page.$('onboardingStrip').hidden, false);
  assert.equal(page.document.querySelector('.app-header').classList.contains('onboarding-attention'), true);
  await closePage(page);
});

test('dismissing the strip hides the strip and the status line, not the card; it lasts across a restart', async () => {
  const storage = {};
  let page = await openPage({ storage });
  let w = page.window;
  w.selectTab('tab-main');
  w.renderOnboardingUI();
  assert.equal(page.$('onboardingStrip').hidden, false);
  assert.equal(page.$('onboardingStripDismiss').getAttribute('aria-label'), 'Dismiss setup strip');
  page.click('onboardingStripDismiss');
  assert.equal(w.localStorage.getItem(STRIP_KEY), '1');
  assert.equal(page.$('onboardingStrip').hidden, true);
  assert.equal(page.$('utilityStatusLine').hidden, true);
  assert.equal(page.$('onboardingHomeCard').hidden, false);
  assert.equal(page.document.querySelector('.app-header').classList.contains('onboarding-attention'), false);
  assert.deepEqual(metrics(page, 'onboarding_strip_dismissed'), [{}]);
  storage[STRIP_KEY] = w.localStorage.getItem(STRIP_KEY);
  await closePage(page);

  page = await openPage({ storage });
  w = page.window;
  w.selectTab('tab-main');
  w.renderOnboardingUI();
  assert.equal(page.$('onboardingStrip').hidden, true);
  assert.equal(page.$('onboardingHomeCard').hidden, false);
  await closePage(page);
  // Another user on the same machine still gets the strip.
  page = await openPage({ storage, record: { user_id: 'usr_2' } });
  page.window.selectTab('tab-main');
  page.window.renderOnboardingUI();
  assert.equal(page.$('onboardingStrip').hidden, false);
  await closePage(page);
});

test('the progress metric: once per settings load, again at every change, never signed out', async () => {
  const storage = {};
  let page = await openPage({ storage });
  let w = page.window;
  assert.deepEqual(metrics(page, 'onboarding_progress_updated'), [{ done: 1, total: 4 }], 'the default root counts');
  w.renderOnboardingUI();
  w.renderOnboardingUI();
  assert.equal(metrics(page, 'onboarding_progress_updated').length, 1);
  // The settings load forgets the signature: reported again though nothing changed.
  await w.loadSettings();
  await page.settle();
  assert.deepEqual(metrics(page, 'onboarding_progress_updated'), [{ done: 1, total: 4 }, { done: 1, total: 4 }]);
  setLive(page, { roots: ['/r'], groups: { g: '/r' } });
  w.renderOnboardingUI();
  assert.deepEqual(metrics(page, 'onboarding_progress_updated').at(-1), { done: 2, total: 4 });
  assert.equal(w.ONBOARDING_PROGRESS_LAST, '2/4');
  w.CFG.auth_token = null;
  setLive(page, { roots: [] });
  w.renderOnboardingUI();
  assert.equal(metrics(page, 'onboarding_progress_updated').length, 3, 'not while signed out');
  await closePage(page);
  page = await openPage({ storage });
  assert.deepEqual(metrics(page, 'onboarding_progress_updated'), [{ done: 1, total: 4 }], 'a reload reports it again');
  await closePage(page);
});

// ---- Milestones ---------------------------------------------------------------------------

test('milestones are stamped once per user: the metric only on the first stamp, also across reloads', async () => {
  const storage = {};
  let page = await openPage({ storage, answers: { get_status: { status: 'idle', mode: 'stopped', last_sync_ts: 0 } } });
  let w = page.window;
  const fields = [
    ['setup_completed_at', 'onboarding_setup_completed', { mode: 'track_roots', roots: 2, mapped: 1, created_groups: 1 }],
    ['first_triage_completed_at', 'onboarding_first_triage_completed', { action: 'acknowledge', event_id: 'e1' }],
  ];
  for (const [field, event, payload] of fields) {
    assert.equal(w.markOnboardingTimestamp(field, event, payload), true, field);
    const first = w.ONBOARDING[field];
    assert.equal(first, new w.Date(w.Date.now()).toISOString());
    await page.tick(1000);
    assert.equal(w.markOnboardingTimestamp(field, event, { other: 1 }), false, field);
    assert.equal(w.ONBOARDING[field], first, 'the first time stays');
    assert.deepEqual(metrics(page, event), [payload], field);
    assert.equal(stored(page)[field], first);
  }
  assert.equal(w.markOnboardingTimestamp('first_value_seen_at', ''), true, 'no event name: stamped, nothing recorded');
  assert.deepEqual(plain(w.SPY.metrics.filter((m) => !m[1])), [], 'no metric without a name');
  // The first sync, from the status poll: stamped at the first last-sync time seen.
  assert.equal(w.ONBOARDING.first_sync_completed_at, null);
  page.bridge.answer('get_status', { status: 'idle', mode: 'stopped', last_sync_ts: 1759999000 });
  await page.tick(5000);
  await page.tick(5000);
  assert.ok(w.ONBOARDING.first_sync_completed_at);
  assert.deepEqual(metrics(page, 'onboarding_first_sync_completed'), [{ last_sync_ts: 1759999000 }]);
  Object.assign(storage, { [KEY]: w.localStorage.getItem(KEY) });
  await closePage(page);

  page = await openPage({ storage, answers: { get_status: { status: 'idle', mode: 'stopped', last_sync_ts: 1759999500 } } });
  w = page.window;
  await page.tick(5000);
  assert.deepEqual(metrics(page, 'onboarding_first_sync_completed'), [], 'already stamped for this user');
  assert.equal(w.markOnboardingTimestamp('setup_completed_at', 'onboarding_setup_completed', {}), false);
  await closePage(page);

  page = await openPage({ storage, record: { user_id: 'usr_9' }, answers: { get_status: { status: 'idle', mode: 'stopped', last_sync_ts: 5 } } });
  await page.tick(5000);
  assert.deepEqual(metrics(page, 'onboarding_first_sync_completed'), [{ last_sync_ts: 5 }], 'another user has his own milestones');
  await closePage(page);
});

test('a status answer before the settings stamps nothing: the milestone waits for the user\'s own record', async () => {
  const cases = [
    // the user's stored record, first-sync metrics expected once the settings are in
    [{ first_sync_completed_at: '2026-01-01T00:00:00.000Z' }, []],
    [{}, [{ last_sync_ts: 1759999000 }]],
  ];
  for (const [saved, want] of cases) {
    let settings;
    const page = await openPage({
      storage: { [KEY]: JSON.stringify(saved) },
      answers: { get_status: { status: 'idle', mode: 'stopped', last_sync_ts: 1759999000 } },
      before(window, p) { settings = p.bridge.hold('load_settings'); },
    });
    const w = page.window;
    assert.equal(w.LAST_SYNC_TS, 1759999000, 'the status came first');
    assert.equal(w.ONBOARDING.first_sync_completed_at, null);
    assert.equal(w.markOnboardingTimestamp('setup_completed_at', 'onboarding_setup_completed', {}), false, 'nobody is signed in yet');
    assert.equal(w.localStorage.getItem('onboardingState:anonymous'), null);
    settings.resolve(settingsRecord({ ...SIGNED_IN, root_path: '', root_paths: [] }));
    await page.settle(20);
    await page.tick(5000);
    assert.deepEqual(metrics(page, 'onboarding_first_sync_completed'), want, JSON.stringify(saved));
    assert.deepEqual(metrics(page, 'onboarding_setup_completed'), []);
    assert.ok(stored(page).first_sync_completed_at);
    await closePage(page);
  }
});

// ---- Demo mode ----------------------------------------------------------------------------

test('demo mode: the toggle flips and saves it; the strip shows the demo text only without files and unread events', async () => {
  const page = await openPage();
  const w = page.window;
  w.selectTab('tab-main');
  w.renderOnboardingUI();
  assert.equal(page.$('onboardingDemoToggle').textContent, 'Enable Demo Mode');
  assert.equal(w.shouldShowDemoModePrompt(), false);
  const renders = w.SPY.renders;
  page.click('onboardingDemoToggle');
  assert.equal(w.ONBOARDING.demo_mode_enabled, true);
  assert.equal(stored(page).demo_mode_enabled, true);
  assert.deepEqual(metrics(page, 'onboarding_demo_mode_toggled'), [{ enabled: true }]);
  assert.equal(w.SPY.renders, renders + 1, 'the notification list is drawn again');
  assert.equal(page.$('onboardingDemoToggle').textContent, 'Disable Demo Mode');
  const DEMO = 'No live updates yet. Demo mode is active so you can preview how triage works.';
  const cases = [
    // live inputs, demo prompt
    [{ roots: ['/r'] }, true],
    [{ roots: ['/r'], files: { '/r/a.md': {} } }, false],
    [{ roots: ['/r'], events: [{ event_id: 'u' }] }, false],
    [{ roots: ['/r'], events: [{ event_id: 'u', acknowledged_at: 'x' }, { event_id: 'd', delivery_action: 'drop' }] }, true],
    [{ roots: ['/r'], groups: { g: '/r' }, lastSync: 4 }, false],
  ];
  for (const [live, want] of cases) {
    setLive(page, live);
    w.renderOnboardingUI();
    assert.equal(w.shouldShowDemoModePrompt(), want, JSON.stringify(live));
    if (!page.$('onboardingStrip').hidden) {
      assert.equal(page.$('onboardingStripBody').textContent, want ? DEMO : w.nextActionFromState().label, JSON.stringify(live));
    }
  }
  page.click('onboardingDemoToggle');
  assert.equal(w.ONBOARDING.demo_mode_enabled, false);
  assert.deepEqual(metrics(page, 'onboarding_demo_mode_toggled').at(-1), { enabled: false });
  setLive(page, { roots: ['/r'] });
  assert.equal(w.shouldShowDemoModePrompt(), false);
  w.CFG.auth_token = null;
  w.updateOnboardingState({ demo_mode_enabled: true });
  assert.equal(w.shouldShowDemoModePrompt(), false, 'signed out');
  await closePage(page);
});

// ---- Get Started --------------------------------------------------------------------------

test('Get Started is due only for a signed-in user with nothing set up, not seen, setup not dismissed', async () => {
  const page = await openPage({ state: { files: { '/x': {} }, groups: {} } });
  const w = page.window;
  const cases = [
    // token, seen, setup dismissed, groups, files -> due
    [true, false, false, {}, {}, true],
    [false, false, false, {}, {}, false],
    [true, true, false, {}, {}, false],
    [true, false, true, {}, {}, false],
    [true, false, false, { g: '/r' }, {}, false],
    [true, false, false, {}, { '/r/a': {} }, false],
  ];
  for (const [token, seen, dismissed, groups, files, due] of cases) {
    w.CFG.auth_token = token ? 'tok' : null;
    w.resetOnboardingState();
    if (seen) w.ONBOARDING.get_started_seen_at = '2026-01-01T00:00:00Z';
    w.localStorage.setItem(`setupUtilityDismissed:${USER}`, dismissed ? '1' : '0');
    w.replaceState(w.JSON.parse(JSON.stringify({ files, groups })));
    assert.equal(w.shouldShowGetStartedLauncher(), due, JSON.stringify([token, seen, dismissed, groups, files]));
  }
  await closePage(page);
});

test('Get Started opens automatically once per user; afterwards the automatic opening goes to setup', async () => {
  const storage = {};
  let page = await openPage({ storage });
  let w = page.window;
  assert.equal(shown(page, 'getStartedModal'), true, 'a fresh user sees Get Started');
  assert.equal(page.$('getStartedModal').getAttribute('data-auto'), '1');
  assert.equal(shown(page, 'setupModal'), false);
  assert.ok(page.document.body.classList.contains('onboarding-focus'));
  assert.deepEqual(metrics(page, 'onboarding_get_started_opened'), [{ auto: true }]);
  assert.deepEqual(metrics(page, 'onboarding_get_started_shown'), [{ auto: true }]);
  assert.ok(stored(page).get_started_seen_at);
  // Not again in this page for this user.
  await w.loadSettings();
  await page.settle();
  assert.equal(metrics(page, 'onboarding_get_started_opened').length, 1);
  page.click('getStartedLater');
  assert.equal(shown(page, 'getStartedModal'), false);
  assert.equal(page.$('getStartedModal').getAttribute('data-auto'), '0');
  assert.equal(page.document.body.classList.contains('onboarding-focus'), false);
  assert.deepEqual(metrics(page, 'onboarding_get_started_later'), [{}]);
  storage[KEY] = w.localStorage.getItem(KEY);
  await closePage(page);

  page = await openPage({ storage });
  w = page.window;
  assert.equal(shown(page, 'getStartedModal'), false, 'seen once: not again after a reload');
  assert.equal(shown(page, 'setupModal'), true);
  assert.equal(page.$('setupModal').getAttribute('data-auto'), '1');
  assert.deepEqual(plain(w.SPY.setup), [{ auto: true, seedFromRoots: true }]);
  assert.deepEqual(metrics(page, 'onboarding_get_started_opened'), []);
  await closePage(page);

  page = await openPage({ storage, record: { user_id: 'usr_other' } });
  assert.equal(shown(page, 'getStartedModal'), true, 'another user gets his own Get Started');
  await closePage(page);
});

test('Get Started choices: Guide Me, Start Fresh, Maybe later, Close, backdrop, Escape; Settings opens it not automatic', async () => {
  const ways = [
    // control, setup options (null: setup not opened), metric
    ['getStartedGuide', { auto: true, seedFromRoots: true, mode: 'track_roots' }, ['onboarding_get_started_selected', { mode: 'track_roots' }]],
    ['getStartedFresh', { auto: true, seedFromRoots: false, mode: 'fresh_velmora', resetSelection: true }, ['onboarding_get_started_selected', { mode: 'fresh_velmora' }]],
    ['getStartedLater', null, ['onboarding_get_started_later', {}]],
    ['closeGetStarted', null, null],
    ['getStartedModal', null, null],
    ['Escape', null, null],
  ];
  for (const [control, setup, metric] of ways) {
    const page = await openPage({ state: { files: { '/a': {} }, groups: {} } });
    const w = page.window;
    assert.equal(shown(page, 'getStartedModal'), false, 'not due with files');
    w.selectTab('tab-settings');
    page.click('openGetStarted');
    assert.equal(shown(page, 'getStartedModal'), true);
    assert.equal(page.$('getStartedModal').getAttribute('data-auto'), '0');
    assert.equal(page.document.activeElement.id, 'getStartedGuide');
    assert.deepEqual(metrics(page, 'onboarding_get_started_opened'), [{ auto: false }]);
    assert.deepEqual(metrics(page, 'onboarding_get_started_shown'), [{ auto: false }]);
    const before = plain(w.SPY.metrics).length;
    if (control === 'Escape') page.key('getStartedModal', 'Escape');
    else page.click(control);
    assert.equal(shown(page, 'getStartedModal'), false, control);
    assert.deepEqual(plain(w.SPY.setup), setup ? [setup] : [], control);
    const after = plain(w.SPY.metrics).slice(before).map((m) => [m[1], m[2]]).filter((m) => m[0] !== 'setup_utility_opened');
    assert.deepEqual(after, metric ? [metric] : [], control);
    assert.equal(page.document.body.classList.contains('onboarding-focus'), !!setup, `${control}: the setup dialog keeps the focus state`);
    // A click inside the content is not the backdrop.
    page.click('openGetStarted');
    page.$('getStartedIntro').click();
    assert.equal(shown(page, 'getStartedModal'), true);
    assert.deepEqual(metrics(page, 'onboarding_get_started_shown').length, 1, 'stamped once');
    await closePage(page);
  }
});

test('the Get Started texts', async () => {
  const page = await openPage({ state: { files: { '/a': {} }, groups: {} } });
  const m = page.$('getStartedModal');
  const texts = [...m.querySelectorAll('p, h3, h4, button')].map((e) => e.textContent.trim());
  assert.deepEqual(texts, [
    'What will you Velmora?', 'Get Started', 'Close', 'Choose how you want to begin using Velmora Desktop.',
    'Use Existing Folders', 'Select folders you already use and map each folder to an existing group or a new one.', 'Guide Me',
    'Start Fresh', 'Create a dedicated Velmora folder and move files into it when ready.', 'Start Fresh', 'Maybe later',
  ]);
  assert.equal(m.querySelector('code').textContent, 'Velmora');
  await closePage(page);
});

// ---- First-value dialog -------------------------------------------------------------------

test('the first-value items: unread only, rank descending, ties newer first, the limit', async () => {
  const page = await openPage();
  const w = page.window;
  const H = 3600000;
  const events = [
    { event_id: 'old-high', severity: 'HIGH', created_at: ago(page, 200 * H) },
    { event_id: 'tie-older', certainty: 'HIGH', created_at: ago(page, 170 * H) },
    { event_id: 'tie-newer', certainty: 'HIGH', created_at: ago(page, 169 * H) },
    { event_id: 'no-time', certainty: 'HIGH' },
    { event_id: 'fresh-low', created_at: ago(page, 0) },
    { event_id: 'read', severity: 'HIGH', certainty: 'HIGH', acknowledged_at: ago(page, 1) },
    { event_id: 'dropped', severity: 'HIGH', certainty: 'HIGH', delivery_action: 'drop' },
    { severity: 'HIGH', certainty: 'HIGH', relevance: 'HIGH' },
  ];
  setLive(page, { events });
  const ids = (limit) => plain(w.buildFirstValueItems(limit).map((i) => [i.event.event_id, i.rank]));
  assert.deepEqual(ids(10), [['old-high', 70], ['tie-newer', 60], ['tie-older', 60], ['no-time', 60], ['fresh-low', 20]]);
  assert.deepEqual(ids(), ids(3), 'three by default');
  assert.equal(ids(3).length, 3);
  assert.deepEqual(ids(0), [['old-high', 70]], 'at least one');
  assert.deepEqual(ids(-4), [['old-high', 70]]);
  // Equal ranks, all fresh: newest first.
  setLive(page, { events: [1, 3, 2].map((n) => ({ event_id: `e${n}`, severity: 'MEDIUM', created_at: ago(page, 10000 - n) })) });
  assert.deepEqual(plain(w.buildFirstValueItems(3).map((i) => i.event.event_id)), ['e3', 'e2', 'e1']);
  await closePage(page);
});

test('the first-value dialog: offered once the first sync is done, rows as text, closing in any way stamps it once', async () => {
  const ways = ['closeFirstValue', 'firstValueLater', 'firstValueModal', 'Escape'];
  for (const way of ways) {
    const page = await openPage({ state: { files: {}, groups: { g: '/r' } } });
    const w = page.window;
    const events = [
      { event_id: 'a', intent: 'potential_conflict', severity: 'HIGH', created_at: ago(page, 60000), rationale: ['<b>Same</b> section edited'] },
      { event_id: 'b', intent: 'weird_intent', created_at: ago(page, 120000), rationale: [] },
      { event_id: 'c', certainty: 'MEDIUM', created_at: ago(page, 180000), rationale: ['x'.repeat(200), 'second'] },
      { event_id: 'd', created_at: ago(page, 240000) },
    ];
    setLive(page, { roots: ['/r'], groups: { g: '/r' }, events });
    assert.equal(w.maybeShowFirstValueModal(), false, 'no first sync yet');
    w.LAST_SYNC_TS = 10;
    assert.equal(w.maybeShowFirstValueModal(), true);
    assert.equal(shown(page, 'firstValueModal'), true);
    assert.equal(w.FIRST_VALUE_VISIBLE, true);
    assert.ok(page.document.body.classList.contains('onboarding-focus'));
    assert.equal(w.maybeShowFirstValueModal(), false, 'not twice while open');
    const rows = [...page.$('firstValueList').querySelectorAll('.first-value-item')].map((r) => [...r.children].map((c) => c.textContent));
    assert.deepEqual(rows, [
      ['Potential conflict', `${w.formatWhen(events[0].created_at)} • score 90`, '<b>Same</b> section edited'],
      ['Update', `${w.formatWhen(events[2].created_at)} • score 50`, `${'x'.repeat(157)}...`],
      ['weird_intent', `${w.formatWhen(events[1].created_at)} • score 20`, 'Review this update to understand what changed.'],
    ]);
    assert.equal(page.$('firstValueList').querySelector('b'), null, 'service text stays text');
    assert.deepEqual(metrics(page, 'onboarding_first_value_shown'), [{ count: 3 }]);
    if (way === 'Escape') page.key('firstValueModal', 'Escape');
    else page.click(way);
    assert.equal(shown(page, 'firstValueModal'), false, way);
    assert.equal(w.FIRST_VALUE_VISIBLE, false);
    assert.equal(page.document.body.classList.contains('onboarding-focus'), false);
    assert.ok(stored(page).first_value_seen_at, way);
    assert.deepEqual(metrics(page, 'onboarding_first_value_dismissed'), [{}], way);
    assert.equal(w.maybeShowFirstValueModal(), false, 'offered at most once');
    w.showFirstValueModal();
    page.click('firstValueLater');
    assert.equal(metrics(page, 'onboarding_first_value_dismissed').length, 1, 'recorded on the first stamp only');
    await closePage(page);
  }
});

test('first-value "Review now": the items\' ids as the focus set, stamped with the count', async () => {
  const page = await openPage();
  const w = page.window;
  setLive(page, {
    roots: ['/r'], groups: { g: '/r' }, lastSync: 3,
    events: [{ event_id: 'p', severity: 'HIGH' }, { event_id: 'q', severity: 'MEDIUM' }, { event_id: '', severity: 'HIGH' }],
  });
  w.maybeShowFirstValueModal();
  assert.equal(page.$('firstValueList').children.length, 2);
  page.click('firstValueReview');
  assert.equal(shown(page, 'firstValueModal'), false);
  assert.deepEqual(plain(w.SPY.review), [['p', 'q']]);
  assert.deepEqual(metrics(page, 'onboarding_first_value_review_now'), [{ count: 2 }]);
  assert.deepEqual(metrics(page, 'onboarding_first_value_dismissed'), []);
  assert.ok(w.ONBOARDING.first_value_seen_at);
  await closePage(page);
});

test('the first-value dialog is not offered without items, signed out, or with the checklist complete', async () => {
  const page = await openPage();
  const w = page.window;
  const cases = [
    ['no unread event', { roots: ['/r'], lastSync: 3, events: [{ event_id: 'a', dismissed_at: 'x' }] }, true],
    ['complete', { roots: ['/r'], groups: { g: '/r' }, lastSync: 3, events: [{ event_id: 'a', acknowledged_at: 'x' }, { event_id: 'b' }] }, true],
    ['signed out', { roots: ['/r'], lastSync: 3, events: [{ event_id: 'b' }] }, false],
    ['seen before', { roots: ['/r'], lastSync: 3, events: [{ event_id: 'b' }], onboarding: { first_value_seen_at: 'x' } }, true],
  ];
  for (const [name, live, token] of cases) {
    setLive(page, live);
    w.CFG.auth_token = token ? 'tok' : null;
    assert.equal(w.maybeShowFirstValueModal(), false, name);
    assert.equal(shown(page, 'firstValueModal'), false, name);
  }
  assert.equal(w.showFirstValueModal([]), false, 'an empty list shows nothing');
  assert.deepEqual(metrics(page, 'onboarding_first_value_shown'), []);
  await closePage(page);
});

// ---- Yesterday view -----------------------------------------------------------------------

test('the yesterday view: newest first, all intents, Priority only with a push event, the toast counts the last 24 hours', async () => {
  const H = 3600000;
  const cases = [
    // events (age in hours, delivery), tab, toast
    [[[1, 'push']], 'priority', '1 update in the last 24 hours.'],
    [[[1, 'digest']], 'digest', '1 update in the last 24 hours.'],
    [[[2, 'digest'], [23.9, 'PUSH'], [30, 'push']], 'priority', '2 updates in the last 24 hours.'],
    [[[25, 'push']], 'digest', 'No updates in the last 24 hours.'],
    [[], 'digest', 'No updates in the last 24 hours.'],
  ];
  for (const [list, tab, text] of cases) {
    const page = await openPage();
    const w = page.window;
    const sort = page.document.createElement('select');
    sort.id = 'notif-sort';
    for (const v of ['rank', 'newest', 'oldest']) sort.appendChild(new w.Option(v, v));
    const intent = page.document.createElement('select');
    intent.id = 'notif-intent-filter';
    for (const v of ['all', 'potential_conflict']) intent.appendChild(new w.Option(v, v));
    if (!page.$('notif-sort')) page.$('notifications').append(sort, intent);
    page.$('notif-sort').value = 'oldest';
    page.$('notif-intent-filter').value = 'potential_conflict';
    w.NOTIF_STATE.sort = 'oldest';
    w.NOTIF_STATE.intent = 'potential_conflict';
    setLive(page, { events: list.map(([h, d], i) => ({ event_id: `e${i}`, delivery_action: d, created_at: ago(page, h * H) })) });
    w.selectTab('tab-main');
    w.SPY.tabs.length = 0;
    const reviewed = w.SPY.reviewed;
    page.click('onboardingYesterdayFromSettings');
    assert.equal(w.NOTIF_STATE.sort, 'newest');
    assert.equal(w.NOTIF_STATE.intent, 'all');
    assert.equal(page.$('notif-sort').value, 'newest');
    assert.equal(page.$('notif-intent-filter').value, 'all');
    assert.equal(w.ACTIVE_TAB, 'tab-notifications');
    assert.equal(w.SPY.reviewed, reviewed + 1);
    assert.deepEqual(plain(w.SPY.tabs), [tab], text);
    assert.equal(page.$('toast').textContent, text);
    assert.equal(page.$('toast').getAttribute('data-variant'), 'idle');
    const n = text.startsWith('No') ? 0 : Number(text.split(' ')[0]);
    assert.deepEqual(metrics(page, 'onboarding_yesterday_changes_opened'), [{ count: n }]);
    await closePage(page);
  }
});

test('the strip\'s and the activity view\'s "What changed since yesterday?" open the same view', async () => {
  const page = await openPage({ answers: { get_activity: { activities: [] } } });
  const w = page.window;
  w.selectTab('tab-main');
  w.renderOnboardingUI();
  page.click('onboardingYesterdayCta');
  assert.equal(w.ACTIVE_TAB, 'tab-notifications');
  await w.refreshActivity();
  const since = [...page.$('activity-list').querySelectorAll('button')].find((b) => b.textContent === 'What changed since yesterday?');
  since.click();
  assert.equal(metrics(page, 'onboarding_yesterday_changes_opened').length, 2);
  await closePage(page);
});

// ---- Focus state and resets ---------------------------------------------------------------

test('the focus state follows the four onboarding dialogs', async () => {
  const page = await openPage({ state: { files: { '/a': {} }, groups: {} } });
  const w = page.window;
  const body = page.document.body;
  assert.equal(body.classList.contains('onboarding-focus'), false);
  for (const id of ['setupModal', 'getStartedModal', 'firstSyncPreviewModal', 'firstValueModal']) {
    page.$(id).classList.add('show');
    assert.equal(w.updateOnboardingFocusState(), true, id);
    assert.ok(body.classList.contains('onboarding-focus'), id);
    page.$(id).classList.remove('show');
    w.updateOnboardingFocusState();
    assert.equal(body.classList.contains('onboarding-focus'), false, id);
  }
  page.$('shareModal').classList.add('show');
  assert.equal(w.updateOnboardingFocusState(), false, 'other dialogs do not hide the page');
  await closePage(page);
});

test('sign-out closes the dialogs and puts the defaults back in memory, keeps the stored record; sign-in reloads it and reports progress again', async () => {
  const storage = { [KEY]: JSON.stringify({ first_sync_completed_at: '2026-01-01T00:00:00Z', demo_mode_enabled: true }) };
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), {
    storage, featureScript: FEATURES, answers: { get_state: { files: { '/a': {} }, groups: { g: '/a' } } },
  });
  const w = page.window;
  assert.equal(w.ONBOARDING.demo_mode_enabled, true);
  assert.equal(metrics(page, 'onboarding_progress_updated').length, 1);
  // Dialogs open at sign-out (a session that expired) do not stay for the next user.
  w.showGetStartedModal({ auto: false });
  w.showFirstValueModal(w.JSON.parse('[{"event": {"event_id": "a"}, "rank": 1}]'));
  assert.equal(w.FIRST_VALUE_VISIBLE, true);
  w.CFG = { ...plain(w.CFG), auth_token: null, user_id: null };
  w.updateLoginState();
  assert.equal(shown(page, 'getStartedModal'), false);
  assert.equal(shown(page, 'firstValueModal'), false);
  assert.equal(w.FIRST_VALUE_VISIBLE, false);
  assert.equal(page.document.body.classList.contains('onboarding-focus'), false);
  assert.equal(JSON.parse(w.localStorage.getItem(KEY)).first_value_seen_at, null, 'not seen by the user');
  assert.deepEqual(metrics(page, 'onboarding_first_value_dismissed'), []);
  assert.equal(w.ONBOARDING.demo_mode_enabled, false);
  assert.equal(w.ONBOARDING.first_sync_completed_at, null);
  assert.equal(w.ONBOARDING_PROGRESS_LAST, '');
  assert.equal(JSON.parse(w.localStorage.getItem(KEY)).demo_mode_enabled, true, 'the stored record stays');
  assert.equal(page.$('settings-onboarding').hidden, true);
  assert.equal(page.$('onboardingHomeCard').hidden, true);
  w.resetOnboardingState();
  assert.equal(w.localStorage.getItem(KEY) !== null, true, 'reset writes nothing');
  await w.loadSettings();
  await page.settle();
  assert.equal(w.ONBOARDING.demo_mode_enabled, true, 'signed in again: the user\'s record');
  assert.equal(metrics(page, 'onboarding_progress_updated').length, 2);
  await closePage(page);
});

test('delete all data: storage cleared, dialogs closed without stamping, the record back to its defaults', async () => {
  const page = await openPage({
    state: { files: {}, groups: { g: '/r' } },
    storage: { [STRIP_KEY]: '1' },
  });
  const w = page.window;
  setLive(page, { roots: ['/r'], groups: { g: '/r' }, lastSync: 3, events: [{ event_id: 'a' }] });
  w.maybeShowFirstValueModal();
  assert.equal(w.FIRST_VALUE_VISIBLE, true);
  w.updateOnboardingState({ demo_mode_enabled: true });
  w.ONBOARDING_PROGRESS_LAST = '3/4';
  w.clearFrontendStateAfterReset();
  assert.equal(w.localStorage.length, 0);
  assert.equal(w.FIRST_VALUE_VISIBLE, false);
  assert.equal(shown(page, 'firstValueModal'), false);
  assert.equal(page.document.body.classList.contains('onboarding-focus'), false);
  assert.equal(w.ONBOARDING.demo_mode_enabled, false);
  assert.equal(w.ONBOARDING.first_value_seen_at, null, 'closed by the reset, not by the user');
  assert.deepEqual(metrics(page, 'onboarding_first_value_dismissed'), []);
  page.assertNoErrors();
  await closePage(page);
});

test('the first sync is complete by the milestone or the last sync time; the pre-sync check asks it', async () => {
  const page = await openPage({ state: { files: {}, groups: { g: '/r' } } });
  const w = page.window;
  setLive(page, { roots: ['/r'] });
  assert.equal(w.hasFirstSyncComplete(), false);
  w.LAST_SYNC_TS = 1;
  assert.equal(w.hasFirstSyncComplete(), true);
  w.LAST_SYNC_TS = 0;
  w.ONBOARDING.first_sync_completed_at = '2026-01-01T00:00:00Z';
  assert.equal(w.hasFirstSyncComplete(), true);
  // With the first sync done the first-sync preview is not offered.
  page.bridge.answer('estimate_sync', { candidate_count: 4, new_count: 4 });
  await w.confirmSyncStart({});
  assert.equal(shown(page, 'firstSyncPreviewModal'), false);
  w.resetOnboardingState();
  w.confirmSyncStart({});
  await page.settle();
  assert.equal(shown(page, 'firstSyncPreviewModal'), true);
  assert.ok(page.document.body.classList.contains('onboarding-focus'));
  page.click('firstSyncPreviewCancel');
  await page.settle();
  assert.equal(page.document.body.classList.contains('onboarding-focus'), false);
  await closePage(page);
});
