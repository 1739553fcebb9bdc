'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

test('every animation holds still while the window is hidden, and runs again when it shows', async () => {
  const page = await loadPage();
  const { document, window } = page;
  let hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  const paused = () => document.body.classList.contains('page-hidden');
  assert.equal(paused(), false);
  for (const want of [true, false, true, false]) {
    hidden = want;
    document.dispatchEvent(new window.Event('visibilitychange'));
    assert.equal(paused(), want);
  }
  page.assertNoErrors();
  page.close();
});

test('a hero line scrolled out of view holds still; back in view it runs', async () => {
  const observed = [];
  let notify = null;
  const page = await loadPage({
    before(window) {
      window.IntersectionObserver = class {
        constructor(callback) { notify = callback; }
        observe(el) { observed.push(el); }
        unobserve() {}
        disconnect() {}
      };
    },
  });
  const lines = [...page.document.querySelectorAll('.hero-line')];
  assert.ok(lines.length >= 1);
  assert.deepEqual(observed, lines, 'every hero line is watched');
  for (const visible of [false, true]) {
    notify(lines.map((target) => ({ target, isIntersecting: visible })));
    for (const line of lines) assert.equal(line.classList.contains('offscreen'), !visible);
  }
  page.close();
});

test('a full-window onboarding dialog hides the splash under it; closed, the splash shows again', async (t) => {
  const page = await loadPage();
  const { document, window } = page;
  const splash = document.getElementById('introSplash');
  assert.ok(splash, 'the splash is still up');
  const visibility = () => window.getComputedStyle(splash).visibility;
  // Every dialog that fills the window; a small dialog leaves the splash as it is.
  const cases = [
    ['setupModal', 'hidden'], ['getStartedModal', 'hidden'], ['firstSyncPreviewModal', 'hidden'],
    ['firstValueModal', 'hidden'], ['closeBehaviorModal', 'visible'],
  ];
  for (const [id, want] of cases) {
    await t.test(id, () => {
      assert.equal(visibility(), 'visible');
      document.getElementById(id).classList.add('show');
      window.updateOnboardingFocusState();
      assert.equal(visibility(), want, 'while it shows');
      document.getElementById(id).classList.remove('show');
      window.updateOnboardingFocusState();
      assert.equal(visibility(), 'visible', 'once it closed');
    });
  }
  page.close();
});
