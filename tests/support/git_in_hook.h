// A real `git commit -a` held inside its pre-commit hook until the test lets it go. Git has then
// written the commit's index to `index.lock`, closed it, and keeps it as the commit's index with no
// descriptor open while the hook runs; once the hook ends it reads the file back and renames it
// over the index. A lock that goes meanwhile fails that commit ("unable to write new_index file"),
// and one replaced meanwhile commits whatever it then holds. The hook waits on a FIFO the test
// writes, so no clock decides when it ends.
//
// Thread-safety: one object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/temp_home.h"

namespace testing_support {

class GitInHook {
public:
    struct Start {
        std::filesystem::path cwd;
        // Options before "commit" ("--git-dir", gitdir, "--work-tree", folder), after the hook's.
        std::vector<std::string> options{};
        // Set on top of the test's environment.
        std::map<std::string, std::string> env{};
        std::string message = "agent: edit a";
    };
    // Starts git and waits (generously) until its hook runs; a git that ends first, or never gets
    // there, is a test failure.
    explicit GitInHook(const Start& start);
    // Lets the hook end and waits for git when that was not done yet.
    ~GitInHook();
    GitInHook(const GitInHook&) = delete;
    GitInHook& operator=(const GitInHook&) = delete;

    pid_t pid() const { return child_.pid(); }
    bool in_hook() const { return in_hook_; }

    struct Ended {
        int code = -1;  // git's exit code; -1 when a signal ended it
        std::string output;  // its standard output and error together
    };
    // Lets the hook end; git's end.
    Ended release();
    // Kills git itself (SIGKILL) and waits for its end; its hook, left behind, still waits in git's
    // working folder until `release` or the destructor lets it go. The lock stays as git left it.
    void kill_git();

private:
    TempDir scratch_;
    process::Child child_;
    bool in_hook_ = false;
    bool released_ = false;
    bool killed_ = false;
};

}  // namespace testing_support
