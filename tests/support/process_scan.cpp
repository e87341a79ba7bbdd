#include "support/process_scan.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cerrno>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace testing_support {

namespace {

std::optional<pid_t> process_scan_pid_of(const std::string& name) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return static_cast<pid_t>(std::stol(name));
}

// The whole of a /proc file; none when it cannot be opened or a read fails (the process ended
// between the open and the read: the kernel then answers ESRCH, which a stream would throw for).
std::optional<std::string> process_scan_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// A zombie keeps its /proc entry until it is reaped; it runs nothing any more.
bool process_scan_ended(pid_t pid) {
    const std::string stat = process_scan_read("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The state follows the name's closing parenthesis (the name itself may hold one).
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

bool process_scan_ours(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace

std::optional<std::vector<std::string>> command_line(pid_t pid) {
    const std::optional<std::string> read = process_scan_read("/proc/" + std::to_string(pid) + "/cmdline");
    if (!read) return std::nullopt;
    const std::string& bytes = *read;
    if (bytes.empty() || process_scan_ended(pid)) return std::nullopt;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        args.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::vector<pid_t> processes_with_argument(const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto pid = process_scan_pid_of(entry.path().filename().string());
        if (!pid || !process_scan_ours(*pid)) continue;
        const auto args = command_line(*pid);
        if (args && std::find(args->begin(), args->end(), argument) != args->end()) found.push_back(*pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void kill_processes_with_argument(const std::string& argument) {
    for (const pid_t pid : processes_with_argument(argument)) ::kill(pid, SIGKILL);
}

int bytes_in_stdin_pipe(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    ::close(fd);
    return waiting;
}

}  // namespace testing_support
