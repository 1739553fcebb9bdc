'use strict';
// Loads the assembled page (index.html with its main.js, as the build produced them) into
// jsdom, with the fake bridge installed at document start as the program does, fake timers,
// a controllable media-query answer for colour scheme and reduced motion, local storage
// seeded per test and a chosen window size.
const fs = require('node:fs');
const path = require('node:path');

let jsdom;
try {
  jsdom = require('jsdom');
} catch (err) {
  throw new Error('jsdom is not installed in tests/page: run scripts/setup (npm ci in tests/page)');
}
const { FakeBridge } = require('./fake-bridge');
const { FakeClock } = require('./fake-clock');

const PAGE_URL = 'https://app.velmora.test/index.html';

function pageDir() {
  const dir = process.env.VELMORA_PAGE_DIR;
  if (!dir) throw new Error('VELMORA_PAGE_DIR is not set: run the page tests through ctest');
  for (const f of ['index.html', 'main.js']) {
    if (!fs.existsSync(path.join(dir, f))) {
      throw new Error(`${f} is missing in ${dir}: build the page_assets target first`);
    }
  }
  return dir;
}

function readAsset(name) {
  return fs.readFileSync(path.join(pageDir(), name), 'utf8');
}

// Media queries the page asks about: prefers-reduced-motion and prefers-color-scheme.
class FakeMedia {
  constructor({ reducedMotion = false, dark = false } = {}) {
    this.state = { reducedMotion, dark };
    this.lists = [];
  }

  evaluate(query) {
    const q = String(query).replace(/\s+/g, ' ').trim().toLowerCase();
    if (q === '(prefers-reduced-motion: reduce)') return this.state.reducedMotion;
    if (q === '(prefers-reduced-motion: no-preference)') return !this.state.reducedMotion;
    if (q === '(prefers-color-scheme: dark)') return this.state.dark;
    if (q === '(prefers-color-scheme: light)') return !this.state.dark;
    return false;
  }

  install(window) {
    const media = this;
    window.matchMedia = (query) => {
      const listeners = new Set();
      const list = {
        media: query,
        get matches() { return media.evaluate(query); },
        onchange: null,
        addEventListener(type, fn) { if (type === 'change') listeners.add(fn); },
        removeEventListener(type, fn) { listeners.delete(fn); },
        addListener(fn) { listeners.add(fn); },
        removeListener(fn) { listeners.delete(fn); },
        fire() {
          const event = { matches: list.matches, media: query };
          for (const fn of [...listeners]) fn(event);
          if (typeof list.onchange === 'function') list.onchange(event);
        },
      };
      media.lists.push(list);
      return list;
    };
  }

  // Changes the desktop's preference and tells every media-query list that asked.
  set(changes) {
    Object.assign(this.state, changes);
    for (const list of this.lists) list.fire();
  }
}

// Lets pending promise reactions of the page run (the bridge answers asynchronously).
async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

// Options:
//   width, height        window size in CSS pixels (default 1280 x 800)
//   storage              local-storage entries present before the page starts
//   storageFails         every local-storage access throws
//   reducedMotion, dark  the desktop's preferences
//   bridge               false for a page without the program's script interface
//   before(window, page) runs after the stubs are installed, before the page's script
//   resources(url, el)   answers a resource request itself: a promise of its bytes (one that
//                        never settles stands for a host that never answers; give it an
//                        abort() that rejects it), or undefined for the default answer
//   featureScript        script text joined into main.js just before the start-up file, as
//                        a feature's file would be (it may register start-up steps and
//                        define hooks; the document is parsed by then)
const START_FILE_MARK = '// ---- js/start.js\n';
function withFeatureScript(mainJs, featureScript) {
  if (!featureScript) return mainJs;
  const at = mainJs.indexOf(START_FILE_MARK);
  if (at === -1) throw new Error('main.js has no start-up file to insert a feature before');
  return mainJs.slice(0, at) + '// ---- (test feature)\n' + featureScript + '\n' + mainJs.slice(at);
}

async function loadPage(options = {}) {
  const {
    width = 1280, height = 800, storage = {}, storageFails = false,
    reducedMotion = false, dark = false, bridge: withBridge = true, before, featureScript, resources,
  } = options;
  const html = readAsset('index.html');
  const mainJs = withFeatureScript(readAsset('main.js'), featureScript);
  const errors = [];
  const requested = [];
  const virtualConsole = new jsdom.VirtualConsole();
  virtualConsole.on('jsdomError', (err) => errors.push(err));
  virtualConsole.on('error', (...args) => errors.push(new Error(args.map(String).join(' '))));

  class Loader extends jsdom.ResourceLoader {
    fetch(url, opts) {
      requested.push(url);
      const own = resources ? resources(url, opts && opts.element) : undefined;
      if (own !== undefined) return own;
      if (url === new URL('main.js', PAGE_URL).href) return Promise.resolve(Buffer.from(mainJs));
      if (opts && opts.element && opts.element.localName === 'link') return Promise.resolve(Buffer.from(''));
      return null;
    }
  }

  const page = {
    bridge: withBridge ? new FakeBridge() : null,
    clock: new FakeClock(),
    media: new FakeMedia({ reducedMotion, dark }),
    errors,
    requested,
  };
  let size = { width, height };

  const dom = new jsdom.JSDOM(html, {
    url: PAGE_URL,
    runScripts: 'dangerously',
    resources: new Loader(),
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      Object.defineProperty(window, 'innerWidth', { configurable: true, get: () => size.width });
      Object.defineProperty(window, 'innerHeight', { configurable: true, get: () => size.height });
      window.scrollTo = (x, y) => {
        window.__scrollY = typeof x === 'object' ? x.top || 0 : y || 0;
      };
      Object.defineProperty(window, 'scrollY', { configurable: true, get: () => window.__scrollY || 0 });
      Object.defineProperty(window, 'pageYOffset', { configurable: true, get: () => window.__scrollY || 0 });
      for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
      if (storageFails) {
        const boom = () => { throw new window.DOMException('storage disabled', 'SecurityError'); };
        Object.defineProperty(window, 'localStorage', { configurable: true, get: boom });
      }
      page.clock.install(window);
      page.media.install(window);
      if (page.bridge) page.bridge.install(window);
      if (before) before(window, page);
    },
  });
  const { window } = dom;
  await new Promise((resolve, reject) => {
    if (window.document.readyState === 'complete') resolve();
    window.addEventListener('load', resolve);
    setTimeout(() => reject(new Error('the page did not finish loading')), 10000).unref();
  });
  await settle();

  Object.assign(page, {
    dom,
    window,
    document: window.document,
    $: (id) => window.document.getElementById(id),
    settle,
    async tick(ms) {
      page.clock.tick(ms);
      await settle();
    },
    async resize(w, h = size.height) {
      size = { width: w, height: h };
      window.dispatchEvent(new window.Event('resize'));
      await settle();
    },
    click(id) {
      const el = window.document.getElementById(id);
      if (!el) throw new Error(`no element #${id}`);
      el.dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true }));
    },
    key(target, key, extra = {}) {
      const el = typeof target === 'string' ? window.document.getElementById(target) : target;
      el.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra }));
    },
    logText() {
      return window.document.getElementById('log').textContent;
    },
    assertNoErrors() {
      if (errors.length) throw new Error(`page errors: ${errors.map((e) => e.stack || e.message).join('\n')}`);
    },
    close() {
      window.close();
    },
  });
  return page;
}

module.exports = { loadPage, readAsset, pageDir, settle, FakeMedia };
