'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { readAsset } = require('./support/page');
const { JSDOM } = require('jsdom');

// The rules of the assembled stylesheet, flattened (rules inside media blocks carry the
// block's condition), in source order.
function stylesheetRules() {
  const dom = new JSDOM(readAsset('index.html'));
  const rules = [];
  const walk = (list, media) => {
    for (const rule of list) {
      if (rule.cssRules && rule.media) walk(rule.cssRules, rule.media.mediaText);
      else if (rule.selectorText) rules.push({ selector: rule.selectorText, media, style: rule.style });
    }
  };
  walk(dom.window.document.styleSheets[0].cssRules, '');
  return rules;
}

function tokens(rules, selector, media = '') {
  const rule = rules.find((r) => r.selector === selector && r.media === media);
  assert.ok(rule, `a rule for ${selector} ${media}`);
  return (name) => rule.style.getPropertyValue(name).trim();
}

const ACCENTS = {
  blue: { '--brand': '#00cb7e', '--brand-strong': '#00b874', '--brand-soft': '#d4ffda', '--brand-tint': '#c8f8ff', '--primary-rgb': '0, 203, 126' },
  teal: { '--brand': '#0ea5a4', '--brand-strong': '#0f766e', '--brand-soft': '#d4fef7', '--brand-tint': '#d2f7ff', '--primary': '#0ea5a4', '--primary-rgb': '14, 165, 164', '--primary-600': '#0f766e' },
  amber: { '--brand': '#f59e0b', '--brand-strong': '#d97706', '--brand-soft': '#ffefcc', '--brand-tint': '#ffe9b8', '--primary': '#f59e0b', '--primary-rgb': '245, 158, 11', '--primary-600': '#d97706' },
};

test('accent palettes', async (t) => {
  const rules = stylesheetRules();
  for (const [accent, want] of Object.entries(ACCENTS)) {
    await t.test(accent, () => {
      const get = tokens(rules, `:root[data-accent="${accent}"]`);
      for (const [name, value] of Object.entries(want)) assert.equal(get(name), value, name);
    });
  }
});

const DARK = {
  '--bg': '#08130f', '--surface-solid': '#0b1e17', '--text': '#e6f3ec', '--muted': '#9ab8ab',
  '--primary': '#29d494', '--primary-rgb': '41, 212, 148', '--primary-600': '#17c184',
};

test('the dark palette applies by attribute and by the desktop\'s preference alike', async (t) => {
  const rules = stylesheetRules();
  const byAttr = tokens(rules, ':root[data-theme="dark"]');
  const byPref = tokens(rules, ':root:not([data-theme])', '(prefers-color-scheme: dark)');
  for (const [name, value] of Object.entries(DARK)) {
    await t.test(name, () => {
      assert.equal(byAttr(name), value);
      assert.equal(byPref(name), value);
    });
  }
});

test('accent rules stand after the theme rules so their brand tokens win', () => {
  const rules = stylesheetRules();
  const at = (selector, media = '') => rules.findIndex((r) => r.selector === selector && r.media === media);
  const lastTheme = Math.max(at(':root[data-theme="dark"]'), at(':root:not([data-theme])', '(prefers-color-scheme: dark)'));
  assert.ok(lastTheme > 0);
  for (const accent of Object.keys(ACCENTS)) assert.ok(at(`:root[data-accent="${accent}"]`) > lastTheme, accent);
});

test('compact density tokens', () => {
  const get = tokens(stylesheetRules(), 'body[data-density="compact"]');
  assert.deepEqual(['--card-pad', '--row-gap', '--btn-pad-y', '--btn-pad-x', '--tab-pad-y', '--tab-pad-x'].map(get),
    ['12px', '6px', '8px', '10px', '8px', '10px']);
  const base = tokens(stylesheetRules(), ':root');
  assert.deepEqual(['--card-pad', '--row-gap', '--btn-pad-y', '--btn-pad-x'].map(base), ['16px', '8px', '10px', '14px']);
});

test('the setup dialog\'s choice cards and its folder and group columns stack at 840 px', () => {
  const rules = stylesheetRules();
  // [window width, element, the one column it gets]
  const rows = [
    ['840px', '.setup-mode-cards', 'minmax(0, 1fr)'],
    ['840px', '.setup-split', 'minmax(0, 1fr)'],
  ];
  for (const [width, element, columns] of rows) {
    const rule = rules.find((r) => r.media === `(max-width: ${width})` && r.selector.split(',').map((x) => x.trim()).includes(element));
    assert.ok(rule, `${element} at ${width}`);
    assert.equal(rule.style.getPropertyValue('grid-template-columns'), columns, `${element} at ${width}`);
    const other = rules.filter((r) => /max-width/.test(r.media) && r.media !== `(max-width: ${width})`
      && r.selector.split(',').map((x) => x.trim()).includes(element));
    assert.deepEqual(other.map((r) => r.media), [], `${element} stacks at one width only`);
  }
});

test('reduced motion hides the splash and forces instant animations', () => {
  const rules = stylesheetRules();
  const reduced = rules.find((r) => r.selector.includes('body[data-motion="reduced"] *') && r.media === '');
  assert.ok(reduced);
  assert.equal(reduced.style.getPropertyValue('transition-duration'), '0.001ms');
  assert.equal(reduced.style.getPropertyPriority('transition-duration'), 'important');
  const splash = rules.find((r) => r.selector === 'body[data-motion="reduced"] .intro-splash');
  assert.equal(splash.style.getPropertyValue('display'), 'none');
  const early = rules.find((r) => r.media === '(prefers-reduced-motion: reduce)' && r.selector.includes('body:not([data-motion="normal"]) *'));
  assert.equal(early.style.getPropertyValue('animation-duration'), '0.01ms');
});

// The transitions of a rule's `transition` list by property: [duration ms, delay ms, the item].
function transitionsOf(rule) {
  const ms = (t) => (t.endsWith('ms') ? parseFloat(t) : parseFloat(t) * 1000);
  const out = {};
  for (const item of rule.style.getPropertyValue('transition').split(',').map((x) => x.trim())) {
    const words = item.split(/\s+/);
    const times = words.filter((w) => /^-?[\d.]+m?s$/.test(w)).map(ms);
    out[words[0]] = [times[0] || 0, times[1] || 0, item];
  }
  return out;
}

test('a full-window onboarding dialog hides the splash under it once its entrance is over, and its fade with it', () => {
  const rules = stylesheetRules();
  const covered = rules.find((r) => r.selector === 'body.onboarding-focus .intro-splash' && r.media === '');
  assert.ok(covered, 'a rule for the splash under a full-window dialog');
  assert.equal(covered.style.getPropertyValue('visibility'), 'hidden');
  // The dialog's own entrance: the fade of the dialog and the rise of its content.
  const ms = (t) => (t.endsWith('ms') ? parseFloat(t) : parseFloat(t) * 1000);
  const entrance = ['.modal.show', '.modal-content']
    .map((selector) => rules.find((r) => r.selector === selector && r.media === ''))
    .map((r) => r.style.getPropertyValue('animation').split(/\s+/).find((w) => /^[\d.]+m?s$/.test(w)))
    .map(ms);
  assert.equal(entrance.length, 2);
  const hiding = transitionsOf(covered);
  assert.ok(hiding.visibility, 'visibility changes after a delay');
  assert.equal(hiding.visibility[0], 0, 'at once after the delay');
  assert.ok(hiding.visibility[1] >= Math.max(...entrance), `the splash shows until the dialog is opaque (${Math.max(...entrance)} ms)`);
  // Covered, its fade (a window-sized layer's opacity and scale) is not run: nobody sees it.
  const own = transitionsOf(rules.find((r) => r.selector === '.intro-splash' && r.media === ''));
  assert.ok(own.opacity && own.transform, 'the splash fades when it shows');
  assert.deepEqual(Object.keys(hiding), ['visibility'], 'no fade under the dialog');
});

// The @keyframes rules of the assembled stylesheet by name, each with the properties its
// frames set.
function keyframeProperties() {
  const dom = new JSDOM(readAsset('index.html'));
  const found = {};
  const walk = (list) => {
    for (const rule of list) {
      if (rule.type === 7 || /Keyframes/.test(rule.constructor.name)) {
        const props = new Set();
        for (const frame of rule.cssRules) for (let i = 0; i < frame.style.length; i++) props.add(frame.style[i]);
        found[rule.name] = [...props].sort();
      } else if (rule.cssRules) walk(rule.cssRules);
    }
  };
  walk(dom.window.document.styleSheets[0].cssRules);
  return found;
}

test('no animation of the page runs endlessly', () => {
  for (const rule of stylesheetRules()) {
    for (const name of ['animation', 'animation-iteration-count']) {
      assert.doesNotMatch(rule.style.getPropertyValue(name), /infinite/, `${rule.selector} ${rule.media}: ${name}`);
    }
  }
});

test('the hero line\'s two animations move it only by transform and opacity, a bounded number of rounds', async (t) => {
  const rules = stylesheetRules();
  const frames = keyframeProperties();
  const animations = (selector, media = '') => rules.filter((r) => r.selector === selector && r.media === media)
    .map((r) => r.style.getPropertyValue('animation')).filter(Boolean);
  const line = animations('.onboarding-stage .hero-line');
  const band = animations('.onboarding-stage .hero-line::after');
  assert.equal(line.length, 1, 'the lift on the line');
  assert.equal(band.length, 1, 'the sheen on its band');
  const declared = [...line, ...band].join(' ');
  assert.match(declared, /\b2\.35s\b/);
  assert.match(declared, /\b2\.6s\b/);
  for (const animation of [...line, ...band]) {
    const name = animation.split(/\s+/).find((word) => frames[word]);
    assert.ok(name, `keyframes for ${animation}`);
    for (const prop of frames[name]) assert.ok(['transform', 'opacity'].includes(prop), `${name} animates ${prop}`);
    const count = animation.split(/\s+/).find((word) => /^\d+$/.test(word));
    assert.ok(count && Number(count) > 1, `${animation}: loops a bounded number of rounds`);
  }
  // Both reduced cases keep the durations and the rounds of each.
  for (const [prefix, media] of [['body[data-motion="reduced"]', ''], ['body:not([data-motion="normal"])', '(prefers-reduced-motion: reduce)']]) {
    await t.test(media || prefix, () => {
      for (const [target, want] of [['.hero-line', line[0]], ['.hero-line::after', band[0]]]) {
        const rule = rules.find((r) => r.selector === `${prefix} ${target}` && r.media === media);
        assert.ok(rule, `${prefix} ${target}`);
        const words = want.split(/\s+/);
        assert.ok(words.includes(rule.style.getPropertyValue('animation-duration')), `${target} duration`);
        assert.ok(words.includes(rule.style.getPropertyValue('animation-iteration-count')), `${target} rounds`);
        assert.equal(rule.style.getPropertyPriority('animation-duration'), 'important');
      }
    });
  }
});

// WCAG 2 contrast of two colours (#rrggbb); `over` composes a colour with alpha on another.
function luminance(hex) {
  const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}
function mix(a, b, t) {
  const ch = (h, i) => parseInt(h.slice(i, i + 2), 16);
  return '#' + [1, 3, 5].map((i) => Math.round(ch(a, i) * t + ch(b, i) * (1 - t)).toString(16).padStart(2, '0')).join('');
}

// Text in the accent colour must read at 4.5:1 and the focus ring show at 3:1 on every
// light surface: white, the page background, the panels, and the brand glows over the
// background; in the dark theme on its background and surfaces.
// The value a token gets from the rules whose selector list is exactly `selectors` (the
// last of them that sets it, as the cascade has it).
function tokensOfList(rules, selectors, media = '') {
  const matching = rules.filter((r) => r.media === media && r.selector.split(',').map((x) => x.trim()).join('|') === selectors.join('|'));
  assert.ok(matching.length, `a rule for ${selectors.join(', ')} ${media}`);
  return (name) => {
    const set = matching.filter((r) => r.style.getPropertyValue(name) !== '');
    return set.length ? set[set.length - 1].style.getPropertyValue(name).trim() : '';
  };
}

test('accent text and the focus ring reach their contrast on the surfaces they stand on', async (t) => {
  const rules = stylesheetRules();
  const lightBase = tokensOfList(rules, [':root', ':root[data-accent="blue"]']);
  const light = {
    blue: lightBase, teal: tokensOfList(rules, [':root[data-accent="teal"]']), amber: tokensOfList(rules, [':root[data-accent="amber"]']),
  };
  const white = '#ffffff';
  const bg = '#f8f7f4';
  for (const [accent, get] of Object.entries(light)) {
    const palette = ACCENTS[accent];
    const surfaces = [white, bg, mix(white, bg, 0.88), mix(palette['--brand-soft'], bg, 0.65), mix(palette['--brand-tint'], bg, 0.65),
      mix(palette['--brand'], white, 0.1)];
    await t.test(`light, ${accent}`, () => {
      for (const s of surfaces) {
        assert.ok(contrast(get('--accent-text'), s) >= 4.5, `text ${get('--accent-text')} on ${s}: ${contrast(get('--accent-text'), s).toFixed(2)}`);
        assert.ok(contrast(get('--focus-ring'), s) >= 3, `ring ${get('--focus-ring')} on ${s}: ${contrast(get('--focus-ring'), s).toFixed(2)}`);
      }
    });
  }
  await t.test('dark: the accent shades themselves, teal text from its brand', () => {
    const dark = tokensOfList(rules, [':root[data-theme="dark"]', ':root[data-theme="dark"][data-accent]']);
    assert.deepEqual([dark('--accent-text'), dark('--focus-ring')], ['var(--primary-600)', 'var(--primary)']);
    assert.equal(tokensOfList(rules, [':root[data-theme="dark"][data-accent="teal"]'])('--accent-text'), 'var(--primary)');
    const surfaces = [DARK['--bg'], DARK['--surface-solid']];
    for (const [accent, palette] of Object.entries(ACCENTS)) {
      // "blue" is the brand itself: its primary is the brand, its strong shade the strong brand.
      const primary = palette['--primary'] || palette['--brand'];
      const strong = palette['--primary-600'] || palette['--brand-strong'];
      const text = accent === 'teal' ? primary : strong;
      for (const s of surfaces) {
        assert.ok(contrast(text, s) >= 4.5, `${accent} text ${text} on ${s}`);
        assert.ok(contrast(primary, s) >= 3, `${accent} ring on ${s}`);
      }
    }
  });
  await t.test('the danger button keeps its red fill and its label reads on it', () => {
    const danger = rules.find((r) => r.selector === '.btn-danger' && r.media === '');
    assert.equal(danger.style.getPropertyValue('background'), 'var(--danger)');
    const label = danger.style.getPropertyValue('color');
    assert.ok(contrast(label.startsWith('#') ? label : '#ffffff', '#ef4444') >= 4.5, `${label} on the danger red`);
  });
});

// Keyboard focus is one ring on every control: a 2px solid outline offset 2px in the ring
// colour; fields and check boxes keep it (no rule takes the outline away from them).
test('keyboard focus: the same outline on every control, fields and check boxes included', () => {
  const rules = stylesheetRules();
  const all = rules.find((r) => r.selector === ':focus-visible' && r.media === '');
  assert.deepEqual(['outline', 'outline-offset'].map((p) => all.style.getPropertyValue(p)), ['2px solid var(--focus-ring)', '2px']);
  for (const rule of rules) {
    if (!/focus-visible/.test(rule.selector) || rule === all) continue;
    const outline = rule.style.getPropertyValue('outline');
    if (/#browser/.test(rule.selector)) continue; // the list hands its ring to its selected row
    assert.ok(outline === '' || outline === '2px solid var(--focus-ring)', `${rule.selector}: ${outline}`);
    if (outline) assert.equal(rule.style.getPropertyValue('outline-offset'), '2px', rule.selector);
  }
});
