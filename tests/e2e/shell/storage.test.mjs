// Local storage lives in the persistent website data under the user's data directory, so
// it survives a restart of the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';

test('local storage survives a restart', async () => {
  const dir = makeHome();
  let app = await launchApp({ dir });
  try {
    await app.driver.execute(`localStorage.setItem('navPinned', '0');`);
  } finally {
    await app.stop();
  }
  await app.waitFor(() => app.exitStatus() !== null, 10000, 'the first run to end');
  assert.equal(app.exitStatus(), 0);
  assert.ok(fs.existsSync(path.join(dir, 'data', 'velmora-desktop', 'webdata')));

  app = await launchApp({ dir });
  try {
    assert.equal(await app.driver.execute(`return localStorage.getItem('navPinned');`), '0');
  } finally {
    await app.stop();
  }
});
