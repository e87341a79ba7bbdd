// The memory cache: one process-wide copy of the signed-in account's memories (the texts the
// memory service holds for it), refreshed at start-up and after every saved sign-in (`sync`), 60 s
// after the last of a series of memory writes (`sync_after_write`), and in the background when a
// chat send finds it missing, stale or of another account (`sync_for_send`, started by
// `memory::add_to_query`). A send never waits for the service.
//
// Thread-safety: every function may be called from any thread. `CACHE` is held only for short
// steps (decide, copy, empty, store), never across a request. `SYNC_LOCK` is a fair lock held on a
// pool thread across one whole sync, its fetch included, so syncs run one at a time in the order
// they asked. The tasks started here are never awaited.
//
// Log lines: "memory: no token to fetch the memories with (<error>)" and "memory: could not fetch
// the memories (<error>)" (warnings), "memory: cached <n> memories" (info).
//
// - Cache and query fields (`src/memory/cache`, `query`): `CACHE` (a `tasks::Guarded` snapshot) is
//   held only to decide, copy, empty or store; `SYNC_LOCK` is a `tasks::FairMutex` held by
//   `sync_now` on a pool thread across the whole sync, so tests call `sync_now` directly. The
//   `sync` hook spawns a `Start` sync; `add_to_query` swaps `SEND_SYNC_RUNS` to start at most one
//   `Send` refresh; `sync_after_write` counts `WRITES` and arms a `tasks::after` timer of
//   `write_delay()` (60 s; `set_write_delay` for tests), whose task syncs only if no later write
//   came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "memory/client.h"
#include "memory/owner.h"
#include "tasks/sync.h"

namespace memory::cache {

// The cached memories of one owner; `memories` absent when the snapshot records a failed fetch.
struct Snapshot {
    Owner owner;
    std::optional<std::vector<std::string>> memories;
    client::Clock::time_point fetched_at;
};

extern tasks::Guarded<std::optional<Snapshot>> CACHE;
extern tasks::FairMutex SYNC_LOCK;
// Set while a send-triggered refresh task exists.
extern std::atomic<bool> SEND_SYNC_RUNS;
// Memory writes so far (only grows).
extern std::atomic<std::uint64_t> WRITES;

// A snapshot younger than this serves sends without a refresh.
inline constexpr std::chrono::seconds STALE_AFTER{600};
// The wait between a write and its refresh.
inline constexpr std::chrono::milliseconds WRITE_DELAY{60000};
// The delay `sync_after_write` uses; WRITE_DELAY unless a test set another.
std::chrono::milliseconds write_delay();
// Sets the delay (tests); a negative value restores WRITE_DELAY.
void set_write_delay(std::chrono::milliseconds delay);

enum class SyncMode { Start, Send, Write };

// What a sync does: keep the cache, empty it, or fetch for an owner.
struct Keep {};
struct Clear {};
struct Fetch {
    Owner owner;
};
using CacheAction = std::variant<Keep, Clear, Fetch>;

// The decision: no session or memory off: Clear; Write: Fetch; no snapshot or another owner's:
// Fetch; Start: Keep; Send: Keep while younger than 600 s and holding a list, else Fetch.
CacheAction action_for(const std::optional<Snapshot>& cached, const std::optional<Session>& session, SyncMode mode,
                       client::Clock::time_point at);

// A successful fetch: the token that worked and the texts.
struct Fetched {
    std::string token;
    std::vector<std::string> memories;
};
// What to store after a fetch for `asked`: on success a snapshot owned by the token's account
// (none when it names no user or organization); on failure the previous snapshot when it is the
// same owner's and holds a list, else a list-less snapshot for `asked` stamped `at`.
std::optional<Snapshot> snapshot_after(std::optional<Snapshot> previous, const Owner& asked,
                                       const tolvane::Result<Fetched>& result, client::Clock::time_point at);

// The texts of a GET /memories body ({"rows":[{"memory":".."}..]}); the reader's or field's text
// on failure.
tolvane::Result<std::vector<std::string>> decode_memories(std::string_view body);
// One GET /memories attempt.
tolvane::Result<std::vector<std::string>, client::CallError> fetch_memories(const std::string& token);
// The fetch with one refresh and retry on 401.
tolvane::Result<Fetched> fetch_with_refresh(const std::string& token);

// One whole sync under SYNC_LOCK: decide, then clear or fetch and store. Blocks; reports nothing.
void sync_now(SyncMode mode);

// Starts a background refresh of the current account's cached memory facts (mode Start); returns
// at once. Called at start-up, after every saved session and at sign-out.
extern tolvane::Hook<void()> sync;
// Counts a write and starts the delayed refresh; returns at once. Of writes closer together than
// the delay, only the last one's task syncs.
void sync_after_write();
// The send-triggered task's body: a Send sync, then SEND_SYNC_RUNS cleared.
void sync_for_send();

}  // namespace memory::cache
