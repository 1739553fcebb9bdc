// End-to-end: the Share dialog of a group folder in the real window, against the local
// service. Of two addresses one cannot be invited (already a member): the service invites
// the other, the group becomes visible to its invitees, and the dialog keeps only the
// address that failed, so pressing Send again does not invite the other one twice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService } from '../lib/devservice.mjs';

const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const OWNER = { username: 'olu@velmora.local', password: 'olu-share-pw', name: 'Olu Owner' };
const MEMBER = { username: 'kim@velmora.local', password: 'kim-share-pw', name: 'Kim Member' };
const NEWCOMER = 'new.person@velmora.local';
const GROUP = 'Field Team';
let svc;
let app;
let owner;
let gid;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  svc = await startDevService();
  const seeded = await svc.json('POST', '/_control/seed', {
    users: [OWNER, MEMBER],
    groups: [{ name: GROUP, owner: OWNER.username, members: [MEMBER.username], visibility: 'private' }],
  });
  owner = seeded.users[OWNER.username];
  gid = seeded.groups[GROUP];
  const dir = makeHome();
  const root = path.join(dir, 'home', 'Velmora');
  fs.mkdirSync(path.join(root, `${GROUP} [${gid}]`), { recursive: true });
  fs.writeFileSync(path.join(root, `${GROUP} [${gid}]`, 'plan.md'), '# Plan\n\nWho does what in the field.\n');
  const cfgDir = path.join(dir, 'home', '.velmora-desktop');
  fs.mkdirSync(cfgDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(cfgDir, 'config.json'), JSON.stringify({
    base_url: svc.apiBase, auth_token: owner.auth_token, user_id: owner.user_id,
    root_path: root, root_paths: [root], use_keychain: false, skip_intro: true,
  }, null, 2), { mode: 0o600 });
  app = await launchApp({ dir, extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const text = (id) => run('var el = document.getElementById(arguments[0]); return el ? el.textContent : null;', [id]);
const rows = () => run(`return [...document.querySelectorAll('#browser .entry')].map((r) => [r.dataset.rel, r.querySelector('.name').textContent]);`);
const waitFor = (check, ms, what) => app.waitFor(check, ms, what).catch(async (err) => {
  throw new Error(`${err.message}\nrows: ${JSON.stringify(await rows())}\n--- page log ---\n${await text('log')}\n--- app log ---\n${app.appLog()}`);
});
const sent = async (endpoint) => (await svc.request('GET', `/_control/requests?path=/api/admin/${endpoint}`)).requests;
const invitationsTo = async (email) => (await svc.request('GET', '/_control/outbox')).messages
  .filter((m) => m.kind === 'group_invitation' && m.to === email && m.group_id === gid);

test('Send invites only what failed again', async () => {
  await app.driver.executeAsync(`const done = arguments[arguments.length - 1];
    if (typeof loadSettings === 'function') { Promise.resolve(loadSettings()).then(() => done(true), (e) => done(String(e))); return; }
    invoke('load_settings', {}).then(function (cfg) { CFG = cfg; return refreshBrowser(''); }).then(() => done(true), (e) => done(String(e)));`);
  await app.closeFirstRunDialog();
  await waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await run('selectTab("tab-main");');
  if (!(await run('return document.body.classList.contains("nav-expanded");'))) {
    await app.driver.click(await app.driver.findElement('#sidebarToggle'));
  }
  const rel = `${GROUP} [${gid}]`;
  await waitFor(async () => (await rows()).some((r) => r[0] === rel), 20000, 'the group folder row');
  await app.driver.click(await app.driver.findElement(`#browser .entry[data-rel="${rel}"] .btn-link`));
  await waitFor(() => run('return document.getElementById("shareModal").classList.contains("show");'), 5000, 'the Share dialog');

  await app.type('shareEmails', `${MEMBER.username}, ${NEWCOMER}`);
  await app.driver.click(await app.driver.findElement('#sendInvites'));
  const failedText = `Failed: Invitations failed for: ${MEMBER.username}`;
  await waitFor(async () => (await text('shareStatus')) === failedText, 20000, 'the failure naming the member');
  assert.equal(await run('return document.getElementById("shareEmails").value;'), MEMBER.username,
    'only the address that failed stays in the dialog');
  assert.equal(await run('return document.getElementById("shareModal").classList.contains("show");'), true);
  await app.screenshot(path.join(SHOT_DIR, 'share-only-failed-kept.png'));

  // The newcomer was invited once, and the visibility update went out after the invitations.
  assert.equal((await invitationsTo(NEWCOMER)).length, 1);
  const updates = await sent('update_group');
  assert.equal(updates.length, 1);
  const lastInvite = Math.max(...(await sent('invite_member')).concat(await sent('invite_new_user')).map((r) => r.seq));
  assert.ok(updates[0].seq > lastInvite, 'the visibility update follows the invitations');
  const { groups } = await svc.request('GET', `/api/load_groups?user_id=${owner.user_id}&page_size=50`, { token: owner.auth_token });
  assert.equal(groups.find((g) => g.group_id === gid).visibility, 'internal');

  // Send again: only the member's address goes out; the newcomer is not invited twice.
  const before = (await sent('invite_new_user')).length;
  await app.driver.click(await app.driver.findElement('#sendInvites'));
  await waitFor(async () => (await sent('update_group')).length === 2, 20000, 'the second send to end');
  await waitFor(async () => (await text('shareStatus')) === failedText, 10000, 'the second failure');
  const again = (await sent('invite_new_user')).slice(before);
  assert.deepEqual(again.map((r) => JSON.parse(r.body).email), [MEMBER.username]);
  assert.equal((await invitationsTo(NEWCOMER)).length, 1);
});
