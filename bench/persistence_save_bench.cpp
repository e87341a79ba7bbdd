// What one window-list save costs (it often runs on the main thread): 5 windows of 50
// conversations each on 2 folders, every conversation file already written and unchanged, against
// the bare file work it cannot avoid: `write_atomic` of the same two `workspace.json` files and the
// same `install.json` bytes, in the same run and alternated. The ratio is the save's overhead over
// those three writes: copying the windows, the conversation records compared with what was last
// written, the store's and the machine state's locked reads, and the event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/write_atomic.h"
#include "machine/machine.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "private_folders/project_hash.h"

namespace {
namespace persistence_save_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SAVED_WINDOWS = 5;
constexpr int CONVERSATIONS_PER_WINDOW = 50;

// Window i on folder `a` when i is even, `b` otherwise; every conversation has a setup and a bound
// harness session, the first ten are open tabs.
void fill_windows(tolvane::AppState& app, const fs::path& a, const fs::path& b) {
    app.windows.with([&](std::map<std::string, tolvane::WindowState>& windows) {
        for (int w = 0; w < SAVED_WINDOWS; ++w) {
            tolvane::WindowState& window = windows[w == 0 ? "main" : "window-" + std::to_string(w)];
            window.workspace_folder = w % 2 == 0 ? a : b;
            window.always_allowed = {"Read", "Bash(git status)"};
            tolvane::ConversationSetup& setup = window.last_setup["claude"];
            setup.provider = "claude";
            setup.model = "claude-sonnet";
            for (int i = 0; i < CONVERSATIONS_PER_WINDOW; ++i) {
                tolvane::Conversation c = tolvane::Conversation::create();
                c.title = "Conversation " + std::to_string(i) + " of window " + std::to_string(w);
                c.setup.provider = "claude";
                c.setup.model = "claude-sonnet";
                c.provider_sessions = {{"claude", "claude-session-" + std::to_string(w * 100 + i)}};
                c.read_seq = static_cast<std::uint64_t>(i);
                window.conversations.add(c);
            }
            window.conversations.open.resize(10);
            window.conversations.settle();
        }
    });
}

struct WrittenFile {
    fs::path path;
    std::string bytes;
};

void BM_SaveWindowsVsWriteAtomic(benchmark::State& state) {
    bench::Account account;
    bench::TempFolder folders;
    const fs::path a = folders.path() / "a", b = folders.path() / "b";
    auto app = std::make_shared<tolvane::AppState>();
    tolvane::managed::manage(app);
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    fill_windows(*app, a, b);
    // The first save writes every conversation file; the measured ones find them unchanged.
    persistence::save_windows();

    const fs::path workspaces = accounts::data_dir().value() / "workspaces";
    std::vector<WrittenFile> files;
    for (const fs::path& folder : {a, b}) {
        const fs::path record = workspaces / private_folders::project_hash_str(folder.string()) / "workspace.json";
        files.push_back({record, tolvane::read_or_none(record).value_or("")});
    }
    const fs::path install = machine::install_file().value();
    files.push_back({install, tolvane::read_or_none(install).value_or("")});
    for (const auto& file : files) {
        if (file.bytes.empty()) {
            state.SkipWithError(("the first save wrote no " + file.path.filename().string()).c_str());
            tolvane::managed::clear();
            return;
        }
    }

    double save_ms = 0, writes_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const auto time_save = [&] {
            const auto start = Clock::now();
            persistence::save_windows();
            save_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return true;
        };
        const auto time_writes = [&] {
            const auto start = Clock::now();
            bool ok = true;
            for (const auto& file : files) ok = tolvane::write_atomic(file.path, file.bytes).ok() && ok;
            writes_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return ok;
        };
        // Alternate which goes first, so neither always meets the colder cache.
        const bool ok = round % 2 == 0 ? time_save() && time_writes() : time_writes() && time_save();
        if (!ok) {
            state.SkipWithError("a plain write failed");
            break;
        }
        ++round;
    }
    tolvane::managed::clear();
    const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["save_windows_ms"] = save_ms / n;
    state.counters["write_atomic_ms"] = writes_ms / n;
    state.counters["ratio"] = writes_ms > 0 ? save_ms / writes_ms : 0;
}

BENCHMARK(BM_SaveWindowsVsWriteAtomic)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace persistence_save_bench
}  // namespace
