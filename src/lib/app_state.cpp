// AppState: the per-window asynchronous locks, made on first use, and the window lookups other
// components share.
#include "lib/app_state.h"

#include "ground/utf8.h"

namespace tolvane {

std::shared_ptr<tasks::FairMutex> AppState::window_lock(const std::string& label) {
    return window_locks.with([&](auto& locks) {
        std::shared_ptr<tasks::FairMutex>& lock = locks[label];
        if (!lock) lock = std::make_shared<tasks::FairMutex>();
        return lock;
    });
}

Result<std::string> window_home_folder(AppState& state, const std::string& label) {
    return state.windows.with([&](auto& windows) -> Result<std::string> {
        auto window = windows.find(label);
        if (window == windows.end()) return fail("Window state not found");
        if (!window->second.workspace_folder) return fail("No workspace folder open");
        return utf8::lossy(window->second.workspace_folder->native());
    });
}

}  // namespace tolvane
