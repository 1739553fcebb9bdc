// Velmora Setup: the guided dialog that takes a signed-in user from nothing configured to
// folders configured as roots, each mapped to a service group, and a first sync running.
// Two ways to start ("track_roots": folders the user already has, each mapped to a group;
// "fresh_velmora": one dedicated "Velmora" folder inside the active root), three steps
// (choose folders, map groups, preview and run), the folder rows with their group pickers,
// the sync-impact preview, the automatic opening once per user and the page's folder
// pickers. The group list inside the dialog is the group-exploration feature's; the run and
// its progress monitor are in setup-run.js.

var SETUP_MODE = 'track_roots';
var SETUP_MODE_SELECTED = false;
var SETUP_STEP = 1;
var SETUP_STEP_COUNT = 3;
var SETUP_STEP_TITLES = ['Choose folders', 'Map groups', 'Preview and run'];
// The folders chosen in the track-roots way: normalised, unique, in the order chosen.
var SETUP_SOURCES = [];
// Normalised folder path -> {group_id, name}: the group chosen for that folder. No
// prototype, so that any path (even "__proto__") is an ordinary key.
var SETUP_FOLDER_ASSIGNMENTS = Object.create(null);
// The groups the folder pickers offer, as normalizeSetupGroups gives them.
var SETUP_GROUPS = [];
var SETUP_FRESH_ROOT = '';
// The user id for which a dialog was opened automatically since the page was loaded.
var SETUP_AUTO_PROMPTED_FOR = '';
var SETUP_DISMISS_PREFIX = 'setupUtilityDismissed:';
var SETUP_FRESH_FOLDER_NAME = 'Velmora';
var SETUP_MODES = ['track_roots', 'fresh_velmora'];

function setupEl(id) {
  return document.getElementById(id);
}

function setupText(value) {
  return value === undefined || value === null ? '' : String(value).trim();
}

// ---- Data model -------------------------------------------------------------------------

// The way in force: anything but "fresh_velmora" reads as "track_roots".
function setupRootMode() {
  return SETUP_MODE === 'fresh_velmora' ? 'fresh_velmora' : 'track_roots';
}

function isFreshSetupFlow() {
  return SETUP_MODE_SELECTED === true && setupRootMode() === 'fresh_velmora';
}

// Folder paths are normalised as the root paths are (normalizeRootPath): trimmed, trailing
// "/" and "\" removed while more than one character is left; a folder's display name is
// its last path component (rootDisplayName).
function normalizeSetupPath(p) {
  return normalizeRootPath(p);
}

function setupFolderName(p) {
  return rootDisplayName(p);
}

// Normalises a list of paths, drops empty ones and keeps the first of equal ones.
function normalizeSetupSources(list) {
  var out = [];
  var seen = new Set();
  (Array.isArray(list) ? list : []).forEach(function (p) {
    if (typeof p !== 'string') return;
    var n = normalizeSetupPath(p);
    if (!n || seen.has(n)) return;
    seen.add(n);
    out.push(n);
  });
  return out;
}

function setupFirstPresent(record, keys) {
  for (var i = 0; i < keys.length; i++) {
    var v = record[keys[i]];
    if (v !== undefined && v !== null) return v;
  }
  return undefined;
}

function setupCount(record, keys) {
  var v = setupFirstPresent(record, keys);
  if (v === undefined || (typeof v !== 'number' && typeof v !== 'string')) return null;
  if (typeof v === 'string' && v.trim() === '') return null;
  var n = Number(v);
  return isFinite(n) ? n : null;
}

// The groups the back end answered, as setup group records: unique by id (the first
// record of an id wins), records without an id dropped, sorted by name with the locale's
// comparison, equal names in their input order.
function normalizeSetupGroups(list) {
  var seen = Object.create(null);
  var out = [];
  (Array.isArray(list) ? list : []).forEach(function (g) {
    if (!g || typeof g !== 'object' || Array.isArray(g)) return;
    var id = setupText(setupFirstPresent(g, ['group_id', 'groupId']));
    if (!id || seen[id]) return;
    seen[id] = true;
    var name = setupText(setupFirstPresent(g, ['name', 'group_name', 'groupName']));
    out.push({
      group_id: id,
      name: name || id,
      visibility: setupText(g.visibility).toLowerCase(),
      category: setupText(g.category),
      description: setupText(g.description),
      datetime_created: setupText(setupFirstPresent(g, ['datetime_created', 'datetimeCreated'])),
      user_count: setupCount(g, ['user_count', 'userCount']),
      document_count: setupCount(g, ['document_count', 'documentCount']),
      order: out.length
    });
  });
  out.sort(function (a, b) { return a.name.localeCompare(b.name) || a.order - b.order; });
  out.forEach(function (g) { delete g.order; });
  return out;
}

function setupGroupById(id) {
  for (var i = 0; i < SETUP_GROUPS.length; i++) {
    if (SETUP_GROUPS[i].group_id === id) return SETUP_GROUPS[i];
  }
  return null;
}

function setupGroupName(id) {
  var g = setupGroupById(id);
  return g ? g.name : id;
}

function assignmentForFolder(path) {
  var key = normalizeSetupPath(path);
  if (!key || !(key in SETUP_FOLDER_ASSIGNMENTS)) return null;
  return SETUP_FOLDER_ASSIGNMENTS[key];
}

// Assigns a folder to a group (or, without a group id, removes its assignment), then
// redraws the folder list and refreshes the preview.
function assignFolderToGroup(path, group) {
  var key = normalizeSetupPath(path);
  if (!key) return;
  var id = group ? setupText(group.group_id) : '';
  if (!id) {
    delete SETUP_FOLDER_ASSIGNMENTS[key];
  } else {
    SETUP_FOLDER_ASSIGNMENTS[key] = { group_id: id, name: setupText(group.name) || id };
  }
  renderSetupFolderList();
  refreshSetupImpactPreview();
}

// The (group id, path) pairs of the local state's group map, in the map's order: a text
// value gives one pair, a list one pair per text element.
function setupStateGroupPairs(state) {
  var groups = state && typeof state === 'object' ? state.groups : null;
  var pairs = [];
  if (!groups || typeof groups !== 'object' || Array.isArray(groups)) return pairs;
  Object.keys(groups).forEach(function (id) {
    var value = groups[id];
    if (typeof value === 'string') pairs.push([id, value]);
    else if (Array.isArray(value)) {
      value.forEach(function (p) { if (typeof p === 'string') pairs.push([id, p]); });
    }
  });
  return pairs;
}

// Replaces the assignments with those the local state gives the chosen folders: each folder
// gets the first group whose mapped path is exactly that folder.
function inferSetupAssignmentsFromState() {
  var pairs = setupStateGroupPairs(STATE);
  var next = Object.create(null);
  SETUP_SOURCES.forEach(function (folder) {
    var key = normalizeSetupPath(folder);
    if (!key) return;
    for (var i = 0; i < pairs.length; i++) {
      if (normalizeSetupPath(pairs[i][1]) === key) {
        next[key] = { group_id: pairs[i][0], name: setupGroupName(pairs[i][0]) };
        return;
      }
    }
  });
  SETUP_FOLDER_ASSIGNMENTS = next;
}

// ---- The user's dismissal of the automatic opening --------------------------------------

function setupUserId() {
  var id = setupText(CFG && (CFG.user_id !== undefined && CFG.user_id !== null ? CFG.user_id : CFG.userId));
  return id || 'anonymous';
}

function isSetupUtilityDismissed(userId) {
  var id = setupText(userId) || setupUserId();
  try {
    return window.localStorage.getItem(SETUP_DISMISS_PREFIX + id) === '1';
  } catch (_) {
    return false;
  }
}

function setSetupUtilityDismissed(dismissed, userId) {
  var id = setupText(userId) || setupUserId();
  try {
    window.localStorage.setItem(SETUP_DISMISS_PREFIX + id, dismissed ? '1' : '0');
  } catch (_) {
    // Storage unavailable: the dialog may open by itself again after a reload.
  }
}

// ---- Status line ------------------------------------------------------------------------

function setSetupStatus(text) {
  var el = setupEl('setupStatus');
  if (el) el.textContent = text === undefined || text === null ? '' : String(text);
}

// ---- Way to start, stepper and steps ----------------------------------------------------

function markSetupModeCards() {
  var modal = setupEl('setupModal');
  if (modal) modal.setAttribute('data-mode-selected', SETUP_MODE_SELECTED ? '1' : '0');
  [['setupChooseTrackRoots', 'track_roots'], ['setupChooseFresh', 'fresh_velmora']].forEach(function (row) {
    var card = setupEl(row[0]);
    if (!card) return;
    var on = SETUP_MODE_SELECTED === true && setupRootMode() === row[1];
    card.setAttribute('data-active', on ? '1' : '0');
    card.setAttribute('aria-pressed', on ? 'true' : 'false');
  });
}

// Which of the way-dependent sections show: none before a way is chosen; the folder section
// in the track-roots way; the fresh section and the mapping hint in the fresh way.
function updateSetupSectionVisibility() {
  var chosen = SETUP_MODE_SELECTED === true;
  var fresh = setupRootMode() === 'fresh_velmora';
  var show = function (id, on) {
    var el = setupEl(id);
    if (el) el.hidden = !on;
  };
  show('setupFolderSection', chosen && !fresh);
  show('setupFreshSection', chosen && fresh);
  show('setupMapHint', chosen && fresh);
}

function setSetupMode(mode, options) {
  var opts = options && typeof options === 'object' ? options : {};
  SETUP_MODE = mode === 'fresh_velmora' ? 'fresh_velmora' : 'track_roots';
  if (opts.userSelected !== false) SETUP_MODE_SELECTED = true;
  markSetupModeCards();
  updateSetupSectionVisibility();
  if (!SETUP_MODE_SELECTED) {
    renderSetupStepper();
    return;
  }
  renderSetupExploreAssignFolders();
  renderSetupStepper();
  refreshSetupImpactPreview();
}

function clampSetupStep(step) {
  var n = Math.floor(Number(step));
  if (!isFinite(n)) return 1;
  return Math.min(SETUP_STEP_COUNT, Math.max(1, n));
}

function setupIntroText() {
  if (!SETUP_MODE_SELECTED) return 'Choose one option to get started.';
  if (isFreshSetupFlow()) return 'Start simple with one default Velmora folder. You can add more folders later.';
  if (SETUP_STEP === 1) return 'Choose the folders you want Velmora to track.';
  if (SETUP_STEP === 2) return 'Pick a group for each folder, then continue.';
  return 'Review what will happen, then start setup.';
}

function setupNextDisabled() {
  if (SETUP_STEP !== 1) return false;
  if (!SETUP_MODE_SELECTED) return true;
  return setupRootMode() === 'track_roots' && normalizeSetupSources(SETUP_SOURCES).length === 0;
}

function renderSetupStepper() {
  var modal = setupEl('setupModal');
  var fresh = isFreshSetupFlow();
  var step = clampSetupStep(SETUP_STEP);
  if (modal) {
    modal.setAttribute('data-step', String(step));
    modal.setAttribute('data-mode-selected', SETUP_MODE_SELECTED ? '1' : '0');
    modal.setAttribute('data-fresh-flow', fresh ? '1' : '0');
  }
  var n = fresh ? (step >= 3 ? 2 : 1) : step;
  var total = fresh ? 2 : SETUP_STEP_COUNT;
  var hint = setupEl('setupStepHint');
  if (hint) hint.textContent = 'Step ' + n + ' of ' + total + ': ' + SETUP_STEP_TITLES[step - 1];
  var intro = setupEl('setupIntroText');
  if (intro) intro.textContent = setupIntroText();

  var back = setupEl('setupBack');
  if (back) back.hidden = step < 2;
  var next = setupEl('setupNext');
  if (next) {
    next.hidden = step >= 3;
    var previewNext = fresh ? step === 1 : step === 2;
    next.textContent = previewNext ? 'Preview' : 'Next';
    next.disabled = setupNextDisabled();
  }
  var run = setupEl('runSetup');
  if (run) run.hidden = step !== 3;

  var chips = document.querySelectorAll('#setupModal [data-setup-step]');
  for (var i = 0; i < chips.length; i++) {
    var chip = chips[i];
    var chipStep = Number(chip.getAttribute('data-setup-step'));
    if (chipStep === 3) chip.textContent = (fresh ? '2' : '3') + '. Preview and run';
    // The step on show is the chip's aria-current "step" (a chip is a plain button).
    if (chipStep === step) chip.setAttribute('aria-current', 'step');
    else chip.removeAttribute('aria-current');
    chip.setAttribute('data-active', chipStep === step ? '1' : '0');
    chip.setAttribute('data-complete', chipStep < step ? '1' : '0');
  }
}

function setSetupStep(step) {
  var target = clampSetupStep(step);
  if (isFreshSetupFlow() && target === 2) target = SETUP_STEP >= 3 ? 1 : 3;
  if (target > 1 && !SETUP_MODE_SELECTED) {
    target = 1;
    setSetupStatus('Choose how you want to set up folders first.');
  } else if (target > 1 && setupRootMode() === 'track_roots' && normalizeSetupSources(SETUP_SOURCES).length === 0) {
    target = 1;
    setSetupStatus('Add at least one folder before continuing.');
  }
  SETUP_STEP = target;
  renderSetupStepper();
  if (target === 3) refreshSetupImpactPreview();
  return target;
}

// ---- Folder list ------------------------------------------------------------------------

function setupLinkButton(text, onClick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn btn-link btn-sm';
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

function setupGroupPicker(folder, assigned) {
  var select = document.createElement('select');
  select.className = 'setup-folder-picker';
  select.setAttribute('aria-label', 'Group for ' + (setupFolderName(folder) || folder));
  var none = document.createElement('option');
  none.value = '';
  none.textContent = 'Unassigned';
  select.appendChild(none);
  SETUP_GROUPS.forEach(function (g) {
    var opt = document.createElement('option');
    opt.value = g.group_id;
    opt.textContent = g.name;
    select.appendChild(opt);
  });
  select.value = assigned ? assigned.group_id : '';
  select.addEventListener('change', function () {
    var id = select.value;
    assignFolderToGroup(folder, id ? setupGroupById(id) : null);
  });
  return select;
}

function setupFolderRow(folder) {
  var assigned = assignmentForFolder(folder);
  var row = document.createElement('div');
  row.className = 'setup-folder-row';
  row.setAttribute('data-path', folder);
  var main = document.createElement('div');
  main.className = 'setup-folder-main';
  var path = document.createElement('span');
  path.className = 'setup-folder-path';
  path.textContent = folder;
  path.title = folder;
  var badge = document.createElement('span');
  badge.className = 'setup-folder-badge';
  badge.setAttribute('data-assigned', assigned ? '1' : '0');
  badge.textContent = 'Group: ' + (assigned ? setupGroupName(assigned.group_id) : 'Unassigned');
  main.appendChild(path);
  main.appendChild(badge);
  var actions = document.createElement('div');
  actions.className = 'setup-folder-actions';
  actions.appendChild(setupGroupPicker(folder, assigned));
  actions.appendChild(setupLinkButton('Clear', function () { assignFolderToGroup(folder, null); }));
  actions.appendChild(setupLinkButton('Remove', function () { removeSetupFolder(folder); }));
  row.appendChild(main);
  row.appendChild(actions);
  return row;
}

function removeSetupFolder(folder) {
  var key = normalizeSetupPath(folder);
  SETUP_SOURCES = SETUP_SOURCES.filter(function (p) { return normalizeSetupPath(p) !== key; });
  delete SETUP_FOLDER_ASSIGNMENTS[key];
  renderSetupFolderList();
}

function renderSetupFolderList() {
  var sources = normalizeSetupSources(SETUP_SOURCES);
  // The dialog's folders: the chosen ones, and in the fresh way the fresh location, which
  // the explore dialog can assign a group to.
  var kept = setupRootMode() === 'fresh_velmora' && SETUP_FRESH_ROOT ? sources.concat([SETUP_FRESH_ROOT]) : sources;
  Object.keys(SETUP_FOLDER_ASSIGNMENTS).forEach(function (key) {
    if (kept.indexOf(key) === -1) delete SETUP_FOLDER_ASSIGNMENTS[key];
  });
  var list = setupEl('setupFolderList');
  if (list) {
    list.textContent = '';
    if (!sources.length) {
      var empty = document.createElement('p');
      empty.className = 'setup-empty';
      empty.textContent = 'No folders selected yet.';
      list.appendChild(empty);
    } else {
      sources.forEach(function (folder) { list.appendChild(setupFolderRow(folder)); });
    }
  }
  renderSetupStepper();
  renderSetupExploreAssignFolders();
  refreshSetupImpactPreview();
}

function addSetupFolders() {
  return pickSetupFolders().then(function (picked) {
    if (!picked.length) return false;
    SETUP_SOURCES = normalizeSetupSources(SETUP_SOURCES.concat(picked));
    renderSetupFolderList();
    setSetupStatus('');
    return true;
  });
}

function clearSetupFolders() {
  SETUP_SOURCES = [];
  SETUP_FOLDER_ASSIGNMENTS = Object.create(null);
  renderSetupFolderList();
  setSetupStatus('');
}

// ---- Fresh location ---------------------------------------------------------------------

function joinPath(base, leaf) {
  var b = base === undefined || base === null ? '' : String(base);
  var l = leaf === undefined || leaf === null ? '' : String(leaf);
  if (!b) return normalizeSetupPath(l);
  var last = b.slice(-1);
  if (last === '/' || last === '\\') return normalizeSetupPath(b + l);
  if (b.indexOf('\\') !== -1 && b.indexOf('/') === -1) return normalizeSetupPath(b + '\\' + l);
  return normalizeSetupPath(b + '/' + l);
}

function setupActiveRoot() {
  var field = setupEl('root');
  return normalizeSetupPath(field ? field.value : (CFG && CFG.root_path));
}

// The suggested dedicated folder: the active root itself when it is named "Velmora" (in
// any letter case), else "Velmora" inside it; nothing without an active root.
function suggestSetupFreshRoot() {
  var root = setupActiveRoot();
  if (!root) return '';
  if (setupFolderName(root).toLowerCase() === SETUP_FRESH_FOLDER_NAME.toLowerCase()) return root;
  return joinPath(root, SETUP_FRESH_FOLDER_NAME);
}

function setSetupFreshRootPath(path) {
  SETUP_FRESH_ROOT = normalizeSetupPath(path);
  var el = setupEl('setupFreshRootPath');
  if (el) el.textContent = SETUP_FRESH_ROOT || 'No location selected yet.';
  refreshSetupImpactPreview();
}

// ---- Preview ----------------------------------------------------------------------------

function setupPreviewFolders() {
  if (setupRootMode() === 'fresh_velmora') return SETUP_FRESH_ROOT ? [SETUP_FRESH_ROOT] : [];
  return normalizeSetupSources(SETUP_SOURCES);
}

// A figure of the estimate: absent counts as 0, anything but a finite number as unknown.
function setupEstimateCount(value) {
  if (value === undefined || value === null) return 0;
  return typeof value === 'number' && isFinite(value) ? value : NaN;
}

function setupFigure(n) {
  return isFinite(n) ? String(n) : '--';
}

function setImpactFigures(folders, mapped, files, feedback) {
  var put = function (id, text) {
    var el = setupEl(id);
    if (el) el.textContent = text;
  };
  put('setupImpactFolders', String(folders));
  put('setupImpactMapped', String(mapped));
  put('setupImpactFiles', files);
  put('setupImpactFeedback', feedback);
}

function setImpactText(id, text) {
  var el = setupEl(id);
  if (el) el.textContent = text;
}

// The dialog asks for the estimate at each of its refresh points (several while it opens,
// one per keystroke in the group search), and each estimate walks the roots' group folders
// anew, which for a large set of roots takes a while. So one estimate is on its way at a
// time: asks made meanwhile share one next estimate, started once it is back, which sees
// the configuration as it is then. Gives the promise of the answer for this ask.
var SETUP_ESTIMATE_RUNNING = null;
var SETUP_ESTIMATE_NEXT = null;
function setupEstimate() {
  if (SETUP_ESTIMATE_NEXT) return SETUP_ESTIMATE_NEXT;
  if (SETUP_ESTIMATE_RUNNING) {
    var next = SETUP_ESTIMATE_RUNNING.then(function () {}, function () {}).then(function () {
      SETUP_ESTIMATE_NEXT = null;
      return setupEstimate();
    });
    SETUP_ESTIMATE_NEXT = next;
    return next;
  }
  var run = invoke('estimate_sync', {});
  SETUP_ESTIMATE_RUNNING = run;
  var done = function () { if (SETUP_ESTIMATE_RUNNING === run) SETUP_ESTIMATE_RUNNING = null; };
  run.then(done, done);
  return run;
}

// Asks for a new estimate of the configuration in force (see setupEstimate).
function refreshSetupImpactPreview() {
  if (!SETUP_MODE_SELECTED) {
    setImpactFigures(0, 0, '--', '--');
    setImpactText('setupImpactMode', 'Choose a folder setup option first.');
    setImpactText('setupImpactStatus', 'Pick an option above to preview impact.');
    return Promise.resolve(null);
  }
  var folders = setupPreviewFolders();
  var mapped = folders.filter(function (f) {
    var a = assignmentForFolder(f);
    return !!(a && a.group_id);
  }).length;
  setImpactFigures(folders.length, mapped, '--', '--');
  setImpactText('setupImpactMode', setupRootMode() === 'fresh_velmora' ? 'Fresh Velmora folder setup' : 'Track selected folders');
  setImpactText('setupImpactStatus', 'Estimating sync impact...');
  return setupEstimate().then(function (est) {
    var e = est && typeof est === 'object' ? est : {};
    var files = setupEstimateCount(e.candidate_count);
    var feedback = e.feedback_count !== undefined && e.feedback_count !== null
      ? setupEstimateCount(e.feedback_count)
      : setupEstimateCount(e.new_count) + setupEstimateCount(e.changed_count);
    setImpactText('setupImpactFiles', setupFigure(files));
    setImpactText('setupImpactFeedback', setupFigure(feedback));
    setImpactText('setupImpactStatus', 'Estimate based on your current settings. Final values update after setup is applied.');
    return e;
  }, function (err) {
    setImpactText('setupImpactStatus', 'Estimate unavailable: ' + errorText(err));
    return null;
  });
}

// ---- Opening and closing ----------------------------------------------------------------

function setupConfiguredRoots() {
  return normalizeSetupSources(getRootPaths());
}

function resetSetupRunButton() {
  var run = setupEl('runSetup');
  if (!run) return;
  run.setAttribute('data-postrun', '0');
  run.textContent = "Let's Do This";
}

// Forgets the group search of the dialog: an empty filter, a new search number (answers of
// older searches are dropped), no pending search timers, an empty box and explore status.
function clearSetupGroupSearch() {
  SETUP_GROUP_FILTER = '';
  SETUP_GROUP_SEARCH_SEQ = (Number(SETUP_GROUP_SEARCH_SEQ) || 0) + 1;
  if (SETUP_GROUP_SEARCH_TIMER !== null) clearTimeout(SETUP_GROUP_SEARCH_TIMER);
  SETUP_GROUP_SEARCH_TIMER = null;
  if (SETUP_EXPLORE_SEARCH_TIMER !== null) clearTimeout(SETUP_EXPLORE_SEARCH_TIMER);
  SETUP_EXPLORE_SEARCH_TIMER = null;
  var box = setupEl('setupGroupSearch');
  if (box) box.value = '';
  setSetupExploreStatus('');
}

function openSetupUtility(options) {
  var opts = options && typeof options === 'object' ? options : {};
  var auto = opts.auto === true;
  var modal = setupEl('setupModal');
  stopSetupSyncMonitor();
  resetSetupRunButton();
  if (opts.resetSelection === true) SETUP_SOURCES = [];
  if (opts.seedFromRoots === true) {
    SETUP_SOURCES = setupConfiguredRoots();
    inferSetupAssignmentsFromState();
  }
  if (modal) {
    modal.setAttribute('data-auto', auto ? '1' : '0');
    openModal(modal);
  }
  updateOnboardingFocusState();
  var given = SETUP_MODES.indexOf(opts.mode) !== -1 ? opts.mode : '';
  if (given) {
    SETUP_MODE_SELECTED = true;
    setSetupMode(given);
  } else {
    SETUP_MODE_SELECTED = false;
    setSetupMode(SETUP_MODE, { userSelected: false });
  }
  recordClientMetric('usage', 'setup_utility_opened', { auto: auto, mode: given || setupRootMode() });
  setSetupFreshRootPath(suggestSetupFreshRoot());
  setSetupStatus(auto ? 'Choose how you want to set up folders.' : '');
  clearSetupGroupSearch();
  updateSetupSectionVisibility();
  renderSetupFolderList();
  renderSetupExploreAssignFolders();
  renderSetupGroupList();
  setSetupStep(1);
  refreshSetupImpactPreview();
  Promise.resolve(loadSetupGroups({ silent: true })).catch(function (err) {
    log('[setup-groups] ' + errorText(err));
  });
  return true;
}

// Closes the dialog (refused while a run is in progress). The dismissal of the automatic
// opening is remembered with dismissAuto true, never with false, and otherwise when the
// dialog was opened automatically. The folders, assignments and groups stay.
function closeSetupUtility(options) {
  if (window.SETUP_RUNNING === true) return false;
  var opts = options && typeof options === 'object' ? options : {};
  var modal = setupEl('setupModal');
  var wasAuto = !!(modal && modal.getAttribute('data-auto') === '1');
  if (opts.dismissAuto === true || (opts.dismissAuto !== false && wasAuto)) setSetupUtilityDismissed(true);
  if (modal) {
    modal.setAttribute('data-auto', '0');
    closeModal(modal);
  }
  closeSetupExploreGroups();
  updateOnboardingFocusState();
  stopSetupSyncMonitor();
  resetSetupRunButton();
  SETUP_MODE_SELECTED = false;
  SETUP_STEP = 1;
  markSetupModeCards();
  clearSetupGroupSearch();
  renderSetupStepper();
  return true;
}

// ---- Automatic opening ------------------------------------------------------------------

function setupSignedInUserId() {
  if (!CFG || !CFG.auth_token) return '';
  return setupText(CFG.user_id !== undefined && CFG.user_id !== null ? CFG.user_id : CFG.userId);
}

function shouldAutoOpenSetupUtility() {
  var uid = setupSignedInUserId();
  if (!uid) return false;
  if (SETUP_AUTO_PROMPTED_FOR === uid) return false;
  if (isSetupUtilityDismissed(uid)) return false;
  var state = STATE && typeof STATE === 'object' ? STATE : {};
  return !hasOwnEntries(state.groups) && !hasOwnEntries(state.files);
}

// Opens a dialog by itself once per signed-in user whose local state holds nothing: the
// Get Started dialog when it is due, else the setup dialog. Gives what it opened.
function maybeAutoOpenSetupUtility() {
  if (!shouldAutoOpenSetupUtility()) return '';
  SETUP_AUTO_PROMPTED_FOR = setupSignedInUserId();
  if (shouldShowGetStartedLauncher() === true) {
    showGetStartedModal({ auto: true });
    return 'get_started';
  }
  openSetupUtility({ auto: true, seedFromRoots: true });
  return 'setup';
}

// ---- Folder pickers ---------------------------------------------------------------------

function askText(question) {
  var answer;
  try {
    answer = window.prompt(question);
  } catch (_) {
    answer = null;
  }
  return Promise.resolve(answer).then(function (text) {
    return text === undefined || text === null ? '' : String(text);
  });
}

// The folders picked for setup, normalised and unique; an empty list when nothing was
// picked. Where the native dialog fails, the user can paste paths, one per line.
function pickSetupFolders() {
  return dialogOpen({ directory: true, multiple: true }).then(function (picked) {
    var list = Array.isArray(picked) ? picked : (typeof picked === 'string' && picked ? [picked] : []);
    return normalizeSetupSources(list);
  }, function (err) {
    log('[warn] setup folder selection failed: ' + errorText(err));
    return askText('Paste one or more folder paths (one per line):').then(function (text) {
      var lines = text.split(/\r\n|\n/).map(function (l) { return l.trim(); }).filter(function (l) { return l !== ''; });
      return normalizeSetupSources(lines);
    });
  });
}

// One folder for the root list; null when nothing was chosen. Where the native dialog
// fails or gives nothing, the user can paste a path.
function pickRootPath() {
  return dialogOpen({ directory: true, multiple: false }).then(function (picked) {
    var p = Array.isArray(picked) ? picked[0] : picked;
    return typeof p === 'string' ? p : '';
  }, function (err) {
    log('[warn] choose folder failed: ' + errorText(err));
    return '';
  }).then(function (p) {
    if (p) return p;
    return askText('Paste a folder path to use as a root:').then(function (text) {
      return text.trim() || null;
    });
  });
}

// The Settings buttons "Change Root…" and "Add Root…".
function changeRootFromPicker() {
  return pickRootPath().then(function (picked) {
    if (!picked) {
      toast('Folder selection cancelled', 'idle');
      return false;
    }
    var field = setupEl('root');
    if (field) field.value = picked;
    CFG = Object.assign({}, CFG, { root_path: picked });
    return Promise.resolve(saveSettings()).then(function () {
      return refreshBrowser('');
    }).then(function () { return true; });
  }).catch(function (err) {
    log('[warn] choose folder failed: ' + errorText(err));
    toast('Folder selection cancelled', 'idle');
    return false;
  });
}

function addRootFromPicker() {
  return pickRootPath().then(function (picked) {
    if (!picked) {
      toast('Folder selection cancelled', 'idle');
      return false;
    }
    var current = Array.isArray(window.ROOT_PATHS) ? window.ROOT_PATHS : setupConfiguredRoots();
    var next = normalizeRootPaths(current.concat([picked]), setupActiveRoot());
    ROOT_PATHS = next;
    CFG = Object.assign({}, CFG, { root_paths: next.slice() });
    renderRootList();
    return Promise.resolve(saveSettings()).then(function () { return true; });
  }).catch(function (err) {
    log('[warn] add root failed: ' + errorText(err));
    toast('Folder selection cancelled', 'idle');
    return false;
  });
}

// ---- Wiring -----------------------------------------------------------------------------

function wireSetupUtility() {
  var on = function (id, fn) {
    var el = setupEl(id);
    if (el) el.addEventListener('click', fn);
  };
  on('closeSetup', function () { closeSetupUtility(); });
  on('setupChooseTrackRoots', function () {
    setSetupMode('track_roots');
    setSetupStatus('');
  });
  on('setupChooseFresh', function () {
    setSetupMode('fresh_velmora');
    setSetupStatus('');
  });
  on('setupAddFolders', function () {
    addSetupFolders().catch(function (err) { log('[setup] ' + errorText(err)); });
  });
  on('setupClearFolders', clearSetupFolders);
  on('setupRefreshImpact', function () { refreshSetupImpactPreview(); });
  on('setupBack', function () { setSetupStep(SETUP_STEP - 1); });
  on('setupNext', function () { setSetupStep(SETUP_STEP + 1); });
  on('runSetup', function () {
    var run = setupEl('runSetup');
    if (run && run.getAttribute('data-postrun') === '1') {
      closeSetupUtility({ dismissAuto: false });
      return;
    }
    runSetupUtility();
  });
  on('openSetupUtility', function () { openSetupUtility({ auto: false, seedFromRoots: true }); });
  on('changeRoot', function () { changeRootFromPicker(); });
  on('addRoot', function () { addRootFromPicker(); });
  var chips = document.querySelectorAll('#setupModal [data-setup-step]');
  for (var i = 0; i < chips.length; i++) {
    chips[i].addEventListener('click', function (event) {
      setSetupStep(Number(event.currentTarget.getAttribute('data-setup-step')));
    });
  }
  var modal = setupEl('setupModal');
  if (modal) {
    modal.addEventListener('click', function (event) {
      if (event.target === modal) closeSetupUtility();
    });
  }
  markSetupModeCards();
  updateSetupSectionVisibility();
  renderSetupStepper();
}

onStartWiring(wireSetupUtility);

// A full data reset: no chosen folders, assignments, offered groups or fresh location are
// kept for the next opening.
onDataReset(function () {
  SETUP_SOURCES = [];
  SETUP_FOLDER_ASSIGNMENTS = Object.create(null);
  SETUP_GROUPS = [];
  SETUP_FRESH_ROOT = '';
  var fresh = setupEl('setupFreshRootPath');
  if (fresh) fresh.textContent = 'No location selected yet.';
});
