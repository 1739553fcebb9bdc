#!/bin/sh
# no_tray_host.sh PROGRAM
# Run inside a fresh `dbus-run-session` with no tray host on it: the real program must
# start, say once that the tray is unavailable, and keep running (its window up).
# No accessibility bus on this private bus: its launcher would outlive the test and hold
# the test's output open.
export NO_AT_BRIDGE=1 GTK_A11Y=none
program="$1"
dir="$(mktemp -d /tmp/velmora-notray-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
"$program" >"$dir/out" 2>"$dir/err" &
pid=$!
line="[tray] tray icon unavailable: no tray host on the session bus"
for _ in $(seq 1 250); do
  grep -qxF "$line" "$dir/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
status=0
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the program ended without a tray host"; status=1
elif [ "$(grep -cxF "$line" "$dir/out")" != 1 ]; then
  echo "expected the line once: $line"; status=1
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ $status = 0 ] || { echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"; }
exit $status
