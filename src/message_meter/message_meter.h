// Usage reporting: every message the user sends to an outside model provider is queued as one
// entry in the current account's `outbox.json`, and a background reporter posts the queued
// entries to the maker's API (`/usage/messages`) in batches, removing them once the service took
// them or refused them for good.
//
// Thread-safety: every function may be called from any thread. Every read-modify-write of an
// outbox file holds OUTBOX_LOCK, which is never held across a request and under which no other
// lock is taken. The reporter is one task; only it sends reports, so batches never overlap.
// The hooks may be set from any thread (tests set the clock and the sleeper before running).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "tolvane_backend/tolvane_backend.h"

namespace message_meter {

// One queued message. `turn_id` identifies it: removal after a report goes by it.
struct MessageEntry {
    std::string turn_id;
    std::string provider;
    std::string occurred_at;  // RFC 3339 UTC with three fraction digits and "Z"
    std::string organization_id;
    tolvane_backend::TolvaneBackend backend = tolvane_backend::TolvaneBackend::production;
};

// The content of `outbox.json`: entries oldest first.
struct Outbox {
    std::uint32_t version = 0;
    std::vector<MessageEntry> entries;
};

// The format version this build writes.
inline constexpr std::uint32_t OUTBOX_VERSION = 1;
// Entries older than this are dropped when a batch is taken: the service no longer counts them.
inline constexpr std::chrono::seconds REPORTING_WINDOW{3'024'000};  // 35 days
inline constexpr std::size_t BATCH_SIZE = 100;

// Guards every read-modify-write of an outbox file. Held only around file work.
extern std::mutex OUTBOX_LOCK;

// The reporter's wake-up. A wake given while nobody waits stays pending, so the next wait ends
// at once; several wakes before a wait count as one.
class WakeSignal {
public:
    void wake();
    // Waits for a wake (taking it) or until `limit` passes; true when woken.
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
};
extern WakeSignal& FLUSH_WAKE;

// ---- the outbox ----

// The time the meter stamps entries with and prunes against. Default: the system clock.
extern tolvane::Hook<std::chrono::system_clock::time_point()> clock;

// "2025-05-01T09:30:00.123Z"
std::string format_occurred_at(std::chrono::system_clock::time_point at);
// An RFC 3339 time with any offset, or none.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Queues one entry for a message that was handed to the sidecar, and returns at once: the file is
// written on a blocking task, which then wakes the reporter. Only a `source` of exactly "user" to
// a provider other than "tolvane", with a turn id and an organisation id, is recorded. Failures are
// logged, never answered.
void record(std::string_view provider, const std::optional<std::string>& source,
            const std::optional<std::string>& turn_id, const std::optional<std::string>& organization_id);

// The current account's data folder joined with `outbox.json`, or the account's error text.
tolvane::Result<std::filesystem::path> outbox_path();

// The locked operations below share one rule for a file they cannot use, so that no unsent entry
// is destroyed: a file that does not parse (cut short, not UTF-8, a value of the wrong type) is set
// aside as `outbox.json.unreadable` and a fresh outbox begins; a file that could not be moved, one
// that cannot be read (anything but a regular file included), and one from a newer build (a
// `version` above OUTBOX_VERSION, in either form) are left exactly as they are.

// Appends `entry` at the end of the outbox at `path` (under OUTBOX_LOCK). Errors: "<path> could
// not be set aside (<os text>); it is not written", "<path> is from a newer build; this build
// does not write it", "<path> could not be read (<os text> or "not a regular file"); it is not
// written", or write_outbox's.
tolvane::Status append_at(const std::filesystem::path& path, const MessageEntry& entry);

// What the file holds; never fails and changes nothing. Empty when the file is missing, and when
// it cannot be read, does not parse or is from a newer build (each logged).
Outbox read_outbox(const std::filesystem::path& path);
// Pretty JSON written with write_atomic. Errors: "serialize outbox: <text>" or write_atomic's.
tolvane::Status write_outbox(const std::filesystem::path& path, const Outbox& outbox);

// The strict reader and the writer of the file form, for `read_outbox`/`write_outbox` and tests.
tolvane::Result<Outbox> parse_outbox(std::string_view text);
std::string serialize_outbox(const Outbox& outbox);

// Up to BATCH_SIZE copies of the entries of `organization_id` and `backend`, in file order; drops
// stale entries (older than the reporting window, or with an unreadable time) from the file. No
// batch from a file the locked operations leave alone or set aside.
std::vector<MessageEntry> take_batch_and_prune(const std::filesystem::path& path, std::string_view organization_id,
                                               tolvane_backend::TolvaneBackend backend,
                                               std::chrono::system_clock::time_point now);

// `entries` without every entry whose turn id one of `sent` has.
std::vector<MessageEntry> remove_sent(const std::vector<MessageEntry>& entries, const std::vector<MessageEntry>& sent);

// Re-reads the file under the lock and removes `sent` by turn id, so entries recorded meanwhile
// survive. False (logged with append_at's error texts) when the file is left alone or the rewrite
// failed.
bool clear_batch(const std::filesystem::path& path, const std::vector<MessageEntry>& sent);

// ---- the reporter ----

// The result of one report.
enum class FlushOutcome { sent, unauthorized, keep, drop };
std::string_view outcome_name(FlushOutcome outcome);  // "Sent", "Unauthorized", "Keep", "Drop"

struct PostResult {
    FlushOutcome outcome = FlushOutcome::keep;
    std::uint32_t accepted = 0;  // 0 unless sent with a readable body
};

// POSTs the batch to the API's `/usage/messages` with the bearer token (logs its own failures).
PostResult post_messages(const std::string& access_token, const std::vector<MessageEntry>& batch);

// How a pass ended: `idle` when it had nothing to do.
enum class PassResult { sent, keep, drop, idle };
// One pass: a batch of the current account's outbox for the session's organisation, posted,
// refreshed and retried once on a 401, cleared on a success or a refusal. The batch goes out only
// with a token whose user is that account and whose organisation is the batch's: while the
// session is another account's (another sign-in stored, its switch not done yet, or a switch
// while the batch was on its way) the pass does nothing and the entries wait in their outbox.
PassResult flush_once();

// The back-off after a failed pass: 60 s the first time, then doubled, at most 900 s.
std::chrono::seconds next_backoff(std::optional<std::chrono::seconds> previous);

// How a wait of the reporter ended. `stop` ends the reporter; only test sleepers answer it.
enum class WaitEnd { elapsed, woken, stop };
// Waits `duration`; when `wakeable`, FLUSH_WAKE ends the wait early (and is taken). Default: real
// time. Tests put in a virtual sleeper that records the waits and advances their clock.
extern tolvane::Hook<WaitEnd(std::chrono::seconds duration, bool wakeable)> sleeper;

// The reporter's loop: a pass at once, then after a success the next at once, after a failure the
// back-off, otherwise a wake-up (plus 2 s) or 60 s. Returns only when the sleeper says stop.
void run_reporter();

// Starts the reporter as a background task and returns at once; a second call does nothing.
extern tolvane::Hook<void()> start;

}  // namespace message_meter
