'use strict';
// Document pane: the Markdown subset, the file-name functions, opening documents (stale
// answers dropped), the header, the publish switch and saving a remote copy.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const ROOT = '/home/u/Velmora';

async function openPage(answers = {}, cfg = SIGNED_IN) {
  return loadWithSettings(settingsRecord(cfg), { answers });
}

test('the Markdown subset as elements, its texts set as text', async () => {
  const page = await openPage();
  const cases = [
    ['# Title', '<h1>Title</h1>'],
    ['#### Four', '<h4>Four</h4>'],
    ['##### Five', '<p>##### Five</p>'],
    ['#word', '<p>#word</p>'],
    ['* item', '<ul><li>item</li></ul>'],
    ['- a\n- b\n\nafter', '<ul><li>a</li><li>b</li></ul><p>after</p>'],
    ['- a\nplain', '<ul><li>a</li></ul><p>plain</p>'],
    ['one\ntwo', '<p>one</p><p>two</p>'],
    ['a\r\nb', '<p>a</p><p>b</p>'],
    // CR LF ends a line as LF does, in every kind of block; a CR alone is text.
    ['# T\r\n- a\r\n- b\r\n\r\n```\r\nx\r\n  y\r\n```\r\nend\r\n', '<h1>T</h1><ul><li>a</li><li>b</li></ul><pre><code>x\n  y</code></pre><p>end</p>'],
    ['a\rb\r\r\nc', '<p>a\rb\r</p><p>c</p>'],
    [' \r\n \r\n', '<p> \n \n</p>'],
    ['use `x<y` and **bold** and *em*', '<p>use <code>x&lt;y</code> and <strong>bold</strong> and <em>em</em></p>'],
    ['```js\n<b>&\n  kept\n```', '<pre><code>&lt;b&gt;&amp;\n  kept</code></pre>'],
    ['```\nopen', '<pre><code>open</code></pre>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['**<img src=x onerror=alert(1)>**', '<p><strong>&lt;img src=x onerror=alert(1)&gt;</strong></p>'],
    ['   ', '<p>   </p>'],
    ['', '<p></p>'],
  ];
  for (const [input, want] of cases) {
    const box = page.document.createElement('div');
    page.window.renderMarkdownInto(box, input);
    // Markup in the text stays text: no element beyond the subset's own.
    assert.equal(box.querySelector('script, img'), null, JSON.stringify(input));
    assert.equal(box.innerHTML, want, JSON.stringify(input));
  }
  page.close();
});

test('sanitizeFileName, inferDocExtension and encodeBase64', async () => {
  const page = await openPage();
  const w = page.window;
  const names = [
    ['Q3: plan/notes', 'Q3_ plan_notes'],
    ['  a <b> "c" | d? *e* \\ f  ', 'a _b_ _c_ _ d_ _e_ _ f'],
    ['tab\there\u0001x', 'tab_here_x'], ['a  \u00a0 b', 'a b'], ['a\nb', 'a_b'],
    ['x'.repeat(130), 'x'.repeat(120)],
    [' '.repeat(5), ''],
  ];
  for (const [input, want] of names) assert.equal(w.sanitizeFileName(input), want, JSON.stringify(input));
  const types = [
    [{}, 'txt'], [{ doc_type: ' Markdown ' }, 'md'], [{ docType: 'md' }, 'md'], [{ doc_type: 'plain' }, 'txt'],
    [{ doc_type: 'pdf' }, 'pdf'], [{ doc_type: 'yaml' }, 'yaml'], [{ doc_type: 'two words' }, 'txt'],
    [{ doc_type: 'toolong' }, 'txt'], [{ doc_type: 'html' }, 'html'],
  ];
  for (const [meta, want] of types) assert.equal(w.inferDocExtension(meta), want, JSON.stringify(meta));
  for (const text of ['', 'héllo ✓', '😀 emoji', 'lone \uD800 x', 'b\uDC00']) {
    assert.equal(w.encodeBase64(text), Buffer.from(text, 'utf8').toString('base64'), JSON.stringify(text));
  }
  page.close();
});

test('ensureUniqueName: free name, numbered names, listing failure, none left', async () => {
  const rows = [
    { taken: [], name: 'a.md', want: 'a.md' },
    { taken: ['Q3_ plan_notes.md', 'q3_ plan_notes (2).md'], name: 'Q3_ plan_notes.md', want: 'Q3_ plan_notes (3).md' },
    { taken: ['.env'], name: '.env', want: '.env (2)' },
    { taken: ['notes'], name: 'notes', want: 'notes (2)' },
    { fail: 'denied', name: 'a.md', want: 'a.md' },
    { taken: ['x.md'].concat(Array.from({ length: 998 }, (_, i) => `x (${i + 2}).md`)), name: 'x.md', want: null },
  ];
  for (const row of rows) {
    const page = await openPage();
    if (row.fail) page.bridge.fail('list_dir', row.fail);
    else page.bridge.answer('list_dir', { items: row.taken.map((name) => ({ name })) });
    assert.equal(await page.window.ensureUniqueName('Remote', row.name), row.want, row.name);
    if (row.fail) assert.match(page.logText(), /\[save-local\] list_dir failed: denied/);
    page.close();
  }
});

const META = {
  document_id: 'doc 1/x', title: 'Q3: plan/notes', doc_type: 'markdown', content: '# Plan\nText',
  user: { name: 'Bob', user_id: 'usr_2' }, groups: [{ name: 'Team [g_1]', group_id: 'g_1' }, { group_id: 'g2' }],
};

test('saveRemoteCopy: read-only copy under Remote; owner in the group folder with repair; no name left fails', async () => {
  const page = await openPage({ get_state: { files: {}, groups: { g_1: `${ROOT}/Team [g_1]` } }, list_dir: { items: [] } });
  const w = page.window;
  await w.saveRemoteCopy(META);
  let write = page.bridge.lastCall('write_file').args;
  assert.equal(write.relPath, 'Remote/Q3_ plan_notes.md');
  assert.equal(Buffer.from(write.dataBase64, 'base64').toString(), '# Plan\nText');
  assert.equal(page.bridge.callsOf('create_folder').length, 1);
  assert.equal(page.bridge.callsOf('repair_state_cmd').length, 1, 'only the start-up repair');
  assert.match(page.$('toast').textContent, /Saved read-only copy\./);

  await w.saveRemoteCopy({ ...META, author_id: 'usr_1' });
  write = page.bridge.lastCall('write_file').args;
  assert.equal(write.relPath, 'Team [g_1]/Q3_ plan_notes.md');
  assert.match(page.$('toast').textContent, /Saved local copy\./);
  assert.equal(page.bridge.callsOf('repair_state_cmd').length, 2);

  const writes = page.bridge.callsOf('write_file').length;
  page.bridge.answer('list_dir', { items: ['Q3_ plan_notes.md'].concat(Array.from({ length: 998 }, (_, i) => `Q3_ plan_notes (${i + 2}).md`)).map((name) => ({ name })) });
  await w.saveRemoteCopy(META);
  assert.equal(page.bridge.callsOf('write_file').length, writes, 'nothing is overwritten');
  assert.match(page.$('toast').textContent, /Save failed\./);

  for (const [meta, text] of [[{ content: 'x' }, 'Missing document id.'], [{ document_id: 'd', content: '  ' }, 'No content available to save.']]) {
    await w.saveRemoteCopy(meta);
    assert.match(page.$('toast').textContent, new RegExp(text.replace('.', '\\.')));
  }
  page.close();
});

test('opening a remote document: header, publish switch, preview; the web link encodes the id', async () => {
  const page = await openPage({ get_document_meta: { ...META, is_published: true }, get_document_feedback: { feedback: [] } });
  await page.window.showFeedbackForDocId('doc 1/x');
  assert.equal(page.$('docMeta').querySelector('.doc-name').textContent, 'Q3: plan/notes');
  assert.equal(page.$('docMeta').querySelector('.doc-meta-line').textContent, 'by Bob · Team, g2');
  assert.equal(page.$('docMeta').querySelector('.pill-remote').textContent, 'Remote');
  assert.equal(page.$('publishDocToggle').checked, true);
  assert.equal(page.$('preview').querySelector('.md-preview h1').textContent, 'Plan');
  assert.match(page.$('preview').textContent, /Remote document \(not synced locally\)\./);
  assert.equal(page.$('feedback-list').textContent, 'No feedback yet.');
  const open = [...page.$('docMeta').querySelectorAll('button')].find((b) => b.textContent === 'Open in Web');
  open.click();
  await page.settle();
  assert.equal(page.bridge.lastCall('open_url').args.url, `${page.window.webBase()}/workspace/doc%201%2Fx`);
  page.close();
});

test('publish switch: success toasts, failure puts the switch back', async () => {
  const page = await openPage({ get_document_meta: { ...META, is_published: false } });
  await page.window.showFeedbackForDocId('d1');
  const box = page.$('publishDocToggle');
  box.checked = true;
  box.dispatchEvent(new page.window.Event('change'));
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('set_document_publish').args, { doc_id: 'd1', is_published: true, docId: 'd1', isPublished: true });
  assert.match(page.$('toast').textContent, /Document published/);
  page.bridge.fail('set_document_publish', 'Publish update failed: 500 Internal Server Error');
  box.checked = false;
  box.dispatchEvent(new page.window.Event('change'));
  await page.settle();
  assert.equal(box.checked, true);
  assert.equal(page.$('publishToggle').querySelector('.publish-state').textContent, 'Published');
  assert.match(page.$('toast').textContent, /Publish toggle failed/);
  assert.match(page.logText(), /\[publish\] Publish update failed/);
  page.close();
});

test('a late answer for an earlier opening is dropped; the switch acts on the document shown', async () => {
  const page = await openPage({ get_document_feedback: { feedback: [] } });
  const hold = page.bridge.hold('get_document_meta');
  const first = page.window.showFeedbackForDocId('old');
  await page.settle();
  const second = page.window.showFeedbackForDocId('new');
  await page.settle();
  hold.resolve({ document_id: 'new', title: 'New doc', is_published: false, content: 'new text' }, 1);
  await second;
  hold.resolve({ document_id: 'old', title: 'Old doc', is_published: true, content: 'old text' }, 0);
  await first;
  await page.settle();
  assert.equal(page.$('docMeta').querySelector('.doc-name').textContent, 'New doc');
  assert.match(page.$('preview').textContent, /new text/);
  assert.equal(page.window.currentDocId, 'new');
  const box = page.$('publishDocToggle');
  assert.equal(box.checked, false);
  box.checked = true;
  box.dispatchEvent(new page.window.Event('change'));
  await page.settle();
  assert.equal(page.bridge.lastCall('set_document_publish').args.docId, 'new');
  page.close();
});

test('local previews by kind and extension', async () => {
  const rows = [
    [{ kind: 'binary', name: 'report.docx' }, 'report.docx', 'Preview not available for this file type.'],
    [{ kind: 'binary', name: 'archive.zip' }, 'archive.zip', 'Preview not available.'],
    [{ kind: 'text', text: '# Head' }, 'notes.MD', 'md'],
    [{ kind: 'text', text: '# Head' }, 'notes.txt', 'pre'],
    [{ kind: 'image', name: 'p.png', mime: 'image/png', data_base64: 'AAAA' }, 'p.png', 'img'],
  ];
  for (const [file, rel, want] of rows) {
    const page = await openPage({ read_file: file, get_state: { files: {}, groups: {} } });
    await page.window.showFeedbackForFile(rel);
    const box = page.$('preview');
    if (want === 'md') assert.equal(box.querySelector('.md-preview h1').textContent, 'Head');
    else if (want === 'pre') assert.equal(box.querySelector('pre').textContent, '# Head');
    else if (want === 'img') assert.equal(box.querySelector('img').getAttribute('src'), 'data:image/png;base64,AAAA');
    else {
      assert.equal(box.querySelector('.empty-title').textContent, want);
      assert.ok([...box.querySelectorAll('button')].some((b) => b.textContent === 'Open File'));
    }
    assert.equal(page.$('feedback-list').textContent,
      'This file is outside any group folder, so it will not sync. Move it into a group folder to sync.');
    assert.equal(page.$('publishToggle').textContent, '');
    page.close();
  }
  const page = await openPage({ read_file: { kind: 'text', text: 'x' }, get_state: { files: {}, groups: {} } });
  await page.window.showFeedbackForFile('Team [g_1]/a.txt');
  assert.equal(page.$('feedback-list').textContent, 'No feedback yet for this file. Sync to fetch feedback.');
  page.bridge.fail('read_file', 'File not found');
  await page.window.showFeedbackForFile('gone.txt');
  assert.equal(page.$('preview').textContent, 'Preview unavailable: File not found');
  page.close();
});

test('service texts with markup and script payloads show literally and run nothing', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const page = await openPage({
    get_document_meta: { document_id: 'd', title: evil, doc_type: 'md', content: `# ${evil}\n- ${evil}\n**${evil}**`, user: { name: evil }, groups: [{ name: evil }] },
    get_document_feedback: { feedback: [{ feedback_id: 'f', feedback: evil, chunk_content: evil, timestamp: '2026-01-01T00:00:00Z',
      references: [{ title: evil, author: evil, content: evil, type: evil, document_id: 'r' }] }] },
  });
  await page.window.showFeedbackForDocId('d');
  for (const id of ['docMeta', 'preview', 'feedback-list']) {
    assert.equal(page.$(id).querySelectorAll('img, script').length, 0, id);
    assert.ok(page.$(id).textContent.includes(evil), id);
  }
  assert.equal(page.window.__pwned, undefined);
  page.close();
});
