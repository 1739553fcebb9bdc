'use strict';
// Stand-in for the setup dialog (setup.js) while it is not built: its state, the record
// rule for setup groups, the folder assignment and the group pane's controls, as far as
// the setup groups need them. Drop it once the dialog lands.
const SETUP_STANDIN = String.raw`
var SETUP_MODE = 'track_roots';
var SETUP_SOURCES = [];
var SETUP_FOLDER_ASSIGNMENTS = {};
var SETUP_GROUPS = [];
var SETUP_FRESH_ROOT = '';
var __folderListDraws = 0;
function setupRootMode() { return SETUP_MODE === 'fresh_velmora' ? 'fresh_velmora' : 'track_roots'; }
function setSetupStatus(text) { setText('setupStatus', text); }
function normalizeSetupSources(list) {
  var out = [];
  (Array.isArray(list) ? list : []).forEach(function (p) {
    var n = normalizeRootPath(p);
    if (n && out.indexOf(n) === -1) out.push(n);
  });
  return out;
}
function normalizeSetupGroups(list) {
  var seen = {};
  var out = [];
  (Array.isArray(list) ? list : []).forEach(function (g) {
    if (!g || typeof g !== 'object') return;
    var id = String(g.group_id || g.groupId || '').trim();
    if (!id || seen[id]) return;
    seen[id] = true;
    var num = function (v) { var n = Number(v); return v === null || v === undefined || v === '' || !isFinite(n) ? null : n; };
    out.push({
      group_id: id,
      name: String(g.name || g.group_name || g.groupName || id).trim() || id,
      visibility: String(g.visibility || '').trim().toLowerCase(),
      category: String(g.category || '').trim(),
      description: String(g.description || '').trim(),
      datetime_created: String(g.datetime_created || g.datetimeCreated || '').trim(),
      user_count: num(g.user_count !== undefined ? g.user_count : g.userCount),
      document_count: num(g.document_count !== undefined ? g.document_count : g.documentCount)
    });
  });
  return out.sort(function (a, b) { return a.name.localeCompare(b.name); });
}
function renderSetupFolderList() { __folderListDraws += 1; renderSetupExploreAssignFolders(); }
function refreshSetupImpactPreview() {}
function assignFolderToGroup(path, group) {
  var key = normalizeRootPath(path);
  if (!key) return;
  if (!group || !group.group_id) delete SETUP_FOLDER_ASSIGNMENTS[key];
  else SETUP_FOLDER_ASSIGNMENTS[key] = { group_id: group.group_id, name: group.name || group.group_id };
  renderSetupFolderList();
}
(function () {
  var body = document.querySelector('#setupModal .modal-body');
  body.innerHTML = '<input id="setupGroupSearch" type="search" placeholder="Search your or public groups...">' +
    '<button id="setupCreateGroup" type="button">Create</button>' +
    '<button id="setupRefreshGroups" type="button">Refresh</button>' +
    '<button id="setupExploreGroups" type="button">Explore Groups</button>' +
    '<div id="setupGroupList"></div><p id="setupStatus"></p>';
})();
`;

module.exports = { SETUP_STANDIN };
