// Lints the page's script as the browser runs it: the joined main.js of the build (one classic
// script, every source file in the build's order), so names shared between files are checked
// across the whole page. Findings are reported at their source file and line.
// Usage: node lint.mjs <page dir>   (default: $VELMORA_PAGE_DIR)
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { ESLint } from 'eslint';
import globals from 'globals';

const pageArg = process.argv[2] || process.env.VELMORA_PAGE_DIR;
if (!pageArg) {
  console.error('usage: node lint.mjs <page dir>');
  process.exit(2);
}
const pageDir = path.resolve(pageArg);
const mainJs = path.join(pageDir, 'main.js');
const code = readFileSync(mainJs, 'utf8');

// The page's top-level names that only something outside the page script reads, each with
// who reads it. The native side reaches the page only through the bridge object's own
// members (its __deliver), never a page function by name, so nothing is listed for it.
const readFromOutside = {
  PAGE_STARTED: 'the start-up\'s promise: the page tests wait on it before they act',
};

// no-shadow: the page's own top-level names must not be reused by an inner declaration, where a
// shadowing parameter or local hides the feature the rest of the function means.
// no-unused-vars covers every name, top-level ones too: a page function or variable that
// nothing uses is dead, unless it is listed above.
const rules = {
  'no-undef': ['error', { typeof: true }],
  'no-redeclare': ['error', { builtinGlobals: true }],
  'no-unused-vars': ['error', {
    vars: 'all', args: 'after-used', caughtErrors: 'none',
    varsIgnorePattern: `^(?:${Object.keys(readFromOutside).join('|')})$`,
  }],
  'no-implicit-globals': 'error',
  'no-shadow': ['error', { builtinGlobals: false, hoist: 'functions' }],
  eqeqeq: ['error', 'always', { null: 'ignore' }],
  'no-dupe-keys': 'error',
  'no-unreachable': 'error',
};

const eslint = new ESLint({
  cwd: pageDir,
  overrideConfigFile: true,
  overrideConfig: {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules,
  },
});

// Where each source file starts in the joined script ("// ---- js/name.js" lines).
const starts = [];
code.split('\n').forEach((line, i) => {
  const m = /^\/\/ ---- (\S+)$/.exec(line);
  if (m) starts.push({ line: i + 2, file: 'src/' + m[1] });
});
function where(line) {
  let at = { line: 1, file: 'main.js' };
  for (const s of starts) if (s.line <= line) at = s;
  return at.file === 'main.js' ? `main.js:${line}` : `${at.file}:${line - at.line + 1}`;
}

// The page is one classic script whose top-level declarations are its shared names by design,
// so no-implicit-globals' report of every top-level var and function is left out; its other
// reports stand: a leak (assignment to an undeclared name) and a write to or redeclaration of a
// read-only browser global.
const byDesign = new Set(['globalNonLexicalBinding']);
const [result] = await eslint.lintText(code, { filePath: mainJs });
const messages = result.messages.filter((m) => !(m.ruleId === 'no-implicit-globals' && byDesign.has(m.messageId)));
for (const m of messages) {
  console.log(`${where(m.line)}:${m.column}: ${m.message} [${m.ruleId || 'parse'}]`);
}
const count = messages.length;
console.log(count ? `${count} problem(s) in the page script` : 'page script: no lint problems');
process.exit(count ? 1 : 0);
