// Page start: runs once, top to bottom, after every feature file has been read, and calls
// the features' start-up functions directly.

// Polls that run at start-up and then at a fixed period: [name, function, period in ms].
var PAGE_POLLS = [
  ['refreshStatus', refreshStatus, 5000],
  ['refreshSyncProgress', refreshSyncProgress, 5000],
  ['refreshPendingDeletes', refreshPendingDeletes, 8000],
  ['refreshPendingGroupDeletes', refreshPendingGroupDeletes, 10000],
  ['refreshInvites', refreshInvites, 20000],
  ['refreshActivity', refreshActivity, 30000]
];
var PAGE_POLL_TIMERS = {};
// The polls the first screen shows at once (the sync status); the others fetch a signed-in
// user's data, so at page start they wait for the settings (where the sign-in comes from)
// and then start, instead of all firing together with the start-up's own work and failing
// signed out. They wait at most PAGE_POLL_WAIT_MS for the settings.
var FIRST_SCREEN_POLLS = ['refreshStatus'];
var PAGE_POLL_WAIT_MS = 1000;
var PAGE_POLLS_WAITING = false;

// A poll that throws or rejects is logged (a fault in page code with its stack, and counted
// as a page issue) and keeps its period. A run still under way when the next turn comes
// lets that turn pass: a slow answer (a large state on a busy machine) must not pile up
// runs that each wait for, and hold, an answer of their own. A run under way for
// PAGE_POLL_STALE_MS no longer holds the turns back.
var PAGE_POLL_STALE_MS = 60000;
function startPagePoll(name, poll, periodMs) {
  stopOnPageClock(PAGE_POLL_TIMERS[name]);
  var runningSince = null;
  var run = function () {
    if (runningSince !== null && Date.now() - runningSince < PAGE_POLL_STALE_MS) return;
    var since = runningSince = Date.now();
    new Promise(function (resolve) { resolve(poll()); }).catch(function (err) {
      logFailure('[poll] ' + name + ':', err);
    }).then(function () {
      if (runningSince === since) runningSince = null;
    });
  };
  run();
  PAGE_POLL_TIMERS[name] = everyOnPageClock('poll ' + name, run, periodMs);
  return true;
}

// Runs every periodic poll now and starts its period again (after a sign-in).
function restartPagePolls() {
  PAGE_POLLS_WAITING = false;
  PAGE_POLLS.forEach(function (poll) { startPagePoll(poll[0], poll[1], poll[2]); });
}

// At page start: the first screen's polls now, the others once `ready` (the settings load)
// has settled or PAGE_POLL_WAIT_MS have passed, whichever comes first; a sign-in meanwhile
// starts them all itself.
function startPagePollsAtStart(ready) {
  var later = PAGE_POLLS.filter(function (poll) { return FIRST_SCREEN_POLLS.indexOf(poll[0]) === -1; });
  PAGE_POLLS.forEach(function (poll) {
    if (later.indexOf(poll) === -1) startPagePoll(poll[0], poll[1], poll[2]);
  });
  PAGE_POLLS_WAITING = true;
  var timer = null;
  var startLater = function () {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!PAGE_POLLS_WAITING) return;
    PAGE_POLLS_WAITING = false;
    later.forEach(function (poll) { startPagePoll(poll[0], poll[1], poll[2]); });
  };
  timer = setTimeout(startLater, PAGE_POLL_WAIT_MS);
  Promise.resolve(ready).then(startLater, startLater);
}

// The first settings load (the sign-in state it sets selects the first tab). A failed
// load is logged and the start goes on.
function loadStartupSettings() {
  return new Promise(function (resolve) { resolve(loadSettings()); })
    .catch(function (err) {
      logFailure('[settings]', err);
    })
    .then(function () {
      introSettingsArrived(CFG);
    });
}

// Each step of the start runs on its own: one that throws is logged with its stack and
// counted, and the rest of the page still starts.
function startPage() {
  installErrorHooks();
  runStep('start', initHeaderElevation);
  runStep('start', bindSyncLogListeners);
  runStep('start', applyAppearanceDefaults);
  runStep('start', releaseShellAfterFirstFrame);
  runStep('start', wireTabs);
  runStep('start', wireModalFocusTraps);
  runStep('start', wireCloseBehaviorModal);
  runStep('start', wireShellSettingsControls);
  runStep('start', setAuthMode, 'signin');
  runStep('start', syncAccountProfileUi);
  runStep('start', renderOnboardingUI);
  var settingsLoaded = loadStartupSettings();
  runStep('start', startIntroSplash);
  runStep('start', startConnPoll);
  runStep('start', initCollapsers);
  runStep('start', startFeedbackPoll);
  runStep('start', startNotificationsPoll);
  runStep('start', startPagePollsAtStart, settingsLoaded);
  runStep('start', bindShellEvents);
  runEach(START_LISTENERS, 'listeners');
  return settingsLoaded;
}

var PAGE_STARTED = startPage();
if (typeof performance === 'object' && performance && typeof performance.mark === 'function') {
  performance.mark('velmora:started');
}
