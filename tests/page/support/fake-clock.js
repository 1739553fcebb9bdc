'use strict';
// Fake timers for the page's window: setTimeout, setInterval, requestAnimationFrame and
// Date.now advance only when a test calls tick(). Timers scheduled while ticking run in due
// order within the same tick when they fall inside it.
class FakeClock {
  constructor(start = 1_760_000_000_000) {
    this.now = start;
    this.nextId = 1;
    this.timers = new Map(); // id -> {at, fn, args, every}
  }

  schedule(fn, delay, args, every) {
    const id = this.nextId++;
    const ms = Math.max(0, Number(delay) || 0);
    this.timers.set(id, { at: this.now + ms, fn, args, every: every ? Math.max(1, ms) : 0, seq: id });
    return id;
  }

  clear(id) {
    this.timers.delete(id);
  }

  pending() {
    return this.timers.size;
  }

  // Runs every timer due within the next ms milliseconds, in time order.
  tick(ms) {
    const end = this.now + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, t] of this.timers) {
        if (t.at <= end && (!next || t.at < next.at || (t.at === next.at && t.seq < next.seq))) {
          next = t;
          nextId = id;
        }
      }
      if (!next) break;
      this.now = next.at;
      if (next.every) {
        next.at += next.every;
        next.seq = this.nextId++;
      } else {
        this.timers.delete(nextId);
      }
      next.fn(...(next.args || []));
    }
    this.now = end;
  }

  // Runs the pending timer `id` now, before any other (a test runs one chosen task of the
  // page and none of the others); answers whether it was pending.
  runTimer(id) {
    const t = this.timers.get(id);
    if (!t) return false;
    if (t.every) {
      t.at = this.now + t.every;
      t.seq = this.nextId++;
    } else {
      this.timers.delete(id);
    }
    t.fn(...(t.args || []));
    return true;
  }

  install(window) {
    const clock = this;
    window.setTimeout = (fn, delay, ...args) => clock.schedule(fn, delay, args, false);
    window.clearTimeout = (id) => clock.clear(id);
    window.setInterval = (fn, delay, ...args) => clock.schedule(fn, delay, args, true);
    window.clearInterval = (id) => clock.clear(id);
    window.requestAnimationFrame = (fn) => clock.schedule(() => fn(clock.now), 16, [], false);
    window.cancelAnimationFrame = (id) => clock.clear(id);
    const RealDate = window.Date;
    window.Date.now = () => clock.now;
    window.performance.now = () => clock.now - 1_760_000_000_000;
    return RealDate;
  }
}

module.exports = { FakeClock };
