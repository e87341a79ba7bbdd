// The memory writer: each window case against the cursor file with stand-in steps, the
// "memory_written" report of each kind of end, and the whole road through the sidecar harness (a
// real send, the shortened memory timer, the fake sidecar's extraction, FakeApi as the service).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "auth/session.h"
#include "fakes/fake_api.h"
#include "fakes/fake_idp.h"
#include "memory/cache.h"
#include "memory/client.h"
#include "memory/extract.h"
#include "memory/owner.h"
#include "memory/report.h"
#include "memory/write.h"
#include "memory_fixture.h"
#include "open_transcripts/open_transcripts.h"
#include "private_folders/project_hash.h"
#include "send_chat_message/send_fixture.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "tolvane_http/tolvane_http.h"
#include "turn_hooks/memory_trigger.h"

namespace {
namespace write_test {

namespace fs = std::filesystem;
using nlohmann::json;
using memory::Owner;
using memory::extract::Extracted;
using memory::extract::ExtractError;
using memory::extract::Fact;
using memory::extract::FactsOutcome;
using memory::extract::OnDevice;
using memory::prompt::Agent;
using memory::prompt::TurnText;
using memory::prompt::User;
using memory::write::Outcome;
using memory::write::Step;
using memory::write::WriteResult;
using memory::write::Written;

const Owner U1{"u1", "o1"};
const std::string CONV = "3c9e2b1a-5d4f-4a6b-8c7d-9e0f1a2b3c4d";

TurnText user(std::string text) { return {User{}, std::move(text)}; }
TurnText agent(std::string provider, std::string text) { return {Agent{std::move(provider), std::nullopt}, std::move(text)}; }

// ---- The window cases, with stand-in steps and a real cursor file ----

struct Steps {
    std::optional<tolvane::Result<Extracted, ExtractError>> extracted;
    std::optional<std::string> send_error;
    std::vector<memory::client::Submission> sent;
    int extractions = 0;
};

class WindowCases : public memory_testing::MemoryTest {
protected:
    WriteResult run(const memory::turns::Window& window, std::uint64_t from) {
        return memory::write::write_window(
            window, from, file, U1, CONV,
            [&](std::span<const TurnText>) {
                ++steps.extractions;
                return *steps.extracted;
            },
            [&](const memory::client::Submission& submission) -> tolvane::Status {
                steps.sent.push_back(submission);
                if (steps.send_error) return tolvane::fail(*steps.send_error);
                return {};
            });
    }
    std::uint64_t cursor_seq() { return memory::cursor::read(file).value().seq; }
    void SetUp() override {
        MemoryTest::SetUp();
        fs::create_directories(file.parent_path());
    }

    fs::path file = home.root() / "conv" / "memory.json";
    Steps steps;
};

const memory::turns::Turns TURNS{{user("I prefer tabs"), agent("claude", "Noted."), user("and short lines"),
                                  agent("openai", "Sure.")},
                                 5,
                                 8};

TEST_F(WindowCases, EachCaseMovesTheCursorOnlyWhenItsTurnsWereHandled) {
    struct Case {
        const char* name;
        memory::turns::Window window;
        std::optional<tolvane::Result<Extracted, ExtractError>> extracted;
        std::optional<std::string> send_error;
        WriteResult expected;
        std::uint64_t cursor_after;
    };
    const FactsOutcome two{"v3", {Fact{"Prefers tabs.", memory::extract::Category::Preference},
                                  Fact{"Likes short lines.", memory::extract::Category::Preference}}, 3};
    auto with = [](Written w, auto&& set) { set(w); return w; };
    const Written partial = with(Written{}, [](Written& w) { w.turn_seq = 8; w.provider = "openai"; w.turns_sent = 4; });
    const std::vector<Case> cases = {
        {"nothing new", memory::turns::NothingNew{}, std::nullopt, std::nullopt, Written{}, 4},
        {"no user text", memory::turns::NoUserText{7}, std::nullopt, std::nullopt,
         with(Written{}, [](Written& w) { w.turn_seq = 7; w.outcome = Outcome::NoUserText; }), 7},
        {"no provider", memory::turns::Turns{{user("hi"), user("there")}, 5, 6}, std::nullopt, std::nullopt,
         tolvane::Err<memory::write::WriteError>{{"no agent turn names a provider", std::nullopt, Step::Extract}}, 4},
        {"extraction failed", TURNS, tolvane::Result<Extracted, ExtractError>{tolvane::Err<ExtractError>{ExtractError::other("no facts within 60s")}},
         std::nullopt,
         tolvane::Err<memory::write::WriteError>{{"the extraction failed: no facts within 60s", partial, Step::Extract}}, 4},
        {"on device", TURNS, tolvane::Result<Extracted, ExtractError>{Extracted{OnDevice{}}}, std::nullopt,
         with(partial, [](Written& w) { w.turns_sent = 0; w.outcome = Outcome::OnDevice; }), 8},
        {"no facts kept", TURNS, tolvane::Result<Extracted, ExtractError>{Extracted{FactsOutcome{"v3", {}, 2}}},
         std::nullopt, with(partial, [](Written& w) { w.facts_extracted = 2; w.outcome = Outcome::NoFacts; }), 8},
        {"send failed", TURNS, tolvane::Result<Extracted, ExtractError>{Extracted{two}}, "server_error: busy",
         tolvane::Err<memory::write::WriteError>{
             {"server_error: busy", with(partial, [](Written& w) { w.facts_extracted = 3; }), Step::Send}},
         4},
        {"sent", TURNS, tolvane::Result<Extracted, ExtractError>{Extracted{two}}, std::nullopt,
         with(partial,
              [](Written& w) {
                  w.facts = {"Prefers tabs.", "Likes short lines."};
                  w.facts_extracted = 3;
                  w.facts_posted = 2;
                  w.outcome = Outcome::Sent;
              }),
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(memory::cursor::write(file, {4, U1}));
        steps = Steps{c.extracted, c.send_error, {}, 0};
        const WriteResult result = run(c.window, 4);
        ASSERT_EQ(result.ok(), c.expected.ok());
        if (result) EXPECT_EQ(*result, *c.expected);
        else EXPECT_EQ(result.error(), c.expected.error());
        EXPECT_EQ(cursor_seq(), c.cursor_after);
        EXPECT_EQ(memory::cursor::read(file)->owner, U1);
    }
}

TEST_F(WindowCases, TheSubmissionNamesTheLastRunsAgentAndTheTurnRange) {
    steps.extracted = tolvane::Result<Extracted, ExtractError>{
        Extracted{FactsOutcome{"v3", {Fact{"Prefers tabs.", memory::extract::Category::Preference}}, 1}}};
    ASSERT_TRUE(memory::cursor::write(file, {4, U1}));
    ASSERT_TRUE(run(TURNS, 4));
    ASSERT_EQ(steps.sent.size(), 1u);
    const auto& s = steps.sent[0];
    EXPECT_EQ(s.owner, U1);
    EXPECT_EQ(s.conversation_id, CONV);
    EXPECT_EQ(s.prompt_version, "v3");
    EXPECT_EQ(s.agent_id, "codex");
    EXPECT_EQ(s.source.from, 5u);
    EXPECT_EQ(s.source.to, 8u);
}

TEST_F(WindowCases, ACursorReboundInBetweenIsLeftAloneAndTheWriteStillSucceeds) {
    steps.extracted = tolvane::Result<Extracted, ExtractError>{Extracted{OnDevice{}}};
    // Another sender bound the conversation after the read at seq 4.
    ASSERT_TRUE(memory::cursor::write(file, {9, Owner{"u2", "o1"}}));
    const WriteResult result = run(TURNS, 4);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::OnDevice);
    EXPECT_EQ(memory::cursor::read(file), (memory::cursor::Cursor{9, Owner{"u2", "o1"}}));
}

// ---- The "memory_written" report ----

// An event's own properties, without those the analytics client adds to every event.
json written_properties(const analytics::Event& event) {
    json own = json::object();
    for (const char* key : {"conversation_id", "trigger", "outcome", "failed_step", "turns_sent", "facts_extracted",
                            "facts_posted", "provider", "turn_seq"}) {
        if (event.properties.contains(key)) own[key] = event.properties[key];
    }
    return own;
}

TEST_F(WindowCases, TheReportCarriesWhatTheWriteKnew) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    sign_in("u1", "o1");

    // A conversation id the cursor path refuses fails the read before any turn was looked at.
    const auto read_failed = memory::write::write_bound("0a1b2c3d", "../elsewhere", U1);
    ASSERT_TRUE(read_failed.has_value());
    ASSERT_FALSE(*read_failed);
    EXPECT_EQ(read_failed->error().step, Step::Read);

    ASSERT_TRUE(memory::cursor::write(file, {4, U1}));
    steps.extracted = tolvane::Result<Extracted, ExtractError>{
        Extracted{FactsOutcome{"v3", {Fact{"Prefers tabs.", memory::extract::Category::Preference}}, 3}}};
    steps.send_error = "server_error: busy";
    const WriteResult send_failed = run(TURNS, 4);
    const WriteResult nothing_new = run(memory::turns::NothingNew{}, 4);

    memory::report::written(CONV, false, *read_failed);
    memory::report::written(CONV, true, send_failed);
    memory::report::written(CONV, false, nothing_new);

    const auto events = recorder.named("memory_written");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(written_properties(events[0]), (json{{"conversation_id", CONV},
                                          {"trigger", "idle"},
                                          {"outcome", "failed"},
                                          {"failed_step", "read"}}));
    EXPECT_EQ(written_properties(events[1]), (json{{"conversation_id", CONV},
                                          {"trigger", "end"},
                                          {"outcome", "failed"},
                                          {"failed_step", "send"},
                                          {"turns_sent", 4},
                                          {"facts_extracted", 3},
                                          {"facts_posted", 0},
                                          {"provider", "openai"},
                                          {"turn_seq", 8}}));
    EXPECT_EQ(written_properties(events[2]), (json{{"conversation_id", CONV},
                                          {"trigger", "idle"},
                                          {"outcome", "nothing_new"},
                                          {"turns_sent", 0},
                                          {"facts_extracted", 0},
                                          {"facts_posted", 0}}));
}

TEST_F(WindowCases, WithoutAMemorySessionOrABoundCursorNothingIsReported) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    testing_support::LogCapture logs;
    const std::string key = private_folders::project_hash_str((home.root() / "project").string());

    // Memory off by the flag, or no organization: not even a log line.
    for (const auto& [organization, flags] :
         std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>{
             {"o1", {"desktop-memory-x"}}, {std::nullopt, {"desktop-memory"}}}) {
        sign_in("u1", organization, flags);
        memory::write::write(key, CONV, false);
    }
    EXPECT_FALSE(logs.contains("[memory]"));

    // Memory on, but the conversation's cursor names nobody: the read's line alone.
    sign_in("u1", "o1");
    memory::write::write(key, CONV, true);
    std::vector<std::string> memory_lines;
    for (const std::string& message : logs.messages())
        if (message.rfind("[memory]", 0) == 0) memory_lines.push_back(message);
    EXPECT_EQ(memory_lines, std::vector<std::string>{"[memory] " + CONV + ": not bound to this account; skipped"});
    EXPECT_TRUE(recorder.named("memory_written").empty());
}

// ---- The whole road through the sidecar ----

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string token_of(const std::string& user, const std::string& organization) {
    return testing_support::FakeIdp::make_token(json{{"userId", user},
                                                     {"organizationId", organization},
                                                     {"feature_flags", {"desktop-memory"}},
                                                     {"exp", unix_now() + 3600}});
}

const std::string SK_KEY = "sk-abcdefghijklmnopqrstuvwxyz1234";  // 30 characters after "sk-"

json four_facts() {
    return json::array({json{{"text", "The user prefers tabs over spaces."}, {"category", "preference"}, {"label", "user"}},
                        json{{"text", "my password is hunter2"}, {"category", "learning"}, {"label", "user"}},
                        json{{"text", "The user deploys with api_key=" + SK_KEY}, {"category", "learning"}, {"label", "user"}},
                        json{{"text", "The workspace builds with CMake."}, {"category", "learning"}, {"label", "workspace"}}});
}

// The harness with a signed-in u1/o1 token carrying "desktop-memory", FakeApi as the service and
// the memory timer, the refresh delay and the reply wait shortened.
class WriterRoad : public send_testing::SendTest {
protected:
    void SetUp() override {
        SendTest::SetUp();
        tolvane_http::forget_client_for_tests();
        memory_testing::forget_memory_state();
        sign_in_as("u1", "o1");
        api.script("GET", memory::client::PROMPT_PATH, 200,
                   R"({"fenceTag":"turns","version":"v3","prompt":"Learn about the user.\n{{turns}}\nAnswer in JSON."})");
        api.script("POST", memory::client::FACTS_PATH, 200, "{}");
        api.script("GET", memory::client::MEMORIES_PATH, 200, R"({"rows":[]})");
        turn_hooks::set_memory_delay(std::chrono::milliseconds(300));
        memory::cache::set_write_delay(std::chrono::milliseconds(300));
        recorder.start();
    }
    void TearDown() override {
        turn_hooks::set_memory_delay(std::chrono::milliseconds(-1));
        memory::cache::set_write_delay(std::chrono::milliseconds(-1));
        // A write still running ends before the harness goes.
        { std::lock_guard<tasks::FairMutex> idle(memory::write::WRITE_LOCK); }
        tolvane_http::forget_client_for_tests();
        memory_testing::forget_memory_state();
        SendTest::TearDown();
    }

    void sign_in_as(const std::string& user, const std::string& organization) {
        signed_in_token = token_of(user, organization);
        store->put(std::string(testing_support::SidecarHarness::ACCOUNT) + ":workos-session",
                   auth::encode_session({signed_in_token, "rt-fake", std::nullopt}).value());
        *auth::SESSION_CACHE.lock() = {};
    }

    fs::path conversation_dir() const { return h.transcript_dir().parent_path(); }
    std::optional<memory::cursor::Cursor> cursor() const { return memory::cursor::read(conversation_dir() / "memory.json"); }

    std::vector<analytics::Event> written_events() const { return recorder.named("memory_written"); }
    bool wait_written(std::size_t n) {
        return send_testing::wait_until([&] { return written_events().size() >= n; });
    }

    std::string signed_in_token;
    testing_support::FakeApi api;
    testing_support::ScopedEnv base{"TOLVANE_API_BASE", api.base()};
    testing_support::AnalyticsRecorder recorder;
};

TEST_F(WriterRoad, AClosedTurnsFactsReachTheServiceAndTheTabClosingWritesAgain) {
    h.fake().set("extractMemories", json::array({json{{"facts", four_facts()}}}));
    const auto answer = send("@fake hello");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_turn_close(query_id(1)));

    ASSERT_TRUE(wait_written(1));
    const auto idle = written_events()[0].properties;
    EXPECT_EQ(idle["trigger"], "idle");
    EXPECT_EQ(idle["outcome"], "sent");
    EXPECT_EQ(idle["facts_extracted"], 4);
    EXPECT_EQ(idle["facts_posted"], 2);
    EXPECT_EQ(idle["provider"], "claude");

    // One side job, its prompt holding the turns where the placeholder stood.
    const auto jobs = recorded().with_cmd("extract_memories");
    ASSERT_EQ(jobs.size(), 1u);
    const std::string prompt = jobs[0]["prompt"];
    EXPECT_EQ(prompt.find("{{turns}}"), std::string::npos);
    EXPECT_EQ(prompt.rfind("Learn about the user.\n<message role=\"user\">\n@fake hello\n</message>\n", 0), 0u) << prompt;

    // One POST with the preference and the redacted key; the password and the workspace fact stay.
    const auto posts = api.requests_to("POST", memory::client::FACTS_PATH);
    ASSERT_EQ(posts.size(), 1u);
    const json body = json::parse(posts[0].body);
    EXPECT_EQ(body["conversationId"], testing_support::SidecarHarness::C);
    EXPECT_EQ(body["agentId"], "claude-code");
    EXPECT_EQ(body["promptVersion"], "v3");
    ASSERT_EQ(body["facts"].size(), 2u);
    EXPECT_EQ(body["facts"][0]["text"], "The user prefers tabs over spaces.");
    EXPECT_EQ(body["facts"][0]["category"], "preference");
    EXPECT_EQ(body["facts"][1]["text"], "The user deploys with api_key=[REDACTED]");

    // The cursor stands at the answer, the turn the write covered.
    const std::uint64_t covered = idle["turn_seq"];
    EXPECT_EQ(body["facts"][0]["sourceSeq"]["to"], covered);
    EXPECT_EQ(cursor(), (memory::cursor::Cursor{covered, U1}));

    // The transcript notes the saved facts and the window is told.
    const auto note = h.wait_log_record("note");
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->value("rsn", ""), "memory_saved");
    EXPECT_EQ((*note)["facts"], (json{"The user prefers tabs over spaces.", "The user deploys with api_key=[REDACTED]"}));
    const auto shown = h.wait_window_event(testing_support::SidecarHarness::W1, "note");
    ASSERT_TRUE(shown.has_value());

    // The send found the cache empty and refreshed it once; the write adds one refresh after the
    // shortened delay.
    EXPECT_TRUE(send_testing::wait_until(
        [&] { return api.requests_to("GET", memory::client::MEMORIES_PATH).size() >= 2; }));
    EXPECT_EQ(api.requests_to("GET", memory::client::MEMORIES_PATH).size(), 2u);

    // Closing the tab retires the writer: a write with trigger "end" that finds nothing new.
    open_transcripts::retain({});
    ASSERT_TRUE(wait_written(2));
    EXPECT_EQ(written_properties(written_events()[1]),
              (json{{"conversation_id", testing_support::SidecarHarness::C},
                    {"trigger", "end"},
                    {"outcome", "nothing_new"},
                    {"turns_sent", 0},
                    {"facts_extracted", 0},
                    {"facts_posted", 0}}));
    EXPECT_EQ(api.requests_to("POST", memory::client::FACTS_PATH).size(), 1u);
    EXPECT_EQ(recorded().with_cmd("extract_memories").size(), 1u);

    // Counts and seqs only: no fact, proposed or kept, and no token in any log line.
    for (const std::string& secret : {std::string("prefers tabs"), std::string("hunter2"), SK_KEY,
                                      std::string("builds with CMake"), signed_in_token}) {
        EXPECT_TRUE(h.log_lines_with(secret).empty()) << secret;
    }
}

// One turn whose model proposes secrets of every shape a review found passing the filter, beside
// the ordinary code facts it used to drop: the service, the transcript's note and the log get every
// ordinary fact whole and no secret's value.
TEST_F(WriterRoad, SecretsOfEveryShapeNeverLeaveAndOrdinaryCodeFactsArriveWhole) {
    const std::vector<std::string> ordinary = {
        "The workflows pin actions/checkout@v4 and actions/setup-node@v4",
        "All tests must pass on x86_64 and aarch64",
        "CI must pass with Clang17 and GCC13",
        "Release builds pass -march=x86-64-v3 to the compiler",
        "Builds pass with -std=gnu++20",
        "The status LED is on pin GPIO17",
        "Secrets live in Vault under kv/staging-2024",
        "The staging tenant id is 0b3f5c2e-8d71-4a9e-b6c4-2f1e9d8a7c35",
        "The fix landed in commit 3f9a2b7c1d4e5f60718293a4b5c6d7e8f9012345",
        "The release tarball's sha256 is 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    };
    const std::vector<std::string> secrets = {
        "Das Passwort für den Staging-Server ist Winter2024!",
        "staging のパスワードは Winter2024! です",
        "The API key for the staging mail server is Xk29mQp7zL4w",
        "api key: Xk29mQp7zL4w",
        "password: |\n  Winter2024!",
        "DB_PASSWORD=Xy;7k#Lm9!2Q",
        "| host | password |\n| --- | --- |\n| staging | Winter2024! |",
        "Forgot the staging password? It is Winter2024!",
        "mysql -u root -pWinter2024!",
        "docker login -u deploy -p Winter2024! registry.example.com",
        "curl -u admin:Winter2024! https://api.example.com/v1/health",
        "sqlplus scott/Tiger2024@orcl",
        "The Slack app uses xoxe-1-abcdef123456",
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGZk3q8BCADJ\n-----END PGP PRIVATE KEY BLOCK-----",
    };
    const std::vector<std::string> values = {"Winter2024!", "Xk29mQp7zL4w", "Xy;7k#Lm9!2Q", "7k#Lm9", "Tiger2024",
                                             "abcdef123456", "lQOYBGZk3q8BCADJ"};
    json proposed = json::array();
    for (const auto& text : ordinary) proposed.push_back({{"text", text}, {"category", "learning"}, {"label", "user"}});
    for (const auto& text : secrets) proposed.push_back({{"text", text}, {"category", "learning"}, {"label", "user"}});
    h.fake().set("extractMemories", json::array({json{{"facts", proposed}}}));
    const auto answer = send("@fake hello");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_written(1));
    EXPECT_EQ(written_events()[0].properties["outcome"], "sent");

    const auto posts = api.requests_to("POST", memory::client::FACTS_PATH);
    ASSERT_EQ(posts.size(), 1u);
    const json body = json::parse(posts[0].body);
    std::vector<std::string> posted;
    for (const auto& fact : body["facts"]) posted.push_back(fact["text"]);
    const auto note = h.wait_log_record("note");
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->value("rsn", ""), "memory_saved");
    EXPECT_EQ((*note)["facts"], json(posted));
    for (const auto& text : ordinary) {
        EXPECT_NE(std::find(posted.begin(), posted.end(), text), posted.end()) << text;
    }
    EXPECT_NE(std::find(posted.begin(), posted.end(), "api key: [REDACTED]"), posted.end());
    for (const auto& value : values) {
        EXPECT_EQ(posts[0].body.find(value), std::string::npos) << value;
        EXPECT_EQ(note->dump().find(value), std::string::npos) << value;
        EXPECT_TRUE(h.log_lines_with(value).empty()) << value;
    }
}

TEST_F(WriterRoad, ASignInToAnotherAccountDuringTheWritePostsAndReportsNothing) {
    // The reply waits long enough for the switch below to come first.
    h.fake().set("extractMemories", json::array({json{{"facts", four_facts()}, {"delayMs", 1500}}}));
    const auto answer = send("@fake hello");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("extract_memories"));
    const auto before = cursor();
    ASSERT_TRUE(before.has_value());
    sign_in_as("u2", "o1");

    ASSERT_TRUE(h.wait_log("[memory] " + std::string(testing_support::SidecarHarness::C) +
                           ": no memories written (the session changed to another account)"));
    { std::lock_guard<tasks::FairMutex> done(memory::write::WRITE_LOCK); }
    EXPECT_TRUE(api.requests_to("POST", memory::client::FACTS_PATH).empty());
    EXPECT_TRUE(written_events().empty());
    EXPECT_EQ(cursor(), before);
}

}  // namespace write_test
}  // namespace
