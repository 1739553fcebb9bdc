// End-to-end: the real window signed in with the demo account against the local service,
// on a real folder tree: the group header of a selected group folder, the feedback cards of
// passages whose events are "drop" events, "Open in Main" scrolling its card into view below
// the sticky header, the root "/", the setup's group pane in the fresh way, the settings
// navigation's Privacy entry, and the file view and the document panes after "Delete all
// data". Screenshots of each are kept for review.
//
// The native confirmation dialog is a GTK window this harness cannot press, so the page's
// answer to it is set in the page (window.confirm); everything behind it is the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';
import * as steps from '../lib/steps.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const GROUP = 'Field Team';
const DOC = 'Launch notes';
let svc;
let dir;
let app;
let root;
let seeded;

const CONTENT = [
  '# Launch notes',
  '',
  ...Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1} of the launch notes, kept long enough to scroll.\n`),
  'The pilot schedule moves to May.',
].join('\n');

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  seeded = await svc.json('POST', '/_control/seed', {
    groups: [{ name: GROUP, owner: DEMO.username, visibility: 'private' }],
    documents: [{
      title: DOC, owner: DEMO.username, group: GROUP, content: CONTENT, path: 'launch.md', doc_type: 'markdown',
      feedback: [
        { feedback: 'Dropped but pressing', chunk_id: 'k1', chunk_content: 'Paragraph 1 of the launch notes', timestamp: '2026-03-03T10:00:00Z' },
        { feedback: 'Digest remark', chunk_id: 'k2', chunk_content: 'The pilot schedule moves to May.', timestamp: '2026-03-02T10:00:00Z' },
        { feedback: 'Plain remark', chunk_id: 'k3', chunk_content: 'Paragraph 3 of the launch notes', timestamp: '2026-03-01T10:00:00Z' },
        // Older remarks below the notification's card, so the window can scroll it to the top.
        ...Array.from({ length: 8 }, (_, i) => ({ feedback: `Older remark ${i + 1}`, chunk_id: `k${i + 4}`,
          chunk_content: `Paragraph ${i + 4} of the launch notes`, timestamp: `2026-02-0${i + 1}T10:00:00Z` })),
      ],
    }],
    events: [
      { user: DEMO.username, group: GROUP, document: DOC, chunk_id: 'k1', intent: 'potential_conflict', delivery_action: 'drop',
        severity: 'HIGH', certainty: 'HIGH', relevance: 'HIGH', novelty: 'HIGH' },
      { user: DEMO.username, group: GROUP, document: DOC, chunk_id: 'k2', intent: 'relevant_update', delivery_action: 'digest',
        severity: 'MEDIUM', certainty: 'LOW', relevance: 'LOW', novelty: 'LOW' },
    ],
  });
  dir = makeHome();
  root = path.join(dir, 'home', 'Documents', 'Velmora');
  const gid = seeded.groups[GROUP];
  for (const folder of [`${GROUP} [${gid}]`, 'Mapped notes', 'Drafts']) fs.mkdirSync(path.join(root, folder), { recursive: true });
  fs.writeFileSync(path.join(root, `${GROUP} [${gid}]`, 'plan.md'), '# Plan\n');
  fs.writeFileSync(path.join(root, 'Mapped notes', 'ideas.md'), 'ideas\n');
  fs.writeFileSync(path.join(root, 'readme.md'), '# Read me\n');
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 60000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (body, args) => app.driver.executeAsync(`const done = arguments[arguments.length - 1];
  Promise.resolve().then(() => { ${body} }).then((v) => done({ ok: true, v: v === undefined ? null : v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, args);
const rows = () => run(`return [...document.querySelectorAll('#browser .entry')].map((r) => [r.dataset.rel, r.querySelector('.name').textContent]);`);
const crumbs = () => run('const c = document.querySelector("#browser .breadcrumbs"); return c ? c.textContent : null;');
const header = () => run(`return { mode: document.getElementById('groupMeta').dataset.mode,
  name: document.getElementById('groupMetaLink').textContent, folder: document.getElementById('groupMetaPath').textContent,
  invite: !document.getElementById('groupMetaShare').hidden };`);
const click = (selector) => app.click(selector);  // once displayed, enabled and still
const waitFor = (what, fn, ms = 20000) => app.waitFor(fn, ms, what).catch(async (err) => {
  throw new Error(`${err.message}\nrows: ${JSON.stringify(await rows())}\n--- page log ---\n${await run('return document.getElementById("log").textContent;')}\n--- app log ---\n${app.appLog()}`);
});
const screenshot = (name) => app.screenshot(path.join(SHOT_DIR, `${name}.png`));

// Whether the element is laid out (it and its ancestors are not display: none).
const laidOut = (selector) => run(`const el = document.querySelector(arguments[0]);
  return !!el && el.getClientRects().length > 0;`, [selector]);

const useRoot = (rootPath) => steps.useRoot(app, svc, rootPath);

async function signIn() {
  const signed = await app.invoke('login_user', { apiBase: svc.apiBase, username: DEMO.username, password: DEMO.password });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await useRoot(root);
  await app.closeFirstRunDialog();
}

test('signed in, a selected group folder at the top of the root shows its group, link and Invite', async () => {
  await signIn();
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 1280, height: 800 });
  await app.waitFor(async () => (await run('return window.innerWidth;')) >= 1270, 5000, 'a 1280 px window');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  const mapped = await app.invoke('map_folder_to_group', { folderPath: path.join(root, 'Mapped notes'), groupId: seeded.groups[GROUP], groupName: GROUP });
  assert.equal(mapped.ok, true, JSON.stringify(mapped));
  await run('selectTab("tab-main");');
  if (!(await run('return document.body.classList.contains("nav-expanded");'))) await click('#sidebarToggle');
  await runAsync('return refreshBrowser("");');
  await waitFor('the root listed', async () => (await rows()).some((r) => r[1] === 'readme.md'));
  const gid = seeded.groups[GROUP];
  const rel = `${GROUP} [${gid}]`;
  // A press beside the name selects the row without opening it.
  await click(`#browser .entry[data-rel="${rel}"] .icon`);
  await waitFor('the group header', async () => (await header()).mode === 'group');
  assert.deepEqual(await header(), { mode: 'group', name: GROUP, folder: GROUP, invite: true });
  assert.equal(await run('return currentFolder;'), '');
  await screenshot('views-selected-group-folder');
  await click('#browser .entry[data-rel="Mapped notes"] .icon');
  await waitFor('the mapped folder\'s header', async () => (await header()).folder === 'Mapped notes');
  assert.deepEqual(await header(), { mode: 'group', name: 'Mapped notes', folder: 'Mapped notes', invite: true });
  await click('#browser .entry[data-rel="Drafts"] .icon');
  await waitFor('no group for a plain folder', async () => (await header()).mode === 'files');
  assert.equal((await header()).name, 'Files');
});

test('the cards of passages with a "drop" event keep their intensity and tags; Open in Main shows its card below the header', async () => {
  const docId = seeded.documents[DOC];
  await runAsync('return refreshNotifications();');
  await runAsync('return showFeedbackForDocId(arguments[0]);', [docId]);
  await waitFor('the cards', () => run('return document.querySelectorAll("#feedback-list .feedback-card").length === 11;'));
  const cards = await run(`return [...document.querySelectorAll('#feedback-list .feedback-card')].map((c) => ({
    body: c.querySelector('.fb-body').textContent, cls: [...c.classList].filter((x) => x.startsWith('intensity-')),
    tags: [...c.querySelectorAll('.fb-tags .notif-tag')].map((t) => t.textContent) }));`);
  const dropped = cards.find((c) => c.body === 'Dropped but pressing');
  assert.deepEqual(dropped.cls, ['intensity-high'], JSON.stringify(cards));
  assert.deepEqual(dropped.tags.slice(0, 4), ['potential_conflict', 'intensity:high', 'sev:HIGH', 'cert:HIGH']);
  assert.match(dropped.tags[4], /^score:2\d\d$/);
  assert.equal(await run('return getNotifScoreForDoc(arguments[0]);', [docId]), Number(dropped.tags[4].slice(6)),
    'the file list\'s score of the document is the dropped event\'s');
  assert.deepEqual(cards.find((c) => c.body === 'Plain remark').tags, []);
  await screenshot('views-feedback-drop-event');

  // In a narrow window the panes stand one below the other and the window itself scrolls
  // to the card.
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 900, height: 800 });
  try {
    await openInMainBelowHeader();
  } finally {
    await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 1280, height: 800 });
    await app.waitFor(async () => (await run('return window.innerWidth;')) >= 1270, 5000, 'a 1280 px window');
  }
});

async function openInMainBelowHeader() {
  await app.waitFor(async () => (await run('return window.innerWidth;')) <= 910, 5000, 'a 900 px window');
  await run('selectTab("tab-notifications");');
  await click('#notif-tab-digest');
  // The service adds its own digest events for the upload; the seeded one is found by its title.
  const card = `[...document.querySelectorAll('#notifications-list .notif-card')].find((c) => /^Relevant update - ${DOC}/.test(c.querySelector('.notif-title').textContent))`;
  await waitFor('the digest card', () => run(`return !!${card};`));
  await run(`[...${card}.querySelectorAll('button')].find((b) => b.textContent === 'Open in Main').click();`);
  await waitFor('the marked card', () => run('return !!document.querySelector("#feedback-list .feedback-card.highlight");'));
  // Wait for the smooth scroll to start and end: the window moved and the card stands still.
  let last = null;
  await waitFor('the scroll to end', async () => {
    const at = await run('return [Math.round(window.scrollY), Math.round(document.querySelector("#feedback-list .feedback-card.highlight").getBoundingClientRect().top)].join();');
    const still = at === last && !at.startsWith('0,');
    last = at;
    return still;
  }, 10000).catch(() => {});
  await screenshot('views-open-in-main');
  const place = await run(`const card = document.querySelector('#feedback-list .feedback-card.highlight').getBoundingClientRect();
    const head = document.querySelector('.app-header').getBoundingClientRect();
    return { card: card.top, header: head.bottom, scrolled: window.scrollY };`);
  assert.ok(place.scrolled > 0, `the window scrolled to the card: ${JSON.stringify(place)}`);
  assert.ok(place.card >= place.header, `the card (top ${place.card}) is not under the header (bottom ${place.header})`);
}

test('the root "/": paths keep their leading "/", the mapped folder and its group are found', async () => {
  await useRoot('/');
  await run('selectTab("tab-main");');
  const rel = path.join(root, 'Mapped notes').slice(1);
  assert.equal(await run('return activeAbsPath(arguments[0]);', [rel]), path.join(root, 'Mapped notes'));
  await runAsync('return refreshBrowser(arguments[0]);', [path.dirname(rel)]);
  await waitFor('the root folder listed under "/"', async () => (await rows()).some((r) => r[1] === 'readme.md'));
  // Inside a folder the header follows the folder shown: the root folder is in no group.
  assert.equal((await header()).mode, 'files');
  const listed = await rows();
  assert.deepEqual(listed.find((r) => r[0] === `${path.dirname(rel)}/Mapped notes`), [`${path.dirname(rel)}/Mapped notes`, 'Mapped notes']);
  assert.equal(await run(`return !!document.querySelector('#browser .entry[data-rel="' + arguments[0] + '"] .btn-link');`, [rel]), true,
    'the mapped folder has its Share button');
  assert.match(await crumbs(), /^\/ \/ /);
  await run(`document.querySelector('#browser .entry[data-rel="' + arguments[0] + '"] .name').click();`, [rel]);
  await waitFor('the mapped folder to open', async () => (await run('return currentFolder;')) === rel);
  await waitFor('the group header', async () => (await header()).mode === 'group');
  assert.equal((await header()).name, 'Mapped notes');
  assert.equal(await run('return getDocIdForRel(arguments[0]) === null || getDocIdForRel(arguments[0]) === undefined;', [`${rel}/ideas.md`]), true);
  await screenshot('views-root-slash');
  await useRoot(root);
});

test('the setup\'s group pane is there on the preview step of the fresh way', async () => {
  await run('openSetupUtility({ auto: false, seedFromRoots: true, mode: "fresh_velmora" });');
  await waitFor('the setup', () => run('return document.getElementById("setupModal").classList.contains("show");'));
  assert.equal(await laidOut('#setupExploreGroups'), false, 'step 1 has no group pane');
  // The dialog rises into place: a click before it has settled can land beside the button.
  await app.settleView();
  await click('#setupNext');
  await waitFor('step 3', () => run('return document.getElementById("setupModal").getAttribute("data-step") === "3";'));
  for (const id of ['setupCreateGroup', 'setupRefreshGroups', 'setupExploreGroups']) assert.equal(await laidOut(`#${id}`), true, id);
  await screenshot('views-setup-fresh-groups');
  await click('#setupExploreGroups');
  await waitFor('the explore dialog', () => run('return document.getElementById("setupExploreGroupsModal").classList.contains("show");'));
  await waitFor('the groups', () => run('return document.querySelectorAll("#setupExploreList .setup-explore-card").length > 0;'));
  await screenshot('views-setup-fresh-explore');
  await click('#setupExploreCloseBottom');
  await click('#closeSetup');
  await waitFor('the setup to close', async () => !(await run('return document.getElementById("setupModal").classList.contains("show");')));
});

test('the settings navigation lights Privacy while its section is in view', async () => {
  await run('selectTab("tab-settings"); window.__scrolls = []; window.addEventListener("scroll", () => window.__scrolls.push(Math.round(window.scrollY * 100) / 100));');
  await click('[data-settings-jump="settings-privacy"]');
  let last = null;
  await waitFor('the scroll to end', async () => {
    const y = await run('return Math.round(window.scrollY);');
    const still = y === last && y > 0;
    last = y;
    return still;
  });
  const state = await run(`return { active: [...document.querySelectorAll('#settingsNav .active')].map((b) => b.textContent),
    heading: document.getElementById('settings-privacy').querySelector('h2').getBoundingClientRect().top,
    header: document.querySelector('.app-header').getBoundingClientRect().bottom };`);
  assert.deepEqual(state.active, ['Privacy'], JSON.stringify(await run(`return { y: window.scrollY, offset: settingsHeaderOffset(),
    top: document.getElementById('settings-privacy').getBoundingClientRect().top,
    prev: document.getElementById('settings-notifications').getBoundingClientRect().top, scrollend: 'onscrollend' in window, scrolls: window.__scrolls };`)));
  assert.ok(state.heading >= state.header, JSON.stringify(state));
  await screenshot('views-settings-privacy');
});

test('after "Delete all data" the file view\'s toggles are off again and no document is shown', async () => {
  await run('selectTab("tab-main"); window.scrollTo(0, 0);');
  if (await run('return document.getElementById("filesFilters").style.display === "none";')) await click('#filesFiltersToggle');
  await waitFor('the file filters shown', () => run('return document.getElementById("toggleEligibleFiles").getClientRects().length > 0;'));
  await click('#toggleEligibleFiles');
  await click('#toggleEmptyFolders');
  await waitFor('both toggles on', () => run('return SHOW_INELIGIBLE && HIDE_EMPTY_FOLDERS;'));
  await runAsync('return showFeedbackForDocId(arguments[0]);', [seeded.documents[DOC]]);
  assert.match(await run('return document.getElementById("preview").textContent;'), /Paragraph 1 of the launch notes/);
  await run('selectTab("tab-settings");');
  await run('window.confirm = function () { return Promise.resolve(true); };');
  await click('#openResetDataModal');
  await app.type('resetConfirmText', 'DELETE');
  await click('#confirmResetData');
  await waitFor('the sign-in overlay', () => run('return document.body.classList.contains("login-visible");'), 30000);
  assert.deepEqual(await run(`return { ineligible: SHOW_INELIGIBLE, hideEmpty: HIDE_EMPTY_FOLDERS, cache: FOLDER_CONTENT_CACHE.size,
    before: LAST_FOLDER_BEFORE_ALL, sources: SETUP_SOURCES.length, fresh: SETUP_FRESH_ROOT };`),
  { ineligible: false, hideEmpty: false, cache: 0, before: '', sources: 0, fresh: '' });
  await signIn();
  await run('selectTab("tab-main");');
  if (await run('return document.getElementById("filesFilters").style.display === "none";')) await click('#filesFiltersToggle');
  assert.equal(await run('return document.getElementById("toggleEligibleFiles").textContent;'), 'Eligible Only');
  assert.equal(await run('return document.getElementById("toggleEmptyFolders").textContent;'), 'All Folders');
  // The old account's document is gone from both panes.
  assert.deepEqual(await run(`return ['docMeta', 'preview', 'feedback-list']
    .map(function (id) { return document.getElementById(id).textContent.trim(); });`),
  ['Select a file to see details.', 'Select a file to preview.', 'Select a file to view feedback.']);
  await screenshot('views-after-reset');
});
