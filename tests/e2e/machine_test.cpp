// The machine state file through the built app: what the UI's install state commands answer, what
// they leave on disk, and which `install-changed` events a window hears.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace machine_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

// Makes the parent folders first, because the tests plant files before the app has started and its
// folder may not exist yet. An existing file is replaced, and binary mode keeps the bytes exact
// for the later comparisons.
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A window of the app: calls commands and collects the `install-changed` events it hears. Events
// sent while a call runs arrive on the same connection before its answer, so after each call
// every event that call sent has been heard.
class Window {
public:
    // The app must already be running, since this connects to its main window. Declare a Window
    // after its AppProcess so that the connection closes before the process object goes.
    explicit Window(const AppProcess& app) : client_(app.client("main")) {}

    // Throws only when no answer comes back at all, which fails the test. A command the app
    // refuses still returns normally, with `ok` false and the error text in `value`.
    bridge::Client::Answer call(const std::string& cmd, const json& args = json::object()) {
        auto answer = client_.call(cmd, args, std::chrono::seconds(30));
        if (!answer) throw std::runtime_error(cmd + ": " + answer.error());
        return *answer;
    }

    // The `install-changed` payloads heard since the last look.
    std::vector<json> install_changes() {
        std::vector<json> heard;
        for (;;) {
            // The zero wait takes only what has already arrived. That is enough after a completed
            // call, and it keeps the checks for "no event" from costing time.
            auto message = client_.next_message(std::chrono::milliseconds(0));
            if (!message) break;
            // Each look empties the queue: events of other names are dropped, and a later look
            // sees only newer changes.
            if (message->value("event", "") == "install-changed") heard.push_back((*message)["payload"]);
        }
        return heard;
    }

private:
    bridge::Client client_;
};

TEST(MachineState, ANewerFileIsNeitherWrittenNorSetAside) {
    TempHome home;
    // The repeated key makes even a harmless rewrite visible: parsing and printing this text again
    // would keep a single `a`, so the byte comparison below would fail.
    const std::string newer = R"({"version":2,"a":1,"a":2})";
    put(home.install_json(), newer);
    AppProcess app(home);
    Window window(app);

    auto refused = window.call("update_install_state", {{"patch", {{"lastCheckAt", 5}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, home.install_json().string() + " is from a newer build; this build does not write it");
    auto block = window.call("get_install_state");
    EXPECT_TRUE(block.ok);
    // Reading is not refused as writing is: the newer file's block is answered as an empty object.
    EXPECT_EQ(block.value, json::object());

    EXPECT_TRUE(window.install_changes().empty());
    EXPECT_EQ(testing_support::read_file(home.install_json()), newer);
    EXPECT_FALSE(fs::exists(home.install_json().string() + ".unreadable"));
}

TEST(MachineState, AnUnparsableFileIsSetAsideAndAFreshRecordWritten) {
    TempHome home;
    put(home.install_json(), "{");
    AppProcess app(home);
    Window window(app);

    auto patched = window.call("update_install_state", {{"patch", {{"lastCheckAt", 5}}}});
    ASSERT_TRUE(patched.ok) << patched.value;
    EXPECT_EQ(patched.value, (json{{"lastCheckAt", 5}}));
    EXPECT_EQ(testing_support::read_file(home.install_json().string() + ".unreadable"), "{");
    // Compared as text, so key order, two-space indent and the missing final newline are pinned
    // too. No account is recorded in this home, and `legacyCopy` holds only the `machine` mark.
    EXPECT_EQ(testing_support::read_file(home.install_json()),
              "{\n  \"version\": 1,\n  \"windows\": [],\n  \"update\": {\n    \"lastCheckAt\": 5\n  },\n"
              "  \"legacyCopy\": {\n    \"machine\": true\n  }\n}");
    // Setting the old file aside and writing the fresh one count together as one change.
    EXPECT_EQ(window.install_changes().size(), 1u);
}

TEST(MachineState, AnUnparsableFileThatCannotBeSetAsideIsKept) {
    TempHome home;
    put(home.install_json(), "{");
    // Makes `.unreadable` a folder with something in it, and a file cannot be renamed over a
    // folder, so setting aside fails.
    put(home.install_json().string() + ".unreadable/kept", "older copy");
    AppProcess app(home);
    Window window(app);

    auto refused = window.call("update_install_state", {{"patch", {{"lastCheckAt", 5}}}});
    ASSERT_FALSE(refused.ok);
    const std::string text = refused.value.get<std::string>();
    // Only the start and the end of the message are checked, because the reason between the
    // brackets depends on the system.
    EXPECT_EQ(text.rfind(home.install_json().string() + " could not be set aside (", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("); it is not written")) << text;
    EXPECT_EQ(window.call("get_install_state").value, json::object());
    EXPECT_EQ(testing_support::read_file(home.install_json()), "{");
    EXPECT_EQ(testing_support::read_file(home.install_json().string() + ".unreadable/kept"), "older copy");
    EXPECT_TRUE(window.install_changes().empty());
}

TEST(MachineState, PatchesAreStoredAndEachWriteIsHeardOnce) {
    TempHome home;
    AppProcess app(home);
    Window window(app);
    (void)window.install_changes();

    // The patch below gives only `version`; the stored block fills in `from` and `channel` as
    // null.
    const json staged = json::parse(R"({"staged":{"version":"0.70.0","from":null,"channel":null}})");
    auto stored = window.call("update_install_state", {{"patch", {{"staged", {{"version", "0.70.0"}}}}}});
    ASSERT_TRUE(stored.ok) << stored.value;
    EXPECT_EQ(stored.value, staged);
    // The event carries the whole block, the same as the command's answer, not just the patch.
    EXPECT_EQ(window.install_changes(), std::vector<json>{staged});

    // A refused patch leaves the block as it was but still rewrites the file and tells the windows.
    auto refused = window.call("update_install_state", {{"patch", {{"lastCheckAt", -1}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.get<std::string>().rfind("install patch refused: ", 0), 0u) << refused.value;
    // The earlier event was already taken, so this single entry belongs to the refused patch.
    EXPECT_EQ(window.install_changes(), std::vector<json>{staged});
    EXPECT_EQ(window.call("get_install_state").value, staged);
    // The nulls are written out in the file rather than left off.
    EXPECT_NE(testing_support::read_file(home.install_json()).find("\"from\": null"), std::string::npos);
}

TEST(MachineState, TheCommandLineClientAnswersAsTheUiDoes) {
    TempHome home;
    AppProcess app(home);
    auto stored = app.run_cli({"call", "update_install_state", R"({"patch":{"lastUsageCheckAt":7}})"});
    EXPECT_EQ(stored.code, 0) << stored.out << stored.err;
    EXPECT_EQ(json::parse(stored.out), (json{{"lastUsageCheckAt", 7}}));
    // A separate client process, so the value must come from the app's state and not from the
    // first call.
    auto read = app.run_cli({"call", "get_install_state", "{}"});
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(json::parse(read.out), (json{{"lastUsageCheckAt", 7}}));
}

// The machine state's seed of a fresh record comes from a component above it, which the program
// must put in place before anything reads the record.
TEST(MachineState, AFreshRecordTakesTheEarlierBuildsWindowList) {
    TempHome home;
    const fs::path site = home.home() / "site";
    const fs::path notes = home.home() / "notes";
    fs::create_directories(site);
    fs::create_directories(notes);
    // Written before the app starts, while there is no install.json, because the list is taken up
    // only when a fresh record is made.
    put(home.app_data() / "window-state.json",
        json::array({{{"label", "main"}, {"folder", site.string()}}, {{"label", "window-3"}, {"folder", notes.string()}}})
            .dump());
    AppProcess app(home);
    Window window(app);
    ASSERT_TRUE(window.call("get_install_state").ok);

    const json record = json::parse(testing_support::read_file(home.install_json()));
    std::vector<std::pair<std::string, std::string>> windows;
    // The defaults turn a missing list or field into a failed comparison below instead of an
    // exception.
    for (const json& w : record.value("windows", json::array()))
        windows.emplace_back(w.value("label", ""), w.value("folder", ""));
    // Order and labels are kept: `window-3` is not renumbered although it is the second window.
    EXPECT_EQ(windows, (std::vector<std::pair<std::string, std::string>>{{"main", site.string()},
                                                                          {"window-3", notes.string()}}));
}

}  // namespace machine_test
}  // namespace
