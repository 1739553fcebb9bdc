// Steps the end-to-end tests share: control calls to the local service, typing and
// clicking by element id, a screenshot once the view has settled, and signing in with the
// demo account through the sign-in form.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { DEMO } from './devservice.mjs';

// Both wait until the element is displayed, enabled and still (App.waitReady).
export function typeInto(app, id, value) {
  return app.type(id, value);
}

export function clickId(app, id) {
  return app.click(id);
}

// Waits until no finite animation runs, then one more frame (App.settleView).
export function settleView(app) {
  return app.settleView();
}

export async function screenshot(app, dir, name) {
  await settleView(app);
  const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(dir, `${name}.png`), png);
}

// Signs in through the form with the demo account against the local service's API base.
export async function signInDemo(app, svc) {
  const run = (script) => app.driver.execute(script);
  await app.waitFor(() => run('return document.body.classList.contains("login-visible");'), 15000, 'the sign-in overlay');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await clickId(app, 'apiToggle');
  await typeInto(app, 'api', svc.apiBase);
  await clickId(app, 'email');
  await app.waitFor(() => fs.existsSync(app.configPath) && JSON.parse(fs.readFileSync(app.configPath, 'utf8')).base_url === svc.apiBase,
    10000, 'base_url in config.json');
  await typeInto(app, 'email', DEMO.username);
  await typeInto(app, 'password', DEMO.password);
  await clickId(app, 'login');
  await app.waitFor(async () => !(await run('return document.body.classList.contains("login-visible");')), 20000, 'the overlay to go')
    .catch((err) => { throw new Error(`${err.message}\n${app.appLog()}`); });
}

// Makes `rootPath` the only root, with the local service's API base, through the commands
// the page uses (the token and user id left to the secret store), then has the page load
// those settings again.
export async function useRoot(app, svc, rootPath) {
  const loaded = await app.invoke('load_settings');
  assert.equal(loaded.ok, true, JSON.stringify(loaded));
  const cfg = { ...loaded.value, base_url: svc.apiBase, root_path: rootPath, root_paths: [rootPath] };
  for (const key of ['auth_token', 'user_id', 'polling_sec']) delete cfg[key];
  const saved = await app.invoke('save_settings', { cfg });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const started = await app.driver.executeAsync(`const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => loadSettings()).then(() => done({ ok: true }), (e) => done({ ok: false, e: String(e && e.message || e) }));`);
  assert.equal(started.ok, true, JSON.stringify(started));
}
