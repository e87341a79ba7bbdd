#!/usr/bin/env bash
# Installs what is missing, builds without warnings and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE keychain
# The keychain tests need a session bus with an unlocked keyring: the wrapper makes a private one.
../tests/keychain-session.sh ctest --output-on-failure -j"$(nproc)" --timeout 900 -L keychain
