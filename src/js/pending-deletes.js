// The two deletion queues of the Settings tab's "Deletions" section: local files whose
// documents were deleted on the service (pending_remote_deletes) and groups whose deletion
// on the service is still outstanding (pending_group_deletes), with their apply buttons.

var PENDING_REMOTE_DELETES = 0;
var PENDING_REMOTE_SHOWN = 8;
var PENDING_GROUP_SHOWN = 6;

// Whether path lies in root: root is a prefix that ends at a path separator (or at the end
// of the path), so "/home/u" holds "/home/u/a" but not "/home/user2/a".
function pendingRootPrefix(path, root) {
  if (typeof root !== 'string' || root === '') return -1;
  var base = root.replace(/[/\\]+$/, '');
  if (base === '') return /^[/\\]/.test(path) ? 0 : -1;
  if (path.slice(0, base.length) !== base) return -1;
  var next = path.charAt(base.length);
  return next === '' || next === '/' || next === '\\' ? base.length : -1;
}

// The root (first of the root list that holds the path) and the root-relative path; the
// whole path stands for the relative one when nothing is left. No root: empty root.
function splitPendingDeletePath(path, roots) {
  var p = typeof path === 'string' ? path : '';
  var list = Array.isArray(roots) ? roots : syncRootPaths();
  for (var i = 0; i < list.length; i++) {
    var at = pendingRootPrefix(p, list[i]);
    if (at === -1) continue;
    var rel = p.slice(at).replace(/^[/\\]+/, '');
    return { root: list[i], rel: rel || p };
  }
  return { root: '', rel: p };
}

function pendingCount(value) {
  var n = typeof value === 'number' ? value : Number(value);
  return value !== null && value !== '' && isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

function pendingLine(cls, text) {
  var el = document.createElement('div');
  el.className = cls;
  el.textContent = text;
  return el;
}

function pendingRow(title, lines) {
  var row = document.createElement('div');
  row.className = 'pending-item';
  row.appendChild(pendingLine('pending-path', title));
  lines.forEach(function (line) {
    if (line.text) row.appendChild(pendingLine(line.cls, line.text));
  });
  return row;
}

// Fills one queue's line, apply row and list; rows is null when the list stays hidden.
function renderPendingQueue(ids, lineText, showActions, rows) {
  var line = byId(ids.line);
  var actions = byId(ids.actions);
  var list = byId(ids.list);
  if (line) writeText(line, lineText);
  writeHidden(actions, !showActions);
  if (!list) return;
  if (!rows) {
    list.textContent = '';
    writeHidden(list, true);
    return;
  }
  // The polls bring the same queue at most turns: rows that show the same stay as they are.
  if (!showsSameNodes(list, rows)) {
    list.textContent = '';
    rows.forEach(function (row) { list.appendChild(row); });
  }
  writeHidden(list, false);
}

function pendingAnswer(res) {
  if (!isPlainObject(res)) throw new Error('not a pending list');
  return { count: pendingCount(res.count), items: Array.isArray(res.pending) ? res.pending : [] };
}

function overflowRow(items, shown) {
  return items.length > shown ? [pendingLine('pending-more', '+' + (items.length - shown) + ' more')] : [];
}

function remoteDeleteRows(items) {
  var roots = syncRootPaths();
  var rows = [];
  items.slice(0, PENDING_REMOTE_SHOWN).forEach(function (item) {
    var path = isPlainObject(item) && typeof item.path === 'string' ? item.path : '';
    if (!path) return;
    var split = splitPendingDeletePath(path, roots);
    rows.push(pendingRow(split.rel, [{ cls: 'pending-root', text: split.root ? 'Root: ' + split.root : '' }]));
  });
  return rows.concat(overflowRow(items, PENDING_REMOTE_SHOWN));
}

// Reads and shows the remote-deletion queue; answers it ({count, items}), or null when it
// could not be read.
function showPendingDeletes() {
  return invoke('list_pending_remote_deletes', {}).then(function (res) {
    var q = pendingAnswer(res);
    var review = q.count > 0 && confirmRemoteDeletesTicked();
    var rows = review ? remoteDeleteRows(q.items) : null;
    PENDING_REMOTE_DELETES = q.count;
    renderPendingQueue({ line: 'pendingDeletes', actions: 'pendingDeletesActions', list: 'pendingDeletesList' },
      q.count > 0 ? q.count + ' remote deletions pending' : '', review, rows);
    renderStatusBanner(LAST_AGENT_STATUS, LAST_AGENT_MODE, LAST_AGENT_ERROR);
    return q;
  }).catch(function () { return null; });
}

function refreshPendingDeletes() {
  return showPendingDeletes().then(function (q) { return q ? q.count : null; });
}

function groupMemberText(item) {
  var raw = item.user_count;
  var n = typeof raw === 'number' ? raw : Number(raw);
  var known = raw !== null && raw !== undefined && raw !== '' && typeof raw !== 'boolean' && isFinite(n);
  var id = typeof item.group_id === 'string' || typeof item.group_id === 'number' ? String(item.group_id) : '';
  if (id) return 'ID: ' + id + (known ? ' \u2022 ' + n + ' members' : '');
  return known ? n + ' members' : '';
}

function groupReasonText(reason) {
  if (typeof reason !== 'string' || reason === '') return '';
  return reason === 'multiple_members' ? 'Multiple members; delete requires admin action.' : 'Delete failed; retry when ready.';
}

function groupDeleteRows(items) {
  var rows = items.slice(0, PENDING_GROUP_SHOWN).map(function (entry) {
    var item = isPlainObject(entry) ? entry : {};
    var name = typeof item.name === 'string' && item.name ? item.name : '';
    var id = typeof item.group_id === 'string' || typeof item.group_id === 'number' ? String(item.group_id) : '';
    return pendingRow(name || id || 'Group', [
      { cls: 'pending-root', text: groupMemberText(item) },
      { cls: 'pending-more', text: groupReasonText(item.reason) }
    ]);
  });
  return rows.concat(overflowRow(items, PENDING_GROUP_SHOWN));
}

function refreshPendingGroupDeletes() {
  return invoke('list_pending_group_deletes', {}).then(function (res) {
    var q = pendingAnswer(res);
    renderPendingQueue({ line: 'pendingGroupDeletes', actions: 'pendingGroupDeletesActions', list: 'pendingGroupDeletesList' },
      q.count > 0 ? q.count + ' group deletions pending' : '', q.count > 0, q.count > 0 ? groupDeleteRows(q.items) : null);
    return q.count;
  }).catch(function () { return null; });
}

function refreshBrowserAtCurrentFolder() {
  return Promise.resolve(refreshBrowser(currentFolder || '')).catch(function (err) {
    log('[pending-deletes] refresh: ' + errorText(err));
  });
}

// One apply at a time per queue: the button is disabled while its call is on its way.
// `run` makes the call; once the queue is shown afresh, `message` turns its answer into
// the toast.
function applyPendingQueue(buttonId, run, texts, refresh) {
  var button = byId(buttonId);
  if (button && button.disabled) return Promise.resolve(false);
  if (button) button.disabled = true;
  return Promise.resolve().then(run).then(function (answer) {
    refreshBrowserAtCurrentFolder();
    return refresh().then(function () {
      var message = texts.message(answer);
      toast(message.text, message.variant);
      return true;
    });
  }, function (err) {
    log('[' + texts.tag + '] ' + maskSecrets(errorText(err)));
    toast(texts.failed, 'error');
    return false;
  }).then(function (ok) {
    if (button) button.disabled = false;
    return ok;
  });
}

// How many of the queued elements that name a file left the queue in an apply that
// removed `removed` of them: the rest could not be removed (the back end logs each one
// with its reason). Elements queued meanwhile are not in `before` and do not count.
function unremovedCount(before, after, removed) {
  if (!Array.isArray(before) || !Array.isArray(after)) return 0;
  var left = {};
  after.forEach(function (item) {
    var key = JSON.stringify(item);
    left[key] = (left[key] || 0) + 1;
  });
  var gone = 0;
  before.forEach(function (item) {
    if (!isPlainObject(item) || typeof item.path !== 'string' || item.path === '') return;
    var key = JSON.stringify(item);
    if (left[key]) left[key] -= 1;
    else gone += 1;
  });
  return Math.max(0, gone - pendingCount(removed));
}

// The queue is read just before and just after the apply, so that what left it can be
// told apart from what the sync agent queued meanwhile.
function applyPendingDeletes() {
  var before = null;
  var after = null;
  var run = function () {
    return showPendingDeletes().then(function (q) {
      before = q ? q.items : null;
      return invoke('apply_pending_remote_deletes', {});
    });
  };
  var refresh = function () {
    return showPendingDeletes().then(function (q) { after = q ? q.items : null; });
  };
  var message = function (n) {
    var removed = pendingCount(n);
    var failed = unremovedCount(before, after, removed);
    if (failed === 0) return { text: 'Applied ' + removed + ' deletions', variant: 'ok' };
    return { text: 'Applied ' + removed + ' deletions; ' + failed + ' could not be removed (see the log)',
      variant: 'error' };
  };
  return applyPendingQueue('applyPendingDeletes', run,
    { message: message, tag: 'apply-pending', failed: 'Failed to apply deletions' }, refresh);
}

function applyPendingGroupDeletes() {
  var message = function (n) { return { text: 'Applied ' + String(n) + ' group deletions', variant: 'ok' }; };
  return applyPendingQueue('applyPendingGroupDeletes', function () { return invoke('apply_pending_group_deletes', {}); },
    { message: message, tag: 'apply-group-pending', failed: 'Failed to apply group deletions' },
    refreshPendingGroupDeletes);
}

function wirePendingDeletes() {
  var remote = byId('applyPendingDeletes');
  if (remote) remote.addEventListener('click', function () { applyPendingDeletes(); });
  var group = byId('applyPendingGroupDeletes');
  if (group) group.addEventListener('click', function () { applyPendingGroupDeletes(); });
  // Ticking or unticking the review setting shows or hides the list at once.
  document.addEventListener('change', function (event) {
    if (event.target && event.target.id === 'confirmRemoteDeletes') refreshPendingDeletes();
  });
}

onStartWiring(wirePendingDeletes);
