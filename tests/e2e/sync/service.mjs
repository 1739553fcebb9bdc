// The local stand-in service for the sync test: its own data folder and a free port, the
// demo accounts, and the few API calls the test makes itself (over TLS, trusting the
// service's own CA only).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { spawn } from 'node:child_process';

export const DEMO = { username: 'demo@velmora.local', password: 'velmora-demo' };

export async function startService() {
  const bin = process.env.VELMORA_DEVSERVICE_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error('VELMORA_DEVSERVICE_BIN must name the built velmora-devservice');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-sync-svc-'));
  const proc = spawn(bin, ['--data-dir', dataDir, '--port', '0', '--seed-demo'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (c) => { output += c.toString(); });
  proc.stderr.on('data', (c) => { output += c.toString(); });
  const ready = await new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      const m = /READY https_port=(\d+) http_port=-?\d+ ca=(\S+)/.exec(output);
      if (m) { clearInterval(timer); resolve({ port: Number(m[1]), ca: m[2] }); }
    }, 50);
    setTimeout(() => { clearInterval(timer); reject(new Error(`the local service did not start:\n${output}`)); }, 20000);
    proc.on('exit', (code) => { clearInterval(timer); reject(new Error(`the local service exited with ${code}:\n${output}`)); });
  });
  const apiBase = `https://127.0.0.1:${ready.port}/api`;
  const ca = fs.readFileSync(ready.ca);

  function request(method, pathAndQuery, { token, body } = {}) {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    return new Promise((resolve, reject) => {
      const req = https.request(`${apiBase}${pathAndQuery}`, {
        method, ca,
        headers: { ...(token ? { 'Auth-Token': token } : {}), ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}) },
      }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => {
          if (res.statusCode < 200 || res.statusCode > 299) reject(new Error(`${method} ${pathAndQuery}: ${res.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        });
      });
      req.on('error', reject);
      if (data) req.write(data);
      req.end();
    });
  }

  return {
    apiBase,
    caPath: ready.ca,
    output: () => output,
    request,
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        await done;
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
