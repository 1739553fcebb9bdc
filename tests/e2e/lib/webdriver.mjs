// A small WebDriver client over plain HTTP (Node's fetch), enough to drive velmora-desktop
// through WebKitWebDriver: sessions, scripts (sync and async), navigation, elements.
import { spawn } from 'node:child_process';
import net from 'node:net';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class WebDriverError extends Error {
  constructor(status, body) {
    super(`WebDriver ${status}: ${JSON.stringify(body)}`);
    this.status = status;
    this.body = body;
  }
}

export class Driver {
  constructor(proc, port) {
    this.proc = proc;
    this.base = `http://127.0.0.1:${port}`;
    this.sessionId = null;
    this.log = '';
  }

  // Starts WebKitWebDriver on a free port with the given environment and waits until it
  // answers.
  static async start({ env = process.env } = {}) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const driver = new Driver(proc, port);
    proc.stdout.on('data', (d) => { driver.log += d; });
    proc.stderr.on('data', (d) => { driver.log += d; });
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${driver.base}/status`);
        if (r.ok) return driver;
      } catch { /* not up yet */ }
      await sleep(50);
    }
    proc.kill('SIGKILL');
    throw new Error(`WebKitWebDriver did not start: ${driver.log}`);
  }

  // Every command gets an answer within `ms` or fails naming itself, so a command the
  // driver never answers shows as that command, not as the whole test's time-out.
  async request(method, path, body, ms = 120000) {
    let r;
    try {
      r = await fetch(`${this.base}${path}`, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(ms),
      });
    } catch (e) {
      if (e.name === 'TimeoutError') throw new Error(`WebDriver ${method} ${path} got no answer in ${ms} ms`);
      throw e;
    }
    const json = await r.json().catch(() => ({}));
    if (!r.ok) throw new WebDriverError(r.status, json.value ?? json);
    return json.value;
  }

  sessionPath(rest = '') { return `/session/${this.sessionId}${rest}`; }

  // Opens a session that launches `binary` with `args`.
  async newSession(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.sessionId = value.sessionId;
    this.capabilities = value.capabilities;
    return value;
  }

  async deleteSession() {
    if (!this.sessionId) return;
    try { await this.request('DELETE', this.sessionPath(), undefined, 15000); } finally { this.sessionId = null; }
  }

  url() { return this.request('GET', this.sessionPath('/url')); }
  navigate(url) { return this.request('POST', this.sessionPath('/url'), { url }); }
  title() { return this.request('GET', this.sessionPath('/title')); }
  // A script may run for the session's script time-out: its command waits that long and a
  // margin, so a long script set a long time-out for (on a busy machine) is not cut short.
  scriptWait() { return Math.max(120000, (this.scriptTimeout ?? 30000) + 30000); }
  execute(script, args = []) { return this.request('POST', this.sessionPath('/execute/sync'), { script, args }, this.scriptWait()); }
  executeAsync(script, args = []) { return this.request('POST', this.sessionPath('/execute/async'), { script, args }, this.scriptWait()); }
  async findElement(css) {
    const v = await this.request('POST', this.sessionPath('/element'), { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  click(elementId) { return this.request('POST', this.sessionPath(`/element/${elementId}/click`), {}); }
  async setTimeouts(t) {
    const value = await this.request('POST', this.sessionPath('/timeouts'), t);
    if (t && typeof t.script === 'number') this.scriptTimeout = t.script;
    return value;
  }

  // Ends the session (when there is one) and the driver.
  async stop() {
    try { await this.deleteSession(); } catch { /* the program may be gone already */ }
    if (this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await Promise.race([new Promise((r) => this.proc.once('exit', r)), sleep(3000)]);
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    }
  }
}

export { sleep };
