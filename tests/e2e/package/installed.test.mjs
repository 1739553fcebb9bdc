// The Debian package unpacked into a scratch root (dpkg -x) and the program started from
// there in the test session, as a new user: the window shows the page, the first run (sign
// up, Get Started, a fresh Velmora folder and its first sync) starts the sync agent
// installed beside the program, desktop notifications carry the installed icon, the
// start-at-login entry starts the installed program, and the program with everything it
// starts (the page's web processes, the agent) touches no path of the source or build tree.
// The last is seen in a trace of every file system call (strace -ff) made from a working
// folder outside both trees, with a PATH that leaves out the harness's own tools.
// Screenshots: package-*.png (package-main-view.png is the store screenshot's picture).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService } from '../lib/devservice.mjs';
import { journeyUi } from '../journey/ui.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const DEB_DIR = process.env.VELMORA_DEB_DIR;
const LOGS = process.env.VELMORA_TEST_LOGS;
const TREES = [process.env.VELMORA_SOURCE_DIR, process.env.VELMORA_BUILD_DIR];
const USER = { name: 'Iris Installer', username: 'iris.installer@velmora.local', password: 'installed-2026' };

let svc;
let dir;
let app;
let ui;
let scratch;
let root;
let trace;
let failedStep = null;

const installed = (p) => path.join(root, p);
const logText = () => ui.logText();

before(async () => {
  for (const [name, value] of Object.entries({ SHOT_DIR, DEB_DIR, LOGS, SOURCE: TREES[0], BUILD: TREES[1] })) {
    if (!value) throw new Error(`${name} is not set: run this test through ctest inside tests/env/session.sh`);
  }
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  // A failure picture of an earlier run would read as this run's.
  for (const f of fs.readdirSync(SHOT_DIR)) if (f.startsWith('package-failed-')) fs.rmSync(path.join(SHOT_DIR, f));
  const debs = fs.readdirSync(DEB_DIR).filter((f) => /^velmora-desktop_.*_amd64\.deb$/.test(f));
  assert.equal(debs.length, 1, `one package in ${DEB_DIR}: ${debs}`);

  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-installed-'));
  root = path.join(scratch, 'root');
  execFileSync('dpkg', ['-x', path.join(DEB_DIR, debs[0]), root]);
  fs.mkdirSync(path.join(scratch, 'cwd'));
  trace = path.join(scratch, 'files.trace');
  // WebKitWebDriver starts this in place of the program (VELMORA_DESKTOP_BIN).
  const start = path.join(scratch, 'start-installed.sh');
  fs.writeFileSync(start, `#!/bin/sh
cd '${path.join(scratch, 'cwd')}' || exit 1
exec strace -ff --seccomp-bpf -qq -s 4096 -e trace=%file -e signal=none -o '${trace}' '${installed('usr/bin/velmora-desktop')}' "$@"
`, { mode: 0o755 });

  svc = await startDevService();
  dir = makeHome();
  const outside = (p) => !TREES.some((t) => p === t || p.startsWith(`${t}/`));
  app = await launchApp({
    dir,
    extraEnv: {
      SSL_CERT_FILE: svc.ca,
      VELMORA_DESKTOP_BIN: start,
      PATH: process.env.PATH.split(':').filter((p) => p && outside(path.resolve(p))).join(':'),
    },
  });
  await app.driver.setTimeouts({ script: 30000 });
  ui = journeyUi(app, SHOT_DIR);
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
  if (scratch && process.env.VELMORA_E2E_KEEP !== '1') fs.rmSync(scratch, { recursive: true, force: true });
});

// The steps run in order on one program; a failed step leaves the later ones nothing to
// stand on, so they are skipped with its name.
function step(name, body) {
  test(name, async (t) => {
    if (failedStep) {
      t.skip(`stopped at: ${failedStep}`);
      return;
    }
    try {
      await body();
    } catch (err) {
      failedStep = name;
      if (ui) await ui.screenshot(`package-failed-${name.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}`).catch(() => {});
      throw new Error(`${err.message}\n--- page log ---\n${await logText().catch(() => '')}\n--- app log (tail) ---\n${app ? app.appLog().slice(-6000) : ''}`);
    }
  });
}

// The file system calls of the traced processes, one trace file per process (so that no
// call is split by another process's): {pid, call, path (the first path argument), result}.
function tracedCalls() {
  const calls = [];
  for (const file of fs.readdirSync(scratch).filter((f) => f.startsWith(`${path.basename(trace)}.`))) {
    const pid = file.slice(path.basename(trace).length + 1);
    for (const line of fs.readFileSync(path.join(scratch, file), 'utf8').split('\n')) {
      const m = /^(\w+)\((?:AT_FDCWD, |\d+<?[^,]*, )?"((?:[^"\\]|\\.)*)"/.exec(line);
      if (m) calls.push({ pid, call: m[1], path: m[2], result: line.slice(line.lastIndexOf('= ') + 2) });
    }
  }
  return calls;
}

step('the installed program shows its page in the real window', async () => {
  assert.equal(await app.driver.title(), 'Velmora Desktop');
  await ui.waitFor(ui.overlayShown, 15000, 'the sign-in overlay');
  await ui.waitFor(() => ui.run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  assert.equal(await ui.run('return document.getElementById("login").getClientRects().length > 0;'), true, 'the sign-in button shows');
  await ui.screenshot('package-01-sign-in');
  const started = tracedCalls().filter((c) => c.call === 'execve' && c.result === '0' && /velmora-desktop$/.test(c.path));
  assert.deepEqual(started.map((c) => c.path), [installed('usr/bin/velmora-desktop')], 'the traced program is the installed one');
});

step('a new user\'s first run syncs the fresh Velmora folder with the installed agent', async () => {
  await ui.signUpAndSignIn(svc.apiBase, USER);

  await ui.waitFor(() => ui.shown('getStartedModal'), 20000, 'the Get Started dialog to open by itself');
  await ui.clickText('#getStartedModal button', 'Start Fresh');
  await ui.waitFor(() => ui.shown('setupModal'), 10000, 'the setup dialog');
  await ui.click('setupNext');
  await ui.waitFor(async () => (await ui.run('return document.getElementById("setupModal").dataset.step;')) === '3', 5000, 'the preview step');
  const logBefore = (await logText()).length;
  await ui.click('runSetup');
  await ui.waitFor(async () => (await ui.text('runSetup')) === 'Close Setup', 60000, 'the run to start the first sync');
  await ui.waitFor(async () => /\[sync-exit\] /.test((await logText()).slice(logBefore)), 60000, 'the first pass to end');
  const log = (await logText()).slice(logBefore);
  const agent = installed('usr/bin/velmora-sync');
  const used = /\[spawn-once\] using sidecar "?(.*?)"? args=/.exec(log);
  assert.equal(used && used[1], agent, `the first sync started the installed agent:\n${log}`);
  assert.match(log, /\[sync-exit\] status Some\(0\)/, 'the installed agent\'s pass succeeded');
  const ran = tracedCalls().filter((c) => c.call === 'execve' && c.result === '0' && /velmora-sync$/.test(c.path));
  assert.deepEqual([...new Set(ran.map((c) => c.path))], [agent], 'the process started is the installed agent');
  await ui.run('document.getElementById("setupSyncProgressCard").scrollIntoView({ block: "center" });');
  await ui.screenshot('package-02-first-sync');

  await ui.click('runSetup');
  await ui.waitFor(async () => !(await ui.shown('setupModal')), 5000, 'the setup dialog to close');
  await ui.click('tab-main');
  await ui.waitFor(() => ui.run('return document.getElementById("browser").textContent.length > 0;'), 10000, 'the file browser');
  await ui.waitFor(() => ui.shown('onboardingHomeCard'), 10000, 'the onboarding checklist on the Main tab');
  // The store's picture: the first sync counted on the checklist, the setup's toast gone.
  await ui.waitFor(async () => (await ui.checklist('onboardingChecklistHome')).some((i) => /first sync/i.test(i.label) && i.done),
    30000, 'the checklist to count the first sync');
  await ui.waitFor(async () => !(await ui.run('return document.getElementById("toast").classList.contains("show");')), 15000, 'the toast to go');
  await ui.screenshot('package-main-view');
  // The metainfo's screenshot is this picture: it declares its size.
  const png = fs.readFileSync(path.join(SHOT_DIR, 'package-main-view.png'));
  const metainfo = fs.readdirSync(installed('usr/share/metainfo'));
  assert.equal(metainfo.length, 1, String(metainfo));
  const image = /<image type="source" width="(\d+)" height="(\d+)">[^<]*main-view\.png<\/image>/
    .exec(fs.readFileSync(installed(`usr/share/metainfo/${metainfo[0]}`), 'utf8'));
  assert.deepEqual(image && [Number(image[1]), Number(image[2])], [png.readUInt32BE(16), png.readUInt32BE(20)]);
});

step('a desktop notification carries the installed icon', async () => {
  const title = `Velmora: installed ${Date.now()}`;
  const sent = await app.invoke('send_summary_notification', { title, body: 'From the installed program.' });
  assert.deepEqual(sent, { ok: true, value: null });
  const file = path.join(LOGS, 'notifications.jsonl');
  const note = await ui.waitFor(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)
    .map((l) => JSON.parse(l)).find((r) => r.method === 'Notify' && r.summary === title), 10000, 'the notification');
  // The program names the file as it found it: {its folder}/../lib/velmora-desktop/icons/icon.png.
  const icon = note.app_icon || note.hints['image-path'];
  assert.equal(icon && path.resolve(icon), installed('usr/lib/velmora-desktop/icons/icon.png'), JSON.stringify(note));
});

step('start at login writes an entry that starts the installed program', async () => {
  const entry = path.join(dir, 'config', 'autostart', 'velmora-desktop.desktop');
  // The user ticks "Start at login" in Settings.
  await ui.click('tab-settings');
  await ui.waitFor(async () => (await ui.run('return document.getElementById("startAtLogin").getClientRects().length > 0;')), 10000, 'the Settings view');
  assert.equal(await ui.run('return document.getElementById("startAtLogin").checked;'), false);
  await ui.click('startAtLogin');
  await ui.waitFor(() => fs.existsSync(entry), 10000, 'the start-at-login entry');
  await ui.run('document.getElementById("startAtLogin").scrollIntoView({ block: "center" });');
  await ui.screenshot('package-03-start-at-login');
  const text = fs.readFileSync(entry, 'utf8');
  const keys = Object.fromEntries(text.split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  assert.equal(keys.Exec, installed('usr/bin/velmora-desktop'), text);
  assert.equal(keys.Icon, 'velmora-desktop', 'the icon is the one the package puts in the hicolor theme');
  assert.ok(fs.existsSync(installed('usr/share/icons/hicolor/128x128/apps/velmora-desktop.png')));
  execFileSync('desktop-file-validate', [entry]);
  await ui.click('startAtLogin');
  await ui.waitFor(() => !fs.existsSync(entry), 10000, 'turning it off to remove the entry');
});

step('nothing the program or its children did touched the source or build tree', async () => {
  await app.stop();
  app = null;
  const calls = tracedCalls();
  assert.ok(calls.length > 100, `the trace holds the program's file calls (${calls.length})`);
  const resolved = (c) => path.resolve(path.join(scratch, 'cwd'), c.path);
  assert.ok(calls.some((c) => resolved(c) === installed('usr/lib/velmora-desktop/icons/icon.png')), 'the trace saw the icon lookup');
  // Relative paths are taken from the working folder the program was started in.
  const inTrees = calls.filter((c) => c.path !== '' && TREES.some((t) => resolved(c) === t || resolved(c).startsWith(`${t}/`)));
  assert.deepEqual(inTrees.slice(0, 20), [], `${inTrees.length} calls named a path in ${TREES.join(' or ')}`);
});
