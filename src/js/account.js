// The account: small helpers the sign-in, profile, settings and reset features share, the
// header's account menu and the profile with its avatar rules.

// The deployment's addresses, as the page starts with them (before any settings load).
var DEFAULT_API_BASE = CFG.base_url;
var DEFAULT_WEB_BASE = CFG.web_base_url;

// ---- Shared helpers ---------------------------------------------------------------------

// The trimmed text of a value from the service or the user; empty for null and undefined.
function trimText(value) {
  if (value === undefined || value === null) return '';
  return String(value).trim();
}

function fieldValue(id) {
  var el = byId(id);
  return el && el.value !== undefined && el.value !== null ? String(el.value) : '';
}

function setFieldValue(id, value) {
  var el = byId(id);
  if (el) el.value = value === undefined || value === null ? '' : String(value);
}

function setText(id, text) {
  var el = byId(id);
  if (el) writeText(el, text);
}

// The base without one trailing "/".
function withoutTrailingSlash(text) {
  var t = text === undefined || text === null ? '' : String(text);
  return t.charAt(t.length - 1) === '/' ? t.slice(0, -1) : t;
}

// Usage and issue metrics go through the diagnostics feature.
function metricUsage(event, payload) {
  recordClientMetric('usage', event, payload || {});
}

function metricIssue(event, payload, key) {
  recordIssueOnce(event, payload || {}, key);
}

// The native confirmation dialog answers asynchronously; a plain boolean works too.
function confirmDialog(text) {
  try {
    return Promise.resolve(window.confirm(text)).then(function (yes) { return yes === true; }, function () { return false; });
  } catch (_) {
    return Promise.resolve(false);
  }
}

// Opens an address that came from the service (or from the settings) in the desktop's
// browser. Only http and https addresses are opened; anything else is refused with a text
// that says so, before the back end is asked.
var REFUSED_LINK_TEXT = 'Refused to open a link that is not an http or https address.';
function isWebUrl(text) {
  try {
    var url = new URL(String(text));
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch (_) {
    return false;
  }
}

function openServiceUrl(text) {
  var url = trimText(text);
  if (!isWebUrl(url)) return Promise.reject(REFUSED_LINK_TEXT);
  return invoke('open_url', { url: url });
}

// Sync wish and state belong to the sync controls.
function syncWantedButNotRunning() {
  return SYNC_DESIRED === true && SYNC_RUNNING !== true;
}

function clearSyncWish() {
  SYNC_DESIRED = false;
  clearSyncRestart();
}

// ---- Profile ----------------------------------------------------------------------------

var ACCOUNT_ANIMAL_OPTIONS = [
  { emoji: '\u{1F98A}', label: 'Fox' },
  { emoji: '\u{1F989}', label: 'Owl' },
  { emoji: '\u{1F43C}', label: 'Panda' },
  { emoji: '\u{1F433}', label: 'Whale' },
  { emoji: '\u{1F9A6}', label: 'Otter' },
  { emoji: '\u{1F422}', label: 'Turtle' },
  { emoji: '\u{1F981}', label: 'Lion' },
  { emoji: '\u{1F42C}', label: 'Dolphin' }
];
var ACCOUNT_ANIMALS = ACCOUNT_ANIMAL_OPTIONS.map(function (o) { return o.emoji; });
var ACCOUNT_FALLBACK_ANIMAL = '\u{1F98A}';

function normalizeAccountAvatarEmoji(value) {
  var t = trimText(value);
  return ACCOUNT_ANIMALS.indexOf(t) === -1 ? '' : t;
}

function hasSignInToken() {
  return !!(CFG && CFG.auth_token);
}

function normalizeAccountProfile(reply) {
  var r = isPlainObject(reply) ? reply : {};
  return {
    signed_in: r.signed_in !== false && hasSignInToken(),
    username: trimText(r.username),
    name: trimText(r.name),
    role: trimText(r.role),
    profile_image_url: trimText(r.profile_image_url),
    avatar_emoji: normalizeAccountAvatarEmoji(r.avatar_emoji) || normalizeAccountAvatarEmoji(CFG && CFG.avatar_emoji)
  };
}

function signedOutAccountProfile() {
  return normalizeAccountProfile({ signed_in: false });
}

var ACCOUNT_PROFILE = {
  signed_in: false, username: '', name: '', role: '', profile_image_url: '', avatar_emoji: ''
};

// h = h * 31 + code unit, wrapped to signed 32 bits; the seed is |h| without wrapping.
function accountSeedValue(text) {
  var s = text === undefined || text === null ? '' : String(text);
  var h = 0;
  for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return Math.abs(h);
}

function accountFallbackAvatar(profile) {
  var p = profile || {};
  var seedText = trimText(p.username) || trimText(CFG && CFG.user_id) || 'velmora';
  return ACCOUNT_ANIMALS[accountSeedValue(seedText) % ACCOUNT_ANIMALS.length] || ACCOUNT_FALLBACK_ANIMAL;
}

function accountPreferredAvatar(profile) {
  var p = profile || {};
  return normalizeAccountAvatarEmoji(p.avatar_emoji) || normalizeAccountAvatarEmoji(CFG && CFG.avatar_emoji) ||
    accountFallbackAvatar(p);
}

// A profile photo is shown only from a web address or an inline image; anything else gets
// the emoji avatar.
function isDisplayableImageUrl(url) {
  return isWebUrl(url) || /^data:image\//i.test(url);
}

function renderAccountAvatar(el, profile) {
  if (!el) return;
  el.textContent = '';
  var url = trimText(profile && profile.profile_image_url);
  if (url && isDisplayableImageUrl(url)) {
    var img = document.createElement('img');
    img.src = url;
    img.alt = 'Account avatar';
    el.appendChild(img);
    el.classList.add('has-photo');
  } else {
    el.classList.remove('has-photo');
    el.textContent = accountPreferredAvatar(profile);
  }
}

function fillAccountAvatarOptions() {
  var select = byId('accountAvatarEmoji');
  if (!select || select.options.length) return;
  var auto = document.createElement('option');
  auto.value = '';
  auto.textContent = 'Auto (from account)';
  select.appendChild(auto);
  ACCOUNT_ANIMAL_OPTIONS.forEach(function (o) {
    var opt = document.createElement('option');
    opt.value = o.emoji;
    opt.textContent = o.emoji + ' ' + o.label;
    select.appendChild(opt);
  });
}

// Fills a control unless the user is typing in it.
function setUnfocusedValue(id, value) {
  var el = byId(id);
  if (el && document.activeElement !== el) el.value = value;
}

function syncAccountProfileUi() {
  fillAccountAvatarOptions();
  var p = ACCOUNT_PROFILE;
  var signedIn = hasSignInToken() && p.signed_in !== false;
  var displayName = p.name || (signedIn ? 'Velmora account' : 'Not signed in');
  var userLine = p.username || (signedIn ? trimText(CFG.user_id) : '') || 'Not signed in';
  setText('accountMenuLabel', signedIn ? (p.name || 'Account') : 'Sign in');
  setText('accountMenuName', displayName);
  setText('accountProfileName', displayName);
  setText('accountMenuEmail', userLine);
  setText('accountProfileUsername', p.role ? userLine + ' \u2022 ' + p.role : userLine);
  setUnfocusedValue('accountNameInput', p.name);
  setUnfocusedValue('accountRoleInput', p.role);
  setUnfocusedValue('accountAvatarEmoji', normalizeAccountAvatarEmoji(p.avatar_emoji) || normalizeAccountAvatarEmoji(CFG.avatar_emoji));
  renderAccountAvatar(byId('accountMenuAvatar'), p);
  renderAccountAvatar(byId('accountProfileAvatar'), p);
}

function setAccountProfileStatus(text) {
  setText('accountProfileStatus', text);
}

function installSignedOutProfile() {
  ACCOUNT_PROFILE = signedOutAccountProfile();
  syncAccountProfileUi();
}

// The API base of the profile commands: the configured base (or its older key names), else
// the default, without one trailing "/".
function accountApiBase() {
  var base = trimText(CFG.base_url) || trimText(CFG.api_base) || trimText(CFG.apiBase) || DEFAULT_API_BASE;
  return withoutTrailingSlash(base);
}

function timeOfDay() {
  try {
    return new Date(Date.now()).toLocaleTimeString();
  } catch (_) {
    return '';
  }
}

function refreshAccountProfile(options) {
  var silent = !!(options && options.silent);
  if (!hasSignInToken()) {
    installSignedOutProfile();
    if (!silent) setAccountProfileStatus('');
    return Promise.resolve(ACCOUNT_PROFILE);
  }
  if (!silent) setAccountProfileStatus('Refreshing profile...');
  var token = CFG.auth_token;
  var base = accountApiBase();
  return invoke('load_account_profile', { apiBase: base, api_base: base }).then(function (reply) {
    // A reply for a session that has ended since must not show the old account.
    if (CFG.auth_token !== token) return ACCOUNT_PROFILE;
    ACCOUNT_PROFILE = normalizeAccountProfile(reply);
    syncAccountProfileUi();
    if (!silent) setAccountProfileStatus('Profile refreshed ' + timeOfDay() + '.');
    return ACCOUNT_PROFILE;
  }, function (err) {
    var text = errorText(err) || 'unknown error';
    if (!silent) setAccountProfileStatus('Profile refresh failed: ' + text);
    log('[account-profile] ' + text);
    return ACCOUNT_PROFILE;
  });
}

function saveAccountProfile() {
  if (!hasSignInToken()) {
    setAccountProfileStatus('Sign in first.');
    return Promise.resolve(false);
  }
  var name = fieldValue('accountNameInput').trim();
  var role = fieldValue('accountRoleInput').trim();
  var base = accountApiBase();
  setAccountProfileStatus('Saving profile...');
  return invoke('update_account_profile', { apiBase: base, api_base: base, name: name, role: role }).then(function (reply) {
    ACCOUNT_PROFILE = normalizeAccountProfile(reply);
    syncAccountProfileUi();
    setAccountProfileStatus('Profile saved.');
    toast('Profile saved', 'ok');
    metricUsage('account_profile_saved', { has_name: !!name, has_role: !!role });
    return true;
  }, function (err) {
    var text = errorText(err);
    setAccountProfileStatus('Save failed: ' + text);
    toast('Profile save failed', 'error');
    metricIssue('account_profile_save_failed', { error: text }, 'account-profile-save:' + text);
    return false;
  });
}

function applyAccountAvatarChoice(value, options) {
  var emoji = normalizeAccountAvatarEmoji(value);
  CFG = Object.assign({}, CFG, { avatar_emoji: emoji });
  ACCOUNT_PROFILE = Object.assign({}, ACCOUNT_PROFILE, { avatar_emoji: emoji });
  syncAccountProfileUi();
  if (!(options && options.silent)) {
    setAccountProfileStatus(emoji ? 'Profile icon set to ' + emoji + '.' : 'Profile icon set to automatic.');
  }
  return emoji;
}

// A random animal other than the current one (any of the eight when there is none).
function pickRandomAccountAvatar(current) {
  var now = normalizeAccountAvatarEmoji(current);
  var choices = ACCOUNT_ANIMALS.filter(function (a) { return a !== now; });
  if (!choices.length) return ACCOUNT_FALLBACK_ANIMAL;
  return choices[Math.floor(Math.random() * choices.length)] || ACCOUNT_FALLBACK_ANIMAL;
}

function randomizeAccountAvatar() {
  var select = byId('accountAvatarEmoji');
  if (!select) return;
  var current = normalizeAccountAvatarEmoji(select.value) || ACCOUNT_PROFILE.avatar_emoji || CFG.avatar_emoji;
  select.value = pickRandomAccountAvatar(current);
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

// ---- Account menu -----------------------------------------------------------------------

function isAccountMenuOpen() {
  var pop = byId('accountMenuPopover');
  return !!(pop && pop.classList.contains('show'));
}

function setAccountMenuOpen(open) {
  var pop = byId('accountMenuPopover');
  var button = byId('accountMenuButton');
  if (pop) pop.classList.toggle('show', open);
  if (button) button.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// Closes the menu; when the focus was in it, it goes back to the menu's button.
function closeAccountMenu() {
  var pop = byId('accountMenuPopover');
  var hadFocus = !!(pop && pop.contains(document.activeElement));
  setAccountMenuOpen(false);
  var button = byId('accountMenuButton');
  if (hadFocus && button) button.focus();
}

function accountMenuItems() {
  var pop = byId('accountMenuPopover');
  return pop ? Array.prototype.slice.call(pop.querySelectorAll('[role="menuitem"]')).filter(function (item) {
    return !item.hidden && !item.disabled;
  }) : [];
}

// Opening the menu puts the focus on its first entry (the last with `last`), as a menu does.
function openAccountMenu(last) {
  setAccountMenuOpen(true);
  var items = accountMenuItems();
  if (items.length) items[last ? items.length - 1 : 0].focus();
}

function toggleAccountMenu() {
  if (isAccountMenuOpen()) closeAccountMenu();
  else openAccountMenu(false);
}

// The menu's keys: on the button, Down and Up open it at the first and last entry; in the
// menu, the arrows move between the entries (round the ends), Home and End go to the ends,
// Tab closes it and moves on. Escape anywhere closes it (below).
function onAccountMenuKey(event) {
  var key = event.key && event.key !== 'Unidentified' ? event.key : event.code;
  var button = byId('accountMenuButton');
  if (event.target === button) {
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      openAccountMenu(key === 'ArrowUp');
    }
    return;
  }
  if (!isAccountMenuOpen()) return;
  if (key === 'Tab') {
    setAccountMenuOpen(false);
    return;
  }
  var items = accountMenuItems();
  var at = items.indexOf(document.activeElement);
  var next = key === 'ArrowDown' ? at + 1 : key === 'ArrowUp' ? at - 1 : key === 'Home' ? 0 : key === 'End' ? items.length - 1 : null;
  if (next === null || !items.length) return;
  event.preventDefault();
  items[(next + items.length) % items.length].focus();
}

function openAccountSettingsSection() {
  closeAccountMenu();
  selectTab('tab-settings');
  // The same smooth jump as the settings navigation: the section's top just below the
  // sticky header, its navigation button lit.
  jumpToSettingsSection('settings-account');
}

function webAppBase() {
  return withoutTrailingSlash(trimText(CFG.web_base_url) || trimText(CFG.webBase) || DEFAULT_WEB_BASE);
}

function openWebAccountSettings() {
  return openServiceUrl(webAppBase() + '/settings').then(function () { return true; }, function (err) {
    log('[open-account-settings] ' + errorText(err));
    toast('Unable to open web settings', 'error');
    return false;
  });
}

function wireAccountControls() {
  var on = function (id, type, fn) {
    var el = byId(id);
    if (el) el.addEventListener(type, fn);
  };
  on('accountMenuButton', 'click', toggleAccountMenu);
  on('accountMenuButton', 'keydown', onAccountMenuKey);
  on('accountMenuPopover', 'keydown', onAccountMenuKey);
  on('accountMenuOpenSettings', 'click', openAccountSettingsSection);
  on('accountMenuLogout', 'click', function () {
    closeAccountMenu();
    var button = byId('logout');
    if (button) button.click();
  });
  document.addEventListener('click', function (event) {
    if (!isAccountMenuOpen()) return;
    var button = byId('accountMenuButton');
    var pop = byId('accountMenuPopover');
    var target = event.target;
    if ((button && button.contains(target)) || (pop && pop.contains(target))) return;
    closeAccountMenu();
  });
  document.addEventListener('keydown', function (event) {
    if ((event.key === 'Escape' || event.code === 'Escape') && isAccountMenuOpen()) closeAccountMenu();
  });
  on('saveAccountProfile', 'click', saveAccountProfile);
  on('refreshAccountProfile', 'click', function () { refreshAccountProfile({ silent: false }); });
  on('openWebAccountSettings', 'click', openWebAccountSettings);
  on('randomizeAccountAvatar', 'click', randomizeAccountAvatar);
  on('accountAvatarEmoji', 'change', function (event) {
    applyAccountAvatarChoice(event.target.value);
    saveSettings();
  });
}

onStartWiring(wireAccountControls);
