#!/usr/bin/env bash
# Moves files between components so that the include graph points one way (down), then points
# every include, path mention and namespace at the new places. A sibling of move-app-layer.sh:
# that one lifted the application's wiring out of src/lib/; this one mends the cycles left
# between the components themselves. Each group below says why its files move.
#
# Re-runnable: a move already made is passed over, and a namespace rewrite finds nothing left to
# rewrite. It stops, changing nothing more, when a file is neither where it was nor where it goes,
# or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-layers.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  # The staged build and the update check were two components that included each other: the
  # staging needs the update commands' error and install lock, the check stages what it fetched.
  # The staging joins the update component, in a folder of its own (namespace
  # app_updates::staged_update), below the check that uses it.
  src/staged_update/staged_update.h       src/app_updates/staged_update/staged_update.h
  src/staged_update/staged_update.cpp     src/app_updates/staged_update/staged_update.cpp
  src/staged_update/stage.h               src/app_updates/staged_update/stage.h
  src/staged_update/stage.cpp             src/app_updates/staged_update/stage.cpp
  tests/staged_update/hostile_install_test.cpp     tests/app_updates/hostile_install_test.cpp
  tests/staged_update/interrupted_install_test.cpp tests/app_updates/interrupted_install_test.cpp
  tests/staged_update/stage_test.cpp               tests/app_updates/stage_test.cpp
  tests/staged_update/staged_update_test.cpp       tests/app_updates/staged_update_test.cpp
  # Finding a window's session is a lookup over the window records and the workspace's private
  # repository: the folder-change view (home_changes), which the Pull uses, needed it from the
  # sessions component above it. A component of its own, below both.
  src/sessions/lookup.h                   src/session_lookup/session_lookup.h
  src/sessions/lookup.cpp                 src/session_lookup/session_lookup.cpp
  tests/sessions/lookup_test.cpp          tests/session_lookup/session_lookup_test.cpp
  # The writability advisory is the last check of the integrity run (it records into the run's
  # report): it joins the other checks, over the writability component it reads.
  src/home_writability/advisory.h         src/session_integrity/writability.h
  src/home_writability/advisory.cpp       src/session_integrity/writability.cpp
  tests/home_writability/advisory_test.cpp tests/session_integrity/writability_test.cpp
  # Which provider and model a window's conversation uses is a read of the window records: the
  # checkpoint summary and the remembered grants, below the conversations component, needed it
  # from there. It joins the records in src/lib (namespace tolvane).
  src/conversations/provider.h            src/lib/conversation_provider.h
  src/conversations/provider.cpp          src/lib/conversation_provider.cpp
  # The bounded parallel probe asks any question of many paths under one deadline, on threads of
  # its own: the workspace store used it from the restore planner above it. It joins the task
  # runtime (namespace tasks), below both. (The namespace was rewritten by hand with the move.)
  src/workspace_restore/probe.h           src/tasks/probe_each.h
  src/workspace_restore/probe.cpp         src/tasks/probe_each.cpp
  tests/workspace_restore/probe_each_test.cpp tests/tasks/probe_each_test.cpp
  # The comment records are kept in the workspace file: the store included them from the comment
  # commands, which include the store. A component of their own below the store (namespace
  # comment_records; the commands name them with using-declarations). Rewritten by hand too.
  src/html_comments/records.h             src/comment_records/comment_records.h
  src/html_comments/records.cpp           src/comment_records/comment_records.cpp
)

# Namespace rewrites: pairs of a path pattern (a regular expression over the file's path; with a
# leading "!", the files it does not match) and a perl expression, run over every C++ file under
# REWRITE_ROOTS whose path matches, after the moves. Each is written so that a second run changes nothing. String literals are
# passed over whole ($STR): step labels and log texts ("staged_update::clear_leftovers") are the
# program's own text.
STR='("(?:[^"\\\n]|\\.)*")'
ANY='.'
NAMESPACE_RULES=(
  # -- staged_update into app_updates.
  "$ANY" 's#^namespace staged_update \{#namespace app_updates::staged_update {#'
  "$ANY" 's#^\}  // namespace staged_update$#}  // namespace app_updates::staged_update#'
  # Qualified uses outside the update component (inside it, staged_update:: already resolves).
  '!^src/app_updates/' "s{$STR|(?<![\\w:])staged_update::}{defined \$1 ? \$1 : 'app_updates::staged_update::'}ge"
  # -- sessions/lookup into session_lookup.
  '^src/session_lookup/' 's#^namespace sessions \{#namespace session_lookup {#'
  '^src/session_lookup/' 's#^\}  // namespace sessions$#}  // namespace session_lookup#'
  '^src/sessions/' "s{$STR|(?<![\\w:])(find_window_session|preview_session|FoundSession)\\b}{defined \$1 ? \$1 : 'session_lookup::'.\$2}ge"
  '!^src/(sessions|session_lookup)/' "s{$STR|(?<![\\w:])sessions::(find_window_session|preview_session|FoundSession)\\b}{defined \$1 ? \$1 : 'session_lookup::'.\$2}ge"
  # -- home_writability/advisory into session_integrity, as session_integrity::writability (every
  # check has a namespace of its own there; not home_writability, so that home_writability::scan
  # keeps its one meaning inside it).
  '^src/session_integrity/writability\.' 's#^namespace home_writability \{#namespace session_integrity::writability {#'
  '^src/session_integrity/writability\.' 's#^\}  // namespace home_writability$#}  // namespace session_integrity::writability#'
  '^src/session_integrity/writability\.cpp$' "s{$STR|(?<![\\w:])(scan::|advisory_message\\()}{defined \$1 ? \$1 : 'home_writability::'.\$2}ge"
  '^src/session_integrity/run\.cpp$' 's#(?<![\w:])home_writability::advise\b#writability::advise#g'
  '!^src/session_integrity/' "s{$STR|(?<![\\w:])home_writability::(advise|draft_paths)\\b}{defined \$1 ? \$1 : 'session_integrity::writability::'.\$2}ge"
  # -- conversations/provider into src/lib, namespace tolvane (where WindowMap already is).
  '^src/lib/conversation_provider\.' 's#^namespace conversations \{#namespace tolvane {#'
  '^src/lib/conversation_provider\.' 's#^\}  // namespace conversations$#}  // namespace tolvane#'
  '^src/lib/conversation_provider\.h$' 's#^using WindowMap = tolvane::WindowMap;\n##'
  "$ANY" "s{$STR|(?<![\\w:])conversations::(conversation_provider|conversation_model|WindowMap)\\b}{defined \$1 ? \$1 : 'tolvane::'.\$2}ge"
)

# Where include lines and path mentions are rewritten: sources, tests, benchmarks, fuzz targets,
# build files and the project's own docs.
REWRITE_ROOTS=(src app tests bench fuzz tools docs CMakeLists.txt README.md)

fail() { echo "move-layers: $*" >&2; exit 1; }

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

# 3. Include lines and path mentions, as move-app-layer.sh rewrites them: relative to src/ in
# includes and with or without the src/ or tests/ prefix in comments and docs, each only where it
# is not the tail of a longer path.
sed_script=$(mktemp)
ns_script=$(mktemp)
trap 'rm -f "$sed_script" "$ns_script"' EXIT
# The namespace rules as one perl program, each under its path condition, so each file is read once.
for ((r = 0; r < ${#NAMESPACE_RULES[@]}; r += 2)); do
  where=${NAMESPACE_RULES[r]}
  if [[ $where == '!'* ]]; then cond="\$ENV{F} !~ m{${where#!}}"; else cond="\$ENV{F} =~ m{$where}"; fi
  printf 'if (%s) { %s; }\n' "$cond" "${NAMESPACE_RULES[r+1]}" >> "$ns_script"
done
for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
  from=${MOVES[i]} to=${MOVES[i+1]}
  case "$from" in
    src/*) short_from=${from#src/} short_to=${to#src/} ;;
    tests/*) short_from=$from short_to=$to ;;
  esac
  pattern=${short_from//./\\.}
  echo "s#(^|[^A-Za-z0-9_.-])src/${pattern}([^A-Za-z0-9_]|\$)#\\1src/${short_to}\\2#g" >> "$sed_script"
  echo "s#(^|[^A-Za-z0-9_./-])${pattern}([^A-Za-z0-9_]|\$)#\\1${short_to}\\2#g" >> "$sed_script"
  if [[ $from == src/*.h ]]; then
    stem=${pattern%\\.h} stem_to=${short_to%.h}
    echo "s#(^|[^A-Za-z0-9_./-])(src/)?${stem}([^A-Za-z0-9_./]|\$)#\\1\\2${stem_to}\\3#g" >> "$sed_script"
  fi
done

moved_to=()
for ((i = 1; i < ${#MOVES[@]}; i += 2)); do moved_to+=("${MOVES[i]#src/}"); done

mapfile -t files < <(git ls-files -- "${REWRITE_ROOTS[@]}" |
  grep -E '\.(h|hpp|cpp|cc|c|cmake|md|sh|txt)$|CMakeLists\.txt$' || true)
changed=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  out=$(mktemp)
  # Twice: a match takes the character after it, which may be where the next mention begins.
  sed -E -f "$sed_script" "$f" | sed -E -f "$sed_script" > "$out"
  if [[ $f =~ \.(h|hpp|cpp|cc)$ ]]; then F=$f perl -i -p "$ns_script" "$out"; fi
  if ! cmp -s "$out" "$f"; then
    cat "$out" > "$f"
    changed+=("$f")
  fi
  rm -f "$out"
done

# 4. A rewritten include can land out of order in a block that was sorted: put each contiguous
# run of quoted includes back in order, but only in files this run changed, and only runs whose
# other lines were already sorted (an order kept on purpose stays as it is).
if [ ${#changed[@]} -gt 0 ]; then
  MOVED_TO="$(printf '%s\n' "${moved_to[@]}")" python3 - "${changed[@]}" <<'PY'
import os, re, sys
inc = re.compile(r'^#include "[^"]+"\s*$')
moved = ['"' + m for m in os.environ['MOVED_TO'].split('\n') if m]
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
echo "move-layers: done"
