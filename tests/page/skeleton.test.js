'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, readAsset } = require('./support/page');
const { JSDOM } = require('jsdom');

// The assembled page as served, without running its script.
function servedDocument() {
  return new JSDOM(readAsset('index.html')).window.document;
}

test('the page follows the content-security policy it is served with', () => {
  const doc = servedDocument();
  const scripts = [...doc.querySelectorAll('script')];
  assert.deepEqual(scripts.map((s) => s.getAttribute('src')), ['main.js'], 'one external script, no inline ones');
  assert.equal(scripts[0].textContent.trim(), '');
  const handlers = [...doc.querySelectorAll('*')].flatMap((el) =>
    [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.localName}[${a.name}]`));
  assert.deepEqual(handlers, [], 'no inline event-handler attributes');
  assert.equal(doc.querySelectorAll('style').length, 1);
  assert.doesNotMatch(doc.querySelector('style').textContent, /@PAGE_CSS@/);
  for (const el of doc.querySelectorAll('[src], [href]')) {
    const url = el.getAttribute('src') || el.getAttribute('href');
    assert.doesNotMatch(url, /^[a-z]+:/i, `${url} is relative`);
  }
  const js = readAsset('main.js');
  assert.ok(js.startsWith("'use strict';\n"));
  assert.doesNotMatch(js, /\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function\(/);
});

test('the tab strip', () => {
  const doc = servedDocument();
  const tabs = [...doc.querySelectorAll('.tabs-header [role=tab]')].map((b) => [b.id, b.textContent]);
  assert.deepEqual(tabs, [
    ['tab-notifications', 'Notifications'],
    ['tab-main', 'Main'],
    ['tab-activity', 'Activity'],
    ['tab-settings', 'Settings'],
  ]);
  for (const b of doc.querySelectorAll('[role=tab]')) assert.equal(b.localName, 'button');
});

test('regions in page order', () => {
  const doc = servedDocument();
  const wrap = doc.querySelector('body > .wrap');
  assert.ok(wrap);
  const top = [...wrap.children].map((el) => el.id || `.${el.classList[0]}`);
  const modalsAt = top.indexOf('newFolderModal');
  assert.deepEqual(top.slice(0, modalsAt), ['introSplash', 'loginScreen', '.app-header', 'appMain', 'ctx', 'toast']);
  const main = doc.getElementById('appMain');
  assert.deepEqual([...main.children].map((el) => el.id), ['mainShell', 'notifications', 'activity-pane', 'settings']);
  const shell = doc.getElementById('mainShell');
  assert.deepEqual([...shell.children].map((el) => el.id || `.${el.classList[0]}`), ['sidebar', '.main-content']);
  assert.ok(doc.querySelector('#sidebar #groupMeta #sidebarToggle'));
  assert.ok(doc.querySelector('#sidebar #files'));
  assert.ok(doc.querySelector('.main-content #onboardingHomeCard + #mainContentGrid #document + #feedback'));
  assert.deepEqual([...doc.querySelectorAll('.pane')].map((el) => el.id).sort(),
    ['activity-pane', 'document', 'feedback', 'files', 'notifications', 'settings']);
  for (const id of ['loginPanel', 'signupPanel', 'forgotPanel']) assert.ok(doc.querySelector(`#loginScreen #${id}`), id);
  for (const id of ['connStatus', 'connLabel', 'syncStats', 'openWeb', 'syncOnce', 'pauseSync', 'accountMenuButton', 'accountMenuPopover', 'statusBanner', 'utilityStatusLine', 'onboardingStrip']) {
    assert.ok(doc.querySelector(`.app-header #${id}`), id);
  }
  assert.equal(doc.getElementById('syncOnce').textContent, 'Sync');
  assert.equal(doc.getElementById('pauseSync').textContent, 'Pause');
  const logs = doc.getElementById('logsCard');
  assert.equal(doc.getElementById('settings').contains(logs), true);
  assert.equal(logs.querySelector('h2').textContent, 'Logs');
  assert.equal(doc.getElementById('copyLog').textContent, 'Copy');
  assert.equal(doc.getElementById('clearLog').textContent, 'Clear');
});

test('the header title row', () => {
  const doc = servedDocument();
  const icon = doc.querySelector('.app-header img');
  assert.deepEqual([icon.getAttribute('src'), icon.getAttribute('width'), icon.getAttribute('height'), icon.getAttribute('alt')],
    ['icon.png', '28', '28', 'Velmora']);
  assert.equal(doc.querySelector('.app-header h1').textContent, 'Velmora Desktop');
  assert.equal(doc.querySelector('.app-header .subtitle').textContent, 'Sync and manage your Velmora files');
  assert.equal(doc.querySelector('.app-header .subtitle .accent-words').textContent, 'Velmora files');
  assert.equal(doc.title, 'Velmora Desktop');
});

const DIALOGS = [
  ['newFolderModal', 'New Folder'],
  ['newNoteModal', 'New Note'],
  ['shareModal', 'Share Group'],
  ['notifSummaryModal', 'Review Summary'],
  ['getStartedModal', 'Get Started'],
  ['firstSyncPreviewModal', 'First Sync Preview'],
  ['firstValueModal', 'Your First Actionable Updates'],
  ['closeBehaviorModal', 'Keep Velmora Running?'],
  ['resetDataModal', 'Delete All Data'],
  ['setupModal', 'Velmora Setup'],
  ['setupExploreGroupsModal', 'Explore Groups'],
];

test('the eleven dialogs, in order, hidden, labelled by their titles', () => {
  const doc = servedDocument();
  const modals = [...doc.querySelectorAll('.modal')];
  assert.deepEqual(modals.map((m) => [m.id, doc.getElementById(m.getAttribute('aria-labelledby')).textContent]), DIALOGS);
  for (const m of modals) {
    assert.equal(m.classList.contains('show'), false);
    assert.equal(m.getAttribute('role'), 'dialog');
    assert.equal(m.getAttribute('aria-modal'), 'true');
    assert.ok(m.querySelector('.modal-content'));
  }
});

test('the close-behaviour dialog\'s controls', () => {
  const doc = servedDocument();
  const text = (id) => doc.getElementById(id).textContent.trim();
  assert.equal(text('closeBehaviorHide'), 'Hide and keep running');
  assert.equal(text('closeBehaviorQuit'), 'Quit app');
  assert.ok(doc.getElementById('closeBehaviorQuit').classList.contains('btn-danger'));
  assert.equal(text('closeBehaviorCancel'), 'Cancel');
  assert.equal(text('closeCloseBehaviorModal'), '×');
  assert.equal(doc.getElementById('closeCloseBehaviorModal').getAttribute('aria-label'), 'Cancel close dialog');
  assert.equal(doc.getElementById('closeBehaviorRemember').type, 'checkbox');
  assert.equal(doc.getElementById('closeBehaviorRemember').closest('label').textContent.trim(), 'Remember my choice');
  for (const b of doc.querySelectorAll('#closeBehaviorModal button')) assert.equal(b.getAttribute('type'), 'button');
});

test('the intro splash line and its reflection', () => {
  const doc = servedDocument();
  const lines = [...doc.querySelectorAll('#introSplash .intro-line')];
  assert.deepEqual(lines.map((l) => l.textContent), ['What will you Velmora?', 'What will you Velmora?']);
  assert.ok(lines[1].classList.contains('intro-reflection'));
  assert.equal(lines[1].closest('[aria-hidden=true]') !== null, true);
});

test('the page loads without script errors', async () => {
  const page = await loadPage();
  page.assertNoErrors();
  page.close();
});
