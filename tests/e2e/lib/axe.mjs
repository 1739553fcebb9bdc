// axe-core (pinned in tests/e2e/package-lock.json) run inside the real window. The page's
// content-security policy refuses a script element, so the library's source is handed to
// the page as the body of a WebDriver script, which the policy does not govern.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let source = null;

function axeSource() {
  if (source === null) {
    const file = require.resolve('axe-core/axe.min.js', { paths: [path.join(path.dirname(new URL(import.meta.url).pathname), '..')] });
    source = fs.readFileSync(file, 'utf8');
  }
  return source;
}

// The violations axe finds in the page as it stands, [{id, impact, help, nodes: [{target,
// summary}]}], those of the impacts asked for (all when none are named).
export async function axeViolations(driver, impacts = []) {
  const loaded = await driver.execute(`if (!window.axe) { ${axeSource()}\n }
    return !!window.axe && typeof window.axe.run === 'function' ? window.axe.version : null;`);
  if (!loaded) throw new Error('axe-core did not load in the page');
  const result = await driver.executeAsync(`const done = arguments[arguments.length - 1];
    window.axe.run(document, { resultTypes: ['violations'] }).then((r) => done({ ok: true, violations: r.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })) })) }),
    (e) => done({ ok: false, error: String(e && e.message || e) }));`);
  if (!result.ok) throw new Error(`axe-core failed: ${result.error}`);
  return impacts.length ? result.violations.filter((v) => impacts.includes(v.impact)) : result.violations;
}
