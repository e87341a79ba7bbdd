// The summarize-activity call: the one command line the fake sidecar receives (keys ascending,
// the ids, the binding, the side-job model's fields), and the routing of reply lines through
// `on_reply` to the wait registered before the send: replies written before the send returns,
// malformed and late lines, replaced waits and failed sends.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access_choice/access_choice.h"
#include "activity_capture/call.h"
#include "support/log_capture.h"
#include "support/sidecar_harness.h"
#include "tolvane_model/tolvane_model.h"

namespace {
namespace call_test {

using activity_capture::call::await_reply;
using activity_capture::call::CallResult;
using activity_capture::call::Error;
using activity_capture::call::on_reply;
using activity_capture::call::REPLIES;
using activity_capture::call::Target;
using nlohmann::json;
using testing_support::LogCapture;
using testing_support::SidecarHarness;

// Must match the target the call logs under. If it did not, `call_logs` would return nothing and
// each check for an empty log would pass without proving anything.
constexpr const char* CALL_TARGET = "tolvane_desktop_lib::activity_capture::call";
const std::string MALFORMED = "[activity-capture] a reply is malformed; dropped";
const std::string NOBODY_WAITS = "[activity-capture] a reply arrived for an entry nobody waits on (late or unknown)";

// Only against hangs: every case that is not about the deadline ends long before it.
constexpr std::chrono::milliseconds LONG_WAIT{30000};
// For the cases that are meant to run out, so they cost 50 ms each rather than the full deadline.
constexpr std::chrono::milliseconds SHORT_WAIT{50};

// Parsed as `ordered_json`, which keeps the keys as they stand in the line. Plain `json` sorts
// them and would hide a wrong order.
std::vector<std::string> keys_as_written(const std::string& line) {
    std::vector<std::string> keys;
    auto value = nlohmann::ordered_json::parse(line);
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Matches the raw text, without a space after the colon, to pick this command out of whatever else
// the sidecar was sent.
std::vector<std::string> summarize_lines(SidecarHarness& h) {
    std::vector<std::string> out;
    for (auto& line : h.fake().record_lines())
        if (line.find(R"("cmd":"summarize_activity")") != std::string::npos) out.push_back(line);
    return out;
}

// The call's own log lines as "LEVEL message".
std::vector<std::string> call_logs(const LogCapture& logs) {
    // Lines from other modules are left out, so the tests can compare the whole list and notice an
    // extra line as well as a lacking one.
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        if (line.target == CALL_TARGET) out.push_back(std::string(logging::display(line.level)) + " " + line.message);
    return out;
}

// Uses the same "LEVEL message" form as `call_logs`, so an expected line also fixes the level: a
// dropped reply warns, a late one only informs.
std::string warn(const std::string& message) { return std::string(logging::display(logging::Level::warn)) + " " + message; }
std::string info(const std::string& message) { return std::string(logging::display(logging::Level::info)) + " " + message; }

// "model: answer" for a reply, "error: display" for a failure.
std::string outcome(const CallResult& result) {
    // The answer is dumped as compact JSON, so one string comparison covers both the model and the
    // whole answer.
    if (result.ok()) return result.value().model + ": " + result.value().answer->dump();
    return "error: " + result.error().display();
}

// Eleven keys in ascending order. The first test compares the order as written; the model test
// uses only the count.
const std::vector<std::string> COMMAND_KEYS = {"binding",      "cmd",         "entryId", "id",       "localApiKey", "localBaseUrl",
                                               "localModelId", "modelSource", "prompt",  "provider", "schema"};

// The whole path in one go: the command goes out to the fake sidecar, its scripted reply comes
// back, and the waiting caller gets it.
TEST(ActivityCall, OneCommandLineReachesTheSidecarAndItsReplyTheCaller) {
    SidecarHarness h;
    // A list with a single scripted reply, set before the request because the fake answers as soon
    // as the command arrives.
    h.fake().set("summarizeActivity", json::array({{{"answer", {{"requests", json::array()}}}, {"model", "m1"}}}));
    // The "@secret-prompt-text" marker is searched for in the log at the end: the prompt must
    // reach the sidecar but never a log line.
    const std::string prompt = "Which requests led to this Save? @secret-prompt-text";
    const json schema = {{"type", "object"}, {"required", {"requests"}}};

    // A default UtilityModel has no field set, which is the case where the four local keys are
    // null.
    const CallResult result = activity_capture::call::request_answer(Target{.entry_id = "entry-7", .provider = "claude"},
                                                                      prompt, schema, tolvane_model::UtilityModel{},
                                                                      LONG_WAIT);
    EXPECT_EQ(outcome(result), R"(m1: {"requests":[]})");

    const auto lines = summarize_lines(h);
    // Ends the test when no line was sent, since the checks below read the first one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_as_written(lines[0]), COMMAND_KEYS);
    const json line = json::parse(lines[0]);
    EXPECT_EQ(line["cmd"], "summarize_activity");
    EXPECT_EQ(line["entryId"], "entry-7");
    // The command id is derived from the entry id with a fixed prefix, while replies are matched
    // by `entryId`.
    EXPECT_EQ(line["id"], "activity-why__entry-7");
    EXPECT_EQ(line["prompt"], prompt);
    EXPECT_EQ(line["provider"], "claude");
    EXPECT_EQ(line["schema"], schema);
    // The key list above already showed these keys to be present, so an unset field is sent as
    // null and not left out.
    for (const char* key : {"localApiKey", "localBaseUrl", "localModelId", "modelSource"})
        EXPECT_TRUE(line[key].is_null()) << key;
    EXPECT_EQ(line["binding"], access_choice::binding_json("claude"));
    // The comparison before this holds for whatever shape `binding_json` returns. These two checks
    // fix the shape itself: the key is the singular "credential".
    EXPECT_TRUE(line["binding"].contains("credential")) << line["binding"].dump();
    EXPECT_FALSE(line["binding"].contains("credentials")) << line["binding"].dump();

    EXPECT_TRUE(h.log_lines_with("@secret-prompt-text").empty());
    // The registration must go once the reply is delivered, or a repeated reply would still find a
    // waiter.
    EXPECT_FALSE(REPLIES().waits("entry-7"));
}

TEST(ActivityCall, TheSideJobModelFillsTheFourLocalKeys) {
    struct Case {
        const char* name;
        tolvane_model::UtilityModel model;
        json expected;  // localApiKey, localBaseUrl, localModelId, modelSource
    };
    // Fields left as {} are expected as null, while the source is written out as text: "local",
    // "self-hosted" or "cloud".
    const std::vector<Case> cases = {
        {"local with a base URL only",
         {.base_url = "http://127.0.0.1:8181/v1", .model_id = {}, .api_key = {}, .source = tolvane_model::Source::on_device},
         {nullptr, "http://127.0.0.1:8181/v1", nullptr, "local"}},
        {"self-hosted with every field",
         {.base_url = "http://127.0.0.1:9/v1", .model_id = "small", .api_key = "k-1", .source = tolvane_model::Source::self_hosted},
         {"k-1", "http://127.0.0.1:9/v1", "small", "self-hosted"}},
        {"cloud", {.base_url = {}, .model_id = {}, .api_key = {}, .source = tolvane_model::Source::cloud}, {nullptr, nullptr, nullptr, "cloud"}},
    };
    // Made-up values that do not follow from the provider "tolvane", so equality below shows that
    // the command passes on the binding it was given.
    const json binding = {{"access", "x"}, {"credential", nullptr}, {"harness", "mastra"}};
    for (const auto& c : cases) {
        // Builds the command alone; no sidecar and no registration are involved.
        const json command = activity_capture::call::summarize_activity_command(
            Target{.entry_id = "e", .provider = "tolvane", .model = "on-device"}, "p", json::object(), binding, c.model);
        // A four-element array in the order of `expected`, so one comparison covers all four keys
        // and prints them together on failure.
        const json got = {command["localApiKey"], command["localBaseUrl"], command["localModelId"], command["modelSource"]};
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(command["binding"], binding) << c.name;
        EXPECT_EQ(command.size(), COMMAND_KEYS.size()) << c.name;  // the model text is never sent
    }
}

// Each reply line is handed to `on_reply` by the send itself, before the send returns: the
// registration made before the send is what lets it reach its waiter.
TEST(ActivityCall, ReplyLinesReachTheirWaiterThroughOnReply) {
    struct Case {
        const char* name;
        json reply;  // "entryId" is added for the case's own entry unless the line must lack it
        std::string expected;
        std::vector<std::string> logs;
    };
    // A reply with a known event and an entry id ends the wait even when its content is unusable:
    // an answer that is not an object becomes an error, a model that is not text becomes
    // "default". None of this is logged, unlike the malformed lines in the next test.
    const std::vector<Case> cases = {
        {"answer and model", {{"event", "activity_why"}, {"model", "m2"}, {"answer", {{"a", 1}}}}, R"(m2: {"a":1})", {}},
        {"no model", {{"event", "activity_why"}, {"answer", json::object()}}, "default: {}", {}},
        {"model not text", {{"event", "activity_why"}, {"model", 3}, {"answer", json::object()}}, "default: {}", {}},
        {"answer an array", {{"event", "activity_why"}, {"answer", json::array()}}, "error: the reply carries no answer", {}},
        {"answer a string", {{"event", "activity_why"}, {"answer", "{}"}}, "error: the reply carries no answer", {}},
        {"no answer", {{"event", "activity_why"}, {"model", "m"}}, "error: the reply carries no answer", {}},
        {"error text", {{"event", "activity_why_error"}, {"error", "rate limited"}}, "error: rate limited", {}},
        {"error without text", {{"event", "activity_why_error"}}, "error: the model gave no answer", {}},
        {"error not text", {{"event", "activity_why_error"}, {"error", 5}}, "error: the model gave no answer", {}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // An entry of its own for each case, so a registration left behind by one could not take
        // the reply of another.
        const std::string entry = std::string("routed-") + c.name;
        json reply = c.reply;
        reply["entryId"] = entry;
        // The comma expression runs `on_reply` first and then returns a successful status, so the
        // reply is delivered while the send is still under way.
        const CallResult result = await_reply(
            entry, [&]() -> tolvane::Status { return on_reply(reply), tolvane::Status{}; }, LONG_WAIT);
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        EXPECT_EQ(call_logs(logs), c.logs) << c.name;
        EXPECT_FALSE(REPLIES().waits(entry)) << c.name;
    }
}

TEST(ActivityCall, MalformedLinesOnlyLogAndTheWaitEndsByItsDeadline) {
    const std::string entry = "malformed-entry";
    // The first two cannot be matched to a waiter, the next two name one but carry no known event,
    // and the last is not an object at all. Each must be dropped without ending the wait.
    const std::vector<json> lines = {
        {{"event", "activity_why"}, {"answer", json::object()}},                    // no entryId
        {{"event", "activity_why"}, {"entryId", 4}, {"answer", json::object()}},    // entryId not text
        {{"entryId", entry}, {"answer", json::object()}},                           // no event
        {{"event", "activity_other"}, {"entryId", entry}, {"answer", json::object()}},
        json::array({"activity_why"}),
    };
    for (const auto& line : lines) {
        LogCapture logs;
        // The line is handed over while the entry is registered, so the timeout shows it was
        // refused and not merely too early.
        const CallResult result =
            await_reply(entry, [&]() -> tolvane::Status { return on_reply(line), tolvane::Status{}; }, SHORT_WAIT);
        // The text names 90s although only 50 ms were waited: it is fixed and does not follow the
        // deadline passed in.
        EXPECT_EQ(outcome(result), "error: no reply within 90s") << line.dump();
        EXPECT_EQ(result.error(), Error::timeout()) << line.dump();
        // Exactly one warning for each line, and nothing about an entry that nobody waits on.
        EXPECT_EQ(call_logs(logs), std::vector<std::string>{warn(MALFORMED)}) << line.dump();
        EXPECT_FALSE(REPLIES().waits(entry)) << line.dump();
    }
}

TEST(ActivityCall, ASecondWaitOnOneEntryEndsTheFirst) {
    const std::string entry = "replaced-entry";
    // Fulfilled from inside the first send. Registration comes before the send, so once this is
    // set the first wait is known to be registered.
    std::promise<void> first_sent;
    // Runs on its own thread because the wait blocks. Capturing by reference holds up as
    // `first.get()` below joins it while the locals are alive.
    auto first = std::async(std::launch::async, [&] {
        return await_reply(entry, [&]() -> tolvane::Status { return first_sent.set_value(), tolvane::Status{}; }, LONG_WAIT);
    });
    // Without this the second wait could register first and be the one that is replaced.
    first_sent.get_future().wait();

    LogCapture logs;
    const json reply = {{"event", "activity_why"}, {"entryId", entry}, {"model", "m"}, {"answer", {{"second", true}}}};
    // Registering the same entry again ends the first wait; the reply sent from within this send
    // then goes to the second.
    const CallResult second =
        await_reply(entry, [&]() -> tolvane::Status { return on_reply(reply), tolvane::Status{}; }, LONG_WAIT);
    // Returns long before LONG_WAIT, because being replaced wakes the first waiter with an error
    // of its own.
    EXPECT_EQ(outcome(first.get()), "error: the wait for the reply was replaced");
    EXPECT_EQ(outcome(second), R"(m: {"second":true})");
    EXPECT_EQ(call_logs(logs), std::vector<std::string>{});
    EXPECT_FALSE(REPLIES().waits(entry));
}

TEST(ActivityCall, AReplyAfterTheDeadlineIsLoggedAndChangesNothing) {
    const std::string entry = "late-entry";
    LogCapture logs;
    // The send succeeds and no reply follows, so the wait runs its full 50 ms and then removes its
    // registration.
    const CallResult timed_out = await_reply(entry, [] { return tolvane::Status{}; }, SHORT_WAIT);
    EXPECT_EQ(outcome(timed_out), "error: no reply within 90s");
    EXPECT_FALSE(REPLIES().waits(entry));

    // The line itself is well formed, so it is logged as info, not as a malformed warning, and it
    // must not be stored for a later wait.
    on_reply({{"event", "activity_why"}, {"entryId", entry}, {"answer", json::object()}});
    EXPECT_EQ(call_logs(logs), std::vector<std::string>{info(NOBODY_WAITS)});
    EXPECT_FALSE(REPLIES().waits(entry));

    // The next wait for the same entry gets its own reply, not the late one.
    const json reply = {{"event", "activity_why"}, {"entryId", entry}, {"model", "next"}, {"answer", json::object()}};
    // Uses the same entry id on purpose: had the late reply been kept, the model would read
    // "default" instead of "next".
    const CallResult next =
        await_reply(entry, [&]() -> tolvane::Status { return on_reply(reply), tolvane::Status{}; }, LONG_WAIT);
    EXPECT_EQ(outcome(next), "next: {}");
}

TEST(ActivityCall, AFailedSendAnswersTheSendersTextAndLeavesNoRegistration) {
    const std::string entry = "unsent-entry";
    LogCapture logs;
    // With LONG_WAIT as the deadline, the sender's own text in the result shows that a failed send
    // ends the call without waiting for a reply.
    const CallResult result = await_reply(
        entry, [] { return tolvane::Status{tolvane::fail("Failed to send to sidecar: Broken pipe")}; }, LONG_WAIT);
    EXPECT_EQ(outcome(result), "error: Failed to send to sidecar: Broken pipe");
    EXPECT_FALSE(REPLIES().waits(entry));
    EXPECT_EQ(call_logs(logs), std::vector<std::string>{});

    // The capture was still empty just before, so the single info line below belongs to this reply
    // and confirms that the entry is no longer registered.
    on_reply({{"event", "activity_why_error"}, {"entryId", entry}});
    EXPECT_EQ(call_logs(logs), std::vector<std::string>{info(NOBODY_WAITS)});
}

}  // namespace call_test
}  // namespace
