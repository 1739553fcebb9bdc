// Benchmark: where the file browser's first rows of a folder of 10,000 files go, step by
// step, in the real window: the list_dir round trip through the bridge (and, beside it, the
// round trip of a command that answers at once, the bridge's own cost), the get_state round
// trip, the eligibility filter, the sort, the row signature and the first rows drawn; each
// step's longest main-loop task (a 0 ms timer chain) and the whole refresh until the first
// row is in the box. Also, where the page has them, the one pass that picks a long folder's
// first screen (firstRows) and the row signature made in slices (sigSliced), so the same
// script measures an older build beside a newer one. Medians over RUNS rounds, with the
// load average; every round's figures in brackets.
//
// Run (under Xvfb and the test session, as the end-to-end tests run):
//   VELMORA_DESKTOP_BIN=build/app/velmora-desktop VELMORA_DEVSERVICE_BIN=build/devservice/velmora-devservice \
//     RUNS=7 node bench/lists/files-steps.bench.mjs
import os from 'node:os';
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';
import { startDevService } from '../../tests/e2e/lib/devservice.mjs';
import { openBigFolder } from './big-folder.mjs';

const RUNS = Number(process.env.RUNS || 7);
const COUNT = 10000;
const FOLDER = 'Bench [gbench]';

const svc = await startDevService({ args: ['--demo-events-sec', '0'] });
const dir = makeHome();
const app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });

// One round: every step alone first (round trips, filter, sort), then the whole refresh
// with each step's time noted as it runs.
const ROUND = `const done = arguments[arguments.length - 1];
  const FOLDER = arguments[0];
  const now = () => performance.now();
  let longest = 0; let last = now(); let beating = true;
  const beat = () => { const t = now(); if (t - last > longest) longest = t - last; last = t; if (beating) setTimeout(beat, 0); };
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const timed = async (fn) => { await frame(); longest = 0; last = now(); const t0 = now(); const v = await fn(); return [now() - t0, longest, v]; };
  (async () => {
    setTimeout(beat, 0);
    const root = normalizeRootPath(activeRootPath());
    const out = {};
    let answer;
    [out.listDir, out.listDirGap, answer] = await timed(() => invoke('list_dir', { path: FOLDER, root_path: root, rootPath: root }));
    [out.quick] = await timed(() => invoke('get_file_filters', {}));
    [out.state] = await timed(() => invoke('get_state', {}));
    let filtered;
    [out.filter, out.filterGap, filtered] = await timed(() => filterBrowserItemsAsync(answer.items, root));
    let shown;
    [out.sort, out.sortGap, shown] = await timed(() => applyFileView(filtered.items, answer.root));
    if (typeof browserFirstRows === 'function') [out.firstRows] = await timed(() => { browserFirstRows(answer.items, answer.root, 120); });
    if (typeof listSignatureInSlices === 'function') [out.sigSliced, out.sigSlicedGap] = await timed(() => listSignatureInSlices([], shown, (item) => browserRowKey(item, FOLDER)));
    // The answer's text parsed again alone, and the rows' signature.
    const text = JSON.stringify(answer);
    [out.parse] = await timed(() => { JSON.parse(text); });
    [out.signature] = await timed(() => { listSignature(shown.map((item) => browserRowKey(item, FOLDER))); });
    // The whole refresh, until the first row is in the box.
    const box = document.getElementById('browser');
    forgetListDraw(box);
    await frame();
    longest = 0; last = now();
    const t0 = now();
    let first = null;
    const mo = new MutationObserver(() => { if (first === null && box.querySelector('.file-entry')) first = now() - t0; });
    mo.observe(box, { childList: true, subtree: true });
    ALL_ROOTS_MODE = false;
    await refreshBrowser(FOLDER);
    await frame();
    mo.disconnect();
    out.first = first;
    out.refresh = now() - t0;
    out.refreshGap = longest;
    beating = false;
    done(out);
  })().catch((err) => done({ error: String(err && err.message || err) }));`;

const median = (xs) => { const s = xs.filter((x) => x != null).sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };

try {
  await openBigFolder(app, svc, FOLDER, COUNT);
  const rounds = [];
  for (let r = 0; r < RUNS; r++) {
    const out = await app.driver.executeAsync(ROUND, [FOLDER]);
    if (out.error) throw new Error(out.error);
    rounds.push(out);
  }
  const keys = ['listDir', 'listDirGap', 'quick', 'state', 'filter', 'filterGap', 'sort', 'sortGap', 'parse', 'signature', 'firstRows', 'sigSliced', 'sigSlicedGap', 'first', 'refresh', 'refreshGap'];
  console.log(`file browser steps, folder of ${COUNT} files, medians over ${RUNS} rounds (ms)`);
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  for (const k of keys.filter((k) => rounds.some((o) => o[k] != null))) console.log(`${k.padEnd(12)} ${median(rounds.map((o) => o[k])).toFixed(0).padStart(6)}   [${rounds.map((o) => (o[k] == null ? '-' : o[k].toFixed(0))).join(' ')}]`);
} finally {
  await app.stop();
  await svc.stop();
}
