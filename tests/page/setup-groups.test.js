'use strict';
// The setup dialog's groups: the group box's debounced, paged search (latest search wins),
// loading, "Create", and the Explore Groups dialog (filters, paging, late answers, a page
// past the last one, the cards with "Use in picker" and "Assign", text-only rendering).
const test = require('node:test');
const assert = require('node:assert/strict');
const { settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function group(i, extra = {}) {
  const id = `g${String(i).padStart(3, '0')}`;
  return { group_id: id, name: `Group ${String(i).padStart(3, '0')}`, ...extra };
}

function groups(from, count, extra) {
  return Array.from({ length: count }, (_, k) => group(from + k, extra));
}

// A service of `total` groups answering list_setup_groups pages; `reportTotal` false leaves
// the total out as an older service does.
function pagedService(total, { reportTotal = true } = {}) {
  return (args) => {
    const size = args.pageSize;
    const start = (args.page - 1) * size;
    const count = Math.max(0, Math.min(size, total - start));
    return { groups: groups(start + 1, count), total_count: reportTotal ? total : 0 };
  };
}

async function openPage(answers = {}, options = {}) {
  const page = await loadWithSettings(settingsRecord({ ...SIGNED_IN, ...(options.settings || {}) }), {
    answers: { get_state: { files: {}, groups: {} }, ...answers },
    storage: { 'setupUtilityDismissed:usr_1': '1' },
    ...options,
  });
  return page;
}

function type(page, id, value, event = 'input') {
  const el = page.$(id);
  el.value = value;
  el.dispatchEvent(new page.window.Event(event, { bubbles: true }));
}

function cardTexts(page, listId, selector) {
  return [...page.$(listId).querySelectorAll(selector)].map((el) => el.textContent);
}

// Ids of a list made in the page's realm, as a list of this one.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

function ids(list) {
  return Array.from(list, (g) => g.group_id);
}

function listCalls(page) {
  return page.bridge.callsOf('list_setup_groups').map((c) => c.args);
}

test('group box: one local redraw per key, one search 220 ms after the last key', async () => {
  const page = await openPage({
    list_setup_groups: (args) => (args.query ? { groups: [{ group_id: 'zz', name: 'Abacus' }], total_count: 1 } : { groups: [group(1), group(2)], total_count: 2 }),
  });
  const w = page.window;
  w.SETUP_GROUPS = w.normalizeSetupGroups([group(1), { group_id: 'x-ab', name: 'Other' }, { group_id: 'q', name: 'Tab' }]);
  type(page, 'setupGroupSearch', 'a');
  type(page, 'setupGroupSearch', 'ab');
  // Filtered at once by name or id, ignoring case.
  assert.deepEqual(cardTexts(page, 'setupGroupList', '.setup-group-name'), ['Other', 'Tab']);
  await page.tick(219);
  assert.equal(listCalls(page).length, 0);
  await page.tick(1);
  await page.settle(20);
  const calls = listCalls(page);
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0], { own_only: false, ownOnly: false, query: 'ab', page: 1, page_size: 40, pageSize: 40 });
  assert.equal(page.$('setupStatus').textContent, 'Found 1 matching group.');
  assert.deepEqual(cardTexts(page, 'setupGroupList', '.setup-group-name'), ['Abacus']);
  // Emptying the box returns to the user's own groups, silently, 500 per page.
  type(page, 'setupGroupSearch', '');
  await page.tick(220);
  await page.settle(20);
  assert.deepEqual(listCalls(page)[1], { own_only: true, ownOnly: true, query: null, page: 1, page_size: 500, pageSize: 500 });
  assert.equal(page.$('setupStatus').textContent, '');
  assert.equal(page.$('setupGroupList').querySelectorAll('.setup-group-card').length, 2);
  page.assertNoErrors();
  page.close();
});

test('group box search: pages of 40, at most 6, and the closing status', async () => {
  const cases = [
    { name: 'a total of 500', service: pagedService(500), pages: 6, status: 'Showing 240 of 500 matching groups.' },
    { name: 'no total reported', service: pagedService(95, { reportTotal: false }), pages: 3, status: 'Found 95 matching groups.' },
    { name: 'a total of exactly 80', service: pagedService(80), pages: 2, status: 'Found 80 matching groups.' },
    { name: 'nothing found', service: pagedService(0), pages: 1, status: 'No groups found for "team".' },
    {
      name: 'a failed first page',
      service: () => { throw 'list_setup_groups failed: 502 Bad Gateway'; },
      pages: 1,
      status: 'No groups found for "team".',
      log: '[setup-groups] list_setup_groups failed: 502 Bad Gateway',
    },
    {
      name: 'a failed later page keeps what arrived',
      service: (args) => { if (args.page === 2) throw 'timed out'; return pagedService(200)(args); },
      pages: 2,
      size: 40,
      status: 'Showing 40 of 200 matching groups.',
    },
  ];
  for (const c of cases) {
    const page = await openPage({ list_setup_groups: c.service });
    await page.window.runSetupGroupSearch('  team ');
    const calls = listCalls(page);
    assert.equal(calls.length, c.pages, c.name);
    calls.forEach((args, i) => {
      assert.equal(args.page, i + 1, c.name);
      assert.equal(args.pageSize, 40, c.name);
      assert.equal(args.query, 'team', c.name);
      assert.equal(args.ownOnly, false, c.name);
    });
    assert.equal(page.$('setupStatus').textContent, c.status, c.name);
    if (c.size !== undefined) assert.equal(page.window.SETUP_GROUPS.length, c.size, c.name);
    if (c.log) assert.match(page.logText(), new RegExp(c.log.replace(/[[\]]/g, '\\$&')), c.name);
    page.close();
  }
});

test('group box search: answers and failures of an older search are dropped', async () => {
  const page = await openPage();
  const w = page.window;
  const held = page.bridge.hold('list_setup_groups');
  const older = w.runSetupGroupSearch('old');
  await page.settle();
  const newer = w.runSetupGroupSearch('new');
  await page.settle();
  assert.equal(held.count, 2);
  assert.equal(page.$('setupStatus').textContent, 'Searching groups for "new"...');
  held.resolve({ groups: [{ group_id: 'n1', name: 'New one' }], total_count: 1 }, 1);
  await newer;
  held.resolve({ groups: [{ group_id: 'o1', name: 'Old one' }], total_count: 1 }, 0);
  await older;
  assert.deepEqual(ids(w.SETUP_GROUPS), ['n1']);
  assert.equal(page.$('setupStatus').textContent, 'Found 1 matching group.');

  // A late failure of an older search leaves the newer list alone.
  const late = w.runSetupGroupSearch('late');
  await page.settle();
  const latest = w.runSetupGroupSearch('latest');
  await page.settle();
  held.resolve({ groups: [{ group_id: 'l1', name: 'Latest' }], total_count: 1 }, 3);
  await latest;
  held.reject('boom', 2);
  const result = await late;
  assert.equal(result, undefined);
  assert.deepEqual(ids(w.SETUP_GROUPS), ['l1']);
  assert.equal(page.$('setupStatus').textContent, 'Found 1 matching group.');
  assert.doesNotMatch(page.logText(), /boom/);

  // The own-groups load of an emptied box is a search too: a late answer is dropped.
  const own = w.runSetupGroupSearch('');
  await page.settle();
  const after = w.runSetupGroupSearch('after');
  await page.settle();
  held.resolve({ groups: [{ group_id: 'a1', name: 'After' }], total_count: 1 }, 5);
  await after;
  held.resolve({ groups: groups(1, 3), total_count: 3 }, 4);
  await own;
  assert.deepEqual(ids(w.SETUP_GROUPS), ['a1']);
  page.close();
});

test('loading groups: page size and page rules, signed out, failure', async () => {
  const page = await openPage({ list_setup_groups: { groups: [group(2), group(1), { group_id: 'g001', name: 'Dup' }], total_count: 0 } });
  const w = page.window;
  const sizes = [
    [{}, 500, 1],
    [{ query: 'x' }, 40, 1],
    [{ pageSize: 0 }, 1, 1],
    [{ pageSize: 900 }, 500, 1],
    [{ pageSize: 'many' }, 100, 1],
    [{ page: 0, pageSize: 7.9 }, 7, 1],
    [{ page: 3 }, 500, 3],
  ];
  for (const [opts, size, pageNo] of sizes) {
    const result = await w.loadSetupGroups({ silent: true, ...opts });
    const args = page.bridge.lastCall('list_setup_groups').args;
    assert.equal(args.pageSize, size, JSON.stringify(opts));
    assert.equal(args.page_size, size, JSON.stringify(opts));
    assert.equal(args.page, pageNo, JSON.stringify(opts));
    // Without a reported total the number received stands in.
    assert.equal(result.total_count, 3);
    assert.equal(result.groups.length, 3);
  }
  // Normalised: unique by id, sorted by name.
  assert.deepEqual(Array.from(w.SETUP_GROUPS, (g) => g.name), ['Group 001', 'Group 002']);

  // Not silent: status while loading, cleared after.
  page.click('setupRefreshGroups');
  assert.equal(page.$('setupStatus').textContent, 'Loading groups...');
  await page.settle(10);
  assert.equal(page.$('setupStatus').textContent, '');
  assert.equal(page.bridge.lastCall('list_setup_groups').args.ownOnly, true);

  page.bridge.fail('list_setup_groups', 'Missing user_id');
  const failed = await w.loadSetupGroups({});
  assert.deepEqual(plain(failed), { groups: [], total_count: 0, error: 'Missing user_id' });
  assert.equal(page.$('setupStatus').textContent, 'Failed to load groups: Missing user_id');
  assert.match(page.logText(), /\[setup-groups\] Missing user_id/);
  assert.equal(w.SETUP_GROUPS.length, 0);
  assert.equal(page.$('setupGroupList').textContent, 'No groups available yet.');
  page.close();

  const out = await openPage({}, { settings: { auth_token: null } });
  const before = out.bridge.callsOf('list_setup_groups').length;
  out.window.SETUP_GROUPS = [{ group_id: 'x', name: 'x' }];
  const r = await out.window.loadSetupGroups({});
  assert.deepEqual(plain(r), { groups: [], total_count: 0 });
  assert.equal(out.bridge.callsOf('list_setup_groups').length, before);
  assert.equal(out.window.SETUP_GROUPS.length, 0);
  out.close();
});

test('create: prompt, trimmed answer, the list grows, nothing assigned; cancel and failure', async () => {
  const page = await openPage({ create_group_for_setup: (args) => ({ group_id: ' g-new ', name: args.name === 'Plain' ? undefined : ` ${args.name} ` }) });
  const w = page.window;
  const prompts = [];
  let answer = '  Research  ';
  w.prompt = (text) => { prompts.push(text); return answer; };
  const created = await w.createSetupGroup();
  assert.deepEqual(prompts, ['New group name:']);
  assert.deepEqual(page.bridge.lastCall('create_group_for_setup').args, { name: 'Research' });
  assert.deepEqual({ ...created }, { group_id: 'g-new', name: 'Research' });
  assert.deepEqual(ids(w.SETUP_GROUPS), ['g-new']);
  assert.equal(page.$('setupStatus').textContent, 'Created group "Research".');
  assert.deepEqual(cardTexts(page, 'setupGroupList', '.setup-group-name'), ['Research']);
  assert.deepEqual(Object.keys(w.SETUP_FOLDER_ASSIGNMENTS), []);

  // No name in the reply: the requested name.
  answer = 'Plain';
  assert.equal((await w.createSetupGroup()).name, 'Plain');

  for (const none of [null, '', '   ']) {
    answer = none;
    const before = page.bridge.callsOf('create_group_for_setup').length;
    assert.equal(await w.createSetupGroup(), undefined);
    assert.equal(page.bridge.callsOf('create_group_for_setup').length, before);
  }

  answer = 'Broken';
  page.bridge.fail('create_group_for_setup', 'create_group_for_setup failed (409 Conflict): name taken');
  page.click('setupCreateGroup');
  await page.settle(10);
  assert.equal(page.$('setupStatus').textContent, 'Failed to create group: create_group_for_setup failed (409 Conflict): name taken');
  assert.match(page.logText(), /\[setup-create-group\] create_group_for_setup failed \(409 Conflict\): name taken/);
  assert.equal(w.SETUP_GROUPS.length, 1);
  page.close();
});

test('explore: opening loads page 1; paging limits; filters queue one reload from page 1', async () => {
  const page = await openPage({ list_setup_groups: pagedService(75) });
  const w = page.window;
  page.click('setupExploreGroups');
  assert.equal(page.$('setupExploreGroupsModal').classList.contains('show'), true);
  await page.settle(10);
  assert.deepEqual(listCalls(page)[0], {
    own_only: false, ownOnly: false, query: null, page: 1, page_size: 30, pageSize: 30,
    visibility: null, category: null, sort: null,
  });
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 1 of 3 \u2022 30 shown / 75 total');
  assert.equal(page.$('setupExploreStatus').textContent, 'Showing 30 groups from all groups.');
  assert.equal(page.$('setupExplorePrev').disabled, true);
  assert.equal(page.$('setupExploreNext').disabled, false);

  // "Previous" on page 1 does nothing, even when called past the disabled button.
  await w.setupExplorePage(-1);
  assert.equal(listCalls(page).length, 1);

  page.click('setupExploreNext');
  assert.equal(page.$('setupExploreList').textContent, 'Loading groups...');
  assert.equal(page.$('setupExploreNext').disabled, true);
  // "Next" while a page is loading does nothing.
  await w.setupExplorePage(1);
  await page.settle(10);
  assert.deepEqual(listCalls(page).map((a) => a.page), [1, 2]);
  page.click('setupExploreNext');
  await page.settle(10);
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 3 of 3 \u2022 15 shown / 75 total');
  assert.equal(page.$('setupExploreNext').disabled, true);
  await w.setupExplorePage(1);
  assert.equal(listCalls(page).length, 3);
  page.click('setupExplorePrev');
  await page.settle(10);
  assert.equal(w.SETUP_EXPLORE_PAGE, 2);

  // Every filter queues a reload; a burst of changes gives one request, from page 1.
  type(page, 'setupExploreSearch', '  Lab ');
  type(page, 'setupExploreScope', 'mine', 'change');
  type(page, 'setupExploreVisibility', 'public', 'change');
  type(page, 'setupExploreCategory', ' Science ');
  type(page, 'setupExploreSort', 'recently_created', 'change');
  await page.tick(219);
  assert.equal(listCalls(page).length, 4);
  await page.tick(1);
  await page.settle(10);
  assert.equal(listCalls(page).length, 5);
  assert.deepEqual(listCalls(page)[4], {
    own_only: true, ownOnly: true, query: 'Lab', page: 1, page_size: 30, pageSize: 30,
    visibility: 'public', category: 'Science', sort: 'recently_created',
  });
  assert.equal(page.$('setupExploreStatus').textContent, 'Showing 30 groups from your groups.');

  // Closing and reopening keeps page and filters without a request; the backdrop closes.
  page.click('setupExploreNext');
  await page.settle(10);
  page.click('setupExploreCloseBottom');
  assert.equal(page.$('setupExploreGroupsModal').classList.contains('show'), false);
  page.$('setupExploreSearch').value = 'changed but not applied';
  page.click('setupExploreGroups');
  await page.settle(10);
  assert.equal(listCalls(page).length, 6);
  assert.equal(page.$('setupExploreSearch').value, 'Lab');
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 2 of 3 \u2022 30 shown / 75 total');
  page.$('setupExploreGroupsModal').dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  assert.equal(page.$('setupExploreGroupsModal').classList.contains('show'), false);

  // "Refresh" reads the filters and reloads from page 1 at once.
  page.$('setupExploreSearch').value = 'x';
  page.click('setupExploreRefresh');
  await page.settle(10);
  assert.equal(listCalls(page)[6].page, 1);
  assert.equal(listCalls(page)[6].query, 'x');
  await page.tick(500);
  assert.equal(listCalls(page).length, 7);
  page.assertNoErrors();
  page.close();
});

test('explore: a late answer of earlier filters is dropped', async () => {
  const page = await openPage();
  const w = page.window;
  const held = page.bridge.hold('list_setup_groups');
  w.openSetupExploreGroups();
  await page.settle();
  type(page, 'setupExploreSearch', 'alpha');
  await page.tick(220);
  assert.equal(held.count, 2);
  held.resolve({ groups: [{ group_id: 'a1', name: 'Alpha lab' }], total_count: 1 }, 1);
  await page.settle(10);
  held.resolve({ groups: groups(1, 30), total_count: 90 }, 0);
  await page.settle(10);
  assert.deepEqual(cardTexts(page, 'setupExploreList', '.setup-explore-name'), ['Alpha lab']);
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 1 of 1 \u2022 1 shown / 1 total');
  assert.equal(w.SETUP_EXPLORE_LOADING, false);

  // While the latest load is out, an older one finishing does not end the loading state.
  type(page, 'setupExploreSearch', 'beta');
  await page.tick(220);
  type(page, 'setupExploreSearch', 'gamma');
  await page.tick(220);
  held.reject('old failure', 2);
  await page.settle(10);
  assert.equal(w.SETUP_EXPLORE_LOADING, true);
  assert.equal(page.$('setupExploreList').textContent, 'Loading groups...');
  assert.doesNotMatch(page.logText(), /old failure/);
  held.resolve({ groups: [{ group_id: 'c1', name: 'Gamma' }], total_count: 1 }, 3);
  await page.settle(10);
  assert.deepEqual(cardTexts(page, 'setupExploreList', '.setup-explore-name'), ['Gamma']);
  page.close();
});

test('explore: a page past the last one shows the last page rather than an empty one', async () => {
  let total = 90;
  const page = await openPage({ list_setup_groups: (args) => pagedService(total)(args) });
  const w = page.window;
  await w.openSetupExploreGroups();
  page.click('setupExploreNext');
  await page.settle(10);
  page.click('setupExploreNext');
  await page.settle(10);
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 3 of 3 \u2022 30 shown / 90 total');
  // The matching groups shrink to 40 while page 3 is reloaded.
  total = 40;
  await w.loadSetupExploreGroups();
  assert.deepEqual(listCalls(page).map((a) => a.page), [1, 2, 3, 3, 2]);
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 2 of 2 \u2022 10 shown / 40 total');
  assert.equal(page.$('setupExploreList').querySelectorAll('.setup-explore-card').length, 10);
  assert.equal(page.$('setupExploreStatus').textContent, 'Showing 10 groups from all groups.');
  // None left at all: page 1, no rows.
  total = 0;
  await w.loadSetupExploreGroups();
  assert.deepEqual(listCalls(page).map((a) => a.page).slice(5), [2, 1]);
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 1 of 1 \u2022 0 shown');
  assert.equal(page.$('setupExploreList').textContent, 'No groups match these filters.');
  assert.equal(page.$('setupExploreStatus').textContent, 'No groups match these filters.');
  page.close();
});

test('explore: a failed page, and signed out nothing is asked', async () => {
  const page = await openPage();
  page.bridge.fail('list_setup_groups', 'list_setup_groups failed: 500 Internal Server Error');
  await page.window.openSetupExploreGroups();
  assert.equal(page.$('setupExploreStatus').textContent, 'Failed to load groups: list_setup_groups failed: 500 Internal Server Error');
  assert.match(page.logText(), /\[setup-explore-groups\] list_setup_groups failed: 500/);
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 1 of 1 \u2022 0 shown');
  assert.equal(page.$('setupExploreList').textContent, 'No groups match these filters.');
  page.close();

  const out = await openPage({}, { settings: { auth_token: null } });
  const before = out.bridge.callsOf('list_setup_groups').length;
  await out.window.openSetupExploreGroups();
  assert.equal(out.bridge.callsOf('list_setup_groups').length, before);
  assert.equal(out.$('setupExploreList').textContent, 'No groups match these filters.');
  out.close();
});

test('explore cards: chips, "Use in picker", the folder choice and "Assign"', async () => {
  const rows = [
    { group_id: 'g-t', name: 'Team', visibility: 'Internal ', category: 'Research', user_count: 4, document_count: 0, description: 'Our lab' },
    { group_id: 'g-b', name: 'Bare' },
  ];
  const page = await openPage({ list_setup_groups: { groups: rows, total_count: 2 } });
  const w = page.window;
  w.SETUP_SOURCES = ['/home/u/Velmora/Docs/'];
  await w.openSetupExploreGroups();
  const cards = [...page.$('setupExploreList').querySelectorAll('.setup-explore-card')];
  assert.deepEqual(cards.map((c) => c.dataset.gid), ['g-b', 'g-t']);
  const chips = (card) => [...card.querySelectorAll('.setup-explore-chip')].map((c) => c.textContent);
  assert.deepEqual(chips(cards[0]), []);
  assert.deepEqual(chips(cards[1]), ['internal', 'Research', '4 members', '0 docs']);
  assert.equal(cards[1].querySelector('.setup-explore-desc').textContent, 'Our lab');
  assert.equal(cards[0].querySelector('.setup-explore-desc'), null);

  // Exactly one folder: chosen by itself, "Assign" enabled.
  const select = page.$('setupExploreAssignFolder');
  assert.deepEqual([...select.options].map((o) => [o.value, o.textContent, o.title]), [
    ['', 'Select a folder...', ''],
    ['/home/u/Velmora/Docs', 'Docs', '/home/u/Velmora/Docs'],
  ]);
  assert.equal(select.value, '/home/u/Velmora/Docs');
  const assign = (card) => card.querySelector('[data-action="assign"]');
  const use = (card) => card.querySelector('[data-action="use"]');
  assert.equal(assign(cards[1]).disabled, false);

  use(cards[1]).click();
  assert.deepEqual(ids(w.SETUP_GROUPS), ['g-t']);
  assert.equal(page.$('setupExploreStatus').textContent, 'Added "Team" to the group picker.');
  assert.equal(page.$('setupStatus').textContent, 'Added "Team" to the group picker.');
  // Already there: nothing changes, nothing is redrawn, the status still shows.
  const drawn = [page.$('setupGroupList').firstElementChild, page.$('setupFolderList').firstElementChild];
  page.$('setupStatus').textContent = '';
  use(cards[1]).click();
  assert.equal(w.SETUP_GROUPS.length, 1);
  assert.deepEqual([page.$('setupGroupList').firstElementChild, page.$('setupFolderList').firstElementChild], drawn);
  assert.ok(drawn[0] && drawn[1]);
  assert.equal(page.$('setupStatus').textContent, 'Added "Team" to the group picker.');

  // Assign: the folder's assignment feeds the setup dialog, both statuses tell it.
  assign(cards[0]).click();
  assert.deepEqual({ ...w.SETUP_FOLDER_ASSIGNMENTS['/home/u/Velmora/Docs'] }, { group_id: 'g-b', name: 'Bare' });
  assert.deepEqual(ids(w.SETUP_GROUPS), ['g-b', 'g-t']);
  assert.equal(page.$('setupExploreStatus').textContent, 'Assigned "Docs" to "Bare".');
  assert.equal(page.$('setupStatus').textContent, 'Assigned "Docs" to "Bare".');

  // Two folders: none chosen; "Assign" disabled until one is; the choice stays on redraw.
  w.SETUP_SOURCES = ['/home/u/Velmora/Notes', '/home/u/Velmora/Talks', '/home/u/Velmora/Notes/'];
  w.renderSetupExploreAssignFolders();
  w.renderSetupExploreList();
  assert.equal(select.options.length, 3);
  assert.equal(select.value, '');
  const fresh = () => [...page.$('setupExploreList').querySelectorAll('.setup-explore-card')];
  assert.equal(assign(fresh()[0]).disabled, true);
  w.assignSetupExploreGroup(w.SETUP_EXPLORE_ROWS[1]);
  assert.equal(page.$('setupExploreStatus').textContent, 'Choose a folder to assign first.');
  type(page, 'setupExploreAssignFolder', '/home/u/Velmora/Notes', 'change');
  assert.equal(assign(fresh()[0]).disabled, false);
  w.renderSetupExploreAssignFolders();
  assert.equal(select.value, '/home/u/Velmora/Notes');
  assign(fresh()[1]).click();
  assert.equal(w.SETUP_FOLDER_ASSIGNMENTS['/home/u/Velmora/Notes'].group_id, 'g-t');

  // The fresh way offers its one location; no folder at all reads "No folders selected".
  w.SETUP_MODE = 'fresh_velmora';
  w.SETUP_FRESH_ROOT = '/home/u/Velmora/';
  w.renderSetupExploreAssignFolders();
  assert.deepEqual([...select.options].map((o) => o.value), ['', '/home/u/Velmora']);
  assert.equal(select.value, '/home/u/Velmora');
  w.SETUP_FRESH_ROOT = '';
  w.renderSetupExploreAssignFolders();
  assert.deepEqual([...select.options].map((o) => o.textContent), ['No folders selected']);
  page.assertNoErrors();
  page.close();
});

test('names, ids, categories, descriptions and folders from outside are shown as text', async () => {
  const hostile = {
    group_id: 'g-x', name: HOSTILE, visibility: '<b>public</b>', category: '<script>window.__pwned=2</script>',
    description: '<iframe src="javascript:window.__pwned=3"></iframe>', user_count: 1,
  };
  const page = await openPage({
    list_setup_groups: { groups: [hostile], total_count: 1 },
    create_group_for_setup: { group_id: 'g-y', name: HOSTILE },
  });
  const w = page.window;
  w.SETUP_SOURCES = [`/home/u/${HOSTILE}`];
  await w.loadSetupGroups({});
  await w.openSetupExploreGroups();
  const card = page.$('setupExploreList').querySelector('.setup-explore-card');
  assert.equal(card.querySelector('.setup-explore-name').textContent, HOSTILE);
  assert.deepEqual([...card.querySelectorAll('.setup-explore-chip')].map((c) => c.textContent),
    ['<b>public</b>', '<script>window.__pwned=2</script>', '1 members']);
  assert.equal(card.querySelector('.setup-explore-desc').textContent, hostile.description);
  assert.equal(page.$('setupGroupList').querySelector('.setup-group-name').textContent, HOSTILE);
  assert.equal(page.$('setupGroupList').querySelector('.setup-group-meta').textContent,
    '<b>public</b> \u2022 <script>window.__pwned=2</script>');
  const option = page.$('setupExploreAssignFolder').options[1];
  assert.equal(option.textContent, HOSTILE);
  assert.equal(option.title, `/home/u/${HOSTILE}`);
  card.querySelector('[data-action="assign"]').click();
  assert.equal(page.$('setupExploreStatus').textContent, `Assigned "${HOSTILE}" to "${HOSTILE}".`);
  w.prompt = () => 'Anything';
  await w.createSetupGroup();
  assert.equal(page.$('setupStatus').textContent, `Created group "${HOSTILE}".`);
  type(page, 'setupExploreSearch', HOSTILE);
  await page.tick(220);
  await page.settle(10);
  for (const id of ['setupExploreGroupsModal', 'setupGroupList', 'setupFolderList', 'setupStatus']) {
    assert.equal(page.$(id).querySelectorAll('img, script, iframe, b').length, 0, id);
  }
  assert.equal(w.__pwned, undefined);
  page.assertNoErrors();
  page.close();
});

test('explore: kept rows belong to the signed-in user; a reset of all data forgets them', async () => {
  const page = await openPage({
    list_setup_groups: (args) => ({ groups: [{ group_id: `g-${page.window.CFG.user_id}`, name: `Own of ${page.window.CFG.user_id}` }], total_count: 1 }),
    reset_user_data: { local_reset: true, warnings: [], errors: [] },
  });
  const w = page.window;
  await w.openSetupExploreGroups();
  w.closeSetupExploreGroups();
  // Reopened for the same user: the kept page, no request.
  await w.openSetupExploreGroups();
  assert.equal(listCalls(page).length, 1);
  w.closeSetupExploreGroups();
  // Another user signed in on this page: loaded afresh, never the other user's rows.
  w.CFG = { ...w.CFG, user_id: 'usr_2', auth_token: 'tok-2' };
  await w.openSetupExploreGroups();
  assert.equal(listCalls(page).length, 2);
  assert.deepEqual(cardTexts(page, 'setupExploreList', '.setup-explore-name'), ['Own of usr_2']);
  w.closeSetupExploreGroups();

  type(page, 'setupExploreSearch', 'pending');
  page.click('openResetDataModal');
  page.$('resetConfirmText').value = 'DELETE';
  page.click('confirmResetData');
  await page.settle(20);
  assert.equal(page.bridge.callsOf('reset_user_data').length, 1);
  assert.equal(w.SETUP_EXPLORE_ROWS.length, 0);
  assert.equal(page.$('setupExploreSearch').value, '');
  assert.equal(page.$('setupExplorePageText').textContent, 'Page 1 of 1 \u2022 0 shown');
  // The reload queued before the reset does not run (the reset's own reload of the settings
  // may open the setup dialog, which loads the own groups, 500 per page).
  await page.tick(500);
  assert.equal(listCalls(page).filter((a) => a.pageSize === 30).length, 2);
  page.close();
});
