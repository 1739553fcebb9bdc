// Shared helpers of the notification data: text clamping, the page's time formats, the
// document-title cache and the notification index (best unread event per passage and per
// document), which the feedback list, the file browser and the notifications view read.

var DOC_TITLE_CACHE = {};
var DOC_TITLE_FETCHING = new Set();
var NOTIF_INDEX = { byChunk: new Map(), byDoc: new Map() };

function clampText(value, maxLen) {
  var text = value == null ? '' : String(value).trim();
  if (!text) return '';
  if (text.length <= maxLen) return text;
  return text.slice(0, Math.max(1, maxLen - 3)) + '...';
}

function parseWhen(value) {
  if (value == null || value === '') return null;
  var t = typeof value === 'number' ? value : Date.parse(String(value));
  if (typeof t !== 'number' || !isFinite(t)) return null;
  return t;
}

var NOTIF_ABSOLUTE_TIME = {
  year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric',
  minute: '2-digit', second: '2-digit', timeZoneName: 'short'
};

function formatAbsoluteWhen(value) {
  if (value == null || value === '') return '';
  var t = parseWhen(value);
  if (t == null) return String(value);
  try {
    return formatLocaleDateTime(t, NOTIF_ABSOLUTE_TIME);
  } catch (_) {
    return '';
  }
}

function formatRelativeWhen(value) {
  var t = parseWhen(value);
  if (t == null) return '';
  var diff = t - Date.now();
  var d = Math.abs(diff);
  var past = diff <= 0;
  var unit = function (n, suffix) { return past ? n + suffix + ' ago' : 'in ' + n + suffix; };
  if (d < 60000) return past ? 'just now' : 'in under a minute';
  if (d < 3600000) return unit(Math.round(d / 60000), 'm');
  if (d < 86400000) return unit(Math.round(d / 3600000), 'h');
  return unit(Math.round(d / 86400000), 'd');
}

function formatWhen(value) {
  var abs = formatAbsoluteWhen(value);
  var rel = formatRelativeWhen(value);
  if (abs && rel) return abs + ' (' + rel + ')';
  return abs || rel;
}

// ---- Ranking and the index ----------------------------------------------------------------

function notifBucketScore(value) {
  // The service sends its buckets in upper case: those need no upper-cased copy (a long
  // list asks this four times per event).
  if (value === 'HIGH') return 2;
  if (value === 'MEDIUM') return 1;
  if (value === 'LOW') return 0;
  var v = value == null ? '' : String(value).toUpperCase();
  if (v === 'HIGH') return 2;
  if (v === 'MEDIUM') return 1;
  return 0;
}

function computeNotifRank(ev) {
  if (!ev) return 0;
  var base = 35 * notifBucketScore(ev.severity) + 30 * notifBucketScore(ev.certainty) +
    20 * notifBucketScore(ev.relevance) + 15 * notifBucketScore(ev.novelty);
  var created = parseWhen(ev.created_at);
  var bonus = 0;
  if (created != null) {
    // Fresh events earn up to 20 points, fading to 0 over a week. A date in the future
    // earns no more than a brand-new event, so a bogus date cannot top every sort.
    var ageHours = (Date.now() - created) / 3600000;
    bonus = Math.round(20 * Math.min(1, Math.max(0, 1 - ageHours / 168)));
  }
  return base + bonus;
}

function notifIntensity(ev) {
  if (!ev) return 'low';
  var top = Math.max(notifBucketScore(ev.severity), notifBucketScore(ev.certainty),
    notifBucketScore(ev.relevance), notifBucketScore(ev.novelty));
  return top === 2 ? 'high' : top === 1 ? 'medium' : 'low';
}

var NOTIF_INTENTS = {
  potential_conflict: ['Potential conflict', 'intent-conflict'],
  relevant_update: ['Relevant update', 'intent-update'],
  hidden_overlap: ['Hidden overlap', 'intent-overlap'],
  quiet_validation: ['Quiet validation', 'intent-validation']
};

function notifIntentLabel(intent) {
  var key = intent == null ? '' : String(intent);
  if (!key) return 'Update';
  return NOTIF_INTENTS[key] ? NOTIF_INTENTS[key][0] : key;
}

function notifIntentClass(intent) {
  var key = intent == null ? '' : String(intent);
  return NOTIF_INTENTS[key] ? NOTIF_INTENTS[key][1] : '';
}

function firstPresent(obj, keys) {
  if (!obj) return '';
  for (var i = 0; i < keys.length; i += 1) {
    var v = obj[keys[i]];
    if (v != null && v !== '') return String(v);
  }
  return '';
}

function notifDocId(ev) { return firstPresent(ev, ['target_doc_id', 'targetDocId', 'document_id', 'documentId']); }
function notifChunkId(ev) { return firstPresent(ev, ['target_chunk_id', 'targetChunkId', 'chunk_id', 'chunkId']); }

function isNotifRead(ev) {
  return !!(ev && ((ev.acknowledged_at != null && ev.acknowledged_at !== '') ||
    (ev.dismissed_at != null && ev.dismissed_at !== '')));
}

function isUnreadNotificationEvent(ev) {
  if (!ev || !ev.event_id) return false;
  if (String(ev.delivery_action || '').toLowerCase() === 'drop') return false;
  return !isNotifRead(ev);
}

// Rebuilds both maps from the given events (else the notifications view's last list). An
// entry is replaced only by a strictly higher rank, so the first of equal ranks stays.
function rebuildNotifIndex(events) {
  var list = events;
  if (!Array.isArray(list)) {
    list = NOTIF_STATE && Array.isArray(NOTIF_STATE.events) ? NOTIF_STATE.events : [];
  }
  var byChunk = new Map();
  var byDoc = new Map();
  for (var i = 0; i < list.length; i++) {
    var ev = list[i];
    if (!ev || typeof ev !== 'object' || isNotifRead(ev)) continue;
    var rank = computeNotifRank(ev);
    var chunk = notifChunkId(ev);
    var doc = notifDocId(ev);
    var atChunk = chunk ? byChunk.get(chunk) : null;
    var atDoc = doc ? byDoc.get(doc) : null;
    var takesChunk = !!chunk && (!atChunk || rank > atChunk.rank);
    var takesDoc = !!doc && (!atDoc || rank > atDoc.rank);
    // An entry is made only for an event that takes a place (most of a long list does not).
    if (!takesChunk && !takesDoc) continue;
    var entry = { event: ev, rank: rank };
    if (takesChunk) byChunk.set(chunk, entry);
    if (takesDoc) byDoc.set(doc, entry);
  }
  NOTIF_INDEX = { byChunk: byChunk, byDoc: byDoc };
  return NOTIF_INDEX;
}

function getNotifEntryForChunk(chunkId) {
  if (!chunkId) return null;
  return NOTIF_INDEX.byChunk.get(String(chunkId)) || null;
}

function getNotifScoreForDoc(docId) {
  if (!docId) return 0;
  var entry = NOTIF_INDEX.byDoc.get(String(docId));
  return entry ? entry.rank : 0;
}

// ---- Group and document names of an event ---------------------------------------------

// The group's name as the event gives it; else the group folder's name from the local
// state's group map (the group id in brackets left out); else the group id itself.
function getGroupNameForEvent(ev) {
  var name = firstPresent(ev, ['group_name', 'groupName']);
  if (name) return name;
  var groupId = firstPresent(ev, ['group_id', 'groupId']);
  if (!groupId) return '';
  var groups = STATE && STATE.groups && typeof STATE.groups === 'object' ? STATE.groups : {};
  var entry = Object.prototype.hasOwnProperty.call(groups, groupId) ? groups[groupId] : null;
  var path = Array.isArray(entry) ? entry[0] : entry;
  if (typeof path !== 'string' || !path) return groupId;
  var parts = path.split(/[\\/]/).filter(function (part) { return part !== ''; });
  var folder = parts.length ? stripGroupIdText(parts[parts.length - 1]) : '';
  return folder || groupId;
}

// The title of the event's document: the event's own title, else the cached one, else the
// tracked file's name as a first guess; while no title is cached the service is asked once
// at a time per document, and the list is drawn again when a better title arrives.
function getDocTitleForEvent(ev) {
  var docId = notifDocId(ev);
  if (!docId) return '';
  var own = clampText(firstPresent(ev, ['target_doc_title', 'targetDocTitle', 'document_title', 'documentTitle']), 80);
  if (own) {
    DOC_TITLE_CACHE[docId] = own;
    return own;
  }
  if (DOC_TITLE_CACHE[docId]) return DOC_TITLE_CACHE[docId];
  var rel = findRelPathByDocId(docId);
  if (rel) {
    var fileName = clampText(String(rel).split('/').pop(), 80);
    if (fileName) DOC_TITLE_CACHE[docId] = fileName;
  }
  if (!DOC_TITLE_FETCHING.has(docId)) fetchDocTitle(docId);
  return DOC_TITLE_CACHE[docId] || 'Doc ' + docId.slice(0, 8);
}

function fetchDocTitle(docId) {
  DOC_TITLE_FETCHING.add(docId);
  return invoke('get_document_meta', { docId: docId, doc_id: docId }).then(function (meta) {
    DOC_TITLE_FETCHING.delete(docId);
    var title = clampText(firstPresent(meta && typeof meta === 'object' ? meta : null, ['title', 'document_title', 'documentTitle']), 80);
    if (title && title !== DOC_TITLE_CACHE[docId]) {
      DOC_TITLE_CACHE[docId] = title;
      renderNotifications();
    }
  }, function (err) {
    DOC_TITLE_FETCHING.delete(docId);
    log('[notif-doc-title] ' + errorText(err));
  });
}
