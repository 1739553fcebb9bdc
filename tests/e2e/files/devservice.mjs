// Starts the local stand-in service (velmora-devservice) for the file browser's end-to-end
// test: its own data folder, a free port and the demo accounts. Gives the API base and the
// CA file the client must trust.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

export const DEMO = { username: 'demo@velmora.local', password: 'velmora-demo' };

export async function startDevService() {
  const bin = process.env.VELMORA_DEVSERVICE_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error('VELMORA_DEVSERVICE_BIN must name the built velmora-devservice');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-files-svc-'));
  const proc = spawn(bin, ['--data-dir', dataDir, '--port', '0', '--seed-demo'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const collect = (chunk) => { output += chunk.toString(); };
  proc.stdout.on('data', collect);
  proc.stderr.on('data', collect);
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the local service did not start:\n${output}`)), 20000);
    const check = () => {
      const m = /READY https_port=(\d+) http_port=(-?\d+) ca=(\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        proc.stdout.off('data', check);
        resolve({ port: Number(m[1]), ca: m[3] });
      }
    };
    proc.stdout.on('data', check);
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the local service exited with ${code}:\n${output}`)); });
  });
  return {
    apiBase: `https://127.0.0.1:${ready.port}/api`,
    ca: ready.ca,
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
