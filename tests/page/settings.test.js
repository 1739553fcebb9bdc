'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');
const { API, settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const KEYS = [
  'base_url', 'root_path', 'root_paths', 'notify', 'include_own_activities', 'use_sidecar',
  'auto_start_sync', 'minimize_on_launch', 'close_behavior', 'close_behavior_prompted',
  'notif_aggregate_enabled', 'notif_os_summary_enabled', 'notif_bundle_window_sec',
  'notif_popup_cooldown_sec', 'analytics_opt_in', 'diagnostics_opt_in', 'mirror_remote_deletes',
  'confirm_remote_deletes', 'delete_to_trash', 'include_own_documents_in_feedback',
  'default_publish', 'skip_intro', 'theme', 'density', 'accent', 'motion', 'avatar_emoji',
  'use_keychain',
];

function change(page, id, value) {
  const el = page.$(id);
  if (el.type === 'checkbox') el.checked = value;
  else el.value = value;
  el.dispatchEvent(new page.window.Event('change', { bubbles: true }));
}

const lastSaved = (page) => page.bridge.lastCall('save_settings').args.cfg;

test('the ten sections in page order, their headings and navigation buttons', async () => {
  const page = await loadPage();
  const sections = [...page.document.querySelectorAll('#settingsSections > section')].map((s) => [s.id, s.querySelector('h2').textContent]);
  assert.deepEqual(sections, [
    ['settings-onboarding', 'Onboarding Progress'],
    ['settings-account', 'Account'],
    ['settings-storage', 'Storage'],
    ['settings-appearance', 'Appearance'],
    ['settings-notifications', 'Notifications'],
    ['settings-privacy', 'Privacy & Diagnostics'],
    ['settings-sync', 'Sync & Startup'],
    ['settings-deletions', 'Deletions'],
    ['settings-reset', 'Reset & Account'],
    ['settings-advanced', 'Advanced'],
  ]);
  const nav = [...page.document.querySelectorAll('#settingsNav [data-settings-jump]')].map((b) => [b.getAttribute('data-settings-jump'), b.textContent]);
  assert.deepEqual(nav, [
    ['settings-onboarding', 'Onboarding'], ['settings-account', 'Account'], ['settings-storage', 'Storage'],
    ['settings-appearance', 'Appearance'], ['settings-notifications', 'Notifications'], ['settings-privacy', 'Privacy'],
    ['settings-sync', 'Sync'],
    ['settings-deletions', 'Deletions'], ['settings-reset', 'Reset'], ['settings-advanced', 'Advanced'],
  ]);
  const label = (id) => page.$(id).closest('label').textContent.trim();
  assert.equal(label('useKeychain'), 'Store login token in OS keychain');
  assert.equal(label('includeOwnDocs'), 'Include my documents when generating feedback');
  assert.equal(label('confirmRemoteDeletes'), 'Ask before removing local copies');
  assert.deepEqual([...page.$('closeBehavior').options].map((o) => [o.value, o.textContent]),
    [['ask', 'Ask first time'], ['hide_to_tray', 'Hide to tray'], ['quit', 'Quit app']]);
  assert.equal(page.$('api').placeholder, 'https://your-server/api');
  page.close();
});

test('the save sends exactly the 28 keys in order, never the token or the user id', async () => {
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, theme: 'Dark', avatar_emoji: '\u{1F989}' }));
  change(page, 'notify', false);
  await page.settle(10);
  const cfg = lastSaved(page);
  assert.deepEqual(Object.keys(cfg), KEYS);
  assert.equal('auth_token' in cfg || 'user_id' in cfg || 'polling_sec' in cfg, false);
  assert.deepEqual(cfg, {
    base_url: API, root_path: '/home/u/Velmora', root_paths: ['/home/u/Velmora'], notify: false,
    include_own_activities: false, use_sidecar: true, auto_start_sync: false, minimize_on_launch: false,
    close_behavior: 'ask', close_behavior_prompted: false, notif_aggregate_enabled: true, notif_os_summary_enabled: true,
    notif_bundle_window_sec: 120, notif_popup_cooldown_sec: 1200, analytics_opt_in: false, diagnostics_opt_in: true,
    mirror_remote_deletes: true, confirm_remote_deletes: true, delete_to_trash: true,
    include_own_documents_in_feedback: true, default_publish: true, skip_intro: false,
    theme: 'dark', density: 'compact', accent: 'blue', motion: 'system', avatar_emoji: '\u{1F989}', use_keychain: true,
  });
  assert.equal(page.$('toast').textContent, 'Settings saved');
  assert.deepEqual(page.bridge.lastCall('update_user_flags').args,
    { includeOwnDocumentsInFeedback: true, include_own_documents_in_feedback: true, defaultPublish: true, default_publish: true });
  page.close();
});

// Stored periods and what is sent: [stored window, sent window, stored cooldown, sent cooldown].
const CLAMPS = [
  [10, 30, 100000, 86400],
  [5000, 3600, 30, 60],
  [0, 120, 0, 1200],
  [null, 120, undefined, 1200],
  ['abc', 120, 'x', 1200],
  [90.6, 91, 3599.4, 3599],
  [-20, 30, -1, 60],
  ['45', 45, '600', 600],
];

test('the notification periods are clamped when sent', async (t) => {
  for (const [win, sentWin, cool, sentCool] of CLAMPS) {
    await t.test(`${win} / ${cool}`, async () => {
      const record = settingsRecord({ notif_bundle_window_sec: win, notif_popup_cooldown_sec: cool });
      if (cool === undefined) delete record.notif_popup_cooldown_sec;
      const page = await loadWithSettings(record);
      change(page, 'skipIntro', true);
      await page.settle(10);
      assert.equal(lastSaved(page).notif_bundle_window_sec, sentWin);
      assert.equal(lastSaved(page).notif_popup_cooldown_sec, sentCool);
      page.close();
    });
  }
});

// Stored record (partial) -> the controls as loadSettings shows them.
const SHOWN = [
  [{}, { notify: true, includeOwnActivity: false, notifAggregateEnabled: true, diagnosticsOptIn: true, analyticsOptIn: false, confirmRemoteDeletes: true, useKeychain: true }],
  [{ notify: 'yes', notif_aggregate_enabled: null, diagnostics_opt_in: null, analytics_opt_in: null, use_keychain: null, mirror_remote_deletes: false },
    { notify: false, notifAggregateEnabled: true, diagnosticsOptIn: true, analyticsOptIn: false, useKeychain: true, mirrorRemoteDeletes: false }],
  [{ include_own_activities: true, auto_start_sync: true, minimize_on_launch: true, skip_intro: true, default_publish: false, include_own_documents_in_feedback: false },
    { includeOwnActivity: true, startSyncOnLaunch: true, minimizeOnLaunch: true, skipIntro: true, defaultPublish: false, includeOwnDocs: false }],
];

test('loadSettings fills the controls as the table says', async (t) => {
  for (const [stored, shown] of SHOWN) {
    await t.test(JSON.stringify(stored), async () => {
      const page = await loadWithSettings(settingsRecord(stored));
      for (const [id, on] of Object.entries(shown)) assert.equal(page.$(id).checked, on, id);
      page.close();
    });
  }
});

test('loadSettings normalises CFG and the appearance, and shows the diagnostics line', async () => {
  const record = settingsRecord({ close_behavior: undefined, theme: 'DARK', density: 'Comfortable', accent: 'Teal', motion: '', analytics_opt_in: true, diagnostics_opt_in: false });
  delete record.close_behavior;
  delete record.notif_aggregate_enabled;
  const page = await loadWithSettings(record);
  const cfg = page.window.CFG;
  assert.equal(cfg.close_behavior, 'ask');
  assert.equal(cfg.close_behavior_prompted, false);
  assert.equal(cfg.notif_aggregate_enabled, true);
  assert.equal(page.$('closeBehavior').value, 'ask');
  assert.deepEqual(['theme', 'density', 'accent', 'motion'].map((id) => page.$(id).value), ['dark', 'comfortable', 'teal', 'system']);
  assert.equal(page.document.documentElement.getAttribute('data-theme'), 'dark');
  assert.equal(page.document.documentElement.getAttribute('data-accent'), 'teal');
  assert.equal(page.document.body.getAttribute('data-density'), 'comfortable');
  assert.equal(page.$('diagnosticsStatus').textContent, 'Analytics on \u2022 Diagnostics off');
  page.close();
});

test('"Close behavior" back to "Ask first time" sends close_behavior_prompted false', async () => {
  const page = await loadWithSettings(settingsRecord({ close_behavior: 'hide_to_tray', close_behavior_prompted: true }));
  assert.equal(page.$('closeBehavior').value, 'hide_to_tray');
  change(page, 'closeBehavior', 'quit');
  await page.settle(10);
  assert.deepEqual([lastSaved(page).close_behavior, lastSaved(page).close_behavior_prompted], ['quit', true]);
  change(page, 'closeBehavior', 'ask');
  await page.settle(10);
  assert.deepEqual([lastSaved(page).close_behavior, lastSaved(page).close_behavior_prompted], ['ask', false]);
  assert.equal(page.window.CFG.close_behavior_prompted, false);
  page.close();
});

test('every settings control saves on change; start at login and show logs write nothing', async (t) => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN));
  const controls = ['notify', 'notifAggregateEnabled', 'notifOsSummaryEnabled', 'analyticsOptIn', 'diagnosticsOptIn',
    'includeOwnActivity', 'startSyncOnLaunch', 'minimizeOnLaunch', 'mirrorRemoteDeletes', 'confirmRemoteDeletes',
    'deleteToTrash', 'includeOwnDocs', 'defaultPublish', 'skipIntro', 'skipGroupDeleteConfirm', 'useKeychain'];
  for (const id of controls) {
    await t.test(id, async () => {
      const before = page.bridge.callsOf('save_settings').length;
      change(page, id, !page.$(id).checked);
      await page.settle(10);
      assert.equal(page.bridge.callsOf('save_settings').length, before + 1);
    });
  }
  for (const [id, value] of [['closeBehavior', 'quit'], ['api', 'https://self.example/api'], ['root', '/data/v'], ['theme', 'light'], ['density', 'comfortable'], ['accent', 'amber'], ['motion', 'reduced']]) {
    await t.test(id, async () => {
      const before = page.bridge.callsOf('save_settings').length;
      change(page, id, value);
      await page.settle(10);
      assert.equal(page.bridge.callsOf('save_settings').length, before + 1);
    });
  }
  await t.test('startAtLogin and showLogs', async () => {
    const before = page.bridge.callsOf('save_settings').length;
    change(page, 'startAtLogin', true);
    change(page, 'showLogs', true);
    await page.settle(10);
    assert.equal(page.bridge.callsOf('save_settings').length, before);
    assert.equal(page.bridge.autostart.enabled, true);
    assert.equal(page.$('logsCard').hidden, false);
  });
  const cfg = lastSaved(page);
  assert.equal(cfg.base_url, 'https://self.example/api');
  assert.equal(cfg.root_path, '/data/v');
  assert.deepEqual(cfg.root_paths, ['/data/v', '/home/u/Velmora']);
  assert.deepEqual([cfg.theme, cfg.density, cfg.accent, cfg.motion], ['light', 'comfortable', 'amber', 'reduced']);
  assert.equal(page.document.body.getAttribute('data-motion'), 'reduced');
  assert.equal(page.window.localStorage.getItem('skipGroupDeleteConfirm'), '1');
  page.close();
});

test('saves are sent one at a time and a change during a save sends the newest values once', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN));
  const held = page.bridge.hold('save_settings');
  change(page, 'notify', false);
  await page.settle();
  assert.equal(held.count, 1);
  change(page, 'skipIntro', true);
  change(page, 'minimizeOnLaunch', true);
  change(page, 'notify', true);
  await page.settle();
  assert.equal(held.count, 1, 'nothing else is sent while the first save is on its way');
  held.resolve(null, 0);
  await page.settle(10);
  assert.equal(held.count, 2, 'the waiting changes go out as one save');
  const second = page.bridge.callsOf('save_settings')[1].args.cfg;
  assert.deepEqual([second.notify, second.skip_intro, second.minimize_on_launch], [true, true, true]);
  held.resolve(null, 1);
  await page.settle(10);
  assert.equal(page.bridge.callsOf('save_settings').length, 2);
  page.close();
});

test('a failed save is logged without a toast and the next change sends again', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN));
  page.bridge.fail('save_settings', 'invalid type: string "x", expected a boolean');
  page.$('toast').textContent = '';
  change(page, 'notify', false);
  await page.settle(10);
  assert.match(page.logText(), /\[error\] settings: invalid type: string "x", expected a boolean/);
  assert.equal(page.$('toast').textContent, '');
  assert.equal(page.bridge.callsOf('update_user_flags').length, 0);
  page.bridge.answer('save_settings', null);
  change(page, 'notify', true);
  await page.settle(10);
  assert.equal(page.$('toast').textContent, 'Settings saved');
  page.close();
});

test('a failed user-flag push is logged and the save still counts', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), { answers: {} });
  page.bridge.fail('update_user_flags', 'Failed to update settings: 401 Unauthorized');
  change(page, 'defaultPublish', false);
  await page.settle(10);
  assert.deepEqual(page.bridge.lastCall('update_user_flags').args,
    { includeOwnDocumentsInFeedback: true, include_own_documents_in_feedback: true, defaultPublish: false, default_publish: false });
  assert.match(page.logText(), /\[warn\] failed to push user flags: Failed to update settings: 401 Unauthorized/);
  assert.equal(page.$('toast').textContent, 'Settings saved');
  page.close();
});

test('a hung flag push holds up neither later saves nor later pushes beyond one', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN));
  const flags = page.bridge.hold('update_user_flags');
  change(page, 'defaultPublish', false);
  await page.settle(10);
  change(page, 'includeOwnDocs', false);
  await page.settle(10);
  change(page, 'defaultPublish', true);
  await page.settle(10);
  assert.equal(page.bridge.callsOf('save_settings').length, 3);
  assert.equal(flags.count, 1);
  flags.resolve(null, 0);
  await page.settle(10);
  assert.equal(flags.count, 2);
  assert.deepEqual([page.bridge.lastCall('update_user_flags').args.includeOwnDocumentsInFeedback, page.bridge.lastCall('update_user_flags').args.defaultPublish], [false, true]);
  page.close();
});

test('saveSettings copies its values into CFG and calls the hooks of later features', async () => {
  const seen = [];
  const hooks = ['startMetricsUploadTimer', 'stopMetricsUploadTimer', 'uploadPendingMetrics', 'clearPendingNotificationBundle', 'renderRootList', 'updateSyncEstimate', 'renderOnboardingUI', 'renderAllRoots'];
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN }), {
    before(window) { window.__seen = (n, a) => seen.push([n, a]); },
    featureScript: hooks.map((h) => `function ${h}() { window.__seen('${h}', [].slice.call(arguments).join(',')); }`).join('\n') + '\nvar ALL_ROOTS_MODE = true; var SETUP_RUNNING = true;',
  });
  seen.length = 0;
  page.$('toast').textContent = '';
  change(page, 'notifAggregateEnabled', false);
  await page.settle(10);
  assert.deepEqual(seen, [
    ['startMetricsUploadTimer', ''], ['uploadPendingMetrics', 'settings_change'], ['clearPendingNotificationBundle', ''],
    ['renderRootList', ''], ['updateSyncEstimate', ''], ['renderOnboardingUI', ''], ['renderAllRoots', ''],
  ]);
  assert.equal(page.window.CFG.notif_aggregate_enabled, false);
  assert.equal(page.$('toast').textContent, '', 'no toast while a setup run is in progress');
  seen.length = 0;
  change(page, 'diagnosticsOptIn', false);
  await page.settle(10);
  assert.equal(seen[0][0], 'stopMetricsUploadTimer');
  assert.equal(page.$('diagnosticsStatus').textContent, 'Analytics off \u2022 Diagnostics off');
  page.close();
});

test('loadSettings runs its steps in order and keeps going past commands not built yet', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), {
    before(window) { window.__mark = (m) => window.__page.bridge.trail.push(m); },
    setup(window, p) {
      window.__page = p;
      p.bridge.fail('repair_state_cmd', 'repair_state_cmd is not available yet');
      p.bridge.fail('load_account_profile', 'load_account_profile is not available yet');
    },
    featureScript: ['loadOnboardingState', 'renderNotificationReviewMeta', 'startNotificationsPoll', 'updateSyncEstimate', 'loadFileFilters',
      'refreshBrowser', 'maybeAutoOpenSetupUtility', 'renderOnboardingUI', 'startMetricsUploadTimer', 'stopMetricsUploadTimer']
      .map((h) => `function ${h}() { window.__mark('hook:${h}'); }`).join('\n'),
  });
  const wanted = ['invoke:load_settings', 'hook:loadOnboardingState', 'invoke:get_state', 'autostart:isEnabled',
    'hook:renderNotificationReviewMeta', 'invoke:check_capabilities', 'hook:startNotificationsPoll', 'hook:updateSyncEstimate',
    'hook:loadFileFilters', 'invoke:repair_state_cmd', 'hook:refreshBrowser', 'invoke:get_state', 'hook:maybeAutoOpenSetupUtility',
    'hook:renderOnboardingUI', 'hook:startMetricsUploadTimer'];
  const trail = page.bridge.trail;
  const start = trail.lastIndexOf('invoke:load_settings');
  let at = start;
  for (const mark of wanted) {
    const next = trail.indexOf(mark, at);
    assert.ok(next >= at, `${mark} after position ${at} in ${trail.slice(start).join(' ')}`);
    at = next;
  }
  assert.match(page.logText(), /\[repair\] startup repair failed: repair_state_cmd is not available yet/);
  assert.match(page.logText(), /\[account-profile\] load_account_profile is not available yet/);
  assert.deepEqual(page.bridge.lastCall('repair_state_cmd').args,
    { apiBase: API, api_base: API, processMissing: false, process_missing: false, useSidecar: true, use_sidecar: true });
  assert.doesNotMatch(page.logText(), /cannot load settings/);
  assert.equal(page.$('diagnosticsStatus').textContent, 'Analytics off \u2022 Diagnostics on');
  page.close();
});

test('loadSettings: the metrics timer runs only with a token and an opt-in; a successful repair is logged', async (t) => {
  for (const [record, hook] of [[{ ...SIGNED_IN, analytics_opt_in: true, diagnostics_opt_in: false }, 'startMetricsUploadTimer'],
    [{ analytics_opt_in: true }, 'stopMetricsUploadTimer'], [{ ...SIGNED_IN, diagnostics_opt_in: false }, 'stopMetricsUploadTimer']]) {
    await t.test(JSON.stringify(record), async () => {
      const seen = [];
      const page = await loadWithSettings(settingsRecord(record), {
        before(window) { window.__seen = (n) => seen.push(n); },
        featureScript: 'function startMetricsUploadTimer() { window.__seen("startMetricsUploadTimer"); } function stopMetricsUploadTimer() { window.__seen("stopMetricsUploadTimer"); }',
      });
      assert.equal(seen[seen.length - 1], hook);
      assert.match(page.logText(), /\[repair\] startup repair invoked/);
      page.close();
    });
  }
});

test('the custom API area opens at load exactly for a base other than the default', async (t) => {
  for (const [base, open] of [[API, false], [`${API}/`, false], ['', false], ['https://self.example/api', true], [`${API}//`, true]]) {
    await t.test(JSON.stringify(base), async () => {
      const page = await loadWithSettings(settingsRecord({ base_url: base }));
      assert.equal(page.$('apiAdvanced').style.display, open ? 'block' : 'none');
      assert.equal(page.$('apiToggle').textContent, open ? 'Hide custom URL' : 'Are you self-hosting?');
      assert.equal(page.$('apiToggle').getAttribute('aria-expanded'), open ? 'true' : 'false');
      assert.equal(page.$('api').value, base);
      page.close();
    });
  }
});

test('the self-hosting toggle opens the field with the focus in it, and closes it', async () => {
  const page = await loadWithSettings(settingsRecord());
  page.click('apiToggle');
  assert.equal(page.$('apiAdvanced').style.display, 'block');
  assert.equal(page.document.activeElement, page.$('api'));
  page.click('apiToggle');
  assert.equal(page.$('apiAdvanced').style.display, 'none');
  // A change of the field saves, also signed out.
  change(page, 'api', 'https://self.example/api');
  await page.settle(10);
  assert.equal(lastSaved(page).base_url, 'https://self.example/api');
  page.close();
});

test('the update check', async () => {
  const page = await loadWithSettings(settingsRecord());
  page.click('checkUpdate');
  await page.settle();
  assert.match(page.logText(), /\[update\] updater is not available/);
  assert.match(page.$('toast').textContent, /^Updates are manual right now\. .+/);
  page.close();
});

test('the navigation follows the scroll position and jumps to a section', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN));
  const win = page.window;
  // Section tops in page coordinates; the view's top is the window's scroll position.
  const tops = { 'settings-onboarding': 100, 'settings-account': 400, 'settings-storage': 900, 'settings-appearance': 1200,
    'settings-notifications': 1500, 'settings-privacy': 1800, 'settings-sync': 2100, 'settings-deletions': 2500,
    'settings-reset': 2900, 'settings-advanced': 3200 };
  for (const [id, top] of Object.entries(tops)) {
    page.$(id).getBoundingClientRect = () => ({ top: top - win.scrollY, bottom: top - win.scrollY + 200, height: 200 });
  }
  page.document.querySelector('.app-header').getBoundingClientRect = () => ({ top: 0, height: 100.4 });
  const active = () => [...page.document.querySelectorAll('#settingsNav .active')].map((b) => b.getAttribute('data-settings-jump'));
  win.selectTab('tab-settings');
  assert.deepEqual(active(), ['settings-onboarding'], 'nothing reached the line: the nearest below');
  const scrollTo = async (y) => {
    win.__scrollY = y;
    win.dispatchEvent(new win.Event('scroll'));
    await page.tick(20);
  };
  await scrollTo(1380);
  assert.deepEqual(active(), ['settings-appearance'], 'line at 1492: appearance (1200) is the nearest above');
  await scrollTo(1390);
  assert.deepEqual(active(), ['settings-notifications'], 'line at 1502: notifications (1500) reached it');
  await scrollTo(1680);
  assert.deepEqual(active(), ['settings-notifications'], 'line at 1792: privacy (1800) has not reached it');
  await scrollTo(1700);
  assert.deepEqual(active(), ['settings-privacy'], 'line at 1812: the privacy section is in view and its button lit');
  win.selectTab('tab-main');
  await scrollTo(3000);
  assert.deepEqual(active(), ['settings-privacy'], 'not updated while the pane is hidden');
  win.selectTab('tab-settings');
  let target = null;
  win.scrollTo = (opts) => { target = opts; };
  page.document.querySelector('[data-settings-jump="settings-reset"]').click();
  assert.deepEqual(JSON.parse(JSON.stringify(target)), { top: 2900 - 112, behavior: 'smooth' });
  assert.deepEqual(active(), ['settings-reset']);
  // A section whose top lies at a fraction of a pixel: the jump's target is that fraction
  // off, the window scrolls by whole pixels, and the section jumped to stays lit.
  const privacyTop = 1800.1875;
  page.$('settings-privacy').getBoundingClientRect = () => ({ top: privacyTop - win.scrollY, bottom: privacyTop - win.scrollY + 200, height: 200 });
  page.document.querySelector('[data-settings-jump="settings-privacy"]').click();
  assert.equal(target.top, privacyTop - 112);
  await scrollTo(Math.floor(target.top));
  assert.deepEqual(active(), ['settings-privacy'], 'the section jumped to, 0.19 px below the line');
  win.__scrollY = 0;
  page.document.querySelector('[data-settings-jump="settings-onboarding"]').click();
  assert.equal(target.top, 0, 'never below 0');
  page.close();
});

// A settings file of a long-used installation can name a great many roots: the list holds
// every root in order (repeats and trailing separators folded, the active root first), but
// only the rows near the view are in the page, each with its Remove button.
test('a very long root list keeps only the rows near the view, in order, repeats dropped', async () => {
  const roots = [];
  for (let i = 0; i < 20000; i += 1) roots.push(`/home/u/roots/r${i}${i % 3 === 0 ? '/' : ''}`);
  roots.push('/home/u/roots/r5', '/home/u/roots/r0/');
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, root_path: '/home/u/roots/r7', root_paths: roots }));
  const w = page.window;
  const box = page.$('root-list');
  assert.equal(box.getAttribute('data-list-count'), '20000');
  const drawn = [...box.querySelectorAll('.root-item')];
  assert.ok(drawn.length > 0 && drawn.length < 1000, `${drawn.length} rows in the page`);
  assert.deepEqual(drawn.slice(0, 3).map((r) => r.querySelector('.root-path').textContent),
    ['/home/u/roots/r7', '/home/u/roots/r0', '/home/u/roots/r1']);
  assert.ok(drawn.every((r) => r.querySelector('button') && r.querySelector('button').textContent === 'Remove'));
  const paths = w.getRootPaths();
  assert.equal(paths.length, 20000);
  assert.equal(new Set(paths).size, 20000);
  assert.equal(paths[20000 - 1], '/home/u/roots/r19999');
  page.close();
});
