// Release notes: the feed reader's rules, the fetch against a loopback feed (statuses, stalls,
// size), the channel check before any request, and the command's answers.
#include "whats_new/whats_new.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "config/settings.h"
#include "fakes/feed_server.h"
#include "support/command_call.h"
#include "support/temp_home.h"

namespace {
namespace whats_new_test {

using namespace std::chrono_literals;
using nlohmann::json;
using whats_new::ReleaseNote;

constexpr const char* ADDRESS = "https://download.example/desktop/whats-new-stable.json";

// ---- Reading a feed ----

TEST(ReadFeed, AcceptsTheFeedShapes) {
    const ReleaseNote a{"0.69.0", "2025-01-02", "## New\n- things"};
    const ReleaseNote b{"0.68.1", "2024-12-20", ""};
    const struct {
        const char* name;
        std::string body;
        std::vector<ReleaseNote> expected;
    } cases[] = {
        {"empty array", "[]", {}},
        {"white space around", " \t\r\n[]\n \t\r", {}},
        {"objects in feed order",
         R"([{"version":"0.69.0","date":"2025-01-02","notes":"## New\n- things"},
             {"version":"0.68.1","date":"2024-12-20","notes":""}])",
         {a, b}},
        {"keys in any order, extra keys skipped",
         R"([{"notes":"## New\n- things","extra":{"deep":[1,2]},"date":"2025-01-02","version":"0.69.0"}])",
         {a}},
        {"an array of three strings", R"([["0.69.0","2025-01-02","## New\n- things"]])", {a}},
        {"both element forms mixed",
         R"([["0.69.0","2025-01-02","## New\n- things"],)"
         R"({"version":"0.68.1","date":"2024-12-20","notes":""}])",
         {a, b}},
        {"same version twice, both kept",
         R"([{"version":"1","date":"d1","notes":"n1"},{"version":"1","date":"d2","notes":"n2"}])",
         {{"1", "d1", "n1"}, {"1", "d2", "n2"}}},
        {"texts are not checked",
         R"([{"version":"","date":"not a date","notes":"\u00e9"}])",
         {{"", "not a date", "é"}}},
        {"a repeated extra key is skipped with it",
         R"([{"version":"1","date":"d","notes":"n","x":1,"x":2}])",
         {{"1", "d", "n"}}},
    };
    for (const auto& c : cases) {
        auto notes = whats_new::read_feed(c.body, ADDRESS);
        ASSERT_TRUE(notes.ok()) << c.name << ": " << notes.error();
        EXPECT_EQ(*notes, c.expected) << c.name;
    }
}

TEST(ReadFeed, RefusesTheWholeDocumentForAnyBadPart) {
    const struct {
        const char* name;
        const char* body;
        const char* mentions;
    } cases[] = {
        {"text after the array", "[]x", "line 1"},
        {"a second value after the array", "[] []", "line 1"},
        {"a top-level object", R"({"version":"1","date":"d","notes":"n"})", "expected a sequence"},
        {"an empty body", "", "line 1"},
        {"element without notes", R"([{"version":"1","date":"d","notes":"n"},{"version":"2","date":"d"}])",
         "element 1: missing field `notes`"},
        {"date null", R"([{"version":"1","date":null,"notes":"n"}])", "date: invalid type: null"},
        {"date a number", R"([{"version":"1","date":20250102,"notes":"n"}])", "date: invalid type"},
        {"version given twice", R"([{"version":"1","version":"2","date":"d","notes":"n"}])",
         "element 0: duplicate field `version`"},
        {"an array of two strings", R"([["1","d"]])", "invalid length 2"},
        {"an array of four strings", R"([["1","d","n","x"]])", "invalid length 4"},
        {"an array with a number", R"([["1",2,"n"]])", "date: invalid type"},
        {"a string element", R"(["1"])", "element 0: invalid type"},
        {"a null element", R"([null])", "element 0: invalid type"},
        {"invalid UTF-8", "[[\"\xff\",\"d\",\"n\"]]", "line 1"},
    };
    const std::string start = std::string("error decoding response body from ").append(ADDRESS).append(": ");
    for (const auto& c : cases) {
        auto notes = whats_new::read_feed(c.body, ADDRESS);
        ASSERT_FALSE(notes.ok()) << c.name;
        EXPECT_TRUE(notes.error().starts_with(start))
            << c.name << ": " << notes.error();
        EXPECT_NE(notes.error().find(c.mentions), std::string::npos) << c.name << ": " << notes.error();
    }
}

TEST(ReadFeed, ErrorNamesTheAddressWithoutCredentialsOrQuery) {
    auto notes = whats_new::read_feed("{}", "https://user:secret@download.example/desktop/whats-new-beta.json?t=tok");
    ASSERT_FALSE(notes.ok());
    EXPECT_NE(notes.error().find("https://download.example/desktop/whats-new-beta.json"), std::string::npos)
        << notes.error();
    EXPECT_EQ(notes.error().find("secret"), std::string::npos) << notes.error();
    EXPECT_EQ(notes.error().find("tok"), std::string::npos) << notes.error();
}

// ---- Fetching against a loopback feed ----

class AgainstFeed : public testing::Test {
protected:
    void TearDown() override { config::set_whats_new_limits(saved_limits); }

    std::string feed_path(const std::string& channel) const { return "/desktop/whats-new-" + channel + ".json"; }

    testing_support::TempHome home;
    testing_support::FeedServer feed;
    testing_support::ScopedEnv base{"TOLVANE_DOWNLOAD_BASE", feed.base()};
    config::FeedLimits saved_limits = config::whats_new_limits();
};

TEST_F(AgainstFeed, EachChannelReadsItsOwnFeed) {
    for (const std::string channel : {"stable", "beta", "canary"}) {
        feed.serve(feed_path(channel), 200, R"([["1.0.0","2025-01-01",")" + channel + R"("]])");
    }
    for (const std::string channel : {"stable", "beta", "canary"}) {
        auto notes = whats_new::fetch_whats_new(channel);
        ASSERT_TRUE(notes.ok()) << channel << ": " << notes.error().text();
        EXPECT_EQ(*notes, (std::vector<ReleaseNote>{{"1.0.0", "2025-01-01", channel}}));
    }
    EXPECT_EQ(feed.requests(), (std::vector<std::string>{feed_path("stable"), feed_path("beta"), feed_path("canary")}));
}

TEST_F(AgainstFeed, WrongChannelFailsWithoutARequest) {
    for (const std::string channel : {"Stable", " stable", ""}) {
        auto notes = whats_new::fetch_whats_new(channel);
        ASSERT_FALSE(notes.ok()) << channel;
        EXPECT_EQ(notes.error().text(), "unknown update channel '" + channel + "'");
    }
    EXPECT_TRUE(feed.requests().empty());
}

TEST_F(AgainstFeed, StatusOutside2xxIsAnEmptyList) {
    for (int status : {300, 403, 404, 500, 503}) {
        // A body that would fail to read, to show it is never read.
        feed.serve(feed_path("beta"), status, "not a feed");
        auto notes = whats_new::fetch_whats_new("beta");
        ASSERT_TRUE(notes.ok()) << status << ": " << notes.error().text();
        EXPECT_TRUE(notes->empty()) << status;
    }
    // No route at all: the fake's own 404.
    auto missing = whats_new::fetch_whats_new("canary");
    ASSERT_TRUE(missing.ok()) << missing.error().text();
    EXPECT_TRUE(missing->empty());
}

TEST_F(AgainstFeed, BadFeedFailsWithTheDecodingText) {
    feed.serve(feed_path("stable"), 200, "[]x");
    auto notes = whats_new::fetch_whats_new("stable");
    ASSERT_FALSE(notes.ok());
    EXPECT_EQ(notes.error().kind(), app_updates::Error::Kind::message);
    EXPECT_TRUE(notes.error().text().starts_with("error decoding response body from " + feed.base() +
                                                 feed_path("stable") + ": "))
        << notes.error().text();
}

TEST_F(AgainstFeed, UnreachableServerFailsWithTheClientsText) {
    testing_support::ScopedEnv nowhere{"TOLVANE_DOWNLOAD_BASE", "http://127.0.0.1:1"};
    auto notes = whats_new::fetch_whats_new("stable");
    ASSERT_FALSE(notes.ok());
    EXPECT_EQ(notes.error().kind(), app_updates::Error::Kind::message);
    EXPECT_TRUE(notes.error().text().starts_with("GET http://127.0.0.1:1: ")) << notes.error().text();
}

TEST_F(AgainstFeed, SilentServerFailsAfterTheStallLimit) {
    config::set_whats_new_limits({1s, saved_limits.max_bytes});
    // Each server would answer a good feed after 8 s of silence: before the status line, or after
    // a first part of the body. Within a 1 s stall limit neither answer is waited for.
    const std::string good = R"([["1.0.0","2025-01-01","n"]])";
    feed.stall(feed_path("stable"), good, 0, 8s);
    feed.stall(feed_path("beta"), good, 5, 8s);
    for (const char* channel : {"stable", "beta"}) {
        auto notes = whats_new::fetch_whats_new(channel);
        ASSERT_FALSE(notes.ok()) << channel;
        EXPECT_EQ(notes.error().text(), "GET " + feed.base() + ": timed out") << channel;
    }
}

TEST_F(AgainstFeed, SlowButLiveServerIsWaitedFor) {
    // A pause shorter than the stall limit is not a stall, and the whole exchange has no limit.
    config::set_whats_new_limits({10s, saved_limits.max_bytes});
    feed.stall(feed_path("canary"), R"([["1.0.0","2025-01-01","n"]])", 5, 1500ms);
    auto notes = whats_new::fetch_whats_new("canary");
    ASSERT_TRUE(notes.ok()) << notes.error().text();
    EXPECT_EQ(*notes, (std::vector<ReleaseNote>{{"1.0.0", "2025-01-01", "n"}}));
}

TEST_F(AgainstFeed, FeedPastTheSizeLimitFails) {
    // The default limit, 8 MiB: a valid feed one byte larger fails.
    ASSERT_EQ(saved_limits.max_bytes, std::size_t(8) << 20);
    feed.serve_oversized(feed_path("stable"), (std::size_t(8) << 20) + 1);
    auto notes = whats_new::fetch_whats_new("stable");
    ASSERT_FALSE(notes.ok());
    EXPECT_EQ(notes.error().text(), "GET " + feed.base() + ": too large");

    // The same feed within a raised limit reads.
    config::set_whats_new_limits({saved_limits.stall, std::size_t(9) << 20});
    auto raised = whats_new::fetch_whats_new("stable");
    ASSERT_TRUE(raised.ok()) << raised.error().text();
    EXPECT_TRUE(raised->empty());

    // A declared length past the limit fails too.
    config::set_whats_new_limits({saved_limits.stall, 1024});
    feed.serve(feed_path("beta"), 200, "[" + std::string(2048, ' ') + "]");
    auto declared = whats_new::fetch_whats_new("beta");
    ASSERT_FALSE(declared.ok());
    EXPECT_EQ(declared.error().text(), "GET " + feed.base() + ": too large");
}

// ---- The command ----

class Command : public AgainstFeed {
protected:
    void SetUp() override { whats_new::register_commands(commands); }
    tolvane::Commands commands;
};

TEST_F(Command, AnswersTheNotesAsObjectsKeyedVersionDateNotes) {
    feed.serve(feed_path("stable"), 200,
               R"([["0.69.0","2025-01-02","n1"],{"date":"2024-12-20","version":"0.68.1","notes":"n2","x":0}])");
    platform::Call call;
    call.name = "fetch_whats_new";
    call.window = "main";
    call.args = json{{"channel", "stable"}};
    auto answer = testing_support::dispatch_call(commands, std::move(call));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // As the UI receives it: the keys in the order version, date, notes.
    EXPECT_EQ(answer.value.dump(), R"([{"version":"0.69.0","date":"2025-01-02","notes":"n1"},)"
                                   R"({"version":"0.68.1","date":"2024-12-20","notes":"n2"}])");
}

TEST_F(Command, FailuresAreTextsAndArgumentsAreChecked) {
    auto wrong = testing_support::call_command(commands, "fetch_whats_new", {{"channel", "Beta"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, "unknown update channel 'Beta'");

    auto missing = testing_support::call_command(commands, "fetch_whats_new", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command fetch_whats_new missing required key channel");

    auto number = testing_support::call_command(commands, "fetch_whats_new", {{"channel", 1}});
    EXPECT_FALSE(number.ok);
    EXPECT_EQ(number.value,
              "invalid args `channel` for command `fetch_whats_new`: invalid type: integer `1`, expected a string");
    EXPECT_TRUE(feed.requests().empty());
}

}  // namespace whats_new_test
}  // namespace
