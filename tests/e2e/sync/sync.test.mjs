// Syncing in the real window with the stand-in sync agent and the local service: a
// signed-in user with a group folder presses Sync (the First Sync Preview asks first), the
// log shows the pass and its exit line and the files reach the service; Resume starts
// continuous sync, the status line follows the agent, Pause stops it, and once the program
// has ended no agent process is left. Screenshots are kept for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startService, DEMO } from './service.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
let svc;
let dir;
let app;
let session;
let root;
let groupDir;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startService();
  session = await svc.request('POST', '/login', { body: DEMO });
  const { groups } = await svc.request('GET', `/load_groups?user_id=${session.user_id}`, { token: session.auth_token });
  const group = groups.find((g) => g.is_member !== false) || groups[0];
  assert.ok(group, 'the demo account has a group');
  dir = makeHome();
  root = path.join(dir, 'home', 'Velmora');
  groupDir = path.join(root, `Sync Test [${group.group_id}]`);
  fs.mkdirSync(groupDir, { recursive: true });
  fs.writeFileSync(path.join(groupDir, 'e2e-sync-notes.md'), '# Notes\n\nA first document from the sync test.\n');
  fs.writeFileSync(path.join(groupDir, 'e2e-sync-plan.txt'), 'Plan: upload, feedback, repeat.\n');
  const cfgDir = path.join(dir, 'home', '.velmora-desktop');
  fs.mkdirSync(cfgDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(cfgDir, 'config.json'), JSON.stringify({
    base_url: svc.apiBase,
    auth_token: session.auth_token,
    user_id: session.user_id,
    root_path: root,
    root_paths: [root],
    use_keychain: false,
    skip_intro: true,
  }, null, 2), { mode: 0o600 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const text = (id) => run('var el = document.getElementById(arguments[0]); return el ? el.textContent : null;', [id]);
const logText = () => text('log');
const waitFor = (check, ms, what) => app.waitFor(check, ms, what).catch(async (err) => {
  throw new Error(`${err.message}\n--- page log ---\n${await logText()}\n--- app log ---\n${app.appLog()}`);
});

const click = (id) => app.click(id);  // once displayed, enabled and still

const settleView = () => app.settleView();

async function screenshot(name) {
  await settleView();
  const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(SHOT_DIR, `${name}.png`), png);
}

async function uploadedTitles() {
  const res = await svc.request('GET', `/load_user_files?connection_id=${session.user_id}&page_size=500`, { token: session.auth_token });
  return (res.files || []).map((f) => `${f.title || ''} ${f.source_path || ''}`);
}

// Processes whose command line names this test's root: the agents started for it.
function agentProcesses() {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch (_) {
      continue;
    }
    if (cmd.split('\0').includes(root)) found.push(`${pid}: ${cmd.split('\0').join(' ')}`);
  }
  return found;
}

test('Sync, status and log lines, Resume, Pause, and no agent left after the program ends', async () => {
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.caPath } });
  await app.driver.setTimeouts({ script: 30000 });
  // Without the settings view the page has only its default settings; load them as it does.
  await app.driver.executeAsync(`const done = arguments[arguments.length - 1];
    if (typeof loadSettings === 'function') { done(true); return; }
    invoke('load_settings', {}).then(function (cfg) { CFG = cfg; done(true); }, function (e) { done(String(e)); });`);
  await app.closeFirstRunDialog();
  await run('var c = document.getElementById("logsCard"); if (c) c.hidden = false; selectTab("tab-main");');
  // Without the connection badge's feature the page never learns that the service answers.
  await run('if (typeof updateConnectionIndicator !== "function") window.CONNECTION_STATUS = "ok";');
  await waitFor(() => run('return !document.getElementById("introSplash");'), 10000, 'the intro splash to go');
  const leakedToken = () => logText().then((t) => t.includes(session.auth_token));

  // One pass: the preview asks first, then the pass runs and ends with its exit line.
  await click('syncOnce');
  await waitFor(() => run('return document.getElementById("firstSyncPreviewModal").classList.contains("show");'), 15000, 'the First Sync Preview');
  assert.equal(await text('firstSyncPreviewFiles'), '2');
  assert.equal(await text('firstSyncPreviewStatus'), 'You are about to sync 1 folder.');
  await screenshot('sync-first-preview');
  await click('firstSyncPreviewRun');
  await waitFor(async () => /\[sync-exit\] status /.test(await logText()), 60000, 'the one pass to end');
  const afterPass = await logText();
  assert.match(afterPass, /\[sync\] invoking sync_once api=/);
  assert.match(afterPass, /\[app\] sync once started/);
  assert.match(afterPass, /\[spawn-once\] /);
  assert.match(afterPass, /e2e-sync-notes\.md/, 'the agent\'s own lines reach the log');
  await waitFor(async () => (await uploadedTitles()).some((t) => t.includes('e2e-sync-notes')), 30000, 'the notes to reach the service');
  assert.ok((await uploadedTitles()).some((t) => t.includes('e2e-sync-plan')));
  assert.equal(await run('return SYNC_RUNNING;'), false, 'a one pass is not continuous sync');
  await waitFor(async () => /^Sync: \d+$/.test(await text('syncStatsLine')), 10000, 'the estimate after the exit line');

  // Continuous sync: the button reads Pause until the first status; then Resume/Pause.
  await waitFor(async () => (await text('pauseSync')) === 'Resume', 10000, 'the status poll to show sync not running');
  // The pass recorded its sync time; the status line shows it and no preview asks again.
  await waitFor(async () => /\(last: /.test(await text('status')), 15000, 'the status line to show the last sync');
  await click('pauseSync');
  await waitFor(async () => (await text('pauseSync')) === 'Pause', 15000, 'continuous sync to start');
  await waitFor(async () => /\[spawn\] /.test(await logText()), 15000, 'the spawn lines');
  await waitFor(async () => /watch|sync|run/i.test(await text('status')) && await run('return SYNC_RUNNING;'), 20000,
    'the status line to show the running agent');
  await screenshot('sync-running');
  fs.writeFileSync(path.join(groupDir, 'e2e-sync-later.md'), 'Written while continuous sync runs.\n');
  await waitFor(async () => (await uploadedTitles()).some((t) => t.includes('e2e-sync-later')), 45000, 'the watcher to upload a new file');

  await click('pauseSync');
  await waitFor(async () => (await text('pauseSync')) === 'Resume', 10000, 'the pause');
  await waitFor(async () => /paused/i.test(await text('status')), 15000, 'the status line to read paused');
  await waitFor(async () => (await text('statusBannerText')) === 'Sync paused.', 15000, 'the paused banner');
  await screenshot('sync-paused');
  assert.deepEqual(agentProcesses(), [], 'Pause stopped the agent');

  // Resume from the banner, then end the program while the agent runs.
  await click('statusBannerAction');
  await waitFor(async () => (await text('pauseSync')) === 'Pause', 15000, 'continuous sync to resume');
  await waitFor(async () => agentProcesses().length > 0, 15000, 'the agent to run again');
  assert.equal(await leakedToken(), false, 'the token is not in the page log');
  await app.stop();
  await app.waitFor(() => app.exitStatus() !== null, 15000, 'the program to end');
  await app.waitFor(() => agentProcesses().length === 0, 10000, 'every agent to end with the program').catch((err) => {
    throw new Error(`${err.message}: ${agentProcesses().join('\n')}`);
  });
  assert.ok(!app.appLog().includes(session.auth_token), 'the token is not in the program output');
  app = null;
});
