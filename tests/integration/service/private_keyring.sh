#!/usr/bin/env bash
# private_keyring.sh COMMAND...
# Runs COMMAND on a session bus of its own with a gnome-keyring of its own, unlocked, so
# that a test which forgets every token of the program cannot touch the entries that
# other tests keep in the shared session's keyring at the same time. Listing the tests
# of a GoogleTest program needs no keyring and runs COMMAND directly.
set -uo pipefail
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
exec dbus-run-session -- bash -c '
  tmp="$(mktemp -d /tmp/velmora-keyring-XXXXXX)"
  mkdir -p "$tmp/data" && mkdir -m 700 "$tmp/runtime"
  export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime"
  # The shared daemon is found through these: left set, --replace would take it over.
  unset GNOME_KEYRING_CONTROL GNOME_KEYRING_PID SSH_AUTH_SOCK
  out="$(printf "velmora-private-keyring" | gnome-keyring-daemon --replace --unlock --components=secrets 2>/dev/null)"
  kpid="$(printf "%s\n" "$out" | sed -n "s/^GNOME_KEYRING_PID=//p")"
  gdbus wait --session --timeout 10 org.freedesktop.secrets || echo "[keyring] no secret service on the private bus" >&2
  "$@"
  status=$?
  [ -n "$kpid" ] && kill "$kpid" 2>/dev/null
  rm -rf "$tmp"
  exit $status
' private-keyring "$@"
