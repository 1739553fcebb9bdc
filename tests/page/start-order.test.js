'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

// Stand-ins for the start-up functions of later features: each leaves a mark in the
// bridge's trail, next to the page's own listen and invoke calls, and notes what the page
// looked like when it ran.
const STAND_INS = `
  var START_SEEN = {};
  function markStart(name) {
    window.__trail('hook:' + name);
    START_SEEN[name] = {
      theme: document.documentElement.getAttribute('data-accent'),
      motion: document.body.getAttribute('data-motion'),
      navApplied: document.getElementById('sidebarToggle').getAttribute('aria-expanded') !== null &&
        document.body.classList.contains('nav-expanded'),
      selected: Array.prototype.filter.call(document.querySelectorAll('.tabs-header [role=tab]'), function (t) {
        return t.getAttribute('aria-selected') === 'true';
      }).length
    };
  }
  function setAuthMode(mode) { markStart('setAuthMode:' + mode); }
  function syncAccountProfileUi() { markStart('syncAccountProfileUi'); }
  function renderOnboardingUI() { markStart('renderOnboardingUI'); }
  function loadSettings() { markStart('loadSettings'); return invoke('load_settings', {}); }
  function startConnPoll() { markStart('startConnPoll'); }
  function startFeedbackPoll() { markStart('startFeedbackPoll'); }
  function startNotificationsPoll() { markStart('startNotificationsPoll'); }
  var POLL_COUNTS = {};
  var POLL_TIMES = {};
  ['refreshStatus', 'refreshSyncProgress', 'refreshPendingDeletes', 'refreshPendingGroupDeletes',
   'refreshInvites', 'refreshActivity'].forEach(function (name) {
    POLL_COUNTS[name] = 0;
    POLL_TIMES[name] = [];
    window[name] = function () { POLL_COUNTS[name]++; POLL_TIMES[name].push(Date.now()); markStart(name); };
  });
  onStartWiring(function () { markStart('wiring'); });
  onStartListeners(function () { markStart('listeners'); });
`;

const EXPECTED_ORDER = [
  'listen:sync-log',
  'hook:setAuthMode:signin',
  'hook:syncAccountProfileUi',
  'hook:renderOnboardingUI',
  'hook:loadSettings',
  'invoke:load_settings',
  'hook:startConnPoll',
  'hook:wiring',
  'hook:startFeedbackPoll',
  'hook:startNotificationsPoll',
  'hook:refreshStatus',
  'listen:close-policy-requested',
  'listen:open-settings',
  'listen:open-notifications',
  'listen:tray-autostart',
  'hook:listeners',
  // The data polls once the settings have loaded.
  'hook:refreshSyncProgress',
  'hook:refreshPendingDeletes',
  'hook:refreshPendingGroupDeletes',
  'hook:refreshInvites',
  'hook:refreshActivity',
];

function loadWithStandIns(extra = {}) {
  return loadPage({
    ...extra,
    featureScript: STAND_INS + (extra.featureScript || ''),
    before(window, page) {
      window.__trail = (mark) => page.bridge.trail.push(mark);
      if (extra.before) extra.before(window, page);
    },
  });
}

test('start order as seen through the bridge', async () => {
  const page = await loadWithStandIns();
  // Features may add calls of their own in between; the shell's steps keep this order.
  const known = new Set(EXPECTED_ORDER);
  assert.deepEqual(page.bridge.trail.filter((mark) => known.has(mark)), EXPECTED_ORDER);
  const seen = page.window.START_SEEN;
  assert.equal(seen['setAuthMode:signin'].theme, 'blue', 'appearance defaults come before the sign-in panel');
  assert.equal(seen['setAuthMode:signin'].motion, 'normal');
  assert.equal(seen.startConnPoll.navApplied, false, 'the side panel is applied when the sections are wired');
  assert.equal(seen.startFeedbackPoll.navApplied, true);
  assert.equal(seen.loadSettings.selected, 0, 'no tab is selected before the settings load');
  assert.match(page.logText(), /^\[bind\] sync-log listener bound$/m);
  page.assertNoErrors();
  page.close();
});

test('a start step that throws is logged with its stack and counted; the rest of the page still starts', async () => {
  const page = await loadPage({
    featureScript: 'function initCollapsers() { throw new Error("no sections"); }' +
      ' var ISSUES = []; function recordIssueOnce(name, payload, key) { ISSUES.push(key); return true; }',
  });
  await page.settle();
  assert.match(page.logText(), /\[start\] initCollapsers: Error: no sections\n\s+at initCollapsers/);
  assert.deepEqual([...page.window.ISSUES].filter((k) => k.includes('no sections')), ['ui-error:[start] initCollapsers: no sections']);
  // The steps after it ran: the polls, the shell's events, the listeners.
  assert.ok(page.bridge.callsOf('get_status').length >= 1, 'the status poll started');
  assert.ok(page.bridge.boundEvents().includes('open-settings'), 'the shell bound its events');
  assert.match(page.logText(), /^\[bind\] sync-log listener bound$/m);
  page.close();
});

test('the shell binds its own events at start', async () => {
  const page = await loadPage();
  const bound = new Set(page.bridge.boundEvents());
  for (const name of ['close-policy-requested', 'open-notifications', 'open-settings', 'sync-log', 'tray-autostart']) {
    assert.ok(bound.has(name), name);
  }
  page.close();
});

const POLLS = [
  ['refreshStatus', 5000],
  ['refreshSyncProgress', 5000],
  ['refreshPendingDeletes', 8000],
  ['refreshPendingGroupDeletes', 10000],
  ['refreshInvites', 20000],
  ['refreshActivity', 30000],
];

// Time passes a second at a time, so that each poll's run settles between its turns as it
// would in a browser (the fake clock runs every timer of one tick without a pause).
async function tickBySeconds(page, ms) {
  for (let left = ms; left > 0; left -= 1000) await page.tick(Math.min(1000, left));
}

test('polls run once at start and then at their period', async (t) => {
  const page = await loadWithStandIns();
  const counts = page.window.POLL_COUNTS;
  for (const [name] of POLLS) assert.equal(counts[name], 1, `${name} at start`);
  await tickBySeconds(page, 60000);
  for (const [name, period] of POLLS) {
    await t.test(name, () => {
      assert.equal(counts[name], 1 + Math.floor(60000 / period));
    });
  }
  page.close();
});

// The system's date set back an hour (by hand, or by a time service after a suspend) does
// not stop the polls for that hour, nor does one set forward run them in a burst.
test('a change of the system date leaves every poll at its period', async (t) => {
  for (const shift of [-3600000, 3600000]) {
    await t.test(`date moved by ${shift / 60000} min`, async () => {
      const page = await loadWithStandIns();
      await tickBySeconds(page, 2000);
      const counts = page.window.POLL_COUNTS;
      const before = { ...counts };
      const clock = page.clock;
      page.window.Date.now = () => clock.now + shift;
      await tickBySeconds(page, 60000);
      for (const [name, period] of POLLS) {
        const want = Math.floor(62000 / period) - Math.floor(2000 / period);
        assert.equal(counts[name] - before[name], want, `${name}: turns in the minute after the change`);
      }
      page.close();
    });
  }
});

// At page start only the status poll runs with the start-up's own work; the polls of a
// signed-in user's data start once the settings (and with them the sign-in) have arrived,
// or after 1 s when they do not come. Their later turns keep the status poll's clock (the
// multiples of their period from the page's start), so they wake the page together with it
// instead of a few hundred milliseconds after it at every turn.
const WAIT_CASES = [
  { name: 'the settings arrive after 300 ms', answerAt: 300, startAt: 300 },
  { name: 'the settings never answer', answerAt: null, startAt: 1000 },
];

test('at start the status poll runs at once, the data polls when the settings have loaded', async (t) => {
  for (const c of WAIT_CASES) {
    await t.test(c.name, async () => {
      let answer;
      const page = await loadWithStandIns({ before(window, p) { answer = p.bridge.hold('load_settings'); } });
      const times = page.window.POLL_TIMES;
      const start = page.clock.now;
      assert.deepEqual([...times.refreshStatus], [start], 'the status at once');
      for (const [name] of POLLS.slice(1)) assert.equal(times[name].length, 0, `${name} waits for the settings`);
      if (c.answerAt !== null) {
        await page.tick(c.answerAt);
        answer.resolve({});
        await page.settle();
      } else {
        await page.tick(c.startAt - 1);
        for (const [name] of POLLS.slice(1)) assert.equal(times[name].length, 0, `${name} still waits`);
        await page.tick(1);
      }
      for (const [name] of POLLS.slice(1)) assert.deepEqual([...times[name]], [start + c.startAt], `${name} starts`);
      await tickBySeconds(page, 30000);
      for (const [name, period] of POLLS) {
        const want = [name === 'refreshStatus' ? start : start + c.startAt];
        for (let at = start + period; at <= page.clock.now; at += period) want.push(at);
        assert.deepEqual([...times[name]], want, `${name} every ${period} ms on the page's clock`);
      }
      page.assertNoErrors();
      page.close();
    });
  }
});

// Left alone for two minutes, the polls run only at the moments some poll's period asks
// for: the multiples of 5 s (every poll but one has a period of a multiple of 5 s) and of
// 8 s (the pending deletes), never at a moment of one poll alone that a poll of the same
// period had just before or after.
test('polls whose turns coincide run at the same moment', async () => {
  let answer;
  const page = await loadWithStandIns({ before(window, p) { answer = p.bridge.hold('load_settings'); } });
  const start = page.clock.now;
  await page.tick(300);
  answer.resolve({});
  await page.settle();
  const wakes = new Set();
  const times = page.window.POLL_TIMES;
  const from = page.clock.now;
  await tickBySeconds(page, 120000);
  for (const [name] of POLLS) for (const at of times[name]) if (at > from) wakes.add(at - start);
  const want = new Set();
  for (let at = 5000; at <= 120000; at += 5000) want.add(at);
  for (let at = 8000; at <= 120000; at += 8000) want.add(at);
  assert.deepEqual([...wakes].sort((a, b) => a - b), [...want].sort((a, b) => a - b));
  page.assertNoErrors();
  page.close();
});

test('a sign-in while the data polls wait runs every poll at once, and the wait then starts nothing more', async () => {
  let answer;
  const page = await loadWithStandIns({ before(window, p) { answer = p.bridge.hold('load_settings'); } });
  const times = page.window.POLL_TIMES;
  await page.tick(200);
  page.window.restartPagePolls();
  const at = page.clock.now;
  for (const [name] of POLLS) assert.equal(times[name][times[name].length - 1], at, `${name} at the sign-in`);
  answer.resolve({});
  await page.settle();
  await page.tick(1000);
  for (const [name, period] of POLLS) {
    assert.equal(times[name].filter((x) => x > at && x - at < period).length, 0, `${name}: no extra run`);
  }
  page.close();
});

test('a poll that throws or rejects is logged and keeps polling; a fault is counted as a page issue', async () => {
  const page = await loadPage({
    featureScript: `
      var FAILS = 0;
      var ISSUES = [];
      function recordIssueOnce(name, payload, key) { ISSUES.push([name, payload.message, key]); return true; }
      function refreshInvites() { FAILS++; if (FAILS % 2) throw new Error('sync boom'); return Promise.reject('async boom'); }`,
  });
  await page.tick(20000);
  await page.tick(20000);
  assert.equal(page.window.FAILS, 3);
  // The exception with its stack, the refusal as its text.
  assert.match(page.logText(), /\[poll\] refreshInvites: Error: sync boom\n\s+at refreshInvites/);
  assert.match(page.logText(), /\[poll\] refreshInvites: async boom/);
  const invites = JSON.parse(JSON.stringify(page.window.ISSUES)).filter((i) => i[2].includes('refreshInvites'));
  const fault = ['ui_error', 'sync boom', 'ui-error:[poll] refreshInvites: sync boom'];
  assert.deepEqual(invites, [fault, fault], 'each fault, not the refusal');
  page.close();
});

// A slow answer must not pile up runs of the same poll: a turn that comes while the last run
// is still under way passes; the first turn after it ends runs again; a run under way for a
// minute no longer holds the turns back.
test('a poll whose last run is still under way lets its turn pass', async () => {
  const page = await loadPage({
    featureScript: `
      var STATUS_RUNS = [];
      var STATUS_ANSWERS = [];
      function refreshStatus() {
        STATUS_RUNS.push(Date.now());
        return new Promise(function (resolve) { STATUS_ANSWERS.push(resolve); });
      }`,
  });
  const runs = page.window.STATUS_RUNS;
  const start = page.clock.now;
  assert.deepEqual([...runs], [start], 'the run at start');
  await page.tick(15000);
  assert.deepEqual([...runs], [start], 'three turns pass while the first run waits');
  page.window.STATUS_ANSWERS[0]();
  await page.settle();
  assert.equal(runs.length, 1, 'nothing runs between turns');
  await page.tick(5000);
  assert.deepEqual([...runs], [start, start + 20000], 'the next turn runs');
  await page.tick(60000);
  assert.deepEqual([...runs], [start, start + 20000, start + 80000], 'a run under way for a minute holds no more turns back');
  page.close();
});

test('a failing settings load is logged and the splash still goes after 2000 ms', async () => {
  const page = await loadPage({ featureScript: "function loadSettings() { return Promise.reject('settings unreadable'); }" });
  assert.match(page.logText(), /\[settings\] settings unreadable/);
  await page.tick(2700);
  assert.equal(page.$('introSplash'), null);
  page.close();
});
