'use strict';
// A stand-in for the desktop program's script interface (window.__VELMORA_DESKTOP__).
// It checks every command call against the command table the C++ build exports
// (commands.json), with the dispatcher's own error texts, records every call, answers per
// test, pushes events to the listeners the page bound, and stubs the native dialogs, the
// start-at-login facility and the clipboard.
const fs = require('node:fs');

function loadCommandTable(file = process.env.VELMORA_COMMANDS_JSON) {
  if (!file) {
    throw new Error('VELMORA_COMMANDS_JSON is not set: run the page tests through ctest, which points it at the command table the build exports');
  }
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw new Error(`command table ${file} is missing (${err.code || err.message}): it is exported by the program's build; build the project before running the page tests`);
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (err) {
    throw new Error(`command table ${file} is not valid JSON: ${err.message}`);
  }
  if (!doc || !Array.isArray(doc.commands) || doc.commands.length === 0) {
    throw new Error(`command table ${file} has no "commands" list`);
  }
  const table = new Map();
  for (const cmd of doc.commands) {
    if (!cmd || typeof cmd.name !== 'string' || !Array.isArray(cmd.args)) {
      throw new Error(`command table ${file} has a malformed entry: ${JSON.stringify(cmd)}`);
    }
    table.set(cmd.name, cmd.args.map((a) => ({ key: a.key, type: a.type || 'any', required: a.required === true })));
  }
  return table;
}

let cachedTable = null;
function commandTable() {
  if (!cachedTable) cachedTable = loadCommandTable();
  return cachedTable;
}

function jsonKind(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

// How the dispatcher names a value of the wrong type: null, boolean `true`, integer `5`,
// floating point `1.5`, string "text", sequence, map.
function describe(value) {
  switch (jsonKind(value)) {
    case 'null': return 'null';
    case 'boolean': return `boolean \`${value}\``;
    case 'number': return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
    case 'string': {
      let text = JSON.stringify(value);
      if (text.length > 120) text = `${text.slice(0, 117)}..."`;
      return `string ${text}`;
    }
    case 'array': return 'sequence';
    case 'object': return 'map';
    default: return 'value';
  }
}

const EXPECTED = {
  string: 'a string', boolean: 'a boolean', number: 'a number', integer: 'an integer',
  unsigned: 'a non-negative integer', object: 'an object', array: 'an array', any: 'any value',
};

function typeProblem(type, value) {
  const invalid = () => `invalid type: ${describe(value)}, expected ${EXPECTED[type] || 'any value'}`;
  const kind = jsonKind(value);
  switch (type) {
    case 'string': return kind === 'string' ? '' : invalid();
    case 'boolean': return kind === 'boolean' ? '' : invalid();
    case 'number': return kind === 'number' ? '' : invalid();
    case 'integer': return Number.isInteger(value) ? '' : invalid();
    case 'unsigned':
      if (Number.isInteger(value) && value >= 0) return '';
      if (Number.isInteger(value)) return `invalid value: ${describe(value)}, expected ${EXPECTED.unsigned}`;
      return invalid();
    case 'object': return kind === 'object' ? '' : invalid();
    case 'array': return kind === 'array' ? '' : invalid();
    default: return '';
  }
}

// The dispatcher's checks before a command runs, with its texts. Gives the error text or
// null when the call may run. A required key that is absent or null is missing; an
// optional one takes its default.
function dispatchError(table, name, args) {
  const spec = table.get(name);
  if (!spec) return `Command ${name} not found`;
  if (spec.length === 0) return null;
  const given = args === null || args === undefined ? {} : args;
  if (jsonKind(given) !== 'object') {
    return `invalid args for command \`${name}\`: invalid type: ${describe(given)}, expected an object`;
  }
  for (const arg of spec) {
    const value = Object.prototype.hasOwnProperty.call(given, arg.key) ? given[arg.key] : null;
    if (value === null) {
      if (arg.required) return `command ${name} missing required key ${arg.key}`;
      continue;
    }
    const problem = typeProblem(arg.type, value);
    if (problem) return `invalid args \`${arg.key}\` for command \`${name}\`: ${problem}`;
  }
  return null;
}

class FakeBridge {
  constructor({ table } = {}) {
    this.table = table || commandTable();
    this.window = null;
    this.calls = [];          // every command call: {name, args, error, same}
    // The JSON text of each object or array answered, for calls made {unlessSame: value}.
    this.answerTexts = new WeakMap();
    this.trail = [];          // every interaction in order: "invoke:NAME", "listen:NAME", ...
    this.answers = new Map(); // name -> function(args, call) giving the result or throwing
    this.listeners = new Map();
    this.autostart = { enabled: false, failWith: null, calls: [] };
    this.dialogs = { open: [], message: [], confirm: [], openAnswer: null, confirmAnswer: true };
    this.clipboard = { text: '', failWith: null, writes: [] };
  }

  // Answers the command with a fixed JSON value or with fn(args, call); fn may throw (the
  // call then rejects with the thrown text) or return a promise.
  answer(name, valueOrFn) {
    this.requireKnown(name);
    this.answers.set(name, typeof valueOrFn === 'function' ? valueOrFn : () => valueOrFn);
    return this;
  }

  fail(name, text) {
    return this.answer(name, () => { throw text; });
  }

  // The next calls of the command wait until the test settles them: gives {resolve, reject,
  // calls} for the pending calls in arrival order.
  hold(name) {
    const pending = [];
    this.answer(name, (args) => new Promise((resolve, reject) => pending.push({ args, resolve, reject })));
    return {
      get count() { return pending.length; },
      resolve(value, index = 0) { pending[index].resolve(value); },
      reject(text, index = 0) { pending[index].reject(text); },
    };
  }

  requireKnown(name) {
    if (!this.table.has(name)) throw new Error(`fake bridge: ${name} is not a command of the exported table`);
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  lastCall(name) {
    const list = this.callsOf(name);
    return list.length ? list[list.length - 1] : undefined;
  }

  boundEvents() {
    return [...this.listeners.entries()].filter(([, list]) => list.length > 0).map(([name]) => name);
  }

  // Pushes an event as the program does: every bound handler gets {event, payload}.
  // Gives the number of handlers reached.
  emit(name, payload) {
    const handlers = (this.listeners.get(name) || []).slice();
    this.trail.push(`emit:${name}`);
    const event = this.toPage({ event: name, payload });
    for (const handler of handlers) handler(event);
    return handlers.length;
  }

  // Values cross the bridge as JSON, as in the program: what the page sends is copied, and
  // answers arrive as objects of the page's own realm.
  toPage(value) {
    if (value === undefined) return undefined;
    return this.window.JSON.parse(JSON.stringify(value));
  }

  // With options {unlessSame: value}, where value is an earlier answer: an answer of the
  // same JSON text gives that value itself, as the program's bridge does (call.same).
  async invoke(name, args, options) {
    let sent;
    try {
      sent = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
    } catch (err) {
      sent = args;
    }
    const call = { name, args: sent, error: null, same: false };
    this.calls.push(call);
    this.trail.push(`invoke:${name}`);
    const refused = dispatchError(this.table, name, sent);
    if (refused) {
      call.error = refused;
      throw refused;
    }
    const answer = this.answers.get(name);
    if (!answer) return null;
    try {
      const value = await answer(sent, call);
      if (value === undefined) return undefined;
      const text = JSON.stringify(value);
      const held = options ? options.unlessSame : undefined;
      if (held !== null && typeof held === 'object' && this.answerTexts.get(held) === text) {
        call.same = true;
        return held;
      }
      const copy = this.window.JSON.parse(text);
      if (copy !== null && typeof copy === 'object') this.answerTexts.set(copy, text);
      return copy;
    } catch (err) {
      call.error = typeof err === 'string' ? err : (err && err.message) || String(err);
      throw call.error;
    }
  }

  // Puts the interface on the page's window. Called before the page's script runs.
  install(window) {
    this.window = window;
    const bridge = this;
    const P = window.Promise;
    const wrap = (fn) => (...a) => P.resolve().then(() => fn(...a));
    const autostartStep = (name, fn) => wrap(() => {
      bridge.autostart.calls.push(name);
      bridge.trail.push(`autostart:${name}`);
      if (bridge.autostart.failWith) throw bridge.autostart.failWith;
      return fn();
    });
    window.__VELMORA_DESKTOP__ = {
      core: { invoke: (name, args, options) => P.resolve(bridge.invoke(name, args, options)) },
      event: {
        // Recorded and bound at call time, so a test sees the order the page bound them in.
        listen: (name, handler) => {
          bridge.trail.push(`listen:${name}`);
          if (!bridge.listeners.has(name)) bridge.listeners.set(name, []);
          bridge.listeners.get(name).push(handler);
          return P.resolve(() => {
            const list = bridge.listeners.get(name) || [];
            const at = list.indexOf(handler);
            if (at !== -1) list.splice(at, 1);
          });
        },
      },
      dialog: {
        open: wrap((options) => {
          bridge.dialogs.open.push(options);
          return bridge.toPage(bridge.dialogs.openAnswer);
        }),
        message: wrap((text, options) => { bridge.dialogs.message.push({ text, options }); }),
        confirm: wrap((text, options) => {
          bridge.dialogs.confirm.push({ text, options });
          return bridge.dialogs.confirmAnswer;
        }),
      },
      autostart: {
        enable: autostartStep('enable', () => { bridge.autostart.enabled = true; }),
        disable: autostartStep('disable', () => { bridge.autostart.enabled = false; }),
        isEnabled: autostartStep('isEnabled', () => bridge.autostart.enabled),
      },
      updater: { check: () => P.reject('updater is not available') },
    };
    // The program replaces alert and confirm with its native dialogs; confirm answers
    // asynchronously.
    window.alert = (text) => { bridge.dialogs.message.push({ text, options: undefined }); };
    window.confirm = (text) => window.__VELMORA_DESKTOP__.dialog.confirm(text);
    Object.defineProperty(window.navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: (text) => P.resolve().then(() => {
          bridge.clipboard.writes.push(String(text));
          if (bridge.clipboard.failWith) throw bridge.clipboard.failWith;
          bridge.clipboard.text = String(text);
        }),
        readText: () => P.resolve(bridge.clipboard.text),
      },
    });
  }
}

module.exports = { FakeBridge, loadCommandTable, dispatchError, commandTable };
