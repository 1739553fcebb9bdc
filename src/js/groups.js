// Group header above the file list: the group of the folder or file in view with its web
// link and folder, the pending invitations (polled every 20 s) with "Accept", and the share
// dialog that invites e-mail addresses. The group-folder name rule
// (sanitizeGroupFolderBase, safeGroupFolderName) is file-ops.js's.

var GROUP_META_COLLAPSED_KEY = 'groupMetaCollapsed';
var GROUP_ID_SUFFIX = /^(.*?)\s*\[([A-Za-z0-9_-]+)\]$/;

function groupMapPairs() {
  return iterGroupPaths();
}

function groupIdForAbs(abs) {
  var hit = groupMapPairs().find(function (pair) { return normalizePath(pair[1]) === abs; });
  return hit ? hit[0] : null;
}

function groupInfoForPath(path) {
  if (!path) return null;
  var prefix;
  try { prefix = rootPrefix(activeRootText()); } catch (_) { return null; }
  var segments = normalizePath(path).split('/').filter(Boolean);
  var acc = '';
  for (var i = 0; i < segments.length; i += 1) {
    acc = acc ? acc + '/' + segments[i] : segments[i];
    var m = GROUP_ID_SUFFIX.exec(segments[i]);
    if (m) return { gid: m[2], name: m[1].trim() || m[2], rel: acc };
    var mapped = groupIdForAbs(prefix + acc);
    if (mapped) return { gid: mapped, name: segments[i], rel: acc };
  }
  var abs = prefix + normalizePath(path);
  var pairs = groupMapPairs();
  for (var j = 0; j < pairs.length; j += 1) {
    var p = normalizePath(pairs[j][1]);
    if (p && (abs === p || abs.indexOf(p + '/') === 0)) {
      var last = p.split('/').pop().replace(/\s*\[[A-Za-z0-9_-]+\]$/, '').trim();
      return { gid: pairs[j][0], name: last || pairs[j][0], rel: path };
    }
  }
  return null;
}

function isGroupMetaCollapsed() {
  try { return window.localStorage.getItem(GROUP_META_COLLAPSED_KEY) === '1'; } catch (_) { return false; }
}

function setGroupMetaCollapsed(on) {
  try { window.localStorage.setItem(GROUP_META_COLLAPSED_KEY, on ? '1' : '0'); } catch (_) { /* ignored */ }
  applyGroupMetaCollapsed(on);
}

function applyGroupMetaCollapsed(on) {
  var meta = byId('groupMeta');
  var body = byId('groupMetaBody');
  var btn = byId('groupMetaToggle');
  if (meta) meta.dataset.collapsed = on ? 'true' : 'false';
  if (body) body.hidden = !!on;
  if (btn) {
    btn.textContent = on ? 'Details' : 'Hide details';
    btn.title = on ? 'Show folder + invitations' : 'Hide folder + invitations';
    btn.setAttribute('aria-expanded', on ? 'false' : 'true');
  }
}

// The folder shown, else the selected row of the file list (the browser's `selected`), else
// the open file.
function groupMetaPathInView() {
  var folder = currentFolder || null;
  var row = selected ? selected.rel : null;
  return folder || row || currentRelPath || null;
}

function renderGroupMetaHeader() {
  var meta = byId('groupMeta');
  var link = byId('groupMetaLink');
  if (!meta || !link) return;
  var info = groupInfoForPath(groupMetaPathInView());
  var share = byId('groupMetaShare');
  var toggle = byId('groupMetaToggle');
  var path = byId('groupMetaPath');
  if (!info) {
    var allRoots = !!ALL_ROOTS_MODE;
    meta.dataset.mode = allRoots ? 'all_roots' : 'files';
    link.textContent = allRoots ? 'All Roots' : 'Files';
    link.classList.remove('group-meta-link');
    link.setAttribute('aria-disabled', 'true');
    link.removeAttribute('role');
    link.tabIndex = -1;
    link.dataset.gid = '';
    if (path) path.textContent = '';
    if (share) share.hidden = true;
    if (toggle) toggle.hidden = true;
    applyGroupMetaCollapsed(true);
    return;
  }
  meta.dataset.mode = 'group';
  link.textContent = stripGroupIdText(info.name || 'Group') || 'Group';
  link.classList.add('group-meta-link');
  link.removeAttribute('aria-disabled');
  link.setAttribute('role', 'link');
  link.tabIndex = 0;
  link.dataset.gid = info.gid;
  if (path) path.textContent = displayRelPath(info.rel);
  if (share) { share.hidden = false; share.dataset.gid = info.gid; }
  if (toggle) toggle.hidden = false;
  applyGroupMetaCollapsed(isGroupMetaCollapsed());
}

// ---- Invitations --------------------------------------------------------------------------

function inviteToken(group) {
  return firstText(group, ['token', 'invitation_token', 'invite_token']);
}

function refreshInvites() {
  return invoke('list_pending_group_invites', {}).then(function (answer) {
    var groups = answer && Array.isArray(answer.groups) ? answer.groups : [];
    var list = byId('invites-list');
    var badge = byId('groupMetaInviteBadge');
    var meta = byId('groupMeta');
    if (!list) return;
    if (!groups.length) {
      showInListBox(list, [makeEl('div', 'muted', 'No pending invitations.')]);
      writeHidden(badge, true);
      writeAttr(meta, 'data-has-invites', 'false');
      return;
    }
    if (badge) {
      writeText(badge, groups.length + ' invite' + (groups.length === 1 ? '' : 's'));
      writeHidden(badge, false);
    }
    writeAttr(meta, 'data-has-invites', 'true');
    // The 20 s poll mostly brings the same invitations: those rows stay as they are.
    drawListInSlices(list, groups, inviteRow, { signature: listSignature(groups) });
  }, function (err) {
    log('[invites] ' + errorText(err));
  });
}

function inviteRow(item) {
  var g = item && typeof item === 'object' ? item : {};
  var row = makeEl('div', 'entry invite-entry');
  var text = makeEl('div', 'invite-text');
  text.appendChild(makeEl('div', 'invite-name', firstText(g, ['name']) || firstText(g, ['group_id']) || 'Group'));
  text.appendChild(makeEl('div', 'muted small', g.visibility == null ? '' : String(g.visibility)));
  row.appendChild(text);
  var token = inviteToken(g);
  if (token) {
    var accept = makeEl('button', 'btn btn-primary btn-sm', 'Accept');
    accept.type = 'button';
    accept.addEventListener('click', function () { acceptInvite(token); });
    row.appendChild(accept);
  }
  return row;
}

function acceptInvite(token) {
  return invoke('accept_group_invite', { token: token }).then(function () {
    toast('Joined group', 'ok');
    refreshInvites();
    refreshBrowser('');
  }, function (err) {
    toast('Accept failed', 'error');
    log('[invite-accept] ' + errorText(err));
  });
}

// ---- Share dialog -------------------------------------------------------------------------

function openShareModal(gid) {
  var modal = byId('shareModal');
  if (!modal) return;
  modal.dataset.gid = gid || '';
  byId('shareStatus').textContent = '';
  byId('shareEmails').value = '';
  openModal(modal);
}

function closeShareModal() {
  var modal = byId('shareModal');
  closeModal(modal);
}

function parseInviteEmails(text) {
  return String(text || '').split(/[\s,]+/).map(function (p) { return p.trim(); }).filter(Boolean);
}

var INVITES_FAILED_PREFIX = 'Invitations failed for: ';

// The addresses a failed send names, among those sent; null when the failure names none
// (then nothing is known to have gone out and every address stays).
function failedInviteEmails(text, sent) {
  var t = String(text || '');
  if (t.indexOf(INVITES_FAILED_PREFIX) !== 0) return null;
  var named = t.slice(INVITES_FAILED_PREFIX.length).split(', ');
  var failed = sent.filter(function (address) { return named.indexOf(address) !== -1; });
  return failed.length ? failed : null;
}

function sendShareInvites() {
  var modal = byId('shareModal');
  var gid = modal ? modal.dataset.gid : '';
  if (!gid) { toast('No group selected', 'error'); return Promise.resolve(false); }
  var emails = parseInviteEmails(byId('shareEmails').value);
  if (!emails.length) { toast('Enter at least one email', 'error'); return Promise.resolve(false); }
  var status = byId('shareStatus');
  status.textContent = 'Sending...';
  return invoke('send_group_invites', { groupId: gid, group_id: gid, emails: emails }).then(function () {
    status.textContent = 'Invites sent.';
    toast('Invites sent', 'ok');
    closeShareModal();
    return true;
  }, function (err) {
    var text = errorText(err);
    status.textContent = 'Failed: ' + text;
    // The others were invited: only the failed addresses stay for Send again.
    var failed = failedInviteEmails(text, emails);
    if (failed) byId('shareEmails').value = failed.join('\n');
    toast('Invite failed', 'error');
    return false;
  });
}

onStartWiring(function () {
  applyGroupMetaCollapsed(isGroupMetaCollapsed());
  renderGroupMetaHeader();
});

onStartListeners(function () {
  var link = byId('groupMetaLink');
  if (link) {
    var open = function (ev) {
      var gid = link.dataset.gid;
      if (!gid) return;
      if (ev) ev.preventDefault();
      openWebLink('group', gid, 'open-group');
    };
    link.addEventListener('click', open);
    link.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') open(ev); });
  }
  var share = byId('groupMetaShare');
  if (share) share.addEventListener('click', function () { openShareModal(share.dataset.gid); });
  var toggle = byId('groupMetaToggle');
  if (toggle) toggle.addEventListener('click', function () { setGroupMetaCollapsed(!isGroupMetaCollapsed()); });
  var close = byId('closeShare');
  if (close) close.addEventListener('click', closeShareModal);
  var send = byId('sendInvites');
  if (send) send.addEventListener('click', sendShareInvites);
});
