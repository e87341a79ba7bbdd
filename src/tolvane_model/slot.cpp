// The local server slot: its pacing defaults, the exit handler's list of children, the status
// event and the stop.
#include "tolvane_model/slot.h"

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/managed.h"
#include "platform/calls.h"
#include "platform/loop.h"

namespace tolvane_model {

void LocalServerState::sleep(std::chrono::milliseconds pause) const {
    if (pacing_.sleep) {
        pacing_.sleep(pause);
    } else {
        std::this_thread::sleep_for(pause);
    }
}

std::chrono::steady_clock::time_point LocalServerState::now() const {
    return pacing_.now ? pacing_.now() : std::chrono::steady_clock::now();
}

void LocalServerState::track_child(const std::shared_ptr<process::Child>& child) {
    std::lock_guard<std::mutex> lock(children_mutex_);
    std::erase_if(children_, [](const std::weak_ptr<process::Child>& c) { return c.expired(); });
    children_.push_back(child);
}

int LocalServerState::kill_children_now() {
    std::vector<std::shared_ptr<process::Child>> alive;
    {
        std::lock_guard<std::mutex> lock(children_mutex_);
        for (const auto& weak : children_) {
            if (auto child = weak.lock()) alive.push_back(std::move(child));
        }
    }
    // Child::kill is safe beside a thread that waits on or questions the same child, and a no-op
    // once the child was reaped, so no pid can be hit twice.
    int signalled = 0;
    for (const auto& child : alive) {
        if (child->kill(SIGKILL)) ++signalled;
    }
    return signalled;
}

void LocalServerState::register_exit_handler_once() {
    if (exit_handler_registered_.exchange(true)) return;
    std::weak_ptr<LocalServerState> weak = weak_from_this();
    platform::on_exit([weak] {
        if (auto state = weak.lock()) state->kill_children_now();
    });
}

void emit_server_status(std::string_view status) {
    try {
        platform::emit("tolvane-server-status", nlohmann::json(std::string(status)));
    } catch (...) {
        // A window that cannot be told is no reason to fail the server's work.
    }
}

void stop_managed_server(LocalServerState& state) {
    std::optional<LocalServer> dropped;
    {
        auto slot = state.server.lock();
        if (!slot->has_value()) return;
        dropped = std::move(*slot);
        slot->reset();
        dropped.reset();
        emit_server_status("stopped");
    }
}

void stop_managed_server() {
    if (auto* state = tolvane::managed::try_get<LocalServerState>()) stop_managed_server(*state);
}

}  // namespace tolvane_model
