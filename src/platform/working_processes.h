// Where the live processes of this machine work (Linux /proc): the command name, the working
// folder, the environment and the arguments of each. For telling which process may own a file no
// process holds open: a git keeps its index lock closed while its hook or editor runs.
//
// Thread-safety: every function may be called from any thread and keeps no state. They block on
// /proc reads, so they run on pool threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct WorkingProcess {
    pid_t pid = 0;
    // Its process group.
    pid_t group = 0;
    // The command name (/proc/<pid>/comm: the program's file name, cut at 15 bytes).
    std::string name;
    // The working folder (/proc/<pid>/cwd resolved); none when it cannot be read (another user's
    // process).
    std::optional<std::filesystem::path> folder;
    // The environment the process was started with ("NAME=value" entries, at most 1 MiB read);
    // none when it cannot be read.
    std::optional<std::vector<std::string>> environment;
    // Its command line (at most 64 KiB read).
    std::vector<std::string> arguments;
};

// Every live process whose command name `wanted` accepts, with where it works, in /proc order.
// A process that has ended (a zombie included) or ends during the look is left out. Nothing when
// /proc cannot be listed.
std::vector<WorkingProcess> working_processes(const std::function<bool(std::string_view name)>& wanted);

// The command name of a live process; none when it has ended.
std::optional<std::string> command_name(pid_t pid);

}  // namespace platform
