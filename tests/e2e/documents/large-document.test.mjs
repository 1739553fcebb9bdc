// End-to-end: the demo account's long Markdown document (about 1 MB) in the real window,
// from the local service over TLS. The first screen is drawn at once with few elements;
// scrolling to the end draws the end; hovering a card whose passage is at the very end marks
// it and brings it into view; a passage at the start still marks at the start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';
import { signInDemo, screenshot } from '../lib/steps.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const TITLE = 'Field notes archive.md';
let svc;
let app;
let docId;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  const session = await svc.json('POST', '/api/login', { username: DEMO.username, password: DEMO.password });
  const files = await svc.request('GET', `/api/load_user_files?connection_id=${session.user_id}&page_size=500`, { token: session.auth_token });
  const doc = files.files.find((f) => f.title === TITLE);
  assert.ok(doc, `the demo data holds ${TITLE}: ${files.files.map((f) => f.title)}`);
  docId = doc.document_id || doc.documentId || doc.id;
  app = await launchApp({ dir: makeHome(), extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 60000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);

// What the preview holds and whether an element is inside the preview's visible part.
const VIEW = `const preview = document.getElementById('preview');
  const inView = (el) => { if (!el) return false; const p = preview.getBoundingClientRect(); const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= p.top - 1 && r.bottom <= p.bottom + 1; };`;

test('sign in and open the long document', async () => {
  await signInDemo(app, svc);
  await app.closeFirstRunDialog();
  await app.driver.executeAsync('const done = arguments[arguments.length - 1]; showFeedbackForDocId(arguments[0]).then(() => done(true));', [docId]);
  await app.waitFor(() => run('return document.querySelectorAll("#feedback-list .feedback-card").length === 2;'), 20000, 'two feedback cards');
  const first = await run(`${VIEW}
    const h1 = preview.querySelector('.md-preview h1');
    return { h1: h1 && h1.textContent, inView: inView(h1), elements: preview.querySelectorAll('*').length,
      text: preview.querySelector('.md-preview').textContent.length };`);
  assert.equal(first.h1, 'Field notes archive');
  assert.equal(first.inView, true);
  assert.ok(first.elements < 1000, `a first screen of elements, not the whole document (${first.elements})`);
  assert.ok(first.text < 100000, `a first screen of text (${first.text} characters drawn of about a million)`);
  // The onboarding strip may stand above the document: the shot brings the preview up.
  await run('document.getElementById("preview").scrollIntoView({ block: "start" });');
  await screenshot(app, SHOT_DIR, 'large-document-first-screen');
});

test('scrolling to the end draws the end; what was passed is let go again', async () => {
  await run('const p = document.getElementById("preview"); p.scrollTop = p.scrollHeight;');
  // Each scroll lands nearer the end as the chunks drawn there take their real height.
  await app.waitFor(async () => run(`${VIEW}
    preview.scrollTop = preview.scrollHeight;
    const h2 = [...preview.querySelectorAll('.md-preview h2')].pop();
    return !!h2 && h2.textContent === 'Closing remarks' && inView(h2);`), 15000, 'the closing section in view');
  const end = await run(`${VIEW} return { elements: preview.querySelectorAll('*').length,
    start: !!preview.querySelector('.md-preview h1') };`);
  assert.ok(end.elements < 1500, `only the part near the view is drawn (${end.elements})`);
  assert.equal(end.start, false, 'the start is let go once far away');
  await screenshot(app, SHOT_DIR, 'large-document-end');
});

const hover = (feedback) => run(`${VIEW}
  const card = [...document.querySelectorAll('#feedback-list .feedback-card')].find((c) => c.querySelector('.fb-body').textContent === arguments[0]);
  card.dispatchEvent(new MouseEvent('mouseenter'));
  return [...preview.querySelectorAll('mark.passage-highlight')].map((m) => m.textContent);`, [feedback]);

test('a passage at the end is marked from the top of the document and brought into view', async () => {
  await run('const p = document.getElementById("preview"); p.scrollTop = 0;');
  await app.waitFor(() => run(`${VIEW} return inView(preview.querySelector('.md-preview h1'));`), 15000, 'the start in view again');
  assert.deepEqual(await hover('Which project was this? Name it.'), ['Note 1.2: the Birch team talked about ', 'shared agendas']);
  const closing = 'The last visit showed that teams who write their decisions down stop asking the same question in every meeting.';
  // The card's own highlight (the one a notification target asks for) scrolls the preview.
  const marks = await run(`${VIEW}
    highlightPassage(arguments[0], { scroll: true });
    return [...preview.querySelectorAll('mark.passage-highlight')].map((m) => m.textContent);`, [closing]);
  assert.deepEqual(marks, [closing]);
  await app.waitFor(() => run(`${VIEW} return inView(preview.querySelector('mark.passage-highlight'));`), 15000, 'the marked passage in view');
  await screenshot(app, SHOT_DIR, 'large-document-highlight-end');
  // Hovering the card of the end's passage marks it too.
  assert.deepEqual(await hover('This is the study\'s main finding; move it to the summary at the top.'), [closing]);
});

test('a long Markdown document: drawing around the view does not move what the user sees', async () => {
  // A jump far from anything drawn: the chunks around the view are drawn over the next
  // frames, those above it measured and the scroll position corrected by what they gained or
  // lost. The block first seen at the top of the view stays where it was meanwhile.
  const firstVisible = `${VIEW}
    const { top, bottom } = preview.getBoundingClientRect();
    const el = [...preview.querySelectorAll('.md-preview .chunk-body > *')].find((b) => {
      const r = b.getBoundingClientRect();
      return r.bottom > top + 1 && r.top < bottom;
    });
    return el ? { text: el.textContent, top: Math.round(el.getBoundingClientRect().top - top) } : null;`;
  const settled = 'return !LONG_PREVIEW.frame && !LONG_PREVIEW.gliding && LONG_PREVIEW.chunks.every((c) => !c.fresh && !c.locked);';
  for (const share of [0.5, 0.25, 0.75]) {
    await run('const p = document.getElementById("preview"); p.scrollTop = p.scrollHeight * arguments[0];', [share]);
    const seen = await app.waitFor(() => run(firstVisible), 15000, 'a block in view');
    await app.waitFor(() => run(settled), 15000, 'the view settled');
    const now = await run(firstVisible);
    assert.equal(now.text, seen.text, `the same block at the top of the view (${share})`);
    assert.ok(Math.abs(now.top - seen.top) <= 2, `at the same place (${seen.top} -> ${now.top})`);
  }
});

const LOG_LINES = 14500;
function longLog() {
  const lines = [];
  for (let n = 0; n < LOG_LINES; n += 1) {
    lines.push(`[${String(100000 + n)}] worker ${n % 7}: request ${n} handled in ${n % 97} ms, queue depth ${n % 13}`);
  }
  lines.push('<b>markup stays text</b>', 'The closing remark mentions the quick brown fox', 'jumps over the lazy dog at the very end.');
  return lines.join('\n');
}

test('a long plain-text file: the first screen, the end, the passage at the end marked, and copying all of it', async () => {
  const root = await run('return (CFG && (CFG.root || CFG.root_path)) || "";');
  assert.ok(root, 'an active root');
  const text = longLog();
  assert.ok(text.length > 900000 && text.length < 1000000, `about 1 MB (${text.length})`);
  fs.writeFileSync(`${root}/server.log`, text);
  await app.driver.executeAsync('const done = arguments[arguments.length - 1]; showFeedbackForFile("server.log").then(() => done(true));');
  // The first screen is drawn in a task of its own, right after the frame that shows the
  // opened file's empty preview.
  await app.waitFor(() => run('const pre = document.querySelector("#preview pre.text-preview"); return !!pre && pre.textContent.length > 0;'), 5000, 'the first screen');
  const first = await run(`${VIEW}
    const pre = preview.querySelector('pre.text-preview');
    return { pres: preview.querySelectorAll('pre').length, start: pre.textContent.slice(0, 60), drawn: pre.textContent.length,
      elements: preview.querySelectorAll('*').length };`);
  assert.equal(first.pres, 1, 'one preformatted block');
  assert.equal(first.start, text.slice(0, 60));
  assert.ok(first.drawn < 60000, `a first screen of text (${first.drawn} characters drawn)`);
  await run('document.getElementById("preview").scrollIntoView({ block: "start" });');
  await screenshot(app, SHOT_DIR, 'large-text-first-screen');
  // The passage at the end, asked for at once after opening: marked when the text is indexed.
  await run('highlightPassage("quick brown fox jumps over the lazy dog", { scroll: true });');
  await app.waitFor(() => run(`${VIEW} return inView(preview.querySelector('mark.passage-highlight'));`), 15000, 'the marked passage in view');
  const marks = await run('return [...document.querySelectorAll("#preview mark.passage-highlight")].map((m) => m.textContent);');
  assert.deepEqual(marks, ['quick brown fox\njumps over the lazy dog']);
  assert.ok(await run('return document.querySelector("#preview pre").textContent.includes("<b>markup stays text</b>") && !document.querySelector("#preview pre b");'));
  // Once the glide has ended and the view has caught up, the passage is still in view.
  await app.waitFor(() => run('return !LONG_PREVIEW.frame && !LONG_PREVIEW.gliding && LONG_PREVIEW.chunks.every((c) => !c.fresh && !c.locked);'), 15000, 'the view settled');
  assert.equal(await run(`${VIEW} return inView(preview.querySelector('mark.passage-highlight'));`), true, 'the passage in view at rest');
  // The shot shows the whole preview box (the page around it may have scrolled with the glide).
  await run('document.getElementById("preview").scrollIntoView({ block: "end" });');
  await screenshot(app, SHOT_DIR, 'large-text-highlight-end');
  // Select all of the preview and copy: the whole text, though most of it is not drawn.
  const copied = await run(`const pre = document.querySelector('#preview pre');
    const sel = getSelection(); sel.removeAllRanges(); sel.selectAllChildren(pre);
    const data = new DataTransfer();
    const ev = new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true });
    pre.dispatchEvent(ev);
    sel.removeAllRanges();
    return { handled: ev.defaultPrevented, text: data.getData('text/plain') };`);
  assert.equal(copied.handled, true);
  assert.equal(copied.text.length, text.length);
  assert.equal(copied.text === text, true, 'the text exactly');
});
