// Sync controls and status: the header's "Sync" (one pass) and "Pause"/"Resume"
// (continuous sync), the agent status poll with its status line, the status banner, the
// automatic restart of a continuous sync that ended while it was wanted, the agent's log
// lines and exit lines, and the tray's and the launch-time autorun's start requests.

var SYNC_DESIRED = false;
var SYNC_RUNNING = false;
var LAST_AGENT_STATUS = '';
var LAST_AGENT_MODE = '';
var LAST_AGENT_ERROR = '';
var LAST_SYNC_TS = 0;
var SYNC_RESTART_TIMER = null;
var SYNC_RESTART_BACKOFF = 0;
var SYNC_RESTART_AT = 0;
var SYNC_STOP_TIMER = null;
var SYNC_STOP_REASON = '';
var SYNC_STOP_GRACE_MS = 15000;
var SYNC_RESTART_FIRST_S = 3;
var SYNC_RESTART_MAX_S = 60;
// While sync is wanted but the service cannot be reached, no restart is armed; the
// service is asked again at the connection poll's period and the restart is armed once it
// answers.
var SYNC_RECONNECT_TIMER = null;
var SYNC_RECONNECT_MS = 15000;
var SYNC_RESTART_PROBING = false;
var SYNC_DEFAULT_API_BASE = CFG.base_url;

// ---- Texts the page shows -----------------------------------------------------------------

// A text from the agent or the service as the page may show or log it: credentials are
// replaced by [REDACTED], also the signed-in user's token where it stands bare.
function maskSecrets(text) {
  return redactLogForShare(maskSignedInToken(text));
}

// The first half of maskSecrets: the signed-in user's token replaced where it stands bare.
function maskSignedInToken(text) {
  var out = text === undefined || text === null ? '' : String(text);
  var token = CFG && typeof CFG.auth_token === 'string' ? CFG.auth_token : '';
  if (token.length >= 8 && out.indexOf(token) !== -1) out = out.split(token).join('[REDACTED]');
  return out;
}

function syncHasToken() {
  return !!(CFG && typeof CFG.auth_token === 'string' && CFG.auth_token !== '');
}

function syncLower(value) {
  return typeof value === 'string' ? value.toLowerCase() : '';
}

function syncMetric(event, payload) {
  recordClientMetric('usage', event, payload || {});
}

function syncIssue(event, payload, key) {
  recordIssueOnce(event, payload || {}, key);
}

// ---- What a start sends ---------------------------------------------------------------------

function syncFieldValue(id) {
  var el = byId(id);
  return el && typeof el.value === 'string' ? el.value : '';
}

// The API base field (the settings view fills it with the configured base), the default
// base when it is empty; without the field, the configured base.
function syncApiBase() {
  if (byId('api')) return syncFieldValue('api').trim() || SYNC_DEFAULT_API_BASE;
  var configured = typeof CFG.base_url === 'string' ? CFG.base_url.trim() : '';
  return configured || SYNC_DEFAULT_API_BASE;
}

function syncActiveRoot() {
  var field = byId('root');
  if (field) return field.value;
  return typeof CFG.root_path === 'string' ? CFG.root_path : '';
}

function isTextList(value) {
  return Array.isArray(value) && value.every(function (v) { return typeof v === 'string'; });
}

// The configured roots, as the file browser lists them.
function syncRootPaths() {
  return getRootPaths().slice();
}

function syncStartArgs(api, root, roots) {
  return {
    apiBase: api, api_base: api,
    rootPath: root, root_path: root,
    rootPaths: roots, root_paths: roots,
    generateFeedback: true, generate_feedback: true
  };
}

function runConfirmSyncStart(options) {
  return new Promise(function (resolve) { resolve(confirmSyncStart(options)); }).then(function (go) {
    return go !== false;
  }, function (err) {
    // A fault in the check is logged with its stack and counted; a refusal is masked.
    if (err && err.stack) logFailure('[sync] pre-sync check failed:', err);
    else log('[sync] pre-sync check failed: ' + maskSecrets(errorText(err)));
    return true;
  });
}

// ---- Status poll ----------------------------------------------------------------------------

// Variant of the status line for a lower-cased agent status.
function syncStatusVariant(status) {
  var s = syncLower(status);
  if (s.indexOf('offline') !== -1) return 'error';
  if (/error|fail|stop/.test(s)) return 'error';
  if (/run|ok|active|sync/.test(s)) return 'ok';
  return 'idle';
}

function syncTimeOfDay(seconds) {
  try {
    return new Date(seconds * 1000).toLocaleTimeString();
  } catch (_) {
    return '';
  }
}

function renderSyncStatusLine(status, lastSyncTs) {
  var el = byId('status');
  if (!el) return;
  var text = maskSecrets(status || 'unknown');
  if (lastSyncTs) text += ' (last: ' + syncTimeOfDay(lastSyncTs) + ')';
  var label = el.querySelector('.status-text');
  writeText(label || el, text);
  writeAttr(el, 'data-variant', syncStatusVariant(status));
}

function syncTimestamp(value) {
  var n = typeof value === 'number' ? value : Number(value);
  return typeof value !== 'boolean' && value !== null && value !== '' && isFinite(n) ? n : 0;
}

// Applies one get_status answer. Gives false (and changes nothing) for an answer that is
// not an agent status.
function applyAgentStatus(agent) {
  if (!isPlainObject(agent) || typeof agent.status !== 'string') return false;
  var status = agent.status;
  var mode = syncLower(agent.mode);
  var lastError = typeof agent.last_error === 'string' ? agent.last_error : '';
  LAST_SYNC_TS = syncTimestamp(agent.last_sync_ts);
  renderSyncStatusLine(status, LAST_SYNC_TS);
  LAST_AGENT_STATUS = status.toLowerCase();
  LAST_AGENT_MODE = mode;
  LAST_AGENT_ERROR = lastError;
  var paused = LAST_AGENT_STATUS.indexOf('paused') !== -1;
  var continuous = mode === 'watch' || mode === 'poll';
  SYNC_RUNNING = continuous && !paused;
  if (paused || mode === 'paused') SYNC_DESIRED = false;
  else if (continuous) SYNC_DESIRED = true;
  renderStatusBanner(LAST_AGENT_STATUS, LAST_AGENT_MODE, LAST_AGENT_ERROR);
  updatePauseButton();
  if (LAST_SYNC_TS > 0) {
    markOnboardingTimestamp('first_sync_completed_at', 'onboarding_first_sync_completed',
      { last_sync_ts: LAST_SYNC_TS });
    maybeShowFirstValueModal();
  }
  renderOnboardingUI();
  return true;
}

function refreshStatus() {
  return invoke('get_status', {}).then(applyAgentStatus, function () { return false; });
}

// ---- Banner ---------------------------------------------------------------------------------

function syncConnectionStatus() {
  return typeof CONNECTION_STATUS === 'string' ? CONNECTION_STATUS : 'off';
}

function confirmRemoteDeletesTicked() {
  var box = byId('confirmRemoteDeletes');
  return !!(box && box.checked);
}

function pendingRemoteDeleteCount() {
  var n = Number(PENDING_REMOTE_DELETES);
  return isFinite(n) ? n : 0;
}

function reviewPendingDeletes() {
  selectTab('tab-settings');
  var block = byId('pendingDeletesBlock');
  if (block && typeof block.scrollIntoView === 'function') {
    block.scrollIntoView({ behavior: 'smooth', block: 'center' });
  }
}

// The banner for these agent values, first match wins: {variant, text, action, run}, or
// null for no banner.
function chooseStatusBanner(status, mode, lastError) {
  var s = syncLower(status);
  var m = syncLower(mode);
  var err = typeof lastError === 'string' ? lastError : '';
  if (syncConnectionStatus() === 'off') {
    if (!syncHasToken()) return null;
    return { variant: 'error', text: err ? 'Offline: ' + err : 'Offline: unable to reach server.' };
  }
  var resume = function () { return startSyncFromUI(true); };
  if (s.indexOf('paused') !== -1 || m === 'paused') {
    return { variant: 'warn', text: 'Sync paused.', action: 'Resume', run: resume };
  }
  if (/crash|stopped|error|exit/.test(s)) {
    var text = err ? 'Sync stopped: ' + err : 'Sync stopped unexpectedly.';
    var ahead = SYNC_RESTART_AT ? SYNC_RESTART_AT - Date.now() : 0;
    if (SYNC_DESIRED && ahead > 0) text += ' Retrying in ' + Math.ceil(ahead / 1000) + 's.';
    return { variant: 'error', text: text, action: 'Restart', run: resume };
  }
  var pending = pendingRemoteDeleteCount();
  if (confirmRemoteDeletesTicked() && pending > 0) {
    return { variant: 'warn', text: pending + ' remote deletions need review.', action: 'Review', run: reviewPendingDeletes };
  }
  return null;
}

function renderStatusBanner(status, mode, lastError) {
  var banner = byId('statusBanner');
  var bannerText = byId('statusBannerText');
  var action = byId('statusBannerAction');
  var choice = chooseStatusBanner(status, mode, lastError);
  if (!banner || !bannerText) return choice;
  // Only what differs from the banner shown is written: the status poll draws it every turn.
  writeAttr(banner, 'data-variant', choice ? choice.variant : null);
  writeText(bannerText, choice ? maskSecrets(choice.text) : '');
  if (action) {
    var label = choice && choice.action ? choice.action : '';
    writeText(action, label);
    writeHidden(action, !label);
    action.onclick = label ? function () { choice.run(); } : null;
  }
  writeHidden(banner, !choice);
  return choice;
}

function updatePauseButton() {
  var button = byId('pauseSync');
  if (button) writeText(button, SYNC_RUNNING ? 'Pause' : 'Resume');
}

// ---- Starting, one pass, pausing ------------------------------------------------------------

// Starts continuous sync. Resolves to true when start_sync succeeded.
function startSyncFromUI(interactive) {
  var isInteractive = interactive !== false;
  var api = syncApiBase();
  var root = syncActiveRoot();
  var roots = syncRootPaths();
  var notifyBox = byId('notify');
  var notify = notifyBox ? !!notifyBox.checked : true;
  return runConfirmSyncStart({ interactive: isInteractive }).then(function (go) {
    if (!go) return false;
    var args = syncStartArgs(api, root, roots);
    args.notify = notify;
    return invoke('start_sync', args).then(function () {
      SYNC_RUNNING = true;
      SYNC_DESIRED = true;
      clearSyncRestart();
      clearSyncStopBanner();
      updatePauseButton();
      syncMetric('sync_started', { interactive: isInteractive, roots: roots.length, generate_feedback: true });
      return true;
    }, function (err) {
      var msg = maskSecrets(errorText(err) || 'unknown error');
      log('[sync] ' + msg);
      toast('Failed to start sync: ' + msg, 'error');
      syncIssue('sync_start_failed', { error: msg });
      return false;
    });
  });
}

// The header's "Sync": one pass of the agent. Changes neither the wish nor the running flag.
function runSyncOnce() {
  var api = syncApiBase();
  var root = syncActiveRoot();
  var roots = syncRootPaths();
  return runConfirmSyncStart({ interactive: true }).then(function (go) {
    if (!go) return false;
    log('[sync] invoking sync_once api=' + maskSecrets(api) + ' root=' + root);
    return invoke('sync_once', syncStartArgs(api, root, roots)).then(function () {
      log('[app] sync once started');
      toast('Sync started', 'ok');
      return true;
    }, function (err) {
      log('[error] ' + maskSecrets(errorText(err)));
      toast('Failed to sync', 'error');
      return false;
    });
  });
}

// Stops continuous sync on the user's wish; prefix names the log tag of a failure.
function stopSyncOnRequest(prefix, withToasts) {
  SYNC_DESIRED = false;
  clearSyncRestart();
  return invoke('stop_sync', {}).then(function () {
    SYNC_RUNNING = false;
    updatePauseButton();
    if (withToasts) toast('Sync paused', 'ok');
    return true;
  }, function (err) {
    log('[' + prefix + '] ' + maskSecrets(errorText(err)));
    if (withToasts) toast('Failed to pause', 'error');
    return false;
  });
}

function togglePauseSync() {
  if (SYNC_RUNNING) return stopSyncOnRequest('pause', true);
  return startSyncFromUI(true);
}

// ---- Restart back-off -----------------------------------------------------------------------

function clearSyncReconnectWatch() {
  if (SYNC_RECONNECT_TIMER !== null) clearTimeout(SYNC_RECONNECT_TIMER);
  SYNC_RECONNECT_TIMER = null;
}

function clearSyncRestart() {
  if (SYNC_RESTART_TIMER !== null) clearTimeout(SYNC_RESTART_TIMER);
  SYNC_RESTART_TIMER = null;
  SYNC_RESTART_AT = 0;
  SYNC_RESTART_BACKOFF = 0;
  clearSyncReconnectWatch();
}

function syncRestartWanted() {
  return SYNC_DESIRED && !SYNC_RUNNING && SYNC_RESTART_TIMER === null && syncHasToken();
}

// Whether the service answers: the capabilities request with a success status. The
// connection badge is no guide here, since it reads "Reconnecting" whenever sync is wanted
// and not running.
function syncServiceReachable() {
  var base = syncApiBase().replace(/\/$/, '');
  var token = syncHasToken() ? CFG.auth_token : null;
  return invoke('check_capabilities', { apiBase: base, api_base: base, authToken: token, auth_token: token })
    .then(function (code) {
      return typeof code === 'number' && code >= 200 && code <= 299;
    }, function () {
      return false;
    });
}

function armSyncRestart(reason) {
  var delay = SYNC_RESTART_BACKOFF === 0 ? SYNC_RESTART_FIRST_S : Math.min(SYNC_RESTART_BACKOFF * 2, SYNC_RESTART_MAX_S);
  SYNC_RESTART_BACKOFF = delay;
  SYNC_RESTART_AT = Date.now() + delay * 1000;
  SYNC_RESTART_TIMER = setTimeout(function () {
    SYNC_RESTART_TIMER = null;
    SYNC_RESTART_AT = 0;
    startSyncFromUI(false).then(function () {
      if (SYNC_RUNNING) {
        SYNC_RESTART_BACKOFF = 0;
        LAST_AGENT_STATUS = '';
        LAST_AGENT_MODE = '';
        LAST_AGENT_ERROR = '';
        clearSyncStopBanner();
        renderStatusBanner('', '', '');
      } else if (SYNC_DESIRED) {
        scheduleSyncRestart(reason);
      }
    });
  }, delay * 1000);
  scheduleSyncStopBanner(reason);
}

function watchSyncReconnect(reason) {
  if (SYNC_RECONNECT_TIMER !== null) return;
  SYNC_RECONNECT_TIMER = setTimeout(function () {
    SYNC_RECONNECT_TIMER = null;
    scheduleSyncRestart(reason);
  }, SYNC_RECONNECT_MS);
}

// Arms the next restart while sync is wanted, after asking the service itself whether it
// can be reached; when it cannot, no restart is armed and the service is asked again later.
// Resolves to whether a restart was armed.
function scheduleSyncRestart(reason) {
  if (!syncRestartWanted() || SYNC_RESTART_PROBING) return Promise.resolve(false);
  SYNC_RESTART_PROBING = true;
  clearSyncReconnectWatch();
  return syncServiceReachable().then(function (reachable) {
    SYNC_RESTART_PROBING = false;
    if (!syncRestartWanted()) return false;
    if (!reachable) {
      watchSyncReconnect(reason);
      return false;
    }
    armSyncRestart(reason);
    return true;
  });
}

function clearSyncStopBanner() {
  if (SYNC_STOP_TIMER !== null) clearTimeout(SYNC_STOP_TIMER);
  SYNC_STOP_TIMER = null;
  SYNC_STOP_REASON = '';
}

function scheduleSyncStopBanner(reason) {
  SYNC_STOP_REASON = reason === undefined || reason === null ? '' : String(reason);
  if (SYNC_STOP_TIMER !== null) return;
  SYNC_STOP_TIMER = setTimeout(function () {
    SYNC_STOP_TIMER = null;
    if (SYNC_RUNNING || !SYNC_DESIRED) return;
    renderStatusBanner('stopped', 'stopped', SYNC_STOP_REASON);
  }, SYNC_STOP_GRACE_MS);
}

// ---- Exit lines -----------------------------------------------------------------------------

// The exit code of an exit line: the first "code=" followed by decimal digits; null when
// there is none.
function parseSyncExitCode(msg) {
  var m = /code=(\d+)/.exec(String(msg === undefined || msg === null ? '' : msg));
  return m ? parseInt(m[1], 10) : null;
}

// Only the continuous run's exit line ("[sync-exit] code=…") ends continuous sync; a
// one-pass run ends with "[sync-exit] status …" while the continuous agent may go on.
function isContinuousSyncExit(msg) {
  return String(msg).indexOf('[sync-exit] code=') !== -1;
}

function handleSyncExit(msg) {
  SYNC_RUNNING = false;
  updatePauseButton();
  var code = parseSyncExitCode(msg);
  var reason;
  if (code === 0) reason = 'Sync stopped.';
  else if (code !== null) reason = 'Sync exited with code ' + code + '.';
  else reason = 'Sync exited.';
  LAST_AGENT_STATUS = 'stopped';
  LAST_AGENT_MODE = 'stopped';
  LAST_AGENT_ERROR = reason;
  if (SYNC_DESIRED) scheduleSyncRestart(reason);
  else renderStatusBanner('stopped', 'stopped', reason);
  if (code !== null && code !== 0) syncIssue('sync_exit_nonzero', { code: code, reason: reason }, 'sync-exit:' + code);
  else syncMetric('sync_stopped', { code: code || 0 });
  return reason;
}

// After any run ended: the local state, the file list and the estimate are fetched again.
function refreshAfterSyncExit() {
  var folder = currentFolder;
  var state = reloadState().then(function () {
    return Promise.resolve(refreshBrowser(folder));
  }).catch(function () {});
  clearFolderContentCache();
  var estimate = Promise.resolve(updateSyncEstimate({ force: true })).catch(function () {});
  return Promise.all([state, estimate]);
}

function handleSyncLogLine(text) {
  if (String(text).indexOf('[sync-exit]') === -1) return;
  if (isContinuousSyncExit(text) && (SYNC_DESIRED || SYNC_RUNNING)) handleSyncExit(text);
  refreshAfterSyncExit();
}

onSyncLog(handleSyncLogLine);

// ---- Tray and autorun -----------------------------------------------------------------------

function handleTrayEvent(payload) {
  if (payload === 'start') return startSyncFromUI(true);
  if (payload === 'stop') return stopSyncOnRequest('tray', false);
  if (payload === 'review_notifications') {
    openNotificationsFromShell();
    return Promise.resolve(true);
  }
  return Promise.resolve(false);
}

function handleAutorun(payload) {
  var p = isPlainObject(payload) ? payload : {};
  var roots = isTextList(p.root_paths) && p.root_paths.length ? p.root_paths.slice() : syncRootPaths();
  var api = typeof p.base_url === 'string' && p.base_url.trim() ? p.base_url : syncApiBase();
  var root = typeof p.root_path === 'string' ? p.root_path : syncActiveRoot();
  return runConfirmSyncStart({ interactive: false }).then(function () {
    var args = syncStartArgs(api, root, roots);
    if (typeof p.notify === 'boolean') args.notify = p.notify;
    return invoke('start_sync', args);
  }).then(function () {
    SYNC_RUNNING = true;
    SYNC_DESIRED = true;
    clearSyncRestart();
    updatePauseButton();
    return true;
  }, function (err) {
    log('[autorun] ' + maskSecrets(errorText(err)));
    return false;
  });
}

function bindSyncEvents() {
  var bind = function (name, handler) {
    return listen(name, handler).catch(function (err) {
      log('[bind] ' + name + ' listener failed: ' + errorText(err));
    });
  };
  return Promise.all([
    bind('tray', function (event) { handleTrayEvent(event ? event.payload : undefined); }),
    bind('autorun', function (event) { handleAutorun(event ? event.payload : undefined); })
  ]);
}

function wireSyncControls() {
  var once = byId('syncOnce');
  if (once) once.addEventListener('click', function () { runSyncOnce(); });
  var pause = byId('pauseSync');
  if (pause) pause.addEventListener('click', function () { togglePauseSync(); });
}

onStartWiring(wireSyncControls);
onStartListeners(bindSyncEvents);
