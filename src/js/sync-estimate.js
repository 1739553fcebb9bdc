// The sync estimate in the header (what the next sync would upload) and the check run
// before every start of continuous sync and every one-pass run, with the First Sync
// Preview for a user who has not finished a first sync.

var FIRST_SYNC_PREVIEW_CLOSE = null;

function estimateCount(value) {
  var n = typeof value === 'number' ? value : NaN;
  return isFinite(n) && n >= 0 ? Math.floor(n) : 0;
}

// The fields of an estimate_sync answer, each a non-negative integer; the feedback count
// falls back to new + changed when the answer has none.
function readSyncEstimate(est) {
  var e = isPlainObject(est) ? est : {};
  var out = {
    total: estimateCount(e.candidate_count),
    fresh: estimateCount(e.new_count),
    changed: estimateCount(e.changed_count),
    unchanged: estimateCount(e.unchanged_count)
  };
  out.feedback = typeof e.feedback_count === 'number' && isFinite(e.feedback_count)
    ? estimateCount(e.feedback_count) : out.fresh + out.changed;
  return out;
}

function setEstimateText(id, text) {
  var el = byId(id);
  if (el) el.textContent = text;
}

function renderSyncEstimate(est) {
  var e = readSyncEstimate(est);
  setEstimateText('syncStatsLine', 'Sync: ' + e.feedback);
  setEstimateText('syncStatsDetail', 'Files: ' + e.total + ' (new ' + e.fresh + ', updated ' + e.changed +
    ', unchanged ' + e.unchanged + ')');
  setEstimateText('syncStatsSub', 'Feedback est: ' + e.feedback);
  var box = byId('syncStats');
  if (box) box.title = 'Feedback est: ' + e.feedback;
  return e;
}

function updateSyncEstimate() {
  if (!byId('syncStats') || !byId('syncStatsLine') || !byId('syncStatsDetail') || !byId('syncStatsSub')) {
    return Promise.resolve(null);
  }
  return invoke('estimate_sync', {}).then(renderSyncEstimate, function () {
    setEstimateText('syncStatsLine', 'Sync: --');
    setEstimateText('syncStatsDetail', 'Sync estimate unavailable');
    setEstimateText('syncStatsSub', '');
    return null;
  });
}

// The onboarding decides whether its surfaces are active and whether the first sync is done.
function onboardingSurfacesActive() {
  return !!shouldShowOnboardingUx();
}

function firstSyncComplete() {
  return !!hasFirstSyncComplete();
}

// Resolves to true to go on, false when the user cancelled the preview.
function confirmSyncStart(options) {
  var opts = isPlainObject(options) ? options : {};
  var interactive = opts.interactive !== false;
  var mayPreview = opts.preview === true || (opts.preview !== false && interactive);
  return invoke('estimate_sync', {}).then(function (est) {
    var e = renderSyncEstimate(est);
    if (mayPreview && onboardingSurfacesActive() && !firstSyncComplete() && e.total > 0) {
      return showFirstSyncPreviewDialog(e.total, e.fresh, e.changed, e.feedback);
    }
    return true;
  }, function (err) {
    log('[estimate] ' + maskSecrets(errorText(err)));
    return true;
  });
}

function firstSyncFolderLine(n) {
  return 'You are about to sync ' + n + (n === 1 ? ' folder.' : ' folders.');
}

// Shows the preview; resolves to true for "Run Sync", false for Cancel, Close or a click
// on the backdrop. A preview still open when another is asked for counts as cancelled.
function showFirstSyncPreviewDialog(total, fresh, changed, feedback) {
  var modal = byId('firstSyncPreviewModal');
  var run = byId('firstSyncPreviewRun');
  var cancel = byId('firstSyncPreviewCancel');
  var close = byId('closeFirstSyncPreview');
  if (!modal || !run || !cancel || !close) return Promise.resolve(true);
  if (FIRST_SYNC_PREVIEW_CLOSE) FIRST_SYNC_PREVIEW_CLOSE(false);
  setEstimateText('firstSyncPreviewFiles', String(estimateCount(total)));
  setEstimateText('firstSyncPreviewNew', String(estimateCount(fresh)));
  setEstimateText('firstSyncPreviewChanged', String(estimateCount(changed)));
  setEstimateText('firstSyncPreviewFeedback', String(estimateCount(feedback)));
  setEstimateText('firstSyncPreviewStatus', firstSyncFolderLine(syncRootPaths().length));
  return new Promise(function (resolve) {
    var onRun = function () { finish(true); };
    var onCancel = function () { finish(false); };
    var onBackdrop = function (event) { if (event.target === modal) finish(false); };
    function finish(go) {
      FIRST_SYNC_PREVIEW_CLOSE = null;
      run.removeEventListener('click', onRun);
      cancel.removeEventListener('click', onCancel);
      close.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onBackdrop);
      syncMetric(go ? 'onboarding_first_sync_preview_confirmed' : 'onboarding_first_sync_preview_cancelled');
      closeModal(modal);
      updateOnboardingFocusState();
      resolve(go);
    }
    run.addEventListener('click', onRun);
    cancel.addEventListener('click', onCancel);
    close.addEventListener('click', onCancel);
    modal.addEventListener('click', onBackdrop);
    FIRST_SYNC_PREVIEW_CLOSE = finish;
    openModal(modal);
    updateOnboardingFocusState();
    syncMetric('onboarding_first_sync_preview_shown', { total: estimateCount(total), feedback: estimateCount(feedback) });
  });
}
