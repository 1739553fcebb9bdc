'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./support/page');
const { API, settingsRecord, SIGNED_IN, loadWithSettings } = require('./support/account');

const FOX = '\u{1F98A}';
const OWL = '\u{1F989}';
const PANDA = '\u{1F43C}';
const ANIMALS = [FOX, OWL, PANDA, '\u{1F433}', '\u{1F9A6}', '\u{1F422}', '\u{1F981}', '\u{1F42C}'];
const PROFILE = { signed_in: true, user_id: 'usr_1', username: 'ada@example.com', name: 'Ada Lovelace', role: 'Researcher', profile_image_url: '' };

const text = (page, id) => page.$(id).textContent;
const withProfile = (profile, extra = {}, options = {}) =>
  loadWithSettings(settingsRecord({ ...SIGNED_IN, ...extra }), { ...options, answers: { load_account_profile: profile, ...(options.answers || {}) } });

// Seeds and the animals they give: the value is h = h * 31 + code unit in signed 32 bits,
// taken absolute.
const SEEDS = [
  ['', 0, FOX],
  ['a', 97, OWL],
  ['abc', 96354, PANDA],
  ['velmora', null, null],
  ['ada@example.com', null, null],
  // Its hash is exactly -2^31: the absolute value is taken without wrapping.
  ['polygenelubricants', 2147483648, FOX],
  ['\u{1F98A}', null, null],
];

function javaHash(s) {
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return h;
}

test('accountSeedValue and the automatic avatar', async (t) => {
  const page = await loadPage();
  for (const [seedText, seed, animal] of SEEDS) {
    await t.test(JSON.stringify(seedText), () => {
      const want = seed === null ? Math.abs(javaHash(seedText)) : seed;
      assert.equal(page.window.accountSeedValue(seedText), want);
      const got = page.window.accountFallbackAvatar({ username: seedText || 'velmora' });
      if (seedText) assert.equal(got, animal || ANIMALS[want % 8]);
    });
  }
  page.close();
});

test('normalizeAccountAvatarEmoji keeps only the eight animals', async () => {
  const page = await loadPage();
  const n = page.window.normalizeAccountAvatarEmoji;
  for (const a of ANIMALS) assert.equal(n(` ${a} `), a);
  for (const other of ['A', '', null, undefined, '\u{1F436}', FOX + FOX, '<img>']) assert.equal(n(other), '', JSON.stringify(other));
  page.close();
});

test('before the settings arrive: "Sign in", "Not signed in" and the avatar seeded with "velmora"', async () => {
  const page = await loadPage({ before(window, p) { p.bridge.hold('load_settings'); } });
  assert.equal(text(page, 'accountMenuLabel'), 'Sign in');
  assert.equal(text(page, 'accountMenuName'), 'Not signed in');
  assert.equal(text(page, 'accountMenuEmail'), 'Not signed in');
  assert.equal(text(page, 'accountProfileUsername'), 'Not signed in');
  assert.equal(text(page, 'accountMenuAvatar'), ANIMALS[Math.abs(javaHash('velmora')) % 8]);
  const options = [...page.$('accountAvatarEmoji').options].map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [['', 'Auto (from account)'], [FOX, `${FOX} Fox`], [OWL, `${OWL} Owl`], [PANDA, `${PANDA} Panda`],
    ['\u{1F433}', '\u{1F433} Whale'], ['\u{1F9A6}', '\u{1F9A6} Otter'], ['\u{1F422}', '\u{1F422} Turtle'], ['\u{1F981}', '\u{1F981} Lion'], ['\u{1F42C}', '\u{1F42C} Dolphin']]);
  page.close();
});

test('signed in: the profile fills the menu and the Account section', async () => {
  const page = await withProfile(PROFILE);
  assert.deepEqual(page.bridge.lastCall('load_account_profile').args, { apiBase: API, api_base: API });
  assert.equal(text(page, 'accountMenuLabel'), 'Ada Lovelace');
  assert.equal(text(page, 'accountMenuName'), 'Ada Lovelace');
  assert.equal(text(page, 'accountMenuEmail'), 'ada@example.com');
  assert.equal(text(page, 'accountProfileName'), 'Ada Lovelace');
  assert.equal(text(page, 'accountProfileUsername'), 'ada@example.com \u2022 Researcher');
  assert.equal(page.$('accountNameInput').value, 'Ada Lovelace');
  assert.equal(page.$('accountRoleInput').value, 'Researcher');
  assert.equal(text(page, 'accountMenuAvatar'), ANIMALS[Math.abs(javaHash('ada@example.com')) % 8]);
  page.close();
});

test('service texts are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.PWNED=1">';
  const page = await withProfile({ ...PROFILE, name: evil, username: `${evil}@x.y`, role: '<b>r</b>' });
  for (const id of ['accountMenuLabel', 'accountMenuName', 'accountMenuEmail', 'accountProfileName', 'accountProfileUsername']) {
    assert.equal(page.$(id).children.length, 0, id);
  }
  assert.equal(text(page, 'accountMenuName'), evil);
  assert.equal(page.document.querySelectorAll('img[src=x]').length, 0);
  assert.equal(page.window.PWNED, undefined);
  page.close();
});

test('signed in while the profile cannot be loaded: an account without details, not "Sign in"', async () => {
  const page = await loadWithSettings(settingsRecord(SIGNED_IN), { setup(w, p) { p.bridge.fail('load_account_profile', 'load_account_profile is not available yet'); } });
  assert.equal(text(page, 'accountMenuLabel'), 'Account');
  assert.equal(text(page, 'accountMenuName'), 'Velmora account');
  assert.equal(text(page, 'accountMenuEmail'), 'usr_1');
  assert.match(page.logText(), /\[account-profile\] load_account_profile is not available yet/);
  page.close();
});

test('signed in without a name: "Account", "Velmora account" and the configured user id', async () => {
  const page = await withProfile({ signed_in: true, username: '', name: '', role: '' });
  assert.equal(text(page, 'accountMenuLabel'), 'Account');
  assert.equal(text(page, 'accountMenuName'), 'Velmora account');
  assert.equal(text(page, 'accountProfileName'), 'Velmora account');
  assert.equal(text(page, 'accountMenuEmail'), 'usr_1');
  assert.equal(text(page, 'accountProfileUsername'), 'usr_1');
  assert.equal(text(page, 'accountMenuAvatar'), ANIMALS[Math.abs(javaHash('usr_1')) % 8]);
  page.close();
});

// Profile images: [url, shown as a photo].
const PHOTOS = [
  ['data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=', true],
  ['https://cdn.example/a.png', true],
  ['  ', false],
  ['javascript:alert(1)', false],
  ['file:///etc/passwd', false],
];

test('a profile photo replaces the emoji; only web and inline images are used', async (t) => {
  for (const [url, photo] of PHOTOS) {
    await t.test(url, async () => {
      const page = await withProfile({ ...PROFILE, profile_image_url: url });
      for (const id of ['accountMenuAvatar', 'accountProfileAvatar']) {
        const img = page.$(id).querySelector('img');
        assert.equal(!!img, photo, id);
        if (photo) {
          assert.equal(img.getAttribute('src'), url.trim());
          assert.equal(img.alt, 'Account avatar');
        } else {
          assert.equal(text(page, id), ANIMALS[Math.abs(javaHash('ada@example.com')) % 8]);
        }
      }
      page.close();
    });
  }
});

test('the stored avatar wins over the automatic one; an unknown value counts as automatic', async () => {
  const page = await withProfile(PROFILE, { avatar_emoji: OWL });
  assert.equal(text(page, 'accountMenuAvatar'), OWL);
  assert.equal(page.$('accountAvatarEmoji').value, OWL);
  page.close();
  const letter = await withProfile(PROFILE, { avatar_emoji: 'A' });
  assert.equal(letter.$('accountAvatarEmoji').value, '');
  assert.equal(text(letter, 'accountMenuAvatar'), ANIMALS[Math.abs(javaHash('ada@example.com')) % 8]);
  assert.equal(letter.window.CFG.avatar_emoji, '');
  letter.close();
});

test('the avatar select applies the choice and saves the settings', async () => {
  const page = await withProfile(PROFILE);
  const select = page.$('accountAvatarEmoji');
  select.value = PANDA;
  select.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  await page.settle();
  assert.equal(text(page, 'accountMenuAvatar'), PANDA);
  assert.equal(text(page, 'accountProfileStatus'), `Profile icon set to ${PANDA}.`);
  assert.equal(page.bridge.lastCall('save_settings').args.cfg.avatar_emoji, PANDA);
  select.value = '';
  select.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  await page.settle(10);
  assert.equal(text(page, 'accountProfileStatus'), 'Profile icon set to automatic.');
  assert.equal(page.bridge.lastCall('save_settings').args.cfg.avatar_emoji, '');
  page.close();
});

test('Randomize never picks the current animal and saves through the change event', async () => {
  const page = await withProfile(PROFILE, { avatar_emoji: OWL });
  const picks = new Set();
  for (let i = 0; i < 40; i++) {
    const current = page.$('accountAvatarEmoji').value;
    const before = page.bridge.callsOf('save_settings').length;
    page.click('randomizeAccountAvatar');
    await page.settle(6);
    const now = page.$('accountAvatarEmoji').value;
    assert.notEqual(now, current);
    assert.ok(ANIMALS.includes(now));
    picks.add(now);
    assert.ok(page.bridge.callsOf('save_settings').length > before);
  }
  assert.ok(picks.size > 3, 'draws spread over the animals');
  for (let i = 0; i < 50; i++) assert.notEqual(page.window.pickRandomAccountAvatar(FOX), FOX);
  assert.ok(ANIMALS.includes(page.window.pickRandomAccountAvatar('')));
  page.close();
});

test('a silent refresh does not overwrite what is being typed', async () => {
  const page = await withProfile(PROFILE);
  const input = page.$('accountNameInput');
  input.focus();
  input.value = 'Ada L. (typing)';
  page.bridge.answer('load_account_profile', { ...PROFILE, name: 'Server Name', role: 'Lead' });
  await page.window.refreshAccountProfile({ silent: true });
  assert.equal(input.value, 'Ada L. (typing)');
  assert.equal(page.$('accountRoleInput').value, 'Lead');
  assert.equal(text(page, 'accountMenuName'), 'Server Name');
  assert.equal(text(page, 'accountProfileStatus'), '');
  page.close();
});

test('Refresh Profile: status lines; a failure keeps the profile', async () => {
  const page = await withProfile(PROFILE);
  page.click('refreshAccountProfile');
  assert.equal(text(page, 'accountProfileStatus'), 'Refreshing profile...');
  await page.settle();
  assert.match(text(page, 'accountProfileStatus'), /^Profile refreshed .+\.$/);
  page.bridge.fail('load_account_profile', 'boom');
  page.click('refreshAccountProfile');
  await page.settle();
  assert.equal(text(page, 'accountProfileStatus'), 'Profile refresh failed: boom');
  assert.match(page.logText(), /\[account-profile\] boom/);
  assert.equal(text(page, 'accountMenuName'), 'Ada Lovelace');
  page.close();
});

test('a profile reply that arrives after sign-out is dropped', async () => {
  const page = await withProfile(PROFILE);
  const held = page.bridge.hold('load_account_profile');
  page.window.refreshAccountProfile({ silent: true });
  page.window.CFG = page.window.JSON.parse('{"auth_token": null, "base_url": "x"}');
  page.window.updateLoginState();
  held.resolve({ ...PROFILE, name: 'Old Session' });
  await page.settle();
  assert.equal(text(page, 'accountMenuName'), 'Not signed in');
  page.close();
});

test('Save Profile sends both fields trimmed and shows the reloaded profile', async () => {
  const metrics = [];
  const page = await withProfile(PROFILE, {}, {
    before(window) { window.__metric = (...a) => metrics.push(a); },
    featureScript: 'function recordClientMetric() { window.__metric.apply(null, arguments); return true; } function recordIssueOnce() { window.__metric.apply(null, ["issue"].concat([].slice.call(arguments))); }',
  });
  page.bridge.answer('update_account_profile', { ...PROFILE, name: 'Ada K.', role: '' });
  page.$('accountNameInput').value = '  Ada K. ';
  page.$('accountRoleInput').value = '   ';
  page.click('saveAccountProfile');
  assert.equal(text(page, 'accountProfileStatus'), 'Saving profile...');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('update_account_profile').args, { apiBase: API, api_base: API, name: 'Ada K.', role: '' });
  assert.equal(text(page, 'accountProfileStatus'), 'Profile saved.');
  assert.equal(text(page, 'accountMenuName'), 'Ada K.');
  assert.equal(text(page, 'toast'), 'Profile saved');
  assert.deepEqual(JSON.parse(JSON.stringify(metrics.filter((m) => m[1] === 'account_profile_saved'))),
    [['usage', 'account_profile_saved', { has_name: true, has_role: false }]]);

  page.bridge.fail('update_account_profile', 'Failed to update profile (422 Unprocessable Entity): name too long');
  page.click('saveAccountProfile');
  await page.settle();
  assert.equal(text(page, 'accountProfileStatus'), 'Save failed: Failed to update profile (422 Unprocessable Entity): name too long');
  assert.equal(text(page, 'toast'), 'Profile save failed');
  const issue = metrics.find((m) => m[1] === 'account_profile_save_failed');
  assert.equal(issue[3], 'account-profile-save:Failed to update profile (422 Unprocessable Entity): name too long');
  page.close();

  const out = await loadWithSettings(settingsRecord());
  out.click('saveAccountProfile');
  await out.settle();
  assert.equal(text(out, 'accountProfileStatus'), 'Sign in first.');
  assert.equal(out.bridge.callsOf('update_account_profile').length, 0);
  out.close();
});

test('the account menu opens, closes on an outside click and on Escape', async () => {
  const page = await withProfile(PROFILE);
  const pop = page.$('accountMenuPopover');
  page.click('accountMenuButton');
  assert.ok(pop.classList.contains('show'));
  assert.equal(page.$('accountMenuButton').getAttribute('aria-expanded'), 'true');
  page.click('accountMenuName');
  assert.ok(pop.classList.contains('show'), 'a click inside keeps it open');
  page.click('connStatus');
  assert.equal(pop.classList.contains('show'), false);
  page.click('accountMenuButton');
  page.key(page.document.body, 'Escape');
  assert.equal(pop.classList.contains('show'), false);
  page.click('accountMenuButton');
  page.click('accountMenuButton');
  assert.equal(pop.classList.contains('show'), false, 'the button toggles');
  page.close();
});

test('"Account Settings" opens the Settings tab at the Account section', async () => {
  const page = await withProfile(PROFILE);
  let scrolled = null;
  page.window.scrollTo = (opts) => { scrolled = opts; };
  page.$('settings-account').getBoundingClientRect = () => ({ top: 640, height: 300 });
  page.click('accountMenuButton');
  page.click('accountMenuOpenSettings');
  assert.equal(page.window.ACTIVE_TAB, 'tab-settings');
  // jsdom lays nothing out: the header is 0 high, so the offset is its floor of 16.
  assert.deepEqual(JSON.parse(JSON.stringify(scrolled)), { top: 640 - 16, behavior: 'smooth' });
  assert.deepEqual([...page.document.querySelectorAll('#settingsNav .active')].map((b) => b.textContent), ['Account']);
  assert.equal(page.$('accountMenuPopover').classList.contains('show'), false);
  page.close();
});

test('"Open Web Account Settings" opens the web app\'s settings; only web addresses', async () => {
  const page = await withProfile(PROFILE, { web_base_url: 'https://app.velmora.example/' });
  page.click('openWebAccountSettings');
  await page.settle();
  assert.deepEqual(page.bridge.lastCall('open_url').args, { url: 'https://app.velmora.example/settings' });
  page.bridge.fail('open_url', 'xdg-open missing');
  page.click('openWebAccountSettings');
  await page.settle();
  assert.match(page.logText(), /\[open-account-settings\] xdg-open missing/);
  assert.equal(text(page, 'toast'), 'Unable to open web settings');
  page.close();

  const odd = await withProfile(PROFILE, { web_base_url: 'smb://fileserver/share' });
  odd.click('openWebAccountSettings');
  await odd.settle();
  assert.equal(odd.bridge.callsOf('open_url').length, 0);
  assert.match(odd.logText(), /\[open-account-settings\] Refused to open a link that is not an http or https address\./);
  odd.close();
});
