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

// A poll that throws or rejects is logged (a fault in page code with its stack, and counted
// as a page issue) and keeps its period.
function startPagePoll(name, poll, periodMs) {
  if (PAGE_POLL_TIMERS[name]) clearInterval(PAGE_POLL_TIMERS[name]);
  var run = function () {
    new Promise(function (resolve) { resolve(poll()); }).catch(function (err) {
      logFailure('[poll] ' + name + ':', err);
    });
  };
  run();
  PAGE_POLL_TIMERS[name] = setInterval(run, periodMs);
  return true;
}

// Runs every periodic poll now and starts its period again (at start-up and after a sign-in).
function restartPagePolls() {
  PAGE_POLLS.forEach(function (poll) { startPagePoll(poll[0], poll[1], poll[2]); });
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
  setAuthMode('signin');
  syncAccountProfileUi();
  renderOnboardingUI();
  var settingsLoaded = loadStartupSettings();
  startIntroSplash();
  startConnPoll();
  initCollapsers();
  startFeedbackPoll();
  startNotificationsPoll();
  restartPagePolls();
  bindShellEvents();
  runEach(START_LISTENERS, 'listeners');
  return settingsLoaded;
}

var PAGE_STARTED = startPage();
