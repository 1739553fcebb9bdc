// End-to-end: the page for a keyboard and a screen reader, in the real window signed in to
// the local service over TLS. axe-core checks every view in the light and the dark theme
// (no critical or serious violation); the keyboard alone opens a document from the file
// list and renames it; every dialog keeps Tab and Shift+Tab inside, closes on Escape and
// gives the focus back to its opener; a notification redraw keeps the focused card; and
// the focus rings are kept as screenshots in both themes.
//
// The native prompt of a rename is a GTK window this harness cannot type into, so the
// page's answer to it is set in the page (window.prompt); everything behind it is real.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';
import * as steps from '../lib/steps.mjs';
import { axeViolations } from '../lib/axe.mjs';
import { focusWindow, press } from '../lib/keys.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const GROUP = 'Field Team';
const DOC = 'Launch notes';
const SERIOUS = ['critical', 'serious'];
let svc;
let dir;
let app;
let root;
let seeded;
let groupFolder;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  seeded = await svc.json('POST', '/_control/seed', {
    groups: [{ name: GROUP, owner: DEMO.username, visibility: 'private' }],
    documents: [{
      title: DOC, owner: DEMO.username, group: GROUP, content: '# Launch notes\n\nThe pilot schedule moves to May.\n',
      path: 'launch.md', doc_type: 'markdown',
      feedback: [
        { feedback: 'Check the May date', chunk_id: 'k1', chunk_content: 'The pilot schedule moves to May.', timestamp: '2026-03-03T10:00:00Z' },
      ],
    }],
    events: [
      { user: DEMO.username, group: GROUP, document: DOC, chunk_id: 'k1', intent: 'potential_conflict', delivery_action: 'push',
        severity: 'HIGH', certainty: 'HIGH', relevance: 'HIGH', novelty: 'HIGH' },
      { user: DEMO.username, group: GROUP, document: DOC, chunk_id: 'k1', intent: 'quiet_validation', delivery_action: 'digest',
        severity: 'LOW', certainty: 'HIGH', relevance: 'MEDIUM', novelty: 'LOW' },
    ],
  });
  dir = makeHome();
  root = path.join(dir, 'home', 'Documents', 'Velmora');
  groupFolder = `${GROUP} [${seeded.groups[GROUP]}]`;
  fs.mkdirSync(path.join(root, groupFolder), { recursive: true });
  fs.mkdirSync(path.join(root, 'Drafts'), { recursive: true });
  fs.writeFileSync(path.join(root, groupFolder, 'plan.md'), '# Plan\n');
  fs.writeFileSync(path.join(root, 'Drafts', 'ideas.md'), 'ideas\n');
  fs.writeFileSync(path.join(root, 'readme.md'), '# Read me\n\nKeyboard first.\n');
  fs.writeFileSync(path.join(root, 'todo.txt'), 'one\n');
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 120000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (body, args) => app.driver.executeAsync(`const done = arguments[arguments.length - 1];
  Promise.resolve().then(() => { ${body} }).then((v) => done({ ok: true, v: v === undefined ? null : v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, args);
const key = (...names) => press(app.driver, ...names);
const focused = () => run(`const el = document.activeElement;
  return el ? (el.id || el.className || el.tagName) : null;`);
const waitFor = (what, fn, ms = 20000) => app.waitFor(fn, ms, what).catch(async (err) => {
  throw new Error(`${err.message}\nfocus: ${await focused()}\n--- page log ---\n${await run('return document.getElementById("log").textContent;')}\n--- app log ---\n${app.appLog()}`);
});
const screenshot = (name) => app.screenshot(path.join(SHOT_DIR, `${name}.png`));
const rows = () => run(`return [...document.querySelectorAll('#browser .file-entry')].map((r) => r.dataset.rel);`);
const shownModals = () => run(`return [...document.querySelectorAll('.modal.show')].map((m) => m.id);`);

// Closes whatever dialog an earlier step left open, as its close button does.
// Closes every open dialog. The Review Summary opens by itself once the notifications that
// arrived at sign-in have waited their bundle window (two minutes): on a busy machine that
// falls inside a keyboard walk and takes the focus, so the pending bundle is dropped and
// the prompts are snoozed for the test (the summary's own test brings one back).
async function closeOpenDialogs() {
  await run('clearPendingNotificationBundle(); NOTIF_REVIEW.snoozeUntil = Date.now() + 3600000;');
  await run(`document.querySelectorAll('.modal.show [data-dismiss]').forEach((b) => b.click());`);
  await waitFor('no dialog open', async () => (await shownModals()).length === 0, 5000);
}

// The violations axe rates critical or serious, as readable lines (empty when none).
async function seriousViolations() {
  const found = await axeViolations(app.driver, SERIOUS);
  return found.map((v) => `${v.impact} ${v.id} (${v.help}): ${v.nodes.map((n) => `${n.target} -- ${n.summary}`).join(' | ')}`);
}

async function setTheme(theme) {
  await run('applyTheme(arguments[0]);', [theme]);
  await app.settleView();
}

const useRoot = (rootPath) => steps.useRoot(app, svc, rootPath);

test('signed out: the sign-in panels have no critical or serious violation, light and dark', async () => {
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 1280, height: 800 });
  await waitFor('the splash to go', () => run('return document.getElementById("introSplash") === null;'), 10000);
  await waitFor('the sign-in screen', () => run('return getComputedStyle(document.getElementById("loginScreen")).display !== "none";'));
  // The check sees a fault when there is one: a plain button that claims a selected state.
  await run(`const b = document.createElement('button'); b.id = 'axeProbe'; b.type = 'button'; b.textContent = 'Probe';
    b.setAttribute('aria-selected', 'true'); document.getElementById('loginPanel').appendChild(b);`);
  const probed = await seriousViolations();
  assert.ok(probed.some((line) => /aria-allowed-attr/.test(line) && /#axeProbe/.test(line)), probed.join('\n'));
  await run('document.getElementById("axeProbe").remove();');
  for (const mode of ['signin', 'signup', 'reset']) {
    await run('setAuthMode(arguments[0], true);', [mode]);
    for (const theme of ['light', 'dark']) {
      await setTheme(theme);
      assert.deepEqual(await seriousViolations(), [], `sign-in panel ${mode}, ${theme}`);
    }
  }
  await run('setAuthMode("signin", true);');
  await setTheme('light');
});

test('signed in: every view has no critical or serious violation, light and dark', async () => {
  const signed = await app.invoke('login_user', { apiBase: svc.apiBase, username: DEMO.username, password: DEMO.password });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await useRoot(root);
  await app.closeFirstRunDialog();
  await waitFor('the notification cards', () => run('return document.querySelectorAll("#notifications-list .notif-card").length >= 1;'));
  // The Main view with a document open (its preview and its feedback) and a row selected.
  await run('selectTab("tab-main");');
  await runAsync('return refreshBrowser("");');
  await waitFor('the root listed', async () => (await rows()).includes('readme.md'));
  await runAsync(`return refreshBrowser(${JSON.stringify(groupFolder)});`);
  await waitFor('the group folder listed', async () => (await rows()).some((r) => r.endsWith('plan.md')));
  await runAsync('return refreshBrowser("");');
  await waitFor('the root listed again', async () => (await rows()).includes('readme.md'));
  for (const tab of ['tab-notifications', 'tab-main', 'tab-activity', 'tab-settings']) {
    await run('selectTab(arguments[0]);', [tab]);
    for (const theme of ['light', 'dark']) {
      await setTheme(theme);
      assert.deepEqual(await seriousViolations(), [], `${tab}, ${theme}`);
    }
  }
  // The Settings view with its logs shown.
  await run('document.getElementById("showLogs").click();');
  assert.deepEqual(await seriousViolations(), [], 'settings with the logs shown, dark');
  await run('document.getElementById("showLogs").click();');
  await setTheme('light');
});

test('the dialogs have no critical or serious violation, light and dark', async () => {
  const dialogs = [
    ['newFolderModal', 'openNewFolderModal("")'],
    ['newNoteModal', 'openNewNoteModal("")'],
    ['shareModal', `openShareModal(${JSON.stringify(seeded.groups[GROUP])})`],
    ['closeBehaviorModal', 'showCloseBehaviorModal()'],
    ['resetDataModal', 'openResetDataModal()'],
    ['getStartedModal', 'showGetStartedModal({ auto: false })'],
    ['setupModal', 'openSetupUtility({ auto: false, seedFromRoots: true })'],
  ];
  await run('selectTab("tab-main");');
  for (const [id, open] of dialogs) {
    await run(open);
    await waitFor(`${id} open`, async () => (await shownModals()).includes(id), 5000);
    for (const theme of ['light', 'dark']) {
      await setTheme(theme);
      assert.deepEqual(await seriousViolations(), [], `${id}, ${theme}`);
    }
    await run(`document.querySelector('#${id} [data-dismiss]').click();`);
    await waitFor(`${id} closed`, async () => !(await shownModals()).includes(id), 5000);
  }
  await setTheme('light');
});

test('by keyboard alone: a document opened from the file list, then renamed from its row menu', async () => {
  await focusWindow(app.driver);
  await closeOpenDialogs();
  await run('selectTab("tab-main"); document.getElementById("viewRoot").focus();');
  // Tab reaches the list: one stop, whatever the number of rows.
  for (let i = 0; i < 12 && (await focused()) !== 'browser'; i++) await key('Tab');
  assert.equal(await focused(), 'browser', 'Tab reaches the file list');
  const selectedRow = () => run('const r = document.querySelector("#browser .file-entry.selected"); return r ? r.dataset.rel : null;');
  for (let i = 0; i < 10 && (await selectedRow()) !== 'readme.md'; i++) await key('ArrowDown');
  assert.equal(await selectedRow(), 'readme.md');
  assert.equal(await run('return document.getElementById("browser").getAttribute("aria-activedescendant") === document.querySelector("#browser .file-entry.selected").id;'), true);
  await screenshot('a11y-keyboard-list-light');
  await key('Enter');
  await waitFor('the document to open', () => run('return /Keyboard first/.test(document.getElementById("preview").textContent);'));
  assert.equal(await focused(), 'browser', 'the list keeps the focus');

  // Shift+F10 opens the row's menu at the row; the arrows reach Rename; Enter renames.
  await run('window.prompt = function () { return "notes.md"; };');
  await key('Shift', 'F10');
  await waitFor('the row menu', () => run('return !document.getElementById("ctx").hidden && document.activeElement.classList.contains("ctx-item");'), 5000);
  for (let i = 0; i < 5 && (await run('return document.activeElement.textContent;')) !== 'Rename'; i++) await key('ArrowDown');
  assert.equal(await run('return document.activeElement.textContent;'), 'Rename');
  await key('Enter');
  await waitFor('the renamed row', async () => {
    const list = await rows();
    return list.includes('notes.md') && !list.includes('readme.md');
  });
  assert.equal(fs.existsSync(path.join(root, 'notes.md')), true, 'renamed on disk');
  assert.equal(fs.existsSync(path.join(root, 'readme.md')), false);
  assert.equal(await focused(), 'browser', 'the focus is back on the list');
  // Escape closes a menu opened by keyboard and gives the focus back.
  await run(`window.__evlog = []; ['keydown', 'contextmenu', 'blur', 'click'].forEach((type) => window.addEventListener(type, (e) => {
    window.__evlog.push([type, e.key || '', e.target && (e.target.id || e.target.className || e.target.nodeName), !!document.getElementById('ctx').hidden]); }, true));`);
  await key('Shift', 'F10');
  await waitFor('the row menu again', () => run('return !document.getElementById("ctx").hidden;'), 5000)
    .catch(async (err) => { throw new Error(`${err.message}\nevents: ${JSON.stringify(await run('return window.__evlog;'))}`); });
  await key('Escape');
  assert.equal(await run('return document.getElementById("ctx").hidden;'), true);
  assert.equal(await focused(), 'browser');
});

// Each dialog: how the test puts the focus on its opener and opens it (a key press on the
// opener where the page has one, else the feature's own call, as a prompt opens itself).
const DIALOG_PATHS = [
  ['newFolderModal', 'newFolder', `selectTab("tab-main"); var t = document.getElementById("filesActionsToggle");
    if (t.getAttribute("aria-expanded") !== "true") t.click(); document.getElementById("newFolder").focus();`, 'Enter'],
  ['newNoteModal', 'newNote', 'document.getElementById("newNote").focus();', 'Enter'],
  ['shareModal', 'groupMetaShare', null, 'Enter'],
  ['resetDataModal', 'openResetDataModal', 'selectTab("tab-settings"); document.getElementById("openResetDataModal").focus();', 'Enter'],
  ['getStartedModal', 'openGetStarted', 'document.getElementById("openGetStarted").focus();', 'Enter'],
  ['setupModal', 'openSetupUtility', 'document.getElementById("openSetupUtility").focus();', 'Enter'],
  ['closeBehaviorModal', 'tab-settings', 'document.getElementById("tab-settings").focus();', 'showCloseBehaviorModal();'],
  ['notifSummaryModal', 'tab-settings', 'document.getElementById("tab-settings").focus();',
    'showNotificationSummaryModal({ total: 1, pushCount: 1, digestCount: 0, intents: [], rationale: [], eventIds: [] });'],
  ['firstSyncPreviewModal', 'tab-settings', 'document.getElementById("tab-settings").focus();', 'showFirstSyncPreviewDialog(3, 2, 1, 0);'],
  ['firstValueModal', 'tab-settings', 'document.getElementById("tab-settings").focus();',
    'showFirstValueModal([{ event: { event_id: "e1", intent: "potential_conflict", created_at: new Date().toISOString() }, rank: 200 }]);'],
];

async function walkDialog(id, openerId) {
  await waitFor(`${id} open`, async () => (await shownModals()).includes(id), 8000);
  const inside = () => run('return document.getElementById(arguments[0]).contains(document.activeElement);', [id]);
  assert.equal(await inside(), true, `${id}: the focus moved in`);
  const count = await run('return focusableIn(document.getElementById(arguments[0])).length;', [id]);
  for (const keys of [['Shift', 'Tab'], ['Tab']]) {
    const seen = new Set();
    for (let i = 0; i <= count; i++) {
      await key(...keys);
      assert.equal(await inside(), true, `${id}: ${keys.join('+')} ${i + 1} stays inside`);
      seen.add(await run('return focusableIn(document.getElementById(arguments[0])).indexOf(document.activeElement);', [id]));
    }
    assert.equal(seen.size, count, `${id}: ${keys.join('+')} reaches each of its ${count} controls`);
  }
  await key('Escape');
  await waitFor(`${id} closed by Escape`, async () => !(await shownModals()).includes(id), 5000);
  assert.equal(await focused(), openerId, `${id}: the focus is back on ${openerId}`);
}

test('every dialog: Shift+Tab and Tab stay inside, Escape closes it, the focus goes back', async () => {
  await focusWindow(app.driver);
  await closeOpenDialogs();
  for (const [id, openerId, setup, openKey] of DIALOG_PATHS) {
    if (id === 'shareModal') {
      // The group header's Invite is the keyboard's way to the group folder's Share.
      await run('selectTab("tab-main");');
      await runAsync('return refreshBrowser("");');
      await run(`document.getElementById("browser").focus();`);
      for (let i = 0; i < 10 && !(await run('return !document.getElementById("groupMetaShare").hidden;')); i++) await key('ArrowDown');
      await run('document.getElementById("groupMetaShare").focus();');
    } else {
      await run(setup);
    }
    assert.equal(await focused(), openerId, `${id}: the opener has the focus`);
    // A key press on the opener, or the feature's own call (a dialog that opens by itself).
    if (openKey === 'Enter') await key('Enter');
    else await run(openKey);
    await walkDialog(id, openerId);
  }
  // A dialog over a dialog: Explore Groups from the setup, each closed by Escape in turn.
  await run('selectTab("tab-settings"); document.getElementById("openSetupUtility").focus();');
  await key('Enter');
  await waitFor('the setup', async () => (await shownModals()).includes('setupModal'), 8000);
  await run('setSetupStep(2); document.getElementById("setupExploreGroups").focus();');
  if ((await focused()) === 'setupExploreGroups') {
    await key('Enter');
    await walkDialog('setupExploreGroupsModal', 'setupExploreGroups');
  }
  await key('Escape');
  await waitFor('the setup closed', async () => !(await shownModals()).includes('setupModal'), 5000);
  assert.equal(await focused(), 'openSetupUtility');
});

test('the Review Summary waits for an open dialog, and a notification redraw keeps the focus', async () => {
  await focusWindow(app.driver);
  await closeOpenDialogs();
  await run('selectTab("tab-notifications");');
  await waitFor('the cards', () => run('return document.querySelectorAll("#notifications-list .notif-card button").length > 0;'));
  // The focus on a card's button; then ten minutes pass (the page's clock) and the list
  // is drawn again as a poll draws it.
  const place = () => run(`const b = document.activeElement; const card = b && b.closest('.notif-card');
    return card ? [card.getAttribute('data-event-id'), b.textContent, card.querySelector('.time-pill').textContent] : null;`);
  await run(`const b = [...document.querySelectorAll('#notifications-list .notif-card button')].find((x) => x.textContent === 'Share');
    b.focus();`);
  const before = await place();
  assert.ok(before, 'a card button has the focus');
  await run(`const real = Date.now.bind(Date); Date.now = function () { return real() + 10 * 60000; };
    renderNotifications();`);
  const after = await place();
  assert.deepEqual(after.slice(0, 2), before.slice(0, 2), 'the focus is on the same button of the same card');
  assert.notEqual(after[2], before[2], 'its relative time moved on');
  await run('const n = Date.now; Date.now = function () { return n() - 10 * 60000; };');
  // A summary that comes while a dialog is open waits for it to close.
  await run('document.getElementById("tab-settings").focus(); showCloseBehaviorModal();');
  await run(`NOTIF_REVIEW.cooldownUntil = 0; NOTIF_REVIEW.snoozeUntil = 0;
    NOTIF_REVIEW.pendingEvents = [{ event_id: 'late-1', delivery_action: 'push', intent: 'potential_conflict', created_at: new Date().toISOString() }];
    window.__flushed = flushNotificationBundle();`);
  assert.deepEqual(await shownModals(), ['closeBehaviorModal']);
  assert.equal(await run('return document.getElementById("closeBehaviorModal").contains(document.activeElement);'), true);
  await key('Escape');
  await waitFor('the summary after the dialog', async () => (await shownModals()).includes('notifSummaryModal'), 5000);
  assert.equal(await run('return document.getElementById("notifSummaryModal").contains(document.activeElement);'), true);
  await key('Escape');
  await waitFor('the summary closed', async () => (await shownModals()).length === 0, 5000);
});

test('the focus rings in both themes (screenshots)', async () => {
  await focusWindow(app.driver);
  await closeOpenDialogs();
  for (const theme of ['light', 'dark']) {
    await setTheme(theme);
    // A button: Tab from the tab strip's selected tab moves on to the next control.
    await run('selectTab("tab-settings"); document.getElementById("tab-settings").focus();');
    await key('Tab');
    await waitFor('a focused control', () => run('return document.activeElement !== document.body;'), 3000);
    await run('document.getElementById("syncOnce").focus();');
    await key('Shift', 'Tab');
    await key('Tab');
    assert.equal(await focused(), 'syncOnce');
    assert.equal(await run('return document.getElementById("syncOnce").matches(":focus-visible");'), true);
    assert.equal(await run('return getComputedStyle(document.activeElement).outlineStyle;'), 'solid');
    await screenshot(`a11y-focus-button-${theme}`);
    // A check box and a text field of the settings.
    await run('document.getElementById("showLogs").scrollIntoView({ block: "center" }); document.getElementById("showLogs").focus();');
    await key('Shift', 'Tab');
    await key('Tab');
    const box = await run(`const s = getComputedStyle(document.activeElement);
      return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineOffset];`);
    assert.deepEqual(box, ['showLogs', 'solid', '2px', '2px'], 'the check box shows the ring');
    await screenshot(`a11y-focus-checkbox-${theme}`);
    await run('document.getElementById("accountNameInput").scrollIntoView({ block: "center" }); document.getElementById("accountNameInput").focus();');
    const field = await run(`const s = getComputedStyle(document.activeElement);
      return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineOffset];`);
    assert.deepEqual(field, ['accountNameInput', 'solid', '2px', '2px'], 'the text field shows the ring');
    await screenshot(`a11y-focus-field-${theme}`);
    // The file list with its selected row.
    await run('selectTab("tab-main"); document.getElementById("viewRoot").focus();');
    for (let i = 0; i < 12 && (await focused()) !== 'browser'; i++) await key('Tab');
    await key('ArrowDown');
    await screenshot(`a11y-focus-list-${theme}`);
  }
  await setTheme('light');
});
