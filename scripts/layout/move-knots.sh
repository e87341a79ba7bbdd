#!/usr/bin/env bash
# Unties two knots of the include graph by moving files, then points every include, path mention
# and namespace at the new places. A sibling of move-layers.sh; the steps are moves.sh's.
#
# 1. The session integrity checks and the sessions included each other: the Save and the Pull run
#    the checks before their own locks, and the checks repair with the sessions' own writes (the
#    Pull's write of a commit into the session, the tree-delta write, the leftover-merge probe and
#    clean-up, the stranded-stash restore, the Pull itself). Every check but four uses them, and
#    the run those four belong to is the one the Save and the Pull call, so no part of the checks
#    can stand below the sessions without the sessions' writes going with it. The checks join the
#    sessions component, in a folder of their own (namespace sessions::integrity), where they keep
#    their one place; their tests stay in tests/session_integrity, named for what they test.
# 2. The workspace menus (Open Recent and the Go menu's places, and their versioned rebuild) join
#    the menu component (namespace menu): the workspace list only announces its views through
#    `workspace_list::refresh_menus`, which the menu's installation sets (moved by hand first).
#
# Re-runnable: a move already made is passed over, and a namespace rewrite finds nothing left to
# rewrite. It stops, changing nothing more, when a file is neither where it was nor where it goes,
# or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-knots.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
cd "$(git rev-parse --show-toplevel)"

INTEGRITY_FILES=(anchors baseline commands head_on_branch hidden_files junk operation_state phantom_update
                 report run writability)

# from -> to, relative to the repository root.
MOVES=()
for name in "${INTEGRITY_FILES[@]}"; do
  for ext in h cpp; do
    MOVES+=("src/session_integrity/$name.$ext" "src/sessions/integrity/$name.$ext")
  done
done
MOVES+=(
  src/workspace_list/menus.h               src/menu/workspace_menus.h
  src/workspace_list/menus.cpp             src/menu/workspace_menus.cpp
  tests/workspace_list/menus_test.cpp      tests/menu/workspace_menus_test.cpp
)

# Namespace rewrites (see moves.sh): string literals are passed over whole ($STR), so the log
# targets ("tolvane_desktop_lib::session_integrity::junk") and the analytics event
# "session_integrity" stay the program's own text.
MENU_NAMES='WorkspaceMenus|post_menu_refresh|REQUESTED_LIST_VERSION|APPLIED_MENU_VERSION|follow_workspace_list|refresh_workspace_menus'
INTEGRITY_RULE="s{$STR|(?<![\\w:])session_integrity::}{defined \$1 ? \$1 : 'sessions::integrity::'}ge"
MENU_RULE="s{$STR|(?<![\\w:])workspace_list::($MENU_NAMES)\\b}{defined \$1 ? \$1 : 'menu::'.\$2}ge"
NAMESPACE_RULES=(
  # -- session_integrity into sessions, as sessions::integrity (each check keeps its own namespace
  # inside it: sessions::integrity::junk, ...).
  '^src/sessions/integrity/' 's#^namespace session_integrity\b#namespace sessions::integrity#'
  '^src/sessions/integrity/' 's#^\}  // namespace session_integrity\b#}  // namespace sessions::integrity#'
  "$ANY" "$INTEGRITY_RULE"
  # -- workspace_list/menus into menu.
  '^src/menu/workspace_menus\.' 's#^namespace workspace_list \{#namespace menu {#'
  '^src/menu/workspace_menus\.' 's#^\}  // namespace workspace_list$#}  // namespace menu#'
  "$ANY" "$MENU_RULE"
)

# The docs name the moved code by its namespace and its folder too; moves.sh rewrites only the
# file paths there.
rewrite_docs() {
  local f
  local -a changed=()
  for f in docs/architecture.md README.md; do
    [ -f "$f" ] || continue
    perl -p -e "$INTEGRITY_RULE; $MENU_RULE;" \
      -e 's{(?<![\w./-])(src/)?session_integrity(/|`)}{$1sessions/integrity$2}g;' "$f" > "$f.moving"
    if cmp -s "$f.moving" "$f"; then rm -f "$f.moving"; else mv "$f.moving" "$f"; changed+=("$f"); fi
  done
  if [ ${#changed[@]} -gt 0 ]; then
    git add -- "${changed[@]}"
    printf 'rewritten: %s\n' "${changed[@]}"
  fi
}

moves_check
moves_make
# A folder the moves emptied is no component any more (the include graph counts folders).
rmdir src/session_integrity 2>/dev/null || true
moves_rewrite
rewrite_docs
moves_check_stale
echo "move-knots: done"
