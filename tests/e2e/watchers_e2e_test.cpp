// The folder watcher and the folder-change commands through the built executable: a watched
// folder's change reaches a listening window as one event, and the session commands answer the
// dispatcher's and the window lookup's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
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
    bool attached = false;
    for (int i = 0; i < 20 && !attached; ++i) {
        write_file(probe_dir / ("p" + std::to_string(i)), "x");
        attached = next_change_of(listener, probe_dir.string(), 2s).has_value();
    }
    ASSERT_TRUE(attached) << "tolvane listen never heard the probe folder";

    write_file(dir / "a.txt", "x\n");
    const auto event = next_change_of(listener, dir.string(), 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (json{{"root", dir.string()}, {"paths", {"a.txt"}}}));
    EXPECT_FALSE(next_change_of(listener, dir.string(), 2s)) << "a second event for one write";

    const CliResult no_window = call(app, "session_home_changes", R"({"sessionId":"s"})");
    EXPECT_EQ(no_window.code, 1);
    EXPECT_EQ(no_window.err, "No working directory\n") << no_window.out;
    const CliResult no_key = call(app, "session_home_changes", "{}");
    EXPECT_EQ(no_key.code, 1);
    EXPECT_EQ(no_key.err, "command session_home_changes missing required key sessionId\n") << no_key.out;
    app.terminate();
}

}  // namespace watchers_e2e_test
}  // namespace
