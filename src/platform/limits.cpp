// The soft descriptor limit raised to the hard one (getrlimit/setrlimit), and the limits on
// descriptors and tasks read back (getrlimit, the pids cgroups).
#include "platform/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

tolvane::Err<std::string> limit_failure(int code) {
    return tolvane::fail(std::string("cannot raise the limit on open files: ") + std::strerror(code));
}

// The most descriptors one process may have: what an "unlimited" hard limit comes to.
rlim_t system_most() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (in >> most && most > 0) return static_cast<rlim_t>(most);
    return 1024 * 1024;  // the kernel's default
}

}  // namespace

tolvane::Result<DescriptorLimit> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_failure(errno);
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? system_most() : limit.rlim_max;
    DescriptorLimit answer{limit.rlim_cur, limit.rlim_cur, target};
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return answer;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return limit_failure(errno);
    answer.soft = target;
    return answer;
}

std::optional<std::uint64_t> descriptor_soft_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool ends_in_descriptor_shortage(std::string_view failure) {
    // libgit2's code and class follow its message ("<message>[; class=<name> (<n>)][; code=<name>
    // (<n>)]"): they are cut off from the end, so that a "; " in a path the message quotes cannot
    // pass for them.
    for (const std::string_view tail : {std::string_view("; code="), std::string_view("; class=")}) {
        if (const std::size_t at = failure.rfind(tail); at != std::string_view::npos) failure = failure.substr(0, at);
    }
    for (const int code : {EMFILE, ENFILE}) {
        const std::string_view text = std::strerror(code);
        if (failure == text) return true;
        if (failure.size() >= text.size() + 2 && failure.ends_with(text) &&
            failure.substr(failure.size() - text.size() - 2, 2) == ": ")
            return true;
    }
    return false;
}

bool is_descriptor_shortage(int code) { return code == EMFILE || code == ENFILE; }

bool out_of_descriptors_now() {
    // "/" is always there to open, and O_PATH reads nothing from it.
    const int fd = ::open("/", O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return is_descriptor_shortage(errno);
}

namespace detail {

std::optional<TaskLimit> least_pids_max(const std::filesystem::path& cgroup_root, std::string_view proc_self_cgroup) {
    // Each line is "<id>:<controllers>:<path>"; v1 names "pids" among the controllers and mounts it
    // at <root>/pids, v2 has one line "0::<path>" under <root> itself.
    std::vector<std::filesystem::path> folders;
    std::istringstream lines{std::string(proc_self_cgroup)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/') continue;
        bool pids = false;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) pids = pids || name == "pids";
        if (pids)
            folders.push_back(cgroup_root / "pids" / path.substr(1));
        else if (controllers.empty() && line.compare(0, first, "0") == 0)
            folders.push_back(cgroup_root / path.substr(1));
    }
    std::optional<TaskLimit> least;
    for (std::filesystem::path folder : folders) {
        // The cgroup's own limit and every one above it bind the process.
        for (;;) {
            std::ifstream in(folder / "pids.max");
            std::uint64_t most = 0;
            if (in >> most && (!least || most < least->tasks))
                least = TaskLimit{most, "pids.max of " + folder.string()};
            if (folder == cgroup_root || folder == cgroup_root / "pids" || !folder.has_relative_path() ||
                folder.parent_path() == folder)
                break;
            folder = folder.parent_path();
        }
    }
    return least;
}

}  // namespace detail

std::optional<TaskLimit> task_limit() {
    std::optional<TaskLimit> least;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        least = TaskLimit{static_cast<std::uint64_t>(limit.rlim_cur), "RLIMIT_NPROC"};
    std::ifstream in("/proc/self/cgroup");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto cgroup = detail::least_pids_max("/sys/fs/cgroup", text); cgroup && (!least || cgroup->tasks < least->tasks))
        least = std::move(cgroup);
    return least;
}

}  // namespace platform
