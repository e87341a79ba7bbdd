// The folder watcher and the folder-change commands through the built executable: a watched
// folder's change reaches a listening window as one event, and the session commands answer the
// dispatcher's and the window lookup's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace watchers_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::EventListener;
using testing_support::TempHome;

CliResult call(const AppProcess& app, const std::string& command, const std::string& args) {
    return app.run_cli({"call", "--window", "main", command, args});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The next "home-changed" event whose root is `root`, skipping every other event.
std::optional<json> next_change_of(EventListener& listener, const std::string& root, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = listener.next(left);
        if (!event) return std::nullopt;
        if ((*event)["event"] == "home-changed" && (*event)["payload"]["root"] == root) return event;
    }
}

// Whether `listener` is attached: a change of the watched folder `probe_dir` reaches it (a file
// written there, again and again, until one does).
bool hears(EventListener& listener, const fs::path& probe_dir) {
    for (int i = 0; i < 20; ++i) {
        write_file(probe_dir / ("p" + std::to_string(i)), "x");
        if (next_change_of(listener, probe_dir.string(), 2s)) return true;
    }
    return false;
}

bool lists(const AppProcess& app, const fs::path& folder) {
    const CliResult r = call(app, "watched_home", "{}");
    if (r.code != 0) return false;
    const json roots = json::parse(trimmed(r.out));
    for (const auto& root : roots)
        if (root == fs::canonical(folder).string()) return true;
    return false;
}

TEST(WatchersE2E, AWatchedFolderReportsOneChangeAndTheSessionCommandsAnswerTheirTexts) {
    TempHome home;
    const fs::path dir = home.root() / "watched";
    const fs::path probe_dir = home.root() / "probe";
    fs::create_directories(dir);
    fs::create_directories(probe_dir);
    AppProcess app(home);

    const CliResult watched = call(app, "watch_home", json{{"path", dir.string()}}.dump());
    ASSERT_EQ(watched.code, 0) << watched.out << watched.err;
    EXPECT_EQ(trimmed(watched.out), "null");
    ASSERT_EQ(call(app, "watch_home", json{{"path", probe_dir.string()}}.dump()).code, 0);
    for (int i = 0; i < 100 && !(lists(app, dir) && lists(app, probe_dir)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(lists(app, dir)) << call(app, "watched_home", "{}").out;

    // The listener is attached once a change of the probe folder reaches it.
    EventListener listener(testing_support::tolvane_binary(), home);
    ASSERT_TRUE(hears(listener, probe_dir)) << "tolvane listen never heard the probe folder";

    write_file(dir / "a.txt", "x\n");
    const auto event = next_change_of(listener, dir.string(), 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (json{{"root", dir.string()}, {"paths", {"a.txt"}}}));
    EXPECT_FALSE(next_change_of(listener, dir.string(), 2s)) << "a second event for one write";

    const CliResult no_window = call(app, "session_home_changes", R"({"sessionId":"s"})");
    EXPECT_EQ(no_window.code, 1);
    EXPECT_EQ(no_window.err, "No working directory\nwindow main shows no folder\n") << no_window.out;
    const CliResult no_key = call(app, "session_home_changes", "{}");
    EXPECT_EQ(no_key.code, 1);
    EXPECT_EQ(no_key.err, "command session_home_changes missing required key sessionId\n") << no_key.out;
    app.terminate();
}

// Every path "home-changed" named for `root`, gathered by a thread of its own so the listener's
// pipe never waits on the test.
class ChangedPaths {
public:
    ChangedPaths(EventListener& listener, std::string root)
        : root_(std::move(root)), reader_([this, &listener] { read(listener); }) {}
    ~ChangedPaths() {
        stop_ = true;
        reader_.join();
    }
    // How many of `expected` were reported so far.
    std::size_t seen_of(const std::vector<std::string>& expected) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& path : expected) n += seen_.count(path);
        return n;
    }
    std::vector<std::string> missing_of(const std::vector<std::string>& expected) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> missing;
        for (const auto& path : expected)
            if (!seen_.count(path)) missing.push_back(path);
        return missing;
    }

private:
    void read(EventListener& listener) {
        while (!stop_) {
            auto event = listener.next(100ms);
            if (!event || (*event)["event"] != "home-changed" || (*event)["payload"]["root"] != root_) continue;
            std::lock_guard lock(mutex_);
            for (const auto& path : (*event)["payload"]["paths"]) seen_.insert(path.get<std::string>());
        }
    }
    std::string root_;
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// A second `watch_home` of a folder already watched, from another window (a second window on the
// folder) or from the same one (a UI reload), while a writer makes files in a wide tree: the
// watcher started anew walks the whole tree before it can see changes in the folders it reaches
// last, so the running one must go on reporting meanwhile. Every file is reported, judged by the
// paths named, not by the number of events.
TEST(WatchersE2E, WatchingAWatchedFolderAgainLosesNoChangeMadeMeanwhile) {
    TempHome home;
    const fs::path dir = home.root() / "wide";
    const fs::path probe_dir = home.root() / "probe";
    constexpr int OUTER = 100, INNER = 100, FILES = 600;
    for (int i = 0; i < OUTER; ++i)
        for (int j = 0; j < INNER; ++j) fs::create_directories(dir / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
    fs::create_directories(probe_dir);
    AppProcess app(home);
    const CliResult made = app.run_cli({"call", "create_window", "{}"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string other_window = trimmed(made.out);

    ASSERT_EQ(call(app, "watch_home", json{{"path", dir.string()}}.dump()).code, 0);
    ASSERT_EQ(call(app, "watch_home", json{{"path", probe_dir.string()}}.dump()).code, 0);
    for (int i = 0; i < 1200 && !(lists(app, dir) && lists(app, probe_dir)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(lists(app, dir)) << call(app, "watched_home", "{}").out;

    EventListener listener(testing_support::tolvane_binary(), home);
    ASSERT_TRUE(hears(listener, probe_dir)) << "tolvane listen never heard the probe folder";
    ChangedPaths changed(listener, dir.string());

    struct Round {
        const char* name;
        std::string window;
    };
    std::mt19937 random(105);
    for (const Round& round : {Round{"another window", other_window}, Round{"the same window", "main"}}) {
        SCOPED_TRACE(round.name);
        std::vector<std::string> written;
        std::thread writer([&] {
            for (int k = 0; k < FILES; ++k) {
                const std::string rel = "d" + std::to_string(random() % OUTER) + "/e" + std::to_string(random() % INNER) +
                                        "/" + round.window + "-" + std::to_string(k) + ".txt";
                write_file(dir / rel, "x");
                written.push_back(rel);
                std::this_thread::sleep_for(3ms);
            }
        });
        std::this_thread::sleep_for(500ms);
        const CliResult again =
            app.run_cli({"call", "--window", round.window, "watch_home", json{{"path", dir.string()}}.dump()});
        writer.join();
        EXPECT_EQ(again.code, 0) << again.out << again.err;
        const bool all = testing_support::poll_until([&] { return changed.seen_of(written) == written.size(); }, 60s);
        const auto missing = changed.missing_of(written);
        EXPECT_TRUE(all) << missing.size() << " of " << written.size() << " files never reported, first "
                         << (missing.empty() ? "" : missing.front());
    }
    app.terminate();
}

}  // namespace watchers_e2e_test
}  // namespace
