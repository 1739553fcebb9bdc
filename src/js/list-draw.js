// Drawing long lists: the file rows, notification and feedback cards, the activity rows,
// invitations and groups can each run to thousands of entries, so they are never built in
// one task. `drawListInSlices` (invitations, the setup dialog's groups) draws a list's first
// rows at once and the rest in slices, each a few milliseconds of script, with the main loop
// free in between (input, painting, bridge answers). While it draws, the rows still to come
// keep their room, so the page does not jump and the scroll bar does not shrink and grow; a
// newer draw of the same box stops the older one at its next slice, so the box always ends
// up holding the list asked for last, whole and in order. The others keep only the rows
// near the view in the page (`drawListWindow`, below).
//
// A redraw with the same data (a poll that brought nothing new) leaves the rows as they
// are: the caller passes a signature of what it draws, and a box that still holds the rows
// of a draw with that signature is not touched. A list that keeps only the rows near the
// view can instead pass a key per row (rowKey): then only the drawn rows are compared, one
// by one, and no text of the whole list is made (at ten thousand entries that text alone
// takes longer than a frame and leaves megabytes of string behind for the collector).

var LIST_FIRST_ROWS = 40;
var LIST_SLICE_ROWS = 400;
var LIST_SLICE_MS = 10;
var LIST_DRAWS = new WeakMap();

// A signature of plain data (of a list for `drawListInSlices`, or of one row for a
// rowKey): its JSON text, or null (always draw) when it has none.
function listSignature(value) {
  try {
    var text = JSON.stringify(value);
    return typeof text === 'string' ? text : null;
  } catch (_) {
    return null;
  }
}

function listNow() {
  return window.performance && typeof window.performance.now === 'function' ? window.performance.now() : Date.now();
}

// Hands the rest of a draw to the next turn of the main loop.
function listYield(fn) {
  setTimeout(fn, 0);
}

// Does the box still hold exactly what the draw put into it?
function listDrawIntact(box, draw) {
  if (!draw || !draw.nodes || box.childNodes.length !== draw.nodes.length) return false;
  for (var i = 0; i < draw.nodes.length; i++) if (box.childNodes[i] !== draw.nodes[i]) return false;
  return true;
}

// Draws `items` into `box` (its earlier content replaced), one `makeRow(item, index)` node
// per item, in order. Options:
//   lead(fragment)  adds the nodes that come before the rows (headings, notes, an empty card);
//   signature       text of what is drawn (see listSignature); an unchanged box with the same
//                   signature is left alone.
// Answers a promise of true once every row is in place, false when the draw was stopped.
function drawListInSlices(box, items, makeRow, options) {
  var opts = options || {};
  var list = Array.isArray(items) ? items : [];
  var signature = typeof opts.signature === 'string' ? opts.signature : null;
  var previous = LIST_DRAWS.get(box);
  if (signature !== null && previous && previous.signature === signature) {
    if (previous.nodes && listDrawIntact(box, previous)) {
      // The same list is already in the box: nothing to draw.
      return Promise.resolve(true);
    }
    if (!previous.nodes && !previous.stopped) {
      // The same list is on its way into the box: that draw goes on for this caller.
      return previous.finished;
    }
  }
  var draw = { signature: signature, nodes: null, finished: null, stopped: false };
  LIST_DRAWS.set(box, draw);
  var frag = document.createDocumentFragment();
  if (opts.lead) opts.lead(frag);
  var at = 0;
  var first = Math.min(list.length, LIST_FIRST_ROWS);
  var firstRow = null;
  var lastRow = null;
  for (; at < first; at++) {
    lastRow = makeRow(list[at], at);
    if (!firstRow) firstRow = lastRow;
    frag.appendChild(lastRow);
  }
  box.textContent = '';
  box.appendChild(frag);
  // The rows still to come keep their room at the end of the list (a spacer as high as
  // they will be, from the rows drawn so far), so the scroll bar is that of the whole list
  // from the start and nothing below the list moves while it fills.
  var spacer = null;
  var rowHeight = 0;
  if (at < list.length && firstRow) {
    var span = first > 1 ? (lastRow.offsetTop - firstRow.offsetTop) / (first - 1) : 0;
    rowHeight = span > 0 ? span : firstRow.offsetHeight || 0;
    if (rowHeight > 0) {
      spacer = listSpacer();
      spacer.style.height = Math.round(rowHeight * (list.length - at)) + 'px';
      box.appendChild(spacer);
    }
  }
  var stop = function () {
    draw.stopped = true;
    if (spacer && spacer.parentNode === box) box.removeChild(spacer);
  };
  var finish = function () {
    if (spacer && spacer.parentNode === box) box.removeChild(spacer);
    draw.nodes = Array.prototype.slice.call(box.childNodes);
    return true;
  };
  if (at >= list.length) {
    draw.finished = Promise.resolve(finish());
    return draw.finished;
  }
  draw.finished = new Promise(function (resolve, reject) {
    var slice = function () {
      if (LIST_DRAWS.get(box) !== draw) {
        stop();
        resolve(false);
        return;
      }
      try {
        var started = listNow();
        var end = Math.min(list.length, at + LIST_SLICE_ROWS);
        var part = document.createDocumentFragment();
        while (at < end) {
          part.appendChild(makeRow(list[at], at));
          at += 1;
          if (at % 25 === 0 && listNow() - started >= LIST_SLICE_MS) break;
        }
        if (spacer) {
          box.insertBefore(part, spacer);
          spacer.style.height = Math.round(rowHeight * (list.length - at)) + 'px';
        } else {
          box.appendChild(part);
        }
        if (at >= list.length) resolve(finish());
        else listYield(slice);
      } catch (err) {
        stop();
        reject(err);
      }
    };
    listYield(slice);
  });
  return draw.finished;
}

// Empties the box and forgets what it was drawn with, so the next draw builds it anew.
function forgetListDraw(box) {
  if (!box) return;
  LIST_DRAWS.delete(box);
  var state = LIST_WINDOWS.get(box);
  if (state) {
    listWindowDetach(state);
    LIST_WINDOWS.delete(box);
    box.removeAttribute('data-list-count');
  }
  box.textContent = '';
}

// Whether the box holds exactly these nodes (the same tags, attributes and text, in order).
function showsSameNodes(box, nodes) {
  var kids = box.childNodes;
  if (kids.length !== nodes.length) return false;
  for (var i = 0; i < nodes.length; i++) {
    if (!kids[i].isEqualNode(nodes[i])) return false;
  }
  return true;
}

// Shows `nodes` alone in a list's box in place of its rows (its empty state, a message): the
// list's draw is forgotten. A box that already shows the same nodes, with no draw of rows
// under way, is left as it is: the polls bring an empty list again at every turn, and a
// replaced node costs a style pass, a layout and a frame for the same picture. Answers
// whether the box was drawn.
function showInListBox(box, nodes) {
  if (!box) return false;
  if (!LIST_DRAWS.has(box) && !LIST_WINDOWS.has(box) && showsSameNodes(box, nodes)) return false;
  forgetListDraw(box);
  nodes.forEach(function (node) { box.appendChild(node); });
  return true;
}

// Sorts a long list without one long task: runs of a few hundred entries are sorted a
// task at a time, then merged pairwise, a few hundred entries of a merge at a time (the
// last merges run over the whole list, too long for one task at once). The merge takes the
// earlier entry on ties, so the order is that of a stable sort with `compare`, as
// Array.prototype.sort gives. Answers a promise of the sorted copy.
var LIST_SORT_RUN = 500;
var LIST_MERGE_STEP = 500;

function sortInSlices(items, compare) {
  var n = items.length;
  if (n <= LIST_SORT_RUN * 2) return Promise.resolve(items.slice().sort(compare));
  var a = items.slice();
  var b = new Array(n);
  var at = 0;
  var width = 0;
  // The merge of a[at, mid) and a[mid, hi) into b, under way: i and j read, o writes.
  var merging = false;
  var mid = 0;
  var hi = 0;
  var i = 0;
  var j = 0;
  var o = 0;
  return new Promise(function (resolve, reject) {
    var slice = function () {
      try {
        var started = listNow();
        while (listNow() - started < LIST_SLICE_MS) {
          if (!width) {
            // Sorting the runs.
            var end = Math.min(n, at + LIST_SORT_RUN);
            var run = a.slice(at, end).sort(compare);
            for (var r = 0; r < run.length; r++) a[at + r] = run[r];
            at = end;
            if (at >= n) { width = LIST_SORT_RUN; at = 0; }
            continue;
          }
          if (!merging) {
            mid = Math.min(n, at + width);
            hi = Math.min(n, at + 2 * width);
            i = at;
            j = mid;
            o = at;
            merging = true;
          }
          var stop = Math.min(hi, o + LIST_MERGE_STEP);
          while (o < stop) b[o++] = i < mid && (j >= hi || !(compare(a[j], a[i]) < 0)) ? a[i++] : a[j++];
          if (o < hi) continue;
          merging = false;
          at = hi;
          if (at >= n) {
            var t = a; a = b; b = t;
            width *= 2;
            at = 0;
            if (width >= n) { resolve(a); return; }
          }
        }
        listYield(slice);
      } catch (err) {
        reject(err);
      }
    };
    slice();
  });
}

// The signature of a long list (see listSignature) without one long task: `head` (plain
// data) and the texts keyOf(item) of every item, a few thousand items per task. Answers a
// promise of the text, or of null when the head has none.
var LIST_SIGNATURE_STEP = 1000;

function listSignatureInSlices(head, items, keyOf) {
  var first = listSignature(head);
  if (first === null) return Promise.resolve(null);
  var list = Array.isArray(items) ? items : [];
  var parts = [first];
  var at = 0;
  return new Promise(function (resolve, reject) {
    var slice = function () {
      try {
        var started = listNow();
        while (at < list.length) {
          if (at > 0 && listNow() - started >= LIST_SLICE_MS) {
            listYield(slice);
            return;
          }
          // Each step's keys as one JSON array: the joined text reads back unambiguously.
          var end = Math.min(list.length, at + LIST_SIGNATURE_STEP);
          var keys = new Array(end - at);
          for (var k = at; k < end; k++) keys[k - at] = keyOf(list[k], k);
          parts.push(JSON.stringify(keys));
          at = end;
        }
        resolve(parts.join(''));
      } catch (err) {
        reject(err);
      }
    };
    slice();
  });
}

// Times in long lists: Date's toLocaleString builds a new formatter on every call (about a
// millisecond each in WebKit, ten seconds for ten thousand rows); one formatter per set of
// options, made once, gives the same text. Without options it is toLocaleString's own
// default: the numeric date and time.
var LIST_DATE_FORMATS = new Map();
var LIST_DATE_DEFAULT = { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' };

function formatLocaleDateTime(t, options) {
  var key = options ? JSON.stringify(options) : '';
  var format = LIST_DATE_FORMATS.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(undefined, options || LIST_DATE_DEFAULT);
    LIST_DATE_FORMATS.set(key, format);
  }
  return format.format(t);
}

// ---- Only what is visible ----------------------------------------------------------------
// The lists the service or the disk can make very long (file rows, activity rows,
// notification and feedback cards) keep in the page only the rows near the visible part of
// their box, plus the rows that hold the keyboard focus, the selection or a mark; in place
// of the others stand spacers as high as those rows would be, so the scroll bar, the scroll
// position and whatever lies below the list are those of the whole list.
//
// Around the view the page holds a margin of rows (a screen or more each way), so scrolling
// mostly moves rows already there; only when the view comes near the margin's edge are the
// rows coming up built and those far behind dropped, the others left where they are. A jump
// far away (the scroll bar dragged) builds the rows in view first and the margin in the
// next frames.
//
// Heights: a row's height is read once it is drawn and laid out, from the ResizeObserver's
// report, which comes after the page's own layout, so the list never asks for a layout of
// its own; a row never drawn counts as the average of those measured (before any, the
// caller's estimate). When the measured heights of the rows above the one at the top of the
// view differ from what was counted for them, the scroll position is moved by the
// difference before that frame is painted, so the rows being looked at stay where they are.
// Each frame's work reads every position it needs first and only then changes the page.

var LIST_WINDOWS = new WeakMap();
var LIST_ESTIMATE_PX = 32;
var LIST_WINDOW_MAX_ROWS = 300;
var LIST_TAB_ROWS = 50;
// A list this short is drawn whole: it costs less than a screen of cards.
var LIST_WINDOW_WHOLE = 60;
// The margin of rows beyond the view, each way: a screen, at least this many px.
var LIST_MARGIN_MIN_PX = 400;

function listSpacer() {
  var spacer = document.createElement('div');
  spacer.className = 'list-spacer';
  spacer.setAttribute('aria-hidden', 'true');
  spacer.__listHeight = -1;
  return spacer;
}

// Sets a spacer's height (in 1/64 px, the engine's own unit), touching its style only when
// the height changes.
function listSetSpacer(spacer, height) {
  var h = Math.max(0, Math.round(height * 64) / 64);
  if (spacer.__listHeight === h) return;
  spacer.__listHeight = h;
  spacer.style.display = h > 0 ? '' : 'none';
  spacer.style.height = h + 'px';
}

// Draws `items` into `box` (its earlier content replaced) keeping only the rows near the
// view in the page. `makeRow(item, index)` builds one row; it is called again for a row
// that comes back into view, so it reads the current selection and marks. Options:
//   lead(fragment)  the nodes before the rows (headings, notes, an empty card);
//   signature       text of what is drawn (see listSignature); a box still showing a draw
//                   with the same signature is left alone;
//   rowKey(item, index)  text of what the row of an entry shows (see listSignature; null:
//                   always built anew): its data and whatever else the row reads (names,
//                   relative times, marks). A box still showing a draw made with rowKey
//                   takes the new entries in place of the old: a drawn row whose entry gives
//                   the same text as when it was built stays as it is (its focus, its open
//                   sections), the others are built anew, and the heights measured so far
//                   stay counted. Only the drawn rows are asked, so a redraw costs a few
//                   screens of rows however long the list, and no text of the whole list is
//                   ever made;
//   estimate        a row's height in px before any is measured;
//   keep            selector: a drawn row matching it stays drawn wherever it is;
//   pinned          indexes of rows always drawn (the selected or marked entry);
//   count           the length of the whole list when `items` are only its first entries
//                   (a first screen drawn while the rest is still being worked out): the
//                   spacers stand for all `count` entries, only the first are drawn, and
//                   completeListWindow hands the window the whole list later.
// Answers a promise of true once the rows in view are in place (at once).
function drawListWindow(box, items, makeRow, options) {
  var opts = options || {};
  var list = Array.isArray(items) ? items.slice() : [];
  var known = list.length;
  if (opts.count > list.length) list.length = opts.count;
  var signature = typeof opts.signature === 'string' ? opts.signature : null;
  var previous = LIST_WINDOWS.get(box);
  if (signature !== null && previous && previous.signature === signature && listWindowIntact(previous)) {
    return Promise.resolve(true);
  }
  var rowKey = typeof opts.rowKey === 'function' ? opts.rowKey : null;
  if (rowKey && list.length && previous && previous.rowKey && previous.head && listWindowIntact(previous)) {
    listWindowRenew(previous, list, makeRow, opts, rowKey);
    return Promise.resolve(true);
  }
  // A draw in slices still going on in this box stops at its next slice.
  LIST_DRAWS.delete(box);
  var estimate = previous && previous.measuredCount ? previous.guess
    : opts.estimate > 0 ? opts.estimate : LIST_ESTIMATE_PX;
  if (previous) listWindowDetach(previous);
  var n = list.length;
  var pitch = new Float64Array(n);
  for (var i = 0; i < n; i++) pitch[i] = NaN;
  var state = {
    box: box, items: list, known: known, makeRow: makeRow, signature: signature,
    // With rowKey: the text each drawn row was built with, and the entries whose row no
    // longer shows what their entry gives (built anew at the next update).
    rowKey: rowKey, keys: rowKey ? new WeakMap() : null, stale: new Set(),
    keep: typeof opts.keep === 'string' ? opts.keep : null,
    pinned: listWindowPinned(opts, n),
    transient: [], nodes: new Map(), index: new WeakMap(), gaps: [], pitch: pitch,
    // The height counted for a row not measured yet: the average of those measured, moved
    // only when the average has moved away from it, so rows of one height (or nearly)
    // leave the rows not drawn where they are.
    guess: estimate, measuredSum: 0, measuredCount: 0, extra: null, offsets: null, offsetsStale: true,
    // The stretch of entries drawn around the view (lo > hi: none).
    lo: 0, hi: -1,
    // The entry at the top of the view when the rows last changed, and where in the list
    // its top was meant to be then (px from the first entry's top).
    anchor: null, residual: 0,
    frame: 0, head: null, tail: null, off: null, observer: null, clips: null, boxWidth: -1, boxShown: false
  };
  var frag = document.createDocumentFragment();
  if (opts.lead) opts.lead(frag);
  if (n) {
    state.head = listSpacer();
    state.tail = listSpacer();
    listSetSpacer(state.head, 0);
    // Until the rows in view are in place the whole list is the tail's room, so nothing
    // around the list (nor the scroll position) moves while it is put in place.
    listSetSpacer(state.tail, n * estimate);
    frag.appendChild(state.head);
    frag.appendChild(state.tail);
  }
  box.textContent = '';
  box.appendChild(frag);
  // The number of entries, drawn or not (what the list holds, for whoever reads the page);
  // of a first screen, only the entries it has so far.
  box.setAttribute('data-list-count', String(known));
  LIST_WINDOWS.set(box, state);
  if (n) {
    listWindowAttach(state);
    listWindowUpdate(state);
  }
  return Promise.resolve(true);
}

// Does the box show a list window that nobody has emptied or replaced since?
function listWindowShown(box) {
  var state = LIST_WINDOWS.get(box);
  return !!state && listWindowIntact(state);
}

// Hands a first screen drawn with `count` (drawListWindow) its whole list: `items` take
// its place in the window, the rows already drawn stay as they are (the focus and the
// scroll position with them) unless `same(drawnItem, item)` says their entry changed, and
// the rest are drawn as the view reaches them. Options: signature, pinned (as for
// drawListWindow), same. Answers false, touching nothing, when the box does not show such
// a first screen of a list of that length: the caller then draws the list anew.
function completeListWindow(box, items, options) {
  var opts = options || {};
  var state = LIST_WINDOWS.get(box);
  var list = Array.isArray(items) ? items : [];
  if (!state || !listWindowIntact(state) || state.known >= state.items.length || list.length !== state.items.length) {
    return false;
  }
  var same = typeof opts.same === 'function' ? opts.same : function (a, b) { return a === b; };
  var old = state.items;
  state.items = list.slice();
  state.known = list.length;
  state.signature = typeof opts.signature === 'string' ? opts.signature : null;
  var n = list.length;
  state.pinned = listWindowPinned(opts, n);
  var changed = [];
  state.nodes.forEach(function (node, k) { if (!same(old[k], list[k])) changed.push(k); });
  changed.forEach(function (k) {
    var node = state.nodes.get(k);
    if (node.parentNode) node.parentNode.removeChild(node);
    if (state.observer) state.observer.unobserve(node);
    state.nodes.delete(k);
  });
  box.setAttribute('data-list-count', String(n));
  listWindowUpdate(state);
  return true;
}

// Two row keys name the same row only when both are texts (a key of null, data that has
// no text, always builds the row anew).
function listSameKey(a, b) {
  return typeof a === 'string' && a === b;
}

function listWindowPinned(opts, n) {
  return Array.isArray(opts.pinned) ? opts.pinned.filter(function (at) { return at >= 0 && at < n; }) : [];
}

// A new draw into a box that shows a draw made with rowKey: the new entries take the place
// of the old ones. A drawn row stays when its entry shows the same as when it was built;
// the others are marked stale and built anew from the new entries at the next update (at
// once, when the box is shown), so the view is read before anything changes. The heights
// measured stay counted for the entries at the same places (a row built anew is measured
// again), so the scroll position and the rows in view stay where they are. The lead nodes
// are replaced.
function listWindowRenew(state, list, makeRow, opts, rowKey) {
  var box = state.box;
  var n = list.length;
  var old = state.items.length;
  if (box.firstChild !== state.head || opts.lead) {
    while (box.firstChild && box.firstChild !== state.head) box.removeChild(box.firstChild);
    if (opts.lead) {
      var frag = document.createDocumentFragment();
      opts.lead(frag);
      box.insertBefore(frag, state.head);
    }
  }
  state.items = list;
  state.known = list.length;
  state.makeRow = makeRow;
  state.rowKey = rowKey;
  state.signature = null;
  state.keep = typeof opts.keep === 'string' ? opts.keep : null;
  state.pinned = listWindowPinned(opts, n);
  state.transient = [];
  var nodes = state.nodes;
  var stale = state.stale;
  nodes.forEach(function (node, k) {
    if (k >= n) {
      // Past the end of the new list.
      if (node.parentNode) node.parentNode.removeChild(node);
      if (state.observer) state.observer.unobserve(node);
      nodes.delete(k);
      stale.delete(k);
    } else if (listSameKey(state.keys.get(node), rowKey(list[k], k))) {
      stale.delete(k);
    } else {
      stale.add(k);
    }
  });
  if (n !== old) {
    var pitch = new Float64Array(n);
    var sum = 0;
    var count = 0;
    for (var k = 0; k < n; k++) {
      var p = k < old ? state.pitch[k] : NaN;
      pitch[k] = p;
      if (p === p) { sum += p; count += 1; }
    }
    state.pitch = pitch;
    state.measuredSum = sum;
    state.measuredCount = count;
    state.offsets = null;
    state.offsetsStale = true;
    state.hi = Math.min(state.hi, n - 1);
    if (state.lo > state.hi) { state.lo = 0; state.hi = -1; }
    if (state.anchor && state.anchor.k >= n) state.anchor = null;
    box.setAttribute('data-list-count', String(n));
  }
  // Nothing drawn changed: the rows stay untouched (a frame already asked for still comes).
  if (n === old && !stale.size) return;
  listWindowUpdate(state);
}

// Does the box still hold what its window put there (nobody emptied or redrew it)?
function listWindowIntact(state) {
  if (LIST_WINDOWS.get(state.box) !== state) return false;
  if (!state.tail) return true;
  return state.tail.parentNode === state.box && state.head.parentNode === state.box;
}

function listWindowAttach(state) {
  var box = state.box;
  var schedule = function () { listWindowSchedule(state); };
  // Only a scroll that moves the box (its own, an ancestor's, the page's) concerns it.
  var onScroll = function (event) {
    var t = event.target;
    if (t === document || t === window || t === box || (t && t.contains && t.contains(box))) schedule();
  };
  var onResize = function () {
    state.clips = null;
    schedule();
  };
  state.off = [];
  document.addEventListener('scroll', onScroll, { capture: true, passive: true });
  window.addEventListener('resize', onResize);
  state.off.push(function () {
    document.removeEventListener('scroll', onScroll, { capture: true, passive: true });
    window.removeEventListener('resize', onResize);
  });
  if (typeof window.ResizeObserver === 'function') {
    // One observer for the box (shown at last, its tab selected, or given a new width: it
    // gets its rows) and for every row drawn (its height, once laid out).
    var observer = new window.ResizeObserver(function (entries) { listWindowResized(state, entries); });
    observer.observe(box);
    state.observer = observer;
    state.off.push(function () { observer.disconnect(); });
  }
  if (!box.__listKeys) {
    box.__listKeys = true;
    box.addEventListener('keydown', listWindowKey);
  }
}

function listWindowDetach(state) {
  if (state.frame) window.cancelAnimationFrame(state.frame);
  state.frame = 0;
  if (state.off) state.off.forEach(function (fn) { fn(); });
  state.off = null;
  state.observer = null;
}

function listWindowSchedule(state) {
  if (state.frame || !state.off) return;
  state.frame = window.requestAnimationFrame(function () {
    state.frame = 0;
    if (!listWindowIntact(state)) {
      listWindowDetach(state);
      return;
    }
    listWindowUpdate(state);
  });
}

// Tab (or Shift+Tab) from a row: the rows after (before) it come in first, so the focus
// moves on to the next entry's controls as it would with every row in the page.
function listWindowKey(event) {
  // WebKitGTK delivers Shift+Tab with the key "Unidentified" and the code "Tab".
  if (!(event.key === 'Tab' || event.code === 'Tab') || event.defaultPrevented) return;
  var state = LIST_WINDOWS.get(event.currentTarget);
  if (!state || !listWindowIntact(state)) return;
  var at = listWindowIndexOf(state, event.target);
  if (at < 0) return;
  var step = event.shiftKey ? -1 : 1;
  state.transient = [];
  for (var k = at + step, c = 0; k >= 0 && k < state.items.length && c < LIST_TAB_ROWS; k += step, c++) state.transient.push(k);
  listWindowUpdate(state);
  state.transient = [];
}

// The number of entries of the list window the box shows (drawn or not; of a first screen,
// those it has so far), or 0.
function listWindowLength(box) {
  var state = LIST_WINDOWS.get(box);
  return state && listWindowIntact(state) ? state.known : 0;
}

// The entry of the box's list window whose row holds `el`, or -1.
function listWindowEntryOf(box, el) {
  var state = LIST_WINDOWS.get(box);
  return state && listWindowIntact(state) ? listWindowIndexOf(state, el) : -1;
}

// The row of entry `k` of the box's list window, drawn now when it was not (it stays drawn
// while it holds the focus or matches the list's `keep`), or null.
function listWindowReveal(box, k) {
  var state = LIST_WINDOWS.get(box);
  if (!state || !listWindowIntact(state) || !(k >= 0 && k < state.known)) return null;
  if (!state.nodes.has(k) || state.stale.has(k)) {
    state.transient = [k];
    listWindowUpdate(state);
    state.transient = [];
  }
  return state.nodes.get(k) || null;
}

// The entry whose row holds `el`, or -1.
function listWindowIndexOf(state, el) {
  for (var node = el; node && node !== state.box; node = node.parentNode) {
    if (node.parentNode === state.box) {
      var k = state.index.get(node);
      return k === undefined ? -1 : k;
    }
  }
  return -1;
}

// Where each entry's top is, in px from the first entry's top (one more for the end),
// from the heights measured and the average for the rest; kept until a height changes.
function listWindowOffsets(state) {
  var n = state.items.length;
  if (!state.offsets) state.offsets = new Float64Array(n + 1);
  var off = state.offsets;
  if (!state.offsetsStale) return off;
  var guess = state.guess;
  var pitch = state.pitch;
  for (var k = 0; k < n; k++) {
    var p = pitch[k];
    off[k + 1] = off[k] + (p === p ? p : guess);
  }
  state.offsetsStale = false;
  return off;
}

// The box's ancestors that scroll or clip (their overflow other than visible); read once,
// again after the window is resized.
function listWindowClips(state) {
  if (state.clips) return state.clips;
  var clips = [];
  for (var a = state.box; a && a !== document.documentElement; a = a.parentElement) {
    var overflow = window.getComputedStyle(a).overflowY;
    if (overflow && overflow !== 'visible') clips.push(a);
  }
  state.clips = clips;
  return clips;
}

// The part of the list in view, in px from the top of its first entry: the window clipped
// by every ancestor of the box that scrolls or clips; `origin` is where, in the window, the
// first entry's top is. A page without layout (a box not shown) reads the scroll offsets of
// the box's ancestors alone. Reads only.
function listWindowBand(state) {
  var box = state.box;
  var height = window.innerHeight || 0;
  if (!box.getClientRects || !box.getClientRects().length) {
    // A box not shown in a page that is laid out (its tab not selected) keeps its rows.
    if (document.documentElement.getClientRects().length) return null;
    var scrolled = 0;
    for (var el = box; el; el = el.parentElement) scrolled += el.scrollTop || 0;
    return { top: scrolled, bottom: scrolled + height, laidOut: false, origin: 0 };
  }
  var top = 0;
  var bottom = height;
  listWindowClips(state).forEach(function (a) {
    var r = a.getBoundingClientRect();
    top = Math.max(top, r.top + a.clientTop);
    bottom = Math.min(bottom, r.top + a.clientTop + a.clientHeight);
  });
  var origin = listWindowOrigin(state);
  return { top: top - origin, bottom: Math.max(top, bottom) - origin, laidOut: true, origin: origin };
}

// Where, in the window, the first entry's top is (drawn or not): the head spacer's top while
// it stands for entries, else the first row's (the first entry's own) or the tail's.
function listWindowOrigin(state) {
  if (state.head.__listHeight > 0) return state.head.getBoundingClientRect().top;
  var first = state.nodes.get(0);
  return (first || state.tail).getBoundingClientRect().top;
}

// The first entry ending below `y` (binary search in the offsets).
function listWindowAt(off, y) {
  var lo = 0;
  var hi = off.length - 2;
  while (lo < hi) {
    var mid = (lo + hi) >> 1;
    if (off[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The stretch of entries to draw around the view: [lo, hi], and whether more frames are
// to fill its margin. The stretch drawn now is kept while the view is well inside it; when
// the view comes within half a margin of an edge, the stretch grows on that side to a whole
// margin beyond the view, and the rows more than two margins away are dropped. A view that
// left the stretch (a jump) gets the rows in view and a quarter of a margin each way first,
// the rest of the margin in the next frame.
function listWindowPlan(state, off, band) {
  var n = state.items.length;
  if (n <= LIST_WINDOW_WHOLE) return { lo: 0, hi: n - 1, more: false };
  var top = band.top;
  var bottom = Math.max(band.top, band.bottom);
  var margin = Math.max(LIST_MARGIN_MIN_PX, bottom - top);
  var at = function (y) { return Math.min(n - 1, listWindowAt(off, Math.max(0, y))); };
  var needLo = at(top - margin / 4);
  var needHi = at(bottom + margin / 4);
  var lo = state.lo;
  var hi = state.hi;
  if (lo > hi || hi < needLo || lo > needHi) {
    return { lo: needLo, hi: Math.min(needHi, needLo + LIST_WINDOW_MAX_ROWS - 1), more: true };
  }
  if (lo > at(top - margin / 2)) lo = at(top - margin);
  if (hi < at(bottom + margin / 2)) hi = at(bottom + margin);
  lo = Math.max(lo, at(top - 2 * margin));
  hi = Math.min(hi, at(bottom + 2 * margin));
  if (hi - lo + 1 > LIST_WINDOW_MAX_ROWS) {
    // As much around the view as the cap allows.
    lo = Math.max(lo, Math.min(needLo, ((needLo + needHi) >> 1) - (LIST_WINDOW_MAX_ROWS >> 1)));
    hi = Math.min(hi, lo + LIST_WINDOW_MAX_ROWS - 1);
  }
  return { lo: lo, hi: hi, more: false };
}

// The rows to draw: the stretch, the pinned and transient entries, and the rows holding
// the focus or matching `keep` (ascending).
function listWindowWanted(state, plan) {
  var want = [];
  var extra = [];
  // A first screen has no rows yet for the entries after its own: they stay room.
  var hi = Math.min(plan.hi, state.known - 1);
  for (var k = plan.lo; k <= hi; k++) want.push(k);
  var outside = function (at) { if ((at < plan.lo || at > plan.hi) && at < state.known) extra.push(at); };
  state.pinned.forEach(outside);
  state.transient.forEach(outside);
  var active = document.activeElement;
  state.nodes.forEach(function (node, at) {
    if (at >= plan.lo && at <= plan.hi) return;
    if ((active && node.contains(active)) || (state.keep && node.matches && node.matches(state.keep))) extra.push(at);
  });
  if (!extra.length) return want;
  return Array.from(new Set(want.concat(extra))).sort(function (a, b) { return a - b; });
}

// Puts exactly the rows of `want` (ascending) in the box, in order, between the head and
// the tail spacers, with a spacer in each gap between them. Rows that stay are not moved
// (a moved node would lose the focus); rows coming in are built, rows leaving dropped.
// Answers whether any row came or went. Writes only.
function listWindowReconcile(state, want) {
  var changed = false;
  var nodes = state.nodes;
  var stale = state.stale;
  // A row built anew while it holds the focus (its entry changed) hands the focus to the
  // same place in its new row, so a redraw never throws the keyboard back to the page.
  var refocus = null;
  if (nodes.size) {
    var wanted = new Set(want);
    var active = document.activeElement;
    nodes.forEach(function (gone, at) {
      if (wanted.has(at) && !stale.has(at)) return;
      if (wanted.has(at) && active && gone.contains(active)) refocus = { k: at, path: listChildPath(gone, active) };
      if (gone.parentNode) gone.parentNode.removeChild(gone);
      if (state.observer) state.observer.unobserve(gone);
      nodes.delete(at);
      changed = true;
    });
    stale.clear();
  }
  // The gap spacers that stay are reused, each put right before the row after its gap.
  var spare = state.gaps;
  state.gaps = [];
  var ref = state.tail;
  var fresh = null;
  // Rows coming in next to each other go in together, one insertion for the lot.
  var batch = null;
  var flush = function () {
    if (batch) state.box.insertBefore(batch, ref);
    batch = null;
  };
  for (var w = want.length - 1; w >= 0; w--) {
    var k = want[w];
    var node = nodes.get(k);
    if (!node) {
      node = state.makeRow(state.items[k], k);
      nodes.set(k, node);
      state.index.set(node, k);
      if (state.keys) state.keys.set(node, state.rowKey(state.items[k], k));
      if (!fresh) fresh = [];
      fresh.push(node);
      if (!batch) batch = document.createDocumentFragment();
      batch.insertBefore(node, batch.firstChild);
      changed = true;
    } else {
      flush();
    }
    if (w > 0 && want[w - 1] < k - 1) {
      // The spacer of the gap before this row (which the batch has just put in place).
      flush();
      var spacer = spare.pop() || listSpacer();
      spacer.__listFrom = want[w - 1] + 1;
      spacer.__listTo = k;
      if (node.previousSibling !== spacer) state.box.insertBefore(spacer, node);
      state.gaps.push(spacer);
      ref = spacer;
    } else if (!batch) {
      ref = node;
    }
  }
  flush();
  spare.forEach(function (unused) { if (unused.parentNode) unused.parentNode.removeChild(unused); });
  if (fresh && state.observer) fresh.forEach(function (row) { state.observer.observe(row); });
  if (refocus && nodes.has(refocus.k)) {
    var target = listNodeAt(nodes.get(refocus.k), refocus.path);
    if (target && typeof target.focus === 'function') target.focus({ preventScroll: true });
  }
  return changed;
}

// The child indexes that lead from `root` down to `el`.
function listChildPath(root, el) {
  var path = [];
  for (var node = el; node && node !== root; node = node.parentNode) {
    path.unshift(Array.prototype.indexOf.call(node.parentNode.childNodes, node));
  }
  return path;
}

// The node that `path` (listChildPath) leads to from `root`, or the nearest one on the way.
function listNodeAt(root, path) {
  var node = root;
  for (var i = 0; i < path.length; i++) {
    var next = node.childNodes[path[i]];
    if (!next) break;
    node = next;
  }
  return node;
}

// The heights the spacers stand for, from the offsets: each spacer's entries less the one
// gap the box puts after it. Pure: answers { head, tail, gaps: [] }.
function listWindowRoom(state, off) {
  var gap = state.extra ? state.extra.gap : 0;
  var n = state.items.length;
  var first = -1;
  var last = -1;
  state.nodes.forEach(function (_, k) {
    if (first < 0 || k < first) first = k;
    if (k > last) last = k;
  });
  if (first < 0) return { head: 0, tail: off[n], gaps: [] };
  return {
    head: first > 0 ? off[first] - gap : 0,
    tail: last < n - 1 ? off[n] - off[last + 1] - gap : 0,
    gaps: state.gaps.map(function (spacer) { return off[spacer.__listTo] - off[spacer.__listFrom] - gap; })
  };
}

function listWindowSetRoom(state, room) {
  listSetSpacer(state.head, room.head);
  listSetSpacer(state.tail, room.tail);
  state.gaps.forEach(function (spacer, g) { listSetSpacer(spacer, room.gaps[g]); });
}

// The gap and margins a row takes beside its own height (read once, from the first row).
function listWindowExtra(state, node) {
  if (state.extra) return state.extra;
  var boxStyle = window.getComputedStyle(state.box);
  var rowStyle = window.getComputedStyle(node);
  var gap = parseFloat(boxStyle.rowGap) || 0;
  state.extra = { gap: gap, add: gap + (parseFloat(rowStyle.marginTop) || 0) + (parseFloat(rowStyle.marginBottom) || 0) };
  return state.extra;
}

// Notes a drawn row's height; answers whether it changed what the list counted for it.
function listWindowNoteHeight(state, k, node, h) {
  if (!(h > 0)) return false;
  var p = h + listWindowExtra(state, node).add;
  var old = state.pitch[k];
  if (old === old) {
    if (Math.abs(old - p) < 0.25) return false;
    state.measuredSum += p - old;
  } else {
    state.measuredSum += p;
    state.measuredCount += 1;
  }
  state.pitch[k] = p;
  var average = state.measuredSum / state.measuredCount;
  if (Math.abs(average - state.guess) > Math.max(1, state.guess * 0.02)) state.guess = average;
  state.offsetsStale = true;
  return true;
}

// Where in the list the anchor entry's top is now (px from the first entry's top), or null
// when it is not drawn. Reads only.
function listWindowAnchorAt(state, origin) {
  var anchor = state.anchor;
  if (!anchor) return null;
  var node = state.nodes.get(anchor.k);
  if (!node || node.parentNode !== state.box) return null;
  return node.getBoundingClientRect().top - origin;
}

// The box or its nearest ancestor that scrolls (else the page). Reads only.
function listWindowScroller(state) {
  var clips = listWindowClips(state);
  for (var c = 0; c < clips.length; c++) {
    var a = clips[c];
    if (a === document.body) break;
    var overflow = window.getComputedStyle(a).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay') && a.scrollHeight > a.clientHeight) return a;
  }
  return null;
}

// Moves the scroll position by `dy` px (whole px: what is left over is kept for the next).
function listWindowScrollBy(state, scroller, dy) {
  var total = dy + state.residual;
  var whole = Math.round(total);
  state.residual = total - whole;
  if (!whole) return;
  if (scroller) scroller.scrollTop += whole;
  else window.scrollBy(0, whole);
}

// The spacers brought in line with the heights measured, and the scroll position moved so
// the anchor entry stays where the view had it. `now` is where the anchor is (null: not
// drawn), `scroller` what to scroll; both read before any write. Writes only.
function listWindowSettle(state, now, scroller) {
  var before = { head: state.head.__listHeight, gaps: state.gaps.map(function (s) { return s.__listHeight; }) };
  var room = listWindowRoom(state, listWindowOffsets(state));
  listWindowSetRoom(state, room);
  if (now === null || !state.anchor) return;
  // The anchor moves by what its rows above measured other than counted (now against where
  // it was meant to be) and by what the spacers above it grew.
  var moved = now - state.anchor.pos;
  var k = state.anchor.k;
  if (k > 0 && before.head >= 0) moved += state.head.__listHeight - before.head;
  state.gaps.forEach(function (spacer, g) {
    if (spacer.__listTo <= k && before.gaps[g] >= 0) moved += spacer.__listHeight - before.gaps[g];
  });
  state.anchor.pos += moved;
  if (Math.abs(moved) >= 0.5) listWindowScrollBy(state, scroller, moved);
}

// The observer's report, after the page's layout: the box given a new size gets its rows
// in the next frame; rows drawn or changed give their heights, the spacers follow and the
// anchor entry stays in place. Reads first, then writes; no row comes or goes here.
function listWindowResized(state, entries) {
  if (!listWindowIntact(state)) {
    listWindowDetach(state);
    return;
  }
  var heights = [];
  var boxResized = false;
  for (var e = 0; e < entries.length; e++) {
    var entry = entries[e];
    var target = entry.target;
    if (target === state.box) {
      var width = entry.contentRect ? entry.contentRect.width : 0;
      var shown = entry.contentRect ? entry.contentRect.height > 0 : false;
      if (width !== state.boxWidth || shown !== state.boxShown) boxResized = true;
      state.boxWidth = width;
      state.boxShown = shown;
      continue;
    }
    var k = state.index.get(target);
    if (k === undefined || state.nodes.get(k) !== target) continue;
    var size = entry.borderBoxSize && entry.borderBoxSize.length ? entry.borderBoxSize[0] : null;
    heights.push([k, target, size ? size.blockSize : target.getBoundingClientRect().height]);
  }
  var changed = listWindowTakeHeights(state, heights);
  // Rows that measured less than counted may leave part of the view uncovered.
  if (changed || boxResized) listWindowSchedule(state);
}

// Where the engine gives no size reports: the drawn rows' heights read at the start of a
// frame, the spacers and the scroll position brought in line with them.
function listWindowMeasureDrawn(state) {
  var heights = [];
  state.nodes.forEach(function (node, k) { heights.push([k, node, node.getBoundingClientRect().height || node.offsetHeight || 0]); });
  listWindowTakeHeights(state, heights);
}

// Notes the heights read ([entry, row, height] each); when any changed what was counted,
// the spacers follow and the anchor entry stays in place. Answers whether any changed.
function listWindowTakeHeights(state, heights) {
  var changed = false;
  for (var h = 0; h < heights.length; h++) {
    if (listWindowNoteHeight(state, heights[h][0], heights[h][1], heights[h][2])) changed = true;
  }
  if (!changed) return false;
  var now = state.box.getClientRects().length ? listWindowAnchorAt(state, listWindowOrigin(state)) : null;
  listWindowSettle(state, now, now !== null ? listWindowScroller(state) : null);
  return true;
}

// Brings the drawn rows in line with the view: reads the view and where the entry at its
// top is, then adds and drops rows and sets the spacers. Called from a frame, a key press,
// or at once when the list is drawn.
function listWindowUpdate(state) {
  if (!state.items.length) return;
  if (!state.observer && state.box.getClientRects().length) listWindowMeasureDrawn(state);
  // Read.
  var band = listWindowBand(state);
  if (!band) return;
  var off = listWindowOffsets(state);
  var anchor = null;
  if (band.laidOut) {
    // The row the view shows first: the entry at the top of the view, or, when that one is
    // not drawn (the view came into a spacer's room), the first row drawn below it in view.
    // Where its top is: its row's, or, with no row drawn in view (a jump), where the
    // offsets put the entry at the top.
    var top = listWindowAt(off, Math.max(0, band.top));
    var k = top;
    if (!state.nodes.has(k) && state.lo <= state.hi && k < state.lo && off[state.lo] < band.bottom) k = state.lo;
    var drawn = state.nodes.get(k);
    anchor = drawn ? { k: k, pos: drawn.getBoundingClientRect().top - band.origin } : { k: top, pos: off[top] };
  }
  var plan = listWindowPlan(state, off, band);
  var want = listWindowWanted(state, plan);
  // Write.
  listWindowReconcile(state, want);
  state.lo = plan.lo;
  state.hi = plan.hi;
  listWindowSetRoom(state, listWindowRoom(state, off));
  state.anchor = anchor;
  if (plan.more) listWindowSchedule(state);
}
