// The status commands of checkpoints: a session's change status, the diffs of its files, and the
// folder snapshot onto `main` that the UI drives. Each runs its repository work under the git
// runner's lock of the path.
#include <nlohmann/json.hpp>

#include "checkpoint/commands.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/setup.h"
#include "checkpoint/status.h"
#include "commands/commands.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/locks.h"

namespace checkpoint {
namespace {

using tolvane::CommandResult;
using tolvane::Invocation;

constexpr const char* SYNC_MESSAGE = "Sync folder state";

CommandResult session_change_status_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    auto gitdir = ensured_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    // The session lookups take the window map's lock only briefly, before the repository lock.
    const auto fork_point = fork_point_for(path);
    const bool baseline_pending = baseline_pending_for(path);
    auto status = tolvane_git::with_index_lock(*gitdir, path, [&] {
        return session_change_status(path, *gitdir, fork_point);
    });
    if (!status) return tolvane::fail(status.error());
    status->baseline_pending = baseline_pending;
    return json_of(*status);
}

CommandResult changes_file_diff_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto file_path = inv.required<std::string>("filePath");
    auto gitdir = ensured_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    const auto fork_point = fork_point_for(path);
    auto lines = tolvane_git::with_index_lock(*gitdir, path, [&] {
        return get_session_changes_file_diff(*gitdir, path, fork_point, file_path);
    });
    if (!lines) return tolvane::fail(lines.error());
    return json_of(*lines);
}

CommandResult draft_file_diff_command(Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto file_path = inv.required<std::string>("filePath");
    auto gitdir = ensured_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    auto lines = tolvane_git::with_index_lock(*gitdir, path, [&] {
        return get_session_draft_file_diff(*gitdir, path, file_path);
    });
    if (!lines) return tolvane::fail(lines.error());
    return json_of(*lines);
}

// Writes into the folder's private repository, so only a folder open in the calling window is
// accepted, before anything is created or walked.
CommandResult snapshot_folder_command(Invocation& inv) {
    const auto asked = inv.required<std::string>("path");
    const SnapshotScope scope = inv.optional_as<SnapshotScope>("scope", scope_from_json).value_or(SnapshotScope{});
    auto open = folder_open_in_window(inv.window(), asked);
    if (!open) return tolvane::fail(open.error());
    const std::string& path = *open;
    auto gitdir = tolvane_git::ensure_initialized(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    auto written = tolvane_git::with_index_lock(*gitdir, path, [&] {
        const CancelFlag never{false};
        return snapshot_folder_to_main(path, *gitdir, DEFAULT_SNAPSHOT_BUDGET, scope, SYNC_MESSAGE, never,
                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    });
    if (!written) return tolvane::fail(written.error());
    return nlohmann::ordered_json(*written);
}

}  // namespace

void register_status_commands(tolvane::Commands& commands) {
    commands.add("session_change_status", session_change_status_command);
    commands.add("get_session_changes_file_diff", changes_file_diff_command);
    commands.add("get_session_draft_file_diff", draft_file_diff_command);
    commands.add("snapshot_folder_to_main", snapshot_folder_command);
}

}  // namespace checkpoint
