// The preview commands of sessions: a session's divergence from the folder, the merge previews
// (committed and with unsaved edits), and the files and diffs of one folder commit. Each finds the
// calling window's session with `session_lookup::preview_session` (the window map's lock held for the lookup only)
// and then reads the private repository; only the drafts preview takes a git lock.
#include <nlohmann/json.hpp>

#include "checkpoint/line_diff.h"
#include "checkpoint/trees.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "session_lookup/session_lookup.h"
#include "sessions/divergence.h"
#include "sessions/preview.h"
#include "sessions/register.h"
#include "tolvane_git/runner.h"

namespace sessions::detail {
namespace {

template <class T>
tolvane::CommandResult preview_answer(tolvane::Result<T> result) {
    if (!result) return tolvane::fail(std::move(result).error());
    return tolvane::CommandResult(nlohmann::ordered_json(to_json(*result)));
}

template <class T>
tolvane::CommandResult checkpoint_answer(tolvane::Result<T> result) {
    if (!result) return tolvane::fail(std::move(result).error());
    return tolvane::CommandResult(nlohmann::ordered_json(checkpoint::json_of(*result)));
}

tolvane_git::ProjectGit folder_git(const session_lookup::FoundSession& found) { return {found.gitdir, found.folder}; }

tolvane::CommandResult session_divergence_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    auto found = session_lookup::preview_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    return preview_answer(compute_divergence(folder_git(*found), found->session.branch));
}

tolvane::CommandResult session_merge_preview_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    auto found = session_lookup::preview_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    return preview_answer(compute_merge_preview(folder_git(*found), found->session.branch));
}

tolvane::CommandResult session_drafts_merge_preview_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    auto found = session_lookup::preview_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    return preview_answer(compute_drafts_merge_preview(folder_git(*found), found->session.worktree_path));
}

tolvane::CommandResult get_home_commit_files_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const auto commit_id = inv.required<std::string>("commitId");
    auto found = session_lookup::preview_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    return checkpoint_answer(checkpoint::get_checkpoint_files(found->gitdir, found->folder, commit_id, std::nullopt));
}

tolvane::CommandResult get_home_commit_file_diff_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const auto commit_id = inv.required<std::string>("commitId");
    const auto file_path = inv.required<std::string>("filePath");
    auto found = session_lookup::preview_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    return checkpoint_answer(checkpoint::get_file_diff(found->gitdir, found->folder, commit_id, file_path));
}

}  // namespace

void register_preview_commands(tolvane::Commands& commands) {
    // Reference note: `ahead` counts every commit of the session's branch that `main` lacks, the
    // Save's own merge "Saved to Published Workspace" (and a Pull's "Updated from Published
    // Workspace") included, so after a Save that keeps the session `ahead` is not 0 although
    // nothing is left to save. The folder is seen as of its last snapshot
    // (`snapshot_folder_to_main`), as in the merge previews.
    commands.add("session_divergence", session_divergence_command);
    // Reference note: the folder is seen as of its last snapshot (`snapshot_folder_to_main`, which
    // the UI takes when it starts watching a folder, on focus and on a timer).
    commands.add("session_merge_preview", session_merge_preview_command);
    commands.add("session_drafts_merge_preview", session_drafts_merge_preview_command);
    commands.add("get_home_commit_files", get_home_commit_files_command);
    commands.add("get_home_commit_file_diff", get_home_commit_file_diff_command);
}

}  // namespace sessions::detail
