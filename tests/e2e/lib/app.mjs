// Launching the real velmora-desktop under WebKitWebDriver for one test, with its own HOME
// and XDG directories, the recording xdg-open stub first on PATH, and its exit status
// recorded. Use:
//
//   const app = await launchApp();            // or launchApp({ dir }) to reuse a home
//   const r = await app.invoke('load_settings');   // {ok: true, value} | {ok: false, error}
//   await app.stop();
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Driver, sleep } from './webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_URL = 'velmora://app/index.html';
export const BRIDGE = '__VELMORA_DESKTOP__';

export function desktopBinary() {
  const bin = process.env.VELMORA_DESKTOP_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error('VELMORA_DESKTOP_BIN must name the built velmora-desktop');
  return bin;
}

export function makeHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-'));
  // A home may be reused by a later launch in the same test file (restarts), so it goes
  // when the test process ends; VELMORA_E2E_KEEP=1 keeps it for a look afterwards.
  if (process.env.VELMORA_E2E_KEEP !== '1') {
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  for (const d of ['home', 'data', 'config', 'cache', 'state']) fs.mkdirSync(path.join(dir, d));
  return dir;
}

// An element id ("login") or a CSS selector ("#login", ".card button").
// The key under which WebDriver passes an element reference to a script.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

function asSelector(target) {
  return /^[A-Za-z][\w-]*$/.test(target) ? `#${target}` : target;
}

// Answers "ready", or what keeps the element from being acted on. Two animation frames
// apart it compares the element's box, so that one still moving is not taken for ready.
const READY_SCRIPT = `const done = arguments[arguments.length - 1];
  const el = typeof arguments[0] === 'string' ? document.querySelector(arguments[0]) : arguments[0];
  const blocked = () => {
    if (!el || !el.isConnected) return 'not in the page';
    const box = el.getBoundingClientRect();
    if (el.getClientRects().length === 0 || box.width === 0 || box.height === 0) return 'not displayed';
    for (let n = el; n; n = n.parentElement) {
      const style = getComputedStyle(n);
      if (style.visibility === 'hidden' || style.visibility === 'collapse') return 'hidden';
      if (Number(style.opacity) === 0) return 'transparent';
      if (n.inert) return 'inert';
      if (n.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.getTiming().iterations <= 1)) {
        return 'animating';
      }
    }
    if (el.disabled || el.closest('fieldset[disabled]') || el.getAttribute('aria-disabled') === 'true') return 'disabled';
    return '';
  };
  const first = blocked();
  if (first) { done(first); } else {
    const a = el.getBoundingClientRect();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const again = blocked();
      if (again) return done(again);
      const b = el.getBoundingClientRect();
      const moved = Math.abs(a.x - b.x) + Math.abs(a.y - b.y) + Math.abs(a.width - b.width) + Math.abs(a.height - b.height);
      if (moved > 0.5) return done('moving');
      // What a click at the centre of its part in view would reach (where WebDriver clicks):
      // the element itself, not something over it.
      const left = Math.max(b.left, 0);
      const right = Math.min(b.right, innerWidth);
      const upper = Math.max(b.top, 0);
      const lower = Math.min(b.bottom, innerHeight);
      if (right <= left || lower <= upper) {
        el.scrollIntoView({ block: 'center', inline: 'center' });
        return done('out of view');
      }
      const x = (left + right) / 2;
      const y = (upper + lower) / 2;
      const top = document.elementFromPoint(x, y);
      if (top && top !== el && !el.contains(top)) {
        return done('covered by ' + top.tagName.toLowerCase() + (top.id ? '#' + top.id : '') +
          (typeof top.className === 'string' && top.className ? '.' + top.className.trim().split(/\s+/).join('.') : ''));
      }
      done('ready');
    }));
  }`;

export class App {
  constructor(driver, dir, env) {
    this.driver = driver;
    this.dir = dir;
    this.env = env;
  }

  get home() { return path.join(this.dir, 'home'); }
  get configPath() { return path.join(this.home, '.velmora-desktop', 'config.json'); }

  // Calls a command through the page's script interface.
  invoke(name, args) {
    return this.driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.${BRIDGE}.core.invoke(arguments[0], arguments[1]).then(
         (v) => done({ ok: true, value: v === undefined ? null : v }),
         (e) => done({ ok: false, error: typeof e === 'string' ? e : 'non-string rejection: ' + String(e) }));`,
      [name, args === undefined ? null : args]);
  }

  // Calls a facility (e.g. 'updater.check') the same way: path is 'updater.check'.
  facility(dotted, ...args) {
    return this.driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       const [group, fn] = arguments[0].split('.');
       window.${BRIDGE}[group][fn](...arguments[1]).then(
         (v) => done({ ok: true, value: v === undefined ? null : v }),
         (e) => done({ ok: false, error: typeof e === 'string' ? e : 'non-string rejection: ' + String(e) }));`,
      [dotted, args]);
  }

  // Binds a listener that stores every event of that name in window.__e2eEvents[name].
  listen(name) {
    return this.driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__e2eEvents = window.__e2eEvents || {};
       window.__e2eEvents[arguments[0]] = window.__e2eEvents[arguments[0]] || [];
       window.${BRIDGE}.event.listen(arguments[0], (e) => window.__e2eEvents[e.event].push(e))
         .then(() => done(true), (e) => done(String(e)));`,
      [name]);
  }

  events(name) {
    return this.driver.execute('return (window.__e2eEvents && window.__e2eEvents[arguments[0]]) || [];', [name]);
  }

  // Waits until `check` answers a truthy value (polled), or fails after `ms`.
  async waitFor(check, ms = 5000, what = 'condition') {
    const end = Date.now() + ms;
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  }

  // Waits until the element is displayed, enabled and still, as a user would before acting
  // on it: in the page, laid out with a size, no ancestor hidden, transparent or inert, not
  // disabled, no single-round animation or transition running on it or an ancestor, in
  // the same place over two frames (a dialog that is still rising is not), and at its
  // centre not covered by another element (one out of view is scrolled to). `target` is a
  // CSS selector or an element id. Fails after `ms` naming what it waited for and what it
  // saw last.
  // An element found by other means is given as { element: id, what: 'its description' }.
  async waitReady(target, ms = 15000) {
    const found = typeof target === 'object' && target !== null;
    const arg = found ? { [ELEMENT_KEY]: target.element } : asSelector(target);
    const what = found ? target.what : arg;
    const end = Date.now() + ms;
    for (;;) {
      const seen = await this.driver.executeAsync(READY_SCRIPT, [arg]);
      if (seen === 'ready') return;
      // An element found before that has left the page will not come back: the caller
      // looks it up again.
      if (found && seen === 'not in the page') throw Object.assign(new Error(`${what} left the page`), { leftPage: true });
      if (Date.now() > end) {
        throw new Error(`timed out after ${ms} ms waiting for ${what} to be displayed, enabled and still (it was ${seen})`);
      }
    }
  }

  // Clicks the element (a CSS selector or an id) once it is ready (waitReady).
  async click(target, ms) {
    await this.waitReady(target, ms);
    await this.driver.click(await this.driver.findElement(asSelector(target)));
  }

  // Replaces the text of the input with that id as the user's typing would, once it is
  // ready (waitReady).
  async type(id, value) {
    await this.waitReady(id);
    const el = await this.driver.findElement(`#${id}`);
    await this.driver.request('POST', this.driver.sessionPath(`/element/${el}/clear`), {});
    await this.driver.request('POST', this.driver.sessionPath(`/element/${el}/value`), { text: value });
  }

  // Waits until no single-round animation or transition runs, then one more frame (before a
  // screenshot). Looping animations (the onboarding stage's hero line, several rounds of a
  // few seconds) do not count.
  settleView() {
    return this.waitFor(() => this.driver.executeAsync(`const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => setTimeout(() => done(document.getAnimations().every((a) =>
        a.playState !== 'running' || a.effect.getTiming().iterations > 1)), 60));`),
    5000, 'animations to end');
  }

  // What the xdg-open stub was asked to open: one array of arguments per call.
  openerCalls() {
    const log = path.join(this.dir, 'opener.log');
    if (!fs.existsSync(log)) return [];
    return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // The program's exit status once it has ended (null while it runs).
  exitStatus() {
    const f = path.join(this.dir, 'exit');
    return fs.existsSync(f) ? Number(fs.readFileSync(f, 'utf8').trim()) : null;
  }

  // Sends the window a close request as the window manager does for its close button
  // (WM_DELETE_WINDOW), so the program's close policy decides.
  async requestClose(title = 'Velmora Desktop') {
    await promisify(execFile)('/usr/bin/python3', [path.join(here, 'x11_close.py'), title], { env: this.env });
  }

  // A signed-in user whose local state holds no files and no groups is led into setup: the
  // page opens its first-run dialog (Get Started or Velmora Setup) by itself, and after the
  // first sync it offers the first-value dialog when there are unread notifications. Tests
  // of other views wait for the first-run dialog and close whichever of the three is open
  // as the user would; the user is then one who has been through onboarding: neither the
  // setup nor the first-value dialog opens by itself again for them.
  async closeFirstRunDialog(ms = 20000) {
    await this.waitFor(() => this.driver.execute(`return ['setupModal', 'getStartedModal', 'firstValueModal'].some(function (id) {
      var m = document.getElementById(id); return !!(m && m.classList.contains('show')); });`), ms, 'the first-run dialog');
    await this.driver.execute(`
      var shown = function (id) { var m = document.getElementById(id); return !!(m && m.classList.contains('show')); };
      if (shown('getStartedModal')) document.getElementById('getStartedLater').click();
      if (shown('setupModal')) document.getElementById('closeSetup').click();
      if (shown('firstValueModal')) document.getElementById('firstValueLater').click();
      if (typeof setSetupUtilityDismissed === 'function') setSetupUtilityDismissed(true);
      if (typeof updateOnboardingState === 'function' && !ONBOARDING.first_value_seen_at) {
        updateOnboardingState({ first_value_seen_at: new Date().toISOString() });
      }`);
    await this.waitFor(() => this.driver.execute(`return !document.querySelector('#setupModal.show, #getStartedModal.show, #firstValueModal.show') &&
      !document.body.classList.contains('onboarding-focus');`), 5000, 'the first-run dialog to close');
  }

  // Saves a screenshot of the window as a PNG file, once the page's animations have ended
  // and two frames have been drawn after that (a list filled just before may otherwise not
  // be painted yet when the window is captured).
  async screenshot(file) {
    await this.settleView();
    await this.driver.executeAsync(`const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));`);
    const png = Buffer.from(await this.driver.request('GET', this.driver.sessionPath('/screenshot')), 'base64');
    if (png.subarray(1, 4).toString() !== 'PNG') throw new Error('the screenshot is not a PNG image');
    fs.writeFileSync(file, png);
  }

  // The program's standard output and error so far.
  appLog() {
    const f = path.join(this.dir, 'app.log');
    return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
  }

  async stop() { await this.driver.stop(); }
}

// Starts WebKitWebDriver and a session running velmora-desktop --automation; waits for
// the page to finish loading.
export async function launchApp({ dir = makeHome(), extraEnv = {} } = {}) {
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_STATE_HOME: path.join(dir, 'state'),
    PATH: `${path.join(here, 'bin')}:${process.env.PATH}`,
    VELMORA_DESKTOP_BIN: desktopBinary(),
    VELMORA_E2E_OPENER_LOG: path.join(dir, 'opener.log'),
    VELMORA_E2E_EXIT_FILE: path.join(dir, 'exit'),
    VELMORA_E2E_APP_LOG: path.join(dir, 'app.log'),
    ...extraEnv,
  };
  fs.rmSync(path.join(dir, 'exit'), { force: true });
  const driver = await Driver.start({ env });
  try {
    await driver.newSession(path.join(here, 'run-app.sh'), ['--automation']);
    const app = new App(driver, dir, env);
    await app.waitFor(async () => {
      const state = await driver.execute('return [location.href, document.readyState];');
      return state[0] === PAGE_URL && state[1] === 'complete';
    }, 10000, 'the page to load');
    return app;
  } catch (e) {
    await driver.stop();
    throw new Error(`${e.message}\n--- driver log ---\n${driver.log}`);
  }
}
