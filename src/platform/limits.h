// The process's own limits: the start-up raises the soft limit on open descriptors to the hard
// limit, as desktop programs do, so that the descriptors the app holds for a large session (open
// logs, watchers, git's pack files, clients of the bridge) do not run into the low soft limit
// (1,024 on most systems) while the system would allow many more.
//
// Children inherit the raised limit (posix_spawn offers no step to lower it in the child alone).
//
// Thread-safety: may be called from any thread; the limit is the whole process's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace platform {

struct DescriptorLimit {
    std::uint64_t soft_before = 0;
    std::uint64_t soft = 0;  // after the call
    std::uint64_t hard = 0;
};

// Sets the soft RLIMIT_NOFILE to the hard one (a hard limit of "unlimited" counts as the system's
// most per process, /proc/sys/fs/nr_open) and answers the limits. Error: "cannot raise the limit
// on open files: <system text>"; the limit is then unchanged.
tolvane::Result<DescriptorLimit> raise_descriptor_limit();

// The soft RLIMIT_NOFILE now; absent when it is unlimited or cannot be read.
std::optional<std::uint64_t> descriptor_soft_limit();

// Whether `failure` is the system's text for a process, or the whole system, out of open
// descriptors (EMFILE, ENFILE), or ends with it after ": ", as the system's and libgit2's texts do ("could not open
// '<path>': Too many open files"), libgit2's class and code after it set aside ("; class=Os (2)"): a
// path that merely holds the words is none. Such a failure says nothing about what was to be read.
bool ends_in_descriptor_shortage(std::string_view failure);

// Whether a system call's `code` (errno) says the process, or the whole system, is out of open
// descriptors (EMFILE, ENFILE).
bool is_descriptor_shortage(int code);

// Whether the process cannot open one more descriptor now (EMFILE, ENFILE). For a failure whose text
// lost the system's: libgit2 answers a pack it could not open as an object it cannot find.
bool out_of_descriptors_now();

// The most tasks (processes and threads) the process can count on, and where that number was read.
struct TaskLimit {
    std::uint64_t tasks = 0;
    // "RLIMIT_NPROC" (a limit on all of the user's tasks together; root is not held to it) or
    // "pids.max of <cgroup folder>".
    std::string source;
};
// The least of the soft RLIMIT_NPROC and the `pids.max` of the process's pids cgroup and of each
// cgroup above it (cgroup v1 and v2 alike); absent when none of them sets a number.
std::optional<TaskLimit> task_limit();

namespace detail {
// The least `pids.max` along the pids cgroup that `proc_self_cgroup` (the text of
// /proc/self/cgroup) names, read under `cgroup_root` (/sys/fs/cgroup); exposed for tests.
std::optional<TaskLimit> least_pids_max(const std::filesystem::path& cgroup_root, std::string_view proc_self_cgroup);
}  // namespace detail

}  // namespace platform
