// Screenshots of the long lists in the real window, signed in with the demo account of the
// local service, which is given a full page of activity (200 entries) and of notification
// events (200), and a folder of 10,000 files in the active root. Saves them under
// build/artifacts/screenshots/ (or VELMORA_SCREENSHOT_DIR). Run as the benchmark runs:
//   VELMORA_DESKTOP_BIN=build/app/velmora-desktop VELMORA_DEVSERVICE_BIN=build/devservice/velmora-devservice \
//     node bench/lists/screenshots.mjs
import fs from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome } from '../../tests/e2e/lib/app.mjs';
import { startDevService } from '../../tests/e2e/lib/devservice.mjs';
import * as steps from '../../tests/e2e/lib/steps.mjs';

const SHOTS = process.env.VELMORA_SCREENSHOT_DIR || 'build/artifacts/screenshots';
fs.mkdirSync(SHOTS, { recursive: true });
const svc = await startDevService({ args: ['--demo-events-sec', '0'] });
const teammates = ['sam@velmora.local', 'lee@velmora.local'];
const actions = ['edited', 'commented on', 'published', 'reviewed'];
const at = (i) => new Date(Date.now() - (i + 1) * 7 * 60000).toISOString();
await svc.json('POST', '/_control/seed', {
  activities: Array.from({ length: 200 }, (_, i) => ({
    user: teammates[i % 2], group: 'Research Notes', action: actions[i % 4], object_name: `Interview notes ${i + 1}`,
    object_type: 'document', object_id: `bench-doc-${i}`, tooltip: `Section ${(i % 9) + 1}`, timestamp: at(i),
  })),
  events: Array.from({ length: 200 }, (_, i) => ({
    user: 'demo@velmora.local', group: 'Research Notes', intent: ['potential_conflict', 'relevant_update', 'hidden_overlap'][i % 3],
    delivery_action: 'push', severity: ['HIGH', 'MEDIUM', 'LOW'][i % 3], certainty: 'MEDIUM', relevance: 'HIGH', novelty: 'LOW',
    title: `Change ${i + 1} in the field study`, message: `Teammate change ${i + 1}`, rationale: [`Reason ${i + 1}: a teammate edited a section you rely on.`],
    created_at: at(i),
  })),
});
const app = await launchApp({ dir: makeHome(), extraEnv: { SSL_CERT_FILE: svc.ca } });
try {
  await app.driver.setTimeouts({ script: 60000 });
  await steps.signInDemo(app, svc);
  await app.closeFirstRunDialog();
  const root = await app.driver.execute('return activeRootPath();');
  const big = path.join(root, 'Big folder [gbig]');
  fs.mkdirSync(big, { recursive: true });
  for (let i = 0; i < 10000; i++) fs.writeFileSync(path.join(big, `entry-${String(i).padStart(5, '0')}.md`), '');
  // Scrolls every scrolling box around the element so that it is at the top of the view.
  await app.driver.execute(`window.showInView = (el) => {
    for (let box = el.parentElement; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (box.scrollHeight > box.clientHeight + 1 && /(auto|scroll)/.test(style.overflowY)) {
        box.scrollTop += el.getBoundingClientRect().top - box.getBoundingClientRect().top;
      }
    }
    const top = el.getBoundingClientRect().top;
    (document.scrollingElement || document.documentElement).scrollTop += top - 120;
  };`);
  const runAsync = (body) => app.driver.executeAsync(`const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => { ${body} }).then((v) => done(v === undefined ? null : v), (e) => done({ error: String(e) }));`);
  console.log('activity', JSON.stringify(await runAsync(`selectTab('tab-activity'); return refreshActivity().then(() => [document.querySelectorAll('#activity-list .activity').length, document.getElementById('activity-list').getAttribute('data-list-count')]);`)));
  await steps.screenshot(app, SHOTS, 'long-lists-activity');
  console.log('notifications', JSON.stringify(await runAsync(`selectTab('tab-notifications'); return refreshNotifications().then(() => new Promise((r) => setTimeout(r, 300))).then(() => [document.querySelectorAll('#notifications-list .notif-card').length, document.getElementById('notif-count').textContent]);`)));
  await steps.screenshot(app, SHOTS, 'long-lists-notifications');
  console.log('files', JSON.stringify(await runAsync(`selectTab('tab-main'); ALL_ROOTS_MODE = false; updateAllRootsToggle(); if (!document.body.classList.contains('nav-expanded')) document.getElementById('sidebarToggle').click(); return refreshBrowser('Big folder [gbig]').then(() => { showInView(document.getElementById('browser')); return [document.querySelectorAll('#browser .file-entry').length, document.getElementById('browser').getAttribute('data-list-count')]; });`)));
  await steps.screenshot(app, SHOTS, 'long-lists-files');
  // Scrolled to the middle and to the end: the rows there are drawn once scrolled to (the
  // list keeps only the rows near the view in the page), the last row is the last entry.
  const scrollFiles = (fraction) => runAsync(`const box = document.getElementById('browser');
    let scroller = box.parentElement;
    while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight + 1)) scroller = scroller.parentElement;
    scroller.scrollTop = (scroller.scrollHeight - scroller.clientHeight) * ${fraction};
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return frame().then(frame).then(frame).then(() => {
      const v = scroller.getBoundingClientRect();
      const shown = [...box.querySelectorAll('.file-entry')].filter((r) => { const b = r.getBoundingClientRect(); return b.top >= v.top && b.bottom <= v.bottom; });
      return { inPage: box.querySelectorAll('.file-entry').length, entries: box.getAttribute('data-list-count'),
        first: shown.length ? shown[0].dataset.name : null, last: shown.length ? shown[shown.length - 1].dataset.name : null };
    });`);
  console.log('files middle', JSON.stringify(await scrollFiles(0.5)));
  await steps.screenshot(app, SHOTS, 'long-lists-files-middle');
  console.log('files end', JSON.stringify(await scrollFiles(1)));
  await steps.screenshot(app, SHOTS, 'long-lists-files-end');
} finally {
  await app.stop();
  await svc.stop();
}
