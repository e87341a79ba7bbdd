// The local model server's slot: the record of the one `llama-server` child that serves the
// on-device model, the lock that guards it, the status event every window follows, and the one
// operation that stops the server.
//
// The slot's lock is the fair "asynchronous" lock (held on pool threads only). A start holds it
// through the process start and every health probe, so a stop, a status question or a second
// start that comes meanwhile waits for the start to end. The exit handler never takes it: it kills
// the held server and one still starting through `kill_children_now`, which takes only a short
// lock of its own, so an exit is never held up by a start waiting for its probes.
//
// Thread-safety: every member may be used from any thread; `server` only through its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.h"
#include "tasks/sync.h"

namespace tolvane_model {

// The running server. Dropping the record drops the last handle of the child, which kills it.
struct LocalServer {
    std::shared_ptr<process::Child> child;
    // "http://127.0.0.1:<port>/v1"; the port is kept nowhere else.
    std::string base_url;
    // When the server was started or last handed out.
    std::chrono::steady_clock::time_point last_used;
};

// Time, pauses and limits of the server's life; tests shorten them or step the clock by hand.
struct ServerPacing {
    int health_attempts = 120;
    std::chrono::milliseconds health_pause{500};
    // The whole of one health request; a server that accepts and never answers would otherwise
    // hold the slot's lock for good.
    std::chrono::milliseconds probe_timeout{2000};
    std::chrono::milliseconds reaper_period{60000};
    std::chrono::seconds idle_limit{900};
    // Default: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep{};
    // Default: std::chrono::steady_clock::now.
    std::function<std::chrono::steady_clock::time_point()> now{};
};

// A managed state, registered empty at start-up; always made with std::make_shared (the idle
// reaper keeps only a weak reference to it).
class LocalServerState : public std::enable_shared_from_this<LocalServerState> {
public:
    LocalServerState() = default;
    explicit LocalServerState(ServerPacing pacing) : pacing_(std::move(pacing)) {}
    LocalServerState(const LocalServerState&) = delete;
    LocalServerState& operator=(const LocalServerState&) = delete;

    // The one server slot.
    tasks::AsyncGuarded<std::optional<LocalServer>> server;
    // Swapped to true by the first start that succeeds; only that caller starts the idle reaper.
    std::atomic<bool> reaper_started{false};

    const ServerPacing& pacing() const { return pacing_; }
    void sleep(std::chrono::milliseconds pause) const;
    std::chrono::steady_clock::time_point now() const;

    // Children the exit handler kills: the held server and one still starting. Weak references,
    // so a record dropped meanwhile is not kept alive by this list.
    void track_child(const std::shared_ptr<process::Child>& child);
    // Sends SIGKILL to every tracked child still alive, without the slot's lock. Answers how many
    // were signalled. Called by the exit handler; safe while another thread holds the slot.
    int kill_children_now();
    // Registers the exit handler (platform::on_exit) once for this state.
    void register_exit_handler_once();

private:
    ServerPacing pacing_{};
    std::mutex children_mutex_;
    std::vector<std::weak_ptr<process::Child>> children_;
    std::atomic<bool> exit_handler_registered_{false};
};

// The payload of the event "tolvane-server-status" to every window: "loading", "ready" or
// "stopped" as a bare JSON string. A failure to emit is ignored.
void emit_server_status(std::string_view status);

// Stops the held server: drops the record (killing the process), empties the slot and emits
// "stopped". With an empty slot nothing is emitted. Waits for a start under way to end first.
void stop_managed_server(LocalServerState& state);
// The same on the registered state; does nothing when none is registered.
void stop_managed_server();

}  // namespace tolvane_model
