// The setup dialog's groups: the group list the per-folder pickers offer (SETUP_GROUPS),
// its search box (debounced, paged, latest search wins), "Create", and the "Explore Groups"
// dialog: a paged, filtered browser over every group the service shows the user, from which
// a group is added to the pickers or assigned straight to one of the dialog's folders.
// The setup dialog itself (setup.js) owns SETUP_GROUPS, the folders, the assignments and
// the record rule normalizeSetupGroups; they are reached by name, so this file stands alone.
// Every name, id, category and description from the service is set as text.

var SETUP_GROUP_DEBOUNCE_MS = 220;
var SETUP_OWN_GROUPS_PAGE_SIZE = 500;
var SETUP_SEARCH_PAGE_SIZE = 40;
var SETUP_SEARCH_MAX_PAGES = 6;

var SETUP_GROUP_FILTER = '';
var SETUP_GROUP_SEARCH_TIMER = null;
var SETUP_GROUP_SEARCH_SEQ = 0;

var SETUP_EXPLORE_QUERY = '';
var SETUP_EXPLORE_SCOPE = 'all';
var SETUP_EXPLORE_VISIBILITY = 'all';
var SETUP_EXPLORE_CATEGORY = '';
var SETUP_EXPLORE_SORT = '';
var SETUP_EXPLORE_PAGE = 1;
var SETUP_EXPLORE_TOTAL = 0;
var SETUP_EXPLORE_ROWS = [];
var SETUP_EXPLORE_LOADING = false;
var SETUP_EXPLORE_SEARCH_TIMER = null;
var SETUP_EXPLORE_PAGE_SIZE = 30;
// Every page load of the explore dialog takes the next number; an answer that arrives after
// a later load has started is dropped, so the rows always belong to the filters in force.
var SETUP_EXPLORE_SEQ = 0;
// The signed-in user the kept rows were loaded for: another user's groups are never shown
// from the kept page, they are loaded afresh.
var SETUP_EXPLORE_ROWS_USER = '';

// ---- Shared list and the setup dialog's pieces ------------------------------------------

function setupGroupsList() {
  return Array.isArray(window.SETUP_GROUPS) ? window.SETUP_GROUPS : [];
}

function normalizedSetupGroups(list) {
  var out = normalizeSetupGroups(Array.isArray(list) ? list : []);
  return Array.isArray(out) ? out : [];
}

function redrawSetupGroupsAndFolders() {
  renderSetupGroupList();
  renderSetupFolderList();
}

function setupGroupCount(value) {
  return typeof value === 'number' && isFinite(value) && value >= 0 ? value : null;
}

// The answer's total when it is a number above 0, else the number of groups received.
function setupAnswerTotal(answer, received) {
  var total = answer && typeof answer.total_count === 'number' ? answer.total_count : 0;
  return isFinite(total) && total > 0 ? total : received;
}

function setupAnswerGroups(answer) {
  return answer && Array.isArray(answer.groups) ? answer.groups : [];
}

// ---- Loading and searching the group list -----------------------------------------------

function setupLoadPageSize(options) {
  if (options.pageSize === undefined || options.pageSize === null) {
    return options.query ? SETUP_SEARCH_PAGE_SIZE : SETUP_OWN_GROUPS_PAGE_SIZE;
  }
  var n = Math.floor(Number(options.pageSize));
  if (!isFinite(n)) return 100;
  return Math.min(500, Math.max(1, n));
}

function setupLoadIsStale(options) {
  return options.searchSeq !== undefined && options.searchSeq !== null && options.searchSeq !== SETUP_GROUP_SEARCH_SEQ;
}

function loadSetupGroups(options) {
  var opts = options || {};
  var silent = !!opts.silent;
  var query = trimText(opts.query);
  var page = Math.max(1, Math.floor(Number(opts.page)) || 1);
  var pageSize = setupLoadPageSize({ pageSize: opts.pageSize, query: query });
  var ownOnly = opts.ownOnly !== false;
  if (!hasSignInToken()) {
    window.SETUP_GROUPS = [];
    redrawSetupGroupsAndFolders();
    return Promise.resolve({ groups: [], total_count: 0 });
  }
  if (!silent) setSetupStatus(query ? 'Searching groups for "' + query + '"...' : 'Loading groups...');
  return invoke('list_setup_groups', {
    own_only: ownOnly,
    ownOnly: ownOnly,
    query: query || null,
    page: page,
    page_size: pageSize,
    pageSize: pageSize
  }).then(function (answer) {
    if (setupLoadIsStale(opts)) return { groups: [], total_count: 0, stale: true };
    var received = setupAnswerGroups(answer);
    var base = opts.append ? setupGroupsList() : [];
    window.SETUP_GROUPS = normalizedSetupGroups(base.concat(received));
    redrawSetupGroupsAndFolders();
    if (!silent) setSetupStatus('');
    return { groups: received, total_count: setupAnswerTotal(answer, received.length) };
  }, function (err) {
    // A failure of a search that is no longer the latest must not empty the newer list.
    if (setupLoadIsStale(opts)) return { groups: [], total_count: 0, stale: true };
    var text = errorText(err);
    if (!opts.append) window.SETUP_GROUPS = [];
    redrawSetupGroupsAndFolders();
    if (!silent) setSetupStatus('Failed to load groups: ' + text);
    log('[setup-groups] ' + text);
    return { groups: [], total_count: 0, error: text };
  });
}

function setupSearchSummary(query, total) {
  var n = setupGroupsList().length;
  if (!n) return 'No groups found for "' + query + '".';
  if (isFinite(total) && total > n) return 'Showing ' + n + ' of ' + total + ' matching groups.';
  return 'Found ' + n + ' matching group' + (n === 1 ? '' : 's') + '.';
}

// The group box's search: an empty text returns to the user's own groups; any other text
// collects up to six pages of 40 matching groups. Only the latest search changes the list.
function runSetupGroupSearch(text) {
  var query = trimText(text);
  SETUP_GROUP_SEARCH_SEQ += 1;
  var seq = SETUP_GROUP_SEARCH_SEQ;
  if (!query) {
    return loadSetupGroups({ silent: true, ownOnly: true, pageSize: SETUP_OWN_GROUPS_PAGE_SIZE, searchSeq: seq })
      .then(function () { if (seq === SETUP_GROUP_SEARCH_SEQ) setSetupStatus(''); });
  }
  window.SETUP_GROUPS = [];
  redrawSetupGroupsAndFolders();
  setSetupStatus('Searching groups for "' + query + '"...');
  var seen = 0;
  var total = Infinity;
  var nextPage = function (page) {
    if (page > SETUP_SEARCH_MAX_PAGES || seen >= total) return Promise.resolve(true);
    return loadSetupGroups({
      silent: true,
      ownOnly: false,
      query: query,
      page: page,
      pageSize: SETUP_SEARCH_PAGE_SIZE,
      append: page > 1,
      searchSeq: seq
    }).then(function (result) {
      if (seq !== SETUP_GROUP_SEARCH_SEQ) return false;
      var received = result.groups.length;
      seen += received;
      // A total counts only when it promises more than has arrived: without a reported total
      // the load gives the number received, and the pages go on until a short one.
      if (typeof result.total_count === 'number' && result.total_count > seen) total = result.total_count;
      if (!received || received < SETUP_SEARCH_PAGE_SIZE) return true;
      return nextPage(page + 1);
    });
  };
  return nextPage(1).then(function (current) {
    if (!current || seq !== SETUP_GROUP_SEARCH_SEQ) return;
    setSetupStatus(setupSearchSummary(query, total));
  });
}

function onSetupGroupSearchInput(value) {
  SETUP_GROUP_FILTER = String(value === undefined || value === null ? '' : value);
  drawSetupGroupList();
  if (SETUP_GROUP_SEARCH_TIMER) clearTimeout(SETUP_GROUP_SEARCH_TIMER);
  SETUP_GROUP_SEARCH_TIMER = setTimeout(function () {
    SETUP_GROUP_SEARCH_TIMER = null;
    Promise.resolve()
      .then(function () { return runSetupGroupSearch(SETUP_GROUP_FILTER); })
      .catch(function (err) { log('[setup-group-search] ' + errorText(err)); });
  }, SETUP_GROUP_DEBOUNCE_MS);
}

// ---- Drawing the group list -------------------------------------------------------------

function setupTextElement(tag, className, text) {
  var el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = text === undefined || text === null ? '' : String(text);
  return el;
}

function setupGroupMetaLine(group) {
  return [group.visibility, group.category].filter(function (part) { return !!part; }).join(' \u2022 ');
}

// The group list, and the preview of what the setup takes up (the assignments it shows
// may have changed).
function renderSetupGroupList() {
  drawSetupGroupList();
  refreshSetupImpactPreview();
}

// The group list alone: the search filter changes only which groups it shows, never what
// a sync would take up, so a keystroke asks for no new estimate.
function drawSetupGroupList() {
  var list = byId('setupGroupList');
  if (list) {
    var groups = setupGroupsList();
    var filter = trimText(SETUP_GROUP_FILTER).toLowerCase();
    var shown = groups.filter(function (g) {
      if (!filter) return true;
      return String(g.name || '').toLowerCase().indexOf(filter) !== -1 ||
        String(g.group_id || '').toLowerCase().indexOf(filter) !== -1;
    });
    // The groups of the account can be many: a slice at a time, as the other long lists.
    drawListInSlices(list, shown, setupGroupCard, {
      signature: listSignature([groups.length > 0, shown]),
      lead: function (box) {
        if (!shown.length) {
          box.appendChild(setupTextElement('div', 'empty-state', groups.length ? 'No groups match this search.' : 'No groups available yet.'));
        }
      }
    });
  }
}

function setupGroupCard(g) {
  var card = document.createElement('div');
  card.className = 'setup-group-card';
  card.dataset.gid = String(g.group_id);
  card.appendChild(setupTextElement('div', 'setup-group-name', g.name || g.group_id));
  card.appendChild(setupTextElement('div', 'setup-group-id muted', g.group_id));
  var meta = setupGroupMetaLine(g);
  if (meta) card.appendChild(setupTextElement('div', 'setup-group-meta muted', meta));
  return card;
}

// Adds groups to the pickers' list; redraws only when the list grew. Gives whether it grew.
function mergeSetupGroups(groups) {
  var before = setupGroupsList();
  var merged = normalizedSetupGroups(before.concat(Array.isArray(groups) ? groups : []));
  if (merged.length <= before.length) return false;
  window.SETUP_GROUPS = merged;
  redrawSetupGroupsAndFolders();
  return true;
}

// ---- Creating a group -------------------------------------------------------------------

function createSetupGroup() {
  return Promise.resolve(window.prompt('New group name:')).then(function (answer) {
    var name = trimText(answer);
    if (!name) return undefined;
    setSetupStatus('Creating group...');
    return invoke('create_group_for_setup', { name: name }).then(function (reply) {
      var r = isPlainObject(reply) ? reply : {};
      var created = { group_id: trimText(r.group_id), name: trimText(r.name) || name };
      if (created.group_id) {
        window.SETUP_GROUPS = normalizedSetupGroups(setupGroupsList().concat([created]));
        redrawSetupGroupsAndFolders();
      }
      setSetupStatus('Created group "' + created.name + '".');
      return created.group_id ? created : undefined;
    }, function (err) {
      var text = errorText(err);
      setSetupStatus('Failed to create group: ' + text);
      log('[setup-create-group] ' + text);
      return undefined;
    });
  });
}

// ---- The explore dialog -----------------------------------------------------------------

function setSetupExploreStatus(text) {
  setText('setupExploreStatus', text);
}

function setupExploreUser() {
  return hasSignInToken() ? trimText(CFG.user_id) : '';
}

function setupExplorePages() {
  return Math.max(1, Math.ceil(SETUP_EXPLORE_TOTAL / SETUP_EXPLORE_PAGE_SIZE));
}

function setupFolderKey(path) {
  return normalizeRootPath(path);
}

function setupFolderLabel(path) {
  var name = rootDisplayName(path);
  return name || path;
}

// The folders a group can be assigned to: the fresh location in the fresh way, else the
// chosen folders.
function setupExploreFolders() {
  if (setupRootMode() === 'fresh_velmora') {
    var fresh = setupFolderKey(window.SETUP_FRESH_ROOT);
    return fresh ? [fresh] : [];
  }
  var sources = Array.isArray(window.SETUP_SOURCES) ? window.SETUP_SOURCES : [];
  var normal = normalizeSetupSources(sources);
  return Array.isArray(normal) ? normal : [];
}

function renderSetupExploreAssignFolders() {
  var select = byId('setupExploreAssignFolder');
  if (!select) return;
  var previous = select.value;
  var folders = setupExploreFolders();
  select.textContent = '';
  var first = document.createElement('option');
  first.value = '';
  first.textContent = folders.length ? 'Select a folder...' : 'No folders selected';
  select.appendChild(first);
  folders.forEach(function (path) {
    var option = document.createElement('option');
    option.value = path;
    option.textContent = setupFolderLabel(path);
    option.title = path;
    select.appendChild(option);
  });
  if (previous && folders.indexOf(previous) !== -1) select.value = previous;
  else if (folders.length === 1) select.value = folders[0];
  else select.value = '';
}

function syncSetupExploreFiltersFromInputs() {
  var value = function (id) { var el = byId(id); return el ? trimText(el.value) : ''; };
  SETUP_EXPLORE_QUERY = value('setupExploreSearch');
  SETUP_EXPLORE_SCOPE = value('setupExploreScope') === 'mine' ? 'mine' : 'all';
  SETUP_EXPLORE_VISIBILITY = value('setupExploreVisibility').toLowerCase() || 'all';
  SETUP_EXPLORE_CATEGORY = value('setupExploreCategory');
  SETUP_EXPLORE_SORT = value('setupExploreSort');
}

function putSetupExploreFiltersIntoInputs() {
  var put = function (id, v) { var el = byId(id); if (el) el.value = v; };
  put('setupExploreSearch', SETUP_EXPLORE_QUERY);
  put('setupExploreScope', SETUP_EXPLORE_SCOPE);
  put('setupExploreVisibility', SETUP_EXPLORE_VISIBILITY);
  put('setupExploreCategory', SETUP_EXPLORE_CATEGORY);
  put('setupExploreSort', SETUP_EXPLORE_SORT);
}

function loadSetupExploreGroups(options) {
  var opts = options || {};
  SETUP_EXPLORE_SEQ += 1;
  var seq = SETUP_EXPLORE_SEQ;
  if (!hasSignInToken()) {
    SETUP_EXPLORE_ROWS = [];
    SETUP_EXPLORE_TOTAL = 0;
    SETUP_EXPLORE_LOADING = false;
    renderSetupExploreList();
    return Promise.resolve();
  }
  if (opts.resetPage) SETUP_EXPLORE_PAGE = 1;
  var page = SETUP_EXPLORE_PAGE;
  var scope = SETUP_EXPLORE_SCOPE;
  var query = SETUP_EXPLORE_QUERY;
  SETUP_EXPLORE_LOADING = true;
  renderSetupExploreList();
  setSetupExploreStatus(query ? 'Searching groups for "' + query + '"...' : 'Loading groups...');
  var ownOnly = scope === 'mine';
  var user = setupExploreUser();
  return invoke('list_setup_groups', {
    own_only: ownOnly,
    ownOnly: ownOnly,
    query: query || null,
    page: page,
    page_size: SETUP_EXPLORE_PAGE_SIZE,
    pageSize: SETUP_EXPLORE_PAGE_SIZE,
    visibility: SETUP_EXPLORE_VISIBILITY === 'all' ? null : SETUP_EXPLORE_VISIBILITY,
    category: SETUP_EXPLORE_CATEGORY || null,
    sort: SETUP_EXPLORE_SORT || null
  }).then(function (answer) {
    if (seq !== SETUP_EXPLORE_SEQ) return undefined;
    var rows = normalizedSetupGroups(setupAnswerGroups(answer));
    SETUP_EXPLORE_TOTAL = Math.max(0, setupAnswerTotal(answer, rows.length));
    var pages = setupExplorePages();
    if (page > pages) {
      // The page asked for lies past the last one (the matching groups became fewer): show
      // the last page's groups rather than an empty page.
      SETUP_EXPLORE_PAGE = pages;
      return loadSetupExploreGroups();
    }
    SETUP_EXPLORE_ROWS = rows;
    SETUP_EXPLORE_ROWS_USER = user;
    if (!rows.length) setSetupExploreStatus('No groups match these filters.');
    else setSetupExploreStatus('Showing ' + rows.length + ' groups from ' + (scope === 'mine' ? 'your groups.' : 'all groups.'));
    SETUP_EXPLORE_LOADING = false;
    renderSetupExploreList();
    return undefined;
  }, function (err) {
    if (seq !== SETUP_EXPLORE_SEQ) return;
    var text = errorText(err);
    SETUP_EXPLORE_ROWS = [];
    SETUP_EXPLORE_TOTAL = 0;
    setSetupExploreStatus('Failed to load groups: ' + text);
    log('[setup-explore-groups] ' + text);
    SETUP_EXPLORE_LOADING = false;
    renderSetupExploreList();
  });
}

function queueSetupExploreSearch(resetPage) {
  if (SETUP_EXPLORE_SEARCH_TIMER) clearTimeout(SETUP_EXPLORE_SEARCH_TIMER);
  SETUP_EXPLORE_SEARCH_TIMER = setTimeout(function () {
    SETUP_EXPLORE_SEARCH_TIMER = null;
    Promise.resolve()
      .then(function () {
        syncSetupExploreFiltersFromInputs();
        return loadSetupExploreGroups({ resetPage: !!resetPage });
      })
      .catch(function (err) { log('[setup-explore-search] ' + errorText(err)); });
  }, SETUP_GROUP_DEBOUNCE_MS);
}

function setupExploreChips(group) {
  var chips = [];
  if (group.visibility) chips.push(group.visibility);
  if (group.category) chips.push(group.category);
  var members = setupGroupCount(group.user_count);
  var docs = setupGroupCount(group.document_count);
  if (members !== null) chips.push(members + ' members');
  if (docs !== null) chips.push(docs + ' docs');
  return chips;
}

function setupExploreStatusBoth(text) {
  setSetupExploreStatus(text);
  setSetupStatus(text);
}

function useSetupExploreGroup(group) {
  mergeSetupGroups([group]);
  setupExploreStatusBoth('Added "' + (group.name || group.group_id) + '" to the group picker.');
}

function assignSetupExploreGroup(group) {
  var select = byId('setupExploreAssignFolder');
  var folder = select ? select.value : '';
  if (!folder) {
    setSetupExploreStatus('Choose a folder to assign first.');
    return;
  }
  mergeSetupGroups([group]);
  assignFolderToGroup(folder, group);
  setupExploreStatusBoth('Assigned "' + setupFolderLabel(folder) + '" to "' + (group.name || group.group_id) + '".');
}

function setupExploreCard(group, canAssign) {
  var card = document.createElement('div');
  card.className = 'setup-explore-card';
  card.dataset.gid = String(group.group_id);
  var head = document.createElement('div');
  head.className = 'setup-explore-head';
  head.appendChild(setupTextElement('div', 'setup-explore-name', group.name || group.group_id));
  head.appendChild(setupTextElement('div', 'setup-explore-id muted', group.group_id));
  card.appendChild(head);
  var chips = setupExploreChips(group);
  if (chips.length) {
    var line = document.createElement('div');
    line.className = 'setup-explore-chips';
    chips.forEach(function (chip) { line.appendChild(setupTextElement('span', 'setup-explore-chip', chip)); });
    card.appendChild(line);
  }
  if (group.description) card.appendChild(setupTextElement('p', 'setup-explore-desc', group.description));
  var actions = document.createElement('div');
  actions.className = 'setup-explore-actions';
  var use = setupTextElement('button', 'btn btn-outline btn-sm', 'Use in picker');
  use.type = 'button';
  use.dataset.action = 'use';
  use.addEventListener('click', function () { useSetupExploreGroup(group); });
  var assign = setupTextElement('button', 'btn btn-primary btn-sm', 'Assign');
  assign.type = 'button';
  assign.dataset.action = 'assign';
  assign.disabled = !canAssign;
  assign.addEventListener('click', function () { assignSetupExploreGroup(group); });
  actions.appendChild(use);
  actions.appendChild(assign);
  card.appendChild(actions);
  return card;
}

function renderSetupExploreList() {
  var pages = setupExplorePages();
  var rows = SETUP_EXPLORE_ROWS;
  var pageText = 'Page ' + SETUP_EXPLORE_PAGE + ' of ' + pages + ' \u2022 ' + rows.length + ' shown';
  if (SETUP_EXPLORE_TOTAL !== 0) pageText += ' / ' + SETUP_EXPLORE_TOTAL + ' total';
  setText('setupExplorePageText', pageText);
  var prev = byId('setupExplorePrev');
  var next = byId('setupExploreNext');
  if (prev) prev.disabled = SETUP_EXPLORE_LOADING || SETUP_EXPLORE_PAGE <= 1;
  if (next) next.disabled = SETUP_EXPLORE_LOADING || SETUP_EXPLORE_PAGE >= pages;
  var list = byId('setupExploreList');
  if (!list) return;
  list.textContent = '';
  list.setAttribute('aria-busy', SETUP_EXPLORE_LOADING ? 'true' : 'false');
  if (SETUP_EXPLORE_LOADING) {
    list.appendChild(setupTextElement('div', 'empty-state', 'Loading groups...'));
    return;
  }
  if (!rows.length) {
    list.appendChild(setupTextElement('div', 'empty-state', 'No groups match these filters.'));
    return;
  }
  var select = byId('setupExploreAssignFolder');
  var canAssign = !!(select && select.value);
  rows.forEach(function (group) { list.appendChild(setupExploreCard(group, canAssign)); });
}

function setupExplorePage(step) {
  if (SETUP_EXPLORE_LOADING) return undefined;
  var target = SETUP_EXPLORE_PAGE + step;
  if (target < 1 || target > setupExplorePages()) return undefined;
  SETUP_EXPLORE_PAGE = target;
  syncSetupExploreFiltersFromInputs();
  return loadSetupExploreGroups();
}

function openSetupExploreGroups() {
  var modal = byId('setupExploreGroupsModal');
  renderSetupExploreAssignFolders();
  putSetupExploreFiltersIntoInputs();
  openModal(modal);
  if (!SETUP_EXPLORE_ROWS.length || SETUP_EXPLORE_ROWS_USER !== setupExploreUser()) {
    return loadSetupExploreGroups({ resetPage: true });
  }
  renderSetupExploreList();
  return Promise.resolve();
}

function closeSetupExploreGroups() {
  closeModal(byId('setupExploreGroupsModal'));
}

// ---- Wiring -----------------------------------------------------------------------------

// The group pane belongs to the setup dialog, which may draw it after start-up, so its
// controls are reached through the document.
function wireSetupGroupPane() {
  document.addEventListener('input', function (event) {
    if (event.target && event.target.id === 'setupGroupSearch') onSetupGroupSearchInput(event.target.value);
  });
  document.addEventListener('click', function (event) {
    var button = event.target && event.target.closest ? event.target.closest('button') : null;
    if (!button || button.disabled) return;
    if (button.id === 'setupCreateGroup') createSetupGroup();
    else if (button.id === 'setupRefreshGroups') loadSetupGroups({ ownOnly: true, pageSize: SETUP_OWN_GROUPS_PAGE_SIZE });
    else if (button.id === 'setupExploreGroups') openSetupExploreGroups();
  });
}

function wireSetupExploreDialog() {
  var modal = byId('setupExploreGroupsModal');
  if (!modal) return;
  var on = function (id, type, fn) { var el = byId(id); if (el) el.addEventListener(type, fn); };
  var queued = function () { queueSetupExploreSearch(true); };
  on('setupExploreSearch', 'input', queued);
  on('setupExploreCategory', 'input', queued);
  on('setupExploreScope', 'change', queued);
  on('setupExploreVisibility', 'change', queued);
  on('setupExploreSort', 'change', queued);
  on('setupExploreAssignFolder', 'change', function () { renderSetupExploreList(); });
  on('setupExploreRefresh', 'click', function () {
    if (SETUP_EXPLORE_SEARCH_TIMER) clearTimeout(SETUP_EXPLORE_SEARCH_TIMER);
    SETUP_EXPLORE_SEARCH_TIMER = null;
    syncSetupExploreFiltersFromInputs();
    loadSetupExploreGroups({ resetPage: true });
  });
  on('setupExplorePrev', 'click', function () { setupExplorePage(-1); });
  on('setupExploreNext', 'click', function () { setupExplorePage(1); });
  on('closeSetupExploreGroups', 'click', closeSetupExploreGroups);
  on('setupExploreCloseBottom', 'click', closeSetupExploreGroups);
  modal.addEventListener('click', function (event) { if (event.target === modal) closeSetupExploreGroups(); });
}

// A reset of all data forgets the kept page, the filters and a pending reload.
function resetSetupExploreState() {
  if (SETUP_EXPLORE_SEARCH_TIMER) clearTimeout(SETUP_EXPLORE_SEARCH_TIMER);
  if (SETUP_GROUP_SEARCH_TIMER) clearTimeout(SETUP_GROUP_SEARCH_TIMER);
  SETUP_EXPLORE_SEARCH_TIMER = null;
  SETUP_GROUP_SEARCH_TIMER = null;
  SETUP_GROUP_FILTER = '';
  SETUP_GROUP_SEARCH_SEQ += 1;
  SETUP_EXPLORE_SEQ += 1;
  SETUP_EXPLORE_QUERY = '';
  SETUP_EXPLORE_SCOPE = 'all';
  SETUP_EXPLORE_VISIBILITY = 'all';
  SETUP_EXPLORE_CATEGORY = '';
  SETUP_EXPLORE_SORT = '';
  SETUP_EXPLORE_PAGE = 1;
  SETUP_EXPLORE_TOTAL = 0;
  SETUP_EXPLORE_ROWS = [];
  SETUP_EXPLORE_ROWS_USER = '';
  SETUP_EXPLORE_LOADING = false;
  putSetupExploreFiltersIntoInputs();
  renderSetupExploreList();
  setSetupExploreStatus('');
}

onDataReset(resetSetupExploreState);

onStartWiring(function () {
  wireSetupGroupPane();
  wireSetupExploreDialog();
});
