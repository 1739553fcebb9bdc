'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');

// The panel draws a bounded number of lines in each of its drawing windows: lets enough
// windows pass for a burst of up to 10,000 lines to be drawn.
async function drawFrames(page, windows = Math.ceil(10000 / page.window.LOG_FRAME_LINES) + 1) {
  for (let i = 0; i < windows; i++) await page.tick(page.window.LOG_DRAW_GAP_MS + 16);
}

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
  await drawFrames(page);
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

test('every sync-log payload becomes one log line, an empty one included', async () => {
  const page = await loadPage();
  const seen = [];
  page.window.onSyncLog((text) => seen.push(text));
  const before = page.logText();
  page.bridge.emit('sync-log', '[stderr] disk full');
  page.bridge.emit('sync-log', '');
  page.bridge.emit('sync-log', null);
  page.bridge.emit('sync-log', { n: 1 });
  page.bridge.emit('sync-log', '   ');
  assert.equal(page.logText(), before + '[stderr] disk full\n\n\n{"n":1}\n   \n');
  assert.deepEqual(seen, ['[stderr] disk full', '', '', '{"n":1}', '   ']);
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

test('a flood of agent lines: a bounded number drawn per drawing window while lines keep coming, the rest in every frame once they stop, the ones trimmed anyway never drawn', async () => {
  const page = await loadPage();
  await page.tick(1000);
  const seen = watchPanel(page);
  const exits = [];
  page.window.onSyncLog((text) => { if (text.includes('[sync-exit]')) exits.push(text); });
  // The patterns of the redaction run on what is drawn: counting them counts the lines drawn.
  let redacted = 0;
  const redact = page.window.redactLogForShare;
  page.window.redactLogForShare = (text) => { redacted++; return redact(text); };
  const lastAgentLine = () => {
    const m = /agent line (\d+)\n(?![\s\S]*agent line)/.exec(page.logText());
    return m ? Number(m[1]) : -1;
  };
  // As the program delivers a batch: one event per line, all in one script run.
  const total = 12000;
  for (let i = 0; i < total; i++) page.bridge.emit('sync-log', `agent line ${i}`);
  page.bridge.emit('sync-log', '[sync-log] 345 lines dropped');
  // Every line reached the page's handlers at once; the panel drew only a window's worth.
  assert.equal(seen.nodeRecounts, 0, 'no recount of the panel per line');
  assert.equal(seen.layoutReads, 0, 'no layout per line');
  // The page's own bounds: lines per drawing window, and the time between two windows.
  const perWindow = page.window.LOG_FRAME_LINES;
  const gap = page.window.LOG_DRAW_GAP_MS;
  assert.ok(perWindow >= 1 && perWindow < 5000, `lines per window: ${perWindow}`);
  assert.ok(gap >= 32 && gap <= 250, `drawing window: ${gap} ms`);
  assert.equal(lastAgentLine(), perWindow - 1, 'drawn in the script: one window\'s worth');
  assert.equal(redacted, perWindow);
  // One frame: it scrolls only, to what was drawn.
  const frame = async () => {
    const before = redacted;
    const layouts = seen.layoutReads;
    await page.tick(16);
    const drew = redacted - before;
    assert.ok(drew <= perWindow, `a frame drew ${drew} lines`);
    if (drew) assert.equal(seen.layoutReads - layouts, 1, 'one layout in a frame that draws');
    else assert.ok(seen.layoutReads - layouts <= 1, 'at most one layout per frame');
    return drew;
  };
  const firstWindowAt = page.clock.now;
  assert.equal(await frame(), 0, 'the first frame scrolls only');
  // While lines keep coming (20 more every frame), windows are at least `gap` apart. The
  // first draws the oldest lines that stay: the ones between would be trimmed unseen.
  const draws = [];
  let more = 0;
  for (let f = 0; f < 40; f++) {
    for (let k = 0; k < 20; k++) page.bridge.emit('sync-log', `more line ${more++}`);
    if (await frame()) draws.push(page.clock.now);
  }
  assert.ok(draws[0] - firstWindowAt >= gap, `the second window ${draws[0] - firstWindowAt} ms after the first`);
  assert.ok(draws.length >= 3, `draws while lines came: ${draws.length}`);
  for (let i = 1; i < draws.length; i++) assert.ok(draws[i] - draws[i - 1] >= gap, `draws ${draws[i] - draws[i - 1]} ms apart`);
  // The exit line, and then no more: once no line came for a window's length, every frame
  // draws until nothing waits.
  page.bridge.emit('sync-log', '[sync-exit] code=0');
  assert.deepEqual(exits, ['[sync-exit] code=0']);
  const quietFrom = page.clock.now;
  let frames = 0;
  let drewInARow = 0;
  while (!page.logText().endsWith('[sync-exit] code=0\n') && frames < 1000) {
    const drew = await frame();
    frames++;
    if (page.clock.now - quietFrom > gap + 16) {
      assert.ok(drew > 0, `a quiet frame ${page.clock.now - quietFrom} ms after the last line drew nothing`);
      drewInARow++;
    }
  }
  assert.ok(page.logText().endsWith('[sync-exit] code=0\n'), `frames: ${frames}`);
  assert.ok(drewInARow > 1, `frames drawn in a row: ${drewInARow}`);
  // What the panel holds: the last 5,000 lines of all that came, in order.
  const all = [];
  for (let i = 0; i < total; i++) all.push(`agent line ${i}`);
  all.push('[sync-log] 345 lines dropped');
  for (let i = 0; i < more; i++) all.push(`more line ${i}`);
  all.push('[sync-exit] code=0');
  const lines = page.logText().split('\n').filter(Boolean);
  assert.deepEqual(lines, all.slice(-5000));
  // The lines that the panel would have trimmed before anyone saw them were never drawn.
  assert.ok(redacted <= perWindow + 5000 + more + 2, `lines drawn: ${redacted}`);
  assert.ok(seen.scrolledTo.every((v) => v === 4321));
  // With nothing left to draw the frames stop: no more layout.
  const layouts = seen.layoutReads;
  await page.tick(1000);
  assert.equal(seen.layoutReads, layouts);
  // A line after a quiet spell is drawn at once; the next line still counts from what the
  // panel holds: one more line, one line out.
  page.window.log('one more');
  assert.ok(page.logText().endsWith('one more\n'));
  await page.tick(16);
  assert.equal(seen.layoutReads, layouts + 1);
  const after = page.logText().split('\n').filter(Boolean);
  assert.equal(after.length, 5000);
  assert.equal(after[0], all[all.length - 5000 + 1]);
  assert.equal(after[4999], 'one more');
  page.assertNoErrors();
  page.close();
});

test('lines logged at a slow pace are drawn at once, each scrolled into view in the next frame', async () => {
  const page = await loadPage();
  await page.tick(1000);
  const seen = watchPanel(page);
  for (let i = 0; i < 5; i++) {
    page.window.log(`slow ${i}`);
    assert.ok(page.logText().endsWith(`slow ${i}\n`), 'drawn at once');
    await page.tick(16);
    assert.equal(seen.scrolledTo.length, i + 1, 'scrolled in the next frame');
    await page.tick(page.window.LOG_DRAW_GAP_MS * 2);
    assert.equal(seen.scrolledTo.length, i + 1, 'no frame while nothing is drawn');
  }
  page.close();
});

test('lines waiting for a frame are masked as drawn ones are, also after a sign-out, and copies take them', async () => {
  const page = await loadPage();
  await page.tick(100);
  page.window.CFG.auth_token = 'bare-token-0123456789';
  // A burst that fills the frame, then lines with secrets that wait for the next ones.
  const fillers = page.window.LOG_FRAME_LINES + 50;
  for (let i = 0; i < fillers; i++) page.bridge.emit('sync-log', `filler ${i}`);
  page.bridge.emit('sync-log', 'sent bare-token-0123456789 to the service');
  page.bridge.emit('sync-log', 'retry with token=abc123 now');
  page.bridge.emit('sync-log', 'line\nwith a break');
  assert.ok(!page.logText().includes('sent '), 'the secret lines wait for a frame');
  page.window.CFG.auth_token = '';
  // A copy draws what waits, in order.
  page.click('copyLog');
  await page.settle();
  const copied = page.bridge.clipboard.text;
  assert.ok(copied.includes(`filler ${fillers - 1}\nsent [REDACTED] to the service\nretry with token=[REDACTED] now\nline\nwith a break\n`), copied.slice(-200));
  assert.ok(!copied.includes('bare-token-0123456789') && !copied.includes('abc123'));
  await drawFrames(page, 5);
  const text = page.logText();
  assert.ok(!text.includes('bare-token-0123456789') && !text.includes('abc123'));
  assert.ok(text.endsWith(`filler ${fillers - 1}\nsent [REDACTED] to the service\nretry with token=[REDACTED] now\nline\nwith a break\n`));
  // A line with a break counts as the one line it was logged as: 5,000 more push it out whole.
  for (let i = 0; i < 5000; i++) page.window.log(`later ${i}`);
  await drawFrames(page);
  const lines = page.logText().split('\n').filter(Boolean);
  assert.equal(lines.length, 5000);
  assert.equal(lines[0], 'later 0');
  page.assertNoErrors();
  page.close();
});

test('after Clear the panel counts its lines afresh', async () => {
  const page = await loadPage();
  for (let i = 0; i < 4990; i++) page.window.log(`old ${i}`);
  page.click('clearLog');
  for (let i = 0; i < 4999; i++) page.window.log(`new ${i}`);
  await drawFrames(page);
  const lines = page.logText().split('\n').filter(Boolean);
  assert.equal(lines.length, 4999);
  assert.equal(lines[0], 'new 0');
  page.close();
});
