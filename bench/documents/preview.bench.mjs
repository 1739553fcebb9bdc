// Benchmark: a 1 MB Markdown document previewed in the real window and one passage (split
// over two paragraphs, at the very end) highlighted and scrolled to, beside a bare reference
// in the same window and run: the same blocks as plain markup put into a fresh element at
// once and laid out (what any page pays to show those elements). Interleaved rounds, three
// figures per round:
//   - product: the page's preview (a long document draws only the blocks near the view);
//   - whole: the page's preview with the long-document drawing switched off (every block
//     drawn at once, as before);
//   - bare: the bare reference.
// Times: first screen = from the start of the preview to its first layout; usable = until
// the passage is marked, its scroll started and laid out; glided there = until the passage
// is in view at the end of its smooth scroll; longest task = the longest gap of a 0 ms
// timer chain from the start until the view has settled (or a synchronous step, whichever
// is longer), and the page's own longest step (the preview call, the highlight, each scroll
// update and each index slice); scroll = the longest time from moving the view to one of ten
// places until its next frame.
// Goals: first screen <= 300 ms, usable <= 1 s, no task > 50 ms.
// Run: VELMORA_DESKTOP_BIN=build/app/velmora-desktop node bench/documents/preview.bench.mjs
// (under Xvfb and the test session, as the end-to-end tests run).
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.RUNS || 3);
const app = await launchApp({ dir: makeHome() });

const MAKE_CONTENT = `
  const parts = [];
  let size = 0;
  let n = 0;
  while (size < 1000000) {
    const block = n % 10 === 0 ? '## Section ' + n : n % 3 === 0 ? '- item ' + n + ' with **bold** and \`code\`'
      : 'Paragraph ' + n + ' talks about budgets, hiring and the *plan* for quarter ' + (n % 4 + 1) + '.';
    parts.push(block, '');
    size += block.length + 2;
    n += 1;
  }
  parts.push('The closing remark mentions the quick brown fox', '', 'jumps over the lazy dog at the very end.');
  const content = parts.join('\\n');
  // Both are drawn in the same visible place: an overlay over the whole window (the preview
  // pane may be hidden behind the sign-in screen).
  const stage = document.createElement('div');
  stage.style.cssText = 'position:fixed;inset:0;overflow:hidden;z-index:30000;background:#fff;color:#000';
  document.body.appendChild(stage);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));`;

// The page's preview; with \`atOnce\` the long-document thresholds are lifted, so every block is
// drawn at once as before.
const PRODUCT = `const done = arguments[arguments.length - 1];
  const atOnce = arguments[0];
  (async () => {
  ${MAKE_CONTENT}
  const keep = [LONG_PREVIEW_MIN_CHARS, LONG_PREVIEW_MIN_BLOCKS];
  if (atOnce) { LONG_PREVIEW_MIN_CHARS = Infinity; LONG_PREVIEW_MIN_BLOCKS = Infinity; }
  const preview = document.getElementById('preview');
  const home = preview.parentNode;
  const next = preview.nextSibling;
  stage.appendChild(preview);
  // The page's own steps after the first screen, timed one by one: the scroll updates and the
  // index slices (the timer gaps also hold WebKit's layout and paint, and the machine's load).
  const own = { updateLongPreview: [0], indexBlocks: [0] };
  const wrapped = {};
  for (const name of ['updateLongPreview', 'indexBlocks']) {
    const fn = window[name];
    wrapped[name] = fn;
    window[name] = function () { const at = performance.now(); try { return fn.apply(this, arguments); } finally { own[name].push(performance.now() - at); } };
  }
  let longest = 0;
  let last = performance.now();
  let chain = true;
  const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (chain) setTimeout(tick, 0); };
  const t0 = performance.now();
  last = t0;
  setTimeout(tick, 0);
  previewRemoteDocument({ content, doc_type: 'md' });
  void document.body.offsetHeight;
  const first = performance.now() - t0;
  await frame();
  const s = performance.now();
  const ok = highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true });
  void document.body.offsetHeight;
  const usable = performance.now() - t0;
  const highlightTask = performance.now() - s;
  longest = Math.max(longest, highlightTask, first);
  const mark = preview.querySelector('mark.passage-highlight');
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
  let scrollLongest = 0;
  for (let i = 0; i < 10; i += 1) {
    const at = performance.now();
    preview.scrollTop = preview.scrollHeight * ((i * 7) % 10) / 10;
    await frame();
    scrollLongest = Math.max(scrollLongest, performance.now() - at);
  }
  chain = false;
  for (const name of Object.keys(wrapped)) window[name] = wrapped[name];
  const steps = { preview: first, highlight: highlightTask, update: Math.max(...own.updateLongPreview), slice: Math.max(...own.indexBlocks) };
  const ownLongest = Math.max(...Object.values(steps));
  LONG_PREVIEW_MIN_CHARS = keep[0];
  LONG_PREVIEW_MIN_BLOCKS = keep[1];
  previewRemoteDocument({});
  home.insertBefore(preview, next);
  stage.remove();
  setTimeout(() => done({ ok, inView, arrived, first, usable, longest, ownLongest, steps, scrollLongest, elements }), 0);
  })().catch((err) => done({ error: String(err && err.stack || err) }));`;

// The bare reference: the same blocks as markup, into a fresh element at once.
const BARE = `const done = arguments[arguments.length - 1];
  (async () => {
  ${MAKE_CONTENT}
  const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const inline = (t) => esc(t).replace(/\\*\\*([^*]+)\\*\\*/g, '<strong>$1</strong>').replace(/\\*([^*]+)\\*/g, '<em>$1</em>').replace(/\`([^\`]+)\`/g, '<code>$1</code>');
  const t0 = performance.now();
  let html = '';
  let inList = false;
  for (const line of content.split('\\n')) {
    if (!line.trim()) { if (inList) { html += '</ul>'; inList = false; } continue; }
    if (line.startsWith('- ')) { if (!inList) { html += '<ul>'; inList = true; } html += '<li>' + inline(line.slice(2)) + '</li>'; continue; }
    if (inList) { html += '</ul>'; inList = false; }
    html += line.startsWith('## ') ? '<h2>' + inline(line.slice(3)) + '</h2>' : '<p>' + inline(line) + '</p>';
  }
  const box = document.createElement('div');
  box.style.cssText = 'max-height:62vh;overflow:auto';
  box.innerHTML = html;
  stage.appendChild(box);
  void document.body.offsetHeight;
  const whole = performance.now() - t0;
  stage.remove();
  setTimeout(() => done({ whole }), 0);
  })().catch((err) => done({ error: String(err && err.stack || err) }));`;

try {
  await app.driver.setTimeouts({ script: 120000 });
  const product = [];
  const whole = [];
  const bare = [];
  for (let i = 0; i < RUNS; i += 1) {
    product.push(await app.driver.executeAsync(PRODUCT, [false]));
    whole.push(await app.driver.executeAsync(PRODUCT, [true]));
    bare.push(await app.driver.executeAsync(BARE));
    console.log(JSON.stringify({ product: product.at(-1), whole: whole.at(-1), bare: bare.at(-1) }));
  }
  for (const r of [...product, ...whole, ...bare]) if (r.error) throw new Error(r.error);
  const med = (list, k) => list.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const ms = (v) => `${v.toFixed(0)} ms`;
  const bareWhole = med(bare, 'whole');
  const ratio = (v) => `${(v / bareWhole).toFixed(3)}x bare`;
  console.log(`median over ${RUNS} interleaved rounds; bare reference (all blocks at once, laid out): ${ms(bareWhole)}`);
  console.log(`  product first screen  ${ms(med(product, 'first'))} (${ratio(med(product, 'first'))}; goal <= 300 ms)`);
  console.log(`  product usable        ${ms(med(product, 'usable'))} (${ratio(med(product, 'usable'))}; goal <= 1000 ms), passage in view ${product.filter((r) => r.ok && r.inView).length}/${RUNS}, glided there at ${ms(med(product, 'arrived'))}`);
  console.log(`  product longest task  ${ms(med(product, 'longest'))} (goal <= 50 ms), of it the page's own longest step ${ms(med(product, 'ownLongest'))}; a jump while scrolling, to its next frame ${ms(med(product, 'scrollLongest'))}; elements ${med(product, 'elements')}`);
  console.log(`  drawn whole (before)  first ${ms(med(whole, 'first'))} (${ratio(med(whole, 'first'))}), usable ${ms(med(whole, 'usable'))} (${ratio(med(whole, 'usable'))}), longest task ${ms(med(whole, 'longest'))}, elements ${med(whole, 'elements')}`);
} finally {
  await app.stop();
}
