// The git runner: every run of the `git` program on the application's own repositories (a
// workspace's project gitdir, its session worktrees, the workspace folder as work tree of the
// project gitdir). It starts each child with one fixed configuration, in a process group of its
// own, under a time limit; captures its output (up to `runtime::GIT_MAX_OUTPUT` per stream); turns
// failures into one error text; retries the failures other programs cause; removes the lock files
// of a git it ended itself (at the time limit, or cancelled), sweeps the locks an earlier run left
// in a repository before its first git there in a run, and a lock a killed process left that a
// git then fails on (`tolvane_git/stale_locks.h`), and runs that git once more; streams checkout
// progress; and logs calls of a second or more under "[git-timing] ". Every child runs with git's
// automatic upkeep off (`gc.auto=0`): it would detach from its git, out of reach of the group
// kill, and outlive a quit; the application's own upkeep (upkeep.h) repacks at the repository's
// quiet moments instead. A run on a known gitdir (`git`, `git_in_gitdir`, `git_reporting`) marks
// that repository busy for as long as it lasts.
//
// Arguments, paths and output are raw bytes: nothing is re-encoded before it reaches git or the
// caller. Text is decoded with replacement only for logs and for JSON to the UI.
//
// Thread-safety: every function may be called from any thread. The run forms block (they wait for
// git availability and for the child), so they run on pool threads, never on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "process/process.h"

namespace tolvane_git {

using Args = std::vector<std::string>;

// Streamed git children running now; raised before such a child starts, lowered on every way out.
extern std::atomic<std::uint64_t> STREAMING_GIT_CHILDREN;

// Index writes of the checkpoint code in progress: raised once the checkpoint index lock is held,
// lowered when it is released. The runner only reads it: while it is not zero an `index.lock`
// may be a live one and is never swept.
extern std::atomic<std::uint64_t> INDEX_WRITES_IN_FLIGHT;

// The time one git child may take: `config::git_time_limit()` (30 s unless the environment says
// otherwise). Tests shorten it with `set_git_time_limit`.
std::chrono::milliseconds git_time_limit();
void set_git_time_limit(std::optional<std::chrono::milliseconds> limit);  // none: back to 30 s

// One attempt whose non-zero exit is reported, not failed: for runs whose exit code the caller
// reads itself (the merges of a Save and of a merge preview). No retry, no slow-call line.
struct Reported {
    bool success = false;
    std::string out;  // standard output, untrimmed
    std::string err;  // error output, trimmed
    int code = 0;     // git's exit code; -1 when a signal ended it
};

// The handle for git work on one repository and work tree.
struct ProjectGit {
    std::filesystem::path gitdir;
    std::filesystem::path worktree;

    // `git` with the handle's gitdir and worktree.
    tolvane::Result<std::string> run(const Args& args) const;
    // `git_in_gitdir` with the handle's gitdir: ref and object work that needs no work tree.
    tolvane::Result<std::string> run_in_gitdir(const Args& args) const;
    // No repository options: git finds the repository from `worktree`'s own `.git` file.
    tolvane::Result<std::string> run_in_worktree(const std::filesystem::path& worktree, const Args& args) const;
    // `run_in_worktree` as one attempt whose end is reported as `git_reporting`'s: for a read whose
    // exit code is its answer, so that a git that failed is never taken for one.
    tolvane::Result<Reported> report_in_worktree(const std::filesystem::path& worktree, const Args& args) const;
};

// The child command with the fixed options and environment; not started. Every git child of the
// application is built here.
process::Options configure_git_command(const std::filesystem::path& cwd, const Args& full_args);

// One attempt: trimmed standard output, or "git <args> failed: <detail>", "git <args> timed out",
// "Failed to run git <args>: <error>", or the availability error. A run that timed out has had its
// group killed and the lock files it made removed.
tolvane::Result<std::string> run_git_command_once(const std::filesystem::path& cwd, const Args& full_args,
                                                  const Args& sub_args);
// Attempts with the retry rules: work-tree lock failures; index lock failures (an orphaned
// `index.lock` swept, else waited for); another lock git names as existing ("Unable to create
// '<lock>': File exists": a ref's, HEAD's) swept once when orphaned (`stale_locks.h`). A failure on
// a lock left for a process that may own it ends with two line feeds and `held_text` of it.
tolvane::Result<std::string> run_git_command(const std::optional<std::filesystem::path>& gitdir,
                                             const std::filesystem::path& cwd, const Args& full_args,
                                             const Args& sub_args);
// "--git-dir <gitdir> --work-tree <worktree> <args>", run in the worktree.
tolvane::Result<std::string> git(const std::filesystem::path& gitdir, const std::filesystem::path& worktree,
                                 const Args& sub_args);
// "--git-dir <gitdir> <args>", run in the gitdir.
tolvane::Result<std::string> git_in_gitdir(const std::filesystem::path& gitdir, const Args& sub_args);

// The reported attempt with "--git-dir <gitdir> --work-tree <worktree> <args>", run in the worktree,
// `env_set` set in the child's environment on top of the fixed one (the publish merge's own object
// folder, say).
tolvane::Result<Reported> git_reporting(const std::filesystem::path& gitdir, const std::filesystem::path& worktree,
                                        const Args& sub_args, const std::map<std::string, std::string>& env_set = {});
// A run that did not succeed as the runner's failure text: "git <args> failed: <detail>" (the error
// output, then the standard output, or "no output from git process").
std::string failure_text(const Args& sub_args, const Reported& ran);

// One attempt whose error output is read while the child runs; each checkout progress line
// reaches `progress` as (files done, files total). Never retried; no time limit while git runs.
// Once git has ended, its error output is read for the output grace (2 s) only: a process git
// started that still holds the pipe then has its group killed. Then the usual limit for the exit
// applies. Setting `*cancel` (checked between reads, at least every 100 ms) ends the run as a
// dropped caller would: the child's group is killed and the run fails with "git <args> cancelled".
// A failure's text keeps the first 1 MiB of the other lines, then "…[cut <n> bytes]".
tolvane::Status run_git_command_streaming(const std::filesystem::path& cwd, const Args& full_args,
                                          const Args& sub_args,
                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                          const std::atomic<bool>* cancel = nullptr);

// Waits for a started git child under `limit`: its exit status, "git <args> timed out" (the child's
// group is killed and reaped first) or "Failed to run git <args>: <error>" when the wait fails.
tolvane::Result<process::ExitStatus> wait_for_git(std::chrono::milliseconds limit, const Args& sub_args,
                                                  process::Child& child);

// "[git-timing] " line for a call of a second or more.
void log_if_slow(std::string_view label, const std::filesystem::path& path, std::chrono::steady_clock::duration elapsed);
// "Updating files:  45% (123/456)" and the like to (done, total).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_checkout_progress(std::string_view line);
bool writes_the_worktree(const Args& sub_args);
bool takes_the_index_lock(const Args& sub_args);
bool is_worktree_lock_failure(std::string_view error);

}  // namespace tolvane_git
