// Onboarding: a small per-user record of milestones in local storage, the four-item
// checklist and the single next action derived from it and from the live state, and the
// surfaces that show them: the checklist card on the Main tab and in Settings, the status
// line and the strip under the header, the Get Started dialog, the first-value dialog, demo
// mode and the "What changed since yesterday?" view. While one of the full-window dialogs
// is open the header and the main area are hidden (the focus state).

var ONBOARDING_DEFAULT = {
  get_started_seen_at: null,
  setup_completed_at: null,
  first_sync_completed_at: null,
  first_triage_completed_at: null,
  first_value_seen_at: null,
  demo_mode_enabled: false
};
var ONBOARDING_STATE_PREFIX = 'onboardingState:';
var ONBOARDING_STRIP_DISMISS_PREFIX = 'onboardingStripDismissed:';
var ONBOARDING = Object.assign({}, ONBOARDING_DEFAULT);
// The last progress reported as a metric ("done/total"); emptied by every settings load so
// each page start and sign-in reports it once.
var ONBOARDING_PROGRESS_LAST = '';
var FIRST_VALUE_VISIBLE = false;
var FIRST_VALUE_LIMIT = 3;
var FIRST_VALUE_RATIONALE_MAX = 160;
var FIRST_VALUE_NO_RATIONALE = 'Review this update to understand what changed.';
// The dialogs during which the rest of the page is hidden.
var ONBOARDING_FOCUS_MODALS = ['setupModal', 'getStartedModal', 'firstSyncPreviewModal', 'firstValueModal'];

var ONBOARDING_CHECKLIST = [
  { key: 'roots', label: 'Add folders', action: 'setup' },
  { key: 'groups', label: 'Map folders to groups', action: 'setup' },
  { key: 'sync', label: 'Complete first sync', action: 'sync' },
  { key: 'triage', label: 'Triage your first notification', action: 'triage' }
];
// Button texts per action: in a checklist row, on the status line, on the strip.
var ONBOARDING_ROW_BUTTON = { setup: 'Open Setup', sync: 'Run Sync', triage: 'Review' };
var ONBOARDING_LINE_BUTTON = { setup: 'Finish Setup', sync: 'Run Sync', triage: 'Review' };
var ONBOARDING_STRIP_BUTTON = { setup: 'Finish Setup', sync: 'Run Sync', triage: 'Review Updates' };

function onboardingMetric(event, payload) {
  recordClientMetric('usage', event, payload || {});
}

// ---- The per-user record ------------------------------------------------------------------

// The user the record belongs to: the settings' user_id (else userId), trimmed, or
// "anonymous" when that is empty.
function onboardingUserId() {
  var raw = CFG && CFG.user_id != null && CFG.user_id !== '' ? CFG.user_id : CFG && CFG.userId;
  var id = raw == null ? '' : String(raw).trim();
  return id || 'anonymous';
}

function onboardingStorageKey() {
  return ONBOARDING_STATE_PREFIX + onboardingUserId();
}

function readOnboardingStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function writeOnboardingStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {
    // Storage full or unavailable: the value lasts in memory only.
  }
}

// Reads the record of the signed-in user: the defaults, with the stored object laid over
// them. A missing key, unreadable text or a storage error leaves the defaults.
function loadOnboardingState() {
  var next = Object.assign({}, ONBOARDING_DEFAULT);
  var text = readOnboardingStorage(onboardingStorageKey());
  if (text != null) {
    try {
      var stored = JSON.parse(text);
      if (isPlainObject(stored)) next = Object.assign(next, stored);
    } catch (_) {
      // Unreadable record: the defaults stand.
    }
  }
  ONBOARDING = next;
  return ONBOARDING;
}

function saveOnboardingState() {
  var text;
  try {
    text = JSON.stringify(ONBOARDING);
  } catch (_) {
    return;
  }
  writeOnboardingStorage(onboardingStorageKey(), text);
}

// Puts the defaults back in memory; the stored record stays as it is.
function resetOnboardingState() {
  ONBOARDING = Object.assign({}, ONBOARDING_DEFAULT);
  return ONBOARDING;
}

function updateOnboardingState(patch) {
  if (!isPlainObject(patch)) return ONBOARDING;
  ONBOARDING = Object.assign({}, ONBOARDING, patch);
  saveOnboardingState();
  return ONBOARDING;
}

function onboardingFieldSet(value) {
  return value !== null && value !== undefined && value !== '' && value !== false;
}

// Stamps a milestone once: an already set field answers false and records nothing; else
// the field gets the current time, the record is saved, the usage metric (when named) is
// recorded, and the answer is true. Only a signed-in user's record takes a stamp: before
// the settings have loaded (a status answer may come first) or after a sign-out the record
// in memory is the defaults of nobody, and a stamp there would be reported a second time
// once the user's own record is read.
function markOnboardingTimestamp(field, eventName, payload) {
  if (typeof field !== 'string' || !field || !hasSignInToken()) return false;
  if (onboardingFieldSet(ONBOARDING[field])) return false;
  var patch = {};
  patch[field] = new Date(Date.now()).toISOString();
  updateOnboardingState(patch);
  if (eventName) onboardingMetric(eventName, payload);
  return true;
}

function onboardingStripDismissed() {
  return readOnboardingStorage(ONBOARDING_STRIP_DISMISS_PREFIX + onboardingUserId()) === '1';
}

// ---- Live inputs and derived tests --------------------------------------------------------

function onboardingEvents() {
  return Array.isArray(NOTIF_STATE.events) ? NOTIF_STATE.events : [];
}

function onboardingHasFiles() {
  return isPlainObject(STATE && STATE.files) && hasOwnEntries(STATE.files);
}

function onboardingHasGroups() {
  return isPlainObject(STATE && STATE.groups) && hasOwnEntries(STATE.groups);
}

function onboardingLastSyncTs() {
  var ts = Number(LAST_SYNC_TS);
  return isFinite(ts) && ts > 0 ? ts : 0;
}

function onboardingRootCount() {
  var roots = getRootPaths();
  return Array.isArray(roots) ? roots.length : 0;
}

function hasFirstSyncComplete() {
  return onboardingFieldSet(ONBOARDING.first_sync_completed_at) || onboardingLastSyncTs() > 0;
}

function hasFirstTriageComplete() {
  if (onboardingFieldSet(ONBOARDING.first_triage_completed_at)) return true;
  var events = onboardingEvents();
  if (!events.length && hasFirstSyncComplete()) return true;
  return events.some(function (ev) {
    return !!ev && (onboardingFieldSet(ev.acknowledged_at) || onboardingFieldSet(ev.dismissed_at));
  });
}

function onboardingIsPush(ev) {
  return !!ev && String(ev.delivery_action == null ? '' : ev.delivery_action).toLowerCase() === 'push';
}

function unreadNotificationCounts() {
  var unread = onboardingEvents().filter(function (ev) { return isUnreadNotificationEvent(ev); });
  var priority = unread.filter(onboardingIsPush).length;
  return { priority: priority, digest: Math.max(0, unread.length - priority), total: unread.length };
}

function notificationsSinceHours(hours) {
  var since = Date.now() - hours * 3600000;
  return onboardingEvents().filter(function (ev) {
    var t = ev ? parseWhen(ev.created_at) : null;
    return t != null && t >= since;
  });
}

// ---- Checklist, progress and the next action ----------------------------------------------

function onboardingChecklistItems() {
  var done = {
    roots: onboardingRootCount() > 0,
    groups: onboardingHasGroups(),
    sync: hasFirstSyncComplete(),
    triage: hasFirstTriageComplete()
  };
  return ONBOARDING_CHECKLIST.map(function (item) {
    return { key: item.key, label: item.label, action: item.action, done: done[item.key] };
  });
}

function onboardingProgress(items) {
  var list = items || onboardingChecklistItems();
  var done = list.filter(function (item) { return item.done; }).length;
  return { done: done, total: list.length };
}

function onboardingComplete(items) {
  var p = onboardingProgress(items);
  return p.total > 0 && p.done >= p.total;
}

// The onboarding surfaces are active while a user is signed in and the checklist is open.
function shouldShowOnboardingUx() {
  return hasSignInToken() && !onboardingComplete();
}

function onboardingPlural(n, one, many) {
  return n === 1 ? one : many;
}

function nextActionFromState() {
  if (!hasSignInToken()) return { label: 'Sign in', action: 'none' };
  if (!onboardingHasGroups()) return { label: 'Finish Velmora Setup', action: 'setup' };
  if (!hasFirstSyncComplete()) return { label: 'Run your first sync', action: 'sync' };
  var counts = unreadNotificationCounts();
  if (counts.priority > 0) {
    return { label: 'Review ' + counts.priority + onboardingPlural(counts.priority, ' priority update', ' priority updates'), action: 'triage' };
  }
  if (counts.total > 0) {
    return { label: 'Review ' + counts.total + onboardingPlural(counts.total, ' unread update', ' unread updates'), action: 'triage' };
  }
  return { label: "You're up to date", action: 'none' };
}

function runOnboardingAction(action) {
  if (action === 'setup') {
    openSetupUtility({ auto: false, seedFromRoots: true });
  } else if (action === 'sync') {
    var sync = byId('syncOnce');
    if (sync) sync.click();
  } else if (action === 'triage') {
    openNotificationsForReview();
  }
}

function shouldShowDemoModePrompt() {
  return shouldShowOnboardingUx() && ONBOARDING.demo_mode_enabled === true &&
    !onboardingHasFiles() && unreadNotificationCounts().total === 0;
}

// ---- Drawing ------------------------------------------------------------------------------

// Draws the rows into one list. The drawing runs at every status refresh; a list whose
// items did not change is left alone, so a focused row button keeps the keyboard focus.
function renderOnboardingChecklistList(listId, items) {
  var list = byId(listId);
  if (!list) return;
  var signature = items.map(function (item) { return item.key + ':' + (item.done ? '1' : '0'); }).join(',');
  if (list.getAttribute('data-signature') === signature && list.children.length === items.length) return;
  list.setAttribute('data-signature', signature);
  list.textContent = '';
  items.forEach(function (item) {
    var row = makeEl('li', 'onboarding-item');
    row.setAttribute('data-done', item.done ? '1' : '0');
    row.setAttribute('data-key', item.key);
    row.appendChild(makeEl('span', 'onboarding-item-label', item.label));
    row.appendChild(makeEl('span', 'onboarding-item-state', item.done ? 'Done' : 'Pending'));
    if (!item.done && item.action !== 'none') {
      var button = makeEl('button', 'btn btn-link btn-sm onboarding-item-action', ONBOARDING_ROW_BUTTON[item.action]);
      button.type = 'button';
      button.addEventListener('click', function () { runOnboardingAction(item.action); });
      row.appendChild(button);
    }
    list.appendChild(row);
  });
}

function onboardingMainTabActive() {
  return ACTIVE_TAB === 'tab-main';
}

function onboardingShown(el) {
  return !!el && !el.hidden;
}

function renderUtilityStatusLine(next) {
  var line = byId('utilityStatusLine');
  if (!line) return;
  var show = hasSignInToken() && onboardingMainTabActive() && shouldShowOnboardingUx() && !onboardingStripDismissed();
  writeHidden(line, !show);
  if (!show) return;
  var action = next || nextActionFromState();
  var ts = onboardingLastSyncTs();
  var when = ts > 0 ? formatWhen(ts * 1000) : 'Never';
  setText('utilityStatusText', 'Last successful sync: ' + when + '. Next: ' + action.label + '.');
  var button = byId('utilityPrimaryAction');
  if (button) {
    writeHidden(button, action.action === 'none');
    writeText(button, ONBOARDING_LINE_BUTTON[action.action] || '');
    writeAttr(button, 'data-action', action.action);
  }
}

function renderOnboardingStrip() {
  var strip = byId('onboardingStrip');
  if (!strip) return;
  var show = shouldShowOnboardingUx() && onboardingMainTabActive() && !onboardingStripDismissed();
  writeHidden(strip, !show);
  if (!show) return;
  var progress = onboardingProgress();
  var next = nextActionFromState();
  var demo = shouldShowDemoModePrompt();
  setText('onboardingStripTitle', 'Get Velmora set up (' + progress.done + '/' + progress.total + ' complete)');
  setText('onboardingStripBody', demo
    ? 'No live updates yet. Demo mode is active so you can preview how triage works.'
    : next.label);
  var primary = byId('onboardingPrimaryAction');
  if (primary) {
    writeHidden(primary, next.action === 'none');
    writeText(primary, ONBOARDING_STRIP_BUTTON[next.action] || '');
    writeAttr(primary, 'data-action', next.action);
  }
  setText('onboardingDemoToggle', ONBOARDING.demo_mode_enabled === true ? 'Disable Demo Mode' : 'Enable Demo Mode');
}

function updateOnboardingAttentionLayout() {
  var header = document.querySelector('.app-header');
  if (!header) return;
  header.classList.toggle('onboarding-attention', onboardingShown(byId('onboardingStrip')) || onboardingShown(byId('utilityStatusLine')));
}

function renderOnboardingUI() {
  var signedIn = hasSignInToken();
  var items = onboardingChecklistItems();
  var progress = onboardingProgress(items);
  var active = signedIn && !onboardingComplete(items);
  if (!signedIn) closeOnboardingDialogs();
  writeHidden(byId('settings-onboarding'), !signedIn);
  writeHidden(byId('onboardingHomeCard'), !active);
  var text = progress.done + '/' + progress.total + ' complete';
  setText('onboardingProgressHome', text);
  setText('onboardingProgressSettings', text);
  renderOnboardingChecklistList('onboardingChecklistHome', items);
  renderOnboardingChecklistList('onboardingChecklistSettings', items);
  renderUtilityStatusLine();
  renderOnboardingStrip();
  updateOnboardingAttentionLayout();
  var signature = progress.done + '/' + progress.total;
  if (signedIn && signature !== ONBOARDING_PROGRESS_LAST) {
    ONBOARDING_PROGRESS_LAST = signature;
    onboardingMetric('onboarding_progress_updated', { done: progress.done, total: progress.total });
  }
}

// Closes Get Started and the first-value dialog without recording anything: they belong to
// the user who was signed in, so neither stays open across a sign-out or a full reset.
function closeOnboardingDialogs() {
  var getStarted = byId('getStartedModal');
  var firstValue = byId('firstValueModal');
  var open = [getStarted, firstValue].some(function (m) { return !!m && m.classList.contains('show'); });
  if (getStarted) getStarted.setAttribute('data-auto', '0');
  closeModal(getStarted);
  closeModal(firstValue);
  FIRST_VALUE_VISIBLE = false;
  if (open) updateOnboardingFocusState();
}

// ---- Focus state --------------------------------------------------------------------------

function updateOnboardingFocusState() {
  var focused = ONBOARDING_FOCUS_MODALS.some(function (id) {
    var modal = byId(id);
    return !!modal && modal.classList.contains('show');
  });
  document.body.classList.toggle('onboarding-focus', focused);
  return focused;
}

// ---- Get Started ----------------------------------------------------------------------------

function onboardingSetupDismissed() {
  return readOnboardingStorage(SETUP_DISMISS_PREFIX + onboardingUserId()) === '1';
}

function shouldShowGetStartedLauncher() {
  return hasSignInToken() && !onboardingFieldSet(ONBOARDING.get_started_seen_at) &&
    !onboardingSetupDismissed() && !onboardingHasGroups() && !onboardingHasFiles();
}

function showGetStartedModal(options) {
  var modal = byId('getStartedModal');
  if (!modal) return;
  var auto = !!(options && options.auto === true);
  modal.setAttribute('data-auto', auto ? '1' : '0');
  openModal(modal);
  updateOnboardingFocusState();
  onboardingMetric('onboarding_get_started_opened', { auto: auto });
  markOnboardingTimestamp('get_started_seen_at', 'onboarding_get_started_shown', { auto: auto });
}

function hideGetStartedModal() {
  var modal = byId('getStartedModal');
  if (!modal) return;
  modal.setAttribute('data-auto', '0');
  closeModal(modal);
  updateOnboardingFocusState();
}

function onboardingChooseMode(mode) {
  hideGetStartedModal();
  if (mode === 'fresh_velmora') {
    openSetupUtility({ auto: true, seedFromRoots: false, mode: 'fresh_velmora', resetSelection: true });
  } else {
    openSetupUtility({ auto: true, seedFromRoots: true, mode: 'track_roots' });
  }
  onboardingMetric('onboarding_get_started_selected', { mode: mode });
}

// ---- First-value dialog -------------------------------------------------------------------

// The unread events with their rank, best first; equal ranks put the newer event first.
function buildFirstValueItems(limit) {
  var max = Math.max(1, typeof limit === 'number' && isFinite(limit) ? Math.floor(limit) : FIRST_VALUE_LIMIT);
  var items = onboardingEvents()
    .filter(function (ev) { return isUnreadNotificationEvent(ev); })
    .map(function (ev) {
      var t = parseWhen(ev.created_at);
      return { event: ev, rank: computeNotifRank(ev), time: t == null ? -Infinity : t };
    });
  items.sort(function (a, b) {
    if (b.rank !== a.rank) return b.rank - a.rank;
    if (b.time === a.time) return 0;
    return b.time > a.time ? 1 : -1;
  });
  return items.slice(0, max).map(function (item) { return { event: item.event, rank: item.rank }; });
}

function maybeShowFirstValueModal() {
  if (!hasSignInToken() || !shouldShowOnboardingUx() || !hasFirstSyncComplete()) return false;
  if (onboardingFieldSet(ONBOARDING.first_value_seen_at) || FIRST_VALUE_VISIBLE) return false;
  var items = buildFirstValueItems(FIRST_VALUE_LIMIT);
  if (!items.length) return false;
  return showFirstValueModal(items);
}

function firstValueRationaleText(ev) {
  var first = Array.isArray(ev.rationale) && ev.rationale.length ? ev.rationale[0] : '';
  return clampText(first, FIRST_VALUE_RATIONALE_MAX) || clampText(FIRST_VALUE_NO_RATIONALE, FIRST_VALUE_RATIONALE_MAX);
}

function firstValueRow(item) {
  var ev = item.event;
  var row = makeEl('li', 'first-value-item');
  row.appendChild(makeEl('div', 'first-value-title', notifIntentLabel(ev.intent)));
  row.appendChild(makeEl('div', 'first-value-meta', formatWhen(ev.created_at) + ' • score ' + item.rank));
  row.appendChild(makeEl('p', 'first-value-rationale', firstValueRationaleText(ev)));
  return row;
}

function showFirstValueModal(items) {
  var list = Array.isArray(items) ? items : buildFirstValueItems(FIRST_VALUE_LIMIT);
  var modal = byId('firstValueModal');
  if (!list.length || !modal) return false;
  var holder = byId('firstValueList');
  if (holder) {
    holder.textContent = '';
    list.forEach(function (item) { holder.appendChild(firstValueRow(item)); });
  }
  openModal(modal);
  FIRST_VALUE_VISIBLE = true;
  updateOnboardingFocusState();
  onboardingMetric('onboarding_first_value_shown', { count: list.length });
  return true;
}

function hideFirstValueModal() {
  closeModal(byId('firstValueModal'));
  FIRST_VALUE_VISIBLE = false;
  updateOnboardingFocusState();
}

function dismissFirstValueModal() {
  hideFirstValueModal();
  markOnboardingTimestamp('first_value_seen_at', 'onboarding_first_value_dismissed', {});
  renderOnboardingUI();
}

function reviewFirstValueNow() {
  var ids = buildFirstValueItems(FIRST_VALUE_LIMIT)
    .map(function (item) { return item.event.event_id == null ? '' : String(item.event.event_id); })
    .filter(function (id) { return id !== ''; });
  hideFirstValueModal();
  markOnboardingTimestamp('first_value_seen_at', 'onboarding_first_value_review_now', { count: ids.length });
  openNotificationsForReview(ids);
  renderOnboardingUI();
}

// ---- What changed since yesterday ---------------------------------------------------------

function onboardingSetSelect(id, value) {
  var select = byId(id);
  if (select) select.value = value;
}

function openYesterdayChangesView() {
  var recent = notificationsSinceHours(24);
  var push = recent.filter(onboardingIsPush).length;
  NOTIF_STATE.sort = 'newest';
  NOTIF_STATE.intent = 'all';
  onboardingSetSelect('notif-sort', 'newest');
  onboardingSetSelect('notif-intent-filter', 'all');
  selectTab('tab-notifications');
  markNotificationsReviewed();
  setNotifTab(push > 0 ? 'priority' : 'digest');
  renderNotifications();
  var n = recent.length;
  toast(n === 0 ? 'No updates in the last 24 hours.' : n + onboardingPlural(n, ' update', ' updates') + ' in the last 24 hours.', 'idle');
  onboardingMetric('onboarding_yesterday_changes_opened', { count: n });
}

// ---- Controls -----------------------------------------------------------------------------

function toggleOnboardingDemoMode() {
  var enabled = ONBOARDING.demo_mode_enabled !== true;
  updateOnboardingState({ demo_mode_enabled: enabled });
  onboardingMetric('onboarding_demo_mode_toggled', { enabled: enabled });
  renderOnboardingUI();
  renderNotifications();
}

function dismissOnboardingStrip() {
  writeOnboardingStorage(ONBOARDING_STRIP_DISMISS_PREFIX + onboardingUserId(), '1');
  renderOnboardingUI();
  onboardingMetric('onboarding_strip_dismissed', {});
}

// A dialog's backdrop (the modal element itself, outside its content) acts as its
// "Close" (Escape presses that button: the dialogs' shared key handling).
function wireOnboardingModal(id, onClose) {
  var modal = byId(id);
  if (!modal) return;
  modal.addEventListener('click', function (event) {
    if (event.target === modal) onClose();
  });
}

function wireOnboardingControls() {
  var on = function (id, fn) {
    var el = byId(id);
    if (el) el.addEventListener('click', fn);
  };
  on('utilityPrimaryAction', function () { runOnboardingAction(nextActionFromState().action); });
  on('onboardingPrimaryAction', function () {
    var action = nextActionFromState().action;
    runOnboardingAction(action);
    onboardingMetric('onboarding_primary_action_clicked', { action: action });
  });
  on('onboardingDemoToggle', toggleOnboardingDemoMode);
  on('onboardingYesterdayCta', openYesterdayChangesView);
  on('onboardingYesterdayFromSettings', openYesterdayChangesView);
  on('onboardingStripDismiss', dismissOnboardingStrip);
  on('openGetStarted', function () { showGetStartedModal({ auto: false }); });
  on('closeGetStarted', hideGetStartedModal);
  on('getStartedGuide', function () { onboardingChooseMode('track_roots'); });
  on('getStartedFresh', function () { onboardingChooseMode('fresh_velmora'); });
  on('getStartedLater', function () {
    hideGetStartedModal();
    onboardingMetric('onboarding_get_started_later', {});
  });
  wireOnboardingModal('getStartedModal', hideGetStartedModal);
  on('closeFirstValue', dismissFirstValueModal);
  on('firstValueLater', dismissFirstValueModal);
  on('firstValueReview', reviewFirstValueNow);
  wireOnboardingModal('firstValueModal', dismissFirstValueModal);
  updateOnboardingFocusState();
}

onStartWiring(wireOnboardingControls);

// A full reset forgets everything: the open onboarding dialogs close without stamping.
onDataReset(closeOnboardingDialogs);
