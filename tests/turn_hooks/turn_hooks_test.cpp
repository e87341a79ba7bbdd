// The transcript hooks with hand-built sidecar lines: routing, what reaches the window (with
// `seq`, unchanged, or not at all), malformed lines, core-made records after a replaced sidecar's
// late line, a log held by another writer, a sidecar's exit, retiring closed chats, the held-text
// flush timer, and the developer-annotations flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "memory/write.h"
#include "open_transcripts/completion.h"
#include "open_transcripts/open_transcripts.h"
#include "open_transcripts/reader.h"
#include "platform/calls.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "support/command_call.h"
#include "support/crash_recorder.h"
#include "support/event_recorder.h"
#include "support/files.h"
#include "support/forged_value.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "transcript/transcript.h"
#include "transcript/wire.h"
#include "turn_hooks/slices.h"
#include "turn_hooks/turn_hooks.h"
#include "workspaces/workspaces.h"

namespace {
namespace hooks_test {

namespace hooks = turn_hooks;
using nlohmann::json;
using testing_support::HookOverride;

const std::string C = "3b6f0a52-9d4e-4f7a-8c21-5e9d0b7a1c43";  // the window's own chat
const std::string D = "8d2c4e61-0f3b-4a9e-b5c7-1e2f3a4b5c6d";  // a chat of session s1
const std::string Q = "w1__" + C + "__q_1";
const std::string QD = "w1__" + D + "__q_1";

tolvane::Conversation chat(const std::string& id, std::optional<std::string> provider = std::nullopt) {
    tolvane::Conversation c;
    c.id = id;
    c.setup.provider = std::move(provider);
    return c;
}

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        platform::add_event_sink(events);
        ASSERT_TRUE(accounts::set_current("tester"));
        tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
            tolvane::WindowState w;
            w.workspace_folder = folder.path();
            w.conversations.conversations.push_back(chat(C, "claude"));
            w.conversations.open = {C};
            tolvane::Session s1{.id = "s1", .worktree_path = worktree.path()};
            s1.conversations.conversations.push_back(chat(D));
            s1.conversations.open = {D};
            w.sessions.push_back(std::move(s1));
            windows["w1"] = std::move(w);
            windows["empty"] = tolvane::WindowState{};
        });
    }

    void TearDown() override {
        platform::remove_event_sink(events);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    // One sidecar line through the hook; `text` defaults to the value's compact form.
    std::optional<std::string> line(const json& value, std::uint64_t generation = 0,
                                     std::optional<std::string> text = std::nullopt) {
        return hooks::on_event(value, text ? *text : ::json::compact(value), generation);
    }
    static json parsed(const std::optional<std::string>& text) {
        EXPECT_TRUE(text);
        return text ? json::parse(*text) : json();
    }

    std::filesystem::path transcript_of(const std::string& cid) {
        auto root = private_folders::root_in(*accounts::data_dir());
        return *transcript::transcript_dir(*root, private_folders::project_hash_str(folder.path().string()), cid);
    }
    // The kinds (`t`) of the log's records, header left out.
    std::vector<json> records(const std::string& cid) {
        std::vector<json> out;
        const std::string text = testing_support::read_file(transcript_of(cid) / "log.jsonl");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            json r = json::parse(text.substr(start, end - start));
            if (r["t"] != "sess") out.push_back(r);
            start = end + 1;
        }
        return out;
    }
    std::vector<json> session_events() {
        std::vector<json> out;
        for (const auto& e : events->named("session-event")) out.push_back(json::parse(e.payload.get<std::string>()));
        return out;
    }
    // Opens the conversation's store here, holding its log as another copy would.
    transcript::TranscriptStore hold(const std::string& cid) {
        auto root = private_folders::root_in(*accounts::data_dir());
        auto store = transcript::TranscriptStore::open(*root, private_folders::project_hash_str(folder.path().string()),
                                                       cid, "9.9.9", 1);
        EXPECT_TRUE(store);
        return std::move(store).value();
    }

    static json turn_open(const std::string& id = Q) { return {{"event", "turn_open"}, {"id", id}, {"provider", "claude"}}; }
    static json text_block(const std::string& text, bool final, const std::string& id = Q) {
        return {{"event", "block"}, {"id", id}, {"block", "b1"}, {"kind", "text"}, {"text", text}, {"final", final}};
    }
    // The memory tool: its turns start no checkpoint task, which would outlive the test.
    static json tool_block(const std::string& id = Q) {
        return {{"event", "block"},
                {"id", id},
                {"block", "t1"},
                {"kind", "tool"},
                {"final", false},
                {"tool", {{"name", "remember"}, {"category", "memory"}, {"status", "run"}}}};
    }
    static json turn_close(const std::string& id = Q) { return {{"event", "turn_close"}, {"id", id}, {"status", "complete"}}; }

    // The windows the events go to ("w2" is open but never named).
    testing_support::LoopThread loop{{testing_support::LoopThread::window_config("w1"),
                                      testing_support::LoopThread::window_config("w2")}};
    testing_support::TempHome home;
    testing_support::TempDir folder;
    testing_support::TempDir worktree;
    std::shared_ptr<testing_support::RecordingEventSink> events = std::make_shared<testing_support::RecordingEventSink>();
    testing_support::LogCapture logs{logging::Level::info};
    std::atomic<std::uint64_t> now{1'700'000'000'000};
    HookOverride<std::uint64_t()> clock{open_transcripts::clock, [this] { return now.load(); }};
    // Flush timers are caught here and run by hand.
    std::mutex timers_mutex;
    std::vector<std::pair<std::uint64_t, tasks::Task>> timers;
    HookOverride<void(std::uint64_t, tasks::Task)> flush_timer{
        hooks::start_flush_timer, [this](std::uint64_t delay, tasks::Task fn) {
            std::lock_guard<std::mutex> lock(timers_mutex);
            timers.emplace_back(delay, std::move(fn));
        }};
    struct MemoryWrite {
        std::string key;
        std::string cid;
        bool closing;
    };
    std::mutex writes_mutex;
    std::vector<MemoryWrite> writes;
    HookOverride<void(const std::string&, const std::string&, bool)> memory{
        memory::write::write_new_turns, [this](const std::string& key, const std::string& cid, bool closing) {
            std::lock_guard<std::mutex> lock(writes_mutex);
            writes.push_back({key, cid, closing});
        }};
};

TEST_F(HooksTest, RoutesByTheWindowsOwnChatsThenItsSessions) {
    auto own = open_transcripts::route("w1", C);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->folder, folder.path().string());
    EXPECT_EQ(own->working_folder, folder.path().string());
    EXPECT_EQ(own->workspace_key, private_folders::project_hash_str(folder.path().string()));
    EXPECT_EQ(own->provider, "claude");

    auto in_session = open_transcripts::route("w1", D);
    ASSERT_TRUE(in_session);
    EXPECT_EQ(in_session->working_folder, worktree.path().string());
    EXPECT_EQ(in_session->provider, std::nullopt);

    // The same id in the window and in a session: the window's own chat wins.
    tolvane::managed::get<tolvane::AppState>().windows.with(
        [&](auto& windows) { windows["w1"].sessions[0].conversations.conversations.push_back(chat(C)); });
    EXPECT_EQ(open_transcripts::route("w1", C)->working_folder, folder.path().string());

    struct Case {
        std::string label, cid, error;
    };
    for (const Case& c : std::vector<Case>{{"w9", C, "Window state not found"},
                                           {"empty", C, "No folder is open"},
                                           {"w1", "0b6f0a52-9d4e-4f7a-8c21-5e9d0b7a1c43", "Conversation not found"}}) {
        auto r = open_transcripts::route(c.label, c.cid);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(HooksTest, RecordedEventsComeBackWithSeqAndSortedKeys) {
    // Not a turn event: the text itself, byte for byte.
    const std::string usage = R"({"id":"w1__x","event":"usage_update", "pad":1})";
    EXPECT_EQ(line(json::parse(usage), 0, usage), usage);

    json opened = parsed(line(turn_open()));
    EXPECT_EQ(opened["seq"], 1);
    auto block = line(text_block("Hello", true));
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, R"({"block":"b1","event":"block","final":true,"id":")" + Q +
                          R"(","kind":"text","seq":1,"text":"Hello"})");

    // The harness's invocation and a tool's output are recorded but never shown.
    EXPECT_EQ(line({{"event", "invocation"}, {"id", Q}, {"prompt", {{"text", "hi"}, {"layers", json::array()}}}}),
              std::nullopt);
    EXPECT_TRUE(line(tool_block()));
    EXPECT_EQ(line({{"event", "output"}, {"id", Q}, {"block", "t1"}, {"text", "done"}}), std::nullopt);
    EXPECT_EQ(parsed(line(turn_close()))["seq"], 1);

    std::vector<std::string> kinds;
    for (const auto& r : records(C)) kinds.push_back(r["t"]);
    EXPECT_EQ(kinds.front(), "turn");
    EXPECT_EQ(kinds.back(), "end");
}

TEST_F(HooksTest, LinesThatNameNoConversationOrDoNotRouteAreNotRecorded) {
    // No UUID as the second part: dropped with a warning.
    EXPECT_EQ(line(text_block("x", true, "w1__not-a-uuid__q_1")), std::nullopt);
    EXPECT_TRUE(logs.contains(R"([transcript] "block" event names no conversation; dropped)"));

    // A routing error: the turn events still reach the window unchanged, without `seq`.
    const std::string stray = "w9__" + C + "__q_1";
    const std::string text = ::json::compact(turn_open(stray));
    EXPECT_EQ(line(turn_open(stray)), text);
    EXPECT_TRUE(logs.contains(R"([transcript] "turn_open" event not recorded: Window state not found)"));
    EXPECT_EQ(line({{"event", "output"}, {"id", stray}, {"block", "t1"}, {"text", "done"}}), std::nullopt);
    const std::string unknown = "w1__0b6f0a52-9d4e-4f7a-8c21-5e9d0b7a1c43";
    EXPECT_EQ(line(turn_open(unknown)), ::json::compact(turn_open(unknown)));
    EXPECT_TRUE(logs.contains("event not recorded: Conversation not found"));
}

TEST_F(HooksTest, AMalformedEventIsKeptForDiagnosticsAndNeverForwarded) {
    line(turn_open());
    json no_final = {{"event", "block"}, {"id", Q}, {"block", "b1"}, {"kind", "text"}, {"text", "x"}};
    EXPECT_EQ(line(no_final), std::nullopt);
    EXPECT_TRUE(logs.contains("[transcript] malformed block event dropped: a block without `final`"));
    const std::string diagnostics = testing_support::read_file(transcript_of(C) / "diagnostic.jsonl");
    auto bad = json::parse(diagnostics.substr(0, diagnostics.find('\n')));
    EXPECT_EQ(bad["t"], "bad");
    EXPECT_EQ(bad["ev"], "block");
    EXPECT_EQ(bad["txt"], ::json::compact(no_final));

    // Without a conversation nothing can keep it: only the warning.
    EXPECT_EQ(line({{"event", "turn_close"}, {"id", "w1"}, {"status", "done"}}), std::nullopt);
    EXPECT_TRUE(logs.contains("[transcript] malformed turn_close event dropped: "));
    for (const auto& e : session_events()) EXPECT_NE(e["event"], "block") << e.dump();
}

// The refusal of a malformed event quotes what the sidecar sent: the warning shows it as a safe
// value, so a line break in a field cannot start a line of its own.
TEST_F(HooksTest, AMalformedEventsWarningShowsTheSidecarsTextAsASafeValue) {
    using testing_support::FORGED;
    line(turn_open());
    const struct {
        const char* name;
        std::string event;
        json value;
    } cases[] = {
        {"a block kind", "block",
         {{"event", "block"}, {"id", Q}, {"block", "b1"}, {"kind", FORGED}, {"text", "x"}, {"final", true}}},
        {"a turn status", "turn_close", {{"event", "turn_close"}, {"id", Q}, {"status", FORGED}}},
        {"without a conversation", "ask", {{"event", "ask"}, {"id", "w1"}, {"block", "b1"}, {"kind", FORGED}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = transcript::wire::WireEvent::parse(c.value);
        const auto* invalid = std::get_if<transcript::wire::InvalidEvent>(&parsed);
        ASSERT_NE(invalid, nullptr);
        ASSERT_NE(invalid->message.find(FORGED), std::string::npos) << "the refusal quotes the field";
        testing_support::LogCapture seen;
        EXPECT_EQ(line(c.value), std::nullopt);
        const std::string start = "[transcript] malformed " + c.event + " event dropped: ";
        const auto warned = testing_support::messages_starting(seen, start);
        ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(seen.messages());
        EXPECT_EQ(warned[0], start + logging::outside_value(invalid->message));
        EXPECT_TRUE(testing_support::shows_forged_safely(warned[0]));
    }
}

// A late line of a replaced sidecar raises nothing for the core's own records: the user's next
// message, a stop and a failed send are all still recorded.
TEST_F(HooksTest, CoreRecordsFollowALateLineOfAReplacedSidecar) {
    ASSERT_TRUE(line(turn_open(), 1));
    EXPECT_EQ(line(text_block("late", true), 0), std::nullopt);
    EXPECT_TRUE(logs.contains("[transcript] event from a replaced sidecar dropped: 0 is behind 1"));

    auto seq = hooks::record_request("w1", C, "w1__" + C + "__q_2", "next", std::nullopt, {});
    ASSERT_TRUE(seq);
    EXPECT_EQ(*seq, 2u);
    ASSERT_TRUE(line(turn_open("w1__" + C + "__q_2"), 1));
    hooks::record_cancel("w1", C, "w1__" + C + "__q_2");
    hooks::record_send_failure("w1", C, "w1__" + C + "__q_3", "claude", "no harness");

    std::vector<std::string> shown;
    for (const auto& e : session_events()) shown.push_back(e["event"].get<std::string>() + "/" + e["seq"].dump());
    EXPECT_EQ(shown, (std::vector<std::string>{"request/2", "note/4", "turn_open/5", "turn_close/5"}));
}

TEST_F(HooksTest, RequestPayloadsCarryOriginReasonAndWholeAttachmentPaths) {
    transcript::AttachmentRecord file{.id = "a1", .nm = "notes.txt", .k = transcript::AttachmentKind::file,
                                      .sz = 12, .files = std::nullopt, .path = "attachments/a1/notes.txt"};
    ASSERT_EQ(hooks::record_request("w1", C, Q, "fix it", transcript::SystemReason::conflict, {file}), 1u);
    ASSERT_EQ(hooks::record_request("w1", C, "w1__" + C + "__q_2", "plain", std::nullopt, {}), 2u);

    auto shown = session_events();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["origin"], "system");
    EXPECT_EQ(shown[0]["reason"], "conflict");
    EXPECT_EQ(shown[0]["timestamp"], now.load());
    EXPECT_EQ(shown[0]["id"], Q);
    EXPECT_EQ(shown[0]["attachments"][0]["path"],
              (transcript_of(C).parent_path() / "attachments/a1/notes.txt").string());
    EXPECT_EQ(shown[1]["origin"], "user");
    EXPECT_FALSE(shown[1].contains("reason"));
    EXPECT_EQ(shown[1]["attachments"], json::array());
    EXPECT_EQ(shown[1]["seq"], 2);
    auto recorded = records(C);
    EXPECT_EQ(recorded[0]["org"], "system");
    EXPECT_EQ(recorded[0]["rsn"], "conflict");

    EXPECT_EQ(hooks::record_request("w1", "0b6f0a52-9d4e-4f7a-8c21-5e9d0b7a1c43", Q, "x", std::nullopt, {}),
              std::nullopt);
    EXPECT_TRUE(logs.contains("[transcript] request not recorded: Conversation not found"));
}

TEST_F(HooksTest, AStopIsNotedOnlyDuringATurnAndLeavesItOpen) {
    hooks::record_cancel("w1", C, Q);
    EXPECT_TRUE(session_events().empty());

    line(turn_open());
    hooks::record_cancel("w1", C, Q);
    auto shown = session_events();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (json{{"event", "note"}, {"id", Q}, {"seq", 2}, {"reason", "cancelled"}}));
    // The turn is still open: its next block is recorded under it.
    EXPECT_EQ(parsed(line(text_block("more", true)))["seq"], 1);
}

TEST_F(HooksTest, AFailedSendOpensAndFailsATurnAndForgetsItsMode) {
    ASSERT_TRUE(open_transcripts::with_route(*open_transcripts::route("w1", C), "w1",
                                  [](open_transcripts::OpenWriter& open) { open.send_modes[Q] = "plan"; }));
    hooks::record_send_failure("w1", C, Q, "codex", "codex CLI not found");

    auto shown = session_events();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (json{{"event", "turn_open"}, {"id", Q}, {"seq", 1}, {"provider", "codex"}}));
    EXPECT_EQ(shown[1], (json{{"event", "turn_close"},
                              {"id", Q},
                              {"seq", 1},
                              {"status", "failed"},
                              {"error", {{"kind", "provider"}, {"message", "codex CLI not found"}}}}));
    auto modes = open_transcripts::with_route(*open_transcripts::route("w1", C), "w1",
                                   [](open_transcripts::OpenWriter& open) { return open.send_modes.size(); });
    EXPECT_EQ(*modes, 0u);
    EXPECT_EQ(records(C).back()["st"], "failed");
}

// Another copy holds the log: events reach the window unrecorded, one warning and one report per
// attempt, no attempt within the back-off, and recording resumes once the log is free.
TEST_F(HooksTest, AHeldLogIsTriedAgainOnlyAfterTheBackOff) {
    testing_support::CrashRecorder crashes;
    auto holder = std::make_optional(hold(C));
    const std::string held_warning = "[transcript] " + C + ": the log is held by another writer";
    auto warnings = [&] {
        int n = 0;
        for (const auto& m : logs.messages()) n += m == held_warning;
        return n;
    };
    auto reports = [&] {
        int n = 0;
        for (const auto& e : crashes.events()) n += e.message == "transcript log held by another writer";
        return n;
    };

    EXPECT_EQ(line(turn_open()), ::json::compact(turn_open()));
    EXPECT_EQ(line({{"event", "invocation"}, {"id", Q}, {"prompt", {{"text", "hi"}, {"layers", json::array()}}}}),
              std::nullopt);
    EXPECT_EQ(line(text_block("x", true)), ::json::compact(text_block("x", true)));
    hooks::record_send_failure("w1", C, Q, "claude", "boom");
    EXPECT_TRUE(logs.contains(std::string("[transcript] failed send not recorded: ") +
                              std::string(transcript::IN_USE_TEXT)));
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(crashes.events()[0].tags["conversation_id"], C);

    now += 3000;
    line(text_block("y", true));
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(reports(), 2);

    holder.reset();
    now += 3000;
    EXPECT_EQ(parsed(line(turn_open()))["seq"], 1);
    EXPECT_EQ(warnings(), 2);
}

// Tabs whose history was read keep their writers, but only the idle ones used last keep their
// files open; a conversation at work keeps its own whatever happens. A closed one is opened again
// by its next read, which meets another copy holding the log as a first open would.
TEST_F(HooksTest, OnlyTheConversationsAtWorkAndTheLastUsedKeepTheirTranscriptFilesOpen) {
    auto logs_open = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            n += std::filesystem::read_symlink(entry.path(), link_ec).filename() == "log.jsonl";
        }
        return n;
    };
    EXPECT_EQ(parsed(line(turn_open()))["seq"], 1);  // C is at work
    std::vector<std::string> tabs;
    for (int i = 0; i < 40; ++i) tabs.push_back("tab" + std::to_string(i));
    tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
        for (const auto& id : tabs) windows["w1"].conversations.conversations.push_back(chat(id));
    });
    for (const auto& id : tabs) ASSERT_TRUE(hooks::read_slice("w1", id, std::nullopt, std::nullopt)) << id;

    auto& writers = tolvane::managed::get<open_transcripts::TranscriptState>().writers;
    EXPECT_EQ(writers.with([](open_transcripts::Writers& w) { return w.size(); }), tabs.size() + 1);
    EXPECT_EQ(logs_open(), open_transcripts::IDLE_WRITERS_OPEN + 1);
    EXPECT_TRUE(writers.with([](open_transcripts::Writers& w) { return w.at(C).writer.files_open(); }));
    EXPECT_FALSE(writers.with([&](open_transcripts::Writers& w) { return w.at(tabs[0]).writer.files_open(); }));
    EXPECT_TRUE(writers.with([&](open_transcripts::Writers& w) { return w.at(tabs.back()).writer.files_open(); }));
    // C's turn goes on in its own records.
    EXPECT_EQ(parsed(line(text_block("still here", true)))["seq"], 1);

    {
        auto other = hold(tabs[0]);
        transcript::NoticeRecord note{.s = 1, .id = "t1", .at = 5, .rsn = "cancelled", .facts = {}};
        ASSERT_TRUE(other.append(note).ok());
        auto refused = hooks::read_slice("w1", tabs[0], std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), transcript::IN_USE_TEXT);
        EXPECT_TRUE(logs.contains("[transcript] " + tabs[0] + ": the log is held by another writer"));
    }
    now += 3000;
    auto read = hooks::read_slice("w1", tabs[0], std::nullopt, std::nullopt);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->turns.size(), 1u);
    EXPECT_EQ(logs_open(), open_transcripts::IDLE_WRITERS_OPEN + 1);
}

// A writer whose files were closed is still registered, so work that finds it without a read
// (the memory's notice, a checkpoint's record) must open them again before it looks at the log.
TEST_F(HooksTest, WorkOnAConversationWhoseFilesWereClosedOpensThemAgain) {
    std::vector<std::string> tabs;
    for (int i = 0; i <= static_cast<int>(open_transcripts::IDLE_WRITERS_OPEN); ++i) tabs.push_back("tab" + std::to_string(i));
    tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
        for (const auto& id : tabs) windows["w1"].conversations.conversations.push_back(chat(id));
    });
    for (const auto& id : tabs) ASSERT_TRUE(hooks::read_slice("w1", id, std::nullopt, std::nullopt)) << id;
    auto& writers = tolvane::managed::get<open_transcripts::TranscriptState>().writers;
    ASSERT_FALSE(writers.with([&](open_transcripts::Writers& w) { return w.at(tabs[0]).writer.files_open(); }));

    const auto root = private_folders::root_in(*accounts::data_dir());
    ASSERT_TRUE(root);
    const std::string key = private_folders::project_hash_str(folder.path().string());
    auto saved = open_transcripts::record_memory_saved(*root, key, tabs[0], {"Likes tests."});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(records(tabs[0]).size(), 1u);
    EXPECT_EQ(records(tabs[0])[0]["rsn"], "memory_saved");
    EXPECT_EQ(records(tabs[0])[0]["s"], 1);
    // The notice made it the conversation used last; the next oldest had its files closed instead.
    EXPECT_TRUE(writers.with([&](open_transcripts::Writers& w) { return w.at(tabs[0]).writer.files_open(); }));
    EXPECT_FALSE(writers.with([&](open_transcripts::Writers& w) { return w.at(tabs[1]).writer.files_open(); }));
}

TEST_F(HooksTest, ASidecarsExitClosesOnlyTheTurnsItRan) {
    line(turn_open(), 0);
    line(tool_block(), 0);
    line(turn_open(QD), 1);  // a newer sidecar runs D's turn

    EXPECT_EQ(hooks::on_sidecar_exit(0), 1u);
    const std::string id = "w1__" + C + "__interrupt";
    auto shown = session_events();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (json{{"event", "turn_close"}, {"id", id}, {"seq", 1}, {"status", "aborted"}}));
    EXPECT_EQ(shown[1], (json{{"event", "note"}, {"id", id}, {"seq", 2}, {"reason", "interrupted"}}));
    auto c = records(C);
    EXPECT_EQ(c[c.size() - 2]["t"], "end");
    EXPECT_EQ(c[c.size() - 2]["st"], "aborted");
    EXPECT_EQ(c.back()["t"], "note");
    EXPECT_EQ(c.back()["rsn"], "interrupted");
    EXPECT_EQ(records(D).back()["t"], "turn");

    // Nothing left of generation 0; D's turn goes with its own sidecar.
    EXPECT_EQ(hooks::on_sidecar_exit(0), 0u);
    EXPECT_EQ(hooks::on_sidecar_exit(1), 1u);
}

// Closing a chat releases its log: the open turn ends as interrupted and the memory write starts
// once, with the closing flag.
TEST_F(HooksTest, RetainRetiresClosedChatsAndKeepsOpenOnes) {
    line(turn_open(), 0);
    line(tool_block(), 0);
    line(turn_open(QD), 0);

    open_transcripts::retain({D});
    auto c = records(C);
    EXPECT_EQ(c[c.size() - 2]["st"], "aborted");
    EXPECT_EQ(c.back()["rsn"], "interrupted");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].cid, C);
    EXPECT_TRUE(writes[0].closing);
    EXPECT_EQ(writes[0].key, private_folders::project_hash_str(folder.path().string()));
    // C's log is free again; D keeps its writer and its open turn.
    { auto held = hold(C); }
    EXPECT_EQ(records(D).back()["t"], "turn");
    auto& writers = tolvane::managed::get<open_transcripts::TranscriptState>().writers;
    EXPECT_EQ(writers.with([](open_transcripts::Writers& w) { return w.count(C); }), 0u);
    EXPECT_EQ(writers.with([](open_transcripts::Writers& w) { return w.count(D); }), 1u);

    open_transcripts::retain({D});
    EXPECT_EQ(writes.size(), 1u);
}

// A checkpoint still being written keeps the retired writer, so its `ckpt` record finds it; the
// memory write starts once, and the writer goes at the first retain after the checkpoint ended.
TEST_F(HooksTest, RetainKeepsAWriterWhoseCheckpointIsStillRunning) {
    line(turn_open(), 0);
    auto watch = std::make_shared<open_transcripts::CompletionWatch>();
    ASSERT_TRUE(open_transcripts::with_route(*open_transcripts::route("w1", C), "w1",
                                  [&](open_transcripts::OpenWriter& open) { open.checkpoint = open_transcripts::Checkpoint{watch}; }));
    auto registered = [] {
        return tolvane::managed::get<open_transcripts::TranscriptState>().writers.with(
            [](open_transcripts::Writers& w) { return w.count(C) == 1; });
    };

    open_transcripts::retain({});
    open_transcripts::retain({});
    EXPECT_TRUE(registered());
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(records(C).back()["rsn"], "interrupted");

    watch->finish();
    open_transcripts::retain({});
    EXPECT_FALSE(registered());
    EXPECT_EQ(writes.size(), 1u);
}

TEST_F(HooksTest, HeldTextIsWrittenByTheFlushTimer) {
    line(turn_open());
    line({{"event", "block"}, {"id", Q}, {"block", "b1"}, {"kind", "text"}, {"text", "streaming"}, {"delta", true},
          {"final", false}});
    std::vector<std::pair<std::uint64_t, tasks::Task>> armed;
    {
        std::lock_guard<std::mutex> lock(timers_mutex);
        armed.swap(timers);
    }
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].first, transcript::HELD_MS);
    EXPECT_EQ(records(C).back()["t"], "turn");

    now += transcript::HELD_MS;
    armed[0].second();
    EXPECT_EQ(records(C).back()["t"], "blk");
    EXPECT_EQ(records(C).back()["txt"], "streaming");
}

TEST_F(HooksTest, DeveloperAnnotationsAreOffUntilTurnedOn) {
    tolvane::Commands commands;
    open_transcripts::register_commands(commands);
    EXPECT_EQ(testing_support::call_command(commands, "developer_annotations").value, false);
    open_transcripts::set_developer_annotations(true);
    EXPECT_EQ(testing_support::call_command(commands, "developer_annotations").value, true);
    auto told = events->named("developer-annotations");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].window);
    EXPECT_EQ(told[0].payload, true);
}

}  // namespace hooks_test
}  // namespace
