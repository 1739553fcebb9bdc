'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

function panelState(page) {
  const toggle = page.$('sidebarToggle');
  return {
    pinned: page.document.body.classList.contains('nav-expanded'),
    text: toggle.textContent,
    title: toggle.title,
    label: toggle.getAttribute('aria-label'),
    expanded: toggle.getAttribute('aria-expanded'),
    stored: page.window.localStorage.getItem('navPinned'),
  };
}

const PINNED = { pinned: true, text: '‹', title: 'Collapse files', label: 'Collapse file panel', expanded: 'true' };
const UNPINNED = { pinned: false, text: '›', title: 'Expand files', label: 'Expand file panel', expanded: 'false' };

const START_CASES = [
  { name: '1000 px, nothing stored', width: 1000, storage: {}, want: UNPINNED, stored: '0' },
  { name: '1000 px, stored pinned', width: 1000, storage: { navPinned: '1' }, want: UNPINNED, stored: '0' },
  { name: '1100 px is still compact', width: 1100, storage: {}, want: UNPINNED, stored: '0' },
  { name: '1200 px, nothing stored', width: 1200, storage: {}, want: PINNED, stored: null },
  { name: '1200 px, stored unpinned', width: 1200, storage: { navPinned: '0' }, want: UNPINNED, stored: '0' },
  { name: '1200 px, stored pinned', width: 1200, storage: { navPinned: '1' }, want: PINNED, stored: '1' },
];

test('side panel at start', async (t) => {
  for (const c of START_CASES) {
    await t.test(c.name, async () => {
      const page = await loadPage({ width: c.width, storage: c.storage });
      assert.deepEqual(panelState(page), { ...c.want, stored: c.stored });
      page.close();
    });
  }
});

test('at 1000 px a click pins the panel and the next resize unpins it again', async () => {
  const page = await loadPage({ width: 1000 });
  page.click('sidebarToggle');
  assert.deepEqual(panelState(page), { ...PINNED, stored: '1' });
  await page.resize(1010);
  assert.deepEqual(panelState(page), { ...UNPINNED, stored: '0' });
  page.close();
});

test('at 1200 px a click flips the stored state and a resize keeps it', async () => {
  const page = await loadPage({ width: 1200 });
  page.click('sidebarToggle');
  assert.deepEqual(panelState(page), { ...UNPINNED, stored: '0' });
  await page.resize(1300);
  assert.deepEqual(panelState(page), { ...UNPINNED, stored: '0' });
  page.click('sidebarToggle');
  assert.deepEqual(panelState(page), { ...PINNED, stored: '1' });
  page.close();
});

test('growing past the compact width shows the stored state again', async () => {
  const page = await loadPage({ width: 1200, storage: { navPinned: '1' } });
  await page.resize(1000);
  assert.equal(panelState(page).pinned, false);
  await page.resize(1280);
  // The compact rule stored "0" while narrow, so the panel stays unpinned.
  assert.deepEqual(panelState(page), { ...UNPINNED, stored: '0' });
  page.close();
});

test('local storage failures count as pinned and are otherwise ignored', async () => {
  const page = await loadPage({ width: 1200, storageFails: true });
  assert.equal(page.document.body.classList.contains('nav-expanded'), true);
  page.click('sidebarToggle');
  assert.equal(page.document.body.classList.contains('nav-expanded'), false);
  page.click('sidebarToggle');
  assert.equal(page.document.body.classList.contains('nav-expanded'), true);
  await page.resize(1000);
  assert.equal(page.document.body.classList.contains('nav-expanded'), false);
  page.assertNoErrors();
  page.close();
});
