// Diagnostics: usage and issue metrics, the periodic metrics upload, and the "Privacy &
// Diagnostics" section's buttons (upload now, copy the diagnostics summary, clear the local
// metrics) together with the Notifications section's test button.
//
// Every page feature records through recordClientMetric(kind, event, payload) and
// recordIssueOnce(event, payload, key). Usage metrics need the analytics opt-in, issue
// metrics only need diagnostics not to be switched off; the same issue key is recorded at
// most once a minute. Recording never disturbs the user: a failure is one log line.

var METRIC_ISSUE_DEDUPE_MS = 60000;
var METRICS_UPLOAD_INTERVAL_MS = 600000;
var METRICS_UPLOAD_LIMIT = 200;
var METRIC_LIST_MAX = 20;
var DIAGNOSTICS_LOG_LINES = 120;

// De-duplication key -> time (ms) of the last attempt to record it. Emptied only by the
// delete-all-data flow, which replaces it with a fresh object.
var METRIC_ISSUE_LAST = {};
var METRICS_UPLOAD_TIMER = null;
var METRICS_UPLOAD_IN_FLIGHT = false;

// ---- Gates ------------------------------------------------------------------------------

function analyticsEnabled() {
  return !!CFG && CFG.analytics_opt_in === true;
}

function diagnosticsEnabled() {
  return !CFG || CFG.diagnostics_opt_in !== false;
}

// ---- Recording --------------------------------------------------------------------------

function metricTextForm(value) {
  try {
    return String(value);
  } catch (_) {
    return '';
  }
}

function isMetricScalar(value) {
  var t = typeof value;
  return value === null || t === 'string' || t === 'number' || t === 'boolean';
}

// Texts pass through the page's share redaction, so an error text that quotes a URL with
// a sign-in or invitation token never lands in the metrics file with the token.
function metricScalar(value) {
  var v = isMetricScalar(value) ? value : metricTextForm(value);
  return typeof v === 'string' ? redactLogForShare(v) : v;
}

// A flat JSON object: scalars as they are, a list as its first 20 items (non-scalar items
// in their text form), anything else (a nested object, for example) in its text form.
function normalizeMetricPayload(payload) {
  var out = {};
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return out;
  Object.keys(payload).forEach(function (key) {
    var value = payload[key];
    if (Array.isArray(value)) out[key] = value.slice(0, METRIC_LIST_MAX).map(metricScalar);
    else out[key] = metricScalar(value);
  });
  return out;
}

// Metrics recorded in one turn of the page's event loop wait here, in recording order,
// and are handed to the back end together when the turn's microtasks run (as soon as a
// single recording was before), so a burst of recordings travels as one bridge message
// and a page that unloads loses no more of them than before.
var METRIC_QUEUE = [];
var METRIC_FLUSH_QUEUED = false;

function flushClientMetrics() {
  METRIC_FLUSH_QUEUED = false;
  var batch = METRIC_QUEUE;
  METRIC_QUEUE = [];
  batch.forEach(function (m) {
    var sent;
    try {
      sent = invoke('record_client_metric', { kind: m.kind, event: m.event, payload: normalizeMetricPayload(m.payload) });
    } catch (err) {
      sent = Promise.reject(err);
    }
    sent.then(function () { m.done(true); }, function (err) {
      log('[metrics] ' + errorText(err));
      m.done(false);
    });
  });
}

// Resolves to true when the metric was handed to the back end, false otherwise; never
// rejects.
function recordClientMetric(kind, event, payload) {
  var k = String(kind === undefined || kind === null ? 'usage' : kind).toLowerCase() === 'issue' ? 'issue' : 'usage';
  if (k === 'usage' ? !analyticsEnabled() : !diagnosticsEnabled()) return Promise.resolve(false);
  var name = String(event === undefined || event === null ? '' : event).trim();
  return new Promise(function (resolve) {
    METRIC_QUEUE.push({ kind: k, event: name, payload: payload, done: resolve });
    if (!METRIC_FLUSH_QUEUED) {
      METRIC_FLUSH_QUEUED = true;
      Promise.resolve().then(flushClientMetrics);
    }
  });
}

function compactJson(value) {
  try {
    var text = JSON.stringify(value === undefined ? null : value);
    return text === undefined ? '' : text;
  } catch (_) {
    return metricTextForm(value);
  }
}

function issueAttemptedAt(key) {
  var map = METRIC_ISSUE_LAST;
  return map && Object.prototype.hasOwnProperty.call(map, key) ? Number(map[key]) : NaN;
}

function rememberIssueAttempt(key, now) {
  if (!METRIC_ISSUE_LAST || typeof METRIC_ISSUE_LAST !== 'object') METRIC_ISSUE_LAST = {};
  // defineProperty keeps a key such as "__proto__" an ordinary entry.
  Object.defineProperty(METRIC_ISSUE_LAST, key, { value: now, writable: true, enumerable: true, configurable: true });
}

// Resolves to false when the same key was attempted within the last minute, else to the
// answer of recordClientMetric. The attempt is remembered even when the metric then turns
// out to be switched off or fails.
function recordIssueOnce(event, payload, key) {
  var k = typeof key === 'string' && key !== '' ? key : String(event) + ':' + compactJson(payload === undefined ? {} : payload);
  var now = Date.now();
  var last = issueAttemptedAt(k);
  if (isFinite(last) && now - last < METRIC_ISSUE_DEDUPE_MS) return Promise.resolve(false);
  rememberIssueAttempt(k, now);
  return recordClientMetric('issue', event, payload);
}

// ---- Status line ------------------------------------------------------------------------

function setDiagnosticsStatus(text) {
  setText('diagnosticsStatus', text);
}

function failureText(err) {
  var text = errorText(err);
  return text ? text : 'unknown error';
}

// ---- Copy and clear ---------------------------------------------------------------------

// The last lines of the page log, empty lines dropped, redacted like the log panel's Copy.
function diagnosticsLogExcerpt() {
  var lines = String(getLogText() || '').split(/\r?\n/).filter(function (line) { return line !== ''; });
  return redactLogForShare(lines.slice(-DIAGNOSTICS_LOG_LINES).join('\n'));
}

function writeClipboardText(text) {
  var clip = navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') return Promise.reject(new Error('Clipboard API unavailable'));
  return Promise.resolve().then(function () { return clip.writeText(text); });
}

function copyDiagnosticsSummary() {
  var text = '';
  return invoke('get_diagnostics_report', {}).then(function (report) {
    text = JSON.stringify({
      generated_at: new Date(Date.now()).toISOString(),
      report: report === undefined ? null : report,
      recent_log_excerpt: diagnosticsLogExcerpt()
    }, null, 2);
    return writeClipboardText(text);
  }).then(function () {
    setDiagnosticsStatus('Copied ' + timeOfDay());
    toast('Diagnostics copied', 'ok');
    recordClientMetric('usage', 'diagnostics_copied', { bytes: text.length });
    return true;
  }, function (err) {
    var msg = failureText(err);
    setDiagnosticsStatus('Copy failed: ' + msg);
    toast('Diagnostics copy failed', 'error');
    recordIssueOnce('diagnostics_copy_failed', { error: msg }, 'diagnostics-copy:' + msg);
    return false;
  });
}

function clearDiagnosticsSummary() {
  return invoke('clear_diagnostics_metrics', {}).then(function () {
    setDiagnosticsStatus('Local diagnostics cleared.');
    toast('Diagnostics cleared', 'ok');
    return true;
  }, function (err) {
    var msg = failureText(err);
    setDiagnosticsStatus('Clear failed: ' + msg);
    toast('Diagnostics clear failed', 'error');
    recordIssueOnce('diagnostics_clear_failed', { error: msg }, 'diagnostics-clear:' + msg);
    return false;
  });
}

// ---- Upload -----------------------------------------------------------------------------

function metricCount(value) {
  var n = Number(value);
  return isFinite(n) ? n : 0;
}

var METRICS_UPLOAD_EMPTY_TEXTS = {
  unsupported: 'Server does not support desktop metrics upload.',
  disabled: 'Enable analytics and/or diagnostics upload first.',
  not_signed_in: 'Sign in to upload diagnostics.'
};

function metricsUploadStatusText(reply, reason) {
  var r = isPlainObject(reply) ? reply : {};
  var uploaded = metricCount(r.uploaded);
  if (uploaded > 0) {
    return 'Uploaded ' + uploaded + ' event' + (uploaded === 1 ? '' : 's') + ' (' + metricCount(r.pending) + ' pending).';
  }
  if (reason !== 'manual') return null;
  var why = typeof r.reason === 'string' ? r.reason : '';
  return Object.prototype.hasOwnProperty.call(METRICS_UPLOAD_EMPTY_TEXTS, why)
    ? METRICS_UPLOAD_EMPTY_TEXTS[why] : 'No pending metrics to upload.';
}

// One upload of up to 200 pending metrics. The reason is "startup", "interval",
// "settings_change" or "manual" ("auto" when not given); only a manual upload that sends
// nothing says so in the status line.
function uploadPendingMetrics(reason) {
  var why = typeof reason === 'string' && reason ? reason : 'auto';
  if (METRICS_UPLOAD_IN_FLIGHT || !hasSignInToken()) return Promise.resolve(null);
  if (!analyticsEnabled() && !diagnosticsEnabled()) return Promise.resolve(null);
  METRICS_UPLOAD_IN_FLIGHT = true;
  return Promise.resolve().then(function () {
    return invoke('upload_pending_metrics', { limit: METRICS_UPLOAD_LIMIT });
  }).then(function (reply) {
    var text = metricsUploadStatusText(reply, why);
    if (text !== null) setDiagnosticsStatus(text);
    return reply;
  }, function (err) {
    var msg = failureText(err);
    log('[metrics-upload] ' + msg);
    recordIssueOnce('metrics_upload_failed', { reason: why, error: msg }, 'metrics-upload:' + why + ':' + msg);
    return null;
  }).then(function (reply) {
    METRICS_UPLOAD_IN_FLIGHT = false;
    return reply;
  });
}

function stopMetricsUploadTimer() {
  if (METRICS_UPLOAD_TIMER !== null) clearInterval(METRICS_UPLOAD_TIMER);
  METRICS_UPLOAD_TIMER = null;
}

function startMetricsUploadTimer() {
  stopMetricsUploadTimer();
  uploadPendingMetrics('startup');
  METRICS_UPLOAD_TIMER = setInterval(function () { uploadPendingMetrics('interval'); }, METRICS_UPLOAD_INTERVAL_MS);
}

// ---- Test notification ------------------------------------------------------------------

function sendTestNotification() {
  var box = byId('notify');
  if (!box || !box.checked) {
    toast('Enable desktop notifications to test.', 'idle');
    return Promise.resolve(false);
  }
  log('[notify-test] requesting fallback + osascript');
  return invoke('send_test_notification', { forceFallback: true, force_fallback: true }).then(function () {
    toast('Test notification sent. Check your OS notifications.', 'ok');
    return true;
  }, function (err) {
    var msg = errorText(err);
    toast('Test notification failed: ' + msg, 'error');
    log('[notify-test] ' + msg);
    return false;
  });
}

// ---- Wiring -----------------------------------------------------------------------------

function wireDiagnosticsControls() {
  [
    ['uploadDiagnosticsNow', function () { return uploadPendingMetrics('manual'); }],
    ['copyDiagnostics', copyDiagnosticsSummary],
    ['clearDiagnostics', clearDiagnosticsSummary],
    ['testNotify', sendTestNotification]
  ].forEach(function (pair) {
    var button = byId(pair[0]);
    if (button) button.addEventListener('click', function () { pair[1](); });
  });
}

onStartWiring(wireDiagnosticsControls);
