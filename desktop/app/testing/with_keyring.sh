#!/bin/sh
# Runs a command beside a fresh desktop secret service: inside its own D-Bus
# session (dbus-run-session), with gnome-keyring's login keyring made and
# unlocked in a throw-away home. Without the programs the command still runs,
# told by TARVO_KEYRING being unset that there is no secret service.
set -eu
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
if [ -z "${TARVO_KEYRING_INNER:-}" ]; then
  TARVO_KEYRING_INNER=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
printf 'test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
TARVO_KEYRING=1 "$@"
