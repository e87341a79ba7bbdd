// The sidecar process: the slot's operations and the paths of the node program and the script.
#include "sidecar/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "config/settings.h"
#include "ground/utf8.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "runtime/runtime_binaries.h"
#include "tasks/tasks.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
constexpr const char* TARGET = "tolvane_desktop_lib::sidecar";

std::atomic<std::uint64_t> NEXT_GENERATION{0};
// Negative until read: the configured limit, or what a test set.
std::atomic<std::int64_t> WRITE_TIMEOUT_MS{-1};
// How long `end_left_running` waits for a sidecar it killed to be gone.
constexpr std::chrono::seconds KILLED_WAIT{2};

// The sidecar processes this process started and has not seen end, by their exit watches, and the
// generations the app ended for not reading. Process-wide, as the processes are: the managed state
// may be forgotten before the last of them ends.
struct Started {
    std::uint64_t generation = 0;
    pid_t pid = -1;
    int watch = -1;  // the exit watch, owned
};
struct StartedSidecars {
    std::mutex mutex;
    std::vector<Started> noted;
    std::set<std::uint64_t> ended_for_not_reading;
};
StartedSidecars& started_sidecars() {
    static StartedSidecars* sidecars = new StartedSidecars;  // lives with the process
    return *sidecars;
}

// Whether the watched process has ended, waiting for it at most `within`.
bool ended_within(int watch, std::chrono::milliseconds within) {
    pollfd p{watch, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(within.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Rounded up, so a wait never ends just before the deadline.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

std::optional<std::string> read_bytes(const fs::path& path) { return tolvane::read_or_none(path); }

// The handle's writer, made at its first write: it takes the stdin pipe over, so that only the
// writer closes it (once what was queued is through).
StdinWriter& writer_of(SidecarHandle& handle) {
    if (!handle.writer) {
        // Taken, not copied: a copy needs a descriptor of its own, which a process at its limit
        // does not get, and the sidecar would lose its input for nothing.
        const int fd = handle.child.take_stdin();
        // The next holder of the slot would take the failed handle out; this does it at once, so a
        // sidecar that stopped reading is ended at its write time-out, not at the next send.
        handle.writer = WriterHold(std::make_shared<StdinWriter>(fd, [] {
            const auto state = tolvane::managed::try_hold<SidecarState>();
            if (!state) return;
            tasks::spawn(
                [state] {
                    auto slot = state->slot.lock();
                    drop_if_failed(*slot);
                },
                "sidecar failed write");
        }));
    }
    return *handle.writer.get();
}

std::optional<fs::path> bare_script() {
    const fs::path script = config::resource_dir() / "sidecar.mjs";
    std::error_code ec;
    if (fs::is_regular_file(script, ec)) return script;
    return std::nullopt;
}

}  // namespace

std::uint64_t take_generation() { return NEXT_GENERATION.fetch_add(1); }

std::chrono::milliseconds write_timeout() {
    std::int64_t ms = WRITE_TIMEOUT_MS.load();
    if (ms < 0) {
        std::int64_t unread = -1;
        ms = config::sidecar_write_limit().count();
        // A limit a test set meanwhile stays.
        if (!WRITE_TIMEOUT_MS.compare_exchange_strong(unread, ms)) ms = unread;
    }
    return std::chrono::milliseconds(ms);
}
void set_write_timeout(std::chrono::milliseconds timeout) { WRITE_TIMEOUT_MS.store(timeout.count()); }

tolvane::Status start_into_slot(Sidecar& slot) {
    if (slot.handle) return {};
    auto spawned = spawn_sidecar();
    if (!spawned) return tolvane::fail(spawned.error());
    slot.current_generation = spawned->generation;
    slot.handle = std::move(spawned).value();
    return tell_preferences(slot);
}

void drop_if_failed(Sidecar& slot) {
    if (!slot.handle || !slot.handle->writer || !slot.handle->writer.get()->failed()) return;
    // A sidecar that stopped reading would hold every sender behind it; ending it lets its reader
    // report the exit and the next send start afresh. Noted first: what was handed to it and never
    // began is failed as the writes behind it were (turn_hooks), from its end on.
    if (slot.handle->writer.get()->timed_out()) {
        {
            StartedSidecars& sidecars = started_sidecars();
            std::lock_guard<std::mutex> l(sidecars.mutex);
            sidecars.ended_for_not_reading.insert(slot.handle->generation);
        }
        (void)slot.handle->child.kill(SIGKILL);
    }
    // Dropping the handle finishes its writer; the reaper collects the process when it ends.
    slot.handle.reset();
}

void queue_lines(Sidecar& slot, std::vector<std::string> lines, Written done,
                 std::function<tolvane::Status()> proceed) {
    drop_if_failed(slot);
    if (!slot.handle) {
        if (done) done(tolvane::fail("The sidecar is not running"));
        return;
    }
    writer_of(*slot.handle).enqueue(std::move(lines), std::move(proceed), std::move(done));
}

tolvane::Status write_lines(Sidecar& slot, const std::vector<std::string>& lines) {
    drop_if_failed(slot);
    if (!slot.handle) return tolvane::fail("The sidecar is not running");
    writer_of(*slot.handle).enqueue(lines, {}, {});
    return {};
}

WrittenWait::WrittenWait()
    : promise_(std::make_shared<std::promise<tolvane::Status>>()), future_(promise_->get_future()) {}

Written WrittenWait::answer() const {
    return [promise = promise_](const tolvane::Status& status) { promise->set_value(status); };
}

tolvane::Status WrittenWait::wait(tasks::AsyncGuarded<Sidecar>& slot) {
    tolvane::Status status;
    try {
        status = future_.get();
    } catch (const std::future_error&) {
        // The writer could not run any more: the pool closed for the quit.
        return tolvane::fail("Failed to send to sidecar: Tolvane is quitting");
    }
    if (!status) {
        auto held = slot.lock();
        drop_if_failed(*held);
    }
    return status;
}

void stop() {
    // Held: the end of `run` may forget the state while this waits for the slot's lock.
    const auto state = tolvane::managed::try_hold<SidecarState>();
    if (!state) return;
    std::optional<SidecarHandle> taken;
    {
        auto slot = state->slot.lock();
        if (!slot->handle) return;
        taken = std::move(slot->handle);
        slot->handle.reset();
        slot->stop_requested = taken->generation;
    }
    // The lock is released: a send arriving now starts a new sidecar with a new generation.
    if (auto killed = taken->child.kill(SIGKILL); !killed) {
        logging::warn(TARGET, "sidecar: the stop did not end the process: " + killed.error());
    } else if (auto waited = taken->child.wait(); !waited) {
        logging::warn(TARGET, "sidecar: the stop did not end the process: " + waited.error());
    }
}

void end_for_quit() {
    const auto state = tolvane::managed::try_hold<SidecarState>();
    if (!state) return;
    state->quitting = true;
    // Not killed: a sidecar ends itself when its input closes, after the lines in its pipe.
    tasks::spawn(
        [state] {
            std::optional<SidecarHandle> taken;
            auto slot = state->slot.lock();
            if (!slot->handle) return;
            slot->stop_requested = slot->handle->generation;
            taken = std::move(slot->handle);
            slot->handle.reset();
        },
        "sidecar quit");
}

void note_started(std::uint64_t generation, const process::Child& child) {
    auto watch = child.exit_watch();
    if (!watch) {
        logging::warn(TARGET, "sidecar: it cannot be ended at the quit should it outlive it: " + watch.error());
        return;
    }
    // Held: the end of the run may forget the state meanwhile.
    const auto state = tolvane::managed::try_hold<SidecarState>();
    StartedSidecars& sidecars = started_sidecars();
    std::lock_guard<std::mutex> l(sidecars.mutex);
    if (!state || state->quit_ended) {
        // A start that was under way when the quit's end came (no start begins after the quit), or
        // one that outlived its run's state.
        auto signalled = process::signal_unreaped_group(child.pid(), *watch, SIGKILL);
        logging::warn(TARGET, "sidecar: started after the quit's end; ended at once" +
                                  (signalled ? std::string() : ": " + signalled.error()));
        ::close(*watch);
        return;
    }
    // Those that ended are let go here, so the list holds the few that may still run.
    std::erase_if(sidecars.noted, [](const Started& noted) {
        if (!ended_within(noted.watch, std::chrono::milliseconds(0))) return false;
        ::close(noted.watch);
        return true;
    });
    sidecars.noted.push_back({generation, child.pid(), *watch});
}

std::vector<std::uint64_t> end_left_running(std::chrono::steady_clock::time_point deadline) {
    const auto state = tolvane::managed::try_hold<SidecarState>();
    std::vector<Started> noted;
    {
        StartedSidecars& sidecars = started_sidecars();
        std::lock_guard<std::mutex> l(sidecars.mutex);
        noted.swap(sidecars.noted);
        // Under the list's lock: a start noted from now on sees it.
        if (state) state->quit_ended = true;
    }
    std::vector<std::uint64_t> ended;
    for (const Started& sidecar : noted) {
        const bool by_itself = ended_within(sidecar.watch, until(deadline));
        // What it started goes too, the group still being its own; once its leader is reaped the
        // group can no longer be told apart and is left.
        auto signalled = process::signal_unreaped_group(sidecar.pid, sidecar.watch, SIGKILL);
        if (!signalled) {
            logging::warn(TARGET, "sidecar: the quit could not end the process " + std::to_string(sidecar.pid) + ": " +
                                      signalled.error());
        } else if (!by_itself) {
            ended.push_back(sidecar.generation);
            const bool gone = ended_within(sidecar.watch, KILLED_WAIT);
            logging::warn(TARGET, "sidecar: the process " + std::to_string(sidecar.pid) + " (generation " +
                                      std::to_string(sidecar.generation) +
                                      ") was still running when the quit's grace ended; ended with its process group" +
                                      (gone ? "" : ", and is not gone yet"));
        }
        ::close(sidecar.watch);
    }
    return ended;
}

bool ended_for_not_reading(std::uint64_t generation) {
    StartedSidecars& sidecars = started_sidecars();
    std::lock_guard<std::mutex> l(sidecars.mutex);
    return sidecars.ended_for_not_reading.contains(generation);
}

tolvane::Status stage_script(const fs::path& source, const fs::path& target) {
    auto bytes = read_bytes(source);
    if (!bytes) return tolvane::fail("cannot read " + utf8::lossy(source.string()));
    if (auto current = read_bytes(target); current && *current == *bytes) return {};
    return tolvane::write_atomic(target, *bytes);
}

tolvane::Result<fs::path> resolve_sidecar_path() {
    const std::optional<fs::path> bare = bare_script();
    auto runtime_dir = runtime::ensure_sidecar_runtime();
    if (!runtime_dir) {
        logging::warn(TARGET, "sidecar runtime unpack failed, falling back to bare resource: " + runtime_dir.error());
        if (!bare) return tolvane::fail("Could not find sidecar.mjs");
        return *bare;
    }
    if (!bare) return tolvane::fail("Could not find sidecar.mjs resource");
    fs::path target = *runtime_dir / "sidecar.mjs";
    if (auto staged = stage_script(*bare, target); !staged) return tolvane::fail("stage sidecar.mjs: " + staged.error());
    return target;
}

fs::path node_program() {
    if (auto published = runtime::bundled_binary_or_log("node")) return fs::path(*published);
    return fs::path("node");
}

tolvane::Result<NodeAndSidecar> find_node_and_sidecar() {
    auto script = resolve_sidecar_path();
    if (!script) return tolvane::fail(script.error());
    return NodeAndSidecar{node_program(), std::move(script).value()};
}

}  // namespace sidecar
