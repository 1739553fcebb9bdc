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
  if (box) LIST_DRAWS.delete(box);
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
