#!/usr/bin/env bash
# Moves files of the accounts, auth and sidecar components that orchestrate other components up
# into components of their own, named for what they do, and small pieces that a low component
# needs down to their owners; then points every include and path mention at the new places.
# A sibling of move-app-layer.sh, with the same checks and rewrites.
#
# Re-runnable: a move already made is passed over, so the script can be run again on a later tree
# (after other branches have landed) and only does what is still left. It stops, changing nothing
# more, when a file is neither where it was nor where it goes, or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-layers-a.sh
# It leaves the result staged and uncommitted; the namespaces of the moved code follow by hand
# (see the commit); build and test, then commit.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  # The account switch orchestrates auth, credentials, persistence, the transcript, the sidecar,
  # the workspace list and windows and the preferences: a component of its own above them, with
  # the start-up adoption of an earlier build's session (which signs that account in).
  src/accounts/switch.cpp                 src/account_switch/account_switch.cpp
  src/accounts/switch.h                   src/account_switch/account_switch.h
  src/auth/auth.cpp                       src/account_switch/earlier_session.cpp
  src/auth/auth.h                         src/account_switch/earlier_session.h
  # The sidecar's output readers dispatch its events into the activity capture, memory,
  # persistence, the transcript, the app tools, analytics and the exit report, and starting a
  # sidecar starts them: a component of its own above those, which the sidecar's start hook's
  # body lives in. The event ids stay with the sidecar (sidecar/event_ids.h).
  src/sidecar/reader.cpp                  src/sidecar_events/reader.cpp
  src/sidecar/reader.h                    src/sidecar_events/reader.h
  src/sidecar/spawn.cpp                   src/sidecar_events/spawn.cpp
  # The shipped runtime programs are the runtime's: the runtime publishes them, the sidecar's start
  # uses them.
  src/sidecar/runtime_binaries.cpp        src/runtime/runtime_binaries.cpp
  src/sidecar/runtime_binaries.h          src/runtime/runtime_binaries.h
  # The minisign check is a pure verification over libsodium that the platform's updater and the
  # runtime's installs both use: a component of its own below both.
  src/runtime/minisign.cpp                src/minisign/minisign.cpp
  src/runtime/minisign.h                  src/minisign/minisign.h
  # One value of the earlier build's application store, which only the preferences' first run
  # reads: a reader of the older layout, beside the others.
  src/workspaces/legacy_app_value.cpp     src/legacy_layout/legacy_app_value.cpp
  src/workspaces/legacy_app_value.h       src/legacy_layout/legacy_app_value.h
  # Tests follow the sources they test (`mark_copied` and `data_copy`, the older layout's progress
  # record in install.json, moved by hand from legacy_layout.cpp into machine/legacy_progress.cpp).
  tests/legacy_layout/progress_store_test.cpp tests/machine/legacy_progress_test.cpp
  tests/workspaces/legacy_app_value_test.cpp tests/legacy_layout/legacy_app_value_test.cpp
  tests/runtime/minisign_test.cpp         tests/minisign/minisign_test.cpp
  tests/sidecar_reader/reader_test.cpp    tests/sidecar_events/reader_test.cpp
  tests/sidecar_reader/fake_reader_test.cpp tests/sidecar_events/fake_reader_test.cpp
  tests/sidecar/runtime_binaries_test.cpp tests/runtime/runtime_binaries_test.cpp
  tests/accounts/switch_test.cpp          tests/account_switch/account_switch_test.cpp
  tests/auth/prepare_test.cpp             tests/account_switch/earlier_session_test.cpp
  tests/accounts/prepare_data_test.cpp    tests/account_switch/prepare_data_test.cpp
)

# Where include lines and path mentions are rewritten: sources, tests, benchmarks, fuzz targets,
# build files and the project's own docs.
REWRITE_ROOTS=(src app tests bench fuzz tools docs CMakeLists.txt README.md)

fail() { echo "move-layers-a: $*" >&2; exit 1; }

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
                moved = ('"account_switch/', '"sidecar_events/', '"runtime/runtime_binaries', '"minisign/', '"legacy_layout/legacy_app_value')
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
echo "move-layers-a: done"
