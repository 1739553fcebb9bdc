// The close policy of the real window: "ask" asks the page once, hiding and quitting
// follow the answer, and the program ends with status 0 on "quit".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { launchApp } from '../lib/app.mjs';
import { sleep } from '../lib/webdriver.mjs';

const visibility = (app) => app.driver.execute('return document.visibilityState;');

test('ask, then hide without remembering, then quit in order with status 0', async () => {
  const app = await launchApp();
  try {
    assert.equal(await app.listen('close-policy-requested'), true);
    await app.requestClose();
    const asked = await app.waitFor(async () => {
      const e = await app.events('close-policy-requested');
      return e.length ? e : null;
    }, 5000, 'close-policy-requested');
    assert.deepEqual(asked[0].payload, { first_time: true });
    assert.equal(await visibility(app), 'visible');

    // Hide and keep running, not remembered: the question is answered for good.
    assert.deepEqual(await app.invoke('resolve_close_behavior_decision', { action: 'hide_to_tray' }),
      { ok: true, value: null });
    await app.waitFor(async () => (await visibility(app)) === 'hidden', 5000, 'the window to hide');
    let cfg = JSON.parse(fs.readFileSync(app.configPath, 'utf8'));
    assert.equal(cfg.close_behavior_prompted, true);
    assert.equal(cfg.close_behavior, 'ask');

    // The window comes back through the notifications view; a second close now hides it
    // without asking.
    assert.deepEqual(await app.invoke('open_notifications_view'), { ok: true, value: null });
    await app.waitFor(async () => (await visibility(app)) === 'visible', 5000, 'the window to show');
    await app.requestClose();
    await app.waitFor(async () => (await visibility(app)) === 'hidden', 5000, 'the window to hide again');
    assert.equal((await app.events('close-policy-requested')).length, 1);

    // Quit, remembered: the program ends in order with status 0.
    await app.driver.execute(`window.__VELMORA_DESKTOP__.core.invoke('resolve_close_behavior_decision',
      { action: '  QUIT ', remember: true }).catch(() => {});`);
    await app.waitFor(() => app.exitStatus() !== null, 10000, 'the program to end');
    assert.equal(app.exitStatus(), 0);
    cfg = JSON.parse(fs.readFileSync(app.configPath, 'utf8'));
    assert.equal(cfg.close_behavior, 'quit');
    assert.equal(cfg.close_behavior_prompted, true);
  } finally {
    await app.stop();
  }
});

test('a dismissed question is asked again on the next close', async () => {
  const app = await launchApp();
  try {
    assert.equal(await app.listen('close-policy-requested'), true);
    await app.requestClose();
    await app.waitFor(async () => (await app.events('close-policy-requested')).length === 1, 5000, 'the question');
    await app.requestClose();
    await app.waitFor(async () => (await app.events('close-policy-requested')).length === 2, 5000, 'the question again');
    assert.equal(await visibility(app), 'visible');
    await sleep(100);
    assert.equal(app.exitStatus(), null);
  } finally {
    await app.stop();
  }
});
