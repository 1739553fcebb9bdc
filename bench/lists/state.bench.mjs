// Benchmark: a long-used installation's local state in the real window. The demo account is
// signed in at the local service and state.json tracks 100,000 files (about 30 MB, the
// members the sync agent records for each). Figures, medians over RUNS rounds, each beside
// its baseline from the same run, with the load average:
//   get_state through the page (a fresh answer)  beside  JSON.parse of the same text in the page
//   get_state again, the file unchanged / changed beside  the same JSON.parse
//   the longest main-loop task of the page (a 0 ms timer chain) during each call (budget 50 ms)
//   the page's own polls running for POLL_SECONDS with the state changing every 5 s (as the
//     agent's writes do), the processing view and the file browser open: the longest task,
//     and the longest wait input would have (budget 100 ms); beside them the page's own
//     longest steps by name (polls, redraws, the log), each gap over 50 ms with the wall time
//     it ended at, the parses of large texts and the commands the page called meanwhile,
//     which say where a long task came from
//   memory (RSS of the program's processes) after the first poll round and after
//     POLL_SECONDS, and their ratio (budget 1.2 over ten minutes)
//
// Run (under Xvfb and the test session, as the end-to-end tests run):
//   VELMORA_DESKTOP_BIN=build/app/velmora-desktop VELMORA_DEVSERVICE_BIN=build/devservice/velmora-devservice \
//     RUNS=5 POLL_SECONDS=120 node bench/lists/state.bench.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';
import { startDevService } from '../../tests/e2e/lib/devservice.mjs';
import * as steps from '../../tests/e2e/lib/steps.mjs';

const RUNS = Number(process.env.RUNS || 5);
const POLL_SECONDS = Number(process.env.POLL_SECONDS || 120);
const FILES = Number(process.env.FILES || 100000);

const median = (xs) => { const s = xs.filter((x) => x != null && !Number.isNaN(x)).sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const load = () => os.loadavg()[0].toFixed(2);
const ms = (x) => (x == null || Number.isNaN(x) ? '-' : x.toFixed(1));

// The state of a long-used installation under `root`: FILES tracked files in 20 group
// folders, the group map, the last 50 tasks, the agent's status and activities.
function writeState(file, root, stamp) {
  const files = {};
  const groups = {};
  for (let g = 0; g < 20; g++) groups[`g${g}`] = path.join(root, `Project ${g} [g${g}]`);
  for (let i = 0; i < FILES; i++) {
    const g = i % 20;
    const p = path.join(root, `Project ${g} [g${g}]`, `chapter-${String(i % 500).padStart(3, '0')}`, `section-${String(i).padStart(6, '0')}.md`);
    files[p] = {
      document_id: `doc-${String(i).padStart(8, '0')}-4b1e-9c3a-5d2f7e8a1b6c`,
      group_id: `g${g}`,
      mtime: 1765000000.25 + i,
      size: 1024 + (i % 9000),
      uploaded_ts: 1765000100.5 + i,
      status: 'completed'
    };
  }
  const tasks = {};
  for (let i = 0; i < 50; i++) tasks[`doc-${String(i).padStart(8, '0')}-4b1e-9c3a-5d2f7e8a1b6c`] = { status: 'processing', progress: (i * 2) % 100, path: Object.keys(files)[i], updated_ts: stamp - i };
  const state = { activities: [], agent: { status: 'watching', mode: 'watch', last_sync_ts: stamp, progress: { done: 0, total: 0 }, active_tasks: 0 }, files, groups, tasks };
  const text = JSON.stringify(state, null, 2);
  const tmp = `${file}.bench-tmp`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
  return text.length;
}

// The resident memory of every process whose environment has this HOME (the program and
// its web processes), in MB.
function rssOf(home, by) {
  let kb = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8');
      if (!env.split('\0').includes(`HOME=${home}`)) continue;
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
      if (m && by) { const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); by[name] = (by[name] || 0) + Number(m[1]) / 1024; }
    } catch (_) { /* gone or not ours */ }
  }
  return kb / 1024;
}

// The web process of this HOME (the one with the most memory, should there be more).
function webProcessOf(home) {
  let best = null;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) continue;
      const kb = Number((/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8')) || [0, 0])[1]);
      if (!best || kb > best.kb) best = { pid, kb };
    } catch (_) { /* gone or not ours */ }
  }
  return best && best.pid;
}

// How the web process's main thread spent each long gap: its scheduler figures (time on a
// CPU, time waiting for one) sampled every 2 ms on a thread of the bench's own (the state's
// rewrites hold the bench's main thread), so that a gap reads as work of the page's thread,
// a wait for a CPU (a busy machine) or a sleep (blocked, on another thread or process).
function threadSampler(pid) {
  const worker = new Worker(`const { parentPort } = require('node:worker_threads');
    const fs = require('node:fs');
    const file = '/proc/${pid}/task/${pid}/schedstat';
    let rows = [];
    const timer = setInterval(() => {
      try { const [run, wait] = fs.readFileSync(file, 'utf8').split(' ').map(Number); rows.push([Date.now(), run, wait]); } catch (_) { /* gone */ }
    }, 2);
    parentPort.on('message', (m) => { parentPort.postMessage(rows); rows = []; if (m === 'stop') { clearInterval(timer); parentPort.close(); } });`, { eval: true });
  const take = (m) => new Promise((resolve) => { worker.once('message', resolve); worker.postMessage(m); });
  return { take: () => take('take'), stop: () => take('stop') };
}

// Each gap [end - gap, end] split by the samples around it: ms the thread ran, waited for a
// CPU and slept.
function splitGaps(gaps, rows) {
  const at = (t) => { let lo = 0, hi = rows.length - 1; while (lo < hi) { const mid = (lo + hi) >> 1; if (rows[mid][0] < t) lo = mid + 1; else hi = mid; } return rows[lo]; };
  return gaps.map(([end, gap]) => {
    if (rows.length < 2) return { end, gap };
    const a = at(end - gap), b = at(end);
    const span = b[0] - a[0], ran = (b[1] - a[1]) / 1e6, waited = (b[2] - a[2]) / 1e6;
    return { end, gap, span, ran, waited, slept: Math.max(0, span - ran - waited) };
  });
}

// One call measured in the page: its time, the longest task meanwhile (a 0 ms timer chain),
// and JSON.parse of the answer's text alone.
const CALL = `const done = arguments[arguments.length - 1];
  const mode = arguments[0];
  const now = () => performance.now();
  let longest = 0; let last = now(); let beating = true;
  const beat = () => { const t = now(); if (t - last > longest) longest = t - last; last = t; if (beating) setTimeout(beat, 0); };
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  (async () => {
    await frame();
    setTimeout(beat, 0);
    longest = 0; last = now();
    const t0 = now();
    let value;
    if (mode === 'fresh') value = await invoke('get_state', {});
    else { await reloadState(); value = STATE; }
    const call = now() - t0;
    await frame();
    const callGap = longest;
    beating = false;
    const text = JSON.stringify(value);
    await frame();
    const p0 = now();
    const parsed = JSON.parse(text);
    const parse = now() - p0;
    done({ call, callGap, parse, files: Object.keys(parsed.files || {}).length, chars: text.length });
  })().catch((err) => done({ error: String(err && err.message || err) }));`;

// The polls of the page for `seconds`: the longest task (a 0 ms timer chain), and how long
// input would wait: a timer due every 100 ms is late by as much as an event arriving at its
// time waits before the page can answer it (an event's own time stamp is taken when the
// page gets to it, so it cannot show this).
// Started by one script and read by another after the wait (a driver command is answered
// within two minutes, the polls run for ten).
const POLLS = `const now = () => performance.now();
  let longest = 0; let last = now(); let beating = true;
  // Every gap over 50 ms, with the wall time it ended at, to lay beside the logs of the
  // processes (the engine's collector, for one).
  const gaps = [];
  const beat = () => { const t = now(); const gap = t - last; if (gap > longest) longest = gap; if (gap > 50) gaps.push([Date.now(), gap]); last = t; if (beating) setTimeout(beat, 0); };
  let late = 0; let samples = 0;
  const due = (at) => setTimeout(() => { const l = now() - at; samples++; if (l > late) late = l; if (beating) due(now() + 100); }, Math.max(0, at - now()));
  // The page's own steps, each timed (the longest run of each; nested steps count in the
  // outer one as well), the parses of large texts and the commands called meanwhile.
  const own = {};
  const wrapped = [];
  const wrap = (holder, name, key) => {
    const fn = holder[name];
    if (typeof fn !== 'function') return;
    own[key] = own[key] || { ms: 0, n: 0 };
    holder[name] = function () { const at = now(); try { return fn.apply(this, arguments); } finally { const d = now() - at; own[key].n++; if (d > own[key].ms) own[key].ms = d; } };
    wrapped.push(() => { holder[name] = fn; });
  };
  for (const name of ['refreshStatus', 'refreshSyncProgress', 'renderSyncProgress', 'taskNames', 'replaceState', 'refreshPendingDeletes',
    'refreshPendingGroupDeletes', 'refreshInvites', 'refreshActivity', 'renderActivity', 'runFeedbackPoll', 'feedbackPollStep',
    'renderFeedbackList', 'renderStatusBanner', 'renderOnboardingUI', 'renderGroupMetaHeader', 'refreshBrowser', 'drawListWindow',
    'listWindowUpdate', 'queueLogLine', 'drawLogLines', 'trackedPaths']) wrap(window, name, name);
  const parse = JSON.parse;
  let parsedLarge = 0; let parsedBytes = 0; let parseMs = 0;
  JSON.parse = function (text) { const at = now(); try { return parse.apply(this, arguments); } finally { if (typeof text === 'string' && text.length > 262144) { parsedLarge++; parsedBytes += text.length; parseMs = Math.max(parseMs, now() - at); } } };
  wrapped.push(() => { JSON.parse = parse; });
  const commands = {};
  const invokeFn = window.invoke;
  window.invoke = function (name) { commands[name] = (commands[name] || 0) + 1; return invokeFn.apply(this, arguments); };
  wrapped.push(() => { window.invoke = invokeFn; });
  restartPagePolls();
  startFeedbackPoll();
  setTimeout(beat, 0);
  const t0 = now();
  due(t0 + 100);
  window.__benchPollsEnd = () => {
    beating = false;
    wrapped.forEach((undo) => undo());
    const steps = Object.keys(own).filter((k) => own[k].n > 0).sort((a, b) => own[b].ms - own[a].ms)
      .map((k) => k + ' ' + own[k].ms.toFixed(0) + ' ms (' + own[k].n + ')').join(', ');
    return { longest, late, samples, seconds: (now() - t0) / 1000, steps, parsedLarge, parsedMB: parsedBytes / 1e6, parseMs, gaps,
      commands: Object.keys(commands).sort().map((k) => k + ' ' + commands[k]).join(', ') };
  };`;
async function runPolls(seconds) {
  if (sampler) await sampler.take();
  await app.driver.execute(POLLS);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const p = await app.driver.execute('return window.__benchPollsEnd();');
  p.split = splitGaps(p.gaps, sampler ? await sampler.take() : []);
  return p;
}
let sampler = null;

const svc = await startDevService({ args: ['--demo-events-sec', '0'] });
const dir = makeHome();
const app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
let changer = null;
try {
  await app.driver.setTimeouts({ script: Math.max(600000, (POLL_SECONDS + 120) * 1000) });
  await steps.signInDemo(app, svc);
  await app.closeFirstRunDialog();
  await app.driver.execute('stopNotificationsPoll(); stopFeedbackPoll(); for (const name of Object.keys(PAGE_POLL_TIMERS)) clearInterval(PAGE_POLL_TIMERS[name]);');
  const root = await app.driver.execute('return activeRootPath();');
  for (let g = 0; g < 20; g++) fs.mkdirSync(path.join(root, `Project ${g} [g${g}]`), { recursive: true });
  // The processing view and the file browser open, as a user watching a sync has them.
  await app.driver.execute('selectTab("tab-main"); if (!document.body.classList.contains("nav-expanded")) document.getElementById("sidebarToggle").click(); setSyncSectionExpanded(true); refreshBrowser("");');
  const stateFile = path.join(path.dirname(app.configPath), 'state.json');
  let stamp = 1765100000;
  const size = writeState(stateFile, root, stamp);
  console.log(`state.json: ${FILES} files, ${(size / 1e6).toFixed(1)} MB; load ${load()}`);

  const rows = { fresh: [], same: [], changed: [] };
  for (let r = 0; r < RUNS; r++) {
    rows.fresh.push(await app.driver.executeAsync(CALL, ['fresh']));
    await app.driver.executeAsync(CALL, ['reload']);  // STATE now holds this version
    rows.same.push(await app.driver.executeAsync(CALL, ['reload']));
    writeState(stateFile, root, ++stamp);
    rows.changed.push(await app.driver.executeAsync(CALL, ['reload']));
    const e = [rows.fresh, rows.same, rows.changed].map((x) => x[r]).find((x) => x.error);
    if (e) throw new Error(e.error);
    console.log(`round ${r + 1}: fresh ${ms(rows.fresh[r].call)} ms (parse ${ms(rows.fresh[r].parse)}), same ${ms(rows.same[r].call)}, changed ${ms(rows.changed[r].call)}; load ${load()}`);
  }
  const parse = median(rows.fresh.map((x) => x.parse));
  for (const [name, list] of Object.entries(rows)) {
    const call = median(list.map((x) => x.call));
    console.log(`get_state ${name.padEnd(8)} ${ms(call).padStart(9)} ms  JSON.parse ${ms(parse).padStart(8)} ms  ratio ${(call / parse).toFixed(2)} (budget 3)  ` +
      `longest task ${ms(median(list.map((x) => x.callGap)))} ms (budget 50)  load ${load()}`);
  }

  // The polls, with the state rewritten every 5 s as a watching agent does.
  const web = webProcessOf(app.home);
  if (web) sampler = threadSampler(web);
  const rssStart = rssOf(app.home);
  changer = setInterval(() => { writeState(stateFile, root, ++stamp); }, 5000);
  const first = await runPolls(10);
  const byFirst = {};
  const rssFirst = rssOf(app.home, byFirst);
  const rest = await runPolls(Math.max(10, POLL_SECONDS - 10));
  const byEnd = {};
  const rssEnd = rssOf(app.home, byEnd);
  clearInterval(changer);
  changer = null;
  for (const [name, p] of [['first 10 s', first], [`next ${rest.seconds.toFixed(0)} s`, rest]]) {
    console.log(`polls, ${name}: longest task ${ms(p.longest)} ms (budget 50); input waits at most ${ms(p.late)} ms ` +
      `(budget 100; ${p.samples} samples); load ${load()}`);
    console.log(`  the page's own longest steps: ${p.steps || '-'}`);
    const split = (g) => (g.span === undefined ? '' : ` (of ${g.span.toFixed(0)} ms sampled: ran ${g.ran.toFixed(0)}, waited for a CPU ${g.waited.toFixed(0)}, slept ${g.slept.toFixed(0)})`);
    console.log(`  gaps over 50 ms: ${p.split.length}${p.split.length ? ' (ending at; how the web process\'s main thread spent them): ' +
      p.split.slice(0, 40).map((g) => `${new Date(g.end).toISOString().slice(11, 23)} ${g.gap.toFixed(0)} ms${split(g)}`).join('; ') : ''}`);
    console.log(`  parses of large texts: ${p.parsedLarge} (${p.parsedMB.toFixed(1)} MB, the longest ${ms(p.parseMs)} ms); commands: ${p.commands}`);
  }
  console.log(`memory: ${rssStart.toFixed(0)} MB before the polls, ${rssFirst.toFixed(0)} MB after the first round, ` +
    `${rssEnd.toFixed(0)} MB after ${POLL_SECONDS} s: ratio ${(rssEnd / rssFirst).toFixed(2)} (budget 1.2 over ten minutes); load ${load()}`);
  console.log(`  by process (after the first round -> at the end): ${Object.keys(byEnd).sort().map((k) => `${k} ${(byFirst[k] || 0).toFixed(0)} -> ${byEnd[k].toFixed(0)} MB (${byFirst[k] ? (byEnd[k] / byFirst[k]).toFixed(2) : '-'})`).join(', ')}`);
} finally {
  if (sampler) await sampler.stop();
  if (changer) clearInterval(changer);
  await app.stop();
  await svc.stop();
}
