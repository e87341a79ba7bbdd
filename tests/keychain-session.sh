#!/bin/sh
# Runs a command inside a private session bus with an unlocked Secret Service keyring, so the
# keychain tests use a real keychain without touching the user's own.
#   tests/keychain-session.sh ctest -L keychain --output-on-failure
# The keyring password must not be empty: an empty one makes the daemon ask a GUI prompt for it,
# and no collection gets made.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
# TOLVANE_KEYCHAIN_SESSION tells the keychain tests and benchmarks that the keyring they reach is
# this private one; without it they skip rather than write into the user's own keyring.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" TOLVANE_KEYCHAIN_SESSION=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf "%s" "tolvane-keychain-tests" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
