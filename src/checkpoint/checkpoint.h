// Checkpoints: the records every checkpoint operation answers (a checkpoint, its change counts, a
// changed file, a line of a diff), the small rules on commit messages (the files trailer, the
// kind of a commit, the machine-only commits), the per-turn commit of a conversation's working
// folder and the switch that turns it off for a folder, and the counter of index writes in flight.
// The repository work itself lies in the other headers of this folder.
//
// Thread-safety: records are plain values; every function may be called from any thread.
// `checkpoint_changes` blocks (git work) and is called only from pool threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace checkpoint {

// One file of a comparison of two trees. `change_type` is "added", "deleted", "modified" or
// (where renames are looked for) "renamed"; `previous_path` only on "renamed". Paths are text,
// `/`-separated, ill-formed UTF-8 shown as U+FFFD.
struct CheckpointFile {
    std::string path;
    std::string change_type;
    std::optional<std::string> previous_path;
    bool operator==(const CheckpointFile&) const = default;
};

// How many files a checkpoint created, modified and deleted.
struct ChangeCounts {
    std::uint32_t created = 0;
    std::uint32_t modified = 0;
    std::uint32_t deleted = 0;
    bool operator==(const ChangeCounts&) const = default;
    // "added" counts as created, "deleted" as deleted, anything else as modified.
    static ChangeCounts of(const std::vector<CheckpointFile>& files);
};

// One checkpoint as the UI sees it.
struct Checkpoint {
    std::string id{};  // the first eight hex digits of the commit id (a restore: the id as asked)
    std::string message{};
    std::uint64_t timestamp = 0;  // seconds since the Unix epoch
    std::vector<std::string> files{};
    std::optional<std::uint32_t> file_count{};
    std::optional<ChangeCounts> changes{};
    bool is_saved = false;
    std::string kind = "turn";  // "save", "update" or "turn"
    bool operator==(const Checkpoint&) const = default;
};

// No `checkpoint` when nothing changed, the worktree vanished, or the snapshot ran over its
// budget (then `over_budget` is set).
struct CreateCheckpointResult {
    std::optional<Checkpoint> checkpoint;
    bool over_budget = false;
};

// One line of a file's diff: "add", "remove", "context" or "header" (a folded stretch "⋯",
// "Binary file" or "File too large to diff"); line numbers count from 1.
struct DiffLine {
    std::string kind;
    std::string text;
    std::optional<std::uint32_t> old_line;
    std::optional<std::uint32_t> new_line;
    bool operator==(const DiffLine&) const = default;
};

// JSON forms, keys in the order the UI expects: ChangeCounts {created, modified, deleted};
// Checkpoint {id, message, timestamp, files, file_count (null when absent), changes (left out when
// absent), is_saved, kind}; CreateCheckpointResult {checkpoint (null), over_budget};
// CheckpointFile {path, change_type, previous_path (left out when absent)}; DiffLine {kind, text,
// old_line, new_line} (absent numbers null).
nlohmann::ordered_json json_of(const ChangeCounts& counts);
nlohmann::ordered_json json_of(const Checkpoint& checkpoint);
nlohmann::ordered_json json_of(const CreateCheckpointResult& result);
nlohmann::ordered_json json_of(const CheckpointFile& file);
nlohmann::ordered_json json_of(const DiffLine& line);
nlohmann::ordered_json json_of(const std::vector<Checkpoint>& checkpoints);
nlohmann::ordered_json json_of(const std::vector<CheckpointFile>& files);
nlohmann::ordered_json json_of(const std::vector<DiffLine>& lines);

// {"created":…,"deleted":…,"modified":…}, as the transcript's checkpoint event carries it.
nlohmann::json to_json(const ChangeCounts& counts);

// A commit message split at its last "\n\nFiles: N" trailer: the text before it and N. Without a
// trailer whose rest reads as an unsigned 32-bit decimal (an optional "+", white space around
// allowed), the whole message and no count.
struct Trailer {
    std::string body;
    std::optional<std::uint32_t> count;
};
Trailer parse_files_trailer(std::string_view message);
// `message` + "\n\nFiles: " + count.
std::string with_files_trailer(std::string_view message, std::size_t count);

// "save" for messages starting "Saved to Published Workspace", "Saved session" or "Saved to
// Home"; "update" for "Updated from Published Workspace" or "Updated from Home"; else "turn".
std::string checkpoint_kind(std::string_view message);
// Whole message "Untrack folder metadata" or "Sync folder state": housekeeping, not work.
bool is_machine_only_commit(std::string_view message);

// File-list helpers: paths as files "modified"; the paths of a list; every path and previous
// path of a list; the entries whose flag (paired in order) is true.
std::vector<CheckpointFile> assumed_modified(const std::vector<std::string>& paths);
std::vector<std::string> paths_of(const std::vector<CheckpointFile>& files);
std::set<std::string> every_name(const std::vector<CheckpointFile>& files);
std::vector<CheckpointFile> keep_by_flags(const std::vector<CheckpointFile>& files, const std::vector<bool>& flags);

// Commits the folder (a session worktree or a workspace folder) with `message` into `gitdir`, its
// private repository as `project_gitdir` (`setup.h`) answered when the caller queued the commit;
// `files` may be empty (the whole folder). The gitdir comes in because the repository lies in the
// current account's data: worked out when the commit runs, a commit queued in one account would
// land in the next one's. Default: the real checkpoint (`take_checkpoint`); tests put doubles in.
extern tolvane::Hook<tolvane::Result<CreateCheckpointResult>(const std::string& folder,
                                                             const std::filesystem::path& gitdir,
                                                             const std::vector<std::string>& files,
                                                             const std::string& message)>
    checkpoint_changes;

// True when the user switched checkpointing off for exactly this folder path in this run
// (`AppState::checkpoints_skipped`); false when no application state is registered.
bool is_checkpointing_skipped(const std::string& folder);

// Every checkpoint command.
void register_commands(tolvane::Commands& commands);

}  // namespace checkpoint
