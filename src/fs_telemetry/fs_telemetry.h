// File-system error telemetry and transient retries: turns failures of workspace operations
// (folder snapshots, Save writes, checkpoint pre-loads) into coarse analytics events that can be
// counted without revealing the user's files (an operation word, an error class, the folder's
// cloud-kind label, whether it is the user's folder or a session worktree, an outcome word; never
// the path or the error text), and retries blocking operations whose failures are often passing.
//
// Thread-safety: every function may be called from any thread. The set of failure signatures
// already reported is process-wide behind one lock, held only to insert; events are submitted
// after it is released. `retry_transient` takes no lock and blocks its caller while it sleeps, so
// it belongs on blocking tasks, never on the main thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "ground/result.h"

namespace fs_telemetry {

// The class of an error text: "unreadable" (libgit2 could not read a file it hashes or streams),
// "EPERM", "EDEADLK", "EACCES", "ENOENT", "EIO" (also "Device not configured" and Linux's ENXIO
// text "No such device or address"), or "other". Found by the system's error description anywhere
// in the text, so callers' error texts must carry the strerror text. Pure; never fails.
std::string_view classify_errno(std::string_view error);

// The standard transient test: the error's class is "EPERM", "EDEADLK" or "EIO", failures that
// cloud-sync clients and busy volumes give for a moment.
bool is_transient(std::string_view error);

// Sends "workspace_fs_error" for a failed operation on `path`, unless a failure with the same
// operation, class, cloud-kind label, home flag and outcome was already reported in this run.
void report_workspace_fs_outcome(std::string_view operation, const std::filesystem::path& path,
                                 std::string_view error, std::string_view outcome);

// Sends "workspace_fs_recovered" for an operation that succeeded at attempt `attempts` after the
// failure `previous_error`; every call sends.
void report_workspace_fs_recovered(std::string_view operation, const std::filesystem::path& path,
                                   std::uint32_t attempts, std::string_view previous_error);

// Sends "snapshot_prewarm": how many cloud placeholder files a checkpoint's pre-load of `folder`
// fetched, in how many milliseconds, with how many loader threads; every call sends.
void report_snapshot_prewarm(const std::filesystem::path& folder, std::uint64_t file_count,
                             std::uint64_t duration_ms, std::uint64_t threads);

// What `retry_transient` ends with: the last attempt's result, how many attempts ran, and the error
// of the attempt before the last one (none when only one ran).
template <class R>
struct RetryOutcome {
    R result;
    std::uint32_t attempts;
    std::optional<std::string> previous_error;
};

using TransientTest = std::function<bool(std::string_view error)>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The pause after failed attempt `attempt` (from 1): 250 ms doubled per attempt, at most 2000 ms.
std::chrono::milliseconds backoff_after(std::uint32_t attempt);

// Runs `operation` (a blocking call answering a tolvane::Result with a text error) up to
// `max_attempts` times (0 counts as 1), sleeping `backoff_after(n)` after failed attempt n, while
// `transient` calls the error passing. `transient` is asked only when another attempt remains.
// Sends nothing itself: the caller reports the outcome. `sleep` is the calling thread's sleep
// unless a test gives its own.
template <class Operation, class R = std::invoke_result_t<Operation&>>
RetryOutcome<R> retry_transient(
    std::uint32_t max_attempts, Operation operation, const TransientTest& transient,
    const Sleep& sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
    const std::uint32_t limit = std::max<std::uint32_t>(max_attempts, 1);
    std::optional<std::string> previous_error;
    for (std::uint32_t attempt = 1;; ++attempt) {
        R result = operation();
        if (result.ok() || attempt == limit || !transient(result.error()))
            return RetryOutcome<R>{std::move(result), attempt, std::move(previous_error)};
        previous_error = result.error();
        sleep(backoff_after(attempt));
    }
}

}  // namespace fs_telemetry
