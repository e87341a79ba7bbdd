// AppState: the per-window asynchronous locks, made on first use.
#include "lib/app_state.h"

namespace tolvane {

std::shared_ptr<tasks::FairMutex> AppState::window_lock(const std::string& label) {
    return window_locks.with([&](auto& locks) {
        std::shared_ptr<tasks::FairMutex>& lock = locks[label];
        if (!lock) lock = std::make_shared<tasks::FairMutex>();
        return lock;
    });
}

}  // namespace tolvane
