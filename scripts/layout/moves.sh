# Shared steps of the layout scripts (the move-*.sh beside it): sourced, not run. A
# script sets its own MOVES (from -> to pairs, relative to the repository root), and optionally
# NAMESPACE_RULES and MOVED_INCLUDES, then calls, in order:
#   moves_check          check every move before making any; a tree in an unexpected state (a file
#                        neither where it was nor where it goes, or in both places) stops the run
#                        with nothing changed, and a move already made is reported and passed over
#   moves_make           the moves still left, with git mv so history follows the files
#   moves_rewrite        include lines and path mentions (and the namespace rules) over the
#                        sources, tests, benchmarks, build files and docs; include blocks a
#                        rewrite left out of order are sorted again; what changed is staged
#   moves_check_stale    stop if anything still names an old place
# Every step stops the script with "<script>: <why>" on standard error; a second run on a tree
# where every move is made changes nothing.
#
# NAMESPACE_RULES: pairs of a path pattern (a regular expression over the file's path; with a
# leading "!", the files it does not match) and a perl expression, run over every C++ file under
# MOVES_REWRITE_ROOTS whose path matches, after the path rewrites. Each must be written so that a
# second run changes nothing.
# MOVED_INCLUDES: the include prefixes ('"app/') counted as moved when deciding whether a block
# was sorted before the rewrite; by default each move's destination relative to src/.

# Where include lines and path mentions are rewritten: sources, tests, benchmarks, fuzz targets,
# build files and the project's own docs.
MOVES_REWRITE_ROOTS=(src app tests bench fuzz tools docs CMakeLists.txt README.md)

# A C++ string literal, as a perl capture group: a namespace rule of the form
# s{$STR|<pattern>}{defined $1 ? $1 : '<new>'}ge passes over string literals whole, so log targets,
# step labels and event names stay the program's own text.
STR='("(?:[^"\\\n]|\\.)*")'
# The path pattern of a rule that applies to every file.
ANY='.'

moves_todo=()
moves_changed=()

moves_fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

# 1. Check every move before making any, so a tree in an unexpected state is left untouched.
moves_check() {
  [ $(( ${#MOVES[@]} % 2 )) -eq 0 ] || moves_fail "the move list is not in pairs"
  local i from to
  moves_todo=()
  for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
    from=${MOVES[i]} to=${MOVES[i+1]}
    if [ -e "$from" ] && [ -e "$to" ]; then
      moves_fail "both $from and $to exist; resolve by hand"
    elif [ -e "$from" ]; then
      git ls-files --error-unmatch "$from" >/dev/null 2>&1 || moves_fail "$from is not tracked by git"
      moves_todo+=("$from" "$to")
    elif [ -e "$to" ]; then
      echo "already moved: $from -> $to"
    else
      moves_fail "neither $from nor $to exists; has the file been renamed or removed on this branch?"
    fi
  done
}

# 2. The moves, with git mv so history follows the files.
moves_make() {
  local i
  for ((i = 0; i < ${#moves_todo[@]}; i += 2)); do
    mkdir -p "$(dirname "${moves_todo[i+1]}")"
    git mv "${moves_todo[i]}" "${moves_todo[i+1]}"
    echo "moved: ${moves_todo[i]} -> ${moves_todo[i+1]}"
  done
}

# 3. Include lines and path mentions. Paths are written relative to src/ in includes ("lib/run.h")
# and with or without the src/ or tests/ prefix in comments and docs; each is rewritten only where
# it is not the tail of a longer path (so "platform/windows.h" is left alone). Then the namespace
# rules, over C++ files. Every changed file is staged and named.
moves_rewrite() {
  local i r from to short_from short_to pattern stem stem_to where cond f
  local -a files
  local -a rules=(${NAMESPACE_RULES[@]+"${NAMESPACE_RULES[@]}"})
  moves_sed_script=$(mktemp)
  moves_ns_script=$(mktemp)
  moves_out=$(mktemp)
  trap 'rm -f "$moves_sed_script" "$moves_ns_script" "$moves_out"' EXIT
  for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
    from=${MOVES[i]} to=${MOVES[i+1]}
    case "$from" in
      src/*) short_from=${from#src/} short_to=${to#src/} ;;
      tests/*) short_from=$from short_to=$to ;;
    esac
    # Escape the dots for the pattern. With its src/ the path may follow a folder
    # ("${CMAKE_SOURCE_DIR}/src/lib/run.cpp"); without, it must not.
    pattern=${short_from//./\\.}
    echo "s#(^|[^A-Za-z0-9_.-])src/${pattern}([^A-Za-z0-9_]|\$)#\\1src/${short_to}\\2#g" >> "$moves_sed_script"
    echo "s#(^|[^A-Za-z0-9_./-])${pattern}([^A-Za-z0-9_]|\$)#\\1${short_to}\\2#g" >> "$moves_sed_script"
    # A header also stands for its pair in prose: "src/lib/sandbox_probe" names both.
    if [[ $from == src/*.h ]]; then
      stem=${pattern%\\.h} stem_to=${short_to%.h}
      echo "s#(^|[^A-Za-z0-9_./-])(src/)?${stem}([^A-Za-z0-9_./]|\$)#\\1\\2${stem_to}\\3#g" >> "$moves_sed_script"
    fi
  done
  # The namespace rules as one perl program, each under its path condition, so each file is read once.
  for ((r = 0; r < ${#rules[@]}; r += 2)); do
    where=${rules[r]}
    if [[ $where == '!'* ]]; then cond="\$ENV{F} !~ m{${where#!}}"; else cond="\$ENV{F} =~ m{$where}"; fi
    printf 'if (%s) { %s; }\n' "$cond" "${rules[r+1]}" >> "$moves_ns_script"
  done

  mapfile -t files < <(git ls-files -- "${MOVES_REWRITE_ROOTS[@]}" |
    grep -E '\.(h|hpp|cpp|cc|c|cmake|md|sh|txt)$|CMakeLists\.txt$' || true)
  moves_changed=()
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    # Twice: a match takes the character after it, which may be where the next mention begins.
    sed -E -f "$moves_sed_script" "$f" | sed -E -f "$moves_sed_script" > "$moves_out"
    if [ ${#rules[@]} -gt 0 ] && [[ $f =~ \.(h|hpp|cpp|cc)$ ]]; then
      F=$f perl -i -p "$moves_ns_script" "$moves_out"
    fi
    if ! cmp -s "$moves_out" "$f"; then
      cat "$moves_out" > "$f"
      moves_changed+=("$f")
    fi
  done
  if [ ${#moves_changed[@]} -gt 0 ]; then
    moves_sort_includes
    git add -- "${moves_changed[@]}"
    printf 'rewritten: %s\n' "${moves_changed[@]}"
  fi
}

# 4. A rewritten include can land out of order in a block that was sorted: put each contiguous
# run of quoted includes back in order, but only in files this run changed, and only runs whose
# other lines were already sorted (an order kept on purpose stays as it is). moves_rewrite calls
# it.
moves_sort_includes() {
  local i
  local -a moved=(${MOVED_INCLUDES[@]+"${MOVED_INCLUDES[@]}"})
  if [ ${#moved[@]} -eq 0 ]; then
    for ((i = 1; i < ${#MOVES[@]}; i += 2)); do moved+=("\"${MOVES[i]#src/}"); done
  fi
  MOVED="$(printf '%s\n' "${moved[@]}")" python3 - "${moves_changed[@]}" <<'PY'
import os, re, sys
inc = re.compile(r'^#include "[^"]+"\s*$')
moved = [m for m in os.environ['MOVED'].split('\n') if m]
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
}

# 5. Nothing may still name an old place.
moves_check_stale() {
  local i from short stale left=0
  for ((i = 0; i < ${#MOVES[@]}; i += 2)); do
    from=${MOVES[i]}
    case "$from" in src/*) short=${from#src/} ;; *) short=$from ;; esac
    stale="(^|[^A-Za-z0-9_./-])(src/)?${short//./\\.}([^A-Za-z0-9_]|$)"
    [[ $from == src/*.h ]] && stale="$stale|(^|[^A-Za-z0-9_./-])(src/)?${short%.h}([^A-Za-z0-9_./]|$)"
    if git grep -q -E "$stale" -- "${MOVES_REWRITE_ROOTS[@]}"; then
      git grep -n -E "$stale" -- "${MOVES_REWRITE_ROOTS[@]}" >&2
      left=1
    fi
  done
  [ $left -eq 0 ] || moves_fail "the lines above still name a moved file"
}
