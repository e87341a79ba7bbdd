#!/usr/bin/env bash
# Configures (once) and builds the core, its tests and its benchmarks into build/ at the repository
# root (the configure preset "tests"); arguments go to `cmake --build` (say --target tolvane).
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache is set up by CMakeLists.txt when ccache is installed.
if [ ! -f build/build.ninja ]; then
  cmake --preset tests -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
elif ! grep -qE '^TOLVANE_BUILD_TESTS:[A-Z]+=(ON|TRUE|YES|1)$' build/CMakeCache.txt; then
  # Configured for the app alone (scripts/run.sh): the tests and the benchmarks join it.
  cmake -S . -B build -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=ON
fi
cmake --build build "$@"
