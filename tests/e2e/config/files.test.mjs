// The program starts and answers on a settings folder that holds what it did not write
// well: special files in place of config.json and state.json, settings nested a million
// levels deep, and temporary files that writers killed mid-write left behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchApp, makeHome } from '../lib/app.mjs';

function settingsDir(dir) {
  const d = path.join(dir, 'home', '.velmora-desktop');
  fs.mkdirSync(d, { recursive: true });
  return d;
}

// The pid of a process that has ended.
function goneChildPid() {
  const child = spawnSync('sh', ['-c', 'echo $$']);
  return Number(String(child.stdout).trim());
}

test('FIFOs in place of the settings and state files block neither start nor get_state', async () => {
  const dir = makeHome();
  const cfg = settingsDir(dir);
  execFileSync('mkfifo', [path.join(cfg, 'config.json'), path.join(cfg, 'state.json')]);
  const app = await launchApp({ dir });
  try {
    const state = await app.invoke('get_state');
    assert.deepEqual(state, { ok: true, value: { files: {}, groups: {}, tasks: {} } });
    const settings = await app.invoke('load_settings');
    assert.equal(settings.ok, true);
    assert.equal(settings.value.auth_token, null);
    // The next writes keep the FIFOs aside instead of blocking on them.
    assert.deepEqual(await app.invoke('clear_tasks'), { ok: true, value: null });
    const names = fs.readdirSync(cfg);
    assert.ok(names.some((n) => n.startsWith('state.json.corrupt-')), names.join(' '));
    assert.ok(fs.statSync(path.join(cfg, 'state.json')).isFile());
  } finally {
    await app.stop();
  }
});

test('settings nested a million levels deep start with the defaults', async () => {
  const dir = makeHome();
  const cfg = settingsDir(dir);
  fs.writeFileSync(path.join(cfg, 'config.json'), `{"x": ${'['.repeat(1000000)}${']'.repeat(1000000)}}`);
  const app = await launchApp({ dir });
  try {
    const settings = await app.invoke('load_settings');
    assert.equal(settings.ok, true);
    assert.equal(settings.value.use_sidecar, true);  // the default record, not a file's
  } finally {
    await app.stop();
  }
});

test('temporary files of writers that are gone are removed at start and at sign-out', async () => {
  const dir = makeHome();
  const cfg = settingsDir(dir);
  const stamp = `${Date.now()}000000`;
  const atStart = `.config.json.${goneChildPid()}.${stamp}.tmp`;
  fs.writeFileSync(path.join(cfg, atStart), '{"auth_token": "left behind"}');
  const app = await launchApp({ dir });
  try {
    assert.ok(!fs.existsSync(path.join(cfg, atStart)), 'removed at start');
    const atSignOut = `.config.json.${goneChildPid()}.${stamp}.tmp`;
    fs.writeFileSync(path.join(cfg, atSignOut), '{"auth_token": "left behind"}');
    assert.deepEqual(await app.invoke('logout_user'), { ok: true, value: null });
    assert.ok(!fs.existsSync(path.join(cfg, atSignOut)), 'removed at sign-out');
  } finally {
    await app.stop();
  }
});
