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

function showPreview(page, markdown) {
  page.window.previewRemoteDocument({ content: markdown, doc_type: 'md' });
  return page.$('preview').querySelector('.md-preview');
}
const marked = (page) => [...page.$('preview').querySelectorAll('mark.passage-highlight')].map((m) => m.textContent);

function recordScrolls(w) {
  const scrolled = [];
  w.Element.prototype.scrollIntoView = function (opts) { scrolled.push({ el: this, opts }); };
  return scrolled;
}

test('a long document: the first screen at once with few elements, every block has its place', async () => {
  const page = await openPage();
  const w = page.window;
  const text = longMarkdown(3000, TAIL);
  const blocks = w.splitMarkdownBlocks(text).length;
  const box = showPreview(page, text);
  const drawn = box.querySelectorAll('*').length;
  assert.ok(drawn < 400, `a first screen, not the whole document (${drawn} elements for ${blocks} blocks)`);
  assert.equal(box.querySelector('h2').textContent, 'Section 0', 'the document starts at its first block');
  const boxes = box.querySelectorAll(':scope > .md-chunk');
  assert.ok(boxes.length * w.LONG_PREVIEW_CHUNK_BLOCKS >= blocks, 'every block belongs to a box');
  for (const el of boxes) {
    if (!el.classList.contains('md-chunk-shown')) assert.match(el.style.height, /^\d+px$/, 'a box not drawn keeps a height');
  }
  // The source's search index is built after the first screen, a slice at a time.
  assert.equal(w.LONG_PREVIEW.index, null, 'not while the first screen is drawn');
  const slices = [];
  const realIndexBlocks = w.indexBlocks;
  w.indexBlocks = (view, job, end) => { slices.push(end - job.next); return realIndexBlocks(view, job, end); };
  await page.tick(50);
  w.indexBlocks = realIndexBlocks;
  assert.ok(w.LONG_PREVIEW.index, 'built once the page is idle');
  assert.ok(slices.length > 1 && slices.every((n) => n <= w.LONG_PREVIEW_INDEX_SLICE), `in slices (${slices})`);
  assert.equal(slices.reduce((a, b) => a + b, 0), blocks);
  assert.ok(box.querySelectorAll('*').length < 400, 'nothing more is drawn while the view stays at the top');
  assert.equal(box.textContent.includes('jumps over the lazy dog'), false);
  page.assertNoErrors();
  page.close();
});

test('a long document: a passage far down is found in the source, drawn, marked and scrolled to', async () => {
  const page = await openPage();
  const w = page.window;
  const scrolled = recordScrolls(w);
  const box = showPreview(page, longMarkdown(3000, TAIL));
  assert.equal(w.highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true, lock: true }), true);
  assert.deepEqual(marked(page), ['quick brown fox', 'jumps over the lazy dog']);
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
  // A hover elsewhere (no scroll) replaces the marks.
  w.clearPreviewHighlights();
  assert.equal(w.highlightPassage('Paragraph 2503 talks about budgets, hiring and the plan', {}), true);
  assert.deepEqual(marked(page), ['Paragraph 2503 talks about budgets, hiring and the ', 'plan']);
  assert.equal(scrolled.length, 1, 'no scroll when none is asked');
  page.assertNoErrors();
  page.close();
});

test('a long document: the outline of the best block and the anchor retry reach blocks not drawn', async (t) => {
  const page = await openPage();
  const w = page.window;
  const scrolled = recordScrolls(w);
  const text = longMarkdown(3000, ['Quarterly synopsis: reorganisation timeline, vendor consolidation, headcount freeze']);
  await t.test('outline', () => {
    const box = showPreview(page, text);
    assert.equal(w.highlightPassage('unrelated words then reorganisation timeline around vendor consolidation and headcount changes', { scroll: true }), true);
    const outlined = box.querySelectorAll('.preview-outline');
    assert.equal(outlined.length, 1);
    assert.equal(outlined[0].textContent, 'Quarterly synopsis: reorganisation timeline, vendor consolidation, headcount freeze');
    assert.equal(scrolled.at(-1).el, outlined[0]);
    assert.ok(box.querySelectorAll('*').length < 600, 'found without drawing the whole document');
  });
  await t.test('an item of a list far down', () => {
    const box = showPreview(page, text);
    assert.equal(w.highlightPassage('second item 2996', {}), true);
    assert.deepEqual(marked(page), ['second item 2996']);
    assert.equal(box.querySelector('mark').parentElement.tagName, 'LI');
  });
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
