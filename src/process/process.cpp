// The one way the core starts a child program: posix_spawn with an argv, a clean descriptor table,
// default signals, a pidfd for waiting, and one reaper thread for dropped handles.
#include "process/process.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/logging.h"

extern char** environ;

namespace process {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::process";

using Clock = std::chrono::steady_clock;

// System error texts in the C locale whatever the user's locale, as git's own are (LC_ALL=C), so
// callers that classify error texts read them the same everywhere.
std::string error_text(int err) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) return "error " + std::to_string(err);
    return ::strerror_l(err, c_locale);
}

tolvane::Err<std::string> spawn_error(const std::string& program, int err) {
    return tolvane::fail("spawn " + program + ": " + error_text(err));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus exit_status_from(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

// Reaping a child and signalling it are serialised by this lock: a signal is only sent while the
// child is known not to be reaped, so its pid (and group id) cannot have been reused meanwhile.
std::mutex& reap_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// With the reap lock held: when `pid` has ended but is not reaped yet (its group id cannot belong
// to another process then), kills what is left of the group it leads.
void end_group_of_ended(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) ::kill(-pid, SIGKILL);
}

// ---- The reaper: waits for the children of dropped handles and reaps them. ----

class Reaper {
public:
    Reaper() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) logging::error(TARGET, "reaper: eventfd: " + error_text(errno));
        std::thread([this] { loop(); }).detach();
    }

    void adopt(pid_t pid, int pidfd, bool end_group) {
        {
            std::lock_guard<std::mutex> l(m_);
            incoming_.push_back({pid, pidfd, end_group});
        }
        std::uint64_t one = 1;
        ssize_t r = ::write(wake_, &one, sizeof one);
        (void)r;  // a full counter still wakes the reaper
    }

private:
    struct Entry {
        pid_t pid;
        int pidfd;
        bool end_group;  // `Options::end_group_at_exit`
    };

    void loop() {
        for (;;) {
            try {
                wait_once();
            } catch (const std::exception& e) {
                logging::error(TARGET, std::string("reaper failed: ") + e.what());
            } catch (...) {
                logging::error(TARGET, "reaper failed with an unknown exception");
            }
        }
    }

    void wait_once() {
        std::vector<pollfd> fds;
        fds.push_back({wake_, POLLIN, 0});
        for (const Entry& e : children_) fds.push_back({e.pidfd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) return;  // EINTR: poll again
        if (fds[0].revents & POLLIN) take_incoming();
        std::vector<Entry> still_running;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            Entry e = children_[i - 1];
            if (fds[i].revents == 0 || !reap(e)) still_running.push_back(e);
        }
        // Entries taken in this round were not polled yet; keep them too.
        for (std::size_t i = fds.size() - 1; i < children_.size(); ++i) still_running.push_back(children_[i]);
        children_ = std::move(still_running);
    }

    void take_incoming() {
        std::uint64_t count;
        ssize_t r = ::read(wake_, &count, sizeof count);
        (void)r;
        std::lock_guard<std::mutex> l(m_);
        for (const Entry& e : incoming_) children_.push_back(e);
        incoming_.clear();
    }

    // Whether the entry is done with (reaped, or not ours to reap any more).
    static bool reap(const Entry& e) {
        // Under the lock, as every reap: a signal sent through an exit watch (`signal_unreaped_group`)
        // must never meet a pid reaped, and so free to be used again, behind its check.
        std::lock_guard<std::mutex> l(reap_lock());
        if (e.end_group) end_group_of_ended(e.pid);
        int raw = 0;
        pid_t r = ::waitpid(e.pid, &raw, WNOHANG);
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) return false;
        ::close(e.pidfd);
        return true;
    }

    int wake_ = -1;
    std::mutex m_;  // guards incoming_
    std::vector<Entry> incoming_;
    std::vector<Entry> children_;  // the reaper thread's own
};

Reaper& reaper() {
    static Reaper* r = new Reaper;  // lives with the process, as its thread does
    return *r;
}

// ---- Starting ----

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::map<std::string, std::string> child_environment(const Options& options) {
    std::map<std::string, std::string> env = options.env ? *options.env : current_environment();
    for (const auto& [k, v] : options.env_set) env[k] = v;
    return env;
}

// The PATH a child without one would get from execvp.
std::string default_path() {
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string s(n, '\0');
    ::confstr(_CS_PATH, s.data(), n);
    s.resize(n - 1);
    return s;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Descriptors 0-2 of the child are filled by dup2; a pipe end that happens to sit at 0-2 (the core
// closed its own) is moved up first so one dup2 never overwrites another's source.
int move_above_stdio(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

struct Pipe {
    int parent = -1;
    int child = -1;
};

// A pipe whose child end the child reads (stdin) or writes (stdout, stderr).
int make_pipe(Pipe& p, bool child_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    int read_end = move_above_stdio(fds[0]);
    int write_end = move_above_stdio(fds[1]);
    if (read_end < 0 || write_end < 0) {
        int err = errno;
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        return err;
    }
    p.parent = child_reads ? write_end : read_end;
    p.child = child_reads ? read_end : write_end;
    return 0;
}

// Owns the pieces handed to posix_spawn until it returns.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Pipe pipes[3];

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (Pipe& p : pipes) {
            close_fd(p.parent);
            close_fd(p.child);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int add_stdio(int target, Stdio mode) {
        switch (mode) {
        case Stdio::inherit: return 0;
        case Stdio::null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case Stdio::pipe:
            if (int err = make_pipe(pipes[target], target == 0)) return err;
            return posix_spawn_file_actions_adddup2(&actions, pipes[target].child, target);
        }
        return EINVAL;
    }

    int prepare(const Options& o) {
        const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
        for (int target = 0; target < 3; ++target)
            if (int err = add_stdio(target, modes[target])) return err;
        // Every descriptor of the core above 2 is closed in the child, CLOEXEC or not.
        if (int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return err;
        if (o.cwd)
            if (int err = posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str())) return err;

        // The core ignores SIGPIPE and its threads may block signals: the child starts with
        // every signal at its default and none blocked. The set is filled by hand: sigfillset
        // leaves out glibc's two internal signals, which posix_spawn would then leave ignored in
        // the program it starts.
        sigset_t empty, all;
        sigemptyset(&empty);
        std::memset(&all, 0xff, sizeof all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &all);
        if (o.new_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        return posix_spawnattr_setflags(&attr, flags);
    }
};

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Ends a child that was spawned but cannot be handed out (no pidfd): it must not be left behind.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

// Whether the child is still ours to reap (nobody else reaped it behind our back).
bool still_ours(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

int remaining_ms(std::optional<Clock::time_point> until) {
    if (!until) return -1;
    auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up so a poll never wakes just before the deadline and spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::string ExitStatus::text() const {
    if (signal != 0) return "signal " + std::to_string(signal);
    return "exit code " + std::to_string(code);
}

std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty and relative entries would mean a folder relative to wherever the core happens to
        // be (and the child's working folder differs): only absolute folders are searched.
        if (!dir.empty() && dir[0] == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

tolvane::Result<Child> start(const Options& options) {
    if (options.argv.empty() || options.argv[0].empty()) return tolvane::fail("spawn: no program given");
    const std::string& program = options.argv[0];

    std::map<std::string, std::string> env = child_environment(options);
    auto path_it = env.find("PATH");
    std::optional<std::filesystem::path> resolved =
        find_program(program, path_it != env.end() ? path_it->second : default_path());
    if (!resolved) return spawn_error(program, ENOENT);

    SpawnSetup setup;
    if (int err = setup.prepare(options)) return spawn_error(program, err);

    std::vector<std::string> argv_texts = options.argv;
    std::vector<std::string> env_texts;
    env_texts.reserve(env.size());
    for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    pid_t pid = -1;
    if (int err = ::posix_spawn(&pid, resolved->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()))
        return spawn_error(program, err);

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        int err = errno;
        kill_and_reap(pid);
        return spawn_error(program, err);
    }

    Child child;
    child.pid_ = pid;
    child.pidfd_ = pidfd;
    child.group_ = options.new_process_group;
    child.kill_on_drop_ = options.kill_on_drop;
    child.end_group_ = options.new_process_group && options.end_group_at_exit;
    child.stdin_ = std::exchange(setup.pipes[0].parent, -1);
    child.stdout_ = std::exchange(setup.pipes[1].parent, -1);
    child.stderr_ = std::exchange(setup.pipes[2].parent, -1);
    return child;  // the child ends of the pipes close with `setup`
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      stdin_(std::exchange(o.stdin_, -1)),
      stdout_(std::exchange(o.stdout_, -1)),
      stderr_(std::exchange(o.stderr_, -1)),
      group_(o.group_),
      kill_on_drop_(o.kill_on_drop_),
      end_group_(o.end_group_),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        stdin_ = std::exchange(o.stdin_, -1);
        stdout_ = std::exchange(o.stdout_, -1);
        stderr_ = std::exchange(o.stderr_, -1);
        group_ = o.group_;
        kill_on_drop_ = o.kill_on_drop_;
        end_group_ = o.end_group_;
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { release(); }

// Drops the handle: closes the pipes and, when the child may still run, kills it (if asked) and
// hands it to the reaper.
void Child::release() {
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(stderr_);
    if (pid_ > 0 && !status_) {
        if (kill_on_drop_) {
            tolvane::Status s = kill(SIGKILL);
            (void)s;
        }
        // A failed try_wait leaves it to the reaper too; both end with the child reaped.
        if (!try_wait()) {
            reaper().adopt(pid_, std::exchange(pidfd_, -1), end_group_);
        }
    }
    close_fd(pidfd_);
    pid_ = -1;
    status_.reset();
}

int Child::take_stdin() { return std::exchange(stdin_, -1); }
int Child::take_stdout() { return std::exchange(stdout_, -1); }
int Child::take_stderr() { return std::exchange(stderr_, -1); }
void Child::close_stdin() { close_fd(stdin_); }

std::optional<ExitStatus> Child::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    std::lock_guard<std::mutex> l(reap_lock());
    if (end_group_) end_group_of_ended(pid_);
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = exit_status_from(raw);
    return status_;
}

tolvane::Result<std::optional<ExitStatus>> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (pid_ <= 0) return tolvane::fail("wait: no child");
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    for (;;) {
        if (try_wait()) return status_;
        // The pidfd becomes readable when the child ends; the reap itself happens in try_wait.
        pollfd p{pidfd_, POLLIN, 0};
        int n = ::poll(&p, 1, remaining_ms(until));
        if (n < 0 && errno != EINTR) return tolvane::fail("wait: " + error_text(errno));
        if (n == 0) {
            if (try_wait()) return status_;
            return std::optional<ExitStatus>();
        }
        if (n > 0 && !try_wait() && !still_ours(pid_)) return tolvane::fail("wait: " + error_text(ECHILD));
    }
}

tolvane::Status Child::kill(int sig) {
    if (pid_ <= 0) return {};
    std::lock_guard<std::mutex> l(reap_lock());
    if (status_) return {};
    // The lock holds off reaping, so the pid (and the group it leads) is still this child's. The
    // child itself is signalled by its pidfd as well: it may have moved to another group, and its
    // old group may then be empty.
    if (group_ && ::kill(-pid_, sig) != 0 && errno != ESRCH)
        return tolvane::fail("kill " + std::to_string(pid_) + ": " + error_text(errno));
    if (pidfd_send_signal(pidfd_, sig) != 0 && errno != ESRCH)
        return tolvane::fail("kill " + std::to_string(pid_) + ": " + error_text(errno));
    return {};
}

tolvane::Result<bool> signal_unreaped_group(pid_t pid, int watch, int sig) {
    if (pid <= 0 || watch < 0) return false;
    std::lock_guard<std::mutex> l(reap_lock());
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PIDFD, static_cast<id_t>(watch), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // Reaped already (or not a child of this process): its numbers may be someone else's now.
    if (r != 0) return false;
    if (::kill(-pid, sig) != 0 && errno != ESRCH)
        return tolvane::fail("kill " + std::to_string(pid) + ": " + error_text(errno));
    if (pidfd_send_signal(watch, sig) != 0 && errno != ESRCH)
        return tolvane::fail("kill " + std::to_string(pid) + ": " + error_text(errno));
    return true;
}

// A duplicate of the pidfd: it refers to the same process, so it turns readable at its end even
// once the handle is dropped and the reaper has collected the child.
tolvane::Result<int> Child::exit_watch() const {
    if (pid_ <= 0 || pidfd_ < 0) return tolvane::fail("watch: no child");
    const int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return tolvane::fail("watch " + std::to_string(pid_) + ": " + error_text(errno));
    return fd;
}

// ---- run ----

tolvane::Result<Output> run(Options options, std::optional<std::chrono::milliseconds> deadline,
                            std::string_view input, std::size_t max_output) {
    if (!input.empty()) options.stdin_mode = Stdio::pipe;
    // A group of its own lets a kill reach whatever the child started, which may hold its pipes.
    options.new_process_group = true;
    std::optional<Clock::time_point> until;
    if (deadline) until = Clock::now() + *deadline;

    auto started = start(options);
    if (!started) return tolvane::fail(std::move(started).error());
    Child child = std::move(started).value();
    const std::string& program = options.argv[0];

    // Turns readable when the child ends, without reaping it: its pid, and so its group id, stay
    // its own until the wait below, so the group kill can never reach a stranger.
    auto watched = child.exit_watch();
    if (!watched) return tolvane::fail("run " + program + ": " + watched.error());
    int watch = *watched;

    Output output;
    int in = child.take_stdin();
    int out = child.take_stdout();
    int err = child.take_stderr();
    for (int fd : {in, out, err})
        if (fd >= 0) set_nonblocking(fd);
    if (in >= 0 && input.empty()) close_fd(in);

    // Writes the input and reads both outputs together, so a child that fills one pipe while we
    // wait on another never stalls. Once the child has ended, what is still buffered is read for
    // the grace period only: a process it left behind may hold the pipes for ever.
    std::optional<Clock::time_point> drain_until;
    bool too_large = false;
    std::size_t written = 0;
    char buffer[65536];
    while (!too_large && (in >= 0 || out >= 0 || err >= 0)) {
        std::optional<Clock::time_point> limit = until;
        if (drain_until && (!limit || *drain_until < *limit)) limit = drain_until;
        int timeout = remaining_ms(limit);
        if (timeout == 0) {
            output.timed_out = !drain_until;
            break;
        }
        pollfd fds[4] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}, {drain_until ? -1 : watch, POLLIN, 0}};
        int n = ::poll(fds, 4, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close_fd(in);
            close_fd(out);
            close_fd(err);
            close_fd(watch);
            return tolvane::fail("run " + program + ": poll: " + error_text(e));
        }
        if (fds[3].revents) drain_until = Clock::now() + options.output_grace;
        if (in >= 0 && fds[0].revents) {
            ssize_t w = ::write(in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A child that stops reading (EPIPE) simply gets no more input.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(in);
        }
        int* readers[2] = {&out, &err};
        std::string* sinks[2] = {&output.out, &output.err};
        for (int i = 0; i < 2 && !too_large; ++i) {
            int& fd = *readers[i];
            if (fd < 0 || fds[i + 1].revents == 0) continue;
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r > 0) {
                too_large = sinks[i]->size() + static_cast<std::size_t>(r) > max_output;
                if (!too_large) sinks[i]->append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_fd(fd);
            }
        }
    }
    // Pipes still open here are held past the deadline, the grace or the cap: end the whole group.
    if (in >= 0 || out >= 0 || err >= 0) {
        tolvane::Status killed = child.kill(SIGKILL);
        if (!killed) logging::warn(TARGET, killed.error());
    }
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(watch);

    if (too_large) {
        auto waited = child.wait();
        (void)waited;  // the run fails either way; the wait only reaps
        return tolvane::fail("run " + program + ": output too large (over " + std::to_string(max_output) +
                             " bytes)");
    }
    if (!output.timed_out) {
        auto waited = child.wait(until ? std::optional(std::chrono::milliseconds(remaining_ms(until))) : std::nullopt);
        if (!waited) return tolvane::fail("run " + program + ": " + waited.error());
        if (*waited) {
            output.status = **waited;
            return output;
        }
        output.timed_out = true;
    }
    // The deadline passed: end the child (and its group) and reap it.
    tolvane::Status killed = child.kill(SIGKILL);
    if (!killed) logging::warn(TARGET, killed.error());
    auto waited = child.wait();
    if (!waited) return tolvane::fail("run " + program + ": " + waited.error());
    output.status = waited->value_or(ExitStatus{});
    return output;
}

}  // namespace process
