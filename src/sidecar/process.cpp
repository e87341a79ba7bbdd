// The sidecar process: the slot's operations and the paths of the node program and the script.
#include "sidecar/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>

#include "config/settings.h"
#include "lib/managed.h"
#include "lib/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "runtime/runtime_binaries.h"
#include "tasks/tasks.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* TARGET = "tolvane_desktop_lib::sidecar";

std::atomic<std::uint64_t> NEXT_GENERATION{0};
std::atomic<std::int64_t> WRITE_TIMEOUT_MS{30'000};

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct WriteFailure {
    std::string text;
    bool timed_out = false;
};

// Writes every byte of `bytes`, waiting on a full pipe; gives up when no byte went through for
// `timeout`. A pipe that drains, however slowly, keeps the write going.
std::optional<WriteFailure> write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    if (fd < 0) return WriteFailure{os_text(EBADF)};
    // Our end alone: the child's read end is a description of its own.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t done = 0;
    auto deadline = Clock::now() + timeout;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = Clock::now() + timeout;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailure{os_text(errno)};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return WriteFailure{"timed out", true};
        pollfd wait{fd, POLLOUT, 0};
        // POLLERR (the reader is gone) wakes the poll; the next write then reports EPIPE.
        if (::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000))) < 0 &&
            errno != EINTR)
            return WriteFailure{os_text(errno)};
    }
    return std::nullopt;
}

std::optional<std::string> read_bytes(const fs::path& path) { return tolvane::read_or_none(path); }

std::optional<fs::path> bare_script() {
    const fs::path script = config::resource_dir() / "sidecar.mjs";
    std::error_code ec;
    if (fs::is_regular_file(script, ec)) return script;
    return std::nullopt;
}

}  // namespace

std::uint64_t take_generation() { return NEXT_GENERATION.fetch_add(1); }

std::chrono::milliseconds write_timeout() { return std::chrono::milliseconds(WRITE_TIMEOUT_MS.load()); }
void set_write_timeout(std::chrono::milliseconds timeout) { WRITE_TIMEOUT_MS.store(timeout.count()); }

tolvane::Status start_into_slot(Sidecar& slot) {
    if (slot.handle) return {};
    auto spawned = spawn_sidecar();
    if (!spawned) return tolvane::fail(spawned.error());
    slot.current_generation = spawned->generation;
    slot.handle = std::move(spawned).value();
    return tell_preferences(slot);
}

tolvane::Status write_lines(Sidecar& slot, const std::vector<std::string>& lines) {
    if (!slot.handle) return tolvane::fail("The sidecar is not running");
    const int fd = slot.handle->child.stdin_fd();
    const auto timeout = write_timeout();
    for (const std::string& line : lines) {
        auto failure = write_all(fd, line, timeout);
        if (!failure) continue;
        // A sidecar that stopped reading would hold every sender behind it; ending it lets its
        // reader report the exit and the next send start afresh.
        if (failure->timed_out) (void)slot.handle->child.kill(SIGKILL);
        // Dropping the handle closes its stdin; the reaper collects the process when it ends.
        slot.handle.reset();
        return tolvane::fail("Failed to send to sidecar: " + failure->text);
    }
    return {};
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
