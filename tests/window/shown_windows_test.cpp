// Windows a person sees: the built app under the test run's Xvfb shows real windows whose web
// views load the placeholder pages, call commands and hear events; what the page saw it writes
// under an app-storage key of the test's (its `?check=KEY` road check), read back with
// `tolvane call get_app_storage`. The clients never load the window host.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process/process.h"
#include "support/build_paths.h"
#include "support/chat_window.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/shown_app.h"
#include "support/temp_home.h"
#include "saved_demo.h"

namespace shown_windows_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::ShownApp;
using testing_support::TempHome;

// The number of colours of a screenshot.
std::size_t colours(const ShownApp& shown, const fs::path& png) {
    const CliResult counted = shown.x({"convert", png.string(), "-format", "%k", "info:"});
    return counted.code == 0 ? std::stoul(counted.out) : 0;
}

std::string maps_of(pid_t pid) { return testing_support::read_file("/proc/" + std::to_string(pid) + "/maps"); }

bool maps_gtk_or_webkit(const std::string& maps) {
    return maps.find("libgtk-3") != std::string::npos || maps.find("libwebkit2gtk") != std::string::npos;
}

TEST(ShownWindows, ASavedWorkspaceWindowOpensForRealWithItsPageOnTheAppsOwnScheme) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    ShownApp shown(saved.home);
    const unsigned long id = shown.find_window("demo — Tolvane Desktop");
    ASSERT_NE(id, 0u) << "no window titled \"demo — Tolvane Desktop\"\n" << shown.stderr_text();

    // The page's own view: its inner size is the web view's, and it reads the window's folder.
    check(shown, "main", "size");
    const json seen = shown.wait_for_storage("size", "done");
    ASSERT_TRUE(seen.is_object()) << shown.stderr_text();
    EXPECT_EQ(seen.at("inner"), json::array({1200, 800}));
    EXPECT_EQ(seen.at("home_folder"), saved.folder.string());
    EXPECT_EQ(seen.at("zoom_level"), 1.0);
    EXPECT_NE(saved.home.app_log().find("[boot] enter get_window_init (main)"), std::string::npos);

    // The record says the same as the window system: the window is the web view and the menu
    // bar above it.
    const CliResult info = shown.x({"xwininfo", "-id", std::to_string(id)});
    const auto box = shown.box_of(id);
    ASSERT_TRUE(box) << info.out;
    EXPECT_EQ(box->width, 1200) << info.out;
    EXPECT_GT(box->height, 800) << info.out;
    EXPECT_LT(box->height, 900) << info.out;
    const CliResult windows = shown.app().run_cli({"ui", "windows"});
    ASSERT_EQ(windows.code, 0) << windows.err;
    const json records = json::parse(windows.out);
    ASSERT_EQ(records.size(), 1u) << windows.out;
    EXPECT_EQ(records[0].at("title"), "demo — Tolvane Desktop");
    EXPECT_EQ(records[0].at("width"), 1200.0);
    EXPECT_EQ(records[0].at("height"), 800.0);

    // What a person sees: the page drew something (text on a background), kept with the output.
    const fs::path shot = testing_support::screenshot_folder() / "saved-workspace-window.png";
    // The screen's pixels where the window is (the window's own contents are drawn off screen).
    const auto number_after = [&](const std::string& label) {
        const std::size_t at = info.out.find(label);
        return at == std::string::npos ? std::string("0") : std::to_string(std::stoi(info.out.substr(at + label.size())));
    };
    const std::string area = "1200x800+" + number_after("Absolute upper-left X:") + "+" +
                             number_after("Absolute upper-left Y:");
    // The page is painted a moment after its load ends.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(testing_support::poll_until([&] {
        const CliResult taken = shown.x({"import", "-window", "root", "-crop", area, shot.string()});
        return taken.code == 0 && colours(shown, shot) > 2;
    })) << shot;
    std::printf("screenshot: %s\n", shot.c_str());

    // SIGTERM ends it as today, the window's place saved.
    EXPECT_TRUE(shown.app().terminate(30s).success());
    const std::string geometry =
        testing_support::read_file(saved.home.app_data() / "machine" / "window-geometry.json");
    const json saved_geometry = json::parse(geometry);
    EXPECT_EQ(saved_geometry.at("windows").at("main").at("size"), json({{"width", 1200.0}, {"height", 800.0}}))
        << geometry;
}

TEST(ShownWindows, ThePageInvokesCommandsHearsItsEventsFollowsAChannelAndUploadsRawBytes) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    testing_support::TempDir resources;
    // The fake download service, for an install whose channel carries its steps.
    auto fake = process::start({.argv = {testing_support::download_fake_binary().string(), "--resources",
                                         resources.path().string()},
                                .stderr_mode = process::Stdio::inherit});
    ASSERT_TRUE(fake) << fake.error();
    std::string lines;
    ASSERT_TRUE(testing_support::poll_until([&] {
        char chunk[4096];
        const ssize_t n = ::read(fake->stdout_fd(), chunk, sizeof chunk);
        if (n > 0) lines.append(chunk, static_cast<std::size_t>(n));
        return std::count(lines.begin(), lines.end(), '\n') >= 2;
    }));
    const std::string base = lines.substr(0, lines.find('\n'));
    const std::string key = lines.substr(base.size() + 1, lines.find('\n', base.size() + 1) - base.size() - 1);
    ShownApp shown(saved.home, {{"TOLVANE_DOWNLOAD_BASE", base},
                                {"TOLVANE_UPDATER_PUBKEY", key},
                                {"TOLVANE_RESOURCE_DIR", resources.path().string()}});
    ASSERT_NE(shown.find_window("demo — Tolvane Desktop"), 0u) << shown.stderr_text();

    check(shown, "main", "road", "&channel=claude-code&upload=hello%20page&wrongkey=1");
    const json seen = shown.wait_for_storage("road", "done", 120s);
    ASSERT_TRUE(seen.is_object()) << shown.stderr_text();

    // invoke reaches a command and gets its answer.
    EXPECT_EQ(seen.at("zoom_level"), 1.0);
    EXPECT_EQ(seen.at("home_folder"), saved.folder.string());
    // The channel delivered the install's steps in their order, then the answer came.
    const json& channel = seen.at("channel");
    EXPECT_EQ(channel.at("answer"), true) << channel;
    const json& steps = channel.at("messages");
    ASSERT_GE(steps.size(), 4u) << channel;
    EXPECT_EQ(steps.front(), "resolving");
    EXPECT_EQ(steps.back(), "done");
    EXPECT_EQ(steps[steps.size() - 3], "verifying") << channel;
    EXPECT_EQ(steps[steps.size() - 2], "extracting") << channel;
    // The raw bytes went as the body, the conversation named by its header.
    const json& upload = seen.at("upload");
    ASSERT_TRUE(upload.is_object()) << upload;
    EXPECT_EQ(upload.at("size"), 10);
    EXPECT_EQ(testing_support::read_file(upload.at("path").get<std::string>()), "hello page");
    // Another key: no answer, and one line on standard error.
    EXPECT_EQ(seen.at("wrongkey"), "no answer");
    EXPECT_NE(shown.stderr_text().find(
                  "tolvane: a web view call to zoom_level carried no invoke key or another one; dropped it\n"),
              std::string::npos)
        << shown.stderr_text();

    // An event to that window reaches `listen`: a link handed over by a second launch.
    const CliResult second = shown.app().run_cli({"tolvane-app://open/arrived"});
    ASSERT_EQ(second.code, 0) << second.err;
    ASSERT_TRUE(testing_support::poll_until([&] { return shown.storage("road").contains("heard:link-arrived"); }))
        << shown.storage("road");
    (void)fake->kill(SIGTERM);
    (void)fake->wait(10s);
}

TEST(ShownWindows, OnlyTheAppsOwnPagesCallCommandsAndOutsideLinksGoToTheBrowserOnlyWhenClicked) {
    SKIP_WITHOUT_DISPLAY();
    testing_support::FakeOpener opener;
    SavedDemo saved;
    testing_support::write_file(saved.folder / "framed.html",
                                "<!doctype html><p>A preview</p><iframe src=\"https://example.com/framed\"></iframe>");
    ShownApp shown(saved.home);
    const unsigned long id = shown.find_window("demo — Tolvane Desktop");
    ASSERT_NE(id, 0u) << shown.stderr_text();

    // A sealed document in a frame and the same in a sandboxed frame, each handed the key by the
    // page: refused as pages that are not the app's own.
    check(shown, "main", "refusals",
          "&frames=1&preview=" + (saved.folder / "framed.html").string() + "&link=https://example.com/clicked");
    const json seen = shown.wait_for_storage("refusals", "done");
    ASSERT_TRUE(seen.is_object()) << shown.stderr_text();
    ASSERT_TRUE(testing_support::poll_until([&] {
        const json now = shown.storage("refusals");
        return now.contains("frame:sealed") && now.contains("frame:sandboxed");
    })) << shown.storage("refusals");
    const json frames = shown.storage("refusals");
    EXPECT_EQ(frames.at("frame:sealed"), "400 \"Command set_app_storage not allowed by ACL\"");
    EXPECT_EQ(frames.at("frame:sandboxed"), "400 \"Command set_app_storage not allowed by ACL\"");
    EXPECT_TRUE(shown.storage("refusals-sealed").is_null());
    EXPECT_TRUE(shown.storage("refusals-sandboxed").is_null());

    // The person clicks the outside link: the browser gets it and the window keeps its page.
    ASSERT_EQ(shown.x({"xdotool", "mousemove", "--window", std::to_string(id), "100", "50", "click", "1"}).code, 0);
    ASSERT_TRUE(opener.wait_for_calls(1)) << shown.stderr_text();
    EXPECT_EQ(opener.calls().at(0), std::vector<std::string>{"https://example.com/clicked"});
    ASSERT_TRUE(testing_support::poll_until([&] { return shown.storage("refusals").contains("stayed"); }));
    EXPECT_EQ(shown.storage("refusals").at("stayed").get<std::string>().rfind(CHECK_PAGE, 0), 0u);
    // The previewed document's own outside frame opened nothing.
    for (const auto& call : opener.calls()) EXPECT_EQ(call, std::vector<std::string>{"https://example.com/clicked"});

    // A data: page at the top has no key, and runs under the policy of the page it replaced: its
    // call never reaches the core, and nothing is stored.
    const std::string data_page =
        "data:text/html,<script>fetch('ipc://localhost/set_app_storage',{method:'POST',headers:{'Content-Type':"
        "'application/json'},body:JSON.stringify({key:'from-data',value:1})})</script>";
    const CliResult navigated = shown.app().run_cli({"ui", "navigate", data_page});
    ASSERT_EQ(navigated.code, 0) << navigated.err;
    EXPECT_EQ(navigated.out, "allowed\n");
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(shown.storage("from-data").is_null());
    EXPECT_EQ(opener.calls().size(), 1u);
}

TEST(ShownWindows, AKilledWebProcessReloadsThePageOnceThenShowsTheErrorPage) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    ShownApp shown(saved.home);
    ASSERT_NE(shown.find_window("demo — Tolvane Desktop"), 0u) << shown.stderr_text();
    check(shown, "main", "before");
    ASSERT_TRUE(shown.wait_for_storage("before", "done").is_object()) << shown.stderr_text();

    const std::vector<pid_t> web = shown.web_processes();
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    // The core answers the whole time, and the reloaded page walks its road again.
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool reloaded = false;
    while (!reloaded && std::chrono::steady_clock::now() < until) {
        const CliResult zoom = shown.app().run_cli({"call", "zoom_level", "{}"});
        ASSERT_EQ(zoom.code, 0) << zoom.err;
        ASSERT_EQ(zoom.out, "1.0\n");
        const json now = shown.storage("before");
        reloaded = now.is_object() && now.value("loads", 0) == 2 && now.contains("zoom_level");
        if (!reloaded) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reloaded) << shown.stderr_text();
    const std::string log = saved.home.app_log();
    EXPECT_NE(log.find("the web process of window main crashed; reloading its page"), std::string::npos) << log;

    // A second crash within the minute: the error page of our own, no loop of reloads.
    for (pid_t pid : shown.web_processes()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing_support::poll_until([&] {
        return saved.home.app_log().find("crashed again within a minute; showing the error page") != std::string::npos;
    })) << saved.home.app_log();
    EXPECT_TRUE(shown.app().running());
}

TEST(ShownWindows, CyclingGivesTheNextWorkspaceWindowTheRealFocus) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    ShownApp shown(saved.home);
    const unsigned long main_id = shown.find_window("demo — Tolvane Desktop");
    ASSERT_NE(main_id, 0u) << shown.stderr_text();
    const ShownWindow made = new_empty_window(shown);
    ASSERT_NE(made.id, 0u) << shown.stderr_text();
    const std::string second = made.label;
    const unsigned long second_id = made.id;
    const auto focused_record = [&] {
        const CliResult windows = shown.app().run_cli({"ui", "--window", second, "windows"});
        for (const json& record : json::parse(windows.out))
            if (record.value("focused", false)) return record.value("label", "");
        return std::string("none");
    };
    const auto x_focus = [&] {
        const CliResult focus = shown.x({"xdotool", "getwindowfocus"});
        return focus.code == 0 ? std::stoul(focus.out) : 0ul;
    };
    ASSERT_TRUE(shown.focus(main_id));
    ASSERT_TRUE(testing_support::poll_until([&] { return focused_record() == "main"; })) << focused_record();

    // "main" and one "window-…": forward from either is the other; the window system agrees.
    for (const auto& [from, to, to_id] : {std::tuple{std::string("main"), second, second_id},
                                          std::tuple{second, std::string("main"), main_id}}) {
        SCOPED_TRACE(from + " to " + to);
        const CliResult cycled =
            shown.app().run_cli({"call", "--window", from, "focus_adjacent_workspace_window", R"({"forward":true})"});
        ASSERT_EQ(cycled.code, 0) << cycled.err;
        EXPECT_TRUE(testing_support::poll_until([&] { return x_focus() == to_id && focused_record() == to; }))
            << x_focus() << " " << focused_record();
    }
}

TEST(ShownWindows, TheClientsAndTheVersionLoadNoGtkNorWebKit) {
    SKIP_WITHOUT_DISPLAY();
    // The program itself links neither: only the window host does.
    const CliResult linked = [] {
        auto out = process::run({.argv = {"ldd", testing_support::tolvane_binary().string()}}, 30s);
        return out ? CliResult{out->status.code, out->out, out->err} : CliResult{};
    }();
    ASSERT_EQ(linked.code, 0) << linked.err;
    EXPECT_FALSE(maps_gtk_or_webkit(linked.out)) << linked.out;

    TempHome home;
    ShownApp shown(home);
    ASSERT_NE(shown.find_window("Getting Started — Tolvane Desktop"), 0u) << shown.stderr_text();
    // The shown core maps them; a client with the same display does not.
    EXPECT_TRUE(maps_gtk_or_webkit(maps_of(shown.app().pid())));
    process::Options options;
    options.argv = {testing_support::tolvane_binary().string(), "listen"};
    options.env_set = shown.app().env();
    options.env_set["DISPLAY"] = *testing_support::test_display();
    options.stdout_mode = process::Stdio::null;
    auto listener = process::start(options);
    ASSERT_TRUE(listener) << listener.error();
    std::string client_maps;
    ASSERT_TRUE(testing_support::poll_until([&] {
        client_maps = maps_of(listener->pid());
        return client_maps.find("libcurl") != std::string::npos;  // the program is loaded
    }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(maps_gtk_or_webkit(maps_of(listener->pid())));
    (void)listener->kill(SIGTERM);
    (void)listener->wait(10s);

    process::Options version;
    version.argv = {testing_support::tolvane_binary().string(), "--version"};
    version.env_set = {{"DISPLAY", *testing_support::test_display()}, {"LD_DEBUG", "libs"}};
    auto ran = process::run(version, 30s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "Tolvane Desktop " + std::string(TOLVANE_VERSION) + "\n");
    EXPECT_EQ(ran->err.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(ran->err.find("libwebkit2gtk"), std::string::npos);
    EXPECT_NE(ran->err.find("libcurl"), std::string::npos) << "LD_DEBUG printed nothing";
}

}  // namespace
}  // namespace shown_windows_test
