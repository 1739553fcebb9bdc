// Processing progress in the Activity tab's "Sync Status" block: the six most recently
// updated processing tasks of the local state with chunk counts and progress bars,
// refreshed every 5 s, and "Clear", which forgets all tasks.

var syncSectionExpanded = false;
var SYNC_PROGRESS_MAX_ROWS = 6;

var TASK_PILLS = {
  completed: ['pill-completed', 'Completed'],
  processing: ['pill-processing', 'Processing'],
  failed: ['pill-failed', 'Failed'],
  error: ['pill-failed', 'Failed'],
  submitted: ['pill-queued', 'Sent']
};

function lastPathComponent(path) {
  var parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

function wholeNumber(value) {
  var n = typeof value === 'number' ? value : parseInt(value, 10);
  return isFinite(n) ? Math.trunc(n) : null;
}

// One task as the block shows it; every missing field has its default. The name is left
// for taskNames, which looks up only the rows that are shown.
function taskView(docId, task, index) {
  task = task && typeof task === 'object' ? task : {};
  var status = task.status ? String(task.status).toLowerCase() : 'queued';
  var name = task.path ? lastPathComponent(task.path) : '';
  var total = wholeNumber(task.total_chunks);
  if (total == null && Array.isArray(task.chunk_task_ids)) total = task.chunk_task_ids.length;
  if (!total) total = 1;
  var done = wholeNumber(task.completed_chunks);
  if (done == null) done = status === 'completed' ? total : 0;
  var progress = wholeNumber(task.progress);
  if (progress == null) progress = status === 'completed' ? 100 : 0;
  progress = Math.min(100, Math.max(0, progress));
  var updated = typeof task.last_update === 'number' && isFinite(task.last_update) ? task.last_update * 1000 : null;
  return { docId: docId, status: status, name: name, total: total, done: done, progress: progress, updated: updated, index: index };
}

// Names the views that have none from their task's path: the first tracked file (in the
// state's order) whose document id is the task's, else "Doc " and the id's first 8
// characters. One walk over the tracked files serves all the views, however many files
// the state tracks, and it stops once every view has its file. What a walk finds, and
// what it does not, is kept with that version of the tracked files (the page's copy is
// replaced whole, never changed in place), so the redraw every 5 s walks a hundred
// thousand files again only when they changed.
var TASK_FILE_NAMES = new WeakMap();
function taskNames(views) {
  var files = STATE && STATE.files && typeof STATE.files === 'object' ? STATE.files : {};
  var known = TASK_FILE_NAMES.get(files);
  if (!known) {
    known = new Map();
    TASK_FILE_NAMES.set(files, known);
  }
  var wanted = new Set();
  views.forEach(function (v) {
    if (!v.name && !known.has(v.docId)) wanted.add(v.docId);
  });
  if (wanted.size) {
    var paths = trackedPaths(files);
    for (var i = 0; i < paths.length && wanted.size; i += 1) {
      var id = trackedDocId(files[paths[i]]);
      if (id === null || !wanted.has(id)) continue;
      wanted.delete(id);
      known.set(id, lastPathComponent(paths[i]));
    }
    wanted.forEach(function (missing) { known.set(missing, ''); });
  }
  views.forEach(function (v) { if (!v.name) v.name = known.get(v.docId) || 'Doc ' + v.docId.slice(0, 8); });
  return views;
}

function progressRail(percent) {
  var rail = makeEl('div', 'progress-rail');
  var fill = makeEl('div', 'progress-fill');
  fill.style.width = percent + '%';
  rail.appendChild(fill);
  return rail;
}

function setSyncSectionExpanded(open) {
  syncSectionExpanded = !!open;
  var wrap = byId('syncProgressWrap');
  var btn = byId('toggleSyncSection');
  if (wrap) wrap.hidden = !syncSectionExpanded;
  if (btn) {
    btn.textContent = syncSectionExpanded ? 'Hide Status' : 'Show Status';
    btn.setAttribute('aria-expanded', syncSectionExpanded ? 'true' : 'false');
  }
}

function renderSyncProgress() {
  var box = byId('syncProgress');
  var wrap = byId('syncProgressWrap');
  if (!box) return;
  var tasks = STATE && STATE.tasks && typeof STATE.tasks === 'object' ? STATE.tasks : {};
  var views = Object.keys(tasks).map(function (id, i) { return taskView(id, tasks[id], i); });
  views.sort(function (a, b) { return ((b.updated || 0) - (a.updated || 0)) || (a.index - b.index); });
  views = taskNames(views.slice(0, SYNC_PROGRESS_MAX_ROWS));
  if (!views.length) {
    if (wrap && !syncSectionExpanded) wrap.hidden = true;
    if (drawnFrom(box, '')) return;
    box.textContent = '';
    box.appendChild(makeEl('p', 'muted', 'No active document processing.'));
    return;
  }
  if (!syncSectionExpanded) setSyncSectionExpanded(true);
  var key = JSON.stringify(views.map(function (v) { return [v.name, v.status, v.done, v.total, v.updated, v.progress]; }));
  if (drawnFrom(box, key)) return;
  box.textContent = '';
  var done = 0;
  var total = 0;
  views.forEach(function (v) { done += v.done; total += v.total; });
  total = Math.max(1, total);
  var p = Math.min(100, Math.round(done / total * 100));
  var overall = makeEl('div', 'sync-overall');
  var line = makeEl('div', 'task-head');
  line.appendChild(makeEl('span', null, 'Processing ' + done + '/' + total + ' chunks'));
  line.appendChild(makeEl('span', 'muted', p + '%'));
  overall.appendChild(line);
  overall.appendChild(progressRail(p));
  box.appendChild(overall);
  views.forEach(function (v) {
    var row = makeEl('div', 'task-row');
    var head = makeEl('div', 'task-head');
    head.appendChild(makeEl('span', 'task-name', v.name));
    var pill = TASK_PILLS[v.status] || ['pill-queued', 'Queued'];
    head.appendChild(makeEl('span', 'pill pill-status ' + pill[0], pill[1]));
    row.appendChild(head);
    var meta = v.done + '/' + v.total + ' chunks';
    if (v.updated != null) meta += ' • Updated ' + new Date(v.updated).toLocaleTimeString();
    row.appendChild(makeEl('div', 'task-meta muted small', meta));
    row.appendChild(progressRail(v.progress));
    box.appendChild(row);
  });
}

function refreshSyncProgress() {
  return reloadState().then(renderSyncProgress);
}

function clearTasks() {
  return invoke('clear_tasks', {}).then(function () {
    // A new copy without tasks: the state read before keeps its text's tag, and the page's
    // copy no longer matches that text.
    if (isPlainObject(STATE)) STATE = Object.assign({}, STATE, { tasks: {} });
    renderSyncProgress();
    toast('Cleared tasks', 'ok');
  }, function (err) {
    toast('Failed to clear', 'error');
    log('[clear] ' + errorText(err));
  });
}

onStartWiring(function () {
  setSyncSectionExpanded(true);
});

onStartListeners(function () {
  var toggle = byId('toggleSyncSection');
  if (toggle) toggle.addEventListener('click', function () { setSyncSectionExpanded(!syncSectionExpanded); });
  var clear = byId('clearTasks');
  if (clear) clear.addEventListener('click', clearTasks);
});
