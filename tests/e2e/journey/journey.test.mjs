// The first-run journey of a new user in the real window, from an empty home, against the
// local service over TLS with the stand-in sync agent: sign up and sign in, the Get Started
// dialog, the fresh Velmora folder set up with its first sync watched by folder, a group
// folder created from the file browser, a note written into it and uploaded, the service's
// feedback on it in the Main view, its notification through the first-value dialog into the
// notifications view, and the onboarding checklist complete once it is triaged. Every step
// leaves a screenshot (journey-NN-*.png) for review.
//
// The steps run in order on one program and one service; a step that fails leaves the
// later ones nothing to stand on, so they are skipped with the reason.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService } from '../lib/devservice.mjs';
import { journeyUi } from './ui.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const USER = { name: 'Ada Newcomer', username: 'ada.newcomer@velmora.local', password: 'first-run-2026' };
const GROUP = 'Field Notes';
const NOTE_TITLE = 'Launch plan';
// Written so that the local service's rules find something to say: one sentence of more
// than thirty words, a word used three times in one passage, and a quoted passage.
const NOTE_BODY = [
  '# Launch plan',
  '',
  'The launch review covers the pilot schedule, the budget that the finance team approved last week, the hiring plan for the support desk and the training material that still needs a final pass before anyone outside the team sees it.',
  '',
  'Pilot users get the pilot build first; pilot feedback decides the date.',
  '',
  'As the brief says, "ship small and listen early" is the rule for this quarter.',
].join('\n');

let svc;
let dir;
let app;
let ui;
let failedStep = null;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  dir = makeHome();
  assert.deepEqual(fs.readdirSync(path.join(dir, 'home')), [], 'the journey starts from an empty home');
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
  ui = journeyUi(app, SHOT_DIR);
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

// One step of the journey: skipped when an earlier one failed, else run; a failure is
// kept so that the later steps say which step they depend on.
function step(name, body) {
  test(name, async (t) => {
    if (failedStep) {
      t.skip(`the journey stopped at: ${failedStep}`);
      return;
    }
    try {
      await body();
    } catch (err) {
      failedStep = name;
      await ui.screenshot(`journey-failed-${name.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}`).catch(() => {});
      throw new Error(`${err.message}\n--- page log ---\n${await ui.logText().catch(() => '')}\n--- app log (tail) ---\n${app.appLog().slice(-6000)}`);
    }
  });
}

const home = () => path.join(dir, 'home');
const velmoraRoot = () => path.join(home(), 'Velmora');
const readConfig = () => JSON.parse(fs.readFileSync(app.configPath, 'utf8'));
const readState = () => JSON.parse(fs.readFileSync(path.join(home(), '.velmora-desktop', 'state.json'), 'utf8'));

let session = null;
let groupFolder = null;
let noteRel = null;

step('a new user signs up on the local service and signs in', async () => {
  await ui.waitFor(ui.overlayShown, 15000, 'the sign-in overlay');
  await ui.waitFor(() => ui.run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await ui.signUpAndSignIn(svc.apiBase, USER, { onFilled: () => ui.screenshot('journey-01-sign-up') });
  const cfg = readConfig();
  assert.match(cfg.user_id, /^usr_/);
  assert.equal(cfg.auth_token, null, 'the token went to the secret store');
  session = { user_id: cfg.user_id };
});

step('Get Started opens by itself for the new user and Start Fresh opens the setup in the fresh way', async () => {
  await ui.waitFor(() => ui.shown('getStartedModal'), 20000, 'the Get Started dialog to open by itself');
  assert.equal(await ui.run('return document.getElementById("getStartedModal").dataset.auto;'), '1');
  assert.equal(await ui.run('return document.body.classList.contains("onboarding-focus");'), true, 'the dialog fills the window');
  const texts = await ui.run('return document.getElementById("getStartedModal").textContent;');
  for (const t of ['What will you Velmora?', 'Choose how you want to begin using Velmora Desktop.', 'Use Existing Folders', 'Guide Me', 'Start Fresh', 'Maybe later']) {
    assert.ok(texts.includes(t), `the Get Started dialog reads "${t}"`);
  }
  const stored = await ui.run('return localStorage.getItem("onboardingState:" + arguments[0]);', [session.user_id]);
  assert.ok(stored && JSON.parse(stored).get_started_seen_at, 'showing the dialog stamps get_started_seen_at for this user');
  await ui.screenshot('journey-02-get-started');

  await ui.clickText('#getStartedModal button', 'Start Fresh');
  await ui.waitFor(() => ui.shown('setupModal'), 10000, 'the setup dialog');
  assert.equal(await ui.shown('getStartedModal'), false);
  const modal = await ui.run(`const m = document.getElementById('setupModal');
    return { auto: m.dataset.auto, selected: m.dataset.modeSelected, fresh: m.dataset.freshFlow, step: m.dataset.step };`);
  assert.deepEqual(modal, { auto: '1', selected: '1', fresh: '1', step: '1' });
  assert.equal(await ui.text('setupStepHint'), 'Step 1 of 2: Choose folders');
  assert.equal(await ui.text('setupIntroText'), 'Start simple with one default Velmora folder. You can add more folders later.');
  assert.equal(await ui.text('setupFreshRootPath'), velmoraRoot(), 'the default root named Velmora is itself the fresh location');
  assert.equal(await ui.text('setupNext'), 'Preview');
  await ui.screenshot('journey-03-setup-fresh');

  await ui.click('setupNext');
  await ui.waitFor(async () => (await ui.run('return document.getElementById("setupModal").dataset.step;')) === '3', 5000, 'the preview step');
  assert.equal(await ui.text('setupStepHint'), 'Step 2 of 2: Preview and run');
  assert.equal(await ui.text('setupImpactMode'), 'Fresh Velmora folder setup');
  await ui.waitText('setupImpactStatus', /^Estimate based on your current settings\. Final values update after setup is applied\.$/, 15000);
  assert.equal(await ui.text('runSetup'), "Let's Do This");
  assert.equal(await ui.run('return document.getElementById("setupRunSync").checked;'), true, '"Run sync after setup" is checked at start');
  await ui.screenshot('journey-04-setup-preview');
});

step('the setup run makes the Velmora folder the one root and watches its first sync by folder', async () => {
  const logBefore = (await ui.logText()).length;
  // Every drawing of the progress rows, and when the pass's exit line reached the log.
  await ui.run(`window.__journeyRows = [];
    const list = document.getElementById('setupSyncProgressList');
    const log = document.getElementById('log');
    const start = log.textContent.length;
    window.__journeyExitAt = null;
    new MutationObserver(() => window.__journeyRows.push({ t: performance.now(), text: list.textContent }))
      .observe(list, { childList: true, subtree: true, characterData: true });
    new MutationObserver(() => {
      if (window.__journeyExitAt === null && log.textContent.slice(start).includes('[sync-exit]')) window.__journeyExitAt = performance.now();
    }).observe(log, { childList: true, subtree: true, characterData: true });`);
  await ui.click('runSetup');
  // An empty new folder has no candidates, so no first-sync preview asks first.
  await ui.waitFor(async () => (await ui.text('runSetup')) === 'Close Setup', 60000, 'the run to start the first sync');
  assert.equal(await ui.run('return document.getElementById("runSetup").dataset.postrun;'), '1');
  assert.equal(await ui.text('setupStatus'), 'Setup applied. Initial sync is running; monitor progress by folder below.');
  assert.equal(await ui.shown('setupSyncProgressCard'), true, 'the progress card shows');
  const cfg = readConfig();
  assert.equal(cfg.root_path, velmoraRoot());
  assert.deepEqual(cfg.root_paths, [velmoraRoot()], 'the run replaces the roots with the one fresh folder');
  await ui.screenshot('journey-05-first-sync-running');

  // The pass ends with its exit line; the monitor settles only after it has seen the pass.
  await ui.waitFor(async () => /\[sync-exit\] /.test((await ui.logText()).slice(logBefore)), 60000, 'the first pass to end');
  await ui.waitFor(() => ui.run('return SETUP_SYNC_MONITOR_TIMER == null;'), 20000, 'the monitor to settle');
  const rows = await ui.run(`return [...document.querySelectorAll('#setupSyncProgressList .setup-sync-row')]
    .map((r) => ({ text: r.textContent, title: r.querySelector('[title]') ? r.querySelector('[title]').title : r.title }));`);
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.match(rows[0].text, /Velmora/);
  assert.match(rows[0].text, /No changed docs/);
  assert.equal(rows[0].title, velmoraRoot(), 'the row carries the full path as its tooltip');
  // The monitor waits for the pass: it never reads "No changed docs" before the exit line.
  const drawn = await ui.run('return { rows: window.__journeyRows, exitAt: window.__journeyExitAt };');
  assert.ok(drawn.exitAt !== null, 'the exit line was seen in the log');
  assert.ok(drawn.rows.some((r) => /Waiting for changes\.\.\./.test(r.text)), 'the row first waits for the pass');
  const early = drawn.rows.filter((r) => /No changed docs/.test(r.text) && r.t < drawn.exitAt);
  assert.deepEqual(early, [], 'no "No changed docs" before the pass has ended');
  assert.ok(fs.statSync(velmoraRoot()).isDirectory(), 'the Velmora folder exists');
  await ui.screenshot('journey-06-first-sync-monitor');

  await ui.click('runSetup');
  await ui.waitFor(async () => !(await ui.shown('setupModal')), 5000, 'the setup dialog to close');
  assert.equal(await ui.run('return document.body.classList.contains("onboarding-focus");'), false);
  assert.equal(await ui.run('return localStorage.getItem("setupUtilityDismissed:" + arguments[0]);', [session.user_id]), '1',
    'a completed run stops the automatic opening for this user');
});

step('the Main view shows the checklist; a new folder there becomes a group folder on the service', async () => {
  await ui.click('tab-main');
  await ui.waitFor(() => ui.run('return document.getElementById("browser").textContent.length > 0;'), 10000, 'the file browser');
  await ui.waitFor(() => ui.run('return LAST_SYNC_TS > 0;'), 20000, 'the status refresh to see the first sync');
  await ui.waitFor(() => ui.shown('onboardingHomeCard'), 10000, 'the onboarding checklist on the Main tab');
  const items = await ui.checklist('onboardingChecklistHome');
  assert.deepEqual(items.map((i) => [i.label, i.done]),
    [['Add folders', true], ['Map folders to groups', false], ['Complete first sync', true], ['Triage your first notification', true]],
    'after the first sync only the group mapping is pending (no notification yet counts as triaged)');
  assert.equal(await ui.text('onboardingProgressHome'), '3/4 complete');
  assert.equal(await ui.text('onboardingStripTitle'), 'Get Velmora set up (3/4 complete)');
  assert.equal(await ui.text('onboardingStripBody'), 'Finish Velmora Setup');
  assert.equal(await ui.text('onboardingPrimaryAction'), 'Finish Setup');
  // The status line under the header follows the tab switch at the next full drawing
  // (each status refresh).
  await ui.waitFor(() => ui.shown('utilityStatusLine'), 10000, 'the status line on the Main tab');
  assert.match(await ui.text('utilityStatusText'), /^Last successful sync: \S.*\. Next: Finish Velmora Setup\.$/);
  assert.equal(await ui.text('utilityPrimaryAction'), 'Finish Setup');
  await ui.screenshot('journey-07-main-checklist');

  // The window is narrow enough for the compact layout: the file panel opens on request.
  if (await ui.run('return document.getElementById("sidebarToggle").getAttribute("aria-expanded") !== "true";')) await ui.click('sidebarToggle');
  await ui.click('filesActionsToggle');
  await ui.click('newFolder');
  await ui.waitFor(() => ui.shown('newFolderModal'), 5000, 'the New Folder dialog');
  await ui.type('newFolderName', GROUP);
  await ui.click('createNewFolder');
  await ui.waitFor(async () => !(await ui.shown('newFolderModal')), 20000, 'the folder to be created').catch(async (err) => {
    throw new Error(`${err.message}; status ${JSON.stringify(await ui.text('newFolderStatus'))}`);
  });
  const made = fs.readdirSync(velmoraRoot()).filter((n) => n.startsWith(`${GROUP} [`));
  assert.equal(made.length, 1, `one group folder in ${fs.readdirSync(velmoraRoot())}`);
  const gid = /\[([A-Za-z0-9_-]+)\]$/.exec(made[0])[1];
  groupFolder = { name: made[0], path: path.join(velmoraRoot(), made[0]), gid };
  const mapped = readState().groups[gid];
  assert.deepEqual([].concat(mapped), [groupFolder.path], 'the local state maps the folder to the new group');
  // The browser shows the group folder by its name, without the bracketed id.
  await ui.waitFor(() => ui.run(`return [...document.querySelectorAll('#browser .entry .name.folder')].some((n) => n.textContent === arguments[0]);`, [GROUP]),
    10000, 'the group folder row');
  await ui.waitFor(async () => (await ui.checklist('onboardingChecklistHome').catch(() => [])).length === 0 || (await ui.checklist('onboardingChecklistHome'))[1].done, 15000,
    'the group item to be done');
  await ui.screenshot('journey-08-group-folder');
});

step('a note written into the group folder is uploaded by the pass that follows it', async () => {
  await ui.clickFolder(GROUP);
  await ui.waitFor(() => ui.run('return typeof isInGroupFolder === "function" && isInGroupFolder();'), 10000, 'the group folder to open');
  await ui.click('newNote');
  await ui.waitFor(() => ui.shown('newNoteModal'), 5000, 'the New Note dialog');
  await ui.type('newNoteTitle', NOTE_TITLE);
  await ui.type('newNoteContent', NOTE_BODY);
  await ui.screenshot('journey-09-new-note');
  const logBefore = (await ui.logText()).length;
  await ui.click('createNewNote');
  await ui.waitFor(async () => !(await ui.shown('newNoteModal')), 15000, 'the note to be written');
  noteRel = `${groupFolder.name}/${NOTE_TITLE}.md`;
  assert.equal(fs.readFileSync(path.join(velmoraRoot(), noteRel), 'utf8'), NOTE_BODY, 'the note is on disk as typed');
  // Writing a note starts one pass by itself; it uploads the note into the folder's group.
  await ui.waitFor(async () => /\[sync-exit\] /.test((await ui.logText()).slice(logBefore)), 60000, 'the pass after the note');
  await ui.waitFor(() => {
    const entry = (readState().files || {})[path.join(velmoraRoot(), noteRel)];
    return entry && (entry.document_id || entry.documentId);
  }, 20000, 'the note to be tracked with its document id');
});

step('the first-value dialog offers the notification of the note; Review now leads to it in the notifications view', async () => {
  // The 25-second poll brings the event of the upload; the first sync is done, so the
  // dialog offers it (it hides the rest of the page while it shows).
  await ui.waitFor(() => ui.shown('firstValueModal'), 40000, 'the first-value dialog');
  assert.equal(await ui.run('return document.body.classList.contains("onboarding-focus");'), true);
  const items = await ui.run('return [...document.querySelectorAll("#firstValueModal .first-value-item")].map((i) => i.textContent);');
  assert.equal(items.length, 1, JSON.stringify(items));
  assert.match(items[0], /Quiet validation/);
  assert.match(items[0], /Your upload was processed/, 'the first reason of the event');
  await ui.screenshot('journey-10-first-value');

  await ui.clickText('#firstValueModal button', 'Review now');
  await ui.waitFor(async () => !(await ui.shown('firstValueModal')), 5000, 'the first-value dialog to close');
  await ui.waitFor(() => ui.run('return document.getElementById("tab-notifications").getAttribute("aria-selected") === "true";'), 5000, 'the Notifications tab');
  // The uploader's own event is a digest event, so the review opens on the Digest tab,
  // where it waits, and its badge counts it.
  await ui.waitFor(() => ui.run('return document.getElementById("notif-tab-digest").getAttribute("aria-selected") === "true";'), 5000, 'the Digest tab');
  await ui.waitText('notif-count-digest', /^1$/);
  await ui.screenshot('journey-11-review-now');
  await ui.waitFor(() => ui.run('return document.querySelectorAll("#notifications-list .notif-card:not(.demo)").length === 1;'), 15000, 'the notification card');
  const card = await ui.run('const c = document.querySelector("#notifications-list .notif-card"); return { text: c.textContent, focus: c.classList.contains("bundle-focus") };');
  assert.match(card.text, new RegExp(`Quiet validation - ${NOTE_TITLE}(\\.md)? · ${GROUP}`));
  assert.equal(card.focus, true, '"Review now" focuses the event it listed');
  assert.match(await ui.text('notif-last-reviewed'), /^Last reviewed: \S/);
  await ui.screenshot('journey-12-notifications');
});

step('Open in Main shows the note with the feedback of the service and the passage of the notification marked', async () => {
  await ui.clickText('#notifications-list .notif-card button', 'Open in Main');
  await ui.waitFor(() => ui.run('return document.getElementById("tab-main").getAttribute("aria-selected") === "true";'), 5000, 'the Main tab');
  await ui.waitFor(() => ui.run('return document.querySelectorAll("#feedback-list .feedback-card").length > 0;'), 30000, 'the feedback cards');
  const cards = await ui.run(`return [...document.querySelectorAll('#feedback-list .feedback-card')]
    .map((c) => ({ text: c.textContent, marked: c.classList.contains('highlight') }));`);
  const all = cards.map((c) => c.text).join(' | ');
  assert.ok(cards.some((c) => /Long sentence/.test(c.text)), `a long-sentence remark: ${all}`);
  assert.ok(cards.some((c) => /"pilot" appears 3 times/.test(c.text)), `a repeated-word remark: ${all}`);
  assert.ok(cards.some((c) => /ship small and listen early/.test(c.text)), `a quoted-passage remark: ${all}`);
  assert.equal(cards.filter((c) => c.marked).length, 1, 'the card of the passage of the notification is marked');
  assert.match(cards.find((c) => c.marked).text, /Long sentence/, 'the event points at the passage of the first remark');
  assert.match(await ui.text('docMeta'), new RegExp(`by ${USER.name} · ${GROUP}`), 'the document pane names the author and the group');
  assert.match(await ui.text('preview'), /ship small and listen early/, 'the preview shows the note');
  assert.match(cards.find((c) => c.marked).text, /Matches notification/);
  await ui.waitFor(() => ui.run('return document.querySelectorAll("#preview mark.passage-highlight").length > 0;'), 5000, 'the passage highlight');
  assert.match(await ui.run('return [...document.querySelectorAll("#preview mark.passage-highlight")].map((m) => m.textContent).join("");'),
    /^The launch review covers the pilot schedule/, 'the preview marks the passage of the notification');
  await ui.screenshot('journey-13-feedback');
});

step('triaging the notification completes the onboarding checklist', async () => {
  await ui.click('tab-notifications');
  await ui.click('notif-tab-digest');
  await ui.waitFor(() => ui.run('return document.querySelectorAll("#notifications-list .notif-card:not(.demo)").length === 1;'), 15000, 'the notification card');
  await ui.clickText('#notifications-list .notif-card button', 'Acknowledge');
  await ui.waitFor(() => ui.run('return document.querySelectorAll("#notifications-list .notif-card:not(.demo)").length === 0;'), 10000, 'the card to leave the Digest tab');
  await ui.click('notif-tab-history');
  await ui.waitFor(() => ui.run('return [...document.querySelectorAll("#notifications-list .notif-card")].some((c) => /Acknowledged/.test(c.textContent));'), 15000, 'the event in History');
  await ui.screenshot('journey-14-history');

  await ui.click('tab-main');
  await ui.waitFor(async () => !(await ui.shown('onboardingHomeCard')), 10000, 'the checklist card to go once complete');
  assert.equal(await ui.shown('onboardingStrip'), false, 'no strip once complete');
  await ui.click('tab-settings');
  await ui.waitFor(async () => (await ui.text('onboardingProgressSettings')) === '4/4 complete', 10000, 'the Settings progress');
  const items = await ui.checklist('onboardingChecklistSettings');
  assert.deepEqual(items.map((i) => i.done), [true, true, true, true]);
  const stored = JSON.parse(await ui.run('return localStorage.getItem("onboardingState:" + arguments[0]);', [session.user_id]));
  for (const k of ['get_started_seen_at', 'setup_completed_at', 'first_sync_completed_at', 'first_triage_completed_at', 'first_value_seen_at']) {
    assert.ok(stored[k], `the milestone ${k} is stamped`);
  }
  await ui.run('document.getElementById("settings-onboarding").scrollIntoView();');
  await ui.screenshot('journey-15-onboarding-complete');
});
