/*
 * Runs the app as a child process and talks to it over its bridge socket. The constructor starts
 * the child and polls until a client can attach, so a finished object has answered at least once.
 * client() and run_cli() then reuse the stored socket path and environment, while wait_for_exit(),
 * terminate() and the destructor act on the child itself.
 */
#include "support/app_process.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

#include "support/build_paths.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

std::filesystem::path socket_for(const TempHome& home) { return home.runtime_dir() / "tolvane" / "bridge.sock"; }

}  // namespace

AppProcess::AppProcess(const TempHome& home, std::map<std::string, std::string> extra_env,
                       std::chrono::milliseconds ready_within, const std::vector<std::string>& args,
                       const std::filesystem::path& program)
    : env_(home.env()), socket_(socket_for(home)) {
    // An extra entry replaces one of the same name from `home`. The socket path was already taken
    // from `home` in the initialiser list, so an override here does not change where the loop
    // below connects.
    for (auto& [k, v] : extra_env) env_[k] = v;
    process::Options options;
    options.argv = {program.empty() ? testing_support::tolvane_binary().string() : program.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_set = env_;
    options.cwd = home.home();
    // Standard output carries every log line; nobody reads it, so it must not fill a pipe.
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::inherit;
    auto child = process::start(options);
    if (!child) throw std::runtime_error("start tolvane: " + child.error());
    child_ = std::move(child).value();

    const auto deadline = std::chrono::steady_clock::now() + ready_within;
    std::string last_error = "no attempt";
    while (std::chrono::steady_clock::now() < deadline) {
        // Looked at before each connect, so an app that dies at startup is reported with its
        // status instead of using up the whole deadline.
        if (auto status = child_.try_wait()) throw std::runtime_error("tolvane ended early: " + status->text());
        auto c = bridge::Client::connect(socket_);
        if (c) {
            // A connection alone does not count as ready; the window must accept the attach too.
            // Otherwise the error is kept for the final message and the loop tries again after 20
            // ms.
            auto key = c->attach("main");
            if (key) return;
            last_error = key.error();
        } else {
            last_error = c.error();
        }
        std::this_thread::sleep_for(20ms);
    }
    (void)child_.kill(SIGKILL);
    // The destructor does not run for a constructor that throws, hence the explicit kill just
    // before this.
    throw std::runtime_error("tolvane did not answer on its bridge in time: " + last_error);
}

AppProcess::~AppProcess() {
    if (child_.running()) {
        (void)child_.kill(SIGKILL);
        (void)child_.wait(10s);
    }
}

std::filesystem::path AppProcess::socket_path() const { return socket_; }

bridge::Client AppProcess::client(const std::string& window) const {
    auto c = bridge::Client::connect(socket_);
    if (!c) throw std::runtime_error("connect: " + c.error());
    auto key = c->attach(window);
    if (!key) throw std::runtime_error("attach " + window + ": " + key.error());
    return std::move(c).value();
}

CliResult AppProcess::run_cli(const std::vector<std::string>& args, std::chrono::milliseconds deadline) const {
    process::Options options;
    options.argv = {testing_support::tolvane_binary().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_set = env_;
    auto out = process::run(options, deadline);
    // A run that yields no output object becomes code -1 with the reason in `err`, so callers
    // check a CliResult and need no separate error path.
    if (!out) return {-1, "", out.error()};
    return {out->status.code, std::move(out->out), std::move(out->err)};
}

std::optional<process::ExitStatus> AppProcess::wait_for_exit(std::chrono::milliseconds within) {
    auto status = child_.wait(within);
    // A failed wait and a wait that ends without a status both come back as nullopt.
    if (status && *status) return **status;
    return std::nullopt;
}

process::ExitStatus AppProcess::terminate(std::chrono::milliseconds within) {
    (void)child_.kill(SIGTERM);
    auto status = child_.wait(within);
    if (status && *status) return **status;
    (void)child_.kill(SIGKILL);
    // This wait has its own 10 seconds, so the call can last for `within` plus that long.
    auto killed = child_.wait(10s);
    if (killed && *killed) return **killed;
    return {};
}

bool AppProcess::running() {
    (void)child_.try_wait();
    return child_.running();
}

}  // namespace testing_support
