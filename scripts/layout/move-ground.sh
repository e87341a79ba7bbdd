#!/usr/bin/env bash
# Gives the lowest helpers a floor of their own, src/ground/, and lifts the command dispatcher
# above the platform, so that the components every other one stands on (the platform, lib, the
# task runtime, json, logging, process, http, config, minisign) no longer include each other
# round a circle. Then points every include and path mention at the new places. A sibling of
# move-layers.sh; the steps are moves.sh's.
#
# The namespaces stay: `tolvane::Result`, `utf8::` and the dispatcher's `tolvane::Commands`,
# `Invocation` and `CommandResult` are named in most files of the code base, and the folder is
# the component.
#
# Re-runnable: a move already made is passed over, and a rewrite finds nothing left to rewrite.
# It stops, changing nothing more, when a file is neither where it was nor where it goes, or is
# in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-ground.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  # Result and the UTF-8 checks include nothing of the project, and json, logging, process, http,
  # minisign, the task runtime and the platform all use them, while lib stands on json, logging
  # and the task runtime: they join the main thread's post (ground/main_post.h) on the ground
  # floor, below all of those.
  src/lib/result.h                        src/ground/result.h
  src/lib/utf8.h                          src/ground/utf8.h
  src/lib/utf8.cpp                        src/ground/utf8.cpp
  tests/lib/utf8_test.cpp                 tests/ground/utf8_test.cpp
  # The command table and the dispatcher route the platform's calls (platform::Call, its
  # responder and channels) to the handlers the components register: the one part of lib that
  # needed the platform, which stands on lib's helpers (Hook, write_atomic, uuid). A component of
  # its own, above both and below every component that registers commands.
  src/lib/commands.h                      src/commands/commands.h
  src/lib/commands.cpp                    src/commands/commands.cpp
  tests/lib/commands_test.cpp             tests/commands/commands_test.cpp
)

# The command-reference scripts read the command table from its file and name it in the text they
# generate (docs/commands.md, which the rewrite above changes too): their mentions follow it.
SCRIPTS_NAMING_MOVES=(scripts/command-reference.py scripts/record-command-answers.py)

moves_check
moves_make
moves_rewrite
for f in "${SCRIPTS_NAMING_MOVES[@]}"; do
  [ -f "$f" ] || moves_fail "$f is gone; has it been renamed on this branch?"
  sed -E -f "$moves_sed_script" "$f" | sed -E -f "$moves_sed_script" > "$moves_out"
  if ! cmp -s "$moves_out" "$f"; then
    cat "$moves_out" > "$f"
    git add -- "$f"
    echo "rewritten: $f"
  fi
done
MOVES_REWRITE_ROOTS+=("${SCRIPTS_NAMING_MOVES[@]}")
moves_check_stale
echo "move-ground: done"
