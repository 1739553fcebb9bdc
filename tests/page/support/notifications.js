'use strict';
// Shared pieces of the notifications view and review-prompt tests: a signed-in page whose
// notification poll answers from a list the test changes, event records, and stand-ins for
// the metrics, onboarding and setup features (not built yet), which record their calls.
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./account');

const MINUTE = 60000;
const HOUR = 3600000;

const STAND_INS = `
  var HOOK_CALLS = [];
  function recordClientMetric(kind, event, payload) { HOOK_CALLS.push(['metric', kind, event, payload]); return true; }
  function recordIssueOnce(event, payload, key) { HOOK_CALLS.push(['issue', event, payload]); return true; }
  function markOnboardingTimestamp(field, event, payload) { HOOK_CALLS.push(['milestone', field, event, payload]); return true; }
  function openSetupUtility(options) { HOOK_CALLS.push(['setup', options]); }
  var DEMO_WANTED = false;
  function shouldShowDemoModePrompt() { return DEMO_WANTED; }
`;

// Starts a signed-in page. feed.events is what get_notification_events answers (feed.fail
// makes it fail with that text); page.poll() lets one poll period pass.
async function notifPage(options = {}) {
  const feed = { events: options.events || [], fail: null };
  const page = await loadWithSettings(options.record || settingsRecord(SIGNED_IN), {
    width: options.width,
    // The user has dismissed the automatic opening of the setup (and so of Get Started),
    // which would otherwise open over these tests' page: a signed-in user, empty local state.
    storage: { 'setupUtilityDismissed:usr_1': '1', ...(options.storage || {}) },
    storageFails: options.storageFails,
    featureScript: STAND_INS + (options.featureScript || ''),
    setup(window, p) {
      p.bridge.answer('get_notification_events', () => {
        if (feed.fail) throw feed.fail;
        return { events: feed.events, total_count: feed.events.length };
      });
      for (const [name, value] of Object.entries(options.answers || {})) p.bridge.answer(name, value);
      if (options.setup) options.setup(window, p);
    },
  });
  page.feed = feed;
  page.poll = () => page.tick(25000);
  // The onboarding's progress metric follows every redraw; its own tests check it.
  page.hookCalls = (kind) => JSON.parse(JSON.stringify(page.window.HOOK_CALLS))
    .filter((c) => !kind || c[0] === kind)
    .filter((c) => !(c[0] === 'metric' && c[2] === 'onboarding_progress_updated'));
  return page;
}

// An event as the service sends it; created_at is `ageMs` before the page clock's now.
function notifEvent(page, id, fields = {}, ageMs = MINUTE) {
  return {
    event_id: id,
    delivery_action: 'push',
    intent: 'potential_conflict',
    created_at: new Date(page.clock.now - ageMs).toISOString(),
    acknowledged_at: null,
    dismissed_at: null,
    ...fields,
  };
}

const cards = (page) => [...page.$('notifications-list').querySelectorAll('.notif-card')];
const cardIds = (page) => cards(page).map((c) => c.getAttribute('data-event-id'));
const cardOf = (page, id) => cards(page).find((c) => c.getAttribute('data-event-id') === id);
const buttonOf = (card, text) => [...card.querySelectorAll('button')].find((b) => b.textContent === text);

module.exports = { MINUTE, HOUR, notifPage, notifEvent, cards, cardIds, cardOf, buttonOf, settingsRecord, SIGNED_IN };
