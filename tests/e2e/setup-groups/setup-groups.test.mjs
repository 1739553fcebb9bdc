// End-to-end: the real window signed in with the demo account against the local service,
// which also holds 44 public groups of another user and one whose name and description
// carry markup: the setup dialog's group search, the Explore Groups dialog with its filters
// and pages, assigning a group to a folder, and creating a group through the page's prompt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const EVIL = '<img src=x onerror="window.__pwned=1">';
const ATLAS = Array.from({ length: 44 }, (_, i) => `Atlas ${String(i + 1).padStart(2, '0')}`);
let svc;
let app;
let folder;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  await svc.request('POST', '/_control/seed', { json: {
    users: [{ username: 'olga@velmora.local', password: 'olga-pw', name: 'Olga Atlas' }],
    groups: [
      ...ATLAS.map((name, i) => ({
        name, owner: 'olga@velmora.local', visibility: 'public', category: i % 2 ? 'Science' : 'Maps',
        description: `Shared atlas sheet ${i + 1}`,
      })),
      { name: `Team ${EVIL}`, owner: 'olga@velmora.local', visibility: 'public', category: `<b>Cat</b>`, description: `About ${EVIL}` },
    ],
  } });
  const dir = makeHome();
  folder = path.join(dir, 'home', 'Velmora', 'Projects');
  fs.mkdirSync(folder, { recursive: true });
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (script, args) => app.driver.executeAsync(script, args);
const text = (id) => run('return document.getElementById(arguments[0]).textContent;', [id]);

async function type(id, value) {
  const el = await app.driver.findElement(`#${id}`);
  await app.driver.request('POST', app.driver.sessionPath(`/element/${el}/clear`), {});
  await app.driver.request('POST', app.driver.sessionPath(`/element/${el}/value`), { text: value });
}
const click = (id) => app.click(id);  // once displayed, enabled and still

async function choose(id, value) {
  await run(`const s = document.getElementById(arguments[0]); s.value = arguments[1];
    s.dispatchEvent(new Event('change', { bubbles: true }));`, [id, value]);
}

const screenshot = (name) => app.screenshot(path.join(SHOT_DIR, `${name}.png`));

const waitText = (id, pattern, ms = 15000) => app.waitFor(async () => pattern.test(await text(id)), ms, `#${id} to read ${pattern}`)
  .catch(async (err) => { throw new Error(`${err.message}; it reads "${await text(id)}"\n${app.appLog().slice(-4000)}`); });

test('sign in with the demo account and open the setup on the group step', async () => {
  await app.waitFor(() => run('return document.body.classList.contains("login-visible");'), 15000, 'the sign-in overlay');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await click('apiToggle');
  await type('api', svc.apiBase);
  await click('email');
  await app.waitFor(() => fs.existsSync(app.configPath) && JSON.parse(fs.readFileSync(app.configPath, 'utf8')).base_url === svc.apiBase,
    10000, 'base_url in config.json');
  await type('email', DEMO.username);
  await type('password', DEMO.password);
  await click('login');
  await app.waitFor(async () => !(await run('return document.body.classList.contains("login-visible");')), 20000, 'the overlay to go')
    .catch((err) => { throw new Error(`${err.message}\n${app.appLog()}`); });
  // A new user's first start opens a first-run dialog by itself once; after it, this test
  // opens the setup as the Settings button does and takes the way of existing folders. The
  // native folder picker cannot be driven here, so the one folder is put in as it returns.
  await app.closeFirstRunDialog();
  await run('openSetupUtility({ auto: false, seedFromRoots: false, resetSelection: true });');
  await click('setupChooseTrackRoots');
  await run('SETUP_SOURCES = normalizeSetupSources([arguments[0]]); renderSetupFolderList(); renderSetupStepper();', [folder]);
  await click('setupNext');
  await waitText('setupStepHint', /^Step 2 of 3: Map groups$/);
  await app.waitFor(() => run('return document.querySelectorAll("#setupGroupList .setup-group-card").length >= 2;'), 15000, 'the own groups')
    .catch(async (err) => { throw new Error(`${err.message}: ${await text('setupGroupList')}\n${app.appLog().slice(-4000)}`); });
  const own = await run('return [...document.querySelectorAll("#setupGroupList .setup-group-name")].map((n) => n.textContent);');
  assert.ok(own.includes('Research Notes') && own.includes('Product Team'), own.join(', '));
  assert.ok(!own.includes('Atlas 01'), 'another user\'s public group is not among the own groups');
  await screenshot('explore-setup-groups-step');
});

test('the group box searches all groups, debounced and paged', async () => {
  await type('setupGroupSearch', 'atlas');
  await waitText('setupStatus', /^Found 44 matching groups\.$/);
  const names = await run('return [...document.querySelectorAll("#setupGroupList .setup-group-name")].map((n) => n.textContent);');
  assert.equal(names.length, 44);
  assert.deepEqual(names.slice(0, 2), ['Atlas 01', 'Atlas 02']);
  // Two pages of 40 were asked for, both for all groups.
  const sent = (await svc.request('GET', '/_control/requests?path=/api/load_groups')).requests
    .map((r) => new URLSearchParams(r.query)).filter((q) => q.get('query') === 'atlas');
  assert.deepEqual(sent.map((q) => [q.get('page'), q.get('page_size'), q.get('own_groups_only')]), [['1', '40', 'false'], ['2', '40', 'false']]);
  await screenshot('explore-setup-search');
  await type('setupGroupSearch', EVIL.slice(0, 4));
  await waitText('setupStatus', /^Found 1 matching group\.$/);
  assert.equal(await run('return document.querySelector("#setupGroupList .setup-group-name").textContent;'), `Team ${EVIL}`);
  await run(`const box = document.getElementById('setupGroupSearch'); box.value = '';
    box.dispatchEvent(new Event('input', { bubbles: true }));`);
  await app.waitFor(() => run('return [...document.querySelectorAll("#setupGroupList .setup-group-name")].some((n) => n.textContent === "Research Notes");'),
    15000, 'the own groups again');
});

test('Explore Groups pages through all groups, filters, and assigns a group to the folder', async () => {
  await click('setupExploreGroups');
  await waitText('setupExplorePageText', /^Page 1 of 2 • 30 shown \/ \d+ total$/);
  const total = Number((await text('setupExplorePageText')).match(/\/ (\d+) total/)[1]);
  assert.ok(total >= 47, `total ${total}`);
  assert.equal(await run('return document.getElementById("setupExplorePrev").disabled;'), true);
  assert.equal(await run('return document.getElementById("setupExploreAssignFolder").value;'), folder);
  await screenshot('explore-dialog-page1');
  await click('setupExploreNext');
  await waitText('setupExplorePageText', new RegExp(`^Page 2 of 2 • ${total - 30} shown / ${total} total$`));
  assert.equal(await run('return document.getElementById("setupExploreNext").disabled;'), true);
  await screenshot('explore-dialog-page2');

  // Filters: the markup-carrying group found by its name shows its texts literally.
  await type('setupExploreSearch', 'Team');
  await choose('setupExploreVisibility', 'public');
  await waitText('setupExplorePageText', /^Page 1 of 1 • 1 shown \/ 1 total$/);
  const card = await run(`const c = document.querySelector('#setupExploreList .setup-explore-card');
    return { name: c.querySelector('.setup-explore-name').textContent, desc: c.querySelector('.setup-explore-desc').textContent,
      chips: [...c.querySelectorAll('.setup-explore-chip')].map((x) => x.textContent),
      markup: document.querySelectorAll('#setupExploreGroupsModal img, #setupExploreGroupsModal b').length };`);
  assert.equal(card.name, `Team ${EVIL}`);
  assert.equal(card.desc, `About ${EVIL}`);
  assert.deepEqual(card.chips.slice(0, 2), ['public', '<b>Cat</b>']);
  assert.equal(card.markup, 0);
  await screenshot('explore-dialog-hostile');

  // A category and the scope: only the Science atlases, then none of them among the own groups.
  await type('setupExploreSearch', 'atlas');
  await type('setupExploreCategory', 'science');
  await waitText('setupExploreStatus', /^Showing 22 groups from all groups\.$/);
  await choose('setupExploreScope', 'mine');
  await waitText('setupExploreStatus', /^No groups match these filters\.$/);
  await choose('setupExploreScope', 'all');
  await waitText('setupExploreStatus', /^Showing 22 groups from all groups\.$/);
  await run(`[...document.querySelectorAll('#setupExploreList .setup-explore-card')]
    .find((c) => c.querySelector('.setup-explore-name').textContent === 'Atlas 02')
    .querySelector('[data-action="assign"]').click();`);
  assert.equal(await text('setupExploreStatus'), 'Assigned "Projects" to "Atlas 02".');
  const assigned = await run('return assignmentForFolder(arguments[0]);', [folder]);
  assert.equal(assigned.name, 'Atlas 02');
  await screenshot('explore-dialog-assigned');
  // A narrow window lays the filters out in two columns.
  const rect = await app.driver.request('GET', app.driver.sessionPath('/window/rect'));
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 880, height: rect.height });
  await app.waitFor(() => run('return window.innerWidth <= 920;'), 5000, 'the narrow window');
  const columns = await run(`return getComputedStyle(document.querySelector('.setup-explore-filters'))
    .gridTemplateColumns.split(' ').length;`);
  assert.equal(columns, 2);
  await screenshot('explore-dialog-narrow');
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: rect.width, height: rect.height });
  await app.waitFor(() => run('return window.innerWidth > 920;'), 5000, 'the wide window again');
  await click('setupExploreCloseBottom');
  await app.waitFor(() => run('return !document.getElementById("setupExploreGroupsModal").classList.contains("show");'), 5000, 'the dialog to close');
  const picker = await run(`const row = document.querySelector('#setupFolderList select');
    return row ? row.options[row.selectedIndex].textContent : null;`);
  assert.equal(picker, 'Atlas 02');
  await screenshot('explore-setup-assigned');
});

test('Create asks for a name through the page prompt and adds the new group', async () => {
  await click('setupCreateGroup');
  await app.waitFor(async () => {
    const r = await app.driver.request('GET', app.driver.sessionPath('/alert/text')).catch(() => null);
    return r === 'New group name:';
  }, 10000, 'the name prompt');
  await app.driver.request('POST', app.driver.sessionPath('/alert/text'), { text: `  Fieldwork ${EVIL} ` });
  await app.driver.request('POST', app.driver.sessionPath('/alert/accept'), {});
  await waitText('setupStatus', new RegExp(`^Created group "Fieldwork ${EVIL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"\\.$`));
  const names = await run('return [...document.querySelectorAll("#setupGroupList .setup-group-name")].map((n) => n.textContent);');
  assert.ok(names.includes(`Fieldwork ${EVIL}`), names.join(', '));
  const created = (await svc.request('GET', '/_control/requests?path=/api/create_group')).requests;
  assert.equal(created.length, 1);
  assert.equal(new URLSearchParams(created[0].body).get('name'), `Fieldwork ${EVIL}`);
  assert.equal(await run('return window.__pwned === undefined && document.querySelectorAll("#setupModal img").length === 0;'), true);
  await screenshot('explore-setup-created');
});
