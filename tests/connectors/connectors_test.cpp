// Connectors refresh, MCP reconnects and the sandbox probe on the whole road: the lines the fake
// sidecar receives, the replies that reach the asking window, and the failures that write nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connectors.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"

namespace {
namespace connectors_connectors_test {

namespace connectors_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

// Sends the connector commands through the harness as one of two windows and compares three
// things: the direct answer, the JSON lines the fake sidecar recorded, and the events each window
// got. A reply finds its window by an id that starts with the window's name, such as
// w1__connectors_claude. Recorded lines and replies may arrive after a call has answered, so the
// tests poll or wait before they count. Each test makes its own harness, so the counts of lines
// and sidecar starts begin at zero.
const std::string W1 = SidecarHarness::W1;
const std::string W2 = SidecarHarness::W2;


// The received lines whose `cmd` is `cmd`, parsed.
std::vector<json> lines_of(SidecarHarness& h, const std::string& cmd) {
    // Keeps the recorded order, which the callers rely on when they compare by index.
    std::vector<json> out;
    for (const auto& line : h.fake().record_lines()) {
        auto value = json::parse(line);
        // A line without a cmd counts as an empty one and is passed over.
        if (value.value("cmd", "") == cmd) out.push_back(std::move(value));
    }
    return out;
}

// Picks the events of one name that were sent to one window, in the order they arrived, so that a
// caller can count them as well as compare them.
std::vector<json> events_named(const SidecarHarness& h, const std::string& window, const std::string& event) {
    std::vector<json> out;
    for (const auto& e : h.window_events(window))
        if (e.value.value("event", "") == event) out.push_back(e.value);
    return out;
}

TEST(RefreshConnectors, WritesOneLinePerProviderInTheDefaultOrderAndTheRepliesReachTheWindow) {
    SidecarHarness h;
    // Gives the fake a connector for claude alone, which is why the broadcast counted at the end
    // is expected once and for claude.
    h.fake().set_connectors({{"claude", json::array({{{"name", "github"}}})}});

    auto answer = h.call(W1, "refresh_connectors", {{"maxAgeMs", 0}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);

    // The call names no providers, so all five are due, in this order.
    const std::vector<std::string> order = {"tolvane", "claude", "openai", "gemini", "mistral"};
    // The lines may not be recorded yet when the call answers. ASSERT also keeps lines[i] below
    // within range.
    ASSERT_TRUE(testing_support::poll_until([&] { return lines_of(h, "connectors_refresh").size() == order.size(); }));
    const auto lines = lines_of(h, "connectors_refresh");
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Compares parsed values, where the order of keys plays no part; the raw text is checked
        // separately below.
        EXPECT_EQ(lines[i], (json{{"cmd", "connectors_refresh"},
                                  {"id", W1 + "__connectors_" + order[i]},
                                  {"maxAgeMs", 0},
                                  {"provider", order[i]},
                                  {"workspaceDir", h.workspace().string()}}));
    }
    // The raw text keeps its keys in byte order.
    bool raw_found = false;
    for (const auto& raw : h.fake().record_lines()) {
        if (raw.find("__connectors_claude") == std::string::npos) continue;
        raw_found = true;
        // The folder is pasted in as it is, so this comparison needs a workspace path without
        // characters that JSON escapes.
        EXPECT_EQ(raw, R"({"cmd":"connectors_refresh","id":"w1__connectors_claude","maxAgeMs":0,"provider":"claude","workspaceDir":")" +
                           h.workspace().string() + R"("})");
    }
    EXPECT_TRUE(raw_found);

    for (const auto& provider : order) {
        // Waits for all five replies, so the count of broadcasts below starts after the last of
        // them is in.
        auto read = h.wait_window_event(W1, "connectors_read", W1 + "__connectors_" + provider);
        ASSERT_TRUE(read) << provider;
        EXPECT_EQ(read->value["outcome"], "ok");
    }
    // `connectors_changed` goes to every window; the replies to w1's ids to w1 alone.
    std::size_t to_all = 0;
    for (const auto& e : h.events().named("session-event")) {
        // An event with a window set is addressed to that window alone; a broadcast has none. The
        // payload is itself JSON text and needs a parse of its own.
        if (e.window || !e.payload.is_string()) continue;
        auto value = json::parse(e.payload.get<std::string>());
        if (value.value("event", "") == "connectors_changed") {
            ++to_all;
            EXPECT_EQ(value["provider"], "claude");
        }
    }
    EXPECT_EQ(to_all, 1u);
    // Holds although a broadcast went out, since window_events lists what was sent to that one
    // window.
    EXPECT_TRUE(h.window_events(W2).empty());
}

TEST(RefreshConnectors, ArgumentsAndFoldersTable) {
    SidecarHarness h;
    const std::string F = h.workspace().string();
    // A second real folder, different from the window's own, so that the line shows which of the
    // two was used.
    const fs::path other = h.home().root() / "other";
    fs::create_directories(other);

    struct Case {
        std::string name;
        json args;
        json answer;  // null, or the error text
        std::vector<std::string> providers;  // the refresh lines written by this call
        std::string folder;
    };
    // The order of the rows matters: the failures come first, while no sidecar has a reason to
    // run. In the first row claude is known and comes before x, yet no line is due, so the whole
    // list is checked before anything is written. A workspaceDir that does not exist is replaced
    // by the window's folder.
    const std::vector<Case> cases = {
        {"unknown provider after a known one", {{"maxAgeMs", 0}, {"providers", {"claude", "x"}}},
         "Unknown provider: x", {}, ""},
        {"missing maxAgeMs", {{"providers", {"claude"}}},
         "command refresh_connectors missing required key maxAgeMs", {}, ""},
        {"negative maxAgeMs", {{"maxAgeMs", -1}},
         "invalid args `maxAgeMs` for command `refresh_connectors`: invalid value: integer `-1`, expected u64", {}, ""},
        {"a folder that does not exist", {{"maxAgeMs", 5}, {"providers", {"gemini"}}, {"workspaceDir", "/no/such/folder"}},
         nullptr, {"gemini"}, F},
        {"a folder that exists", {{"maxAgeMs", 7}, {"providers", {"mistral", "claude"}}, {"workspaceDir", other.string()}},
         nullptr, {"mistral", "claude"}, other.string()},
        {"no providers", {{"maxAgeMs", 0}, {"providers", json::array()}}, nullptr, {}, ""},
    };
    // Adds up over all rows, as the fake keeps its lines from call to call: 0, 0, 0, 1, 3, 3.
    std::size_t written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = h.call(W1, "refresh_connectors", c.args);
        // A successful call answers null, so one column states both the outcome and the error
        // text.
        EXPECT_EQ(answer.ok, c.answer.is_null()) << answer.value;
        EXPECT_EQ(answer.value, c.answer);
        written += c.providers.size();
        // The fake records a line once it has read it.
        testing_support::poll_until([&] { return lines_of(h, "connectors_refresh").size() >= written; });
        const auto lines = lines_of(h, "connectors_refresh");
        // The poll above accepts more lines than expected; this check does not.
        ASSERT_EQ(lines.size(), written);
        for (std::size_t i = 0; i < c.providers.size(); ++i) {
            // The lines of this call are the last ones. After the row with mistral and claude,
            // written is 3, so they are at 1 and 2.
            const auto& line = lines[written - c.providers.size() + i];
            EXPECT_EQ(line["provider"], c.providers[i]);
            EXPECT_EQ(line["workspaceDir"], c.folder);
            EXPECT_EQ(line["maxAgeMs"], c.args["maxAgeMs"]);
        }
        // Nothing started a sidecar before the first line was due.
        if (written == 0 && c.name != "no providers") {
            EXPECT_TRUE(h.fake().start_lines().empty());
        }
    }
    // An empty list still starts a sidecar (which is then told the preferences).
    EXPECT_EQ(h.fake().start_lines().size(), 1u);
    ASSERT_TRUE(testing_support::poll_until([&] { return lines_of(h, "set_preferences").size() == 1; }));

    // A window without a folder has nothing to read.
    h.app().windows.with([](auto& windows) { windows.at(SidecarHarness::W2).workspace_folder.reset(); });
    auto none = h.call(W2, "refresh_connectors", {{"maxAgeMs", 0}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No workspace folder open");
}

TEST(ReconnectMcpServer, WritesTheNameUnchangedOrFailsBeforeWritingAnything) {
    SidecarHarness h;
    struct Case {
        std::string name;
        json request;
        std::string error;
    };
    // A name of three spaces is refused as blank, while " gh " below is accepted and sent with its
    // spaces.
    const std::vector<Case> failures = {
        {"blank name", {{"provider", "claude"}, {"serverName", "   "}}, "No connector named"},
        {"unknown provider", {{"provider", "x"}, {"serverName", "github"}}, "Unknown provider: x"},
        {"no codex install", {{"provider", "openai"}, {"serverName", "github"}},
         "codex CLI not found. Download it in Settings to use it."},
        {"missing name", {{"provider", "openai"}},
         "invalid args `request` for command `reconnect_mcp_server`: missing field `serverName`"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto answer = h.call(W1, "reconnect_mcp_server", {{"request", c.request}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    // Checked once after all the failures, since a line or a start from one of them would still be
    // recorded here.
    EXPECT_TRUE(h.fake().start_lines().empty());
    EXPECT_TRUE(h.fake().record_lines().empty());

    // The built-in agent needs no program; the name keeps its spaces, the folder is the window's.
    auto answer = h.call(W1, "reconnect_mcp_server",
                         {{"request", {{"provider", "tolvane"}, {"serverName", " gh "}, {"workingDir", nullptr}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    // The id is made from the window and the provider, without the server's name, so two servers
    // of one provider share it.
    auto reply = h.wait_window_event(W1, "mcp_auth", W1 + "__mcp_auth_tolvane");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value["outcome"], "connected");
    const auto lines = lines_of(h, "mcp_reconnect");
    ASSERT_EQ(lines.size(), 1u);
    // The null workingDir of the request has become the window's folder.
    EXPECT_EQ(lines[0], (json{{"cmd", "mcp_reconnect"},
                              {"id", W1 + "__mcp_auth_tolvane"},
                              {"provider", "tolvane"},
                              {"serverName", " gh "},
                              {"workingDir", h.workspace().string()}}));
}

TEST(ProbeSandboxIsolation, EachWindowGetsOnlyItsOwnAnswer) {
    SidecarHarness h;
    // Both windows ask before either answer is awaited, so an answer sent to the wrong window
    // would show up below.
    auto first = h.call(W1, "probe_sandbox_isolation");
    auto second = h.call(W2, "probe_sandbox_isolation");
    ASSERT_TRUE(first.ok) << first.value;
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(first.value, nullptr);
    EXPECT_EQ(second.value, nullptr);

    for (const auto& window : {W1, W2}) {
        SCOPED_TRACE(window);
        ASSERT_TRUE(h.wait_window_event(window, "sandbox_status", window + "__sandbox_status"));
    }
    // Both answers are in once both lines were answered; the fake answers in order.
    ASSERT_TRUE(testing_support::poll_until([&] { return lines_of(h, "sandbox_status").size() == 2; }));
    for (const auto& window : {W1, W2}) {
        const auto got = events_named(h, window, "sandbox_status");
        // An answer sent to both windows would make this 2.
        ASSERT_EQ(got.size(), 1u) << window;
        EXPECT_EQ(got[0], (json{{"event", "sandbox_status"},
                                {"id", window + "__sandbox_status"},
                                {"available", false},
                                {"backend", nullptr}}));
    }
    // One sidecar served both, told the preferences before its first line.
    EXPECT_EQ(h.fake().start_lines().size(), 1u);
    EXPECT_EQ(json::parse(h.fake().record_lines().at(0))["cmd"], "set_preferences");
}

TEST(Connectors, ProviderChecks) {
    EXPECT_EQ(*connectors::known_provider("gemini"), "gemini");
    // Provider names are compared with their case.
    EXPECT_EQ(connectors::known_provider("Claude").error(), "Unknown provider: Claude");
    // No list at all means every provider, unlike the empty list above, which means none.
    auto all = connectors::refresh_targets(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"tolvane", "claude", "openai", "gemini", "mistral"}));
    auto request = connectors::server_request_from(json{{"provider", "claude"}, {"serverName", "a"}, {"extra", 1}});
    ASSERT_TRUE(request);
    // A missing workingDir leaves the field empty, and the unknown key "extra" is ignored; a value
    // of the wrong type is an error.
    EXPECT_FALSE(request->working_dir);
    EXPECT_EQ(connectors::server_request_from(json{{"provider", 1}, {"serverName", "a"}}).error(),
              "invalid type: integer `1`, expected a string");
}

}  // namespace connectors_test

}  // namespace connectors_connectors_test
}  // namespace
