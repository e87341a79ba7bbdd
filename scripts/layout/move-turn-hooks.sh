#!/usr/bin/env bash
# Moves the transcript hooks out of the transcript component, so that the transcript (events,
# records, the store and its writer) stands below everything that uses it, then points every
# include, path mention and namespace at the new places. The steps are moves.sh's.
#
# The hooks were two things in one folder:
# - the store of this run's open transcript writers (the registered writers behind their lock,
#   routing a window's conversation to its folders, reading a conversation whether or not its
#   writer is open, retiring the writers of closed chats): the memory component reads through it
#   and the window save retires through it, so it is a component of its own, open_transcripts,
#   below both;
# - the turn's orchestration (live events, asks and grants, checkpoints after a turn, the memory
#   trigger, replay, slices, diagnostics): it calls the memory write, the grants, the checkpoints
#   and the sidecar, so it is a component of its own, turn_hooks, above them.
# The writers' announcement of a closed chat is a hook whose body the turn hooks hold.
#
# Re-runnable: a move already made is passed over, and a namespace rewrite finds nothing left to
# rewrite. It stops, changing nothing more, when a file is neither where it was nor where it goes,
# or is in both places.
#
# Usage (from anywhere in the repository): bash scripts/layout/move-turn-hooks.sh
# It leaves the result staged and uncommitted; build and test, then commit.
set -euo pipefail
. "$(dirname "$0")/moves.sh"
cd "$(git rev-parse --show-toplevel)"

# from -> to, relative to the repository root.
MOVES=(
  # The store of open writers, with the pending checkpoint each open writer keeps.
  src/transcript/hooks/state.h            src/open_transcripts/open_transcripts.h
  src/transcript/hooks/state.cpp          src/open_transcripts/open_transcripts.cpp
  src/transcript/hooks/reader.h           src/open_transcripts/reader.h
  src/transcript/hooks/reader.cpp         src/open_transcripts/reader.cpp
  src/transcript/hooks/completion.h       src/open_transcripts/completion.h
  src/transcript/hooks/completion.cpp     src/open_transcripts/completion.cpp
  # The turn's orchestration.
  src/transcript/hooks/hooks.h            src/turn_hooks/turn_hooks.h
  src/transcript/hooks/hooks.cpp          src/turn_hooks/turn_hooks.cpp
  src/transcript/hooks/answer.h           src/turn_hooks/answer.h
  src/transcript/hooks/answer.cpp         src/turn_hooks/answer.cpp
  src/transcript/hooks/checkpoint.h       src/turn_hooks/checkpoint.h
  src/transcript/hooks/checkpoint.cpp     src/turn_hooks/checkpoint.cpp
  src/transcript/hooks/diagnostics.h      src/turn_hooks/diagnostics.h
  src/transcript/hooks/diagnostics.cpp    src/turn_hooks/diagnostics.cpp
  src/transcript/hooks/grants.h           src/turn_hooks/grants.h
  src/transcript/hooks/grants.cpp         src/turn_hooks/grants.cpp
  src/transcript/hooks/memory_trigger.h   src/turn_hooks/memory_trigger.h
  src/transcript/hooks/memory_trigger.cpp src/turn_hooks/memory_trigger.cpp
  src/transcript/hooks/replay.h           src/turn_hooks/replay.h
  src/transcript/hooks/replay.cpp         src/turn_hooks/replay.cpp
  src/transcript/hooks/slices.h           src/turn_hooks/slices.h
  src/transcript/hooks/slices.cpp         src/turn_hooks/slices.cpp
  # Their tests, in one folder named for what they test (the reader's test uses the turn hooks'
  # fixture, so it stays beside it).
  tests/transcript_hooks/hooks_test.cpp          tests/turn_hooks/turn_hooks_test.cpp
  tests/transcript_hooks2/checkpoint_test.cpp    tests/turn_hooks/checkpoint_test.cpp
  tests/transcript_hooks2/commands_test.cpp      tests/turn_hooks/commands_test.cpp
  tests/transcript_hooks2/hooks_fixture.h        tests/turn_hooks/hooks_fixture.h
  tests/transcript_hooks2/hooks_fixture.cpp      tests/turn_hooks/hooks_fixture.cpp
  tests/transcript_hooks2/memory_report_test.cpp tests/turn_hooks/memory_report_test.cpp
  tests/transcript_hooks2/memory_trigger_test.cpp tests/turn_hooks/memory_trigger_test.cpp
  tests/transcript_hooks2/reader_test.cpp        tests/turn_hooks/reader_test.cpp
  tests/transcript_grants/answer_args_test.cpp   tests/turn_hooks/answer_args_test.cpp
  tests/transcript_grants/grants_flow_test.cpp   tests/turn_hooks/grants_flow_test.cpp
)

# Namespace rewrites (see moves.sh): a path pattern and a perl expression, run line by line over
# the C++ files after the moves; each finds nothing to do on a second run. String literals are
# passed over whole ($STR): log targets ("tolvane_desktop_lib::transcript::hooks::checkpoint")
# and step labels are the program's own text.
# What the store declares: a name qualified with transcript::hooks:: that is one of these goes to
# open_transcripts::, every other one to turn_hooks::.
STORE='OpenWriter|Writers|IDLE_WRITERS_OPEN|close_idle_files|WriterTable|Held|TranscriptState|Route|route|OpenError|open_writer|find_or_register|with_entry|with_route|retain|chat_closed|retire_every_writer|retirements|report_damage|emit|now_ms|set_developer_annotations|developer_annotations|register_commands|clock|held_backoff_ms|switch_checkpoint_wait|state|CompletionWatch|CompletionSender|Checkpoint|reader|record_memory_saved'
# Tests that name both through the alias `namespace hooks = transcript::hooks;`.
ALIASED='^tests/turn_hooks/(turn_hooks_test|grants_flow_test|reader_test|commands_test)\.cpp$'
NAMESPACE_RULES=(
  # -- The store's own files.
  '^src/open_transcripts/' 's#^namespace transcript::hooks::reader \{$#namespace open_transcripts::reader {#'
  '^src/open_transcripts/' 's#^\}  // namespace transcript::hooks::reader$#}  // namespace open_transcripts::reader#'
  '^src/open_transcripts/' 's#^namespace transcript::hooks \{$#namespace open_transcripts {#'
  '^src/open_transcripts/' 's#^\}  // namespace transcript::hooks$#}  // namespace open_transcripts#'
  # -- The turn hooks' own files; their forward declarations of the store's records are one line.
  '^src/turn_hooks/' 's#^namespace transcript::hooks \{ (struct .*) \}$#namespace open_transcripts { $1 }#'
  '^src/turn_hooks/' 's#^namespace transcript::hooks::grants \{$#namespace turn_hooks::grants {#'
  '^src/turn_hooks/' 's#^\}  // namespace transcript::hooks::grants$#}  // namespace turn_hooks::grants#'
  '^src/turn_hooks/' 's#^namespace transcript::hooks \{$#namespace turn_hooks {#'
  '^src/turn_hooks/' 's#^\}  // namespace transcript::hooks$#}  // namespace turn_hooks#'
  # -- The test harness's forward declaration of the store's state.
  '^tests/support/sidecar_harness\.h$' 's#^namespace transcript::hooks \{$#namespace open_transcripts {#'
  '^tests/support/sidecar_harness\.h$' 's#^\}  // namespace transcript::hooks$#}  // namespace open_transcripts#'
  # -- Qualified names everywhere: the alias's store names first, then the store's, then the rest.
  "$ALIASED" "s{$STR|(?<![\\w:])hooks::($STORE)\\b}{defined \$1 ? \$1 : 'open_transcripts::'.\$2}ge"
  # The reader's test names nothing of the turn hooks through it: the alias goes.
  '^tests/turn_hooks/reader_test\.cpp$' '$_ = "" if m{^namespace hooks = transcript::hooks;$}'
  "$ALIASED" 's#^namespace hooks = transcript::hooks;$#namespace hooks = turn_hooks;#'
  # A test that names the transcript `tr`.
  '^tests/activity_capture/before_entries_test\.cpp$' "s{$STR|(?<![\\w:])tr::hooks::($STORE)\\b}{defined \$1 ? \$1 : 'open_transcripts::'.\$2}ge"
  "$ANY" "s{$STR|(?<![\\w:])transcript::hooks::($STORE)\\b}{defined \$1 ? \$1 : 'open_transcripts::'.\$2}ge"
  "$ANY" "s{$STR|(?<![\\w:])transcript::hooks::}{defined \$1 ? \$1 : 'turn_hooks::'}ge"
  # -- The fixture's include written from tests/ (moves.sh rewrites paths given with tests/).
  '^tests/' 's#"transcript_hooks2/hooks_fixture\.h"#"turn_hooks/hooks_fixture.h"#'
)

moves_check
moves_make
moves_rewrite
moves_check_stale
echo "move-turn-hooks: done"
