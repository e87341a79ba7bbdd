#!/usr/bin/env bash
# Moves the application's wiring out of src/lib/ into a top layer, src/app/, and two lib files that
# need a component into that component, then points every include and path mention at the new
# places. src/lib/ keeps the ground floor: records, the dispatcher's mechanism, Result, Hook and
# the small helpers every component may include.
#
# Re-runnable: a move already made is passed over, so the script can be run again on a later tree
# (after other branches have landed) and only does what is still left. It stops, changing nothing
# more, when a file is neither where it was nor where it goes, or is in both places. The steps are
# moves.sh's, shared with move-layers.sh.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-app-layer.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  # The composition root: start-up, the setup hook and its steps, window and run events, window
  # restore, and the command handlers that only wire components together.
  src/lib/run.cpp                         src/app/run.cpp
  src/lib/run.h                           src/app/run.h
  src/lib/setup.cpp                       src/app/setup.cpp
  src/lib/setup.h                         src/app/setup.h
  src/lib/startup_trace.cpp               src/app/startup_trace.cpp
  src/lib/startup_trace.h                 src/app/startup_trace.h
  src/lib/window_events.cpp               src/app/window_events.cpp
  src/lib/window_events.h                 src/app/window_events.h
  src/lib/restore_windows.cpp             src/app/restore_windows.cpp
  src/lib/window_commands.cpp             src/app/window_commands.cpp
  src/lib/shell_commands.cpp              src/app/shell_commands.cpp
  src/lib/shell_commands.h                src/app/shell_commands.h
  src/lib/load_session_history.cpp        src/app/load_session_history.cpp
  src/lib/load_session_history.h          src/app/load_session_history.h
  src/lib/sandbox_probe.cpp               src/app/sandbox_probe.cpp
  src/lib/sandbox_probe.h                 src/app/sandbox_probe.h
  # Building workspace windows needs the appearance, navigation, persistence and workspace-list
  # components, and several components build windows: a component of its own between them.
  src/lib/windows.cpp                     src/workspace_windows/workspace_windows.cpp
  src/lib/windows.h                       src/workspace_windows/workspace_windows.h
  # A conversation's view carries its last turn: it belongs with the conversations component.
  src/lib/conversation_view.cpp           src/conversations/conversation_view.cpp
  src/lib/conversation_view.h             src/conversations/conversation_view.h
  # Tests follow the sources they test.
  tests/lib/setup_test.cpp                tests/app/setup_test.cpp
  tests/lib/startup_test.cpp              tests/app/startup_test.cpp
  tests/lib/window_events_test.cpp        tests/app/window_events_test.cpp
  tests/lib/restore_windows_test.cpp      tests/app/restore_windows_test.cpp
  tests/lib/hostile_restore_windows_test.cpp tests/app/hostile_restore_windows_test.cpp
  tests/lib/shell_commands_test.cpp       tests/app/shell_commands_test.cpp
  tests/load_session_history/load_session_history_test.cpp tests/app/load_session_history_test.cpp
  tests/lib/windows_test.cpp              tests/workspace_windows/workspace_windows_test.cpp
)

# A rewritten include block is sorted again when its other lines were sorted: these prefixes count
# as moved (the whole of app/ and workspace_windows/, new here).
MOVED_INCLUDES=('"app/' '"workspace_windows/' '"conversations/conversation_view')

moves_check
moves_make
moves_rewrite
moves_check_stale
echo "move-app-layer: done"
