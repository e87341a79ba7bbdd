// The pull commands of sessions: pull_main_into_session and apply_conflict_resolution.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "session_lookup/session_lookup.h"
#include "sessions/integrity/report.h"
#include "sessions/pull.h"
#include "sessions/register.h"
#include "sessions/resolution.h"

namespace sessions::detail {
namespace {

// Command bodies run on a pool thread that may block (the dispatcher spawns every asynchronous
// command as a task), so the Pull and the resolution run here.
tolvane::CommandResult pull_main_into_session_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const auto reviewed_target = inv.optional<std::string>("reviewedTarget");
    auto found = session_lookup::preview_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    const sessions::integrity::SessionTarget target{found->gitdir, found->folder, found->session.branch,
                                                  found->session.worktree_path, found->session.name};
    auto outcome = apply_pull(target, reviewed_target);
    if (!outcome) return tolvane::fail(std::move(outcome).error());
    return pull_result_json(*outcome);
}

tolvane::CommandResult apply_conflict_resolution_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const auto target = inv.optional<std::string>("target");
    const auto resolutions =
        inv.required_as<std::vector<ConflictResolution>>("resolutions", decode_conflict_resolutions);
    auto applied = apply_conflict_resolution(inv.state<tolvane::AppState>(), inv.window(), session_id, target,
                                             resolutions);
    if (!applied) return tolvane::fail(std::move(applied).error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_pull_commands(tolvane::Commands& commands) {
    // Reference note: Pull brings in the folder as of its last snapshot (`snapshot_folder_to_main`,
    // which the UI takes when it starts watching a folder, on focus and on a timer), not as it is on
    // disk this moment. `home_moved` is true only when `reviewedTarget` (the `target` a merge
    // preview answered) is given and the folder's snapshot on `main` has moved past it; then nothing
    // is merged. A Pull that found nothing new answers the same as one that merged: take
    // `snapshot_folder_to_main` first.
    commands.add("pull_main_into_session", pull_main_into_session_command);
    // Reference note: a resolution naming a file that is not in conflict is ignored: the log gets
    // the warning "Resolution payload had entries that matched no conflict: " with its path, and
    // the answer is still `null`.
    commands.add("apply_conflict_resolution", apply_conflict_resolution_command);
}

}  // namespace sessions::detail
