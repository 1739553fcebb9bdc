// The bridge to the desktop back end. The shell injects its script interface as the global
// object __VELMORA_DESKTOP__ before the page loads; the functions below are taken from it
// once, here, and each falls back to a harmless answer when the interface (or one of its
// members) is missing, for example when the page is opened outside the desktop program.

// The moment the page's script begins, read by start-up measurements (navigation to the
// first statement of the page's script).
if (typeof performance === 'object' && performance && typeof performance.mark === 'function') {
  performance.mark('velmora:first-script');
}

var DESKTOP_INTERFACE_UNAVAILABLE = 'Velmora desktop interface unavailable';
var DIALOG_UNAVAILABLE = 'Dialog plugin unavailable';

var DESKTOP = (function readDesktopInterface() {
  try {
    var api = window.__VELMORA_DESKTOP__;
    return api && typeof api === 'object' ? api : null;
  } catch (_) {
    return null;
  }
})();

// The member function at a dotted path of the interface, bound to its owner, or null.
function desktopMember(path) {
  var owner = null;
  var value = DESKTOP;
  var parts = path.split('.');
  for (var i = 0; i < parts.length; i++) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return null;
    owner = value;
    value = value[parts[i]];
  }
  return typeof value === 'function' ? value.bind(owner) : null;
}

// The text of a failure, whatever form it came in: the back end rejects with plain texts,
// page code may throw Error objects.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  if (err === undefined || err === null) return 'unknown error';
  try {
    return String(err);
  } catch (_) {
    return 'unknown error';
  }
}

var BRIDGE_INVOKE = desktopMember('core.invoke') || desktopMember('invoke');
var BRIDGE_LISTEN = desktopMember('event.listen');
var BRIDGE_DIALOG_OPEN = desktopMember('dialog.open');
var BRIDGE_AUTOSTART_ENABLE = desktopMember('autostart.enable');
var BRIDGE_AUTOSTART_DISABLE = desktopMember('autostart.disable');
var BRIDGE_AUTOSTART_IS_ENABLED = desktopMember('autostart.isEnabled');
var BRIDGE_UPDATER_CHECK = desktopMember('updater.check');
var UPDATER_UNAVAILABLE = 'Updater unavailable';

// The one way the page calls the interface: the member's answer as a promise; a member
// that throws at once gives a rejection with the error's text; a member the interface does
// not have gives the fallback's answer (a function, so an unused refusal is never made).
function callDesktop(member, args, fallback) {
  if (!member) return fallback();
  try {
    return Promise.resolve(member.apply(null, args));
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

function desktopRefusal(text) {
  return function () { return Promise.reject(text); };
}

function desktopAnswer(value) {
  return function () { return Promise.resolve(value); };
}

// Calls a back-end command with one JSON object of arguments. Resolves to the command's
// result, rejects with its error text. With options {unlessSame: value}, where value is what
// an earlier call resolved to, an answer that is still the same resolves to that value
// itself (the interface does not send a large answer again that the page already holds).
function invoke(name, args, options) {
  var call = [name, args === undefined || args === null ? {} : args];
  if (options) call.push(options);
  return callDesktop(BRIDGE_INVOKE, call, desktopRefusal(DESKTOP_INTERFACE_UNAVAILABLE));
}

// Subscribes to a back-end event; the handler receives {event, payload}. Resolves to the
// function that unsubscribes, as the interface does; without the interface nothing is
// bound and that function does nothing.
function listen(name, handler) {
  return callDesktop(BRIDGE_LISTEN, [name, handler], desktopAnswer(function unlisten() {}));
}

// The native open dialog: null when cancelled, a path, or a list of paths.
function dialogOpen(options) {
  return callDesktop(BRIDGE_DIALOG_OPEN, [options || {}], desktopRefusal(DIALOG_UNAVAILABLE));
}

// Start at login. Without the facility, enabling and disabling do nothing and it reads as off.
function enableAutostart() {
  return callDesktop(BRIDGE_AUTOSTART_ENABLE, [], desktopAnswer(undefined));
}

function disableAutostart() {
  return callDesktop(BRIDGE_AUTOSTART_DISABLE, [], desktopAnswer(undefined));
}

function isAutostartEnabled() {
  return callDesktop(BRIDGE_AUTOSTART_IS_ENABLED, [], desktopAnswer(false))
    .then(function (on) { return on === true; });
}

// The self-update facility's check. The shipped program does not register the facility,
// so this normally rejects; callers show their own text.
function checkForAppUpdate() {
  return callDesktop(BRIDGE_UPDATER_CHECK, [], desktopRefusal(UPDATER_UNAVAILABLE));
}
