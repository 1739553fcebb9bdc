// Document pane: opening a local file or a service document, its preview (text, the page's
// Markdown subset, image, PDF or a placeholder), the header with author and groups, the
// publish switch, "Save local copy", the links into the web app and the path/id lookups.
// Every opening carries a sequence number; an answer that arrives for an earlier opening
// is dropped, so the panes and the publish switch always belong to the document shown.

var currentRelPath = null;
var currentDocId = null;
var DOC_OPEN_SEQ = 0;
var PDF_OBJECT_URL = null;

function makeEl(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

function firstText(obj, keys) {
  if (!obj || typeof obj !== 'object') return '';
  for (var i = 0; i < keys.length; i += 1) {
    var v = obj[keys[i]];
    if (v != null && v !== '') return String(v);
  }
  return '';
}

// The API base of the sync and activity commands and the web app's address: the
// configured values, else the deployment's defaults (account.js), one trailing "/" removed.
function apiBase() {
  return accountApiBase();
}

function webBase() {
  return webAppBase() || withoutTrailingSlash(DEFAULT_WEB_BASE);
}

// A web-app link; the id is one path segment, so it is percent-encoded.
function webLink(kind, id) {
  return webBase() + '/' + kind + '/' + encodeURIComponent(String(id));
}

function openWebLink(kind, id, tag) {
  return invoke('open_url', { url: webLink(kind, id) }).catch(function (err) {
    if (tag) log('[' + tag + '] ' + errorText(err));
  });
}

function activeRootText() {
  return String((CFG && (CFG.root || CFG.root_path)) || '');
}

function normalizePath(path) {
  return String(path || '').replace(/\\/g, '/').replace(/\/+/g, '/').replace(/\/$/, '');
}

// What an absolute path under a root starts with: the root without its trailing "/" and
// then "/", so the root "/" gives "/" ("/Mapped" under it); no root gives nothing, and a
// relative path is then used alone.
function rootPrefix(root) {
  var text = String(root === undefined || root === null ? '' : root);
  return text ? normalizePath(text) + '/' : '';
}

function relPathFromAbs(abs) {
  var prefix = rootPrefix(activeRootText());
  if (!abs || !prefix) return null;
  var a = String(abs).replace(/\\/g, '/');
  return a.indexOf(prefix) === 0 ? a.slice(prefix.length) : null;
}

function absPathFor(rel, root) {
  return rootPrefix(root !== undefined && root !== null ? root : activeRootText()) + normalizePath(rel);
}

function trackedDocId(entry) {
  if (!entry || typeof entry !== 'object') return null;
  return firstText(entry, ['document_id', 'documentId']) || null;
}

function stateFiles() {
  return STATE && STATE.files && typeof STATE.files === 'object' ? STATE.files : {};
}

function getDocIdForRel(rel, root) {
  if (!rel) return null;
  return trackedDocId(stateFiles()[absPathFor(rel, root)]);
}

function findRelPathByDocId(docId) {
  if (!docId || !activeRootText()) return null;
  var files = stateFiles();
  var keys = Object.keys(files);
  for (var i = 0; i < keys.length; i += 1) {
    if (trackedDocId(files[keys[i]]) === String(docId)) return relPathFromAbs(keys[i]);
  }
  return null;
}

function groupPathsOf(value) {
  if (typeof value === 'string') return [value];
  if (Array.isArray(value)) return value.filter(function (p) { return typeof p === 'string'; });
  return [];
}

function stripGroupIdText(name) {
  return stripGroupId(name);
}

// Whether a relative path lies in a group folder: a folder named "... [id]" on its way, or
// a folder of the group path map that contains it.
function docPathInGroup(rel) {
  var parts = normalizePath(rel).split('/');
  for (var i = 0; i < parts.length - 1; i += 1) {
    if (/\[[A-Za-z0-9_-]+\]$/.test(parts[i])) return true;
  }
  var abs = absPathFor(rel);
  // The file browser's map check takes the absolute path.
  return isPathInGroup(abs);
}

function refreshStateQuietly() {
  return invoke('get_state', {}).then(function (answer) { replaceState(answer); }, function () {});
}

// ---- File names ---------------------------------------------------------------------------

function sanitizeFileName(name) {
  var out = String(name == null ? '' : name).trim()
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_')
    .replace(/\s+/g, ' ')
    .trim();
  if (out.length > 120) out = out.slice(0, 120).trim();
  return out;
}

// The text's UTF-8 bytes in standard base64; a lone surrogate counts as U+FFFD, as an
// encoder would write it.
function encodeBase64(text) {
  var safe = String(text == null ? '' : text)
    .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/g, function (m, before) {
      return (before || '') + '\uFFFD';
    });
  var bin = encodeURIComponent(safe).replace(/%([0-9A-F]{2})/g, function (_, hex) {
    return String.fromCharCode(parseInt(hex, 16));
  });
  return btoa(bin);
}

function inferDocExtension(meta) {
  var type = firstText(meta, ['doc_type', 'docType']).trim().toLowerCase();
  if (!type) return 'txt';
  if (type === 'md' || type === 'markdown') return 'md';
  if (type === 'txt' || type === 'text' || type === 'plain') return 'txt';
  if (/^[a-z0-9]{1,5}$/.test(type)) return type;
  return 'txt';
}

// The first free name in the folder: the name itself, else "{base} ({n}){ext}" for n from
// 2 to 999. Null when every one is taken, so that no existing file is overwritten.
function ensureUniqueName(folder, fileName) {
  var dot = fileName.lastIndexOf('.');
  var base = dot > 0 ? fileName.slice(0, dot) : fileName;
  var ext = dot > 0 ? fileName.slice(dot) : '';
  return invoke('list_dir', { path: folder }).then(function (answer) {
    var items = answer && Array.isArray(answer.items) ? answer.items : [];
    var taken = new Set(items.map(function (it) { return String((it && it.name) || '').toLowerCase(); }));
    if (!taken.has(fileName.toLowerCase())) return fileName;
    for (var n = 2; n <= 999; n += 1) {
      var candidate = base + ' (' + n + ')' + ext;
      if (!taken.has(candidate.toLowerCase())) return candidate;
    }
    return null;
  }, function (err) {
    log('[save-local] list_dir failed: ' + errorText(err));
    return fileName;
  });
}

// ---- Markdown subset ----------------------------------------------------------------------
// The text is parsed into blocks of inline runs; the runs keep plain text, and the preview
// sets it as text only.

var MD_SPAN_PATTERNS = { '`': /`([^`]+)`/g, '**': /\*\*([^*]+)\*\*/g, '*': /\*([^*]+)\*/g };

// Splits text at spans between the delimiter (a span does not contain it); the spans become
// runs of the tag, the rest goes through `inner`.
function splitSpans(text, delim, tag, inner) {
  if (text.indexOf(delim) < 0) return inner(text);
  var re = MD_SPAN_PATTERNS[delim];
  re.lastIndex = 0;
  var out = [];
  var last = 0;
  var m;
  var push = function (list) { for (var i = 0; i < list.length; i += 1) out.push(list[i]); };
  while ((m = re.exec(text))) {
    if (m.index > last) push(inner(text.slice(last, m.index)));
    var lastIndex = re.lastIndex;
    out.push({ tag: tag, children: tag === 'code' ? [{ text: m[1] }] : inner(m[1]) });
    re.lastIndex = lastIndex;
    last = m.index + m[0].length;
  }
  if (last < text.length) push(inner(text.slice(last)));
  return out;
}

function escapeRegExpText(text) { return String(text).replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&'); }

function parseInline(text) {
  var plain = function (t) { return t ? [{ text: t }] : []; };
  var em = function (t) { return splitSpans(t, '*', 'em', plain); };
  var strong = function (t) { return splitSpans(t, '**', 'strong', em); };
  return splitSpans(String(text), '`', 'code', strong);
}

function parseMarkdown(text) {
  var source = String(text == null ? '' : text).replace(/\r\n/g, '\n');
  var blocks = [];
  var list = null;
  var code = null;
  source.split('\n').forEach(function (line) {
    if (line.indexOf('```') === 0) {
      if (code) { blocks.push({ tag: 'pre', text: code.join('\n') }); code = null; }
      else { list = null; code = []; }
      return;
    }
    if (code) { code.push(line); return; }
    if (!line.trim()) { list = null; return; }
    var heading = /^(#{1,4})\s+(.*)$/.exec(line);
    if (heading) {
      list = null;
      blocks.push({ tag: 'h' + heading[1].length, inline: parseInline(heading[2]) });
      return;
    }
    var item = /^[-*]\s+(.*)$/.exec(line);
    if (item) {
      if (!list) { list = { tag: 'ul', items: [] }; blocks.push(list); }
      list.items.push(parseInline(item[1]));
      return;
    }
    list = null;
    blocks.push({ tag: 'p', inline: parseInline(line) });
  });
  if (code) blocks.push({ tag: 'pre', text: code.join('\n') });
  if (!blocks.length) blocks.push({ tag: 'p', inline: parseInline(source) });
  return blocks;
}

function appendInline(parent, runs) {
  runs.forEach(function (r) {
    if (!r.tag) { parent.appendChild(document.createTextNode(r.text)); return; }
    var node = document.createElement(r.tag);
    appendInline(node, r.children);
    parent.appendChild(node);
  });
}

// The subset as elements, for the preview: texts are set as text nodes.
function renderMarkdownInto(container, text) {
  parseMarkdown(text).forEach(function (b) {
    var node = document.createElement(b.tag);
    if (b.tag === 'pre') {
      var codeEl = document.createElement('code');
      codeEl.textContent = b.text;
      node.appendChild(codeEl);
    } else if (b.tag === 'ul') {
      b.items.forEach(function (it) {
        var li = document.createElement('li');
        appendInline(li, it);
        node.appendChild(li);
      });
    } else {
      appendInline(node, b.inline);
    }
    container.appendChild(node);
  });
  return container;
}

// ---- Preview ------------------------------------------------------------------------------

function previewBox() { return byId('preview'); }

function previewPlaceholder(text) {
  var wrap = makeEl('div', 'empty-state');
  wrap.appendChild(makeEl('p', 'empty-title', text));
  return wrap;
}

function setPreviewHighlightTarget(container, text) {
  setPreviewState(container, text);
}

function showTextBlock(box, text, markdown) {
  var block;
  if (markdown) {
    block = makeEl('div', 'md-preview');
    renderMarkdownInto(block, text);
  } else {
    block = makeEl('pre', 'text-preview', text);
  }
  box.appendChild(block);
  setPreviewHighlightTarget(block, text);
}

function openFileButton(label, rel, tag) {
  var btn = makeEl('button', 'btn btn-outline btn-sm', label);
  btn.type = 'button';
  btn.addEventListener('click', function () {
    invoke('open_path', { rel_path: rel, relPath: rel }).catch(function (err) {
      log('[' + tag + '] ' + errorText(err));
    });
  });
  return btn;
}

var OFFICE_EXTENSIONS = ['doc', 'docx', 'ppt', 'pptx', 'xls', 'xlsx', 'pages', 'numbers', 'key'];

function previewFile(rel, seq) {
  var box = previewBox();
  if (!box) return Promise.resolve();
  box.textContent = '';
  setPreviewHighlightTarget(null, '');
  return invoke('read_file', { rel_path: rel, relPath: rel, max_bytes: 1000000, maxBytes: 1000000 }).then(function (file) {
    if (seq != null && seq !== DOC_OPEN_SEQ) return;
    file = file && typeof file === 'object' ? file : {};
    var dot = rel.lastIndexOf('.');
    var ext = dot >= 0 ? rel.slice(dot + 1).toLowerCase() : '';
    var kind = file.kind || 'text';
    box.textContent = '';
    if (kind === 'image') {
      var img = makeEl('img', 'image-preview');
      img.src = 'data:' + (file.mime || 'image/*') + ';base64,' + (file.data_base64 || '');
      img.alt = file.name || '';
      box.appendChild(img);
    } else if (kind === 'pdf') {
      var bin = atob(file.data_base64 || '');
      var bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
      if (PDF_OBJECT_URL && URL.revokeObjectURL) URL.revokeObjectURL(PDF_OBJECT_URL);
      PDF_OBJECT_URL = URL.createObjectURL ? URL.createObjectURL(new Blob([bytes], { type: 'application/pdf' })) : '';
      var viewer = makeEl('object', 'pdf-preview');
      viewer.type = 'application/pdf';
      viewer.data = PDF_OBJECT_URL;
      viewer.appendChild(previewPlaceholder('PDF preview not supported. Use Open PDF to view.'));
      box.appendChild(viewer);
      var pdfBtn = openFileButton('Open PDF', rel, 'open-pdf');
      pdfBtn.style.marginTop = '6px';
      box.appendChild(pdfBtn);
    } else if (kind === 'text') {
      showTextBlock(box, file.text || '', ext === 'md' || ext === 'markdown');
    } else {
      var office = OFFICE_EXTENSIONS.indexOf(ext) >= 0;
      box.appendChild(previewPlaceholder(office ? 'Preview not available for this file type.' : 'Preview not available.'));
      var row = makeEl('div', 'preview-actions');
      row.style.marginTop = '6px';
      var btn = openFileButton('Open File', rel, 'open-file');
      btn.style.marginLeft = '8px';
      row.appendChild(btn);
      box.appendChild(row);
    }
  }).catch(function (err) {
    if (seq != null && seq !== DOC_OPEN_SEQ) return;
    box.textContent = '';
    box.appendChild(previewPlaceholder('Preview unavailable: ' + errorText(err)));
  });
}

function remoteDocType(meta) {
  var type = firstText(meta, ['doc_type', 'docType']).toLowerCase();
  if (type) return type;
  var title = firstText(meta, ['title', 'document_title', 'documentTitle']);
  var dot = title.lastIndexOf('.');
  return dot >= 0 ? title.slice(dot + 1).toLowerCase() : '';
}

function previewRemoteDocument(meta) {
  var box = previewBox();
  if (!box) return;
  box.textContent = '';
  setPreviewHighlightTarget(null, '');
  var content = firstText(meta, ['content', 'document_content']).trim();
  var type = remoteDocType(meta);
  box.appendChild(makeEl('p', 'muted small remote-note', 'Remote document (not synced locally).'));
  if (!content) {
    box.appendChild(previewPlaceholder('No content available for this document.'));
    return;
  }
  showTextBlock(box, content, type === 'md' || type === 'markdown');
}

// ---- Header and publish switch ------------------------------------------------------------

function renderDocHeader(rel, meta) {
  var box = byId('docMeta');
  if (!box) return;
  meta = meta && typeof meta === 'object' ? meta : null;
  box.textContent = '';
  box.classList.remove('muted');
  var fileName = rel ? String(rel).split('/').pop() : '';
  var title = firstText(meta, ['title']) || fileName || 'Untitled';
  var user = meta && meta.user && typeof meta.user === 'object' ? meta.user : null;
  var author = firstText(user, ['name']) || firstText(user, ['username']);
  var docId = firstText(meta, ['document_id', 'documentId']);
  var groups = meta && Array.isArray(meta.groups) ? meta.groups : [];
  var names = groups.map(function (g) {
    return stripGroupIdText(firstText(g, ['name']) || firstText(g, ['group_id'])).trim();
  }).filter(Boolean);
  var main = makeEl('div', 'doc-main');
  main.appendChild(makeEl('div', 'doc-name', title));
  var line = author ? 'by ' + author : '';
  if (names.length) line += (line ? ' · ' : '') + names.join(', ');
  main.appendChild(makeEl('div', 'doc-meta-line muted', line));
  box.appendChild(main);
  var actions = makeEl('div', 'doc-actions');
  if (!rel) {
    actions.appendChild(makeEl('span', 'pill pill-remote', 'Remote'));
    var save = makeEl('button', 'btn btn-outline btn-sm', 'Save local copy');
    save.type = 'button';
    save.addEventListener('click', function () { saveRemoteCopy(meta || {}); });
    actions.appendChild(save);
  }
  if (docId) {
    var web = makeEl('button', 'btn btn-outline btn-sm', 'Open in Web');
    web.type = 'button';
    web.addEventListener('click', function () { openWebLink('workspace', docId, 'open-doc'); });
    actions.appendChild(web);
  }
  box.appendChild(actions);
}

function renderPublishToggle(docId, published) {
  var slot = byId('publishToggle');
  if (!slot) return;
  slot.textContent = '';
  if (!docId) return;
  var label = makeEl('label', 'publish-toggle');
  label.appendChild(makeEl('span', 'publish-label', 'Publish'));
  var box = makeEl('input');
  box.type = 'checkbox';
  box.id = 'publishDocToggle';
  box.checked = published === true;
  var stateText = makeEl('span', 'publish-state', box.checked ? 'Published' : 'Private');
  label.appendChild(box);
  label.appendChild(stateText);
  slot.appendChild(label);
  box.addEventListener('change', function () {
    var value = box.checked;
    stateText.textContent = value ? 'Published' : 'Private';
    invoke('set_document_publish', { doc_id: docId, is_published: value, docId: docId, isPublished: value }).then(function () {
      toast(value ? 'Document published' : 'Document unpublished', 'ok');
    }, function (err) {
      box.checked = !value;
      stateText.textContent = box.checked ? 'Published' : 'Private';
      toast('Publish toggle failed', 'error');
      log('[publish] ' + errorText(err));
    });
  });
}

// ---- Opening ------------------------------------------------------------------------------

function cacheDocTitle(docId, meta) {
  var title = firstText(meta, ['title', 'document_title', 'documentTitle']);
  if (docId && title) DOC_TITLE_CACHE[docId] = clampText(title, 80);
}

function publishedFlag(meta) {
  if (!meta || typeof meta !== 'object') return undefined;
  return meta.is_published !== undefined ? meta.is_published : meta.isPublished;
}

function showFeedbackPane() {
  var pane = byId('feedback');
  if (pane) { pane.hidden = false; pane.classList.add('active'); }
}

function setFeedbackMessage(text) {
  var list = byId('feedback-list');
  if (!list) return;
  list.textContent = '';
  list.appendChild(makeEl('div', 'empty-state muted', text));
}

function showFeedbackForFile(rel, targetChunkId) {
  var seq = ++DOC_OPEN_SEQ;
  var live = function () { return seq === DOC_OPEN_SEQ; };
  var docId = null;
  return refreshStateQuietly().then(function () {
    if (!live()) return null;
    docId = getDocIdForRel(rel);
    var inGroup = docPathInGroup(rel);
    currentRelPath = rel;
    currentDocId = docId;
    highlightOpenFile(rel);
    renderGroupMetaHeader();
    renderDocHeader(rel, null);
    renderPublishToggle(null);
    return previewFile(rel, seq).then(function () {
      if (!live()) return null;
      if (!docId) {
        setFeedbackMessage(inGroup ? 'No feedback yet for this file. Sync to fetch feedback.'
          : 'This file is outside any group folder, so it will not sync. Move it into a group folder to sync.');
        selectTab('tab-main');
        showFeedbackPane();
        return null;
      }
      return invoke('get_document_meta', { docId: docId, doc_id: docId }).then(function (meta) {
        if (!live()) return;
        renderPublishToggle(docId, publishedFlag(meta));
        renderDocHeader(rel, meta);
        cacheDocTitle(docId, meta);
      }, function () {
        if (!live()) return;
        renderPublishToggle(docId);
        renderDocHeader(rel, null);
      }).then(function () {
        if (!live()) return null;
        var cached = FEEDBACK_CACHE[docId];
        if (cached) renderFeedbackList(cached, targetChunkId);
        return invoke('get_document_feedback', { docId: docId, doc_id: docId }).then(function (answer) {
          if (!live()) return;
          var items = answer && Array.isArray(answer.feedback) ? answer.feedback : [];
          FEEDBACK_CACHE[docId] = items;
          renderFeedbackList(items, targetChunkId);
        }, function () {});
      }).then(function () {
        if (!live()) return;
        showFeedbackPane();
        selectTab('tab-main');
      });
    });
  }).catch(function (err) {
    log('[feedback] ' + errorText(err));
  });
}

function showFeedbackForDocId(docId, targetChunkId) {
  if (!docId) return Promise.resolve();
  var seq = ++DOC_OPEN_SEQ;
  var live = function () { return seq === DOC_OPEN_SEQ; };
  return refreshStateQuietly().then(function () {
    if (!live()) return null;
    currentRelPath = null;
    currentDocId = docId;
    highlightOpenFile(null);
    renderGroupMetaHeader();
    renderDocHeader('', null);
    renderPublishToggle(docId);
    return invoke('get_document_meta', { docId: docId, doc_id: docId }).then(function (meta) {
      if (!live()) return;
      renderPublishToggle(docId, publishedFlag(meta));
      renderDocHeader('', meta);
      previewRemoteDocument(meta);
      cacheDocTitle(docId, meta);
    }, function () {
      if (!live()) return;
      renderPublishToggle(docId);
      renderDocHeader('', null);
      previewRemoteDocument({});
    }).then(function () {
      if (!live()) return null;
      return invoke('get_document_feedback', { docId: docId, doc_id: docId }).then(function (answer) {
        if (!live()) return;
        var items = answer && Array.isArray(answer.feedback) ? answer.feedback : [];
        FEEDBACK_CACHE[docId] = items;
        renderFeedbackList(items, targetChunkId);
        showFeedbackPane();
        selectTab('tab-main');
      });
    });
  }).catch(function (err) {
    log('[feedback] ' + errorText(err));
  });
}

// ---- Saving a remote document -------------------------------------------------------------

function docAuthorId(meta) {
  var id = firstText(meta, ['author_id', 'authorId', 'user_id', 'userId']);
  if (id) return id;
  return firstText(meta && meta.user, ['user_id', 'userId']);
}

function ownerGroupFolder(meta) {
  var groups = meta && Array.isArray(meta.groups) ? meta.groups : [];
  var map = STATE && STATE.groups && typeof STATE.groups === 'object' ? STATE.groups : {};
  for (var i = 0; i < groups.length; i += 1) {
    var gid = firstText(groups[i], ['group_id', 'groupId']);
    if (!gid) continue;
    var path = groupPathsOf(map[gid])[0];
    var rel = path ? relPathFromAbs(path) : null;
    if (rel) return rel;
  }
  return null;
}

function saveRemoteCopy(meta) {
  meta = meta && typeof meta === 'object' ? meta : {};
  var docId = firstText(meta, ['document_id', 'documentId']);
  if (!docId) { toast('Missing document id.', 'error'); return Promise.resolve(); }
  var content = firstText(meta, ['content', 'document_content']).trim();
  if (!content) { toast('No content available to save.', 'error'); return Promise.resolve(); }
  var me = firstText(CFG, ['user_id', 'userId']);
  var author = docAuthorId(meta);
  var owner = !!(me && author && me === author);
  var folder = null;
  return refreshStateQuietly().then(function () {
    folder = owner ? ownerGroupFolder(meta) : null;
    if (folder) return null;
    folder = 'Remote';
    return invoke('create_folder', { name: 'Remote' }).catch(function () {});
  }).then(function () {
    var ext = inferDocExtension(meta);
    var fallback = 'document-' + docId.slice(0, 8);
    var title = firstText(meta, ['title', 'document_title', 'documentTitle']);
    var base = sanitizeFileName(title || fallback) || fallback;
    var name = base.toLowerCase().endsWith('.' + ext) ? base : base + '.' + ext;
    return ensureUniqueName(folder, name);
  }).then(function (name) {
    if (!name) throw new Error('no free file name left in ' + folder);
    var rel = folder + '/' + name;
    var data = encodeBase64(content);
    return invoke('write_file', { rel_path: rel, relPath: rel, data_base64: data, dataBase64: data });
  }).then(function () {
    toast(owner ? 'Saved local copy.' : 'Saved read-only copy.', 'ok');
    refreshBrowser(currentFolder);
    if (!owner) return null;
    var sidecar = CFG && CFG.use_sidecar;
    return invoke('repair_state_cmd', { apiBase: apiBase(), api_base: apiBase(), processMissing: false, process_missing: false, useSidecar: sidecar, use_sidecar: sidecar })
      .catch(function (err) { log('[save-local repair] ' + errorText(err)); });
  }, function (err) {
    toast('Save failed.', 'error');
    log('[save-local] ' + errorText(err));
  });
}

// ---- Links from the file browser and the header -------------------------------------------

function openWebForEntry(rel, isFolder) {
  if (isFolder) {
    var abs = absPathFor(rel);
    var map = STATE && STATE.groups && typeof STATE.groups === 'object' ? STATE.groups : {};
    var gid = Object.keys(map).find(function (g) { return groupPathsOf(map[g]).indexOf(abs) >= 0; });
    if (!gid) {
      var m = /\[([A-Za-z0-9_-]+)\]$/.exec(normalizePath(rel));
      gid = m ? m[1] : null;
    }
    if (gid) openWebLink('group', gid, null);
    return;
  }
  var docId = getDocIdForRel(rel);
  if (docId) openWebLink('workspace', docId, null);
}

onStartListeners(function () {
  var btn = byId('openWeb');
  if (btn) {
    btn.addEventListener('click', function () {
      invoke('open_url', { url: webBase() }).catch(function (err) { log('[openweb] ' + errorText(err)); });
    });
  }
});

onDataReset(function () {
  currentRelPath = null;
  currentDocId = null;
  DOC_OPEN_SEQ += 1;
});
