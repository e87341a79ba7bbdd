// AppState: what the core knows about its open windows, and a few process-wide facts that several
// components share. Constructed empty and registered first among the managed states.
//
// Each field has its own lock; no operation holds two of them at once, nor one of them together
// with the sidecar slot's (sidecar/sidecar.h). The blocking locks are held only for a map or set
// operation; the asynchronous ones (`repo_init_lock`, the per-window locks) are fair mutexes held
// on pool threads only. The transcript state is never
// locked while `windows` is held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ground/result.h"
#include "lib/window_state.h"
#include "tasks/sync.h"

namespace tolvane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
    // Window label to its record; while it holds an entry, an exit request without a code is refused.
    tasks::Guarded<std::map<std::string, WindowState>> windows;
    // Serialises the first set-up of a private repository.
    tasks::FairMutex repo_init_lock;
    // Folder path to the cancel flag of a running checkpoint initialisation / session creation.
    tasks::Guarded<std::map<std::string, CancelFlag>> checkpoint_init_cancels;
    tasks::Guarded<std::map<std::string, CancelFlag>> session_create_cancels;
    // Folders whose checkpointing the user switched off for this run.
    tasks::Guarded<std::set<std::string>> checkpoints_skipped;
    // Window label to its asynchronous lock, made on first use, removed when the window goes.
    tasks::Guarded<std::map<std::string, std::shared_ptr<tasks::FairMutex>>> window_locks;
    // Ids of sessions that a window gave up when its folder changed.
    tasks::Guarded<std::set<std::string>> retired_sessions;

    // The window's lock, made when there is none yet.
    std::shared_ptr<tasks::FairMutex> window_lock(const std::string& label);
};

// The workspace folder bound to the window `label`, as text: "Window state not found" when no
// window has that label, "No workspace folder open" when the window shows none. Holds the window
// map's lock only for the lookup.
Result<std::string> window_home_folder(AppState& state, const std::string& label);

}  // namespace tolvane
