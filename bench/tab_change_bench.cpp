// What a tab change costs once the app has worked a while: `open_conversation` and then
// `close_conversation` of the new tab, through the dispatcher with the real window-list save, in a
// window among 100 windows (each on a folder of its own, with a session) holding 4,000 chats made
// and closed (3,010 in the window whose tabs change, 10 in each other one), against the same pair
// in an app with one window, in the same run: with its first chat (argument 0), or holding the
// same 4,000 chats (argument 4000), which leaves the number of windows the one difference. Both scenes live in one process:
// their window maps take turns in the app state, blocks of rounds alternated, and the first pair
// after a swap (which rewrites the window list) is not timed. The save's work grows with every
// record it rebuilds; the goal is a ratio of 1.5 at most. Below it, the resident memory after chats
// made and closed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "commands/commands.h"
#include "conversations/tabs.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "platform/calls.h"

namespace {
namespace tab_change_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Windows = std::map<std::string, tolvane::WindowState>;

constexpr int WINDOWS = 100;
constexpr int CHATS = 4000;
constexpr int CHATS_PER_OTHER_WINDOW = 10;
constexpr int ROUNDS_PER_BLOCK = 10;

// A synchronous command as window `label` calls it; its answer, or none when it failed.
std::optional<nlohmann::json> call(const tolvane::Commands& commands, const std::string& label,
                                   const std::string& name, nlohmann::json args) {
    std::optional<nlohmann::json> answer;
    platform::Call c;
    c.name = name;
    c.args = std::move(args);
    c.window = label;
    c.responder = platform::Responder([&answer](bool ok, const platform::Answer& value) {
        if (ok) answer = nlohmann::json(value);
    });
    if (!tolvane::dispatch_command(commands, c)) return std::nullopt;
    return answer;
}

// A window on `folder` with a session whose worktree folder is there, and `closed` chats made and
// closed in that session before its one open tab.
tolvane::WindowState window_on(const fs::path& folder, int closed) {
    tolvane::WindowState window;
    window.workspace_folder = folder;
    window.working_folder = folder;
    window.always_allowed = {"Read", "Bash(git status)"};
    window.last_setup["claude"].provider = "claude";
    tolvane::Session session;
    session.id = "session-" + folder.filename().string();
    session.name = "Session " + folder.filename().string();
    session.branch = "session/" + folder.filename().string();
    session.worktree_path = (folder / "worktree").string();
    fs::create_directories(session.worktree_path);
    for (int i = 0; i <= closed; ++i) {
        tolvane::Conversation c = tolvane::Conversation::create();
        c.title = "Chat " + std::to_string(i);
        c.setup.provider = "claude";
        c.setup.model = "claude-sonnet";
        c.provider_sessions = {{"claude", "claude-session-" + c.id}};
        c.read_seq = 4;
        session.conversations.add(std::move(c));
    }
    // Every chat but the last was closed again.
    session.conversations.open = {session.conversations.conversations.back().id};
    session.conversations.settle();
    window.active_session_id = session.id;
    window.sessions.push_back(std::move(session));
    return window;
}

// An app with an account, the states the tab commands use and those commands; its folders in a
// temporary folder.
struct TabApp {
    bench::Account account;
    bench::TempFolder folders;
    std::shared_ptr<tolvane::AppState> app = std::make_shared<tolvane::AppState>();
    tolvane::Commands commands;
    TabApp() {
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        conversations::register_commands(commands);
    }
};

void BM_TabChangeAmong100WindowsAnd4000Chats(benchmark::State& state) {
    TabApp tabs;
    const bench::TempFolder& folders = tabs.folders;
    const std::shared_ptr<tolvane::AppState>& app = tabs.app;
    const tolvane::Commands& commands = tabs.commands;

    Windows fresh;
    fresh.emplace("main", window_on(folders.path() / "fresh", static_cast<int>(state.range(0))));
    Windows worked;
    worked.emplace("main", window_on(folders.path() / "worked-0", CHATS - (WINDOWS - 1) * CHATS_PER_OTHER_WINDOW));
    for (int w = 1; w < WINDOWS; ++w)
        worked.emplace("window-" + std::to_string(w),
                       window_on(folders.path() / ("worked-" + std::to_string(w)), CHATS_PER_OTHER_WINDOW));

    // Puts a scene's windows in the app state (and the other one's back into `parked`).
    const auto show = [&](Windows& scene) {
        app->windows.with([&](Windows& windows) { std::swap(windows, scene); });
    };
    // One open and one close in "main"; false when either failed.
    const auto tab_change = [&]() {
        auto opened = call(commands, "main", "open_conversation", nlohmann::json::object());
        if (!opened || !opened->contains("id")) return false;
        auto closed = call(commands, "main", "close_conversation", {{"conversationId", opened->at("id")}});
        return closed.has_value();
    };

    // The first saves write every record and conversation file of both scenes. An app that has run
    // a while saved again once its folders' times lay behind the clock (a prune trusts a listing
    // only then): a pause, and a second save of each scene.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        show(worked);
        persistence::save_windows();
        show(worked);
        show(fresh);
        persistence::save_windows();
        show(fresh);
    }

    double worked_us = 0, fresh_us = 0;
    int round = 0;
    bool shown_worked = false;
    for (auto _ : state) {
        if (round % ROUNDS_PER_BLOCK == 0) {
            // A new block: the other scene's windows come in; its first pair is not timed.
            Windows& next = shown_worked ? fresh : worked;
            if (round > 0) show(shown_worked ? worked : fresh);
            show(next);
            shown_worked = !shown_worked;
            state.PauseTiming();
            if (!tab_change()) {
                state.SkipWithError("a tab change failed");
                break;
            }
            state.ResumeTiming();
        }
        const auto start = Clock::now();
        if (!tab_change()) {
            state.SkipWithError("a tab change failed");
            break;
        }
        (shown_worked ? worked_us : fresh_us) += bench::micros_since(start);
        ++round;
    }
    app->windows.with([](Windows& windows) { windows.clear(); });
    tolvane::managed::clear();
    // Each scene had half of the rounds.
    bench::report_ratio(state, "worked_us", worked_us * 2, "fresh_us", fresh_us * 2);
}

BENCHMARK(BM_TabChangeAmong100WindowsAnd4000Chats)
    ->ArgName("chats_of_the_one_window")
    ->Arg(0)
    ->Arg(CHATS)
    ->Iterations(8 * ROUNDS_PER_BLOCK)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Resident memory after chats made and closed: one window with a session, each chat opened and
// closed again through the dispatcher with the real save (closed chats stay in the window's
// records, so the saved record names them and their files stay). The counters are the resident
// size after 1,000 and after 4,000 chats (each after `malloc_trim`), in MB, and their ratio; the
// goal is 1.2 at most.
void BM_ResidentMemoryAfterChatsMadeAndClosed(benchmark::State& state) {
    TabApp tabs;
    const bench::TempFolder& folders = tabs.folders;
    const std::shared_ptr<tolvane::AppState>& app = tabs.app;
    const tolvane::Commands& commands = tabs.commands;
    app->windows.with([&](Windows& windows) { windows.emplace("main", window_on(folders.path() / "chats", 0)); });
    persistence::save_windows();

    double after_1000 = 0, after_4000 = 0;
    for (auto _ : state) {
        for (int chat = 1; chat <= CHATS; ++chat) {
            auto opened = call(commands, "main", "open_conversation", nlohmann::json::object());
            if (!opened || !opened->contains("id") ||
                !call(commands, "main", "close_conversation", {{"conversationId", opened->at("id")}})) {
                state.SkipWithError("a tab change failed");
                break;
            }
            if (chat == 1000 || chat == CHATS) {
                ::malloc_trim(0);
                (chat == 1000 ? after_1000 : after_4000) = static_cast<double>(bench::resident_bytes("VmRSS:"));
            }
        }
    }
    app->windows.with([](Windows& windows) { windows.clear(); });
    tolvane::managed::clear();
    state.counters["after_1000_MB"] = after_1000 / 1e6;
    state.counters["after_4000_MB"] = after_4000 / 1e6;
    state.counters["ratio"] = after_1000 > 0 ? after_4000 / after_1000 : 0;
}

BENCHMARK(BM_ResidentMemoryAfterChatsMadeAndClosed)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace tab_change_bench
}  // namespace
