// The script interface injected into the app's own pages at document start, before any of
// the page's scripts run. It talks to the native side through one script message handler
// with reply; every message is a JSON text carrying a per-process token, so content that did
// not receive this script cannot produce an accepted message.
#include <string>

#include "platform/desktop/app.hpp"
#include "platform/desktop/scheme.hpp"

namespace platform::desktop {

namespace {
const char* const kScript = R"JS((function () {
  'use strict';
  var GLOBAL = '@GLOBAL@';
  var TOKEN = '@TOKEN@';
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  var postMessage = handler ? handler.postMessage.bind(handler) : null;

  // The text of a reply that failed, or the empty text.
  function replyText(e) { return e && typeof e.message === 'string' ? e.message : ''; }

  function parseAnswer(text) {
    var c = text.charAt(0);
    if (c !== '{' && c !== '[') return null;
    try { return JSON.parse(text); } catch (_) { return null; }
  }

  // One answer {ok, value | error}; a large one waits at a one-time address of the app's
  // own scheme. Anything else is the bridge's own failure.
  function settleWith(p, answer, fallbackText) {
    if (!answer || typeof answer.ok !== 'boolean') { p.reject(fallbackText || 'No answer'); return; }
    if (answer.ok && typeof answer.fetch === 'string') {
      fetch(answer.fetch).then(function (r) {
        if (!r.ok) throw 'The answer could not be read';
        return r.json();
      }, function () { throw 'The answer could not be read'; }).then(function (whole) {
        if (whole.ok) p.resolve(whole.value); else p.reject(whole.error);
      }, function (e) { p.reject(e); });
      return;
    }
    if (answer.ok) p.resolve(answer.value); else p.reject(answer.error);
  }

  // Calls issued in one turn of the page's event loop wait in `queue` until the turn's
  // microtasks run, then go to the native side together as one message. Their answers
  // come back in batches on the replies of such messages (each reply is one channel); the
  // page keeps one message on the way while any call waits. `SESSION` tells this document
  // apart from the next one loaded in the window.
  var SESSION = (function () {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (n) { return ('00000000' + n.toString(16)).slice(-8); }).join('');
  })();
  var pending = new Map();   // call id -> { resolve, reject, batched }
  var queue = [];            // { id, text } not sent yet
  var nextCall = 1;
  var waitingInBatches = 0;  // pending calls whose answer comes on a channel
  var channels = 0;          // batch and collect messages whose reply has not come back
  var flushQueued = false;
  var collectTimer = null;
  var head = '{"token":' + JSON.stringify(TOKEN) + ',"session":"' + SESSION + '",';

  function send(msg) {
    if (!postMessage) return Promise.reject('The desktop bridge is unavailable');
    var id = nextCall++;
    msg.id = id;
    var text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    if (text.length > LARGE_CALL) return sendPosted(id, text);
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject, batched: true });
      waitingInBatches++;
      queue.push({ id: id, text: text });
      if (!flushQueued) { flushQueued = true; Promise.resolve().then(flush); }
    });
  }

  // A large call is posted to the app's own scheme, in parts of at most PART code units
  // one after the other (a part never ends inside a surrogate pair, so each is whole
  // text); the native side reads them off its main thread. The first part carries the
  // token ahead of the call's own text, each later one is a slice of that text, so the
  // whole is never copied here. The last part's response is the call's answer
  // {ok, value | error}, the earlier ones are empty.
  var LARGE_CALL = 64 * 1024;
  var PART = 1024 * 1024;
  function sendPosted(id, text) {
    var head = '{"token":' + JSON.stringify(TOKEN) + ',';
    var upload = SESSION + '-' + id;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject, batched: false });
      function settle(answerText) {
        var p = take(id);
        if (p) settleWith(p, parseAnswer(answerText), answerText || 'No answer');
      }
      // The part of the text from `at` (the text's own opening brace is left out: the head has one).
      function part(at) {
        var first = at === 1;
        var end = Math.min(at + PART - (first ? head.length : 0), text.length);
        var c = text.charCodeAt(end - 1);
        if (end < text.length && c >= 0xD800 && c <= 0xDBFF) end--;
        var last = end >= text.length;
        var piece = text.slice(at, end);
        fetch('@CALL_PATH@?upload=' + upload + (first ? '&size=' + (head.length + text.length - 1) : '') + (last ? '&last=1' : ''), {
          method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: first ? head + piece : piece
        }).then(function (r) { return r.text(); }).then(function (answerText) {
          if (!last && answerText === '') part(end); else settle(answerText);
        }, function () {
          var p = take(id);
          if (p) p.reject('The call could not be sent');
        });
      }
      part(1);
    });
  }

  function take(id) {
    var p = pending.get(id);
    if (!p) return null;
    pending.delete(id);
    if (p.batched) waitingInBatches--;
    return p;
  }

  function flush() {
    flushQueued = false;
    var batch = queue;
    queue = [];
    if (batch.length === 0) return;
    var body = head + '"kind":"batch","calls":[' + batch.map(function (c) { return c.text; }).join(',') + ']}';
    post(body, batch);
  }

  function collect() {
    collectTimer = null;
    if (waitingInBatches > 0 && channels === 0) post(head + '"kind":"collect"}', null);
  }

  function post(body, batch) {
    channels++;
    postMessage(body).then(function () { received('', batch); }, function (e) { received(replyText(e), batch); });
  }

  // One piece of a large answer, "~<id>,<index>,<count>\n<piece>": kept until all have
  // come, then joined in order and parsed as the call's answer. Answers whether it was one.
  function receivedPiece(text) {
    if (text.charAt(0) !== '~') return false;
    var nl = text.indexOf('\n');
    var head = text.slice(1, nl < 0 ? 1 : nl).split(',');
    var id = Number(head[0]), index = Number(head[1]), count = Number(head[2]);
    var p = pending.get(id);
    if (!p || nl < 0 || !(index >= 0 && index < count)) return true;
    if (!p.pieces || p.pieces.length !== count) { p.pieces = new Array(count); p.got = 0; }
    if (p.pieces[index] === undefined) p.got++;
    p.pieces[index] = text.slice(nl + 1);
    if (p.got === count) {
      var whole = p.pieces.join('');
      p.pieces = null;
      settleWith(take(id), parseAnswer(whole), 'The answer could not be read');
    }
    return true;
  }

  function received(text, batch) {
    channels--;
    if (receivedPiece(text)) { askAgain(1, batch); return; }
    var parsed = parseAnswer(text);
    var answered = 0;
    if (Array.isArray(parsed)) {
      parsed.forEach(function (entry) {
        var p = Array.isArray(entry) ? take(entry[0]) : null;
        if (p) { answered++; settleWith(p, entry[1]); }
      });
    } else if (batch && parsed && parsed.ok === false) {
      // The native side could not take the batch as a whole: each call goes again on its
      // own and gets its own answer.
      batch.forEach(function (c) { if (pending.has(c.id)) alone(c); });
    } else {
      // The reply itself failed: the calls it carried, or (for a collect) every call
      // waiting on a channel, are answered with that failure.
      var failed = batch ? batch.map(function (c) { return c.id; }) : Array.from(pending.keys());
      failed.forEach(function (id) {
        var p = pending.get(id);
        if (p && p.batched) settleWith(take(id), null, (parsed && parsed.error) || text);
      });
    }
    askAgain(answered, batch);
  }

  function askAgain(answered, batch) {
    if (waitingInBatches > 0 && channels === 0 && collectTimer === null) {
      // A reply without answers while calls wait: ask again a moment later, not at once.
      if (answered > 0 || batch) collect(); else collectTimer = setTimeout(collect, 10);
    }
  }

  // A call sent on its own, answered on its own reply.
  function alone(c) {
    var p = pending.get(c.id);
    p.batched = false;
    waitingInBatches--;
    postMessage('{"token":' + JSON.stringify(TOKEN) + ',' + c.text.slice(1)).then(function () {
      settleWith(take(c.id), null);
    }, function (e) {
      var text = replyText(e);
      settleWith(take(c.id), parseAnswer(text), String(text || e));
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
    replace_all(script, "@CALL_PATH@", AssetScheme::kCallPath);
    return script;
}

}  // namespace platform::desktop
