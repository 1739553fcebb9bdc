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

// The page's fonts: the stylesheet's first rule imports the font stylesheet that the
// program serves under its own address, and the faces that stylesheet names are the ones
// the program carries (the native side checks that each is served).
const fs = require('node:fs');
const path = require('node:path');

function fontSheetText() {
  return fs.readFileSync(path.join(process.env.VELMORA_PAGE_DIR, 'fonts', 'fonts.css'), 'utf8');
}

// Answers the font stylesheet's request from the build's copy, as the program would.
function servedFonts(url) {
  if (url.endsWith('/fonts/fonts.css')) return Promise.resolve(Buffer.from(fontSheetText()));
  return undefined;
}

test('the stylesheet imports the program\'s own font stylesheet first and no other host is asked', async () => {
  const page = await loadPage({ resources: servedFonts });
  await page.tick(0);
  await page.tick(3000);
  const origin = new URL(page.window.location.href).origin;
  const css = page.document.querySelector('style').textContent.replace(/\/\*[\s\S]*?\*\//g, '').trim();
  const imports = [...css.matchAll(/@import\s+url\("([^"]+)"\)\s*;/g)];
  assert.equal(imports.length, 1, 'one import');
  assert.equal(imports[0].index, 0, 'the import is the stylesheet\'s first rule');
  assert.equal(new URL(imports[0][1], page.window.location.href).href, `${origin}/fonts/fonts.css`);
  assert.ok(page.requested.includes(`${origin}/fonts/fonts.css`), 'the font stylesheet was asked for');
  assert.deepEqual(page.requested.filter((u) => new URL(u).origin !== origin), [], 'nothing from another host');
  // Nothing adds a font stylesheet of its own any more.
  assert.equal(page.document.querySelectorAll('link[rel="stylesheet"]').length, 0);
  page.assertNoErrors();
  page.close();
});

test('a font stylesheet that cannot be read leaves the page starting as before', async () => {
  const page = await loadPage({
    resources: (url) => (url.endsWith('/fonts/fonts.css') ? Promise.reject(new Error('unreadable')) : undefined),
  });
  assert.equal(page.document.readyState, 'complete', 'the page loaded');
  await page.tick(2700);
  assert.equal(page.$('introSplash'), null, 'the splash left on time');
  assert.deepEqual(page.errors.map((e) => String(e.message)).filter((m) => !/fonts\.css/.test(m)), [],
    'no error but the failed stylesheet');
  page.close();
});

// Every @font-face rule of the font stylesheet as {family, weight, style, display, src, range}.
function fontFaces(css) {
  const faces = [];
  for (const m of css.matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const decl = {};
    for (const part of m[1].split(';')) {
      const at = part.indexOf(':');
      if (at > 0) decl[part.slice(0, at).trim()] = part.slice(at + 1).trim();
    }
    faces.push({
      family: decl['font-family'], weight: decl['font-weight'], style: decl['font-style'],
      display: decl['font-display'], src: decl.src, range: decl['unicode-range'],
    });
  }
  return faces;
}

test('the font stylesheet has Work Sans 300 to 700 and Sora 500 to 700, latin and latin-ext, swapped in', () => {
  const css = fontSheetText();
  const faces = fontFaces(css);
  const want = [];
  for (const w of ['300', '400', '500', '600', '700']) want.push(`'Work Sans' ${w}`);
  for (const w of ['500', '600', '700']) want.push(`'Sora' ${w}`);
  const seen = new Map();
  for (const f of faces) {
    const key = `${f.family} ${f.weight}`;
    assert.ok(want.includes(key), `no face beyond the page's: ${key}`);
    assert.equal(f.style, 'normal', key);
    assert.equal(f.display, 'swap', key);
    assert.ok(f.range && /^U\+/.test(f.range), `${key} has a unicode range`);
    // One WOFF2 file beside the stylesheet, by its bare name: served by the program.
    const src = /^url\(([^)]+)\) format\('woff2'\)$/.exec(f.src);
    assert.ok(src, `${key}: ${f.src}`);
    assert.match(src[1], /^[a-z0-9-]+\.woff2$/, `${key} is a name beside the stylesheet`);
    const subset = /-(latin-ext|latin)-\d+-normal\.woff2$/.exec(src[1]);
    assert.ok(subset, `${key}: ${src[1]} is a latin or latin-ext face`);
    if (!seen.has(key)) seen.set(key, []);
    seen.get(key).push(subset[1]);
  }
  for (const key of want) assert.deepEqual((seen.get(key) || []).sort(), ['latin', 'latin-ext'], key);
  assert.doesNotMatch(css, /https?:|\/\//, 'no address of any host');
});

test('the font tokens keep their fallbacks behind the served families', async () => {
  const page = await loadPage({ resources: servedFonts });
  const css = page.document.querySelector('style').textContent;
  assert.match(css, /--font-ui:\s*"Work Sans",\s*"Sora",\s*"Segoe UI",\s*"Helvetica Neue",\s*Arial,\s*sans-serif;/);
  assert.match(css, /--font-accent:\s*"Sora",\s*"Work Sans",\s*"Segoe UI",\s*"Helvetica Neue",\s*Arial,\s*sans-serif;/);
  page.close();
});
