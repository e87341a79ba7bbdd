// verify_session_integrity: the whole run on a session of the calling window.
#include "sessions/integrity/commands.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/window_state.h"
#include "persistence/persistence.h"
#include "private_folders/private_folders.h"
#include "session_lookup/session_lookup.h"
#include "sessions/integrity/run.h"
#include "workspaces/workspaces.h"

namespace sessions::integrity {
namespace {

// What the run needs of the session, copied out of the window map.
struct SessionCopy {
    // `copy_session` leaves `gitdir` unfilled; the command handler sets it from `home` before the
    // run starts.
    SessionTarget target;
    std::optional<std::string> fork_point;
    bool baseline_pending = false;
};

tolvane::Result<SessionCopy> copy_session(tolvane::AppState& app, const std::string& window,
                                          const std::string& session_id) {
    auto found = session_lookup::find_window_session(app, window, session_id);
    if (!found) return tolvane::fail(std::move(found).error());
    SessionCopy copy;
    // The folder is moved out of the lookup's result, which is fine because the lines below read
    // only its `session`.
    copy.target.home = std::move(found->folder);
    copy.target.branch = found->session.branch;
    copy.target.worktree = found->session.worktree_path;
    copy.target.name = found->session.name;
    copy.fork_point = found->session.fork_point;
    copy.baseline_pending = found->session.baseline_pending;
    return copy;
}

// Step 6: the re-anchored fork point and the cleared flag go back into the session, found again.
void write_back(tolvane::AppState& app, const std::string& window, const std::string& session_id,
                const SessionIntegrityReport& report) {
    {
        // `session` points into the window map, so it is used only inside this block, while the
        // lock is held. It is null when the window or the session went away during the run, and
        // then nothing is changed.
        auto windows = app.windows.lock();
        const auto found = windows->find(window);
        tolvane::Session* session = found == windows->end() ? nullptr : found->second.session(session_id);
        if (session) {
            // Each field is written only if the report carries it: a run that cleared just the
            // baseline leaves the session's current fork point alone, rather than putting back the
            // one copied before the run.
            if (report.fork_point) session->fork_point = report.fork_point;
            if (report.baseline_cleared) session->baseline_pending = false;
        }
    }
    persistence::save_windows();
}

// Works in three stages: copy the session, run the checks on the copy, then write repairs back by
// id. Only a failed lookup or a failed `gitdir` returns an error here; what the checks find,
// blocking entries included, comes back as a normal answer in the JSON.
tolvane::CommandResult verify_session_integrity_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    auto& app = inv.state<tolvane::AppState>();
    auto copy = copy_session(app, inv.window(), session_id);
    if (!copy) return tolvane::fail(std::move(copy).error());
    auto gitdir = private_folders::gitdir(copy->target.home);
    if (!gitdir) return tolvane::fail(std::move(gitdir).error());
    copy->target.gitdir = std::move(*gitdir);
    const SessionIntegrityReport report =
        verify_session_integrity(copy->target, copy->fork_point, copy->baseline_pending, false);
    // When neither field is set there is nothing to store, so the window list is not saved either.
    if (report.fork_point || report.baseline_cleared) write_back(app, inv.window(), session_id, report);
    return to_json(report);
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("verify_session_integrity", verify_session_integrity_command);
}

}  // namespace sessions::integrity
