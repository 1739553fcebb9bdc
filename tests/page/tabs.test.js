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

// The tab strip, in document order.
const ORDER = ['tab-notifications', 'tab-main', 'tab-activity', 'tab-settings'];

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
  await page.settle();
  page.close();
});

test('an unknown tab id changes nothing', async () => {
  const page = await loadPage();
  page.window.selectTab('tab-activity');
  page.window.selectTab('tab-nope');
  assert.equal(page.window.ACTIVE_TAB, 'tab-activity');
  assert.deepEqual(activePanes(page), ['activity-pane']);
  await page.settle();
  page.close();
});

test('tab clicks select their tab; Notifications opens the notifications for review', async () => {
  const page = await loadPage();
  page.click('tab-main');
  assert.equal(page.window.ACTIVE_TAB, 'tab-main');
  page.click('tab-settings');
  assert.equal(page.window.ACTIVE_TAB, 'tab-settings');
  page.click('tab-activity');
  assert.equal(page.window.ACTIVE_TAB, 'tab-activity');
  assert.equal(page.window.localStorage.getItem('notifLastReviewedAt'), null);
  page.click('tab-notifications');
  assert.equal(page.window.ACTIVE_TAB, 'tab-notifications');
  // The notifications feature marks them reviewed.
  const reviewed = page.window.localStorage.getItem('notifLastReviewedAt');
  assert.ok(reviewed && !Number.isNaN(Date.parse(reviewed)), `reviewed at ${reviewed}`);

  // A summary built while the page was hidden is shown when the notifications are opened,
  // from the tab and from the open-notifications event alike.
  const modal = page.$('notifSummaryModal');
  const summary = { generatedAt: '2026-01-02T03:04:05Z', newestAt: '', total: 3, pushCount: 2, digestCount: 1, intents: [], rationale: [] };
  for (const open of [() => page.click('tab-notifications'), () => page.bridge.emit('open-notifications', { source: 'tray' })]) {
    page.click('tab-main');
    closeSummary(page);
    page.window.NOTIF_REVIEW.lastBundle = summary;
    page.window.NOTIF_REVIEW.bundlePendingPrompt = true;
    open();
    assert.equal(page.window.ACTIVE_TAB, 'tab-notifications');
    assert.equal(modal.getAttribute('aria-hidden'), 'false');
    assert.equal(page.$('notifSummaryCountTotal').textContent, '3');
    assert.equal(page.window.NOTIF_REVIEW.bundlePendingPrompt, false);
  }
  await page.settle();
  page.close();
});

function closeSummary(page) {
  page.window.hideNotificationSummaryModal();
  assert.equal(page.$('notifSummaryModal').getAttribute('aria-hidden'), 'true');
}

test('the Settings tab jumps to the top only when scrolled more than 8 pixels', async () => {
  const page = await loadPage();
  page.window.scrollTo(0, 8);
  page.window.selectTab('tab-settings');
  assert.equal(page.window.scrollY, 8);
  page.window.scrollTo(0, 300);
  page.window.selectTab('tab-settings');
  assert.equal(page.window.scrollY, 0);
  await page.settle();
  page.close();
});

test('the open-settings event selects the Settings tab', async () => {
  const page = await loadPage();
  page.window.selectTab('tab-main');
  page.bridge.emit('open-settings', { source: 'menu' });
  assert.equal(page.window.ACTIVE_TAB, 'tab-settings');
  await page.settle();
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
  await page.settle();
  page.close();
});

test('each tab controls a tab panel labelled by it, and only the selected one shows', async (t) => {
  const page = await loadPage();
  // The header's view tabs (the notification lists are a tab strip of their own).
  const tabs = [...page.document.querySelectorAll('.tabs-header[role="tablist"] [role="tab"]')].map((el) => el.id);
  assert.deepEqual(tabs, ORDER);
  const panels = [...page.document.querySelectorAll('[role="tabpanel"]')].map((el) => el.id).sort();
  assert.deepEqual(panels, ['activity-pane', 'mainShell', 'notifications', 'notifications-list', 'settings']);
  // The notification list is the panel of the list tab that is selected.
  assert.equal(page.$('notifications-list').getAttribute('aria-labelledby'), 'notif-tab-priority');
  page.click('notif-tab-history');
  assert.equal(page.$('notifications-list').getAttribute('aria-labelledby'), 'notif-tab-history');
  page.click('notif-tab-priority');
  // A panel shows when the shell does not hide it and, for a pane, when it is active.
  const shows = (panel) => !panel.hidden && (!panel.classList.contains('pane') || panel.classList.contains('active'));
  for (const id of tabs) {
    await t.test(id, () => {
      const panel = page.$(page.$(id).getAttribute('aria-controls'));
      assert.ok(panel, `${id} controls an element`);
      assert.equal(panel.getAttribute('role'), 'tabpanel');
      assert.equal(panel.getAttribute('aria-labelledby'), id);
      page.window.selectTab(id);
      for (const other of tabs) {
        assert.equal(shows(page.$(page.$(other).getAttribute('aria-controls'))), other === id, `${other}'s panel`);
      }
    });
  }
  await page.settle();
  page.close();
});

const stops = (page) => ORDER.filter((id) => page.$(id).getAttribute('tabindex') === '0');

test('one tab is in the Tab order: the first before any is selected, then the selected one', async () => {
  const page = await loadPage();
  // Start-up may already have chosen a tab (the sign-in flow does); otherwise the first tab
  // holds the stop.
  const chosen = ORDER.find((id) => page.$(id).getAttribute('aria-selected') === 'true');
  assert.deepEqual(stops(page), [chosen || 'tab-notifications']);
  for (const id of ORDER) {
    page.window.selectTab(id);
    assert.deepEqual(stops(page), [id]);
    for (const other of ORDER) if (other !== id) assert.equal(page.$(other).getAttribute('tabindex'), '-1', other);
  }
  // Events that select a tab move the stop too.
  page.window.selectTab('tab-main');
  page.bridge.emit('open-settings', { source: 'menu' });
  assert.deepEqual(stops(page), ['tab-settings']);
  await page.settle();
  page.close();
});

test('arrow keys, Home and End move the focus and the tab stop along the strip', async (t) => {
  // [focused tab, key, tab that gets the focus]
  const cases = [
    ['tab-notifications', 'ArrowRight', 'tab-main'],
    ['tab-main', 'ArrowRight', 'tab-activity'],
    ['tab-settings', 'ArrowRight', 'tab-notifications'],
    ['tab-activity', 'ArrowLeft', 'tab-main'],
    ['tab-notifications', 'ArrowLeft', 'tab-settings'],
    ['tab-activity', 'Home', 'tab-notifications'],
    ['tab-main', 'End', 'tab-settings'],
    ['tab-settings', 'End', 'tab-settings'],
  ];
  const page = await loadPage();
  page.window.selectTab('tab-activity');
  for (const [from, key, to] of cases) {
    await t.test(`${key} on ${from}`, () => {
      page.$(from).focus();
      const event = new page.window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      page.$(from).dispatchEvent(event);
      assert.equal(page.document.activeElement.id, to);
      assert.equal(event.defaultPrevented, true, 'the page does not scroll as well');
      assert.deepEqual(stops(page), [to]);
      // Moving the focus selects nothing: Enter or Space (a click) does.
      assert.equal(page.window.ACTIVE_TAB, 'tab-activity');
      assert.equal(page.$('tab-activity').getAttribute('aria-selected'), 'true');
    });
  }
  await page.settle();
  page.close();
});

test('keys the strip does not handle, and modified arrows, leave the focus where it is', async (t) => {
  const page = await loadPage();
  page.window.selectTab('tab-main');
  for (const [key, extra] of [['ArrowDown', {}], ['ArrowUp', {}], ['a', {}], ['ArrowRight', { altKey: true }],
    ['ArrowLeft', { ctrlKey: true }], ['Home', { shiftKey: true }], ['End', { metaKey: true }]]) {
    await t.test(`${key} ${JSON.stringify(extra)}`, () => {
      page.$('tab-main').focus();
      const event = new page.window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra });
      page.$('tab-main').dispatchEvent(event);
      assert.equal(page.document.activeElement.id, 'tab-main');
      assert.equal(event.defaultPrevented, false);
      assert.deepEqual(stops(page), ['tab-main']);
    });
  }
  await page.settle();
  page.close();
});

test('leaving the strip puts the tab stop back on the selected tab', async () => {
  const page = await loadPage();
  page.window.selectTab('tab-main');
  page.$('tab-main').focus();
  page.key(page.document.activeElement, 'ArrowRight');
  page.key(page.document.activeElement, 'ArrowRight');
  assert.equal(page.document.activeElement.id, 'tab-settings');
  assert.deepEqual(stops(page), ['tab-settings']);
  page.$('syncOnce').focus();
  assert.deepEqual(stops(page), ['tab-main']);
  // Enter or Space on a focused tab is the button's click, which selects it.
  page.$('tab-activity').focus();
  page.click('tab-activity');
  assert.equal(page.window.ACTIVE_TAB, 'tab-activity');
  assert.deepEqual(stops(page), ['tab-activity']);
  await page.settle();
  page.close();
});
