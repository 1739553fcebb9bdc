'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');
const { dispatchError, commandTable } = require('./support/fake-bridge');

async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('expected a rejection');
}

test('without the desktop interface every bridge function falls back', async () => {
  const page = await loadPage({ bridge: false });
  const w = page.window;
  assert.equal(await rejection(w.invoke('get_state', {})), 'Velmora desktop interface unavailable');
  const unlisten = await w.listen('sync-log', () => {});
  // The same shape as the interface's answer: the function that unsubscribes.
  assert.equal(typeof unlisten, 'function');
  assert.equal(unlisten(), undefined);
  assert.equal(await rejection(w.dialogOpen({ directory: true })), 'Dialog plugin unavailable');
  assert.equal(await w.isAutostartEnabled(), false);
  assert.equal(await w.enableAutostart(), undefined);
  assert.equal(await w.disableAutostart(), undefined);
  assert.equal(await rejection(w.checkForAppUpdate()), 'Updater unavailable');
  // The page still comes up: signed out (the settings could not load) on the Main tab
  // under the sign-in overlay, and the log line of the bound (no-op) listener.
  assert.equal(w.ACTIVE_TAB, 'tab-main');
  assert.ok(w.document.body.classList.contains('login-visible'));
  assert.match(page.logText(), /\[bind\] sync-log listener bound/);
  page.assertNoErrors();
  page.close();
});

test('members missing from the interface fall back one by one', async () => {
  const page = await loadPage({
    bridge: false,
    before(window) {
      window.__VELMORA_DESKTOP__ = { invoke: (name, args) => Promise.resolve({ top: name, args }), autostart: {} };
    },
  });
  const answer = await page.window.invoke('get_state');
  assert.equal(answer.top, 'get_state');
  assert.deepEqual(JSON.parse(JSON.stringify(answer.args)), {});
  assert.equal(await page.window.isAutostartEnabled(), false);
  assert.equal(await rejection(page.window.dialogOpen()), 'Dialog plugin unavailable');
  page.close();
});

test('an interface that throws at once gives a rejection with its text', async () => {
  const page = await loadPage({
    bridge: false,
    before(window) {
      window.__VELMORA_DESKTOP__ = {
        core: { invoke() { throw new Error('bridge torn down'); } },
        dialog: { open() { throw 'no portal'; } },
      };
    },
  });
  assert.equal(await rejection(page.window.invoke('get_state', {})), 'bridge torn down');
  assert.equal(await rejection(page.window.dialogOpen({})), 'no portal');
  page.close();
});

// Every bridge function reaches its own member of the interface with the arguments it was
// given, passes the member's answer on, and turns a member that throws at once into a
// rejection with the error's text.
const MEMBERS = [
  // [page function, interface member, arguments, arguments the member gets, answer, page's answer]
  ['invoke', 'core.invoke', ['get_state', { a: 1 }], ['get_state', { a: 1 }], { files: {} }, { files: {} }],
  ['invoke', 'core.invoke', ['get_state'], ['get_state', {}], 1, 1],
  ['invoke', 'core.invoke', ['get_state', null], ['get_state', {}], 1, 1],
  ['listen', 'event.listen', ['sync-log', 'HANDLER'], ['sync-log', 'HANDLER'], 'unlisten', 'unlisten'],
  ['dialogOpen', 'dialog.open', [{ directory: true }], [{ directory: true }], '/home/u', '/home/u'],
  ['dialogOpen', 'dialog.open', [], [{}], null, null],
  ['enableAutostart', 'autostart.enable', [], [], undefined, undefined],
  ['disableAutostart', 'autostart.disable', [], [], undefined, undefined],
  ['isAutostartEnabled', 'autostart.isEnabled', [], [], true, true],
  ['isAutostartEnabled', 'autostart.isEnabled', [], [], 'yes', false],
  ['checkForAppUpdate', 'updater.check', [], [], { available: false }, { available: false }],
];

// An interface with every member of the table, each made by member(path, owner object).
function desktopInterface(member) {
  const api = {};
  for (const path of new Set(MEMBERS.map((row) => row[1]))) {
    const [group, name] = path.split('.');
    api[group] = api[group] || {};
    api[group][name] = member(path, api[group]);
  }
  return api;
}

test('each bridge function calls its own member and passes its answer on', async (t) => {
  for (const [fn, member, args, memberArgs, answer, want] of MEMBERS) {
    await t.test(`${fn}(${args.length}) -> ${member}`, async () => {
      const calls = [];
      const page = await loadPage({
        bridge: false,
        before(window) {
          window.__VELMORA_DESKTOP__ = desktopInterface((path, owner) => function (...got) {
            calls.push({ path, got, owner: this === owner });
            if (path !== member) throw new Error(`wrong member ${path}`);
            return answer;
          });
        },
      });
      calls.length = 0;
      const handler = () => {};
      const realArgs = args.map((a) => (a === 'HANDLER' ? handler : a));
      const got = await page.window[fn](...realArgs);
      assert.deepEqual(JSON.parse(JSON.stringify(got === undefined ? null : got)), want === undefined ? null : want);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].path, member);
      assert.equal(calls[0].owner, true, 'called on its owner object');
      const sent = calls[0].got.map((a) => (a === handler ? 'HANDLER' : JSON.parse(JSON.stringify(a))));
      assert.deepEqual(sent, memberArgs);
      page.close();
    });
  }
});

test('every bridge function turns a member that throws at once into a rejection', async (t) => {
  const names = [...new Set(MEMBERS.map((row) => row[0]))];
  const page = await loadPage({
    bridge: false,
    before(window) {
      window.__VELMORA_DESKTOP__ = desktopInterface((path) => () => { throw new Error(`${path} torn down`); });
    },
  });
  for (const fn of names) {
    await t.test(fn, async () => {
      const member = MEMBERS.find((row) => row[0] === fn)[1];
      assert.equal(await rejection(page.window[fn]('x', {})), `${member} torn down`);
    });
  }
  page.close();
});

test('invoke passes the name and arguments and resolves to the result', async () => {
  const page = await loadPage();
  page.bridge.answer('open_url', (args) => ({ echoed: args.url }));
  assert.deepEqual(JSON.parse(JSON.stringify(await page.window.invoke('open_url', { url: 'https://velmora.example/x y' }))),
    { echoed: 'https://velmora.example/x y' });
  assert.deepEqual(page.bridge.lastCall('open_url').args, { url: 'https://velmora.example/x y' });
  page.close();
});

test('invoke rejects with the back end\'s error text', async () => {
  const page = await loadPage();
  page.bridge.fail('open_url', 'No such file or directory (os error 2)');
  assert.equal(await rejection(page.window.invoke('open_url', { url: 'x' })), 'No such file or directory (os error 2)');
  page.close();
});

test('dialogOpen hands the options over and gives the chosen path', async () => {
  const page = await loadPage();
  page.bridge.dialogs.openAnswer = '/home/u/Velmora';
  const opts = { directory: true, multiple: false, title: 'Choose a folder' };
  assert.equal(await page.window.dialogOpen(opts), '/home/u/Velmora');
  assert.deepEqual(page.bridge.dialogs.open, [opts]);
  page.close();
});

test('the update check passes the facility\'s refusal on', async () => {
  const page = await loadPage();
  assert.equal(await rejection(page.window.checkForAppUpdate()), 'updater is not available');
  page.close();
});

test('the page can await the native confirmation', async () => {
  const page = await loadPage();
  page.bridge.dialogs.confirmAnswer = false;
  assert.equal(await page.window.confirm('Delete?'), false);
  assert.equal(page.bridge.dialogs.confirm[0].text, 'Delete?');
  page.close();
});

// The fake bridge checks calls as the program's dispatcher does, from the exported table.
test('the fake bridge refuses calls the dispatcher would refuse', async (t) => {
  const table = commandTable();
  assert.ok(table.has('resolve_close_behavior_decision'), 'the exported table has the close decision');
  const cases = [
    ['an unknown command', 'no_such_command', {}, 'Command no_such_command not found'],
    ['a missing required key', 'resolve_close_behavior_decision', { remember: true },
      'command resolve_close_behavior_decision missing required key action'],
    ['the snake_case twin does not count', 'open_url', { URL: 'x', u_r_l: 'x' }, 'command open_url missing required key url'],
    ['a required key given null', 'open_url', { url: null }, 'command open_url missing required key url'],
    ['a value of the wrong type', 'resolve_close_behavior_decision', { action: 'quit', remember: 'yes' },
      'invalid args `remember` for command `resolve_close_behavior_decision`: invalid type: string "yes", expected a boolean'],
    ['a number for a text', 'open_url', { url: 5 }, 'invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string'],
    ['arguments that are not an object', 'open_url', ['x'], 'invalid args for command `open_url`: invalid type: sequence, expected an object'],
    ['an optional key given null', 'resolve_close_behavior_decision', { action: 'quit', remember: null }, null],
    ['a complete call', 'resolve_close_behavior_decision', { action: 'quit', remember: false }, null],
  ];
  for (const [name, command, args, want] of cases) {
    await t.test(name, () => {
      const got = dispatchError(table, command, args);
      if (want instanceof RegExp) assert.match(got, want);
      else assert.equal(got, want);
    });
  }
  await t.test('through the page', async () => {
    const page = await loadPage();
    assert.equal(await rejection(page.window.invoke('resolve_close_behavior_decision', { remember: true })),
      'command resolve_close_behavior_decision missing required key action');
    assert.throws(() => page.bridge.answer('no_such_command', null), /not a command of the exported table/);
    page.close();
  });
});
