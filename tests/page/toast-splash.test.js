'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

function toastState(page) {
  const el = page.$('toast');
  return { text: el.textContent, variant: el.getAttribute('data-variant'), shown: el.classList.contains('show') };
}

test('a toast shows for 2200 ms', async () => {
  const page = await loadPage();
  page.window.toast('Saved', 'ok');
  assert.deepEqual(toastState(page), { text: 'Saved', variant: 'ok', shown: true });
  await page.tick(2199);
  assert.equal(toastState(page).shown, true);
  await page.tick(1);
  assert.equal(toastState(page).shown, false);
  page.close();
});

test('a second toast 1 s later replaces the text at once and stays 2200 ms from its own call', async () => {
  const page = await loadPage();
  page.window.toast('First', 'error');
  await page.tick(1000);
  page.window.toast('Second');
  assert.deepEqual(toastState(page), { text: 'Second', variant: 'idle', shown: true });
  await page.tick(1200); // the first toast's time is over
  assert.equal(toastState(page).shown, true);
  await page.tick(999);
  assert.equal(toastState(page).shown, true);
  await page.tick(1);
  assert.equal(toastState(page).shown, false);
  page.close();
});

test('toast variants: unknown ones show as idle; the text is inserted as text', async (t) => {
  const page = await loadPage();
  for (const [variant, want] of [[undefined, 'idle'], ['idle', 'idle'], ['ok', 'ok'], ['error', 'error'], ['<b>', 'idle']]) {
    await t.test(String(variant), () => {
      page.window.toast('<img src=x onerror=alert(1)>', variant);
      assert.equal(page.$('toast').getAttribute('data-variant'), want);
      assert.equal(page.$('toast').textContent, '<img src=x onerror=alert(1)>');
      assert.equal(page.$('toast').children.length, 0);
    });
  }
  page.close();
});

// A stand-in for the settings feature: loads the settings through the bridge into CFG, as
// that feature does. Where the real one exists it replaces this definition.
function settingsLoaderStandIn(window) {
  window.loadSettings = async function loadSettings() {
    const cfg = await window.invoke('load_settings', {});
    window.CFG = cfg;
    return cfg;
  };
}

// A page whose start-up settings load waits until the test resolves `answer`.
async function pageWithHeldSettings() {
  let answer;
  const page = await loadPage({
    before(window, p) {
      settingsLoaderStandIn(window);
      answer = p.bridge.hold('load_settings');
    },
  });
  return { page, answer };
}

const SPLASH_CASES = [
  { name: 'skip_intro true: hidden as soon as the settings arrive, removed 600 ms later', skip: true, hideAt: 0, removeAfter: 600 },
  { name: 'skip_intro false: hidden after 2000 ms, removed 700 ms later', skip: false, hideAt: 2000, removeAfter: 700 },
];

test('intro splash', async (t) => {
  for (const c of SPLASH_CASES) {
    await t.test(c.name, async () => {
      const { page, answer } = await pageWithHeldSettings();
      const splash = page.$('introSplash');
      assert.ok(splash, 'the splash is shown from page start');
      assert.equal(splash.classList.contains('hide'), false);
      await page.tick(300);
      answer.resolve({ skip_intro: c.skip });
      await page.settle();
      if (c.hideAt) {
        assert.equal(splash.classList.contains('hide'), false);
        await page.tick(c.hideAt - 300 - 1);
        assert.equal(splash.classList.contains('hide'), false);
        await page.tick(1);
      }
      assert.equal(splash.classList.contains('hide'), true);
      await page.tick(c.removeAfter - 1);
      assert.ok(page.$('introSplash'), 'still in the page while it fades');
      await page.tick(1);
      assert.equal(page.$('introSplash'), null);
      page.close();
    });
  }

  await t.test('skip_intro arriving after the splash is gone changes nothing', async () => {
    const { page, answer } = await pageWithHeldSettings();
    await page.tick(2700);
    assert.equal(page.$('introSplash'), null);
    answer.resolve({ skip_intro: true });
    await page.settle();
    page.assertNoErrors();
    page.close();
  });

  for (const [name, opts] of [
    ['the desktop asks for reduced motion', { reducedMotion: true }],
  ]) {
    await t.test(`never displayed when ${name}`, async () => {
      const page = await loadPage(opts);
      assert.equal(page.document.body.getAttribute('data-motion'), 'reduced');
      assert.equal(page.$('introSplash'), null);
      page.close();
    });
  }

  await t.test('removed when the loaded settings turn motion to reduced', async () => {
    const page = await loadPage();
    assert.ok(page.$('introSplash'));
    page.window.applyMotion('reduced');
    assert.equal(page.$('introSplash'), null);
    page.close();
  });
});

// Every rule of the page's stylesheet that styles the splash or something in it.
function splashRules(page) {
  const rules = [];
  const walk = (list) => {
    for (const rule of list) {
      if (rule.cssRules) walk(rule.cssRules);
      else if (rule.selectorText && /\.intro-/.test(rule.selectorText)) rules.push(rule);
    }
  };
  walk(page.document.styleSheets[0].cssRules);
  return rules;
}

// The @keyframes rule of that name in the page's stylesheet.
function keyframesRule(page, name) {
  let found = null;
  const walk = (list) => {
    for (const rule of list) {
      if (rule.name === name && rule.cssRules) found = rule;
      else if (rule.cssRules) walk(rule.cssRules);
    }
  };
  walk(page.document.styleSheets[0].cssRules);
  return found;
}

test('the splash line\'s gradient slides across and back every 2.4 s for as long as the splash shows', async () => {
  const page = await loadPage();
  const splash = page.$('introSplash');
  const style = (el) => page.window.getComputedStyle(el);
  const lines = [...splash.querySelectorAll('.intro-line')];
  assert.equal(lines.length, 2, 'the line and its reflection');
  const shine = keyframesRule(page, 'intro-shine');
  assert.ok(shine, 'the shine keyframes');
  const frames = [...shine.cssRules].map((f) => [f.keyText, f.style.getPropertyValue('background-position')]);
  assert.deepEqual(frames, [['0%', '0% 50%'], ['50%', '100% 50%'], ['100%', '0% 50%']], 'across and back in one round');
  const running = () => {
    for (const el of lines) {
      assert.equal(style(el).getPropertyValue('animation-name'), 'intro-shine');
      assert.equal(style(el).getPropertyValue('animation-duration'), '2.4s');
      const rounds = Number(style(el).getPropertyValue('animation-iteration-count'));
      // Rounds enough for the 2.7 s the splash shows (2 s, then its 0.7 s fade), and never
      // endless.
      assert.ok(Number.isFinite(rounds) && rounds * 2.4 >= 2.7, `rounds ${rounds}`);
    }
  };
  running();
  for (const rule of splashRules(page)) {
    assert.doesNotMatch(rule.style.cssText, /infinite/, `${rule.selectorText} repeats an animation endlessly`);
  }
  await page.tick(2000);
  assert.ok(splash.classList.contains('hide'), 'fading out');
  running();
  await page.tick(699);
  assert.ok(page.$('introSplash'), 'still there while it fades');
  await page.tick(1);
  assert.equal(page.$('introSplash'), null, 'gone after 2.7 s');
  page.close();
});

test('under the sign-in overlay the splash is not drawn at all; its timing goes on', async () => {
  const page = await loadPage();
  const { document, window } = page;
  const splash = page.$('introSplash');
  const style = (el) => window.getComputedStyle(el);
  const login = page.$('loginScreen');
  // The overlay stands above the splash and is opaque, so nothing of the splash shows under it.
  assert.ok(Number(style(login).getPropertyValue('z-index')) > Number(style(splash).getPropertyValue('z-index')));
  for (const overlay of [true, false, true]) {
    document.body.classList.toggle('login-visible', overlay);
    assert.equal(style(splash).getPropertyValue('display') === 'none', overlay);
  }
  await page.tick(2000);
  assert.ok(splash.classList.contains('hide'), 'hidden on time under the overlay too');
  await page.tick(700);
  assert.equal(page.$('introSplash'), null);
  page.close();
});

// Whether the stylesheet leaves `el` out (display: none) for a desktop that does or does not
// ask for reduced motion: the rules outside any media block and those of the two
// reduced-motion blocks.
function leftOut(page, el, desktopReduced) {
  const media = { '(prefers-reduced-motion: reduce)': desktopReduced, '(prefers-reduced-motion: no-preference)': !desktopReduced };
  let out = false;
  const walk = (list, applies) => {
    for (const rule of list) {
      if (rule.cssRules && rule.media) walk(rule.cssRules, applies && media[rule.media.mediaText] === true);
      else if (applies && rule.selectorText && rule.style.getPropertyValue('display') === 'none' && el.matches(rule.selectorText)) out = true;
    }
  };
  walk(page.document.styleSheets[0].cssRules, true);
  return out;
}

test('the shell under the splash is held out of the first frame', async (t) => {
  await t.test('held wherever the splash is shown, whatever the motion settings', async () => {
    const page = await loadPage();
    const { body } = page.document;
    const shell = [page.document.querySelector('.app-header'), page.$('appMain')];
    const splash = page.$('introSplash');
    // Without the sign-in overlay (which hides the splash and covers the shell itself).
    body.classList.remove('login-visible');
    body.classList.add('shell-held');
    for (const desktopReduced of [false, true]) {
      for (const motion of [null, 'normal', 'reduced']) {
        if (motion === null) body.removeAttribute('data-motion'); else body.setAttribute('data-motion', motion);
        const splashShown = !leftOut(page, splash, desktopReduced);
        for (const el of shell) {
          assert.equal(leftOut(page, el, desktopReduced), splashShown,
            `desktop reduced ${desktopReduced}, data-motion ${motion}: ${el.className} held ${!splashShown}`);
        }
      }
    }
    body.classList.remove('shell-held');
    for (const desktopReduced of [false, true]) for (const el of shell) assert.equal(leftOut(page, el, desktopReduced), false);
    page.close();
  });

  await t.test('back in the turn after the first frame, while the splash still shows', async () => {
    const page = await loadPage();
    const { body } = page.document;
    assert.ok(body.classList.contains('shell-held'), 'held from the document on');
    await page.tick(15);
    assert.ok(body.classList.contains('shell-held'), 'no frame yet');
    await page.tick(1);
    await page.tick(0);
    assert.equal(body.classList.contains('shell-held'), false);
    assert.equal(page.$('introSplash').classList.contains('hide'), false, 'the splash is still up');
    page.close();
  });

  await t.test('back at once when the splash starts to go before that frame (skip_intro)', async () => {
    const { page, answer } = await pageWithHeldSettings();
    assert.ok(page.document.body.classList.contains('shell-held'));
    answer.resolve({ skip_intro: true });
    await page.settle();
    assert.ok(page.$('introSplash').classList.contains('hide'));
    assert.equal(page.document.body.classList.contains('shell-held'), false);
    page.close();
  });

  await t.test('never held when the splash is not shown (reduced motion)', async () => {
    const page = await loadPage({ reducedMotion: true });
    assert.equal(page.$('introSplash'), null);
    assert.equal(page.document.body.classList.contains('shell-held'), false);
    page.close();
  });
});
