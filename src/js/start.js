// Page start: runs once, top to bottom, after every feature file has been read. Features
// that do not exist yet are skipped by callHook; the polls below start only for the
// features that define their poll function.

// Polls that run at start-up and then at a fixed period: [function name, period in ms].
var PAGE_POLLS = [
  ['refreshStatus', 5000],
  ['refreshSyncProgress', 5000],
  ['refreshPendingDeletes', 8000],
  ['refreshPendingGroupDeletes', 10000],
  ['refreshInvites', 20000],
  ['refreshActivity', 30000]
];
var PAGE_POLL_TIMERS = {};
// The polls the first screen shows at once (the sync status); the others fetch a signed-in
// user's data, so at page start they wait for the settings (where the sign-in comes from)
// and then start, instead of all firing together with the start-up's own work and failing
// signed out. They wait at most PAGE_POLL_WAIT_MS for the settings.
var FIRST_SCREEN_POLLS = ['refreshStatus'];
var PAGE_POLL_WAIT_MS = 1000;
var PAGE_POLLS_WAITING = false;

function startPagePoll(name, periodMs) {
  if (!hasHook(name)) return false;
  if (PAGE_POLL_TIMERS[name]) clearInterval(PAGE_POLL_TIMERS[name]);
  var run = function () {
    Promise.resolve(callHook(name)).catch(function (err) {
      log('[poll] ' + name + ': ' + errorText(err));
    });
  };
  run();
  PAGE_POLL_TIMERS[name] = setInterval(run, periodMs);
  return true;
}

// Runs every periodic poll now and starts its period again (after a sign-in).
function restartPagePolls() {
  PAGE_POLLS_WAITING = false;
  PAGE_POLLS.forEach(function (poll) { startPagePoll(poll[0], poll[1]); });
}

// At page start: the first screen's polls now, the others once `ready` (the settings load)
// has settled or PAGE_POLL_WAIT_MS have passed, whichever comes first; a sign-in meanwhile
// starts them all itself.
function startPagePollsAtStart(ready) {
  var later = PAGE_POLLS.filter(function (poll) { return FIRST_SCREEN_POLLS.indexOf(poll[0]) === -1; });
  PAGE_POLLS.forEach(function (poll) {
    if (later.indexOf(poll) === -1) startPagePoll(poll[0], poll[1]);
  });
  PAGE_POLLS_WAITING = true;
  var timer = null;
  var startLater = function () {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!PAGE_POLLS_WAITING) return;
    PAGE_POLLS_WAITING = false;
    later.forEach(function (poll) { startPagePoll(poll[0], poll[1]); });
  };
  timer = setTimeout(startLater, PAGE_POLL_WAIT_MS);
  Promise.resolve(ready).then(startLater, startLater);
}

// The first settings load: the sign-in feature selects the first tab when it has run; a
// page without it still shows its default tab.
function loadStartupSettings() {
  var started;
  try {
    started = callHook('loadSettings');
  } catch (_) {
    started = undefined;
  }
  return Promise.resolve(started)
    .catch(function (err) {
      log('[settings] ' + errorText(err));
    })
    .then(function () {
      introSettingsArrived(CFG);
      if (!hasHook('updateLoginState')) selectTab(ACTIVE_TAB);
    });
}

function startPage() {
  installErrorHooks();
  initHeaderElevation();
  bindSyncLogListeners();
  loadWebFonts();
  applyAppearanceDefaults();
  wireTabs();
  wireModalFocusTraps();
  wireCloseBehaviorModal();
  wireShellSettingsControls();
  callHook('setAuthMode', 'signin');
  callHook('syncAccountProfileUi');
  callHook('renderOnboardingUI');
  var settingsLoaded = loadStartupSettings();
  startIntroSplash();
  callHook('startConnPoll');
  initCollapsers();
  callHook('startFeedbackPoll');
  callHook('startNotificationsPoll');
  startPagePollsAtStart(settingsLoaded);
  bindShellEvents();
  runEach(START_LISTENERS, 'listeners');
  return settingsLoaded;
}

var PAGE_STARTED = startPage();
