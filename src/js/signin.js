// Sign-in and connection: the sign-in overlay with its panels (sign in, create account,
// password reset), the Google hand-off through the service's device flow, the connection
// badge with its poll, forced and chosen sign-out, and updateLoginState, which switches the
// page between its signed-in and signed-out forms.

var AUTH_MODE = 'signin';
var GOOGLE_OAUTH_PENDING = null;
var GOOGLE_OAUTH_POLL_TIMER = null;
var GOOGLE_OAUTH_POLL_MS = 2000;
// Counts hand-offs begun or ended, so a late start answer of an abandoned one is ignored.
var GOOGLE_OAUTH_ATTEMPT = 0;
// A start answer without a usable expiry still ends after this long.
var GOOGLE_OAUTH_DEFAULT_LIFETIME_MS = 15 * 60 * 1000;
var connPoll = null;
var CONN_POLL_MS = 15000;
var CONNECTION_STATUS = 'off';
var AUTH_EXPIRED_HANDLED = false;
var SIMPLE_EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

var AUTH_PANELS = { signin: 'loginPanel', signup: 'signupPanel', reset: 'forgotPanel' };

function setAuthStatus(text) {
  setText('auth-status', text);
}

// Every overlay action talks to the base in the custom API field, else the default base.
function overlayApiBase() {
  return fieldValue('api').trim() || DEFAULT_API_BASE;
}

function withBase(base, args) {
  return Object.assign({ apiBase: base, api_base: base }, args || {});
}

function setLoginScreenVisible(show) {
  document.body.classList.toggle('login-visible', !!show);
  if (show) {
    document.body.classList.remove('onboarding-focus');
    var header = document.querySelector('.app-header');
    if (header) header.classList.remove('onboarding-attention');
  }
  var screen = byId('loginScreen');
  if (screen) screen.setAttribute('aria-hidden', show ? 'false' : 'true');
}

function setAuthMode(mode, clearStatus) {
  AUTH_MODE = mode === 'signup' ? 'signup' : mode === 'reset' ? 'reset' : 'signin';
  var focused = document.activeElement;
  var fromPanel = focused && focused.closest ? focused.closest('.login-panel') : null;
  Object.keys(AUTH_PANELS).forEach(function (key) {
    var panel = byId(AUTH_PANELS[key]);
    if (panel) panel.hidden = key !== AUTH_MODE;
  });
  // The control that switched panels is hidden now: the focus goes to the first field of
  // the panel on show instead of falling back to the page.
  if (fromPanel && fromPanel.hidden) {
    var shown = byId(AUTH_PANELS[AUTH_MODE]);
    var first = shown ? shown.querySelector('input, button') : null;
    if (first) first.focus();
  }
  if (clearStatus) setAuthStatus('');
}

// Reports a failed overlay command: status line, toast and one issue metric.
function authFailure(text, toastText, metric, key) {
  setAuthStatus('Failed: ' + text);
  toast(toastText, 'error');
  metricIssue(metric, { error: text || 'unknown error' }, key);
}

// Reloads the settings after a sign-in (which hides the overlay) and restarts the badge.
// Every view the user can open then loads its data at once (the settings load already
// refreshes notifications, feedback and the files): the periodic polls run now and restart
// their periods, so activity, invitations and the rest do not wait for their next turn.
function afterSignIn() {
  return Promise.resolve(loadSettings()).then(function () {
    startConnPoll();
    restartPagePolls();
  });
}

function signIn() {
  stopGoogleOAuthPolling();
  setAuthStatus('Signing in...');
  var base = overlayApiBase();
  return invoke('login_user', withBase(base, { username: fieldValue('email'), password: fieldValue('password') })).then(function () {
    setAuthStatus('Signed in.');
    toast('Signed in', 'ok');
    metricUsage('auth_login_success');
    return afterSignIn().then(function () { return true; });
  }, function (err) {
    authFailure(errorText(err), 'Sign in failed', 'auth_login_failed');
    return false;
  });
}

function signUp() {
  var name = fieldValue('signupName').trim();
  var email = fieldValue('signupEmail').trim();
  var password = fieldValue('signupPassword');
  var confirmation = fieldValue('signupPasswordConfirm');
  if (!name || !email || !password || !confirmation) {
    setAuthStatus('Please fill in all fields.');
    return Promise.resolve(false);
  }
  if (!SIMPLE_EMAIL_RE.test(email)) {
    setAuthStatus('Please enter a valid email address.');
    return Promise.resolve(false);
  }
  if (password !== confirmation) {
    setAuthStatus('Passwords do not match.');
    return Promise.resolve(false);
  }
  setAuthStatus('Creating account...');
  var base = overlayApiBase();
  return invoke('signup_user', withBase(base, { username: email, name: name, password: password })).then(function (reply) {
    var message = trimText(reply && reply.message);
    setAuthStatus(message || 'Account created. Check your email for verification.');
    setFieldValue('email', email);
    ['signupName', 'signupEmail', 'signupPassword', 'signupPasswordConfirm'].forEach(function (id) { setFieldValue(id, ''); });
    setAuthMode('signin');
    toast('Account created', 'ok');
    metricUsage('auth_signup_success');
    return true;
  }, function (err) {
    authFailure(errorText(err), 'Account creation failed', 'auth_signup_failed');
    return false;
  });
}

function requestPasswordReset() {
  var email = fieldValue('resetEmail').trim();
  if (!SIMPLE_EMAIL_RE.test(email)) {
    setAuthStatus('Enter a valid email address.');
    return Promise.resolve(false);
  }
  setAuthStatus('Sending reset email...');
  var base = overlayApiBase();
  return invoke('request_password_reset', withBase(base, { email: email })).then(function (reply) {
    setAuthStatus(trimText(reply && reply.message) || 'If the email exists, a reset link will be sent.');
    if (!fieldValue('email').trim()) setFieldValue('email', email);
    toast('Reset email sent', 'ok');
    metricUsage('auth_reset_email_requested');
    return true;
  }, function (err) {
    authFailure(errorText(err), 'Reset email request failed', 'auth_reset_email_failed');
    return false;
  });
}

// The reset token of a pasted link or text: the link's token parameter, else a token=
// pair in the text, else the text itself.
function extractResetToken(text) {
  var raw = trimText(text);
  if (!raw) return '';
  if (/^https?:\/\//i.test(raw)) {
    try {
      var fromUrl = trimText(new URL(raw).searchParams.get('token'));
      if (fromUrl) return fromUrl;
    } catch (_) {
      // Not a URL after all: look for a token pair below.
    }
  }
  var match = /(?:^|[?&])token=([^&#\s]+)/i.exec(raw);
  if (match) {
    try {
      return decodeURIComponent(match[1]).trim();
    } catch (_) {
      return match[1].trim();
    }
  }
  return raw;
}

function completePasswordReset() {
  var token = extractResetToken(fieldValue('resetTokenInput'));
  var password = fieldValue('resetNewPassword');
  var confirmation = fieldValue('resetNewPasswordConfirm');
  if (!token) {
    setAuthStatus('Paste a reset link or token first.');
    return Promise.resolve(false);
  }
  if (!password || !confirmation) {
    setAuthStatus('Enter and confirm your new password.');
    return Promise.resolve(false);
  }
  if (password !== confirmation) {
    setAuthStatus('Passwords do not match.');
    return Promise.resolve(false);
  }
  setAuthStatus('Resetting password...');
  var base = overlayApiBase();
  return invoke('reset_password_user', withBase(base, { token: token, newPassword: password, new_password: password })).then(function (reply) {
    setAuthStatus(trimText(reply && reply.message) || 'Password reset successfully. Sign in with your new password.');
    ['resetTokenInput', 'resetNewPassword', 'resetNewPasswordConfirm'].forEach(function (id) { setFieldValue(id, ''); });
    var resetEmail = fieldValue('resetEmail').trim();
    if (!fieldValue('email').trim() && resetEmail) setFieldValue('email', resetEmail);
    setAuthMode('signin');
    toast('Password reset complete', 'ok');
    metricUsage('auth_password_reset_success');
    return true;
  }, function (err) {
    authFailure(errorText(err), 'Password reset failed', 'auth_password_reset_failed');
    return false;
  });
}

// Panel switches carry the e-mail address along where the target field is empty.
function copyEmailIfEmpty(fromId, toId) {
  var value = fieldValue(fromId).trim();
  if (value && !fieldValue(toId).trim()) setFieldValue(toId, value);
}

function showSignupPanel() {
  copyEmailIfEmpty('email', 'signupEmail');
  setAuthMode('signup', true);
}

function showForgotPanel() {
  copyEmailIfEmpty('email', 'resetEmail');
  setAuthMode('reset', true);
}

function backToSignIn(fromId) {
  copyEmailIfEmpty(fromId, 'email');
  setAuthMode('signin', true);
}

function openWebSignup() {
  return openServiceUrl(withoutTrailingSlash(DEFAULT_WEB_BASE) + '/login').catch(function (err) {
    log('[open-signup] ' + errorText(err));
  });
}

// ---- Google hand-off --------------------------------------------------------------------

function setGoogleButtonDisabled(disabled) {
  var button = byId('googleLogin');
  if (button) button.disabled = !!disabled;
}

function stopGoogleOAuthPolling() {
  GOOGLE_OAUTH_ATTEMPT++;
  if (GOOGLE_OAUTH_POLL_TIMER !== null) clearInterval(GOOGLE_OAUTH_POLL_TIMER);
  GOOGLE_OAUTH_POLL_TIMER = null;
  GOOGLE_OAUTH_PENDING = null;
  setGoogleButtonDisabled(false);
}

// The hand-off's end in milliseconds: the service's expiry when it gave a readable one,
// otherwise a fixed lifetime from now (so a missing expiry never ends it at once).
function googleOAuthExpiry(expiresAt) {
  var text = trimText(expiresAt);
  var ms = text ? Date.parse(text) : NaN;
  return isFinite(ms) ? ms : Date.now() + GOOGLE_OAUTH_DEFAULT_LIFETIME_MS;
}

function failGoogleSignIn(text) {
  stopGoogleOAuthPolling();
  var message = text || 'Google sign-in failed.';
  setAuthStatus('Failed: ' + message);
  toast('Google sign-in failed', 'error');
  metricIssue('auth_google_login_failed', { error: message }, 'auth-google:' + message);
}

function beginGoogleOAuthSignIn() {
  stopGoogleOAuthPolling();
  var base = overlayApiBase();
  setAuthStatus('Opening browser for Google sign-in...');
  setGoogleButtonDisabled(true);
  var attempt = GOOGLE_OAUTH_ATTEMPT;
  var pending = null;
  var abandoned = function () { return attempt !== GOOGLE_OAUTH_ATTEMPT; };
  return invoke('start_google_oauth', withBase(base)).then(function (reply) {
    if (abandoned()) return false;
    var r = isPlainObject(reply) ? reply : {};
    var authUrl = trimText(r.auth_url);
    var pollToken = trimText(r.poll_token);
    if (!authUrl || !pollToken) throw new Error('OAuth start response was incomplete.');
    pending = { api_base: base, poll_token: pollToken, expires_at_ms: googleOAuthExpiry(r.expires_at) };
    GOOGLE_OAUTH_PENDING = pending;
    return openServiceUrl(authUrl);
  }).then(function () {
    if (abandoned()) return false;
    setAuthStatus('Finish Google sign-in in your browser. Waiting for confirmation...');
    return pollGoogleOAuthOnce().then(function () {
      if (GOOGLE_OAUTH_PENDING === pending && GOOGLE_OAUTH_POLL_TIMER === null) {
        GOOGLE_OAUTH_POLL_TIMER = setInterval(pollGoogleOAuthOnce, GOOGLE_OAUTH_POLL_MS);
      }
      return true;
    });
  }, function (err) {
    // A hand-off that was ended or replaced meanwhile is not reported.
    if (abandoned()) return false;
    stopGoogleOAuthPolling();
    var text = errorText(err) || 'Google sign-in failed.';
    setAuthStatus('Failed: ' + text);
    toast('Google sign-in failed', 'error');
    metricIssue('auth_google_login_start_failed', { error: text }, 'auth-google-start:' + text);
    return false;
  });
}

function pollGoogleOAuthOnce() {
  var pending = GOOGLE_OAUTH_PENDING;
  if (!pending) return Promise.resolve();
  if (isFinite(pending.expires_at_ms) && Date.now() > pending.expires_at_ms) {
    stopGoogleOAuthPolling();
    setAuthStatus('Google sign-in expired. Start again.');
    toast('Google sign-in expired', 'error');
    return Promise.resolve();
  }
  var args = withBase(pending.api_base, { pollToken: pending.poll_token, poll_token: pending.poll_token });
  return invoke('poll_google_oauth', args).then(function (reply) {
    // A reply that arrives after the hand-off ended (completed by an earlier reply,
    // cancelled, replaced) changes nothing.
    if (GOOGLE_OAUTH_PENDING !== pending) return;
    var r = isPlainObject(reply) ? reply : {};
    // Lower-cased but not trimmed, as the back end reads it: " complete " is no
    // completion there, so it is none here either.
    var state = r.status === undefined || r.status === null ? '' : String(r.status).toLowerCase();
    // The back end stores any non-blank token it is given, so such an answer is a sign-in
    // whatever its status says.
    if (state === 'complete' || trimText(r.auth_token)) {
      stopGoogleOAuthPolling();
      setAuthStatus('Signed in with Google.');
      toast('Signed in', 'ok');
      metricUsage('auth_google_login_success');
      return afterSignIn();
    }
    if (!state || state === 'pending') return;
    failGoogleSignIn(trimText(r.error));
  }, function (err) {
    if (GOOGLE_OAUTH_PENDING !== pending) return;
    failGoogleSignIn(errorText(err));
  });
}

// ---- Connection badge -------------------------------------------------------------------

function connResult(state, label) {
  return { state: state, label: label };
}

function applyConnectionBadge(result) {
  CONNECTION_STATUS = result.state;
  var badge = byId('connStatus');
  if (badge) {
    // Only a class that changes is written: the check runs every 15 s, mostly to the same.
    ['ok', 'warn', 'off'].forEach(function (state) {
      badge.classList.toggle('status-' + state, state === result.state);
    });
  }
  setText('connLabel', result.label);
  renderStatusBanner(window.LAST_AGENT_STATUS, window.LAST_AGENT_MODE, window.LAST_AGENT_ERROR);
}

function isSuccessStatus(status) {
  return typeof status === 'number' && status >= 200 && status <= 299;
}

function updateConnectionIndicator() {
  var token = hasSignInToken() ? String(CFG.auth_token) : '';
  var base = withoutTrailingSlash(trimText(CFG.base_url));
  var result = token ? connResult('warn', 'Token only') : connResult('off', 'Logged out');
  var finish = function (res) {
    var shown = res.state === 'ok' && syncWantedButNotRunning() ? connResult('warn', 'Reconnecting') : res;
    applyConnectionBadge(shown);
    return shown;
  };
  if (!base) return Promise.resolve(finish(result));
  return invoke('check_capabilities', withBase(base, { authToken: token || null })).then(function (status) {
    var reachable = isSuccessStatus(status);
    if (token) result = reachable ? connResult('ok', 'Online') : connResult('warn', 'Token only');
    else result = reachable ? connResult('warn', 'Reachable') : connResult('off', 'Logged out');
    if (!token) return result;
    return invoke('check_auth_status', withBase(base, { authToken: token })).then(function (authStatus) {
      if (isSuccessStatus(authStatus)) {
        AUTH_EXPIRED_HANDLED = false;
        return connResult('ok', 'Online');
      }
      if (authStatus === 401 || authStatus === 403) {
        // A verdict on a token the page no longer holds (signed out or in again since)
        // must not end the current session.
        if (CFG.auth_token === token) handleExpiredToken();
        return connResult('warn', 'Token expired');
      }
      return result;
    }, function (err) {
      log('[conn auth] failed: ' + errorText(err));
      return result;
    });
  }, function (err) {
    log('[conn] failed: ' + errorText(err));
    return token ? connResult('warn', 'Offline') : connResult('off', 'Offline');
  }).then(finish);
}

function runConnectionCheck() {
  updateConnectionIndicator().catch(function (err) {
    log('[conn] failed: ' + errorText(err));
  });
}

function startConnPoll() {
  stopConnPoll();
  runConnectionCheck();
  connPoll = everyOnPageClock('conn', runConnectionCheck, CONN_POLL_MS);
}

function stopConnPoll() {
  stopOnPageClock(connPoll);
  connPoll = null;
}

// ---- Sign-out ---------------------------------------------------------------------------

// Continuous sync runs with the signed-in user's token, so it is stopped before a sign-out.
// Its failure (the sync feature may not exist yet) is logged and the sign-out goes on.
function stopSyncBeforeSignOut() {
  return invoke('stop_sync', {}).then(function () {
    SYNC_RUNNING = false;
  }, function (err) {
    log('[sync] stop before sign-out: ' + errorText(err));
  });
}

function forgetSession() {
  // A line that quotes the token after the sign-out is still redacted when shared.
  rememberShareToken(CFG && CFG.auth_token);
  CFG = Object.assign({}, CFG, { auth_token: null, user_id: null });
  // The sign-in screen comes back without the last password or its "Signed in." line;
  // the e-mail stays for the next sign-in.
  setFieldValue('password', '');
  setAuthStatus('');
}

function handleExpiredToken() {
  if (AUTH_EXPIRED_HANDLED) return Promise.resolve(false);
  AUTH_EXPIRED_HANDLED = true;
  log('[auth] token expired; forcing logout');
  return stopSyncBeforeSignOut().then(function () {
    return invoke('logout_user', {}).catch(function (err) {
      log('[auth] logout failed: ' + errorText(err));
    });
  }).then(function () {
    forgetSession();
    clearSyncWish();
    updateLoginState();
    toast('Session expired. Please sign in again.', 'idle');
    return true;
  });
}

var SIGN_OUT_RUNNING = false;

function signOut() {
  if (!hasSignInToken()) {
    toast('Already logged out.', 'idle');
    return Promise.resolve(false);
  }
  if (SIGN_OUT_RUNNING) return Promise.resolve(false);
  SIGN_OUT_RUNNING = true;
  return confirmDialog('Log out of Velmora?').then(function (yes) {
    if (!yes) return false;
    return stopSyncBeforeSignOut().then(function () { return invoke('logout_user', {}); }).then(function () {
      forgetSession();
      SETUP_AUTO_PROMPTED_FOR = '';
      clearSyncWish();
      stopMetricsUploadTimer();
      updateLoginState();
      closeAccountMenu();
      toast('Logged out.', 'ok');
      return true;
    }, function (err) {
      toast('Logout failed.', 'error');
      log('[logout] ' + errorText(err));
      return false;
    });
  }).then(function (done) {
    SIGN_OUT_RUNNING = false;
    return done;
  });
}

// ---- Signed in or out -------------------------------------------------------------------

function updateLoginState() {
  var signedIn = hasSignInToken();
  if (signedIn) AUTH_EXPIRED_HANDLED = false;
  ['mainShell', 'notifications', 'activity-pane'].forEach(function (id) {
    var el = byId(id);
    if (el) el.classList.toggle('disabled', !signedIn);
  });
  setLoginScreenVisible(!signedIn);
  if (signedIn) {
    selectTab('tab-notifications');
    renderNotificationReviewMeta();
    // Until the service's profile arrives (or when it cannot be had) the page shows an
    // account without details rather than the signed-out one.
    if (ACCOUNT_PROFILE.signed_in !== true) {
      ACCOUNT_PROFILE = normalizeAccountProfile({});
      syncAccountProfileUi();
    }
    refreshAccountProfile({ silent: true });
    if (CFG.analytics_opt_in === true || CFG.diagnostics_opt_in === true) startMetricsUploadTimer();
    renderOnboardingUI();
    return;
  }
  resetNotificationReviewState();
  clearPendingNotificationBundle();
  selectTab('tab-main');
  SETUP_AUTO_PROMPTED_FOR = '';
  closeSetupUtility({ dismissAuto: false });
  stopMetricsUploadTimer();
  resetOnboardingState();
  ONBOARDING_PROGRESS_LAST = '';
  installSignedOutProfile();
  setAccountProfileStatus('');
  closeAccountMenu();
  stopSetupSyncMonitor();
  renderOnboardingUI();
}

// ---- Wiring -----------------------------------------------------------------------------

function onEnter(ids, fn) {
  ids.forEach(function (id) {
    var el = byId(id);
    if (!el) return;
    el.addEventListener('keydown', function (event) {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      fn();
    });
  });
}

function wireSignInControls() {
  var on = function (id, fn) {
    var el = byId(id);
    if (el) el.addEventListener('click', function () { fn(); });
  };
  on('login', signIn);
  on('signup', signUp);
  on('sendResetEmail', requestPasswordReset);
  on('completeResetPassword', completePasswordReset);
  on('googleLogin', beginGoogleOAuthSignIn);
  on('showSignup', showSignupPanel);
  on('showForgotPassword', showForgotPanel);
  on('backToLogin', function () { backToSignIn('signupEmail'); });
  on('backFromForgot', function () { backToSignIn('resetEmail'); });
  on('openWebSignup', openWebSignup);
  on('logout', signOut);
  onEnter(['email', 'password'], signIn);
  onEnter(['signupName', 'signupEmail', 'signupPassword', 'signupPasswordConfirm'], signUp);
  onEnter(['resetEmail'], requestPasswordReset);
  onEnter(['resetTokenInput', 'resetNewPassword', 'resetNewPasswordConfirm'], completePasswordReset);
}

onStartWiring(wireSignInControls);
