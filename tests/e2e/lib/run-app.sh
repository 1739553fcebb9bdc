#!/bin/sh
# Started by WebKitWebDriver in place of the program: runs velmora-desktop with the given
# arguments, its output appended to $VELMORA_E2E_APP_LOG, and records its exit status in
# $VELMORA_E2E_EXIT_FILE.
if [ -n "$VELMORA_E2E_APP_LOG" ]; then
  "$VELMORA_DESKTOP_BIN" "$@" >>"$VELMORA_E2E_APP_LOG" 2>&1
else
  "$VELMORA_DESKTOP_BIN" "$@"
fi
status=$?
[ -n "$VELMORA_E2E_EXIT_FILE" ] && echo "$status" > "$VELMORA_E2E_EXIT_FILE"
exit $status
