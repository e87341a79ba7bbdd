// Where live processes work, read from /proc.
#include "platform/working_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/dirfd.h"

namespace platform {
namespace {

constexpr std::size_t WORKING_NAME_CAP = 64;
constexpr std::size_t WORKING_STAT_CAP = 4096;
constexpr std::size_t WORKING_ENVIRONMENT_CAP = std::size_t{1} << 20;
constexpr std::size_t WORKING_ARGUMENTS_CAP = 64 * 1024;

// What reading a /proc file of a process gave.
struct WorkingRead {
    std::optional<std::string> text;  // at most the cap's bytes
    bool refused = false;             // not this process's to read (another user's)
};

// At most `cap` bytes of a /proc file. A process that is ending (or gone) answers neither text
// nor a refusal.
WorkingRead working_read(const std::string& path, std::size_t cap) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {std::nullopt, errno == EACCES || errno == EPERM};
    std::string text;
    char buffer[4096];
    while (text.size() < cap) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, errno == EACCES || errno == EPERM};
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > cap) text.resize(cap);
    return {std::move(text), false};
}

std::vector<std::string> working_split(const std::string& raw) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        parts.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return parts;
}

std::optional<pid_t> working_pid_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The process group of a process that still runs (its state in /proc/<pid>/stat, after the name
// in parentheses, which may itself hold one, is neither a zombie's nor a dead one's); none once it
// has ended.
std::optional<pid_t> working_group_if_alive(const std::string& base) {
    const auto stat = working_read(base + "/stat", WORKING_STAT_CAP).text;
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
    // After the state: the parent's id, then the group's.
    const char* p = stat->c_str() + close + 3;
    char* end = nullptr;
    (void)std::strtol(p, &end, 10);
    if (end == p) return std::nullopt;
    p = end;
    const long group = std::strtol(p, &end, 10);
    if (end == p) return std::nullopt;
    return static_cast<pid_t>(group);
}

bool working_alive(const std::string& base) { return working_group_if_alive(base).has_value(); }

// The command name, alive or not.
std::optional<std::string> working_name(const std::string& base) {
    auto name = working_read(base + "/comm", WORKING_NAME_CAP).text;
    if (name && !name->empty() && name->back() == '\n') name->pop_back();
    return name;
}

}  // namespace

std::optional<std::string> command_name(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    auto name = working_name(base);
    if (!name || !working_alive(base)) return std::nullopt;
    return name;
}

std::vector<WorkingProcess> working_processes(const std::function<bool(std::string_view name)>& wanted) {
    std::vector<WorkingProcess> found;
    DIR* dir = ::opendir("/proc");
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = working_pid_of(entry->d_name);
        if (!pid) continue;
        const std::string base = "/proc/" + std::to_string(*pid);
        auto name = working_name(base);
        if (!name || !wanted(*name)) continue;
        WorkingProcess process;
        process.pid = *pid;
        process.name = std::move(*name);
        // A process that is ending has let go of its folder and its memory: its folder, its
        // environment or its command line then reads as missing or empty, never as refused.
        std::error_code ec;
        auto folder = std::filesystem::read_symlink(base + "/cwd", ec);
        if (!ec) {
            process.folder = std::move(folder);
        } else if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted) {
            continue;
        }
        auto environment = working_read(base + "/environ", WORKING_ENVIRONMENT_CAP);
        if (environment.text) {
            process.environment = working_split(*environment.text);
        } else if (!environment.refused) {
            continue;
        }
        auto arguments = working_read(base + "/cmdline", WORKING_ARGUMENTS_CAP).text;
        if (!arguments || arguments->empty()) continue;
        process.arguments = working_split(*arguments);
        const auto group = working_group_if_alive(base);
        if (!group) continue;
        process.group = *group;
        found.push_back(std::move(process));
    }
    ::closedir(dir);
    return found;
}

}  // namespace platform
