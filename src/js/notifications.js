// Notifications view: the service's notification events in the tabs Priority, Digest and
// History, as cards with their intent, rank, reasons and actions (acknowledge, dismiss,
// share, open the document). The events are polled every 25 s; unread events that were
// not there at the previous poll go to the review prompts. The tab badges and the window
// title carry the unread counts; "Last reviewed" tells when the user last looked.

var NOTIF_POLL_MS = 25000;
var NOTIF_PAGE_SIZE = 200;
var NOTIF_BUNDLE_FOCUS_MS = 120000;
var NOTIF_LAST_REVIEWED_KEY = 'notifLastReviewedAt';
var NOTIF_TABS = ['priority', 'digest', 'history'];
var NOTIF_SORTS = ['rank', 'newest', 'oldest'];
var NOTIF_POLL_TIMER = null;
var BASE_TITLE = (document.title && document.title.trim()) || 'Velmora Desktop';

function notifViewStartState() {
  return { events: [], tab: 'priority', intent: 'all', sort: 'rank' };
}

// The review record: the baseline of unread ids, the focus set of a review request, when
// the user last reviewed, and the bundle of the review prompts.
function notifReviewStartState(lastReviewedAt) {
  return {
    initialized: false,
    lastUnreadIds: new Set(),
    focusIds: new Set(),
    focusUntil: 0,
    lastReviewedAt: lastReviewedAt,
    pendingEvents: [],
    pendingIds: new Set(),
    bundleTimer: null,
    cooldownUntil: 0,
    snoozeUntil: 0,
    lastBundle: null,
    bundlePendingPrompt: false,
    summaryWaitsForDialogs: false
  };
}

function readLastReviewedAt() {
  try {
    var stored = window.localStorage.getItem(NOTIF_LAST_REVIEWED_KEY);
    return stored && parseWhen(stored) != null ? stored : null;
  } catch (_) {
    return null;
  }
}

var NOTIF_STATE = notifViewStartState();
var NOTIF_REVIEW = notifReviewStartState(readLastReviewedAt());
// Counts the sign-outs and resets, so that a poll sent for an earlier session cannot set
// the baseline or the list of the next one.
var NOTIF_SESSION = 0;

function notifDelivery(ev) {
  return String((ev && ev.delivery_action) || '').toLowerCase();
}

function isNotifDrop(ev) {
  return notifDelivery(ev) === 'drop';
}

function nowIso() {
  return new Date(Date.now()).toISOString();
}

// ---- Poll ---------------------------------------------------------------------------------

function startNotificationsPoll() {
  stopNotificationsPoll();
  refreshNotifications();
  NOTIF_POLL_TIMER = everyOnPageClock('notifications poll', refreshNotifications, NOTIF_POLL_MS);
}

function stopNotificationsPoll() {
  stopOnPageClock(NOTIF_POLL_TIMER);
  NOTIF_POLL_TIMER = null;
}

function refreshNotifications() {
  if (!hasSignInToken()) {
    renderOnboardingUI();
    return Promise.resolve(false);
  }
  var history = NOTIF_STATE.tab === 'history';
  var session = NOTIF_SESSION;
  return invoke('get_notification_events', {
    include_acknowledged: history, includeAcknowledged: history,
    include_dismissed: history, includeDismissed: history,
    page: 1, page_size: NOTIF_PAGE_SIZE, pageSize: NOTIF_PAGE_SIZE
  }).then(function (answer) {
    if (session !== NOTIF_SESSION) return false;
    var events = answer && Array.isArray(answer.events) ? answer.events : [];
    // An answer asked for the other kind of list (the tab changed meanwhile) still counts
    // for the fresh events, but the list shown is the one the current tab asked for.
    takeNotificationEvents(events, history === (NOTIF_STATE.tab === 'history'));
    return true;
  }, function (err) {
    log('[notifications] ' + errorText(err));
    return false;
  });
}

// One poll's events: the first poll of a session only sets the baseline of unread ids;
// later polls hand the unread events that are new since the previous poll to the review
// prompts. With show false the list, the index and the view stay as they are.
function takeNotificationEvents(events, show) {
  var unread = events.filter(isUnreadNotificationEvent);
  var ids = new Set(unread.map(function (ev) { return String(ev.event_id); }));
  if (!NOTIF_REVIEW.initialized) {
    NOTIF_REVIEW.initialized = true;
  } else {
    var seen = NOTIF_REVIEW.lastUnreadIds;
    var fresh = unread.filter(function (ev) { return !seen.has(String(ev.event_id)); });
    if (fresh.length) queueNotificationBundle(fresh);
  }
  NOTIF_REVIEW.lastUnreadIds = ids;
  if (show === false) return;
  NOTIF_STATE.events = events;
  rebuildNotifIndex(events);
  renderNotifications();
  refreshFeedbackView();
  maybeShowFirstValueModal();
  renderOnboardingUI();
}

// Sign-out: the next sign-in takes a new baseline, and nothing of this account stays in
// the view, the badges, the window title or the review prompts.
function resetNotificationReviewState() {
  NOTIF_SESSION += 1;
  NOTIF_REVIEW.initialized = false;
  NOTIF_REVIEW.lastUnreadIds = new Set();
  NOTIF_REVIEW.focusIds = new Set();
  NOTIF_REVIEW.focusUntil = 0;
  NOTIF_STATE.events = [];
  rebuildNotifIndex([]);
  clearNotificationPromptState();
  renderNotifications();
}

// ---- Tabs, review and the "Last reviewed" line --------------------------------------------

// The three list tabs: the selected one carries aria-selected and labels the list.
function markNotifTabButtons(tab) {
  NOTIF_TABS.forEach(function (name) {
    var button = byId('notif-tab-' + name);
    if (!button) return;
    button.setAttribute('aria-selected', name === tab ? 'true' : 'false');
  });
  var list = byId('notifications-list');
  if (list) list.setAttribute('aria-labelledby', 'notif-tab-' + tab);
}

function setNotifTab(tab) {
  if (NOTIF_TABS.indexOf(tab) === -1) return;
  NOTIF_STATE.tab = tab;
  markNotifTabButtons(tab);
  refreshNotifications();
}

function markNotificationsReviewed() {
  var now = nowIso();
  NOTIF_REVIEW.lastReviewedAt = now;
  try {
    window.localStorage.setItem(NOTIF_LAST_REVIEWED_KEY, now);
  } catch (_) {
    // Storage unavailable: the time lasts for this page only.
  }
  renderNotificationReviewMeta();
}

function renderNotificationReviewMeta() {
  var when = NOTIF_REVIEW.lastReviewedAt ? formatWhen(NOTIF_REVIEW.lastReviewedAt) : '';
  setText('notif-last-reviewed', 'Last reviewed: ' + (when || '--'));
}

// Opens the view for review: the Notifications tab on Priority (which polls), the review
// time stamped, and the given events highlighted for two minutes.
// Review opens on Priority, unless every event asked for that the page knows is a digest
// update: Priority would then show none of them, so it opens on Digest, where they wait.
function reviewTabFor(eventIds) {
  if (!Array.isArray(eventIds) || !eventIds.length) return 'priority';
  var ids = new Set(eventIds.map(String));
  var asked = (NOTIF_STATE.events || []).filter(function (ev) { return ev && ids.has(String(ev.event_id)); });
  if (!asked.length) return 'priority';
  return asked.some(function (ev) { return notifDelivery(ev) === 'push'; }) ? 'priority' : 'digest';
}

function openNotificationsForReview(eventIds) {
  selectTab('tab-notifications');
  setNotifTab(reviewTabFor(eventIds));
  markNotificationsReviewed();
  if (Array.isArray(eventIds) && eventIds.length) {
    NOTIF_REVIEW.focusIds = new Set(eventIds.map(String));
    NOTIF_REVIEW.focusUntil = Date.now() + NOTIF_BUNDLE_FOCUS_MS;
  }
  renderNotifications();
}

function expireNotifFocus() {
  if (NOTIF_REVIEW.focusIds.size && Date.now() > NOTIF_REVIEW.focusUntil) {
    NOTIF_REVIEW.focusIds = new Set();
    NOTIF_REVIEW.focusUntil = 0;
  }
}

// ---- Badges and the window title ----------------------------------------------------------

function updateNotificationBadges(events) {
  var priority = 0;
  var digest = 0;
  (events || []).forEach(function (ev) {
    if (!ev || isNotifDrop(ev) || isNotifRead(ev)) return;
    if (notifDelivery(ev) === 'push') priority += 1;
    else digest += 1;
  });
  setText('notif-count-priority', priority);
  setText('notif-count-digest', digest);
  var badges = [['notif-count-priority', priority], ['notif-count-digest', digest]];
  badges.forEach(function (row) {
    var badge = byId(row[0]);
    writeAttr(badge, 'data-zero', row[1] === 0 ? 'true' : 'false');
  });
  updateWindowTitle(priority);
  return { priority: priority, digest: digest };
}

function updateWindowTitle(priority) {
  var title = priority > 0 ? '(' + priority + ') ' + BASE_TITLE : BASE_TITLE;
  // The same title is not set again: each setting replaces the title's text and tells the
  // window, at every poll.
  if (document.title !== title) document.title = title;
}

// ---- Filter and sort ----------------------------------------------------------------------

function notifEventsForView(events, view) {
  return events.filter(function (ev) {
    if (!ev || typeof ev !== 'object' || isNotifDrop(ev)) return false;
    if (view.tab === 'history') {
      if (!isNotifRead(ev)) return false;
    } else {
      if (isNotifRead(ev)) return false;
      if ((notifDelivery(ev) === 'push') !== (view.tab === 'priority')) return false;
    }
    return view.intent === 'all' || ev.intent === view.intent;
  });
}

function compareNumbers(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Sorted copies: newest or oldest by creation time (a missing time is the earliest), or by
// rank with the newer event first among equal ranks. Equal keys keep the service's order.
function sortNotifEvents(events, sort) {
  var rows = new Array(events.length);
  for (var i = 0; i < events.length; i++) {
    var ev = events[i];
    var t = parseWhen(ev.created_at);
    rows[i] = { ev: ev, rank: computeNotifRank(ev), t: t == null ? -Infinity : t };
  }
  rows.sort(sort === 'newest' || sort === 'oldest' ? NOTIF_ORDERS[sort] : NOTIF_ORDERS.rank);
  return rows;
}

var NOTIF_ORDERS = {
  newest: function (a, b) { return compareNumbers(b.t, a.t); },
  oldest: function (a, b) { return compareNumbers(a.t, b.t); },
  rank: function (a, b) { return compareNumbers(b.rank, a.rank) || compareNumbers(b.t, a.t); }
};

// ---- Drawing ------------------------------------------------------------------------------

function notifButton(text, className, onClick) {
  var button = makeEl('button', 'btn btn-sm ' + className, text);
  button.type = 'button';
  button.addEventListener('click', function (event) {
    event.stopPropagation();
    onClick();
  });
  return button;
}

// The pills of a time: the delivery label in upper case when one is given, then
// "{relative} · {absolute}", or the one that exists, or "Unknown time".
function notifTimePills(when, deliveryLabel) {
  var box = makeEl('span', 'notif-pills');
  if (deliveryLabel) {
    var label = String(deliveryLabel);
    var delivery = makeEl('span', 'pill delivery-pill', label.toUpperCase());
    delivery.setAttribute('data-delivery', label.toLowerCase());
    box.appendChild(delivery);
  }
  var pill = makeEl('span', 'pill time-pill', notifTimeText(when));
  if (when !== undefined && when !== null && when !== '') pill.__notifWhen = when;
  box.appendChild(pill);
  return box;
}

function notifTimeText(when) {
  var rel = formatRelativeWhen(when);
  var abs = formatAbsoluteWhen(when);
  return rel && abs ? rel + ' · ' + abs : rel || abs || 'Unknown time';
}

// The relative times of the cards on show are brought up to date in place: a card is not
// built anew because its "5m ago" moved on, so the focus and the scroll position stay.
function refreshNotifTimes(list) {
  var pills = list.querySelectorAll('.time-pill');
  for (var i = 0; i < pills.length; i++) {
    var pill = pills[i];
    if (pill.__notifWhen === undefined) continue;
    var text = notifTimeText(pill.__notifWhen);
    if (pill.textContent !== text) pill.textContent = text;
  }
}

function notifCardTitle(ev) {
  var title = notifIntentLabel(ev.intent);
  var doc = getDocTitleForEvent(ev);
  var group = clampText(getGroupNameForEvent(ev), 40);
  if (doc) title += ' - ' + doc;
  if (group) title += ' · ' + group;
  return title;
}

function notifRationaleText(ev) {
  var reasons = Array.isArray(ev.rationale) ? ev.rationale : [];
  var text = reasons.slice(0, 2).map(function (r) { return r == null ? '' : String(r); }).join(' ').trim();
  return text || 'No rationale provided.';
}

function notifBucketText(value) {
  return value == null ? '' : String(value).toUpperCase();
}

function notifCard(ev, rank) {
  var docId = notifDocId(ev);
  var card = makeEl('div', 'notif-card intensity-' + notifIntensity(ev));
  if (ev.event_id != null) card.setAttribute('data-event-id', String(ev.event_id));
  if (ev.event_id && NOTIF_REVIEW.focusIds.has(String(ev.event_id))) card.classList.add('bundle-focus');

  var head = makeEl('div', 'notif-head');
  head.appendChild(makeEl('div', 'notif-title', notifCardTitle(ev)));
  head.appendChild(notifTimePills(ev.created_at, ev.delivery_action || 'digest'));
  card.appendChild(head);

  var tags = makeEl('div', 'notif-tags');
  var intentClass = notifIntentClass(ev.intent);
  tags.appendChild(makeEl('span', 'notif-tag' + (intentClass ? ' ' + intentClass : ''), ev.intent ? String(ev.intent) : 'update'));
  tags.appendChild(makeEl('span', 'notif-tag notif-score', 'score ' + rank));
  [['relevance', ev.relevance], ['novelty', ev.novelty], ['severity', ev.severity], ['certainty', ev.certainty]].forEach(function (row) {
    tags.appendChild(makeEl('span', 'notif-tag', row[0] + ':' + notifBucketText(row[1])));
  });
  card.appendChild(tags);
  card.appendChild(makeEl('p', 'notif-rationale', notifRationaleText(ev)));

  var actions = makeEl('div', 'notif-actions');
  if (docId) actions.appendChild(notifButton('Open in Main', 'btn-primary', function () { openNotificationTarget(ev); }));
  actions.appendChild(notifButton('Share', 'btn-outline', function () { shareNotificationEvent(ev); }));
  if (NOTIF_STATE.tab === 'history') {
    var status = makeEl('div', 'notif-status');
    if (ev.acknowledged_at) {
      status.appendChild(makeEl('span', 'pill status-pill', 'Acknowledged'));
      status.appendChild(notifTimePills(ev.acknowledged_at, ''));
    }
    if (ev.dismissed_at) {
      status.appendChild(makeEl('span', 'pill status-pill', 'Dismissed'));
      status.appendChild(notifTimePills(ev.dismissed_at, ''));
    }
    actions.appendChild(status);
  } else {
    actions.appendChild(notifButton('Acknowledge', 'btn-outline', function () { handleNotificationAction(ev, 'acknowledge'); }));
    actions.appendChild(notifButton('Dismiss', 'btn-ghost', function () { handleNotificationAction(ev, 'dismiss'); }));
  }
  card.appendChild(actions);

  if (docId) {
    card.classList.add('clickable');
    card.tabIndex = 0;
    card.addEventListener('click', function () { openNotificationTarget(ev); });
    card.addEventListener('keydown', function (event) {
      if (event.target === card && (event.key === 'Enter' || event.key === ' ')) {
        event.preventDefault();
        openNotificationTarget(ev);
      }
    });
  }
  return card;
}

// Everything a card shows but its relative times: the tab (its actions), whether it is in
// the review's focus, the event, its rank and the names the page knows for it. The times
// move on in place (refreshNotifTimes), so a card with the focus stays the same node.
function notifCardKey(row) {
  var ev = row.ev;
  var focused = !!(ev.event_id && NOTIF_REVIEW.focusIds.has(String(ev.event_id)));
  return listSignature([NOTIF_STATE.tab, focused, row.rank, ev, notifCardTitle(ev), notifDocId(ev) || '']);
}

function openSetupFromNotifications() {
  openSetupUtility({ auto: false, seedFromRoots: true });
}

function renderNotifEmptyState(box, anyEvents) {
  var card = makeEl('div', 'empty-state notif-empty');
  var actions = makeEl('div', 'card-actions');
  if (anyEvents) {
    card.appendChild(makeEl('p', 'empty-title', 'No notifications match these filters.'));
    card.appendChild(makeEl('p', 'muted', 'Try broadening the filters or sorting by newest.'));
    actions.appendChild(notifButton('Clear Filters', 'btn-outline', clearNotifFilters));
  } else {
    card.appendChild(makeEl('p', 'empty-title', 'No notifications yet.'));
    card.appendChild(makeEl('p', 'muted', 'Run a sync and Velmora will surface only meaningful updates that need your attention.'));
    actions.appendChild(notifButton('Open Velmora Setup', 'btn-primary', openSetupFromNotifications));
    actions.appendChild(notifButton('Run Sync', 'btn-outline', function () {
      var sync = byId('syncOnce');
      if (sync) sync.click();
    }));
  }
  card.appendChild(actions);
  // The poll draws the empty state every turn: the same card stays as it is.
  if (!showsSameNodes(box, [card])) {
    box.textContent = '';
    box.appendChild(card);
  }
  writeHidden(box, false);
}

var NOTIF_DEMO_CARDS = [
  ['potential_conflict', 18 * 60000, 'A teammate changed the same section you modified yesterday.'],
  ['relevant_update', 2 * 3600000, 'A related document introduced new requirements that affect this file.'],
  ['quiet_validation', 7 * 3600000, 'Your latest edits align with teammate comments and no conflicts were found.']
];

function renderNotifDemo(list) {
  setText('notif-count', 'Demo preview');
  NOTIF_DEMO_CARDS.forEach(function (row) {
    var card = makeEl('div', 'notif-card demo');
    var head = makeEl('div', 'notif-head');
    head.appendChild(makeEl('div', 'notif-title', notifIntentLabel(row[0]) + ' (demo)'));
    head.appendChild(notifTimePills(Date.now() - row[1], 'sample'));
    card.appendChild(head);
    card.appendChild(makeEl('p', 'notif-rationale', row[2]));
    var actions = makeEl('div', 'notif-actions');
    actions.appendChild(notifButton('Open Velmora Setup', 'btn-primary', openSetupFromNotifications));
    card.appendChild(actions);
    list.appendChild(card);
  });
}

function renderNotifications() {
  expireNotifFocus();
  var events = Array.isArray(NOTIF_STATE.events) ? NOTIF_STATE.events : [];
  updateNotificationBadges(events);
  var list = byId('notifications-list');
  var empty = byId('notifications-empty');
  if (!list) return;
  var rows = sortNotifEvents(notifEventsForView(events, NOTIF_STATE), NOTIF_STATE.sort);
  setText('notif-count', rows.length + (rows.length === 1 ? ' item' : ' items'));
  if (!rows.length) {
    forgetListDraw(list);
    if (NOTIF_STATE.tab !== 'history' && shouldShowDemoModePrompt() === true) {
      writeHidden(empty, true);
      renderNotifDemo(list);
    } else if (empty) {
      renderNotifEmptyState(empty, events.some(function (ev) { return ev && !isNotifDrop(ev); }));
    }
    renderOnboardingUI();
    return;
  }
  writeHidden(empty, true);
  // Of a long list only the cards near the view are in the page; a poll that brought the
  // same events leaves those cards as they are (each drawn card is compared, not the list).
  drawListWindow(list, rows, function (row) { return notifCard(row.ev, row.rank); }, { rowKey: notifCardKey, estimate: 140 });
  refreshNotifTimes(list);
  renderOnboardingUI();
}

// ---- Filters ------------------------------------------------------------------------------

function clearNotifFilters() {
  NOTIF_STATE.intent = 'all';
  NOTIF_STATE.sort = 'rank';
  var intent = byId('notif-intent-filter');
  if (intent) intent.value = 'all';
  var sort = byId('notif-sort');
  if (sort) sort.value = 'rank';
  renderNotifications();
}

// ---- Actions ------------------------------------------------------------------------------

var NOTIF_ACTIONS = {
  acknowledge: { command: 'acknowledge_notification_event', done: 'Acknowledged' },
  dismiss: { command: 'dismiss_notification_event', done: 'Dismissed' }
};

// The first acknowledge, dismiss or share is an onboarding milestone.
function markFirstTriage(action, eventId) {
  markOnboardingTimestamp('first_triage_completed_at', 'onboarding_first_triage_completed',
    { action: action, event_id: eventId });
  renderOnboardingUI();
}

// Acknowledges or dismisses one event. The local copy changes at once (a dismiss also
// counts as acknowledged); the next poll brings the service's own values.
function handleNotificationAction(ev, action) {
  var spec = NOTIF_ACTIONS[action];
  if (!spec || !ev || !ev.event_id) return Promise.resolve(false);
  var id = String(ev.event_id);
  return invoke(spec.command, { event_id: id, eventId: id }).then(function () {
    toast(spec.done, 'ok');
    metricUsage('notif_' + action, { event_id: id, intent: ev.intent || 'unknown', delivery_action: ev.delivery_action || 'digest' });
    var now = nowIso();
    var copies = NOTIF_STATE.events.filter(function (item) { return item && item.event_id != null && String(item.event_id) === id; });
    if (copies.indexOf(ev) === -1) copies.push(ev);
    copies.forEach(function (item) {
      if (action === 'dismiss') {
        item.dismissed_at = now;
        if (!item.acknowledged_at) item.acknowledged_at = now;
      } else {
        item.acknowledged_at = now;
      }
    });
    rebuildNotifIndex();
    renderNotifications();
    refreshFeedbackView();
    markFirstTriage(action, id);
    return true;
  }, function (err) {
    var text = errorText(err);
    toast('Notification update failed', 'error');
    log('[notif-' + action + '] ' + text);
    metricIssue('notif_' + action + '_failed', { error: text, event_id: id });
    return false;
  });
}

function shareNotificationEvent(ev) {
  if (!ev || !ev.event_id) return Promise.resolve(false);
  var id = String(ev.event_id);
  var answer = window.prompt('Add a short note for the group (optional):', '');
  if (answer === null || answer === undefined) return Promise.resolve(false);
  var note = String(answer).trim();
  return invoke('share_notification_event', { event_id: id, eventId: id, note: note || null }).then(function () {
    toast('Shared with group', 'ok');
    markFirstTriage('share', id);
    metricUsage('notif_share', { event_id: id, has_note: !!note });
    return true;
  }, function (err) {
    var text = errorText(err);
    toast('Share failed', 'error');
    log('[notif-share] ' + text);
    metricIssue('notif_share_failed', { error: text, event_id: id });
    return false;
  });
}

// Opens the event's document in the Main tab, the passage highlighted for 10 s when the
// event names one: the tracked file when it is under the active root, else the service's
// document.
function openNotificationTarget(ev) {
  var docId = notifDocId(ev);
  if (!docId) {
    toast('No document linked to this notification.', 'error');
    return Promise.resolve(false);
  }
  var chunkId = notifChunkId(ev) || null;
  if (chunkId) setNotificationHighlight(docId, chunkId, NOTIF_HIGHLIGHT_MS);
  enforceCompactNav();
  selectTab('tab-main');
  var rel = findRelPathByDocId(docId);
  var opened = rel ? showFeedbackForFile(rel, chunkId) : showFeedbackForDocId(docId, chunkId);
  return Promise.resolve(opened).then(function () { return true; });
}

// ---- Wiring -------------------------------------------------------------------------------

onStartWiring(function () {
  NOTIF_TABS.forEach(function (name) {
    var button = byId('notif-tab-' + name);
    if (button) button.addEventListener('click', function () { setNotifTab(name); });
  });
  var refresh = byId('notif-refresh');
  if (refresh) refresh.addEventListener('click', function () { refreshNotifications(); });
  var intent = byId('notif-intent-filter');
  if (intent) {
    intent.addEventListener('change', function () {
      NOTIF_STATE.intent = intent.value || 'all';
      renderNotifications();
    });
  }
  var sort = byId('notif-sort');
  if (sort) {
    sort.addEventListener('change', function () {
      NOTIF_STATE.sort = NOTIF_SORTS.indexOf(sort.value) === -1 ? 'rank' : sort.value;
      renderNotifications();
    });
  }
  renderNotificationReviewMeta();
});

// A full data reset returns the view and the review record to their start values; the
// settings load that follows starts the poll again.
onDataReset(function () {
  stopNotificationsPoll();
  NOTIF_SESSION += 1;
  clearPendingNotificationBundle();
  hideNotificationSummaryModal();
  NOTIF_STATE = notifViewStartState();
  NOTIF_INDEX = { byChunk: new Map(), byDoc: new Map() };
  NOTIF_REVIEW = notifReviewStartState(null);
  markNotifTabButtons('priority');
  clearNotifFilters();
  renderNotificationReviewMeta();
});
