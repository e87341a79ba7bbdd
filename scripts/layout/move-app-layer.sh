#!/usr/bin/env bash
# Moves the application's wiring out of src/lib/ into a top layer, src/app/, and two lib files that
# need a component into that component, then points every include and path mention at the new
# places. src/lib/ keeps the ground floor: records, the dispatcher's mechanism, Result, Hook and
# the small helpers every component may include.
#
# Re-runnable: a move already made is passed over, so the script can be run again on a later tree
# (after other branches have landed) and only does what is still left. It stops, changing nothing
# more, when a file is neither where it was nor where it goes, or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-app-layer.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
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

# Where include lines and path mentions are rewritten: sources, tests, benchmarks, fuzz targets,
# build files and the project's own docs.
REWRITE_ROOTS=(src app tests bench fuzz tools docs CMakeLists.txt README.md)

fail() { echo "move-app-layer: $*" >&2; exit 1; }

[ $(( ${#MOVES[@]} % 2 )) -eq 0 ] || fail "the move list is not in pairs"

# 1. Check every move before making any, so a tree in an unexpected state is left untouched.
todo=()
for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
  from=${MOVES[i]} to=${MOVES[i+1]}
  if [ -e "$from" ] && [ -e "$to" ]; then
    fail "both $from and $to exist; resolve by hand"
  elif [ -e "$from" ]; then
    git ls-files --error-unmatch "$from" >/dev/null 2>&1 || fail "$from is not tracked by git"
    todo+=("$from" "$to")
  elif [ -e "$to" ]; then
    echo "already moved: $from -> $to"
  else
    fail "neither $from nor $to exists; has the file been renamed or removed on this branch?"
  fi
done

# 2. The moves, with git mv so history follows the files.
for ((i = 0; i < ${#todo[@]}; i += 2)); do
  mkdir -p "$(dirname "${todo[i+1]}")"
  git mv "${todo[i]}" "${todo[i+1]}"
  echo "moved: ${todo[i]} -> ${todo[i+1]}"
done

# 3. Include lines and path mentions. Paths are written relative to src/ in includes ("lib/run.h")
# and with or without the src/ or tests/ prefix in comments and docs; each is rewritten only where
# it is not the tail of a longer path (so "platform/windows.h" is left alone).
sed_script=$(mktemp)
trap 'rm -f "$sed_script"' EXIT
for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
  from=${MOVES[i]} to=${MOVES[i+1]}
  case "$from" in
    src/*) short_from=${from#src/} short_to=${to#src/} ;;
    tests/*) short_from=$from short_to=$to ;;
  esac
  # Escape the dots for the pattern. With its src/ the path may follow a folder
  # ("${CMAKE_SOURCE_DIR}/src/lib/run.cpp"); without, it must not.
  pattern=${short_from//./\\.}
  echo "s#(^|[^A-Za-z0-9_.-])src/${pattern}([^A-Za-z0-9_]|\$)#\\1src/${short_to}\\2#g" >> "$sed_script"
  echo "s#(^|[^A-Za-z0-9_./-])${pattern}([^A-Za-z0-9_]|\$)#\\1${short_to}\\2#g" >> "$sed_script"
  # A header also stands for its pair in prose: "src/lib/sandbox_probe" names both.
  if [[ $from == src/*.h ]]; then
    stem=${pattern%\\.h} stem_to=${short_to%.h}
    echo "s#(^|[^A-Za-z0-9_./-])(src/)?${stem}([^A-Za-z0-9_./]|\$)#\\1\\2${stem_to}\\3#g" >> "$sed_script"
  fi
done

mapfile -t files < <(git ls-files -- "${REWRITE_ROOTS[@]}" |
  grep -E '\.(h|hpp|cpp|cc|c|cmake|md|sh|txt)$|CMakeLists\.txt$' || true)
changed=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  # Twice: a match takes the character after it, which may be where the next mention begins.
  if ! sed -E -f "$sed_script" "$f" | sed -E -f "$sed_script" | cmp -s - "$f"; then
    sed -E -i -f "$sed_script" "$f"
    sed -E -i -f "$sed_script" "$f"
    changed+=("$f")
  fi
done

# 4. A rewritten include can land out of order in a block that was sorted: put each contiguous
# run of quoted includes back in order, but only in files this run changed, and only runs whose
# other lines were already sorted (an order kept on purpose stays as it is).
if [ ${#changed[@]} -gt 0 ]; then
  python3 - "${changed[@]}" <<'PY'
import re, sys
inc = re.compile(r'^#include "[^"]+"\s*$')
for path in sys.argv[1:]:
    if not path.endswith(('.h', '.cpp', '.hpp', '.cc')):
        continue
    with open(path, encoding='utf-8', errors='surrogateescape') as f:
        lines = f.read().split('\n')
    out, i, touched = [], 0, False
    while i < len(lines):
        if inc.match(lines[i]):
            j = i
            while j < len(lines) and inc.match(lines[j]):
                j += 1
            block = lines[i:j]
            ordered = sorted(block)
            if block != ordered:
                # Sorted but for the moved lines? Then sort; otherwise keep the author's order.
                moved = ('"app/', '"workspace_windows/', '"conversations/conversation_view')
                rest = [l for l in block if not any(m in l for m in moved)]
                if rest == sorted(rest):
                    block, touched = ordered, True
            out.extend(block)
            i = j
        else:
            out.append(lines[i])
            i += 1
    if touched:
        with open(path, 'w', encoding='utf-8', errors='surrogateescape') as f:
            f.write('\n'.join(out))
PY
  git add -- "${changed[@]}"
  printf 'rewritten: %s\n' "${changed[@]}"
fi

# 5. Nothing may still name an old place.
left=0
for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
  from=${MOVES[i]}
  case "$from" in src/*) short=${from#src/} ;; *) short=$from ;; esac
  stale="(^|[^A-Za-z0-9_./-])(src/)?${short//./\\.}([^A-Za-z0-9_]|$)"
  [[ $from == src/*.h ]] && stale="$stale|(^|[^A-Za-z0-9_./-])(src/)?${short%.h}([^A-Za-z0-9_./]|$)"
  if git grep -q -E "$stale" -- "${REWRITE_ROOTS[@]}"; then
    git grep -n -E "$stale" -- "${REWRITE_ROOTS[@]}" >&2
    left=1
  fi
done
[ $left -eq 0 ] || fail "the lines above still name a moved file"
echo "move-app-layer: done"
