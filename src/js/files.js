// The file browser: the roots, the All Roots and Root views of the "Files" pane, the
// breadcrumbs, sort and filter, the page's copy of the file-eligibility rules with the
// folder-content look-ahead, and the recognition of group folders. The operations on the
// list (new, add, import, rename, move, delete, menus) live in file-ops.js.
//
// Every name that comes from the disk or the service is set with textContent.

var ALL_ROOTS_MODE = false;
var LAST_FOLDER_BEFORE_ALL = '';
var currentFolder = '';
var selected = { row: null, rel: null, isDir: false };
var FILE_VIEW = { sort: 'name', filter: 'all' };
var SHOW_INELIGIBLE = readFilesFlag('showIneligibleFiles');
var HIDE_EMPTY_FOLDERS = readFilesFlag('hideEmptyFolders');
var FOLDER_CONTENT_CACHE = new Map();
var ROOT_PATHS = [];
var FOLDER_CHECK_DEPTH = 3;

// The built-in filter lists, element for element those of the back end; replaced by the
// answer of get_file_filters once it arrives.
var DEFAULT_IGNORED_DIR_NAMES = ['.git', '.hg', '.svn', '.idea', '.vscode', 'node_modules',
  '__pycache__', '.venv', 'venv', 'dist', 'build', 'target', '.velmora-trash'];
var DEFAULT_IGNORED_FILE_PATTERNS = ['.ds_store', '~$', '.swp', '.swx', '.tmp'];
var DEFAULT_ALLOWED_EXTENSIONS = ['.txt', '.md', '.mdx', '.rtf', '.rtfd', '.html', '.htm',
  '.csv', '.json', '.yaml', '.yml', '.tex', '.py', '.js', '.jsx', '.ts', '.tsx', '.java', '.c',
  '.cpp', '.cs', '.go', '.rb', '.rs', '.xml', '.ini', '.cfg', '.toml', '.sql', '.ipynb', '.pdf',
  '.doc', '.docx', '.ppt', '.pptx', '.xls', '.xlsx', '.odt', '.ods', '.odp', '.pages',
  '.numbers', '.key'];
var IGNORED_DIR_NAMES = new Set(DEFAULT_IGNORED_DIR_NAMES);
var IGNORED_FILE_PATTERNS = DEFAULT_IGNORED_FILE_PATTERNS.slice();
var ALLOWED_EXTENSIONS = new Set(DEFAULT_ALLOWED_EXTENSIONS);

// Each redraw of the list takes the next number; a redraw whose number is no longer the
// newest stops at its next await and leaves the list to the newer one, so the list always
// ends up showing the view that was asked for last.
var BROWSER_GENERATION = 0;

function nextBrowserGeneration() {
  BROWSER_GENERATION += 1;
  return BROWSER_GENERATION;
}

function isCurrentGeneration(gen) {
  return gen === BROWSER_GENERATION;
}

// ---- Local storage flags ----------------------------------------------------------------

function readFilesFlag(key) {
  try {
    return window.localStorage.getItem(key) === '1';
  } catch (_) {
    return false;
  }
}

function writeFilesFlag(key, on) {
  try {
    window.localStorage.setItem(key, on ? '1' : '0');
  } catch (_) {
    // Storage unavailable: the choice lasts for this page only.
  }
}

// ---- Eligibility ------------------------------------------------------------------------

function filterListAnswer(value) {
  if (!Array.isArray(value) || !value.length) return null;
  return value.map(function (v) { return String(v).toLowerCase(); });
}

function loadFileFilters() {
  return invoke('get_file_filters', {}).then(function (answer) {
    var f = isPlainObject(answer) ? answer : {};
    var dirs = filterListAnswer(f.ignored_dir_names);
    var patterns = filterListAnswer(f.ignored_file_patterns);
    var exts = filterListAnswer(f.allowed_extensions);
    if (dirs) IGNORED_DIR_NAMES = new Set(dirs);
    if (patterns) IGNORED_FILE_PATTERNS = patterns;
    if (exts) ALLOWED_EXTENSIONS = new Set(exts);
  }, function (err) {
    log('[filters] load failed: ' + errorText(err));
  });
}

function shouldSkipDirName(name) {
  var lower = String(name || '').toLowerCase();
  return lower.charAt(0) === '.' || IGNORED_DIR_NAMES.has(lower);
}

function isAllowedFileName(name) {
  var lower = String(name || '').toLowerCase();
  if (!lower || lower.charAt(0) === '.' || lower.indexOf('~$') === 0) return false;
  for (var i = 0; i < IGNORED_FILE_PATTERNS.length; i++) {
    var p = IGNORED_FILE_PATTERNS[i];
    if (p && lower.endsWith(p)) return false;
  }
  var dot = lower.lastIndexOf('.');
  if (dot === -1) return false;
  return ALLOWED_EXTENSIONS.has(lower.slice(dot));
}

function itemRel(item, parentRel) {
  if (item && item.rel) return String(item.rel);
  var name = item && item.name !== undefined ? String(item.name) : '';
  return parentRel ? parentRel + '/' + name : name;
}

// Does the folder hold an eligible file, in it or down to `depth` levels below it? Every
// folder visited keeps its own answer in FOLDER_CONTENT_CACHE; a listing failure counts as
// "has files" and is not kept.
function folderHasEligibleFiles(relPath, opts) {
  var o = opts || {};
  var root = normalizeRootPath(o.root !== undefined && o.root !== null ? o.root : activeRootPath());
  var rel = relPath || '';
  var key = root + '::' + rel;
  if (FOLDER_CONTENT_CACHE.has(key)) return Promise.resolve(FOLDER_CONTENT_CACHE.get(key));
  var depth = typeof o.depth === 'number' ? o.depth : FOLDER_CHECK_DEPTH;
  return invoke('list_dir', { path: rel, root_path: root, rootPath: root }).then(function (answer) {
    var items = answer && Array.isArray(answer.items) ? answer.items : [];
    var i = 0;
    var step = function () {
      while (i < items.length) {
        var item = items[i++];
        if (!item) continue;
        if (item.is_dir) {
          if (shouldSkipDirName(item.name) || depth <= 0) continue;
          return folderHasEligibleFiles(itemRel(item, rel), { root: root, depth: depth - 1 })
            .then(function (found) {
              if (found) {
                FOLDER_CONTENT_CACHE.set(key, true);
                return true;
              }
              return step();
            });
        }
        if (isAllowedFileName(item.name)) {
          FOLDER_CONTENT_CACHE.set(key, true);
          return Promise.resolve(true);
        }
      }
      FOLDER_CONTENT_CACHE.set(key, false);
      return Promise.resolve(false);
    };
    return step();
  }, function (err) {
    log('[folder-check] ' + errorText(err));
    return true;
  });
}

function clearFolderContentCache() {
  FOLDER_CONTENT_CACHE.clear();
}

// The items the Root view shows, one after the other in listing order, with the counts of
// what was hidden.
function filterBrowserItemsAsync(items, root) {
  var list = Array.isArray(items) ? items : [];
  var kept = [];
  var hiddenFiles = 0;
  var hiddenEmpty = 0;
  var i = 0;
  var step = function () {
    // A long folder is taken a few thousand entries per task.
    var started = listNow();
    while (i < list.length) {
      if (i % 500 === 0 && i > 0 && listNow() - started >= LIST_SLICE_MS) {
        return new Promise(function (resolve) { listYield(resolve); }).then(step);
      }
      var item = list[i++];
      if (!item) continue;
      if (item.is_dir) {
        if (shouldSkipDirName(item.name)) continue;
        if (HIDE_EMPTY_FOLDERS) {
          var dir = item;
          return folderHasEligibleFiles(dir.rel || dir.name, { root: root }).then(function (has) {
            if (has) kept.push(Object.assign({}, dir, { eligible: true }));
            else hiddenEmpty += 1;
            return step();
          });
        }
        kept.push(Object.assign({}, item, { eligible: true }));
        continue;
      }
      var eligible = isAllowedFileName(item.name);
      if (!eligible && !SHOW_INELIGIBLE) {
        hiddenFiles += 1;
        continue;
      }
      kept.push(Object.assign({}, item, { eligible: eligible }));
    }
    return Promise.resolve({ items: kept, hidden_files: hiddenFiles, hidden_empty: hiddenEmpty });
  };
  return step();
}

// ---- Sort and filter --------------------------------------------------------------------

function fileDocId(rootPath, rel) {
  return getDocIdForRel(rel, rootPath);
}

function latestFeedbackFor(rootPath, item) {
  var id = fileDocId(rootPath, item.rel);
  if (!id) return 0;
  var v = Number(getLatestFeedbackTs(id)) || 0;
  return v > 0 ? v : 0;
}

function notifScoreFor(rootPath, item) {
  var id = fileDocId(rootPath, item.rel);
  if (!id) return 0;
  var v = Number(getNotifScoreForDoc(id)) || 0;
  return v > 0 ? v : 0;
}

// The locale-aware name order of localeCompare, from one collator: a long listing sorts
// many times faster than with a localeCompare call per comparison. Made at the first sort,
// not while the page script starts: building it loads the collation data (10-14 ms,
// before the window's first paint when it was made at start).
var NAME_COLLATOR = null;
function nameCollator() {
  if (!NAME_COLLATOR) NAME_COLLATOR = new Intl.Collator();
  return NAME_COLLATOR;
}

// The view's filter and order of the Root view's items (`applyFileView`): which items it
// keeps, each kept item with its sort key, and the comparison that orders them.
function fileViewRules(rootPath) {
  var filter = FILE_VIEW.filter;
  var sort = FILE_VIEW.sort;
  var collator = nameCollator();
  return {
    keeps: function (item) {
      if (filter === 'files') return !item.is_dir;
      if (filter === 'folders') return !!item.is_dir;
      if (filter === 'with_feedback') return !item.is_dir && latestFeedbackFor(rootPath, item) > 0;
      if (filter === 'with_notif') return !item.is_dir && notifScoreFor(rootPath, item) > 0;
      return true;
    },
    decorate: function (item) {
      var key = 0;
      if (!item.is_dir) {
        if (sort === 'size') key = Number(item.size) || 0;
        else if (sort === 'feedback') key = latestFeedbackFor(rootPath, item);
        else if (sort === 'notif') key = notifScoreFor(rootPath, item);
      }
      return { item: item, key: key, name: String(item.name) };
    },
    compare: function (a, b) {
      if (!!a.item.is_dir !== !!b.item.is_dir) return a.item.is_dir ? -1 : 1;
      if (b.key !== a.key) return b.key - a.key;
      return collator.compare(a.name, b.name);
    }
  };
}

function fileViewPlan(items, rootPath) {
  var rules = fileViewRules(rootPath);
  return {
    decorated: (items || []).filter(rules.keeps).map(rules.decorate),
    compare: rules.compare
  };
}

// Answers a promise of the items in the view's order; a long folder is sorted a slice per
// task (its sort is tens of milliseconds).
function applyFileView(items, rootPath) {
  var plan = fileViewPlan(items, rootPath);
  return sortInSlices(plan.decorated, plan.compare).then(function (sorted) {
    return sorted.map(function (d) { return d.item; });
  });
}

// The Root view's first `count` rows straight from the listing, in the view's order, while
// the whole view is still to be worked out: one pass over the items with the rules of
// `filterBrowserItemsAsync` (the empty-folder check aside: it lists folders, so a view that
// hides empty folders has no first screen) and of `applyFileView`, keeping the `count`
// smallest in the view's order (ties in listing order, as the stable sort keeps them).
// Answers { rows, total, hidden_files, hidden_empty }: the rows are the first of the whole
// view, total is its length.
function browserFirstRows(items, rootPath, count) {
  var list = Array.isArray(items) ? items : [];
  var rules = fileViewRules(rootPath);
  var best = [];  // the smallest so far, in order: { d, at, eligible }
  var before = function (x, y) {
    var c = rules.compare(x.d, y.d);
    return c < 0 || (c === 0 && x.at < y.at);
  };
  var total = 0;
  var hiddenFiles = 0;
  for (var i = 0; i < list.length; i++) {
    var item = list[i];
    if (!item) continue;
    var eligible = true;
    if (item.is_dir) {
      if (shouldSkipDirName(item.name)) continue;
    } else {
      eligible = isAllowedFileName(item.name);
      if (!eligible && !SHOW_INELIGIBLE) {
        hiddenFiles += 1;
        continue;
      }
    }
    // (The view's filter and sort key do not read `eligible`: the copy that carries it is
    // made for the rows kept alone.)
    if (!rules.keeps(item)) continue;
    total += 1;
    var entry = { d: rules.decorate(item), at: i, eligible: eligible };
    if (best.length >= count && !before(entry, best[best.length - 1])) continue;
    var lo = 0;
    var hi = best.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (before(entry, best[mid])) hi = mid;
      else lo = mid + 1;
    }
    best.splice(lo, 0, entry);
    if (best.length > count) best.pop();
  }
  return {
    rows: best.map(function (e) { return Object.assign({}, e.d.item, { eligible: e.eligible }); }),
    total: total,
    hidden_files: hiddenFiles,
    hidden_empty: 0
  };
}

// ---- Group folders ----------------------------------------------------------------------

var GROUP_ID_TAIL = /\[([A-Za-z0-9_-]+)\]$/;

function iterGroupPaths() {
  var out = [];
  var groups = STATE && isPlainObject(STATE.groups) ? STATE.groups : {};
  Object.keys(groups).forEach(function (gid) {
    var v = groups[gid];
    if (typeof v === 'string') out.push([gid, v]);
    else if (Array.isArray(v)) v.forEach(function (p) { if (typeof p === 'string') out.push([gid, p]); });
  });
  return out;
}

function isGroupFolderName(name) {
  return GROUP_ID_TAIL.test(String(name || ''));
}

function activeAbsPath(rel) {
  return absPathFor(rel, activeRootPath());
}

function isGroupFolder(relPath) {
  var rel = String(relPath || '');
  if (GROUP_ID_TAIL.test(rel)) return true;
  var abs = activeAbsPath(rel);
  return iterGroupPaths().some(function (pair) { return pair[1] === abs; });
}

function groupIdForRel(relPath) {
  var rel = String(relPath || '');
  var abs = activeAbsPath(rel);
  var pairs = iterGroupPaths();
  for (var i = 0; i < pairs.length; i++) if (pairs[i][1] === abs) return pairs[i][0];
  var m = GROUP_ID_TAIL.exec(rel);
  return m ? m[1] : null;
}

function trimSlashes(p) {
  return String(p || '').replace(/\\/g, '/').replace(/\/+$/, '');
}

function isPathInGroup(absPath) {
  var p = trimSlashes(absPath);
  return iterGroupPaths().some(function (pair) {
    var g = trimSlashes(pair[1]);
    return g !== '' && (p === g || p.indexOf(g + '/') === 0);
  });
}

function isInGroupFolder() {
  if (!currentFolder) return false;
  if (currentFolder.split('/').some(isGroupFolderName)) return true;
  return isPathInGroup(activeAbsPath(currentFolder));
}

function stripGroupId(name) {
  var text = String(name === undefined || name === null ? '' : name);
  var m = GROUP_ID_TAIL.exec(text);
  if (!m) return text;
  var label = text.slice(0, m.index).trim();
  return label || m[1];
}

function displayRelPath(relPath) {
  var parts = String(relPath || '').split('/');
  var acc = '';
  return parts.map(function (seg) {
    acc = acc ? acc + '/' + seg : seg;
    return isGroupFolder(acc) ? stripGroupId(seg) : seg;
  }).join('/');
}

// ---- Roots ------------------------------------------------------------------------------

function normalizeRootPath(p) {
  var text = String(p === undefined || p === null ? '' : p).trim();
  while (text.length > 1 && (text.slice(-1) === '/' || text.slice(-1) === '\\')) text = text.slice(0, -1);
  return text;
}

function rootDisplayName(p) {
  var n = normalizeRootPath(p);
  var parts = n.split(/[\/\\]/).filter(function (s) { return s !== ''; });
  return parts.length ? parts[parts.length - 1] : n;
}

// The active root first, then the given paths, each normalised, empty ones and repeats
// dropped (the first stays). The roots already taken are kept in a set: a list of hundreds
// of thousands of roots is gone through once, not once per root.
function normalizeRootPaths(paths, active) {
  var out = [];
  var seen = new Set();
  var add = function (p) {
    var n = normalizeRootPath(p);
    if (!n || seen.has(n)) return;
    seen.add(n);
    out.push(n);
  };
  add(active);
  (Array.isArray(paths) ? paths : []).forEach(add);
  return out;
}

// The active root: the Settings field "root" while it exists, else the loaded settings.
function activeRootPath() {
  var field = byId('root');
  if (field) return String(field.value || '');
  return String(CFG.root_path || '');
}

function getRootPaths() {
  ROOT_PATHS = normalizeRootPaths(ROOT_PATHS, activeRootPath());
  return ROOT_PATHS;
}

// One row per root. A settings file may name hundreds of thousands of roots, so only the
// rows near the view are kept in the page (drawListWindow), as for the other long lists.
function renderRootList() {
  var list = byId('root-list');
  if (!list) return;
  var roots = getRootPaths();
  var removable = roots.length > 1;
  drawListWindow(list, roots, function (root) {
    var row = document.createElement('div');
    row.className = 'root-item';
    var text = document.createElement('span');
    text.className = 'root-path';
    text.textContent = root;
    row.appendChild(text);
    if (removable) {
      var remove = linkButton('Remove', function () { removeRoot(root); });
      row.appendChild(remove);
    }
    return row;
  }, { estimate: 30 });
}

function removeRoot(root) {
  var wasActive = normalizeRootPath(activeRootPath()) === root;
  ROOT_PATHS = ROOT_PATHS.filter(function (p) { return p !== root; });
  if (wasActive) writeRootField(ROOT_PATHS[0] || '');
  renderRootList();
  return Promise.resolve(saveSettings()).then(function () { return refreshBrowser(''); });
}

// The Settings field and the loaded settings change together: the field is what the
// browser lists while it exists, CFG is what every other reader of the root sees.
function writeRootField(root) {
  var field = byId('root');
  if (field) field.value = root;
  CFG = Object.assign({}, CFG, { root_path: root });
}

// Makes the root the active one and saves the settings; the answer settles when the save
// has, so a caller can await it before it lists or changes the new root.
function setActiveRoot(root) {
  writeRootField(root);
  return Promise.resolve(saveSettings()).catch(function (err) {
    log('[settings] ' + errorText(err));
  });
}

// ---- Drawing helpers --------------------------------------------------------------------

function linkButton(text, onClick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn btn-link btn-sm';
  b.textContent = text;
  b.addEventListener('click', function (event) {
    event.stopPropagation();
    onClick(event);
  });
  return b;
}

function textEl(tag, className, text) {
  var el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = text;
  return el;
}

function emptyStateCard(title, body, buttons) {
  var card = document.createElement('div');
  card.className = 'empty-state files-empty';
  card.appendChild(textEl('p', 'empty-title', title));
  card.appendChild(textEl('p', 'muted', body));
  var actions = document.createElement('div');
  actions.className = 'card-actions';
  buttons.forEach(function (b) {
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn btn-sm ' + (b.primary ? 'btn-primary' : 'btn-outline');
    btn.textContent = b.text;
    btn.addEventListener('click', b.onClick);
    actions.appendChild(btn);
  });
  card.appendChild(actions);
  return card;
}

function openSetupFromFiles() {
  openSetupUtility({ auto: false, seedFromRoots: true });
}

function browserEl() {
  return byId('browser');
}

function redrawAfterList() {
  refreshSyncProgress();
  renderGroupMetaHeader();
  renderOnboardingUI();
}

// ---- Root view --------------------------------------------------------------------------

function refreshBrowser(path) {
  var gen = nextBrowserGeneration();
  if (ALL_ROOTS_MODE) {
    renderGroupMetaHeader();
    return drawAllRoots(gen);
  }
  var folder = path ? String(path) : '';
  var root = normalizeRootPath(activeRootPath());
  return invoke('list_dir', { path: folder, root_path: root, rootPath: root }).then(function (answer) {
    if (!isCurrentGeneration(gen)) return false;
    return reloadState().then(function () {
      if (!isCurrentGeneration(gen)) return false;
      return drawRootView(gen, folder, answer || {});
    });
  }, function (err) {
    if (isCurrentGeneration(gen)) log('[browser] ' + errorText(err));
    return false;
  });
}

function drawBreadcrumbs(list, answerRoot, folder) {
  var crumbs = document.createElement('div');
  crumbs.className = 'breadcrumbs muted';
  // The root's name; the root "/" is named "/" rather than nothing.
  crumbs.appendChild(linkButton(rootDisplayName(String(answerRoot || '').replace(/(.)\/$/, '$1')), function () {
    enterAllRoots(false);
  }));
  if (folder) {
    var segs = folder.split('/');
    var acc = '';
    segs.forEach(function (seg, i) {
      acc = acc ? acc + '/' + seg : seg;
      var label = isGroupFolder(acc) ? stripGroupId(seg) : seg;
      crumbs.appendChild(document.createTextNode(' / '));
      if (i === segs.length - 1) {
        crumbs.appendChild(textEl('span', 'crumb-current', label));
      } else {
        var target = acc;
        crumbs.appendChild(linkButton(label, function () { refreshBrowser(target); }));
      }
    });
  }
  list.appendChild(crumbs);
}

// A folder longer than this gets its first screen drawn straight from the listing, before
// the whole view is filtered, sorted and drawn; the first screen has this many rows.
var BROWSER_FIRST_SCREEN_AFTER = 1000;
var BROWSER_FIRST_ROWS = 120;

function drawRootView(gen, folder, answer) {
  var items = Array.isArray(answer.items) ? answer.items : [];
  var answerRoot = answer.root !== undefined ? String(answer.root) : activeRootPath();
  var early = null;
  var box = browserEl();
  // A folder already on show stays as it is until its new view is ready (an unchanged one
  // is then left alone).
  if (box && items.length > BROWSER_FIRST_SCREEN_AFTER && !HIDE_EMPTY_FOLDERS && !browserShowsFolder(box, folder)) {
    var first = browserFirstRows(items, answerRoot, BROWSER_FIRST_ROWS);
    if (first.total > first.rows.length) {
      early = first;
      drawBrowserWindow(box, folder, answerRoot, first, first.rows, { count: first.total });
    }
  }
  var res = null;
  var shown = null;
  return filterBrowserItemsAsync(items, normalizeRootPath(activeRootPath())).then(function (filtered) {
    res = filtered;
    return isCurrentGeneration(gen) ? applyFileView(res.items, answerRoot) : null;
  }).then(function (sorted) {
    if (!sorted || !isCurrentGeneration(gen)) return null;
    shown = sorted;
    // The same listing drawn the same way is left as it is.
    return listSignatureInSlices([answerRoot, folder, res.hidden_files, HIDE_EMPTY_FOLDERS ? res.hidden_empty : 0,
      selected.rel, openFilePath()], shown, function (item) { return browserRowKey(item, folder); });
  }).then(function (signature) {
    if (!shown || !isCurrentGeneration(gen)) return false;
    var list = browserEl();
    if (!list) return false;
    var pinned = selectedIndexIn(shown, folder);
    var done = early && list === box && completeListWindow(list, shown, {
      signature: signature,
      pinned: pinned,
      same: function (a, b) { return !!a && !!b && browserRowKey(a, folder) === browserRowKey(b, folder); }
    });
    return (done ? Promise.resolve(true) : drawBrowserWindow(list, folder, answerRoot, res, shown, { signature: signature }))
      .then(function (drawn) {
        if (drawn) redrawAfterList();
        return drawn;
      });
  });
}

// Does the list show the Root view of this folder, drawn and untouched since?
function browserShowsFolder(list, folder) {
  return currentFolder === folder && list.getAttribute('data-view') === 'root' && listWindowShown(list);
}

// The selected row's place among the rows, as a list of pinned indexes (empty: not there).
function selectedIndexIn(rows, folder) {
  if (!selected.rel) return [];
  for (var k = 0; k < rows.length; k++) if (itemRel(rows[k], folder) === selected.rel) return [k];
  return [];
}

// Draws the Root view of `folder`: its breadcrumbs, the note on what `res` hid (or the
// empty-state card) and `rows`. `extra` adds drawListWindow's signature, or the count of a
// first screen.
function drawBrowserWindow(list, folder, answerRoot, res, rows, extra) {
  currentFolder = folder;
  list.setAttribute('data-view', 'root');
  var lead = function (box) {
    var part = document.createDocumentFragment();
    drawBreadcrumbs(part, answerRoot, folder);
    drawHiddenNote(part, res, folder);
    if (!rows.length) {
      part.appendChild(folder
        ? emptyStateCard('No files in this folder yet.', 'Add files or create a note here, then run sync.', emptyButtons())
        : emptyStateCard('No files tracked yet.', 'Use Velmora Setup to map folders to groups, or import a folder to get started quickly.', emptyButtons()));
    }
    // The list is a grid: what comes before the rows stands in rows of its own.
    while (part.firstChild) box.appendChild(browserLeadRow(part.firstChild));
  };
  // Only the rows near the view are in the page; the selected row stays drawn wherever
  // it is (the group header and the file commands act on it).
  markBrowserGrid(list, true);
  return drawListWindow(list, rows, function (item, k) { return browserRow(item, folder, k); }, {
    lead: lead,
    signature: extra.signature,
    count: extra.count,
    estimate: 30,
    keep: '.selected',
    pinned: selectedIndexIn(rows, folder)
  }).then(function (drawn) {
    markBrowserActiveRow(list);
    return drawn;
  });
}

// What a row shows: its path, kind, label, eligibility and group, as one text (a long
// folder's signature is ten thousand of these).
function browserRowKey(item, folder) {
  var rel = itemRel(item, folder);
  var isDir = !!item.is_dir;
  return (isDir ? 'd' : 'f') + (item.eligible === false ? '-' : '+') + (isDir ? groupIdForRel(rel) || '' : '') +
    '\u0000' + String(item.name) + '\u0000' + rel;
}

function emptyButtons() {
  return [
    { text: 'Open Velmora Setup', primary: true, onClick: openSetupFromFiles },
    { text: 'Import Folder', onClick: function () { importFolderIntoRoot(); } }
  ];
}

function drawHiddenNote(list, res, folder) {
  var parts = [];
  if (res.hidden_files > 0) parts.push(res.hidden_files + ' ignored files hidden');
  if (HIDE_EMPTY_FOLDERS && res.hidden_empty > 0) parts.push(res.hidden_empty + ' empty folders hidden');
  if (!parts.length) return;
  var note = textEl('div', 'files-hidden-note muted', parts.join(' • ') + '. ');
  if (res.hidden_files > 0) {
    note.appendChild(linkButton('Show ignored files', function () {
      SHOW_INELIGIBLE = true;
      writeFilesFlag('showIneligibleFiles', true);
      updateAllRootsToggle();
      refreshBrowser(folder);
    }));
  }
  list.appendChild(note);
}

// A file's size for the row's spoken name: "1 byte", "900 bytes", "1.5 KB", "12 MB".
function fileSizeText(bytes) {
  var n = Number(bytes);
  if (!isFinite(n) || n < 0) return '';
  if (n < 1024) return n === 1 ? '1 byte' : Math.round(n) + ' bytes';
  var units = ['KB', 'MB', 'GB', 'TB'];
  var u = -1;
  do {
    n /= 1024;
    u += 1;
  } while (n >= 1024 && u < units.length - 1);
  return (n < 10 ? Math.round(n * 10) / 10 : Math.round(n)) + ' ' + units[u];
}

// What a screen reader says for a row: its name, its kind and, for a file, its size.
function browserRowLabel(item, shownName, isDir, groupFolder) {
  var kind = isDir ? (groupFolder ? 'group folder' : 'folder') : item.eligible === false ? 'ignored file' : 'file';
  var parts = [shownName, kind];
  if (!isDir && item.size !== undefined && item.size !== null) {
    var size = fileSizeText(item.size);
    if (size) parts.push(size);
  }
  return parts.join(', ');
}

// The id of the row drawn for the entry at `index` of the folder on show.
function browserRowId(index) {
  return 'browserRow' + index;
}

// A row of the list's grid: the row and its cells carry the grid's roles, so the list is
// one keyboard stop (its key handling below) that a screen reader reads row by row.
function browserGridCell(row) {
  var cell = document.createElement('span');
  cell.className = 'entry-cell';
  cell.setAttribute('role', 'gridcell');
  row.appendChild(cell);
  return cell;
}

function browserRow(item, folder, index) {
  var rel = itemRel(item, folder);
  var isDir = !!item.is_dir;
  var groupFolder = isDir && isGroupFolder(rel);
  var shownName = groupFolder ? stripGroupId(item.name) : String(item.name);
  var row = document.createElement('div');
  row.className = 'entry file-entry';
  row.dataset.rel = rel;
  row.dataset.isDir = isDir ? '1' : '0';
  if (index !== undefined) row.id = browserRowId(index);
  row.setAttribute('role', 'row');
  row.setAttribute('aria-label', browserRowLabel(item, shownName, isDir, groupFolder));
  var cell = browserGridCell(row);
  cell.appendChild(textEl('span', 'icon', isDir ? '📁' : '📄'));
  cell.appendChild(textEl('span', isDir ? 'name folder' : 'name', shownName));
  if (!isDir && item.eligible === false) {
    row.classList.add('entry-ignored');
    cell.appendChild(textEl('span', 'badge-ignored', 'ignored'));
  }
  if (!isDir && rel === openFilePath()) row.classList.add('open');
  var isSelected = selected.rel === rel;
  if (isSelected) row.classList.add('selected');
  row.setAttribute('aria-selected', isSelected ? 'true' : 'false');
  if (isDir) {
    var gid = groupIdForRel(rel);
    if (gid) {
      // Out of the Tab order: the list is one stop, and the group header's Invite (shown
      // for the selected group folder) does the same by keyboard.
      var share = linkButton('Share', function () { openShareModal(gid); });
      share.tabIndex = -1;
      browserGridCell(row).appendChild(share);
    }
  }
  // The row carries what its events need; one listener per event on the browser reads
  // it (onBrowserRowClick here, the drag and menu handlers of the file operations), so a
  // long folder adds no listeners per row.
  row.dataset.folder = folder;
  row.dataset.name = String(item.name);
  if (!isDir) row.draggable = true;
  return row;
}

// A node before the rows (the breadcrumbs, the note on hidden files, the empty card) in a
// row and cell of the grid that add nothing to the layout.
function browserLeadRow(node) {
  var row = document.createElement('div');
  row.className = 'browser-lead';
  row.setAttribute('role', 'row');
  var cell = document.createElement('div');
  cell.className = 'browser-lead';
  cell.setAttribute('role', 'gridcell');
  cell.appendChild(node);
  row.appendChild(cell);
  return row;
}

// The Root view's list is a grid of one column of rows, one stop in the Tab order; the
// selected row is its active row. All Roots draws cards there instead, each with its own
// buttons.
function markBrowserGrid(list, on) {
  if (on) {
    list.setAttribute('role', 'grid');
    list.tabIndex = 0;
  } else {
    // A labelled group of the root cards (a label needs a role to be read).
    list.setAttribute('role', 'group');
    list.removeAttribute('tabindex');
    list.removeAttribute('aria-activedescendant');
  }
}

// Points the grid's active row at the selected row while it is drawn.
function markBrowserActiveRow(list) {
  if (!list || list.getAttribute('role') !== 'grid') return;
  var row = list.querySelector('.file-entry.selected[id]');
  if (row) list.setAttribute('aria-activedescendant', row.id);
  else list.removeAttribute('aria-activedescendant');
}

// The browser row an event happened on (rows of the folder listing only), or null.
function browserRowOf(event) {
  var el = event && event.target;
  var row = el && el.closest ? el.closest('.file-entry') : null;
  return row && row.dataset.rel !== undefined && row.dataset.folder !== undefined ? row : null;
}

function onBrowserRowClick(event) {
  var row = browserRowOf(event);
  if (!row) return;
  activateBrowserRow(row, !!(event.target.classList && event.target.classList.contains('name')));
}

// A press on a row: it is selected; a file opens in the document view, a folder opens
// when `openFolder` (a press on its name, or Enter).
function activateBrowserRow(row, openFolder) {
  var rel = row.dataset.rel;
  var isDir = row.dataset.isDir === '1';
  var folder = row.dataset.folder;
  selectRow(row, rel, isDir);
  if (isDir) {
    if (openFolder) refreshBrowser(folder ? folder + '/' + row.dataset.name : row.dataset.name);
  } else {
    showFeedbackForFile(rel);
  }
}

// ---- The list by keyboard ---------------------------------------------------------------

// The grid holds the focus; the arrows move the selection (Home and End to the ends, Page
// Up and Page Down by ten rows), Enter does what a press on the row's name does, and the
// Menu key or Shift+F10 opens the row's menu at the row. Rows not drawn yet are drawn as
// the selection reaches them.
var BROWSER_KEY_STEPS = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10, Home: 'first', End: 'last' };
var BROWSER_KEY_MENU_AT = 0;

// The key pressed: its `key`, or its `code` when the key comes as "Unidentified" (as
// WebKitGTK delivers some keys with a modifier held).
function pressedKey(event) {
  return event.key && event.key !== 'Unidentified' ? event.key : event.code || '';
}

function isMenuKey(event) {
  var key = pressedKey(event);
  return key === 'ContextMenu' || event.code === 'ContextMenu' || (event.shiftKey && (key === 'F10' || event.code === 'F10'));
}

function onBrowserKey(event) {
  var list = event.currentTarget;
  if (event.target !== list || ALL_ROOTS_MODE || list.getAttribute('role') !== 'grid') return;
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  var key = pressedKey(event);
  if (isMenuKey(event)) {
    event.preventDefault();
    openBrowserMenuByKey(list);
    return;
  }
  if (event.shiftKey) return;
  var count = listWindowLength(list);
  var current = list.querySelector('.file-entry.selected');
  var at = current ? listWindowEntryOf(list, current) : -1;
  if (key === 'Enter') {
    if (!current) return;
    event.preventDefault();
    activateBrowserRow(current, true);
    return;
  }
  var step = BROWSER_KEY_STEPS[key];
  if (step === undefined || !count) return;
  event.preventDefault();
  var next;
  if (step === 'first') next = 0;
  else if (step === 'last') next = count - 1;
  else if (at < 0) next = step > 0 ? 0 : count - 1;
  else next = Math.max(0, Math.min(count - 1, at + step));
  var row = listWindowReveal(list, next);
  if (!row) return;
  selectRow(row, row.dataset.rel, row.dataset.isDir === '1');
  if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
}

// The row menu of the selected row (the folder's own menu when none is selected), shown
// at the row, with the focus on its first entry; Escape gives the focus back to the list.
function openBrowserMenuByKey(list) {
  var row = list.querySelector('.file-entry.selected') || list;
  var box = row.getBoundingClientRect();
  var menu = new MouseEvent('contextmenu', {
    bubbles: true, cancelable: true, clientX: Math.round(box.left + 16), clientY: Math.round(box.bottom)
  });
  menu.__fromKey = true;
  row.dispatchEvent(menu);
  BROWSER_KEY_MENU_AT = Date.now();
  focusContextMenu(list);
}

// A Menu key on the focused list may also bring the engine's own contextmenu event aimed at
// the list: the menu is already open at the row, so that one is dropped.
function onBrowserNativeMenu(event) {
  if (!event.__fromKey && event.target === event.currentTarget && Date.now() - BROWSER_KEY_MENU_AT < 500) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}

// The file the document view has open (its rows are marked when the list is drawn).
function openFilePath() {
  return currentRelPath || '';
}

function selectRow(row, rel, isDir) {
  var list = browserEl();
  if (list) {
    var rows = list.querySelectorAll('.entry.selected');
    for (var i = 0; i < rows.length; i++) rows[i].classList.remove('selected');
  }
  if (list) {
    var marked = list.querySelectorAll('.file-entry[aria-selected="true"]');
    for (var j = 0; j < marked.length; j++) marked[j].setAttribute('aria-selected', 'false');
  }
  if (row) {
    row.classList.add('selected');
    row.setAttribute('aria-selected', 'true');
  }
  selected = { row: row || null, rel: rel === undefined ? null : rel, isDir: !!isDir };
  markBrowserActiveRow(list);
  renderGroupMetaHeader();
}

function highlightOpenFile(relPath) {
  var list = browserEl();
  if (!list) return;
  var rows = list.querySelectorAll('.entry');
  for (var i = 0; i < rows.length; i++) {
    var r = rows[i];
    r.classList.toggle('open', !!relPath && r.dataset.isDir === '0' && r.dataset.rel === relPath);
  }
}

// ---- All Roots view ---------------------------------------------------------------------

function renderAllRoots() {
  return drawAllRoots(nextBrowserGeneration());
}

function rootCollapsedKey(root) {
  return 'rootCollapsed:' + root;
}

function drawAllRoots(gen) {
  var list = browserEl();
  if (!list) return Promise.resolve(false);
  currentFolder = '';
  list.textContent = '';
  list.setAttribute('data-view', 'all');
  markBrowserGrid(list, false);
  var roots = getRootPaths();
  if (!roots.length) {
    list.appendChild(emptyStateCard('No folders configured.', 'Run Velmora Setup to select folders and map them to groups.',
      [{ text: 'Open Velmora Setup', primary: true, onClick: openSetupFromFiles }]));
    renderOnboardingUI();
    return Promise.resolve(true);
  }
  var i = 0;
  var next = function () {
    if (!isCurrentGeneration(gen)) return false;
    if (i >= roots.length) {
      renderGroupMetaHeader();
      renderOnboardingUI();
      return true;
    }
    return drawRootCard(gen, list, roots[i++]).then(next);
  };
  return Promise.resolve().then(next);
}

function drawRootCard(gen, list, root) {
  var card = document.createElement('section');
  card.className = 'root-section';
  card.dataset.root = root;
  var head = document.createElement('div');
  head.className = 'root-section-head';
  var collapsed = readFilesFlag(rootCollapsedKey(root));
  var toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'btn btn-ghost btn-sm root-collapse';
  var body = document.createElement('div');
  body.className = 'root-section-items';
  var applyCollapsed = function () {
    toggle.textContent = collapsed ? '+' : '–';
    toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    body.hidden = collapsed;
  };
  toggle.addEventListener('click', function () {
    collapsed = !collapsed;
    writeFilesFlag(rootCollapsedKey(root), collapsed);
    applyCollapsed();
  });
  applyCollapsed();
  head.appendChild(toggle);
  head.appendChild(textEl('span', 'root-section-title', rootDisplayName(root)));
  var meta = textEl('span', 'root-section-meta muted', '');
  head.appendChild(meta);
  head.appendChild(linkButton('Open', function () { openRootFolder(root, ''); }));
  card.appendChild(head);
  card.appendChild(body);
  list.appendChild(card);
  return invoke('list_dir', { path: '', root_path: root, rootPath: root }).then(function (answer) {
    var items = answer && Array.isArray(answer.items) ? answer.items : [];
    var folders = items.filter(function (it) {
      return it && it.is_dir && !shouldSkipDirName(it.name) && isGroupFolderName(it.name);
    });
    var check = HIDE_EMPTY_FOLDERS
      ? Promise.all(folders.map(function (f) { return folderHasEligibleFiles(f.rel || f.name, { root: root }); }))
      : Promise.resolve(null);
    return check.then(function (answers) {
      if (!isCurrentGeneration(gen)) return;
      var kept = answers ? folders.filter(function (_, k) { return answers[k]; }) : folders;
      var hidden = folders.length - kept.length;
      var text = kept.length > 0 ? kept.length + ' group folders' : 'No group folders yet';
      if (hidden > 0) text += ' • ' + hidden + ' empty hidden';
      meta.textContent = text;
      kept.forEach(function (f) {
        var row = document.createElement('div');
        row.className = 'entry file-entry root-folder';
        row.dataset.rel = f.rel || f.name;
        row.dataset.isDir = '1';
        row.appendChild(textEl('span', 'icon', '📁'));
        row.appendChild(textEl('span', 'name folder', stripGroupId(f.name)));
        row.addEventListener('click', function () { openRootFolder(root, f.rel || f.name); });
        body.appendChild(row);
      });
    });
  }, function (err) {
    if (!isCurrentGeneration(gen)) return;
    meta.textContent = 'Unable to read root';
    body.appendChild(textEl('div', 'root-error muted', errorText(err)));
  });
}

// Opens a folder of a root from All Roots: the root becomes the active one, and the list is
// drawn only once the settings are saved, so the file commands that follow (they work in
// the saved active root) never act on the old root.
function openRootFolder(root, rel) {
  var gen = nextBrowserGeneration();
  return setActiveRoot(root).then(function () {
    if (!isCurrentGeneration(gen)) return false;
    ALL_ROOTS_MODE = false;
    updateAllRootsToggle();
    return refreshBrowser(rel);
  });
}

// ---- The view switch and the panels -----------------------------------------------------

var ALL_ROOTS_DISABLED_IDS = ['filesActionsToggle', 'fileSort', 'fileFilter', 'up', 'newFolder',
  'newNote', 'renameSelected', 'deleteSelected', 'addFiles', 'importClipboard', 'importFolder',
  'filesMoreToggle'];

function enterAllRoots(remember) {
  if (remember) LAST_FOLDER_BEFORE_ALL = currentFolder;
  ALL_ROOTS_MODE = true;
  updateAllRootsToggle();
  return renderAllRoots();
}

// Closes an open panel through its toggle, so the toggle's own record of the panel (and
// its text and aria-expanded) stays right.
function closeFilesPanel(toggleId) {
  var toggle = byId(toggleId);
  if (toggle && toggle.getAttribute('aria-expanded') === 'true') toggle.click();
}

function updateAllRootsToggle() {
  var all = byId('viewAllRoots');
  var root = byId('viewRoot');
  if (all) all.setAttribute('aria-pressed', ALL_ROOTS_MODE ? 'true' : 'false');
  if (root) root.setAttribute('aria-pressed', ALL_ROOTS_MODE ? 'false' : 'true');
  var elig = byId('toggleEligibleFiles');
  if (elig) elig.textContent = SHOW_INELIGIBLE ? 'Show Eligible Only' : 'Eligible Only';
  var empty = byId('toggleEmptyFolders');
  if (empty) empty.textContent = HIDE_EMPTY_FOLDERS ? 'With Content' : 'All Folders';
  if (ALL_ROOTS_MODE) {
    closeFilesPanel('filesMoreToggle');
    closeFilesPanel('filesActionsToggle');
  }
  ALL_ROOTS_DISABLED_IDS.forEach(function (id) {
    var el = byId(id);
    if (el) el.disabled = ALL_ROOTS_MODE;
  });
}

function wireFileBrowser() {
  var on = function (id, type, fn) {
    var el = byId(id);
    if (el) el.addEventListener(type, fn);
  };
  on('viewAllRoots', 'click', function () {
    if (ALL_ROOTS_MODE) return;
    enterAllRoots(true);
  });
  on('viewRoot', 'click', function () {
    if (!ALL_ROOTS_MODE) return;
    ALL_ROOTS_MODE = false;
    updateAllRootsToggle();
    refreshBrowser(LAST_FOLDER_BEFORE_ALL);
  });
  on('toggleEligibleFiles', 'click', function () {
    SHOW_INELIGIBLE = !SHOW_INELIGIBLE;
    writeFilesFlag('showIneligibleFiles', SHOW_INELIGIBLE);
    refreshBrowser(currentFolder);
    updateAllRootsToggle();
  });
  on('toggleEmptyFolders', 'click', function () {
    HIDE_EMPTY_FOLDERS = !HIDE_EMPTY_FOLDERS;
    writeFilesFlag('hideEmptyFolders', HIDE_EMPTY_FOLDERS);
    clearFolderContentCache();
    refreshBrowser(currentFolder);
    updateAllRootsToggle();
  });
  var browser = browserEl();
  if (browser) {
    browser.addEventListener('click', onBrowserRowClick);
    browser.addEventListener('keydown', onBrowserKey);
    browser.addEventListener('contextmenu', onBrowserNativeMenu, true);
  }
  var sort = byId('fileSort');
  if (sort) {
    sort.value = FILE_VIEW.sort;
    sort.addEventListener('change', function () {
      FILE_VIEW = Object.assign({}, FILE_VIEW, { sort: sort.value || 'name' });
      refreshBrowser(currentFolder);
    });
  }
  var filter = byId('fileFilter');
  if (filter) {
    filter.value = FILE_VIEW.filter;
    filter.addEventListener('change', function () {
      FILE_VIEW = Object.assign({}, FILE_VIEW, { filter: filter.value || 'all' });
      refreshBrowser(currentFolder);
    });
  }
  updateAllRootsToggle();
}

// An agent exit changes what is tracked: the sync feature's exit handler (sync.js) reloads
// the state, clears the look-ahead cache, draws the folder again and asks for a fresh
// estimate, once per exit line.

onStartWiring(wireFileBrowser);

// A full data reset: the toggles back off, no roots, no folder in view or remembered from
// before All Roots, and nothing kept from the folder-content look-ahead.
onDataReset(function () {
  SHOW_INELIGIBLE = false;
  HIDE_EMPTY_FOLDERS = false;
  clearFolderContentCache();
  ROOT_PATHS = [];
  currentFolder = '';
  LAST_FOLDER_BEFORE_ALL = '';
  updateAllRootsToggle();
});
