// The bridge to the desktop back end. The shell injects its script interface as the global
// object __VELMORA_DESKTOP__ before the page loads; the functions below are taken from it
// once, here, and each falls back to a harmless answer when the interface (or one of its
// members) is missing, for example when the page is opened outside the desktop program.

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

// Calls a back-end command with one JSON object of arguments. Resolves to the command's
// result, rejects with its error text.
function invoke(name, args) {
  if (!BRIDGE_INVOKE) return Promise.reject(DESKTOP_INTERFACE_UNAVAILABLE);
  var payload = args === undefined || args === null ? {} : args;
  try {
    return Promise.resolve(BRIDGE_INVOKE(name, payload));
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

// Subscribes to a back-end event; the handler receives {event, payload}. Resolves to the
// function that unsubscribes, as the interface does; without the interface nothing is
// bound and that function does nothing.
function listen(name, handler) {
  if (!BRIDGE_LISTEN) return Promise.resolve(function unlisten() {});
  try {
    return Promise.resolve(BRIDGE_LISTEN(name, handler));
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

// The native open dialog: null when cancelled, a path, or a list of paths.
function dialogOpen(options) {
  if (!BRIDGE_DIALOG_OPEN) return Promise.reject(DIALOG_UNAVAILABLE);
  try {
    return Promise.resolve(BRIDGE_DIALOG_OPEN(options || {}));
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

function enableAutostart() {
  if (!BRIDGE_AUTOSTART_ENABLE) return Promise.resolve();
  try {
    return Promise.resolve(BRIDGE_AUTOSTART_ENABLE());
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

function disableAutostart() {
  if (!BRIDGE_AUTOSTART_DISABLE) return Promise.resolve();
  try {
    return Promise.resolve(BRIDGE_AUTOSTART_DISABLE());
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

function isAutostartEnabled() {
  if (!BRIDGE_AUTOSTART_IS_ENABLED) return Promise.resolve(false);
  try {
    return Promise.resolve(BRIDGE_AUTOSTART_IS_ENABLED()).then(function (on) { return on === true; });
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

var BRIDGE_UPDATER_CHECK = desktopMember('updater.check');
var UPDATER_UNAVAILABLE = 'Updater unavailable';

// The self-update facility's check. The shipped program does not register the facility,
// so this normally rejects; callers show their own text.
function checkForAppUpdate() {
  if (!BRIDGE_UPDATER_CHECK) return Promise.reject(UPDATER_UNAVAILABLE);
  try {
    return Promise.resolve(BRIDGE_UPDATER_CHECK());
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}
