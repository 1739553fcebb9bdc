# The page's sources, in the order the build joins them:
#   index.html  <- src/index.html with every CSS file below inlined, in this order, into its
#                  one <style> element (the marker /*@PAGE_CSS@*/ inside it)
#   main.js     <- every script file below, in this order, as one classic script
#   icon.png    <- icons/icon.png
# Append a feature's files at the place its dependencies allow; each file stands alone
# (no modules), globals are named as the page's features name them.
# CSS: the font import first (an @import must precede every rule), then tokens; motion last (its forced values must win); a feature's own stylesheet
# goes between components.css and motion.css.
# Scripts: bridge and shell first, start.js last (it runs the start-up); a feature's script
# goes between appearance.js and start.js.
set(PAGE_HTML index.html)
set(PAGE_CSS
  css/fonts.css
  css/tokens.css
  css/base.css
  css/layout.css
  css/components.css
  css/density.css
  css/lists.css
  css/account.css
  css/settings.css
  css/files.css
  css/sync.css
  css/overlays.css
  css/documents.css
  css/notifications.css
  css/setup.css
  css/setup-groups.css
  css/onboarding.css
  css/motion.css
)
set(PAGE_JS
  js/bridge.js
  js/shell.js
  js/diagnostics.js
  js/appearance.js
  js/list-draw.js
  js/account.js
  js/signin.js
  js/settings.js
  js/reset-data.js
  js/files.js
  js/file-ops.js
  js/sync.js
  js/sync-estimate.js
  js/pending-deletes.js
  js/notif-helpers.js
  js/documents.js
  js/feedback.js
  js/activity.js
  js/groups.js
  js/progress.js
  js/notifications.js
  js/review-prompts.js
  js/setup.js
  js/setup-groups.js
  js/setup-run.js
  js/onboarding.js
  js/start.js
)
