'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage } = require('./support/sync');

function header(page) {
  return {
    line: page.$('syncStatsLine').textContent,
    detail: page.$('syncStatsDetail').textContent,
    sub: page.$('syncStatsSub').textContent,
    title: page.$('syncStats').title,
  };
}

function previewShown(page) {
  return page.$('firstSyncPreviewModal').classList.contains('show');
}

test('the header estimate, its fallback feedback count and its failure', async () => {
  // The settings' start-up asks for an estimate of its own; it stays unanswered here so that
  // the header shows what it shows before any estimate arrived.
  const page = await loadSyncPage({ before(window, p) { p.bridge.hold('estimate_sync'); } });
  const w = page.window;
  assert.equal(page.$('syncStatsLine').textContent, 'Sync: --');
  const cases = [
    [{ candidate_count: 10, new_count: 2, changed_count: 3, unchanged_count: 5, feedback_count: 4 },
      { line: 'Sync: 4', detail: 'Files: 10 (new 2, updated 3, unchanged 5)', sub: 'Feedback est: 4', title: 'Feedback est: 4' }],
    [{ candidate_count: 10, new_count: 2, changed_count: 3, unchanged_count: 5 },
      { line: 'Sync: 5', detail: 'Files: 10 (new 2, updated 3, unchanged 5)', sub: 'Feedback est: 5', title: 'Feedback est: 5' }],
    [{}, { line: 'Sync: 0', detail: 'Files: 0 (new 0, updated 0, unchanged 0)', sub: 'Feedback est: 0', title: 'Feedback est: 0' }],
    [{ candidate_count: -3, new_count: '7', changed_count: 1.9 },
      { line: 'Sync: 1', detail: 'Files: 0 (new 0, updated 1, unchanged 0)', sub: 'Feedback est: 1', title: 'Feedback est: 1' }],
  ];
  for (const [answer, want] of cases) {
    page.bridge.answer('estimate_sync', answer);
    await w.updateSyncEstimate();
    assert.deepEqual(header(page), want, JSON.stringify(answer));
    assert.deepEqual(page.bridge.lastCall('estimate_sync').args, {});
  }
  page.bridge.fail('estimate_sync', 'estimate_sync is not available yet');
  await w.updateSyncEstimate();
  assert.deepEqual(header(page), { line: 'Sync: --', detail: 'Sync estimate unavailable', sub: '', title: 'Feedback est: 1' });
  page.close();
});

test('when the First Sync Preview is shown', async () => {
  const many = { candidate_count: 4, new_count: 4 };
  const none = { candidate_count: 0, new_count: 0 };
  const cases = [
    // options, surfaces active, first sync done, estimate, shown
    [{}, true, false, many, true],
    [{ interactive: true }, true, false, many, true],
    [{ interactive: false }, true, false, many, false],
    [{ interactive: false, preview: true }, true, false, many, true],
    [{ interactive: true, preview: false }, true, false, many, false],
    [{}, false, false, many, false],
    [{}, true, true, many, false],
    [{}, true, false, none, false],
  ];
  for (const [opts, active, done, est, shown] of cases) {
    const page = await loadSyncPage({
      featureScript: `
        function shouldShowOnboardingUx() { return ${active}; }
        function hasFirstSyncComplete() { return ${done}; }
      `,
    });
    page.bridge.answer('estimate_sync', est);
    let settled = null;
    page.window.confirmSyncStart(opts).then((go) => { settled = go; });
    await page.settle();
    const label = JSON.stringify([opts, active, done, est.candidate_count]);
    assert.equal(previewShown(page), shown, label);
    assert.equal(page.$('syncStatsLine').textContent, `Sync: ${est.new_count}`, label);
    if (shown) {
      assert.equal(settled, null, label);
      page.click('firstSyncPreviewRun');
      await page.settle();
    }
    assert.equal(settled, true, label);
    page.close();
  }
});

test('without the onboarding, a signed-in user with no last sync gets the preview', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.answer('estimate_sync', { candidate_count: 2, new_count: 2 });
  w.confirmSyncStart({});
  await page.settle();
  assert.equal(previewShown(page), true);
  page.click('firstSyncPreviewCancel');
  await page.settle();
  w.LAST_SYNC_TS = 100;
  w.confirmSyncStart({});
  await page.settle();
  assert.equal(previewShown(page), false);
  page.close();
});

// Escape closes the preview as its Close button does (the standard key of a dialog).
test('the preview: values, folder sentence, Run, Cancel, Close, backdrop and Escape', async () => {
  const ways = [
    ['firstSyncPreviewRun', true, 'onboarding_first_sync_preview_confirmed'],
    ['firstSyncPreviewCancel', false, 'onboarding_first_sync_preview_cancelled'],
    ['closeFirstSyncPreview', false, 'onboarding_first_sync_preview_cancelled'],
    ['firstSyncPreviewModal', false, 'onboarding_first_sync_preview_cancelled'],
    ['Escape', false, 'onboarding_first_sync_preview_cancelled'],
  ];
  for (const [button, answer, metric] of ways) {
    const page = await loadSyncPage({
      featureScript: `
        var FOCUS_UPDATES = 0;
        function updateOnboardingFocusState() { FOCUS_UPDATES++; }
        function getRootPaths() { return ROOTS_FOR_TEST; }
        var ROOTS_FOR_TEST = ['/a'];
      `,
    });
    const w = page.window;
    let result = null;
    w.FOCUS_UPDATES = 0; // the page's start computes the focus state once
    w.showFirstSyncPreviewDialog(12, 5, 3, 8).then((go) => { result = go; });
    assert.equal(previewShown(page), true);
    assert.equal(page.$('firstSyncPreviewFiles').textContent, '12');
    assert.equal(page.$('firstSyncPreviewNew').textContent, '5');
    assert.equal(page.$('firstSyncPreviewChanged').textContent, '3');
    assert.equal(page.$('firstSyncPreviewFeedback').textContent, '8');
    assert.equal(page.$('firstSyncPreviewStatus').textContent, 'You are about to sync 1 folder.');
    assert.equal(page.document.activeElement.id, 'firstSyncPreviewRun');
    assert.equal(w.FOCUS_UPDATES, 1);
    // A click inside the content is not the backdrop.
    page.$('firstSyncPreviewStatus').dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
    await page.settle();
    assert.equal(result, null);
    if (button === 'Escape') page.key(page.document.activeElement, 'Escape');
    else page.click(button);
    await page.settle();
    assert.equal(result, answer, button);
    assert.equal(previewShown(page), false);
    assert.equal(w.FOCUS_UPDATES, 2);
    // The preview's own metrics (the onboarding records its progress beside them).
    const previewMetrics = () => page.metrics().filter((m) => m.event.startsWith('onboarding_first_sync_preview_'));
    const events = previewMetrics().map((m) => m.event);
    assert.deepEqual(events, ['onboarding_first_sync_preview_shown', metric], button);
    assert.deepEqual(previewMetrics()[0].payload, { total: 12, feedback: 8 });
    // The handlers are gone once it closed.
    if (button === 'Escape') page.key('firstSyncPreviewModal', 'Escape');
    else page.click(button);
    await page.settle();
    assert.equal(previewMetrics().length, 2);
    w.ROOTS_FOR_TEST = ['/a', '/b', '/c'];
    w.showFirstSyncPreviewDialog(1, 1, 0);
    assert.equal(page.$('firstSyncPreviewStatus').textContent, 'You are about to sync 3 folders.');
    assert.equal(page.$('firstSyncPreviewFeedback').textContent, '0');
    page.close();
  }
});

test('a cancelled preview starts nothing; a failed estimate never blocks a start', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  page.bridge.answer('estimate_sync', { candidate_count: 3, new_count: 3 });
  const started = w.startSyncFromUI(true);
  await page.settle();
  page.click('firstSyncPreviewCancel');
  assert.equal(await started, false);
  assert.equal(page.bridge.callsOf('start_sync').length, 0);
  page.click('syncOnce');
  await page.settle();
  page.click('closeFirstSyncPreview');
  await page.settle();
  assert.equal(page.bridge.callsOf('sync_once').length, 0);
  page.bridge.fail('estimate_sync', 'estimate_sync is not available yet');
  assert.equal(await w.startSyncFromUI(true), true);
  assert.equal(page.bridge.callsOf('start_sync').length, 1);
  assert.match(page.logText(), /\[estimate\] estimate_sync is not available yet\n/);
  page.close();
});

test('a preview asked for while one is open cancels the first', async () => {
  const page = await loadSyncPage();
  const w = page.window;
  const results = [];
  w.showFirstSyncPreviewDialog(1, 1, 0, 1).then((go) => results.push(['first', go]));
  w.showFirstSyncPreviewDialog(2, 2, 0, 2).then((go) => results.push(['second', go]));
  await page.settle();
  assert.deepEqual(results, [['first', false]]);
  assert.equal(page.$('firstSyncPreviewFiles').textContent, '2');
  assert.equal(previewShown(page), true);
  page.click('firstSyncPreviewRun');
  await page.settle();
  assert.deepEqual(results, [['first', false], ['second', true]]);
  page.close();
});
