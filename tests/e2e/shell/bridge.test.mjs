// The real program under WebKitWebDriver: the page, the script interface, the dispatcher's
// texts, events queued until a listener binds, and the refusal of other content.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchApp, PAGE_URL, BRIDGE } from '../lib/app.mjs';
import { sleep } from '../lib/webdriver.mjs';

let app;
before(async () => { app = await launchApp(); });
after(async () => { if (app) await app.stop(); });

test('the page is served from the app scheme with its assets and policy', async () => {
  assert.equal(await app.driver.url(), PAGE_URL);
  assert.equal(await app.driver.title(), 'Velmora Desktop');
  const served = await app.driver.executeAsync(`
    const done = arguments[arguments.length - 1];
    const get = (p) => fetch(p).then(async (r) => [p, r.headers.get('content-type'), (await r.text()).slice(0, 15)]);
    Promise.all(['main.js', 'icon.png', 'no/such/page', ''].map(get)).then(done, (e) => done(String(e)));`);
  assert.deepEqual(served.map((s) => [s[0], s[1]]), [
    ['main.js', 'text/javascript'],
    ['icon.png', 'image/png'],
    ['no/such/page', 'text/html'],
    ['', 'text/html'],
  ]);
  assert.match(served[2][2], /^<!doctype html>/i);
  // The content-security policy forbids evaluating strings as script.
  const evalResult = await app.driver.execute(`try { return eval('1 + 1'); } catch (e) { return e.name; }`);
  assert.equal(evalResult, 'EvalError');
});

test('the script interface has the agreed shape and replaces alert and confirm', async () => {
  const shape = await app.driver.execute(`
    const d = window.${BRIDGE};
    return [typeof d.core.invoke, typeof d.event.listen, typeof d.dialog.open, typeof d.dialog.message,
            typeof d.dialog.confirm, typeof d.autostart.enable, typeof d.autostart.disable,
            typeof d.autostart.isEnabled, typeof d.updater.check,
            window.alert.toString().includes('dialog'), window.confirm.toString().includes('dialog')];`);
  assert.deepEqual(shape, ['function', 'function', 'function', 'function', 'function', 'function', 'function',
    'function', 'function', true, true]);
});

test('a settings command answers its value through the bridge', async () => {
  const r = await app.invoke('load_settings');
  assert.equal(r.ok, true, r.error);
  assert.equal(r.value.close_behavior, 'ask');
  assert.equal(typeof r.value.base_url, 'string');
  const filters = await app.invoke('get_file_filters', { unrelated: 1, another_key: 'x' });
  assert.equal(filters.ok, true, filters.error);
  assert.ok(Array.isArray(filters.value.allowed_extensions));
});

test('unknown names and bad arguments are rejected with the dispatcher texts', async () => {
  const cases = [
    ['nope_command', {}, 'Command nope_command not found'],
    ['Load_settings', {}, 'Command Load_settings not found'],
    ['load_settings ', {}, 'Command load_settings  not found'],
    ['open_url', {}, 'command open_url missing required key url'],
    ['open_url', { url: null }, 'command open_url missing required key url'],
    ['open_url', { url: 5 }, 'invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string'],
    ['resolve_close_behavior_decision', { action: 'hide', remember: 'yes' },
      'invalid args `remember` for command `resolve_close_behavior_decision`: invalid type: string "yes", expected a boolean'],
    ['login_user', { api_base: 'https://a.example', username: 'u', password: 'p' },
      'command login_user missing required key apiBase'],
  ];
  for (const [name, args, error] of cases) {
    assert.deepEqual(await app.invoke(name, args), { ok: false, error }, `${name} ${JSON.stringify(args)}`);
  }
});

test('open_url hands only checked web links to the opener, as the page gave them', async () => {
  const before = app.openerCalls().length;
  assert.deepEqual(await app.invoke('open_url', { url: 'https://example.org/a b?q=1' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('open_url', { url: 'mailto:help@velmora.example' }), { ok: true, value: null });
  const refused = [
    ['javascript:alert(1)', 'Only http, https and mailto links can be opened'],
    ['--help', 'Refusing to open a URL that starts with "-"'],
    ['/etc/passwd', 'Only http, https and mailto links can be opened'],
    ['mailto:a@b.example?attach=/etc/passwd',
      'Refusing to open a mailto link with the field "attach": only subject, body, cc and to are allowed'],
    ['mailto:a@b.example?subject=x%0D%0ABcc:%20c@d.example', 'Refusing to open a mailto link with an encoded line break'],
  ];
  for (const [url, error] of refused) assert.deepEqual(await app.invoke('open_url', { url }), { ok: false, error });
  const calls = await app.waitFor(() => (app.openerCalls().length >= before + 2 ? app.openerCalls() : null),
    5000, 'the opener calls');
  // The two openers run side by side: compare without their order.
  assert.deepEqual(calls.slice(before).map((c) => JSON.stringify(c)).sort(),
    [['https://example.org/a b?q=1'], ['mailto:help@velmora.example']].map((c) => JSON.stringify(c)).sort());
});

test('the update check is refused while the self-update facility is not registered', async () => {
  assert.deepEqual(await app.facility('updater.check'),
    { ok: false, error: 'updater.check is not available: the updater facility is not registered' });
});

test('shell events reach a listener of the page once each, with their payload', async () => {
  // (Events sent before any listener exists are held and delivered once a listener binds:
  // the page binds its own listeners for the shell's events at start, so that case is
  // covered against a real window with a page of its own in the desktop layer's tests.)
  assert.equal(await app.listen('open-notifications'), true);
  assert.deepEqual(await app.invoke('open_notifications_view'), { ok: true, value: null });
  const events = await app.waitFor(async () => {
    const e = await app.events('open-notifications');
    return e.length ? e : null;
  }, 5000, 'open-notifications');
  assert.equal(events[0].event, 'open-notifications');
  assert.deepEqual(events[0].payload, { source: 'command' });
  await app.invoke('open_notifications_view');
  await app.waitFor(async () => (await app.events('open-notifications')).length === 2, 5000, 'the second event');
  await sleep(300);
  assert.equal((await app.events('open-notifications')).length, 2);
});

test('navigation away from the app scheme stays out of the window', async () => {
  const before = app.openerCalls().length;
  await app.driver.execute(`location.href = 'https://example.org/elsewhere';`);
  await sleep(500);
  assert.equal(await app.driver.url(), PAGE_URL);
  // A link the user clicks goes to the desktop's browser instead.
  await app.driver.execute(`
    const a = document.createElement('a');
    a.id = 'e2e-link'; a.href = 'https://example.org/clicked'; a.textContent = 'link';
    a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;font-size:40px;background:#fff';
    document.body.appendChild(a);`);
  await app.driver.click(await app.driver.findElement('#e2e-link'));
  const calls = await app.waitFor(() => (app.openerCalls().length > before ? app.openerCalls() : null),
    5000, 'the opener call');
  assert.deepEqual(calls.slice(before), [['https://example.org/clicked']]);
  assert.equal(await app.driver.url(), PAGE_URL);
});

test('messages without the page token cannot reach the commands', async () => {
  const r = await app.driver.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.desktopBridge
      .postMessage(JSON.stringify({ kind: 'invoke', name: 'load_settings', args: {}, token: 'guess' }))
      .then((v) => done('resolved: ' + String(v)), (e) => done(e.message));`);
  assert.equal(r, JSON.stringify({ error: 'The desktop bridge is not available to this page', ok: false }));
});
