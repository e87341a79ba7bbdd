#!/usr/bin/env bash
# Installs what is missing, builds without warnings and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE "keychain|window"
# The window tests show real windows: on a display of their own (a screen large enough for a
# 1200x800 window and its saved places), with a session bus, one at a time.
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j1 --timeout 900 -L window
# The keychain tests need a session bus with an unlocked keyring: the wrapper makes a private one.
# One at a time: they share one keyring, and several use the same account item.
../tests/keychain-session.sh ctest --output-on-failure -j1 --timeout 900 -L keychain
# Every reader of outside input under libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# 30 s per target, several at once (scripts/fuzz.sh builds build-fuzz/ with clang first).
cd ..
bash scripts/fuzz.sh 30
