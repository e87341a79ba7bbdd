#!/usr/bin/env bash
# Moves the command bridge out of the platform folder into a component of its own, src/bridge/
# (namespace bridge), above the platform's OS layer, and points every include, path mention and
# namespace at the new places. A sibling of move-layers.sh; the steps are moves.sh's.
#
# The bridge is the core's protocol with its clients: the server, its client, the reader of a
# client's stream and the socket plumbing both ends share. Its Unix socket, the peer-credential
# check on either end and the modes of its socket and lock file are that protocol's own, used by
# nothing else, so they move with it. What it takes from the OS layer stays there and is called
# from above: the runtime folder and its rule, the limits on files and tasks, the main loop, the
# call records, windows, menus and schemes, and the page-backed memory of long lines.
#
# Inside the component the files lose the "bridge_" their old neighbours needed: bridge.h (the
# server and the single-instance hand-over, the component's contract), client.h, frames.h, wire.h.
# Their tests follow to tests/bridge/, named the same way.
#
# Re-runnable: a move already made is passed over, and a namespace rewrite finds nothing left to
# rewrite. It stops, changing nothing more, when a file is neither where it was nor where it goes,
# or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-bridge.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  src/platform/bridge.h                   src/bridge/bridge.h
  src/platform/bridge.cpp                 src/bridge/bridge.cpp
  src/platform/bridge_client.h            src/bridge/client.h
  src/platform/bridge_client.cpp          src/bridge/client.cpp
  src/platform/bridge_frames.h            src/bridge/frames.h
  src/platform/bridge_frames.cpp          src/bridge/frames.cpp
  src/platform/bridge_wire.h              src/bridge/wire.h
  src/platform/bridge_wire.cpp            src/bridge/wire.cpp
  tests/platform/bridge_test.cpp          tests/bridge/bridge_test.cpp
  tests/platform/bridge_client_test.cpp   tests/bridge/client_test.cpp
  tests/platform/bridge_ui_frames_test.cpp tests/bridge/ui_frames_test.cpp
)

# Namespace rewrites (see moves.sh): pairs of a path pattern and a perl expression, each written
# so that a second run changes nothing. String literals are passed over whole ($STR): the
# bridge's log target ("tolvane_desktop_lib::platform::bridge") is the program's own text and
# stays as the log files have it.
NAMESPACE_RULES=(
  # The component's own namespace, bridge (and bridge::wire for the socket plumbing).
  '^src/bridge/' 's#^namespace platform::bridge(::wire)? \{#namespace bridge$1 {#'
  '^src/bridge/' 's#^\}  // namespace platform::bridge(::wire)?$#}  // namespace bridge$1#'
  # Every qualified use, in the sources, tests, benchmarks and fuzz targets.
  "$ANY" "s{$STR|(?<![\\w:])platform::bridge::}{defined \$1 ? \$1 : 'bridge::'}ge"
  # A test that left tests/platform/ names the platform tests' fixture by its folder.
  '^tests/bridge/' 's#^\#include "platform_fixture\.h"$#\#include "platform/platform_fixture.h"#'
)
# The includes that count as moved when a block is put back in order: the bridge's, and the
# fixture its moved test now names by its folder.
MOVED_INCLUDES=('"bridge/' '"platform/platform_fixture.h"')

moves_check
moves_make
moves_rewrite
moves_check_stale
echo "move-bridge: done"
