'use strict';
// Feedback pane: candidates and anchors, the highlight cascade in a rendered preview, the
// list's filters, sort and cards, and the feedback poll's rules.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const ROOT = '/home/u/Velmora';

async function openPage(answers = {}, cfg = SIGNED_IN) {
  return loadWithSettings(settingsRecord(cfg), { answers });
}

// Shows Markdown in the preview as an opened remote document would.
function showPreview(page, markdown) {
  page.window.previewRemoteDocument({ content: markdown, doc_type: 'md' });
  return page.$('preview').querySelector('.md-preview');
}
const marked = (page) => [...page.$('preview').querySelectorAll('mark.passage-highlight')].map((m) => m.textContent);

test('candidates and anchors', async () => {
  const page = await openPage();
  const w = page.window;
  assert.deepEqual([...w.buildHighlightCandidates('  ')], []);
  assert.deepEqual([...w.buildHighlightCandidates('Hello  **world**')], ['Hello **world**', 'Hello world']);
  const words = Array.from({ length: 20 }, (_, i) => `w${i}`).join(' ');
  const c = [...w.buildHighlightCandidates(words)];
  const want = [
    words,
    words.split(' ').slice(0, 18).join(' '), words.split(' ').slice(0, 6).join(' '), words.split(' ').slice(0, 10).join(' '),
    words.split(' ').slice(0, 12).join(' '), words.split(' ').slice(4, 16).join(' '), words.split(' ').slice(8).join(' '),
  ];
  assert.deepEqual(c, want);
  const blocks = [...w.buildHighlightCandidates('First block here\n\n\nsecond, longer block text')];
  assert.deepEqual(blocks.slice(0, 4), ['First block here second, longer block text', 'second, longer block text', 'First block here',
    'First block here second, longer block']);
  const anchors = [
    ['a b c d e', []],
    ['t1 t2 t3 t4 t5 t6', ['t1 t2 t3 t4 t5 t6']],
    [Array.from({ length: 20 }, (_, i) => `t${i}`).join(' '), null],
  ];
  for (const [text, expected] of anchors) {
    const got = [...w.buildAnchorSegments(text)];
    if (expected) assert.deepEqual(got, expected, text);
    else {
      const t = text.split(' ');
      assert.deepEqual(got, [t.slice(0, 14), t.slice(6), t.slice(0, 10), t.slice(10), t.slice(0, 8), t.slice(6, 14), t.slice(12)].map((x) => x.join(' ')));
    }
  }
  const ordered = [...w.orderHighlightCandidates(['bb', 'a', 'ccc'])];
  assert.deepEqual(ordered, ['ccc', 'bb', 'a']);
  // A word character is a letter, digit or "_" of any script.
  const normalized = [
    ['  Hello,\tWORLD!  x_y ', 'hello world x_y'],
    ['Привет, мир! Café déjà', 'привет мир café déjà'],
    ['Καλημέρα, ΚΌΣΜΕ; ξένος-λόγος', 'καλημέρα κόσμε ξένος λόγος'],
    ['Zahl ٣ und ३ — «zitat»', 'zahl ٣ und ३ zitat'],
    ['日本語の文章。終わり', '日本語の文章 終わり'],
    ['—!?', ''],
  ];
  for (const [text, want] of normalized) assert.equal(w.normalizeForSearch(text), want, text);
  assert.deepEqual([...w.buildHighlightCandidates('Привет, мир!')], ['Привет, мир!', 'Привет мир']);
  assert.equal(w.stripMarkdown('# Title with `code` and [link](http://x) ![img](y) **bold**'), 'Title with code and link bold');
  page.close();
});

test('the cascade: split paragraph, comma gap, no punctuation, outline, nothing', async () => {
  const rows = [
    { md: 'The quick brown fox\n\njumps over the lazy dog', passage: 'brown fox jumps over', marks: ['brown fox', 'jumps over'] },
    { md: 'alpha, beta and gamma', passage: 'alpha beta and', marks: ['alpha, beta and'] },
    { md: 'say hello world today', passage: 'hello, world', marks: ['hello world'] },
    { md: 'Budget review notes\n\nSecond paragraph on hiring plans', passage: 'hiring plans were discussed at length yesterday', outline: 'Second paragraph on hiring plans' },
    { md: 'Nothing alike here', passage: 'zzz qqq', none: true },
    // Other scripts: the comma gap, and a passage with one word changed since, whose own
    // paragraph is outlined.
    { md: 'Доброе утро, команда проекта', passage: 'утро команда', marks: ['утро, команда'] },
    { md: 'Отчёт за первый квартал готов\n\nБюджет на следующий квартал утверждён\n\nПланы найма обсуждались долго',
      passage: 'Бюджет на будущий квартал утверждён', outline: 'Бюджет на следующий квартал утверждён' },
    { md: 'Résumé du projet\n\nLa réunion a été déplacée à jeudi', passage: 'La réunion été reportée à jeudi', outline: 'La réunion a été déplacée à jeudi' },
  ];
  for (const row of rows) {
    const page = await openPage();
    const box = showPreview(page, row.md);
    const before = box.textContent;
    const ok = page.window.highlightPassage(row.passage, { lock: true });
    if (row.marks) assert.deepEqual(marked(page), row.marks, row.passage);
    if (row.outline) assert.equal(box.querySelector('.preview-outline').textContent, row.outline);
    assert.equal(ok, !row.none, row.passage);
    assert.equal(page.window.PREVIEW_STATE.locked, !row.none);
    page.window.clearPreviewHighlights();
    assert.equal(page.$('preview').querySelectorAll('mark, .preview-outline').length, 0);
    assert.equal(box.textContent, before, 'clearing the marks gives the text back as it was');
    page.close();
  }
  const page = await openPage();
  page.window.previewRemoteDocument({ content: 'plain words only', doc_type: 'txt' });
  page.window.highlightPassage('unrelated passage text', {});
  assert.ok(page.$('preview').querySelector('pre').classList.contains('preview-outline'), 'plain text outlines the whole preview');
  page.close();
});

const ITEMS = [
  { feedback_id: 'f1', feedback: 'old note', timestamp: '2026-01-01T00:00:00Z', chunk_id: 'c1', chunk_content: 'jumps over the lazy dog' },
  { feedback_id: 'f2', feedback: 'new note', timestamp: '2026-03-01T00:00:00Z', chunk_id: 'c2', chunk_content: 'not in this preview at all' },
  { feedback_id: 'f3', feedback: 'mid note', timestamp: '2026-02-01T00:00:00Z', chunk_id: 'c3', chunk_content: 'The quick brown fox',
    references: [{ title: 'Ref', author: 'Ann', content: 'x'.repeat(300), type: 'doc', document_id: 'local-doc' }, { document_id: 'remote doc' }] },
];

async function listPage() {
  const page = await openPage({
    get_state: { files: { [`${ROOT}/a.md`]: { document_id: 'local-doc' } }, groups: {} },
    get_document_meta: { document_id: 'd', content: 'The quick brown fox\n\njumps over the lazy dog', doc_type: 'md' },
    get_document_feedback: { feedback: ITEMS },
  });
  await page.window.showFeedbackForDocId('d');
  return page;
}
const order = (page) => [...page.$('feedback-list').querySelectorAll('.fb-body')].map((n) => n.textContent);
function choose(page, id, value) {
  page.$(id).value = value;
  page.$(id).dispatchEvent(new page.window.Event('change'));
}

test('a Cyrillic preview: cards in passage order', async () => {
  const paragraphs = ['Отчёт за первый квартал готов', 'Бюджет на следующий квартал утверждён', 'Планы найма обсуждались долго'];
  // Newest first would be the reverse of the passages' order.
  const items = paragraphs.map((text, i) => ({
    feedback_id: `k${i}`, feedback: `note ${i}`, timestamp: `2026-0${3 - i}-01T00:00:00Z`, chunk_id: `kc${i}`, chunk_content: text,
  }));
  items.push({ feedback_id: 'k9', feedback: 'elsewhere', timestamp: '2026-05-01T00:00:00Z', chunk_id: 'kc9', chunk_content: 'Совсем другой текст' });
  const page = await openPage({
    get_document_meta: { document_id: 'd', content: paragraphs.join('\n\n'), doc_type: 'md' },
    get_document_feedback: { feedback: [...items].reverse() },
  });
  await page.window.showFeedbackForDocId('d');
  choose(page, 'feedbackSort', 'passage');
  assert.deepEqual(order(page), ['note 0', 'note 1', 'note 2', 'elsewhere']);
  assert.ok(page.window.getPassageIndex(paragraphs[1]) > page.window.getPassageIndex(paragraphs[0]));
  page.close();
});

test('sorts and filters of the list', async () => {
  const page = await listPage();
  page.window.rebuildNotifIndex([{ event_id: 'e1', chunk_id: 'c1', severity: 'HIGH', intent: 'potential_conflict' }]);
  const rows = [
    ['feedbackSort', 'newest', ['new note', 'mid note', 'old note']],
    ['feedbackSort', 'oldest', ['old note', 'mid note', 'new note']],
    ['feedbackSort', 'passage', ['mid note', 'old note', 'new note']],
    ['feedbackSort', 'notif_score', ['old note', 'new note', 'mid note']],
    ['feedbackFilter', 'priority', ['old note']],
    ['feedbackFilter', 'no_notif', ['new note', 'mid note']],
    ['feedbackFilter', 'all', ['new note', 'mid note', 'old note']],
    ['feedbackIntentFilter', 'hidden_overlap', []],
  ];
  choose(page, 'feedbackSort', 'newest');
  for (const [id, value, want] of rows) {
    if (id === 'feedbackFilter') choose(page, 'feedbackSort', 'newest');
    choose(page, id, value);
    if (want.length) assert.deepEqual(order(page), want, `${id}=${value}`);
    else assert.equal(page.$('feedback-list').textContent, 'No feedback matches the current filters.');
  }
  choose(page, 'feedbackIntentFilter', 'potential_conflict');
  const card = page.$('feedback-list').querySelector('.feedback-card');
  assert.ok(card.classList.contains('intensity-high'));
  assert.deepEqual([...card.querySelectorAll('.fb-tags span')].map((s) => s.textContent).slice(0, 3),
    ['potential_conflict', 'intensity:high', 'sev:HIGH']);
  page.close();
});

test('"drop" events and events without an id mark the cards as the index holds them, and the file list\'s score agrees', async () => {
  const page = await listPage();
  const w = page.window;
  const now = new Date(page.clock.now).toISOString();
  const events = [
    // Shown in no notification tab, but indexed for the feedback list while unread.
    { event_id: 'e-drop', delivery_action: 'drop', intent: 'potential_conflict', target_doc_id: 'local-doc', target_chunk_id: 'c1',
      severity: 'HIGH', certainty: 'HIGH', relevance: 'HIGH', novelty: 'HIGH', created_at: now },
    { delivery_action: 'digest', intent: 'relevant_update', target_doc_id: 'local-doc', chunk_id: 'c3', severity: 'MEDIUM', created_at: now },
    // Read events are not indexed.
    { event_id: 'e-read', delivery_action: 'push', target_doc_id: 'local-doc', chunk_id: 'c2', severity: 'HIGH', acknowledged_at: now },
  ];
  page.bridge.answer('get_notification_events', { events, total_count: events.length });
  await w.refreshNotifications();
  await page.settle();
  const cardOf = (text) => [...page.$('feedback-list').querySelectorAll('.feedback-card')].find((c) => c.textContent.includes(text));
  const tags = (card) => [...card.querySelectorAll('.fb-tags .notif-tag')].map((s) => s.textContent);
  const rows = [
    // [card, intensity class, tags]
    ['old note', 'intensity-high', ['potential_conflict', 'intensity:high', 'sev:HIGH', 'cert:HIGH', `score:${w.getNotifEntryForChunk('c1').rank}`]],
    ['mid note', 'intensity-medium', ['relevant_update', 'intensity:medium', 'sev:MEDIUM', `score:${w.getNotifEntryForChunk('c3').rank}`]],
    ['new note', null, []],
  ];
  for (const [text, cls, want] of rows) {
    const card = cardOf(text);
    assert.deepEqual([...card.classList].filter((c) => c.startsWith('intensity-')), cls ? [cls] : [], text);
    assert.deepEqual(tags(card), want, text);
  }
  assert.equal(w.getNotifEntryForChunk('c1').rank, 220, 'four HIGH buckets, created now');
  // The file list's notification score of the tracked file is the best card's score.
  assert.equal(w.notifScoreFor(ROOT, { rel: 'a.md' }), 220);
  const choose = (id, value) => { page.$(id).value = value; page.$(id).dispatchEvent(new w.Event('change')); };
  choose('feedbackFilter', 'with_notif');
  assert.deepEqual(order(page), ['mid note', 'old note']);
  choose('feedbackFilter', 'priority');
  assert.deepEqual(order(page), ['old note']);
  choose('feedbackFilter', 'all');
  choose('feedbackSort', 'notif_score');
  assert.deepEqual(order(page), ['old note', 'mid note', 'new note']);
  assert.equal(page.$('notifications-list').querySelectorAll('.notif-card').length, 0, 'the drop event is shown in no tab');
  page.close();
});

test('cards: references, remembered sections, hover highlight and the notification target', async () => {
  const page = await listPage();
  const w = page.window;
  const card = [...page.$('feedback-list').querySelectorAll('.feedback-card')].find((c) => c.textContent.includes('mid note'));
  const refs = card.querySelector('#refs-f3');
  assert.equal(refs.querySelector('summary').textContent, 'References (2)');
  const [local, remote] = refs.querySelectorAll('.ref-card');
  assert.deepEqual([...local.querySelectorAll('button')].map((b) => b.textContent), ['Open locally', 'View in Web']);
  assert.deepEqual([...remote.querySelectorAll('button')].map((b) => b.textContent), ['Open in Main', 'View in Web']);
  assert.equal(local.querySelector('.ref-body').textContent, `${'x'.repeat(240)}…`);
  assert.equal(remote.querySelector('.ref-title').textContent, 'Untitled');
  remote.querySelectorAll('button')[1].click();
  await page.settle();
  assert.equal(page.bridge.lastCall('open_url').args.url, `${w.webBase()}/workspace/remote%20doc`);

  const passage = card.querySelector('#chunk-f3');
  passage.open = true;
  passage.dispatchEvent(new w.Event('toggle'));
  w.refreshFeedbackView();
  assert.equal(page.$('chunk-f3').open, true, 'the open section survives a redraw');

  const fresh = () => [...page.$('feedback-list').querySelectorAll('.feedback-card')].find((c) => c.textContent.includes('mid note'));
  fresh().dispatchEvent(new w.Event('mouseenter'));
  assert.deepEqual(marked(page), ['The quick brown fox']);
  assert.ok(fresh().classList.contains('focused'));
  fresh().dispatchEvent(new w.Event('mouseleave'));
  assert.deepEqual(marked(page), []);

  // The notification's card is scrolled to the top of the view and stops below the sticky
  // header, however tall the header's banners make it.
  page.document.querySelector('.app-header').getBoundingClientRect = () => ({ top: 0, bottom: 266.4, height: 266.4 });
  const scrolled = [];
  w.HTMLElement.prototype.scrollIntoView = function (opts) { scrolled.push([this.className, JSON.parse(JSON.stringify(opts))]); };
  w.renderFeedbackList(w.FEEDBACK_CACHE.d, 'c1');
  assert.deepEqual(scrolled, [['feedback-card highlight', { behavior: 'smooth', block: 'start' }]]);
  assert.equal(page.document.documentElement.style.getPropertyValue('--sticky-header-offset'), '278px');
  const rule = [...page.document.styleSheets[0].cssRules].find((r) => r.selectorText === '.feedback-card' && /scroll-margin-top/.test(r.cssText));
  assert.ok(rule, 'a scroll margin for the cards');
  assert.match(rule.cssText, /scroll-margin-top: var\(--sticky-header-offset/);
  const target = page.$('feedback-list').querySelector('.feedback-card.highlight');
  assert.equal(target.querySelector('.feedback-flag').textContent, 'Matches notification');
  assert.deepEqual(marked(page), ['jumps over the lazy dog']);
  assert.equal(w.PREVIEW_STATE.locked, true);
  page.key(page.document, 'Escape');
  assert.deepEqual(marked(page), []);
  await page.tick(10001);
  assert.equal(page.$('feedback-list').querySelectorAll('.feedback-flag').length, 0, 'the flag goes when the highlight expires');
  assert.equal(w.getLatestFeedbackTs('d'), Date.parse('2026-03-01T00:00:00Z'));
  assert.equal(w.getLatestFeedbackTs('none'), 0);
  page.close();
});

test('feedback poll: only signed in, never twice at once, again at each settings load', async () => {
  const state = { files: { [`${ROOT}/a.md`]: { document_id: 'd1' }, [`${ROOT}/b.md`]: { documentId: 'd2' }, [`${ROOT}/c.md`]: {} }, groups: {} };
  const out = await openPage({ get_state: state }, {});
  assert.equal(out.bridge.callsOf('get_document_feedback').length, 0, 'signed out: no poll');
  out.close();

  let hold;
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), { answers: { get_state: state }, before(window, p) { hold = p.bridge.hold('get_document_feedback'); } });
  assert.deepEqual(page.bridge.callsOf('get_document_feedback').map((c) => c.args.docId), ['d1']);
  await page.tick(30000);
  await page.window.loadSettings();
  await page.settle();
  assert.equal(page.bridge.callsOf('get_document_feedback').length, 1, 'no second poll while one runs');
  hold.reject('Feedback failed: 500 Internal Server Error', 0);
  await page.settle(20);
  assert.match(page.logText(), /\[feedback-poll\] failed for d1: Feedback failed: 500/);
  hold.resolve({ feedback: [{ feedback_id: 'x', timestamp: 5 }] }, 1);
  await page.settle(20);
  assert.deepEqual(page.bridge.callsOf('get_document_feedback').map((c) => c.args.docId), ['d1', 'd2']);
  assert.equal(page.window.getLatestFeedbackTs('d2'), 5);
  await page.window.loadSettings();
  await page.settle(20);
  assert.equal(page.bridge.callsOf('get_document_feedback').length, 3, 'a settings load starts a new poll');
  hold.resolve({ feedback: [] }, 2);
  await page.settle(20);
  assert.deepEqual(page.bridge.callsOf('get_document_feedback').map((c) => c.args.docId), ['d1', 'd2', 'd1', 'd2']);
  page.close();
});

test('feedback poll: a run whose answer never comes holds the later runs back for 60 s only', async () => {
  const state = { files: { [`${ROOT}/a.md`]: { document_id: 'd1' }, [`${ROOT}/b.md`]: { document_id: 'd2' } }, groups: {} };
  let hold;
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), { answers: { get_state: state }, before(window, p) { hold = p.bridge.hold('get_document_feedback'); } });
  const asked = () => page.bridge.callsOf('get_document_feedback').map((c) => c.args.docId);
  assert.deepEqual(asked(), ['d1']);
  await page.tick(30000);
  assert.deepEqual(asked(), ['d1'], 'a turn within 60 s of the hung run passes');
  await page.tick(30000);
  assert.deepEqual(asked(), ['d1', 'd1'], 'after 60 s the next turn polls again');

  // The hung run's answer arrives late: it finishes its own round and does not free the
  // turns of the run that replaced it.
  hold.resolve({ feedback: [] }, 0);
  await page.settle(20);
  assert.deepEqual(asked(), ['d1', 'd1', 'd2']);
  hold.resolve({ feedback: [] }, 2);
  await page.settle(20);
  await page.tick(30000);
  assert.deepEqual(asked(), ['d1', 'd1', 'd2'], 'the newer run is still under way');
  hold.resolve({ feedback: [{ feedback_id: 'n', timestamp: 7 }] }, 1);
  await page.settle(20);
  hold.resolve({ feedback: [] }, 3);
  await page.settle(20);
  assert.deepEqual(asked(), ['d1', 'd1', 'd2', 'd2']);
  assert.equal(page.window.getLatestFeedbackTs('d1'), 7);
  await page.tick(30000);
  assert.deepEqual(asked(), ['d1', 'd1', 'd2', 'd2', 'd1'], 'the period goes on once every run is done');
  page.close();
});

// A long list of tracked files takes a run minutes; while its answers keep coming it is not
// stale, and no run starts beside it (runs started every minute would pile up, each with a
// request of its own at a time). The tracked files are listed once per version of them:
// the next run over an unchanged state does not list them again.
test('feedback poll: a run that keeps hearing answers holds later runs back however long it takes', async () => {
  const state = { files: { [`${ROOT}/a.md`]: { document_id: 'd1' }, [`${ROOT}/b.md`]: { document_id: 'd2' }, [`${ROOT}/c.md`]: { document_id: 'd3' } }, groups: {} };
  let hold;
  let listed = 0;
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), {
    answers: { get_state: state },
    before(window, p) {
      hold = p.bridge.hold('get_document_feedback');
      const keys = window.Object.keys;
      window.Object.keys = function (o) {
        if (o && o === (window.STATE && window.STATE.files) && ROOT + '/a.md' in o) listed += 1;
        return keys(o);
      };
    },
  });
  const asked = () => page.bridge.callsOf('get_document_feedback').map((c) => c.args.docId);
  assert.deepEqual(asked(), ['d1']);
  const listedInFirstRun = listed;
  assert.ok(listedInFirstRun <= 1, `${listedInFirstRun} listings of the tracked files for one run`);
  await page.tick(40000);
  hold.resolve({ feedback: [] }, 0);
  await page.settle(20);
  assert.deepEqual(asked(), ['d1', 'd2']);
  await page.tick(40000);  // 80 s since the run began, 40 s since its last answer
  assert.deepEqual(asked(), ['d1', 'd2'], 'no second run beside one that is answered');
  hold.resolve({ feedback: [] }, 1);
  await page.settle(20);
  hold.resolve({ feedback: [{ feedback_id: 'x', timestamp: 9 }] }, 2);
  await page.settle(20);
  assert.deepEqual(asked(), ['d1', 'd2', 'd3']);
  assert.equal(page.window.getLatestFeedbackTs('d3'), 9);
  await page.tick(30000);
  assert.deepEqual(asked(), ['d1', 'd2', 'd3', 'd1'], 'the next turn after the run polls again');
  assert.equal(page.bridge.lastCall('get_state').same, true, 'the state did not change');
  assert.equal(listed, listedInFirstRun, 'the unchanged tracked files are not listed again');
  page.close();
});
