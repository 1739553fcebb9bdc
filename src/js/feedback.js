// Feedback pane: the list of the open document's feedback with its filters, cards and
// references, the passage-highlighting cascade in the preview, and the poll that keeps the
// feedback of every tracked document cached. The poll runs only while signed in, never
// twice at once, and starts again at sign-in and at each settings load.

var FEEDBACK_CACHE = {};
var FEEDBACK_VIEW = { sort: 'newest', notif: 'all', intent: 'all' };
var NOTIF_HIGHLIGHT_MS = 10000;
var NOTIF_HIGHLIGHT = { docId: null, chunkId: null, until: 0, timer: null };
var FEEDBACK_DETAILS_STATE = {};
var PREVIEW_STATE = { container: null, text: '', locked: false };
var PREVIEW_INDEX_CACHE = { raw: null, normalized: '' };
// Counts every change of the preview's text nodes (chunks drawn or let go, marks made or
// removed), so that one linear text map serves all the tries of a highlight.
var PREVIEW_DOM_VERSION = 0;
var LINEAR_MAP_MEMO = { container: null, version: -1, map: null };
var HIGHLIGHT_BLOCK_TAGS = ['P', 'DIV', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'BLOCKQUOTE'];
var DEBUG_HIGHLIGHT = readDebugHighlight();
var HOVER_LOG_TS = 0;
var FEEDBACK_POLL_TIMER = null;
// The feedback poll under way (null: none): when it last heard an answer, or began. A run
// that has heard nothing for PAGE_POLL_STALE_MS (one answer that never comes) no longer
// holds later runs back, as with the page's other polls; a run that goes on hearing its
// answers does, however long the list of tracked files it goes through (a hundred
// thousand files take minutes, and runs started beside it would pile up).
var FEEDBACK_POLL_RUN = null;
var FOCUSED_FEEDBACK_CARD = null;

function readDebugHighlight() {
  try {
    var v = window.localStorage.getItem('debugHighlight');
    return v == null || v === '1';
  } catch (_) {
    return true;
  }
}

function fbEl(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

function fbTime(item) {
  var t = item && item.timestamp != null ? Date.parse(String(item.timestamp)) : NaN;
  if (typeof item.timestamp === 'number') t = item.timestamp;
  return isFinite(t) ? t : -Infinity;
}

function getLatestFeedbackTs(docId) {
  var items = FEEDBACK_CACHE[docId];
  if (!Array.isArray(items)) return 0;
  var best = 0;
  items.forEach(function (it) { var t = fbTime(it || {}); if (t > best) best = t; });
  return best;
}

// ---- Text helpers -------------------------------------------------------------------------

// A word character is a letter, a decimal digit or "_" of any script (WORD_CHARS, the
// documents feature's), so passages in Cyrillic, Greek or with accents are searched whole.
var NOT_WORD_OR_SPACE = new RegExp('[^' + WORD_CHARS + '\\s]', 'gu');

function normalizeForSearch(text) {
  return String(text == null ? '' : text).toLowerCase()
    .replace(/\s+/g, ' ')
    .replace(NOT_WORD_OR_SPACE, ' ')
    .replace(/ +/g, ' ')
    .trim();
}

function stripMarkdown(text) {
  return String(text == null ? '' : text)
    .replace(/```([\s\S]*?)```/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/!\[[^\]]*\]\([^)]*\)/g, ' ')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/(^|\s)[*_~>#-]{1,3}(?=\s)/g, '$1')
    .replace(/[>*_~#]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

function collapseWs(text) { return String(text).replace(/\s+/g, ' ').trim(); }

function buildMatchPattern(needle, loose) {
  var parts = String(needle).trim().split(/\s+/).map(escapeRegExpText);
  return new RegExp(parts.join(loose ? '[^' + WORD_CHARS + ']+' : '\\s+'), 'iu');
}

function blockOf(node) {
  var el = node.parentNode;
  while (el && el.nodeType === 1) {
    if (HIGHLIGHT_BLOCK_TAGS.indexOf(el.tagName) >= 0) return el;
    el = el.parentNode;
  }
  return node.parentNode;
}

function buildLinearTextMap(container) {
  var walker = document.createTreeWalker(container, 4);
  var nodes = [];
  var text = '';
  var lastBlock = null;
  var endsWithSpace = false;
  var node;
  while ((node = walker.nextNode())) {
    var value = node.nodeValue;
    if (!value) continue;
    var block = blockOf(node);
    // The text's last character is remembered: reading it back from the growing text would
    // cost time proportional to the whole text at every node.
    if (lastBlock && block !== lastBlock && !endsWithSpace && !/^\s/.test(value)) text += ' ';
    nodes.push({ node: node, start: text.length });
    text += value;
    endsWithSpace = /\s/.test(value.charAt(value.length - 1));
    lastBlock = block;
  }
  return { text: text, nodes: nodes };
}

// The preview's text only changes with a new preview (setPreviewState empties the cache);
// marks and outlines keep it, so it is computed once per preview.
function previewSearchText() {
  if (PREVIEW_INDEX_CACHE.raw === null) {
    // A long preview is only partly drawn: its text comes from the source's blocks.
    if (longPreviewActive()) {
      var index = longPreviewSearchText();
      PREVIEW_INDEX_CACHE = { get raw() { return index.raw; }, normalized: index.text };
      return PREVIEW_INDEX_CACHE.normalized;
    }
    var raw = PREVIEW_STATE.container ? buildLinearTextMap(PREVIEW_STATE.container).text : PREVIEW_STATE.text || '';
    PREVIEW_INDEX_CACHE = { raw: raw, normalized: normalizeForSearch(raw) };
  }
  return PREVIEW_INDEX_CACHE.normalized;
}

function getPassageIndex(passage) {
  var needle = normalizeForSearch(passage).slice(0, 200);
  // A long preview still being indexed has no positions yet: the list is drawn again, in
  // passage order, once it has.
  if (longPreviewActive()) {
    if (!longPreviewReady()) { LONG_PREVIEW.sortStale = true; return Infinity; }
    var pos = longIndexFind(LONG_PREVIEW.index, needle);
    return pos < 0 ? Infinity : pos;
  }
  var hay = previewSearchText();
  if (!needle || !hay) return Infinity;
  var at = hay.indexOf(needle);
  return at < 0 ? Infinity : at;
}

// ---- Marks --------------------------------------------------------------------------------

function wrapRange(textNode, from, to) {
  var node = textNode;
  if (from > 0) node = node.splitText(from);
  if (to - from < node.nodeValue.length) node.splitText(to - from);
  var mark = document.createElement('mark');
  mark.className = 'passage-highlight';
  node.parentNode.replaceChild(mark, node);
  mark.appendChild(node);
  PREVIEW_DOM_VERSION += 1;
  return mark;
}

function scrollToCentre(el) {
  if (!el || !el.scrollIntoView) return;
  if (longPreviewActive()) glideLongPreviewTo(el);
  else el.scrollIntoView({ behavior: 'smooth', block: 'center' });
}

function scrollMark(mark, scroll) {
  if (scroll) scrollToCentre(mark);
}

// The linear text map of the container as it is now, built again only after a change.
function linearTextMapNow(container) {
  var memo = LINEAR_MAP_MEMO;
  if (memo.container !== container || memo.version !== PREVIEW_DOM_VERSION || !container.isConnected) {
    LINEAR_MAP_MEMO = memo = { container: container, version: PREVIEW_DOM_VERSION, map: buildLinearTextMap(container) };
  }
  return memo.map;
}

function highlightAcrossNodes(container, pattern, scroll) {
  var map = linearTextMapNow(container);
  var m = pattern.exec(map.text);
  if (!m || !m[0]) return false;
  var start = m.index;
  var end = start + m[0].length;
  var marks = [];
  map.nodes.forEach(function (entry) {
    var len = entry.node.nodeValue.length;
    var from = Math.max(start, entry.start) - entry.start;
    var to = Math.min(end, entry.start + len) - entry.start;
    if (to > from) marks.push([entry.node, from, to]);
  });
  var made = marks.map(function (m2) { return wrapRange(m2[0], m2[1], m2[2]); });
  if (made.length) scrollMark(made[0], scroll);
  return made.length > 0;
}

function highlightInNodes(container, pattern, scroll) {
  var walker = document.createTreeWalker(container, 4);
  var node;
  while ((node = walker.nextNode())) {
    var m = pattern.exec(node.nodeValue || '');
    if (m && m[0]) {
      scrollMark(wrapRange(node, m.index, m.index + m[0].length), scroll);
      return true;
    }
  }
  return false;
}

function highlightInContainer(container, needle, scroll) {
  if (!container || !String(needle || '').trim()) return false;
  var strict = buildMatchPattern(needle, false);
  var loose = buildMatchPattern(needle, true);
  return highlightAcrossNodes(container, strict, scroll) || highlightAcrossNodes(container, loose, scroll) ||
    highlightInNodes(container, strict, scroll) || highlightInNodes(container, loose, scroll);
}

function clearPreviewHighlights() {
  var box = PREVIEW_STATE.container;
  dropLongHighlight();
  if (!box) return;
  var marks = box.querySelectorAll('mark.passage-highlight');
  marks.forEach(function (mark) {
    mark.parentNode.replaceChild(document.createTextNode(mark.textContent), mark);
  });
  box.querySelectorAll('.preview-outline').forEach(function (el) { el.classList.remove('preview-outline'); });
  box.classList.remove('preview-outline');
  if (marks.length) {
    box.normalize();
    PREVIEW_DOM_VERSION += 1;
  }
}

// ---- Candidates and anchors ---------------------------------------------------------------

function buildHighlightCandidates(text) {
  var raw = String(text == null ? '' : text);
  var cleaned = collapseWs(raw);
  if (!cleaned) return [];
  var out = [cleaned];
  var blocks = raw.split(/\n{2,}/).map(function (b) { return b.trim(); }).filter(Boolean)
    .sort(function (a, b) { return b.length - a.length; }).slice(0, 2);
  blocks.forEach(function (b) {
    var c = collapseWs(b);
    if (c !== cleaned) out.push(c);
    var s = stripMarkdown(b);
    if (s) out.push(s);
  });
  var words = cleaned.split(' ');
  if (words.length > 18) out.push(words.slice(0, 18).join(' '));
  if (words.length > 6) out.push(words.slice(0, 6).join(' '));
  if (words.length > 10) out.push(words.slice(0, 10).join(' '));
  if (cleaned.length > 160) out.push(cleaned.slice(0, 160));
  var bare = collapseWs(cleaned.replace(NOT_WORD_OR_SPACE, ''));
  if (bare && bare !== cleaned) out.push(bare);
  var stripped = stripMarkdown(raw);
  if (stripped && stripped !== cleaned) out.push(stripped);
  var tokens = (stripped || cleaned).split(' ').filter(Boolean);
  var n = tokens.length;
  var windows = [];
  if (n >= 12) {
    var mid = Math.max(0, Math.floor(n / 2) - 6);
    windows.push(tokens.slice(0, 12), tokens.slice(mid, mid + 12), tokens.slice(n - 12));
  } else if (n >= 8) {
    windows.push(tokens.slice(0, 8), tokens.slice(n - 8));
  } else if (n >= 6) {
    windows.push(tokens.slice(0, 6));
  }
  windows.forEach(function (w) { if (w.length >= 5) out.push(w.join(' ')); });
  var seen = new Set();
  return out.filter(function (c) {
    if (!c || seen.has(c)) return false;
    seen.add(c);
    return true;
  });
}

function orderHighlightCandidates(list) {
  var pos = new Map(list.map(function (c) { return [c, getPassageIndex(c)]; }));
  return list.slice().sort(function (a, b) {
    if (b.length !== a.length) return b.length - a.length;
    return pos.get(a) - pos.get(b);
  });
}

function buildAnchorSegments(text) {
  var tokens = collapseWs(stripMarkdown(text)).split(' ').filter(Boolean);
  var n = tokens.length;
  if (n < 6) return [];
  var out = [];
  [Math.min(14, n), Math.min(10, n), Math.min(8, n)].forEach(function (L) {
    out.push(tokens.slice(0, L).join(' '));
    if (n > 2 * L) {
      var at = Math.max(0, Math.floor(n / 2) - Math.floor(L / 2));
      out.push(tokens.slice(at, at + L).join(' '));
    }
    out.push(tokens.slice(n - L).join(' '));
  });
  return out.filter(function (s, i) { return out.indexOf(s) === i; });
}

function scoreOverlap(needle, blockText) {
  var words = [];
  needle.split(' ').forEach(function (w) { if (w.length > 3 && words.indexOf(w) < 0) words.push(w); });
  words = words.slice(0, 16);
  if (!words.length) return 0;
  var hits = words.filter(function (w) { return blockText.indexOf(w) >= 0; }).length;
  return hits / words.length;
}

function findBestPreviewBlock(container, passage) {
  var needle = normalizeForSearch(stripMarkdown(passage));
  if (!needle || !container) return null;
  if (longPreviewActive() && LONG_PREVIEW.kind === 'md' && container === PREVIEW_STATE.container) return longPreviewBestBlock(needle);
  var blocks = container.querySelectorAll('p, li, pre, blockquote, h1, h2, h3, h4, h5, h6');
  if (!blocks.length) return container;
  var best = null;
  var bestScore = 0;
  blocks.forEach(function (block) {
    var text = normalizeForSearch(block.textContent);
    if (!text) return;
    var score = scoreOverlap(needle, text);
    if (score > bestScore) { best = block; bestScore = score; }
  });
  return bestScore > 0 ? best : null;
}

// The windows of the passage's words the anchor retry looks for, in the order it tries them.
function anchorWindows(passage) {
  var tokens = normalizeForSearch(stripMarkdown(passage)).split(' ').filter(Boolean);
  var n = tokens.length;
  var out = [];
  if (n < 5) return out;
  for (var len = Math.min(12, n); len >= 5; len -= 1) {
    var step = len >= 10 ? 4 : 2;
    for (var at = 0; at <= n - len; at += step) out.push(tokens.slice(at, at + len).join(' '));
  }
  return out;
}

function findAnchorInPreview(passage) {
  var windows = anchorWindows(passage);
  if (!windows.length) return null;
  var hay = previewSearchText();
  for (var i = 0; i < windows.length; i += 1) if (hay.indexOf(windows[i]) >= 0) return windows[i];
  return null;
}

// ---- The cascade --------------------------------------------------------------------------

function highlightPassage(passage, options) {
  var opts = options || {};
  var box = PREVIEW_STATE.container;
  var wantLog = DEBUG_HIGHLIGHT && opts.log;
  var source = opts.source || 'click';
  if (wantLog && source === 'hover') {
    var now = Date.now();
    if (now - HOVER_LOG_TS < 2000) wantLog = false;
    else HOVER_LOG_TS = now;
  }
  var dbg = function (line) { if (wantLog) log('[highlight] ' + line); };
  if (!box) { dbg('no preview container'); return false; }
  if (longPreviewActive() && !longPreviewReady()) return highlightDrawnFirst(passage, opts, dbg);
  var candidates = orderHighlightCandidates(buildHighlightCandidates(passage));
  if (!candidates.length) return false;
  var anchors = buildAnchorSegments(passage);
  clearPreviewHighlights();
  var primary = candidates.filter(function (c) { return c.length >= 40 || c.split(' ').length >= 8; });
  var others = candidates.filter(function (c) { return primary.indexOf(c) < 0; });
  var text = String(passage || '');
  dbg('attempt (' + source + '): snippet=' + text.slice(0, 120) + ' len=' + text.length +
    ' candidates=' + candidates.length + ' preview_len=' + (previewSearchText(), PREVIEW_INDEX_CACHE.raw.length));
  var scroll = !!opts.scroll;
  var done = function (line) { if (opts.lock) PREVIEW_STATE.locked = true; dbg(line); return true; };
  var tryList = function (container, list) {
    return list.some(function (c) { return highlightInContainer(container, c, scroll); });
  };
  revealPreviewText(primary.concat(others, anchors));
  if (tryList(box, primary) || tryList(box, others)) return done('match found');
  if (tryList(box, anchors)) return done('anchor segment match found');
  var block = findBestPreviewBlock(box, passage);
  if (block && block !== box && (tryList(block, primary) || tryList(block, candidates))) return done('match found in block');
  var finish = function (anchor) {
    if (anchor) {
      dbg('anchor retry: ' + anchor.slice(0, 120));
      revealPreviewText([anchor]);
      if (highlightInContainer(box, anchor, scroll)) return done('anchor match found');
    }
    if (block) {
      block.classList.add('preview-outline');
      if (scroll) scrollToCentre(block);
      return done('outline match found');
    }
    dbg('no match found');
    return false;
  };
  // In a long preview every window of the anchor retry is a search of the whole source: the
  // retry runs a few of them per task, after this one, and then marks or outlines.
  var windows = anchorWindows(passage);
  if (windows.length && longPreviewActive()) {
    retryLongAnchor(windows, opts, function (anchor) {
      // The best block's chunk may have been let go meanwhile: it is found (and drawn) again.
      if (block && !block.isConnected) block = findBestPreviewBlock(box, passage);
      finish(anchor);
    });
    return false;
  }
  return finish(findAnchorInPreview(passage));
}

// A long preview whose source is still being indexed: the candidates are tried in what is
// drawn (the first screen, the part the user is at), longest first; when none is there, the
// whole cascade runs once the index is complete.
function highlightDrawnFirst(passage, opts, dbg) {
  var candidates = buildHighlightCandidates(passage);
  if (!candidates.length) return false;
  candidates.sort(function (a, b) { return b.length - a.length; });
  clearPreviewHighlights();
  var scroll = !!opts.scroll;
  var box = PREVIEW_STATE.container;
  if (candidates.some(function (c) { return highlightInContainer(box, c, scroll); })) {
    if (opts.lock) PREVIEW_STATE.locked = true;
    dbg('match found');
    return true;
  }
  deferLongHighlight(passage, opts);
  return false;
}

function setPreviewState(container, text) {
  clearPreviewHighlights();
  PREVIEW_STATE = { container: container || null, text: text == null ? '' : String(text), locked: false };
  PREVIEW_INDEX_CACHE = { raw: null, normalized: '' };
  clearPreviewHighlights();
  focusFeedbackCard(null);
}

function focusFeedbackCard(card) {
  if (FOCUSED_FEEDBACK_CARD && FOCUSED_FEEDBACK_CARD !== card) FOCUSED_FEEDBACK_CARD.classList.remove('focused');
  FOCUSED_FEEDBACK_CARD = card || null;
  if (card) card.classList.add('focused');
}

function releasePreviewHighlight() {
  PREVIEW_STATE.locked = false;
  focusFeedbackCard(null);
  clearPreviewHighlights();
}

// ---- Notification highlight ---------------------------------------------------------------

function setNotificationHighlight(docId, chunkId, durationMs) {
  if (!docId || !chunkId) return;
  var ms = durationMs == null ? NOTIF_HIGHLIGHT_MS : durationMs;
  if (NOTIF_HIGHLIGHT.timer) clearTimeout(NOTIF_HIGHLIGHT.timer);
  NOTIF_HIGHLIGHT.docId = docId;
  NOTIF_HIGHLIGHT.chunkId = chunkId;
  NOTIF_HIGHLIGHT.until = Date.now() + ms;
  NOTIF_HIGHLIGHT.timer = setTimeout(function () {
    NOTIF_HIGHLIGHT = { docId: null, chunkId: null, until: 0, timer: null };
    refreshFeedbackView();
  }, ms);
}

function refreshFeedbackView() {
  if (!currentDocId || !Array.isArray(FEEDBACK_CACHE[currentDocId])) return;
  renderFeedbackList(FEEDBACK_CACHE[currentDocId]);
}

// ---- Drawing ------------------------------------------------------------------------------

function feedbackListEl() { return byId('feedback-list'); }

function fbMessage(list, text) {
  list.appendChild(fbEl('div', 'empty-state muted', text));
}

function detailsSection(id, key, title, fill) {
  var det = fbEl('details', 'fb-section');
  det.id = id;
  det.open = FEEDBACK_DETAILS_STATE[key] === true;
  det.appendChild(fbEl('summary', null, title));
  fill(det);
  det.addEventListener('toggle', function () { FEEDBACK_DETAILS_STATE[key] = det.open; });
  return det;
}

function refDocId(ref) {
  return firstText(ref, ['document_id', 'documentId', 'reference_document_id', 'referenceDocumentId']);
}

function referenceCard(ref) {
  var card = fbEl('div', 'ref-card');
  var head = fbEl('div', 'ref-head');
  head.appendChild(fbEl('span', 'pill', firstText(ref, ['type']) || 'ref'));
  head.appendChild(fbEl('span', 'ref-title', firstText(ref, ['title']) || 'Untitled'));
  card.appendChild(head);
  var author = firstText(ref, ['author']);
  if (author) card.appendChild(fbEl('div', 'ref-author muted', author));
  var content = firstText(ref, ['content']).trim();
  if (content) card.appendChild(fbEl('div', 'ref-body', content.length > 240 ? content.slice(0, 240) + '…' : content));
  var docId = refDocId(ref);
  var actions = fbEl('div', 'ref-actions');
  var button = function (label, fn) {
    var b = fbEl('button', 'btn btn-link btn-sm', label);
    b.type = 'button';
    b.addEventListener('click', function (ev) { ev.stopPropagation(); fn(); });
    actions.appendChild(b);
  };
  var localRel = docId ? findRelPathByDocId(docId) : null;
  if (localRel) button('Open locally', function () { showFeedbackForFile(localRel); });
  else if (docId) button('Open in Main', function () { showFeedbackForDocId(docId); });
  if (docId) button('View in Web', function () { openWebLink('workspace', docId, 'open-doc'); });
  if (actions.childNodes.length) card.appendChild(actions);
  return card;
}

function feedbackCard(item, entry, marked) {
  var card = fbEl('div', 'feedback-card');
  if (marked) card.classList.add('highlight');
  if (entry) card.classList.add('intensity-' + notifIntensity(entry.event));
  var when = item.timestamp != null && isFinite(fbTime(item)) ? formatLocaleDateTime(fbTime(item)) : '';
  card.appendChild(fbEl('div', 'muted small fb-time', when));
  if (entry || marked) {
    var tags = fbEl('div', 'fb-tags');
    if (marked) tags.appendChild(fbEl('span', 'feedback-flag', 'Matches notification'));
    if (entry) {
      var ev = entry.event;
      var cls = notifIntentClass(ev.intent);
      tags.appendChild(fbEl('span', 'notif-tag' + (cls ? ' ' + cls : ''), ev.intent ? String(ev.intent) : 'update'));
      tags.appendChild(fbEl('span', 'notif-tag', 'intensity:' + notifIntensity(ev)));
      if (ev.severity) tags.appendChild(fbEl('span', 'notif-tag', 'sev:' + String(ev.severity).toUpperCase()));
      if (ev.certainty) tags.appendChild(fbEl('span', 'notif-tag', 'cert:' + String(ev.certainty).toUpperCase()));
      tags.appendChild(fbEl('span', 'notif-tag', 'score:' + entry.rank));
    }
    card.appendChild(tags);
  }
  card.appendChild(fbEl('div', 'fb-body', firstText(item, ['feedback'])));
  var fid = firstText(item, ['feedback_id']);
  var passage = firstText(item, ['chunk_content']).trim();
  if (passage) {
    card.appendChild(detailsSection('chunk-' + fid, fid + ':passage', 'Passage', function (det) {
      det.appendChild(fbEl('div', 'fb-passage', passage));
    }));
  }
  var refs = Array.isArray(item.references) ? item.references : [];
  if (refs.length) {
    card.appendChild(detailsSection('refs-' + fid, fid + ':refs', 'References (' + refs.length + ')', function (det) {
      refs.forEach(function (ref) { det.appendChild(referenceCard(ref && typeof ref === 'object' ? ref : {})); });
    }));
  }
  card.addEventListener('mouseenter', function () {
    if (PREVIEW_STATE.locked) { PREVIEW_STATE.locked = false; clearPreviewHighlights(); }
    focusFeedbackCard(card);
    if (passage) highlightPassage(passage, { log: true, source: 'hover' });
  });
  card.addEventListener('mouseleave', function () {
    if (!PREVIEW_STATE.locked) clearPreviewHighlights();
  });
  return card;
}

function renderFeedbackList(items, targetChunkId) {
  var list = feedbackListEl();
  if (!list) return;
  var mark = null;
  if (targetChunkId) {
    mark = String(targetChunkId);
    if (currentDocId) setNotificationHighlight(currentDocId, mark, NOTIF_HIGHLIGHT_MS);
  } else if (NOTIF_HIGHLIGHT.chunkId && NOTIF_HIGHLIGHT.until > Date.now() && NOTIF_HIGHLIGHT.docId === currentDocId) {
    mark = String(NOTIF_HIGHLIGHT.chunkId);
  }
  list.querySelectorAll('details.fb-section').forEach(function (det) {
    var parts = /^(chunk|refs)-(.*)$/.exec(det.id || '');
    if (parts) FEEDBACK_DETAILS_STATE[parts[2] + ':' + (parts[1] === 'chunk' ? 'passage' : 'refs')] = det.open;
  });
  var all = Array.isArray(items) ? items.filter(function (it) { return it && typeof it === 'object'; }) : [];
  var clear = function () {
    forgetListDraw(list);
    focusFeedbackCard(null);
  };
  if (!all.length) { clear(); fbMessage(list, 'No feedback yet.'); return; }
  var rows = all.map(function (item) {
    // The index holds the best event of the passage that is neither acknowledged nor
    // dismissed, "drop" events and events without an id included, as the file list's
    // score reads it.
    var entry = getNotifEntryForChunk(firstText(item, ['chunk_id']));
    return {
      item: item, entry: entry, time: fbTime(item),
      pos: FEEDBACK_VIEW.sort === 'passage' ? getPassageIndex(firstText(item, ['chunk_content'])) : 0
    };
  });
  rows = rows.filter(function (r) {
    if (FEEDBACK_VIEW.notif === 'priority' && !(r.entry && notifIntensity(r.entry.event) === 'high')) return false;
    if (FEEDBACK_VIEW.notif === 'with_notif' && !r.entry) return false;
    if (FEEDBACK_VIEW.notif === 'no_notif' && r.entry) return false;
    if (FEEDBACK_VIEW.intent !== 'all' && !(r.entry && r.entry.event.intent === FEEDBACK_VIEW.intent)) return false;
    return true;
  });
  var order = Object.prototype.hasOwnProperty.call(FEEDBACK_ORDERS, FEEDBACK_VIEW.sort) ? FEEDBACK_ORDERS[FEEDBACK_VIEW.sort] : feedbackByNewest;
  rows.sort(order);
  if (!rows.length) { clear(); fbMessage(list, 'No feedback matches the current filters.'); return; }
  var markedCard = null;
  var markedPassage = '';
  var markedAt = -1;
  if (mark != null) {
    for (var k = 0; k < rows.length && markedAt < 0; k++) if (firstText(rows[k].item, ['chunk_id']) === mark) markedAt = k;
  }
  var built = false;
  var cardOf = function (r) {
    var isMarked = mark != null && firstText(r.item, ['chunk_id']) === mark;
    var card = feedbackCard(r.item, r.entry, isMarked);
    built = true;
    if (isMarked) { markedCard = card; markedPassage = firstText(r.item, ['chunk_content']).trim(); }
    return card;
  };
  // Of a long list only the cards near the view are in the page; the marked card is drawn
  // wherever it is and brought into view, and it and the card in focus stay drawn while
  // the list scrolls. A poll that brought the same feedback leaves the drawn cards (and
  // the card in focus) as they are, each drawn card compared rather than the whole list;
  // a request to show a passage always draws anew.
  drawListWindow(list, rows, cardOf, {
    rowKey: targetChunkId ? null : function (r) { return feedbackCardKey(r, mark); },
    estimate: 90, keep: '.highlight, .focused', pinned: markedAt >= 0 ? [markedAt] : []
  });
  if (FOCUSED_FEEDBACK_CARD && FOCUSED_FEEDBACK_CARD.parentNode !== list) focusFeedbackCard(null);
  if (!markedCard && built && markedAt >= 0) {
    // Cards in view changed while the marked one stayed: it is brought into view again, as
    // a list drawn anew brings it.
    markedCard = list.querySelector('.feedback-card.highlight');
    if (markedCard) markedPassage = firstText(rows[markedAt].item, ['chunk_content']).trim();
  }
  if (markedCard) showMarkedFeedbackCard(markedCard, markedPassage);
}

// The orders of the list. Two missing times (-Infinity each) compare as equal.
function feedbackByNewest(a, b) { return b.time > a.time ? 1 : b.time < a.time ? -1 : 0; }

var FEEDBACK_ORDERS = {
  oldest: function (a, b) { return a.time > b.time ? 1 : a.time < b.time ? -1 : 0; },
  passage: function (a, b) {
    if (a.pos !== b.pos) return a.pos === Infinity ? 1 : b.pos === Infinity ? -1 : a.pos - b.pos;
    return feedbackByNewest(a, b);
  },
  notif_score: function (a, b) {
    var ra = a.entry ? a.entry.rank : 0;
    var rb = b.entry ? b.entry.rank : 0;
    return rb !== ra ? rb - ra : feedbackByNewest(a, b);
  }
};

// Everything a card shows: whether it is the marked one, the feedback, the notification
// event of its passage and the local files its references open.
function feedbackCardKey(r, mark) {
  var refs = Array.isArray(r.item.references) ? r.item.references : [];
  return listSignature([mark != null && firstText(r.item, ['chunk_id']) === mark, r.item,
    r.entry ? [r.entry.rank, r.entry.event] : null, refs.map(function (ref) {
      var docId = ref && typeof ref === 'object' ? refDocId(ref) : '';
      return docId ? findRelPathByDocId(docId) || '' : '';
    })]);
}

function showMarkedFeedbackCard(markedCard, markedPassage) {
  if (markedCard.parentNode !== feedbackListEl()) return;
  // The card is aligned to the top of the view below the sticky header, whose height
  // changes with the banners it carries (its scroll-margin-top reads this offset).
  document.documentElement.style.setProperty('--sticky-header-offset', settingsHeaderOffset() + 'px');
  if (markedCard.scrollIntoView) markedCard.scrollIntoView({ behavior: 'smooth', block: 'start' });
  if (!PREVIEW_STATE.locked) {
    focusFeedbackCard(markedCard);
    if (markedPassage) highlightPassage(markedPassage, { lock: true, scroll: false });
  }
}

// ---- Poll ---------------------------------------------------------------------------------

function feedbackSignedIn() {
  return !!(CFG && CFG.auth_token && String(CFG.auth_token).trim());
}

function feedbackPollStep(docId) {
  return invoke('get_document_feedback', { docId: docId, doc_id: docId }).then(function (answer) {
    var items = answer && Array.isArray(answer.feedback) ? answer.feedback : [];
    FEEDBACK_CACHE[docId] = items;
    if (currentRelPath && getDocIdForRel(currentRelPath) === docId) renderFeedbackList(items);
  }, function (err) {
    log('[feedback-poll] failed for ' + docId + ': ' + errorText(err));
  });
}

function runFeedbackPoll() {
  if (FEEDBACK_POLL_RUN !== null && Date.now() - FEEDBACK_POLL_RUN.heard < PAGE_POLL_STALE_MS) {
    return Promise.resolve(false);
  }
  if (!feedbackSignedIn()) return Promise.resolve(false);
  var run = FEEDBACK_POLL_RUN = { heard: Date.now() };
  var heard = function () { if (FEEDBACK_POLL_RUN === run) run.heard = Date.now(); };
  var done = function () { if (FEEDBACK_POLL_RUN === run) FEEDBACK_POLL_RUN = null; };
  return reloadState().then(function () {
    heard();
    // One request after the other, each file's step made when the one before has answered
    // (a long-used installation tracks a hundred thousand files: a chain built up front
    // would hold a step for each of them from the start, and a chain of promises each
    // waiting for the next would hold one for each file until the last had answered).
    var files = STATE && STATE.files && typeof STATE.files === 'object' ? STATE.files : {};
    var paths = trackedPaths(files);
    var at = 0;
    return new Promise(function (resolve, reject) {
      var next = function () {
        while (at < paths.length) {
          var docId = trackedDocId(files[paths[at++]]);
          if (!docId) continue;
          feedbackPollStep(docId).then(function () {
            heard();
            next();
          }).catch(reject);
          return;
        }
        resolve();
      };
      next();
    });
  }).then(function () {
    done();
    return true;
  }, function (err) {
    done();
    log('[feedback-poll] ' + errorText(err));
    return false;
  });
}

function startFeedbackPoll() {
  stopOnPageClock(FEEDBACK_POLL_TIMER);
  FEEDBACK_POLL_TIMER = everyOnPageClock('feedback-poll', runFeedbackPoll, 30000);
  return runFeedbackPoll();
}

function stopFeedbackPoll() {
  stopOnPageClock(FEEDBACK_POLL_TIMER);
  FEEDBACK_POLL_TIMER = null;
}

// ---- Controls -----------------------------------------------------------------------------

var FEEDBACK_SELECTS = [['feedbackSort', 'sort', 'newest'], ['feedbackFilter', 'notif', 'all'], ['feedbackIntentFilter', 'intent', 'all']];

onStartListeners(function () {
  FEEDBACK_SELECTS.forEach(function (row) {
    var select = byId(row[0]);
    if (!select) return;
    select.addEventListener('change', function () {
      FEEDBACK_VIEW[row[1]] = select.value || row[2];
      refreshFeedbackView();
    });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') releasePreviewHighlight();
  });
});

onDataReset(function () {
  stopFeedbackPoll();
  FEEDBACK_CACHE = {};
});
