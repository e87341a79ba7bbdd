// The Save's context for Save recording (agents of the open tabs, every conversation once, open
// tabs first, the author from the token) and the report of a fork point unread at birth (the
// warning and the analytics event with its error class).
#include "sessions/save_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/claims.h"
#include "lib/session.h"
#include "support/analytics_recorder.h"
#include "support/log_capture.h"

namespace {
namespace save_context_test {

using activity_capture::SavedConversation;

// Builds a conversation record with a fixed title. A provider or model left out stays unset
// instead of becoming an empty string, which is how the table reaches the fallback labels:
// chat("a") is expected as "claude (default)" and chat("b", "codex") as "codex (default)".
tolvane::Conversation chat(const std::string& id, std::optional<std::string> provider = std::nullopt,
                           std::optional<std::string> model = std::nullopt) {
    tolvane::Conversation c;
    c.id = id;
    c.title = "New chat";
    c.setup.provider = std::move(provider);
    c.setup.model = std::move(model);
    return c;
}

// The records and the open tab ids are set independently and never checked against each other, so
// a row can open an id that has no record, or hold two records with one id.
tolvane::Session session_with(std::vector<tolvane::Conversation> records, std::vector<std::string> open) {
    tolvane::Session s;
    s.id = "session-1";
    s.name = "Fix the login";
    s.conversations.conversations = std::move(records);
    s.conversations.open = std::move(open);
    return s;
}

TEST(SaveContextForRecording, FollowsTheTable) {
    struct Row {
        std::string what;
        tolvane::Session session;
        // Expected labels of the open tabs alone, without repeats; a conversation whose tab is
        // closed adds no agent.
        std::vector<std::string> agents;
        std::vector<SavedConversation> conversations;
    };
    // In the first row the tabs a, b and c run claude, openai with model m, and claude again: two
    // agents, since the second claude label is dropped, but three conversations. In the last row
    // the id "a" has two records and the first one's provider wins, so openai appears nowhere.
    const std::vector<Row> rows = {
        {"agents once each, in tab order",
         session_with({chat("a", "claude"), chat("b", "openai", "m"), chat("c", "claude")}, {"a", "b", "c"}),
         {"claude (default)", "openai (m)"},
         {{"a", "claude (default)"}, {"b", "openai (m)"}, {"c", "claude (default)"}}},
        {"open tabs first, then the rest in record order",
         session_with({chat("a"), chat("b", "codex")}, {"b"}),
         {"codex (default)"},
         {{"b", "codex (default)"}, {"a", "claude (default)"}}},
        {"an open id without a record adds nothing",
         session_with({chat("a")}, {"ghost", "a"}),
         {"claude (default)"},
         {{"a", "claude (default)"}}},
        {"no open tab: every record, no agents",
         session_with({chat("a", "openai"), chat("b")}, {}),
         {},
         {{"a", "openai (default)"}, {"b", "claude (default)"}}},
        {"a record twice is listed once",
         session_with({chat("a"), chat("a", "openai")}, {"a"}),
         {"claude (default)"},
         {{"a", "claude (default)"}}},
    };
    auth::TokenFacts facts;
    facts.user_id = "user-7";
    facts.first_name = "Ada";
    facts.last_name = "Lovelace";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto context = sessions::activity_capture_save_context(row.session, facts, "0.69.0");
        EXPECT_EQ(context.agents, row.agents);
        EXPECT_EQ(context.conversations, row.conversations);
        EXPECT_EQ(context.session_id, "session-1");
        EXPECT_EQ(context.session, "Fix the login");
        EXPECT_EQ(context.author_id, "user-7");
        EXPECT_EQ(context.author_name, "Ada Lovelace");
        EXPECT_EQ(context.app_version, "0.69.0");
        // session_with fills in just the id, the name and the conversations, and for such a
        // session the expected start is the unreadable boundary.
        EXPECT_EQ(context.since, activity_capture::Boundary::unreadable());
    }
}

// With both names missing the author must be an empty string, not the lone space that joining two
// empty names would leave.
TEST(SaveContextForRecording, ATokenWithoutNamesOrIdGivesEmptyTexts) {
    const auto context = sessions::activity_capture_save_context(session_with({}, {}), auth::TokenFacts{}, "1.0.0");
    EXPECT_EQ(context.author_id, "");
    EXPECT_EQ(context.author_name, "");
    EXPECT_TRUE(context.conversations.empty());
}

TEST(BirthAnchorReport, LogsAndSubmitsTheErrorClass) {
    struct Row {
        std::string reason;
        // The class is expected from the error wording inside the reason: "Operation not
        // permitted" gives EPERM, "Input/output error" gives EIO, and a reason with no such
        // wording gives "other".
        std::string errno_class;
    };
    const std::vector<Row> rows = {
        {"rev-parse returned nothing", "other"},
        {"git rev-parse refs/heads/main failed: error: Operation not permitted", "EPERM"},
        {"fatal: unable to read: Input/output error", "EIO"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        // Recorder and log capture are made anew for each row and before the report, so the count
        // of one event below covers this row's call alone.
        testing_support::AnalyticsRecorder recorder;
        recorder.start();
        testing_support::LogCapture logs;
        sessions::report_birth_anchor_failure("session/fix-3f9a2c", row.reason);
        EXPECT_TRUE(logs.contains("Couldn't record session 'session/fix-3f9a2c's fork point at birth: " + row.reason));
        const auto events = recorder.named("session_birth_anchor_failed");
        // Must stop the test on a mismatch, because the next line indexes the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].properties["errno_class"], row.errno_class);
    }
}

}  // namespace save_context_test
}  // namespace
