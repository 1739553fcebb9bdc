'use strict';
// Shared pieces of the account features' page tests: a settings record as load_settings
// answers it, and a page started with that record.
const { loadPage } = require('./page');

const API = 'https://api.velmora.example/api';

// All 31 keys of the settings record, as the back end's load_settings answers them.
function settingsRecord(overrides = {}) {
  return {
    base_url: API,
    auth_token: null,
    user_id: null,
    root_path: '/home/u/Velmora',
    root_paths: ['/home/u/Velmora'],
    polling_sec: 5,
    notify: true,
    include_own_activities: false,
    auto_start_sync: false,
    minimize_on_launch: false,
    close_behavior: 'ask',
    close_behavior_prompted: false,
    notif_aggregate_enabled: true,
    notif_os_summary_enabled: true,
    notif_bundle_window_sec: 120,
    notif_popup_cooldown_sec: 1200,
    analytics_opt_in: false,
    diagnostics_opt_in: true,
    use_sidecar: true,
    mirror_remote_deletes: true,
    confirm_remote_deletes: true,
    delete_to_trash: true,
    include_own_documents_in_feedback: true,
    default_publish: true,
    skip_intro: false,
    theme: 'system',
    density: 'compact',
    accent: 'blue',
    motion: 'system',
    avatar_emoji: '',
    use_keychain: true,
    ...overrides,
  };
}

const SIGNED_IN = { auth_token: 'tok-123', user_id: 'usr_1' };

// Starts the page with load_settings answering the record (a function of the call count
// may answer differently per load), and extra answers set before the script runs.
async function loadWithSettings(record, options = {}) {
  const { answers = {}, setup, ...rest } = options;
  const page = await loadPage({
    ...rest,
    before(window, p) {
      let loads = 0;
      p.bridge.answer('load_settings', () => {
        loads += 1;
        return typeof record === 'function' ? record(loads) : record;
      });
      for (const [name, value] of Object.entries(answers)) p.bridge.answer(name, value);
      if (setup) setup(window, p);
      if (rest.before) rest.before(window, p);
    },
  });
  await page.settle(20);
  return page;
}

module.exports = { API, settingsRecord, SIGNED_IN, loadWithSettings };
