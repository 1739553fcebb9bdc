'use strict';
// The page by keyboard: every dialog keeps Tab and Shift+Tab inside (Shift+Tab as WebKitGTK
// delivers it, key "Unidentified" and code "Tab"), closes on Escape as its close button does
// and hands the focus back; the Review Summary waits for the open dialog; the file list is
// one stop with the list keys and a row menu; the account menu has its arrow keys; the
// notification cards keep the focus across a redraw whose relative times moved on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');
const { serveTree } = require('./support/file-tree');
const { MINUTE, notifPage, notifEvent, cardOf } = require('./support/notifications');

const SETTINGS = {
  root_path: '/home/u/Docs', root_paths: ['/home/u/Docs'],
  auth_token: 'tok', user_id: 'u1', base_url: 'https://api.example/api',
};

async function signedInPage(tree) {
  const page = await loadPage({
    // The setup (and Get Started) would open by itself for this user: it was dismissed.
    storage: { 'setupUtilityDismissed:u1': '1' },
    before(window, p) {
      p.bridge.answer('load_settings', SETTINGS);
      p.bridge.answer('get_state', { files: {}, groups: {} });
      serveTree(p.bridge, tree || { '/home/u/Docs': {} }, () => window.CFG.root_path);
    },
  });
  await page.window.PAGE_STARTED;
  await page.settle();
  return page;
}

// A control outside every dialog that "opens" the dialog: the focus is there before.
function opener(page) {
  const button = page.document.createElement('button');
  button.type = 'button';
  button.id = 'testOpener';
  button.textContent = 'Open';
  page.document.querySelector('.wrap').appendChild(button);
  button.focus();
  return button;
}

const SHIFT_TAB_WEBKIT = { code: 'Tab', shiftKey: true };
const TAB = { code: 'Tab' };

// Each dialog opened the way its feature opens it.
const DIALOGS = [
  ['newFolderModal', (w) => w.openNewFolderModal('')],
  ['newNoteModal', (w) => w.openNewNoteModal('')],
  ['shareModal', (w) => w.openShareModal('g1')],
  ['notifSummaryModal', (w) => w.showNotificationSummaryModal({ total: 1, pushCount: 1, digestCount: 0, intents: [], rationale: [], eventIds: [] })],
  ['getStartedModal', (w) => w.showGetStartedModal({ auto: false })],
  ['firstSyncPreviewModal', (w) => { w.showFirstSyncPreviewDialog(1, 1, 0, 0); }],
  ['firstValueModal', (w) => w.showFirstValueModal([{ event: { event_id: 'e1', intent: 'potential_conflict', created_at: '2026-01-01T00:00:00Z' }, rank: 200 }])],
  ['closeBehaviorModal', (w) => w.showCloseBehaviorModal()],
  ['resetDataModal', (w) => w.openResetDataModal()],
  ['setupModal', (w) => w.openSetupUtility({ auto: false })],
  ['setupExploreGroupsModal', (w) => { w.openSetupExploreGroups(); }],
];

test('every dialog: Tab and Shift+Tab stay inside, Escape closes it, the focus returns', async (t) => {
  for (const [id, open] of DIALOGS) {
    await t.test(id, async () => {
      const page = await signedInPage();
      const w = page.window;
      const before = opener(page);
      open(w);
      await page.settle();
      const modal = page.$(id);
      assert.equal(modal.classList.contains('show'), true, 'open');
      const items = w.focusableIn(modal);
      assert.ok(items.length >= 1, 'it has controls');
      assert.ok(modal.contains(page.document.activeElement), 'the focus moved into it');

      // Shift+Tab from the first control, with the key WebKitGTK sends, goes to the last.
      items[0].focus();
      page.key(items[0], 'Unidentified', SHIFT_TAB_WEBKIT);
      assert.equal(page.document.activeElement, items[items.length - 1], 'Shift+Tab wraps to the last control');
      // Tab from the last goes round to the first, with either key text.
      for (const key of ['Tab', 'Unidentified']) {
        items[items.length - 1].focus();
        page.key(items[items.length - 1], key, TAB);
        assert.equal(page.document.activeElement, items[0], `Tab (key ${key}) wraps to the first control`);
      }

      page.key(page.document.activeElement, 'Escape');
      await page.settle();
      assert.equal(modal.classList.contains('show'), false, 'Escape closed it');
      assert.equal(page.document.activeElement, before, 'the focus is back on the opener');
      page.close();
    });
  }
});

test('Escape outside a dialog, or in one whose close button is disabled, leaves it open', async () => {
  const page = await signedInPage();
  const w = page.window;
  w.showCloseBehaviorModal();
  page.key(page.document.body, 'Escape');
  assert.equal(page.$('closeBehaviorModal').classList.contains('show'), true, 'Escape outside the dialog');
  w.hideCloseBehaviorModal();
  w.openResetDataModal();
  page.$('closeResetDataModal').disabled = true;
  page.key('resetConfirmText', 'Escape');
  assert.equal(page.$('resetDataModal').classList.contains('show'), true, 'the dialog refuses to close while it works');
  page.close();
});

test('a dialog whose opener is gone gives the focus to the selected tab, not to the page', async () => {
  const page = await signedInPage();
  const w = page.window;
  const before = opener(page);
  w.showGetStartedModal({ auto: false });
  before.remove();
  page.key(page.document.activeElement, 'Escape');
  await page.settle();
  assert.equal(page.$('getStartedModal').classList.contains('show'), false);
  assert.equal(page.document.activeElement.id, w.ACTIVE_TAB);
  page.close();
});

test('a switch of sign-in panels puts the focus in the panel on show', async () => {
  const page = await loadPage({});
  await page.window.PAGE_STARTED;
  await page.settle();
  for (const [button, field] of [['showForgotPassword', 'resetEmail'], ['backFromForgot', 'email'],
    ['showSignup', 'signupName'], ['backToLogin', 'email']]) {
    page.$(button).focus();
    page.click(button);
    assert.equal(page.document.activeElement.id, field, button);
  }
  page.close();
});

test('the Review Summary waits until no dialog is open, then takes the focus', async () => {
  const page = await notifPage();
  const w = page.window;
  w.showCloseBehaviorModal();
  const inside = page.document.activeElement;
  w.queueNotificationBundle([notifEvent(page, 'p1')]);
  await page.tick(120000);
  assert.equal(page.$('notifSummaryModal').classList.contains('show'), false, 'not over the open dialog');
  assert.equal(page.document.activeElement, inside, 'the open dialog keeps the focus');
  page.click('closeBehaviorCancel');
  assert.equal(page.$('notifSummaryModal').classList.contains('show'), true, 'shown once the dialog closed');
  assert.equal(page.$('notifSummaryCountTotal').textContent, '1');
  assert.equal(page.document.activeElement.id, 'notifSummaryReviewNow');
  page.close();
});

test('a notification redraw whose relative times moved on keeps the card with the focus', async () => {
  const page = await notifPage();
  // Digest events: no review summary opens (it would take the focus, as a dialog does).
  const digest = { delivery_action: 'digest' };
  page.feed.events = [notifEvent(page, 'a', digest, 5 * MINUTE), notifEvent(page, 'b', digest, 6 * MINUTE)];
  await page.poll();
  page.click('notif-tab-digest');
  await page.settle();
  const card = cardOf(page, 'a');
  const button = [...card.querySelectorAll('button')].find((b) => b.textContent === 'Share');
  button.focus();
  const pill = () => cardOf(page, 'a').querySelector('.time-pill').textContent;
  assert.match(pill(), /^\dm ago/);
  const first = pill();
  await page.tick(10 * MINUTE);
  page.window.renderNotifications();
  assert.equal(cardOf(page, 'a'), card, 'the same card');
  assert.equal(page.document.activeElement, button, 'the focus stays on its button');
  assert.notEqual(pill(), first, 'its relative time moved on');
  assert.match(pill(), /^1\dm ago/);
  // A card whose event changed is built anew: the focus goes to the same button in it.
  page.feed.events = [notifEvent(page, 'a', { ...digest, severity: 'HIGH' }, 15 * MINUTE), notifEvent(page, 'b', digest, 16 * MINUTE)];
  await page.poll();
  const rebuilt = cardOf(page, 'a');
  assert.notEqual(rebuilt, card, 'the changed card is new');
  assert.ok(rebuilt.contains(page.document.activeElement), 'the focus is in the new card');
  assert.equal(page.document.activeElement.textContent, 'Share');
  page.close();
});

// ---- The file list ------------------------------------------------------------------------

const TREE = {
  '/home/u/Docs': {
    'Plans': { 'inner.md': 3 },
    'a.md': 1,
    'b.md': 2048,
    'c.txt': 5,
  },
};

async function browserPage(tree = TREE) {
  const page = await signedInPage(tree);
  page.window.selectTab('tab-main');
  await page.window.refreshBrowser('');
  await page.settle();
  page.list = page.$('browser');
  page.selectedRow = () => page.list.querySelector('.file-entry.selected');
  page.press = async (key, extra) => {
    page.key(page.list, key, extra);
    await page.settle();
  };
  return page;
}

test('the file list is one Tab stop whose rows are named and chosen with the arrows', async () => {
  const page = await browserPage();
  const list = page.list;
  assert.equal(list.getAttribute('role'), 'grid');
  assert.equal(list.tabIndex, 0);
  const rows = [...list.querySelectorAll('.file-entry')];
  assert.deepEqual(rows.map((r) => r.getAttribute('aria-label')),
    ['Plans, folder', 'a.md, file, 1 byte', 'b.md, file, 2 KB', 'c.txt, file, 5 bytes']);
  assert.ok(rows.every((r) => r.getAttribute('role') === 'row' && r.querySelector('[role="gridcell"]')));
  // Nothing in the rows is a Tab stop of its own.
  assert.deepEqual(rows.filter((r) => r.querySelector('button:not([tabindex="-1"]), [tabindex="0"]')), []);
  list.focus();
  const steps = [
    ['ArrowDown', {}, 'Plans'], ['ArrowDown', {}, 'a.md'], ['End', {}, 'c.txt'], ['ArrowDown', {}, 'c.txt'],
    ['ArrowUp', {}, 'b.md'], ['Home', {}, 'Plans'], ['ArrowUp', {}, 'Plans'], ['PageDown', {}, 'c.txt'],
    // Arrow keys that come as "Unidentified" are read from their code.
    ['Unidentified', { code: 'ArrowUp' }, 'b.md'],
  ];
  for (const [key, extra, name] of steps) {
    await page.press(key, extra);
    const row = page.selectedRow();
    assert.equal(row && row.dataset.rel, name, `${key} ${JSON.stringify(extra)}`);
    assert.equal(row.getAttribute('aria-selected'), 'true');
    assert.equal(list.getAttribute('aria-activedescendant'), row.id);
    assert.equal(list.querySelectorAll('[aria-selected="true"]').length, 1, 'one selected row');
    assert.equal(page.window.selected.rel, name, 'the file commands act on it');
  }
  assert.equal(page.document.activeElement, list, 'the focus stays on the list');
  page.close();
});

test('Enter on a row does what a press on it does: a file opens, a folder opens', async () => {
  const page = await browserPage();
  page.list.focus();
  await page.press('ArrowDown');
  await page.press('ArrowDown');
  assert.equal(page.selectedRow().dataset.rel, 'a.md');
  const opened = [];
  page.window.showFeedbackForFile = (rel) => { opened.push(rel); };
  await page.press('Enter');
  assert.deepEqual(opened, ['a.md']);
  await page.press('Home');
  await page.press('Enter');
  assert.equal(page.window.currentFolder, 'Plans', 'the folder opened');
  assert.deepEqual([...page.list.querySelectorAll('.file-entry')].map((r) => r.dataset.rel), ['Plans/inner.md']);
  assert.equal(page.document.activeElement, page.list, 'the list keeps the focus for the next folder');
  page.close();
});

test('the Menu key and Shift+F10 open the row menu at the row; its arrows, Escape and the focus', async (t) => {
  for (const [name, key, extra] of [['Menu key', 'ContextMenu', {}], ['Shift+F10', 'F10', { shiftKey: true }],
    ['Shift+F10 as "Unidentified"', 'Unidentified', { code: 'F10', shiftKey: true }]]) {
    await t.test(name, async () => {
      const page = await browserPage();
      page.list.focus();
      await page.press('ArrowDown');
      await page.press('ArrowDown');
      await page.press(key, extra);
      const ctx = page.$('ctx');
      assert.equal(ctx.hidden, false, 'the menu is open');
      const items = [...ctx.querySelectorAll('.ctx-item')];
      assert.deepEqual(items.map((b) => b.textContent), ['Open in Web App', 'Rename', 'Delete']);
      assert.equal(page.document.activeElement, items[0]);
      page.key(items[0], 'ArrowDown');
      assert.equal(page.document.activeElement, items[1]);
      page.key(items[1], 'ArrowUp');
      page.key(items[0], 'ArrowUp');
      assert.equal(page.document.activeElement, items[2], 'round the top to the last');
      page.key(items[2], 'Escape');
      assert.equal(ctx.hidden, true, 'Escape closed it');
      assert.equal(page.document.activeElement, page.list, 'the focus is back on the list');
      assert.equal(page.selectedRow().dataset.rel, 'a.md');
      page.close();
    });
  }
});

test('a menu entry chosen by keyboard runs for the selected row and the focus returns to the list', async () => {
  const page = await browserPage();
  page.list.focus();
  await page.press('End');
  await page.press('ContextMenu');
  const renamed = [];
  page.window.prompt = (text, value) => { renamed.push(value); return 'd.txt'; };
  page.bridge.answer('rename_entry', (args) => { renamed.push(args.relPath, args.newName); return null; });
  const rename = [...page.$('ctx').querySelectorAll('.ctx-item')].find((b) => b.textContent === 'Rename');
  rename.focus();
  rename.click();
  await page.settle();
  assert.deepEqual(renamed, ['c.txt', 'c.txt', 'd.txt']);
  assert.equal(page.document.activeElement, page.list);
  page.close();
});

test('in a long folder the arrows reach rows that were not drawn yet', async () => {
  const files = {};
  for (let i = 0; i < 2000; i++) files[`f${String(i).padStart(4, '0')}.md`] = i;
  const page = await browserPage({ '/home/u/Docs': files });
  const drawn = page.list.querySelectorAll('.file-entry').length;
  assert.ok(drawn < 2000, `only the rows near the view are drawn (${drawn})`);
  page.list.focus();
  await page.press('End');
  assert.equal(page.selectedRow().dataset.rel, 'f1999.md');
  await page.press('ArrowUp');
  assert.equal(page.selectedRow().dataset.rel, 'f1998.md');
  assert.equal(page.list.querySelectorAll('.file-entry.selected').length, 1);
  page.close();
});

// ---- The account menu ---------------------------------------------------------------------

test('the account menu: arrows open it and move between its entries, Escape gives the focus back', async () => {
  const page = await signedInPage();
  const button = page.$('accountMenuButton');
  const items = ['accountMenuOpenSettings', 'accountMenuLogout'].map((id) => page.$(id));
  button.focus();
  page.key(button, 'ArrowDown');
  assert.equal(button.getAttribute('aria-expanded'), 'true');
  assert.equal(page.document.activeElement, items[0]);
  for (const [key, at] of [['ArrowDown', 1], ['ArrowDown', 0], ['ArrowUp', 1], ['Home', 0], ['End', 1]]) {
    page.key(page.document.activeElement, key);
    assert.equal(page.document.activeElement, items[at], key);
  }
  page.key(page.document.activeElement, 'Escape');
  assert.equal(button.getAttribute('aria-expanded'), 'false');
  assert.equal(page.document.activeElement, button);
  page.key(button, 'ArrowUp');
  assert.equal(page.document.activeElement, items[1], 'Up opens it at its last entry');
  page.close();
});
