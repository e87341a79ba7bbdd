// The chosen git record and the command that runs it.
#include "runtime/git.h"

#include <mutex>

#include "runtime/install.h"

namespace runtime {
namespace {

std::mutex& record_mutex() {
    static std::mutex m;
    return m;
}

// Touch it only with `record_mutex()` held. Both statics are built on first use, so a call from
// another file's static initialiser finds them ready.
std::optional<Resolved>& record() {
    static std::optional<Resolved> r;
    return r;
}

}  // namespace

std::atomic<bool> GIT_RESOLUTION_RAN{false};

std::optional<Resolved> resolved_git() {
    std::lock_guard<std::mutex> lock(record_mutex());
    // The copy is made before `lock` is released, so a store from another thread cannot change it
    // midway.
    return record();
}

void store_resolved_git(std::optional<Resolved> git) {
    std::lock_guard<std::mutex> lock(record_mutex());
    record() = std::move(git);
}

process::Options git_command() {
    process::Options options;
    options.kill_on_drop = false;
    auto git = resolved_git();
    if (!git) {
        options.argv = {"git"};
        return options;
    }
    options.argv.push_back(git->program.string());
    // Leading arguments come straight after the program, so a subcommand the caller appends lands
    // behind them. A record with program /usr/bin/git and no arguments leaves just that path in
    // argv.
    options.argv.insert(options.argv.end(), git->args.begin(), git->args.end());
    for (const auto& [key, value] : git->env) options.env_set[key] = value;
    return options;
}

tolvane::Hook<tolvane::Status(const std::string&, std::function<void(const std::string&)>)> install{
    [](const std::string& tool, std::function<void(const std::string&)> progress) {
        return install_reporting_lines(tool, std::move(progress));
    }};

tolvane::Hook<bool(const std::string&)> can_install{[](const std::string& tool) { return can_install_here(tool); }};

}  // namespace runtime
