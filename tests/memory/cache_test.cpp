// The memory cache and the chat query fields against the fake API service: what a send adds, when
// it starts a refresh, what each sync decides and keeps, and the one refresh after a series of
// writes.
#include "memory/cache.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "memory/memory_fixture.h"
#include "memory/query.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/poll.h"

namespace {
namespace cache_test {

using namespace std::chrono_literals;
using memory::Owner;
using memory::cache::Snapshot;
using memory::client::Clock;
using nlohmann::json;
using testing_support::HookOverride;
using testing_support::poll_until;

const Owner U1{"u1", "o1"};
const std::vector<std::string> LIST = {"Prefers tabs.", "Works in Rust."};

json query_with(json session_id) {
    json query = {{"cmd", "query"}, {"id", "w1__C__q_1"}, {"prompt", "hi"}, {"sessionId", std::move(session_id)}};
    return query;
}

class MemoryCache : public memory_testing::MemoryApiTest {
protected:
    void TearDown() override {
        // A refresh a case started ends before the next case's state is set.
        poll_until([] { return !memory::cache::SEND_SYNC_RUNS.load(); });
        memory::cache::set_write_delay(-1ms);
        MemoryApiTest::TearDown();
    }

    std::size_t fetches() const { return api.requests_to("GET", "/memories").size(); }
    void cache(std::optional<Snapshot> snapshot) { *memory::cache::CACHE.lock() = std::move(snapshot); }
    std::optional<Snapshot> cached() { return *memory::cache::CACHE.lock(); }

    Clock::time_point t0 = Clock::now();
    Clock::time_point at = t0;
    HookOverride<Clock::time_point()> clock{memory::client::now, [this] { return at; }};
};

TEST_F(MemoryCache, AnEmptyCacheStartsOneRefreshForSendsWithoutASession) {
    sign_in("u1", "o1");
    api.script("GET", "/memories", 200, R"({"rows":[{"memory":"Prefers tabs.","id":7},{"memory":"Works in Rust."}]})");
    json first = query_with(nullptr);
    {
        // The refresh waits behind a sync in progress, so the second send finds it running.
        std::lock_guard<tasks::FairMutex> busy(memory::cache::SYNC_LOCK);
        memory::add_to_query(first);
        json second = query_with("");
        memory::add_to_query(second);
        EXPECT_EQ(second["tolvaneMemory"], true);
        EXPECT_FALSE(second.contains("memories"));
        EXPECT_TRUE(memory::cache::SEND_SYNC_RUNS.load());
    }
    EXPECT_EQ(first["tolvaneMemory"], true);
    EXPECT_FALSE(first.contains("memories"));
    ASSERT_TRUE(poll_until([] { return !memory::cache::SEND_SYNC_RUNS.load(); }));
    EXPECT_EQ(fetches(), 1u);
    ASSERT_TRUE(cached());
    EXPECT_EQ(cached()->memories, LIST);
    EXPECT_EQ(cached()->owner, U1);

    json third = query_with(nullptr);
    memory::add_to_query(third);
    EXPECT_EQ(third["memories"], json(LIST));
    EXPECT_FALSE(memory::cache::SEND_SYNC_RUNS.load());
}

TEST_F(MemoryCache, WhatASendAddsAndWhetherItStartsARefresh) {
    struct Case {
        const char* name;
        std::optional<std::string> user;  // signed in with memory on; none: nobody
        std::vector<std::string> flags;
        std::optional<Snapshot> snapshot;
        std::chrono::seconds age;
        json session_id;
        std::optional<bool> memory_flag;  // `tolvaneMemory`, none: left out
        std::optional<std::vector<std::string>> memories;
        bool refresh;
    };
    const std::vector<std::string> on = {"desktop-memory"};
    const Snapshot u1_list{U1, LIST, {}};
    const Case cases[] = {
        {"599 s old", "u1", on, u1_list, 599s, nullptr, true, LIST, false},
        {"600 s old: the old list, and a refresh", "u1", on, u1_list, 600s, nullptr, true, LIST, true},
        {"stale, with a session to resume", "u1", on, u1_list, 3600s, "sess-1", true, LIST, false},
        {"a session id that is not a text", "u1", on, u1_list, 3600s, 5, true, LIST, true},
        {"a failed fetch recorded", "u1", on, Snapshot{U1, std::nullopt, {}}, 10s, nullptr, true, std::nullopt, true},
        {"an empty list", "u1", on, Snapshot{U1, std::vector<std::string>{}, {}}, 10s, nullptr, true, std::nullopt, false},
        {"another account's list", "u2", on, u1_list, 10s, nullptr, true, std::nullopt, true},
        {"memory off", "u1", {"desktop-memory-x"}, u1_list, 10s, nullptr, std::nullopt, std::nullopt, false},
        {"nobody signed in", std::nullopt, on, u1_list, 10s, nullptr, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.script("GET", "/memories", 500, "");
        if (c.user) {
            sign_in(*c.user, "o1", c.flags);
        } else {
            sign_out();
        }
        std::optional<Snapshot> snapshot = c.snapshot;
        if (snapshot) snapshot->fetched_at = t0;
        at = t0 + c.age;
        const std::size_t before = fetches();
        json query = query_with(c.session_id);
        query["memories"] = "overwritten";
        if (!c.memories) query.erase("memories");
        {
            std::lock_guard<tasks::FairMutex> busy(memory::cache::SYNC_LOCK);
            cache(snapshot);
            memory::add_to_query(query);
            EXPECT_EQ(memory::cache::SEND_SYNC_RUNS.load(), c.refresh);
        }
        if (c.memory_flag) {
            EXPECT_EQ(query["tolvaneMemory"], *c.memory_flag);
        } else {
            EXPECT_FALSE(query.contains("tolvaneMemory"));
        }
        if (c.memories) {
            EXPECT_EQ(query["memories"], json(*c.memories));
        } else {
            EXPECT_FALSE(query.contains("memories"));
        }
        ASSERT_TRUE(poll_until([] { return !memory::cache::SEND_SYNC_RUNS.load(); }));
        EXPECT_EQ(fetches() - before, c.refresh ? 1u : 0u);
    }
}

TEST_F(MemoryCache, ASyncKeepsClearsOrFetches) {
    const Snapshot u1_list{U1, LIST, t0};
    struct Case {
        const char* name;
        std::optional<std::string> user;  // with memory on; none: nobody
        std::vector<std::string> flags;
        std::optional<Snapshot> before;
        memory::cache::SyncMode mode;
        testing_support::ApiAnswer answer;
        std::optional<Snapshot> after;
        std::string logged;  // the one "memory: " line, or empty for none
    };
    const std::vector<std::string> on = {"desktop-memory"};
    const Owner u2{"u2", "o1"};
    const Case cases[] = {
        {"start with a list of the account keeps it", "u1", on, u1_list, memory::cache::SyncMode::Start, {200, "{}"},
         u1_list, ""},
        {"memory off empties the cache", "u1", {"other"}, u1_list, memory::cache::SyncMode::Start, {200, "{}"},
         std::nullopt, ""},
        {"nobody signed in empties it", std::nullopt, on, u1_list, memory::cache::SyncMode::Start, {200, "{}"},
         std::nullopt, ""},
        {"a write refetches", "u1", on, u1_list, memory::cache::SyncMode::Write,
         {200, R"({"rows":[{"memory":"New."}]})"}, Snapshot{U1, std::vector<std::string>{"New."}, t0 + 5s},
         "memory: cached 1 memories"},
        {"a 500 keeps a list of the same owner", "u1", on, u1_list, memory::cache::SyncMode::Write,
         {500, R"({"error":"memories store down"})"}, u1_list,
         "memory: could not fetch the memories (server_error: memories store down)"},
        {"a 500 for another owner leaves a list-less snapshot", "u2", on, u1_list, memory::cache::SyncMode::Start,
         {500, ""}, Snapshot{u2, std::nullopt, t0 + 5s}, "memory: could not fetch the memories (server_error)"},
        {"a row without memory", "u1", on, std::nullopt, memory::cache::SyncMode::Start,
         {200, R"({"rows":[{"memory":"a"},{"text":"b"}]})"}, Snapshot{U1, std::nullopt, t0 + 5s},
         "memory: could not fetch the memories (decode_error: missing field `memory`)"},
        {"rows missing", "u1", on, std::nullopt, memory::cache::SyncMode::Start, {200, R"({"memories":[]})"},
         Snapshot{U1, std::nullopt, t0 + 5s}, "memory: could not fetch the memories (decode_error: missing field `rows`)"},
        {"empty rows", "u1", on, std::nullopt, memory::cache::SyncMode::Start, {200, R"({"rows":[]})"},
         Snapshot{U1, std::vector<std::string>{}, t0 + 5s}, "memory: cached 0 memories"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.script("GET", "/memories", c.answer);
        if (c.user) {
            sign_in(*c.user, "o1", c.flags);
        } else {
            sign_out();
        }
        cache(c.before);
        at = t0 + 5s;
        testing_support::LogCapture logs;

        memory::cache::sync_now(c.mode);

        const auto got = cached();
        ASSERT_EQ(got.has_value(), c.after.has_value());
        if (got) {
            EXPECT_EQ(got->owner, c.after->owner);
            EXPECT_EQ(got->memories, c.after->memories);
            EXPECT_TRUE(got->fetched_at == c.after->fetched_at);
        }
        std::vector<std::string> lines;
        for (const auto& line : logs.messages())
            if (line.rfind("memory: ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    }
}

TEST_F(MemoryCache, AFetchedListBelongsToTheTokenThatGotIt) {
    const std::string first = sign_in("u1", "o1");
    const std::string no_organization = memory_testing::access_token("u1", std::nullopt);
    HookOverride<std::optional<std::string>()> refresh{memory::client::refresh, [&] { return no_organization; }};
    api.script_sequence("GET", "/memories", {{401, ""}, {200, R"({"rows":[{"memory":"x"}]})"}});
    cache(Snapshot{U1, LIST, t0});

    memory::cache::sync_now(memory::cache::SyncMode::Write);

    EXPECT_EQ(cached(), std::nullopt);
    const auto gets = api.requests_to("GET", "/memories");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].header("Authorization"), "Bearer " + first);
    EXPECT_EQ(gets[1].header("Authorization"), "Bearer " + no_organization);
}

TEST_F(MemoryCache, WritesCloseTogetherLeadToOneRefresh) {
    sign_in("u1", "o1");
    api.script("GET", "/memories", 200, R"({"rows":[]})");
    // The writes come a fifth of the delay apart, as writes 20 s apart against the 60 s delay.
    memory::cache::set_write_delay(1000ms);
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(200ms);
        memory::cache::sync_after_write();
    }

    ASSERT_TRUE(poll_until([&] { return fetches() >= 1; }));
    std::this_thread::sleep_for(500ms);  // the first two writes' wake-ups are long past
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(MemoryCache, TheSyncHookRefreshesInTheBackground) {
    sign_in("u1", "o1");
    api.script("GET", "/memories", 200, R"({"rows":[{"memory":"Prefers tabs."}]})");
    memory::cache::sync();
    ASSERT_TRUE(poll_until([&] {
        auto snapshot = cached();
        return snapshot && snapshot->memories;
    }));
    EXPECT_EQ(cached()->memories, std::vector<std::string>{"Prefers tabs."});
}

}  // namespace cache_test
}  // namespace
