// Workspace windows and the navigation guard through the built app and its bridge: the page's
// starting data, create_window on a folder open under another spelling (install.json untouched),
// new empty windows, the argument error; `tolvane ui navigate` with the recording `xdg-open` first
// on PATH (which URLs load, which go to the opener as its only argument, which are refused with
// nothing opened); and open_url without any `xdg-open` on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace windows_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "acct1";
const std::regex NEW_LABEL("^window-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The file's bytes and its modification time in nanoseconds.
std::pair<std::string, long long> mark_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {testing_support::read_file(path), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// The page the window `label` shows, from `tolvane ui windows`.
std::string page_of(const AppProcess& app, const std::string& label) {
    const CliResult dump = app.run_cli({"ui", "windows"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    const nlohmann::json records = nlohmann::json::parse(dump.out, nullptr, false);
    if (!records.is_array()) {
        ADD_FAILURE() << "not a list of windows: " << dump.out;
        return "";
    }
    for (const auto& record : records) {
        if (record.value("label", "") == label) return record.value("page", "");
    }
    ADD_FAILURE() << "no window " << label << " in " << dump.out;
    return "";
}

TEST(WindowsE2E, WindowInitAndCreateWindowThroughTheBridge) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    testing_support::TempDir folders;
    fs::create_directories(folders.path() / "project");
    const std::string project = fs::canonical(folders.path() / "project").string();
    const fs::path link = folders.path() / "another-spelling";
    fs::create_directory_symlink(project, link);
    AppProcess app(home);

    // The start-up window shows no folder: every key, in order, with nulls and empty lists.
    const CliResult empty = app.run_cli({"call", "get_window_init"});
    ASSERT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(trimmed(empty.out), R"({"folder":null,"home_folder":null,"last_setup":{},"conversations":[],)"
                                  R"("active_conversation_id":null,"sessions":[],"active_session_id":null})");

    // A folder given through a symbolic link opens a new window on its canonical spelling.
    const CliResult made = app.run_cli({"call", "create_window", nlohmann::json{{"folder", link.string()}}.dump()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string label = trimmed(made.out);
    ASSERT_TRUE(std::regex_match(label, NEW_LABEL)) << label;
    const CliResult init = app.run_cli({"call", "--window", label, "get_window_init"});
    ASSERT_EQ(init.code, 0) << init.err;
    const nlohmann::ordered_json window_init = nlohmann::ordered_json::parse(init.out);
    std::vector<std::string> keys;
    for (const auto& item : window_init.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "home_folder", "last_setup", "conversations",
                                              "active_conversation_id", "sessions", "active_session_id"}));
    EXPECT_EQ(window_init["folder"], project);
    EXPECT_EQ(window_init["home_folder"], project);
    // The window list was saved with the new window.
    const auto saved = mark_of(home.install_json());
    EXPECT_NE(saved.first.find(label), std::string::npos) << saved.first;

    // Asked again under either spelling, from another window: that window's label, nothing saved.
    for (const std::string& spelling : {project, link.string()}) {
        SCOPED_TRACE(spelling);
        const CliResult again = app.run_cli({"call", "create_window", nlohmann::json{{"folder", spelling}}.dump()});
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(trimmed(again.out), label);
    }
    EXPECT_EQ(mark_of(home.install_json()), saved);

    // Without a folder: a new empty window each time.
    const CliResult first = app.run_cli({"call", "create_window"});
    const CliResult second = app.run_cli({"call", "create_window", "{}"});
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(std::regex_match(trimmed(first.out), NEW_LABEL)) << first.out;
    EXPECT_TRUE(std::regex_match(trimmed(second.out), NEW_LABEL)) << second.out;
    EXPECT_NE(first.out, second.out);
    const CliResult empty_init = app.run_cli({"call", "--window", trimmed(first.out), "get_window_init"});
    EXPECT_EQ(nlohmann::json::parse(empty_init.out)["folder"], nullptr) << empty_init.out;

    // A folder that is no text: the dispatcher's argument error, nothing built.
    const CliResult refused = app.run_cli({"call", "create_window", R"({"folder":5})"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err.rfind("invalid args `folder` for command `create_window`: ", 0), 0u)
        << refused.out << refused.err;
}

TEST(WindowsE2E, NavigationStaysInsideOrGoesToTheOpenerOrNowhere) {
    TempHome home;
    testing_support::FakeOpener opener;
    AppProcess app(home);
    const struct {
        std::string url;
        const char* answer;
        bool opened;
    } cases[] = {
        {"https://example.com/docs", "refused", true},
        {"mailto:someone@example.com", "refused", true},
        {"http://localhost:5173/x", "allowed", false},
        {"http://127.0.0.1/", "allowed", false},
        {"tolvanepreview://localhost/a", "allowed", false},
        {"data:text/html,hello", "allowed", false},
        {"blob:tolvane://localhost/1", "allowed", false},
        {"about:blank", "allowed", false},
        {"http://[::1]/", "refused", true},
        {"https://a.localhost/", "refused", true},
        {"file:///etc/passwd", "refused", false},
        {"javascript:alert(1)", "refused", false},
        {"ftp://x", "refused", false},
    };
    // A workspace window of its own, built by create_window.
    const CliResult made = app.run_cli({"call", "create_window"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string label = trimmed(made.out);
    std::vector<std::vector<std::string>> expected_openings;
    std::string page = page_of(app, label);
    EXPECT_EQ(page, "index.html");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const CliResult went = app.run_cli({"ui", "--window", label, "navigate", c.url});
        ASSERT_EQ(went.code, 0) << went.err;
        EXPECT_EQ(trimmed(went.out), c.answer);
        if (std::string(c.answer) == "allowed") page = c.url;
        EXPECT_EQ(page_of(app, label), page);
        if (c.opened) expected_openings.push_back({c.url});
    }
    ASSERT_TRUE(opener.wait_for_calls(expected_openings.size()));
    std::this_thread::sleep_for(300ms);
    std::vector<std::vector<std::string>> calls = opener.calls();
    std::sort(calls.begin(), calls.end());
    std::sort(expected_openings.begin(), expected_openings.end());
    EXPECT_EQ(calls, expected_openings);

    // open_url hands the text over as it is.
    const CliResult opened = app.run_cli({"call", "open_url", R"({"url":"https://example.com/from-the-ui"})"});
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
    EXPECT_EQ(trimmed(opened.out), "null");
    ASSERT_TRUE(opener.wait_for_calls(expected_openings.size() + 1));
}

TEST(WindowsE2E, OpenUrlWithoutAnOpenerOnPathFails) {
    TempHome home;
    testing_support::TempDir empty_path;
    AppProcess app(home, {{"PATH", empty_path.path().string()}});
    const CliResult failed = app.run_cli({"call", "open_url", R"({"url":"https://example.com/"})"});
    EXPECT_EQ(failed.code, 1);
    const std::string text = trimmed(failed.err);
    EXPECT_EQ(text.rfind("Failed to open URL: ", 0), 0u) << failed.out << failed.err;
    EXPECT_GT(text.size(), std::string("Failed to open URL: ").size());
}

}  // namespace windows_e2e_test
}  // namespace
