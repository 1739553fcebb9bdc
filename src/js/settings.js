// The Settings view: loadSettings (the page's main initialisation), saveSettings (every
// control change sends the whole record), the custom API base field, the section navigation
// that follows the scroll position, and the update check.

// The 28 keys of the record the page sends, in the order the back end's record has them.
var SETTINGS_SAVE_KEYS = [
  'base_url', 'root_path', 'root_paths', 'notify', 'include_own_activities', 'use_sidecar',
  'auto_start_sync', 'minimize_on_launch', 'close_behavior', 'close_behavior_prompted',
  'notif_aggregate_enabled', 'notif_os_summary_enabled', 'notif_bundle_window_sec',
  'notif_popup_cooldown_sec', 'analytics_opt_in', 'diagnostics_opt_in', 'mirror_remote_deletes',
  'confirm_remote_deletes', 'delete_to_trash', 'include_own_documents_in_feedback',
  'default_publish', 'skip_intro', 'theme', 'density', 'accent', 'motion', 'avatar_emoji',
  'use_keychain'
];

// The controls whose change saves the settings (the avatar select saves through its own
// listener, after applying the choice).
var SETTINGS_CONTROLS = [
  'notify', 'notifAggregateEnabled', 'notifOsSummaryEnabled', 'analyticsOptIn', 'diagnosticsOptIn',
  'includeOwnActivity', 'startSyncOnLaunch', 'minimizeOnLaunch', 'closeBehavior', 'api', 'root',
  'mirrorRemoteDeletes', 'confirmRemoteDeletes', 'deleteToTrash', 'includeOwnDocs', 'defaultPublish',
  'skipIntro', 'skipGroupDeleteConfirm', 'theme', 'density', 'accent', 'motion', 'useKeychain'
];

// Checkboxes filled from a stored boolean: [control, key, value when the key is absent].
var SETTINGS_CHECKBOXES = [
  ['notify', 'notify', false],
  ['includeOwnActivity', 'include_own_activities', false],
  ['startSyncOnLaunch', 'auto_start_sync', false],
  ['minimizeOnLaunch', 'minimize_on_launch', false],
  ['notifAggregateEnabled', 'notif_aggregate_enabled', true],
  ['notifOsSummaryEnabled', 'notif_os_summary_enabled', true],
  ['analyticsOptIn', 'analytics_opt_in', false],
  ['diagnosticsOptIn', 'diagnostics_opt_in', true],
  ['mirrorRemoteDeletes', 'mirror_remote_deletes', true],
  ['confirmRemoteDeletes', 'confirm_remote_deletes', false],
  ['deleteToTrash', 'delete_to_trash', true],
  ['includeOwnDocs', 'include_own_documents_in_feedback', true],
  ['defaultPublish', 'default_publish', true],
  ['skipIntro', 'skip_intro', false],
  ['useKeychain', 'use_keychain', true]
];

// Appearance selects: [control, key, default, apply function].
var APPEARANCE_SETTINGS = [
  ['theme', 'theme', 'system', applyTheme],
  ['density', 'density', 'compact', applyDensity],
  ['accent', 'accent', 'blue', applyAccent],
  ['motion', 'motion', 'system', applyMotion]
];

var NOTIF_BUNDLE_WINDOW = { fallback: 120, min: 30, max: 3600 };
var NOTIF_POPUP_COOLDOWN = { fallback: 1200, min: 60, max: 86400 };
var SKIP_GROUP_DELETE_KEY = 'skipGroupDeleteConfirm';
var UPDATES_MANUAL_TEXT = 'Updates are manual right now. Download the latest build from velmora.example.';

function storedFlag(value, whenAbsent) {
  if (value === undefined || value === null) return whenAbsent;
  return value === true;
}

function checkboxValue(id, fallback) {
  var el = byId(id);
  return el ? !!el.checked : fallback;
}

function setCheckbox(id, on) {
  var el = byId(id);
  if (el) el.checked = !!on;
}

function lowerOr(value, fallback) {
  return trimText(value).toLowerCase() || fallback;
}

// A stored period: the number, or the fallback when absent, zero or not a number.
function periodSetting(value, rule) {
  var n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  return isFinite(n) && n !== 0 ? n : rule.fallback;
}

function clampPeriod(value, rule) {
  return Math.min(rule.max, Math.max(rule.min, Math.round(periodSetting(value, rule))));
}

function normalizeApiBase(base) {
  return withoutTrailingSlash(trimText(base));
}

function isCustomApi(base) {
  var b = normalizeApiBase(base);
  return b !== '' && b !== normalizeApiBase(DEFAULT_API_BASE);
}

function setApiAdvancedVisible(show) {
  var area = byId('apiAdvanced');
  if (area) area.style.display = show ? 'block' : 'none';
  var toggle = byId('apiToggle');
  if (toggle) {
    toggle.setAttribute('aria-expanded', show ? 'true' : 'false');
    toggle.textContent = show ? 'Hide custom URL' : 'Are you self-hosting?';
  }
}

function isApiAdvancedVisible() {
  var area = byId('apiAdvanced');
  return !!area && area.style.display === 'block';
}

function initApiToggle() {
  var toggle = byId('apiToggle');
  if (!toggle) return;
  toggle.addEventListener('click', function () {
    var show = !isApiAdvancedVisible();
    setApiAdvancedVisible(show);
    var field = byId('api');
    if (show && field) field.focus();
  });
}

// ---- Roots (the file browser owns them once it exists) ---------------------------------

function settingsRootPath() {
  var value = fieldValue('root');
  return normalizeRootPath(value);
}

function settingsRootPaths() {
  return getRootPaths();
}

function showRootsFromSettings() {
  setFieldValue('root', CFG.root_path || '');
  ROOT_PATHS = normalizeRootPaths(CFG.root_paths, CFG.root_path);
  renderRootList();
  updateAllRootsToggle();
}

// ---- Reading and showing the controls ---------------------------------------------------

function readSettingsControls() {
  var rootPath = settingsRootPath();
  var closeBehavior = lowerOr(byId('closeBehavior') ? fieldValue('closeBehavior') : CFG.close_behavior, 'ask');
  var prompted = CFG.close_behavior_prompted === true;
  if (closeBehavior === 'ask' && lowerOr(CFG.close_behavior, 'ask') !== 'ask') prompted = false;
  var appearance = {};
  APPEARANCE_SETTINGS.forEach(function (row) {
    appearance[row[1]] = lowerOr(byId(row[0]) ? fieldValue(row[0]) : CFG[row[1]], row[2]);
  });
  var values = {
    base_url: byId('api') ? fieldValue('api') : trimText(CFG.base_url),
    root_path: rootPath,
    root_paths: settingsRootPaths(),
    notify: checkboxValue('notify', CFG.notify === true),
    include_own_activities: checkboxValue('includeOwnActivity', false),
    use_sidecar: typeof CFG.use_sidecar === 'boolean' ? CFG.use_sidecar : true,
    auto_start_sync: checkboxValue('startSyncOnLaunch', CFG.auto_start_sync === true),
    minimize_on_launch: checkboxValue('minimizeOnLaunch', CFG.minimize_on_launch === true),
    close_behavior: closeBehavior,
    close_behavior_prompted: prompted,
    notif_aggregate_enabled: checkboxValue('notifAggregateEnabled', CFG.notif_aggregate_enabled !== false),
    notif_os_summary_enabled: checkboxValue('notifOsSummaryEnabled', CFG.notif_os_summary_enabled !== false),
    notif_bundle_window_sec: clampPeriod(CFG.notif_bundle_window_sec, NOTIF_BUNDLE_WINDOW),
    notif_popup_cooldown_sec: clampPeriod(CFG.notif_popup_cooldown_sec, NOTIF_POPUP_COOLDOWN),
    analytics_opt_in: checkboxValue('analyticsOptIn', CFG.analytics_opt_in === true),
    diagnostics_opt_in: checkboxValue('diagnosticsOptIn', CFG.diagnostics_opt_in !== false),
    mirror_remote_deletes: checkboxValue('mirrorRemoteDeletes', true),
    confirm_remote_deletes: checkboxValue('confirmRemoteDeletes', false),
    delete_to_trash: checkboxValue('deleteToTrash', true),
    include_own_documents_in_feedback: checkboxValue('includeOwnDocs', CFG.include_own_documents_in_feedback !== false),
    default_publish: checkboxValue('defaultPublish', CFG.default_publish !== false),
    skip_intro: checkboxValue('skipIntro', CFG.skip_intro === true),
    theme: appearance.theme,
    density: appearance.density,
    accent: appearance.accent,
    motion: appearance.motion,
    avatar_emoji: normalizeAccountAvatarEmoji(fieldValue('accountAvatarEmoji')) || normalizeAccountAvatarEmoji(CFG.avatar_emoji),
    use_keychain: checkboxValue('useKeychain', true)
  };
  var cfg = {};
  SETTINGS_SAVE_KEYS.forEach(function (key) { cfg[key] = values[key]; });
  return cfg;
}

function applyAppearanceSettings(values) {
  APPEARANCE_SETTINGS.forEach(function (row) { row[3](values[row[1]]); });
}

function showAppearanceSettings() {
  var values = {};
  APPEARANCE_SETTINGS.forEach(function (row) {
    values[row[1]] = lowerOr(CFG[row[1]], row[2]);
    setFieldValue(row[0], values[row[1]]);
  });
  applyAppearanceSettings(values);
}

// Fills the remaining controls and puts CFG's values into the forms the page reads.
function showRemainingSettings() {
  SETTINGS_CHECKBOXES.forEach(function (row) { setCheckbox(row[0], storedFlag(CFG[row[1]], row[2])); });
  var avatar = normalizeAccountAvatarEmoji(CFG.avatar_emoji);
  CFG = Object.assign({}, CFG, {
    close_behavior: lowerOr(CFG.close_behavior, 'ask'),
    close_behavior_prompted: CFG.close_behavior_prompted === true,
    notif_aggregate_enabled: storedFlag(CFG.notif_aggregate_enabled, true),
    notif_os_summary_enabled: storedFlag(CFG.notif_os_summary_enabled, true),
    notif_bundle_window_sec: periodSetting(CFG.notif_bundle_window_sec, NOTIF_BUNDLE_WINDOW),
    notif_popup_cooldown_sec: periodSetting(CFG.notif_popup_cooldown_sec, NOTIF_POPUP_COOLDOWN),
    analytics_opt_in: storedFlag(CFG.analytics_opt_in, false),
    diagnostics_opt_in: storedFlag(CFG.diagnostics_opt_in, true),
    avatar_emoji: avatar
  });
  setFieldValue('closeBehavior', CFG.close_behavior);
  setFieldValue('accountAvatarEmoji', avatar);
  ACCOUNT_PROFILE = Object.assign({}, ACCOUNT_PROFILE, { avatar_emoji: avatar });
  syncAccountProfileUi();
}

function readStoredFlag(key) {
  try {
    return window.localStorage.getItem(key) === '1';
  } catch (_) {
    return false;
  }
}

function writeStoredFlag(key, on) {
  try {
    window.localStorage.setItem(key, on ? '1' : '0');
  } catch (_) {
    // Storage unavailable: the flag lasts for this page only.
  }
}

function diagnosticsStatusText() {
  return 'Analytics ' + (CFG.analytics_opt_in === true ? 'on' : 'off') +
    ' \u2022 Diagnostics ' + (CFG.diagnostics_opt_in !== false ? 'on' : 'off');
}

function showDiagnosticsStatus() {
  var text = diagnosticsStatusText();
  setDiagnosticsStatus(text);
}

function metricsWanted() {
  return hasSignInToken() && (CFG.analytics_opt_in === true || CFG.diagnostics_opt_in === true);
}

function refreshStateCopy() {
  return reloadState();
}

// ---- loadSettings -----------------------------------------------------------------------

function loadSettings() {
  var loginStateShown = false;
  return invoke('load_settings', {}).then(function (cfg) {
    if (!isPlainObject(cfg)) throw new Error('the settings answer is not a record');
    CFG = cfg;
    introSettingsArrived(CFG);
    ONBOARDING_PROGRESS_LAST = '';
    loadOnboardingState();
    return refreshStateCopy();
  }).then(function () {
    setFieldValue('api', CFG.base_url || '');
    setApiAdvancedVisible(isCustomApi(CFG.base_url));
    showRootsFromSettings();
    showAppearanceSettings();
    showRemainingSettings();
    setCheckbox('skipGroupDeleteConfirm', readStoredFlag(SKIP_GROUP_DELETE_KEY));
    var logsCard = byId('logsCard');
    if (logsCard) logsCard.hidden = !checkboxValue('showLogs', false);
    return isAutostartEnabled().then(function (on) { setCheckbox('startAtLogin', on); }, function () {});
  }).then(function () {
    loginStateShown = true;
    updateLoginState();
    renderNotificationReviewMeta();
    startConnPoll();
    startNotificationsPoll();
    startFeedbackPoll();
    Promise.resolve(updateSyncEstimate()).catch(function (err) { log('[estimate] ' + errorText(err)); });
    return loadFileFilters();
  }).then(function () {
    var base = CFG.base_url;
    return invoke('repair_state_cmd', { apiBase: base, api_base: base, processMissing: false, process_missing: false, useSidecar: CFG.use_sidecar !== false, use_sidecar: CFG.use_sidecar !== false })
      .then(function () { log('[repair] startup repair invoked'); }, function (err) { log('[repair] startup repair failed: ' + errorText(err)); });
  }).then(function () {
    return Promise.resolve(refreshBrowser()).then(refreshStateCopy);
  }).then(function () {
    maybeAutoOpenSetupUtility();
    renderOnboardingUI();
    showDiagnosticsStatus();
    if (metricsWanted()) startMetricsUploadTimer();
    else stopMetricsUploadTimer();
    return CFG;
  }).catch(function (err) {
    log('[warn] cannot load settings: ' + errorText(err));
    // Without a token the sign-in overlay must still come up, or the page is a dead end.
    if (!loginStateShown) updateLoginState();
    return null;
  });
}

// ---- saveSettings -----------------------------------------------------------------------

// Runs fn one call at a time. A call made while one is on its way waits for it; several
// such calls become one run with the arguments of the newest, so an older run never
// lands after a newer one.
function latestWinsQueue(fn) {
  var running = null;
  var queued = null;
  var queuedArg;
  function start(arg) {
    var run = Promise.resolve().then(function () { return fn(arg); });
    running = run;
    var clear = function () { if (running === run) running = null; };
    run.then(clear, clear);
    return run;
  }
  return function (arg) {
    queuedArg = arg;
    if (queued) return queued;
    if (!running) return start(arg);
    var settleRunning = running.then(function () {}, function () {});
    queued = settleRunning.then(function () {
      queued = null;
      return start(queuedArg);
    });
    return queued;
  };
}

var pushUserFlags = latestWinsQueue(function (flags) {
  return invoke('update_user_flags', flags).catch(function (err) {
    log('[warn] failed to push user flags: ' + errorText(err));
  });
});

function runSettingsSave() {
  var cfg;
  return Promise.resolve().then(function () {
    cfg = readSettingsControls();
    applyAppearanceSettings(cfg);
    return invoke('save_settings', { cfg: cfg });
  }).then(function () {
    CFG = Object.assign({}, CFG, {
      include_own_activities: cfg.include_own_activities,
      root_paths: cfg.root_paths,
      close_behavior: cfg.close_behavior,
      close_behavior_prompted: cfg.close_behavior_prompted,
      notif_aggregate_enabled: cfg.notif_aggregate_enabled,
      notif_os_summary_enabled: cfg.notif_os_summary_enabled,
      notif_bundle_window_sec: cfg.notif_bundle_window_sec,
      notif_popup_cooldown_sec: cfg.notif_popup_cooldown_sec,
      analytics_opt_in: cfg.analytics_opt_in,
      diagnostics_opt_in: cfg.diagnostics_opt_in,
      avatar_emoji: cfg.avatar_emoji
    });
    ACCOUNT_PROFILE = Object.assign({}, ACCOUNT_PROFILE, { avatar_emoji: cfg.avatar_emoji });
    syncAccountProfileUi();
    showDiagnosticsStatus();
    if (metricsWanted()) {
      startMetricsUploadTimer();
      uploadPendingMetrics('settings_change');
    } else {
      stopMetricsUploadTimer();
    }
    if (!cfg.notif_aggregate_enabled) clearPendingNotificationBundle();
    renderRootList();
    Promise.resolve(updateSyncEstimate()).catch(function (err) { log('[estimate] ' + errorText(err)); });
    renderOnboardingUI();
    if (window.ALL_ROOTS_MODE === true) renderAllRoots();
  }).then(function () {
    // The service's copy of two preferences; best effort, in its own queue so a slow
    // service never holds up the local saves.
    pushUserFlags({
      includeOwnDocumentsInFeedback: cfg.include_own_documents_in_feedback,
      include_own_documents_in_feedback: cfg.include_own_documents_in_feedback,
      defaultPublish: cfg.default_publish,
      default_publish: cfg.default_publish
    });
    writeStoredFlag(SKIP_GROUP_DELETE_KEY, checkboxValue('skipGroupDeleteConfirm', false));
    if (window.SETUP_RUNNING !== true) toast('Settings saved', 'ok');
    return true;
  }, function (err) {
    log('[error] settings: ' + errorText(err));
    return false;
  });
}

var queueSettingsSave = latestWinsQueue(runSettingsSave);

// Saves every setting. Saves are sent one at a time: a change made while a save is on its
// way is sent once that one has landed, with the values the controls hold by then.
function saveSettings() {
  var el = byId('theme');
  if (el) applyAppearanceSettings(readAppearanceControls());
  return queueSettingsSave();
}

function readAppearanceControls() {
  var values = {};
  APPEARANCE_SETTINGS.forEach(function (row) { values[row[1]] = lowerOr(fieldValue(row[0]), row[2]); });
  return values;
}

// ---- Section navigation -----------------------------------------------------------------

var SETTINGS_NAV_FRAME = false;

function settingsHeaderOffset() {
  var header = document.querySelector('.app-header');
  var height = header ? header.getBoundingClientRect().height : 0;
  return Math.max(16, Math.round((height || 0) + 12));
}

function settingsNavButtons() {
  return Array.prototype.slice.call(document.querySelectorAll('[data-settings-jump]'));
}

function setActiveSettingsNav(sectionId) {
  settingsNavButtons().forEach(function (button) {
    button.classList.toggle('active', button.getAttribute('data-settings-jump') === sectionId);
  });
}

// The section whose top edge is at or above the reference line and nearest to it; when no
// section has reached the line, the one nearest below it. Only sections with a navigation
// button count. Edges are compared in whole pixels: the window scrolls by whole pixels, so
// a jump to a section whose top lies at a fraction of a pixel ends that fraction below the
// line, and the section jumped to must still count as reached.
function activeSettingsSection(offset) {
  var above = null;
  var below = null;
  settingsNavButtons().forEach(function (button) {
    var id = button.getAttribute('data-settings-jump');
    var section = byId(id);
    if (!section) return;
    var top = Math.floor(section.getBoundingClientRect().top);
    if (top <= offset) {
      if (!above || top > above.top) above = { id: id, top: top };
    } else if (!below || top < below.top) {
      below = { id: id, top: top };
    }
  });
  return above ? above.id : below ? below.id : '';
}

function isSettingsPaneActive() {
  var pane = byId('settings');
  return !!(pane && pane.classList.contains('active'));
}

function settingsNavUpdate() {
  if (!isSettingsPaneActive()) return;
  var id = activeSettingsSection(settingsHeaderOffset());
  if (id) setActiveSettingsNav(id);
}

function scheduleSettingsNavUpdate() {
  if (SETTINGS_NAV_FRAME || !isSettingsPaneActive()) return;
  SETTINGS_NAV_FRAME = true;
  window.requestAnimationFrame(function () {
    SETTINGS_NAV_FRAME = false;
    settingsNavUpdate();
  });
}

function jumpToSettingsSection(id) {
  var section = byId(id);
  if (!section) return;
  var scrollY = window.scrollY || window.pageYOffset || 0;
  var top = Math.max(0, section.getBoundingClientRect().top + scrollY - settingsHeaderOffset());
  window.scrollTo({ top: top, behavior: 'smooth' });
  setActiveSettingsNav(id);
}

function initSettingsNav() {
  settingsNavButtons().forEach(function (button) {
    button.addEventListener('click', function () { jumpToSettingsSection(button.getAttribute('data-settings-jump')); });
  });
  window.addEventListener('scroll', scheduleSettingsNavUpdate, { passive: true });
  // Once a smooth scroll has come to rest, its final position decides, also when its last
  // scroll event was handled before the view reached it.
  window.addEventListener('scrollend', settingsNavUpdate);
  window.addEventListener('resize', settingsNavUpdate);
}

// ---- Update check -----------------------------------------------------------------------

function checkForUpdates() {
  return checkForAppUpdate().then(function () {
    toast('Checking for updates\u2026', 'idle');
    return true;
  }, function (err) {
    log('[update] ' + errorText(err));
    toast(UPDATES_MANUAL_TEXT, 'idle');
    return false;
  });
}

function wireSettingsControls() {
  initApiToggle();
  initSettingsNav();
  SETTINGS_CONTROLS.forEach(function (id) {
    var el = byId(id);
    if (el) el.addEventListener('change', function () { saveSettings(); });
  });
  var update = byId('checkUpdate');
  if (update) update.addEventListener('click', checkForUpdates);
}

onStartWiring(wireSettingsControls);
