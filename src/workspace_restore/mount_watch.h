// Waiting for late volumes: windows whose folder awaited its volume at restore are built anyway;
// this watches those folders for about half a minute and tells every window when one of them
// becomes a directory, so the window showing it can load its contents.
//
// Thread-safety: `settle_pending_mounts` may be called from any thread and returns at once; the
// watch runs on one blocking-pool thread, shares nothing and takes no lock. `watch_for_mounts`
// runs on its caller's thread and calls probe, sleep and notify there.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "workspace_restore/restore_plan.h"

namespace tolvane {
struct AppState;
}

namespace workspace_restore {

// The waits before the five probe passes: the passes run about 1, 3, 7, 15 and 30 s after the start.
inline constexpr std::array<std::chrono::seconds, 5> MOUNT_WAIT_SCHEDULE{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(15)};

using FolderProbe = std::function<FolderStates(const std::vector<std::string>& folders)>;
using Sleep = std::function<void(std::chrono::seconds delay)>;
using Notify = std::function<void(const std::string& folder)>;

// For each wait of MOUNT_WAIT_SCHEDULE: sleeps, probes a copy of `pending` once, removes every
// entry whose state is ready and calls `notify` for it (an entry listed twice is notified twice,
// in the same pass); stops as soon as nothing is pending. Awaiting-mount and missing both stay
// pending. Answers what is still pending, in order.
std::vector<std::string> watch_for_mounts(std::vector<std::string> pending, const FolderProbe& probe,
                                          const Sleep& sleep, const Notify& notify);

// One folder found: the info line "workspace folder appeared after launch: <folder>", then the
// event "workspace-folder-ready" with {"folder": <folder>} to every window (a failure to emit is
// ignored).
void announce_folder_ready(const std::string& folder);

// The watch task's body: `watch_for_mounts`, then, when entries remain, the warning "workspace
// folders never mounted: <list>" (`debug_list` form).
void watch_then_report(std::vector<std::string> pending, const FolderProbe& probe, const Sleep& sleep,
                       const Notify& notify);

// Starts one blocking task running `watch_then_report` over `pending` with `probe_all`, the
// thread's sleep and `announce_folder_ready`; nobody waits for it. An empty list starts nothing.
void settle_pending_mounts(tolvane::AppState& app, const std::vector<std::string>& pending);

}  // namespace workspace_restore
