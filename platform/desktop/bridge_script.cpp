// The script interface injected into the app's own pages at document start, before any of
// the page's scripts run. It talks to the native side through one script message handler
// with reply; every message is a JSON text carrying a per-process token, so content that did
// not receive this script cannot produce an accepted message.
#include <string>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

namespace {
const char* const kScript = R"JS((function () {
  'use strict';
  var GLOBAL = '@GLOBAL@';
  var TOKEN = '@TOKEN@';
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  var postMessage = handler ? handler.postMessage.bind(handler) : null;

  function send(msg) {
    if (!postMessage) return Promise.reject('The desktop bridge is unavailable');
    msg.token = TOKEN;
    var text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    // The native side answers every call with one JSON text {ok, value | error}, carried
    // as the message of the reply's rejection; anything else is the bridge's own failure.
    return postMessage(text).then(function () {
      throw 'No answer';
    }, function (e) {
      var answer = e && typeof e.message === 'string' ? e.message : '';
      var parsed = null;
      if (answer.charAt(0) === '{') { try { parsed = JSON.parse(answer); } catch (_) { parsed = null; } }
      if (parsed && typeof parsed.ok === 'boolean') {
        // A large answer waits at a one-time address of the app's own scheme.
        if (parsed.ok && typeof parsed.fetch === 'string') {
          return fetch(parsed.fetch).then(function (r) {
            if (!r.ok) throw 'The answer could not be read';
            return r.json();
          }, function () { throw 'The answer could not be read'; }).then(function (whole) {
            if (whole.ok) return whole.value;
            throw whole.error;
          });
        }
        if (parsed.ok) return parsed.value;
        throw parsed.error;
      }
      throw String(answer || e);
    });
  }

  function invoke(name, args) {
    if (args === undefined || args === null) args = {};
    return send({ kind: 'invoke', name: String(name), args: args });
  }

  function facility(name, args) { return send({ kind: 'facility', name: name, args: args || {} }); }

  var listeners = new Map();
  var nextId = 1;

  function listen(name, handlerFn) {
    if (typeof name !== 'string' || name === '') return Promise.reject('event name must be a non-empty string');
    if (typeof handlerFn !== 'function') return Promise.reject('event handler must be a function');
    var id = nextId++;
    var forName = listeners.get(name);
    if (!forName) { forName = new Map(); listeners.set(name, forName); }
    forName.set(id, handlerFn);
    return send({ kind: 'listen', event: name }).then(function () {
      return function unlisten() {
        var m = listeners.get(name);
        if (!m || !m.delete(id)) return;
        if (m.size === 0) {
          listeners.delete(name);
          send({ kind: 'unlisten', event: name }).catch(function () {});
        }
      };
    });
  }

  // Called by the native side with each event; answers whether anybody heard it, so that
  // an event that lost its last listener on the way is kept for the next one.
  function deliver(name, payload) {
    var forName = listeners.get(name);
    if (!forName || forName.size === 0) return false;
    Array.from(forName.entries()).forEach(function (entry) {
      try { entry[1]({ event: name, id: entry[0], payload: payload }); }
      catch (e) { if (window.console) console.error(e); }
    });
    return true;
  }

  var api = {
    core: { invoke: invoke },
    event: { listen: listen },
    dialog: {
      open: function (options) { return facility('dialog.open', { options: options || {} }); },
      message: function (text, options) {
        return facility('dialog.message', { text: String(text === undefined ? '' : text), options: options || {} })
          .then(function () { return undefined; });
      },
      confirm: function (text, options) {
        return facility('dialog.confirm', { text: String(text === undefined ? '' : text), options: options || {} })
          .then(function (v) { return v === true; });
      }
    },
    autostart: {
      enable: function () { return facility('autostart.enable').then(function () { return undefined; }); },
      disable: function () { return facility('autostart.disable').then(function () { return undefined; }); },
      isEnabled: function () { return facility('autostart.isEnabled').then(function (v) { return v === true; }); }
    },
    updater: { check: function () { return facility('updater.check'); } }
  };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.freeze(api.core); Object.freeze(api.event); Object.freeze(api.dialog);
  Object.freeze(api.autostart); Object.freeze(api.updater); Object.freeze(api);
  Object.defineProperty(window, GLOBAL, { value: api, writable: false, configurable: false, enumerable: false });

  // Native dialogs in place of the page's own: alert shows a message; confirm answers
  // asynchronously with a Promise of a boolean.
  window.alert = function (text) { api.dialog.message(text === undefined ? '' : text).catch(function () {}); };
  window.confirm = function (text) { return api.dialog.confirm(text === undefined ? '' : text).catch(function () { return false; }); };
})();
)JS";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
}  // namespace

std::string bridge_script(const std::string& global_name, const std::string& token) {
    std::string script = kScript;
    replace_all(script, "@GLOBAL@", global_name);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@HANDLER@", "desktopBridge");
    return script;
}

}  // namespace platform::desktop
