'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

test('STATE starts as the skeleton and only a JSON object replaces it', async (t) => {
  const page = await loadPage();
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.STATE)), { files: {}, groups: {} });
  const kept = page.window.STATE;
  for (const [name, answer] of [['null', null], ['an array', []], ['a text', 'oops'], ['a number', 3], ['undefined', undefined]]) {
    await t.test(`${name} keeps it`, () => {
      assert.equal(page.window.replaceState(answer), false);
      assert.equal(page.window.STATE, kept);
      assert.deepEqual(Object.keys(page.window.STATE.files), []);
    });
  }
  await t.test('an object replaces it whole', () => {
    const next = page.window.JSON.parse('{"files":{"/r/a.md":{"size":1}},"groups":{},"agent":{"status":"idle"}}');
    assert.equal(page.window.replaceState(next), true);
    assert.equal(page.window.STATE, next);
  });
  page.close();
});

// A recorder in place of the metrics feature's recordIssueOnce.
const ISSUE_RECORDER = 'var ISSUES = []; function recordIssueOnce(name, payload, key) { ISSUES.push({ name: name, payload: payload, key: key }); return true; }';

test('an uncaught page error records ui_error once through recordIssueOnce', async (t) => {
  const page = await loadPage({ featureScript: ISSUE_RECORDER });
  const cases = [
    ['a full error', { message: 'boom', filename: 'velmora://app/main.js', lineno: 12, colno: 7 },
      { message: 'boom', file: 'velmora://app/main.js', line: 12, col: 7 }, 'ui-error:boom:velmora://app/main.js:12:7'],
    ['an error without message', { message: '', filename: 'main.js', lineno: 1, colno: 2 },
      { message: 'unknown', file: 'main.js', line: 1, col: 2 }, 'ui-error:unknown:main.js:1:2'],
  ];
  for (const [name, init, payload, key] of cases) {
    await t.test(name, () => {
      page.window.ISSUES.length = 0;
      page.window.dispatchEvent(new page.window.ErrorEvent('error', init));
      assert.equal(page.window.ISSUES.length, 1);
      const issue = page.window.ISSUES[0];
      assert.equal(issue.name, 'ui_error');
      assert.deepEqual(JSON.parse(JSON.stringify(issue.payload)), payload);
      assert.equal(issue.key, key);
    });
  }
  page.close();
});

test('an unhandled rejection records ui_unhandled_rejection with the best message', async (t) => {
  const page = await loadPage({ featureScript: ISSUE_RECORDER });
  const cases = [
    ['a text', (w) => 'no route', 'no route'],
    ['an Error', (w) => new w.Error('bad gateway'), 'bad gateway'],
    ['an object with a text form', (w) => ({ toString() { return 'custom reason'; } }), 'custom reason'],
    ['nothing', () => undefined, 'unhandled rejection'],
    ['an empty text', () => '', 'unhandled rejection'],
  ];
  for (const [name, reason, message] of cases) {
    await t.test(name, () => {
      page.window.ISSUES.length = 0;
      const event = new page.window.Event('unhandledrejection');
      event.reason = reason(page.window);
      page.window.dispatchEvent(event);
      assert.equal(page.window.ISSUES.length, 1);
      assert.equal(page.window.ISSUES[0].name, 'ui_unhandled_rejection');
      assert.equal(page.window.ISSUES[0].payload.message, message);
      assert.equal(page.window.ISSUES[0].key, `ui-rejection:${message}`);
    });
  }
  page.close();
});

test('without the metrics feature the error hooks do nothing harmful', async () => {
  const page = await loadPage();
  page.window.dispatchEvent(new page.window.ErrorEvent('error', { message: 'boom' }));
  page.assertNoErrors();
  page.close();
});

test('a page error and a rejection are logged with their message and stack, whichever way the engine writes the stack', async (t) => {
  const page = await loadPage({ featureScript: ISSUE_RECORDER });
  const cases = [
    // V8 starts the stack with the message; WebKit's stack holds only the frames.
    ['a stack that repeats the message', 'Error: boom\n    at reviewView (main.js:3:9)', 'Error: boom\n    at reviewView (main.js:3:9)'],
    ['a stack of frames only', 'reviewView@main.js:3:9\nglobal code@main.js:1:1', 'boom\nreviewView@main.js:3:9\nglobal code@main.js:1:1'],
  ];
  for (const [name, stack, logged] of cases) {
    await t.test(name, () => {
      const error = { message: 'boom', stack };
      page.window.dispatchEvent(new page.window.ErrorEvent('error', { message: 'boom', error }));
      assert.ok(page.logText().includes(`[page-error] ${logged}`), page.logText());
      const event = new page.window.Event('unhandledrejection');
      event.reason = error;
      page.window.dispatchEvent(event);
      assert.ok(page.logText().includes(`[page-rejection] ${logged}`), page.logText());
    });
  }
  page.close();
});
