/*
 * Reads memory figures from /proc and runs the client once to learn its peak. The run builds the
 * argument and environment arrays, sends output to files in a temporary folder, resets this
 * process's own peak just before the spawn, and takes the child's exit status and usage from a
 * single wait. The files are read back before the folder goes.
 */
#include "support/memory_use.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_home.h"

extern char** environ;

namespace testing_support {

std::uint64_t status_bytes(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field is matched as a prefix, so pass it with its colon. "VmRSS:   2048 kB" leaves "
        // 2048 kB"; stoull skips the blanks, stops at the unit and gives 2048, answered as 2097152
        // bytes.
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
    }
    return 0;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

MeasuredRun run_measuring_peak(const AppProcess& app, const std::vector<std::string>& args) {
    TempDir outputs;
    const std::string out_path = (outputs.path() / "out").string();
    const std::string err_path = (outputs.path() / "err").string();
    std::vector<std::string> argv_text{tolvane_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `argv_text` is complete, because a later insertion could move
    // the strings they point into. The environment below is built in the same order.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env_map;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && eq > 0) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The app's values go in last and replace inherited ones of the same name, so no variable is
    // passed twice.
    for (const auto& [name, value] : app.env()) env_map[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env_map) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The kernel counts the spawning process's peak into the child's up to its exec: started from
    // this process's present size (what it freed given back first), the child's peak is its own
    // unless this process holds more.
    ::malloc_trim(0);
    reset_peak(::getpid());
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    MeasuredRun run;
    if (started != 0) {
        run.err = "cannot start the client";
        return run;
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage for children would give the
    // largest of all those waited for. A signal that interrupts the wait only repeats it.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Linux gives ru_maxrss in kilobytes.
    run.peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

}  // namespace testing_support
