'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

// The settings feature's close-behaviour select and a recorder in place of the metrics
// feature's recordClientMetric.
const SETTINGS_AND_METRICS = `
  (function () {
    var select = document.createElement('select');
    select.id = 'closeBehavior';
    ['ask', 'hide_to_tray', 'quit'].forEach(function (v) {
      var o = document.createElement('option');
      o.value = v;
      o.textContent = v;
      select.appendChild(o);
    });
    document.getElementById('settingsSections').appendChild(select);
  })();
  var METRICS = [];
  function recordClientMetric(kind, name, payload) { METRICS.push([kind, name, payload]); return true; }
`;

async function openDialog(options = {}) {
  const page = await loadPage({ featureScript: SETTINGS_AND_METRICS, ...options });
  page.window.CFG = page.window.JSON.parse('{"close_behavior":"ask","close_behavior_prompted":false,"base_url":"https://api.velmora.example/api"}');
  page.$('closeBehavior').value = 'ask';
  page.$('closeBehaviorRemember').checked = true; // left over from an earlier question
  page.bridge.emit('close-policy-requested', { first_time: true });
  return page;
}

function shown(page) {
  return page.$('closeBehaviorModal').classList.contains('show');
}

test('the close question shows the dialog with Remember unticked and the focus inside', async () => {
  const page = await openDialog();
  assert.equal(shown(page), true);
  assert.equal(page.$('closeBehaviorModal').getAttribute('aria-hidden'), 'false');
  assert.equal(page.$('closeBehaviorRemember').checked, false);
  assert.equal(page.document.activeElement, page.$('closeBehaviorHide'));
  assert.equal(page.$('closeBehaviorText').textContent, 'Closing the window can either hide Velmora to tray or fully quit the app.');
  page.close();
});

const DECISIONS = [
  { button: 'closeBehaviorHide', remember: false, action: 'hide_to_tray', stored: 'ask', select: 'ask' },
  { button: 'closeBehaviorHide', remember: true, action: 'hide_to_tray', stored: 'hide_to_tray', select: 'hide_to_tray' },
  { button: 'closeBehaviorQuit', remember: false, action: 'quit', stored: 'ask', select: 'ask' },
  { button: 'closeBehaviorQuit', remember: true, action: 'quit', stored: 'quit', select: 'quit' },
];

test('an answer is sent, noted in CFG and the dialog hides', async (t) => {
  for (const d of DECISIONS) {
    await t.test(`${d.button}, remember ${d.remember}`, async () => {
      const page = await openDialog();
      page.$('closeBehaviorRemember').checked = d.remember;
      page.click(d.button);
      await page.settle();
      const calls = page.bridge.callsOf('resolve_close_behavior_decision');
      assert.equal(calls.length, 1);
      assert.deepEqual(calls[0].args, { action: d.action, remember: d.remember });
      assert.equal(calls[0].error, null);
      assert.equal(page.window.CFG.close_behavior_prompted, true);
      assert.equal(page.window.CFG.close_behavior, d.stored);
      assert.equal(page.window.CFG.base_url, 'https://api.velmora.example/api');
      assert.equal(page.$('closeBehavior').value, d.select);
      assert.deepEqual(JSON.parse(JSON.stringify(page.window.METRICS)),
        [['usage', 'close_behavior_decided', { action: d.action, remember: d.remember }]]);
      assert.equal(shown(page), false);
      page.close();
    });
  }
});

const DISMISSALS = [
  ['Cancel', (page) => page.click('closeBehaviorCancel')],
  ['the × button', (page) => page.click('closeCloseBehaviorModal')],
  ['the backdrop', (page) => page.click('closeBehaviorModal')],
  ['Escape inside the dialog', (page) => page.key('closeBehaviorRemember', 'Escape')],
];

test('dismissing calls nothing and the next close asks again', async (t) => {
  for (const [name, dismiss] of DISMISSALS) {
    await t.test(name, async () => {
      const page = await openDialog();
      const before = page.bridge.calls.length;
      dismiss(page);
      await page.settle();
      assert.equal(shown(page), false);
      assert.deepEqual(page.bridge.calls.slice(before), []);
      assert.equal(page.window.CFG.close_behavior_prompted, false);
      page.bridge.emit('close-policy-requested', { first_time: true });
      assert.equal(shown(page), true);
      page.close();
    });
  }
});

test('a click inside the dialog or Escape elsewhere keeps it open', async () => {
  const page = await openDialog();
  page.click('closeBehaviorText');
  page.key(page.document.body, 'Escape');
  assert.equal(shown(page), true);
  page.close();
});

test('a failed answer shows a toast, logs the error and leaves CFG as it was', async () => {
  const page = await openDialog();
  page.bridge.fail('resolve_close_behavior_decision', 'settings busy');
  page.$('closeBehaviorRemember').checked = true;
  page.click('closeBehaviorQuit');
  await page.settle();
  assert.equal(page.$('toast').textContent, 'Close action failed');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'error');
  assert.match(page.logText(), /^\[close-behavior\] settings busy$/m);
  assert.equal(page.window.CFG.close_behavior_prompted, false);
  assert.equal(page.window.CFG.close_behavior, 'ask');
  assert.equal(page.$('closeBehavior').value, 'ask');
  assert.deepEqual(page.window.METRICS.length, 0);
  assert.equal(shown(page), false);
  page.close();
});

test('a second press while the answer is on its way sends nothing more', async () => {
  const page = await openDialog();
  const held = page.bridge.hold('resolve_close_behavior_decision');
  page.click('closeBehaviorHide');
  page.click('closeBehaviorQuit');
  page.click('closeBehaviorHide');
  await page.settle();
  assert.equal(page.bridge.callsOf('resolve_close_behavior_decision').length, 1);
  assert.equal(page.$('closeBehaviorQuit').disabled, true);
  held.resolve(null);
  await page.settle();
  assert.equal(shown(page), false);
  assert.equal(page.$('closeBehaviorQuit').disabled, false);
  page.close();
});

test('Tab keeps the focus inside the dialog', async () => {
  const page = await openDialog();
  const last = page.$('closeBehaviorHide');
  last.focus();
  page.key(last, 'Tab');
  assert.equal(page.document.activeElement, page.$('closeCloseBehaviorModal'));
  page.key(page.$('closeCloseBehaviorModal'), 'Tab', { shiftKey: true });
  assert.equal(page.document.activeElement, last);
  page.close();
});
