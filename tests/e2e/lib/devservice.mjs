// Starts the local stand-in service (velmora-devservice) for one end-to-end test file: its
// own data folder, a free port, the test-control interface and the demo accounts. Gives the
// API base, the CA file the client must trust, and the output for failure messages.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { spawn } from 'node:child_process';

export const DEMO = { username: 'demo@velmora.local', password: 'velmora-demo' };

export async function startDevService() {
  const bin = process.env.VELMORA_DEVSERVICE_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error('VELMORA_DEVSERVICE_BIN must name the built velmora-devservice');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-svc-'));
  const proc = spawn(bin, ['--data-dir', dataDir, '--port', '0', '--control', '--seed-demo'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the local service did not start:\n${output}`)), 20000);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = /READY https_port=(\d+) http_port=(-?\d+) ca=(\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve({ port: Number(m[1]), ca: m[3] });
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (chunk) => { output += chunk.toString(); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the local service exited with ${code}:\n${output}`)); });
  });
  proc.stdout.on('data', (chunk) => { output += chunk.toString(); });
  const origin = `https://127.0.0.1:${ready.port}`;
  const caPem = fs.readFileSync(ready.ca);
  // One request to the service (a target below the origin: "/api/…" or "/_control/…"),
  // trusting its own CA only; JSON in and out, the answer's body parsed (null when empty).
  function request(method, target, { json, token } = {}) {
    const body = json === undefined ? '' : JSON.stringify(json);
    return new Promise((resolve, reject) => {
      const req = https.request(`${origin}${target}`, {
        method, ca: caPem,
        headers: {
          ...(body ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } : {}),
          ...(token ? { 'Auth-Token': token } : {}),
        },
      }, (res) => {
        let data = '';
        res.on('data', (c) => { data += c; });
        res.on('end', () => {
          if (res.statusCode < 200 || res.statusCode > 299) reject(new Error(`${method} ${target}: ${res.statusCode} ${data}`));
          else resolve(data ? JSON.parse(data) : null);
        });
      });
      req.on('error', reject);
      req.end(body);
    });
  }
  return {
    apiBase: `${origin}/api`,
    origin,
    ca: ready.ca,
    request,
    output: () => output,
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
