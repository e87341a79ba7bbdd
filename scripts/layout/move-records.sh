#!/usr/bin/env bash
# Puts the saved records and the private-folder layout below the components that use them, then
# points every include, path mention and namespace at the new places. A sibling of move-layers.sh:
# the workspace store held the project state of the window persistence above it, and the git
# runner used the store's private-folder paths while the store used the runner's workspace key.
# Two components below both take what they shared:
#   src/project_records  the saved records (the project state, its sessions, conversation lists
#                        and referenced folders, the window to build, an earlier build's state
#                        files, the record version) in their JSON forms, namespace project_records;
#   src/private_folders  the private-folder layout (the workspace root, a folder's workspace key and
#                        private folder, its sessions folder and repository, the session-path
#                        tests, the repository's own attributes), namespace private_folders.
# The steps are moves.sh's.
#
# Re-runnable: a move already made is passed over, and a namespace rewrite finds nothing left to
# rewrite. It stops, changing nothing more, when a file is neither where it was nor where it goes,
# or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-records.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  # The records both the workspace store (which reads and writes `workspace.json`) and the window
  # persistence (which builds them from the open windows) use, with their strict member reads.
  src/persistence/conversation_lists.h    src/project_records/conversation_lists.h
  src/persistence/conversation_lists.cpp  src/project_records/conversation_lists.cpp
  src/persistence/json_members.h          src/project_records/json_members.h
  src/persistence/json_members.cpp        src/project_records/json_members.cpp
  src/persistence/project_state.h         src/project_records/project_state.h
  src/persistence/project_state.cpp       src/project_records/project_state.cpp
  src/persistence/referenced_folder.h     src/project_records/referenced_folder.h
  src/persistence/referenced_folder.cpp   src/project_records/referenced_folder.cpp
  src/persistence/saved_session.h         src/project_records/saved_session.h
  src/persistence/saved_session.cpp       src/project_records/saved_session.cpp
  src/persistence/persisted_window.h      src/project_records/persisted_window.h
  src/persistence/persisted_window.cpp    src/project_records/persisted_window.cpp
  # The record version the store checks and the saving-off switch it flips.
  src/persistence/state_version.h         src/project_records/state_version.h
  src/persistence/state_version.cpp       src/project_records/state_version.cpp
  # An earlier build's state files read into those records: the store's first run reads its
  # project states, the persistence its window list.
  src/persistence/legacy.h                src/project_records/legacy.h
  src/persistence/legacy.cpp              src/project_records/legacy.cpp
  tests/persistence/project_state_test.cpp     tests/project_records/project_state_test.cpp
  tests/persistence/referenced_folder_test.cpp tests/project_records/referenced_folder_test.cpp
  tests/persistence/saved_session_test.cpp     tests/project_records/saved_session_test.cpp
  tests/persistence/persisted_window_test.cpp  tests/project_records/persisted_window_test.cpp
  tests/persistence/legacy_test.cpp            tests/project_records/legacy_test.cpp
  # The private-folder layout, from the store, and the workspace key that names a private folder
  # and the repository's own attributes, from the git runner: the store, the runner, the
  # checkpoints, the transcripts and the telemetry all find their places by them.
  src/workspaces/private_folders.h        src/private_folders/private_folders.h
  src/workspaces/private_folders.cpp      src/private_folders/private_folders.cpp
  src/tolvane_git/project_hash.h          src/private_folders/project_hash.h
  src/tolvane_git/project_hash.cpp        src/private_folders/project_hash.cpp
  src/tolvane_git/repository_attributes.h   src/private_folders/repository_attributes.h
  src/tolvane_git/repository_attributes.cpp src/private_folders/repository_attributes.cpp
  tests/workspace_restore/project_hash_test.cpp tests/private_folders/project_hash_test.cpp
)

# Namespace rewrites (see moves.sh): pairs of a path pattern and a perl expression, each written
# so that a second run changes nothing. String literals are passed over whole ($STR): log targets
# and messages ("tolvane_desktop_lib::persistence", "expected struct ReferencedFolder") are the
# program's own text; so are comments where a rule qualifies a bare name ($COMMENT).
COMMENT='(//[^\n]*)'
# What project_records declares, once named persistence::.
RECORDS='RESTORE_LIMIT|TAB_MEMBERS|ConversationLoader|LastTurnLookup|PersistedTab|persisted_tab_json|persisted_tab_from_json|PersistedConversations|write_persisted_conversations|persisted_conversations_from_json|ProjectState|write_project_state|project_state_from_json|PersistedSession|persisted_session_json|persisted_session_from_json|referenced_folder_saved_json|referenced_folder_json|referenced_folders_json|reference_mode_from_json|reference_kind_from_json|referenced_folder_from_json|PersistedWindow|persisted_window_from_json|LegacyProjectState|parse_legacy_project_states|FolderSpellings|legacy_window_refs_with|json_members|WORKSPACE_FILE_VERSION|mark_state_unsupported|state_saving_off'
# What private_folders declares, once named workspaces:: and tolvane_git::.
FOLDERS='root_in|root|workspace_dir_in|workspace_dir|sessions_dir|gitdir|is_session_path|key_of_session_path|inside'
GIT_FOLDERS='project_hash_str|STORE_AS_IS_ATTRIBUTES|keep_files_as_they_are'
NAMESPACE_RULES=(
  # -- the records into project_records.
  # The referenced-folder record and its kinds stay in src/lib, in namespace persistence: the
  # records name them as before through using-declarations beside their JSON forms.
  '^src/project_records/referenced_folder\.h$' 's#^namespace persistence \{$#namespace project_records {\n\n// The record and its kinds are in src/lib; their JSON forms are here.\nusing persistence::ReferenceKind;\nusing persistence::ReferenceMode;\nusing persistence::ReferencedFolder;#'
  '^src/project_records/' 's#^namespace persistence(::json_members)? \{#namespace project_records$1 {#'
  '^src/project_records/' 's#^\}  // namespace persistence(::json_members)?$#}  // namespace project_records$1#'
  # The persistence code left in its namespace names the records by their new one.
  '^src/persistence/' "s{$STR|$COMMENT|(?<![\\w:.>])($RECORDS)\\b}{defined \$1 ? \$1 : defined \$2 ? \$2 : 'project_records::'.\$3}ge"
  # A forward declaration of the window record.
  '^src/workspace_windows/workspace_windows\.h$' 's#^namespace persistence \{$#namespace project_records {#'
  "$ANY" "s{$STR|(?<![\\w:])persistence::($RECORDS)\\b}{defined \$1 ? \$1 : 'project_records::'.\$2}ge"
  # -- the layout into private_folders.
  '^src/private_folders/' 's#^namespace (workspaces|tolvane_git) \{#namespace private_folders {#'
  '^src/private_folders/' 's#^\}  // namespace (workspaces|tolvane_git)$#}  // namespace private_folders#'
  "$ANY" "s{$STR|(?<![\\w:])workspaces::($FOLDERS)\\b}{defined \$1 ? \$1 : 'private_folders::'.\$2}ge"
  "$ANY" "s{$STR|(?<![\\w:])tolvane_git::($GIT_FOLDERS)\\b}{defined \$1 ? \$1 : 'private_folders::'.\$2}ge"
)

moves_check
moves_make
moves_rewrite
moves_check_stale
echo "move-records: done"
