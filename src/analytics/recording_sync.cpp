/*
 * Decides whether the UI may record and tells the windows when that answer changes. The decision
 * is a pure function of its inputs; `deliver` compares its result with the last target and emits
 * the difference. Background tasks wait for a given moment, ask for a fresh evaluation, and go on
 * while a failed emit is due for repetition. Delivery state and the tasks' waiting use separate
 * locks, which are not nested here.
 */
#include "analytics/recording_sync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "platform/calls.h"
#include "tasks/tasks.h"

namespace analytics {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view RECORDING_SYNC_TARGET = "tolvane_desktop_lib::analytics";
constexpr std::string_view DEV_VERSION_TEXT = "0.0.0-dev";

// `last` is recorded even when its emit failed; `retry` is what then makes an equal target go out
// again.
struct Delivery {
    std::optional<RecordingTarget> last;
    bool retry = false;
};

struct SyncGlobals {
    std::mutex delivery_lock;  // guards `delivery`; only ever taken inside the analytics lock
    Delivery delivery;
    // Repeats `delivery.retry` for readers that take no lock.
    std::atomic<bool> retry{false};
    // Stands for the application handle: set by the first start.
    std::atomic<bool> emits_enabled{false};

    // Wakes the waiting re-checks when the tests start over.
    std::mutex waits;
    std::condition_variable woken;
    // Each task remembers the value it started with and ends as soon as it differs.
    std::uint64_t generation = 0;
};

// Never destroyed: a re-check task may still run while the process exits.
SyncGlobals& sync_globals() {
    static SyncGlobals* g = new SyncGlobals;
    return *g;
}

bool started_over(std::uint64_t generation) {
    auto& g = sync_globals();
    std::lock_guard lock(g.waits);
    return g.generation != generation;
}

// Sleeps `span` unless the tests start over meanwhile; false then.
bool sleep_for(std::chrono::milliseconds span, std::uint64_t generation) {
    auto& g = sync_globals();
    std::unique_lock lock(g.waits);
    // `wait_for` returns the predicate's value, so a spurious wake-up does not cut the sleep
    // short.
    return !g.woken.wait_for(lock, span, [&] { return g.generation != generation; });
}

}  // namespace

// The real hook always reports success, so retries arise only when a replacement fails.
tolvane::Hook<tolvane::Status(const nlohmann::json& payload)> recording_sync::emit_event(
    [](const nlohmann::json& payload) -> tolvane::Status {
        platform::emit(recording_sync::EVENT, payload);
        return {};
    });

nlohmann::json recording_target_json(const std::optional<RecordingTarget>& target) {
    if (!target) return nullptr;
    return {{"distinct_id", target->distinct_id}, {"session_id", target->session_id}};
}

std::optional<RecordingTarget> recording::recording_state(const Inputs& inputs) {
    if (!inputs.ready || !inputs.identified_id || !inputs.gate.open) return std::nullopt;
    // The end is exclusive: at exactly `first_sign_in_at` plus the lifetime the target is already
    // none.
    if (inputs.now >= inputs.gate.first_sign_in_at + REPLAY_GATE_LIFETIME) return std::nullopt;
    if (inputs.version == DEV_VERSION_TEXT) return std::nullopt;
    return RecordingTarget{*inputs.identified_id, inputs.session_id};
}

void recording_sync::enable_emits() { sync_globals().emits_enabled = true; }

void recording_sync::sync() { sync_recording_state(); }

void recording_sync::sync_at(Clock::time_point moment) {
    std::uint64_t generation = 0;
    {
        auto& g = sync_globals();
        std::lock_guard lock(g.waits);
        // Read before the task is spawned, not inside it, so a reset that comes before the task
        // first runs still ends it.
        generation = g.generation;
    }
    tasks::spawn_resident(
        [moment, generation] {
            // Sleeps in bounded steps, so a wall clock that was changed is noticed within an hour.
            for (;;) {
                if (started_over(generation)) return;
                const auto left = moment - analytics_now();
                if (left < Clock::duration::zero()) break;
                // With two and a half hours left the task sleeps one hour, one hour and then 30
                // minutes, reading the clock before each.
                const auto step = std::min<Clock::duration>(left, RECHECK_SLEEP_LIMIT);
                // Rounded up, because a remainder of 0.4 ms would otherwise become a sleep of zero
                // and the loop would spin.
                if (!sleep_for(std::chrono::ceil<std::chrono::milliseconds>(step), generation)) return;
            }
            sync();
            while (retry_pending()) {
                if (!sleep_for(RETRY_INTERVAL, generation)) return;
                sync();
            }
        },
        "replay gate re-check");
}

// The emit runs while the delivery lock is held, which keeps events in the order of their targets.
// A replacement for `emit_event` must therefore not call `last_delivered` or `deliver`, which
// would block on the same lock.
void recording_sync::deliver(const std::optional<RecordingTarget>& target) {
    auto& g = sync_globals();
    // Nothing is recorded before emits are enabled, so a target computed earlier still counts as
    // new afterwards.
    if (!g.emits_enabled) return;
    std::lock_guard lock(g.delivery_lock);
    // At first `last` is none, so an initial target of none is not emitted; the windows hear
    // nothing until there is one to record.
    if (!g.delivery.retry && g.delivery.last == target) {
        g.retry = false;
        return;
    }
    g.delivery.last = target;
    const auto emitted = emit_event(recording_target_json(target));
    g.delivery.retry = !emitted;
    g.retry = !emitted;
    if (!emitted)
        logging::warn(RECORDING_SYNC_TARGET,
                      "[analytics] recording state emit failed, will retry: " + emitted.error());
    logging::info(RECORDING_SYNC_TARGET,
                  std::string("[analytics] session recording ") + (target ? "on" : "off"));
}

bool recording_sync::retry_pending() { return sync_globals().retry; }

std::optional<RecordingTarget> recording_sync::last_delivered() {
    auto& g = sync_globals();
    std::lock_guard lock(g.delivery_lock);
    // Returns a copy made under the lock, so callers need no lock of their own.
    return g.delivery.last;
}

void recording_sync::reset_for_tests() {
    auto& g = sync_globals();
    {
        std::lock_guard lock(g.delivery_lock);
        g.delivery = Delivery{};
        g.retry = false;
        g.emits_enabled = false;
    }
    {
        std::lock_guard lock(g.waits);
        // Changed under `waits`, the lock the sleepers test it with, so none can miss the wake-up
        // between its test and its wait. The `emit_event` hook is left as the tests set it.
        g.generation += 1;
    }
    g.woken.notify_all();
}

}  // namespace analytics
