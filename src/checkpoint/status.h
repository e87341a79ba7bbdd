// What a session still has to save and what it changed since it started, both measured against a
// fresh snapshot of the worktree (so uncommitted edits count at once), and the line diffs of one
// file of either list.
//
// Thread-safety: every function blocks and runs on pool threads under the git runner's lock of the
// worktree (the snapshot takes INDEX_LOCK while it writes the index).
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

struct SessionChangeStatus {
    std::vector<CheckpointFile> drafts;        // what `main` still lacks
    std::vector<CheckpointFile> session_work;  // everything since the session's starting point
    bool baseline_pending = false;
};
// {drafts, session_work, baseline_pending}
nlohmann::ordered_json json_of(const SessionChangeStatus& status);

// `baseline_pending` false; the caller fills it. The empty status for a missing or vanished
// worktree. Errors: `open_repo`'s text, FOLDER_TOO_LARGE, libgit2's text.
tolvane::Result<SessionChangeStatus> session_change_status(const std::string& worktree, const std::filesystem::path& gitdir,
                                                           const std::optional<std::string>& fork_point);

// The session's changes `main` lacks, and the merge base they were measured from.
struct Drafts {
    std::vector<CheckpointFile> files;
    git_oid base{};
    // Every file that differs between the merge base's tree and the snapshot (renames detected),
    // of which `files` keeps those `main` lacks: the session's work when it is measured from the
    // merge base too.
    std::vector<CheckpointFile> changed;
};
// None when there is no saved baseline.
tolvane::Result<std::optional<Drafts>> drafts_in(git_repository* repo, const git_tree* snapshot);

tolvane::Result<std::vector<DiffLine>> get_session_changes_file_diff(const std::filesystem::path& gitdir,
                                                                     const std::string& worktree,
                                                                     const std::optional<std::string>& fork_point,
                                                                     const std::string& file_path);
tolvane::Result<std::vector<DiffLine>> get_session_draft_file_diff(const std::filesystem::path& gitdir,
                                                                   const std::string& worktree,
                                                                   const std::string& file_path);

}  // namespace checkpoint
