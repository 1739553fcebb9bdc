#!/usr/bin/env bash
# tests/env/session.sh COMMAND...
# Runs COMMAND inside a private desktop session: meant to be started under
# `xvfb-run ... dbus-run-session --`. It points HOME and the XDG directories at a fresh
# temporary folder (never the developer's own), unlocks a real gnome-keyring there, starts
# the fake desktop services of tests/env/services/ and waits for their bus names, runs
# COMMAND, then stops what it started and passes on COMMAND's exit status.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

tmp="$(mktemp -d /tmp/velmora-session-XXXXXX)"
export VELMORA_TEST_SESSION_DIR="$tmp"
export XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" HOME="$tmp/home"
export VELMORA_TEST_LOGS="${VELMORA_TEST_LOGS:-$tmp/logs}"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$HOME" "$VELMORA_TEST_LOGS"
mkdir -m 700 "$XDG_RUNTIME_DIR"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The keyring needs a non-empty password, or it creates no login collection.
keyring_out="$(printf 'velmora-test-session' | gnome-keyring-daemon --replace --unlock --components=secrets 2>"$VELMORA_TEST_LOGS/keyring.err")"
eval "$(printf '%s\n' "$keyring_out" | sed -n 's/^\(GNOME_KEYRING_CONTROL=.*\)$/export \1/p')"
kpid="$(printf '%s\n' "$keyring_out" | sed -n 's/^GNOME_KEYRING_PID=//p')"
[ -n "$kpid" ] && pids+=("$kpid")
if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
  echo "[session] the secret service did not appear on the bus" >&2
fi

# Each executable in services/ is a fake desktop service that owns one bus name, named on
# a line "# bus-name: NAME" near its top.
shopt -s nullglob
for svc in "$here"/services/*; do
  [ -x "$svc" ] || continue
  name="$(sed -n 's/^# bus-name: *//p' "$svc" | head -n1)"
  "$svc" >"$VELMORA_TEST_LOGS/$(basename "$svc").log" 2>&1 &
  pids+=("$!")
  if [ -n "$name" ] && ! gdbus wait --session --timeout 10 "$name"; then
    echo "[session] $(basename "$svc") did not take $name on the bus" >&2
  fi
done

"$@"
status=$?
exit $status
