// The file browser in the real window, on a real folder tree, signed in to the local
// service over TLS: browse a root, make a group folder and a note in it, rename and delete
// the note, import a folder, see All Roots (where a drop is refused), close the row menu with
// a press elsewhere, delete the group folder with its group, and draw a folder of 10,000
// entries. Screenshots of the browser are kept for review.
//
// The native confirmation, prompt and folder-picker dialogs are GTK windows this harness
// cannot press, so the page's answers to them are set in the page (window.confirm,
// window.prompt, dialogOpen); everything behind them is the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
let svc;
let dir;
let app;
let root;
let source;

// A small tree: plain and nested folders, an ignored folder, eligible and ignored files,
// and names with blanks, brackets and non-ASCII letters.
function writeTree(base, tree) {
  fs.mkdirSync(base, { recursive: true });
  for (const [name, value] of Object.entries(tree)) {
    const p = path.join(base, name);
    if (typeof value === 'string') {
      fs.writeFileSync(p, value);
    } else {
      writeTree(p, value);
    }
  }
}

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  dir = makeHome();
  root = path.join(dir, 'home', 'Documents', 'Velmora');
  writeTree(root, {
    'Archive 2023': { 'minutes (final).md': '# Minutes\n', 'Q4': { 'numbers.csv': 'a,b\n1,2\n' } },
    'Drafts': { 'ideas.md': 'ideas\n' },
    'Über café': { 'menü.txt': 'Kaffee\n' },
    '.git': { 'HEAD': 'ref: refs/heads/main\n' },
    'node_modules': { 'x.js': '//\n' },
    'readme.md': '# Read me\n',
    'budget [draft].xlsx': 'not really a spreadsheet',
    'photo.png': 'not really a picture',
  });
  source = path.join(dir, 'home', 'Field notes');
  writeTree(source, { 'day 1.md': 'one\n', 'day 2.md': 'two\n', 'raw.bin': 'x', 'sub': { 'day 3.md': 'three\n' } });
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  // Drawing the folder of 10,000 entries took over a minute on a machine with every core busy;
  // the limit only ends a script that hangs.
  await app.driver.setTimeouts({ script: 180000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (body, args) => app.driver.executeAsync(`const done = arguments[arguments.length - 1];
  Promise.resolve().then(() => { ${body} }).then((v) => done({ ok: true, v: v === undefined ? null : v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`, args);
const rows = () => run(`return [...document.querySelectorAll('#browser .entry')].map((r) => [r.dataset.rel, r.querySelector('.name').textContent]);`);
const crumbs = () => run('const c = document.querySelector("#browser .breadcrumbs"); return c ? c.textContent : null;');

// Both wait until the element is displayed, enabled and still.
const click = (selector) => app.click(selector);

const type = (id, value) => app.type(id, value);

const waitFor = (what, fn, ms = 20000) => app.waitFor(fn, ms, what).catch(async (err) => {
  throw new Error(`${err.message}\nrows: ${JSON.stringify(await rows())}\n--- page log ---\n${await run('return document.getElementById("log").textContent;')}\n--- app log ---\n${app.appLog()}`);
});
const waitRow = (name) => waitFor(`a row named ${name}`, async () => (await rows()).find((r) => r[1] === name) || null);
const waitNoRow = (name) => waitFor(`no row named ${name}`, async () => !(await rows()).some((r) => r[1] === name));

const settleView = () => app.settleView();

async function screenshot(name) {
  await settleView();
  const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(SHOT_DIR, `${name}.png`), png);
}

// The rows of the folder shown, the way the user presses them: by the name.
async function pressName(name) {
  const rel = (await waitRow(name))[0];
  await run(`const row = [...document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === arguments[0]);
    row.scrollIntoView({ block: 'center' });`, [rel]);
  const el = await app.driver.findElement(`#browser .entry[data-rel="${rel.replace(/["\\]/g, '\\$&')}"] .name`);
  await app.driver.click(el);
  return rel;
}

async function openActions(more) {
  const open = await run('return document.getElementById("filesActions").style.display !== "none";');
  if (!open) await click('#filesActionsToggle');
  if (more) {
    const moreOpen = await run('return document.getElementById("filesMoreActions").style.display !== "none";');
    if (!moreOpen) await click('#filesMoreToggle');
  }
}

test('signed in with the root configured, the browser lists the root', async () => {
  const signed = await app.invoke('login_user', { apiBase: svc.apiBase, username: DEMO.username, password: DEMO.password });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  const loaded = await app.invoke('load_settings');
  assert.equal(loaded.ok, true);
  const cfg = { ...loaded.value, base_url: svc.apiBase, root_path: root, root_paths: [root] };
  const saved = await app.invoke('save_settings', { cfg });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  // The settings load draws the browser.
  const started = await runAsync('return loadSettings();');
  assert.equal(started.ok, true, JSON.stringify(started));
  await app.closeFirstRunDialog();
  await app.driver.request('POST', app.driver.sessionPath('/window/rect'), { width: 1280, height: 800 });
  await app.waitFor(async () => (await run('return window.innerWidth;')) >= 1270, 5000, 'a 1280 px window');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await run('selectTab("tab-main");');
  // The file panel as the user pins it open with its "›" button.
  if (!(await run('return document.body.classList.contains("nav-expanded");'))) await click('#sidebarToggle');
  await app.waitFor(() => run('return document.body.classList.contains("nav-expanded");'), 3000, 'the file panel to open');
  await waitRow('readme.md');
  assert.deepEqual(await rows(), [
    ['Archive 2023', 'Archive 2023'], ['Drafts', 'Drafts'], ['Über café', 'Über café'],
    ['budget [draft].xlsx', 'budget [draft].xlsx'], ['readme.md', 'readme.md'],
  ]);
  assert.equal(await crumbs(), 'Velmora');
  assert.equal(await run('return document.querySelector("#browser .files-hidden-note").firstChild.textContent;'), '1 ignored files hidden. ');
  await screenshot('files-browser-root');
});

test('the open file keeps its mark when the list is drawn again', async () => {
  const openRows = () => run(`return [...document.querySelectorAll('#browser .entry.open')].map((r) => r.dataset.rel);`);
  await pressName('readme.md');
  await waitFor('readme.md to be marked open', async () => JSON.stringify(await openRows()) === '["readme.md"]');
  // A poll or a sync draws the list again with new rows.
  await run('document.querySelector(\'#browser .entry[data-rel="readme.md"]\').dataset.drawnBefore = "1";');
  await run('refreshBrowser("");');
  await waitFor('the list to be drawn again', () => run(`const row = document.querySelector('#browser .entry[data-rel="readme.md"]');
    return !!row && row.dataset.drawnBefore !== '1';`));
  assert.deepEqual(await openRows(), ['readme.md']);
  await screenshot('files-browser-open-file');
});

test('New Folder makes a group folder on the service and on the disk', async () => {
  await openActions(false);
  await click('#newFolder');
  await type('newFolderName', 'Reports');
  await click('#createNewFolder');
  const [rel] = await waitRow('Reports');
  const m = /^Reports \[([A-Za-z0-9_-]+)\]$/.exec(rel);
  assert.ok(m, rel);
  assert.equal(fs.statSync(path.join(root, rel)).isDirectory(), true);
  assert.equal(fs.existsSync(path.join(root, 'Reports')), false, 'the folder carries its group id');
  assert.equal(await run('return document.getElementById("toast").textContent;'), 'Folder created');
  const share = await run(`return [...document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === arguments[0]).querySelector('.btn-link').textContent;`, [rel]);
  assert.equal(share, 'Share');
});

test('in the group folder: a note, renamed, then deleted', async () => {
  const rel = await pressName('Reports');
  await waitFor('the group folder to open', async () => (await crumbs()) === 'Velmora / Reports');
  await openActions(false);
  await click('#newNote');
  await type('newNoteTitle', 'Plan: Q3/Q4');
  await type('newNoteContent', 'First line\uE007Zweite Zeile');
  await click('#createNewNote');
  await waitRow('Plan_ Q3_Q4.md');
  assert.equal(fs.readFileSync(path.join(root, rel, 'Plan_ Q3_Q4.md'), 'utf8'), 'First line\nZweite Zeile');
  await screenshot('files-browser-group-folder');

  await run('window.prompt = function () { return "Plan final.md"; };');
  await pressName('Plan_ Q3_Q4.md');
  await openActions(true);
  await click('#renameSelected');
  await waitRow('Plan final.md');
  assert.equal(fs.existsSync(path.join(root, rel, 'Plan final.md')), true);
  assert.equal(fs.existsSync(path.join(root, rel, 'Plan_ Q3_Q4.md')), false);

  await run('window.confirm = function () { return Promise.resolve(true); };');
  await pressName('Plan final.md');
  await click('#deleteSelected');
  await waitNoRow('Plan final.md');
  assert.equal(fs.existsSync(path.join(root, rel, 'Plan final.md')), false);
  assert.equal(await run('return document.getElementById("toast").textContent;'), 'Deleted');
});

test('Import copies the eligible files into the new group folder', async () => {
  await run(`window.dialogOpen = function () { return Promise.resolve(arguments[0] && arguments[0].directory ? ${JSON.stringify(source)} : null); };
    window.prompt = function (text, value) { return value; };`);
  await openActions(false);
  await click('#importFolder');
  await waitFor('the import toast', async () => /^Imported \d+ files$/.test(await run('return document.getElementById("toast").textContent;')));
  assert.equal(await run('return document.getElementById("toast").textContent;'), 'Imported 3 files');
  const [rel] = await waitRow('Field notes');
  assert.match(rel, /^Field notes \[[A-Za-z0-9_-]+\]$/);
  assert.deepEqual(fs.readdirSync(path.join(root, rel)).sort(), ['day 1.md', 'day 2.md', 'sub']);
  assert.equal(fs.readFileSync(path.join(root, rel, 'sub', 'day 3.md'), 'utf8'), 'three\n');
});

test('All Roots shows the root card with its group folders', async () => {
  await click('#viewAllRoots');
  await waitFor('the root card', () => run('const m = document.querySelector("#browser .root-section-meta"); return m && m.textContent === "2 group folders";'));
  // A poll may draw the card again meanwhile (its rows are gone for a moment): wait for its
  // rows, and check the rows of the very read that found them.
  let seen = [];
  await waitFor('the root card\'s group folders', async () => (seen = await rows()).length === 2);
  assert.deepEqual(seen.map((r) => r[1]).sort(), ['Field notes', 'Reports']);
  await screenshot('files-browser-all-roots');
  // A file dropped in All Roots: no group folder is open, so nothing is written.
  await run(`const list = document.getElementById('browser');
    const data = new DataTransfer(); data.items.add(new File(['dropped'], 'dropped.md', { type: 'text/markdown' }));
    list.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));`);
  await waitFor('the drop refused', async () => (await run('return document.getElementById("toast").textContent;')) === 'Open a group folder first');
  await screenshot('files-browser-all-roots-drop');
  await click('#viewRoot');
  await waitRow('readme.md');
});

// The pointer of the window: pressed (not released) at a point, or released.
const pointer = (steps) => app.driver.request('POST', app.driver.sessionPath('/actions'),
  { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }] });

const openRowMenu = (rel) => run(`const row = [...document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === arguments[0]);
    const box = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 5 }));`, [rel]);

test('the row menu goes at a press anywhere in the window, before the button is released', async () => {
  const rel = (await waitRow('Reports'))[0];
  await openRowMenu(rel);
  assert.equal(await run('return document.getElementById("ctx").hidden;'), false);
  const at = await run('const r = document.querySelector(".app-header h1, .app-header").getBoundingClientRect(); return [Math.round(r.left + 10), Math.round(r.top + 10)];');
  await pointer([{ type: 'pointerMove', x: at[0], y: at[1], origin: 'viewport' }, { type: 'pointerDown', button: 0 }]);
  try {
    assert.equal(await run('return document.getElementById("ctx").hidden;'), true, 'hidden while the button is still down');
    assert.equal(await run('return document.getElementById("ctx").childElementCount;'), 0);
  } finally {
    await pointer([{ type: 'pointerUp', button: 0 }]);
    await app.driver.request('DELETE', app.driver.sessionPath('/actions'));
  }
});

test('a row menu opened at the window\'s bottom right corner stays inside the window', async () => {
  const rel = (await waitRow('Reports'))[0];
  const [width, height] = await run('return [document.documentElement.clientWidth, document.documentElement.clientHeight];');
  await run(`const row = [...document.querySelectorAll('#browser .entry')].find((r) => r.dataset.rel === arguments[0]);
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: arguments[1] - 4, clientY: arguments[2] - 4 }));`, [rel, width, height]);
  const boxes = await run('return [...document.querySelectorAll("#ctx button")].map((b) => { const r = b.getBoundingClientRect(); return [b.textContent, r.left, r.top, r.right, r.bottom]; });');
  assert.deepEqual(boxes.map((b) => b[0]), ['Open in Web App', 'Rename', 'Delete']);
  for (const [label, left, top, right, bottom] of boxes) {
    assert.ok(left >= 0 && top >= 0 && right <= width && bottom <= height, `${label} at ${[left, top, right, bottom]} in ${width}x${height}`);
  }
  await screenshot('files-browser-row-menu-corner');
  await run('hideContextMenu();');
});

test('deleting a group folder asks in the page, then removes it and its group', async () => {
  const rel = (await waitRow('Reports'))[0];
  await openRowMenu(rel);
  assert.deepEqual(await run('return [...document.querySelectorAll("#ctx button")].map((b) => b.textContent);'), ['Open in Web App', 'Rename', 'Delete']);
  await screenshot('files-browser-row-menu');
  await click('#ctx button:nth-child(3)');
  await waitFor('the group warning', () => run('return !!document.querySelector(".confirm-overlay");'));
  assert.equal(await run('return document.querySelector(".confirm-text").textContent;'),
    'Deleting a group will delete its documents. Delete "Reports"?');
  await screenshot('files-browser-group-delete');
  await click('.confirm-actions .btn-primary');
  await waitNoRow('Reports');
  assert.equal(fs.existsSync(path.join(root, rel)), false);
});

// Not a timed test: the figures are printed for the benchmark note; what is checked is
// what the user sees: the first screen at once, every entry reached by scrolling in order,
// only a few screens of rows in the page, the last entry at the end of the list.
test('a folder of 10,000 entries: the first screen at once, every entry reached by scrolling', async () => {
  const big = path.join(root, 'Big [gbig]');
  fs.mkdirSync(big);
  for (let i = 0; i < 10000; i++) fs.writeFileSync(path.join(big, `entry-${String(i).padStart(5, '0')}.md`), '');
  const res = await runAsync(`var longest = 0; var last = performance.now(); var beating = true;
    var beat = function () { var now = performance.now(); if (now - last > longest) longest = now - last; last = now; if (beating) setTimeout(beat, 0); };
    setTimeout(beat, 0);
    var start = performance.now();
    return refreshBrowser('Big [gbig]').then(function () {
      var drawn = performance.now() - start;
      return new Promise(function (r) { setTimeout(r, 50); }).then(function () {
        beating = false;
        var box = document.getElementById('browser');
        return { drawn: drawn, longest: longest, inPage: box.querySelectorAll('.entry').length, count: box.getAttribute('data-list-count') };
      });
    });`);
  assert.equal(res.ok, true, JSON.stringify(res));
  assert.equal(res.v.count, '10000');
  assert.ok(res.v.inPage > 0 && res.v.inPage < 300, `rows in the page: ${res.v.inPage}`);
  console.log(`[bench] 10,000-entry folder: drawn in ${res.v.drawn.toFixed(0)} ms, longest main-thread task ${res.v.longest.toFixed(0)} ms`);
  // A screen at a time through the whole folder: the rows on screen are the entries in
  // order, with nothing missing between one screen and the next.
  const walk = await runAsync(`var box = document.getElementById('browser');
    var scroller = box.parentElement;
    while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight)) scroller = scroller.parentElement;
    var frame = function () { return new Promise(function (r) { requestAnimationFrame(function () { setTimeout(r, 0); }); }); };
    var names = []; var most = 0; var gaps = []; var settled = 0;
    // The rows inside the scrolling box's view (the window may cut the box: the window's
    // own scrolling shows that part, and the rows there are drawn as well).
    var view = function () {
      var s = scroller.getBoundingClientRect();
      var top = s.top + scroller.clientTop; var bottom = top + scroller.clientHeight;
      var rows = box.querySelectorAll('.entry');
      most = Math.max(most, rows.length);
      var onScreen = [];
      rows.forEach(function (r) { var b = r.getBoundingClientRect(); if (b.bottom > top + 1 && b.top < bottom - 1) onScreen.push(r.dataset.name); });
      return onScreen;
    };
    var step = function () {
      var shown = view();
      if (!shown.length) gaps.push(scroller.scrollTop);
      shown.forEach(function (n) { if (!names.length || n > names[names.length - 1]) names.push(n); });
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
        // At the end: once more after the rows measured last have settled.
        if (settled++ < 3) return frame().then(step);
        return null;
      }
      settled = 0;
      scroller.scrollTop += scroller.clientHeight - 40;
      return frame().then(function () { return frame(); }).then(step);
    };
    scroller.scrollTop = 0;
    return frame().then(step).then(function () {
      return { count: names.length, first: names[0], last: names[names.length - 1], inOrder: names.every(function (n, i) { return n === 'entry-' + String(i).padStart(5, '0') + '.md'; }), most: most, gaps: gaps.length };
    });`);
  assert.equal(walk.ok, true, JSON.stringify(walk));
  assert.deepEqual(walk.v, { count: 10000, first: 'entry-00000.md', last: 'entry-09999.md', inOrder: true, most: walk.v.most, gaps: 0 });
  assert.ok(walk.v.most < 300, `rows in the page while scrolling: ${walk.v.most}`);
  // The middle of the folder, for the screenshot.
  await runAsync(`var box = document.getElementById('browser');
    var scroller = box.parentElement;
    while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight)) scroller = scroller.parentElement;
    scroller.scrollTop = (scroller.scrollHeight - scroller.clientHeight) / 2;
    return new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(function () { setTimeout(r, 50); }); }); });`);
  const middle = await run(`return [...document.querySelectorAll('#browser .entry')].filter((r) => { const b = r.getBoundingClientRect(); return b.top >= 0 && b.bottom <= innerHeight; }).map((r) => r.dataset.name);`);
  assert.ok(middle.length > 3, JSON.stringify(middle));
  const mid = Number(middle[0].slice(6, 11));
  assert.ok(mid > 4000 && mid < 6000, `the middle of the folder: ${middle[0]}`);
  await screenshot('files-browser-10000-middle');
});
