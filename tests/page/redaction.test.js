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
  // Forms beyond the four long-standing rules.
  ['a JSON authToken pair', '{"authToken":"s3.cr-3t","user":1}', '{"authToken":"[REDACTED]","user":1}'],
  ['a JSON Authorization header', '{"Authorization": "Bearer abc.def"}', '{"Authorization": "[REDACTED]"}'],
  ['a single-quoted auth_token pair', "{'auth_token': 'abc def', 'n': 2}", "{'auth_token': '[REDACTED]', 'n': 2}"],
  ['a single-quoted value holding a double quote', "{'token': 'a\"b\\'c'} end", "{'token': '[REDACTED]'} end"],
  ['mixed quotes are not one pair', '{"auth_token\': 1}', '{"auth_token\': 1}'],
  ['a JSON token value never runs over a line end', '{"authToken": "ab.c\n"x": "y"}', '{"authToken": "[REDACTED]\n"x": "y"}'],
  ['a quoted key with a value that is no text', '{"auth_token": null, "csrf_token": 5}', '{"auth_token": null, "csrf_token": 5}'],
  ['token: and a token run', '[agent] token: abc.DEF-1 ok', '[agent] token: [REDACTED] ok'],
  ['TOKEN:x without blanks', 'TOKEN:x y', 'TOKEN:[REDACTED] y'],
  ['a key ending in token with a colon', 'refresh_token:  zz9 next', 'refresh_token:  [REDACTED] next'],
  ['token: with a quoted value', "opts { token: 'a b', n: 1 }", "opts { token: '[REDACTED]', n: 1 }"],
  ['authToken: with a double-quoted value', 'authToken: "x y"', 'authToken: "[REDACTED]"'],
  ['token: with an unclosed quote', "token: 'abc", "token: '[REDACTED]"],
  ['token: with a bearer credential', 'token: Bearer abc', 'token: Bearer [REDACTED]'],
  ['auth_token%3D in an encoded URL', 'next=%2Fcb%3Fauth_token%3Dab.c-d%26x%3D1', 'next=%2Fcb%3Fauth_token%3D[REDACTED]%26x%3D1'],
  ['an encoded token with encoded base64 characters', 'u=AUTH_TOKEN%3dab%2Bc%2Fd%3D%3D%20more', 'u=AUTH_TOKEN%3d[REDACTED]%20more'],
  ['token words that carry no value', 'tokens: 5, token count: 2, token %3D', 'tokens: 5, token count: 2, token %3D'],
];

test('redactLogForShare', async (t) => {
  const page = await loadPage();
  for (const [name, input, expected] of CASES) {
    await t.test(name, () => {
      const once = page.window.redactLogForShare(input);
      assert.equal(once, expected);
      // A copy that is shared twice (a summary of a copied log) stays as it was.
      assert.equal(page.window.redactLogForShare(once), once);
    });
  }
  page.assertNoErrors();
  page.close();
});

test('Copy puts the redacted log on the clipboard while the panel keeps the original', async () => {
  const page = await loadPage();
  page.window.log('[auth] Authorization: Bearer abc.def');
  page.window.log('[sync] token=xyz done');
  page.window.log('[agent] {"authToken":"k1.k2"} token: k3');
  page.click('copyLog');
  await page.settle();
  const { clipboard } = page.bridge;
  assert.match(clipboard.text, /Authorization: \[REDACTED\]/);
  assert.match(clipboard.text, /token=\[REDACTED\] done/);
  assert.match(clipboard.text, /\{"authToken":"\[REDACTED\]"\} token: \[REDACTED\]/);
  assert.doesNotMatch(clipboard.text, /abc\.def|xyz|k1|k3/);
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

// ---- The signed-in user's own token ---------------------------------------------------------

const { settingsRecord, loadWithSettings } = require('./support/account');

// A token with the characters that change under percent-encoding and JSON escaping.
const TOKEN = 'vT8+q/Lm=Zr3~xW9.pK-2_dQ';
const TOKEN_LINES = [
  ['as it is', `[metrics] Login failed: session ${TOKEN} open`],
  ['percent-encoded', `[sync] GET /x?s=${encodeURIComponent(TOKEN)}&n=1`],
  ['percent-encoded in lower case', '[sync] next=vT8%2bq%2fLm%3dZr3~xW9.pK-2_dQ'],
  ['percent-encoded twice', `[sync] next=${encodeURIComponent(encodeURIComponent(TOKEN))}`],
  ['JSON-escaped', `[agent] {"detail":${JSON.stringify(TOKEN)}}`],
  ['JSON-escaped with escaped slashes', '[agent] {"s":"vT8+q\\/Lm=Zr3~xW9.pK-2_dQ"}'],
];

const withToken = (token = TOKEN, options = {}) =>
  loadWithSettings(settingsRecord({ auth_token: token, user_id: 'usr_1', diagnostics_opt_in: true }), options);

test('the share redaction replaces the signed-in token in every form a line carries it', async (t) => {
  const page = await withToken();
  for (const [name, line] of TOKEN_LINES) {
    await t.test(name, () => {
      const out = page.window.redactLogForShare(line);
      assert.match(out, /\[REDACTED\]/);
      assert.ok(!out.includes('vT8') && !out.includes('dQ'), out);
      assert.equal(page.window.redactLogForShare(out), out);
    });
  }
  page.close();
});

test('the copied diagnostics summary holds no form of the token, also after sign-out', async () => {
  const page = await withToken(TOKEN, { answers: { get_diagnostics_report: { app_version: '0.2.21' } } });
  for (const [, line] of TOKEN_LINES) page.window.log(line);
  page.click('logout');
  await page.settle(10);
  assert.equal(page.window.CFG.auth_token, null);
  page.window.log(`[auth] late answer for ${TOKEN}`);
  page.$('copyDiagnostics').click();
  await page.settle(10);
  const excerpt = JSON.parse(page.bridge.clipboard.text).recent_log_excerpt;
  assert.match(excerpt, /late answer for \[REDACTED\]/);
  for (const [name, line] of TOKEN_LINES) {
    const kept = line.slice(0, line.indexOf('vT8') === -1 ? 8 : Math.min(line.indexOf('vT8'), 8));
    assert.ok(excerpt.includes(kept), name);
  }
  assert.ok(!excerpt.includes('vT8'), excerpt);
  assert.ok(!excerpt.includes('Lm'), excerpt);
  page.close();
});

test('a token shorter than eight characters redacts nothing of ordinary text', async () => {
  const page = await withToken('abc1234');
  const line = '[sync] abc1234 files, abc1234 folders';
  assert.equal(page.window.redactLogForShare(line), line);
  page.close();
});
