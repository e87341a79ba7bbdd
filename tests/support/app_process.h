// The built `tolvane` executable as a child process of a test, with the test's own HOME and XDG
// folders, and clients of its command bridge.
//
// One AppProcess is used by one test thread. The destructor kills the app if it still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/client.h"
#include "process/process.h"
#include "support/temp_home.h"

namespace testing_support {

struct CliResult {
    int code = -1;  // exit code, or -1 when ended by a signal or not started
    std::string out;
    std::string err;
};

class AppProcess {
public:
    // Starts `tolvane <args...>` with `home`'s environment plus `extra_env` and waits (up to `ready_within`)
    // until its bridge answers an attach to the window "main". Throws std::runtime_error when the
    // app ends or does not answer in time.
    // `program`: another copy of the app to start instead of the built one (empty: the built one).
    explicit AppProcess(const TempHome& home, std::map<std::string, std::string> extra_env = {},
                        std::chrono::milliseconds ready_within = std::chrono::seconds(20),
                        const std::vector<std::string>& args = {}, const std::filesystem::path& program = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // The default bridge socket of the app's environment.
    std::filesystem::path socket_path() const;
    // A client connected to the bridge and attached to `window`; throws std::runtime_error with
    // the bridge's text when either step fails.
    bridge::Client client(const std::string& window = "main") const;
    // Runs `tolvane <args...>` with the same environment and collects its exit code and output.
    CliResult run_cli(const std::vector<std::string>& args,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // Waits for the app to end by itself; absent when it still runs after `within`.
    std::optional<process::ExitStatus> wait_for_exit(std::chrono::milliseconds within = std::chrono::seconds(20));
    // SIGTERM, then waits for the end (killing it after `within`); answers the exit status.
    process::ExitStatus terminate(std::chrono::milliseconds within = std::chrono::seconds(20));
    bool running();
    pid_t pid() const { return child_.pid(); }
    // What the app's environment adds to this process's own (its clients run with the same).
    const std::map<std::string, std::string>& env() const { return env_; }

private:
    std::map<std::string, std::string> env_;
    std::filesystem::path socket_;
    process::Child child_;
};

}  // namespace testing_support
