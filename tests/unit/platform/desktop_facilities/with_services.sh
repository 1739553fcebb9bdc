#!/bin/sh
# with_services.sh [--notify-caps CAPS | --notify-hung | --notify-fail N] [--watcher] -- COMMAND...
# Run inside a fresh `dbus-run-session`: starts only the fake services asked for (the fake
# notification server advertising CAPS, or one that never answers Notify, or one that
# refuses the first N Notify calls ("all": every one), the fake tray watcher), waits for
# their bus names,
# runs COMMAND and stops them. Tests of "no server" or "no tray host" cases use it with
# nothing asked for.
# No accessibility bus on this private bus: its launcher would outlive the test and hold
# the test's output open.
export NO_AT_BRIDGE=1 GTK_A11Y=none
services="$(cd "$(dirname "$0")/../../../env/services" && pwd)"
pids=""
while [ $# -gt 0 ]; do
  case "$1" in
    --notify-caps)
      VELMORA_FAKE_NOTIFY_CAPS="$2" "$services/fake-notification-server" &
      pids="$pids $!"
      gdbus wait --session --timeout 10 org.freedesktop.Notifications || exit 1
      shift 2 ;;
    --notify-hung)
      VELMORA_FAKE_NOTIFY_HANG=1 "$services/fake-notification-server" &
      pids="$pids $!"
      gdbus wait --session --timeout 10 org.freedesktop.Notifications || exit 1
      shift ;;
    --notify-fail)
      VELMORA_FAKE_NOTIFY_FAIL="$2" "$services/fake-notification-server" &
      pids="$pids $!"
      gdbus wait --session --timeout 10 org.freedesktop.Notifications || exit 1
      shift 2 ;;
    --watcher)
      "$services/fake-status-notifier-watcher" &
      pids="$pids $!"
      gdbus wait --session --timeout 10 org.kde.StatusNotifierWatcher || exit 1
      shift ;;
    --) shift; break ;;
    *) echo "with_services.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
"$@"
status=$?
for pid in $pids; do kill "$pid" 2>/dev/null; done
exit $status
