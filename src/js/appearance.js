// Appearance: theme, density, accent and motion as document attributes the stylesheet
// reads (data-theme and data-accent on the root element, data-density and data-motion on
// the body).

var REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';
var MOTION_MODE = 'system';
var MOTION_SUBSCRIBED = false;

function appearanceMode(mode) {
  return mode === undefined || mode === null ? '' : String(mode).trim().toLowerCase();
}

function applyTheme(mode) {
  var m = appearanceMode(mode) || 'system';
  var root = document.documentElement;
  if (m === 'light' || m === 'dark') root.setAttribute('data-theme', m);
  else root.removeAttribute('data-theme');
}

function applyDensity(mode) {
  document.body.setAttribute('data-density', appearanceMode(mode) === 'comfortable' ? 'comfortable' : 'compact');
}

// The value is kept as given (lower-cased) so an old or unknown accent falls back to the
// theme's own colours instead of being rewritten.
function applyAccent(mode) {
  document.documentElement.setAttribute('data-accent', appearanceMode(mode) || 'blue');
}

function reducedMotionQuery() {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION_QUERY) : null;
  } catch (_) {
    return null;
  }
}

function prefersReducedMotion() {
  var query = reducedMotionQuery();
  return !!(query && query.matches);
}

function applyMotion(mode) {
  MOTION_MODE = appearanceMode(mode) || 'system';
  var reduced = MOTION_MODE === 'reduced' || (MOTION_MODE === 'system' && prefersReducedMotion());
  document.body.setAttribute('data-motion', reduced ? 'reduced' : 'normal');
  if (reduced && byId('introSplash')) removeIntroSplash();
  if (!MOTION_SUBSCRIBED) {
    MOTION_SUBSCRIBED = true;
    var query = reducedMotionQuery();
    var onChange = function () {
      if (MOTION_MODE === 'system') applyMotion('system');
    };
    if (query && typeof query.addEventListener === 'function') query.addEventListener('change', onChange);
    else if (query && typeof query.addListener === 'function') query.addListener(onChange);
  }
}

function applyAppearanceDefaults() {
  applyTheme('system');
  applyDensity('compact');
  applyAccent('blue');
  applyMotion('system');
}

// Animations hold still where nobody sees them: every one while the window is hidden
// (minimised or closed to the tray), and a stage's hero line while it is scrolled out of
// view. A paused animation draws no frames.
function watchAnimationVisibility() {
  var syncHidden = function () { document.body.classList.toggle('page-hidden', document.hidden === true); };
  document.addEventListener('visibilitychange', syncHidden);
  syncHidden();
  if (typeof window.IntersectionObserver !== 'function') return;
  var observer = new window.IntersectionObserver(function (entries) {
    entries.forEach(function (entry) { entry.target.classList.toggle('offscreen', !entry.isIntersecting); });
  });
  document.querySelectorAll('.hero-line').forEach(function (line) { observer.observe(line); });
}
onStartWiring(watchAnimationVisibility);
