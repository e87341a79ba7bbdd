// A project gitdir with one commit and its work tree in a temporary HOME, git's global
// configuration pointed at a file of the test's own, and the fake git ready to be put in place.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/git.h"
#include "support/build_paths.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "tolvane_git/runner.h"

namespace runner_fixture {

namespace fs = std::filesystem;

inline const fs::path FAKE_GIT = testing_support::tests_dir() / "fakes" / "fake-git";

class RunnerRepo {
public:
    RunnerRepo()
        : global_(std::make_unique<testing_support::ScopedEnv>("GIT_CONFIG_GLOBAL",
                                                               (home_.root() / "gitconfig").string())),
          nosystem_(std::make_unique<testing_support::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1")) {
        testing_support::write_file(global_config(), "");
        fs::create_directories(gitdir());
        fs::create_directories(worktree());
        fs::create_directories(state());
        must(tolvane_git::git_in_gitdir(gitdir(), {"init", "--bare", "-q", "-b", "main"}));
        testing_support::write_file(worktree() / "a.txt", "one\n");
        must(tolvane_git::git(gitdir(), worktree(), {"add", "-A"}));
        must(tolvane_git::git(gitdir(), worktree(), {"commit", "-q", "-m", "first"}));
    }
    ~RunnerRepo() {
        runtime::store_resolved_git(std::nullopt);
        tolvane_git::set_git_time_limit(std::nullopt);
    }

    fs::path gitdir() const { return home_.root() / "private" / "git"; }
    fs::path worktree() const { return home_.root() / "folder"; }
    fs::path global_config() const { return home_.root() / "gitconfig"; }
    // The fake git's call log, counters, pid file and config.
    fs::path state() const { return home_.root() / "fake-git"; }
    const fs::path& root() const { return home_.root(); }
    tolvane_git::ProjectGit project() const { return {gitdir(), worktree()}; }

    // Puts the fake git in place for the runner with these settings (lines of its config file).
    void use_fake_git(const std::string& settings = "") const {
        testing_support::write_file(state() / "config", settings);
        runtime::store_resolved_git(runtime::Resolved{FAKE_GIT, {}, {{"FAKE_GIT_STATE", state().string()}}});
    }

    // The subcommands of the calls the fake git saw, and their times in seconds.
    struct Call {
        double time = 0;
        std::string sub;
    };
    std::vector<Call> calls() const;
    std::vector<Call> calls_of(const std::string& sub) const;

    static std::string must(const tolvane::Result<std::string>& r);

private:
    testing_support::TempHome home_;
    std::unique_ptr<testing_support::ScopedEnv> global_;
    std::unique_ptr<testing_support::ScopedEnv> nosystem_;
};

// Whether any process is left in the group.
inline bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

}  // namespace runner_fixture
