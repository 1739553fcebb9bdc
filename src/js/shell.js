// The page's frame: shared page state, hooks into later features, the log panel with its
// redaction, the toast, tab selection, the side panel, the header shadow, the collapsible
// sections, the intro splash, the global error hooks, dialogs (the close-behaviour dialog
// among them), start at login and the shell's own events.

var ACTIVE_TAB = 'tab-notifications';
var TAB_IDS = ['tab-notifications', 'tab-main', 'tab-activity', 'tab-settings'];
var COMPACT_NAV_MAX = 1100;
var LOG_MAX_LINES = 5000;
var TOAST_MS = 2200;
var INTRO_SHOW_MS = 2000;
var INTRO_REMOVE_MS = 700;
var INTRO_SKIP_REMOVE_MS = 600;

// The page's copy of the settings record. Until the first settings load it carries only
// the deployment's default addresses.
var CFG = {
  base_url: 'https://api.velmora.example/api',
  web_base_url: 'https://velmora.example'
};

// The page's copy of the local state. Replace it only through replaceState, so that every
// reader can count on STATE.files and STATE.groups.
var STATE = { files: {}, groups: {} };

function byId(id) {
  return document.getElementById(id);
}

// Sets an element's text unless it already holds exactly that text as its one text node: a
// poll that brings nothing new then changes nothing, and nothing is laid out or drawn again.
function writeText(el, text) {
  var value = text === undefined || text === null ? '' : String(text);
  var only = el.firstChild;
  if (only ? !only.nextSibling && only.nodeType === 3 && only.data === value : value === '') return;
  el.textContent = value;
}

// The same for an element's hidden state and for an attribute (null removes it): written
// only when it changes, as the polls set the same state again at every turn.
function writeHidden(el, hidden) {
  if (el && el.hidden !== !!hidden) el.hidden = !!hidden;
}
function writeAttr(el, name, value) {
  if (!el || el.getAttribute(name) === value) return;
  if (value === null) el.removeAttribute(name);
  else el.setAttribute(name, value);
}

// The key of the data each block was last drawn from: drawing a block again from data with
// the same key would change nothing, so its caller keeps what is there.
var DRAWN_KEYS = new WeakMap();
function drawnFrom(el, key) {
  if (DRAWN_KEYS.get(el) === key) return true;
  DRAWN_KEYS.set(el, key);
  return false;
}

// Runs one of a run of independent steps (the page's start, the reset's clean-up) with its
// arguments and gives its answer. A step that throws is logged under the run's label with
// its stack and counted as a page issue, and the steps after it still run.
function runStep(label, fn) {
  var args = Array.prototype.slice.call(arguments, 2);
  try {
    return fn.apply(null, args);
  } catch (err) {
    logFailure('[' + label + '] ' + fn.name + ':', err);
    return undefined;
  }
}

// The log text of a failure: an exception's message with its stack (engines differ on
// whether the stack repeats the message), a refusal's plain text.
function failureLogText(err) {
  var text = errorText(err);
  var stack = err && err.stack ? String(err.stack) : '';
  if (!stack) return text;
  return stack.indexOf(text) === -1 ? text + '\n' + stack : stack;
}

// Logs a failure under its label and goes on. A fault in page code (an exception, which
// carries a stack) is logged with its stack and counted as a page issue, as an uncaught
// error is; a refusal (the back end rejects with a plain text) is logged as its text.
function logFailure(label, err) {
  log(label + ' ' + failureLogText(err));
  if (!(err && err.stack)) return;
  var text = errorText(err);
  recordIssueOnce('ui_error', { message: text, file: '', line: 0, col: 0 }, 'ui-error:' + label + ' ' + text);
}

// Registries for start-up steps that features join without a name of their own:
//   onStartWiring(fn)   runs when the collapsible sections are wired (controls, toggles)
//   onStartListeners(fn) runs at the end of start-up, when event listeners are bound
//   onSyncLog(fn)        receives the text of every sync-log payload (empty ones too)
var START_WIRING = [];
var START_LISTENERS = [];
var SYNC_LOG_HANDLERS = [];
function onStartWiring(fn) { START_WIRING.push(fn); }
function onStartListeners(fn) { START_LISTENERS.push(fn); }
function onSyncLog(fn) { SYNC_LOG_HANDLERS.push(fn); }

function runEach(list, label, arg) {
  for (var i = 0; i < list.length; i++) {
    try {
      list[i](arg);
    } catch (err) {
      logFailure('[' + label + ']', err);
    }
  }
}

// ---- Page clock ---------------------------------------------------------------------------
// The page's periodic work runs on one clock, and one timer wakes the page for every task due
// at that moment: polls whose turns coincide run in the same wake-up, and the calls they make
// reach the back end in one message, instead of each poll waking the page, the web process
// and the program at a moment of its own. A task's turns come every period from its first
// turn; a task started within PAGE_CLOCK_SNAP_MS after the page clock's start grid (the
// multiples of its period from the page's first task) takes that grid, its first turn coming
// at most that much early: the polls the start-up starts a few hundred milliseconds apart
// then share their wake-ups for good. A turn that came late (a busy machine) is not made up
// with an extra turn soon after.
var PAGE_CLOCK_SLACK_MS = 50;
var PAGE_CLOCK_SNAP_MS = 1000;
var PAGE_CLOCK_ORIGIN = null;
var PAGE_CLOCK_TASKS = new Map(); // id -> { fn, period, due, label }
var PAGE_CLOCK_NEXT_ID = 1;
var PAGE_CLOCK_TIMER = null;
var PAGE_CLOCK_TIMER_AT = Infinity;

// The clock's time: monotonic, so a change of the system's date (by hand, or after a
// suspend) neither stalls the polls until the old date comes back nor runs them in a burst.
function pageClockNow() {
  return performance.now();
}

// The first turn of a task of `period` started at `now`.
function pageClockFirstTurn(period, now) {
  var want = now + period;
  var onGrid = PAGE_CLOCK_ORIGIN + Math.floor((want - PAGE_CLOCK_ORIGIN) / period) * period;
  return want - onGrid <= PAGE_CLOCK_SNAP_MS && onGrid > now ? onGrid : want;
}

// Runs fn every periodMs on the page clock (not now: the caller runs a first turn itself
// when it wants one). Answers an id for stopOnPageClock.
function everyOnPageClock(label, fn, periodMs) {
  var now = pageClockNow();
  if (PAGE_CLOCK_ORIGIN === null) PAGE_CLOCK_ORIGIN = now;
  var period = Math.max(1, Number(periodMs) || 0);
  var id = PAGE_CLOCK_NEXT_ID++;
  PAGE_CLOCK_TASKS.set(id, { fn: fn, period: period, due: pageClockFirstTurn(period, now), label: label });
  armPageClock();
  return id;
}

function stopOnPageClock(id) {
  if (id === null || id === undefined) return;
  if (PAGE_CLOCK_TASKS.delete(id)) armPageClock();
}

function armPageClock() {
  var next = Infinity;
  PAGE_CLOCK_TASKS.forEach(function (task) { if (task.due < next) next = task.due; });
  if (next === PAGE_CLOCK_TIMER_AT) return;
  if (PAGE_CLOCK_TIMER !== null) clearTimeout(PAGE_CLOCK_TIMER);
  PAGE_CLOCK_TIMER = null;
  PAGE_CLOCK_TIMER_AT = next;
  if (next === Infinity) return;
  PAGE_CLOCK_TIMER = setTimeout(runPageClock, Math.max(0, next - pageClockNow()));
}

function runPageClock() {
  PAGE_CLOCK_TIMER = null;
  PAGE_CLOCK_TIMER_AT = Infinity;
  var now = pageClockNow();
  var due = [];
  PAGE_CLOCK_TASKS.forEach(function (task, id) {
    if (task.due > now + PAGE_CLOCK_SLACK_MS) return;
    do task.due += task.period; while (task.due <= now + PAGE_CLOCK_SLACK_MS);
    due.push(id);
  });
  due.forEach(function (id) {
    var task = PAGE_CLOCK_TASKS.get(id);
    if (!task) return; // stopped by a task that ran before it in this turn
    try {
      task.fn();
    } catch (err) {
      logFailure('[' + task.label + ']', err);
    }
  });
  armPageClock();
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Whether an object (or a list) has a member of its own, without listing its members: the
// tracked files of a long-used installation are a hundred thousand.
function hasOwnEntries(value) {
  if (value === null || typeof value !== 'object') return false;
  for (var key in value) {
    if (Object.prototype.hasOwnProperty.call(value, key)) return true;
  }
  return false;
}

// The paths of a tracked-files object (the local state's files), in its order. The page's
// copy of the state is replaced whole and never changed in place, and a files member whose
// text did not change is the very object the page already holds, so the list is made once
// per version of the tracked files: the polls that go through a hundred thousand of them
// do not list them all again while they stay the same. The list is shared: read it only.
var TRACKED_PATHS = new WeakMap();
function trackedPaths(files) {
  if (files === null || typeof files !== 'object') return [];
  var paths = TRACKED_PATHS.get(files);
  if (!paths) {
    paths = Object.keys(files);
    TRACKED_PATHS.set(files, paths);
  }
  return paths;
}

// Stores a get_state answer as the page's local state. Only a JSON object replaces it;
// anything else (null, an array, a text) keeps the current copy. Gives whether it replaced.
function replaceState(answer) {
  if (!isPlainObject(answer)) return false;
  STATE = answer;
  return true;
}

// Reads the local state again into STATE (a failure keeps the copy). The state of a
// long-used installation runs to tens of megabytes and the page reads it every few
// seconds: a state whose text is the one STATE was read from comes back as STATE itself,
// not sent or parsed again. Gives whether STATE holds the answer.
// Reloads asked for in the same turn (polls that fall on the same moment of the page clock)
// share one call: they would read the same file at the same moment.
var STATE_RELOAD_THIS_TURN = null;
function reloadState() {
  if (STATE_RELOAD_THIS_TURN !== null) return STATE_RELOAD_THIS_TURN;
  var reload = invoke('get_state', {}, { unlessSame: STATE }).then(replaceState, function () { return false; });
  STATE_RELOAD_THIS_TURN = reload;
  Promise.resolve().then(function () {
    if (STATE_RELOAD_THIS_TURN === reload) STATE_RELOAD_THIS_TURN = null;
  });
  return reload;
}

// ---- Log panel --------------------------------------------------------------------------

// Appends one line to the log panel and scrolls it to its end. The panel keeps the last
// LOG_MAX_LINES lines so a page that runs for weeks does not grow without bound.
//
// The agent's output can come faster than a window can lay text out, so the panel's work
// is bounded in time: it draws in windows of LOG_DRAW_GAP_MS, at most LOG_FRAME_LINES lines
// in each (a line logged while the window still has room is drawn at once), and the rest
// wait in LOG_PENDING for the next windows, each drawn in one animation frame. Every draw
// repaints the panel whatever its size, so a flood costs the page about ten repaints a
// second rather than one per frame, which leaves its frames and its command answers time
// while lines keep coming; once they stop for a window's length, what still waits is drawn
// in every frame. Lines the panel would trim anyway before they were seen are
// dropped from the waiting ones unseen, and the patterns of the agent's text (logMasked)
// run only on what is drawn.
// The panel is built of blocks of up to LOG_CHUNK_LINES lines, each one text node, so that
// a draw lays out the blocks it changed rather than every line the panel holds, and it is
// scrolled once in the frame after lines were drawn.
var LOG_FRAME_LINES = 60;
var LOG_DRAW_GAP_MS = 100;
var LOG_CHUNK_LINES = 100;
var LOG_LINE_COUNT = 0;
var LOG_CHUNKS = [];
var LOG_PENDING = [];
var LOG_DRAWN_IN_FRAME = 0;
var LOG_WINDOW_AT = -Infinity;
var LOG_QUEUED_AT = -Infinity;
var LOG_FRAME_PENDING = false;
var LOG_SCROLL_NEEDED = false;

function log(text) { queueLogLine(text, false); }

// For text from the agent or the service, masked as maskSecrets does: the signed-in
// token at once (it is the token of this moment that counts), the patterns when drawn.
function logMasked(text) { queueLogLine(maskSignedInToken(text), true); }

// When the next drawing window opens: LOG_DRAW_GAP_MS after the last one opened, or as
// soon as no line has come for that long (the backlog of a flood that ended is then drawn
// in every frame).
function logWindowDueAt() {
  return Math.min(LOG_WINDOW_AT, LOG_QUEUED_AT) + LOG_DRAW_GAP_MS;
}

function openLogWindowIfDue() {
  var now = listNow();
  if (now < logWindowDueAt()) return false;
  LOG_WINDOW_AT = now;
  LOG_DRAWN_IN_FRAME = 0;
  return true;
}

function queueLogLine(text, mask) {
  var el = byId('log');
  if (!el) return;
  var line = text === undefined || text === null ? '' : String(text);
  if (LOG_PENDING.length === 0) openLogWindowIfDue();
  LOG_QUEUED_AT = listNow();
  if (LOG_PENDING.length === 0 && LOG_DRAWN_IN_FRAME < LOG_FRAME_LINES) {
    LOG_DRAWN_IN_FRAME += 1;
    drawLogLines(el, [mask ? redactLogForShare(line) : line]);
  } else {
    LOG_PENDING.push({ text: line, mask: mask });
    // While no frame comes (a hidden window) the waiting lines stay bounded as well.
    if (LOG_PENDING.length >= 2 * LOG_MAX_LINES) dropUnseenLogLines();
  }
  scheduleLogFrame();
}

function dropUnseenLogLines() {
  if (LOG_PENDING.length > LOG_MAX_LINES) LOG_PENDING.splice(0, LOG_PENDING.length - LOG_MAX_LINES);
}

function pendingLogText(entry) { return entry.mask ? redactLogForShare(entry.text) : entry.text; }

// The next frame: at once when the panel must scroll to lines just drawn, else when the
// next drawing window opens.
function scheduleLogFrame() {
  if (LOG_FRAME_PENDING) return;
  if (!LOG_SCROLL_NEEDED && !LOG_PENDING.length) return;
  LOG_FRAME_PENDING = true;
  var wait = LOG_SCROLL_NEEDED ? 0 : logWindowDueAt() - listNow();
  if (wait > 0) setTimeout(requestLogFrame, wait);
  else requestLogFrame();
}

function requestLogFrame() {
  if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(runLogFrame);
  else setTimeout(runLogFrame, 16);
}

function runLogFrame() {
  LOG_FRAME_PENDING = false;
  var el = byId('log');
  if (!el) return;
  if (LOG_PENDING.length && openLogWindowIfDue()) {
    dropUnseenLogLines();
    var batch = LOG_PENDING.splice(0, LOG_FRAME_LINES);
    LOG_DRAWN_IN_FRAME = batch.length;
    drawLogLines(el, batch.map(pendingLogText));
  }
  if (LOG_SCROLL_NEEDED) {
    LOG_SCROLL_NEEDED = false;
    el.scrollTop = el.scrollHeight;
  }
  // What still waits is drawn when the next window opens.
  scheduleLogFrame();
}

// Appends the lines to the panel's last block (new blocks as they fill) and trims.
function drawLogLines(el, lines) {
  var chunk = LOG_CHUNKS.length ? LOG_CHUNKS[LOG_CHUNKS.length - 1] : null;
  if (chunk && chunk.block.parentNode !== el) {
    // The panel was emptied by other means: it counts afresh.
    LOG_CHUNKS = [];
    LOG_LINE_COUNT = 0;
    chunk = null;
  }
  var i = 0;
  while (i < lines.length) {
    if (!chunk || chunk.lengths.length >= LOG_CHUNK_LINES) {
      var block = document.createElement('span');
      block.className = 'log-chunk';
      var node = document.createTextNode('');
      block.appendChild(node);
      el.appendChild(block);
      chunk = { block: block, node: node, lengths: [] };
      LOG_CHUNKS.push(chunk);
    }
    var take = Math.min(lines.length - i, LOG_CHUNK_LINES - chunk.lengths.length);
    var text = '';
    for (var k = i; k < i + take; k++) {
      text += lines[k] + '\n';
      chunk.lengths.push(lines[k].length + 1);
    }
    chunk.node.appendData(text);
    LOG_LINE_COUNT += take;
    i += take;
  }
  LOG_SCROLL_NEEDED = true;
  trimLogPanel();
}

// Removes the lines over LOG_MAX_LINES, oldest first: whole blocks, then the front of one.
function trimLogPanel() {
  var excess = LOG_LINE_COUNT - LOG_MAX_LINES;
  while (excess > 0 && LOG_CHUNKS.length) {
    var first = LOG_CHUNKS[0];
    if (first.lengths.length <= excess) {
      if (first.block.parentNode) first.block.parentNode.removeChild(first.block);
      LOG_CHUNKS.shift();
      LOG_LINE_COUNT -= first.lengths.length;
      excess -= first.lengths.length;
      continue;
    }
    var gone = first.lengths.splice(0, excess);
    var chars = 0;
    for (var i = 0; i < gone.length; i++) chars += gone[i];
    first.node.deleteData(0, chars);
    LOG_LINE_COUNT -= excess;
    excess = 0;
  }
}

// The panel's text with every waiting line drawn.
function getLogText() {
  var el = byId('log');
  if (!el) return '';
  if (LOG_PENDING.length) {
    dropUnseenLogLines();
    drawLogLines(el, LOG_PENDING.splice(0).map(pendingLogText));
  }
  return el.textContent;
}

function clearLogPanel() {
  var el = byId('log');
  if (el) el.textContent = '';
  LOG_CHUNKS = [];
  LOG_PENDING = [];
  LOG_LINE_COUNT = 0;
}

// A copy of a text that is safe to share: sign-in tokens and bearer credentials replaced
// by [REDACTED]. The rules run in this order, each on every match, letters in any case.
// The first four are the page's long-standing rules; the ones after them catch the forms
// other writers log: a token key in double or single quotes, "token:" (JSON-like and
// YAML-like lines, any key ending in "token"), and "token=" percent-encoded inside a URL.
var TOKEN_RUN = '[A-Za-z0-9._-]+';

// A secret value after a key: a quoted text on one line (backslash escapes inside), its
// quote captured as group n; or, where the quote is not closed on its line, the quote
// (group n + 1; optional when quoteOptional) and a token run.
function secretValuePattern(n, quoteOptional) {
  return '(?:(["\'])(?:(?!\\' + n + ')[^\\\\\\n]|\\\\.)*\\' + n +
    '|(["\']' + (quoteOptional ? '?' : '') + ')' + TOKEN_RUN + ')';
}

function redactedValue(quote, lone) {
  return quote ? quote + '[REDACTED]' + quote : (lone || '') + '[REDACTED]';
}

var REDACTION_RULES = [
  {
    pattern: new RegExp('(Auth-Token|Authorization|auth_token|authToken)[ \\t]*[:=][ \\t]*(?:bearer[ \\t]+' + TOKEN_RUN + '|' + TOKEN_RUN + ')', 'gi'),
    replace: '$1: [REDACTED]'
  },
  { pattern: new RegExp('\\b(bearer)([ \\t]+)' + TOKEN_RUN, 'gi'), replace: '$1$2[REDACTED]' },
  { pattern: /("auth_token"[ \t]*:[ \t]*)"(?:[^"\\]|\\.)*"/gi, replace: '$1"[REDACTED]"' },
  { pattern: new RegExp('(token=)' + TOKEN_RUN, 'gi'), replace: '$1[REDACTED]' },
  // "authToken": "…", 'auth_token': '…', "Authorization": "…": the key and the quotes stay.
  {
    pattern: new RegExp('(["\'])([A-Za-z0-9_-]*token|Authorization)\\1([ \\t]*:[ \\t]*)' + secretValuePattern(4, false), 'gi'),
    replace: function (match, keyQuote, key, separator, quote, lone) {
      return keyQuote + key + keyQuote + separator + redactedValue(quote, lone);
    }
  },
  // token: abc, access_token: 'abc'. A bearer credential the second rule already redacted
  // is left as it is.
  {
    pattern: new RegExp('(token[ \\t]*:[ \\t]*)(?!bearer[ \\t]+\\[REDACTED\\])' + secretValuePattern(2, true), 'gi'),
    replace: function (match, label, quote, lone) { return label + redactedValue(quote, lone); }
  },
  // auth_token%3D… in an encoded URL: the run may hold the escapes of "+", "/" and "=".
  { pattern: /(token%3D)(?:[A-Za-z0-9._-]|%2B|%2F|%3D)+/gi, replace: '$1[REDACTED]' }
];

// The sign-in tokens the page has held: the current one and those before it (signed out
// or replaced), so that a late line quoting an old token is redacted as well. A value
// shorter than SHARE_TOKEN_MIN characters is never taken for a token: it would blank out
// ordinary text.
var SHARE_TOKENS = [];
var SHARE_TOKENS_MAX = 8;
var SHARE_TOKEN_MIN = 8;

function rememberShareToken(token) {
  if (typeof token !== 'string' || token.trim().length < SHARE_TOKEN_MIN) return;
  var at = SHARE_TOKENS.indexOf(token);
  if (at === 0) return;
  if (at > 0) SHARE_TOKENS.splice(at, 1);
  SHARE_TOKENS.unshift(token);
  if (SHARE_TOKENS.length > SHARE_TOKENS_MAX) SHARE_TOKENS.length = SHARE_TOKENS_MAX;
}

// The forms a token takes in a log line: as it is, percent-encoded (either letter case,
// also twice) and JSON-escaped (with or without escaped slashes). Longest first, so that
// no form leaves a tail of a longer one.
function shareTokenForms(token) {
  var encoded = encodeURIComponent(token);
  var json = JSON.stringify(token).slice(1, -1);
  var forms = [
    token,
    encoded,
    encoded.replace(/%[0-9A-F]{2}/g, function (m) { return m.toLowerCase(); }),
    encodeURIComponent(encoded),
    json,
    json.replace(/\//g, '\\/')
  ];
  return forms.filter(function (form, i) { return form && forms.indexOf(form) === i; })
    .sort(function (a, b) { return b.length - a.length; });
}

function redactKnownTokens(text) {
  if (CFG && typeof CFG === 'object') rememberShareToken(CFG.auth_token);
  var out = text;
  SHARE_TOKENS.forEach(function (token) {
    shareTokenForms(token).forEach(function (form) { out = out.split(form).join('[REDACTED]'); });
  });
  return out;
}

function redactLogForShare(text) {
  var out = redactKnownTokens(text === undefined || text === null ? '' : String(text));
  for (var i = 0; i < REDACTION_RULES.length; i++) {
    out = out.replace(REDACTION_RULES[i].pattern, REDACTION_RULES[i].replace);
  }
  return out;
}

function copyLogToClipboard() {
  var text = redactLogForShare(getLogText());
  var clip = navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') {
    toast('Copy failed', 'error');
    return Promise.resolve(false);
  }
  return Promise.resolve()
    .then(function () { return clip.writeText(text); })
    .then(function () {
      toast('Logs copied (redacted)', 'ok');
      return true;
    }, function () {
      toast('Copy failed', 'error');
      return false;
    });
}

// ---- Toast ------------------------------------------------------------------------------

var TOAST_TIMER = null;

// Shows one line for TOAST_MS; a new toast replaces the text at once and restarts the time.
function toast(message, variant) {
  var el = byId('toast');
  if (!el) return;
  var kind = variant === 'ok' || variant === 'error' ? variant : 'idle';
  el.textContent = message === undefined || message === null ? '' : String(message);
  el.setAttribute('data-variant', kind);
  el.classList.add('show');
  if (TOAST_TIMER !== null) clearTimeout(TOAST_TIMER);
  TOAST_TIMER = setTimeout(function () {
    TOAST_TIMER = null;
    el.classList.remove('show');
  }, TOAST_MS);
}

// ---- Tabs -------------------------------------------------------------------------------

function selectTab(id) {
  if (TAB_IDS.indexOf(id) === -1) return;
  ACTIVE_TAB = id;
  var header = document.querySelector('.app-header');
  if (header) header.classList.toggle('tab-settings-active', id === 'tab-settings');
  TAB_IDS.forEach(function (tabId) {
    var tab = byId(tabId);
    if (!tab) return;
    tab.setAttribute('aria-selected', tabId === id ? 'true' : 'false');
  });
  setTabStop(id);
  var panes = document.querySelectorAll('.pane');
  for (var i = 0; i < panes.length; i++) panes[i].classList.remove('active');

  var shell = byId('mainShell');
  var activate = function (paneId) {
    var pane = byId(paneId);
    if (pane) pane.classList.add('active');
  };
  if (id === 'tab-main') {
    if (shell) shell.hidden = false;
    var sidebar = byId('sidebar');
    if (sidebar) sidebar.hidden = false;
    activate('files');
    activate('document');
    activate('feedback');
    renderGroupMetaHeader();
  } else {
    if (shell) shell.hidden = true;
    if (id === 'tab-notifications') activate('notifications');
    else if (id === 'tab-activity') {
      activate('activity-pane');
      // The list is drawn fresh whenever its tab is opened, not only at the 30 s poll.
      refreshActivity();
    }
    else {
      activate('settings');
      if ((window.scrollY || window.pageYOffset || 0) > 8) window.scrollTo(0, 0);
      settingsNavUpdate();
    }
  }
  closeAccountMenu();
  renderOnboardingStrip();
  updateOnboardingAttentionLayout();
}

// The Notifications tab and the open-notifications event open the notifications for
// review; the notifications feature then shows its waiting review summary, if any.
function openNotificationsFromShell() {
  openNotificationsForReview();
  showPendingReviewSummary();
}

// Roving tab stop: of the tab buttons only the one given is in the Tab order; the others
// are reached with the arrow keys.
function setTabStop(id) {
  TAB_IDS.forEach(function (tabId) {
    var tab = byId(tabId);
    if (tab) tab.setAttribute('tabindex', tabId === id ? '0' : '-1');
  });
}

// Arrow keys in the tab strip: Left and Right move the focus to the previous and next tab
// (round the ends), Home and End to the first and last. The focus moves and the tab stop
// with it; the tab is selected as a click selects it, by Enter or Space, since selecting
// the Notifications tab opens the notifications for review.
var TAB_KEY_STEPS = { ArrowLeft: -1, ArrowRight: 1, Home: 'first', End: 'last' };

function onTabStripKey(event) {
  var step = TAB_KEY_STEPS[event.key];
  if (step === undefined || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  var tabs = TAB_IDS.map(byId).filter(function (tab) { return tab && !tab.hidden && !tab.disabled; });
  var at = tabs.indexOf(event.target);
  if (at === -1 || !tabs.length) return;
  var next;
  if (step === 'first') next = 0;
  else if (step === 'last') next = tabs.length - 1;
  else next = (at + step + tabs.length) % tabs.length;
  event.preventDefault();
  setTabStop(tabs[next].id);
  tabs[next].focus();
}

// When the focus leaves the strip, the tab stop goes back to the selected tab, so Tab and
// Shift+Tab return to it.
function onTabStripFocusOut(event) {
  var strip = event.currentTarget;
  if (event.relatedTarget && strip.contains(event.relatedTarget)) return;
  var selected = TAB_IDS.filter(function (tabId) {
    var tab = byId(tabId);
    return tab && tab.getAttribute('aria-selected') === 'true';
  })[0];
  setTabStop(selected || ACTIVE_TAB);
}

function wireTabs() {
  setTabStop(ACTIVE_TAB);
  var strip = document.querySelector('[role="tablist"]');
  if (strip) {
    strip.addEventListener('keydown', onTabStripKey);
    strip.addEventListener('focusout', onTabStripFocusOut);
  }
  var main = byId('tab-main');
  var activity = byId('tab-activity');
  var settings = byId('tab-settings');
  var notifications = byId('tab-notifications');
  if (main) main.addEventListener('click', function () { selectTab('tab-main'); });
  if (activity) activity.addEventListener('click', function () { selectTab('tab-activity'); });
  if (settings) settings.addEventListener('click', function () { selectTab('tab-settings'); });
  if (notifications) notifications.addEventListener('click', openNotificationsFromShell);
}

// ---- Side panel (pinned or compact) -----------------------------------------------------

function readNavPinned() {
  try {
    return window.localStorage.getItem('navPinned') !== '0';
  } catch (_) {
    return true;
  }
}

function writeNavPinned(pinned) {
  try {
    window.localStorage.setItem('navPinned', pinned ? '1' : '0');
  } catch (_) {
    // Storage unavailable: the state lasts for this page only.
  }
}

function applyNavPinned(pinned) {
  document.body.classList.toggle('nav-expanded', pinned);
  var toggle = byId('sidebarToggle');
  if (!toggle) return;
  toggle.textContent = pinned ? '‹' : '›';
  toggle.title = pinned ? 'Collapse files' : 'Expand files';
  toggle.setAttribute('aria-label', pinned ? 'Collapse file panel' : 'Expand file panel');
  toggle.setAttribute('aria-expanded', pinned ? 'true' : 'false');
}

function enforceCompactNav() {
  if (window.innerWidth <= COMPACT_NAV_MAX) {
    if (readNavPinned()) writeNavPinned(false);
    applyNavPinned(false);
  } else {
    applyNavPinned(readNavPinned());
  }
}

// Flips the panel as shown (which is the stored state whenever storage works) and stores it.
function toggleNavPinned() {
  var pinned = !document.body.classList.contains('nav-expanded');
  writeNavPinned(pinned);
  applyNavPinned(pinned);
}

// ---- Header shadow ----------------------------------------------------------------------

var HEADER_SCROLL_AREAS = ['preview', 'feedbackBody', 'activityBody', 'log', 'notifications-list'];
var HEADER_FRAME_PENDING = false;

function updateHeaderElevation() {
  var header = document.querySelector('.app-header');
  if (!header) return;
  var scrolled = (window.scrollY || window.pageYOffset || 0) > 6;
  if (!scrolled) {
    var areas = HEADER_SCROLL_AREAS.map(byId);
    areas.push(document.querySelector('#sidebar .sidebar-body'));
    scrolled = areas.some(function (el) { return !!el && el.scrollTop > 6; });
  }
  header.classList.toggle('is-scrolled', scrolled);
}

function scheduleHeaderElevation() {
  if (HEADER_FRAME_PENDING) return;
  HEADER_FRAME_PENDING = true;
  var run = function () {
    HEADER_FRAME_PENDING = false;
    updateHeaderElevation();
  };
  if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(run);
  else setTimeout(run, 16);
}

// Nothing is scrolled while the page starts: the first check waits for the first frame, so it
// reads a layout the frame makes anyway instead of forcing one before the page has started.
function initHeaderElevation() {
  scheduleHeaderElevation();
  // Scroll events of elements do not bubble; listening in the capture phase sees them all.
  document.addEventListener('scroll', scheduleHeaderElevation, { capture: true, passive: true });
  window.addEventListener('resize', scheduleHeaderElevation);
}

// ---- Collapsible sections ---------------------------------------------------------------

// Each row: the button, the region, how the region is shown when open, the button's texts
// (open / closed) and whether it starts open.
var COLLAPSERS = [
  { button: 'toggleActivity', region: 'activityBody', show: 'class', open: 'Hide Activity', closed: 'Show Activity', start: true },
  { button: 'toggleFeedback', region: 'feedbackBody', show: '', open: 'Hide', closed: 'Show', start: true },
  { button: 'notif-filters-toggle', region: 'notif-filters-panel', show: 'block', open: 'Hide Filters', closed: 'Filters', start: false },
  { button: 'feedbackFiltersToggle', region: 'feedbackFilters', show: 'block', open: 'Hide Filters', closed: 'Filters', start: false },
  { button: 'filesFiltersToggle', region: 'filesFilters', show: 'block', open: 'Hide Filters', closed: 'Filters', start: false },
  { button: 'filesActionsToggle', region: 'filesActions', show: 'block', open: 'Hide Actions', closed: 'Actions', start: false },
  { button: 'filesMoreToggle', region: 'filesMoreActions', show: 'flex', open: 'Less', closed: 'More', start: false }
];

function applyCollapser(row, button, region, open) {
  if (row.show === 'class') region.classList.toggle('collapsed', !open);
  else region.style.display = open ? row.show : 'none';
  button.textContent = open ? row.open : row.closed;
  button.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function initCollapsers() {
  COLLAPSERS.forEach(function (row) {
    var button = byId(row.button);
    var region = byId(row.region);
    if (!button || !region) return;
    var open = row.start;
    applyCollapser(row, button, region, open);
    button.addEventListener('click', function () {
      open = !open;
      applyCollapser(row, button, region, open);
    });
  });
  var toggle = byId('sidebarToggle');
  if (toggle) toggle.addEventListener('click', toggleNavPinned);
  enforceCompactNav();
  window.addEventListener('resize', enforceCompactNav);
  runEach(START_WIRING, 'wiring');
}

// ---- Intro splash -----------------------------------------------------------------------

var INTRO_TIMER = null;
var INTRO_HIDING = false;

// While the splash covers the window at start, the shell under it (header and panes) is
// left out of the first frame: the document starts with the body's class "shell-held"
// (the stylesheet then leaves the shell out wherever the splash shows), because resolving
// the fonts of the shell's many text styles would hold the window's first paint back by
// tens of milliseconds, for nothing anybody sees. The shell comes back in the turn after
// that frame is drawn, or at once when the splash starts to go or is removed.
function releaseShellAfterFirstFrame() {
  if (!document.body.classList.contains('shell-held')) return;
  requestAnimationFrame(function () { setTimeout(releaseShell, 0); });
}

function releaseShell() {
  document.body.classList.remove('shell-held');
}

function removeIntroSplash() {
  if (INTRO_TIMER !== null) clearTimeout(INTRO_TIMER);
  INTRO_TIMER = null;
  INTRO_HIDING = true;
  releaseShell();
  var el = byId('introSplash');
  if (el && el.parentNode) el.parentNode.removeChild(el);
}

function hideIntroSplash(removeAfterMs) {
  var el = byId('introSplash');
  if (!el || INTRO_HIDING) return;
  INTRO_HIDING = true;
  if (INTRO_TIMER !== null) clearTimeout(INTRO_TIMER);
  releaseShell();
  el.classList.add('hide');
  INTRO_TIMER = setTimeout(removeIntroSplash, removeAfterMs);
}

function startIntroSplash() {
  if (!byId('introSplash')) return;
  if (document.body.getAttribute('data-motion') === 'reduced') {
    removeIntroSplash();
    return;
  }
  INTRO_TIMER = setTimeout(function () {
    INTRO_TIMER = null;
    hideIntroSplash(INTRO_REMOVE_MS);
  }, INTRO_SHOW_MS);
}

// The settings loaded at start-up arrived: with skip_intro the splash goes at once.
function introSettingsArrived(cfg) {
  if (cfg && cfg.skip_intro === true) hideIntroSplash(INTRO_SKIP_REMOVE_MS);
}

// ---- Global error hooks -----------------------------------------------------------------

function rejectionMessage(reason) {
  if (typeof reason === 'string' && reason) return reason;
  if (reason && typeof reason.message === 'string' && reason.message) return reason.message;
  if (reason !== undefined && reason !== null) {
    try {
      var text = String(reason);
      if (text) return text;
    } catch (_) {
      // An object without a usable text form.
    }
  }
  return 'unhandled rejection';
}

function installErrorHooks() {
  window.addEventListener('error', function (event) {
    var message = (event && event.message) || 'unknown';
    var file = (event && event.filename) || '';
    var line = (event && event.lineno) || 0;
    var col = (event && event.colno) || 0;
    var error = event && event.error;
    log('[page-error] ' + (error && error.stack ? failureLogText(error) : message));
    recordIssueOnce('ui_error', { message: message, file: file, line: line, col: col },
      'ui-error:' + [message, file, line, col].join(':'));
  });
  window.addEventListener('unhandledrejection', function (event) {
    var message = rejectionMessage(event ? event.reason : undefined);
    var reason = event && event.reason;
    log('[page-rejection] ' + (reason && reason.stack ? failureLogText(reason) : message));
    recordIssueOnce('ui_unhandled_rejection', { message: message }, 'ui-rejection:' + message);
  });
}

// ---- Dialogs ----------------------------------------------------------------------------

var FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
var MODAL_RETURN_FOCUS = new WeakMap();

// The controls of `el` that Tab can reach: not hidden, and (in a page that is laid out)
// rendered, so a step of a dialog hidden by its stylesheet does not count.
function focusableIn(el) {
  var laidOut = document.documentElement.getClientRects().length > 0;
  return Array.prototype.filter.call(el.querySelectorAll(FOCUSABLE), function (node) {
    return !node.hidden && !node.closest('[hidden]') && (!laidOut || node.getClientRects().length > 0);
  });
}

// Shows a dialog and moves the focus into it: to the control marked data-autofocus, else
// to its first control. The focus returns where it was when the dialog closes.
function openModal(modal) {
  if (!modal) return;
  if (!modal.classList.contains('show')) MODAL_RETURN_FOCUS.set(modal, document.activeElement);
  modal.classList.add('show');
  modal.setAttribute('aria-hidden', 'false');
  var target = modal.querySelector('[data-autofocus]') || focusableIn(modal)[0];
  if (target && typeof target.focus === 'function') target.focus();
}

var DIALOGS_CLOSED_HOOKS = [];

// Registers what runs each time the last open dialog closes (a prompt held back while
// another dialog was open).
function onDialogsClosed(fn) {
  DIALOGS_CLOSED_HOOKS.push(fn);
}

function anyModalOpen(except) {
  var open = document.querySelectorAll('.modal.show');
  for (var i = 0; i < open.length; i++) if (open[i] !== except) return true;
  return false;
}

// Can the focus go back to `el`: still in the page, shown, enabled and focusable?
function canTakeFocusBack(el) {
  if (!el || el === document.body || !document.contains(el) || typeof el.focus !== 'function') return false;
  if (el.disabled || el.hidden || el.closest('[hidden]')) return false;
  return !el.getClientRects || !document.documentElement.getClientRects().length || el.getClientRects().length > 0;
}

// Where the focus goes when a dialog closes: back to the control that opened it; when that
// control is gone (redrawn) or the dialog opened by itself, to the open dialog below, else
// to the selected tab, so the keyboard never starts again from the page's top. A full-window
// dialog hides the page while it is open and the page shows again just after it closed (in
// the same task), so a control hidden now is tried again once that task is done.
function focusAfterModal(modal, back) {
  if (canTakeFocusBack(back)) {
    back.focus();
    return;
  }
  Promise.resolve().then(function () {
    // The page may be gone by then (a reload).
    var doc = modal.ownerDocument;
    if (!doc || !doc.defaultView || doc.defaultView.document !== doc) return;
    // Someone else has put the focus somewhere meanwhile: it stays there.
    var now = doc.activeElement;
    if (now && now !== document.body && !modal.contains(now)) return;
    if (canTakeFocusBack(back)) {
      back.focus();
      return;
    }
    var open = document.querySelectorAll('.modal.show');
    if (open.length) {
      var inner = focusableIn(open[open.length - 1])[0];
      if (inner) inner.focus();
      return;
    }
    var tab = byId(ACTIVE_TAB);
    if (canTakeFocusBack(tab)) tab.focus();
  });
}

function closeModal(modal) {
  if (!modal) return;
  var wasOpen = modal.classList.contains('show');
  var hadFocus = modal.contains(document.activeElement);
  modal.classList.remove('show');
  modal.setAttribute('aria-hidden', 'true');
  if (!wasOpen) return;
  var back = MODAL_RETURN_FOCUS.get(modal);
  MODAL_RETURN_FOCUS.delete(modal);
  // Only a dialog that held the focus hands it on; one closed while the user works
  // elsewhere leaves the focus where it is.
  if (hadFocus || document.activeElement === document.body || !document.activeElement) focusAfterModal(modal, back);
  if (!anyModalOpen()) DIALOGS_CLOSED_HOOKS.slice().forEach(function (fn) { fn(); });
}

// WebKitGTK delivers Shift+Tab with the key "Unidentified" and the code "Tab", so both
// are read.
function isTabKey(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

function isEscapeKey(event) {
  return event.key === 'Escape' || event.key === 'Esc' || event.code === 'Escape';
}

// Keeps Tab and Shift+Tab inside an open dialog.
function trapModalFocus(modal, event) {
  if (!isTabKey(event)) return;
  var items = focusableIn(modal);
  if (!items.length) {
    event.preventDefault();
    return;
  }
  var first = items[0];
  var last = items[items.length - 1];
  var at = items.indexOf(document.activeElement);
  if (event.shiftKey && (at <= 0)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (at === -1 || at === items.length - 1)) {
    event.preventDefault();
    first.focus();
  }
}

// Escape inside an open dialog does what its close (or Cancel) button does: the button
// marked data-dismiss is pressed, so a dialog that refuses to close while it works (its
// button disabled) refuses Escape too.
function dismissModalByKey(modal, event) {
  if (!isEscapeKey(event) || event.defaultPrevented || !modal.classList.contains('show')) return;
  var button = modal.querySelector('[data-dismiss]');
  event.preventDefault();
  if (button && !button.disabled) button.click();
}

function wireModalFocusTraps() {
  var modals = document.querySelectorAll('.modal');
  for (var i = 0; i < modals.length; i++) {
    (function (modal) {
      modal.addEventListener('keydown', function (event) {
        trapModalFocus(modal, event);
        dismissModalByKey(modal, event);
      });
    })(modals[i]);
  }
}

// ---- Close-behaviour dialog -------------------------------------------------------------

var CLOSE_DECISION_PENDING = false;

function showCloseBehaviorModal() {
  var remember = byId('closeBehaviorRemember');
  if (remember) remember.checked = false;
  openModal(byId('closeBehaviorModal'));
}

function hideCloseBehaviorModal() {
  closeModal(byId('closeBehaviorModal'));
}

function setCloseDecisionBusy(busy) {
  ['closeBehaviorHide', 'closeBehaviorQuit'].forEach(function (id) {
    var button = byId(id);
    if (button) button.disabled = busy;
  });
}

// Sends the user's answer to the close question and hides the dialog. A second press while
// the first answer is on its way is ignored, so the program never gets two answers.
function resolveCloseBehaviorDecision(action) {
  if (CLOSE_DECISION_PENDING) return Promise.resolve(false);
  CLOSE_DECISION_PENDING = true;
  setCloseDecisionBusy(true);
  var box = byId('closeBehaviorRemember');
  var remember = !!(box && box.checked);
  return invoke('resolve_close_behavior_decision', { action: action, remember: remember })
    .then(function () {
      recordClientMetric('usage', 'close_behavior_decided', { action: action, remember: remember });
      var next = Object.assign({}, CFG, { close_behavior_prompted: true });
      if (remember) {
        next.close_behavior = action === 'quit' ? 'quit' : 'hide_to_tray';
        var select = byId('closeBehavior');
        if (select) select.value = next.close_behavior;
      }
      CFG = next;
      return true;
    }, function (err) {
      toast('Close action failed', 'error');
      log('[close-behavior] ' + errorText(err));
      return false;
    })
    .then(function (ok) {
      CLOSE_DECISION_PENDING = false;
      setCloseDecisionBusy(false);
      hideCloseBehaviorModal();
      return ok;
    });
}

function wireCloseBehaviorModal() {
  var modal = byId('closeBehaviorModal');
  if (!modal) return;
  var on = function (id, fn) {
    var el = byId(id);
    if (el) el.addEventListener('click', fn);
  };
  on('closeBehaviorHide', function () { resolveCloseBehaviorDecision('hide_to_tray'); });
  on('closeBehaviorQuit', function () { resolveCloseBehaviorDecision('quit'); });
  on('closeBehaviorCancel', hideCloseBehaviorModal);
  on('closeCloseBehaviorModal', hideCloseBehaviorModal);
  modal.addEventListener('click', function (event) {
    if (event.target === modal) hideCloseBehaviorModal();
  });
}

// ---- Start at login ---------------------------------------------------------------------

function setStartAtLogin(on) {
  return (on ? enableAutostart() : disableAutostart()).catch(function (err) {
    log('[autostart] ' + errorText(err));
  });
}

// The tray's "Start at Login" entry: flip the facility's state. The Settings checkbox is
// left as it is until the settings load again.
function toggleAutostartFromTray() {
  return isAutostartEnabled()
    .then(function (on) { return on ? disableAutostart() : enableAutostart(); })
    .catch(function (err) {
      log('[autostart] ' + errorText(err));
    });
}

// ---- Controls of the Settings pane that the shell drives --------------------------------

// The settings controls are drawn by the settings feature; listening on the document keeps
// these working whenever the controls appear.
function wireShellSettingsControls() {
  document.addEventListener('change', function (event) {
    var target = event.target;
    if (!target || !target.id) return;
    if (target.id === 'startAtLogin') {
      setStartAtLogin(!!target.checked);
    } else if (target.id === 'showLogs') {
      var card = byId('logsCard');
      if (card) card.hidden = !target.checked;
    }
  });
  var copy = byId('copyLog');
  if (copy) copy.addEventListener('click', copyLogToClipboard);
  var clear = byId('clearLog');
  if (clear) {
    clear.addEventListener('click', function () {
      clearLogPanel();
      toast('Logs cleared', 'idle');
    });
  }
}

// ---- Shell events -----------------------------------------------------------------------

function syncLogText(payload) {
  if (payload === undefined || payload === null) return '';
  if (typeof payload === 'string') return payload;
  try {
    return JSON.stringify(payload);
  } catch (_) {
    return String(payload);
  }
}

function bindSyncLogListeners() {
  return listen('sync-log', function (event) {
    // Every payload is one line, an empty one too (the agent printed an empty line).
    var text = syncLogText(event ? event.payload : undefined);
    logMasked(text);
    runEach(SYNC_LOG_HANDLERS, 'sync-log', text);
  }).then(function (unlisten) {
    log('[bind] sync-log listener bound');
    return unlisten;
  }, function (err) {
    log('[bind] sync-log listener failed: ' + errorText(err));
  });
}

function bindShellEvents() {
  var bind = function (name, handler) {
    return listen(name, handler).catch(function (err) {
      log('[bind] ' + name + ' listener failed: ' + errorText(err));
    });
  };
  return Promise.all([
    bind('close-policy-requested', function () { showCloseBehaviorModal(); }),
    bind('open-settings', function () { selectTab('tab-settings'); }),
    bind('open-notifications', function () { openNotificationsFromShell(); }),
    bind('tray-autostart', function (event) {
      if (event && event.payload === 'toggle') toggleAutostartFromTray();
    })
  ]);
}
