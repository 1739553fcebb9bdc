// Benchmark: a 1 MB document previewed in the real window and one passage at its very end
// highlighted and scrolled to, beside a bare reference in the same window and run. Two kinds
// of document: Markdown (the passage split over two paragraphs) and plain text. The bare
// reference puts the same content as plain markup into a fresh element at once and lays it
// out (what any page pays to show those elements). Interleaved rounds, three figures per
// round and kind:
//   - product: the page's preview (a long document draws only what is near the view);
//   - whole: the page's preview with the long-document drawing switched off (everything
//     drawn at once, as before);
//   - bare: the bare reference.
// Times: first screen = from the start of the preview until its first screen is drawn (a long
// document draws it in a task after the one that takes in the document) and laid out; usable = until
// the passage is marked and laid out (a highlight asked for before the document's text is
// ready is made as soon as it is); glided there = until the passage is in view at the end of
// its smooth scroll; longest task = the longest gap of a 0 ms timer chain from the start until
// the view has settled after ten jumps while scrolling (or a synchronous step, whichever is
// longer): it holds WebKit's layout and paint and the machine's load as well as the page's
// work; own steps = the longest run of each of the page's preview functions (timestamps
// around each call; "preview" is the task that takes in the document), the longest of them
// printed with its name; anchor retry = a passage that only the highlight's anchor retry
// finds (twenty words that are nowhere, then five words of the closing paragraph): the
// highlight's own task, the time until it is marked and the longest gap meanwhile; scroll = the longest time
// from moving the view to one of ten places until its next frame. The bare reference also
// makes the same ten jumps in its box (all laid out already): its longest timer gap is the
// floor that painting costs on this machine at this load.
// Goals: first screen <= 300 ms, usable <= 1 s, no task > 50 ms.
// Run: VELMORA_DESKTOP_BIN=build/app/velmora-desktop node bench/documents/preview.bench.mjs [md] [text]
// (under Xvfb and the test session, as the end-to-end tests run). RUNS=n rounds (3).
import os from 'node:os';
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.RUNS || 3);
const KINDS = process.argv.slice(2).filter((k) => k === 'md' || k === 'text');
if (!KINDS.length) KINDS.push('md', 'text');
const app = await launchApp({ dir: makeHome() });

// The page functions whose single runs are timed (those that exist in this build).
const STEPS = [
  'showTextBlock', 'openLongPreview', 'startLongPreview', 'updateLongPreview', 'drawChunk', 'learnChunkHeights',
  'keepingScrollAnchor', 'indexBlocks', 'longPreviewIndex', 'runLongPreviewJob', 'longPreviewSlice',
  'highlightPassage', 'revealPreviewText', 'glideLongPreviewTo', 'renderFeedbackList',
];

const MAKE_CONTENT = `
  const kind = arguments[1];
  const parts = [];
  let size = 0;
  let n = 0;
  if (kind === 'md') {
    while (size < 1000000) {
      const block = n % 10 === 0 ? '## Section ' + n : n % 3 === 0 ? '- item ' + n + ' with **bold** and \`code\`'
        : 'Paragraph ' + n + ' talks about budgets, hiring and the *plan* for quarter ' + (n % 4 + 1) + '.';
      parts.push(block, '');
      size += block.length + 2;
      n += 1;
    }
    parts.push('The closing remark mentions the quick brown fox', '', 'jumps over the lazy dog at the very end.');
  } else {
    while (size < 1000000) {
      const line = n % 40 === 0 ? '' : '[' + (10000 + n) + '] worker ' + (n % 7) + ': request handled in ' + (n % 97) + ' ms, queue depth ' + (n % 13);
      parts.push(line);
      size += line.length + 1;
      n += 1;
    }
    parts.push('The closing remark mentions the quick brown fox', 'jumps over the lazy dog at the very end.');
  }
  const content = parts.join('\\n');
  // Both are drawn in the same visible place: an overlay over the whole window (the preview
  // pane may be hidden behind the sign-in screen).
  const stage = document.createElement('div');
  stage.style.cssText = 'position:fixed;inset:0;overflow:hidden;z-index:30000;background:#fff;color:#000';
  document.body.appendChild(stage);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));`;

// The page's preview; with \`atOnce\` the long-document thresholds are lifted, so everything is
// drawn at once as before.
const PRODUCT = `const done = arguments[arguments.length - 1];
  const atOnce = arguments[0];
  const stepNames = arguments[2];
  (async () => {
  ${MAKE_CONTENT}
  const keep = [LONG_PREVIEW_MIN_CHARS, LONG_PREVIEW_MIN_BLOCKS];
  if (atOnce) { LONG_PREVIEW_MIN_CHARS = Infinity; LONG_PREVIEW_MIN_BLOCKS = Infinity; }
  const preview = document.getElementById('preview');
  const home = preview.parentNode;
  const next = preview.nextSibling;
  stage.appendChild(preview);
  // The overlay's first paint (the whole window, the preview in it as it was in its pane) is
  // the benchmark's own: it is done before the clock starts.
  await frame();
  // The page's own steps, timed one by one.
  const own = {};
  const wrapped = {};
  for (const name of stepNames) {
    const fn = window[name];
    if (typeof fn !== 'function') continue;
    wrapped[name] = fn;
    own[name] = 0;
    window[name] = function () { const at = performance.now(); try { return fn.apply(this, arguments); } finally { own[name] = Math.max(own[name], performance.now() - at); } };
  }
  let longest = 0;
  let last = performance.now();
  let chain = true;
  // The longest gap in each phase: opening, waiting for the mark, the glide, the jumps.
  let phase = 'open';
  const gaps = {};
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    gaps[phase] = Math.max(gaps[phase] || 0, now - last);
    last = now;
    if (chain) setTimeout(tick, 0);
  };
  const t0 = performance.now();
  last = t0;
  setTimeout(tick, 0);
  previewRemoteDocument({ content, doc_type: kind === 'md' ? 'md' : 'txt' });
  // The task that took in the document, on its own; the first screen may come in a later one.
  const openTask = performance.now() - t0;
  const block = preview.querySelector('.md-preview, .text-preview');
  const drawn = () => (block.classList.contains('md-long') || block.classList.contains('text-long')
    ? !!block.querySelector('.md-chunk-shown, .text-chunk-shown') : !!block.firstChild);
  while (!drawn() && performance.now() - t0 < 5000) await new Promise((resolve) => setTimeout(resolve, 0));
  void document.body.offsetHeight;
  const first = performance.now() - t0;
  await frame();
  phase = 'mark';
  const s = performance.now();
  const ok = highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true });
  const highlightTask = performance.now() - s;
  longest = Math.max(longest, highlightTask, openTask);
  // The mark, once it is made (at once when the document's text is ready), at most 5 s.
  let mark = preview.querySelector('mark.passage-highlight');
  for (let waited = performance.now(); !mark && performance.now() - waited < 5000;) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    mark = preview.querySelector('mark.passage-highlight');
  }
  void document.body.offsetHeight;
  const usable = performance.now() - t0;
  phase = 'glide';
  // The view glides to the passage (a smooth scroll, as for any document): wait for it to
  // arrive and come to rest, at most 3 s.
  const markInView = () => {
    const pr = preview.getBoundingClientRect();
    const mr = mark ? mark.getBoundingClientRect() : null;
    return !!mr && mr.top >= pr.top && mr.bottom <= pr.bottom;
  };
  let inView = false;
  let arrived = null;
  for (let waited = performance.now(); performance.now() - waited < 3000;) {
    await frame();
    inView = markInView();
    if (inView && arrived === null) arrived = performance.now() - t0;
    if (inView && !(window.LONG_PREVIEW && window.LONG_PREVIEW.gliding)) break;
  }
  const elements = preview.querySelectorAll('*').length;
  phase = 'jumps';
  let scrollLongest = 0;
  for (let i = 0; i < 10; i += 1) {
    const at = performance.now();
    preview.scrollTop = preview.scrollHeight * ((i * 7) % 10) / 10;
    await frame();
    scrollLongest = Math.max(scrollLongest, performance.now() - at);
  }
  // Let the view settle after the last jump.
  for (let i = 0; i < 5; i += 1) await frame();
  phase = 'retry';
  const retryPassage = Array.from({ length: 20 }, (_, i) => 'zq' + String(i).padStart(2, '0')).join(' ') + ' the closing remark mentions the';
  const rs = performance.now();
  highlightPassage(retryPassage, {});
  const retryTask = performance.now() - rs;
  longest = Math.max(longest, retryTask);
  const retryMarked = () => [...preview.querySelectorAll('mark.passage-highlight')].some((m) => /closing remark/.test(m.textContent));
  for (let waited = performance.now(); !retryMarked() && performance.now() - waited < 5000;) {
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  const retryOk = retryMarked();
  const retryDone = performance.now() - rs;
  for (let i = 0; i < 2; i += 1) await frame();
  chain = false;
  for (const name of Object.keys(wrapped)) window[name] = wrapped[name];
  const steps = Object.assign({ preview: openTask, highlight: highlightTask, retry: retryTask }, own);
  let ownName = 'preview';
  for (const name of Object.keys(steps)) if (steps[name] > steps[ownName]) ownName = name;
  LONG_PREVIEW_MIN_CHARS = keep[0];
  LONG_PREVIEW_MIN_BLOCKS = keep[1];
  previewRemoteDocument({});
  home.insertBefore(preview, next);
  stage.remove();
  setTimeout(() => done({ gaps, retryOk, retryDone, ok: !!mark, inView, arrived, first, usable, longest, ownLongest: steps[ownName], ownName, steps, scrollLongest, elements }), 0);
  })().catch((err) => done({ error: String(err && err.stack || err) }));`;

// The bare reference: the same content as markup, into a fresh element at once.
const BARE = `const done = arguments[arguments.length - 1];
  (async () => {
  ${MAKE_CONTENT}
  const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const inline = (t) => esc(t).replace(/\\*\\*([^*]+)\\*\\*/g, '<strong>$1</strong>').replace(/\\*([^*]+)\\*/g, '<em>$1</em>').replace(/\`([^\`]+)\`/g, '<code>$1</code>');
  const t0 = performance.now();
  const box = document.createElement(kind === 'md' ? 'div' : 'pre');
  box.style.cssText = 'max-height:62vh;overflow:auto;white-space:pre-wrap';
  if (kind === 'md') {
    let html = '';
    let inList = false;
    for (const line of content.split('\\n')) {
      if (!line.trim()) { if (inList) { html += '</ul>'; inList = false; } continue; }
      if (line.startsWith('- ')) { if (!inList) { html += '<ul>'; inList = true; } html += '<li>' + inline(line.slice(2)) + '</li>'; continue; }
      if (inList) { html += '</ul>'; inList = false; }
      html += line.startsWith('## ') ? '<h2>' + inline(line.slice(3)) + '</h2>' : '<p>' + inline(line) + '</p>';
    }
    box.innerHTML = html;
  } else {
    box.textContent = content;
  }
  stage.appendChild(box);
  void document.body.offsetHeight;
  const whole = performance.now() - t0;
  // The same ten jumps in the bare box, everything laid out already: the longest gap of the
  // timer chain is what painting a screen of this content costs here and now.
  let jumpGap = 0;
  let last = performance.now();
  let chain = true;
  const tick = () => { const now = performance.now(); jumpGap = Math.max(jumpGap, now - last); last = now; if (chain) setTimeout(tick, 0); };
  setTimeout(tick, 0);
  for (let i = 0; i < 10; i += 1) {
    box.scrollTop = box.scrollHeight * ((i * 7) % 10) / 10;
    await frame();
  }
  for (let i = 0; i < 5; i += 1) await frame();
  chain = false;
  stage.remove();
  setTimeout(() => done({ whole, jumpGap }), 0);
  })().catch((err) => done({ error: String(err && err.stack || err) }));`;

const med = (list, k) => list.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = (v) => (v == null ? 'n/a' : `${v.toFixed(0)} ms`);

try {
  await app.driver.setTimeouts({ script: 120000 });
  const results = {};
  for (const kind of KINDS) results[kind] = { product: [], whole: [], bare: [] };
  const load = [os.loadavg()[0]];
  // Between runs the page is left idle for a while, so that the garbage of the run before
  // (43,000 elements when drawn whole) is collected then and not in the middle of the next.
  const idle = () => new Promise((resolve) => setTimeout(resolve, 2000));
  for (let i = 0; i < RUNS; i += 1) {
    for (const kind of KINDS) {
      const r = results[kind];
      await idle();
      r.product.push(await app.driver.executeAsync(PRODUCT, [false, kind, STEPS]));
      await idle();
      r.whole.push(await app.driver.executeAsync(PRODUCT, [true, kind, STEPS]));
      await idle();
      r.bare.push(await app.driver.executeAsync(BARE, [null, kind]));
      console.log(JSON.stringify({ kind, product: r.product.at(-1), whole: r.whole.at(-1), bare: r.bare.at(-1) }));
    }
    load.push(os.loadavg()[0]);
  }
  for (const kind of KINDS) {
    const { product, whole, bare } = results[kind];
    for (const r of [...product, ...whole, ...bare]) if (r.error) throw new Error(r.error);
    const bareWhole = med(bare, 'whole');
    const ratio = (v) => `${(v / bareWhole).toFixed(3)}x bare`;
    const names = Object.keys(product[0].steps);
    const stepMed = (n) => product.map((r) => r.steps[n] || 0).sort((a, b) => a - b)[Math.floor(product.length / 2)];
    const stepLine = names.map((n) => `${n} ${ms(stepMed(n))}`).join(', ');
    const worst = product.map((r) => `${r.ownName} ${ms(r.ownLongest)}`).join('; ');
    console.log(`${kind === 'md' ? 'Markdown' : 'plain text'}: median over ${RUNS} interleaved rounds; bare reference (all at once, laid out): ${ms(bareWhole)}`);
    console.log(`  product first screen  ${ms(med(product, 'first'))} (${ratio(med(product, 'first'))}; goal <= 300 ms)`);
    console.log(`  product usable        ${ms(med(product, 'usable'))} (${ratio(med(product, 'usable'))}; goal <= 1000 ms), passage marked and in view ${product.filter((r) => r.ok && r.inView).length}/${RUNS}, glided there at ${ms(med(product, 'arrived'))}`);
    console.log(`  product longest task  ${ms(med(product, 'longest'))} (goal <= 50 ms); beside the bare box's longest gap over the same ten jumps ${ms(med(bare, 'jumpGap'))} (${(med(product, 'longest') / med(bare, 'jumpGap')).toFixed(2)}x); a jump while scrolling, to its next frame ${ms(med(product, 'scrollLongest'))}; elements ${med(product, 'elements')}`);
    console.log(`  page's own longest step per round: ${worst}`);
    console.log(`  anchor retry: marked ${product.filter((r) => r.retryOk).length}/${RUNS}, its own task ${ms(med(product.map((r) => ({ v: r.steps.retry })), 'v'))}, marked after ${ms(med(product, 'retryDone'))}, longest gap meanwhile ${ms(med(product.map((r) => ({ v: r.gaps.retry || 0 })), 'v'))}`);
    console.log(`  longest gap per phase and round: ${product.map((r) => Object.entries(r.gaps).map(([k, v]) => `${k} ${ms(v)}`).join(' ')).join('; ')}`);
    console.log(`  own steps (medians): ${stepLine}`);
    console.log(`  drawn whole (before)  first ${ms(med(whole, 'first'))} (${ratio(med(whole, 'first'))}), usable ${ms(med(whole, 'usable'))} (${ratio(med(whole, 'usable'))}), longest task ${ms(med(whole, 'longest'))}, elements ${med(whole, 'elements')}`);
  }
  console.log(`load average (1 min) at the start and after each round: ${load.map((l) => l.toFixed(1)).join(', ')}`);
} finally {
  await app.stop();
}
