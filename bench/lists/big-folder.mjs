// The set-up the long-list benchmarks share: the demo account signed in on the local
// service, the first-run dialog closed, a folder of `count` empty Markdown files in the
// active root, the page's polls stopped (they would draw their own lists between rounds)
// and the side panel with the file list open, so its rows are laid out and seen.
import fs from 'node:fs';
import path from 'node:path';
import * as steps from '../../tests/e2e/lib/steps.mjs';

export async function openBigFolder(app, svc, folder, count) {
  await app.driver.setTimeouts({ script: 120000 });
  await steps.signInDemo(app, svc);
  await app.closeFirstRunDialog();
  const big = path.join(await app.driver.execute('return activeRootPath();'), folder);
  fs.mkdirSync(big, { recursive: true });
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(big, `entry-${String(i).padStart(5, '0')}.md`), '');
  await app.driver.execute('stopNotificationsPoll(); stopFeedbackPoll(); for (const name of Object.keys(PAGE_POLL_TIMERS)) clearInterval(PAGE_POLL_TIMERS[name]);');
  await app.driver.execute('selectTab("tab-main"); if (!document.body.classList.contains("nav-expanded")) document.getElementById("sidebarToggle").click();');
  return big;
}
