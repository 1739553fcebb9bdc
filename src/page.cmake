# The page's sources, in the order the build joins them:
#   index.html  <- src/index.html with every CSS file below inlined, in this order, into its
#                  one <style> element (the marker /*@PAGE_CSS@*/ inside it)
#   main.js     <- every script file below, in this order, as one classic script
#   icon.png    <- icons/icon.png
# Append a feature's files at the place its dependencies allow; each file stands alone
# (no modules), globals are named as the page's features name them.
set(PAGE_HTML index.html)
set(PAGE_CSS
  css/base.css
)
set(PAGE_JS
  js/bridge.js
  js/shell.js
)
