// Applying the remote deletions in the real window, signed in to the local service over
// TLS: of two queued files one is moved to the trash and one sits in a locked folder and
// cannot be removed. The toast says how many could not be removed, the log names the file
// and the reason, the queue is emptied and nothing is left twice in the trash. The
// screenshot of the Deletions section is kept for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
let svc;
let dir;
let app;
let root;
let locked;

// Root cannot be kept out of a read-only folder: the immutable flag locks it instead.
function lock(folder, on) {
  if (process.getuid() === 0) execFileSync('chattr', [on ? '+i' : '-i', folder]);
  else fs.chmodSync(folder, on ? 0o555 : 0o755);
}

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  dir = makeHome();
  root = path.join(dir, 'home', 'Documents', 'Velmora');
  fs.mkdirSync(path.join(root, 'Team [g1]', 'Locked'), { recursive: true });
  fs.writeFileSync(path.join(root, 'Team [g1]', 'minutes.md'), '# Minutes\n');
  fs.writeFileSync(path.join(root, 'Team [g1]', 'Locked', 'budget.md'), '# Budget\n');
  locked = path.join(root, 'Team [g1]', 'Locked');
  lock(locked, true);
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 60000 });
});

after(async () => {
  if (locked) lock(locked, false);
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const text = (id) => run('const el = document.getElementById(arguments[0]); return el ? el.textContent : null;', [id]);
const logText = () => text('log');

test('an apply that cannot remove one file says so, logs it and leaves no copy in the trash', async () => {
  const signed = await app.invoke('login_user', { apiBase: svc.apiBase, username: DEMO.username, password: DEMO.password });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  const loaded = await app.invoke('load_settings');
  assert.equal(loaded.ok, true);
  const cfg = { ...loaded.value, base_url: svc.apiBase, root_path: root, root_paths: [root],
    confirm_remote_deletes: true, delete_to_trash: true };
  const saved = await app.invoke('save_settings', { cfg });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  // The page takes the signed-in settings as it does at start.
  const started = await app.driver.executeAsync(`const done = arguments[arguments.length - 1];
    Promise.resolve(loadSettings()).then(() => done(true), (e) => done(String(e)));`);
  assert.equal(started, true);
  await app.closeFirstRunDialog();
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 1280, height: 800 });
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');

  // The sync agent's queue, as it leaves it in the local state.
  const minutes = path.join(root, 'Team [g1]', 'minutes.md');
  const budget = path.join(locked, 'budget.md');
  const statePath = path.join(dir, 'home', '.velmora-desktop', 'state.json');
  const state = fs.existsSync(statePath) ? JSON.parse(fs.readFileSync(statePath, 'utf8')) : {};
  state.pending_remote_deletes = [{ path: minutes, document_id: 'd1' }, { path: budget, document_id: 'd2' }];
  fs.writeFileSync(statePath, JSON.stringify(state));

  await run('selectTab("tab-settings"); document.getElementById("confirmRemoteDeletes").checked = true;');
  await run('refreshPendingDeletes();');
  await app.waitFor(async () => (await text('pendingDeletes')) === '2 remote deletions pending', 10000, 'the queue');
  await run('document.getElementById("settings-deletions").scrollIntoView({ block: "start" });');
  await app.driver.click(await app.driver.findElement('#applyPendingDeletes'));
  const want = 'Applied 1 deletions; 1 could not be removed (see the log)';
  await app.waitFor(async () => (await text('toast')) === want, 20000, 'the toast').catch(async (err) => {
    throw new Error(`${err.message}\ntoast: ${await text('toast')}\n--- page log ---\n${await logText()}\n--- app log ---\n${app.appLog()}`);
  });
  const denied = process.getuid() === 0 ? 'Operation not permitted (os error 1)' : 'Permission denied (os error 13)';
  await app.waitFor(async () => (await logText()).includes(`[remote-deletes] Could not remove ${budget}: ${denied}`),
    10000, 'the failure in the log');
  await app.waitFor(async () => (await text('pendingDeletes')) === '', 10000, 'the emptied queue');
  await app.screenshot(path.join(SHOT_DIR, 'remote-deletes-partial.png'));
  // The log the toast points to, as the user opens it.
  await app.driver.click(await app.driver.findElement('#showLogs'));
  await app.waitFor(() => run('const el = document.getElementById("log"); return !!el && el.offsetParent !== null;'),
    5000, 'the log to show');
  await run('const el = document.getElementById("log"); el.scrollIntoView({ block: "center" }); el.scrollTop = el.scrollHeight;');
  await app.screenshot(path.join(SHOT_DIR, 'remote-deletes-log.png'));

  assert.equal(fs.existsSync(minutes), false);
  assert.equal(fs.readFileSync(path.join(root, '.velmora-trash', 'minutes.md'), 'utf8'), '# Minutes\n');
  assert.equal(fs.readFileSync(budget, 'utf8'), '# Budget\n');
  assert.deepEqual(fs.readdirSync(path.join(root, '.velmora-trash')), ['minutes.md']);
  const after = JSON.parse(fs.readFileSync(statePath, 'utf8'));
  assert.equal('pending_remote_deletes' in after, false);
});
