'use strict';
// A long Markdown document in the preview: only the first screen is drawn at once, the
// passage highlight finds a passage anywhere in the document and draws and scrolls to its
// place, the best-block outline works on blocks that are not drawn yet, and the text that
// searching uses is the text a whole preview would show. Short documents are drawn whole.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

async function openPage() {
  return loadWithSettings(settingsRecord(SIGNED_IN), { answers: {} });
}

// Headings, paragraphs with inline formatting, lists and code blocks, then a closing
// passage split over two paragraphs and a block written as markup that must stay text.
function longMarkdown(blocks, tail = []) {
  const parts = [];
  for (let n = 0; n < blocks; n += 1) {
    if (n % 10 === 0) parts.push(`## Section ${n}`);
    else if (n % 7 === 0) parts.push(`- item ${n} with **bold** and \`code\``, `- second item ${n}`);
    else if (n % 31 === 0) parts.push('```', `code line ${n}`, '  indented <b>kept</b>', '```');
    else parts.push(`Paragraph ${n} talks about budgets, hiring and the *plan* for quarter ${n % 4 + 1}.`);
    parts.push('');
  }
  return parts.concat(tail).join('\n');
}

const TAIL = [
  'A note on **<img src=x onerror="window.PWNED=1">** markup.', '',
  'The closing remark mentions the quick brown fox', '',
  'jumps over the lazy dog at the very end.',
];

// The task that takes in a long document only puts its empty block in place; the next frame
// lays it out and the long preview's task after that frame draws the first screen.
// `openFirstScreen` runs that frame and that task (and none of the page's other tasks).
function openFirstScreen(page) {
  const view = page.window.LONG_PREVIEW;
  if (!view || view.opened) return;
  assert.ok(view.frame, 'waiting for the next frame');
  assert.equal(page.clock.runTimer(view.frame), true);
  assert.equal(view.opened, false, 'not drawn in the frame itself');
  assert.equal(page.clock.runTimer(view.job), true, 'the first screen is a task of its own');
  assert.equal(view.opened, true);
}

function showPreview(page, markdown, { open = true } = {}) {
  page.window.previewRemoteDocument({ content: markdown, doc_type: 'md' });
  if (open) openFirstScreen(page);
  return page.$('preview').querySelector('.md-preview');
}
const marked = (page) => [...page.$('preview').querySelectorAll('mark.passage-highlight')].map((m) => m.textContent);

function recordScrolls(w) {
  const scrolled = [];
  w.Element.prototype.scrollIntoView = function (opts) { scrolled.push({ el: this, opts }); };
  return scrolled;
}

// A clock for the page's slices that moves on by 1 ms each time it is read, as on a machine
// where every step of work takes time (the test clock stands still while a task runs).
function slowClock(w) {
  let t = 0;
  w.longPreviewNow = () => { t += 1; return t; };
}

// Layout reads of the preview box and style look-ups, counted while `fn` runs.
function countLayoutReads(w, fn) {
  const box = w.document.getElementById('preview');
  let reads = 0;
  const realStyle = w.getComputedStyle;
  w.getComputedStyle = function (...args) { reads += 1; return realStyle.apply(this, args); };
  for (const prop of ['clientWidth', 'clientHeight', 'offsetHeight', 'scrollHeight']) {
    const getter = Object.getOwnPropertyDescriptor(w.HTMLElement.prototype, prop) || Object.getOwnPropertyDescriptor(w.Element.prototype, prop);
    Object.defineProperty(box, prop, { configurable: true, get() { reads += 1; return getter.get.call(this); } });
  }
  try { fn(); } finally {
    w.getComputedStyle = realStyle;
    for (const prop of ['clientWidth', 'clientHeight', 'offsetHeight', 'scrollHeight']) delete box[prop];
  }
  return reads;
}

test('a long document: the first screen in the next task with few elements, the rest cut and indexed in slices', async () => {
  const page = await openPage();
  const w = page.window;
  slowClock(w);
  const text = longMarkdown(3000, TAIL);
  const blocks = w.splitMarkdownBlocks(text).length;
  // The task that takes in the document puts the empty block in place: it splits nothing,
  // draws nothing and reads no layout, so the page can paint the pane before the first screen.
  let box;
  const reads = countLayoutReads(w, () => { box = showPreview(page, text, { open: false }); });
  assert.equal(reads, 0, 'no layout read in the task that takes in the document');
  assert.ok(box && box.isConnected, 'the block is in the preview');
  assert.equal(box.childNodes.length, 0, 'nothing drawn yet');
  assert.equal(w.LONG_PREVIEW.blocks.length, 0, 'nothing split yet');
  // The long preview's next task draws the first screen, from the start of the document.
  openFirstScreen(page);
  const drawn = box.querySelectorAll('*').length;
  assert.ok(drawn < 200, `a first screen, not the whole document (${drawn} elements for ${blocks} blocks)`);
  assert.equal(box.querySelector('h2').textContent, 'Section 0', 'the document starts at its first block');
  // Only the start of the source is cut in the opening task; one box stands for the rest.
  const view = w.LONG_PREVIEW;
  assert.ok(view.blocks.length < blocks / 10, `only the start is split at once (${view.blocks.length} of ${blocks})`);
  assert.ok(view.tail && view.tail.isConnected, 'a box for the rest of the document');
  assert.match(view.tail.style.height, /^\d+px$/);
  assert.ok(parseInt(view.tail.style.height, 10) > 1000, 'of the estimated height of the rest');
  assert.equal(view.index, null, 'not indexed while the first screen is drawn');
  // The rest comes in tasks of their own, each stopping when its time is used up.
  const tasks = [];
  const realRun = w.runLongPreviewJob;
  w.runLongPreviewJob = (v) => { const before = v.blocks.length; realRun(v); tasks.push(v.blocks.length - before); };
  await page.tick(50);
  w.runLongPreviewJob = realRun;
  assert.ok(view.index, 'indexed once the page is idle');
  assert.ok(tasks.length > 3, `in several short tasks (${tasks.length})`);
  assert.equal(view.tail, null, 'the box for the rest is gone');
  assert.equal(view.blocks.length, blocks, 'every block split');
  const boxes = box.querySelectorAll(':scope > .md-chunk');
  assert.equal(boxes.length, Math.ceil(blocks / w.LONG_PREVIEW_CHUNK_BLOCKS), 'every block belongs to a box');
  for (const el of boxes) {
    if (!el.classList.contains('md-chunk-shown')) assert.match(el.style.height, /^\d+px$/, 'a box not drawn keeps a height');
  }
  assert.ok(box.querySelectorAll('*').length < 400, 'nothing more is drawn while the view stays at the top');
  assert.equal(box.textContent.includes('jumps over the lazy dog'), false);
  // The blocks split in slices are those of the whole document split at once.
  assert.deepEqual(JSON.parse(JSON.stringify(view.blocks)), JSON.parse(JSON.stringify(w.splitMarkdownBlocks(text))));
  page.assertNoErrors();
  page.close();
});

// The first screen's frame (its layout and paint, the costliest of the opening) comes before
// the first slice of the rest: a slice run in between would hold the page for both at once.
for (const kind of [
  { name: 'Markdown', show: (page) => showPreview(page, longMarkdown(3000, TAIL), { open: false }) },
  { name: 'plain text', show: (page) => showText(page, longPlainText(6000), { open: false }) },
]) {
  test(`a long ${kind.name} document: the rest is cut only after the frame that draws the first screen`, async () => {
    const page = await openPage();
    const w = page.window;
    slowClock(w);
    kind.show(page);
    openFirstScreen(page);
    const view = w.LONG_PREVIEW;
    const cut = view.cut;
    assert.ok(cut > 0 && cut < view.text.length, 'the opening task cut the start');
    assert.equal(view.job, 0, 'no slice is waiting to run before the next frame');
    // Every task due before the next frame runs: the rest stays uncut.
    await page.tick(0);
    assert.equal(view.cut, cut, 'nothing more cut before the frame');
    assert.equal(view.index, null);
    // The frame, then the slices.
    await page.tick(16);
    assert.ok(view.cut > cut, 'cut on after the frame');
    await page.tick(50);
    assert.ok(view.index, 'cut and indexed in the end');
    page.assertNoErrors();
    page.close();
  });
}

// A highlight asked for right after the first screen does not wait for that frame.
test('a long document: a highlight far down asked before the first screen\'s frame is made without waiting for it', async () => {
  const page = await openPage();
  const w = page.window;
  showPreview(page, longMarkdown(3000, TAIL));
  assert.equal(w.highlightPassage('quick brown fox jumps over the lazy dog', {}), false);
  await page.tick(0);
  assert.ok(w.LONG_PREVIEW.index, 'indexed in the tasks before the next frame');
  assert.deepEqual(marked(page), ['quick brown fox', 'jumps over the lazy dog']);
  page.assertNoErrors();
  page.close();
});

test('a list that runs over the end of a slice is split and drawn whole', async () => {
  const page = await openPage();
  const w = page.window;
  const items = Array.from({ length: 400 }, (_, i) => `- entry ${i} of the long list`);
  const text = `${'x'.repeat(120000)}\n\n${items.join('\n')}\n\nAfter the list.`;
  showPreview(page, text);
  await page.tick(50);
  const view = w.LONG_PREVIEW;
  const list = view.blocks.find((b) => b.tag === 'ul');
  assert.equal(list.items.length, 400);
  const chunk = view.chunks.find((c) => view.blocks.slice(c.from, c.to).includes(list));
  w.drawChunk(view, chunk);
  assert.equal(chunk.el.querySelectorAll('li').length, 400);
  page.assertNoErrors();
  page.close();
});

test('a long document: a passage in the first screen is marked at once, one far down once the index is ready', async () => {
  const page = await openPage();
  const w = page.window;
  const scrolled = recordScrolls(w);
  const box = showPreview(page, longMarkdown(3000, TAIL));
  // In view: marked at once after the first screen, while the rest is still being indexed.
  assert.equal(w.highlightPassage('Paragraph 3 talks about budgets, hiring and the', { lock: true }), true);
  assert.deepEqual(marked(page), ['Paragraph 3 talks about budgets, hiring and the']);
  assert.equal(w.LONG_PREVIEW.index, null, 'without waiting for the index');
  w.releasePreviewHighlight();
  // Far down: nothing is drawn or searched on the spot; the mark comes when the index is.
  assert.equal(w.highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true, lock: true }), false);
  assert.deepEqual(marked(page), []);
  assert.equal(w.PREVIEW_STATE.locked, true, 'the lock it asks for holds while it waits');
  await page.tick(50);
  assert.deepEqual(marked(page), ['quick brown fox', 'jumps over the lazy dog']);
  assert.equal(w.PREVIEW_STATE.locked, true);
  assert.equal(scrolled.length, 1, 'one scroll, to the first mark');
  assert.equal(scrolled[0].el, box.querySelector('mark.passage-highlight'));
  assert.deepEqual({ ...scrolled[0].opts }, { behavior: 'smooth', block: 'center' }, 'it glides, as in a short document');
  assert.ok(box.querySelectorAll('*').length < 600, 'only the passage\'s place is drawn besides the first screen');
  // While the glide runs no box is drawn or let go; once the scroll is at rest the view follows again.
  assert.ok(w.LONG_PREVIEW.gliding, 'gliding');
  await page.tick(200);
  assert.equal(w.LONG_PREVIEW.gliding, null, 'at rest');
  // The block written as markup was drawn with the passage and stays text.
  assert.equal(box.querySelector('img'), null);
  assert.equal(w.PWNED, undefined);
  assert.ok(box.textContent.includes('<img src=x onerror="window.PWNED=1">'));
  // With the index ready a highlight anywhere is made at once; a hover (no scroll) replaces the marks.
  w.clearPreviewHighlights();
  assert.equal(w.highlightPassage('Paragraph 2503 talks about budgets, hiring and the plan', {}), true);
  assert.deepEqual(marked(page), ['Paragraph 2503 talks about budgets, hiring and the ', 'plan']);
  await page.tick(50);
  assert.equal(scrolled.length, 1, 'no scroll when none is asked');
  page.assertNoErrors();
  page.close();
});

test('a waiting highlight is dropped when the highlights are removed, replaced by a later one, and ends with the preview', async () => {
  const page = await openPage();
  const w = page.window;
  const rows = [
    { name: 'pointer leaves the card', lock: false, then() { w.clearPreviewHighlights(); }, marks: [] },
    { name: 'Escape', lock: true, then() { w.releasePreviewHighlight(); }, marks: [] },
    { name: 'another card hovered', lock: false, then() { w.highlightPassage('second item 2996', {}); }, marks: ['second item 2996'] },
    { name: 'another document opened', lock: true, then() { showPreview(page, longMarkdown(2000)); }, marks: [] },
  ];
  // A locked highlight that finds nothing once the index is ready leaves the preview unlocked.
  showPreview(page, longMarkdown(3000, TAIL));
  assert.equal(w.highlightPassage('zzz qqq xxx', { lock: true }), false);
  assert.equal(w.PREVIEW_STATE.locked, true, 'held while it waits');
  await page.tick(50);
  assert.equal(w.PREVIEW_STATE.locked, false, 'no match: not locked');
  for (const row of rows) {
    showPreview(page, longMarkdown(3000, TAIL));
    assert.equal(w.highlightPassage('quick brown fox jumps over the lazy dog', { lock: row.lock }), false, row.name);
    row.then();
    await page.tick(50);
    assert.deepEqual(marked(page), row.marks, row.name);
    if (!row.marks.length) assert.equal(w.PREVIEW_STATE.locked, false, `${row.name}: unlocked`);
  }
  page.assertNoErrors();
  page.close();
});

test('a long document: the outline of the best block and the anchor retry reach blocks not drawn', async (t) => {
  const page = await openPage();
  const w = page.window;
  const scrolled = recordScrolls(w);
  const text = longMarkdown(3000, ['Quarterly synopsis: reorganisation timeline, vendor consolidation, headcount freeze']);
  await t.test('outline', async () => {
    const box = showPreview(page, text);
    await page.tick(50);
    // The anchor retry before it runs in tasks of its own: the outline comes after them.
    assert.equal(w.highlightPassage('unrelated words then reorganisation timeline around vendor consolidation and headcount changes', { scroll: true }), false);
    await page.tick(0);
    const outlined = box.querySelectorAll('.preview-outline');
    assert.equal(outlined.length, 1);
    assert.equal(outlined[0].textContent, 'Quarterly synopsis: reorganisation timeline, vendor consolidation, headcount freeze');
    await page.tick(20);
    assert.equal(scrolled.at(-1).el, outlined[0]);
    assert.ok(box.querySelectorAll('*').length < 600, 'found without drawing the whole document');
  });
  await t.test('the first of equally good blocks wins', async () => {
    showPreview(page, longMarkdown(3000, ['alpha bravo charlie delta', '', 'alpha bravo charlie delta echo']));
    await page.tick(50);
    const block = w.findBestPreviewBlock(w.PREVIEW_STATE.container, 'zulu alpha bravo charlie delta');
    assert.equal(block.textContent, 'alpha bravo charlie delta');
  });
  await t.test('an item of a list far down', async () => {
    const box = showPreview(page, text);
    await page.tick(50);
    assert.equal(w.highlightPassage('second item 2996', {}), true);
    assert.deepEqual(marked(page), ['second item 2996']);
    assert.equal(box.querySelector('mark').parentElement.tagName, 'LI');
  });
  page.close();
});

// A passage that only its anchor retry finds: no candidate, anchor segment or best block of
// it is in the document, only five of its words near its end (`alpha ... echo`).
const RETRY_PASSAGE = `${Array.from({ length: 20 }, (_, i) => `zq${String(i).padStart(2, '0')}`).join(' ')} alpha bravo charlie delta echo`;
const RETRY_TAIL = ['Closing words: alpha bravo charlie delta echo foxtrot.'];

test('a long document: the anchor retry searches the source a few windows per task, after the highlight\'s own', async (t) => {
  const page = await openPage();
  const w = page.window;
  // The retry's windows: runs of 12 down to 5 of the passage's words, every 4th word for 10
  // or more, every 2nd below.
  const words = RETRY_PASSAGE.split(' ');
  const windows = new Set();
  for (let len = 12; len >= 5; len -= 1) {
    for (let at = 0; at <= words.length - len; at += len >= 10 ? 4 : 2) windows.add(words.slice(at, at + len).join(' '));
  }
  // Searches of the index's text for an anchor window (a look-up answered before is no search).
  let searches = 0;
  const realFind = w.longIndexFind;
  w.longIndexFind = (index, needle) => {
    if (windows.has(needle) && !index.found.has(needle)) searches += 1;
    return realFind(index, needle);
  };
  // Runs the retry's tasks one at a time; answers the searches each made.
  const runRetry = () => {
    const perTask = [];
    while (w.LONG_PREVIEW.anchorJob) {
      searches = 0;
      assert.equal(page.clock.runTimer(w.LONG_PREVIEW.anchorJob.timer), true, 'the retry goes on in a task of its own');
      perTask.push(searches);
    }
    return perTask;
  };
  await t.test('found: marked after several short tasks', async () => {
    showPreview(page, longMarkdown(3000, RETRY_TAIL));
    await page.tick(50);
    searches = 0;
    assert.equal(w.highlightPassage(RETRY_PASSAGE, { lock: true, scroll: true }), false, 'not found in the highlight\'s own task');
    assert.ok(searches <= w.LONG_PREVIEW_ANCHOR_SEARCHES, `few anchor windows searched in the highlight's own task (${searches})`);
    assert.deepEqual(marked(page), []);
    assert.equal(w.PREVIEW_STATE.locked, true, 'the lock it asks for holds while it runs');
    const perTask = runRetry();
    assert.ok(perTask.length >= 3, `in several tasks (${perTask})`);
    for (const n of perTask) assert.ok(n <= w.LONG_PREVIEW_ANCHOR_SEARCHES, `at most ${w.LONG_PREVIEW_ANCHOR_SEARCHES} searches per task (${perTask})`);
    assert.deepEqual(marked(page), ['alpha bravo charlie delta echo'], 'the window it found is marked');
    assert.equal(w.PREVIEW_STATE.locked, true);
    assert.ok(page.$('preview').querySelectorAll('*').length < 600, 'only the passage\'s place is drawn besides the first screen');
    // Asked again (another hover), the windows already searched are looked up, not searched.
    w.releasePreviewHighlight();
    w.highlightPassage(RETRY_PASSAGE, {});
    const again = runRetry();
    assert.ok(again.length <= 1 && again.every((n) => n === 0), `no window searched again (${again})`);
    assert.deepEqual(marked(page), ['alpha bravo charlie delta echo']);
  });
  await t.test('nothing found: not marked, not locked', async () => {
    showPreview(page, longMarkdown(3000));
    await page.tick(50);
    w.highlightPassage(RETRY_PASSAGE, { lock: true });
    runRetry();
    assert.deepEqual(marked(page), []);
    assert.equal(w.PREVIEW_STATE.locked, false);
  });
  const drops = [
    { name: 'pointer leaves the card', then() { w.clearPreviewHighlights(); } },
    { name: 'Escape', then() { w.releasePreviewHighlight(); } },
    { name: 'another document opened', then() { showPreview(page, longMarkdown(3000, RETRY_TAIL)); } },
  ];
  for (const row of drops) {
    await t.test(`dropped: ${row.name}`, async () => {
      showPreview(page, longMarkdown(3000, RETRY_TAIL));
      await page.tick(50);
      w.highlightPassage(RETRY_PASSAGE, { lock: row.name !== 'pointer leaves the card' });
      searches = 0;
      page.clock.runTimer(w.LONG_PREVIEW.anchorJob.timer);
      assert.ok(w.LONG_PREVIEW.anchorJob, 'still running after one task');
      row.then();
      assert.equal(w.LONG_PREVIEW.anchorJob, null);
      searches = 0;
      await page.tick(50);
      assert.equal(searches, 0, 'no search after it is dropped');
      assert.deepEqual(marked(page), []);
      assert.equal(w.PREVIEW_STATE.locked, false);
    });
  }
  w.longIndexFind = realFind;
  page.assertNoErrors();
  page.close();
});

test('passage order of the feedback list while a long document is still being indexed', async () => {
  const page = await openPage();
  const w = page.window;
  w.currentDocId = 'doc-long';
  const items = [
    { feedback_id: 'late', feedback: 'Late', timestamp: '2026-01-03T00:00:00Z', chunk_content: 'quick brown fox jumps over the lazy dog' },
    { feedback_id: 'early', feedback: 'Early', timestamp: '2026-01-01T00:00:00Z', chunk_content: 'Paragraph 12 talks about budgets' },
    { feedback_id: 'middle', feedback: 'Middle', timestamp: '2026-01-02T00:00:00Z', chunk_content: 'Paragraph 1502 talks about budgets' },
  ];
  w.FEEDBACK_CACHE['doc-long'] = items;
  w.FEEDBACK_VIEW.sort = 'passage';
  showPreview(page, longMarkdown(3000, TAIL));
  w.renderFeedbackList(items);
  const order = () => [...page.$('feedback-list').querySelectorAll('.feedback-card .fb-body')].map((el) => el.textContent);
  assert.deepEqual(order(), ['Late', 'Middle', 'Early'], 'positions not known yet: by time, newest first');
  await page.tick(50);
  assert.deepEqual(order(), ['Early', 'Middle', 'Late'], 'drawn again in passage order once they are');
  page.assertNoErrors();
  page.close();
});

test('a long document: the search text is the text the whole preview would show', async () => {
  const page = await openPage();
  const w = page.window;
  const text = longMarkdown(1500, TAIL);
  const box = showPreview(page, text);
  assert.ok(box.querySelectorAll('*').length < 600, 'the preview holds only part of the document');
  const whole = w.renderMarkdownInto(w.document.createElement('div'), text);
  const expected = w.normalizeForSearch(w.buildLinearTextMap(whole).text);
  assert.equal(w.previewSearchText(), expected);
  assert.equal(w.PREVIEW_INDEX_CACHE.raw, w.buildLinearTextMap(whole).text);
  // The passage sort's positions follow from it: a late passage after an early one, one
  // that is not there last.
  const early = w.getPassageIndex('Paragraph 12 talks about budgets');
  const late = w.getPassageIndex('quick brown fox jumps over');
  assert.equal(early, expected.indexOf('paragraph 12 talks about budgets'));
  assert.equal(late, expected.indexOf('quick brown fox jumps over'));
  assert.ok(early < late);
  assert.equal(w.getPassageIndex('nowhere in this text'), Infinity);
  page.close();
});

test('short documents are drawn whole; a new preview ends the long one', async () => {
  const page = await openPage();
  const w = page.window;
  const small = longMarkdown(200, TAIL);
  let box = showPreview(page, small);
  assert.equal(box.querySelector('.md-chunk'), null);
  assert.equal(box.children.length, w.splitMarkdownBlocks(small).length);
  assert.ok(box.textContent.includes('jumps over the lazy dog at the very end.'));
  showPreview(page, longMarkdown(3000));
  assert.equal(w.longPreviewActive(), true);
  box = showPreview(page, '# Short\n\nOne line.');
  assert.equal(w.longPreviewActive(), false);
  await page.tick(50);
  assert.deepEqual([...box.children].map((el) => el.textContent), ['Short', 'One line.']);
  assert.equal(page.$('preview').querySelectorAll('.md-preview').length, 1);
  w.previewRemoteDocument({ content: longMarkdown(3000), doc_type: 'md' });
  w.setPreviewState(null, '');
  assert.equal(w.longPreviewActive(), false, 'a preview emptied for the next opening is no longer long');
  page.assertNoErrors();
  page.close();
});

test('a drawn chunk is let go unless it holds the passage\'s mark or outline or the user\'s selection', async () => {
  const page = await openPage();
  const w = page.window;
  const rows = [
    { name: 'nothing', kept: false, setUp() {} },
    { name: 'a mark', kept: true, setUp() { assert.equal(w.highlightPassage('Paragraph 3 talks about budgets, hiring and the', {}), true); } },
    { name: 'an outline', kept: true, setUp(chunk) { chunk.el.querySelector('p').classList.add('preview-outline'); } },
    {
      name: 'the selection', kept: true,
      setUp(chunk) {
        const range = w.document.createRange();
        range.selectNodeContents(chunk.el.querySelector('p'));
        w.getSelection().addRange(range);
      },
    },
  ];
  for (const row of rows) {
    w.getSelection().removeAllRanges();
    showPreview(page, longMarkdown(3000));
    const chunk = w.LONG_PREVIEW.chunks[0];
    assert.equal(chunk.shown, true, 'the first chunk is drawn');
    row.setUp(chunk);
    w.releaseChunk(chunk);
    assert.equal(chunk.shown, row.kept, row.name);
    if (row.kept) assert.ok(chunk.el.querySelector('p'), `${row.name}: still drawn`);
    else {
      assert.equal(chunk.el.childNodes.length, 0, 'an empty box');
      assert.match(chunk.el.style.height, /^\d+px$/, 'of a height');
      w.drawChunk(w.LONG_PREVIEW, chunk);
      assert.equal(chunk.el.querySelector('h2').textContent, 'Section 0', 'drawn again the same');
    }
  }
  page.assertNoErrors();
  page.close();
});

// A long plain text (a log, code, CSV, JSON): lines of different lengths, one line written as
// markup, the passage at the very end.
function longPlainText(lines) {
  const out = [];
  for (let n = 0; n < lines; n += 1) {
    out.push(n % 40 === 39 ? "" : `[${10000 + n}] worker ${n % 7}: request handled in ${n % 97} ms, queue depth ${n % 13}`);
  }
  out.push('<b onclick="window.PWNED=1">bold?</b> & more');
  out.push('The closing remark mentions the quick brown fox', 'jumps over the lazy dog at the very end.');
  return out.join('\n');
}

function showText(page, text, { open = true } = {}) {
  page.window.previewRemoteDocument({ content: text, doc_type: 'txt' });
  if (open) openFirstScreen(page);
  return page.$('preview').querySelector('pre.text-preview');
}

test('a long plain text: one preformatted block drawn in chunks of text nodes, the first screen at once', async () => {
  const page = await openPage();
  const w = page.window;
  const text = longPlainText(6000);
  let pre;
  const reads = countLayoutReads(w, () => { pre = showText(page, text, { open: false }); });
  assert.equal(reads, 0, 'no layout read in the task that takes in the text');
  assert.equal(pre.childNodes.length, 0, 'nothing drawn in that task');
  openFirstScreen(page);
  assert.ok(pre, 'a preformatted block');
  assert.equal(page.$('preview').querySelectorAll('pre').length, 1, 'one block');
  const chunks = w.LONG_PREVIEW.chunks;
  const shown = chunks.filter((c) => c.shown);
  assert.ok(shown.length >= 1 && shown.length < 10, `the first screen (${shown.length} of ${chunks.length} chunks)`);
  assert.ok(pre.textContent.length < 20000, `not the whole text (${pre.textContent.length} of ${text.length})`);
  assert.ok(pre.textContent.startsWith(text.slice(0, 100)), 'from its start');
  await page.tick(50);
  // Every character is in exactly one chunk, in order; a chunk ends at a line break.
  assert.equal(w.LONG_PREVIEW.chunks.map((c) => text.slice(c.from, c.to)).join(''), text);
  for (const c of w.LONG_PREVIEW.chunks.slice(0, -1)) assert.equal(text[c.to - 1], '\n');
  // A drawn chunk holds its text as one text node; the markup in the text stays text.
  for (const c of w.LONG_PREVIEW.chunks) w.drawChunk(w.LONG_PREVIEW, c);
  for (const c of w.LONG_PREVIEW.chunks) {
    const nodes = [...c.body.childNodes];
    assert.equal(nodes.length, 1);
    assert.equal(nodes[0].nodeType, 3, 'a text node');
  }
  assert.equal(pre.querySelector('b'), null);
  assert.equal(pre.textContent, text, 'drawn whole it is the text itself');
  assert.equal(w.PWNED, undefined);
  page.assertNoErrors();
  page.close();
});

test('a long plain text: the highlight finds a passage anywhere, the search text is the text\'s', async () => {
  const page = await openPage();
  const w = page.window;
  const scrolled = recordScrolls(w);
  const text = longPlainText(6000);
  const pre = showText(page, text);
  assert.equal(w.highlightPassage('[10003] worker 3: request handled in 3 ms', {}), true, 'in the first screen at once');
  assert.deepEqual(marked(page), ['[10003] worker 3: request handled in 3 ms']);
  assert.equal(w.highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true }), false, 'far down: once indexed');
  await page.tick(50);
  assert.deepEqual(marked(page), ['quick brown fox\njumps over the lazy dog']);
  assert.equal(scrolled.at(-1).el, pre.querySelector('mark.passage-highlight'));
  assert.equal(w.previewSearchText(), w.normalizeForSearch(text));
  assert.ok(w.getPassageIndex('request handled in 5 ms') < w.getPassageIndex('quick brown fox'));
  // Without a match in any line the whole block is outlined, as for a short text (after the
  // anchor retry's own tasks).
  w.highlightPassage('nothing like this anywhere in the file at all', { scroll: true });
  await page.tick(0);
  assert.ok(pre.classList.contains('preview-outline'));
  page.assertNoErrors();
  page.close();
});

// A copy event as the web view sends it, with the clipboard data it fills.
function copySelection(w) {
  const data = {};
  const ev = new w.Event('copy', { bubbles: true, cancelable: true });
  ev.clipboardData = { setData(type, value) { data[type] = value; } };
  w.document.dispatchEvent(ev);
  return { text: data['text/plain'], handled: ev.defaultPrevented };
}

test('copying a selection that runs over chunks not drawn gives the whole selected text', async () => {
  const page = await openPage();
  const w = page.window;
  const select = (startNode, startOffset, endNode, endOffset) => {
    const range = w.document.createRange();
    range.setStart(startNode, startOffset);
    range.setEnd(endNode, endOffset);
    w.getSelection().removeAllRanges();
    w.getSelection().addRange(range);
  };
  await t_text();
  await t_markdown();
  page.assertNoErrors();
  page.close();

  async function t_text() {
    const text = longPlainText(6000);
    showText(page, text);
    await page.tick(50);
    const view = w.LONG_PREVIEW;
    const first = view.chunks[0];
    const last = view.chunks[view.chunks.length - 1];
    w.drawChunk(view, last);
    const firstNode = first.body.firstChild;
    const lastNode = last.body.firstChild;
    // From the 5th character of the text to 10 characters before its end.
    select(firstNode, 5, lastNode, lastNode.nodeValue.length - 10);
    let copied = copySelection(w);
    assert.equal(copied.handled, true);
    assert.equal(copied.text, text.slice(5, text.length - 10));
    // Everything, from before the preview to after it (select all).
    const preview = page.$('preview');
    select(preview.parentNode, 0, preview.parentNode, preview.parentNode.childNodes.length);
    copied = copySelection(w);
    assert.ok(copied.text.includes(text), 'the whole text');
    // A selection within drawn text is left to the web view.
    select(firstNode, 0, firstNode, 20);
    assert.equal(copySelection(w).handled, false);
  }

  async function t_markdown() {
    const text = longMarkdown(3000, TAIL);
    showPreview(page, text);
    await page.tick(50);
    const view = w.LONG_PREVIEW;
    const last = view.chunks[view.chunks.length - 1];
    w.drawChunk(view, last);
    const firstP = view.chunks[0].body.querySelector('p');
    const lastP = [...last.body.querySelectorAll('p')].pop();
    select(firstP.firstChild, 0, lastP.firstChild, 5);
    const copied = copySelection(w);
    assert.equal(copied.handled, true);
    const lines = copied.text.split('\n\n');
    assert.equal(lines[0], firstP.textContent);
    assert.equal(lines.at(-1), 'jumps');
    assert.ok(lines.includes('Paragraph 1501 talks about budgets, hiring and the plan for quarter 2.'), 'a block never drawn, as it is shown');
    assert.ok(lines.includes('Section 1500'));
    assert.ok(copied.text.includes('item 1505 with bold and code\nsecond item 1505'), 'list items on their own lines');
  }
});
