// End-to-end: Velmora Setup in the real window, for a user who has never used the client,
// against the local service and the stand-in sync agent. Signing in opens the setup by
// itself; the fresh-folder way makes the one Velmora folder the root and runs a first pass
// that the monitor watches until it has really ended; then the setup opened from Settings
// tracks two existing folders, one mapped to the user's existing group and one given a new
// group, and the monitor follows their first sync to its end. Screenshots of each step are
// kept for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const USER = { username: 'newcomer@velmora.local', password: 'newcomer-pw', name: 'Nia Newcomer' };
const EXISTING_GROUP = 'Field Notes';
let svc;
let app;
let seeded;
let dir;

const home = () => path.join(dir, 'home');
const fieldWork = () => path.join(home(), 'Projects', 'Field Work');
const drafts = () => path.join(home(), 'Projects', 'Drafts');

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  seeded = await svc.request('POST', '/_control/seed', {
    json: {
      users: [USER],
      groups: [{ name: EXISTING_GROUP, owner: USER.username, visibility: 'private', description: 'Notes from the field' }],
    },
  });
  dir = makeHome();
  fs.mkdirSync(fieldWork(), { recursive: true });
  fs.mkdirSync(drafts(), { recursive: true });
  fs.writeFileSync(path.join(fieldWork(), 'site-visit.md'), '# Site visit\n\nThe river crossing needs a second survey before spring.\n');
  fs.writeFileSync(path.join(drafts(), 'outline.txt'), 'Outline: goals, methods, results.\n');
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (script, args) => app.driver.executeAsync(script, args);
const text = (id) => run('var el = document.getElementById(arguments[0]); return el ? el.textContent : null;', [id]);
const waitFor = (check, ms, what) => app.waitFor(check, ms, what).catch(async (err) => {
  throw new Error(`${err.message}\n--- status --- ${await text('setupStatus')}\n--- page log ---\n${await text('log')}\n--- app log ---\n${app.appLog()}`);
});
// Both wait until the element is displayed, enabled and still.
const click = (id) => app.click(id);

const type = (id, value) => app.type(id, value);

const screenshot = (name) => app.screenshot(path.join(SHOT_DIR, `${name}.png`));

const setupOpen = () => run('return document.getElementById("setupModal").classList.contains("show");');
const step = () => run('return document.getElementById("setupModal").getAttribute("data-step");');
const progressRows = () => run(`return [...document.querySelectorAll('#setupSyncProgressList .setup-sync-row')]
  .map((r) => [r.querySelector('.setup-sync-name').textContent, r.querySelector('.setup-sync-state').textContent]);`);
const monitorRunning = () => run('return SETUP_SYNC_MONITOR_TIMER !== null;');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const cfgPath = () => path.join(home(), '.velmora-desktop', 'config.json');
const statePath = () => path.join(home(), '.velmora-desktop', 'state.json');

// In a window 840 px wide the dialog's two-column blocks (the choice cards, the folder and
// group columns) stack in one column: a screenshot of it, then the window as it was.
async function narrowShot(selector, shotName) {
  const before = await app.driver.request('GET', app.driver.sessionPath('/window/rect'));
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 840, height: before.height });
  await waitFor(async () => (await run('return window.innerWidth;')) === 840, 5000, 'an 840 px window');
  const columns = await run(`var el = document.querySelector(arguments[0]);
    return el ? getComputedStyle(el).gridTemplateColumns.split(' ').length : 0;`, [selector]);
  assert.equal(columns, 1, `${selector} in one column at 840 px`);
  await screenshot(shotName);
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: before.width, height: before.height });
  await waitFor(async () => (await run('return window.innerWidth;')) === before.width, 5000, 'the window as it was');
  await app.settleView();
}

// The First Sync Preview may ask before the pass: the test answers Run Sync, as the user would.
// Answers the first-value dialog "Later" when it is shown; gives whether it was.
async function closeFirstValueIfShown() {
  if (!(await run('return document.getElementById("firstValueModal").classList.contains("show");'))) return false;
  await click('firstValueLater');
  await waitFor(async () => !(await run('return document.getElementById("firstValueModal").classList.contains("show");')), 5000, 'the first-value dialog to close');
  return true;
}

async function runSetupAndConfirm(shotName) {
  await click('runSetup');
  await waitFor(async () => (await text('runSetup')) === 'Close Setup' ||
    await run('return document.getElementById("firstSyncPreviewModal").classList.contains("show");'), 30000, 'the run to start the sync');
  if (await run('return document.getElementById("firstSyncPreviewModal").classList.contains("show");')) {
    if (shotName) await screenshot(shotName);
    await click('firstSyncPreviewRun');
  }
  await waitFor(async () => (await text('runSetup')) === 'Close Setup', 30000, 'the run to end with the sync started');
}

test('a new user signs in and the setup opens by itself', async () => {
  await waitFor(() => run('return document.body.classList.contains("login-visible");'), 15000, 'the sign-in overlay');
  await waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await click('apiToggle');
  await type('api', svc.apiBase);
  await click('email');
  await waitFor(() => fs.existsSync(cfgPath()) && readJson(cfgPath()).base_url === svc.apiBase, 10000, 'base_url in config.json');
  await type('email', USER.username);
  await type('password', USER.password);
  await click('login');
  await waitFor(async () => !(await run('return document.body.classList.contains("login-visible");')), 20000, 'the overlay to go');
  // A user who has not seen it yet gets the Get Started dialog first, where one exists;
  // its "Start Fresh" opens the setup in the fresh-folder way.
  const getStartedOpen = () => run('var m = document.getElementById("getStartedModal"); return !!(m && m.classList.contains("show"));');
  await waitFor(async () => (await setupOpen()) || getStartedOpen(), 20000, 'a first-run dialog to open by itself');
  if (await getStartedOpen()) {
    await screenshot('setup-00-get-started');
    await run(`[...document.querySelectorAll('#getStartedModal button')].find((b) => b.textContent.trim() === 'Start Fresh').click();`);
    await waitFor(setupOpen, 5000, 'Start Fresh to open the setup');
  }
  assert.equal(await run('return document.getElementById("setupModal").getAttribute("data-auto");'), '1');
  assert.equal(await text('setupStatus'), 'Choose how you want to set up folders.');
  assert.equal(await text('setupStepHint'), 'Step 1 of 3: Choose folders'.replace('of 3', await run('return isFreshSetupFlow();') ? 'of 2' : 'of 3'));
  // No way chosen yet: Next waits for one.
  if (!(await run('return SETUP_MODE_SELECTED;'))) assert.equal(await run('return document.getElementById("setupNext").disabled;'), true);
  await screenshot('setup-01-opened');
  await narrowShot('#setupModal .setup-mode-cards', 'setup-01b-opened-840px');
});

test('the fresh-folder way: one Velmora folder, a first pass watched until it has ended', async () => {
  const velmora = path.join(home(), 'Velmora');
  await click('setupChooseFresh');
  assert.equal(await text('setupFreshRootPath'), velmora);
  assert.equal(await text('setupNext'), 'Preview');
  await screenshot('setup-02-fresh-chosen');
  await click('setupNext');
  assert.equal(await step(), '3');
  assert.equal(await text('setupStepHint'), 'Step 2 of 2: Preview and run');
  await waitFor(async () => /^Estimate based on your current settings/.test(await text('setupImpactStatus')), 15000, 'the estimate');
  assert.equal(await text('setupImpactFolders'), '1');
  await screenshot('setup-03-fresh-preview');

  await runSetupAndConfirm();
  assert.equal(await text('setupStatus'), 'Setup applied. Initial sync is running; monitor progress by folder below.');
  assert.deepEqual(readJson(cfgPath()).root_paths, [velmora]);
  assert.ok(fs.statSync(velmora).isDirectory(), 'the Velmora folder exists');
  await screenshot('setup-04-fresh-monitor');
  // The pass has nothing to upload; the monitor settles only after the pass has ended.
  await waitFor(async () => !(await monitorRunning()), 60000, 'the monitor to settle');
  assert.match(await text('log'), /\[sync-exit\] status /, 'the pass ended before the monitor settled');
  assert.deepEqual(await progressRows(), [['Velmora', 'No changed docs']]);
  assert.equal(await run('return localStorage.getItem("setupUtilityDismissed:" + CFG.user_id);'), '1');
  await screenshot('setup-05-fresh-settled');
  await click('runSetup');
  await waitFor(async () => !(await setupOpen()), 5000, 'Close Setup to close the dialog');
});

test('the track-roots way from Settings: an existing group, a created group, and their first sync', async () => {
  const groupId = seeded.groups[EXISTING_GROUP];
  assert.ok(groupId, JSON.stringify(seeded));
  await run('selectTab("tab-settings");');
  await click('openSetupUtility');
  await waitFor(setupOpen, 5000, 'the setup dialog');
  assert.equal(await run('return document.getElementById("setupModal").getAttribute("data-auto");'), '0');
  await click('setupChooseTrackRoots');
  // Seeded from the roots: the Velmora folder; this run tracks two other folders instead.
  assert.deepEqual(await run('return SETUP_SOURCES.slice();'), [path.join(home(), 'Velmora')]);
  await run('document.querySelector("#setupFolderList .setup-folder-row .btn-link:last-child").click();');
  assert.equal(await text('setupFolderList'), 'No folders selected yet.');
  // The desktop's folder chooser cannot be driven here; the picker's answer stands in for it.
  await run('window.dialogOpen = function (opts) { return Promise.resolve(window.__E2E_PICKED); }; window.__E2E_PICKED = arguments[0];', [[fieldWork(), drafts()]]);
  await click('setupAddFolders');
  await waitFor(async () => (await run('return SETUP_SOURCES.length;')) === 2, 5000, 'the two folders');
  await screenshot('setup-06-track-folders');

  await click('setupNext');
  assert.equal(await step(), '2');
  // The group list loads when the dialog opens; without the group-list feature the test
  // loads the user's groups the same way.
  await runAsync(`const done = arguments[arguments.length - 1];
    if (typeof loadSetupGroups === 'function') { Promise.resolve(loadSetupGroups({ silent: true })).then(() => done(true)); return; }
    invoke('list_setup_groups', { ownOnly: true, own_only: true, query: null, page: 1, pageSize: 500, page_size: 500 }).then(function (r) {
      SETUP_GROUPS = normalizeSetupGroups(r && r.groups); renderSetupFolderList(); done(true);
    }, function (e) { done(String(e)); });`);
  await waitFor(() => run('return SETUP_GROUPS.some((g) => g.group_id === arguments[0]);', [groupId]), 10000, 'the existing group in the pickers');
  await run(`const row = [...document.querySelectorAll('#setupFolderList .setup-folder-row')].find((r) => r.getAttribute('data-path') === arguments[0]);
    const select = row.querySelector('select'); select.value = arguments[1]; select.dispatchEvent(new Event('change', { bubbles: true }));`,
  [fieldWork(), groupId]);
  const badges = await run('return [...document.querySelectorAll("#setupFolderList .setup-folder-badge")].map((b) => b.textContent);');
  assert.deepEqual(badges, [`Group: ${EXISTING_GROUP}`, 'Group: Unassigned']);
  await screenshot('setup-07-track-map');
  await narrowShot('#setupModal .setup-split', 'setup-07b-track-map-840px');

  await click('setupNext');
  assert.equal(await step(), '3');
  await waitFor(async () => /^Estimate based on your current settings/.test(await text('setupImpactStatus')), 15000, 'the estimate');
  assert.equal(await text('setupImpactFolders'), '2');
  assert.equal(await text('setupImpactMapped'), '1');
  await screenshot('setup-08-track-preview');

  await runSetupAndConfirm('setup-09-first-sync-preview');
  assert.deepEqual(readJson(cfgPath()).root_paths, [fieldWork(), drafts()]);
  await screenshot('setup-10-track-monitor');
  await waitFor(async () => !(await monitorRunning()), 90000, 'the monitor to settle');
  assert.deepEqual(await progressRows(), [['Field Work', 'Completed (1 docs)'], ['Drafts', 'Completed (1 docs)']]);
  await screenshot('setup-11-track-settled');

  // What the run did on disk and on the service.
  const state = readJson(statePath());
  const mapped = (id) => [].concat(state.groups[id] || []);
  assert.deepEqual(mapped(groupId), [fieldWork()]);
  const created = Object.keys(state.groups).find((id) => mapped(id).includes(drafts()));
  assert.ok(created, JSON.stringify(state.groups));
  assert.equal(readJson(path.join(fieldWork(), '.velmora-group.json')).group_id, groupId);
  const { auth_token: token, user_id: userId } = seeded.users[USER.username];
  const { groups } = await svc.request('GET', `/api/load_groups?user_id=${userId}&page_size=500`, { token });
  assert.deepEqual(groups.filter((g) => g.group_id === created).map((g) => g.name), ['Drafts']);
  const { files } = await svc.request('GET', `/api/load_user_files?connection_id=${userId}&page_size=500`, { token });
  assert.deepEqual(files.map((f) => f.title).sort(), ['outline.txt', 'site-visit.md']);
  // Once the first sync is complete, the first-value dialog may come up above the setup
  // when the notifications poll brings the processed uploads (on a busy machine it falls
  // before this step): the user answers it "Later" first.
  await closeFirstValueIfShown();
  await click('runSetup').catch(async (err) => {
    if (!(await closeFirstValueIfShown())) throw err;
    await click('runSetup');
  });
  await waitFor(async () => !(await setupOpen()), 5000, 'Close Setup to close the dialog');
});
