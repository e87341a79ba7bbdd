// The memory cache: the decision of each sync, the fetch of the account's memories, and the tasks
// that refresh it at start-up, after sign-ins, after writes and for sends.
#include "memory/cache.h"

#include <nlohmann/json.hpp>

#include "auth/claims.h"
#include "auth/session.h"
#include "auth/tokens.h"
#include "json/json.h"
#include "logging/logging.h"
#include "tasks/tasks.h"
#include "tolvane_http/tolvane_http.h"

namespace memory::cache {
namespace cache_impl {

constexpr std::string_view CACHE_LOG = "tolvane_desktop_lib::memory";

// Kept as a plain millisecond count. It is read when a write arms its timer, so a new value leaves
// timers already waiting unchanged.
std::atomic<std::int64_t> write_delay_ms{WRITE_DELAY.count()};

std::chrono::seconds age_of(const Snapshot& snapshot, client::Clock::time_point at) {
    // A clock that stands still or steps back gives age zero, so the snapshot counts as fresh
    // rather than getting a negative age.
    if (at <= snapshot.fetched_at) return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(at - snapshot.fetched_at);
}

tolvane::Result<std::string> row_memory(const nlohmann::json& row) {
    if (!row.is_object()) return tolvane::fail("invalid type: " + json::describe(row) + ", expected struct MemoryRow");
    auto it = row.find("memory");
    if (it == row.end()) return tolvane::fail("missing field `memory`");
    return json::as_string(*it);
}

}  // namespace cache_impl

tasks::Guarded<std::optional<Snapshot>> CACHE;
tasks::FairMutex SYNC_LOCK;
std::atomic<bool> SEND_SYNC_RUNS{false};
std::atomic<std::uint64_t> WRITES{0};

std::chrono::milliseconds write_delay() { return std::chrono::milliseconds(cache_impl::write_delay_ms.load()); }

void set_write_delay(std::chrono::milliseconds delay) {
    // Zero is accepted and means no wait; just negative counts fall back to the default.
    cache_impl::write_delay_ms.store(delay.count() < 0 ? WRITE_DELAY.count() : delay.count());
}

CacheAction action_for(const std::optional<Snapshot>& cached, const std::optional<Session>& session, SyncMode mode,
                       client::Clock::time_point at) {
    // This check comes first because the lines below dereference `session`.
    if (!memory_on(session)) return Clear{};
    // A write outdates even a young snapshot, so this mode skips the owner and age checks.
    if (mode == SyncMode::Write) return Fetch{session->owner};
    if (!cached || cached->owner != session->owner) return Fetch{session->owner};
    // Start accepts this owner's snapshot at any age, even one without a list; refreshing those is
    // left to Send.
    if (mode == SyncMode::Start) return Keep{};
    // Ages are cut to whole seconds: 599.9 s counts as 599 and is kept, 600 s is fetched again. A
    // snapshot without a list is fetched again however young it is.
    if (cache_impl::age_of(*cached, at) < STALE_AFTER && cached->memories) return Keep{};
    return Fetch{session->owner};
}

std::optional<Snapshot> snapshot_after(std::optional<Snapshot> previous, const Owner& asked,
                                       const tolvane::Result<Fetched>& result, client::Clock::time_point at) {
    if (result) {
        // The owner comes from the token that fetched the list, not from `asked`, because the
        // account may have changed since the session was read. Storing under `asked` could then
        // show one account's memories to another.
        const auth::UserAndOrganization account = auth::token_user_and_organization(result->token);
        if (!account.user_id || !account.organization_id) return std::nullopt;
        return Snapshot{Owner{*account.user_id, *account.organization_id}, result->memories, at};
    }
    // The old list keeps its old `fetched_at`, so a failed refresh does not make it look fresh and
    // the next stale send tries again.
    if (previous && previous->owner == asked && previous->memories) return previous;
    return Snapshot{asked, std::nullopt, at};
}

tolvane::Result<std::vector<std::string>> decode_memories(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return tolvane::fail(parsed.error().text());
    if (!parsed->is_object()) {
        return tolvane::fail("invalid type: " + json::describe(*parsed) + ", expected struct MemoriesList");
    }
    auto rows = parsed->find("rows");
    // An absent `rows` is an error, while an empty array gives an empty list, which still counts
    // as a held list.
    if (rows == parsed->end()) return tolvane::fail("missing field `rows`");
    if (!rows->is_array()) return tolvane::fail("invalid type: " + json::describe(*rows) + ", expected a sequence");
    std::vector<std::string> memories;
    memories.reserve(rows->size());
    for (const auto& row : *rows) {
        auto text = cache_impl::row_memory(row);
        // One bad row fails the whole body, so a partial list is never cached.
        if (!text) return tolvane::fail(std::move(text).error());
        memories.push_back(std::move(text).value());
    }
    return memories;
}

tolvane::Result<std::vector<std::string>, client::CallError> fetch_memories(const std::string& token) {
    return client::get_json<std::vector<std::string>>(tolvane_http::api_url(client::MEMORIES_PATH), token,
                                                      &decode_memories);
}

tolvane::Result<Fetched> fetch_with_refresh(const std::string& token) {
    auto fetched = client::with_refresh<std::vector<std::string>>(token, &fetch_memories, [] { return client::refresh(); });
    if (!fetched) return tolvane::fail(std::move(fetched).error());
    return Fetched{std::move(fetched->token), std::move(fetched->value)};
}

void sync_now(SyncMode mode) {
    // Taken before the session and the cache are read, so a sync that waited decides on the state
    // its predecessor left.
    std::lock_guard<tasks::FairMutex> one_sync(SYNC_LOCK);
    const std::optional<Session> session = current_session();
    const CacheAction action = CACHE.with([&](std::optional<Snapshot>& cached) {
        return action_for(cached, session, mode, client::now());
    });
    if (std::holds_alternative<Keep>(action)) return;
    if (std::holds_alternative<Clear>(action)) {
        *CACHE.lock() = std::nullopt;
        return;
    }
    const Owner asked = std::get<Fetch>(action).owner;
    // Another account's snapshot is dropped before the request, so it cannot be read meanwhile.
    // The same owner's old list stays available.
    CACHE.with([&](std::optional<Snapshot>& cached) {
        if (cached && cached->owner != asked) cached.reset();
    });
    auto token = auth::get_tolvane_access_token();
    if (!token) {
        logging::warn(cache_impl::CACHE_LOG, "memory: no token to fetch the memories with (" + token.error() + ")");
        return;
    }
    // No error but also no token: the sync ends without storing anything.
    if (!*token) return;
    const tolvane::Result<Fetched> fetched = fetch_with_refresh(**token);
    if (fetched) {
        logging::info(cache_impl::CACHE_LOG, "memory: cached " + std::to_string(fetched->memories.size()) + " memories");
    } else {
        logging::warn(cache_impl::CACHE_LOG,
                      "memory: could not fetch the memories (" + logging::outside_value(fetched.error()) + ")");
    }
    CACHE.with([&](std::optional<Snapshot>& cached) {
        // The time is taken after the request, so age counts from the answer's arrival.
        cached = snapshot_after(std::move(cached), asked, fetched, client::now());
    });
}

tolvane::Hook<void()> sync{[] { tasks::spawn([] { sync_now(SyncMode::Start); }, "memory cache sync"); }};

void sync_after_write() {
    // `fetch_add` returns the old count, so adding one gives this write's own number. With a 60 s
    // delay, writes at 0 s and 10 s get 1 and 2; at 60 s the first task sees 2 and stops, and at
    // 70 s the second syncs.
    const std::uint64_t mine = WRITES.fetch_add(1) + 1;
    tasks::after(
        write_delay(),
        [mine] {
            // A later write's own task refreshes after it.
            if (WRITES.load() != mine) return;
            sync_now(SyncMode::Write);
        },
        "memory cache refresh after a write");
}

void sync_for_send() {
    // The destructor clears the flag even if the sync throws; a flag left set would block every
    // later send refresh.
    struct ClearFlag {
        ~ClearFlag() { SEND_SYNC_RUNS.store(false, std::memory_order_release); }
    } clear_when_done;
    sync_now(SyncMode::Send);
}

}  // namespace memory::cache

// Every saved or cleared sign-in session refreshes the cache.
tolvane::Hook<void()> auth::session_changed{[] { memory::cache::sync(); }};
