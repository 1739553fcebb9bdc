'use strict';
// Loads the page signed in for the setup dialog's tests: a settings record with a token, a
// user id and two roots, the local state the test gives, metrics recorded, and the
// onboarding hooks the dialog calls recorded as well (stand-ins until that feature exists).
const { loadPage } = require('./page');

const TOKEN = 'tok_5e7a1c';
const USER = 'usr_42';
const SIGNED_IN = {
  base_url: 'https://api.velmora.example/api',
  web_base_url: 'https://velmora.example',
  auth_token: TOKEN,
  user_id: USER,
  root_path: '/home/u/Velmora',
  root_paths: ['/home/u/Velmora', '/home/u/Work'],
  notify: true,
  use_sidecar: true,
};

const RECORDERS = `
  function startConnPoll() {}
  var RECORDED_METRICS = [];
  var RECORDED_HOOKS = [];
  function recordClientMetric(kind, event, payload) { RECORDED_METRICS.push({ kind: kind, event: event, payload: payload }); }
  function recordIssueOnce(event, payload, key) { RECORDED_METRICS.push({ kind: 'issue', event: event, payload: payload, key: key }); }
  var GET_STARTED_DUE = false;
  function shouldShowGetStartedLauncher() { return GET_STARTED_DUE; }
  function showGetStartedModal(opts) { RECORDED_HOOKS.push({ name: 'showGetStartedModal', args: [opts] }); }
  function markOnboardingTimestamp(field, event, payload) { RECORDED_HOOKS.push({ name: 'markOnboardingTimestamp', args: [field, event, payload] }); return true; }
  function renderOnboardingUI() { RECORDED_HOOKS.push({ name: 'renderOnboardingUI', args: [] }); }
`;

// options: cfg (merged into the record), state (the get_state answer at start), answers
// (command -> answer), storage, autoOpen (true: the user has not dismissed the automatic
// opening; otherwise the page starts with it dismissed, so the dialog stays closed),
// before(window, page), featureScript.
async function loadSetupPage(options = {}) {
  const cfg = { ...SIGNED_IN, ...(options.cfg || {}) };
  const storage = options.autoOpen === true ? options.storage || {} : { [`setupUtilityDismissed:${USER}`]: '1', ...(options.storage || {}) };
  const state = options.state || { files: {}, groups: {}, tasks: {} };
  const page = await loadPage({
    ...options,
    storage,
    featureScript: RECORDERS + (options.featureScript || ''),
    before(window, p) {
      p.bridge.answer('load_settings', cfg);
      p.bridge.answer('check_capabilities', 200);
      p.bridge.answer('check_auth_status', 200);
      p.bridge.answer('get_state', state);
      p.bridge.answer('get_status', { status: 'idle' });
      p.bridge.answer('list_dir', { root: cfg.root_path, items: [] });
      p.bridge.answer('estimate_sync', { candidate_count: 0, new_count: 0, changed_count: 0, feedback_count: 0 });
      p.bridge.answer('list_setup_groups', { groups: [], total_count: 0 });
      for (const [name, value] of Object.entries(options.answers || {})) p.bridge.answer(name, value);
      if (options.before) options.before(window, p);
    },
  });
  await page.settle(30);
  const w = page.window;
  page.metrics = () => JSON.parse(JSON.stringify(w.RECORDED_METRICS));
  page.hooks = (name) => JSON.parse(JSON.stringify(w.RECORDED_HOOKS.filter((h) => !name || h.name === name)));
  page.modal = () => page.$('setupModal');
  page.isOpen = () => page.$('setupModal').classList.contains('show');
  page.status = () => page.$('setupStatus').textContent;
  page.text = (id) => page.$(id).textContent;
  page.stepper = () => ({
    step: page.$('setupModal').getAttribute('data-step'),
    hint: page.text('setupStepHint'),
    intro: page.text('setupIntroText'),
    back: !page.$('setupBack').hidden,
    next: page.$('setupNext').hidden ? null : page.text('setupNext'),
    nextDisabled: page.$('setupNext').disabled,
    run: !page.$('runSetup').hidden,
  });
  page.folderRows = () => [...page.$('setupFolderList').querySelectorAll('.setup-folder-row')].map((row) => ({
    path: row.querySelector('.setup-folder-path').textContent,
    badge: row.querySelector('.setup-folder-badge').textContent,
    picker: row.querySelector('select').value,
  }));
  page.progressRows = () => [...page.$('setupSyncProgressList').querySelectorAll('.setup-sync-row')].map((row) => [
    row.querySelector('.setup-sync-name').textContent, row.querySelector('.setup-sync-state').textContent,
  ]);
  // Lets the answers still on their way arrive, then closes the page.
  page.finish = async () => {
    await page.settle(10);
    page.close();
  };
  // Calls made from now on.
  page.mark = () => {
    const from = page.bridge.calls.length;
    return (name) => page.bridge.calls.slice(from).filter((c) => !name || c.name === name);
  };
  return page;
}

module.exports = { loadSetupPage, SIGNED_IN, TOKEN, USER };
