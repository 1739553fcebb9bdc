'use strict';
// Activity view rows and refresh, and the shared notification helpers (clamp, time formats,
// the notification index).
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

async function openPage(answers = {}) {
  return loadWithSettings(settingsRecord(SIGNED_IN), { answers });
}

test('activity rows: links by type, plain text otherwise, meta line; texts stay text', async () => {
  const page = await openPage();
  const web = page.window.webBase();
  const rows = [
    [{ user: 'Ann', action: 'edited', object_name: 'Plan', object_id: 'd 1', object_type: 'Document' }, 'Ann edited Plan', `${web}/workspace/d%201`],
    [{ user: 'Ann', action: 'joined', object: 'Team', object_id: 'g1', object_type: 'user_group' }, 'Ann joined Team', `${web}/group/g1`],
    [{ user: 'Ann', action: 'invited', object_name: 'Bob', object_id: 'u/1', object_type: 'USER' }, 'Ann invited Bob', `${web}/user/u%2F1`],
    [{ user: 'Ann', action: 'edited', object_name: 'Plan', object_type: 'document' }, 'Ann edited Plan', null],
    [{ user: 'Ann', action: 'edited', object_name: 'Plan', object_id: 'd1' }, 'Ann edited Plan', null],
    [{ object_name: 'Lonely' }, 'Lonely', null],
    [{ user: '<b>x</b>', action: 'did', object_name: '<img src=x onerror=alert(1)>', object_id: 'd', object_type: 'document' }, '<b>x</b> did <img src=x onerror=alert(1)>', `${web}/workspace/d`],
  ];
  page.window.setActivity(rows.map((r) => r[0]));
  const shown = [...page.$('activity-list').querySelectorAll('.activity')];
  assert.equal(shown.length, rows.length);
  for (let i = 0; i < rows.length; i += 1) {
    const [, text, link] = rows[i];
    assert.equal(shown[i].querySelector('.activity-line').textContent.trim(), text);
    const button = shown[i].querySelector('.activity-link');
    assert.equal(!!button, !!link, text);
    if (link) {
      button.click();
      await page.settle();
      assert.equal(page.bridge.lastCall('open_url').args.url, link);
    }
  }
  assert.equal(page.$('activity-list').querySelectorAll('img, b').length, 0);
  page.window.setActivity([{ user: 'A', action: 'b', timestamp: '2026-01-01T00:00:00Z', tooltip: 'why' }]);
  assert.match(page.$('activity-list').querySelector('.activity-meta').textContent, / — why$/);
  page.bridge.fail('open_url', 'no browser');
  page.window.setActivity([rows[0][0]]);
  page.$('activity-list').querySelector('.activity-link').click();
  await page.settle();
  assert.match(page.logText(), /\[open\] no browser/);
  page.close();
});

test('activity refresh: empty card, failure keeps the list, the log line throttled unless forced', async () => {
  const page = await openPage({ get_activity: { source: 'api', activities: [] } });
  const list = page.$('activity-list');
  assert.equal(list.querySelector('.empty-title').textContent, 'No recent team activity yet.');
  assert.deepEqual([...list.querySelectorAll('button')].map((b) => b.textContent), ['Open Notifications', 'What changed since yesterday?']);
  page.bridge.answer('get_activity', { activities: [{ user: 'A', action: 'x', object_name: 'y' }] });
  await page.window.refreshActivity();
  page.bridge.fail('get_activity', 'Missing user_id. Please sign in.');
  await page.window.refreshActivity();
  assert.equal(list.querySelector('.activity-line').textContent, 'A x y');
  const lines = () => page.logText().split('\n').filter((l) => l.includes('[activity] GET')).length;
  assert.equal(lines(), 1);
  page.click('activityRefresh');
  page.click('activityRefresh');
  await page.settle();
  assert.equal(lines(), 3);
  await page.tick(30000);
  assert.equal(lines(), 3);
  await page.tick(30000);
  assert.equal(lines(), 3, 'exactly a minute after the last line is not more than a minute');
  await page.tick(30000);
  assert.equal(lines(), 4);
  assert.match(page.logText(), /\[activity\] GET https:\/\/api\.velmora\.example\/api\/get_activity_feed include_own_activities=false/);
  page.close();
});

test('clampText and the time formats', async () => {
  const page = await openPage();
  const w = page.window;
  const clamps = [[null, 5, ''], ['  ', 5, ''], ['abcde', 5, 'abcde'], ['abcdef', 5, 'ab...'], ['abcdef', 2, 'a...'], [12345, 3, '1...']];
  for (const [text, max, want] of clamps) assert.equal(w.clampText(text, max), want, `${text}/${max}`);
  const now = w.Date.now();
  const rel = [
    [now - 30000, 'just now'], [now + 30000, 'in under a minute'], [now - (59 * 60 + 40) * 1000, '60m ago'],
    [now + 5 * 60000, 'in 5m'], [now - (23 * 60 + 40) * 60000, '24h ago'], [now - 3 * 86400000, '3d ago'],
    ['not a time', ''], ['', ''],
  ];
  for (const [value, want] of rel) assert.equal(w.formatRelativeWhen(value), want, String(value));
  assert.equal(w.formatAbsoluteWhen('garbage'), 'garbage');
  assert.equal(w.formatAbsoluteWhen(''), '');
  const abs = w.formatAbsoluteWhen(now - 30000);
  assert.ok(abs.length > 0);
  assert.equal(w.formatWhen(now - 30000), `${abs} (just now)`);
  assert.equal(w.formatWhen('garbage'), 'garbage');
  page.close();
});

test('the notification index: read events skipped, strictly higher rank replaces', async () => {
  const page = await openPage();
  const w = page.window;
  w.rebuildNotifIndex([
    { event_id: 'a', chunk_id: 'c1', document_id: 'd1', severity: 'MEDIUM' },
    { event_id: 'b', chunk_id: 'c1', document_id: 'd1', certainty: 'medium' },
    { event_id: 'c', chunk_id: 'c1', severity: 'HIGH', acknowledged_at: '2026-01-01' },
    { event_id: 'd', targetChunkId: 'c2', targetDocId: 'd2', severity: 'high', certainty: 'HIGH', created_at: new w.Date(w.Date.now()).toISOString() },
    { chunk_id: 'c3', novelty: 'HIGH' },
  ]);
  assert.equal(w.getNotifEntryForChunk('c1').event.event_id, 'a');
  assert.equal(w.getNotifEntryForChunk('c1').rank, 35);
  assert.equal(w.getNotifScoreForDoc('d2'), 35 * 2 + 30 * 2 + 20);
  assert.equal(w.getNotifEntryForChunk('c3').rank, 30, 'an event without id is indexed');
  assert.equal(w.getNotifEntryForChunk(''), null);
  assert.equal(w.getNotifEntryForChunk('none'), null);
  const intents = [['potential_conflict', 'Potential conflict', 'intent-conflict'], ['quiet_validation', 'Quiet validation', 'intent-validation'],
    ['custom', 'custom', ''], ['', 'Update', '']];
  for (const [intent, label, cls] of intents) {
    assert.equal(w.notifIntentLabel(intent), label);
    assert.equal(w.notifIntentClass(intent), cls);
  }
  assert.equal(w.isUnreadNotificationEvent({ event_id: 'x', delivery_action: 'DROP' }), false);
  assert.equal(w.isUnreadNotificationEvent({ event_id: 'x', dismissed_at: '' }), true);
  assert.equal(w.notifIntensity({ novelty: 'medium' }), 'medium');
  page.close();
});

// Signed out, the service refuses every view's data; once signed in it answers. Each row:
// the command a view loads from, its answer once signed in, and what the view then shows.
const VIEWS_AT_SIGN_IN = [
  ['activity', 'get_activity', { activities: [{ user: 'Ann', action: 'edited', object_name: 'Plan' }] },
    (page) => [...page.$('activity-list').querySelectorAll('.activity-line')].map((el) => el.textContent).join('|') === 'Ann edited Plan'],
  ['invitations', 'list_pending_group_invites', { groups: [{ group_id: 'g1', name: 'Team Alpha', token: 't1' }] },
    (page) => page.$('invites-list').textContent.includes('Team Alpha')],
];

test('after a sign-in every view loads its data at once, without waiting for its next poll', async (t) => {
  let token = null;
  const page = await loadWithSettings(() => settingsRecord(token ? { auth_token: token, user_id: 'usr_9' } : {}), {
    answers: { login_user: () => { token = 'fresh'; return null; } },
    setup(window, p) {
      for (const [, command, answer] of VIEWS_AT_SIGN_IN) {
        p.bridge.answer(command, () => {
          if (!token) throw new Error('Missing user_id. Please sign in.');
          return answer;
        });
      }
    },
  });
  for (const [view, , , shown] of VIEWS_AT_SIGN_IN) assert.equal(shown(page), false, `${view} is empty while signed out`);
  page.$('email').value = 'ada@example.com';
  page.$('password').value = 'secret';
  page.click('login');
  await page.settle(20);
  assert.equal(page.document.body.classList.contains('login-visible'), false, 'signed in');
  for (const [view, , , shown] of VIEWS_AT_SIGN_IN) {
    await t.test(view, () => assert.equal(shown(page), true, `${view} drawn right after the sign-in`));
  }
  page.close();
});

test('opening the Activity tab draws the list fresh', async () => {
  const page = await openPage({ get_activity: { activities: [] } });
  assert.ok(page.$('activity-list').querySelector('.empty-title'));
  page.bridge.answer('get_activity', { activities: [{ user: 'Bo', action: 'shared', object_name: 'Memo' }] });
  page.click('tab-activity');
  await page.settle();
  assert.equal(page.$('activity-list').querySelector('.activity-line').textContent, 'Bo shared Memo');
  page.close();
});

test('a feature that throws under a button is logged with its stack and counted as a page error', async () => {
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, analytics_opt_in: true, diagnostics_opt_in: true }),
    { answers: { get_activity: { source: 'api', activities: [] } } });
  page.window.openNotificationsForReview = function reviewView() { throw new page.window.Error('review view broke'); };
  page.bridge.calls.length = 0;
  const open = [...page.$('activity-list').querySelectorAll('button')].find((b) => b.textContent === 'Open Notifications');
  open.click();
  await page.settle(20);
  assert.match(page.logText(), /\[page-error\] Error: review view broke\n\s+at reviewView/);
  const issues = page.bridge.callsOf('record_client_metric').filter((c) => c.args.kind === 'issue' && c.args.event === 'ui_error');
  assert.equal(issues.length, 1);
  assert.match(issues[0].args.payload.message, /review view broke/);
  page.close();
});
