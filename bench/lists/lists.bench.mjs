// Benchmark: long lists in the real window, each at 10,000 entries, beside a bare page
// drawing the same rows from the same data in the same window (plain DOM, the rows built
// and appended in one go, as a page without slicing would), interleaved rounds in one run.
// Signed in to the local service with the demo account. Lists:
//   files          a real folder of 10,000 files in the active root (list_dir through the
//                  bridge for both sides);
//   activity       10,000 activity entries, copies of the service's own entry shape;
//   notifications  10,000 notification events, copies of the demo account's events;
//   feedback       10,000 feedback items.
// Per list and side: "all" = start until every row is in the list, laid out and a frame
// drawn (for the product's lists, which keep only the rows near the view in the page: until
// the rows in view are drawn and the list holds every entry, its spacers as high as the
// rows not drawn); "first" = start until the first rows are in the box; "gap" = the longest gap of
// a 0 ms timer chain while it runs (the longest main-loop task). Also "again": the same
// data drawn a second time, as a poll brings it (equal entries in new objects), and
// "again-gap" the longest task meanwhile; "scroll": the longest main-loop task while the
// element that scrolls the list (the box itself or an ancestor) is scrolled a page at a
// time for 30 frames, then to the list's middle and its end; "in page": rows in the page
// after that; "worst": the longest of the three gaps over every round (not a median).
// A gap holds whatever the main loop did in one go (the page's script, layout, painting,
// garbage collection); the page's own longest step (its drawing function, or the list
// window's frame, size report or key handler), over every round, is printed for each
// phase below the table, with every step timed that took 5 ms or more in brackets.
// Medians, and the product/bare ratio of
// "all" (goal for files: <= 1.2x; first rows <= 300 ms; gap <= 50 ms).
//
// SIDES=product (or bare) runs one side only; STEPS=all also times the list window's parts
// and the row builders one by one (every step of 5 ms or more is printed). Before each
// measurement the page collects the rows of the one before and stays idle for SETTLE_MS
// (2000; 0 measures right away, as before), so that neither side's figures hold the
// destruction of the other side's rows; the wait is printed.
//
// Run (under Xvfb and the test session, as the end-to-end tests run):
//   VELMORA_DESKTOP_BIN=build/app/velmora-desktop VELMORA_DEVSERVICE_BIN=build/devservice/velmora-devservice \
//     RUNS=5 node bench/lists/lists.bench.mjs [files activity notifications feedback]
import os from 'node:os';
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';
import { startDevService } from '../../tests/e2e/lib/devservice.mjs';
import { openBigFolder } from './big-folder.mjs';

const RUNS = Number(process.env.RUNS || 5);
const COUNT = 10000;
const ONLY = process.argv.slice(2);
const FOLDER = 'Bench [gbench]';

const svc = await startDevService({ args: ['--demo-events-sec', '0'] });
const dir = makeHome();
const app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });

// One measured drawing in the page. `prepare` (page script) answers the data; `draw`
// (page script, with `data` and `box`) starts the drawing; the row selector counts rows.
const MEASURE = `const done = arguments[arguments.length - 1];
  const [tab, boxId, rowSel, want, side, list] = arguments;
  const box = document.getElementById(boxId);
  selectTab(tab);
  window.__benchData(list).then(async (data) => {
    try {
    const settled = await window.__benchSettle(box, rowSel);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    let longest = 0; let last = performance.now(); let beating = true;
    const beat = () => { const now = performance.now(); if (now - last > longest) longest = now - last; last = now; if (beating) setTimeout(beat, 0); };
    setTimeout(beat, 0);
    let first = null;
    window.__benchOwnReset();
    const t0 = performance.now();
    const seen = () => { if (first === null && box.querySelector(rowSel)) first = performance.now() - t0; };
    const mo = new MutationObserver(seen);
    mo.observe(box, { childList: true, subtree: true });
    // Entries in the list: those in the page, or, for a list that keeps only the rows near
    // the view in the page, every entry it holds (drawn when scrolled to) once rows are in.
    const reachable = () => {
      const inPage = box.querySelectorAll(rowSel).length;
      const held = box.getAttribute('data-list-count');
      return held != null && inPage > 0 ? Number(held) : inPage;
    };
    const run = async () => {
      await window.__benchDraw[side][list](data, box);
      const limit = performance.now() + 60000;
      while (reachable() < want) {
        if (performance.now() > limit) throw new Error('only ' + reachable() + ' rows reachable');
        await new Promise((r) => setTimeout(r, 1));
      }
      void box.offsetHeight;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    };
    const all = await run();
    seen();
    mo.disconnect();
    const drawGap = longest;
    const drawOwn = window.__benchOwnReset();
    let again = null;
    let againGap = null;
    let againOwn = null;
    if (side === 'product') {
      // The same data as a poll brings it: equal entries, new objects (copied before the
      // clock starts, as the bridge hands the page an answer already read).
      const copy = window.__benchCopy(list, data);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      longest = 0; last = performance.now();
      window.__benchOwnReset();
      const t1 = performance.now();
      await window.__benchDraw[side][list](copy, box);
      // (A card whose relative time moved on meanwhile is drawn again: wait for the whole list.)
      while (reachable() < want) await new Promise((r) => setTimeout(r, 1));
      void box.offsetHeight;
      again = performance.now() - t1;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      againGap = longest;
      againOwn = window.__benchOwnReset();
    }
    // Scrolling through the list as a user does: a page down at a time for 30 frames, then
    // a jump to the middle and one to the end, a frame each. "scroll" is the longest task
    // meanwhile.
    // The element that scrolls the list: the box itself (the notifications list scrolls
    // itself) or its nearest ancestor that scrolls, else the page.
    let scroller = box;
    while (scroller && scroller !== document.body && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight)) scroller = scroller.parentElement;
    if (!scroller || scroller === document.body) scroller = document.scrollingElement;
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    longest = 0; last = performance.now();
    window.__benchOwnReset();
    for (let i = 0; i < 30; i++) { scroller.scrollTop += scroller.clientHeight; await frame(); }
    const sr = scroller.getBoundingClientRect();
    const viewBottom = Math.min(sr.bottom, innerHeight);
    // The point at that fraction of the list comes to the bottom of the view: of the list's own
    // content when it scrolls itself (its box is then only the view), else of its box.
    const listAt = (fraction) => {
      if (scroller === box) { box.scrollTop = box.scrollHeight * fraction - box.clientHeight; return; }
      const b = box.getBoundingClientRect();
      scroller.scrollTop += b.top + b.height * fraction - viewBottom;
    };
    listAt(0.5); await frame(); await frame();
    listAt(1); await frame(); await frame();
    const scrollGap = longest;
    const scrollOwn = window.__benchOwnReset();
    const rows = box.querySelectorAll(rowSel);
    scroller.scrollTop = 0;
    beating = false;
    done({ settled, all, first, gap: drawGap, again, againGap, scroll: scrollGap, drawOwn, againOwn, scrollOwn, scrolled: scroller === document.scrollingElement ? 'page' : scroller.id || scroller.className, rows: reachable(), inPage: rows.length });
    } catch (err) { done({ error: String(err && err.message || err) }); }
  }, (err) => done({ error: String(err && err.message || err) }));`;

// The page side of the benchmark: the data of each list (fetched once, the same for both
// sides) and the two ways of drawing it.
const SETUP = `const done = arguments[arguments.length - 1];
  const COUNT = ${COUNT};
  const FOLDER = ${JSON.stringify(FOLDER)};
  const cache = {};
  const iso = (i) => new Date(Date.now() - i * 60000).toISOString();
  const loaders = {
    files: () => invoke('list_dir', { path: FOLDER, root_path: activeRootPath(), rootPath: activeRootPath() }),
    activity: () => invoke('get_activity', {}).then((a) => {
      const real = (a && a.activities) || [];
      const t = real[0] || { user: 'Demo Teammate', action: 'edited', object_name: 'Roadmap', object_type: 'document', object_id: 'doc1', tooltip: 'Section 2' };
      return Array.from({ length: COUNT }, (_, i) => ({ ...t, activity_id: 'a' + i, object_name: (t.object_name || 'Doc') + ' ' + i, timestamp: iso(i) }));
    }),
    notifications: () => invoke('get_notification_events', { page: 1, page_size: 200, pageSize: 200, include_acknowledged: false, includeAcknowledged: false, include_dismissed: false, includeDismissed: false }).then((a) => {
      const real = ((a && a.events) || []).filter((e) => e.delivery_action === 'push');
      const t = real[0] || { intent: 'relevant_update', delivery_action: 'push', severity: 'HIGH', certainty: 'MEDIUM', relevance: 'HIGH', novelty: 'LOW', rationale: ['A related document changed.'] };
      return Array.from({ length: COUNT }, (_, i) => ({ ...t, event_id: 'bench-' + i, acknowledged_at: null, dismissed_at: null, created_at: iso(i) }));
    }),
    feedback: () => Promise.resolve(Array.from({ length: COUNT }, (_, i) => ({
      feedback_id: 'f' + i, feedback: 'Consider tightening paragraph ' + i + ' of the plan.', chunk_id: 'c' + i,
      chunk_content: 'Paragraph ' + i + ' of the plan.', timestamp: iso(i), references: [] }))),
  };
  // Before each measurement the rows of the one before are dropped, and the clock starts only
  // once the page has collected them. Left to the collector, the bare side's ten thousand rows
  // (each element with its script object) are destroyed during the next measurement: right
  // after the bare side's notification cards, the product side's scroll measured 101-179 ms
  // against 35-45 ms with this wait, in the same session. Until a row of the drawing before is collected, the page makes
  // objects that live a little while (so the collector goes over the whole heap, not only
  // over what was made last); then it waits until its main loop has run no task over 8 ms
  // for SETTLE_MS (2000; 0: no wait). Answers the time it took (at most 15 s: on a loaded
  // machine the main loop is seldom that quiet).
  const SETTLE_MS = ${Number(process.env.SETTLE_MS ?? 2000)};
  window.__benchSettle = async (box, rowSel) => {
    const t0 = performance.now();
    const limit = t0 + 15000;
    // No reference to the row itself is kept here, only the weak one.
    const ref = SETTLE_MS > 0 ? ((row) => (row ? new WeakRef(row) : null))(box.querySelector(rowSel)) : null;
    if (typeof forgetListDraw === 'function') forgetListDraw(box);
    box.textContent = '';
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    let held = [];
    while (ref && ref.deref() !== undefined && performance.now() < limit) {
      held.push(new Array(1 << 17).fill(held.length));
      if (held.length > 32) held = held.slice(16);
      await sleep(10);
    }
    held = null;
    let quietSince = performance.now();
    let last = quietSince;
    while (SETTLE_MS > 0 && last - quietSince < SETTLE_MS && last < limit) {
      await sleep(0);
      const now = performance.now();
      if (now - last > 8) quietSince = now;
      last = now;
    }
    return performance.now() - t0;
  };
  window.__benchCopy = (list, data) => (list === 'files' ? data : JSON.parse(JSON.stringify(data)));
  window.__benchData = (list) => cache[list] ? Promise.resolve(cache[list]) : loaders[list]().then((d) => (cache[list] = d));
  const dateTime = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });
  const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; };
  window.__benchDraw = {
    product: {
      files: () => { ALL_ROOTS_MODE = false; return refreshBrowser(FOLDER); },
      activity: (data) => setActivity(data),
      notifications: (data) => { NOTIF_STATE.events = data; rebuildNotifIndex(data); renderNotifications(); },
      feedback: (data) => renderFeedbackList(data),
    },
    bare: {
      files: (answer, box) => {
        const frag = document.createDocumentFragment();
        for (const item of answer.items) {
          const row = el('div', 'entry file-entry');
          row.dataset.rel = item.rel; row.dataset.isDir = item.is_dir ? '1' : '0'; row.dataset.folder = FOLDER; row.dataset.name = item.name;
          row.appendChild(el('span', 'icon', item.is_dir ? '📁' : '📄'));
          row.appendChild(el('span', 'name', item.name));
          row.draggable = true;
          frag.appendChild(row);
        }
        box.appendChild(frag);
      },
      activity: (data, box) => {
        const frag = document.createDocumentFragment();
        for (const a of data) {
          const row = el('div', 'activity');
          row.appendChild(el('span', 'activity-bullet', '•'));
          const body = el('div', 'activity-text');
          body.appendChild(el('div', 'activity-line', a.user + ' ' + a.action + ' ' + a.object_name));
          body.appendChild(el('div', 'muted small activity-meta', dateTime.format(Date.parse(a.timestamp)) + ' — ' + (a.tooltip || '')));
          row.appendChild(body);
          frag.appendChild(row);
        }
        box.appendChild(frag);
      },
      notifications: (data, box) => {
        const frag = document.createDocumentFragment();
        for (const ev of data) {
          const card = el('div', 'notif-card');
          const head = el('div', 'notif-head');
          head.appendChild(el('div', 'notif-title', String(ev.intent)));
          head.appendChild(el('span', 'pill time-pill', ev.created_at));
          card.appendChild(head);
          const tags = el('div', 'notif-tags');
          for (const k of ['intent', 'severity', 'certainty', 'relevance', 'novelty']) tags.appendChild(el('span', 'notif-tag', k + ':' + ev[k]));
          card.appendChild(tags);
          card.appendChild(el('p', 'notif-rationale', String((ev.rationale || [])[0] || '')));
          const actions = el('div', 'notif-actions');
          for (const t of ['Share', 'Acknowledge', 'Dismiss']) actions.appendChild(el('button', 'btn btn-sm btn-outline', t));
          card.appendChild(actions);
          frag.appendChild(card);
        }
        box.appendChild(frag);
      },
      feedback: (data, box) => {
        const frag = document.createDocumentFragment();
        for (const f of data) {
          const card = el('div', 'feedback-card');
          card.appendChild(el('div', 'muted small fb-time', dateTime.format(Date.parse(f.timestamp))));
          card.appendChild(el('div', 'fb-body', f.feedback));
          const det = el('details', 'fb-section');
          det.appendChild(el('summary', null, 'Passage'));
          det.appendChild(el('div', 'fb-passage', f.chunk_content));
          card.appendChild(det);
          frag.appendChild(card);
        }
        box.appendChild(frag);
      },
    },
  };
  // The page's own steps, each timed (the longest run of each since the last reset): the
  // views' drawing functions and the list window's frame, size report and key handler.
  // Nested steps count in the outer one as well; a reset answers the longest and its name.
  const own = {};
  const steps = ['setActivity', 'renderNotifications', 'renderFeedbackList', 'refreshBrowser', 'drawListWindow',
    'listWindowUpdate', 'listWindowResized', 'listWindowKey', 'sortNotifEvents', 'rebuildNotifIndex'];
  if (${JSON.stringify(process.env.STEPS === 'all')}) {
    steps.push('listWindowBand', 'listWindowOffsets', 'listWindowReconcile', 'listWindowPlan', 'listWindowSetRoom', 'listWindowWanted',
      'listWindowAnchorAt', 'listWindowTakeHeights', 'listWindowScroller', 'listWindowClips', 'listWindowOrigin', 'listWindowMeasureDrawn',
      'notifCard', 'feedbackCard', 'activityRow', 'browserRow');
  }
  for (const name of steps) {
    const fn = window[name];
    if (typeof fn !== 'function') continue;
    own[name] = 0;
    window[name] = function () { const at = performance.now(); try { return fn.apply(this, arguments); } finally { own[name] = Math.max(own[name], performance.now() - at); } };
  }
  window.__benchOwnReset = () => {
    let name = null;
    for (const k of Object.keys(own)) if (name === null || own[k] > own[name]) name = k;
    const out = name === null ? null : { ms: own[name], name, all: Object.keys(own).filter((k) => own[k] >= 5).map((k) => k + ':' + own[k].toFixed(0)).join(' ') };
    for (const k of Object.keys(own)) own[k] = 0;
    return out;
  };
  // The views' own refreshes (a tab selected, a poll) would draw the service's lists
  // between the rounds.
  window.refreshActivity = () => Promise.resolve(true);
  window.refreshNotifications = () => Promise.resolve(true);
  window.runFeedbackPoll = () => Promise.resolve(true);
  done(true);`;

const LISTS = {
  files: ['tab-main', 'browser', '.file-entry'],
  activity: ['tab-activity', 'activity-list', '.activity'],
  notifications: ['tab-notifications', 'notifications-list', '.notif-card'],
  feedback: ['tab-main', 'feedback-list', '.feedback-card'],
};

const median = (xs) => { const s = xs.filter((x) => x != null).sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');

try {
  await openBigFolder(app, svc, FOLDER, COUNT);
  await app.driver.executeAsync(SETUP);
  const names = ONLY.length ? ONLY : Object.keys(LISTS);
  const results = {};
  for (const name of names) results[name] = { product: [], bare: [] };
  for (let round = 0; round < RUNS; round++) {
    for (const name of names) {
      // Interleaved, the side that goes first alternating.
      const order = (round % 2 ? ['bare', 'product'] : ['product', 'bare']).filter((s) => !process.env.SIDES || process.env.SIDES.split(',').includes(s));
      for (const side of order) {
        const [tab, box, row] = LISTS[name];
        const r = await app.driver.executeAsync(MEASURE, [tab, box, row, COUNT, side, name]);
        if (r.error || r.rows !== COUNT) throw new Error(`${name}/${side}: ${JSON.stringify(r)}`);
        results[name][side].push(r);
      }
    }
  }
  console.log(`long lists at ${COUNT} entries, medians over ${RUNS} interleaved rounds (ms)`);
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log('list            side      all    first    gap  again again-gap scroll  in page   ratio(all) ratio(scroll) product/bare  worst  scrolled');
  for (const name of names) {
    const m = {};
    for (const side of ['product', 'bare']) {
      const rs = results[name][side];
      const med = (k) => median(rs.map((r) => r[k]));
      const worst = Math.max(...rs.map((r) => Math.max(r.gap, r.againGap == null ? 0 : r.againGap, r.scroll)));
      m[side] = { worst, settled: med('settled'), all: med('all'), first: med('first'), gap: med('gap'), again: med('again'), againGap: med('againGap'), scroll: med('scroll'), inPage: med('inPage'), scrolled: rs.length ? rs[0].scrolled : '-' };
    }
    const ratio = m.product.all / m.bare.all;
    const ratioScroll = m.product.scroll / m.bare.scroll;
    for (const side of ['product', 'bare']) {
      const x = m[side];
      console.log(`${name.padEnd(15)} ${side.padEnd(8)} ${f(x.all).padStart(5)} ${f(x.first).padStart(8)} ${f(x.gap).padStart(6)} ${f(x.again).padStart(6)} ${f(x.againGap).padStart(9)} ${f(x.scroll).padStart(6)} ${f(x.inPage).padStart(8)}${side === 'product' ? `   ${ratio.toFixed(2)}x        ${ratioScroll.toFixed(2)}x       ` : '                              '}${f(x.worst).padStart(6)}  ${x.scrolled}`);
    }
  }
  console.log(`before each measurement, the wait for the page to collect the rows before and be idle (median, ms): ${names.map((name) => `${name} product ${f(median(results[name].product.map((r) => r.settled)))} bare ${f(median(results[name].bare.map((r) => r.settled)))}`).join('; ')}`);
  console.log("the page's own longest step over every round (ms, step): draw / again / scroll");
  for (const name of names) {
    const rs = results[name].product;
    const ownMax = (k) => rs.reduce((best, r) => (r[k] && (!best || r[k].ms > best.ms) ? r[k] : best), null);
    const show = (o) => (o ? `${f(o.ms)} ${o.name} [${o.all}]` : '-');
    console.log(`${name.padEnd(15)} ${['drawOwn', 'againOwn', 'scrollOwn'].map((k) => show(ownMax(k))).join(' / ')}`);
  }
} finally {
  await app.stop();
  await svc.stop();
}
