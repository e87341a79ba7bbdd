// Preferences through the built executable: the first account's first record, the events a
// listening window receives for a change and for a patch that changes nothing, and a second
// account's plain defaults in the same HOME.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "../preferences/default_file.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace preferences_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using Listener = testing_support::EventListener;
using testing_support::read_file;
using testing_support::TempHome;

fs::path app_data(const TempHome& home) { return home.data_home() / "com.tolvane.desktop"; }

// Makes `account` the current one in install.json. A file that exists is parsed and has just that
// key replaced, so the switch from u1 to u2 keeps its other keys; without a file the small
// skeleton record is written. Both uses come before an app is started on this HOME.
void record_account(const TempHome& home, const std::string& account) {
    const fs::path file = app_data(home) / "machine" / "install.json";
    json record = {{"version", 1}, {"windows", json::array()}, {"update", json::object()}};
    if (fs::exists(file)) record = json::parse(read_file(file));
    record["account"] = account;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << record.dump(2);
}

// Trailing newlines are cut so the answer can be compared as exact text. A failing command is
// recorded as a test failure but does not stop the test, and its output is still returned.
std::string call(const AppProcess& app, const std::string& command, const std::string& args) {
    auto result = app.run_cli({"call", command, args});
    EXPECT_EQ(result.code, 0) << command << " " << args << ": " << result.out << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

// An event without a payload and one whose `seen` has no `whatsNew` both give "", which equals no
// marker used here.
std::string whats_new_of(const json& event) {
    const json* seen = event.contains("payload") ? &event["payload"]["seen"] : nullptr;
    return seen && seen->contains("whatsNew") ? (*seen)["whatsNew"].get<std::string>() : "";
}

// Changes `seen.whatsNew` to a marker and reads events up to the marker's own. Answers false
// when it did not arrive in time (the listener may not have been attached yet).
bool marker_arrives(const AppProcess& app, Listener& listener, const std::string& marker,
                    std::chrono::milliseconds limit = 2s) {
    call(app, "update_preferences", json{{"patch", {{"seen", {{"whatsNew", marker}}}}}}.dump());
    // Events of earlier markers are read and dropped here: a late "attach-0" is skipped while
    // "attach-1" is awaited. The limit starts afresh for each event, so it bounds the silence
    // between events, not the whole wait.
    for (;;) {
        auto event = listener.next(limit);
        if (!event) return false;
        if (whats_new_of(*event) == marker) return true;
    }
}

struct FileMark {
    std::string bytes;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
};

// A missing file gives the empty mark. Comparing the time as well as the bytes also catches a
// rewrite with identical content.
FileMark mark_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {read_file(path), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST(PreferencesE2E, FirstAccountClaimsTheEarlierDataAndChangesAreAnnouncedOnce) {
    TempHome home;
    record_account(home, "u1");
    const std::string defaults = preferences_test::DEFAULT_FILE;
    std::string owner_file = defaults;
    // The 12 characters replaced are exactly `"agents": {}`; the same key goes back in with an
    // empty `mastra` entry, laid out with the file's indentation.
    owner_file.replace(owner_file.find("\"agents\": {}"), 12, "\"agents\": {\n    \"mastra\": {}\n  }");
    const fs::path u1_file = app_data(home) / "accounts" / "u1" / "preferences.json";
    {
        AppProcess app(home);
        EXPECT_EQ(call(app, "get_preferences", "{}"),
                  R"({"version":1,"app":{"theme":"auto","zoom":1.0,"updateChannel":"stable","notifications":{"enabled":true,"soundEnabled":true,"sound":"blip"}},"chat":{"defaultAgent":"claude","smartCheckpoints":false,"syntaxHighlight":true,"docsMcp":false,"skillSources":"both"},"agents":{"mastra":{}},"seen":{"onboardingAgents":false}})");
        EXPECT_EQ(read_file(u1_file), owner_file);
        EXPECT_NE(read_file(app_data(home) / "machine" / "install.json").find("\"account\": \"u1\""), std::string::npos)
            << read_file(app_data(home) / "machine" / "install.json");

        Listener listener(testing_support::tolvane_binary(), home);
        bool attached = false;
        // The listener may attach after a change was announced and miss it, so a new marker is
        // tried up to 30 times. Reading up to the marker that arrives also clears older ones from
        // the queue, so the next event read below is the theme change.
        for (int i = 0; i < 30 && !attached; ++i) attached = marker_arrives(app, listener, "attach-" + std::to_string(i));
        ASSERT_TRUE(attached) << "tolvane listen never received an event";

        // One change, one event.
        call(app, "update_preferences", R"({"patch":{"app":{"theme":"dark"}}})");
        auto event = listener.next(20s);
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["event"], "preferences-changed");
        EXPECT_EQ((*event)["payload"]["app"]["theme"], "dark");

        // Nothing changes: no event, the file untouched.
        const FileMark before = mark_of(u1_file);
        // An empty patch still answers with the preferences, the dark theme set above among them.
        EXPECT_NE(call(app, "update_preferences", R"({"patch":{}})").find(R"("theme":"dark")"), std::string::npos);
        EXPECT_EQ(mark_of(u1_file), before);
        // The next event is the marker's: nothing came between.
        call(app, "update_preferences", R"({"patch":{"seen":{"whatsNew":"end"}}})");
        event = listener.next(20s);
        ASSERT_TRUE(event);
        EXPECT_EQ(whats_new_of(*event), "end") << event->dump();
        app.terminate();
    }

    record_account(home, "u2");
    {
        AppProcess app(home);
        // The `mastra` entry belongs to u1, so u2 starts with empty agents and a file equal to the
        // defaults byte for byte.
        EXPECT_EQ(json::parse(call(app, "get_preferences", "{}"))["agents"], json::object());
        EXPECT_EQ(read_file(app_data(home) / "accounts" / "u2" / "preferences.json"), defaults);
        app.terminate();
    }
}

}  // namespace preferences_e2e_test
}  // namespace
