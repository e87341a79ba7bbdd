// The pending-baseline check: the folder snapshot a session still waits for, tried again.
#include "sessions/integrity/baseline.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "checkpoint/folder_snapshot.h"
#include "checkpoint/snapshot.h"
#include "logging/logging.h"
#include "tolvane_git/locks.h"

namespace sessions::integrity::baseline {
namespace {

// Retries the folder snapshot of a session marked as pending and turns the outcome into one report
// entry. `snapshot_home` decides whether to try at all and holds the lock, while
// `take_folder_snapshot` does the work and folds returned errors and exceptions into one status,
// so a failed try still ends in an entry. The session itself is not touched here: success only
// sets a field of the report for the caller to act on.
constexpr std::string_view BASELINE_LOG_TARGET = "tolvane_desktop_lib::session_integrity::baseline";
constexpr std::string_view BASELINE_SNAPSHOT_MESSAGE = "Sync folder state";

// The snapshot onto `main`; an exception escaping it counts as its error.
tolvane::Status take_folder_snapshot(const CheckContext& context) {
    try {
        // A local flag that starts false and is const, so the snapshot cannot be cancelled halfway
        // through.
        const checkpoint::CancelFlag never{false};
        auto taken = checkpoint::snapshot_folder_to_main(
            std::filesystem::path(context.target.home), context.target.gitdir, checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
            checkpoint::SnapshotScope{}, std::string(BASELINE_SNAPSHOT_MESSAGE), never,
            [](std::uint64_t, std::optional<std::uint64_t>) {});
        if (!taken) return tolvane::fail(taken.error());
        return {};
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("the folder snapshot failed: ") + e.what());
    } catch (...) {
        return tolvane::fail("the folder snapshot failed");
    }
}

}  // namespace

void snapshot_home(CheckContext& context) {
    if (!context.baseline_pending) {
        context.report.record(BASELINE_PENDING, IntegrityOutcome::noop);
        return;
    }
    // Declared outside the block so that the result outlives the lock: the guard is released at
    // the closing brace, before anything is logged or recorded.
    tolvane::Status taken;
    {
        tolvane_git::PathLockGuard main_lock(tolvane_git::main_txn_lock(context.target.gitdir));
        taken = take_folder_snapshot(context);
    }
    if (taken) {
        // Set on this path only, since the caller drops the session's pending flag on the strength
        // of it.
        context.report.baseline_cleared = true;
        context.report.record(BASELINE_PENDING, IntegrityOutcome::healed,
                              "The workspace folder is readable again — this session can save.");
        return;
    }
    logging::warn(BASELINE_LOG_TARGET,
                  "baseline_pending session: Home still not snapshot-able: " + logging::outside_value(taken.error()));
    context.report.record(BASELINE_PENDING, IntegrityOutcome::surfaced,
                          "Tolvane still can't read your workspace folder, so this session can't save into it yet. "
                          "Nothing is lost — you'll be able to save once the folder is back.");
}

}  // namespace sessions::integrity::baseline
