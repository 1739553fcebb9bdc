// Benchmark: a 1 MB Markdown document previewed and one passage (split over two
// paragraphs, near the end) highlighted in the real window. Prints the time from the start
// of the preview to the highlight and the longest single main-thread task; both should stay
// under 300 ms. Run: VELMORA_DESKTOP_BIN=build/app/velmora-desktop node bench/documents/preview.bench.mjs
// (under Xvfb and the test session, as the end-to-end tests run).
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.RUNS || 5);
const app = await launchApp({ dir: makeHome() });
try {
  await app.driver.setTimeouts({ script: 60000 });
  const results = [];
  for (let i = 0; i < RUNS; i += 1) {
    results.push(await app.driver.executeAsync(`const done = arguments[arguments.length - 1];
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
      const tasks = [];
      const t0 = performance.now();
      let s = performance.now();
      previewRemoteDocument({ content, doc_type: 'md' });
      tasks.push(performance.now() - s);
      setTimeout(() => {
        s = performance.now();
        const ok = highlightPassage('quick brown fox jumps over the lazy dog', { scroll: true });
        tasks.push(performance.now() - s);
        done({ ok, bytes: content.length, total: performance.now() - t0, longest: Math.max(...tasks), tasks });
      }, 0);`));
  }
  for (const r of results) console.log(JSON.stringify(r));
  const med = (k) => results.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(RUNS / 2)];
  console.log(`median over ${RUNS}: preview+highlight ${med('total').toFixed(1)} ms, longest task ${med('longest').toFixed(1)} ms (limit 300 ms)`);
} finally {
  await app.stop();
}
