#include "support/shown_app.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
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

ShownApp::ShownApp(const TempHome& home, std::map<std::string, std::string> extra_env)
    : stderr_file_(dir_.path() / "stderr.log") {
    const auto display = test_display();
    if (!display) throw std::runtime_error("no display to show windows on");
    x_env_ = {{"DISPLAY", *display}};
    extra_env["DISPLAY"] = *display;
    if (!user_namespaces_allowed()) extra_env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    // The app's standard error goes to a file the test reads; `exec` keeps the app's own pid.
    const fs::path wrapper = dir_.path() / "tolvane";
    write_file(wrapper, "#!/bin/sh\nexec '" + tolvane_binary().string() + "' \"$@\" 2>>'" + stderr_file_.string() +
                            "'\n");
    ::chmod(wrapper.c_str(), 0755);
    app_ = std::make_unique<AppProcess>(home, std::move(extra_env), 60s, std::vector<std::string>{}, wrapper);
}

std::string ShownApp::stderr_text() const { return read_file(stderr_file_); }

CliResult ShownApp::x(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) const {
    process::Options options;
    options.argv = argv;
    options.env_set = x_env_;
    auto out = process::run(options, deadline);
    if (!out) return {-1, "", out.error()};
    return {out->status.code, std::move(out->out), std::move(out->err)};
}

unsigned long ShownApp::find_window(const std::string& title, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const CliResult found = x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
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
        if (comm.starts_with("WebKitWebProces")) found.push_back(pid);
    }
    return found;
}

fs::path screenshot_folder() {
    const fs::path folder = build_dir() / "window-shots";
    fs::create_directories(folder);
    return folder;
}

}  // namespace testing_support
