// Review prompts: freshly arrived unread notification events are collected into a bundle
// for the configured window. When the window closes and the bundle is worth the user's
// attention (a priority event, or three high-ranked digest events), the page shows the
// Review Summary dialog, or, while it is hidden, asks for one desktop summary and keeps the
// summary for the next review. A cooldown between prompts and a two-hour snooze keep the
// prompts rare. The bundle state lives in the review record NOTIF_REVIEW.

var NOTIF_DIGEST_BURST_MIN = 3;
var NOTIF_HIGH_DIGEST_RANK = 150;
var NOTIF_SNOOZE_MS = 7200000;
var NOTIF_FLUSH_MIN_MS = 2000;
var NOTIF_RETRY_MARGIN_MS = 1000;

// A period setting in seconds: the fallback when it is not a number, else rounded and
// held within its bounds.
function notifPeriodSeconds(value, fallback, min, max) {
  if (typeof value !== 'number' || !isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, Math.round(value)));
}

function notifBundlingEnabled() {
  return !CFG || CFG.notif_aggregate_enabled !== false;
}

function notifBundleWindowMs() {
  return notifPeriodSeconds(CFG && CFG.notif_bundle_window_sec, 120, 30, 3600) * 1000;
}

function notifCooldownMs() {
  return notifPeriodSeconds(CFG && CFG.notif_popup_cooldown_sec, 1200, 60, 86400) * 1000;
}

// ---- Bundle -------------------------------------------------------------------------------

function queueNotificationBundle(events) {
  if (!notifBundlingEnabled()) return;
  var added = 0;
  (Array.isArray(events) ? events : []).forEach(function (ev) {
    if (!ev || !ev.event_id) return;
    var id = String(ev.event_id);
    if (NOTIF_REVIEW.pendingIds.has(id)) return;
    NOTIF_REVIEW.pendingIds.add(id);
    NOTIF_REVIEW.pendingEvents.push(ev);
    added += 1;
  });
  if (added) scheduleNotificationBundleFlush(notifBundleWindowMs());
}

// One flush timer at a time: while one is pending nothing changes, so a bundle's window
// counts from its first event and is never extended.
function scheduleNotificationBundleFlush(delay) {
  if (NOTIF_REVIEW.bundleTimer != null) return;
  NOTIF_REVIEW.bundleTimer = setTimeout(function () {
    // The timer has fired: forget it first, or the flush could not schedule its retry.
    NOTIF_REVIEW.bundleTimer = null;
    flushNotificationBundle();
  }, Math.max(NOTIF_FLUSH_MIN_MS, Number(delay) || 0));
}

function clearPendingNotificationBundle() {
  if (NOTIF_REVIEW.bundleTimer != null) clearTimeout(NOTIF_REVIEW.bundleTimer);
  NOTIF_REVIEW.bundleTimer = null;
  NOTIF_REVIEW.pendingEvents = [];
  NOTIF_REVIEW.pendingIds = new Set();
}

// Sign-out: besides the bundle, the last summary, a pending prompt, the cooldown and the
// snooze go too, so the next account never sees this account's summary.
function clearNotificationPromptState() {
  clearPendingNotificationBundle();
  NOTIF_REVIEW.lastBundle = null;
  NOTIF_REVIEW.bundlePendingPrompt = false;
  NOTIF_REVIEW.summaryWaitsForDialogs = false;
  NOTIF_REVIEW.cooldownUntil = 0;
  NOTIF_REVIEW.snoozeUntil = 0;
  hideNotificationSummaryModal();
}

function bundleQualifies(events) {
  var priority = 0;
  var highDigest = 0;
  events.forEach(function (ev) {
    if (notifDelivery(ev) === 'push') priority += 1;
    else if (computeNotifRank(ev) >= NOTIF_HIGH_DIGEST_RANK) highDigest += 1;
  });
  return priority >= 1 || highDigest >= NOTIF_DIGEST_BURST_MIN;
}

function flushNotificationBundle() {
  var R = NOTIF_REVIEW;
  if (!R.pendingEvents.length || !notifBundlingEnabled()) {
    clearPendingNotificationBundle();
    return 'dropped';
  }
  var now = Date.now();
  if (R.snoozeUntil > now) {
    scheduleNotificationBundleFlush(R.snoozeUntil - now + NOTIF_RETRY_MARGIN_MS);
    return 'snoozed';
  }
  if (R.cooldownUntil > now) {
    scheduleNotificationBundleFlush(R.cooldownUntil - now + NOTIF_RETRY_MARGIN_MS);
    return 'cooling';
  }
  var events = R.pendingEvents.slice();
  if (!bundleQualifies(events)) {
    clearPendingNotificationBundle();
    return 'dropped';
  }
  var summary = buildNotificationSummary(events);
  R.cooldownUntil = now + notifCooldownMs();
  clearPendingNotificationBundle();
  if (document.visibilityState === 'visible') {
    // A summary never opens over another dialog (it would take the focus from it): it
    // waits until the last open dialog closes.
    if (anyModalOpen(byId('notifSummaryModal'))) {
      R.lastBundle = summary;
      R.bundlePendingPrompt = true;
      R.summaryWaitsForDialogs = true;
      return 'waiting';
    }
    showNotificationSummaryModal(summary);
    return 'shown';
  }
  R.lastBundle = summary;
  R.bundlePendingPrompt = true;
  sendNotificationDesktopSummary(summary);
  return 'pending';
}

// The summary held back by an open dialog shows once no dialog is open (while the page is
// seen; hidden, it waits for the Notifications tab as any pending summary does).
onDialogsClosed(function () {
  var R = NOTIF_REVIEW;
  if (!R.summaryWaitsForDialogs || document.visibilityState !== 'visible') return;
  R.summaryWaitsForDialogs = false;
  showPendingReviewSummary();
});

// ---- Summary ------------------------------------------------------------------------------

function buildNotificationSummary(events) {
  var list = Array.isArray(events) ? events.filter(function (ev) { return ev && typeof ev === 'object'; }) : [];
  var newest = null;
  var push = 0;
  var counts = new Map();
  var rationale = [];
  var eventIds = [];
  list.forEach(function (ev) {
    var t = parseWhen(ev.created_at);
    if (t != null && t > 0 && (newest === null || t > newest)) newest = t;
    if (notifDelivery(ev) === 'push') push += 1;
    var intent = ev.intent ? String(ev.intent) : 'update';
    counts.set(intent, (counts.get(intent) || 0) + 1);
    (Array.isArray(ev.rationale) ? ev.rationale : []).forEach(function (reason) {
      var text = clampText(reason, 140);
      if (text && rationale.length < 5 && rationale.indexOf(text) === -1) rationale.push(text);
    });
    if (ev.event_id != null && ev.event_id !== '') eventIds.push(String(ev.event_id));
  });
  var intents = [];
  counts.forEach(function (count, intent) {
    intents.push({ intent: intent, label: intent === 'update' ? 'update' : notifIntentLabel(intent), count: count });
  });
  intents.sort(function (a, b) { return b.count - a.count || a.label.localeCompare(b.label); });
  return {
    generatedAt: nowIso(),
    newestAt: newest === null ? null : new Date(newest).toISOString(),
    total: list.length,
    pushCount: push,
    digestCount: list.length - push,
    intents: intents,
    rationale: rationale,
    eventIds: eventIds
  };
}

function plural(count, word) {
  return count + ' ' + word + (count === 1 ? '' : 's');
}

function notificationSummaryTitle(summary) {
  if (summary.pushCount >= 1) return 'Velmora: ' + plural(summary.pushCount, 'priority update');
  return 'Velmora: ' + plural(summary.total, 'update') + ' ready';
}

function notificationSummaryBody(summary) {
  var rows = (summary.intents || []).slice(0, 2).map(function (row) { return row.label + ' ' + row.count; });
  var lead = 'Bundle ready (' + summary.total + '). ';
  return rows.length ? lead + rows.join(', ') + '. Open Velmora to review.' : lead + 'Open Velmora to review.';
}

// The desktop summary, only when desktop summaries and desktop notifications are on. The
// summary stays pending either way.
function sendNotificationDesktopSummary(summary) {
  if (!CFG || CFG.notif_os_summary_enabled === false || CFG.notify !== true) return Promise.resolve(false);
  return invoke('send_summary_notification', {
    title: notificationSummaryTitle(summary),
    body: notificationSummaryBody(summary)
  }).then(function () { return true; }, function (err) {
    log('[notify-summary] ' + errorText(err));
    return false;
  });
}

// ---- Dialog -------------------------------------------------------------------------------

function fillSummaryList(id, lines, emptyText) {
  var list = byId(id);
  if (!list) return;
  list.textContent = '';
  (lines.length ? lines : [emptyText]).forEach(function (line) {
    list.appendChild(makeEl('li', lines.length ? '' : 'muted', line));
  });
}

function showNotificationSummaryModal(summary) {
  if (!summary) return;
  NOTIF_REVIEW.lastBundle = summary;
  NOTIF_REVIEW.bundlePendingPrompt = false;
  NOTIF_REVIEW.summaryWaitsForDialogs = false;
  setText('notifSummaryGenerated', 'Generated at ' + (formatWhen(summary.generatedAt) || '--'));
  setText('notifSummaryNewest', 'Newest event ' + (summary.newestAt ? formatWhen(summary.newestAt) || '--' : '--'));
  setText('notifSummaryCountTotal', summary.total);
  setText('notifSummaryCountPush', summary.pushCount);
  setText('notifSummaryCountDigest', summary.digestCount);
  fillSummaryList('notifSummaryIntentList', (summary.intents || []).map(function (row) {
    return row.label + ': ' + row.count;
  }), 'No intent data');
  fillSummaryList('notifSummaryRationaleList', summary.rationale || [], 'No rationale provided.');
  openModal(byId('notifSummaryModal'));
  metricUsage('notif_summary_shown', { total: summary.total, push: summary.pushCount, digest: summary.digestCount });
}

function hideNotificationSummaryModal() {
  closeModal(byId('notifSummaryModal'));
}

// The Notifications tab and the open-notifications event show a summary that was built
// while the page was hidden.
function showPendingReviewSummary() {
  if (NOTIF_REVIEW.bundlePendingPrompt && NOTIF_REVIEW.lastBundle) showNotificationSummaryModal(NOTIF_REVIEW.lastBundle);
}

function snoozeReviewPrompts() {
  NOTIF_REVIEW.snoozeUntil = Date.now() + NOTIF_SNOOZE_MS;
  hideNotificationSummaryModal();
  toast('Review prompts snoozed for 2 hours.', 'idle');
  metricUsage('notif_summary_snoozed', { minutes: 120 });
}

function reviewSummaryNow() {
  var ids = NOTIF_REVIEW.lastBundle && Array.isArray(NOTIF_REVIEW.lastBundle.eventIds) ? NOTIF_REVIEW.lastBundle.eventIds : [];
  hideNotificationSummaryModal();
  openNotificationsForReview(ids);
  metricUsage('notif_summary_review_now', { count: ids.length });
}

onStartWiring(function () {
  var modal = byId('notifSummaryModal');
  if (!modal) return;
  var on = function (id, fn) {
    var el = byId(id);
    if (el) el.addEventListener('click', fn);
  };
  on('closeNotifSummary', hideNotificationSummaryModal);
  on('notifSummaryDismiss', function () {
    hideNotificationSummaryModal();
    metricUsage('notif_summary_dismissed', {});
  });
  on('notifSummarySnooze', snoozeReviewPrompts);
  on('notifSummaryReviewNow', reviewSummaryNow);
  modal.addEventListener('click', function (event) {
    if (event.target === modal) hideNotificationSummaryModal();
  });
});
