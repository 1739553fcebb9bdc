// The harness's wait before acting on an element, in the real window: it waits for an
// element that is still rising into place and disabled until it is displayed, enabled and
// still, and one under another element until it is uncovered; its deadline names what it
// waited for and what it saw last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchApp } from '../lib/app.mjs';

let app;
before(async () => { app = await launchApp(); });
after(async () => { if (app) await app.stop(); });

const run = (script, args) => app.driver.execute(script, args);

test('an element rising into place and enabled late is acted on only once it is ready', async () => {
  // A button that slides up over 800 ms inside a box that fades in, enabled after 400 ms.
  await run(`
    const box = document.createElement('div');
    box.id = 'e2eBox';
    box.style.cssText = 'position:fixed;left:40px;top:40px;z-index:99999;opacity:0;transform:translateY(120px);' +
      'transition:transform 800ms linear, opacity 300ms linear;background:#fff;padding:8px';
    const button = document.createElement('button');
    button.id = 'e2eRising';
    button.textContent = 'Press';
    button.disabled = true;
    button.addEventListener('click', () => {
      const b = box.getBoundingClientRect();
      window.__e2ePressed = { top: Math.round(b.top), moving: box.getAnimations().some((a) => a.playState === 'running'),
        disabled: button.disabled };
    });
    box.appendChild(button);
    document.body.appendChild(box);
    box.getBoundingClientRect();
    box.style.opacity = '1';
    box.style.transform = 'none';
    setTimeout(() => { button.disabled = false; }, 400);`);
  const started = Date.now();
  await app.click('e2eRising');
  const pressed = await run('return window.__e2ePressed || null;');
  assert.deepEqual(pressed, { top: 40, moving: false, disabled: false });
  assert.ok(Date.now() - started >= 700, 'it waited for the box to stop');
});

test('the deadline names the element and what kept it from being ready', async () => {
  await run(`const b = document.createElement('button'); b.id = 'e2eOff'; b.textContent = 'Off'; b.disabled = true;
    b.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999'; document.body.appendChild(b);`);
  const cases = [['#e2eNowhere', 'not in the page'], ['e2eOff', 'disabled']];
  for (const [target, seen] of cases) {
    const css = target.startsWith('#') ? target : `#${target}`;
    await assert.rejects(app.waitReady(target, 300), (err) => {
      assert.equal(err.message, `timed out after 300 ms waiting for ${css} to be displayed, enabled and still (it was ${seen})`);
      return true;
    });
  }
  // Enabled, but under another element.
  await run(`document.getElementById('e2eOff').disabled = false;
    const cover = document.createElement('div'); cover.id = 'e2eCover'; cover.className = 'veil';
    cover.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:300px;z-index:100000'; document.body.appendChild(cover);`);
  await assert.rejects(app.waitReady('e2eOff', 300), /\(it was covered by div#e2eCover\.veil\)/);
  await run('document.getElementById("e2eCover").remove(); document.getElementById("e2eOff").style.display = "none";');
  await assert.rejects(app.waitReady('e2eOff', 300), /\(it was not displayed\)/);
});
