#!/usr/bin/env bash
# Installs what is missing of the run set (scripts/install-deps.sh run), builds the app alone (no
# tests, no benchmarks: the configure preset "default", unless build/ was configured already) and
# starts the core in the foreground: it runs until its last window closes or Ctrl-C (SIGINT) stops
# it, and while it runs every other `tolvane` launch hands over to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
# The compiler cache is set up by CMakeLists.txt when ccache is installed.
if [ ! -f build/build.ninja ]; then
  cmake --preset default -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build build --target tolvane
exec ./build/tolvane "$@"
