#!/usr/bin/env bash
# Installs what is missing, builds the app alone (no tests, no benchmarks: the configure preset
# "default", unless build/ was configured already) and starts the core in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The compiler cache is set up by CMakeLists.txt when ccache is installed.
if [ ! -f build/build.ninja ]; then
  cmake --preset default -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build build --target tolvane
exec ./build/tolvane "$@"
