// Operations on the file browser's list: New Folder (which also makes the folder a group
// folder), New Note (typed or from the clipboard), Add Files and drag and drop, Import
// Folder, Rename, Delete with its confirmations, Up, and the two context menus. After the
// operations that bring new documents into a group folder the page runs one sync pass.
// All disk work is the back end's; the page shows the back end's error texts.

// ---- File and folder names --------------------------------------------------------------

// sanitizeFileName, ensureUniqueName and encodeBase64 are the documents feature's
// (documents.js); the page's group-folder name rule is below.

// The base of a group folder's name as the page makes it: trimmed, "Group" when empty, then
// every run of characters other than ASCII letters and digits, "_", "-", white space, "["
// and "]" becomes one "_", trimmed again, "Group" when nothing is left.
function sanitizeGroupFolderBase(name) {
  var text = String(name === undefined || name === null ? '' : name).trim();
  if (!text) return 'Group';
  text = text.replace(/[^A-Za-z0-9_\-\s\[\]]+/g, '_').trim();
  return text || 'Group';
}

// The name the import makes its group folder from. The back end names the folder of a new
// group by its own rule, which keeps the base above as it is except for white space other
// than the blank (each such character becomes "_" there); the import names the destination
// itself, so that white space (a tab or no-break space in the picked folder's name) is made a
// blank first and both sides come to the same folder.
function importGroupFolderBase(name) {
  return sanitizeGroupFolderBase(String(name).replace(/[^\S ]/g, ' '));
}

function safeGroupFolderName(name, gid) {
  return sanitizeGroupFolderBase(name) + ' [' + gid + ']';
}

function defaultNoteTitle() {
  return 'Note ' + new Date(Date.now()).toISOString().slice(0, 16).replace('T', ' ').replace(':', '-');
}

function joinRel(folder, name) {
  return folder ? folder + '/' + name : name;
}

function basenameFromPath(p) {
  var text = String(p || '').replace(/[\/\\]+$/, '');
  var parts = text.split(/[\/\\]/);
  return parts[parts.length - 1] || '';
}

// ---- After-change sync ------------------------------------------------------------------

function filesApiBase() {
  return apiBase();
}

// One sync pass after new documents arrived, behind the non-interactive pre-sync check. A
// failure is logged under the tag.
function syncAfterChange(tag) {
  return Promise.resolve(confirmSyncStart({ interactive: false }))
    .then(function (answer) {
      if (answer === false || answer === 'cancelled') return false;
      var roots = getRootPaths();
      return invoke('sync_once', {
        apiBase: filesApiBase(), api_base: filesApiBase(),
        rootPath: activeRootPath(), root_path: activeRootPath(),
        rootPaths: roots, root_paths: roots,
        generateFeedback: true, generate_feedback: true
      }).then(function () { return true; });
    })
    .catch(function (err) {
      logFailure('[' + tag + ']', err);
      return false;
    });
}

// Every operation that changes the disk makes the look-ahead's answers stale.
function afterFileChange() {
  clearFolderContentCache();
}

// ---- Dialogs ----------------------------------------------------------------------------

function setStatusText(id, text) {
  var el = byId(id);
  if (el) el.textContent = text;
}

function openNewFolderModal(parent) {
  var modal = byId('newFolderModal');
  if (!modal) return;
  modal.dataset.parent = parent || '';
  var field = byId('newFolderName');
  if (field) field.value = '';
  setStatusText('newFolderStatus', '');
  openModal(modal);
  if (field) field.focus();
}

function createNewFolderFromModal() {
  var modal = byId('newFolderModal');
  var parent = modal ? modal.dataset.parent || '' : '';
  var field = byId('newFolderName');
  var name = field ? field.value.trim() : '';
  if (!name) {
    setStatusText('newFolderStatus', 'Enter a name');
    return Promise.resolve(false);
  }
  setStatusText('newFolderStatus', 'Creating...');
  log("[new-folder modal] parent='" + parent + "' name='" + name + "'");
  return invoke('create_folder', { name: name, parent: parent })
    .then(function () {
      afterFileChange();
      return invoke('create_group_for_folder', { name: name, parent: parent });
    })
    .then(function (gid) {
      log('[new-folder modal] created group ' + gid);
      afterFileChange();
      return refreshBrowser(parent);
    })
    .then(function () {
      toast('Folder created', 'ok');
      closeModal(modal);
      return true;
    }, function (err) {
      var text = errorText(err);
      setStatusText('newFolderStatus', 'Failed: ' + text);
      toast('Create folder failed: ' + text, 'error');
      log('[new-folder modal] ' + text);
      return false;
    });
}

function openNewNoteModal(parent, opts) {
  var modal = byId('newNoteModal');
  if (!modal) return;
  var o = opts || {};
  modal.dataset.parent = parent || '';
  var title = byId('newNoteTitle');
  var content = byId('newNoteContent');
  if (title) title.value = o.title || '';
  if (content) content.value = o.content || '';
  setStatusText('newNoteStatus', '');
  openModal(modal);
  if (title) title.focus();
}

function readClipboardText() {
  var clip = navigator.clipboard;
  if (!clip || typeof clip.readText !== 'function') return Promise.resolve('');
  return Promise.resolve()
    .then(function () { return clip.readText(); })
    .then(function (text) { return text === undefined || text === null ? '' : String(text); },
      function (err) {
        log('[clipboard] read failed: ' + errorText(err));
        return '';
      });
}

function openNoteFromClipboard() {
  var parent = currentFolder;
  return readClipboardText().then(function (text) { openNewNoteModal(parent, { content: text }); });
}

function createNewNoteFromModal() {
  var modal = byId('newNoteModal');
  var parent = modal ? modal.dataset.parent || '' : '';
  if (!isInGroupFolder()) {
    setStatusText('newNoteStatus', 'Open a group folder first.');
    toast('Open a group folder first.', 'error');
    return Promise.resolve(false);
  }
  setStatusText('newNoteStatus', 'Creating...');
  var titleEl = byId('newNoteTitle');
  var contentEl = byId('newNoteContent');
  var title = titleEl ? titleEl.value.trim() : '';
  var content = contentEl ? contentEl.value : '';
  var name = sanitizeFileName(title || defaultNoteTitle());
  if (!/\.md$/i.test(name)) name += '.md';
  return ensureUniqueName(parent, name)
    .then(function (finalName) {
      if (!finalName) throw new Error('no free file name left for ' + name);
      var rel = joinRel(parent, finalName);
      var data = encodeBase64(content);
      return invoke('write_file', { rel_path: rel, relPath: rel, data_base64: data, dataBase64: data });
    })
    .then(function () {
      afterFileChange();
      toast('Note created', 'ok');
      closeModal(modal);
      return refreshBrowser(parent).then(function () { return syncAfterChange('sync-after-note'); })
        .then(function () { return true; });
    }, function (err) {
      var text = errorText(err);
      setStatusText('newNoteStatus', 'Failed: ' + text);
      toast('Create note failed', 'error');
      log('[new-note] ' + text);
      return false;
    });
}

// ---- Adding files -----------------------------------------------------------------------

function fileToBase64(file) {
  return new Promise(function (resolve, reject) {
    var reader = new FileReader();
    reader.onload = function () {
      var text = String(reader.result || '');
      var comma = text.indexOf(',');
      resolve(comma === -1 ? '' : text.slice(comma + 1));
    };
    reader.onerror = function () {
      reject(reader.error && reader.error.message ? reader.error.message : 'read failed');
    };
    reader.readAsDataURL(file);
  });
}

// Writes the desktop files one after the other into the folder; a file that fails is
// logged under the tag and reported, and the others still go.
function writeDesktopFiles(files, folder, tag) {
  var list = Array.prototype.slice.call(files || []);
  var i = 0;
  var next = function () {
    if (i >= list.length) return Promise.resolve();
    var file = list[i++];
    var rel = joinRel(folder, file.name);
    return fileToBase64(file)
      .then(function (data) {
        return invoke('write_file', { rel_path: rel, relPath: rel, data_base64: data, dataBase64: data });
      })
      .catch(function (err) {
        log('[' + tag + '] ' + errorText(err));
        toast('Failed to add ' + file.name, 'error');
      })
      .then(next);
  };
  return next().then(afterFileChange);
}

function onAddFilesButton() {
  if (!isInGroupFolder()) {
    toast('Open a group folder first', 'error');
    return;
  }
  var picker = byId('filePicker');
  if (!picker) return;
  picker.value = '';
  picker.click();
}

function onFilesPicked() {
  var picker = byId('filePicker');
  var files = picker && picker.files ? picker.files : [];
  var folder = currentFolder;
  return writeDesktopFiles(files, folder, 'write')
    .then(function () { return refreshBrowser(folder); })
    .then(function () { return syncAfterChange('sync-after-add'); });
}

function dropFiles(event) {
  return event && event.dataTransfer && event.dataTransfer.files ? event.dataTransfer.files : [];
}

function dropRel(event) {
  if (!event || !event.dataTransfer || typeof event.dataTransfer.getData !== 'function') return '';
  try {
    return event.dataTransfer.getData('text/rel') || '';
  } catch (_) {
    return '';
  }
}

function onFolderRowDrop(event, folder, name) {
  event.preventDefault();
  event.stopPropagation();
  var target = joinRel(folder, name);
  var src = dropRel(event);
  if (src) {
    return invoke('move_entry', { rel_src: src, relSrc: src, rel_dst_dir: target, relDstDir: target })
      .then(function () {
        afterFileChange();
        return refreshBrowser(folder);
      }, function (err) {
        log('[move] ' + errorText(err));
        toast('Move failed', 'error');
      });
  }
  return writeDesktopFiles(dropFiles(event), target, 'drop-folder')
    .then(function () { return refreshBrowser(folder); })
    .then(function () { return syncAfterChange('sync-after-drop-folder'); });
}

// A drop on the list outside a folder row: only inside a group folder (All Roots is none).
function onBrowserDrop(event) {
  event.preventDefault();
  if (ALL_ROOTS_MODE || !isInGroupFolder()) {
    toast('Open a group folder first', 'error');
    return Promise.resolve();
  }
  var folder = currentFolder;
  return writeDesktopFiles(dropFiles(event), folder, 'drop')
    .then(function () { return refreshBrowser(folder); })
    .then(function () { return syncAfterChange('sync-after-drop'); });
}

// The browser's rows: drag sources, drop targets and the row menu, from one listener per
// event on the browser that reads the row's data attributes (browserRowOf).
function onBrowserRowDragStart(event) {
  var row = browserRowOf(event);
  if (!row || row.dataset.isDir === '1') return;
  if (event.dataTransfer) event.dataTransfer.setData('text/rel', row.dataset.rel);
}

function onBrowserRowDrop(event) {
  var row = browserRowOf(event);
  if (row && row.dataset.isDir === '1') return onFolderRowDrop(event, row.dataset.folder, row.dataset.name);
  return onBrowserDrop(event);
}

function onBrowserRowContextMenu(event) {
  var row = browserRowOf(event);
  if (!row) return onBrowserContextMenu(event);
  var rel = row.dataset.rel;
  var isDir = row.dataset.isDir === '1';
  var folder = row.dataset.folder;
  event.preventDefault();
  event.stopPropagation();
  showContextMenu(event.clientX, event.clientY, [
    { label: 'Open in Web App', run: function () { openWebForEntry(rel, isDir); } },
    { label: 'Rename', run: function () { renameEntry(rel, isDir, folder); } },
    { label: 'Delete', run: function () { deleteEntry(rel, isDir, 'delete-ctx', true); } }
  ]);
}

// ---- Import -----------------------------------------------------------------------------

function importFolderIntoRoot() {
  if (!CFG || !CFG.auth_token) {
    toast('Sign in to import folders.', 'error');
    return Promise.resolve(false);
  }
  return dialogOpen({ directory: true, multiple: false }).then(function (picked) {
    var source = Array.isArray(picked) ? picked[0] : picked;
    if (!source) return false;
    source = String(source);
    var answer = window.prompt('Name for imported folder:', basenameFromPath(source) || 'Imported Folder');
    return Promise.resolve(answer).then(function (name) {
      if (name === null || name === undefined || String(name) === '') return false;
      var base = importGroupFolderBase(name);
      return invoke('create_folder', { name: base, parent: '' })
        .then(function () { return invoke('create_group_for_folder', { name: base, parent: '' }); })
        .then(function (gid) {
          var dest = safeGroupFolderName(base, gid);
          return invoke('import_folder', { source_path: source, sourcePath: source, dest_folder: dest, destFolder: dest });
        })
        .then(function (res) {
          afterFileChange();
          toast('Imported ' + ((res && res.copied) || 0) + ' files', 'ok');
          return refreshBrowser('').then(function () { return syncAfterChange('sync-after-import'); })
            .then(function () { return true; });
        }, function (err) {
          afterFileChange();
          toast('Import failed', 'error');
          log('[import-folder] ' + errorText(err));
          return false;
        });
    });
  }, function (err) {
    log('[import-folder] ' + errorText(err));
    return false;
  });
}

// ---- Rename and delete ------------------------------------------------------------------

function lastSegment(rel) {
  var parts = String(rel || '').split('/');
  return parts[parts.length - 1];
}

function renameEntry(rel, isDir, redrawFolder) {
  var gid = isDir ? groupIdForRel(rel) : null;
  var own = lastSegment(rel);
  var proposed = gid ? stripGroupId(own) : own;
  return Promise.resolve(window.prompt('New name', proposed)).then(function (answer) {
    if (answer === null || answer === undefined || String(answer) === '') return false;
    var newName = String(answer);
    if (gid) {
      var trimmed = newName.trim();
      var idTail = '[' + gid + ']';
      newName = trimmed.slice(-idTail.length) === idTail ? trimmed : safeGroupFolderName(trimmed, gid);
    }
    return invoke('rename_entry', { rel_path: rel, relPath: rel, new_name: newName, newName: newName })
      .then(function () {
        afterFileChange();
        return refreshBrowser(redrawFolder);
      }, function (err) {
        toast('Rename failed', 'error');
        log('[rename] ' + errorText(err));
        return false;
      });
  });
}

function skipGroupDeleteFlag() {
  return readFilesFlag('skipGroupDeleteConfirm');
}

function uiConfirm(message) {
  return new Promise(function (resolve) {
    var overlay = document.createElement('div');
    overlay.className = 'confirm-overlay';
    var box = document.createElement('div');
    box.className = 'confirm-box';
    box.setAttribute('role', 'alertdialog');
    box.appendChild(textEl('p', 'confirm-text', message));
    var actions = document.createElement('div');
    actions.className = 'confirm-actions';
    var answer = function (value) {
      if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
      resolve(value);
    };
    var no = document.createElement('button');
    no.type = 'button';
    no.className = 'btn btn-outline';
    no.textContent = 'No';
    no.addEventListener('click', function (event) { event.stopPropagation(); answer(false); });
    var yes = document.createElement('button');
    yes.type = 'button';
    yes.className = 'btn btn-primary';
    yes.textContent = 'Yes';
    yes.addEventListener('click', function (event) { event.stopPropagation(); answer(true); });
    actions.appendChild(no);
    actions.appendChild(yes);
    box.appendChild(actions);
    overlay.appendChild(box);
    overlay.addEventListener('click', function (event) {
      if (event.target === overlay) answer(false);
    });
    document.body.appendChild(overlay);
    yes.focus();
  });
}

function maybeConfirmGroupDelete(name) {
  if (skipGroupDeleteFlag()) {
    log('[delete-confirm] skipped (user preference)');
    return Promise.resolve(true);
  }
  log("[delete-confirm] prompt for group='" + name + "'");
  return uiConfirm('Deleting a group will delete its documents. Delete "' + name + '"?').then(function (answer) {
    log('[delete-confirm] result=' + answer);
    return answer;
  });
}

// The native confirmation answers asynchronously (a promise); a plain boolean is taken too.
function nativeConfirm(message) {
  return Promise.resolve(window.confirm(message)).then(function (answer) { return answer === true; });
}

function deleteEntry(rel, isDir, tag, stateFirst) {
  log('[' + tag + "] rel='" + rel + "' isDir=" + isDir + ' groupFolder=' + (isDir && isGroupFolder(rel)));
  var ready = stateFirst ? reloadState() : Promise.resolve();
  return ready.then(function () {
    var group = isDir && isGroupFolder(rel);
    var name = group ? stripGroupId(lastSegment(rel)) : lastSegment(rel);
    var ask;
    if (group) {
      ask = (stateFirst ? Promise.resolve() : reloadState())
        .then(function () { return maybeConfirmGroupDelete(name); })
        .then(function (answer) {
          log('[' + tag + '] confirm result=' + answer);
          return answer;
        });
    } else {
      ask = nativeConfirm('Delete ' + name + '?').then(function (answer) {
        log('[' + tag + '] non-group confirm result=' + answer);
        return answer;
      });
    }
    return ask.then(function (yes) {
      if (!yes) return false;
      return invoke('delete_entry', { rel_path: rel, relPath: rel }).then(function () {
        afterFileChange();
        toast('Deleted', 'ok');
        if (selected.rel === rel) selected = { row: null, rel: null, isDir: false };
        return refreshBrowser(isDir ? '' : currentFolder).then(reloadState).then(function () { return true; });
      }, function (err) {
        toast('Delete failed', 'error');
        log('[delete] ' + errorText(err));
        return false;
      });
    });
  });
}

function onRenameButton() {
  if (!selected.rel) {
    toast('Select an item first', 'error');
    return Promise.resolve(false);
  }
  return renameEntry(selected.rel, selected.isDir, currentFolder);
}

function onDeleteButton() {
  if (!selected.rel) {
    toast('Select an item first', 'error');
    return Promise.resolve(false);
  }
  return deleteEntry(selected.rel, selected.isDir, 'delete-btn', false);
}

function goUp() {
  if (!currentFolder) return Promise.resolve(false);
  var parts = currentFolder.split('/');
  parts.pop();
  var parent = parts.join('/');
  if (!parent) return enterAllRoots(false);
  return refreshBrowser(parent);
}

// ---- Context menus ----------------------------------------------------------------------

var CTX_RETURN_FOCUS = null;

function hideContextMenu() {
  var ctx = byId('ctx');
  if (!ctx) return;
  var hadFocus = ctx.contains(document.activeElement);
  ctx.hidden = true;
  ctx.textContent = '';
  var back = CTX_RETURN_FOCUS;
  CTX_RETURN_FOCUS = null;
  // A menu opened by keyboard gives the focus back to where it was opened.
  if (hadFocus && back && document.contains(back)) back.focus();
}

// Moves the focus to the open menu's first entry; it returns to `back` when the menu closes.
function focusContextMenu(back) {
  var ctx = byId('ctx');
  var first = ctx && !ctx.hidden ? ctx.querySelector('.ctx-item') : null;
  if (!first) return;
  CTX_RETURN_FOCUS = back || null;
  first.focus();
}

// The menu's keys: the arrows (Home, End) move between its entries, Escape and Tab close it.
function onContextMenuKey(event) {
  var ctx = event.currentTarget;
  var items = Array.prototype.slice.call(ctx.querySelectorAll('.ctx-item'));
  var at = items.indexOf(document.activeElement);
  var key = event.key && event.key !== 'Unidentified' ? event.key : event.code;
  if (key === 'Escape' || key === 'Tab') {
    event.preventDefault();
    event.stopPropagation();
    hideContextMenu();
    return;
  }
  var next = key === 'ArrowDown' ? at + 1 : key === 'ArrowUp' ? at - 1 : key === 'Home' ? 0 : key === 'End' ? items.length - 1 : null;
  if (next === null || !items.length) return;
  event.preventDefault();
  items[(next + items.length) % items.length].focus();
}

function showContextMenu(x, y, items) {
  var ctx = byId('ctx');
  if (!ctx) return;
  ctx.textContent = '';
  var box = document.createElement('div');
  box.className = 'ctx-box';
  items.forEach(function (item) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-link ctx-item';
    b.setAttribute('role', 'menuitem');
    b.textContent = item.label;
    b.addEventListener('click', function (event) {
      event.stopPropagation();
      hideContextMenu();
      item.run();
    });
    box.appendChild(b);
  });
  ctx.appendChild(box);
  ctx.style.left = x + 'px';
  ctx.style.top = y + 'px';
  ctx.hidden = false;
  keepContextMenuInWindow(ctx, x, y);
}

// A menu opened near the window's right or bottom edge would reach past it and its last
// items could not be chosen: it is moved back just far enough to fit (a menu larger than
// the window keeps its top left corner in view).
function keepContextMenuInWindow(ctx, x, y) {
  var rect = ctx.getBoundingClientRect();
  // The window's inner size less its scroll bars.
  var width = document.documentElement.clientWidth || window.innerWidth || 0;
  var height = document.documentElement.clientHeight || window.innerHeight || 0;
  if (x + rect.width > width) ctx.style.left = Math.max(0, width - rect.width) + 'px';
  if (y + rect.height > height) ctx.style.top = Math.max(0, height - rect.height) + 'px';
}

function onBrowserContextMenu(event) {
  if (ALL_ROOTS_MODE) return;
  if (event.target && event.target.closest && event.target.closest('.entry')) return;
  event.preventDefault();
  showContextMenu(event.clientX, event.clientY, [
    { label: 'New Folder', run: function () { openNewFolderModal(currentFolder); } },
    { label: 'New Note', run: function () { openNewNoteModal(currentFolder); } },
    { label: 'New Note from Clipboard', run: openNoteFromClipboard },
    { label: 'Import Folder…', run: importFolderIntoRoot },
    { label: 'Add Files…', run: function () { var p = byId('filePicker'); if (p) p.click(); } }
  ]);
}

function wireFileOps() {
  var on = function (id, type, fn) {
    var el = byId(id);
    if (el) el.addEventListener(type, fn);
  };
  on('newFolder', 'click', function () { openNewFolderModal(currentFolder); });
  on('newNote', 'click', function () { openNewNoteModal(currentFolder); });
  on('importClipboard', 'click', openNoteFromClipboard);
  on('addFiles', 'click', onAddFilesButton);
  on('filePicker', 'change', onFilesPicked);
  on('importFolder', 'click', importFolderIntoRoot);
  on('up', 'click', goUp);
  on('renameSelected', 'click', onRenameButton);
  on('deleteSelected', 'click', onDeleteButton);
  on('closeNewFolder', 'click', function () { closeModal(byId('newFolderModal')); });
  on('createNewFolder', 'click', createNewFolderFromModal);
  on('newFolderName', 'keydown', function (event) {
    if (event.key === 'Enter') {
      event.preventDefault();
      createNewFolderFromModal();
    }
  });
  on('closeNewNote', 'click', function () { closeModal(byId('newNoteModal')); });
  on('createNewNote', 'click', createNewNoteFromModal);
  on('pasteNoteClipboard', 'click', function () {
    readClipboardText().then(function (text) {
      var content = byId('newNoteContent');
      if (content) content.value = text;
    });
  });
  var list = byId('browser');
  if (list) {
    list.addEventListener('dragover', function (event) { event.preventDefault(); });
    list.addEventListener('dragstart', onBrowserRowDragStart);
    list.addEventListener('drop', onBrowserRowDrop);
    list.addEventListener('contextmenu', onBrowserRowContextMenu);
  }
  // Any press in the window hides the menu (a press of any button, before anything else
  // sees it), except one on the menu itself, whose items hide it when chosen; so does a
  // click made with the keyboard, and the window losing focus.
  var pressHides = function (event) {
    var ctx = byId('ctx');
    if (ctx && !ctx.hidden && !(event.target instanceof Node && ctx.contains(event.target))) hideContextMenu();
  };
  document.addEventListener('pointerdown', pressHides, true);
  document.addEventListener('mousedown', pressHides, true);
  document.addEventListener('click', hideContextMenu);
  window.addEventListener('blur', hideContextMenu);
  on('ctx', 'keydown', onContextMenuKey);
}

onStartWiring(wireFileOps);
