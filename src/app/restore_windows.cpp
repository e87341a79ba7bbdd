// Window restore at start-up and after an account switch: the saved window list turned back into
// open workspace windows, always leaving at least one window attempted.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot_trace/boot_trace.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "persistence/load.h"
#include "workspace_list/workspace_list.h"
#include "workspace_restore/mount_watch.h"
#include "workspace_restore/restore_plan.h"
#include "workspace_windows/workspace_windows.h"

namespace tolvane {
namespace {

constexpr std::string_view RESTORE_WINDOWS_TARGET = "tolvane_desktop_lib::windows";

// Builds the plan's windows in restore order ("main" first, then by label; the first relabelled
// "main", one labelled "settings" or "whats-new" relabelled "window-<uuid>"), one log line per
// attempt. A failure is neither retried nor stops the loop; its text is dropped (the line says
// built=no). Answers how many were built.
std::uint64_t restore_windows_build(AppState& app, std::vector<project_records::PersistedWindow> windows,
                                    const std::map<std::string, workspace_restore::FolderState>& states) {
    std::uint64_t built = 0;
    for (project_records::PersistedWindow& window : persistence::plan_window_restore(std::move(windows))) {
        // The auxiliary windows' labels never name a workspace window: such a window would stay in
        // the window map after it closes (and be saved again), and would stand in for the real one.
        if (window.label == "settings" || window.label == "whats-new") window.label = new_window_label();
        const bool ok = create_app_window(app, window).ok();
        if (ok) ++built;
        workspace_restore::log_built(window, states, ok);
    }
    return built;
}

// The recent workspaces, most recent first, as saved windows labelled "main": the fall-back when
// no saved window comes back.
std::vector<project_records::PersistedWindow> restore_windows_recent_candidates(AppState& app) {
    return persistence::recent_workspace_windows(app, workspace_list::load_recent());
}

boot_trace::LaunchPath restore_windows_launch_path(std::uint64_t saved, std::uint64_t planned, std::uint64_t built) {
    if (built > 0) return boot_trace::Restored{built, planned};
    if (saved > 0) return boot_trace::Quickstart{saved, planned};
    return boot_trace::NothingPersisted{};
}

void restore_windows_run() {
    AppState& app = managed::get<AppState>();
    // 1. The current account's saved windows.
    std::vector<project_records::PersistedWindow> saved = persistence::load_windows(app);
    const std::uint64_t saved_count = saved.size();
    // 2-4. Probe their folders, log the plan, complete it.
    workspace_restore::RestorePlan plan = workspace_restore::plan_restore_probed(std::move(saved));
    workspace_restore::log_summary(plan);
    plan = workspace_restore::with_last_workspace(
        std::move(plan), [&app] { return restore_windows_recent_candidates(app); },
        workspace_restore::plan_restore_probed);
    // 5. Folder states for the per-window lines.
    const auto states = workspace_restore::probed_states(plan);
    // 6. One warning naming the folders left out because they are gone.
    if (!plan.dropped.empty())
        logging::warn(RESTORE_WINDOWS_TARGET,
                      "workspace folders missing at launch: " + workspace_restore::debug_list(plan.dropped));
    // 7. The mount watcher starts before any window is built.
    workspace_restore::settle_pending_mounts(app, plan.awaiting_mount);
    // 8. Build; with nothing built, one empty window.
    const std::uint64_t planned = plan.windows.size();
    const std::uint64_t built = planned > 0 ? restore_windows_build(app, std::move(plan.windows), states) : 0;
    if (built == 0) open_empty_window(app);
    // 9. The workspace list's clean-up, not waited for.
    workspace_list::clean_up_in_background();
    // 10. The launch path.
    boot_trace::log_launch_path(restore_windows_launch_path(saved_count, planned, built));
}

}  // namespace

Hook<void()> restore_windows{[] { restore_windows_run(); }};

}  // namespace tolvane
