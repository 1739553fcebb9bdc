// The run of Velmora Setup ("Let's Do This"): the chosen folders become the configured
// roots, folders without a group get a new one (when asked), every folder with a group is
// mapped to it, the local state is repaired and reloaded, and, when asked, one sync pass
// starts and a monitor reports its progress per folder until the pass settles.

var SETUP_RUNNING = false;
var SETUP_SYNC_MONITOR_TIMER = null;
var SETUP_SYNC_MONITOR_ROOTS = [];
var SETUP_SYNC_MONITOR_STARTED_AT = 0;
var SETUP_SYNC_MONITOR_IDLE_TICKS = 0;
var SETUP_SYNC_MONITOR_EVERY_MS = 2500;
var SETUP_SYNC_MONITOR_MAX_MS = 1200000;
var SETUP_SYNC_MONITOR_IDLE_LIMIT = 2;
// A pass is not judged idle before it has been seen: its agent status syncing, an active
// task of it, its exit line, or this long since the monitor started. Until then a pass the
// agent has not reported yet would look settled with nothing to do.
var SETUP_SYNC_MONITOR_GRACE_MS = 30000;
var SETUP_SYNC_MONITOR_PASS_SEEN = false;
// Bumped by every start and stop, so that a tick answering after its monitor ended draws
// nothing.
var SETUP_SYNC_MONITOR_GEN = 0;
// Exit lines of sync passes seen by the page, and the count when the monitor started.
var SETUP_SYNC_EXIT_LINES = 0;
var SETUP_SYNC_MONITOR_EXIT_MARK = 0;

var SETUP_RUN_CONTROLS = ['closeSetup', 'setupChooseTrackRoots', 'setupChooseFresh', 'setupAddFolders',
  'setupClearFolders', 'setupCreateGroup', 'setupRefreshGroups', 'setupGroupSearch', 'setupBack', 'setupNext',
  'setupRefreshImpact', 'runSetup'];

// ---- Roots ------------------------------------------------------------------------------

// Makes the folders exactly the configured roots (the first one active) and saves the
// settings. Gives the folder list.
function applySetupRoots(paths) {
  var roots = normalizeSetupSources(paths);
  if (!roots.length) return Promise.reject('No folders selected');
  var field = document.getElementById('root');
  if (field) field.value = roots[0];
  ROOT_PATHS = roots.slice();
  CFG = Object.assign({}, CFG, { root_path: roots[0], root_paths: roots.slice() });
  renderRootList();
  return Promise.resolve(saveSettings()).then(function (saved) {
    // The settings save reports its own error and answers false; the run must not go on
    // mapping folders into roots the back end does not know.
    if (saved === false) throw 'Settings could not be saved';
    return roots;
  });
}

// The name of a new group for a folder: every run of characters other than ASCII letters,
// digits, "_", "-", white space, "[" and "]" becomes one "_"; trimmed; "Group" when empty.
function setupGroupNameForFolder(folder, index) {
  var parts = normalizeSetupPath(folder).split(/[\/\\]/).filter(function (s) { return s !== ''; });
  var base = parts.length ? parts[parts.length - 1] : 'Group ' + (index + 1);
  var cleaned = base.replace(/[^A-Za-z0-9_\-\s\[\]]+/g, '_').trim();
  return cleaned || 'Group';
}

function setSetupRunControlsDisabled(disabled) {
  SETUP_RUN_CONTROLS.forEach(function (id) {
    var el = document.getElementById(id);
    if (el) el.disabled = disabled;
  });
}

function setupCheckbox(id) {
  var el = document.getElementById(id);
  return !!(el && el.checked);
}

// ---- The run ----------------------------------------------------------------------------

function setupTrackRootsMapping(roots, autoCreate, counts) {
  setSetupStatus('Applying folder to group mappings...');
  var chain = Promise.resolve();
  roots.forEach(function (folder, i) {
    chain = chain.then(function () {
      var assigned = assignmentForFolder(folder);
      if (assigned && assigned.group_id) return assigned;
      if (!autoCreate) return null;
      var name = setupGroupNameForFolder(folder, i);
      return invoke('create_group_for_setup', { name: name }).then(function (answer) {
        var a = answer && typeof answer === 'object' ? answer : {};
        var id = setupText(a.group_id);
        if (!id) return null;
        var group = { group_id: id, name: setupText(a.name) || name };
        counts.created += 1;
        SETUP_GROUPS = normalizeSetupGroups(SETUP_GROUPS.concat([group]));
        SETUP_FOLDER_ASSIGNMENTS[normalizeSetupPath(folder)] = group;
        return group;
      });
    }).then(function (group) {
      if (!group || !group.group_id) return;
      setSetupStatus('Mapping ' + (i + 1) + '/' + roots.length + ': ' + (setupFolderName(folder) || folder));
      var groupName = group.name || '';
      return invoke('map_folder_to_group', {
        folder_path: folder, folderPath: folder,
        group_id: group.group_id, groupId: group.group_id,
        group_name: groupName, groupName: groupName
      }).then(function () { counts.mapped += 1; });
    });
  });
  return chain.then(function () {
    renderSetupGroupList();
    renderSetupFolderList();
  });
}

function setupRepairState() {
  var base = apiBase() || (CFG && CFG.base_url) || '';
  var useSidecar = CFG && typeof CFG.use_sidecar === 'boolean' ? CFG.use_sidecar : true;
  return invoke('repair_state_cmd', {
    apiBase: base, api_base: base,
    processMissing: false, process_missing: false,
    useSidecar: useSidecar, use_sidecar: useSidecar
  }).catch(function (err) {
    log('[setup-repair] ' + errorText(err));
  });
}

function setupReloadState() {
  return reloadState().then(function () {
    return refreshBrowser('');
  });
}

// Starts the one sync pass after confirmSyncStart agreed; gives whether it started.
function setupStartFirstSync(roots) {
  setSetupStatus('Setup complete. Starting sync...');
  var confirmed = confirmSyncStart({ interactive: false, preview: true });
  return Promise.resolve(confirmed).then(function (go) {
    if (go === false) {
      setSetupStatus('Setup completed. Sync skipped because confirmation is required.');
      return false;
    }
    var base = apiBase() || (CFG && CFG.base_url) || '';
    var field = document.getElementById('root');
    var rootPath = field ? String(field.value || '') : String((CFG && CFG.root_path) || '');
    var exitMark = SETUP_SYNC_EXIT_LINES;
    return invoke('sync_once', {
      apiBase: base, api_base: base,
      rootPath: rootPath, root_path: rootPath,
      rootPaths: roots, root_paths: roots,
      generateFeedback: true, generate_feedback: true
    }).then(function () {
      startSetupSyncMonitor(roots, { exitMark: exitMark });
      return true;
    });
  });
}

function runSetupUtility() {
  if (SETUP_RUNNING) return Promise.resolve(false);
  if (!CFG || !CFG.auth_token) {
    setSetupStatus('Sign in first to run setup.');
    toast('Sign in first', 'error');
    return Promise.resolve(false);
  }
  if (!SETUP_MODE_SELECTED) {
    setSetupStatus('Choose how you want to set up folders first.');
    return Promise.resolve(false);
  }
  var mode = setupRootMode();
  if (mode === 'track_roots' && normalizeSetupSources(SETUP_SOURCES).length === 0) {
    setSetupStatus('Add at least one folder.');
    return Promise.resolve(false);
  }
  var runSync = setupCheckbox('setupRunSync');
  var autoCreate = setupCheckbox('setupAutoCreateGroups');
  SETUP_RUNNING = true;
  stopSetupSyncMonitor();
  setSetupRunControlsDisabled(true);
  setSetupStatus('Preparing setup...');

  var counts = { mapped: 0, created: 0 };
  var roots = [];
  var followUp = '';
  var syncStarted = false;
  var finish = function () {
    SETUP_RUNNING = false;
    setSetupRunControlsDisabled(false);
    renderSetupStepper();
  };

  return Promise.resolve().then(function () {
    if (mode === 'fresh_velmora') {
      if (!SETUP_FRESH_ROOT) setSetupFreshRootPath(suggestSetupFreshRoot());
      if (!SETUP_FRESH_ROOT) {
        setSetupStatus('Could not determine the default Velmora folder.');
        return 'stopped';
      }
      return applySetupRoots([SETUP_FRESH_ROOT]).then(function (applied) {
        roots = applied;
        followUp = 'Move files into ' + roots[0] + ' and place them under group folders when ready.';
      });
    }
    return applySetupRoots(SETUP_SOURCES).then(function (applied) {
      roots = applied;
      return setupTrackRootsMapping(roots, autoCreate, counts);
    });
  }).then(function (outcome) {
    if (outcome === 'stopped') {
      finish();
      return false;
    }
    return setupRepairState().then(setupReloadState).then(function () {
      return runSync ? setupStartFirstSync(roots) : false;
    }).then(function (started) {
      syncStarted = started === true;
      if (mode === 'fresh_velmora') {
        toast('Setup complete. Velmora folder ready at ' + roots[0] + '.', 'ok');
        setSetupStatus(followUp);
      } else {
        toast('Setup complete: ' + roots.length + ' folders added, ' + counts.mapped + ' folders mapped, ' +
          counts.created + ' groups created.', 'ok');
      }
      markOnboardingTimestamp('setup_completed_at', 'onboarding_setup_completed',
        { mode: mode, roots: roots.length, mapped: counts.mapped, created_groups: counts.created });
      setSetupUtilityDismissed(true);
      SETUP_SOURCES = roots.slice();
      SETUP_AUTO_PROMPTED_FOR = setupSignedInUserId();
      finish();
      if (syncStarted) {
        var run = document.getElementById('runSetup');
        if (run) {
          run.setAttribute('data-postrun', '1');
          run.textContent = 'Close Setup';
        }
        setSetupStatus('Setup applied. Initial sync is running; monitor progress by folder below.');
        setSetupStep(3);
        renderSetupSyncProgress(summarizeSetupSyncRoots(STATE, SETUP_SYNC_MONITOR_ROOTS.length ? SETUP_SYNC_MONITOR_ROOTS : roots), true);
      } else {
        closeSetupUtility({ dismissAuto: false });
      }
      renderOnboardingUI();
      return true;
    });
  }).catch(function (err) {
    var text = errorText(err);
    setSetupStatus('Setup failed: ' + text);
    toast('Setup failed', 'error');
    log('[setup] ' + text);
    finish();
    return false;
  });
}

// ---- First-sync monitor -----------------------------------------------------------------

function setupSlashPath(p) {
  return normalizeSetupPath(p).replace(/\\/g, '/');
}

// The monitored folder a path lies in: the longest folder equal to the path or followed in
// it by "/" (both compared with "\" turned into "/").
function setupFolderForPath(path, roots) {
  var p = setupSlashPath(path);
  if (!p) return -1;
  var best = -1;
  var bestLen = -1;
  roots.forEach(function (root, i) {
    var r = setupSlashPath(root);
    if (!r) return;
    var inside = p === r || p.indexOf(r.slice(-1) === '/' ? r : r + '/') === 0;
    if (inside && r.length > bestLen) {
      best = i;
      bestLen = r.length;
    }
  });
  return best;
}

// Document id to path over the tracked files (the last file of an id wins), made when a
// task without a path first needs it and kept with that version of the tracked files: the
// monitor ticks every 2.5 s, and a state of a hundred thousand files is walked again only
// when its files changed.
var SETUP_DOC_PATHS = new WeakMap();
function setupDocPaths(files) {
  if (!files || typeof files !== 'object') return Object.create(null);
  var docPaths = SETUP_DOC_PATHS.get(files);
  if (docPaths) return docPaths;
  docPaths = Object.create(null);
  trackedPaths(files).forEach(function (path) {
    var entry = files[path];
    if (!entry || typeof entry !== 'object') return;
    var id = setupText(entry.document_id !== undefined && entry.document_id !== null ? entry.document_id : entry.documentId);
    if (id) docPaths[id] = path;
  });
  SETUP_DOC_PATHS.set(files, docPaths);
  return docPaths;
}

// Per monitored folder: the counts of the local state's tasks under it.
function summarizeSetupSyncRoots(state, roots) {
  var folders = normalizeSetupSources(roots);
  var rows = folders.map(function (root) { return { root: root, total: 0, active: 0, completed: 0, failed: 0 }; });
  var s = state && typeof state === 'object' ? state : {};
  if (s.tasks && typeof s.tasks === 'object') {
    Object.keys(s.tasks).forEach(function (docId) {
      var task = s.tasks[docId];
      if (!task || typeof task !== 'object') return;
      var status = setupText(task.status).toLowerCase() || 'queued';
      var path = setupText(task.path) || setupText(setupDocPaths(s.files)[docId]);
      var at = setupFolderForPath(path, folders);
      if (at === -1) return;
      var row = rows[at];
      row.total += 1;
      if (status === 'completed') row.completed += 1;
      else if (status === 'failed' || status === 'error') row.failed += 1;
      else row.active += 1;
    });
  }
  return rows;
}

function setupSyncRowText(row, syncing) {
  if (row.active > 0) return row.completed + '/' + row.total + ' complete • ' + row.active + ' in progress';
  if (row.failed > 0) return row.completed + '/' + row.total + ' complete • ' + row.failed + ' failed';
  if (row.total > 0) return 'Completed (' + row.total + ' docs)';
  return syncing ? 'Waiting for changes...' : 'No changed docs';
}

function renderSetupSyncProgress(rows, syncing) {
  var card = document.getElementById('setupSyncProgressCard');
  var list = document.getElementById('setupSyncProgressList');
  if (card) card.hidden = false;
  if (!list) return;
  list.textContent = '';
  rows.forEach(function (row) {
    var el = document.createElement('div');
    el.className = 'setup-sync-row';
    el.setAttribute('data-state', row.active > 0 ? 'active' : row.failed > 0 ? 'failed' : row.total > 0 ? 'done' : syncing ? 'waiting' : 'idle');
    var name = document.createElement('span');
    name.className = 'setup-sync-name';
    name.textContent = setupFolderName(row.root) || row.root;
    name.title = row.root;
    var state = document.createElement('span');
    state.className = 'setup-sync-state';
    state.textContent = setupSyncRowText(row, syncing);
    el.appendChild(name);
    el.appendChild(state);
    list.appendChild(el);
  });
}

function renderSetupSyncProgressError(err) {
  var card = document.getElementById('setupSyncProgressCard');
  var list = document.getElementById('setupSyncProgressList');
  if (card) card.hidden = false;
  if (!list) return;
  var text = errorText(err);
  list.textContent = '';
  var line = document.createElement('p');
  line.className = 'muted setup-sync-error';
  line.textContent = 'Progress unavailable: ' + (text || 'unknown error');
  list.appendChild(line);
}

function setupAgentStatus(answer) {
  var status = answer && typeof answer === 'object' ? answer.status : answer;
  return setupText(status).toLowerCase();
}

function tickSetupSyncMonitor() {
  if (!SETUP_SYNC_MONITOR_ROOTS.length) return Promise.resolve(false);
  var gen = SETUP_SYNC_MONITOR_GEN;
  var roots = SETUP_SYNC_MONITOR_ROOTS.slice();
  // The state held by the page goes with the call: a state whose text is the same comes
  // back as that copy, and tracked files whose text is the same as that copy's (the agent
  // changes its tasks and status far more often than the files) as its files member,
  // neither sent nor parsed again.
  return Promise.all([invoke('get_state', {}, { unlessSame: STATE }), invoke('get_status', {})]).then(function (answers) {
    if (gen !== SETUP_SYNC_MONITOR_GEN) return false;
    var rows = summarizeSetupSyncRoots(answers[0], roots);
    var status = setupAgentStatus(answers[1]);
    var syncing = status === 'syncing' || status === 'processing';
    var active = rows.some(function (r) { return r.active > 0; });
    if (syncing || active || SETUP_SYNC_EXIT_LINES > SETUP_SYNC_MONITOR_EXIT_MARK ||
        Date.now() - SETUP_SYNC_MONITOR_STARTED_AT >= SETUP_SYNC_MONITOR_GRACE_MS) {
      SETUP_SYNC_MONITOR_PASS_SEEN = true;
    }
    if (!syncing && !active) {
      if (SETUP_SYNC_MONITOR_PASS_SEEN) SETUP_SYNC_MONITOR_IDLE_TICKS += 1;
    } else {
      SETUP_SYNC_MONITOR_IDLE_TICKS = 0;
    }
    // A pass not seen yet is shown as waiting, not as settled.
    renderSetupSyncProgress(rows, syncing || !SETUP_SYNC_MONITOR_PASS_SEEN);
    if (SETUP_SYNC_MONITOR_IDLE_TICKS >= SETUP_SYNC_MONITOR_IDLE_LIMIT ||
        Date.now() - SETUP_SYNC_MONITOR_STARTED_AT > SETUP_SYNC_MONITOR_MAX_MS) {
      stopSetupSyncMonitor({ keepCard: true });
    }
    return true;
  }, function (err) {
    if (gen !== SETUP_SYNC_MONITOR_GEN) return false;
    renderSetupSyncProgressError(err);
    return false;
  });
}

// Watches the pass per folder: one tick at once, then one every 2.5 s, until two idle
// ticks after the pass was seen or 20 minutes. options.exitMark: the count of exit lines
// before the pass was started (an exit line after it counts as the pass seen).
function startSetupSyncMonitor(roots, options) {
  stopSetupSyncMonitor();
  var opts = options && typeof options === 'object' ? options : {};
  SETUP_SYNC_MONITOR_ROOTS = normalizeSetupSources(roots);
  SETUP_SYNC_MONITOR_STARTED_AT = Date.now();
  SETUP_SYNC_MONITOR_IDLE_TICKS = 0;
  SETUP_SYNC_MONITOR_PASS_SEEN = false;
  SETUP_SYNC_MONITOR_EXIT_MARK = typeof opts.exitMark === 'number' ? opts.exitMark : SETUP_SYNC_EXIT_LINES;
  if (!SETUP_SYNC_MONITOR_ROOTS.length) return false;
  renderSetupSyncProgress(summarizeSetupSyncRoots({}, SETUP_SYNC_MONITOR_ROOTS), true);
  tickSetupSyncMonitor();
  SETUP_SYNC_MONITOR_TIMER = setInterval(tickSetupSyncMonitor, SETUP_SYNC_MONITOR_EVERY_MS);
  return true;
}

function stopSetupSyncMonitor(options) {
  var opts = options && typeof options === 'object' ? options : {};
  if (SETUP_SYNC_MONITOR_TIMER !== null) clearInterval(SETUP_SYNC_MONITOR_TIMER);
  SETUP_SYNC_MONITOR_TIMER = null;
  SETUP_SYNC_MONITOR_GEN += 1;
  SETUP_SYNC_MONITOR_ROOTS = [];
  SETUP_SYNC_MONITOR_STARTED_AT = 0;
  SETUP_SYNC_MONITOR_IDLE_TICKS = 0;
  SETUP_SYNC_MONITOR_PASS_SEEN = false;
  if (opts.keepCard) return;
  var card = document.getElementById('setupSyncProgressCard');
  var list = document.getElementById('setupSyncProgressList');
  if (card) card.hidden = true;
  if (list) list.textContent = '';
}

onSyncLog(function (text) {
  var line = String(text);
  if (line.indexOf('[sync-exit]') !== -1 && line.trim().indexOf('[sync-exit]') === 0) SETUP_SYNC_EXIT_LINES += 1;
});
