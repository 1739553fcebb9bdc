'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

const TABS = {
  'tab-main': { panes: ['files', 'document', 'feedback'], shell: true },
  'tab-notifications': { panes: ['notifications'], shell: false },
  'tab-activity': { panes: ['activity-pane'], shell: false },
  'tab-settings': { panes: ['settings'], shell: false },
};

function activePanes(page) {
  return [...page.document.querySelectorAll('.pane.active')].map((el) => el.id).sort();
}

test('selectTab sets aria-selected, the active panes and the header class', async (t) => {
  const page = await loadPage();
  for (const [id, want] of Object.entries(TABS)) {
    await t.test(id, () => {
      page.window.selectTab(id);
      assert.equal(page.window.ACTIVE_TAB, id);
      for (const other of Object.keys(TABS)) {
        assert.equal(page.$(other).getAttribute('aria-selected'), other === id ? 'true' : 'false', other);
      }
      assert.deepEqual(activePanes(page), [...want.panes].sort());
      assert.equal(page.$('mainShell').hidden, !want.shell);
      const header = page.document.querySelector('.app-header');
      assert.equal(header.classList.contains('tab-settings-active'), id === 'tab-settings');
    });
  }
  page.close();
});

test('an unknown tab id changes nothing', async () => {
  const page = await loadPage();
  page.window.selectTab('tab-activity');
  page.window.selectTab('tab-nope');
  assert.equal(page.window.ACTIVE_TAB, 'tab-activity');
  assert.deepEqual(activePanes(page), ['activity-pane']);
  page.close();
});

test('tab clicks select their tab; Notifications opens the review when that feature exists', async () => {
  const page = await loadPage();
  page.click('tab-main');
  assert.equal(page.window.ACTIVE_TAB, 'tab-main');
  page.click('tab-settings');
  assert.equal(page.window.ACTIVE_TAB, 'tab-settings');
  page.click('tab-activity');
  assert.equal(page.window.ACTIVE_TAB, 'tab-activity');
  page.click('tab-notifications');
  assert.equal(page.window.ACTIVE_TAB, 'tab-notifications');
  page.close();

  const calls = [];
  const withReview = await loadPage({
    before(window) {
      window.openNotificationsForReview = () => { calls.push('review'); window.selectTab('tab-notifications'); };
      window.showPendingReviewSummary = () => calls.push('summary');
    },
  });
  withReview.click('tab-main');
  withReview.click('tab-notifications');
  assert.deepEqual(calls, ['review', 'summary']);
  assert.equal(withReview.window.ACTIVE_TAB, 'tab-notifications');
  withReview.bridge.emit('open-notifications', { source: 'tray' });
  assert.deepEqual(calls, ['review', 'summary', 'review', 'summary']);
  withReview.close();
});

test('the Settings tab jumps to the top only when scrolled more than 8 pixels', async () => {
  const page = await loadPage();
  page.window.scrollTo(0, 8);
  page.window.selectTab('tab-settings');
  assert.equal(page.window.scrollY, 8);
  page.window.scrollTo(0, 300);
  page.window.selectTab('tab-settings');
  assert.equal(page.window.scrollY, 0);
  page.close();
});

test('the open-settings event selects the Settings tab', async () => {
  const page = await loadPage();
  page.window.selectTab('tab-main');
  page.bridge.emit('open-settings', { source: 'menu' });
  assert.equal(page.window.ACTIVE_TAB, 'tab-settings');
  page.close();
});

test('selectTab calls the redraw hooks of later features', async () => {
  const seen = [];
  // Defined where a feature file sits, so they stand in for the features' own functions.
  const page = await loadPage({
    before(window) { window.__seen = (name) => seen.push(name); },
    featureScript: ['renderGroupMetaHeader', 'settingsNavUpdate', 'closeAccountMenu', 'renderOnboardingStrip', 'updateOnboardingAttentionLayout']
      .map((name) => `function ${name}() { window.__seen('${name}'); }`).join('\n'),
  });
  seen.length = 0;
  page.window.selectTab('tab-main');
  assert.deepEqual(seen, ['renderGroupMetaHeader', 'closeAccountMenu', 'renderOnboardingStrip', 'updateOnboardingAttentionLayout']);
  seen.length = 0;
  page.window.selectTab('tab-settings');
  assert.deepEqual(seen, ['settingsNavUpdate', 'closeAccountMenu', 'renderOnboardingStrip', 'updateOnboardingAttentionLayout']);
  page.close();
});
