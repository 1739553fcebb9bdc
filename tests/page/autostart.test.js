'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

// The settings feature's checkbox, ticked as the settings load would have left it.
const START_AT_LOGIN_BOX = `
  (function () {
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.id = 'startAtLogin';
    document.getElementById('settingsSections').appendChild(box);
  })();`;

test('the tray entry flips start at login and leaves the Settings checkbox alone', async (t) => {
  for (const [was, now, step] of [[false, true, 'enable'], [true, false, 'disable']]) {
    await t.test(`${was ? 'on' : 'off'} -> ${now ? 'on' : 'off'}`, async () => {
      const page = await loadPage({ featureScript: START_AT_LOGIN_BOX });
      page.bridge.autostart.enabled = was;
      page.$('startAtLogin').checked = was;
      page.bridge.emit('tray-autostart', 'toggle');
      await page.settle();
      assert.equal(page.bridge.autostart.enabled, now);
      assert.deepEqual(page.bridge.autostart.calls, ['isEnabled', step]);
      assert.equal(page.$('startAtLogin').checked, was);
      page.close();
    });
  }
});

test('other tray-autostart payloads change nothing', async () => {
  const page = await loadPage();
  page.bridge.emit('tray-autostart', 'enable');
  page.bridge.emit('tray-autostart', null);
  await page.settle();
  assert.deepEqual(page.bridge.autostart.calls, []);
  page.close();
});

test('the Start at login checkbox enables and disables the facility', async () => {
  const page = await loadPage({ featureScript: START_AT_LOGIN_BOX });
  const box = page.$('startAtLogin');
  box.checked = true;
  box.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  await page.settle();
  assert.equal(page.bridge.autostart.enabled, true);
  box.checked = false;
  box.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  await page.settle();
  assert.equal(page.bridge.autostart.enabled, false);
  assert.deepEqual(page.bridge.autostart.calls, ['enable', 'disable']);
  page.close();
});

test('facility failures are ignored (logged only)', async () => {
  const page = await loadPage({ featureScript: START_AT_LOGIN_BOX });
  page.bridge.autostart.failWith = 'no autostart directory';
  page.bridge.emit('tray-autostart', 'toggle');
  const box = page.$('startAtLogin');
  box.checked = true;
  box.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  await page.settle();
  assert.equal(page.$('toast').classList.contains('show'), false);
  assert.match(page.logText(), /\[autostart\] no autostart directory/);
  page.assertNoErrors();
  page.close();
});
