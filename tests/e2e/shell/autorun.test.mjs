// An event the program sends during start-up, before the page has loaded (autorun, when
// the settings ask for sync at start), waits for the page's listener and arrives once: the
// page's own listener receives it and starts continuous sync once (or logs why it could
// not), and a listener bound later receives nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { sleep } from '../lib/webdriver.mjs';

test('autorun sent during start-up is delivered once when a listener binds', async () => {
  const dir = makeHome();
  const cfgDir = path.join(dir, 'home', '.velmora-desktop');
  fs.mkdirSync(cfgDir, { recursive: true });
  fs.writeFileSync(path.join(cfgDir, 'config.json'), JSON.stringify({ auto_start_sync: true }, null, 2));
  const app = await launchApp({ dir });
  try {
    // Started: continuous sync is running, or wanted still when the agent has already ended
    // (here it has no sign-in and exits at once, which clears SYNC_RUNNING but not the wish).
    const acted = () => app.driver.execute(
      'return window.SYNC_RUNNING === true || window.SYNC_DESIRED === true || /\\[autorun\\] /.test(document.getElementById("log").textContent);');
    await app.waitFor(acted, 10000, 'the page to act on autorun');
    assert.equal(await app.listen('autorun'), true);
    await sleep(1000);
    assert.deepEqual(await app.events('autorun'), [], 'delivered once, to the page');
    const failures = await app.driver.execute('return document.getElementById("log").textContent.split("\\n").filter(function (l) { return l.indexOf("[autorun] ") === 0; });');
    assert.ok(failures.length <= 1, failures.join('\n'));
  } finally {
    await app.stop();
  }
});
