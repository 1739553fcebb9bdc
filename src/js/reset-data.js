// Delete all data: the dialog that collects the choices (service clean-up, own documents,
// the account), demands the typed word and a second confirmation, runs reset_user_data,
// lists its outcome, and then throws away everything the page holds before reloading the
// (now fresh) settings.

var RESET_CONFIRM_TOKEN = 'DELETE';
var RESET_DATA_BUSY = false;

// Later features register what they hold that a full reset must drop (caches, timers,
// selections): onDataReset(fn) runs fn during clearFrontendStateAfterReset.
var DATA_RESET_HANDLERS = [];
function onDataReset(fn) { DATA_RESET_HANDLERS.push(fn); }

function resetBox(id) {
  return byId(id) || { checked: false, disabled: false };
}

function setResetDataModalStatus(text) { setText('resetDataModalStatus', text); }
function setResetDataStatus(text) { setText('resetDataStatus', text); }

function setResetDataResult(text) {
  var box = byId('resetDataModalResult');
  if (!box) return;
  box.textContent = text || '';
  box.hidden = !text;
}

function setResetDataBusy(busy) {
  RESET_DATA_BUSY = !!busy;
  ['closeResetDataModal', 'cancelResetData', 'confirmResetData'].forEach(function (id) {
    var el = byId(id);
    if (el) el.disabled = !!busy;
  });
}

function updateResetDataOptionsUi() {
  var remoteBox = resetBox('resetDeleteRemoteData');
  var ownBox = resetBox('resetDeleteOwnDocuments');
  var accountBox = resetBox('resetDeleteAccount');
  if (accountBox.checked) {
    remoteBox.checked = true;
    remoteBox.disabled = true;
  } else {
    remoteBox.disabled = false;
  }
  var remote = remoteBox.checked || accountBox.checked;
  if (!remote) {
    ownBox.checked = false;
    ownBox.disabled = true;
    return;
  }
  if (!accountBox.checked && !ownBox.checked) ownBox.checked = true;
  ownBox.disabled = false;
}

function openResetDataModal() {
  resetBox('resetDeleteRemoteData').checked = false;
  resetBox('resetDeleteOwnDocuments').checked = true;
  resetBox('resetDeleteAccount').checked = false;
  setFieldValue('resetConfirmText', '');
  setResetDataModalStatus('');
  setResetDataResult('');
  setResetDataBusy(false);
  updateResetDataOptionsUi();
  openModal(byId('resetDataModal'));
  var field = byId('resetConfirmText');
  if (field) field.focus();
}

function closeResetDataModal() {
  closeModal(byId('resetDataModal'));
}

function resetCount(value) {
  return typeof value === 'number' && isFinite(value) ? value : 0;
}

function resetList(value) {
  return Array.isArray(value) ? value : [];
}

function formatResetResultDetails(result) {
  var r = isPlainObject(result) ? result : {};
  var lines = [];
  ['local_reset', 'remote_requested', 'remote_cleanup_attempted', 'account_deleted'].forEach(function (key) {
    lines.push(key + '=' + (r[key] === true ? 'true' : 'false'));
  });
  ['documents_deleted', 'groups_deleted', 'memberships_removed', 'group_meta_files_removed'].forEach(function (key) {
    lines.push(key + '=' + resetCount(r[key]));
  });
  [['warnings', 'Warnings:'], ['errors', 'Errors:']].forEach(function (pair) {
    var items = resetList(r[pair[0]]);
    if (!items.length) return;
    lines.push('', pair[1]);
    items.forEach(function (item, i) { lines.push((i + 1) + '. ' + (item === null || item === undefined ? '' : String(item))); });
  });
  return lines.join('\n');
}

function clearAllLocalStorage() {
  try {
    window.localStorage.clear();
  } catch (_) {
    // Storage unavailable: nothing stored to clear.
  }
}

// The reset's clean-up steps are independent of each other: each runs through runStep, so
// one that throws is logged with its stack and counted as a page issue, and the rest of the
// page is still cleared.
function clearFrontendStateAfterReset() {
  clearAllLocalStorage();
  // Onboarding.
  runStep('reset', resetOnboardingState);
  ONBOARDING_PROGRESS_LAST = '';
  FIRST_VALUE_VISIBLE = false;
  // File view and local state.
  replaceState({ files: {}, groups: {}, tasks: {} });
  // Issue de-duplication.
  METRIC_ISSUE_LAST = {};
  // Setup.
  runStep('reset', stopSetupSyncMonitor);
  SETUP_RUNNING = false;
  SETUP_AUTO_PROMPTED_FOR = '';
  // Account and sign-in.
  stopGoogleOAuthPolling();
  installSignedOutProfile();
  AUTH_EXPIRED_HANDLED = false;
  // Sync.
  LAST_SYNC_TS = 0;
  SYNC_RUNNING = false;
  clearSyncWish();
  LAST_AGENT_STATUS = '';
  LAST_AGENT_MODE = '';
  LAST_AGENT_ERROR = '';
  runStep('reset', renderStatusBanner, '', '', '');
  // Timers.
  runStep('reset', stopMetricsUploadTimer);
  stopConnPoll();
  runStep('reset', stopNotificationsPoll);
  runStep('reset', stopFeedbackPoll);
  // Notifications.
  runStep('reset', clearPendingNotificationBundle);
  runStep('reset', setNotificationHighlight, null);
  // Whatever else the features registered.
  runEach(DATA_RESET_HANDLERS, 'reset');
  closeAccountMenu();
  runStep('reset', updateOnboardingFocusState);
}

function resetConfirmQuestion(account, remote) {
  if (account) return 'Delete all local Velmora data and delete your account on the backend? You will need to sign up again.';
  if (remote) return 'Delete all local Velmora data and also remove tracked backend data?';
  return 'Delete all local Velmora Desktop data and reset this app?';
}

function reportResetOutcome(result) {
  var errors = resetList(result && result.errors).length;
  var warnings = resetList(result && result.warnings).length;
  if (errors) {
    setResetDataModalStatus('Reset completed with errors. Review details below.');
    setResetDataStatus('Reset completed with errors. Review details in the modal.');
    toast('Reset completed with errors.', 'error');
  } else if (warnings) {
    setResetDataModalStatus('Reset completed with warnings.');
    setResetDataStatus('Reset completed with warnings.');
    toast('Reset completed with warnings.', 'idle');
  } else {
    var text = result && result.account_deleted === true ? 'Account deleted and app reset.' : 'Data deleted and app reset.';
    setResetDataModalStatus(text);
    setResetDataStatus(text);
    toast(text, 'ok');
  }
  return { errors: errors, warnings: warnings };
}

// The remote clean-up's progress while a reset runs: which list it works through and how
// far it got, so that a slow service shows as moving rather than frozen.
var RESET_PROGRESS_STEPS = { documents: 'Deleting documents', groups: 'Leaving groups' };

function resetProgressText(payload) {
  if (!payload || typeof payload !== 'object') return '';
  var label = RESET_PROGRESS_STEPS[payload.step];
  var done = Number(payload.done);
  var total = Number(payload.total);
  if (!label || !isFinite(done) || !isFinite(total) || total <= 0) return '';
  return label + ': ' + done + ' of ' + total;
}

function showResetProgress(event) {
  if (!RESET_DATA_BUSY) return;
  var text = resetProgressText(event ? event.payload : null);
  if (text) setResetDataModalStatus(text);
}

function runResetDataWorkflow() {
  if (RESET_DATA_BUSY) return Promise.resolve(false);
  if (fieldValue('resetConfirmText').trim().toUpperCase() !== RESET_CONFIRM_TOKEN) {
    setResetDataModalStatus('Type ' + RESET_CONFIRM_TOKEN + ' to confirm.');
    return Promise.resolve(false);
  }
  var account = resetBox('resetDeleteAccount').checked;
  var remote = account || resetBox('resetDeleteRemoteData').checked;
  var ownDocuments = remote && resetBox('resetDeleteOwnDocuments').checked;
  // Held busy while the question is open too, so a second press cannot ask twice.
  RESET_DATA_BUSY = true;
  return confirmDialog(resetConfirmQuestion(account, remote)).then(function (yes) {
    if (!yes) {
      RESET_DATA_BUSY = false;
      return false;
    }
    setResetDataBusy(true);
    setResetDataModalStatus('Deleting data...');
    setResetDataResult('');
    setResetDataStatus('Running data reset...');
    var opts = { delete_remote_data: remote, delete_own_documents: ownDocuments, delete_account: account };
    var counts;
    return invoke('reset_user_data', { opts: opts }).then(function (result) {
      setResetDataResult(formatResetResultDetails(result));
      counts = reportResetOutcome(result);
      metricUsage('reset_user_data', Object.assign({}, opts, counts));
      clearFrontendStateAfterReset();
      return loadSettings();
    }).then(function () {
      updateLoginState();
      return Promise.all([runStep('reset', refreshPendingDeletes), runStep('reset', refreshPendingGroupDeletes)]);
    }).then(function () {
      if (!counts.errors) closeResetDataModal();
      return true;
    }).catch(function (err) {
      var text = errorText(err) || 'unknown error';
      setResetDataModalStatus('Reset failed: ' + text);
      setResetDataResult(text);
      setResetDataStatus('Reset failed: ' + text);
      toast('Reset failed.', 'error');
      metricIssue('reset_user_data_failed', { error: text }, 'reset-user-data:' + text);
      return false;
    }).then(function (done) {
      setResetDataBusy(false);
      return done;
    });
  });
}

function wireResetDataControls() {
  var on = function (id, type, fn) {
    var el = byId(id);
    if (el) el.addEventListener(type, fn);
  };
  on('openResetDataModal', 'click', openResetDataModal);
  on('closeResetDataModal', 'click', closeResetDataModal);
  on('cancelResetData', 'click', closeResetDataModal);
  on('confirmResetData', 'click', function () { runResetDataWorkflow(); });
  on('resetDeleteRemoteData', 'change', updateResetDataOptionsUi);
  on('resetDeleteAccount', 'change', updateResetDataOptionsUi);
  on('resetConfirmText', 'keydown', function (event) {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    runResetDataWorkflow();
  });
  var modal = byId('resetDataModal');
  if (modal) {
    modal.addEventListener('click', function (event) {
      if (event.target === modal && !RESET_DATA_BUSY) closeResetDataModal();
    });
  }
}

onStartWiring(wireResetDataControls);
onStartListeners(function () {
  return listen('reset-progress', showResetProgress).catch(function (err) {
    log('[bind] reset-progress listener failed: ' + errorText(err));
  });
});
