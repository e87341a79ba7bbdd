#!/usr/bin/env bash
# Moves files between components so that the include graph points one way (down), then points
# every include, path mention and namespace at the new places. A sibling of move-app-layer.sh:
# that one lifted the application's wiring out of src/lib/; this one mends the cycles left
# between the components themselves. Each group below says why its files move. The steps are
# moves.sh's, shared with move-app-layer.sh.
#
# Re-runnable: a move already made is passed over, and a namespace rewrite finds nothing left to
# rewrite. It stops, changing nothing more, when a file is neither where it was nor where it goes,
# or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-layers.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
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
  # The accounts, auth and sidecar files that orchestrate other components move up into components
  # of their own, named for what they do, and small pieces a low component needs move down to
  # their owners. The namespaces of this code were rewritten by hand with the move.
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

# Namespace rewrites: pairs of a path pattern (a regular expression over the file's path; with a
# leading "!", the files it does not match) and a perl expression, run over every C++ file under
# MOVES_REWRITE_ROOTS whose path matches, after the moves (see moves.sh). Each is written so that
# a second run changes nothing. String literals are passed over whole ($STR): step labels and log
# texts ("staged_update::clear_leftovers") are the program's own text.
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

moves_check
moves_make
moves_rewrite
moves_check_stale
echo "move-layers: done"
