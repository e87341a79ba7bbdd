// Processes through /proc, the pinned kill (pidfd), and the free-port probe.
#include "platform/processes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/dirfd.h"

namespace platform {
namespace {

// Answers questions about processes by walking /proc and turning its text into ProcessInfo values,
// kills one process through a pidfd, and asks the kernel for an unused loopback port. The lookups
// share one path: a directory name passes through processes_pid_of, then small bounded reads are
// parsed into fields. A process may vanish between two steps, so a failed read of one process
// makes it absent or incomplete and does not fail the scan. The one variable kept between calls is
// run_start, written at load and again in a forked child.
constexpr std::size_t PROCESSES_CMDLINE_CAP = 64 * 1024;
constexpr std::size_t PROCESSES_STATUS_CAP = 16 * 1024;

// Reads at most `cap` bytes of a /proc file; none when it cannot be opened.
std::optional<std::string> processes_read_small(const std::string& path, std::size_t cap) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so this
    // reader suits plain entries such as status and cmdline but not exe, which read_process
    // resolves separately.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < cap) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a real read error both end the loop, so a process that dies halfway
        // yields the text read so far, perhaps empty, rather than none.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The last read may overshoot, since each asks for a full buffer whatever room is left under
    // the cap.
    if (text.size() > cap) text.resize(cap);
    return text;
}

// The whole name must be a positive decimal number: "1234" gives 1234, while "self", "12ab", "0",
// "-5" and a number too large for pid_t give none. This is what separates process folders from the
// other entries of /proc.
std::optional<pid_t> processes_pid_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The "Uid:" line of /proc/<pid>/status: real, effective, saved, filesystem.
bool processes_read_uids(const std::string& status, uid_t& real, uid_t& effective) {
    // The leading newline ties the match to the start of a line, so the caller has to put one
    // before the text for a first line to match too. The 5 added below is the length of "\nUid:".
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    const char* p = status.c_str() + at + 5;
    char* end = nullptr;
    const unsigned long r = std::strtoul(p, &end, 10);
    // strtoul leaves end at p when it finds no digits, which tells a missing number from user id
    // 0. The outputs are written only after both numbers have parsed.
    if (end == p) return false;
    p = end;
    const unsigned long e = std::strtoul(p, &end, 10);
    if (end == p) return false;
    real = static_cast<uid_t>(r);
    effective = static_cast<uid_t>(e);
    return true;
}

// Each NUL ends an argument, so "ls\0-l\0" gives "ls" and "-l" with no empty item after the last
// NUL, while "a\0\0" keeps its empty second argument. Text cut off by the read cap has no final
// NUL, and its remainder becomes the last argument. Empty input gives an empty list.
std::vector<std::string> processes_split_cmdline(const std::string& raw) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        args.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return args;
}

int processes_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// With no siginfo given, the kernel fills in the sender as it does for kill. Like
// processes_pidfd_open, this returns -1 and leaves the reason in errno.
int processes_pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

bool file_open_in_a_process(const std::filesystem::path& file) { return process_holding_open(file).has_value(); }

std::optional<pid_t> process_holding_open(const std::filesystem::path& file) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return std::nullopt;
    std::error_code ec;
    for (auto proc = std::filesystem::directory_iterator("/proc", ec);
         !ec && proc != std::filesystem::directory_iterator(); proc.increment(ec)) {
        const auto pid = processes_pid_of(proc->path().filename().native());
        if (!pid) continue;
        // A separate error code for each process's fd folder: one that may not be read, or that
        // vanishes, ends only the inner loop, and the scan goes on with the next process.
        std::error_code fd_ec;
        for (auto fd = std::filesystem::directory_iterator(proc->path() / "fd", fd_ec);
             !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
            struct stat st {};
            // stat follows the fd link to the open file itself, so a file reached through another
            // hard link or path still matches. Inode numbers repeat across filesystems, hence the
            // device check.
            if (::stat(fd->path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
                return pid;
        }
    }
    return std::nullopt;
}

std::optional<ProcessInfo> read_process(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const auto status = processes_read_small(base + "/status", PROCESSES_STATUS_CAP);
    if (!status) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    if (!processes_read_uids("\n" + *status, info.real_uid, info.effective_uid)) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    // An unreadable exe or cmdline leaves its field empty and the process is still reported; only
    // a missing status or user id drops it.
    if (!ec) info.exe = std::move(exe);
    if (auto raw = processes_read_small(base + "/cmdline", PROCESSES_CMDLINE_CAP)) {
        info.cmdline = processes_split_cmdline(*raw);
    }
    return info;
}

tolvane::Result<std::vector<ProcessInfo>> list_processes() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return tolvane::fail("read /proc: " + os_error_text(errno));
    std::vector<ProcessInfo> found;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = processes_pid_of(entry->d_name);
        if (!pid) continue;
        if (auto info = read_process(*pid)) found.push_back(std::move(*info));
    }
    ::closedir(dir);
    return found;
}

tolvane::Result<bool> kill_process_if(pid_t pid, const std::function<bool(const ProcessInfo&)>& still_ours) {
    const Fd pidfd(processes_pidfd_open(pid));
    if (pidfd.get() < 0) {
        // No process has this pid any more, which is an answer and not an error; a refusal by the
        // kernel goes on to the failure below.
        if (errno == ESRCH) return false;
        return tolvane::fail("kill " + std::to_string(pid) + ": " + os_error_text(errno));
    }
    // The pidfd pins this very process: read again now, the pid can no longer change hands.
    const auto info = read_process(pid);
    // A process whose facts cannot be read is never signalled: without them the predicate has
    // nothing to judge.
    if (!info || !still_ours(*info)) return false;
    if (processes_pidfd_signal(pidfd.get(), SIGKILL) == 0) return true;
    // The process ended between the check and the signal. The pidfd still refers to that ended
    // process, so a newcomer with the same pid is not hit.
    if (errno == ESRCH) return false;
    return tolvane::fail("kill " + std::to_string(pid) + ": " + os_error_text(errno));
}

namespace {

timespec wall_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Written once at load and then only in a child just forked (by the handler, before the child runs
// anything else), so readers need no lock. The handler only reads the clock, which is safe in a
// child forked from a process with threads.
timespec run_start = [] {
    ::pthread_atfork(nullptr, nullptr, [] { run_start = wall_clock_now(); });
    return wall_clock_now();
}();

}  // namespace

timespec run_started_at() { return run_start; }

pid_t own_pid() { return ::getpid(); }
// The real user id, not the effective one; the two differ in a set-user-ID program.
uid_t own_uid() { return ::getuid(); }

// Handlers cannot be unregistered, so both functions must stay valid for the rest of the process,
// and registering the same pair twice runs it twice at each fork.
void around_forks(void (*before)(), void (*after)()) { ::pthread_atfork(before, after, after); }

tolvane::Result<std::uint16_t> free_port() {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return tolvane::fail("pick port: " + os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 has the kernel choose an unused port during bind; getsockname then overwrites this
    // address with the port chosen.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return tolvane::fail("pick port: " + os_error_text(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return tolvane::fail(os_error_text(errno));
    }
    // The port arrives in network byte order. The socket closes on return, so another program may
    // take the port before the caller binds it.
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

}  // namespace platform
