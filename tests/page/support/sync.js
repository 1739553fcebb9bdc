'use strict';
// Loads the page signed in, for the sync controls' tests: the settings record carries a
// token and two roots, metric calls are recorded, and the Deletions section's markup is
// drawn when the page does not have it yet (the settings view draws it in the program).
const { loadPage } = require('./page');

const TOKEN = 'tok_9f8e7d6c5b4a3210';
const SIGNED_IN = {
  base_url: 'https://api.velmora.example/api',
  web_base_url: 'https://velmora.example',
  auth_token: TOKEN,
  user_id: 'u1',
  root_path: '/home/u/Velmora',
  root_paths: ['/home/u/Velmora', '/home/u/Work'],
  notify: true,
  confirm_remote_deletes: false,
  use_sidecar: true,
};

const DELETIONS_MARKUP = `
<section id="settings-deletions" class="settings-section">
  <label class="check-row"><input id="confirmRemoteDeletes" type="checkbox"> Ask before removing local copies</label>
  <div id="pendingDeletesBlock" class="pending-block">
    <p id="pendingDeletes" class="muted"></p>
    <div id="pendingDeletesActions" hidden><button id="applyPendingDeletes" class="btn btn-danger btn-sm" type="button">Apply Remote Deletions</button></div>
    <div id="pendingDeletesList" class="pending-list" hidden></div>
  </div>
  <div class="pending-block">
    <p id="pendingGroupDeletes" class="muted"></p>
    <div id="pendingGroupDeletesActions" hidden><button id="applyPendingGroupDeletes" class="btn btn-danger btn-sm" type="button">Apply Group Deletions</button></div>
    <div id="pendingGroupDeletesList" class="pending-list" hidden></div>
  </div>
</section>`;

// Metrics are a feature of their own; these stand-ins record what the sync features send.
const METRIC_RECORDERS = `
  // The connection badge's poll is left out: these tests set CONNECTION_STATUS and answer
  // check_capabilities themselves.
  function startConnPoll() {}
  var RECORDED_METRICS = [];
  function recordClientMetric(kind, event, payload) { RECORDED_METRICS.push({ kind: kind, event: event, payload: payload }); }
  function recordIssueOnce(event, payload, key) { RECORDED_METRICS.push({ kind: 'issue', event: event, payload: payload, key: key }); }
  (function () {
    if (document.getElementById('pendingDeletesBlock')) return;
    var host = document.getElementById('settingsSections') || document.body;
    host.insertAdjacentHTML('beforeend', ${JSON.stringify(DELETIONS_MARKUP)});
  })();
`;

async function loadSyncPage(options = {}) {
  const cfg = { ...SIGNED_IN, ...(options.cfg || {}) };
  const page = await loadPage({
    ...options,
    // The user has dismissed the setup dialog's automatic opening, which would otherwise
    // open over these tests' page (a signed-in user with an empty local state).
    storage: { 'setupUtilityDismissed:u1': '1', ...(options.storage || {}) },
    featureScript: METRIC_RECORDERS + (options.featureScript || ''),
    before(window, p) {
      p.bridge.answer('load_settings', cfg);
      p.bridge.answer('check_capabilities', 200);
      p.bridge.answer('check_auth_status', 200);
      if (options.before) options.before(window, p);
    },
  });
  if (options.signedIn !== false) page.window.CFG = page.window.JSON.parse(JSON.stringify(cfg));
  page.window.CONNECTION_STATUS = options.connection || 'ok';
  page.metrics = () => JSON.parse(JSON.stringify(page.window.RECORDED_METRICS));
  page.bannerText = () => (page.$('statusBanner').hidden ? null : page.$('statusBannerText').textContent);
  page.bannerAction = () => {
    const a = page.$('statusBannerAction');
    return a.hidden ? null : a.textContent;
  };
  return page;
}

module.exports = { loadSyncPage, TOKEN, SIGNED_IN };
