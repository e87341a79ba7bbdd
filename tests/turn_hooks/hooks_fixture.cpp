// The seeded application of the transcript hooks' tests.
#include "hooks_fixture.h"

#include <fstream>
#include <thread>

#include "accounts/accounts.h"
#include "checkpoint/checkpoint.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "memory/write.h"
#include "open_transcripts/open_transcripts.h"
#include "platform/calls.h"
#include "private_folders/project_hash.h"
#include "turn_hooks/memory_trigger.h"
#include "turn_hooks/turn_hooks.h"

namespace hooks2_test {

// Builds a small application in memory, feeds it sidecar lines through `turn_hooks::on_event`, and
// reads back what came of them: events from the recording sink and records from the log on disk.
// The state registered here has to exist before the first line is sent, because a line is routed
// by looking its conversation up in the window. TearDown takes down the process-wide state and
// overrides again, so one test's writers and settings do not reach the next.
void HooksTest::SetUp() {
    tolvane::managed::clear();
    auto app = std::make_shared<tolvane::AppState>();
    tolvane::WindowState window;
    window.workspace_folder = folder();
    tolvane::Conversation own;
    own.id = CID;
    own.setup.provider = "claude";
    window.conversations.conversations.push_back(own);
    window.conversations.open.push_back(CID);
    tolvane::Session session;
    session.id = "session-1";
    session.worktree_path = worktree();
    tolvane::Conversation in_session;
    in_session.id = SESSION_CID;
    session.conversations.conversations.push_back(in_session);
    session.conversations.open.push_back(SESSION_CID);
    // `push_back` copies the session, so its conversations have to be filled in before this point.
    window.sessions.push_back(session);
    app->windows.with([&](auto& windows) { windows.emplace(LABEL, std::move(window)); });
    tolvane::managed::manage(app);
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    std::filesystem::create_directories(folder());
    std::filesystem::create_directories(worktree());
    const auto data = dir_.path() / "data";
    // The lambda outlives this function and therefore holds its own copy of the path. It is the
    // same folder that `workspaces_root()` builds on, which is how `log_records` finds the logs.
    accounts::data_dir.set([data]() -> tolvane::Result<std::filesystem::path> { return data; });
    platform::add_event_sink(events_);
    loop_.emplace();
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    ASSERT_TRUE(loop_->ready());
}

void HooksTest::TearDown() {
    // Writers release their logs; timers and tasks that fire later find no state and end.
    if (auto* s = tolvane::managed::try_get<open_transcripts::TranscriptState>()) {
        s->writers.with([](auto& writers) { writers.clear(); });
    }
    loop_.reset();
    platform::remove_event_sink(events_);
    checkpoint::checkpoint_changes.reset();
    memory::write::write_new_turns.reset();
    // A negative value brings back the default of ten minutes; a shortened delay would otherwise
    // carry over into later tests.
    turn_hooks::set_memory_delay(std::chrono::milliseconds(-1));
    accounts::data_dir.reset();
    tolvane::managed::clear();
}

// Hashes the workspace folder, not the worktree, so the session's conversation has its log under
// the same key.
std::string HooksTest::key() const { return private_folders::project_hash_str(folder().string()); }

void HooksTest::send(nlohmann::json line) {
    const std::string text = line.dump();
    // Passing generation 0 for each line keeps a later line from counting as one of a replaced
    // sidecar.
    turn_hooks::on_event(line, text, 0);
}

void HooksTest::tool_turn(const std::string& cid, const std::vector<std::string>& categories, bool replay) {
    // The id carries the routing: window, conversation, then query, as in "main__0b6f...__q1". The
    // counter gives a second turn in the same test "q2".
    const std::string id = LABEL + "__" + cid + "__q" + std::to_string(++next_query_);
    nlohmann::json open{{"event", "turn_open"}, {"id", id}, {"provider", "claude"}};
    if (replay) open["replay"] = true;
    send(open);
    int n = 0;
    for (const auto& category : categories) {
        nlohmann::json tool{{"name", "Bash"}, {"status", "ok"}};
        // An empty category leaves the field out altogether instead of sending an empty string.
        if (!category.empty()) tool["category"] = category;
        // Tool blocks are numbered t1, t2 and so on, which keeps them apart from the text block b1
        // below.
        send({{"event", "block"}, {"id", id}, {"block", "t" + std::to_string(++n)}, {"kind", "tool"},
              {"final", true}, {"tool", tool}});
    }
    // Sent even when no categories are given, so a plain turn still has one block to record.
    send({{"event", "block"}, {"id", id}, {"block", "b1"}, {"kind", "text"}, {"text", "Done."}, {"final", true}});
    send({{"event", "turn_close"}, {"id", id}, {"status", "complete"}});
}

std::vector<nlohmann::json> HooksTest::session_events(const std::string& window) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_->named("session-event")) {
        if (e.window != window) continue;
        // A payload may arrive as JSON text or as a JSON value; parsing the text lets tests
        // compare objects either way.
        out.push_back(e.payload.is_string() ? nlohmann::json::parse(e.payload.get<std::string>()) : e.payload);
    }
    return out;
}

std::vector<nlohmann::json> HooksTest::session_events_named(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& p : session_events())
        if (p.value("event", "") == event) out.push_back(p);
    return out;
}

bool HooksTest::eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the limit catches a condition that came true during the final sleep.
    return pred();
}

std::vector<nlohmann::json> HooksTest::log_records(const std::string& cid) const {
    std::vector<nlohmann::json> out;
    // If the log does not exist the loop below reads nothing and the result is empty, not an
    // error.
    std::ifstream in(workspaces_root() / key() / "conversations" / cid / "transcript" / "log.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> HooksTest::records_of(const std::string& kind, const std::string& cid) const {
    std::vector<nlohmann::json> out;
    for (auto& r : log_records(cid))
        if (r.value("t", "") == kind) out.push_back(r);
    return out;
}

bool HooksTest::writer_open(const std::string& cid) const {
    // Looks at registration alone: a writer marked retired but still in the map counts as open.
    return open_transcripts::state().writers.with([&](auto& writers) { return writers.count(cid) > 0; });
}

}  // namespace hooks2_test
