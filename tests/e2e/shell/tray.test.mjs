// The real program's tray icon, driven by the session's fake tray host as a panel drives
// it: a left click on the icon (the host's Activate) brings back the hidden window, and a
// menu item clicked over dbusmenu reaches its action. The window is hidden through the
// close question's "hide" answer, which needs no walk over the display's windows (other
// tests' windows come and go there).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp } from '../lib/app.mjs';

const visibility = (app) => app.driver.execute('return document.visibilityState;');
const hide = async (app) => {
  assert.deepEqual(await app.invoke('resolve_close_behavior_decision', { action: 'hide_to_tray' }),
    { ok: true, value: null });
  await app.waitFor(async () => (await visibility(app)) === 'hidden', 5000, 'the window to hide');
};

// The process id of the tray item that this launch registered: the registration whose
// process runs with this launch's HOME.
function trayPid(app) {
  const log = path.join(process.env.VELMORA_TEST_LOGS || '', 'status-notifier-items.jsonl');
  if (!fs.existsSync(log)) return null;
  for (const line of fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).reverse()) {
    let record;
    try { record = JSON.parse(line); } catch { continue; }
    if (!record.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${record.pid}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${app.home}`)) return record.pid;
    } catch { /* that process has ended */ }
  }
  return null;
}

// A call to the fake host (the blocking gdbus client; the program answers it on its own).
function host(method, ...args) {
  return execFileSync('gdbus', ['call', '--session', '--dest', 'org.kde.StatusNotifierWatcher',
    '--object-path', '/TrayHost', '--method', `org.velmora.FakeTrayHost.${method}`, ...args.map(String)],
  { encoding: 'utf8', timeout: 15000 });
}

test('a left click on the tray icon reveals the hidden window; menu items act', async () => {
  const app = await launchApp();
  try {
    const pid = await app.waitFor(() => trayPid(app), 10000, 'the tray item to register');
    assert.equal(await app.listen('open-notifications'), true);

    // Hidden to the tray, then back with a left click.
    await hide(app);
    host('Activate', pid, 0, 0);
    await app.waitFor(async () => (await visibility(app)) === 'visible', 5000, 'a left click to reveal the window');
    assert.deepEqual(await app.events('open-notifications'), []);

    // Hidden again: "Review Notifications" in the tray menu shows it on the notifications view.
    await hide(app);
    host('Click', pid, 'Review Notifications');
    await app.waitFor(async () => (await app.events('open-notifications')).length === 1, 5000, 'open-notifications');
    assert.deepEqual((await app.events('open-notifications'))[0].payload, { source: 'tray' });
    assert.equal(await visibility(app), 'visible');
  } finally {
    await app.stop();
  }
});
