/*
 * Starts the app through a small shell wrapper on the test display and then drives it from outside
 * with command-line programs. The constructor settles the environment first, then writes the
 * wrapper, then starts the process. Window work goes through `x()`, which runs one X tool on the
 * same display and hands back its exit code and output, while stored values come through the app's
 * own command line. The waiting methods poll with a pause of 100 ms and report a passed limit
 * through their return value.
 */
#include "support/shown_app.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/process_tree.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// WebKit's web processes run in a bubblewrap sandbox, which needs user namespaces; where the
// kernel allows none, the test run alone goes without it.
bool user_namespaces_allowed() {
    // Only a limit that reads as 0 means no. A file that is missing or holds no number counts as
    // allowed, so the sandbox stays on in doubt.
    std::ifstream in("/proc/sys/user/max_user_namespaces");
    long count = -1;
    return !(in >> count) || count != 0;
}

}  // namespace

std::optional<std::string> test_display() {
    const char* display = std::getenv("TOLVANE_TEST_DISPLAY");
    if (!display || !*display) return std::nullopt;
    return std::string(display);
}

// Throws without a display, so a test that should skip has to ask `test_display()` first. The
// display named here replaces any DISPLAY in `extra_env`.
ShownApp::ShownApp(const TempHome& home, std::map<std::string, std::string> extra_env)
    : stderr_file_(dir_.path() / "stderr.log") {
    const auto display = test_display();
    if (!display) throw std::runtime_error("no display to show windows on");
    x_env_ = {{"DISPLAY", *display}};
    extra_env["DISPLAY"] = *display;
    if (!user_namespaces_allowed()) extra_env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    // The app's standard error goes to a file the test reads; `exec` keeps the app's own pid.
    const fs::path wrapper = dir_.path() / "tolvane";
    // `"$@"` passes the arguments on unchanged, and `>>` adds to the log where `>` would empty it
    // at each run of the wrapper.
    write_file(wrapper, "#!/bin/sh\nexec '" + tolvane_binary().string() + "' \"$@\" 2>>'" + stderr_file_.string() +
                            "'\n");
    ::chmod(wrapper.c_str(), 0755);
    // The wrapper must be written and executable by now, since its path is handed over here.
    app_ = std::make_unique<AppProcess>(home, std::move(extra_env), 60s, std::vector<std::string>{}, wrapper);
}

std::string ShownApp::stderr_text() const { return read_file(stderr_file_); }

// A program that could not be run to its end gives code -1 with the reason in `err`, so callers
// need only compare the code with 0.
CliResult ShownApp::x(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) const {
    process::Options options;
    options.argv = argv;
    options.env_set = x_env_;
    auto out = process::run(options, deadline);
    if (!out) return {-1, "", out.error()};
    return {out->status.code, std::move(out->out), std::move(out->err)};
}

unsigned long ShownApp::find_window(const std::string& title, std::chrono::milliseconds limit) const {
    // xdotool takes a regular expression: the title is matched as it is written.
    std::string quoted;
    // For example, `a.b (1)` becomes `a\.b \(1\)`.
    for (char c : title) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The anchors keep a longer title that merely contains this one from matching.
        const CliResult found = x({"xdotool", "search", "--onlyvisible", "--name", "^" + quoted + "$"});
        // The tool prints one id per line and `stoul` stops at the line end, so the first of
        // several matches is answered.
        if (found.code == 0 && !found.out.empty()) return std::stoul(found.out);
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

nlohmann::json ShownApp::storage(const std::string& key) const {
    const CliResult got = app().run_cli({"call", "get_app_storage", nlohmann::json{{"key", key}}.dump()});
    if (got.code != 0) throw std::runtime_error("get_app_storage: " + got.err);
    return nlohmann::json::parse(got.out);
}

// A failing `storage()` call throws out of the wait at once and is not retried. A field that holds
// null counts as present.
nlohmann::json ShownApp::wait_for_storage(const std::string& key, const std::string& field,
                                          std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        nlohmann::json value = storage(key);
        if (value.is_object() && value.contains(field)) return value;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

std::vector<pid_t> ShownApp::web_processes() const {
    std::vector<pid_t> found;
    for (pid_t pid : process_tree(app().pid())) {
        const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
        // The kernel cuts a process name to 15 characters, so the last "s" of WebKitWebProcess is
        // missing here.
        if (comm.starts_with("WebKitWebProces")) found.push_back(pid);
    }
    return found;
}

std::optional<ShownApp::Box> ShownApp::box_of(unsigned long window) const {
    const CliResult info = x({"xwininfo", "-id", std::to_string(window)});
    if (info.code != 0) return std::nullopt;
    // `stoi` skips the blanks after the label and stops at the first character that is no digit:
    // "Width: 800" gives 800.
    const auto number_after = [&](const std::string& label) -> std::optional<int> {
        const std::size_t at = info.out.find(label);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(info.out.substr(at + label.size()));
    };
    const auto x0 = number_after("Absolute upper-left X:"), y0 = number_after("Absolute upper-left Y:");
    const auto w = number_after("Width:"), h = number_after("Height:");
    if (!x0 || !y0 || !w || !h) return std::nullopt;
    return Box{*x0, *y0, *w, *h};
}

std::string ShownApp::screen_pixel(int px, int py, const fs::path& shot) const {
    if (x({"import", "-window", "root", shot.string()}).code != 0) return "no screenshot";
    // The channels run from 0 to 1 and are scaled and cut to whole numbers, so 0.5 becomes 127. On
    // failure the answer is a text that equals no colour and says what went wrong.
    const CliResult pixel =
        x({"convert", shot.string(), "-format", "%[fx:int(255*p{" + std::to_string(px) + "," + std::to_string(py) +
                                                     "}.r)],%[fx:int(255*p{" + std::to_string(px) + "," +
                                                     std::to_string(py) + "}.g)],%[fx:int(255*p{" + std::to_string(px) +
                                                     "," + std::to_string(py) + "}.b)]",
           "info:"});
    return pixel.code == 0 ? pixel.out : "unreadable: " + pixel.err;
}

bool ShownApp::focus(unsigned long window) const {
    return x({"xdotool", "windowfocus", "--sync", std::to_string(window)}).code == 0;
}

bool ShownApp::wait_for_popup_menu(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const CliResult shown = x({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--class", "tolvane"});
        // Walks the ids line by line: "12\n34\n" gives 12, then 34, and ends as `at` reaches the
        // size. Empty output skips the loop.
        for (std::size_t at = 0; at < shown.out.size();) {
            const std::size_t end = shown.out.find('\n', at);
            const std::string id = shown.out.substr(at, end - at);
            at = end == std::string::npos ? shown.out.size() : end + 1;
            if (id.empty()) continue;
            // The property's own name is a prefix of its values, so the search is for the full
            // value. A window that closed in the meantime just does not match.
            if (x({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") !=
                std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

fs::path screenshot_folder() {
    const fs::path folder = build_dir() / "window-shots";
    fs::create_directories(folder);
    return folder;
}

}  // namespace testing_support
