'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

function attrs(page) {
  return {
    theme: page.document.documentElement.getAttribute('data-theme'),
    accent: page.document.documentElement.getAttribute('data-accent'),
    density: page.document.body.getAttribute('data-density'),
    motion: page.document.body.getAttribute('data-motion'),
  };
}

test('the defaults are applied at start', async () => {
  const page = await loadPage();
  assert.deepEqual(attrs(page), { theme: null, accent: 'blue', density: 'compact', motion: 'normal' });
  page.close();
});

const THEMES = [['light', 'light'], ['DARK', 'dark'], [' Dark ', 'dark'], ['system', null], ['', null], [null, null], ['sepia', null]];
const DENSITIES = [['comfortable', 'comfortable'], ['Comfortable', 'comfortable'], ['compact', 'compact'], ['', 'compact'], ['roomy', 'compact']];
const ACCENTS = [['teal', 'teal'], ['AMBER', 'amber'], ['blue', 'blue'], ['', 'blue'], [undefined, 'blue'], ['purple', 'purple']];

test('applyTheme, applyDensity and applyAccent', async (t) => {
  const page = await loadPage();
  for (const [mode, want] of THEMES) {
    await t.test(`theme ${JSON.stringify(mode)}`, () => {
      page.window.applyTheme('dark');
      page.window.applyTheme(mode);
      assert.equal(attrs(page).theme, want);
    });
  }
  for (const [mode, want] of DENSITIES) {
    await t.test(`density ${JSON.stringify(mode)}`, () => {
      page.window.applyDensity(mode);
      assert.equal(attrs(page).density, want);
    });
  }
  for (const [mode, want] of ACCENTS) {
    await t.test(`accent ${JSON.stringify(mode)}`, () => {
      page.window.applyAccent(mode);
      assert.equal(attrs(page).accent, want);
    });
  }
  page.close();
});

const MOTIONS = [
  // mode, desktop asks for reduced motion, data-motion
  ['system', false, 'normal'],
  ['system', true, 'reduced'],
  ['', true, 'reduced'],
  ['normal', true, 'normal'],
  ['reduced', false, 'reduced'],
  ['REDUCED', false, 'reduced'],
  ['fast', true, 'normal'],
];

test('applyMotion', async (t) => {
  for (const [mode, reducedMotion, want] of MOTIONS) {
    await t.test(`${JSON.stringify(mode)} with the desktop ${reducedMotion ? 'reducing' : 'not reducing'} motion`, async () => {
      const page = await loadPage({ reducedMotion });
      page.window.applyMotion(mode);
      assert.equal(attrs(page).motion, want);
      assert.equal(page.window.prefersReducedMotion(), reducedMotion);
      page.close();
    });
  }
});

test('motion follows the desktop\'s changes only while it is "system"', async (t) => {
  for (const [mode, before, after] of [['system', 'normal', 'reduced'], ['normal', 'normal', 'normal'], ['reduced', 'reduced', 'reduced']]) {
    await t.test(mode, async () => {
      const page = await loadPage();
      page.window.applyMotion(mode);
      assert.equal(attrs(page).motion, before);
      page.media.set({ reducedMotion: true });
      assert.equal(attrs(page).motion, after);
      page.media.set({ reducedMotion: false });
      assert.equal(attrs(page).motion, before);
      page.close();
    });
  }
});

test('without media queries motion counts as not reduced', async () => {
  const page = await loadPage({ before(window) { delete window.matchMedia; window.matchMedia = undefined; } });
  assert.equal(page.window.prefersReducedMotion(), false);
  assert.equal(attrs(page).motion, 'normal');
  page.assertNoErrors();
  page.close();
});

const FONT_HOST = 'https://fonts.googleapis.com/';

// A font host that accepts the request and never answers.
function hangingFontHost(url) {
  if (!url.startsWith(FONT_HOST)) return undefined;
  let reject;
  const pending = new Promise((_, r) => { reject = r; });
  pending.catch(() => {});
  pending.abort = () => reject(new Error('aborted'));
  return pending;
}

test('the web fonts are requested by the script in a task after the load event', async () => {
  const seen = {};
  const page = await loadPage({
    before(window) {
      window.addEventListener('load', () => { seen.atLoad = !!window.document.getElementById('webFonts'); });
    },
  });
  assert.equal(seen.atLoad, false, 'no font stylesheet while the load event runs');
  assert.equal(page.$('webFonts'), null, 'nor in the same task');
  assert.equal(page.requested.some((u) => u.startsWith(FONT_HOST)), false);
  await page.tick(0);
  const link = page.$('webFonts');
  assert.ok(link, 'a font stylesheet link is added');
  const url = new URL(link.href);
  assert.equal(url.origin, 'https://fonts.googleapis.com');
  const families = url.searchParams.getAll('family');
  assert.deepEqual(families, ['Work Sans:wght@300;400;500;600;700', 'Sora:wght@500;600;700']);
  assert.equal(url.searchParams.get('display'), 'swap');
  const css = page.document.querySelector('style').textContent;
  assert.doesNotMatch(css, /@import/);
  await page.tick(0);
  assert.equal(page.document.querySelectorAll('#webFonts').length, 1, 'requested once');
  page.close();
});

test('the font stylesheet applies once it arrives and blocks no rendering before', async () => {
  const page = await loadPage();
  await page.tick(0);
  const link = page.$('webFonts');
  assert.ok(link);
  for (let i = 0; i < 20 && link.media !== 'all'; i++) await page.settle();
  assert.equal(link.media, 'all', 'all media once the stylesheet has loaded');
  page.close();
});

test('a font host that never answers delays nothing', async () => {
  const page = await loadPage({ resources: (url) => hangingFontHost(url) });
  assert.equal(page.document.readyState, 'complete', 'the page loaded');
  await page.tick(0);
  const link = page.$('webFonts');
  assert.ok(link, 'the fonts were asked for');
  assert.ok(page.requested.some((u) => u.startsWith(FONT_HOST)));
  assert.equal(link.media, 'print', 'the unanswered stylesheet matches no media');
  // The page goes on: the splash leaves on time.
  await page.tick(2700);
  assert.equal(page.$('introSplash'), null);
  page.assertNoErrors();
  page.close();
});
