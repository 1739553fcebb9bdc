// Benchmark: a 1 MB Markdown document previewed and one passage (split over two
// paragraphs, near the end) highlighted in the real window, beside a bare reference in the
// same window and run: the same blocks as plain markup put into a fresh element at once and
// laid out (what any page pays to show those elements). Prints per run and as medians:
//   - first screen: from the start of the preview to its first layout;
//   - whole: until every block is in place and the passage is highlighted and laid out;
//   - longest task: the longest gap of a 0 ms timer chain while the preview is drawn;
// and the ratios of the product's whole and first screen to the bare whole. Goals: first
// screen <= 300 ms, whole <= 1 s, no task > 50 ms.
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
  // Both are drawn in the same visible place: a scrolling overlay over the whole window
  // (the preview pane may be hidden behind the sign-in screen).
  const stage = document.createElement('div');
  stage.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:30000;background:#fff;color:#000';
  document.body.appendChild(stage);`;

// The product: the page's own preview and highlight. With \`whole\` set, as the page drew
// before its slices: every block at once and every block laid out (the "before" figure).
const PRODUCT = `const done = arguments[arguments.length - 1];
  const atOnce = arguments[0];
  try {
  ${MAKE_CONTENT}
  const keepFirst = PREVIEW_FIRST_BLOCKS;
  const override = document.createElement('style');
  override.textContent = '.md-preview > * { content-visibility: visible !important; }';
  if (atOnce) { PREVIEW_FIRST_BLOCKS = 1e9; document.head.appendChild(override); }
  const preview = document.getElementById('preview');
  const home = preview.parentNode;
  const next = preview.nextSibling;
  stage.appendChild(preview);
  const t0 = performance.now();
  previewRemoteDocument({ content, doc_type: 'md' });
  void document.body.offsetHeight;
  const first = performance.now() - t0;
  let last = performance.now();
  let longest = first;
  const step = () => { try { stepOnce(); } catch (err) { done({ error: String(err && err.stack || err) }); } };
  const stepOnce = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (PREVIEW_PENDING && now - t0 < 45000) { setTimeout(step, 0); return; }
    if (PREVIEW_PENDING) { done({ error: 'not drawn after 45 s: ' + PREVIEW_PENDING.at + ' of ' + PREVIEW_PENDING.blocks.length + ' blocks' }); return; }
    const s = performance.now();
    const ok = highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true });
    void document.body.offsetHeight;
    longest = Math.max(longest, performance.now() - s);
    const whole = performance.now() - t0;
    PREVIEW_FIRST_BLOCKS = keepFirst;
    override.remove();
    home.insertBefore(preview, next);
    preview.textContent = '';
    stage.remove();
    setTimeout(() => done({ ok, first, whole, longest }), 0);
  };
  setTimeout(step, 0);
  } catch (err) { done({ error: String(err && err.stack || err) }); }`;

// The bare reference: the same blocks as markup, into a fresh element at once.
const BARE = `const done = arguments[arguments.length - 1];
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
  box.innerHTML = html;
  stage.appendChild(box);
  void document.body.offsetHeight;
  const whole = performance.now() - t0;
  stage.remove();
  setTimeout(() => done({ whole }), 0);`;

try {
  await app.driver.setTimeouts({ script: 60000 });
  const product = [];
  const before = [];
  const bare = [];
  for (let i = 0; i < RUNS; i += 1) {
    // Interleaved rounds, so drift on a shared machine touches all alike.
    product.push(await app.driver.executeAsync(PRODUCT, [false]));
    before.push(await app.driver.executeAsync(PRODUCT, [true]));
    bare.push(await app.driver.executeAsync(BARE));
    console.log(JSON.stringify({ product: product.at(-1), atOnce: before.at(-1), bare: bare.at(-1) }));
  }
  const med = (list, k) => list.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const bareWhole = med(bare, 'whole');
  console.log(`median over ${RUNS}: bare whole ${bareWhole.toFixed(0)} ms`);
  console.log(`  product first screen ${med(product, 'first').toFixed(0)} ms (${(med(product, 'first') / bareWhole).toFixed(2)}x bare whole; goal <= 300 ms)`);
  console.log(`  product whole ${med(product, 'whole').toFixed(0)} ms (${(med(product, 'whole') / bareWhole).toFixed(2)}x bare whole; goal <= 1000 ms)`);
  console.log(`  all blocks at once (before): whole ${med(before, 'whole').toFixed(0)} ms (${(med(before, 'whole') / bareWhole).toFixed(2)}x bare), longest task ${med(before, 'longest').toFixed(0)} ms`);
  console.log(`  product longest task ${med(product, 'longest').toFixed(0)} ms (goal <= 50 ms); highlighted in ${product.filter((r) => r.ok).length}/${RUNS}`);
} finally {
  await app.stop();
}
