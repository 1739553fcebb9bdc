// The onboarding in the real window for a fresh user of the local service: signed up and
// signed in through the overlay, the user meets the strip, the status line and the
// checklist on the Main tab, opens Get Started from Settings (the page behind it hidden),
// tries demo mode, dismisses the strip, maps a folder to a new group, runs the first sync
// from the checklist with the stand-in agent, meets the first-value dialog with the events
// the service holds for them, and finds the milestones kept for the next start.
// Screenshots of each step are kept for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService } from '../lib/devservice.mjs';
import { pageHelpers } from '../lib/page.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const USER = { name: 'Ada Fresh', username: 'ada.fresh@velmora.local', password: 'first-run-1843' };
let svc;
let dir;
let app;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  dir = makeHome();
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

async function launch() {
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
}

const { run, text, waitFor, waitText, click, type, screenshot } = pageHelpers(() => app, SHOT_DIR);
const hidden = (id) => run('var el = document.getElementById(arguments[0]); return !el || el.hidden || getComputedStyle(el).display === "none";', [id]);
const readConfig = () => JSON.parse(fs.readFileSync(app.configPath, 'utf8'));
const record = () => run('return JSON.parse(localStorage.getItem("onboardingState:" + CFG.user_id) || "null");');
const checklist = (id) => run(`return [...document.querySelectorAll('#' + arguments[0] + ' .onboarding-item')].map((li) =>
  [li.querySelector('.onboarding-item-label').textContent, li.getAttribute('data-done'), (li.querySelector('button') || {}).textContent || null]);`, [id]);
const shownModal = (id) => run('return document.getElementById(arguments[0]).classList.contains("show");', [id]);

test('a fresh user signs up and signs in; the Main tab shows the strip, the status line and the checklist', async () => {
  await launch();
  await waitFor(() => run('return document.body.classList.contains("login-visible");'), 15000, 'the sign-in overlay');
  await waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await click('apiToggle');
  await type('api', svc.apiBase);
  await click('email');
  await waitFor(() => fs.existsSync(app.configPath) && readConfig().base_url === svc.apiBase, 10000, 'base_url in config.json');
  await click('showSignup');
  await type('signupName', USER.name);
  await type('signupEmail', USER.username);
  await type('signupPassword', USER.password);
  await type('signupPasswordConfirm', USER.password);
  await click('signup');
  await waitFor(async () => !(await run('return document.getElementById("loginPanel").hidden;')), 20000, 'back on the sign-in panel');
  await type('email', USER.username);
  await type('password', USER.password);
  await click('login');
  await waitFor(async () => !(await run('return document.body.classList.contains("login-visible");')), 20000, 'the overlay to go');

  // With the setup utility in the page, its automatic opening shows Get Started to this
  // fresh user first; "Maybe later" puts it off.
  if (await run('return typeof maybeAutoOpenSetupUtility === "function";')) {
    await waitFor(() => shownModal('getStartedModal'), 20000, 'Get Started to open by itself');
    assert.equal(await run('return document.getElementById("getStartedModal").getAttribute("data-auto");'), '1');
    await screenshot('onboarding-get-started-auto');
    await click('getStartedLater');
    assert.equal(await shownModal('setupModal'), false);
  }
  // Off the Main tab the strip and the status line stay away.
  assert.equal(await run('return ACTIVE_TAB;'), 'tab-notifications');
  assert.equal(await hidden('onboardingStrip'), true);
  await click('tab-main');
  await waitText('onboardingStripTitle', 'Get Velmora set up (1/4 complete)');
  assert.equal(await text('onboardingStripBody'), 'Finish Velmora Setup');
  assert.equal(await text('onboardingPrimaryAction'), 'Finish Setup');
  // The status line follows at the next full drawing (the status poll's).
  await waitText('utilityStatusText', 'Last successful sync: Never. Next: Finish Velmora Setup.');
  assert.equal(await text('utilityPrimaryAction'), 'Finish Setup');
  assert.equal(await text('onboardingProgressHome'), '1/4 complete');
  assert.deepEqual(await checklist('onboardingChecklistHome'), [
    ['Add folders', '1', null],
    ['Map folders to groups', '0', 'Open Setup'],
    ['Complete first sync', '0', 'Run Sync'],
    ['Triage your first notification', '0', 'Review'],
  ]);
  assert.equal(await run('return document.querySelector(".app-header").classList.contains("onboarding-attention");'), true);
  await screenshot('onboarding-main');
  await run('applyTheme("dark");');
  await screenshot('onboarding-main-dark');
  await run('applyTheme(CFG.theme || "system");');
  // A window narrower than the strip's breakpoint: one column.
  const rect = (r) => app.driver.request('POST', app.driver.sessionPath('/window/rect'), r);
  const wide = await app.driver.request('GET', app.driver.sessionPath('/window/rect'));
  await rect({ width: 820, height: wide.height });
  await waitFor(() => run('return innerWidth <= 860;'), 5000, 'the narrow window');
  assert.equal(await run('return getComputedStyle(document.getElementById("onboardingStrip")).gridTemplateColumns.split(" ").length;'), 1);
  await screenshot('onboarding-main-narrow');
  await rect({ width: wide.width, height: wide.height });
  await waitFor(() => run('return innerWidth > 860;'), 5000, 'the wide window again');
});

test('Get Started from Settings fills the window; "Maybe later" brings the page back', async () => {
  await click('tab-settings');
  assert.equal(await hidden('settings-onboarding'), false);
  assert.equal(await text('onboardingProgressSettings'), '1/4 complete');
  await click('openGetStarted');
  await waitFor(() => run('return document.getElementById("getStartedModal").classList.contains("show");'), 5000, 'Get Started');
  assert.equal(await run('return document.getElementById("getStartedModal").getAttribute("data-auto");'), '0');
  assert.equal(await run('return document.body.classList.contains("onboarding-focus");'), true);
  assert.equal(await run('return getComputedStyle(document.querySelector(".app-header")).display;'), 'none');
  await screenshot('onboarding-get-started');
  const box = await run('var r = document.querySelector("#getStartedModal .modal-content").getBoundingClientRect(); return [r.width, r.height, innerWidth, innerHeight].map(Math.round);');
  assert.equal(box[0], box[2], 'the stage is as wide as the window');
  assert.equal(box[1], box[3], 'and as high');
  assert.equal(await run('return document.scrollingElement.scrollHeight <= innerHeight;'), true, 'nothing to scroll behind it');
  assert.ok((await record()).get_started_seen_at, 'the milestone is in local storage');
  await click('getStartedLater');
  assert.equal(await run('return document.body.classList.contains("onboarding-focus");'), false);
  assert.notEqual(await run('return getComputedStyle(document.querySelector(".app-header")).display;'), 'none');
  await screenshot('onboarding-settings');
  if (await run('return typeof closeSetupUtility === "function";')) {
    // "Guide Me" hands over to the setup utility, opened as automatic in the track-roots way.
    await click('openGetStarted');
    await click('getStartedGuide');
    await waitFor(() => shownModal('setupModal'), 5000, 'the setup dialog');
    assert.equal(await shownModal('getStartedModal'), false);
    assert.equal(await run('return document.getElementById("setupModal").getAttribute("data-auto");'), '1');
    assert.equal(await run('return document.body.classList.contains("onboarding-focus");'), true);
    await screenshot('onboarding-guide-me-setup');
    await run('closeSetupUtility({ dismissAuto: false });');
    assert.equal(await run('return document.body.classList.contains("onboarding-focus");'), false);
  }
});

test('demo mode on the strip, then the strip dismissed: the card stays', async () => {
  await click('tab-main');
  await click('onboardingDemoToggle');
  assert.equal(await text('onboardingDemoToggle'), 'Disable Demo Mode');
  assert.equal(await text('onboardingStripBody'), 'No live updates yet. Demo mode is active so you can preview how triage works.');
  assert.equal((await record()).demo_mode_enabled, true);
  await screenshot('onboarding-demo');
  if (await run('return typeof renderNotifications === "function";')) {
    // The empty notification list previews triage with the three demo cards.
    await click('tab-notifications');
    await waitFor(() => run('return document.querySelectorAll("#notifications-list .notif-card.demo").length === 3;'), 10000, 'the demo cards');
    await screenshot('onboarding-demo-notifications');
    await click('tab-main');
  }
  await click('onboardingDemoToggle');
  assert.equal(await text('onboardingStripBody'), 'Finish Velmora Setup');
  await click('onboardingStripDismiss');
  assert.equal(await hidden('onboardingStrip'), true);
  assert.equal(await hidden('utilityStatusLine'), true);
  assert.equal(await hidden('onboardingHomeCard'), false);
  assert.equal(await run('return localStorage.getItem("onboardingStripDismissed:" + CFG.user_id);'), '1');
  await screenshot('onboarding-dismissed');
});

// Ranks 220, 185 and 155; the upload of the first sync leaves one more event, at 120.
const SEEDED_EVENTS = [
  { user: USER.username, intent: 'potential_conflict', delivery_action: 'push', severity: 'HIGH', certainty: 'HIGH',
    relevance: 'HIGH', novelty: 'HIGH', rationale: ['Sam rewrote the budget section you edited this morning.'] },
  { user: USER.username, intent: 'relevant_update', severity: 'MEDIUM', certainty: 'HIGH', relevance: 'HIGH', novelty: 'HIGH',
    rationale: ['<b>Lee</b> added a requirement that touches Field Notes.'] },
  { user: USER.username, intent: 'quiet_validation', severity: 'HIGH', rationale: [] },
];

test('a folder mapped to a new group, then the first sync from the checklist completes it', async () => {
  const seeded = await svc.json('POST', '/_control/seed', { events: SEEDED_EVENTS });
  assert.equal(seeded.events.length, SEEDED_EVENTS.length);
  const root = (await run('return getRootPaths();'))[0];
  assert.ok(root, 'the default root is configured');
  // As the setup run leaves a folder it gives a new group: under its own plain name, in
  // the group map of the local state.
  const group = await app.invoke('create_group_for_setup', { name: 'Field Notes' });
  assert.equal(group.ok, true, group.error);
  const folder = path.join(root, 'Field Notes');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'first-notes.md'), '# First notes\n\nWhat the team agreed on Monday.\n');
  const mapped = await app.invoke('map_folder_to_group', { folderPath: folder, groupId: group.value.group_id, groupName: 'Field Notes' });
  assert.equal(mapped.ok, true, mapped.error);
  // The page's state and status polls bring the group in.
  await waitText('onboardingProgressHome', '2/4 complete', 20000);
  assert.deepEqual((await checklist('onboardingChecklistHome')).map((r) => r[1]), ['1', '1', '0', '0']);
  await run('document.querySelector("#onboardingChecklistHome [data-key=sync] button").click();');
  await waitFor(() => run('return document.getElementById("firstSyncPreviewModal").classList.contains("show");'), 15000, 'the First Sync Preview');
  assert.equal(await run('return document.body.classList.contains("onboarding-focus");'), true);
  // The mapped folder's file is the pending work, in the preview and in the header.
  assert.equal(await text('firstSyncPreviewFiles'), '1');
  assert.equal(await text('firstSyncPreviewNew'), '1');
  assert.equal(await text('syncStatsLine'), 'Sync: 1');
  await click('firstSyncPreviewRun');
  await waitFor(async () => /\[sync-exit\] status /.test(await text('log')), 60000, 'the pass to end');
  await waitFor(async () => !!(await record()).first_sync_completed_at, 20000, 'the first-sync milestone');
  const rows = await checklist('onboardingChecklistSettings');
  assert.deepEqual(rows.slice(0, 3).map((r) => r[1]), ['1', '1', '1']);
  if (await run('return typeof NOTIF_STATE === "undefined";')) {
    // With no notification list loaded, the completed first sync also settles the triage.
    await waitText('onboardingProgressSettings', '4/4 complete');
    assert.equal(await hidden('onboardingHomeCard'), true, 'a complete checklist leaves the Main tab');
    await screenshot('onboarding-after-first-sync');
  }
});

test('after the first sync the first-value dialog lists the best unread events of the service; "Review now" stamps it', async () => {
  if (await run('return typeof NOTIF_STATE === "undefined";')) {
    // This build has no notifications view: the page is handed the events as that view
    // stores them, from the back end's command or, where that is not built either, from
    // the service's own answer to the user.
    const got = await app.invoke('get_notification_events', { page: 1, pageSize: 200 });
    let events = got.ok ? got.value.events : null;
    if (!got.ok) {
      assert.match(got.error, /not available yet/);
      const session = await svc.json('POST', '/api/login', { username: USER.username, password: USER.password });
      events = (await svc.json('GET', '/api/notification_events?page=1&page_size=200', undefined, session.auth_token)).events;
    }
    await run('window.NOTIF_STATE = { events: arguments[0], tab: "priority", intent: "all", sort: "rank" }; maybeShowFirstValueModal();', [events]);
  }
  // With the notifications view, its poll and the status refresh after the first sync offer
  // the dialog by themselves.
  await waitFor(() => shownModal('firstValueModal'), 40000, 'the first-value dialog');
  const rows = await run(`return [...document.querySelectorAll('#firstValueList .first-value-item')].map((r) =>
    [r.querySelector('.first-value-title').textContent, r.querySelector('.first-value-rationale').textContent]);`);
  assert.deepEqual(rows, [
    ['Potential conflict', 'Sam rewrote the budget section you edited this morning.'],
    ['Relevant update', '<b>Lee</b> added a requirement that touches Field Notes.'],
    ['Quiet validation', 'Review this update to understand what changed.'],
  ]);
  const scores = await run(`return [...document.querySelectorAll('#firstValueList .first-value-meta')].map((m) => m.textContent.split(' • ')[1]);`);
  assert.deepEqual(scores, ['score 220', 'score 185', 'score 155']);
  assert.equal(await run('return document.body.classList.contains("onboarding-focus");'), true);
  await screenshot('onboarding-first-value');
  await click('firstValueReview');
  assert.equal(await shownModal('firstValueModal'), false);
  assert.ok((await record()).first_value_seen_at);
  assert.equal(await run('return maybeShowFirstValueModal();'), false, 'offered once');
  if (await run('return typeof openNotificationsForReview === "function";')) {
    // The three items are the focus set of the notifications opened for review; the
    // Priority tab shows the one delivered as push.
    await waitFor(() => run('return ACTIVE_TAB === "tab-notifications" && document.querySelectorAll(".notif-card.bundle-focus").length === 1;'),
      15000, 'the reviewed update in focus');
    assert.match(await run('return document.querySelector(".notif-card.bundle-focus .notif-title").textContent;'), /^Potential conflict/);
    await screenshot('onboarding-review-now');
    // The first acknowledge is the last milestone: the checklist is complete.
    await run(`[...document.querySelectorAll('.notif-card.bundle-focus button')].find((b) => b.textContent === 'Acknowledge').click();`);
    await waitFor(async () => !!(await record()).first_triage_completed_at, 15000, 'the first-triage milestone');
    await waitText('onboardingProgressSettings', '4/4 complete');
    assert.equal(await hidden('onboardingHomeCard'), true);
  }
  await click('tab-settings');
  await run('window.scrollTo(0, 0);');
  await screenshot('onboarding-settings-after-first-sync');
});

test('after a restart the milestones and the dismissal are still there', async () => {
  const before = await record();
  await app.stop();
  await app.waitFor(() => app.exitStatus() !== null, 10000, 'the program to end');
  await launch();
  await waitFor(async () => !(await run('return document.body.classList.contains("login-visible");'))
    && await run('return !!CFG.user_id && ONBOARDING_PROGRESS_LAST !== "";'), 20000, 'signed in again');
  const after = await record();
  for (const field of ['get_started_seen_at', 'first_sync_completed_at', 'first_value_seen_at']) assert.equal(after[field], before[field], field);
  assert.equal(await run('return ONBOARDING.first_sync_completed_at;'), before.first_sync_completed_at);
  assert.equal(await run('return document.getElementById("getStartedModal").classList.contains("show");'), false, 'Get Started is not offered again');
  await waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await click('tab-main');
  assert.equal(await hidden('onboardingStrip'), true);
});
