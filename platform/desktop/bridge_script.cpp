// The script interface injected into the app's own pages at document start, before any of
// the page's scripts run. It talks to the native side through one script message handler
// with reply; every message is a JSON text carrying a per-process token, so content that did
// not receive this script cannot produce an accepted message.
#include <string>

#include "platform/desktop/app.hpp"
#include "platform/desktop/scheme.hpp"

namespace platform::desktop {

namespace {
// The text sits in a raw literal so that its quotes and backslashes reach the page unchanged. In
// it, send() files each call under an id in `pending`, and take() removes it, which settles a call
// at most once and keeps waitingInBatches in step. The calls of one turn leave in one flush();
// received() settles the answers and asks for a new channel while calls still wait. A call text
// over 65536 code units goes through sendPosted() instead: a body of 2500000 units is cut at
// 1048576 and 2097152 into 3 parts, all started at once, as 3 is below PARTS_AT_ONCE.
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

  // The tags of large answers, by the value (an object or array) each was read into. A call
  // made with {unlessSame: value} names that value's tag, and an answer whose text is still
  // the same comes back as {ok: true, same: true}: the call then resolves to that value
  // itself, untouched, instead of a new copy.
  // The members of a large answer that is an object are tagged the same way, so that a
  // call holding such a value names its members' tags, and the members whose text is still
  // the same are left out of the answer (named in same_members) and taken from the value
  // held: a large state whose files did not change costs neither their transfer nor their
  // parse.
  var TAGS = new WeakMap();
  function heldOf(options) {
    var held = options ? options.unlessSame : undefined;
    return held !== null && typeof held === 'object' ? held : undefined;
  }
  function heldMembers(held) {
    if (!held || Array.isArray(held)) return undefined;
    var out;
    var count = 0;
    for (var name in held) {
      if (!Object.prototype.hasOwnProperty.call(held, name)) continue;
      var member = held[name];
      var tag = member !== null && typeof member === 'object' ? TAGS.get(member) : undefined;
      if (tag === undefined) continue;
      if (++count > 64) return out;
      out = out || {};
      out[name] = tag;
    }
    return out;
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
        settleWith(p, whole && typeof whole.fetch !== 'string' ? whole : null, 'The answer could not be read');
      }, function (e) { p.reject(e); });
      return;
    }
    if (answer.ok && answer.same === true) {
      if (p.held !== undefined) p.resolve(p.held); else p.reject(fallbackText || 'No answer');
      return;
    }
    if (!answer.ok) { p.reject(answer.error); return; }
    var value = answer.value;
    if (Array.isArray(answer.same_members)) {
      var from = p.held;
      if (!from || value === null || typeof value !== 'object') { p.reject(fallbackText || 'No answer'); return; }
      answer.same_members.forEach(function (name) { value[name] = from[name]; });
    }
    var memberTags = answer.member_tags;
    if (memberTags !== null && typeof memberTags === 'object' && value !== null && typeof value === 'object') {
      Object.keys(memberTags).forEach(function (name) {
        var member = value[name];
        if (member !== null && typeof member === 'object' && typeof memberTags[name] === 'string') TAGS.set(member, memberTags[name]);
      });
    }
    if (typeof answer.tag === 'string' && value !== null && typeof value === 'object') TAGS.set(value, answer.tag);
    p.resolve(value);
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
  var collectMessage = head + '"kind":"collect"}';

  // `held`: the value the page holds whose tag the message names (see TAGS).
  function send(msg, held) {
    if (!postMessage) return Promise.reject('The desktop bridge is unavailable');
    var id = nextCall++;
    msg.id = id;
    var text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    if (text.length > LARGE_CALL) return sendPosted(id, text, held);
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject, batched: true, held: held });
      waitingInBatches++;
      queue.push({ id: id, text: text });
      if (!flushQueued) { flushQueued = true; Promise.resolve().then(flush); }
    });
  }

  // A large call is posted to the app's own scheme, in parts of at most PART code units
  // (a part never ends inside a surrogate pair, so each is whole text), up to
  // PARTS_AT_ONCE on their way together; the native side reads them off its main thread.
  // The response of the part that completes the call is its answer {ok, value | error};
  // the others are empty.
  var LARGE_CALL = 64 * 1024;
  var PART = 1024 * 1024;
  var PARTS_AT_ONCE = 4;
  function sendPosted(id, text, held) {
    var body = '{"token":' + JSON.stringify(TOKEN) + ',' + text.slice(1);
    var upload = SESSION + '-' + id;
    var cuts = [0];
    while (cuts[cuts.length - 1] < body.length) {
      var at = cuts[cuts.length - 1];
      var end = Math.min(at + PART, body.length);
      var c = body.charCodeAt(end - 1);
      if (end < body.length && c >= 0xD800 && c <= 0xDBFF) end--;
      cuts.push(end);
    }
    var count = cuts.length - 1;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject, batched: false, held: held });
      var next = 0;
      function settle(answerText) {
        var p = take(id);
        if (p) settleWith(p, parseAnswer(answerText), answerText || 'No answer');
      }
      function part(i) {
        fetch('@CALL_PATH@?upload=' + upload + '&part=' + i + '&count=' + count, {
          method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: body.slice(cuts[i], cuts[i + 1])
        }).then(function (r) { return r.text(); }).then(function (answerText) {
          if (answerText !== '') settle(answerText);
          else if (next < count && pending.has(id)) part(next++);
        }, function () {
          var p = take(id);
          if (p) p.reject('The call could not be sent');
        });
      }
      while (next < Math.min(count, PARTS_AT_ONCE)) part(next++);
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
    if (waitingInBatches > 0 && channels === 0) post(collectMessage, null);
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
    if (!p.pieces) partial++;
    if (!p.pieces || p.pieces.length !== count) { p.pieces = new Array(count); p.got = 0; }
    if (p.pieces[index] === undefined) p.got++;
    p.pieces[index] = text.slice(nl + 1);
    if (p.got === count) {
      var whole = p.pieces.join('');
      p.pieces = null;
      partial--;
      settleWith(take(id), parseAnswer(whole), 'The answer could not be read');
    }
    return true;
  }

  // While an answer comes in pieces (one per turn of the native main loop), a second
  // channel stays on the way, so that the next piece can go as soon as it is ready rather
  // than a round trip later.
  var PIECE_CHANNELS = 2;
  var partial = 0;  // calls whose answer has come in part
  function askForPieces() {
    while (partial > 0 && waitingInBatches > 0 && channels < PIECE_CHANNELS) post(collectMessage, null);
  }

  function received(text, batch) {
    channels--;
    if (receivedPiece(text)) { askAgain(1, batch); askForPieces(); return; }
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

  // options.unlessSame: a value an earlier call resolved to; when the answer is still the
  // same text, the call resolves to that very value (see TAGS).
  function invoke(name, args, options) {
    if (args === undefined || args === null) args = {};
    var msg = { kind: 'invoke', name: String(name), args: args };
    var held = heldOf(options);
    var tag = held ? TAGS.get(held) : undefined;
    var members = heldMembers(held);
    if (tag === undefined && members === undefined) return send(msg);
    if (tag !== undefined) msg.held = tag;
    if (members !== undefined) msg.held_members = members;
    return send(msg, held);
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

// Changes `text` in place, from left to right, and leaves it alone when `from` does not occur.
// `from` must not be empty: an empty string is found at whatever position the search starts from,
// so the loop would not come to an end. The callers here pass fixed, non-empty placeholders. An
// empty `to` is allowed and simply cuts the matches out.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the text just put in, so a value that contains its own placeholder
    // is not replaced again. Replacing "a" by "aa" in "ba" finds position 1, makes "baa" and
    // searches on from 1 + 2 = 3, where nothing is left; searching from 1 again would find the new
    // "a" and grow the text without end. The start position is at most the new length, which
    // find() accepts.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
}  // namespace

// Builds the script for one global name and one token by filling the four placeholders of kScript
// in turn. The values go in as raw text between single quotes in JavaScript, with no escaping, so
// neither may hold a single quote, a backslash or a line break; one of these would end or alter
// the literal, and a script that does not parse defines nothing in the page. Each replacement runs
// over the whole text, earlier values included, so a global name must not contain a later
// placeholder such as @TOKEN@, or the token would be put inside it.
std::string bridge_script(const std::string& global_name, const std::string& token) {
    // Works on a copy, because the replacements change the text while kScript has to keep its
    // placeholders for the next call. Two calls with different names or tokens therefore do not
    // affect each other.
    std::string script = kScript;
    // The name is used as a property key of `window`, through GLOBAL, so it need not be a
    // JavaScript identifier. It must not be a property the window itself already has: the script
    // returns at its start when it finds one, before it defines the interface or replaces alert
    // and confirm. The same test makes a second run in one document do nothing, as the first run
    // defines the property as neither writable nor configurable. The native side's way in for
    // events, __deliver, hangs on this object too.
    replace_all(script, "@GLOBAL@", global_name);
    // Must be the token that Bridge::has_token() compares with. A batch carries it once, in
    // `head`, and the texts of its calls do not have it. When a call travels on its own, alone()
    // and sendPosted() put it in by dropping the opening brace of the call's text:
    // {"kind":"listen","event":"x","id":7} becomes
    // {"token":"...","kind":"listen","event":"x","id":7}. This needs a call text with at least one
    // member, which holds because send() sets `id` before it makes the text.
    replace_all(script, "@TOKEN@", token);
    // Has to be the same name as Bridge::kHandlerName. If the page has no handler of this name,
    // postMessage stays null and send() rejects each call with "The desktop bridge is
    // unavailable", large calls included, since that test comes first. The script reads answers
    // from the message of a rejected reply: post() hands that text to received(), whereas a
    // fulfilled reply counts as an empty text, and the calls of its batch that are still waiting
    // are then rejected with "No answer".
    replace_all(script, "@HANDLER@", "desktopBridge");
    // sendPosted() appends the query directly, so the constant must not contain one itself. For
    // call 7 in 3 parts the first request ends in ?upload=<session>-7&part=0&count=3; these are
    // the names Bridge::take_posted() expects. The count goes with each part because up to four
    // are on their way together and may arrive in a different order. An empty response starts the
    // next part, if one is left and the call is still pending; a response with text settles the
    // call, so the native side must answer just one part with text.
    replace_all(script, "@CALL_PATH@", AssetScheme::kCallPath);
    // By now the placeholders are filled in. Nothing looks for ones left over, so a new
    // placeholder in kScript needs its own replace_all() above; without it the page would get the
    // marker itself as the value. The returned text contains the token, so it should go only to
    // the app's own pages.
    return script;
}

}  // namespace platform::desktop
