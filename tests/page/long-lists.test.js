'use strict';
// Long lists from the service and the disk. The file rows, notification and feedback cards
// and the activity rows keep only the entries near the view in the page: the first screen
// is there at once, scrolling reaches every entry in the order the view gives, the page
// never holds more than a few screens of them, the counts are those of the whole list, a
// poll that brings the same data leaves the drawn rows alone, and changed data is drawn.
// Invitations and the setup dialog's groups are drawn whole, a slice per turn of the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');
const { serveTree } = require('./support/file-tree');

const N = 3000;
const ROOT = '/home/u/Velmora';
const pad = (i) => String(i).padStart(4, '0');
const MINUTE = 60000;

// One row per list: how its data reaches the page, where it is drawn, how to read an
// entry's text, the texts in the order the view shows them, and the count it shows.
const LISTS = [
  {
    name: 'file rows',
    windowed: true,
    box: 'browser',
    row: '.file-entry',
    text: (el) => el.querySelector('.name').textContent,
    setup(p, window) {
      const folder = {};
      // Listed in reverse: the view sorts them by name.
      for (let i = N - 1; i >= 0; i--) folder[`file ${pad(i)}.md`] = 1;
      p.data = { [ROOT]: { 'Big [g1]': folder } };
      serveTree(p.bridge, p.data, () => window.CFG.root_path);
    },
    show: (w) => w.refreshBrowser('Big [g1]'),
    change(p) { p.data[ROOT]['Big [g1]']['file 0000b.md'] = 1; },
    expected: (changed) => {
      const names = Array.from({ length: N }, (_, i) => `file ${pad(i)}.md`);
      if (changed) names.splice(1, 0, 'file 0000b.md');
      return names;
    },
  },
  {
    name: 'notification cards',
    windowed: true,
    // The list scrolls itself.
    scroller: (box) => box,
    box: 'notifications-list',
    row: '.notif-card',
    text: (el) => el.getAttribute('data-event-id'),
    setup(p) {
      p.events = Array.from({ length: N }, (_, i) => ({
        event_id: `ev${pad(i)}`, intent: 'relevant_update', delivery_action: 'push', severity: 'HIGH',
        created_at: new Date(p.clock.now - (i + 1) * MINUTE).toISOString(), document_id: `doc${i}`,
        rationale: [`Reason ${i}`],
      }));
      p.bridge.answer('get_notification_events', () => ({ events: p.live ? p.events : [] }));
    },
    show: (w) => w.refreshNotifications(),
    change(p) { p.events = [{ ...p.events[0], event_id: 'ev0000b' }, ...p.events]; },
    // Newer first among equal ranks; equal ranks and times keep the service's order.
    expected: (changed) => (changed ? ['ev0000b', 'ev0000'] : ['ev0000']).concat(Array.from({ length: N - 1 }, (_, i) => `ev${pad(i + 1)}`)),
    count: (page, changed) => assert.equal(page.$('notif-count').textContent, `${changed ? N + 1 : N} items`),
  },
  {
    name: 'activity rows',
    windowed: true,
    box: 'activity-list',
    row: '.activity',
    text: (el) => el.querySelector('.activity-line').textContent,
    setup(p) {
      p.entries = Array.from({ length: N }, (_, i) => ({ user: `User ${pad(i)}`, action: 'edited', object_name: `Plan ${i}` }));
      p.bridge.answer('get_activity', () => ({ activities: p.live ? p.entries : [] }));
    },
    show: (w) => w.refreshActivity(),
    change(p) { p.entries = [p.entries[0], { user: 'User 0000b', action: 'edited', object_name: 'Plan 0b' }, ...p.entries.slice(1)]; },
    expected: (changed) => {
      const lines = Array.from({ length: N }, (_, i) => `User ${pad(i)} edited Plan ${i}`);
      if (changed) lines.splice(1, 0, 'User 0000b edited Plan 0b');
      return lines;
    },
  },
  {
    name: 'feedback cards',
    windowed: true,
    box: 'feedback-list',
    row: '.feedback-card',
    text: (el) => el.querySelector('.fb-body').textContent,
    setup(p) {
      p.items = Array.from({ length: N }, (_, i) => ({
        feedback_id: `f${i}`, feedback: `Note ${pad(i)}`, timestamp: new Date(p.clock.now - (i + 1) * MINUTE).toISOString(),
      }));
    },
    // The newest first.
    show: (w, p) => w.renderFeedbackList(p.items),
    change(p) { p.items = p.items.concat([{ feedback_id: 'fb', feedback: 'Note 0000b', timestamp: new Date(p.clock.now - 1.5 * MINUTE).toISOString() }]); },
    expected: (changed) => {
      const notes = Array.from({ length: N }, (_, i) => `Note ${pad(i)}`);
      if (changed) notes.splice(1, 0, 'Note 0000b');
      return notes;
    },
  },
  {
    name: 'invitations',
    box: 'invites-list',
    row: '.invite-entry',
    text: (el) => el.querySelector('.invite-name').textContent,
    setup(p) {
      p.invites = Array.from({ length: N }, (_, i) => ({ group_id: `g${i}`, name: `Group ${pad(i)}`, token: `t${i}` }));
      p.bridge.answer('list_pending_group_invites', () => ({ groups: p.live ? p.invites : [] }));
    },
    show: (w) => w.refreshInvites(),
    change(p) { p.invites = [p.invites[0], { group_id: 'gb', name: 'Group 0000b', token: 'tb' }, ...p.invites.slice(1)]; },
    expected: (changed) => {
      const names = Array.from({ length: N }, (_, i) => `Group ${pad(i)}`);
      if (changed) names.splice(1, 0, 'Group 0000b');
      return names;
    },
    count: (page, changed) => assert.equal(page.$('groupMetaInviteBadge').textContent, `${changed ? N + 1 : N} invites`),
  },
  {
    name: 'setup groups',
    box: 'setupGroupList',
    row: '.setup-group-card',
    text: (el) => el.querySelector('.setup-group-name').textContent,
    setup(p) {
      p.groups = Array.from({ length: N }, (_, i) => ({ group_id: `g${i}`, name: `Group ${pad(i)}` }));
    },
    show: (w, p) => {
      w.SETUP_GROUPS = w.normalizeSetupGroups(p.groups);
      w.renderSetupGroupList();
    },
    change(p) { p.groups = p.groups.concat([{ group_id: 'gb', name: 'Group 0000b' }]); },
    expected: (changed) => {
      const names = Array.from({ length: N }, (_, i) => `Group ${pad(i)}`);
      if (changed) names.splice(1, 0, 'Group 0000b');
      return names;
    },
  },
];

async function listPage(list) {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), {
    before(window, p) {
      p.bridge.answer('get_state', { files: {}, groups: {} });
      list.setup(p, window);
    },
  });
  await page.window.PAGE_STARTED;
  await page.settle();
  // The service's lists are empty until the start-up is over, so each test sees its list
  // drawn from the start.
  page.live = true;
  return page;
}

function rowsOf(page, list) {
  return [...page.$(list.box).querySelectorAll(list.row)];
}

// Draws the list; answers the number of entries on screen before any timer ran and the
// number each later task of the page added, until the list is whole.
async function drawWhole(page, list, want) {
  const w = page.window;
  const slices = [];
  const setTimeoutBefore = w.setTimeout;
  w.setTimeout = function (fn, ...rest) {
    return setTimeoutBefore.call(w, function (...args) {
      const had = rowsOf(page, list).length;
      const out = fn.apply(this, args);
      const added = rowsOf(page, list).length - had;
      if (added) slices.push(added);
      return out;
    }, ...rest);
  };
  try {
    list.show(w, page);
    await page.settle();
    const first = rowsOf(page, list).length;
    const firstTexts = rowsOf(page, list).map(list.text);
    for (let turns = 0; rowsOf(page, list).length < want && turns < 50; turns++) await page.tick(0);
    return { first, firstTexts, slices };
  } finally {
    w.setTimeout = setTimeoutBefore;
  }
}

function scrollerOf(list, box) {
  return list.scroller ? list.scroller(box) : box.parentElement;
}

// Scrolls the list's scrolling box from the top to the end a screen at a time (jsdom lays
// nothing out: the page reads the scroll offsets alone), letting each frame run, and
// answers every entry seen, in order, and the most rows the page held at once.
async function scrollThrough(page, list, want) {
  const w = page.window;
  const box = page.$(list.box);
  const scroller = scrollerOf(list, box);
  const seen = [];
  let most = 0;
  const look = () => {
    const rows = rowsOf(page, list);
    most = Math.max(most, rows.length);
    const texts = rows.map(list.text);
    // The rows in the page are one stretch of the list (and perhaps a kept row): each
    // entry not seen yet comes right after the last one seen.
    for (const t of texts) if (!seen.includes(t) && t === want[seen.length]) seen.push(t);
  };
  scroller.scrollTop = 0;
  scroller.dispatchEvent(new w.Event('scroll'));
  await page.tick(20);
  look();
  for (let step = 0; seen.length < want.length && step < 2000; step++) {
    scroller.scrollTop += w.innerHeight;
    scroller.dispatchEvent(new w.Event('scroll'));
    await page.tick(20);
    look();
  }
  scroller.scrollTop = 0;
  scroller.dispatchEvent(new w.Event('scroll'));
  await page.tick(20);
  return { seen, most };
}

for (const list of LISTS.filter((l) => l.windowed)) {
  test(`${list.name}: the first screen at once, every entry reached by scrolling, in order, few in the page`, async () => {
    const page = await listPage(list);
    const w = page.window;
    const box = page.$(list.box);
    const want = list.expected(false);
    list.show(w, page);
    await page.settle();
    const first = rowsOf(page, list).map(list.text);
    assert.ok(first.length > 0, 'entries are on screen before any later task');
    assert.deepEqual(first, want.slice(0, first.length), 'the first entries drawn are the top of the list');
    assert.ok(first.length < 200, `only the entries near the view are in the page: ${first.length}`);
    assert.equal(box.getAttribute('data-list-count'), String(want.length), 'the list holds every entry');

    // The same data again (the next poll): the rows on screen stay the very same.
    const before = rowsOf(page, list);
    list.show(w, page);
    await page.settle();
    const after = rowsOf(page, list);
    assert.equal(after.length, before.length);
    assert.ok(after.every((el, i) => el === before[i]), 'an unchanged list is not drawn again');

    const { seen, most } = await scrollThrough(page, list, want);
    assert.deepEqual(seen, want, 'every entry is reached, in the view\'s order');
    assert.ok(most < 300, `the page never holds more than a few screens of entries: ${most}`);
    if (list.count) list.count(page, false);
    // Back at the top, the spacers stand for the entries not drawn: after the last row
    // drawn, the room of all the others (jsdom: the row estimate each).
    const tail = box.lastElementChild;
    assert.ok(tail.classList.contains('list-spacer'));
    assert.ok(parseFloat(tail.style.height) > 0);

    // Changed data is drawn, and every entry of it is reached in order.
    list.change(page);
    const changed = list.expected(true);
    list.show(w, page);
    await page.settle();
    assert.equal(box.getAttribute('data-list-count'), String(changed.length));
    assert.deepEqual((await scrollThrough(page, list, changed)).seen, changed);
    if (list.count) list.count(page, true);
    page.assertNoErrors();
    page.close();
  });
}

for (const list of LISTS.filter((l) => !l.windowed)) {
  test(`${list.name}: the first entries at once, the rest a slice per task, all of them in order`, async () => {
    const page = await listPage(list);
    const w = page.window;
    const want = list.expected(false);
    const { first, firstTexts, slices } = await drawWhole(page, list, want.length);
    assert.ok(first > 0, 'entries are on screen before any later task');
    assert.deepEqual(firstTexts, want.slice(0, first), 'the first entries drawn are the top of the list');
    assert.ok(first < want.length, 'a long list is not drawn in one task');
    assert.equal(first + slices.reduce((a, b) => a + b, 0), want.length);
    assert.ok(slices.every((n) => n <= w.LIST_SLICE_ROWS), `each later task draws one slice: ${slices}`);
    assert.deepEqual(rowsOf(page, list).map(list.text), want, 'every entry, in the view\'s order');
    if (list.count) list.count(page, false);

    // The same data again (the next poll): the rows on screen stay the very same.
    const before = rowsOf(page, list);
    await drawWhole(page, list, want.length);
    const after = rowsOf(page, list);
    assert.equal(after.length, before.length);
    assert.ok(after.every((el, i) => el === before[i]), 'an unchanged list is not drawn again');

    // Changed data is drawn, whole and in order.
    list.change(page);
    const changed = list.expected(true);
    await drawWhole(page, list, changed.length);
    for (let i = 0; i < 3; i++) await page.tick(0);
    assert.deepEqual(rowsOf(page, list).map(list.text), changed);
    if (list.count) list.count(page, true);
    assert.equal(page.$(list.box).querySelector('.list-spacer'), null, 'no room is kept once the list is whole');
    page.assertNoErrors();
    page.close();
  });
}

test('while a long list is drawn in slices, the rows to come keep their room; a newer list replaces it whole', async () => {
  // jsdom lays nothing out: every invitation row is taken as 20 px high.
  const list = LISTS.find((l) => l.name === 'invitations');
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), {
    before(window, p) {
      Object.defineProperty(window.HTMLElement.prototype, 'offsetHeight', {
        configurable: true, get() { return this.classList.contains('invite-entry') ? 20 : 0; },
      });
      p.bridge.answer('get_state', { files: {}, groups: {} });
      list.setup(p, window);
    },
  });
  await page.window.PAGE_STARTED;
  await page.settle();
  page.live = true;
  const box = page.$(list.box);
  const spacer = () => box.querySelector('.list-spacer');
  list.show(page.window, page);
  await page.settle();
  const drawn = rowsOf(page, list).length;
  assert.ok(drawn < N);
  assert.equal(spacer().style.height, `${(N - drawn) * 20}px`, 'the room of every entry still to come');
  assert.equal(box.lastElementChild, spacer(), 'after the rows drawn so far');
  // A shorter list arrives while the long one is still being drawn: the long one's later
  // slices never land.
  page.invites = page.invites.slice(0, 5).map((g) => ({ ...g, name: `${g.name} new` }));
  await page.window.refreshInvites();
  await page.settle();
  for (let i = 0; i < 10; i++) await page.tick(0);
  assert.deepEqual(rowsOf(page, list).map(list.text), page.invites.map((g) => g.name));
  assert.equal(spacer(), null);
  page.close();
});

// Scrolls the list's box until the entry with text `text` is in the page; answers its row.
async function scrollTo(page, list, text) {
  const w = page.window;
  const scroller = scrollerOf(list, page.$(list.box));
  for (let step = 0; step < 2000; step++) {
    const row = rowsOf(page, list).find((el) => list.text(el) === text);
    if (row) return row;
    scroller.scrollTop += w.innerHeight;
    scroller.dispatchEvent(new w.Event('scroll'));
    await page.tick(20);
  }
  throw new Error(`${text} never drawn`);
}

test('the file browser keeps the selected row drawn and selected, however far it is scrolled away or redrawn', async () => {
  const list = LISTS[0];
  const page = await listPage(list);
  const w = page.window;
  list.show(w, page);
  await page.settle();
  const far = await scrollTo(page, list, 'file 2500.md');
  far.querySelector('.name').click();
  await page.settle();
  assert.equal(w.selected.rel, 'Big [g1]/file 2500.md');
  const selectedRels = () => [...page.$('browser').querySelectorAll('.file-entry.selected')].map((r) => r.dataset.rel);
  // Back to the top: the selected row stays in the page (the group header and the file
  // commands act on it), the very node the selection holds.
  const scroller = page.$('browser').parentElement;
  scroller.scrollTop = 0;
  scroller.dispatchEvent(new w.Event('scroll'));
  await page.tick(20);
  assert.deepEqual(selectedRels(), ['Big [g1]/file 2500.md']);
  assert.equal(w.selected.row.isConnected, true);
  assert.ok(rowsOf(page, list).length < 200);
  // A changed folder drawn again while the top is in view: still drawn and selected.
  list.change(page);
  await w.refreshBrowser('Big [g1]');
  await page.settle();
  assert.deepEqual(selectedRels(), ['Big [g1]/file 2500.md'], 'the selected row is still the selected one');
  // The open file's row, drawn when scrolled to, carries the mark.
  w.highlightOpenFile('Big [g1]/file 1700.md');
  w.currentRelPath = 'Big [g1]/file 1700.md';
  const open = await scrollTo(page, list, 'file 1700.md');
  assert.ok(open.classList.contains('open'));
  page.assertNoErrors();
  page.close();
});

test('Tab from the last card drawn brings in the cards after it (and Shift+Tab those before)', async () => {
  const list = LISTS.find((l) => l.name === 'notification cards');
  const page = await listPage(list);
  const w = page.window;
  list.show(w, page);
  await page.settle();
  const cards = rowsOf(page, list);
  const last = cards[cards.length - 1];
  const next = `ev${pad(cards.length)}`;
  assert.equal(rowsOf(page, list).some((el) => list.text(el) === next), false, 'the next card is not in the page yet');
  last.focus();
  last.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }));
  const after = rowsOf(page, list);
  const at = after.indexOf(last);
  assert.equal(list.text(after[at + 1]), next, 'the next card follows the focused one, ready for the focus');
  // Far down, Shift+Tab from the first card drawn brings in the one before it.
  const deep = await scrollTo(page, list, 'ev2000');
  const firstDrawn = rowsOf(page, list)[0];
  assert.notEqual(firstDrawn, deep);
  const before = list.text(firstDrawn).replace(/\d+$/, (d) => pad(Number(d) - 1));
  firstDrawn.focus();
  firstDrawn.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true }));
  const rows = rowsOf(page, list);
  assert.equal(list.text(rows[rows.indexOf(firstDrawn) - 1]), before);
  // The card holding the focus stays in the page when the list scrolls far from it.
  const scroller = scrollerOf(list, page.$(list.box));
  scroller.scrollTop = 0;
  scroller.dispatchEvent(new w.Event('scroll'));
  await page.tick(20);
  assert.equal(firstDrawn.isConnected, true);
  assert.equal(page.document.activeElement, firstDrawn);
  page.assertNoErrors();
  page.close();
});

test('the feedback card of a notification far down the list is drawn, marked and in focus', async () => {
  const list = LISTS.find((l) => l.name === 'feedback cards');
  const page = await listPage(list);
  const w = page.window;
  const items = page.items.map((it, i) => ({ ...it, chunk_id: `c${i}`, chunk_content: `Passage ${i}` }));
  w.renderFeedbackList(items, 'c2600');
  await page.settle();
  const marked = [...page.$('feedback-list').querySelectorAll('.feedback-card.highlight')];
  assert.equal(marked.length, 1);
  assert.equal(list.text(marked[0]), 'Note 2600');
  assert.ok(marked[0].classList.contains('focused'));
  assert.ok(rowsOf(page, list).length < 200);
  page.assertNoErrors();
  page.close();
});

test('the times of long lists read as Date\'s own locale texts', async () => {
  const page = await listPage(LISTS[2]);
  const w = page.window;
  const options = { year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit', timeZoneName: 'short' };
  for (const t of [0, Date.UTC(2026, 0, 1, 0, 0, 0), Date.UTC(2026, 11, 16, 14, 30, 5), Date.UTC(1999, 6, 4, 23, 59, 59)]) {
    assert.equal(w.formatLocaleDateTime(t), new w.Date(t).toLocaleString(), `default at ${t}`);
    assert.equal(w.formatLocaleDateTime(t, options), new w.Date(t).toLocaleString(undefined, options), `options at ${t}`);
  }
  page.close();
});

// Scrolling keeps the rows near the view as they are: a row the user changed (a passage
// opened) and scrolled a screen away is the same row, still open, when scrolled back; a
// small scroll within the rows already drawn adds and drops nothing.
test('scrolling a screen away and back leaves the rows near the view as the user left them', async () => {
  const list = LISTS.find((l) => l.name === 'feedback cards');
  const page = await listPage(list);
  const w = page.window;
  const items = page.items.map((it, i) => ({ ...it, chunk_id: `c${i}`, chunk_content: `Passage ${i}` }));
  w.renderFeedbackList(items);
  await page.settle();
  const box = page.$('feedback-list');
  const scroller = scrollerOf(list, box);
  const scrollBy = async (dy) => {
    scroller.scrollTop += dy;
    scroller.dispatchEvent(new w.Event('scroll'));
    await page.tick(20);
  };
  await scrollBy(0);
  const first = rowsOf(page, list)[0];
  const passage = first.querySelector('details.fb-section');
  passage.open = true;
  const cases = [
    { name: 'a few px', dy: 40 },
    { name: 'a screen', dy: w.innerHeight },
  ];
  for (const c of cases) {
    const mutations = [];
    const mo = new w.MutationObserver((records) => mutations.push(...records));
    mo.observe(box, { childList: true });
    await scrollBy(c.dy);
    await scrollBy(-c.dy);
    await Promise.resolve();
    mo.disconnect();
    assert.equal(rowsOf(page, list)[0], first, `${c.name} down and back: the same card`);
    assert.equal(first.querySelector('details.fb-section').open, true, `${c.name} down and back: the passage still open`);
    if (c.dy < 100) assert.deepEqual(mutations, [], 'a small scroll adds and drops no rows');
  }
  page.assertNoErrors();
  page.close();
});

test('a long sort takes a bounded part of the work per task, merges included, and keeps equal entries in their order', async () => {
  const page = await listPage(LISTS[0]);
  const w = page.window;
  let t = 0;
  w.listNow = () => (t += 6);
  const n = 8000;
  // Keys with many equal ones; the index tells equal entries apart.
  const items = Array.from({ length: n }, (_, i) => ({ key: (i * 7919) % 97, i }));
  let compares = 0;
  const perTask = [];
  const compare = (a, b) => { compares += 1; return a.key - b.key; };
  // Each task the sort hands on counts its own comparisons.
  const setTimeoutBefore = w.setTimeout;
  w.setTimeout = function (fn, ...rest) {
    return setTimeoutBefore.call(w, function (...args) {
      compares = 0;
      const out = fn.apply(this, args);
      perTask.push(compares);
      return out;
    }, ...rest);
  };
  let sorted = null;
  try {
    w.sortInSlices(items, compare).then((out) => { sorted = out; });
    perTask.push(compares);
    for (let turns = 0; sorted === null && turns < 100; turns++) await page.tick(0);
  } finally {
    w.setTimeout = setTimeoutBefore;
  }
  assert.ok(sorted, 'the sort ends');
  const want = items.slice().sort((a, b) => a.key - b.key || a.i - b.i);
  assert.deepEqual(sorted.map((x) => x.i), want.map((x) => x.i), 'the order of a stable sort');
  const most = Math.max(...perTask);
  assert.ok(perTask.length > 20, `the sort is spread over many tasks: ${perTask.length}`);
  assert.ok(most < n / 2, `no task does a whole merge of the list: at most ${most} comparisons in one`);
  page.close();
});

// A poll that changes one entry in view: that row is built anew with the new text; every
// other row in the page stays the very node it was, with what the user did to it (the
// focus on a card, a passage opened). Per list: how to change the entry at `at` in place of
// the service's list, the new text, and what the user does to another row.
const ONE_CHANGED = [
  {
    list: 'notification cards',
    change(p, at) { p.events = p.events.map((ev, i) => (i === at ? { ...ev, rationale: ['Reason changed'] } : ev)); },
    read: (row) => row.querySelector('.notif-rationale').textContent,
    want: 'Reason changed',
    touch(page, row) { row.focus(); },
    touched: (page, row) => page.document.activeElement === row,
  },
  {
    list: 'activity rows',
    change(p, at) { p.entries = p.entries.map((e, i) => (i === at ? { ...e, action: 'renamed' } : e)); },
    read: (row) => row.querySelector('.activity-line').textContent,
    want: 'User 0002 renamed Plan 2',
  },
  {
    list: 'feedback cards',
    setup(p) { p.items = p.items.map((it, i) => ({ ...it, chunk_id: `c${i}`, chunk_content: `Passage ${i}` })); },
    change(p, at) { p.items = p.items.map((it, i) => (i === at ? { ...it, feedback: 'Note changed' } : it)); },
    read: (row) => row.querySelector('.fb-body').textContent,
    want: 'Note changed',
    touch(page, row) { row.querySelector('details.fb-section').open = true; },
    touched: (page, row) => row.querySelector('details.fb-section').open === true,
  },
];

for (const c of ONE_CHANGED) {
  test(`${c.list}: a poll that changes one entry in view builds that row alone; the others stay as the user left them`, async () => {
    const list = LISTS.find((l) => l.name === c.list);
    const page = await listPage(list);
    const w = page.window;
    if (c.setup) c.setup(page);
    list.show(w, page);
    await page.settle();
    // Let the frame that fills the margin run, so the rows in the page are settled.
    await page.tick(20);
    const before = rowsOf(page, list);
    assert.ok(before.length > 3);
    if (c.touch) c.touch(page, before[0]);
    c.change(page, 2);
    list.show(w, page);
    await page.settle();
    const after = rowsOf(page, list);
    assert.equal(after.length, before.length, 'the same entries are in the page');
    assert.equal(c.read(after[2]), c.want, 'the changed entry shows its new text');
    assert.notEqual(after[2], before[2], 'its row is built anew');
    const kept = after.filter((row, i) => i !== 2 && row === before[i]).length;
    assert.equal(kept, before.length - 1, 'every other row is the same node');
    if (c.touched) assert.ok(c.touched(page, after[0]), 'what the user did to another row is still there');
    assert.equal(page.$(list.box).getAttribute('data-list-count'), String(N));
    page.assertNoErrors();
    page.close();
  });
}

// The work of a redraw follows the rows in the page, not the length of the list: what a
// row shows beyond its entry (a notification's title, an activity's link, a reference's
// local file) is asked for the rows drawn, never for every entry of a long list.
const ASKED = [
  { list: 'notification cards', fn: 'notifCardTitle' },
  { list: 'activity rows', fn: 'activityLinkTarget' },
  {
    list: 'feedback cards',
    fn: 'findRelPathByDocId',
    setup(p) { p.items = p.items.map((it) => ({ ...it, references: [{ title: 'Ref', document_id: 'doc-ref' }] })); },
  },
];

for (const c of ASKED) {
  test(`${c.list}: drawing and redrawing ${N} entries asks only the rows drawn what they show (${c.fn})`, async () => {
    const list = LISTS.find((l) => l.name === c.list);
    const page = await listPage(list);
    const w = page.window;
    if (c.setup) c.setup(page);
    const real = w[c.fn];
    let asked = 0;
    w[c.fn] = function (...args) { asked += 1; return real.apply(this, args); };
    try {
      list.show(w, page);
      await page.settle();
      await page.tick(20);
      const drawn = rowsOf(page, list).length;
      assert.ok(asked > 0 && asked <= 3 * drawn, `the first draw asked ${asked} times for ${drawn} rows`);
      asked = 0;
      // The same data again, as the next poll brings it.
      list.show(w, page);
      await page.settle();
      assert.ok(asked <= 3 * drawn, `the redraw asked ${asked} times for ${drawn} rows`);
      assert.ok(rowsOf(page, list).length === drawn);
    } finally {
      w[c.fn] = real;
    }
    page.assertNoErrors();
    page.close();
  });
}

test('a list drawn again much shorter, then long again: exactly its entries, in order', async () => {
  const list = LISTS.find((l) => l.name === 'notification cards');
  const page = await listPage(list);
  const w = page.window;
  const box = page.$(list.box);
  list.show(w, page);
  await page.settle();
  await page.tick(20);
  const long = page.events;
  page.events = long.slice(0, 5);
  list.show(w, page);
  await page.settle();
  assert.deepEqual(rowsOf(page, list).map(list.text), ['ev0000', 'ev0001', 'ev0002', 'ev0003', 'ev0004']);
  assert.equal(box.getAttribute('data-list-count'), '5');
  assert.equal([...box.querySelectorAll('.list-spacer')].filter((s) => parseFloat(s.style.height) > 0).length, 0, 'no room is kept for entries gone');
  page.events = long;
  list.show(w, page);
  await page.settle();
  assert.equal(box.getAttribute('data-list-count'), String(N));
  assert.deepEqual((await scrollThrough(page, list, list.expected(false))).seen, list.expected(false));
  page.assertNoErrors();
  page.close();
});

// The cards stay (their focus and open parts with them): only their times move on.
test('notification cards drawn again later show the relative times moved on', async () => {
  const list = LISTS.find((l) => l.name === 'notification cards');
  const page = await listPage(list);
  const w = page.window;
  list.show(w, page);
  await page.settle();
  const pill = () => rowsOf(page, list)[0].querySelector('.time-pill').textContent;
  assert.match(pill(), /^1m ago · /);
  const first = rowsOf(page, list)[0];
  await page.tick(10 * MINUTE);
  list.show(w, page);
  await page.settle();
  assert.match(pill(), /^11m ago · /);
  assert.equal(rowsOf(page, list)[0], first, 'the same card, its time updated in place');
  page.assertNoErrors();
  page.close();
});

test('the marked feedback card is brought into view again when a poll changes the cards around it, not when nothing changed', async () => {
  const list = LISTS.find((l) => l.name === 'feedback cards');
  const page = await listPage(list);
  const w = page.window;
  const brought = [];
  w.HTMLElement.prototype.scrollIntoView = function () { brought.push(this); };
  const items = page.items.map((it, i) => ({ ...it, chunk_id: `c${i}`, chunk_content: `Passage ${i}` }));
  w.currentDocId = 'doc-1';
  w.renderFeedbackList(items, 'c3');
  await page.settle();
  const marked = page.$('feedback-list').querySelector('.feedback-card.highlight');
  assert.equal(list.text(marked), 'Note 0003');
  assert.deepEqual(brought, [marked]);
  // The first poll after it; then the poll brings the same feedback again: nothing moves.
  w.renderFeedbackList(items.map((it) => ({ ...it })));
  await page.settle();
  const shown = brought.length;
  w.renderFeedbackList(items.map((it) => ({ ...it })));
  await page.settle();
  assert.equal(brought.length, shown);
  // The poll brings a changed card beside it: the marked card, still marked and in
  // focus, is brought into view again.
  w.renderFeedbackList(items.map((it, i) => (i === 1 ? { ...it, feedback: 'Note changed' } : it)));
  await page.settle();
  const now = page.$('feedback-list').querySelector('.feedback-card.highlight');
  assert.equal(list.text(now), 'Note 0003');
  assert.ok(now.classList.contains('focused'));
  assert.equal(brought.length, shown + 1);
  assert.equal(brought[shown], now);
  page.assertNoErrors();
  page.close();
});
