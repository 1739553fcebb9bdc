'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

const CASES = [
  ['Auth-Token with a colon', 'req Auth-Token: abc.DEF_12-3 sent', 'req Auth-Token: [REDACTED] sent'],
  ['lower-case label with "="', 'auth-token=abc123 next', 'auth-token: [REDACTED] next'],
  ['Authorization with a bearer token', 'Authorization: Bearer eyJhb.cd-ef_9', 'Authorization: [REDACTED]'],
  ['authToken without blanks', 'authToken:xyz', 'authToken: [REDACTED]'],
  ['auth_token with blanks around "="', 'auth_token \t=  T0k3n!', 'auth_token: [REDACTED]!'],
  ['a bare bearer token', 'header was bearer   zz.top more', 'header was bearer   [REDACTED] more'],
  ['a BEARER token in capitals', 'BEARER q1', 'BEARER [REDACTED]'],
  ['a JSON auth_token pair', '{"auth_token": "s3cr3t value", "user_id": 7}', '{"auth_token": "[REDACTED]", "user_id": 7}'],
  ['a JSON pair with escaped quotes', '{"AUTH_TOKEN":"a\\"b"}', '{"AUTH_TOKEN":"[REDACTED]"}'],
  ['token= in a query', 'GET /x?token=abc.def&y=1', 'GET /x?token=[REDACTED]&y=1'],
  ['TOKEN= in capitals', 'TOKEN=abc rest', 'TOKEN=[REDACTED] rest'],
  ['reset_token= ending in token=', 'reset_token=zzz', 'reset_token=[REDACTED]'],
  ['several matches on several lines', 'a bearer x\nb token=y\nc Auth-Token: z\n', 'a bearer [REDACTED]\nb token=[REDACTED]\nc Auth-Token: [REDACTED]\n'],
  ['text without secrets', '[sync] uploaded 3 files (token count 4)', '[sync] uploaded 3 files (token count 4)'],
  ['"bearer" inside another word', 'unbearer x', 'unbearer x'],
];

test('redactLogForShare', async (t) => {
  const page = await loadPage();
  for (const [name, input, expected] of CASES) {
    await t.test(name, () => {
      assert.equal(page.window.redactLogForShare(input), expected);
    });
  }
  page.assertNoErrors();
  page.close();
});

test('Copy puts the redacted log on the clipboard while the panel keeps the original', async () => {
  const page = await loadPage();
  page.window.log('[auth] Authorization: Bearer abc.def');
  page.window.log('[sync] token=xyz done');
  page.click('copyLog');
  await page.settle();
  const { clipboard } = page.bridge;
  assert.match(clipboard.text, /Authorization: \[REDACTED\]/);
  assert.match(clipboard.text, /token=\[REDACTED\] done/);
  assert.doesNotMatch(clipboard.text, /abc\.def|xyz/);
  assert.match(page.logText(), /Bearer abc\.def/);
  assert.equal(page.$('toast').textContent, 'Logs copied (redacted)');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'ok');
  page.close();
});

test('Copy reports a failed clipboard write', async () => {
  const page = await loadPage();
  page.bridge.clipboard.failWith = new Error('not allowed');
  page.click('copyLog');
  await page.settle();
  assert.equal(page.$('toast').textContent, 'Copy failed');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
  page.close();
});

test('Copy reports a missing clipboard', async () => {
  const page = await loadPage({
    before(window) {
      Object.defineProperty(window.navigator, 'clipboard', { configurable: true, value: undefined });
    },
  });
  page.click('copyLog');
  await page.settle();
  assert.equal(page.$('toast').textContent, 'Copy failed');
  page.close();
});
