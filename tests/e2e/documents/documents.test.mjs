// End-to-end: the real window signed in with the demo account against the local service:
// a document with Markdown content opens with its feedback, hovering a card highlights its
// passage (split over two paragraphs, across a comma gap, or outlined when it is not in the
// text), the activity view lists the team's activity, and service texts carrying markup and
// script payloads show literally and run nothing; a Cyrillic document keeps its cards in
// passage order and outlines the paragraph of a passage changed since.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const EVIL = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
let svc;
let app;
let seeded;

const serviceJson = (method, target, json) => svc.json(method, target, json);

const CONTENT = [
  '# Quarterly plan',
  '',
  'The budget review covers the quick brown fox',
  '',
  'jumps over the lazy dog before the deadline.',
  '',
  'Hiring: alpha, beta and gamma teams grow in **spring**.',
  '',
  `- risk list item with ${EVIL}`,
].join('\n');

// A document in Cyrillic: its passages are found whole (letters of every script are word
// characters), so "Passage order" follows the text and a passage with one word changed
// since is outlined in its own paragraph.
const CYRILLIC = [
  '# Квартальный отчёт',
  '',
  'Отчёт за первый квартал готов и отправлен команде.',
  '',
  'Бюджет на следующий квартал утверждён советом директоров.',
  '',
  'Планы найма обсуждались долго, решение отложено.',
].join('\n');

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  seeded = await serviceJson('POST', '/_control/seed', {
    users: [{ username: 'mallory@velmora.local', password: 'mallory-pw', name: `Mallory ${EVIL}` }],
    groups: [{ name: `Team ${EVIL}`, owner: DEMO.username, members: ['mallory@velmora.local'], visibility: 'private' }],
    documents: [{
      title: `Plan ${EVIL}`, owner: DEMO.username, group: `Team ${EVIL}`, content: CONTENT, path: 'plan.md', doc_type: 'markdown',
      feedback: [
        { feedback: 'Split passage', chunk_id: 'c-split', chunk_content: 'quick brown fox jumps over the lazy dog', timestamp: '2026-03-01T10:00:00Z', references: [] },
        { feedback: 'Comma gap', chunk_id: 'c-comma', chunk_content: 'alpha beta and gamma teams', timestamp: '2026-02-01T10:00:00Z', references: [] },
        { feedback: 'Not in the text', chunk_id: 'c-none', chunk_content: 'Hiring plans for the autumn season were postponed entirely', timestamp: '2026-01-01T10:00:00Z', references: [] },
        { feedback: `Evil ${EVIL}`, chunk_id: 'c-evil', chunk_content: EVIL, timestamp: '2025-12-01T10:00:00Z',
          references: [{ title: EVIL, author: EVIL, content: EVIL, type: EVIL }] },
      ],
    }, {
      title: 'Отчёт', owner: DEMO.username, group: `Team ${EVIL}`, content: CYRILLIC, path: 'otchet.md', doc_type: 'markdown',
      feedback: [
        // Newest first would be the reverse of the passages' order in the text.
        { feedback: 'Про найм', chunk_id: 'c-ru-3', chunk_content: 'Планы найма обсуждались долго, решение отложено.', timestamp: '2026-03-01T10:00:00Z', references: [] },
        { feedback: 'Про бюджет', chunk_id: 'c-ru-2', chunk_content: 'Бюджет на будущий квартал утверждён советом директоров.', timestamp: '2026-02-01T10:00:00Z', references: [] },
        { feedback: 'Про отчёт', chunk_id: 'c-ru-1', chunk_content: 'Отчёт за первый квартал готов и отправлен команде.', timestamp: '2026-01-01T10:00:00Z', references: [] },
      ],
    }],
    activities: [{ user: 'mallory@velmora.local', group: `Team ${EVIL}`, action: `edited ${EVIL}`, object_name: EVIL, object_type: 'document', tooltip: EVIL }],
  });
  app = await launchApp({ dir: makeHome(), extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const runAsync = (script, args) => app.driver.executeAsync(script, args);

async function type(id, value) {
  const el = await app.driver.findElement(`#${id}`);
  await app.driver.request('POST', app.driver.sessionPath(`/element/${el}/clear`), {});
  await app.driver.request('POST', app.driver.sessionPath(`/element/${el}/value`), { text: value });
}
const click = (id) => app.click(id);  // once displayed, enabled and still

const settleView = () => app.settleView();

async function screenshot(name) {
  await settleView();
  const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(SHOT_DIR, `${name}.png`), png);
}

test('sign in with the demo account', async () => {
  await app.waitFor(() => run('return document.body.classList.contains("login-visible");'), 15000, 'the sign-in overlay');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await click('apiToggle');
  await type('api', svc.apiBase);
  await click('email');
  await app.waitFor(() => fs.existsSync(app.configPath) && JSON.parse(fs.readFileSync(app.configPath, 'utf8')).base_url === svc.apiBase,
    10000, 'base_url in config.json');
  await type('email', DEMO.username);
  await type('password', DEMO.password);
  await click('login');
  await app.waitFor(async () => !(await run('return document.body.classList.contains("login-visible");')), 20000, 'the overlay to go')
    .catch((err) => { throw new Error(`${err.message}\n${app.appLog()}`); });
  await app.closeFirstRunDialog();
});

// The cards' passages highlighted by hovering, as the user would.
const hover = (feedback) => run(`const card = [...document.querySelectorAll('#feedback-list .feedback-card')]
    .find((c) => c.querySelector('.fb-body').textContent === arguments[0]);
  card.dispatchEvent(new MouseEvent('mouseenter'));
  const marks = [...document.querySelectorAll('#preview mark.passage-highlight')].map((m) => m.textContent);
  const outline = document.querySelector('#preview .preview-outline');
  return { marks, outline: outline ? outline.textContent : null, focused: card.classList.contains('focused') };`, [feedback]);

test('a document opens with its feedback; passages are highlighted across blocks, a comma gap, or outlined', async () => {
  const docId = seeded.documents[`Plan ${EVIL}`];
  assert.ok(docId, JSON.stringify(seeded));
  await runAsync('const done = arguments[arguments.length - 1]; showFeedbackForDocId(arguments[0]).then(() => done(true));', [docId]);
  await app.waitFor(() => run('return document.querySelectorAll("#feedback-list .feedback-card").length === 4;'), 15000, 'four feedback cards')
    .catch(async (err) => { throw new Error(`${err.message}: ${await run('return document.getElementById("feedback-list").textContent;')}\n${app.appLog()}`); });
  assert.equal(await run('return document.querySelector("#preview .md-preview h1").textContent;'), 'Quarterly plan');
  assert.equal(await run('return document.querySelector("#docMeta .doc-name").textContent;'), `Plan ${EVIL}`);

  const split = await hover('Split passage');
  assert.deepEqual(split.marks, ['quick brown fox', 'jumps over the lazy dog']);
  assert.equal(split.focused, true);
  // The onboarding strip and checklist stand above the document for a user who has not
  // finished setting up: the shot scrolls the passage into view.
  await run('document.querySelector("#preview mark.passage-highlight").scrollIntoView({ block: "center" });');
  await screenshot('document-feedback-highlight');
  const comma = await hover('Comma gap');
  assert.deepEqual(comma.marks, ['alpha, beta and gamma teams']);
  const none = await hover('Not in the text');
  assert.deepEqual(none.marks, []);
  assert.match(none.outline, /^Hiring: alpha, beta and gamma teams grow in spring\.$/);
  await run('document.querySelector("#preview .preview-outline").scrollIntoView({ block: "center" });');
  await screenshot('document-feedback-outline');
});

test('service texts with markup and script payloads show literally and run nothing', async () => {
  await run(`document.querySelectorAll('#feedback-list details').forEach((d) => { d.open = true; });`);
  const found = await run(`return {
    pwned: window.__pwned === undefined ? null : window.__pwned,
    elements: document.querySelectorAll('#mainShell img, #mainShell script, #activity-list img, #activity-list script').length,
    header: document.getElementById('docMeta').textContent,
    preview: document.getElementById('preview').textContent,
    list: document.getElementById('feedback-list').textContent };`);
  assert.equal(found.pwned, null);
  assert.equal(found.elements, 0);
  for (const key of ['header', 'preview', 'list']) assert.ok(found[key].includes(EVIL), `${key}: ${found[key]}`);
  await run(`[...document.querySelectorAll('#feedback-list .feedback-card')].pop().scrollIntoView();`);
  await screenshot('document-injection');
});

test('a Cyrillic document: its cards in passage order, a passage with one word changed outlined in its paragraph', async () => {
  const docId = seeded.documents['Отчёт'];
  assert.ok(docId, JSON.stringify(seeded));
  await runAsync('const done = arguments[arguments.length - 1]; showFeedbackForDocId(arguments[0]).then(() => done(true));', [docId]);
  await app.waitFor(() => run('return document.querySelectorAll("#feedback-list .feedback-card").length === 3;'), 15000, 'three feedback cards');
  const order = () => run('return [...document.querySelectorAll("#feedback-list .fb-body")].map((n) => n.textContent);');
  assert.deepEqual(await order(), ['Про найм', 'Про бюджет', 'Про отчёт'], 'newest first');
  await run(`const s = document.getElementById('feedbackSort'); s.value = 'passage'; s.dispatchEvent(new Event('change'));`);
  // The passages in the order of the text; the one changed since is not in it and comes last.
  assert.deepEqual(await order(), ['Про отчёт', 'Про найм', 'Про бюджет'], 'in the order of the text');
  const same = await hover('Про найм');
  assert.deepEqual(same.marks, ['Планы найма обсуждались долго, решение отложено.']);
  const changed = await hover('Про бюджет');
  assert.deepEqual(changed.marks, []);
  assert.equal(changed.outline, 'Бюджет на следующий квартал утверждён советом директоров.');
  await run('document.querySelector("#preview .preview-outline").scrollIntoView({ block: "center" });');
  await screenshot('document-cyrillic-passage-order');
  await run(`const s = document.getElementById('feedbackSort'); s.value = 'newest'; s.dispatchEvent(new Event('change'));`);
});

test('the activity view lists the team activity, its texts as text', async () => {
  await run('selectTab("tab-activity");');
  await runAsync('const done = arguments[arguments.length - 1]; refreshActivity({ forceLog: true }).then(() => done(true));');
  await app.waitFor(() => run('return document.querySelectorAll("#activity-list .activity").length > 0;'), 15000, 'activity rows')
    .catch(async (err) => { throw new Error(`${err.message}: ${await run('return document.getElementById("activity-list").textContent;')}`); });
  const texts = await run('return [...document.querySelectorAll("#activity-list .activity")].map((r) => r.textContent);');
  assert.ok(texts.some((t) => t.includes(`Mallory ${EVIL} edited ${EVIL} ${EVIL}`) && t.includes(` — ${EVIL}`)), texts.join('\n'));
  assert.equal(await run('return document.querySelectorAll("#activity-list img, #activity-list script").length;'), 0);
  assert.equal(await run('return window.__pwned === undefined;'), true);
  await screenshot('activity');
});
