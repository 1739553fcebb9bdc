// What the journey does with the page of a launched App: clicks through WebDriver (real
// pointer events on the element's centre), typing, waits on element texts and on whether a
// dialog or region shows, and screenshots taken once animations have ended.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { WebDriverError } from '../lib/webdriver.mjs';

export function journeyUi(app, shotDir) {
  const run = (script, args) => app.driver.execute(script, args);
  const text = (id) => run('const el = document.getElementById(arguments[0]); return el ? el.textContent : null;', [id]);
  const logText = () => run('const el = document.getElementById("log"); return el ? el.textContent : "";');
  const waitFor = (check, ms, what) => app.waitFor(check, ms, what);

  // Clicks the element that `find` answers (a WebDriver element id, or null) once it is
  // displayed, enabled and still (a button of a dialog that is still rising moves under the
  // pointer). Lists are redrawn whole when a poll answers, so an element found a moment ago
  // may be gone: it is looked up again and clicked again, a few times.
  const clickFound = async (find, what) => {
    for (let attempt = 1; ; attempt++) {
      const id = await find();
      if (!id) throw new Error(`no element for ${what}`);
      try {
        await app.waitReady({ element: id, what });
        return await app.driver.click(id);
      } catch (err) {
        const stale = err instanceof WebDriverError && err.body && err.body.error === 'stale element reference';
        if (!(stale || err.leftPage) || attempt >= 5) throw err;
      }
    }
  };
  const byScript = (script, args) => async () => {
    const ref = await run(script, args);
    return ref ? Object.values(ref)[0] : null;
  };

  const ui = {
    run,
    text,
    logText,
    waitFor,

    async waitText(id, pattern, ms = 15000) {
      await waitFor(async () => pattern.test(await text(id) ?? ''), ms, `#${id} to match ${pattern}`).catch(async (err) => {
        throw new Error(`${err.message}; it reads ${JSON.stringify(await text(id))}`);
      });
    },

    // A new user's start: the sign-in form pointed at apiBase ("Are you self-hosting?"), the
    // account of user ({name, username, password}) made through the sign-up form, then
    // signed in with. onFilled runs when the sign-up form is filled, before it is sent.
    async signUpAndSignIn(apiBase, user, { onFilled } = {}) {
      const base = () => fs.existsSync(app.configPath) && JSON.parse(fs.readFileSync(app.configPath, 'utf8')).base_url;
      await ui.click('apiToggle');
      await ui.type('api', apiBase);
      await ui.click('email');
      await waitFor(() => base() === apiBase, 10000, 'the custom API base in config.json');
      await ui.click('showSignup');
      await ui.type('signupName', user.name);
      await ui.type('signupEmail', user.username);
      await ui.type('signupPassword', user.password);
      await ui.type('signupPasswordConfirm', user.password);
      if (onFilled) await onFilled();
      await ui.click('signup');
      await ui.waitText('auth-status', /^(?!Creating account\.\.\.$)\S/, 20000);
      assert.doesNotMatch(await text('auth-status'), /^Failed/);
      assert.equal(await run('return document.getElementById("email").value;'), user.username);
      await ui.type('password', user.password);
      await ui.click('login');
      await waitFor(async () => !(await ui.overlayShown()), 20000, 'the sign-in overlay to go');
    },

    click(id) {
      return clickFound(() => app.driver.findElement(`#${id}`), `#${id}`);
    },

    // Clicks the first shown element under `selector` whose trimmed text is `label`.
    clickText(selector, label) {
      return clickFound(byScript(`return [...document.querySelectorAll(arguments[0])]
        .find((el) => el.textContent.trim() === arguments[1] && el.getClientRects().length > 0) || null;`, [selector, label]),
      `"${label}" in ${selector}`);
    },

    // Opens a folder of the file browser by a click on its name, as the user does.
    clickFolder(name) {
      return clickFound(byScript(`return [...document.querySelectorAll('#browser .entry .name.folder')]
        .find((n) => n.textContent === arguments[0]) || null;`, [name]), `the folder ${name}`);
    },

    // Types as the keyboard does: a line end is the Enter key (WebDriver drops a plain "\n").
    async type(id, value) {
      await app.waitReady(id);
      const el = await app.driver.findElement(`#${id}`);
      await app.driver.request('POST', app.driver.sessionPath(`/element/${el}/clear`), {});
      await app.driver.request('POST', app.driver.sessionPath(`/element/${el}/value`), { text: value.replace(/\n/g, '\uE007') });
    },

    // A dialog shows while it carries the class "show"; any other element while it has a box.
    shown(id) {
      return run(`const el = document.getElementById(arguments[0]);
        if (!el) return false;
        return el.classList.contains('modal') ? el.classList.contains('show') : el.getClientRects().length > 0;`, [id]);
    },

    overlayShown() {
      return run('return document.body.classList.contains("login-visible");');
    },

    // The rows of an onboarding checklist: the label (the row's first element) and done.
    checklist(listId) {
      return run(`return [...document.querySelectorAll('#' + arguments[0] + ' .onboarding-item')].map((r) => ({
        label: (r.firstElementChild || r).textContent.trim(), done: r.dataset.done === '1', text: r.textContent }));`, [listId]);
    },

    // Waits until every single-round animation has ended (the stage dialogs' hero line loops
    // for several rounds by design), then one more frame, and keeps the window's picture.
    async screenshot(name) {
      await waitFor(() => app.driver.executeAsync(`const done = arguments[arguments.length - 1];
        const ends = (a) => !a.effect || a.effect.getComputedTiming().iterations <= 1;
        requestAnimationFrame(() => setTimeout(() => done(document.getAnimations().every((a) => a.playState !== 'running' || !ends(a))), 60));`),
      5000, 'animations to end');
      const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
      assert.equal(png.subarray(1, 4).toString(), 'PNG');
      fs.writeFileSync(path.join(shotDir, `${name}.png`), png);
    },
  };
  return ui;
}
