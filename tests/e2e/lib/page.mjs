// What a test does in the page of a launched App, as the user would: clicks, typing, reading
// texts, waiting with the page and program logs in the failure, screenshots once the view
// has settled; and JSON requests to the local service (trusting its CA only).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

export function pageHelpers(getApp, shotDir) {
  const app = () => getApp();
  const run = (script, args) => app().driver.execute(script, args);
  const text = (id) => run('var el = document.getElementById(arguments[0]); return el ? el.textContent : null;', [id]);
  const waitFor = (check, ms, what) => app().waitFor(check, ms, what).catch(async (err) => {
    throw new Error(`${err.message}\n--- page log ---\n${await text('log')}\n--- app log ---\n${app().appLog()}`);
  });
  const waitText = (id, want, ms = 15000) => waitFor(async () => (await text(id)) === want, ms, `#${id} to read ${JSON.stringify(want)}`)
    .catch(async (err) => { throw new Error(`${err.message}; it reads ${JSON.stringify(await text(id))}`); });

  // Both wait until the element is displayed, enabled and still (App.waitReady).
  const click = (id) => app().click(id);
  const type = (id, value) => app().type(id, value);

  // Waits until no single-round animation or transition runs (looping ones do not count),
  // then one more frame.
  const settleView = () => app().settleView();

  async function screenshot(name) {
    await settleView();
    const driver = app().driver;
    const png = Buffer.from(await driver.request('GET', driver.sessionPath('/screenshot')), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    fs.writeFileSync(path.join(shotDir, `${name}.png`), png);
  }

  return { run, text, waitFor, waitText, click, type, settleView, screenshot };
}


