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
  // The oldest lines go once the burst's script is done.
  await page.settle();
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

// Counts what a burst of lines costs the panel: reads of its layout size (each one forces a
// layout), recounts of its nodes, and the scroll position it is given.
function watchPanel(page) {
  const el = page.$('log');
  const seen = { layoutReads: 0, nodeRecounts: 0, scrolledTo: [] };
  const nodesOf = Object.getOwnPropertyDescriptor(page.window.Node.prototype, 'childNodes').get;
  Object.defineProperty(el, 'childNodes', { configurable: true, get() { seen.nodeRecounts++; return nodesOf.call(el); } });
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get() { seen.layoutReads++; return 4321; } });
  Object.defineProperty(el, 'scrollTop', { configurable: true, get() { return 0; }, set(v) { seen.scrolledTo.push(v); } });
  return seen;
}

test('a batch of agent lines costs the panel one node per line: one trim after it, one scroll in the next frame', async () => {
  const page = await loadPage();
  await page.tick(100);
  const seen = watchPanel(page);
  const exits = [];
  page.window.onSyncLog((text) => { if (text.includes('[sync-exit]')) exits.push(text); });
  // As the program delivers a batch: one event per line, all in one script run.
  const total = 12000;
  for (let i = 0; i < total; i++) page.bridge.emit('sync-log', `agent line ${i}`);
  page.bridge.emit('sync-log', '[sync-log] 345 lines dropped');
  page.bridge.emit('sync-log', '[sync-exit] code=0');
  assert.equal(seen.nodeRecounts, 0, 'no recount of the panel per line');
  assert.equal(seen.layoutReads, 0, 'no layout per line');
  assert.deepEqual(exits, ['[sync-exit] code=0']);
  await page.settle(1);
  const lines = page.logText().split('\n').filter(Boolean);
  assert.equal(lines.length, 5000);
  assert.equal(lines[0], `agent line ${total + 2 - 5000}`);
  assert.deepEqual(lines.slice(-3), [`agent line ${total - 1}`, '[sync-log] 345 lines dropped', '[sync-exit] code=0']);
  assert.deepEqual(seen.scrolledTo, []);
  await page.tick(16);
  assert.equal(seen.layoutReads, 1);
  assert.deepEqual(seen.scrolledTo, [4321]);
  // The next line still counts from what the panel holds: one more line, one line out.
  page.window.log('one more');
  await page.settle(1);
  const after = page.logText().split('\n').filter(Boolean);
  assert.equal(after.length, 5000);
  assert.equal(after[4999], 'one more');
  page.assertNoErrors();
  page.close();
});

test('after Clear the panel counts its lines afresh', async () => {
  const page = await loadPage();
  for (let i = 0; i < 4990; i++) page.window.log(`old ${i}`);
  page.click('clearLog');
  for (let i = 0; i < 4999; i++) page.window.log(`new ${i}`);
  await page.settle(1);
  const lines = page.logText().split('\n').filter(Boolean);
  assert.equal(lines.length, 4999);
  assert.equal(lines[0], 'new 0');
  page.close();
});
