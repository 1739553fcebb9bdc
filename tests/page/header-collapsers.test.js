'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

function setScrollTop(el, value) {
  Object.defineProperty(el, 'scrollTop', { configurable: true, get: () => value, set() {} });
}

test('the header carries is-scrolled while the window or a scroll area is scrolled more than 6 px', async (t) => {
  const page = await loadPage();
  const header = page.document.querySelector('.app-header');
  assert.equal(header.classList.contains('is-scrolled'), false);

  await t.test('window', async () => {
    page.window.scrollTo(0, 6);
    page.window.dispatchEvent(new page.window.Event('scroll'));
    await page.tick(16);
    assert.equal(header.classList.contains('is-scrolled'), false);
    page.window.scrollTo(0, 7);
    page.document.dispatchEvent(new page.window.Event('scroll'));
    await page.tick(16);
    assert.equal(header.classList.contains('is-scrolled'), true);
    page.window.scrollTo(0, 0);
    page.document.dispatchEvent(new page.window.Event('scroll'));
    await page.tick(16);
    assert.equal(header.classList.contains('is-scrolled'), false);
  });

  for (const id of ['preview', 'feedbackBody', 'activityBody', 'log', 'notifications-list', 'files']) {
    await t.test(id, async () => {
      const el = page.$(id);
      setScrollTop(el, 7);
      el.dispatchEvent(new page.window.Event('scroll')); // element scrolls do not bubble
      assert.equal(header.classList.contains('is-scrolled'), false, 'waits for the next frame');
      await page.tick(16);
      assert.equal(header.classList.contains('is-scrolled'), true);
      setScrollTop(el, 0);
      el.dispatchEvent(new page.window.Event('scroll'));
      await page.tick(16);
      assert.equal(header.classList.contains('is-scrolled'), false);
    });
  }
  page.close();
});

test('many scroll events in one frame test the header once', async () => {
  const page = await loadPage();
  await page.tick(16); // the start's own check, on the first frame
  const before = page.clock.pending();
  for (let i = 0; i < 20; i++) page.document.dispatchEvent(new page.window.Event('scroll'));
  assert.equal(page.clock.pending(), before + 1);
  page.close();
});

const COLLAPSERS = [
  { button: 'toggleActivity', region: 'activityBody', open: 'Hide Activity', closed: 'Show Activity', startOpen: true,
    isOpen: (el) => !el.classList.contains('collapsed') },
  { button: 'toggleFeedback', region: 'feedbackBody', open: 'Hide', closed: 'Show', startOpen: true,
    isOpen: (el) => el.style.display !== 'none' },
  { button: 'notif-filters-toggle', region: 'notif-filters-panel', open: 'Hide Filters', closed: 'Filters', startOpen: false, shown: 'block' },
  { button: 'feedbackFiltersToggle', region: 'feedbackFilters', open: 'Hide Filters', closed: 'Filters', startOpen: false, shown: 'block' },
  { button: 'filesFiltersToggle', region: 'filesFilters', open: 'Hide Filters', closed: 'Filters', startOpen: false, shown: 'block' },
  { button: 'filesActionsToggle', region: 'filesActions', open: 'Hide Actions', closed: 'Actions', startOpen: false, shown: 'block' },
  { button: 'filesMoreToggle', region: 'filesMoreActions', open: 'Less', closed: 'More', startOpen: false, shown: 'flex' },
];

// Buttons and regions that later features draw; the test adds those the skeleton lacks.
const ADD_MISSING_COLLAPSERS = `
  ${JSON.stringify(COLLAPSERS.map((r) => [r.button, r.region]))}.forEach(function (pair) {
    if (document.getElementById(pair[0])) return;
    var button = document.createElement('button');
    button.id = pair[0];
    var region = document.createElement('div');
    region.id = pair[1];
    document.body.appendChild(button);
    document.body.appendChild(region);
  });`;

test('collapsible sections', async (t) => {
  const page = await loadPage({ featureScript: ADD_MISSING_COLLAPSERS });
  for (const row of COLLAPSERS) {
    await t.test(row.button, () => {
      const button = page.$(row.button);
      const region = page.$(row.region);
      const isOpen = row.isOpen || ((el) => el.style.display === row.shown);
      const check = (open) => {
        assert.equal(isOpen(region), open);
        assert.equal(button.textContent, open ? row.open : row.closed);
        assert.equal(button.getAttribute('aria-expanded'), open ? 'true' : 'false');
        if (!open && !row.isOpen) assert.equal(region.style.display, 'none');
      };
      check(row.startOpen);
      page.click(row.button);
      check(!row.startOpen);
      page.click(row.button);
      check(row.startOpen);
    });
  }
  page.close();
});

test('a missing button or region is skipped without errors', async () => {
  const page = await loadPage({ featureScript: "document.getElementById('activityBody').remove();" });
  assert.equal(page.$('toggleActivity').textContent, 'Hide Activity');
  page.click('toggleActivity');
  assert.equal(page.$('toggleActivity').textContent, 'Hide Activity');
  page.assertNoErrors();
  page.close();
});
