// An event the program sends during start-up, before the page has loaded (autorun, when
// the settings ask for sync at start), waits for the page's listener and arrives once.
// While the page binds no autorun listener of its own, the test's listener is the first
// one; once the page listens itself, it is the page that receives the event.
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
    await sleep(500);
    assert.equal(await app.listen('autorun'), true);
    const events = await app.waitFor(async () => {
      const e = await app.events('autorun');
      return e.length ? e : null;
    }, 5000, 'autorun');
    await sleep(500);
    assert.equal((await app.events('autorun')).length, 1);
    assert.equal(events[0].event, 'autorun');
    assert.equal(typeof events[0].payload.base_url, 'string');
    assert.ok(Array.isArray(events[0].payload.root_paths));
    assert.equal('auth_token' in events[0].payload, false);
  } finally {
    await app.stop();
  }
});
