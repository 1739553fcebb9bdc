// End-to-end: the Privacy & Diagnostics section of the real window against the local
// service. A failed sign-in whose error quotes an invitation link is recorded as an issue
// without the link's token; "Copy diagnostics summary" puts the back end's real report and a
// redacted log excerpt on the desktop's clipboard (read back here from the X clipboard);
// "Upload now" sends the pending metrics to the service once; "Clear local diagnostics"
// empties the report. A screenshot of the section with a real status is kept for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { launchApp, makeHome } from '../lib/app.mjs';
import { startDevService, DEMO } from '../lib/devservice.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOT_DIR = process.env.VELMORA_SCREENSHOT_DIR;
const INVITE_SECRET = 'inv-e2e-7c1d9a';
const LOG_SECRET = 'e2e-bearer-5f3b2e';
let svc;
let app;

before(async () => {
  if (!SHOT_DIR) throw new Error('VELMORA_SCREENSHOT_DIR must name the screenshot folder');
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  // No live demo events: the test counts the metrics the page records and uploads.
  svc = await startDevService({ args: ['--demo-events-sec', '0'] });
  app = await launchApp({ dir: makeHome(), extraEnv: { SSL_CERT_FILE: svc.ca } });
  await app.driver.setTimeouts({ script: 30000 });
});

after(async () => {
  if (app) await app.stop().catch(() => {});
  if (svc) await svc.stop();
});

const run = (script, args) => app.driver.execute(script, args);
const text = (id) => run('return document.getElementById(arguments[0]).textContent;', [id]);
const click = (id) => app.click(id);  // once displayed, enabled and still
const overlayShown = () => run('return document.body.classList.contains("login-visible");');

const waitText = (id, pattern, ms = 15000) =>
  app.waitFor(async () => pattern.test(await text(id)), ms, `#${id} to match ${pattern}`).catch(async (err) => {
    throw new Error(`${err.message}; it reads ${JSON.stringify(await text(id))}\n--- app log ---\n${app.appLog()}`);
  });

// The desktop clipboard's text, as another program on the display reads it.
async function readClipboard() {
  const { stdout } = await promisify(execFile)('/usr/bin/python3', [path.join(here, 'read_clipboard.py')], { env: app.env, timeout: 10000 });
  return stdout;
}

async function copySummary() {
  await run('document.getElementById("diagnosticsStatus").textContent = "";');
  await click('copyDiagnostics');
  await waitText('diagnosticsStatus', /^Copied \S/);
  return JSON.parse(await readClipboard());
}

// The whole window with the section scrolled into view (an element screenshot of a part
// of a scrolled pane comes out black in this web view).
async function screenshotOf(id, name) {
  await run('document.getElementById(arguments[0]).scrollIntoView({ block: "start" });', [id]);
  await app.settleView();
  const png = Buffer.from(await app.driver.request('GET', app.driver.sessionPath('/screenshot')), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(SHOT_DIR, `${name}.png`), png);
}

const metricsBatches = async () => (await svc.json('GET', '/_control/metrics')).batches;

test('a failed sign-in quoting an invitation link, then the demo account signs in', async () => {
  await app.waitFor(overlayShown, 15000, 'the sign-in overlay');
  await app.waitFor(() => run('return document.getElementById("introSplash") === null;'), 8000, 'the splash to go');
  await click('apiToggle');
  await app.type('api', svc.apiBase);
  await click('email');
  await app.waitFor(() => fs.existsSync(app.configPath) && JSON.parse(fs.readFileSync(app.configPath, 'utf8')).base_url === svc.apiBase,
    10000, 'base_url in config.json');
  await svc.json('POST', '/_control/script', {
    path: '/api/login', method: 'POST', status: 500,
    json: { error: `see ${svc.origin}/accept?invitation_token=${INVITE_SECRET}` },
  });
  await app.type('email', DEMO.username);
  await app.type('password', DEMO.password);
  await click('login');
  await waitText('auth-status', /^Failed: /);
  assert.match(await text('auth-status'), new RegExp(INVITE_SECRET), 'the user sees the error as it came');
  await click('login');
  await app.waitFor(async () => !(await overlayShown()), 20000, 'the overlay to go')
    .catch((err) => { throw new Error(`${err.message}\n${app.appLog()}`); });
  // Diagnostics are on by default: the start-up upload sends the issue.
  await app.waitFor(async () => (await metricsBatches()).length === 1, 15000, 'the start-up upload');
  const [batch] = await metricsBatches();
  assert.deepEqual(batch.body.events.map((e) => [e.event, e.kind]), [['auth_login_failed', 'issue']]);
  await app.closeFirstRunDialog();
});

test('the copied summary holds the real report and a redacted log excerpt', async () => {
  await run('selectTab("tab-settings");');
  await run('log(arguments[0]);', [`[probe] Authorization: Bearer ${LOG_SECRET}`]);
  const summary = await copySummary();
  assert.deepEqual(Object.keys(summary), ['generated_at', 'report', 'recent_log_excerpt']);
  assert.ok(Math.abs(Date.parse(summary.generated_at) - Date.now()) < 120000, summary.generated_at);
  const { report } = summary;
  assert.equal(report.app_version, '0.2.21');
  assert.equal(report.settings.analytics_opt_in, false);
  assert.equal(report.settings.diagnostics_opt_in, true);
  const issue = report.metrics.recent_issues.find((i) => i.event === 'auth_login_failed');
  assert.ok(issue, JSON.stringify(report.metrics));
  assert.match(issue.payload.error, /invitation_token=\[REDACTED\]/);
  assert.ok(report.metrics.kind_counts.some((k) => k.kind === 'issue' && k.count >= 1), JSON.stringify(report.metrics.kind_counts));
  assert.ok(summary.recent_log_excerpt.split('\n').includes('[probe] Authorization: [REDACTED]'), summary.recent_log_excerpt);
  const copied = JSON.stringify(summary);
  assert.doesNotMatch(copied, new RegExp(`${LOG_SECRET}|${INVITE_SECRET}`));
});

test('"Upload now" sends the pending metrics once; the section shows the count', async () => {
  // Analytics on (saved at once); the copy then records a usage metric that waits.
  await click('analyticsOptIn');
  await app.waitFor(() => JSON.parse(fs.readFileSync(app.configPath, 'utf8')).analytics_opt_in === true, 10000, 'analytics_opt_in in config.json');
  await waitText('diagnosticsStatus', /^Analytics on • Diagnostics on$/);
  await copySummary();
  await click('uploadDiagnosticsNow');
  await waitText('diagnosticsStatus', /^Uploaded 1 event \(0 pending\)\.$/);
  const batches = await metricsBatches();
  const events = batches.flatMap((b) => b.body.events);
  const ids = events.map((e) => e.client_event_id);
  assert.equal(new Set(ids).size, ids.length, 'nothing sent twice');
  assert.deepEqual((await svc.json('GET', '/_control/metrics')).repeated_ids, []);
  assert.deepEqual(events.map((e) => e.event).sort(), ['auth_login_failed', 'diagnostics_copied']);
  assert.doesNotMatch(JSON.stringify(batches), new RegExp(`${LOG_SECRET}|${INVITE_SECRET}`));
  await screenshotOf('settings-privacy', 'diag-privacy-uploaded');
  await click('uploadDiagnosticsNow');
  await waitText('diagnosticsStatus', /^No pending metrics to upload\.$/);
  assert.equal((await metricsBatches()).length, batches.length);
});

test('"Clear local diagnostics" empties the report', async () => {
  await click('clearDiagnostics');
  await waitText('diagnosticsStatus', /^Local diagnostics cleared\.$/);
  const report = await app.invoke('get_diagnostics_report', {});
  assert.equal(report.ok, true, report.error);
  assert.equal(report.value.metrics.total, 0);
  assert.deepEqual(report.value.metrics.recent_issues, []);
  await screenshotOf('settings-privacy', 'diag-privacy-cleared');
});

// A service that echoes the session token in its failure bodies: neither what the window
// shows and logs, nor the metrics file, the copied summary or the upload holds it, also
// once the token has been signed out.
test('a service echoing the sign-in token: texts, metrics, summary and upload do not hold it', async () => {
  const token = await run('return CFG.auth_token;');
  assert.ok(typeof token === 'string' && token.length >= 20, String(token));
  const forms = [token, encodeURIComponent(token), JSON.stringify(token).slice(1, -1)];
  const holdsToken = (s) => forms.some((f) => s.includes(f));

  await copySummary();  // a usage metric waits for the upload
  await svc.json('POST', '/_control/script', {
    path: '/api/desktop-metrics/batch', method: 'POST', status: 400, echo_token: true,
    json: { detail: 'Batch refused for session {{token}}' },
  });
  await click('uploadDiagnosticsNow');
  await app.waitFor(async () => /\[metrics-upload\] /.test(await text('log')), 15000, 'the upload failure in the log');
  const sent = (await svc.json('GET', '/_control/requests?path=/api/desktop-metrics/batch')).requests.at(-1);
  assert.ok(sent && sent.body.includes('diagnostics_copied'), JSON.stringify(sent));
  assert.ok(!holdsToken(sent.body), 'the upload holds no token');

  // Signed out, then a sign-in whose refusal quotes the session the service issued last.
  await run('handleExpiredToken();');
  await app.waitFor(overlayShown, 15000, 'the sign-in overlay');
  await svc.json('POST', '/_control/script', {
    path: '/api/login', method: 'POST', status: 401, echo_token: true,
    json: { detail: 'Session {{token}} is already open' },
  });
  await app.type('email', DEMO.username);
  await app.type('password', DEMO.password);
  await click('login');
  await waitText('auth-status', /^Failed: /);
  const shown = await text('auth-status');
  assert.match(shown, /Session \[REDACTED\] is already open/);
  await screenshotOf('auth-status', 'diag-echoed-token-sign-in');

  await run('copyDiagnosticsSummary();');
  await waitText('diagnosticsStatus', /^Copied \S/);
  const copied = await readClipboard();
  const summary = JSON.parse(copied);
  const events = summary.report.metrics.recent_issues.map((i) => i.event);
  assert.ok(events.includes('metrics_upload_failed') && events.includes('auth_login_failed'), JSON.stringify(events));
  assert.match(summary.recent_log_excerpt, /\[metrics-upload\] .*\[REDACTED\]/);
  assert.ok(!holdsToken(copied), 'the copied summary holds no token');
  const metricsFile = fs.readFileSync(path.join(path.dirname(app.configPath), 'metrics.ndjson'), 'utf8');
  assert.match(metricsFile, /auth_login_failed/);
  assert.ok(!holdsToken(metricsFile), 'the metrics file holds no token');
  assert.ok(!holdsToken(await text('log')), 'the log panel holds no token');
});
