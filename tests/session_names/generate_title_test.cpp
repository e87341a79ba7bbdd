// `generate_conversation_title` with the fake sidecar: the one `tab_name` line it writes (keys
// ascending, the id naming window and conversation, the side-job model's fields), and the reply
// renaming the conversation and the default-named session that holds it, events in order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/conversation.h"
#include "lib/session.h"
#include "persistence/persistence.h"
#include "session_names/generate_title.h"
#include "support/hook_override.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace generate_title_test {

using nlohmann::json;
using testing_support::HookOverride;
using testing_support::SidecarHarness;

const std::string W1 = SidecarHarness::W1;
// The chat of session "Session two" in "w1"; a UUID, as the reply's id must carry one.
const std::string T = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";

// Gives "w1" a session "Session two" whose only conversation is T, with the given setup.
void add_session_two(SidecarHarness& h, tolvane::ConversationSetup setup = {}) {
    // The title "New chat" counts as untitled and "Session two" as a made-up name; both are needed
    // for a generated title to pass from the chat to its session.
    tolvane::Conversation chat;
    chat.id = T;
    chat.title = "New chat";
    chat.setup = std::move(setup);
    tolvane::Session session;
    session.id = "session-two";
    session.name = "Session two";
    session.worktree_path = (h.workspace() / "worktree").string();
    session.conversations.add(std::move(chat));
    // The window must already exist, as at throws for an unknown label. The comma expression gives
    // the lambda a value to return, since push_back returns nothing.
    h.app().windows.with([&](auto& windows) { return windows.at(W1).sessions.push_back(session), 0; });
}

// Matches the raw text of each recorded line, so the search relies on JSON written without a space
// after the colon. A line spaced differently would look like no request at all.
std::vector<std::string> tab_name_lines(SidecarHarness& h) {
    std::vector<std::string> out;
    for (auto& line : h.fake().record_lines())
        if (line.find(R"("cmd":"tab_name")") != std::string::npos) out.push_back(line);
    return out;
}

// ordered_json keeps the keys in the order of the text. The plain json type sorts them, so with it
// the check for ascending keys would pass whatever order was written.
std::vector<std::string> keys_as_written(const std::string& line) {
    std::vector<std::string> keys;
    auto value = nlohmann::ordered_json::parse(line);
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Compared as a whole vector, so an extra, missing or misplaced key fails the test.
const std::vector<std::string> TAB_NAME_KEYS = {"binding",      "cmd",         "id",     "localApiKey", "localBaseUrl",
                                                "localModelId", "modelSource", "prompt", "provider"};

TEST(GenerateTitle, TheReplyRenamesTheChatAndItsDefaultNamedSessionInOrder) {
    SidecarHarness h;
    add_session_two(h);
    std::atomic<int> saves{0};
    // The override is declared after the counter and is therefore destroyed first, so its lambda
    // does not outlive the variable it refers to.
    HookOverride<void()> saver(persistence::save_windows, [&] { ++saves; });

    // The padding and the newline are there to show that the prompt reaches the sidecar unchanged.
    // The title expected below is its first five words without them.
    const std::string prompt = "  Please fix the failing tests in the parser\n";
    auto answer = h.call(W1, "generate_conversation_title", {{"prompt", prompt}, {"conversationId", T}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // The answer carries no title; the new name is seen through the events and the window's
    // records.
    EXPECT_TRUE(answer.value.is_null());

    // Waits for the later of the two events, so the conversation's event must already be recorded
    // when the list is read below.
    auto renamed = h.wait_events("session-renamed", 1);
    ASSERT_EQ(renamed.size(), 1u);
    const std::string title = "Please fix the failing tests";
    std::vector<std::string> order;
    for (const auto& e : h.events().events()) {
        // Unrelated events are passed over, but each occurrence of these two is kept, so a
        // repeated rename would fail the comparison of order as well.
        if (e.event != "conversation-renamed" && e.event != "session-renamed") continue;
        order.push_back(e.event);
        EXPECT_EQ(e.window, W1);
        const json expected = e.event == "conversation-renamed" ? json{{"conversationId", T}, {"title", title}}
                                                                : json{{"sessionId", "session-two"}, {"name", title}};
        EXPECT_EQ(e.payload, expected) << e.event;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"conversation-renamed", "session-renamed"}));
    // Two records change, the chat and its session, but they are saved together once.
    EXPECT_EQ(saves, 1);
    h.app().windows.with([&](auto& windows) {
        auto& w = windows.at(W1);
        EXPECT_EQ(w.session("session-two")->name, title);
        EXPECT_EQ(w.conversation(T)->title, title);
        return 0;
    });

    const auto lines = tab_name_lines(h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_as_written(lines[0]), TAB_NAME_KEYS);
    const json line = json::parse(lines[0]);
    // The id joins its parts with double underscores: w1, then the conversation's UUID, then
    // tabname.
    EXPECT_EQ(line["id"], W1 + "__" + T + "__tabname");
    EXPECT_EQ(line["prompt"], prompt);
    EXPECT_EQ(line["provider"], "claude");
    EXPECT_TRUE(line["binding"].is_object());
    // Without a local model these keys are still written, with null as their value, so the line
    // has the same set of keys in both cases.
    for (const char* key : {"localApiKey", "localBaseUrl", "localModelId", "modelSource"})
        EXPECT_TRUE(line[key].is_null()) << key;
}

TEST(GenerateTitle, TheSideJobModelOfTheConversationsProviderGoesOnTheLine) {
    SidecarHarness h;
    tolvane::ConversationSetup setup;
    setup.provider = "tolvane";
    setup.model = "on-device";
    add_session_two(h, setup);
    std::mutex mutex;
    std::vector<std::pair<std::optional<std::string>, std::string>> asked;
    // Replaces the model lookup and notes what it was asked. The mutex guards the list because the
    // lookup may run on a thread other than the test's.
    HookOverride<tolvane_model::UtilityModel(const std::optional<std::string>&, const std::string&)> model(
        tolvane_model::utility_model, [&](const std::optional<std::string>& m, const std::string& provider) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(m, provider);
            return tolvane_model::UtilityModel{.base_url = "http://127.0.0.1:9/v1",
                                               .model_id = "small",
                                               .api_key = std::nullopt,
                                               .source = tolvane_model::Source::on_device};
        });

    auto answer = h.call(W1, "generate_conversation_title", {{"prompt", "Rename me"}, {"conversationId", T}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // The command can answer before the sidecar has recorded the line, so the test polls for it
    // instead of reading at once.
    ASSERT_TRUE(testing_support::poll_until([&] { return !tab_name_lines(h).empty(); }));
    const json line = json::parse(tab_name_lines(h).at(0));
    EXPECT_EQ(line["provider"], "tolvane");
    EXPECT_EQ(line["localBaseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(line["localModelId"], "small");
    EXPECT_TRUE(line["localApiKey"].is_null());
    // The on_device source is spelled "local" on the line, so the enumerator's name is not what
    // the sidecar sees.
    EXPECT_EQ(line["modelSource"], "local");
    std::lock_guard<std::mutex> lock(mutex);
    // One request leads to one lookup, given the model and the provider of the conversation's own
    // setup.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "on-device");
    EXPECT_EQ(asked[0].second, "tolvane");
}

TEST(GenerateTitle, AnUnknownConversationIsAskedForWithTheDefaultProvider) {
    // add_session_two is not called here, so no session holding T is added. The line is still
    // sent, with claude as its provider and an id built from the ids in the request.
    SidecarHarness h;
    auto answer = h.call(W1, "generate_conversation_title", {{"prompt", "Hello there"}, {"conversationId", T}});
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_TRUE(testing_support::poll_until([&] { return !tab_name_lines(h).empty(); }));
    const json line = json::parse(tab_name_lines(h).at(0));
    EXPECT_EQ(line["provider"], "claude");
    EXPECT_EQ(line["id"], W1 + "__" + T + "__tabname");
}

}  // namespace generate_title_test
}  // namespace
