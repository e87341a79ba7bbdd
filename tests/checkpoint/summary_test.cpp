// Checkpoint summaries and conflict proposals through the fake sidecar: the one line each command
// writes (its keys in ascending order, the id naming the window, the side-job model and the
// provider it takes), the argument errors, and the fake's replies reaching the window unchanged as
// `session-event`, a failure as the error event followed by an empty answer.
#include "checkpoint/summary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_choice/access_choice.h"
#include "lib/conversation.h"
#include "support/hook_override.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace summary_test {

using nlohmann::json;
using testing_support::HookOverride;
using testing_support::SidecarHarness;

// Short names for the two window ids. The ids the sidecar lines carry start with the lower-cased
// window, as in "w1__summarize" and "w2__resolve_conflict".
const std::string W1 = SidecarHarness::W1;
const std::string W2 = SidecarHarness::W2;

// Matches on the raw text, so it relies on lines written without a space after the colon. The
// closing quote in the pattern keeps a command from matching a longer one that starts with the
// same word. It does not wait: a line not yet recorded is simply absent from the result.
std::vector<std::string> lines_of(SidecarHarness& h, const std::string& cmd) {
    std::vector<std::string> out;
    for (auto& line : h.fake().record_lines())
        if (line.find("\"cmd\":\"" + cmd + "\"") != std::string::npos) out.push_back(line);
    return out;
}

// Waits for `count` lines of `cmd`; answers them.
std::vector<std::string> wait_lines(SidecarHarness& h, const std::string& cmd, std::size_t count) {
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a timeout the caller gets fewer lines than it asked for, so callers check the
    // size or use `at(0)`, which throws on an empty list.
    EXPECT_TRUE(testing_support::poll_until([&] { return lines_of(h, cmd).size() >= count; }));
    return lines_of(h, cmd);
}

// Parses with `ordered_json`, which keeps the keys in the order of the text. Plain `json` sorts
// its keys, so a line written in the wrong order would still look right.
std::vector<std::string> keys_as_written(const std::string& line) {
    std::vector<std::string> keys;
    auto value = nlohmann::ordered_json::parse(line);
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The `session-event`s of `window` whose event is one of `names`, in order, once `count` arrived.
std::vector<testing_support::WindowEvent> events_named(SidecarHarness& h, const std::string& window,
                                                       const std::vector<std::string>& names, std::size_t count) {
    // Refilled from the start on every poll; without the clear, an event seen by two polls would
    // be in the list twice.
    std::vector<testing_support::WindowEvent> found;
    testing_support::poll_until([&] {
        found.clear();
        for (auto& e : h.window_events(window))
            for (const auto& name : names)
                if (e.value.value("event", "") == name) found.push_back(e);
        // More events than asked for also end the wait, and the callers' exact size check then
        // reports the extra ones.
        return found.size() >= count;
    });
    // A timeout is not reported here: the list comes back short, and the caller's size check has
    // to catch it.
    return found;
}

// Replaces the setup of the window's first conversation, inside `windows.with`. Both `at` calls
// throw if the window or its first conversation does not exist, so a test cannot go on with a
// setup that was never applied.
void set_setup(SidecarHarness& h, const std::string& window, tolvane::ConversationSetup setup) {
    h.app().windows.with([&](auto& windows) {
        auto& w = windows.at(window);
        w.conversations.conversations.at(0).setup = std::move(setup);
        return 0;
    });
}

// Compared as a whole vector, so both the set of keys and their order count: a new key on the line
// has to be added here at its sorted place. Optional values are listed too, because they are
// written as null and not left out.
const std::vector<std::string> SUMMARIZE_KEYS = {"binding",      "checkpointId", "cmd",         "diffs",
                                                 "files",        "id",           "localApiKey", "localBaseUrl",
                                                 "localModelId", "modelSource",  "provider",    "userPrompt"};

TEST(SummarizeCheckpoint, WritesOneSummarizeLineAndTheSummaryReachesTheWindowUnchanged) {
    SidecarHarness h;
    // Leaves out `diffs` and `conversationId`, so that the null values checked further down come
    // from arguments that were not given.
    const json args = {{"checkpointId", "abc12345"},
                       {"userPrompt", "Fix the parser bug please"},
                       {"files", {"parser.rs", "lexer.rs"}},
                       {"provider", "claude"}};
    auto answer = h.call(W1, "summarize_checkpoint", args);
    ASSERT_TRUE(answer.ok) << answer.value;
    // The call itself returns nothing; the summary comes later, as a window event.
    EXPECT_TRUE(answer.value.is_null());

    const auto lines = wait_lines(h, "summarize", 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_as_written(lines[0]), SUMMARIZE_KEYS);
    const json line = json::parse(lines[0]);
    EXPECT_EQ(line["id"], "w1__summarize");
    EXPECT_EQ(line["checkpointId"], "abc12345");
    EXPECT_EQ(line["userPrompt"], "Fix the parser bug please");
    EXPECT_EQ(line["files"], json({"parser.rs", "lexer.rs"}));
    EXPECT_EQ(line["provider"], "claude");
    EXPECT_EQ(line["binding"], access_choice::binding_json("claude"));
    // The key list compared above already shows that these keys are on the line, so null here
    // means written as null, not missing.
    for (const char* key : {"diffs", "localApiKey", "localBaseUrl", "localModelId", "modelSource"})
        EXPECT_TRUE(line[key].is_null()) << key;

    auto summary = h.wait_window_event(W1, "summary", std::string("w1__summarize"));
    ASSERT_TRUE(summary.has_value());
    // Compares the event's text and not its parsed value, so a reordered or re-serialized reply
    // would fail. The fake's reply echoes the request: the prompt becomes the name, and the two
    // files make up the description.
    EXPECT_EQ(summary->text, R"({"event":"summary","id":"w1__summarize","checkpointId":"abc12345",)"
                             R"("name":"Fix the parser bug please","description":"Changed parser.rs, lexer.rs"})");
    // Asked only after W1 has its event; earlier, W2 would be empty wherever the reply went.
    EXPECT_TRUE(h.window_events(W2).empty());
}

// The prompt "@fake fail" makes the fake report a failure. The closing summary still carries the
// checkpoint id with an empty name and description, so whoever waits for that checkpoint gets an
// answer.
TEST(SummarizeCheckpoint, AFailedModelSendsTheErrorThenAnEmptySummary) {
    SidecarHarness h;
    auto answer = h.call(W1, "summarize_checkpoint",
                         {{"checkpointId", "abc12345"},
                          {"userPrompt", "@fake fail"},
                          {"files", json::array()},
                          {"diffs", "--- a.txt ---\n+x"},
                          {"provider", "claude"}});
    // The call succeeds even though the model fails, since the failure is only reported later
    // through the events.
    ASSERT_TRUE(answer.ok) << answer.value;
    // Both names are collected into one list, which is what lets the test see that the error comes
    // before the empty summary.
    const auto events = events_named(h, W1, {"summary_error", "summary"}, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value, json({{"event", "summary_error"}, {"id", "w1__summarize"}, {"error", "fake summary failed"}}));
    EXPECT_EQ(events[1].value, json({{"event", "summary"},
                                     {"id", "w1__summarize"},
                                     {"checkpointId", "abc12345"},
                                     {"name", ""},
                                     {"description", ""}}));
    // No wait is needed, as the two events above are the answer to this very line.
    EXPECT_EQ(json::parse(lines_of(h, "summarize").at(0))["diffs"], "--- a.txt ---\n+x");
}

TEST(SummarizeCheckpoint, TheBuiltInAgentsSideJobModelOfTheConversationGoesOnTheLine) {
    SidecarHarness h;
    tolvane::ConversationSetup setup;
    setup.provider = "tolvane";
    setup.model = "on-device";
    set_setup(h, W1, setup);
    // Declared before the override whose lambda refers to them, so they are destroyed after it and
    // the hook never writes to a dead vector.
    std::mutex mutex;
    std::vector<std::pair<std::optional<std::string>, std::string>> asked;
    HookOverride<tolvane_model::UtilityModel(const std::optional<std::string>&, const std::string&)> model(
        tolvane_model::utility_model, [&](const std::optional<std::string>& m, const std::string& provider) {
            // The hook may run on another thread than the test, so each access to `asked` takes
            // the lock, including the reads at the end.
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(m, provider);
            return tolvane_model::UtilityModel{.base_url = "http://127.0.0.1:9/v1",
                                               .model_id = "small",
                                               .api_key = "local-key",
                                               .source = tolvane_model::Source::on_device};
        });

    // The arguments name the conversation but no model, so the "on-device" that the hook receives
    // can only come from the conversation's setup.
    auto answer = h.call(W1, "summarize_checkpoint",
                         {{"checkpointId", "abc12345"},
                          {"userPrompt", "p"},
                          {"files", {"a.txt"}},
                          {"provider", "tolvane"},
                          {"conversationId", SidecarHarness::C}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const json line = json::parse(wait_lines(h, "summarize", 1).at(0));
    EXPECT_EQ(line["provider"], "tolvane");
    EXPECT_EQ(line["localBaseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(line["localModelId"], "small");
    EXPECT_EQ(line["localApiKey"], "local-key");
    // The source is written under another name than its enumerator: `Source::on_device` goes on
    // the line as "local".
    EXPECT_EQ(line["modelSource"], "local");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "on-device");
    EXPECT_EQ(asked[0].second, "tolvane");
}

// The id is made of the window and the command only, so two requests in flight cannot be told
// apart by it. The checkpoint id in each reply does that, and the replies come in the order of the
// calls.
TEST(SummarizeCheckpoint, TwoSummariesShareTheIdAndAnswerWithTheirOwnCheckpoints) {
    SidecarHarness h;
    for (const char* checkpoint : {"aaaa1111", "bbbb2222"}) {
        auto answer = h.call(W1, "summarize_checkpoint",
                             {{"checkpointId", checkpoint}, {"userPrompt", "p"}, {"files", {"x"}}, {"provider", "claude"}});
        ASSERT_TRUE(answer.ok) << answer.value;
    }
    const auto events = events_named(h, W1, {"summary"}, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value["id"], "w1__summarize");
    EXPECT_EQ(events[1].value["id"], "w1__summarize");
    EXPECT_EQ(events[0].value["checkpointId"], "aaaa1111");
    EXPECT_EQ(events[1].value["checkpointId"], "bbbb2222");
}

TEST(SummarizeCheckpoint, ArgumentsThatDoNotDecodeSendNothing) {
    SidecarHarness h;
    // A valid set of arguments; each case below breaks one thing in a copy of it, so the error can
    // only come from that change.
    const json full = {{"checkpointId", "c"}, {"userPrompt", "p"}, {"files", {"x"}}, {"provider", "claude"}};
    struct ArgumentCase {
        std::string name;
        json args;
        std::string error;
    };
    json no_provider = full;
    no_provider.erase("provider");
    json no_checkpoint = full;
    no_checkpoint.erase("checkpointId");
    json files_text = full;
    files_text["files"] = "x";
    const std::vector<ArgumentCase> cases = {
        {"no provider", no_provider, "command summarize_checkpoint missing required key provider"},
        {"no checkpoint", no_checkpoint, "command summarize_checkpoint missing required key checkpointId"},
        {"files not a list", files_text, "invalid args `files` for command `summarize_checkpoint`: "},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = h.call(W1, "summarize_checkpoint", c.args);
        ASSERT_FALSE(answer.ok);
        // `rfind` with position 0 is a prefix test. The list case needs it, because its expected
        // text stops at the colon, before the detail of the decoding error.
        EXPECT_EQ(answer.value.get<std::string>().rfind(c.error, 0), 0u) << answer.value;
    }
    EXPECT_TRUE(lines_of(h, "summarize").empty());
}

// Shorter than the summarize line: no local model keys are written for a conflict.
const std::vector<std::string> RESOLVE_KEYS = {"binding", "cmd", "files", "id", "provider"};

TEST(ResolveMergeConflict, WritesTheActiveConversationsProviderAndTheProposalsReachTheWindow) {
    SidecarHarness h;
    tolvane::ConversationSetup setup;
    setup.provider = "openai";
    set_setup(h, W1, setup);
    // Only the first entry is a usable conflict. The empty path and the plain string show that the
    // list is passed on as given, without filtering, and that the sidecar side drops what it
    // cannot use.
    const json files = json::parse(R"([
        {"path":"a.txt","conflicted":"top\n<<<<<<< ours\nmine\n=======\ntheirs\n>>>>>>> theirs\n",
         "session_side":"ours","target":"0123abcd"},
        {"path":"","conflicted":"dropped by the sidecar"},
        "not an object"])");
    // No provider is passed, so "openai" has to come from the window's conversation, while
    // `access` ends up in the binding.
    auto answer = h.call(W1, "resolve_merge_conflict", {{"files", files}, {"access", "api_key"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());

    const auto lines = wait_lines(h, "resolve_conflict", 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_as_written(lines[0]), RESOLVE_KEYS);
    const json line = json::parse(lines[0]);
    EXPECT_EQ(line["id"], "w1__resolve_conflict");
    EXPECT_EQ(line["provider"], "openai");
    EXPECT_EQ(line["files"], files);
    EXPECT_EQ(line["binding"], access_choice::binding_json("openai", "api_key"));

    auto proposal = h.wait_window_event(W1, "conflict_resolution", std::string("w1__resolve_conflict"));
    ASSERT_TRUE(proposal.has_value());
    // One proposal for three entries. The fake removes the marker lines and keeps both sides, so
    // "mine" and "theirs" follow "top".
    EXPECT_EQ(proposal->text, R"({"event":"conflict_resolution","id":"w1__resolve_conflict","resolutions":[)"
                              R"({"path":"a.txt","resolved":"top\nmine\ntheirs\n","summary":"Kept both versions"}]})");
}

TEST(ResolveMergeConflict, AWindowWithoutConversationsAsksClaudeAndAnEmptyListIsStillSent) {
    SidecarHarness h;
    // Empties the second window's conversations, leaving no setup to take a provider from; the
    // line then falls back to "claude".
    h.app().windows.with([&](auto& windows) {
        windows.at(W2).conversations = tolvane::Conversations{};
        return 0;
    });
    auto answer = h.call(W2, "resolve_merge_conflict", {{"files", json::array()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const json line = json::parse(wait_lines(h, "resolve_conflict", 1).at(0));
    EXPECT_EQ(line["provider"], "claude");
    EXPECT_EQ(line["id"], "w2__resolve_conflict");
    // An empty list is not short-cut: the line is written and the reply has an empty list of
    // resolutions.
    EXPECT_EQ(line["files"], json::array());
    EXPECT_EQ(line["binding"], access_choice::binding_json("claude"));
    auto proposal = h.wait_window_event(W2, "conflict_resolution");
    ASSERT_TRUE(proposal.has_value());
    EXPECT_EQ(proposal->value["resolutions"], json::array());
}

TEST(ResolveMergeConflict, AFailedModelSendsTheErrorThenAnEmptyAnswer) {
    SidecarHarness h;
    // Here the failure marker sits in the conflicted text, as this command has no prompt.
    auto answer = h.call(W1, "resolve_merge_conflict",
                         {{"files", json::parse(R"([{"path":"a.txt","conflicted":"@fake fail"}])")}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto events = events_named(h, W1, {"conflict_resolution_error", "conflict_resolution"}, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value, json({{"event", "conflict_resolution_error"},
                                     {"id", "w1__resolve_conflict"},
                                     {"error", "fake resolution failed"}}));
    EXPECT_EQ(events[1].value,
              json({{"event", "conflict_resolution"}, {"id", "w1__resolve_conflict"}, {"resolutions", json::array()}}));
}

TEST(ResolveMergeConflict, ArgumentsThatDoNotDecodeSendNothing) {
    SidecarHarness h;
    auto missing = h.call(W1, "resolve_merge_conflict", json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command resolve_merge_conflict missing required key files");
    // `access` may be left out, as the tests above do, but a value of the wrong type is refused
    // and not ignored.
    auto bad_access = h.call(W1, "resolve_merge_conflict", {{"files", json::array()}, {"access", 3}});
    ASSERT_FALSE(bad_access.ok);
    EXPECT_EQ(bad_access.value.get<std::string>().rfind("invalid args `access` for command `resolve_merge_conflict`: ", 0),
              0u)
        << bad_access.value;
    // Both calls have already returned their errors, so the record is read without waiting.
    EXPECT_TRUE(lines_of(h, "resolve_conflict").empty());
}

}  // namespace summary_test
}  // namespace
