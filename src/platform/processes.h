// Processes of this machine (Linux /proc): who runs them, what program, with which command line;
// a kill that cannot hit a process other than the one checked; and a free loopback port.
//
// Thread-safety: every function may be called from any thread; none keeps state but the time this
// run started. They block on /proc reads, so callers on the main thread should not use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <vector>

#include "ground/result.h"

namespace platform {

struct ProcessInfo {
    pid_t pid = 0;
    // Real and effective user ids, from /proc/<pid>/status.
    uid_t real_uid = 0;
    uid_t effective_uid = 0;
    // /proc/<pid>/exe resolved; none when it cannot be read (another user's process, a kernel
    // thread, a process that ended meanwhile).
    std::optional<std::filesystem::path> exe;
    // /proc/<pid>/cmdline split at NUL bytes (at most 64 KiB read).
    std::vector<std::string> cmdline;
};

// One process's facts; none when it ended or /proc cannot tell its user.
std::optional<ProcessInfo> read_process(pid_t pid);

// Every process that could be read, in /proc order. A process that ends during the scan is left
// out. Error: "read /proc: <system text>" when /proc cannot be listed.
tolvane::Result<std::vector<ProcessInfo>> list_processes();

// Sends SIGKILL to `pid` only when the process, pinned first (a pidfd, so a pid reused meanwhile
// cannot be hit), still satisfies `still_ours` when read again. Answers whether it was signalled;
// a process gone meanwhile answers false. Error: "kill <pid>: <system text>".
tolvane::Result<bool> kill_process_if(pid_t pid, const std::function<bool(const ProcessInfo&)>& still_ours);

// Whether a live process holds the file at `file` open (the same file, found by device and inode
// among every /proc/<pid>/fd this process may read). False when `file` is gone.
bool file_open_in_a_process(const std::filesystem::path& file);
// The first such process found; none when no process holds `file` open or it is gone.
std::optional<pid_t> process_holding_open(const std::filesystem::path& file);

// The wall-clock time this run started: when the library was loaded, or, in a child forked from
// the process that loaded it, when the fork was made (a forked child is a run of its own, which
// is what a test's forked app is). A file dated before it was made by an earlier run.
timespec run_started_at();

// This process's ids.
pid_t own_pid();
uid_t own_uid();

// Has `before` run in the process about to fork, and `after` in both the parent and the child
// once it has (a child spawned to run a program, as `process::run` starts one, runs neither).
// For a lock another thread may hold in a library that knows nothing of forks.
void around_forks(void (*before)(), void (*after)());

// A TCP port on 127.0.0.1 that was free a moment ago: bind port 0, read the port, close.
// Errors: "pick port: <system text>" when the bind fails; the system text alone when the bound
// address cannot be read.
tolvane::Result<std::uint16_t> free_port();

}  // namespace platform
