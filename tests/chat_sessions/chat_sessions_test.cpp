// Listing the harnesses' earlier chat sessions on the whole road: the five `list_sessions` lines
// the fake sidecar receives, the folder they name, the answers that reach the window, and the
// failures that write nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conversations/chat_sessions.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"

namespace {
namespace chat_sessions_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::SidecarHarness;

const std::string W1 = SidecarHarness::W1;
// The order matters: five_lines compares the sidecar's line i with provider i.
const std::vector<std::string> PROVIDERS = {"tolvane", "claude", "openai", "gemini", "mistral"};

// Keeps each matching line as raw text, so that its exact form can be checked; a line without a
// cmd key reads as empty and is skipped.
std::vector<std::string> raw_lines_of(SidecarHarness& h, const std::string& cmd) {
    std::vector<std::string> out;
    for (const auto& line : h.fake().record_lines())
        if (json::parse(line).value("cmd", "") == cmd) out.push_back(line);
    return out;
}

// The window's working folder, and optionally a session of its own whose worktree is `worktree`.
void set_folders(SidecarHarness& h, const std::optional<fs::path>& working,
                 const std::optional<fs::path>& worktree = std::nullopt,
                 const std::optional<std::string>& active_session_id = std::nullopt) {
    // The lock is held to the end of the function, so the folder, the session and the active id
    // change together.
    auto windows = h.app().windows.lock();
    auto& w = windows->at(W1);
    w.working_folder = working;
    if (worktree) {
        tolvane::Session session;
        session.id = "session-1f0e8a52-6b7c-4d3e-9a10-b2c3d4e5f607";
        session.name = "Session one";
        session.worktree_path = worktree->string();
        w.sessions.push_back(std::move(session));
    }
    // Set apart from the session above, so the id can name that session, one that does not exist,
    // or none.
    w.active_session_id = active_session_id;
}

// Waits for the five lines and answers them parsed, checking each raw line's exact text.
std::vector<json> five_lines(SidecarHarness& h, const json& request_id, const fs::path& folder) {
    // The lines may arrive after the call has answered, so this waits for at least five. The exact
    // count on the second read then fails on a surplus line already written.
    EXPECT_TRUE(testing_support::poll_until([&] { return raw_lines_of(h, "list_sessions").size() >= 5; }));
    const auto raw = raw_lines_of(h, "list_sessions");
    EXPECT_EQ(raw.size(), 5u);
    std::vector<json> parsed;
    // A wrong count does not stop the function, so both bounds keep the loop inside the two lists,
    // and the result can be shorter than five.
    for (std::size_t i = 0; i < raw.size() && i < PROVIDERS.size(); ++i) {
        // Compact, keys in ascending order.
        EXPECT_EQ(raw[i], R"({"cmd":"list_sessions","id":"w1__sessions_)" + PROVIDERS[i] + R"(","provider":")" +
                              PROVIDERS[i] + R"(","requestId":)" + request_id.dump() + R"(,"workingDir":)" +
                              json(folder.string()).dump() + "}");
        parsed.push_back(json::parse(raw[i]));
    }
    return parsed;
}

TEST(ListChatSessions, StartsTheSidecarAndWritesOneLinePerProviderInOrder) {
    SidecarHarness h;
    set_folders(h, h.workspace());
    // Nothing has been started yet, so the single start counted at the end comes from the call,
    // and all five lines share it.
    ASSERT_TRUE(h.fake().start_lines().empty());

    auto answer = h.call(W1, "list_chat_sessions", json::object());
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    // Without a requestId argument the lines still carry the key, as null.
    const auto lines = five_lines(h, nullptr, h.workspace());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front()["provider"], "tolvane");
    EXPECT_EQ(lines.back()["provider"], "mistral");
    EXPECT_EQ(h.fake().start_lines().size(), 1u);
}

TEST(ListChatSessions, TheRequestNumberTravelsOutAndBackToTheWindow) {
    SidecarHarness h;
    set_folders(h, h.workspace());
    auto answer = h.call(W1, "list_chat_sessions", {{"requestId", 7}});
    ASSERT_TRUE(answer.ok) << answer.value;
    five_lines(h, 7, h.workspace());
    for (const auto& provider : PROVIDERS) {
        auto listed = h.wait_window_event(W1, "list_sessions", W1 + "__sessions_" + provider);
        ASSERT_TRUE(listed) << provider;
        EXPECT_EQ(listed->value["requestId"], 7);
        EXPECT_EQ(listed->value["provider"], provider);
    }
    // Checked once all five answers have reached the first window. Searching with rfind at
    // position 0 is a prefix test, so no event of the second window may start with list_sessions.
    for (const auto& e : h.window_events(SidecarHarness::W2))
        EXPECT_EQ(e.value.value("event", "").rfind("list_sessions", 0), std::string::npos) << e.text;
}

TEST(ListChatSessions, ListsForTheActiveSessionsWorktreeOnlyWhenItNamesOneOfTheWindowsSessions) {
    const std::string session_id = "session-1f0e8a52-6b7c-4d3e-9a10-b2c3d4e5f607";
    struct Case {
        const char* name;
        std::optional<std::string> active;
        bool expect_worktree;
    };
    const Case cases[] = {
        {"the active session", session_id, true},
        {"an active id naming no session", std::string("session-gone"), false},
        {"no active session", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case starts the record empty, as five_lines expects exactly five
        // lines in all.
        SidecarHarness h;
        const fs::path worktree = h.home().root() / "sessions" / session_id;
        fs::create_directories(worktree);
        set_folders(h, h.workspace(), worktree, c.active);
        auto answer = h.call(W1, "list_chat_sessions", {{"requestId", 1}});
        ASSERT_TRUE(answer.ok) << answer.value;
        // An active id without a session is no error: the listing falls back to the window's
        // working folder.
        five_lines(h, 1, c.expect_worktree ? worktree : h.workspace());
    }
}

TEST(ListChatSessions, FailuresWriteNothing) {
    struct Case {
        const char* name;
        std::string window;
        json args;
        bool working_folder;
        std::string error_fragment;
    };
    // Each row breaks one thing only. 4294967296 is 2^32, one more than an unsigned 32-bit number
    // can hold, and the text "3" is refused, not converted.
    const Case cases[] = {
        {"no working folder", W1, json::object(), false, "No working directory set"},
        {"an unknown window", "w9", json::object(), true, "Window state not found"},
        {"a negative request number", W1, {{"requestId", -1}}, true, "requestId"},
        {"a request number over 32 bits", W1, {{"requestId", 4294967296ULL}}, true, "requestId"},
        {"a text request number", W1, {{"requestId", "3"}}, true, "requestId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarHarness h;
        if (c.working_folder) set_folders(h, h.workspace());
        auto answer = h.call(c.window, "list_chat_sessions", c.args);
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.value.get<std::string>().find(c.error_fragment), std::string::npos) << answer.value;
        // The arguments and the window must be checked before the sidecar is started, since a
        // failed call may leave neither a start nor a line.
        EXPECT_TRUE(h.fake().start_lines().empty()) << "no sidecar was started";
        EXPECT_TRUE(h.fake().record_lines().empty());
    }
}

TEST(ListChatSessions, TheLineBuilderNamesTheWindowAndProvider) {
    // Comparing json values ignores the key order, which five_lines checks on the raw text.
    EXPECT_EQ(conversations::list_sessions_command("main", "claude", std::nullopt, "/w"),
              (json{{"cmd", "list_sessions"},
                    {"id", "main__sessions_claude"},
                    {"provider", "claude"},
                    {"requestId", nullptr},
                    {"workingDir", "/w"}}));
}

}  // namespace chat_sessions_test
}  // namespace
