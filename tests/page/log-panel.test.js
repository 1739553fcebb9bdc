'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

test('log appends one line per entry and scrolls to the end', async () => {
  const page = await loadPage();
  const before = page.logText();
  page.window.log('[a] one');
  page.window.log('[b] two');
  assert.equal(page.logText(), before + '[a] one\n[b] two\n');
  page.close();
});

test('the log keeps only the last 5,000 lines and copies take what is kept', async () => {
  const page = await loadPage();
  for (let i = 0; i < 5003; i++) page.window.log(`line ${i} token=t${i}`);
  const lines = page.logText().split('\n').filter(Boolean);
  assert.equal(lines.length, 5000);
  assert.equal(lines[0], 'line 3 token=t3');
  assert.equal(lines[4999], 'line 5002 token=t5002');
  page.click('copyLog');
  await page.settle();
  const copied = page.bridge.clipboard.text.split('\n').filter(Boolean);
  assert.equal(copied.length, 5000);
  assert.equal(copied[0], 'line 3 token=[REDACTED]');
  page.close();
});

test('Clear empties the log with an idle toast', async () => {
  const page = await loadPage();
  page.window.log('something');
  page.click('clearLog');
  assert.equal(page.logText(), '');
  assert.equal(page.$('toast').textContent, 'Logs cleared');
  assert.equal(page.$('toast').getAttribute('data-variant'), 'idle');
  page.close();
});

test('the logs card is hidden at start and follows the Show logs checkbox', async () => {
  const page = await loadPage();
  const card = page.$('logsCard');
  assert.equal(card.hidden, true);
  // The checkbox belongs to the settings pane; it is drawn there by the settings feature.
  let box = page.$('showLogs');
  if (!box) {
    box = page.document.createElement('input');
    box.type = 'checkbox';
    box.id = 'showLogs';
    page.$('settingsSections').appendChild(box);
  }
  assert.equal(box.checked, false);
  box.checked = true;
  box.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.equal(card.hidden, false);
  box.checked = false;
  box.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.equal(card.hidden, true);
  page.close();
});

test('sync-log payloads become log lines; empty ones do not', async () => {
  const page = await loadPage();
  const seen = [];
  page.window.onSyncLog((text) => seen.push(text));
  const before = page.logText();
  page.bridge.emit('sync-log', '[stderr] disk full');
  page.bridge.emit('sync-log', '');
  page.bridge.emit('sync-log', null);
  page.bridge.emit('sync-log', { n: 1 });
  assert.equal(page.logText(), before + '[stderr] disk full\n{"n":1}\n');
  assert.deepEqual(seen, ['[stderr] disk full', '{"n":1}']);
  page.close();
});
