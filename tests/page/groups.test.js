'use strict';
// Group header: group info of a path, the header modes, collapse, invitations with Accept,
// the share dialog, and the page's group-folder name rule.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const ROOT = '/home/u/Velmora';
const STATE_MAP = { files: {}, groups: { 'g-9': `${ROOT}/Mapped`, g_up: ['/elsewhere', '/home/u'] } };

async function openPage(answers = {}, options = {}) {
  return loadWithSettings(settingsRecord(SIGNED_IN), { answers: { get_state: STATE_MAP, ...answers }, ...options });
}

test('group info of a path and the folder-name rule', async () => {
  const page = await openPage();
  const w = page.window;
  const rows = [
    ['Clients [g-7]/Acme', { gid: 'g-7', name: 'Clients', rel: 'Clients [g-7]' }],
    ['[g1]/x.md', { gid: 'g1', name: 'g1', rel: '[g1]' }],
    ['Mapped/sub/file.md', { gid: 'g-9', name: 'Mapped', rel: 'Mapped' }],
    ['Plain/file.md', { gid: 'g_up', name: 'u', rel: 'Plain/file.md' }],
    ['', null],
  ];
  for (const [path, want] of rows) assert.deepEqual(w.groupInfoForPath(path) && { ...w.groupInfoForPath(path) }, want, path);
  // The page's own rule: every run of characters other than ASCII letters and digits, "_",
  // "-", white space, "[" and "]" becomes one "_"; trimmed before and after; "Group" when
  // nothing is left.
  const names = [
    ['Q3 !!! Plan', 'Q3 _ Plan'],
    ['   ', 'Group'],
    ['', 'Group'],
    ['Café', 'Caf_'],
    ['Привет мир', '_ _'],
    ['日本語', '_'],
    ['a/b', 'a_b'],
    ['!!!', '_'],
    ['a!?/b', 'a_b'],
    ['Q1 & Q2: plans', 'Q1 _ Q2_ plans'],
    ['  Reports [draft]-v2_final  ', 'Reports [draft]-v2_final'],
    ['a\tb', 'a\tb'],
    ['\u00a0 x \u3000', 'x'],
    ['\u{1F600}\u{1F600}', '_'],
    ['  !!  ', '_'],
  ];
  for (const [name, want] of names) assert.equal(w.sanitizeGroupFolderBase(name), want, JSON.stringify(name));
  assert.equal(w.safeGroupFolderName('Team', 'g1'), 'Team [g1]');
  page.close();
});

test('header: no group, a group with its web link, collapse remembered', async () => {
  const page = await openPage({ read_file: { kind: 'text', text: 'x' } }, { storage: {} });
  const w = page.window;
  page.window.STATE = { files: {}, groups: {} };
  w.renderGroupMetaHeader();
  assert.equal(page.$('groupMeta').dataset.mode, 'files');
  assert.equal(page.$('groupMetaLink').textContent, 'Files');
  assert.equal(page.$('groupMetaShare').hidden, true);
  assert.equal(page.$('groupMeta').dataset.collapsed, 'true');
  await w.showFeedbackForFile('Clients [g 7]/x.md'.replace(' 7', '-7'));
  assert.equal(page.$('groupMeta').dataset.mode, 'group');
  assert.equal(page.$('groupMetaLink').textContent, 'Clients');
  // The folder row shows the display path: group ids hidden.
  assert.equal(page.$('groupMetaPath').textContent, 'Clients');
  assert.equal(page.$('groupMeta').dataset.collapsed, 'false');
  page.click('groupMetaLink');
  await page.settle();
  assert.equal(page.bridge.lastCall('open_url').args.url, `${w.webBase()}/group/g-7`);
  page.click('groupMetaToggle');
  assert.equal(page.$('groupMeta').dataset.collapsed, 'true');
  assert.equal(page.$('groupMetaToggle').textContent, 'Details');
  assert.equal(page.window.localStorage.getItem('groupMetaCollapsed'), '1');
  page.click('groupMetaToggle');
  assert.equal(page.$('groupMetaToggle').textContent, 'Hide details');
  assert.equal(page.$('groupMetaBody').hidden, false);
  page.close();
});

test('invitations: badge counts, tokens of every spelling, accept and its failure, poll failure keeps the list', async () => {
  const groups = [{ name: '<b>Team</b>', visibility: 'private', token: 't1' }, { group_id: 'g2', invitation_token: 't2' }, { invite_token: 't3' }, {}];
  const page = await openPage({ list_pending_group_invites: { groups } });
  const rows = [...page.$('invites-list').querySelectorAll('.entry')];
  assert.deepEqual(rows.map((r) => r.querySelector('.invite-name').textContent), ['<b>Team</b>', 'g2', 'Group', 'Group']);
  assert.deepEqual(rows.map((r) => r.querySelectorAll('button').length), [1, 1, 1, 0]);
  assert.equal(page.$('groupMetaInviteBadge').textContent, '4 invites');
  assert.equal(page.$('groupMeta').dataset.hasInvites, 'true');
  rows[1].querySelector('button').click();
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('accept_group_invite').args, { token: 't2' });
  assert.match(page.$('toast').textContent, /Joined group/);
  page.bridge.fail('accept_group_invite', 'accept failed: 410 Gone');
  page.bridge.answer('list_pending_group_invites', { groups: [groups[0]] });
  await page.window.refreshInvites();
  assert.equal(page.$('groupMetaInviteBadge').textContent, '1 invite');
  page.$('invites-list').querySelector('button').click();
  await page.settle();
  assert.match(page.$('toast').textContent, /Accept failed/);
  assert.match(page.logText(), /\[invite-accept\] accept failed: 410 Gone/);
  page.bridge.fail('list_pending_group_invites', 'Missing user_id');
  await page.tick(20000);
  assert.equal(page.$('groupMetaInviteBadge').textContent, '1 invite');
  assert.match(page.logText(), /\[invites\] Missing user_id/);
  page.bridge.answer('list_pending_group_invites', {});
  await page.window.refreshInvites();
  assert.equal(page.$('groupMetaInviteBadge').hidden, true);
  assert.equal(page.$('invites-list').textContent, 'No pending invitations.');
  page.close();
});

test('share dialog: address splitting, errors, success closes, failure names the addresses', async () => {
  const page = await openPage();
  const w = page.window;
  w.openShareModal('');
  page.click('sendInvites');
  assert.match(page.$('toast').textContent, /No group selected/);
  w.openShareModal('g1');
  assert.ok(page.$('shareModal').classList.contains('show'));
  page.$('shareEmails').value = ' , \n';
  page.click('sendInvites');
  assert.match(page.$('toast').textContent, /Enter at least one email/);
  page.$('shareEmails').value = 'a@x.org, b@x.org\n\nc@x.org ,';
  page.click('sendInvites');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('send_group_invites').args, { groupId: 'g1', group_id: 'g1', emails: ['a@x.org', 'b@x.org', 'c@x.org'] });
  assert.equal(page.$('shareStatus').textContent, 'Invites sent.');
  assert.equal(page.$('shareModal').classList.contains('show'), false);
  w.openShareModal('g1');
  page.$('shareEmails').value = 'a@x.org bad@x.org, c@x.org\nworse@x.org';
  page.bridge.fail('send_group_invites', 'Invitations failed for: bad@x.org, worse@x.org');
  page.click('sendInvites');
  await page.settle();
  assert.equal(page.$('shareStatus').textContent, 'Failed: Invitations failed for: bad@x.org, worse@x.org');
  assert.ok(page.$('shareModal').classList.contains('show'));
  assert.match(page.$('toast').textContent, /Invite failed/);
  // The invited addresses leave the field: Send again invites only the failed ones.
  assert.equal(page.$('shareEmails').value, 'bad@x.org\nworse@x.org');
  page.bridge.answer('send_group_invites', null);
  page.click('sendInvites');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('send_group_invites').args.emails, ['bad@x.org', 'worse@x.org']);
  assert.equal(page.$('shareStatus').textContent, 'Invites sent.');
  page.close();
});

test('share dialog: a failure that names no address keeps every address typed', async () => {
  const page = await openPage();
  const w = page.window;
  for (const failure of ['Missing user_id', 'Invitations failed for: someone@else.org']) {
    w.openShareModal('g1');
    page.$('shareEmails').value = 'a@x.org, b@x.org';
    page.bridge.fail('send_group_invites', failure);
    page.click('sendInvites');
    await page.settle();
    assert.equal(page.$('shareStatus').textContent, 'Failed: ' + failure);
    assert.equal(page.$('shareEmails').value, 'a@x.org, b@x.org', failure);
    assert.ok(page.$('shareModal').classList.contains('show'));
  }
  page.click('closeShare');
  assert.equal(page.$('shareModal').classList.contains('show'), false);
  page.close();
});
