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

// Runs every periodic poll now and starts its period again (at start-up and after a sign-in).
function restartPagePolls() {
  PAGE_POLLS.forEach(function (poll) { startPagePoll(poll[0], poll[1]); });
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
  restartPagePolls();
  bindShellEvents();
  runEach(START_LISTENERS, 'listeners');
  return settingsLoaded;
}

var PAGE_STARTED = startPage();
