// The page in the real window: it loads, the splash goes, tabs switch, the stylesheet's
// themes, accents and breakpoints take effect in WebKit, and screenshots at 1280x800 and
// 1000x700, light and dark, are kept for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp } from '../lib/app.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
let app;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  app = await launchApp();
  // Signed out, the sign-in overlay covers the page; these tests look at the page behind it.
  await app.waitFor(() => app.driver.execute('return document.body.classList.contains("login-visible");'), 10000, 'the sign-in overlay');
  await app.driver.execute(`setLoginScreenVisible(false);
    ['mainShell', 'notifications', 'activity-pane'].forEach((id) => document.getElementById(id).classList.remove('disabled'));`);
});
after(async () => { if (app) await app.stop(); });

const driver = () => app.driver;
const run = (script, args) => driver().execute(script, args);

async function setWindowSize(width, height) {
  await driver().request('POST', driver().sessionPath('/window/rect'), { width, height });
  // The window manager-less X server applies the size at once; wait for the page to see it.
  return app.waitFor(async () => {
    const [w, h] = await run('return [window.innerWidth, window.innerHeight];');
    return Math.abs(w - width) <= 2 && Math.abs(h - height) <= 40 ? [w, h] : null;
  }, 5000, `a ${width}x${height} window`);
}

async function screenshot(name) {
  const png = Buffer.from(await driver().request('GET', driver().sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  const file = path.join(SHOT_DIR, `${name}.png`);
  fs.writeFileSync(file, png);
  return file;
}

async function clickTab(id) {
  await app.click(id);
  return app.waitFor(() => run('return document.getElementById(arguments[0]).getAttribute("aria-selected") === "true";', [id]),
    3000, `${id} selected`);
}

// Waits until no transition or animation runs any more (theme changes fade), then one more
// frame, so a screenshot shows the settled page.
const settle = () => app.waitFor(() => run(`return new Promise((resolve) => requestAnimationFrame(() => setTimeout(() =>
  resolve(document.getAnimations().every((a) => a.playState !== 'running')), 50)));`), 5000, 'animations to end');

test('the page loads and the splash goes', async () => {
  assert.equal(await driver().title(), 'Velmora Desktop');
  assert.equal(await run('return document.getElementById("introSplash") !== null || document.body.getAttribute("data-motion") === "reduced";'), true);
  // For review only: the splash as it shows at start (when the start was quick enough).
  if (await run('return document.getElementById("introSplash") !== null;')) await screenshot('start-splash');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 6000, 'the splash to go');
  assert.deepEqual(await run('return [document.documentElement.getAttribute("data-accent"), document.body.getAttribute("data-density")];'),
    ['blue', 'compact']);
  const errors = await run('return typeof replaceState === "function" && typeof selectTab === "function";');
  assert.equal(errors, true);
});

test('the text is drawn in the program\'s own Work Sans and Sora, asked of no other host', async () => {
  const got = await driver().executeAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      await Promise.all(['300 14px "Work Sans"', '400 14px "Work Sans"', '500 14px "Work Sans"', '600 14px "Work Sans"',
        '700 14px "Work Sans"', '500 16px "Sora"', '600 16px "Sora"', '700 16px "Sora"'].map((f) => document.fonts.load(f, 'Velmora')));
      await document.fonts.ready;
      const faces = [...document.fonts].filter((f) => f.status === 'loaded')
        .map((f) => f.family.replace(/["']/g, '') + ' ' + f.weight);
      const here = location.protocol + '//' + location.host + '/';
      const imported = document.styleSheets[0].cssRules[0];
      done({
        faces: [...new Set(faces)].sort(),
        all: document.fonts.size,
        failed: [...document.fonts].filter((f) => f.status === 'error').length,
        body: getComputedStyle(document.body).fontFamily,
        heading: getComputedStyle(document.querySelector('h1, h2, h3')).fontFamily,
        sheet: imported instanceof CSSImportRule ? imported.styleSheet.href : null,
        sheetFaces: imported instanceof CSSImportRule
          ? [...imported.styleSheet.cssRules].filter((r) => r instanceof CSSFontFaceRule).length : 0,
        here,
      });
    })().catch((e) => done({ error: String(e) }));`);
  assert.equal(got.error, undefined);
  assert.deepEqual(got.faces, ['Sora 500', 'Sora 600', 'Sora 700',
    'Work Sans 300', 'Work Sans 400', 'Work Sans 500', 'Work Sans 600', 'Work Sans 700']);
  assert.equal(got.failed, 0, 'no face failed to load');
  assert.match(got.body, /^"?Work Sans"?,/);
  assert.match(got.heading, /^"?Sora"?,/);
  // The faces are the imported stylesheet's, which the program itself served (the policy
  // refuses any other host, and the log test below finds no refusal).
  assert.equal(got.sheet, `${got.here}fonts/fonts.css`);
  assert.equal(got.sheetFaces, 16);
  assert.equal(got.all, 16, 'no face but the served ones');
});

test('tabs switch by clicking', async () => {
  for (const [tab, pane] of [['tab-main', 'document'], ['tab-activity', 'activity-pane'], ['tab-settings', 'settings'], ['tab-notifications', 'notifications']]) {
    await clickTab(tab);
    const visible = await run(`const el = document.getElementById(arguments[0]);
      return el.classList.contains('active') && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0;`, [pane]);
    assert.equal(visible, true, `${pane} shows for ${tab}`);
  }
});

// Folder tabs: the header's bottom line runs under the other tabs, and the selected tab,
// as high as the others at the top, reaches down over the line.
test('the selected tab opens into the page over the header\'s line', async () => {
  for (const tab of ['tab-settings', 'tab-main']) {
    await clickTab(tab);
    const geometry = await run(`const header = document.querySelector('.app-header').getBoundingClientRect();
      const line = parseFloat(getComputedStyle(document.querySelector('.app-header')).borderBottomWidth);
      const tabs = [...document.querySelectorAll('.tabs-header [role=tab]')].map((el) => {
        const r = el.getBoundingClientRect();
        return { id: el.id, top: r.top, bottom: r.bottom };
      });
      return { bottom: header.bottom, line, tabs };`);
    assert.equal(geometry.line, 1);
    const tops = new Set(geometry.tabs.map((t) => t.top));
    assert.equal(tops.size, 1, `every tab starts at the same height: ${JSON.stringify(geometry.tabs)}`);
    for (const t of geometry.tabs) {
      assert.equal(t.bottom, t.id === tab ? geometry.bottom : geometry.bottom - 1, `${t.id} with ${tab} selected`);
    }
  }
});

// Key presses as the user makes them, to whatever has the focus.
const KEYS = { ArrowLeft: '\uE012', ArrowRight: '\uE014', Home: '\uE011', End: '\uE010', Enter: '\uE007', Tab: '\uE004', Shift: '\uE008' };
async function press(...names) {
  const down = names.map((n) => ({ type: 'keyDown', value: KEYS[n] }));
  const up = names.slice().reverse().map((n) => ({ type: 'keyUp', value: KEYS[n] }));
  await driver().request('POST', driver().sessionPath('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await driver().request('DELETE', driver().sessionPath('/actions'));
}
const focused = () => run('return document.activeElement && document.activeElement.id;');
const tabStops = () => run('return [...document.querySelectorAll(".tabs-header [role=tab]")].filter((el) => el.tabIndex === 0).map((el) => el.id);');

test('the keyboard moves along the tab strip, and Tab comes back to the selected tab', async () => {
  await clickTab('tab-main');
  assert.equal(await focused(), 'tab-main');
  for (const [key, want] of [['ArrowRight', 'tab-activity'], ['End', 'tab-settings'], ['ArrowRight', 'tab-notifications'],
    ['ArrowLeft', 'tab-settings'], ['Home', 'tab-notifications']]) {
    await press(key);
    assert.equal(await focused(), want, `${key} gives ${want}`);
    assert.deepEqual(await tabStops(), [want]);
  }
  assert.equal(await run('return ACTIVE_TAB;'), 'tab-main', 'moving the focus selects nothing');
  await press('ArrowRight');
  await press('ArrowRight');
  await press('Enter');
  await app.waitFor(() => run('return ACTIVE_TAB === "tab-activity";'), 3000, 'Enter to select Activity');
  await press('ArrowLeft');
  assert.equal(await focused(), 'tab-main');
  // Tab leaves the strip; Shift+Tab comes back to the selected tab, not the one last focused.
  await press('Tab');
  assert.notEqual(await run('return document.activeElement.getAttribute("role");'), 'tab');
  assert.deepEqual(await tabStops(), ['tab-activity']);
  await press('Shift', 'Tab');
  assert.equal(await focused(), 'tab-activity');
  await clickTab('tab-notifications');
});

test('themes and accents take effect in the real stylesheet', async () => {
  const probe = (theme, accent) => run(`applyTheme(arguments[0]); applyAccent(arguments[1]);
    const root = getComputedStyle(document.documentElement);
    return [root.getPropertyValue('--primary').trim(), getComputedStyle(document.body).backgroundColor];`, [theme, accent]);
  assert.deepEqual(await probe('dark', 'amber'), ['#f59e0b', 'rgb(8, 19, 15)']);
  assert.deepEqual(await probe('light', 'teal'), ['#0ea5a4', 'rgb(248, 247, 244)']);
  assert.deepEqual((await probe('dark', 'old-accent'))[0], '#29d494');
  await probe('system', 'blue');
});

test('reduced motion makes transitions instant', async () => {
  const duration = () => run('return parseFloat(getComputedStyle(document.getElementById("syncOnce")).transitionDuration);');
  assert.ok(await duration() >= 0.1);
  await run('applyMotion("reduced");');
  assert.ok(await duration() < 0.001);
  await run('applyMotion("normal");');
});

test('the layout follows the window width', async () => {
  await clickTab('tab-main');
  await setWindowSize(1280, 800);
  const layout = () => run(`const cols = (id) => getComputedStyle(document.getElementById(id)).gridTemplateColumns.split(' ').length;
    return { shell: cols('mainShell'), content: cols('mainContentGrid'),
             pinned: document.body.classList.contains('nav-expanded'),
             files: getComputedStyle(document.getElementById('files')).display };`);
  // Keys in one order so layouts compare as text.
  const ordered = (l) => ({ shell: l.shell, content: l.content, pinned: l.pinned, files: l.files });
  // The window opened at 1100 pixels or less, where the panel is forced unpinned; a click
  // pins it, and the next narrow resize unpins it again.
  if (!(await layout()).pinned) await driver().click(await driver().findElement('#sidebarToggle'));
  assert.deepEqual(await layout(), { shell: 2, content: 2, pinned: true, files: 'block' });
  assert.equal(await run('return document.getElementById("sidebar").getBoundingClientRect().width;'), 360);
  await setWindowSize(1000, 700);
  // The page hears of the new size with the next resize event, at its next rendering step.
  const expectLayout = async (want) => {
    const got = await app.waitFor(async () => {
      const now = await layout();
      return JSON.stringify(ordered(now)) === JSON.stringify(ordered(want)) ? now : null;
    }, 2000, 'the layout').catch(() => layout());
    assert.deepEqual(got, want);
  };
  await expectLayout({ shell: 1, content: 2, pinned: false, files: 'none' });
  await setWindowSize(900, 700);
  await expectLayout({ shell: 1, content: 1, pinned: false, files: 'none' });
});

const SHOTS = [
  { size: [1280, 800], theme: 'light', tab: 'tab-main' },
  { size: [1280, 800], theme: 'dark', tab: 'tab-main' },
  { size: [1280, 800], theme: 'light', tab: 'tab-main', pin: true, name: 'pinned' },
  { size: [1000, 700], theme: 'light', tab: 'tab-main' },
  { size: [1000, 700], theme: 'dark', tab: 'tab-main' },
  { size: [1280, 800], theme: 'light', tab: 'tab-activity', toast: ['Logs copied (redacted)', 'ok'] },
  { size: [1000, 700], theme: 'dark', tab: 'tab-main', toast: ['Close action failed', 'error'], name: 'toast' },
  { size: [1280, 800], theme: 'dark', tab: 'tab-settings', logs: true },
  { size: [1280, 800], theme: 'light', tab: 'tab-notifications', dialog: true },
  { size: [1000, 700], theme: 'dark', tab: 'tab-notifications', dialog: true },
];

test('screenshots at 1280x800 and 1000x700, light and dark', async () => {
  for (const shot of SHOTS) {
    await setWindowSize(...shot.size);
    await run('applyTheme(arguments[0]); hideCloseBehaviorModal(); document.getElementById("logsCard").hidden = !arguments[1];',
      [shot.theme, !!shot.logs]);
    if (shot.logs) await run('log("[bind] sync-log listener bound"); log("[auth] Authorization: Bearer abc.def"); log("[sync] uploaded 3 files");');
    await clickTab(shot.tab);
    if (shot.pin && !(await run('return document.body.classList.contains("nav-expanded");'))) {
      await driver().click(await driver().findElement('#sidebarToggle'));
    }
    if (shot.dialog) await run('showCloseBehaviorModal();');
    if (shot.toast) await run('toast(arguments[0], arguments[1]);', shot.toast);
    await settle();
    const extra = shot.dialog ? '-close-dialog' : shot.name ? `-${shot.name}` : '';
    const name = `${shot.size.join('x')}-${shot.theme}-${shot.tab.replace('tab-', '')}${extra}`;
    const file = await screenshot(name);
    assert.ok(fs.statSync(file).size > 5000, `${name} has content`);
  }
  await run('hideCloseBehaviorModal(); applyTheme("system");');
});

test('the page raised no script or policy errors', async () => {
  // Under automation the web view writes console messages to the program's output.
  assert.doesNotMatch(app.appLog(), /CONSOLE (JS |SECURITY )?ERROR|Refused to/);
});

// Last: it hides the window.
test('closing the window asks through the page\'s dialog; Cancel keeps it, Hide remembers', async () => {
  await setWindowSize(1280, 800);
  const dialogShown = () => run('return document.getElementById("closeBehaviorModal").classList.contains("show");');
  const visibility = () => run('return document.visibilityState;');
  await app.requestClose();
  await app.waitFor(dialogShown, 5000, 'the close dialog');
  assert.equal(await run('return document.activeElement && document.activeElement.id;'), 'closeBehaviorHide');
  await driver().click(await driver().findElement('#closeBehaviorCancel'));
  assert.equal(await dialogShown(), false);
  assert.equal(await visibility(), 'visible');

  await app.requestClose();
  await app.waitFor(dialogShown, 5000, 'the close dialog again');
  assert.equal(await run('return document.getElementById("closeBehaviorRemember").checked;'), false);
  await driver().click(await driver().findElement('#closeBehaviorRemember'));
  await driver().click(await driver().findElement('#closeBehaviorHide'));
  await app.waitFor(async () => (await visibility()) === 'hidden', 5000, 'the window to hide');
  assert.equal(await dialogShown(), false);
  const cfg = JSON.parse(fs.readFileSync(app.configPath, 'utf8'));
  assert.equal(cfg.close_behavior, 'hide_to_tray');
  assert.equal(cfg.close_behavior_prompted, true);
  assert.deepEqual(await run('return [CFG.close_behavior, CFG.close_behavior_prompted];'), ['hide_to_tray', true]);
});
