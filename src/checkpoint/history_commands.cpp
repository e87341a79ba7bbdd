// The History commands: a session's checkpoint rows, one checkpoint's files, one file's line diff
// and the count of commits after a checkpoint. They only read the repository, so they take no
// git lock and accept any folder (only `list_checkpoints` may create the folder's repository). Each
// still counts as an operation on the repository, so its upkeep waits for a quiet moment after it.
#include <nlohmann/json.hpp>

#include "checkpoint/commands.h"
#include "checkpoint/history.h"
#include "checkpoint/line_diff.h"
#include "checkpoint/setup.h"
#include "checkpoint/trees.h"
#include "commands/commands.h"
#include "tolvane_git/upkeep.h"

namespace checkpoint {

namespace {

// Async command bodies already run on a pool thread that may block, so the repository work runs
// here; an exception is answered as its text by the dispatcher.
template <class T>
tolvane::CommandResult answer(tolvane::Result<T> result) {
    if (!result) return tolvane::fail(std::move(result).error());
    return tolvane::CommandResult(nlohmann::ordered_json(json_of(*result)));
}

tolvane::CommandResult list_checkpoints_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    auto gitdir = ensured_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    tolvane_git::RepositoryBusy busy(*gitdir);
    return answer(list_checkpoints(*gitdir, path, fork_point_for(path)));
}

tolvane::CommandResult get_checkpoint_files_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    tolvane_git::RepositoryBusy busy(*gitdir);
    return answer(get_checkpoint_files(*gitdir, path, checkpoint_id, fork_point_for(path)));
}

tolvane::CommandResult get_file_diff_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    const auto file_path = inv.required<std::string>("filePath");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    tolvane_git::RepositoryBusy busy(*gitdir);
    return answer(get_file_diff(*gitdir, path, checkpoint_id, file_path));
}

tolvane::CommandResult count_changes_since_command(tolvane::Invocation& inv) {
    const auto path = inv.required<std::string>("path");
    const auto checkpoint_id = inv.required<std::string>("checkpointId");
    auto gitdir = project_gitdir(path);
    if (!gitdir) return tolvane::fail(gitdir.error());
    tolvane_git::RepositoryBusy busy(*gitdir);
    auto count = count_changes_since(*gitdir, path, checkpoint_id, fork_point_for(path));
    if (!count) return tolvane::fail(std::move(count).error());
    return tolvane::CommandResult(nlohmann::ordered_json(*count));
}

}  // namespace

void register_history_commands(tolvane::Commands& commands) {
    commands.add("list_checkpoints", list_checkpoints_command);
    commands.add("get_checkpoint_files", get_checkpoint_files_command);
    // Reference note: the checkpoint's file is compared with the same path in its first parent. A
    // path that neither of them has answers `[]`; a file the checkpoint renamed, asked by its new
    // path, shows every line added (the parent has no file there).
    commands.add("get_file_diff", get_file_diff_command);
    commands.add("count_changes_since", count_changes_since_command);
}

}  // namespace checkpoint
