#!/usr/bin/env bash
# Configures (once) and builds the core into build/ at the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache is set up by CMakeLists.txt when ccache is installed.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build build "$@"
