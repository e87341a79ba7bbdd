// Recording a Save into the folder's activity history: the entry point the Save command calls
// after a Save that published a merge commit, when the account's feature flags hold
// "desktop-activity-capture", and the steps that read a Save's changes from the private
// repository with the `git` program.
//
// Thread-safety: the hook may be called and set from any thread; a real body queues the work and
// returns at once. The git steps block on a child process (pool threads only) and keep no state;
// the parsers are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "activity_capture/entry.h"
#include "activity_capture/save_context.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace activity_capture {
namespace serial {
class Slot;
}
namespace before_entries {
struct BeforeEntries;
}

// Queues the Save of `folder` (its private repository `gitdir`) from `base` to the merge commit
// `published` behind earlier Saves of the same folder and session and records its entries in a
// pool task, which holds its queue slot until it ends: failures are logged and sent to analytics
// as `activity_capture_entry_failed` {"step": ...}; a commit is announced to every window as
// `activity-capture-entries-committed` {"root": folder}; then the requests step runs. Returns at
// once. The Save calls it only when the account's feature flags hold "desktop-activity-capture".
extern tolvane::Hook<void(const std::filesystem::path& gitdir, const std::string& folder, const std::string& base,
                          const std::string& published, const SaveContext& context)>
    spawn_record_save;

// A failed recording: the step it failed at and the message logged with it.
struct RecordError {
    enum class Step { diff, write, commit };
    Step step = Step::diff;
    std::string message;
    bool operator==(const RecordError&) const = default;
};
// "diff", "write", "commit": what logs and analytics show.
std::string_view step_name(RecordError::Step step);

// What an entry needs at write time: its whole first text (rendered at once, written waiting for
// requests), or, when the Save already knows why it has none, a copy of the entry, grouped into
// activities while it is written.
using Prepared = std::variant<std::string, entry::Entry>;
Prepared prepare(const entry::SaveMeta& meta, const entry::Entry& entry);

// The entry as the requests step needs it: its files as prompt files, with diffs (cut for model
// calls) only when requests will be asked.
WrittenEntry written_entry(const entry::SaveMeta& meta, const entry::Entry& entry);

// The message of the commit of a Save's entries: "Activity: save of session <name>".
std::string commit_message(const entry::SaveMeta& meta);

// Writes every entry in order (and, for a prepared copy, the activity files it joins) and commits
// the written paths onto `main` through the folder snapshot with `message`. The caller holds the
// repository lock. Files written before a failure stay; nothing is rolled back. Errors: step
// "write" with "entry path has no parent", `make_entry_folder`'s texts, the activity writer's
// text, or "write <entry's full path>: <why>"; step "commit" with the snapshot's text.
tolvane::Result<Recorded, RecordError> write_and_commit(const std::filesystem::path& folder,
                                                        const std::filesystem::path& gitdir,
                                                        const std::vector<std::pair<WrittenEntry, Prepared>>& entries,
                                                        const entry::SaveMeta& meta, const std::string& message);

// Makes each entry's written form and prepared text and runs `write_and_commit` under the
// repository lock (a session worktree's own lock, else the gitdir's main lock), logging a slow
// wait or hold; an exception escaping the write ends at step "commit" with its text.
tolvane::Result<Recorded, RecordError> record_save(const std::filesystem::path& folder,
                                                   const std::filesystem::path& gitdir,
                                                   std::vector<entry::Entry> entries, const entry::SaveMeta& meta);

// Reads what was said since the last Save, waits for `slot` when nothing was (such a Save is
// grouped while it is written), then diffs `base`..`saved`, splits and places the entries, fills
// the diffs of entries of at most 100 files and records them. A Save that changed nothing answers
// no entries, not committed, without taking the lock.
std::pair<before_entries::BeforeEntries, tolvane::Result<Recorded, RecordError>> read_then_record(
    const std::filesystem::path& gitdir, const std::string& folder, const std::string& base, const std::string& saved,
    const SaveContext& context, std::chrono::system_clock::time_point saved_at, serial::Slot& slot);

// The `workspace` value of a Save's entries: the folder path's last component (bytes that are not
// UTF-8 replaced by U+FFFD); a trailing "/" does not hide it; empty for a path without one (the
// root folder, a path ending in "..").
std::string workspace_name(const std::filesystem::path& folder);

// Makes the entry folder `relative_dir` (relative to the workspace `folder`) and every missing
// folder above it (0777 before the umask), only inside the workspace: the canonical form of its
// deepest existing ancestor must lie inside the canonical workspace folder, and each missing folder
// is made and opened without following a link, so a `.tolvane` or `.tolvane/activity` that is (or
// is swapped for) a link never leads a write outside. Errors: "the entry's folder resolves outside
// the workspace"; "create <folder>: <system error>" (also for a link met on the way).
tolvane::Status make_entry_folder(const std::filesystem::path& folder, const std::filesystem::path& relative_dir);

// --- Reading a Save's changes from the private repository ---------------------------------------
// Every git command runs with `--git-dir` only. Revisions must be object names or refs: one that
// starts with "-" is refused before git runs ("not a revision: <quoted>"), so no outside text
// becomes an option. Paths always go to git as ":(literal)<path>" after "--", so "*", "?" or "["
// in a name never act as a pattern.

// The numstat map: path (a rename's new path) to (added, removed), none for a binary file ("-").
using Numstat = std::map<std::string, std::optional<std::pair<std::uint64_t, std::uint64_t>>>;
// `git diff --numstat -M -z` output. A record without two tabs is skipped; a later record of the
// same path replaces an earlier one; counts are decimal with an optional leading "+", none past
// 64 bits.
Numstat parse_numstat(std::string_view output);

// `git ls-tree -d -z --name-only` output: the NUL-separated names, empty ones dropped.
std::set<std::string> top_level_folders(std::string_view output);

// A file's diff from its first hunk header on (everything when it starts with "@@"), trailing
// line feeds removed; empty without a hunk header. The `diff --git`, `index`, `---`, `+++` lines
// are never kept.
std::string hunks_of(std::string_view diff);

// The size in bytes of `path` at `revision` ("cat-file -s <revision>:<path>"). Errors: git's text,
// or "size of <path> at <revision>: <why the number did not read>".
tolvane::Result<std::uint64_t> blob_size(const std::filesystem::path& gitdir, const std::string& revision,
                                         const std::string& path);

// The changed files between two commits, in name-status order, line counts from numstat (0 and 0
// for binary files), no diff state. Errors: the failing git command's text.
tolvane::Result<std::vector<entry::ChangedFile>> collect_changes(const std::filesystem::path& gitdir,
                                                                 const std::string& base, const std::string& saved);

// One file's diff state: binary sizes (none for the side that is missing: added files have no old
// size, deleted files no new one; a rename's old size is read at its old path) or its hunks (a
// rename is diffed with both paths so git shows it). Errors: git's text or `blob_size`'s.
tolvane::Result<std::variant<std::monostate, std::string, entry::BinarySizes>> file_content(
    const std::filesystem::path& gitdir, const std::string& base, const std::string& saved,
    const entry::ChangedFile& file);

}  // namespace activity_capture
