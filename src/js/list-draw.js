// Drawing long lists: the file rows, notification and feedback cards, the activity rows,
// invitations and groups can each run to thousands of entries, so they are never built in
// one task. `drawListInSlices` draws a list's first rows at once and the rest in slices,
// each a few milliseconds of script, with the main loop free in between (input, painting,
// bridge answers). While it draws, the rows still to come keep their room, so the page does
// not jump and the scroll bar does not shrink and grow; a newer draw of the same box stops the older one at its next slice, so
// the box always ends up holding the list asked for last, whole and in order.
//
// A redraw with the same data (a poll that brought nothing new) leaves the rows as they
// are: the caller passes a signature of what it draws, and a box that still holds the rows
// of a draw with that signature is not touched.

var LIST_FIRST_ROWS = 40;
var LIST_SLICE_ROWS = 400;
var LIST_SLICE_MS = 10;
var LIST_DRAWS = new WeakMap();

// A signature of plain data for `drawListInSlices`: its JSON text, or null (always draw)
// when it has none.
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
//                   signature is left alone;
//   alive()         false once the caller's view moved on: the draw stops at its next slice;
//   done()          runs once every row is in the box (also when the box was left alone).
// Answers a promise of true once every row is in place, false when the draw was stopped.
function drawListInSlices(box, items, makeRow, options) {
  var opts = options || {};
  var list = Array.isArray(items) ? items : [];
  var signature = typeof opts.signature === 'string' ? opts.signature : null;
  var previous = LIST_DRAWS.get(box);
  if (signature !== null && previous && previous.signature === signature) {
    if (previous.nodes && listDrawIntact(box, previous)) {
      // The same list is already in the box: nothing to draw.
      if (opts.done) opts.done();
      return Promise.resolve(true);
    }
    if (!previous.nodes && !previous.stopped) {
      // The same list is on its way into the box: that draw goes on for this caller.
      previous.alive = opts.alive || null;
      previous.done = opts.done || null;
      return previous.finished;
    }
  }
  var draw = { signature: signature, nodes: null, finished: null, stopped: false,
    alive: opts.alive || null, done: opts.done || null };
  LIST_DRAWS.set(box, draw);
  var current = function () {
    return LIST_DRAWS.get(box) === draw && (!draw.alive || draw.alive());
  };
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
      spacer = document.createElement('div');
      spacer.className = 'list-spacer';
      spacer.setAttribute('aria-hidden', 'true');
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
    if (draw.done) draw.done();
    return true;
  };
  if (at >= list.length) {
    draw.finished = Promise.resolve(finish());
    return draw.finished;
  }
  draw.finished = new Promise(function (resolve, reject) {
    var slice = function () {
      if (!current()) {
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

// Forgets what the box was drawn with, so the next draw builds it anew.
function forgetListDraw(box) {
  if (!box) return;
  LIST_DRAWS.delete(box);
  var state = LIST_WINDOWS.get(box);
  if (state) {
    listWindowDetach(state);
    LIST_WINDOWS.delete(box);
    box.removeAttribute('data-list-count');
  }
}

// Sorts a long list without one long task: runs of a few hundred entries are sorted a
// task at a time, then merged pairwise, a part of a merge pass per task. The merge takes
// the earlier entry on ties, so the order is that of a stable sort with `compare`, as
// Array.prototype.sort gives. Answers a promise of the sorted copy.
var LIST_SORT_RUN = 500;

function sortInSlices(items, compare) {
  var n = items.length;
  if (n <= LIST_SORT_RUN * 2) return Promise.resolve(items.slice().sort(compare));
  var a = items.slice();
  var b = new Array(n);
  var at = 0;
  var width = 0;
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
          // One merge of two neighbouring runs of `width` into b.
          var mid = Math.min(n, at + width);
          var hi = Math.min(n, at + 2 * width);
          var i = at;
          var j = mid;
          var o = at;
          while (i < mid && j < hi) b[o++] = compare(a[j], a[i]) < 0 ? a[j++] : a[i++];
          while (i < mid) b[o++] = a[i++];
          while (j < hi) b[o++] = a[j++];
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
// position and whatever lies below the list are those of the whole list. A row is built
// when it comes near the view and dropped when it is far from it; scrolling, a new size of
// the window or of the box, and Tab out of the last row drawn bring in the rows needed.
// Heights: a row's height is measured once it is drawn; a row never drawn counts as the
// average of those measured (before any, the caller's estimate). When a measured height
// differs from its estimate above what is on screen, the scroll position is moved by the
// difference, so the rows being looked at stay where they are.

var LIST_WINDOWS = new WeakMap();
var LIST_OVERSCAN_PX = 400;
var LIST_ESTIMATE_PX = 32;
var LIST_WINDOW_MAX_ROWS = 300;
var LIST_TAB_ROWS = 50;
// A list this short is drawn whole: it costs less than a screen of cards.
var LIST_WINDOW_WHOLE = 60;

function listSpacer() {
  var spacer = document.createElement('div');
  spacer.className = 'list-spacer';
  spacer.setAttribute('aria-hidden', 'true');
  return spacer;
}

function listSetSpacer(spacer, height) {
  var h = Math.max(0, Math.round(height));
  spacer.style.display = h > 0 ? '' : 'none';
  spacer.style.height = h + 'px';
}

// Draws `items` into `box` (its earlier content replaced) keeping only the rows near the
// view in the page. `makeRow(item, index)` builds one row; it is called again for a row
// that comes back into view, so it reads the current selection and marks. Options:
//   lead(fragment)  the nodes before the rows (headings, notes, an empty card);
//   signature       text of what is drawn (see listSignature); a box still showing a draw
//                   with the same signature is left alone;
//   estimate        a row's height in px before any is measured;
//   keep            selector: a drawn row matching it stays drawn wherever it is;
//   pinned          indexes of rows always drawn (the selected or marked entry);
//   done()          runs once the rows in view are in place.
// Answers a promise of true once the rows in view are in place (at once).
function drawListWindow(box, items, makeRow, options) {
  var opts = options || {};
  var list = Array.isArray(items) ? items.slice() : [];
  var signature = typeof opts.signature === 'string' ? opts.signature : null;
  var previous = LIST_WINDOWS.get(box);
  if (signature !== null && previous && previous.signature === signature && listWindowIntact(previous)) {
    if (opts.done) opts.done();
    return Promise.resolve(true);
  }
  // A draw in slices still going on in this box stops at its next slice.
  LIST_DRAWS.delete(box);
  var estimate = previous && previous.measuredCount ? previous.measuredSum / previous.measuredCount
    : opts.estimate > 0 ? opts.estimate : LIST_ESTIMATE_PX;
  if (previous) listWindowDetach(previous);
  var n = list.length;
  var pitch = new Float64Array(n);
  for (var i = 0; i < n; i++) pitch[i] = NaN;
  var state = {
    box: box, items: list, makeRow: makeRow, signature: signature, estimate: estimate,
    keep: typeof opts.keep === 'string' ? opts.keep : null,
    pinned: Array.isArray(opts.pinned) ? opts.pinned.filter(function (at) { return at >= 0 && at < n; }) : [],
    transient: [], nodes: new Map(), index: new WeakMap(), gaps: [], pitch: pitch,
    measuredSum: 0, measuredCount: 0, extra: null, frame: 0, head: null, tail: null, off: null
  };
  var frag = document.createDocumentFragment();
  if (opts.lead) opts.lead(frag);
  if (n) {
    state.head = listSpacer();
    state.tail = listSpacer();
    listSetSpacer(state.head, 0);
    // Until the rows in view are measured the whole list is the tail's room, so nothing
    // around the list (nor the scroll position) moves while it is put in place.
    listSetSpacer(state.tail, n * estimate);
    frag.appendChild(state.head);
    frag.appendChild(state.tail);
  }
  box.textContent = '';
  box.appendChild(frag);
  // The number of entries, drawn or not (what the list holds, for whoever reads the page).
  box.setAttribute('data-list-count', String(n));
  LIST_WINDOWS.set(box, state);
  if (n) {
    listWindowAttach(state);
    listWindowUpdate(state);
  }
  if (opts.done) opts.done();
  return Promise.resolve(true);
}

// Does the box still hold what its window put there (nobody emptied or redrew it)?
function listWindowIntact(state) {
  if (LIST_WINDOWS.get(state.box) !== state) return false;
  if (!state.tail) return true;
  return state.tail.parentNode === state.box && state.head.parentNode === state.box;
}

function listWindowAttach(state) {
  var schedule = function () { listWindowSchedule(state); };
  state.off = [];
  document.addEventListener('scroll', schedule, { capture: true, passive: true });
  window.addEventListener('resize', schedule);
  state.off.push(function () {
    document.removeEventListener('scroll', schedule, { capture: true, passive: true });
    window.removeEventListener('resize', schedule);
  });
  if (typeof window.ResizeObserver === 'function') {
    // A box shown at last (its tab selected) or given a new width gets its rows.
    var observer = new window.ResizeObserver(schedule);
    observer.observe(state.box);
    state.off.push(function () { observer.disconnect(); });
  }
  if (!state.box.__listKeys) {
    state.box.__listKeys = true;
    state.box.addEventListener('keydown', listWindowKey);
  }
}

function listWindowDetach(state) {
  if (state.frame) window.cancelAnimationFrame(state.frame);
  state.frame = 0;
  if (state.off) state.off.forEach(function (fn) { fn(); });
  state.off = null;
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
  if (event.key !== 'Tab' || event.defaultPrevented) return;
  var state = LIST_WINDOWS.get(event.currentTarget);
  if (!state || !listWindowIntact(state)) return;
  var at = listWindowIndexOf(state, event.target);
  if (at < 0) return;
  var step = event.shiftKey ? -1 : 1;
  state.transient = [];
  for (var k = at + step, c = 0; k >= 0 && k < state.items.length && c < LIST_TAB_ROWS; k += step, c++) state.transient.push(k);
  listWindowUpdate(state, true);
  state.transient = [];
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

function listWindowOffsets(state) {
  var n = state.items.length;
  var off = new Float64Array(n + 1);
  var guess = state.measuredCount ? state.measuredSum / state.measuredCount : state.estimate;
  var pitch = state.pitch;
  for (var k = 0; k < n; k++) {
    var p = pitch[k];
    off[k + 1] = off[k] + (p === p ? p : guess);
  }
  return off;
}

// The part of the list in view, in px from the top of its first entry: the window clipped
// by the box and every ancestor of it that scrolls or clips. A page without
// layout (a box not shown) reads the scroll offsets of the box's ancestors alone.
function listWindowBand(state, off) {
  var box = state.box;
  var height = window.innerHeight || 0;
  if (!box.getClientRects || !box.getClientRects().length) {
    var scrolled = 0;
    for (var el = box; el; el = el.parentElement) scrolled += el.scrollTop || 0;
    return { top: scrolled, bottom: scrolled + height, laidOut: false };
  }
  var top = 0;
  var bottom = height;
  for (var a = box; a && a !== document.documentElement; a = a.parentElement) {
    var overflow = window.getComputedStyle(a).overflowY;
    if (overflow === 'visible' || !overflow) continue;
    var r = a.getBoundingClientRect();
    top = Math.max(top, r.top + a.clientTop);
    bottom = Math.min(bottom, r.top + a.clientTop + a.clientHeight);
  }
  var origin = listWindowOrigin(state, off);
  return { top: top - origin, bottom: bottom - origin, laidOut: true };
}

// Where, in the window, the first entry's top is (drawn or not).
function listWindowOrigin(state, off) {
  var first = -1;
  state.nodes.forEach(function (_, k) { if (first < 0 || k < first) first = k; });
  if (first >= 0) return state.nodes.get(first).getBoundingClientRect().top - off[first];
  return state.tail.getBoundingClientRect().top;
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

function listWindowWanted(state, off, band) {
  var n = state.items.length;
  var from = 0;
  var to = n - 1;
  if (n > LIST_WINDOW_WHOLE) {
    var over = Math.max(LIST_OVERSCAN_PX, (band.bottom - band.top) / 2);
    from = listWindowAt(off, Math.max(0, band.top - over));
    to = listWindowAt(off, Math.max(0, band.bottom + over));
    if (to - from + 1 > LIST_WINDOW_MAX_ROWS) to = from + LIST_WINDOW_MAX_ROWS - 1;
    to = Math.min(n - 1, to);
  }
  var want = new Set();
  for (var k = from; k <= to; k++) want.add(k);
  state.pinned.forEach(function (at) { want.add(at); });
  state.transient.forEach(function (at) { want.add(at); });
  var active = document.activeElement;
  state.nodes.forEach(function (node, at) {
    if ((active && node.contains(active)) || (state.keep && node.matches && node.matches(state.keep))) want.add(at);
  });
  return Array.from(want).sort(function (a, b) { return a - b; });
}

// Puts exactly the rows of `want` (ascending) in the box, in order, between the head and
// the tail spacers. Rows that stay are not moved (a moved node would lose the focus).
function listWindowReconcile(state, want) {
  var changed = false;
  var wanted = new Set(want);
  state.nodes.forEach(function (node, at) {
    if (!wanted.has(at)) {
      if (node.parentNode) node.parentNode.removeChild(node);
      state.nodes.delete(at);
      changed = true;
    }
  });
  state.gaps.forEach(function (spacer) { if (spacer.parentNode) spacer.parentNode.removeChild(spacer); });
  state.gaps = [];
  var ref = state.tail;
  for (var w = want.length - 1; w >= 0; w--) {
    var k = want[w];
    var node = state.nodes.get(k);
    if (!node) {
      node = state.makeRow(state.items[k], k);
      state.box.insertBefore(node, ref);
      state.nodes.set(k, node);
      state.index.set(node, k);
      changed = true;
    }
    ref = node;
  }
  for (var g = 1; g < want.length; g++) {
    if (want[g] > want[g - 1] + 1) {
      var spacer = listSpacer();
      spacer.__listFrom = want[g - 1] + 1;
      spacer.__listTo = want[g];
      state.box.insertBefore(spacer, state.nodes.get(want[g]));
      state.gaps.push(spacer);
    }
  }
  return changed;
}

// Spacer heights from the offsets: each stands for its entries less the one gap the box
// puts after it.
function listWindowSpacers(state, off, want) {
  var gap = state.extra ? state.extra.gap : 0;
  var n = state.items.length;
  if (!want.length) {
    listSetSpacer(state.head, 0);
    listSetSpacer(state.tail, off[n]);
    return;
  }
  listSetSpacer(state.head, want[0] > 0 ? off[want[0]] - gap : 0);
  var last = want[want.length - 1];
  listSetSpacer(state.tail, last < n - 1 ? off[n] - off[last + 1] - gap : 0);
  state.gaps.forEach(function (spacer) {
    listSetSpacer(spacer, off[spacer.__listTo] - off[spacer.__listFrom] - gap);
  });
}

// Measures the drawn rows; answers whether any height changed.
function listWindowMeasure(state) {
  var changed = false;
  state.nodes.forEach(function (node, k) {
    var h = node.getBoundingClientRect().height || node.offsetHeight || 0;
    if (!(h > 0)) return;
    if (!state.extra) {
      var boxStyle = window.getComputedStyle(state.box);
      var rowStyle = window.getComputedStyle(node);
      var gap = parseFloat(boxStyle.rowGap) || 0;
      state.extra = { gap: gap, add: gap + (parseFloat(rowStyle.marginTop) || 0) + (parseFloat(rowStyle.marginBottom) || 0) };
    }
    var p = h + state.extra.add;
    var old = state.pitch[k];
    if (old === old) {
      if (Math.abs(old - p) < 0.25) return;
      state.measuredSum += p - old;
    } else {
      state.measuredSum += p;
      state.measuredCount += 1;
    }
    state.pitch[k] = p;
    changed = true;
  });
  return changed;
}

// Brings the drawn rows in line with the view. A few passes at most: rows measured other
// than estimated can leave part of the view uncovered, which the next pass fills.
function listWindowUpdate(state, noAnchor) {
  if (!state.items.length) return;
  for (var pass = 0; pass < 4; pass++) {
    var off = listWindowOffsets(state);
    var band = listWindowBand(state, off);
    var want = listWindowWanted(state, off, band);
    var anchor = null;
    var anchorTop = 0;
    if (band.laidOut && !noAnchor) {
      var origin = listWindowOrigin(state, off);
      for (var w = 0; w < want.length && !anchor; w++) {
        var node = state.nodes.get(want[w]);
        if (!node) continue;
        var r = node.getBoundingClientRect();
        if (r.bottom > band.top + origin) { anchor = node; anchorTop = r.top; }
      }
    }
    var drawn = listWindowReconcile(state, want);
    listWindowSpacers(state, off, want);
    var resized = band.laidOut && listWindowMeasure(state);
    if (resized) listWindowSpacers(state, listWindowOffsets(state), want);
    if (anchor && anchor.parentNode === state.box) {
      var delta = anchor.getBoundingClientRect().top - anchorTop;
      if (Math.abs(delta) >= 1) listWindowScrollBy(state.box, delta);
    }
    if (!drawn && !resized) break;
  }
}

// Scrolls `box` or its nearest ancestor that scrolls (else the window) by `dy` px.
function listWindowScrollBy(box, dy) {
  for (var a = box; a && a !== document.documentElement && a !== document.body; a = a.parentElement) {
    var overflow = window.getComputedStyle(a).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay') && a.scrollHeight > a.clientHeight) {
      a.scrollTop += dy;
      return;
    }
  }
  window.scrollBy(0, dy);
}
