// Document pane: opening a local file or a service document, its preview (text, the page's
// Markdown subset, image, PDF or a placeholder), the header with author and groups, the
// publish switch, "Save local copy", the links into the web app and the path/id lookups.
// Every opening carries a sequence number; an answer that arrives for an earlier opening
// is dropped, so the panes and the publish switch always belong to the document shown.

var currentRelPath = null;
var currentDocId = null;
var DOC_OPEN_SEQ = 0;
var PDF_OBJECT_URL = null;

function makeEl(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

function firstText(obj, keys) {
  if (!obj || typeof obj !== 'object') return '';
  for (var i = 0; i < keys.length; i += 1) {
    var v = obj[keys[i]];
    if (v != null && v !== '') return String(v);
  }
  return '';
}

// The API base of the sync and activity commands and the web app's address: the
// configured values, else the deployment's defaults (account.js), one trailing "/" removed.
function apiBase() {
  return accountApiBase();
}

function webBase() {
  return webAppBase() || withoutTrailingSlash(DEFAULT_WEB_BASE);
}

// A web-app link; the id is one path segment, so it is percent-encoded.
function webLink(kind, id) {
  return webBase() + '/' + kind + '/' + encodeURIComponent(String(id));
}

function openWebLink(kind, id, tag) {
  return invoke('open_url', { url: webLink(kind, id) }).catch(function (err) {
    if (tag) log('[' + tag + '] ' + errorText(err));
  });
}

function activeRootText() {
  return String((CFG && (CFG.root || CFG.root_path)) || '');
}

function normalizePath(path) {
  return String(path || '').replace(/\\/g, '/').replace(/\/+/g, '/').replace(/\/$/, '');
}

// What an absolute path under a root starts with: the root without its trailing "/" and
// then "/", so the root "/" gives "/" ("/Mapped" under it); no root gives nothing, and a
// relative path is then used alone.
function rootPrefix(root) {
  var text = String(root === undefined || root === null ? '' : root);
  return text ? normalizePath(text) + '/' : '';
}

function relPathFromAbs(abs) {
  var prefix = rootPrefix(activeRootText());
  if (!abs || !prefix) return null;
  var a = String(abs).replace(/\\/g, '/');
  return a.indexOf(prefix) === 0 ? a.slice(prefix.length) : null;
}

function absPathFor(rel, root) {
  return rootPrefix(root !== undefined && root !== null ? root : activeRootText()) + normalizePath(rel);
}

function trackedDocId(entry) {
  if (!entry || typeof entry !== 'object') return null;
  return firstText(entry, ['document_id', 'documentId']) || null;
}

function stateFiles() {
  return STATE && STATE.files && typeof STATE.files === 'object' ? STATE.files : {};
}

function getDocIdForRel(rel, root) {
  if (!rel) return null;
  return trackedDocId(stateFiles()[absPathFor(rel, root)]);
}

function findRelPathByDocId(docId) {
  if (!docId || !activeRootText()) return null;
  var files = stateFiles();
  var keys = Object.keys(files);
  for (var i = 0; i < keys.length; i += 1) {
    if (trackedDocId(files[keys[i]]) === String(docId)) return relPathFromAbs(keys[i]);
  }
  return null;
}

function groupPathsOf(value) {
  if (typeof value === 'string') return [value];
  if (Array.isArray(value)) return value.filter(function (p) { return typeof p === 'string'; });
  return [];
}

function stripGroupIdText(name) {
  return stripGroupId(name);
}

// Whether a relative path lies in a group folder: a folder named "... [id]" on its way, or
// a folder of the group path map that contains it.
function docPathInGroup(rel) {
  var parts = normalizePath(rel).split('/');
  for (var i = 0; i < parts.length - 1; i += 1) {
    if (/\[[A-Za-z0-9_-]+\]$/.test(parts[i])) return true;
  }
  var abs = absPathFor(rel);
  // The file browser's map check takes the absolute path.
  return isPathInGroup(abs);
}

function refreshStateQuietly() {
  return reloadState().then(function () {});
}

// ---- File names ---------------------------------------------------------------------------

function sanitizeFileName(name) {
  var out = String(name == null ? '' : name).trim()
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_')
    .replace(/\s+/g, ' ')
    .trim();
  if (out.length > 120) out = out.slice(0, 120).trim();
  return out;
}

// The text's UTF-8 bytes in standard base64; a lone surrogate counts as U+FFFD, as an
// encoder would write it.
function encodeBase64(text) {
  var safe = String(text == null ? '' : text)
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/g, function (m, before) {
      return (before || '') + '\uFFFD';
    });
  var bin = encodeURIComponent(safe).replace(/%([0-9A-F]{2})/g, function (_, hex) {
    return String.fromCharCode(parseInt(hex, 16));
  });
  return btoa(bin);
}

function inferDocExtension(meta) {
  var type = firstText(meta, ['doc_type', 'docType']).trim().toLowerCase();
  if (!type) return 'txt';
  if (type === 'md' || type === 'markdown') return 'md';
  if (type === 'txt' || type === 'text' || type === 'plain') return 'txt';
  if (/^[a-z0-9]{1,5}$/.test(type)) return type;
  return 'txt';
}

// The first free name in the folder: the name itself, else "{base} ({n}){ext}" for n from
// 2 to 999. Null when every one is taken, so that no existing file is overwritten.
function ensureUniqueName(folder, fileName) {
  var dot = fileName.lastIndexOf('.');
  var base = dot > 0 ? fileName.slice(0, dot) : fileName;
  var ext = dot > 0 ? fileName.slice(dot) : '';
  return invoke('list_dir', { path: folder }).then(function (answer) {
    var items = answer && Array.isArray(answer.items) ? answer.items : [];
    var taken = new Set(items.map(function (it) { return String((it && it.name) || '').toLowerCase(); }));
    if (!taken.has(fileName.toLowerCase())) return fileName;
    for (var n = 2; n <= 999; n += 1) {
      var candidate = base + ' (' + n + ')' + ext;
      if (!taken.has(candidate.toLowerCase())) return candidate;
    }
    return null;
  }, function (err) {
    log('[save-local] list_dir failed: ' + errorText(err));
    return fileName;
  });
}

// ---- Markdown subset ----------------------------------------------------------------------
// The text is parsed into blocks of inline runs; the runs keep plain text, and the preview
// sets it as text only.

var MD_SPAN_PATTERNS = { '`': /`([^`]+)`/g, '**': /\*\*([^*]+)\*\*/g, '*': /\*([^*]+)\*/g };

// Splits text at spans between the delimiter (a span does not contain it); the spans become
// runs of the tag, the rest goes through `inner`.
function splitSpans(text, delim, tag, inner) {
  if (text.indexOf(delim) < 0) return inner(text);
  var re = MD_SPAN_PATTERNS[delim];
  re.lastIndex = 0;
  var out = [];
  var last = 0;
  var m;
  var push = function (list) { for (var i = 0; i < list.length; i += 1) out.push(list[i]); };
  while ((m = re.exec(text))) {
    if (m.index > last) push(inner(text.slice(last, m.index)));
    var lastIndex = re.lastIndex;
    out.push({ tag: tag, children: tag === 'code' ? [{ text: m[1] }] : inner(m[1]) });
    re.lastIndex = lastIndex;
    last = m.index + m[0].length;
  }
  if (last < text.length) push(inner(text.slice(last)));
  return out;
}

// Escapes the syntax characters of a regular expression (valid with and without the "u" flag;
// the text stands outside any character class, where "-" needs no escape).
function escapeRegExpText(text) { return String(text).replace(/[.*+?^${}()|[\]\\/]/g, '\\$&'); }

// The characters of a word in passage search: letters, decimal digits and "_" of any script
// (the body of a character class of a regular expression with the "u" flag).
var WORD_CHARS = '\\p{L}\\p{Nd}_';

function parseInline(text) {
  var plain = function (t) { return t ? [{ text: t }] : []; };
  var em = function (t) { return splitSpans(t, '*', 'em', plain); };
  var strong = function (t) { return splitSpans(t, '**', 'strong', em); };
  return splitSpans(String(text), '`', 'code', strong);
}

// The subset's blocks with their inline text still unparsed: paragraphs and headings keep
// their line (`src`), a list its items' lines, a code block its text. Splitting is one pass
// over the lines that can stop at any line and go on later (a long document is split a
// slice at a time); each block's inline formatting is parsed only when the block is drawn.
// A line ending in CR LF loses its CR as the line is taken, so nothing passes over the whole
// text before the first lines are split.
function markdownSplitter(text) {
  return { source: String(text == null ? '' : text), pos: 0, list: null, code: null, blocks: [], done: false };
}

// Splits lines until the source position reaches `until` (or the source ends).
function splitMarkdownUntil(sp, until) {
  var src = sp.source;
  var blocks = sp.blocks;
  while (!sp.done && sp.pos < until) {
    var nl = src.indexOf('\n', sp.pos);
    var end = nl < 0 ? src.length : nl;
    if (nl > sp.pos && src.charCodeAt(nl - 1) === 13) end = nl - 1;
    var line = src.slice(sp.pos, end);
    sp.pos = nl < 0 ? src.length : nl + 1;
    if (nl < 0) sp.done = true;
    if (line.indexOf('```') === 0) {
      if (sp.code) { blocks.push({ tag: 'pre', text: sp.code.join('\n') }); sp.code = null; }
      else { sp.list = null; sp.code = []; }
      continue;
    }
    if (sp.code) { sp.code.push(line); continue; }
    if (!line.trim()) { sp.list = null; continue; }
    var heading = /^(#{1,4})\s+(.*)$/.exec(line);
    if (heading) {
      sp.list = null;
      blocks.push({ tag: 'h' + heading[1].length, src: heading[2] });
      continue;
    }
    var item = /^[-*]\s+(.*)$/.exec(line);
    if (item) {
      if (!sp.list) { sp.list = { tag: 'ul', items: [] }; blocks.push(sp.list); }
      sp.list.items.push(item[1]);
      continue;
    }
    sp.list = null;
    blocks.push({ tag: 'p', src: line });
  }
  if (sp.done && !sp.closed) {
    sp.closed = true;
    if (sp.code) blocks.push({ tag: 'pre', text: sp.code.join('\n') });
    if (!blocks.length) blocks.push({ tag: 'p', src: src.indexOf('\r\n') >= 0 ? src.replace(/\r\n/g, '\n') : src });
  }
  return sp;
}

function splitMarkdownBlocks(text) {
  return splitMarkdownUntil(markdownSplitter(text), Infinity).blocks;
}

function appendInline(parent, runs) {
  runs.forEach(function (r) {
    if (!r.tag) { parent.appendChild(document.createTextNode(r.text)); return; }
    var node = document.createElement(r.tag);
    appendInline(node, r.children);
    parent.appendChild(node);
  });
}

// One block of the subset as an element; texts are set as text nodes.
function markdownBlockNode(b) {
  var node = document.createElement(b.tag);
  if (b.tag === 'pre') {
    var codeEl = document.createElement('code');
    codeEl.textContent = b.text;
    node.appendChild(codeEl);
  } else if (b.tag === 'ul') {
    b.items.forEach(function (src) {
      var li = document.createElement('li');
      appendInline(li, parseInline(src));
      node.appendChild(li);
    });
  } else {
    appendInline(node, parseInline(b.src));
  }
  return node;
}

// The subset as elements, for the preview (the blocks when they are split already).
function renderMarkdownInto(container, text, blocks) {
  var frag = document.createDocumentFragment();
  (blocks || splitMarkdownBlocks(text)).forEach(function (b) { frag.appendChild(markdownBlockNode(b)); });
  container.appendChild(frag);
  return container;
}

// ---- Long previews ------------------------------------------------------------------------
// A long document is not drawn whole: laying out tens of thousands of elements (or a single
// text of a million characters) at once holds the page for seconds. A long Markdown document
// is cut into chunks of LONG_PREVIEW_CHUNK_BLOCKS blocks, a long plain text into chunks of
// about LONG_TEXT_CHUNK_CHARS characters ending at a line break, each chunk one text node.
// A chunk far from the view is an empty box of its estimated (or last measured) height; the
// chunks within a screen of the view are drawn as the user scrolls.
//
// The task that takes in the document only puts the empty block in place: it reads no layout
// and passes over no more than the text's length. The next frame lays that out, and the task
// after it draws the first screen: it reads the preview's font and width (laid out already,
// so no layout is forced), cuts the start of the source and draws the chunks that fill the
// window's height.
// The rest of the source is cut into chunks and indexed for searching in slices of
// LONG_PREVIEW_SLICE_MS that yield to the main loop, from the task after the frame that
// draws the first screen; until it is all cut, one box of the estimated height of the rest
// stands after the last chunk. A highlight asked for before the index is complete is tried
// in what is drawn first and, when the passage is not there, made as soon as the index is.
//
// Each frame reads the layout first (where the chunks are, the height of those drawn in the
// frame before) and only then changes anything, so the page is laid out once per frame. A
// chunk drawn above the chunk the view is anchored to keeps the height of its box (its
// content clipped) until the next frame has measured it; the height it gains or loses is then
// taken off the scroll position in the same change, so what the user sees does not move.

var LONG_PREVIEW_MIN_CHARS = 100000;
var LONG_PREVIEW_MIN_BLOCKS = 1000;
var LONG_PREVIEW_CHUNK_BLOCKS = 16;
var LONG_TEXT_CHUNK_CHARS = 1500;
// Source cut for the first screen: enough for the first screen of any document.
var LONG_PREVIEW_FIRST_CHARS = 8000;
// One slice of work after the first screen, and the drawing done in one frame.
var LONG_PREVIEW_SLICE_MS = 8;
var LONG_PREVIEW_FRAME_MS = 10;
// Chunks drawn beyond the view, in screens, and how far away a drawn chunk is let go again.
var LONG_PREVIEW_AHEAD = 1;
var LONG_PREVIEW_KEEP = 3;
var LONG_PREVIEW = null;

function longPreviewActive() {
  return !!(LONG_PREVIEW && LONG_PREVIEW.container.isConnected && PREVIEW_STATE.container === LONG_PREVIEW.container);
}

// Whether the source is all cut and indexed, so searching it costs no more than a look-up.
function longPreviewReady() {
  return !!(LONG_PREVIEW && LONG_PREVIEW.index);
}

// The long preview's clock (the page's own, kept apart so the preview's time slices can be
// driven on their own).
function longPreviewNow() {
  return listNow();
}

// The nearest ancestor that scrolls the preview (the preview box itself in the window).
function previewScroller(el) {
  for (var node = el.parentElement; node; node = node.parentElement) {
    var style = window.getComputedStyle ? window.getComputedStyle(node) : null;
    if (style && /(auto|scroll)/.test(style.overflowY || '')) return node;
  }
  return document.scrollingElement || document.documentElement;
}

// Height guesses from the text's length, in the preview's font and width (read from the
// preview box before the new content is put in); the heights of drawn chunks correct them.
function longPreviewMetrics(box, mono) {
  var style = window.getComputedStyle ? window.getComputedStyle(box) : null;
  var fs = style ? parseFloat(style.fontSize) || 16 : 16;
  if (mono) fs *= 0.85;
  var width = Math.max(0, (box.clientWidth || 640) - (mono ? 16 : 0));
  var lh = mono ? fs * 1.2 : fs * 1.55;
  return { lh: lh, fs: fs, cpl: Math.max(20, Math.floor(width / (fs * (mono ? 0.6 : 0.5)))) };
}

function estimateBlockHeight(b, m) {
  var lines = function (len) { return Math.max(1, Math.ceil(len / m.cpl)); };
  if (b.tag === 'pre') return estimateTextHeight(b.text, 0, b.text.length, m) * 0.85 + 16 + m.fs;
  if (b.tag === 'ul') {
    var h = 2 * m.fs;
    for (var i = 0; i < b.items.length; i += 1) h += lines(b.items[i].length) * m.lh;
    return h;
  }
  if (b.tag === 'p') return lines(b.src.length) * m.lh + 0.6 * m.fs;
  return lines(b.src.length) * m.lh * 1.3 + 1.2 * m.fs;
}

// The lines text[from, to) takes, wrapped at the characters a line holds.
function estimateTextHeight(text, from, to, m) {
  var n = 0;
  for (var at = from; at < to;) {
    var nl = text.indexOf('\n', at);
    var end = nl < 0 || nl >= to ? to : nl;
    n += Math.max(1, Math.ceil((end - at) / m.cpl));
    at = end + 1;
    if (end === to) break;
  }
  return Math.max(1, n) * m.lh;
}

// ---- Cutting the source into chunks ----

function newLongView(kind, block, text) {
  return {
    kind: kind, container: block, text: text, blocks: null, splitter: null, opened: false, chunks: [], tail: null,
    cut: 0, cutHeight: 0, metrics: null, scroller: null, scrollTarget: null, onScroll: null, resizer: null,
    frame: 0, job: 0, resume: 0, resumeTimer: 0, anchorJob: null, gliding: null, anchorEl: null, topChunk: 0, screen: 0, expect: null, index: null, indexJob: null, pending: null, sortStale: false,
    factor: 1, measured: 0, guessed: 0
  };
}

function chunkClass(view) { return view.kind === 'md' ? 'md-chunk' : 'text-chunk'; }

function addChunk(view, from, to, guess) {
  var el = document.createElement(view.kind === 'md' ? 'div' : 'span');
  el.className = chunkClass(view);
  el.style.height = Math.round(guess) + 'px';
  var chunk = { i: view.chunks.length, from: from, to: to, el: el, body: null, shown: false, fresh: false, locked: false, lockedHeight: 0, measured: false, guess: guess, height: guess };
  el.longChunk = chunk;
  view.chunks.push(chunk);
  view.cutHeight += guess;
  return chunk;
}

// Cuts the source up to the position `until` into chunk boxes (appended in one fragment
// before the box that stands for the rest). Returns whether anything is left to cut.
function cutLongSource(view, until) {
  var frag = document.createDocumentFragment();
  var m = view.metrics;
  if (view.kind === 'md') {
    var sp = view.splitter;
    splitMarkdownUntil(sp, until);
    // A list still open at the end of the slice may get more items: it is not chunked yet.
    var settled = sp.done ? view.blocks.length : view.blocks.length - (sp.list ? 1 : 0);
    var from = view.chunks.length * LONG_PREVIEW_CHUNK_BLOCKS;
    while (from < settled && (settled - from >= LONG_PREVIEW_CHUNK_BLOCKS || sp.done)) {
      var to = Math.min(settled, from + LONG_PREVIEW_CHUNK_BLOCKS);
      var guess = 0;
      for (var i = from; i < to; i += 1) guess += estimateBlockHeight(view.blocks[i], m);
      frag.appendChild(addChunk(view, from, to, guess).el);
      from = to;
    }
    view.cut = sp.done ? view.text.length : sp.pos;
  } else {
    var text = view.text;
    var end = Math.min(text.length, until);
    while (view.cut < end) {
      var a = view.cut;
      var b = Math.min(text.length, a + LONG_TEXT_CHUNK_CHARS);
      if (b < text.length) {
        // End at a line break, else at a blank, in the chunk's second half; else anywhere.
        var nl = text.lastIndexOf('\n', b - 1);
        if (nl >= a + LONG_TEXT_CHUNK_CHARS / 2) b = nl + 1;
        else {
          var ws = text.slice(a + LONG_TEXT_CHUNK_CHARS / 2, b).search(/\s\S*$/);
          if (ws >= 0) b = a + LONG_TEXT_CHUNK_CHARS / 2 + ws + 1;
        }
      }
      frag.appendChild(addChunk(view, a, b, estimateTextHeight(text, a, b, m)).el);
      view.cut = b;
    }
  }
  var left = view.kind === 'md' ? !view.splitter.done : view.cut < view.text.length;
  if (frag.firstChild) view.container.insertBefore(frag, view.tail);
  if (!left && view.tail) { view.tail.remove(); view.tail = null; }
  if (left) {
    if (!view.tail) {
      view.tail = document.createElement(view.kind === 'md' ? 'div' : 'span');
      view.tail.className = chunkClass(view) + ' long-rest';
      view.container.appendChild(view.tail);
    }
    var perChar = view.cut ? view.cutHeight / view.cut : m.lh / m.cpl;
    view.tail.style.height = Math.round((view.text.length - view.cut) * perChar * view.factor) + 'px';
  }
  return left;
}

// The long preview's view for the (still empty) block; its first screen comes with the first
// of its tasks (openLongPreview).
function showLongPreview(kind, block, text, blocks) {
  var view = newLongView(kind, block, text);
  block.classList.add(kind === 'md' ? 'md-long' : 'text-long');
  if (kind === 'md') {
    view.splitter = blocks ? { source: text, pos: text.length, list: null, code: null, blocks: blocks, done: true, closed: true } : markdownSplitter(text);
    view.blocks = view.splitter.blocks;
  }
  LONG_PREVIEW = view;
  return view;
}

// The first screen, once the empty block is in the page: the metrics are read from the
// preview box (holding only the empty block, laid out by the frame before), the start of the
// source is cut and drawn.
function openLongPreview(view) {
  view.opened = true;
  view.metrics = longPreviewMetrics(view.container.parentNode || view.container, view.kind !== 'md');
  cutLongSource(view, LONG_PREVIEW_FIRST_CHARS);
  startLongPreview(view);
}

// Starts following the scroll: the first screen is drawn at once by the boxes' guessed
// heights (as much as the window's height, which the preview never exceeds, so that no
// layout of the new boxes is read here), the margin around it in the next frame, the rest as
// the view moves.
function startLongPreview(view) {
  view.scroller = previewScroller(view.container);
  var screen = window.innerHeight || 800;
  view.screen = screen;
  var height = 0;
  for (var c = 0; c < view.chunks.length && height < screen; c += 1) {
    drawChunk(view, view.chunks[c]);
    height += view.chunks[c].guess;
  }
  view.onScroll = function () { scheduleLongPreviewUpdate(view); };
  var target = view.scroller === document.scrollingElement || view.scroller === document.documentElement ? window : view.scroller;
  view.scrollTarget = target;
  target.addEventListener('scroll', view.onScroll, { passive: true });
  if (typeof ResizeObserver === 'function') {
    view.resizer = new ResizeObserver(view.onScroll);
    view.resizer.observe(view.scroller);
  }
  scheduleLongPreviewUpdate(view);
  scheduleLongPreviewJobAfterFrame(view);
}

function stopLongPreview() {
  var view = LONG_PREVIEW;
  LONG_PREVIEW = null;
  if (!view) return;
  if (view.scrollTarget && view.onScroll) view.scrollTarget.removeEventListener('scroll', view.onScroll);
  if (view.resizer) view.resizer.disconnect();
  if (view.frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(view.frame);
  if (view.job) clearTimeout(view.job);
  if (view.resume && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(view.resume);
  if (view.resumeTimer) clearTimeout(view.resumeTimer);
  view.frame = 0;
  view.job = 0;
  view.resume = 0;
  view.resumeTimer = 0;
  view.pending = null;
  dropLongAnchorRetry(view);
}

// ---- Work after the first screen, in slices ----

// The first screen is the first of the slices, in the task after the frame that laid out the
// empty block (a highlight or a search asked for earlier opens it at once).
function scheduleLongPreviewOpening(view) {
  view.frame = requestAnimationFrame(function () {
    view.frame = 0;
    scheduleLongPreviewJob(view);
  });
}

// The slices after the first screen begin in the task after the frame that draws that screen:
// laying out and painting it is the costliest step of the opening, and a slice run between
// the opening task and that frame would hold the page for both at once. (A highlight or a
// search asked for meanwhile goes on at once.)
function scheduleLongPreviewJobAfterFrame(view) {
  if (view.resume || view.resumeTimer) return;
  view.resume = requestAnimationFrame(function () {
    view.resume = 0;
    // A timer set in the frame's callback would be due at the frame's start, ahead of the
    // tasks already waiting when the frame ends; one more turn puts the slice behind them.
    view.resumeTimer = setTimeout(function () {
      view.resumeTimer = 0;
      scheduleLongPreviewJob(view);
    }, 0);
  });
}

function scheduleLongPreviewJob(view) {
  if (view.job || view.index || LONG_PREVIEW !== view) return;
  view.job = setTimeout(function () { runLongPreviewJob(view); }, 0);
}

function runLongPreviewJob(view) {
  view.job = 0;
  if (LONG_PREVIEW !== view || view.index) return;
  // The first task draws the first screen (and schedules the next).
  if (!view.opened) { openLongPreview(view); return; }
  var end = longPreviewNow() + LONG_PREVIEW_SLICE_MS;
  var more = true;
  while (more && longPreviewNow() < end) more = longPreviewSlice(view);
  if (more) { scheduleLongPreviewJob(view); return; }
  longPreviewIndex(view);
  // The source is all cut: the boxes that were added may reach into the view.
  scheduleLongPreviewUpdate(view);
  if (view.pending || view.sortStale) setTimeout(function () { longPreviewIndexed(view); }, 0);
}

// One small step: cut the next part of the source, else index the next units. False when
// both are done.
function longPreviewSlice(view) {
  if (view.tail) { cutLongSource(view, view.cut + 6000); return true; }
  var job = indexJobOf(view);
  var total = view.kind === 'md' ? view.blocks.length : view.chunks.length;
  if (job.next >= total) return false;
  indexBlocks(view, job, Math.min(total, job.next + (view.kind === 'md' ? 100 : 4)));
  return job.next < total;
}

// Once the index is complete: the highlight that waited for it is made, and a feedback list
// sorted by passage position (drawn while the positions were not known) is drawn again.
function longPreviewIndexed(view) {
  if (LONG_PREVIEW !== view || !longPreviewActive()) return;
  var pending = view.pending;
  view.pending = null;
  // The lock held while waiting is the highlight's to take: it stays only when it succeeds.
  if (pending && pending.options.lock) PREVIEW_STATE.locked = false;
  if (pending) highlightPassage(pending.passage, pending.options);
  if (view.sortStale) {
    view.sortStale = false;
    if (FEEDBACK_VIEW.sort === 'passage') refreshFeedbackView();
  }
}

// A highlight of a passage that is not in the drawn part, made once the index is complete.
// While it waits, a lock it asks for already holds (so a redraw of the list does not start
// another); a later highlight replaces it and removing the highlights drops it.
function deferLongHighlight(passage, options) {
  var view = LONG_PREVIEW;
  view.pending = { passage: passage, options: options || {} };
  if (view.pending.options.lock) PREVIEW_STATE.locked = true;
  scheduleLongPreviewJob(view);
}

function dropLongHighlight() {
  if (LONG_PREVIEW && LONG_PREVIEW.pending) LONG_PREVIEW.pending = null;
  if (LONG_PREVIEW) dropLongAnchorRetry(LONG_PREVIEW);
}

// The anchor retry of a highlight in a long preview (the cascade's last search, after every
// other try failed): each window is a search of the whole source, so at most
// LONG_PREVIEW_ANCHOR_SEARCHES windows not looked up before are searched in one task, in the
// tasks after the highlight's own. `finish` gets the first window found, or null. Like a
// highlight waiting for the index, a lock it asks for holds while it runs, and removing the
// highlights, a later highlight or a new preview drops it.
var LONG_PREVIEW_ANCHOR_SEARCHES = 8;

function retryLongAnchor(windows, options, finish) {
  var view = LONG_PREVIEW;
  var job = { windows: windows, next: 0, timer: 0, lock: !!(options && options.lock) };
  dropLongAnchorRetry(view);
  view.anchorJob = job;
  if (job.lock) PREVIEW_STATE.locked = true;
  var step = function () {
    job.timer = 0;
    if (LONG_PREVIEW !== view || view.anchorJob !== job || !longPreviewActive()) return;
    var index = longPreviewIndex(view);
    var found = null;
    for (var searched = 0; found === null && job.next < windows.length && searched < LONG_PREVIEW_ANCHOR_SEARCHES;) {
      var win = windows[job.next];
      job.next += 1;
      if (!index.found.has(win)) searched += 1;
      if (longIndexFind(index, win) >= 0) found = win;
    }
    if (found === null && job.next < windows.length) { job.timer = setTimeout(step, 0); return; }
    view.anchorJob = null;
    // The lock held while it ran is the highlight's to take: it stays only when it succeeds.
    if (job.lock) PREVIEW_STATE.locked = false;
    finish(found);
  };
  job.timer = setTimeout(step, 0);
}

function dropLongAnchorRetry(view) {
  var job = view.anchorJob;
  if (!job) return;
  view.anchorJob = null;
  if (job.timer) clearTimeout(job.timer);
}

// ---- Drawing and letting go of chunks ----

function scheduleLongPreviewUpdate(view) {
  if (view.frame || view.gliding || LONG_PREVIEW !== view) return;
  view.frame = requestAnimationFrame(function () {
    view.frame = 0;
    if (LONG_PREVIEW === view && view.container.isConnected) updateLongPreview(view);
  });
}

// Draws the chunk's content; with `lock` its box keeps its height (the content clipped)
// until the next frame has measured it.
function drawChunk(view, chunk, lock) {
  if (chunk.shown) return false;
  var md = view.kind === 'md';
  var body = document.createElement(md ? 'div' : 'span');
  body.className = 'chunk-body';
  if (md) {
    for (var i = chunk.from; i < chunk.to; i += 1) body.appendChild(markdownBlockNode(view.blocks[i]));
  } else {
    body.appendChild(document.createTextNode(view.text.slice(chunk.from, chunk.to)));
  }
  chunk.locked = !!lock;
  if (lock) {
    chunk.lockedHeight = chunk.height;
    chunk.el.classList.add('chunk-locked');
  } else {
    chunk.el.style.height = '';
  }
  chunk.el.classList.add(chunkClass(view) + '-shown');
  chunk.el.appendChild(body);
  chunk.body = body;
  chunk.shown = true;
  chunk.fresh = true;
  PREVIEW_DOM_VERSION += 1;
  return true;
}

// Whether the user's text selection starts or ends inside the element.
function holdsSelection(el) {
  var sel = window.getSelection ? window.getSelection() : null;
  if (!sel || !sel.rangeCount) return false;
  return (!!sel.anchorNode && el.contains(sel.anchorNode)) || (!!sel.focusNode && el.contains(sel.focusNode));
}

// A drawn chunk keeps its place as an empty box of the height it had; one that holds the
// passage's mark or outline, or the user's selection, stays drawn.
function releaseChunk(chunk) {
  if (!chunk.shown || chunk.el.querySelector('mark.passage-highlight, .preview-outline') || holdsSelection(chunk.el)) return;
  chunk.el.textContent = '';
  chunk.el.classList.remove('md-chunk-shown', 'text-chunk-shown', 'chunk-locked');
  chunk.el.style.height = Math.round(chunk.height) + 'px';
  chunk.shown = false;
  chunk.fresh = false;
  chunk.locked = false;
  chunk.body = null;
  PREVIEW_DOM_VERSION += 1;
}

// Where the block starts inside the scroller's content, so that chunk offsets (the block is
// their offset parent) can be compared with the scroll position.
function longPreviewBase(view) {
  var s = view.scroller;
  if (!s || !view.container.getBoundingClientRect) return 0;
  var isPage = s === document.scrollingElement || s === document.documentElement;
  var sTop = isPage ? 0 : s.getBoundingClientRect().top;
  return view.container.getBoundingClientRect().top - sTop + s.scrollTop;
}

// The first chunk whose box reaches below the offset y (chunks are in document order).
function chunkAtOffset(view, y) {
  var lo = 0;
  var hi = view.chunks.length - 1;
  if (hi < 0) return 0;
  while (lo < hi) {
    var mid = (lo + hi) >> 1;
    var el = view.chunks[mid].el;
    if (el.offsetTop + el.offsetHeight > y) hi = mid; else lo = mid + 1;
  }
  return lo;
}

// Whether the chunk's box reaches into [from, to] (offsets within the preview block).
function chunkMeets(chunk, range) {
  var a = chunk.el.offsetTop;
  return a + chunk.el.offsetHeight >= range[0] && a <= range[1];
}

function chunkOfNode(node) {
  for (var el = node; el; el = el.parentNode) if (el.longChunk) return el.longChunk;
  return null;
}

function updateLongPreview(view) {
  var s = view.scroller;
  // A preview that is not laid out (its pane hidden) has no view to follow: every chunk
  // would seem to be in it. Its size change when it is shown brings the next update.
  if (!view.container.offsetHeight || !view.chunks.length) return;
  // Read: the layout is that of the last frame.
  var base = longPreviewBase(view);
  var screen = s.clientHeight || window.innerHeight || 800;
  view.screen = screen;
  var scrollTop = s.scrollTop;
  var maxScroll = s.scrollHeight - s.clientHeight;
  var top = scrollTop - base;
  var near = [top - screen * LONG_PREVIEW_AHEAD, top + screen * (1 + LONG_PREVIEW_AHEAD)];
  var keep = [top - screen * LONG_PREVIEW_KEEP, top + screen * (1 + LONG_PREVIEW_KEEP)];
  var anchorChunk = view.anchorEl && view.anchorEl.isConnected ? chunkOfNode(view.anchorEl) : null;
  var anchor = anchorChunk ? anchorChunk.i : chunkAtOffset(view, top);
  var shift = 0;
  // What the last change expected of the anchor's place; a difference it did not foresee (a
  // box that took another height than the one set) is taken off the scroll position now,
  // unless the user has scrolled since.
  var expect = view.expect;
  var miss = 0;
  view.expect = null;
  if (expect && view.chunks[expect.chunk] && Math.abs(scrollTop - expect.scroll) <= 1) {
    miss = view.chunks[expect.chunk].el.offsetTop - expect.top;
    if (Math.abs(miss) < 1) miss = 0;
  }
  var anchorTop = view.chunks[anchor].el.offsetTop;
  var unlock = [];
  var release = [];
  var fresh = false;
  view.chunks.forEach(function (chunk) {
    if (!chunk.shown) return;
    if (chunk.fresh) {
      var h = chunk.body.offsetHeight;
      chunk.fresh = false;
      if (chunk.locked) { unlock.push(chunk); if (chunk.i < anchor) shift += h - chunk.lockedHeight; }
      if (h > 0) {
        if (!chunk.measured) { view.measured += h; view.guessed += chunk.guess; }
        chunk.height = h;
        chunk.measured = true;
      }
      fresh = true;
    } else if (!chunkMeets(chunk, keep)) {
      var held = chunk.el.offsetHeight;
      if (held > 0) { chunk.height = held; chunk.measured = true; }
      release.push(chunk);
    }
  });
  var draw = [];
  var middle = top + screen / 2;
  for (var c = chunkAtOffset(view, near[0]); c < view.chunks.length; c += 1) {
    var ch = view.chunks[c];
    var at = ch.el.offsetTop;
    if (at > near[1]) break;
    if (!ch.shown) { ch.distance = Math.abs(at + ch.el.offsetHeight / 2 - middle); draw.push(ch); }
  }
  view.topChunk = anchor;
  // The drawn chunks tell how far off the guesses are: the boxes not yet drawn take the
  // correction when it moves by more than a tenth.
  var resize = [];
  if (fresh && view.guessed) {
    var factor = view.measured / view.guessed;
    if (Math.abs(factor - view.factor) > view.factor * 0.1) {
      view.factor = factor;
      view.chunks.forEach(function (chunk) {
        if (chunk.shown || chunk.measured) return;
        var next = chunk.guess * factor;
        if (chunk.i < anchor) shift += next - chunk.height;
        chunk.height = next;
        resize.push(chunk);
      });
    }
  }
  // Write: the scroll position first while the layout is still clean (unless it must wait
  // for the page to grow), then the boxes.
  // `shift` is what the boxes above the anchor gain (the anchor's own place moves by it);
  // the scroll position follows it and whatever the last change missed.
  var target = scrollTop + Math.round(shift + miss);
  var scrolls = target !== scrollTop;
  var scrollFirst = scrolls && target <= maxScroll && target >= 0;
  if (scrollFirst) s.scrollTop = target;
  unlock.forEach(function (chunk) {
    chunk.locked = false;
    chunk.el.classList.remove('chunk-locked');
    chunk.el.style.height = '';
  });
  resize.forEach(function (chunk) { chunk.el.style.height = Math.round(chunk.height) + 'px'; });
  release.forEach(releaseChunk);
  // The chunks nearest the view first, as many as the frame's time allows: a jump far into
  // the document draws what is in view at once and the margin around it in the next frames.
  draw.sort(function (x, y) { return x.distance - y.distance; });
  var end = longPreviewNow() + LONG_PREVIEW_FRAME_MS;
  var drawn = 0;
  for (var d = 0; d < draw.length && (drawn === 0 || longPreviewNow() < end); d += 1) {
    drawChunk(view, draw[d], draw[d].i < anchor);
    drawn += 1;
  }
  if (scrolls && !scrollFirst) s.scrollTop = target;
  var moved = scrolls || unlock.length || resize.length;
  if (moved) view.expect = { chunk: anchor, top: anchorTop + Math.round(shift), scroll: target };
  // The next frame measures what was drawn now, draws what did not fit and checks the anchor.
  if (draw.length || moved) scheduleLongPreviewUpdate(view);
}

// A long preview glides to a passage as a short one does. The chunks around the place the
// passage will take in the view are drawn first (those above what the user sees now with
// their boxes' heights kept), and the glide starts in the next frame, from a laid-out page;
// while it runs nothing is drawn or let go, so every box keeps its height and the glide ends
// where it aimed. When the scroll has come to rest the view is brought up to date, anchored
// to the passage.
var LONG_PREVIEW_GLIDE_REST_FRAMES = 5;
var LONG_PREVIEW_GLIDE_MAX_MS = 3000;

function glideLongPreviewTo(el) {
  var view = LONG_PREVIEW;
  var s = view.scroller;
  var at = chunkOfNode(el);
  if (at && s) {
    // Sizes as the last frame read them: reading the layout now would lay out the marks.
    var screen = view.screen || window.innerHeight || 800;
    var current = view.topChunk;
    var reach = screen * (1 + LONG_PREVIEW_AHEAD);
    var drawAround = function (step) {
      for (var c = at.i + step, h = 0; c >= 0 && c < view.chunks.length && h < reach; c += step) {
        drawChunk(view, view.chunks[c], c < current);
        h += view.chunks[c].height;
      }
    };
    drawAround(-1);
    drawAround(1);
  }
  if (view.frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(view.frame);
  view.frame = 0;
  var glide = {};
  view.gliding = glide;
  view.anchorEl = el;
  var started = 0;
  var last = 0;
  var still = 0;
  var watch = function () {
    if (LONG_PREVIEW !== view || view.gliding !== glide) return;
    var now = s ? s.scrollTop : 0;
    still = now === last ? still + 1 : 0;
    last = now;
    if (still < LONG_PREVIEW_GLIDE_REST_FRAMES && Date.now() - started < LONG_PREVIEW_GLIDE_MAX_MS) {
      requestAnimationFrame(watch);
      return;
    }
    view.gliding = null;
    scheduleLongPreviewUpdate(view);
    // Once the view has caught up, it follows the top of the view again.
    requestAnimationFrame(function () { if (view.anchorEl === el) view.anchorEl = null; });
  };
  requestAnimationFrame(function () {
    if (LONG_PREVIEW !== view || view.gliding !== glide) return;
    el.scrollIntoView({ behavior: 'smooth', block: 'center' });
    started = Date.now();
    last = s ? s.scrollTop : 0;
    requestAnimationFrame(watch);
  });
}

// ---- Searching a long preview's source ----
// Each paragraph, heading, code block and list item of a Markdown document is one unit, and
// each chunk of a plain text; a unit's text is what its element shows, so the normalised units
// joined by blanks are the normalised text of the whole preview as if it were drawn.

// The text an inline line shows: the subset's spans without their delimiters, found as
// parseInline finds them (code first, then strong, then emphasis inside and outside strong),
// without building the runs.
function spanText(text, delim, inner) {
  if (text.indexOf(delim) < 0) return inner(text);
  var re = MD_SPAN_PATTERNS[delim];
  re.lastIndex = 0;
  var out = '';
  var last = 0;
  var m;
  while ((m = re.exec(text))) {
    if (m.index > last) out += inner(text.slice(last, m.index));
    var lastIndex = re.lastIndex;
    out += delim === '`' ? m[1] : inner(m[1]);
    re.lastIndex = lastIndex;
    last = m.index + m[0].length;
  }
  if (last < text.length) out += inner(text.slice(last));
  return out;
}

function plainEm(t) { return spanText(t, '*', String); }
function plainStrong(t) { return spanText(t, '**', plainEm); }
function inlineShownText(src) {
  return src.indexOf('*') < 0 && src.indexOf('`') < 0 ? src : spanText(src, '`', plainStrong);
}

// Normalised as normalizeForSearch does (every run of characters that are not word
// characters becomes one blank, the ends trimmed), all units in one pass: they are joined by
// a control character that the pass keeps, then split again.
var NOT_WORD_UNITS = new RegExp('[^' + WORD_CHARS + '\\u0001]+', 'gu');
function normalizeUnits(texts) {
  var joined = texts.join('\u0001').toLowerCase().replace(NOT_WORD_UNITS, ' ');
  return joined.split('\u0001').map(function (t) { return t.trim(); });
}

// Indexes the blocks (Markdown) or chunks (plain text) job.next..end.
function indexBlocks(view, job, end) {
  var shown = [];
  var where = [];
  // The joining character inside a text would split it: it counts as a blank there.
  var clean = job.clean;
  for (var i = job.next; i < end; i += 1) {
    if (view.kind !== 'md') {
      var chunk = view.chunks[i];
      shown.push(clean(view.text.slice(chunk.from, chunk.to)));
      where.push(i, -1);
      continue;
    }
    var b = view.blocks[i];
    if (b.tag === 'pre') { shown.push(clean(b.text)); where.push(i, -1); continue; }
    if (b.tag === 'ul') {
      for (var j = 0; j < b.items.length; j += 1) { shown.push(clean(inlineShownText(b.items[j]))); where.push(i, j); }
      continue;
    }
    shown.push(clean(inlineShownText(b.src)));
    where.push(i, -1);
  }
  job.next = end;
  var norm = normalizeUnits(shown);
  for (var u = 0; u < norm.length; u += 1) {
    if (view.kind === 'md') job.raw.push(shown[u]);
    if (!norm[u]) continue;
    if (job.kept.length) job.at += 1;
    job.starts.push(job.at);
    job.kept.push(norm[u]);
    var block = where[2 * u];
    job.units.push({ block: block, item: where[2 * u + 1], chunk: view.kind === 'md' ? Math.floor(block / LONG_PREVIEW_CHUNK_BLOCKS) : block, text: norm[u] });
    job.at += norm[u].length;
  }
}

function indexJobOf(view) {
  if (!view.indexJob) {
    view.indexJob = {
      next: 0, at: 0, raw: [], kept: [], starts: [], units: [],
      clean: view.text.indexOf('\u0001') < 0 ? String : function (t) { return t.replace(/\u0001/g, ' '); }
    };
  }
  return view.indexJob;
}

// The whole index, finished on the spot when the slices have not finished it yet.
function longPreviewIndex(view) {
  if (view.index) return view.index;
  if (!view.opened) openLongPreview(view);
  while (view.tail) cutLongSource(view, Infinity);
  var job = indexJobOf(view);
  var total = view.kind === 'md' ? view.blocks.length : view.chunks.length;
  if (job.next < total) indexBlocks(view, job, total);
  var rawParts = job.raw;
  var raw = view.kind === 'md' ? null : view.text;
  view.index = {
    text: job.kept.join(' '), starts: job.starts, units: job.units, found: new Map(),
    // The linear text as drawn (the debug line's length, the tests) is joined only when asked.
    get raw() { if (raw === null) raw = rawParts.join(' '); return raw; }
  };
  view.indexJob = null;
  return view.index;
}

function longPreviewSearchText() {
  return LONG_PREVIEW ? longPreviewIndex(LONG_PREVIEW) : { raw: '', text: '' };
}

// Where a normalised needle first occurs in the index's text (-1 when nowhere); hovering
// asks for the same passages again and again, so the answers are kept.
function longIndexFind(index, needle) {
  var at = index.found.get(needle);
  if (at === undefined) {
    at = needle ? index.text.indexOf(needle) : -1;
    if (index.found.size > 2000) index.found.clear();
    index.found.set(needle, at);
  }
  return at;
}

function unitAt(index, pos) {
  var lo = 0;
  var hi = index.starts.length - 1;
  while (lo < hi) {
    var mid = (lo + hi + 1) >> 1;
    if (index.starts[mid] <= pos) lo = mid; else hi = mid - 1;
  }
  return lo;
}

// Draws the chunks that hold the units from..to (a passage may run over several blocks);
// those above the chunk the view is at keep their boxes' heights until they are measured.
function revealUnits(view, from, to) {
  var index = longPreviewIndex(view);
  var first = index.units[from].chunk;
  var last = index.units[to].chunk;
  for (var c = first; c <= last && c < view.chunks.length; c += 1) drawChunk(view, view.chunks[c], c < view.topChunk);
}

var LONG_PREVIEW_REVEAL_MAX = 6;

// Draws, in a long preview, the places where each of the texts first occurs in the source
// (at most LONG_PREVIEW_REVEAL_MAX places), so that marking them in the drawn preview finds
// what a whole preview would have. Nothing to do for a preview drawn whole.
function revealPreviewText(texts) {
  if (!longPreviewActive()) return;
  var view = LONG_PREVIEW;
  var index = longPreviewIndex(view);
  var seen = {};
  var count = 0;
  for (var i = 0; i < texts.length && count < LONG_PREVIEW_REVEAL_MAX; i += 1) {
    var needle = normalizeForSearch(texts[i]);
    var pos = longIndexFind(index, needle);
    if (pos < 0) continue;
    var from = unitAt(index, pos);
    var to = unitAt(index, pos + needle.length - 1);
    var key = from + ':' + to;
    if (seen[key]) continue;
    seen[key] = true;
    count += 1;
    revealUnits(view, from, to);
  }
}

// The best-matching block of a long Markdown preview, scored over the source's units in
// document order (the first highest score wins), drawn and returned as its element. The
// units a word occurs in are found from the word's occurrences in the index's text (a word
// holds no blank, so it never runs over two units), not by scanning every unit.
function longPreviewBestBlock(needle) {
  var view = LONG_PREVIEW;
  var index = longPreviewIndex(view);
  var words = [];
  needle.split(' ').forEach(function (w) { if (w.length > 3 && words.indexOf(w) < 0) words.push(w); });
  words = words.slice(0, 16);
  if (!words.length) return null;
  var hits = new Map();
  words.forEach(function (w) {
    for (var at = index.text.indexOf(w); at >= 0;) {
      var u = unitAt(index, at);
      hits.set(u, (hits.get(u) || 0) + 1);
      if (u + 1 >= index.starts.length) break;
      at = index.text.indexOf(w, index.starts[u + 1]);
    }
  });
  var best = -1;
  var bestHits = 0;
  hits.forEach(function (n, u) { if (n > bestHits || (n === bestHits && u < best)) { best = u; bestHits = n; } });
  if (best < 0) return null;
  revealUnits(view, best, best);
  var unit = index.units[best];
  var chunk = view.chunks[unit.chunk];
  var el = chunk.body.children[unit.block - chunk.from];
  return unit.item >= 0 && el ? el.children[unit.item] : el;
}

// ---- Copying from a long preview ----
// A selection may run over chunks that are not drawn (the user selected from the start and
// scrolled to the end, or selected everything): the copied text then comes from the source,
// so it holds the whole selected text as a preview drawn whole would give it. A plain text
// gives exactly its characters; a Markdown document its blocks' shown texts, a blank line
// between blocks and a line break between list items.

// Where a boundary point lies: -1 before the block, 1 after it, else the chunk it is in (an
// offset into the block's own children counts as the start of that child's chunk).
function longPointOf(view, node, offset) {
  var c = view.container;
  if (node === c) {
    var child = c.childNodes[offset];
    return child && child.longChunk ? { chunk: child.longChunk, node: child, offset: 0 } : 1;
  }
  if (c.contains(node)) {
    var chunk = chunkOfNode(node);
    return chunk ? { chunk: chunk, node: node, offset: offset } : 1;
  }
  if (node.contains(c)) {
    var k = 0;
    for (var n = node.firstChild; n && !n.contains(c); n = n.nextSibling) k += 1;
    return offset <= k ? -1 : 1;
  }
  return c.compareDocumentPosition(node) & 2 ? -1 : 1;
}

function rangeText(startNode, startOffset, endNode, endOffset) {
  var r = document.createRange();
  r.setStart(startNode, startOffset);
  r.setEnd(endNode, endOffset);
  return r.toString();
}

function mdBlockShownText(b) {
  if (b.tag === 'pre') return b.text;
  if (b.tag === 'ul') return b.items.map(inlineShownText).join('\n');
  return inlineShownText(b.src);
}

// The block of a drawn Markdown chunk a point is in, and the point's element.
function mdBlockAt(point) {
  var body = point.chunk.body;
  if (!body || point.node === point.chunk.el) return null;
  for (var el = point.node; el && el.parentNode; el = el.parentNode) {
    if (el.parentNode === body) {
      return { index: point.chunk.from + Array.prototype.indexOf.call(body.children, el), el: el };
    }
  }
  return null;
}

function longPreviewCopyText(view, range) {
  var start = longPointOf(view, range.startContainer, range.startOffset);
  var end = longPointOf(view, range.endContainer, range.endOffset);
  if (start === 1 || end === -1) return null;
  var first = start === -1 ? 0 : start.chunk.i;
  var last = end === 1 ? view.chunks.length - 1 : end.chunk.i;
  var whole = !view.tail;
  for (var c = first; c <= last && whole; c += 1) whole = view.chunks[c].shown;
  // Everything selected is drawn: the page's own copy is right.
  if (whole) return null;
  var c0 = view.container;
  var before = start === -1 ? rangeText(range.startContainer, range.startOffset, c0.parentNode, Array.prototype.indexOf.call(c0.parentNode.childNodes, c0)) : '';
  var after = end === 1 ? rangeText(c0.parentNode, Array.prototype.indexOf.call(c0.parentNode.childNodes, c0) + 1, range.endContainer, range.endOffset) : '';
  if (view.kind !== 'md') {
    var from = start === -1 ? 0 : start.chunk.from + (start.chunk.shown ? rangeText(start.chunk.el, 0, start.node, start.offset).length : 0);
    var to = end === 1 ? view.text.length : end.chunk.from + (end.chunk.shown ? rangeText(end.chunk.el, 0, end.node, end.offset).length : 0);
    return before + view.text.slice(from, to) + after;
  }
  while (view.tail) cutLongSource(view, Infinity);
  var sb = start === -1 ? null : mdBlockAt(start);
  var eb = end === 1 ? null : mdBlockAt(end);
  var a = sb ? sb.index : start === -1 ? 0 : start.chunk.from;
  var b = eb ? eb.index : end === 1 ? view.blocks.length - 1 : end.chunk.from;
  var parts = [];
  for (var i = a; i <= b; i += 1) {
    var text = mdBlockShownText(view.blocks[i]);
    if (sb && i === a && eb && i === b) text = range.toString();
    else if (sb && i === a) text = rangeText(start.node, start.offset, sb.el, sb.el.childNodes.length);
    else if (eb && i === b) text = rangeText(eb.el, 0, end.node, end.offset);
    parts.push(text);
  }
  return before + parts.join('\n\n') + after;
}

onStartListeners(function () {
  document.addEventListener('copy', function (ev) {
    if (!longPreviewActive() || !ev.clipboardData) return;
    var sel = window.getSelection ? window.getSelection() : null;
    if (!sel || !sel.rangeCount || sel.isCollapsed) return;
    var range = sel.getRangeAt(0);
    if (!range.intersectsNode(LONG_PREVIEW.container)) return;
    var text = longPreviewCopyText(LONG_PREVIEW, range);
    if (text == null) return;
    ev.clipboardData.setData('text/plain', text);
    ev.preventDefault();
  });
});

// ---- Preview ------------------------------------------------------------------------------

function previewBox() { return byId('preview'); }

function previewPlaceholder(text) {
  var wrap = makeEl('div', 'empty-state');
  wrap.appendChild(makeEl('p', 'empty-title', text));
  return wrap;
}

function setPreviewHighlightTarget(container, text) {
  if (!container) stopLongPreview();
  setPreviewState(container, text);
}

// A text or Markdown preview. A long one shows its first screen in the next task and the rest
// as the view moves; every other kind of text (code, CSV, JSON, logs) is preformatted plain
// text.
function showTextBlock(box, text, markdown) {
  var block;
  var long = null;
  stopLongPreview();
  if (markdown) {
    block = makeEl('div', 'md-preview');
    if (text.length >= LONG_PREVIEW_MIN_CHARS) long = showLongPreview('md', block, text, null);
    else {
      var blocks = splitMarkdownBlocks(text);
      if (blocks.length >= LONG_PREVIEW_MIN_BLOCKS) long = showLongPreview('md', block, text, blocks);
      else renderMarkdownInto(block, text, blocks);
    }
  } else if (text.length >= LONG_PREVIEW_MIN_CHARS) {
    block = makeEl('pre', 'text-preview');
    long = showLongPreview('text', block, text, null);
  } else {
    block = makeEl('pre', 'text-preview', text);
  }
  box.appendChild(block);
  setPreviewHighlightTarget(block, text);
  if (long) scheduleLongPreviewOpening(long);
}

function openFileButton(label, rel, tag) {
  var btn = makeEl('button', 'btn btn-outline btn-sm', label);
  btn.type = 'button';
  btn.addEventListener('click', function () {
    invoke('open_path', { rel_path: rel, relPath: rel }).catch(function (err) {
      log('[' + tag + '] ' + errorText(err));
    });
  });
  return btn;
}

var OFFICE_EXTENSIONS = ['doc', 'docx', 'ppt', 'pptx', 'xls', 'xlsx', 'pages', 'numbers', 'key'];

function previewFile(rel, seq) {
  var box = previewBox();
  if (!box) return Promise.resolve();
  box.textContent = '';
  setPreviewHighlightTarget(null, '');
  return invoke('read_file', { rel_path: rel, relPath: rel, max_bytes: 1000000, maxBytes: 1000000 }).then(function (file) {
    if (seq != null && seq !== DOC_OPEN_SEQ) return;
    file = file && typeof file === 'object' ? file : {};
    var dot = rel.lastIndexOf('.');
    var ext = dot >= 0 ? rel.slice(dot + 1).toLowerCase() : '';
    var kind = file.kind || 'text';
    box.textContent = '';
    if (kind === 'image') {
      var img = makeEl('img', 'image-preview');
      img.src = 'data:' + (file.mime || 'image/*') + ';base64,' + (file.data_base64 || '');
      img.alt = file.name || '';
      box.appendChild(img);
    } else if (kind === 'pdf') {
      var bin = atob(file.data_base64 || '');
      var bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
      if (PDF_OBJECT_URL && URL.revokeObjectURL) URL.revokeObjectURL(PDF_OBJECT_URL);
      PDF_OBJECT_URL = URL.createObjectURL ? URL.createObjectURL(new Blob([bytes], { type: 'application/pdf' })) : '';
      var viewer = makeEl('object', 'pdf-preview');
      viewer.type = 'application/pdf';
      viewer.data = PDF_OBJECT_URL;
      viewer.appendChild(previewPlaceholder('PDF preview not supported. Use Open PDF to view.'));
      box.appendChild(viewer);
      var pdfBtn = openFileButton('Open PDF', rel, 'open-pdf');
      pdfBtn.style.marginTop = '6px';
      box.appendChild(pdfBtn);
    } else if (kind === 'text') {
      showTextBlock(box, file.text || '', ext === 'md' || ext === 'markdown');
    } else {
      var office = OFFICE_EXTENSIONS.indexOf(ext) >= 0;
      box.appendChild(previewPlaceholder(office ? 'Preview not available for this file type.' : 'Preview not available.'));
      var row = makeEl('div', 'preview-actions');
      row.style.marginTop = '6px';
      var btn = openFileButton('Open File', rel, 'open-file');
      btn.style.marginLeft = '8px';
      row.appendChild(btn);
      box.appendChild(row);
    }
  }).catch(function (err) {
    if (seq != null && seq !== DOC_OPEN_SEQ) return;
    box.textContent = '';
    box.appendChild(previewPlaceholder('Preview unavailable: ' + errorText(err)));
  });
}

function remoteDocType(meta) {
  var type = firstText(meta, ['doc_type', 'docType']).toLowerCase();
  if (type) return type;
  var title = firstText(meta, ['title', 'document_title', 'documentTitle']);
  var dot = title.lastIndexOf('.');
  return dot >= 0 ? title.slice(dot + 1).toLowerCase() : '';
}

function previewRemoteDocument(meta) {
  var box = previewBox();
  if (!box) return;
  box.textContent = '';
  setPreviewHighlightTarget(null, '');
  var content = firstText(meta, ['content', 'document_content']).trim();
  var type = remoteDocType(meta);
  box.appendChild(makeEl('p', 'muted small remote-note', 'Remote document (not synced locally).'));
  if (!content) {
    box.appendChild(previewPlaceholder('No content available for this document.'));
    return;
  }
  showTextBlock(box, content, type === 'md' || type === 'markdown');
}

// ---- Header and publish switch ------------------------------------------------------------

function renderDocHeader(rel, meta) {
  var box = byId('docMeta');
  if (!box) return;
  meta = meta && typeof meta === 'object' ? meta : null;
  box.textContent = '';
  box.classList.remove('muted');
  var fileName = rel ? String(rel).split('/').pop() : '';
  var title = firstText(meta, ['title']) || fileName || 'Untitled';
  var user = meta && meta.user && typeof meta.user === 'object' ? meta.user : null;
  var author = firstText(user, ['name']) || firstText(user, ['username']);
  var docId = firstText(meta, ['document_id', 'documentId']);
  var groups = meta && Array.isArray(meta.groups) ? meta.groups : [];
  var names = groups.map(function (g) {
    return stripGroupIdText(firstText(g, ['name']) || firstText(g, ['group_id'])).trim();
  }).filter(Boolean);
  var main = makeEl('div', 'doc-main');
  main.appendChild(makeEl('div', 'doc-name', title));
  var line = author ? 'by ' + author : '';
  if (names.length) line += (line ? ' · ' : '') + names.join(', ');
  main.appendChild(makeEl('div', 'doc-meta-line muted', line));
  box.appendChild(main);
  var actions = makeEl('div', 'doc-actions');
  if (!rel) {
    actions.appendChild(makeEl('span', 'pill pill-remote', 'Remote'));
    var save = makeEl('button', 'btn btn-outline btn-sm', 'Save local copy');
    save.type = 'button';
    save.addEventListener('click', function () { saveRemoteCopy(meta || {}); });
    actions.appendChild(save);
  }
  if (docId) {
    var web = makeEl('button', 'btn btn-outline btn-sm', 'Open in Web');
    web.type = 'button';
    web.addEventListener('click', function () { openWebLink('workspace', docId, 'open-doc'); });
    actions.appendChild(web);
  }
  box.appendChild(actions);
}

function renderPublishToggle(docId, published) {
  var slot = byId('publishToggle');
  if (!slot) return;
  slot.textContent = '';
  if (!docId) return;
  var label = makeEl('label', 'publish-toggle');
  label.appendChild(makeEl('span', 'publish-label', 'Publish'));
  var box = makeEl('input');
  box.type = 'checkbox';
  box.id = 'publishDocToggle';
  box.checked = published === true;
  var stateText = makeEl('span', 'publish-state', box.checked ? 'Published' : 'Private');
  label.appendChild(box);
  label.appendChild(stateText);
  slot.appendChild(label);
  box.addEventListener('change', function () {
    var value = box.checked;
    stateText.textContent = value ? 'Published' : 'Private';
    invoke('set_document_publish', { doc_id: docId, is_published: value, docId: docId, isPublished: value }).then(function () {
      toast(value ? 'Document published' : 'Document unpublished', 'ok');
    }, function (err) {
      box.checked = !value;
      stateText.textContent = box.checked ? 'Published' : 'Private';
      toast('Publish toggle failed', 'error');
      log('[publish] ' + errorText(err));
    });
  });
}

// ---- Opening ------------------------------------------------------------------------------

function cacheDocTitle(docId, meta) {
  var title = firstText(meta, ['title', 'document_title', 'documentTitle']);
  if (docId && title) DOC_TITLE_CACHE[docId] = clampText(title, 80);
}

function publishedFlag(meta) {
  if (!meta || typeof meta !== 'object') return undefined;
  return meta.is_published !== undefined ? meta.is_published : meta.isPublished;
}

function showFeedbackPane() {
  var pane = byId('feedback');
  if (pane) { pane.hidden = false; pane.classList.add('active'); }
}

function setFeedbackMessage(text) {
  var list = byId('feedback-list');
  if (!list) return;
  list.textContent = '';
  list.appendChild(makeEl('div', 'empty-state muted', text));
}

function showFeedbackForFile(rel, targetChunkId) {
  var seq = ++DOC_OPEN_SEQ;
  var live = function () { return seq === DOC_OPEN_SEQ; };
  var docId = null;
  return refreshStateQuietly().then(function () {
    if (!live()) return null;
    docId = getDocIdForRel(rel);
    var inGroup = docPathInGroup(rel);
    currentRelPath = rel;
    currentDocId = docId;
    highlightOpenFile(rel);
    renderGroupMetaHeader();
    renderDocHeader(rel, null);
    renderPublishToggle(null);
    return previewFile(rel, seq).then(function () {
      if (!live()) return null;
      if (!docId) {
        setFeedbackMessage(inGroup ? 'No feedback yet for this file. Sync to fetch feedback.'
          : 'This file is outside any group folder, so it will not sync. Move it into a group folder to sync.');
        selectTab('tab-main');
        showFeedbackPane();
        return null;
      }
      return invoke('get_document_meta', { docId: docId, doc_id: docId }).then(function (meta) {
        if (!live()) return;
        renderPublishToggle(docId, publishedFlag(meta));
        renderDocHeader(rel, meta);
        cacheDocTitle(docId, meta);
      }, function () {
        if (!live()) return;
        renderPublishToggle(docId);
        renderDocHeader(rel, null);
      }).then(function () {
        if (!live()) return null;
        var cached = FEEDBACK_CACHE[docId];
        if (cached) renderFeedbackList(cached, targetChunkId);
        return invoke('get_document_feedback', { docId: docId, doc_id: docId }).then(function (answer) {
          if (!live()) return;
          var items = answer && Array.isArray(answer.feedback) ? answer.feedback : [];
          FEEDBACK_CACHE[docId] = items;
          renderFeedbackList(items, targetChunkId);
        }, function () {});
      }).then(function () {
        if (!live()) return;
        showFeedbackPane();
        selectTab('tab-main');
      });
    });
  }).catch(function (err) {
    log('[feedback] ' + errorText(err));
  });
}

function showFeedbackForDocId(docId, targetChunkId) {
  if (!docId) return Promise.resolve();
  var seq = ++DOC_OPEN_SEQ;
  var live = function () { return seq === DOC_OPEN_SEQ; };
  return refreshStateQuietly().then(function () {
    if (!live()) return null;
    currentRelPath = null;
    currentDocId = docId;
    highlightOpenFile(null);
    renderGroupMetaHeader();
    renderDocHeader('', null);
    renderPublishToggle(docId);
    return invoke('get_document_meta', { docId: docId, doc_id: docId }).then(function (meta) {
      if (!live()) return;
      renderPublishToggle(docId, publishedFlag(meta));
      renderDocHeader('', meta);
      previewRemoteDocument(meta);
      cacheDocTitle(docId, meta);
    }, function () {
      if (!live()) return;
      renderPublishToggle(docId);
      renderDocHeader('', null);
      previewRemoteDocument({});
    }).then(function () {
      if (!live()) return null;
      return invoke('get_document_feedback', { docId: docId, doc_id: docId }).then(function (answer) {
        if (!live()) return;
        var items = answer && Array.isArray(answer.feedback) ? answer.feedback : [];
        FEEDBACK_CACHE[docId] = items;
        renderFeedbackList(items, targetChunkId);
        showFeedbackPane();
        selectTab('tab-main');
      });
    });
  }).catch(function (err) {
    log('[feedback] ' + errorText(err));
  });
}

// ---- Saving a remote document -------------------------------------------------------------

function docAuthorId(meta) {
  var id = firstText(meta, ['author_id', 'authorId', 'user_id', 'userId']);
  if (id) return id;
  return firstText(meta && meta.user, ['user_id', 'userId']);
}

function ownerGroupFolder(meta) {
  var groups = meta && Array.isArray(meta.groups) ? meta.groups : [];
  var map = STATE && STATE.groups && typeof STATE.groups === 'object' ? STATE.groups : {};
  for (var i = 0; i < groups.length; i += 1) {
    var gid = firstText(groups[i], ['group_id', 'groupId']);
    if (!gid) continue;
    var path = groupPathsOf(map[gid])[0];
    var rel = path ? relPathFromAbs(path) : null;
    if (rel) return rel;
  }
  return null;
}

function saveRemoteCopy(meta) {
  meta = meta && typeof meta === 'object' ? meta : {};
  var docId = firstText(meta, ['document_id', 'documentId']);
  if (!docId) { toast('Missing document id.', 'error'); return Promise.resolve(); }
  var content = firstText(meta, ['content', 'document_content']).trim();
  if (!content) { toast('No content available to save.', 'error'); return Promise.resolve(); }
  var me = firstText(CFG, ['user_id', 'userId']);
  var author = docAuthorId(meta);
  var owner = !!(me && author && me === author);
  var folder = null;
  return refreshStateQuietly().then(function () {
    folder = owner ? ownerGroupFolder(meta) : null;
    if (folder) return null;
    folder = 'Remote';
    return invoke('create_folder', { name: 'Remote' }).catch(function () {});
  }).then(function () {
    var ext = inferDocExtension(meta);
    var fallback = 'document-' + docId.slice(0, 8);
    var title = firstText(meta, ['title', 'document_title', 'documentTitle']);
    var base = sanitizeFileName(title || fallback) || fallback;
    var name = base.toLowerCase().endsWith('.' + ext) ? base : base + '.' + ext;
    return ensureUniqueName(folder, name);
  }).then(function (name) {
    if (!name) throw new Error('no free file name left in ' + folder);
    var rel = folder + '/' + name;
    var data = encodeBase64(content);
    return invoke('write_file', { rel_path: rel, relPath: rel, data_base64: data, dataBase64: data });
  }).then(function () {
    toast(owner ? 'Saved local copy.' : 'Saved read-only copy.', 'ok');
    refreshBrowser(currentFolder);
    if (!owner) return null;
    var sidecar = CFG && CFG.use_sidecar;
    return invoke('repair_state_cmd', { apiBase: apiBase(), api_base: apiBase(), processMissing: false, process_missing: false, useSidecar: sidecar, use_sidecar: sidecar })
      .catch(function (err) { log('[save-local repair] ' + errorText(err)); });
  }, function (err) {
    toast('Save failed.', 'error');
    log('[save-local] ' + errorText(err));
  });
}

// ---- Links from the file browser and the header -------------------------------------------

function openWebForEntry(rel, isFolder) {
  if (isFolder) {
    var abs = absPathFor(rel);
    var map = STATE && STATE.groups && typeof STATE.groups === 'object' ? STATE.groups : {};
    var gid = Object.keys(map).find(function (g) { return groupPathsOf(map[g]).indexOf(abs) >= 0; });
    if (!gid) {
      var m = /\[([A-Za-z0-9_-]+)\]$/.exec(normalizePath(rel));
      gid = m ? m[1] : null;
    }
    if (gid) openWebLink('group', gid, null);
    return;
  }
  var docId = getDocIdForRel(rel);
  if (docId) openWebLink('workspace', docId, null);
}

onStartListeners(function () {
  var btn = byId('openWeb');
  if (btn) {
    btn.addEventListener('click', function () {
      invoke('open_url', { url: webBase() }).catch(function (err) { log('[openweb] ' + errorText(err)); });
    });
  }
});

// After a full data reset no document is open: both panes show what a first start shows, so
// nothing of the old account's document stays on screen.
onDataReset(function () {
  currentRelPath = null;
  currentDocId = null;
  DOC_OPEN_SEQ += 1;
  var meta = byId('docMeta');
  if (meta) meta.textContent = 'Select a file to see details.';
  var box = previewBox();
  if (box) {
    box.textContent = '';
    box.appendChild(previewPlaceholder('Select a file to preview.'));
  }
  renderPublishToggle(null);
  setFeedbackMessage('Select a file to view feedback.');
});
