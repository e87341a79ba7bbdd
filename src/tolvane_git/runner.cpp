// The git runner: one configuration for every git child on the private repositories, time limits,
// retries of the failures other programs cause, the sweeps of the locks killed writers left and
// streamed checkout progress.
#include "tolvane_git/runner.h"

#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "accounts/accounts.h"
#include "config/config.h"
#include "fs_telemetry/fs_telemetry.h"
#include "git_setup/git_setup.h"
#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "runtime/git.h"
#include "tolvane_git/stale_locks.h"
#include "tolvane_git/upkeep.h"

namespace tolvane_git {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::tolvane_git";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits before the second, third and fourth attempt when work-tree files were held.
constexpr std::array<std::chrono::milliseconds, 3> WORKTREE_LOCK_DELAYS{250ms, 1000ms, 4000ms};
// Waits before the second and third attempt when the index lock was taken.
constexpr std::array<std::chrono::milliseconds, 2> INDEX_LOCK_DELAYS{250ms, 1000ms};
constexpr std::size_t STREAM_READ_SIZE = 4096;
// What a streamed run keeps of git's error output for its failure's text; the rest is only
// counted, so a filter git runs that writes without end cannot fill the memory.
constexpr std::size_t STREAMED_ERRORS_KEPT = std::size_t{1} << 20;

constexpr std::string_view CLOUD_SYNC_ADVICE =
    "This usually means another program had those files open while Tolvane was updating them \xE2\x80\x94 "
    "cloud sync (Google Drive, Dropbox, OneDrive) is the common cause. The files themselves are fine and "
    "nothing was changed. Wait for syncing to finish and try again.";

// The limit a test set, or 0: the configured one.
std::atomic<std::int64_t> time_limit_ms{0};

// The system's text for an errno in the C locale, as git's own texts are (LC_ALL=C), so error
// classes read the same under any user locale.
std::string c_error_text(int err) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) return "error " + std::to_string(err);
    return ::strerror_l(err, c_locale);
}

// The arguments as they appear in messages: joined with spaces, shown as text.
std::string joined(const Args& args) {
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return utf8::lossy(out);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Output is raw bytes (paths may be any bytes), so only ASCII white space is trimmed: a name that
// ends in another space character keeps it.
std::string trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(s[b])) ++b;
    while (e > b && is_ascii_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool is_blank(std::string_view s) { return trimmed(s).empty(); }

// The process module's start and wait failures carry "spawn <program>: " or "run <program>: " in
// front of the system error; the runner's message names git its own way.
std::string system_error_of(const std::string& error, const std::string& program) {
    for (const std::string& prefix : {"spawn " + program + ": ", "run " + program + ": "})
        if (error.rfind(prefix, 0) == 0) return error.substr(prefix.size());
    return error;
}

tolvane::Err<std::string> failed_to_run(const Args& sub_args, const std::string& system_error) {
    return tolvane::fail("Failed to run git " + joined(sub_args) + ": " + system_error);
}

tolvane::Err<std::string> timed_out(const Args& sub_args) {
    return tolvane::fail("git " + joined(sub_args) + " timed out");
}

// The detail of a failed run: the error output, then the standard output, whichever are not blank.
std::string failure_detail(const std::string& out, const std::string& err) {
    std::string o = utf8::lossy(trimmed(out));
    std::string e = utf8::lossy(trimmed(err));
    if (!e.empty() && !o.empty()) return e + "\n" + o;
    if (!e.empty()) return e;
    if (!o.empty()) return o;
    return "no output from git process";
}

std::string slow_call_label(const Args& sub_args) {
    return sub_args.empty() ? std::string("git ") : "git " + utf8::lossy(sub_args.front());
}

// "250ms", "1s", "4s".
std::string delay_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// The folder git keeps the index lock in: the gitdir when known, else git's own answer.
tolvane::Result<std::filesystem::path> index_lock_folder(const std::optional<std::filesystem::path>& gitdir,
                                                         const std::filesystem::path& cwd) {
    if (gitdir) return *gitdir;
    const Args ask = {"rev-parse", "--absolute-git-dir"};
    auto answer = run_git_command_once(cwd, ask, ask);
    if (!answer) return tolvane::fail(std::move(answer).error());
    return std::filesystem::path(*answer);
}

bool index_writer_busy() {
    return INDEX_WRITES_IN_FLIGHT.load() != 0 || STREAMING_GIT_CHILDREN.load() != 0;
}

bool is_in(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

bool read_unsigned(std::string_view text, std::uint64_t& out) {
    const std::string t = trimmed(text);
    std::string_view v = t;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && end == v.data() + v.size();
}

// Lowers the streamed-children count on every way out of a streamed run.
struct StreamingCount {
    StreamingCount() { STREAMING_GIT_CHILDREN.fetch_add(1); }
    ~StreamingCount() { STREAMING_GIT_CHILDREN.fetch_sub(1); }
    StreamingCount(const StreamingCount&) = delete;
    StreamingCount& operator=(const StreamingCount&) = delete;
};

// Appends `text` to `kept` while `kept` holds less than STREAMED_ERRORS_KEPT bytes; counts what
// is left out in `left_out`.
void keep_within(std::string& kept, std::size_t& left_out, std::string_view text) {
    const std::size_t room = kept.size() < STREAMED_ERRORS_KEPT ? STREAMED_ERRORS_KEPT - kept.size() : 0;
    kept.append(text.substr(0, room));
    left_out += text.size() - std::min(room, text.size());
}

// Cuts complete lines (ended by a carriage return or a line feed) off the front of `buffer`: a
// progress line goes to `progress`, any other non-blank line is kept with its terminator.
void take_lines(std::string& buffer, std::string& kept, std::size_t& left_out,
                const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = buffer.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        std::string_view line(buffer.data() + start, end + 1 - start);
        if (auto p = parse_checkout_progress(line)) {
            if (progress) progress(p->first, p->second);
        } else if (!is_blank(line)) {
            keep_within(kept, left_out, line);
        }
        start = end + 1;
    }
    buffer.erase(0, start);
}

// How the reading of a streamed child's error output stopped: at its end, or with git ended and a
// process it started still holding the pipe past the output grace.
enum class StreamedEnd { closed, held };

// Reads git's error output into `kept` (progress lines go to `progress`) until its end. Once git
// itself has ended (`watch` turns readable) what is buffered is read for `grace` only, so a process
// git started cannot hold the run for ever. Fails on a read error, or with "git <args> cancelled"
// once `*cancel` is set (checked at least every 100 ms).
tolvane::Result<StreamedEnd> read_streamed_errors(int err, int watch, std::chrono::milliseconds grace,
                                                  const Args& sub_args,
                                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                                  const std::atomic<bool>* cancel, std::string& kept) {
    std::string buffer;
    std::size_t left_out = 0;
    char chunk[STREAM_READ_SIZE];
    std::optional<Clock::time_point> drain_until;
    StreamedEnd end = StreamedEnd::closed;
    for (;;) {
        if (cancel && cancel->load()) return tolvane::fail("git " + joined(sub_args) + " cancelled");
        int timeout = cancel ? 100 : -1;
        if (drain_until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Clock::now());
            if (left.count() <= 0) {
                end = StreamedEnd::held;
                break;
            }
            if (timeout < 0 || left.count() < timeout) timeout = static_cast<int>(left.count());
        }
        pollfd p[2] = {{err, POLLIN, 0}, {drain_until ? -1 : watch, POLLIN, 0}};
        int n = ::poll(p, 2, timeout);
        if (n < 0 && errno != EINTR) return failed_to_run(sub_args, c_error_text(errno));
        if (n <= 0) continue;
        if (p[1].revents) drain_until = Clock::now() + grace;
        if (p[0].revents == 0) continue;
        ssize_t r = ::read(err, chunk, sizeof chunk);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failed_to_run(sub_args, c_error_text(errno));
        }
        if (r == 0) break;
        buffer += utf8::lossy(std::string_view(chunk, static_cast<std::size_t>(r)));
        take_lines(buffer, kept, left_out, progress);
        // A line longer than all that is kept is no progress line: kept as far as it fits.
        if (buffer.size() > STREAMED_ERRORS_KEPT) {
            keep_within(kept, left_out, buffer);
            buffer.clear();
        }
    }
    if (!is_blank(buffer)) keep_within(kept, left_out, buffer);
    if (left_out > 0) kept.append("\xE2\x80\xA6[cut ").append(std::to_string(left_out)).append(" bytes]");
    return end;
}

// ---- What a git the runner ended leaves behind ----

// The file-system clock: a file made after this reading has a modification time at or after it.
timespec file_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool modified_since(const struct stat& st, const timespec& since) {
    return st.st_mtim.tv_sec > since.tv_sec ||
           (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec);
}

// The folder holding a repository's own files (HEAD, the index) and the one it shares with its
// other work trees (refs, packed refs), read from a run's "--git-dir" or from the `.git` file or
// folder where git ran, without starting another git.
struct RepositoryFolders {
    std::filesystem::path own;
    std::filesystem::path common;
};

std::optional<std::filesystem::path> path_in_file(const std::filesystem::path& file, std::string_view prefix,
                                                  const std::filesystem::path& relative_to) {
    const auto text = tolvane::read_or_none(file, 4096);
    if (!text) return std::nullopt;
    std::string value = trimmed(*text);
    if (value.rfind(prefix, 0) != 0) return std::nullopt;
    const std::filesystem::path path(trimmed(std::string_view(value).substr(prefix.size())));
    if (path.empty()) return std::nullopt;
    return path.is_absolute() ? path : relative_to / path;
}

bool names_its_gitdir(const Args& full_args) { return full_args.size() > 1 && full_args[0] == "--git-dir"; }

std::optional<RepositoryFolders> repository_folders(const std::filesystem::path& cwd, const Args& full_args) {
    // The runner names the repository first ("--git-dir <gitdir> ..."); a "--git-dir" later on is
    // the subcommand's own (`rev-parse --git-dir`).
    std::filesystem::path own;
    if (names_its_gitdir(full_args)) own = full_args[1];
    if (own.empty()) {
        const std::filesystem::path dot_git = cwd / ".git";
        struct stat st {};
        if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
        if (S_ISDIR(st.st_mode)) {
            own = dot_git;
        } else if (auto linked = path_in_file(dot_git, "gitdir:", cwd)) {
            own = *linked;
        } else {
            return std::nullopt;
        }
    }
    const std::filesystem::path common = path_in_file(own / "commondir", "", own).value_or(own);
    return RepositoryFolders{own, common};
}

// The lock files in `folder` itself and, when `refs`, anywhere below its `refs`.
void add_lock_files(const std::filesystem::path& folder, bool refs, std::vector<std::filesystem::path>& found) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".lock") found.push_back(it->path());
    if (!refs) return;
    for (auto it = std::filesystem::recursive_directory_iterator(folder / "refs", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".lock") found.push_back(it->path());
}

// Git removes its lock files on its way out, but not when it is killed: the next git, checkpoint or
// snapshot would then refuse the index ("the index is locked") for good. After the runner ended a
// git, every lock file of the repository it worked in that was made since it started and that no
// live process may own (`lock_holder`) is removed. A lock older than the git is someone else's and
// stays.
void remove_locks_of_ended_git(const std::filesystem::path& cwd, const Args& full_args, const timespec& started) {
    const auto folders = repository_folders(cwd, full_args);
    if (!folders) return;
    std::vector<std::filesystem::path> locks;
    add_lock_files(folders->own, true, locks);
    if (folders->common != folders->own) add_lock_files(folders->common, true, locks);
    for (const std::filesystem::path& lock : locks) {
        struct stat st {};
        if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !modified_since(st, started)) continue;
        // The killed git's processes let go within moments; a git still at work in the
        // repository (the agent's, in its hook) may own a lock made meanwhile.
        const auto until = Clock::now() + 2s;
        while (lock_holder(lock) && Clock::now() < until) std::this_thread::sleep_for(20ms);
        if (lock_holder(lock)) continue;
        const std::string shown = utf8::debug_quoted(lock.string());
        if (::unlink(lock.c_str()) == 0) {
            logging::warn(TARGET, "Removed " + shown + " left by a git the time limit ended");
        } else if (errno != ENOENT) {
            logging::warn(TARGET, "Failed to remove " + shown + " left by a git the time limit ended: " +
                                      c_error_text(errno));
        }
    }
}

// Before a git starts on one of the app's repositories (named by "--git-dir", or a session's
// worktree, whose `.git` is a file): the locks an earlier run left there, on the first look in this
// run. A work tree whose `.git` is a folder is not one of the app's repositories: its locks are
// never the runner's to judge.
void sweep_before_git_runs(const std::filesystem::path& cwd, const Args& full_args) {
    if (!names_its_gitdir(full_args)) {
        struct stat st {};
        if (::lstat((cwd / ".git").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    }
    const auto folders = repository_folders(cwd, full_args);
    if (folders) sweep_locks_of_earlier_runs(cwd / folders->own, cwd / folders->common);
}

// The lock file git names when it could not take it: "Unable to create '<path>': File exists.";
// none when the error names none, or a file outside the repository's own and shared folders.
std::optional<std::filesystem::path> lock_git_could_not_take(const std::string& error, const std::filesystem::path& cwd,
                                                             const Args& full_args) {
    constexpr std::string_view OPEN = "Unable to create '";
    constexpr std::string_view CLOSE = "': File exists";
    const auto from = error.find(OPEN);
    if (from == std::string::npos) return std::nullopt;
    const auto to = error.find(CLOSE, from + OPEN.size());
    if (to == std::string::npos) return std::nullopt;
    const std::filesystem::path lock = std::filesystem::path(error.substr(from + OPEN.size(), to - from - OPEN.size()))
                                           .lexically_normal();
    if (lock.extension() != ".lock" || !lock.is_absolute()) return std::nullopt;
    const auto folders = repository_folders(cwd, full_args);
    if (!folders) return std::nullopt;
    for (const std::filesystem::path& folder : {folders->own, folders->common}) {
        const std::filesystem::path base = std::filesystem::absolute(cwd / folder).lexically_normal();
        const auto relative = lock.lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") return lock;
    }
    return std::nullopt;
}

}  // namespace

std::atomic<std::uint64_t> STREAMING_GIT_CHILDREN{0};
std::atomic<std::uint64_t> INDEX_WRITES_IN_FLIGHT{0};

std::chrono::milliseconds git_time_limit() {
    const std::int64_t set = time_limit_ms.load();
    if (set > 0) return std::chrono::milliseconds(set);
    static const std::chrono::milliseconds configured = config::git_time_limit();
    return configured;
}

void set_git_time_limit(std::optional<std::chrono::milliseconds> limit) {
    time_limit_ms.store(limit ? std::max<std::int64_t>(1, limit->count()) : 0);
}

// ---- Configuring a child ----

process::Options configure_git_command(const std::filesystem::path& cwd, const Args& full_args) {
    process::Options options = runtime::git_command();
    // Fixed options first; the next four keep the user's hooks, file monitor, split index and
    // sparse index (neither of which libgit2 can read; an index of either form is written whole)
    // away from the application's own repositories, and the last one git's automatic upkeep, which
    // detaches from the git that starts it: no group kill reaches it, and it would go on packing
    // the repository after the application quit.
    for (const char* option : {"core.quotepath=false", "commit.gpgsign=false", "core.hooksPath=/dev/null",
                               "core.fsmonitor=false", "core.splitIndex=false", "index.sparse=false", "gc.auto=0"}) {
        options.argv.push_back("-c");
        options.argv.push_back(option);
    }
    options.argv.insert(options.argv.end(), full_args.begin(), full_args.end());
    options.cwd = cwd;

    // Git must not climb above the working folder looking for another repository.
    std::filesystem::path folder = cwd;
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    std::filesystem::path ceiling = folder.has_relative_path() ? folder.parent_path() : folder;
    if (ceiling.empty()) ceiling = cwd;
    const std::string email(config::NO_REPLY_EMAIL);
    options.env_set["GIT_CEILING_DIRECTORIES"] = ceiling.string();
    options.env_set["GIT_AUTHOR_NAME"] = "Tolvane Desktop";
    options.env_set["GIT_AUTHOR_EMAIL"] = email;
    options.env_set["GIT_COMMITTER_NAME"] = "Tolvane Desktop";
    options.env_set["GIT_COMMITTER_EMAIL"] = email;
    options.env_set["GIT_EDITOR"] = "true";
    options.env_set["GIT_SEQUENCE_EDITOR"] = "true";
    options.env_set["LC_ALL"] = "C";
    options.env_set["LANGUAGE"] = "";

    options.new_process_group = true;
    options.kill_on_drop = true;
    return options;
}

// ---- Waiting and logging ----

tolvane::Result<process::ExitStatus> wait_for_git(std::chrono::milliseconds limit, const Args& sub_args,
                                                  process::Child& child) {
    auto waited = child.wait(limit);
    if (!waited) return failed_to_run(sub_args, system_error_of(waited.error(), "git"));
    if (*waited) return **waited;
    tolvane::Status killed = child.kill();
    if (!killed) logging::warn(TARGET, killed.error());
    auto reaped = child.wait();
    (void)reaped;  // a child that cannot be reaped here goes to the reaper when the handle drops
    return timed_out(sub_args);
}

void log_if_slow(std::string_view label, const std::filesystem::path& path, Clock::duration elapsed) {
    if (elapsed < 1s || !logging::enabled(logging::Level::info)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    logging::info(TARGET, "[git-timing] " + std::string(label) + " took " + std::to_string(ms) + "ms in " +
                              accounts::log_path(path));
}

// ---- Running ----

tolvane::Result<std::string> run_git_command_once(const std::filesystem::path& cwd, const Args& full_args,
                                                  const Args& sub_args) {
    if (auto available = git_setup::wait_for_git(); !available) return tolvane::fail(available.error());

    process::Options options = configure_git_command(cwd, full_args);
    options.stdin_mode = process::Stdio::null;
    options.stdout_mode = process::Stdio::pipe;
    options.stderr_mode = process::Stdio::pipe;
    const std::string program = options.argv.front();

    sweep_before_git_runs(cwd, full_args);
    const auto started = Clock::now();
    const timespec started_on_disk = file_clock_now();
    auto ran = process::run(std::move(options), git_time_limit(), {}, runtime::GIT_MAX_OUTPUT);
    log_if_slow(slow_call_label(sub_args), cwd, Clock::now() - started);

    if (!ran) return failed_to_run(sub_args, system_error_of(ran.error(), program));
    if (ran->timed_out) {
        remove_locks_of_ended_git(cwd, full_args, started_on_disk);
        return timed_out(sub_args);
    }
    if (ran->status.success()) return trimmed(ran->out);
    return tolvane::fail("git " + joined(sub_args) + " failed: " + failure_detail(ran->out, ran->err));
}

tolvane::Result<std::string> run_git_command(const std::optional<std::filesystem::path>& gitdir,
                                             const std::filesystem::path& cwd, const Args& full_args,
                                             const Args& sub_args) {
    std::size_t worktree_retries = 0;
    std::size_t index_retries = 0;
    bool swept_other_lock = false;
    // The lock the last sweep looked at, and the process it was left for.
    struct Kept {
        std::filesystem::path lock;
        std::optional<FileHolder> holder;
    };
    std::optional<Kept> kept;
    auto holder_of = [&](const std::filesystem::path& lock) -> std::optional<FileHolder>& {
        kept = Kept{lock, std::nullopt};
        return kept->holder;
    };
    for (;;) {
        auto attempt = run_git_command_once(cwd, full_args, sub_args);
        if (attempt) return attempt;
        std::string error = std::move(attempt).error();

        if (writes_the_worktree(sub_args) && is_worktree_lock_failure(error)) {
            // The error carries git's own output: the log shows it as a safe value.
            const std::string shown = logging::outside_value(error);
            if (worktree_retries >= WORKTREE_LOCK_DELAYS.size()) {
                logging::warn(TARGET, "git " + joined(sub_args) +
                                          " still blocked by a locked working-tree file after " +
                                          std::to_string(worktree_retries + 1) + " attempts: " + shown);
                return tolvane::fail(error + "\n\n" + std::string(CLOUD_SYNC_ADVICE));
            }
            const auto delay = WORKTREE_LOCK_DELAYS[worktree_retries];
            logging::info(TARGET, "git " + joined(sub_args) + " hit a locked working-tree file; retrying in " +
                                      delay_text(delay) + " (" + shown + ")");
            std::this_thread::sleep_for(delay);
            ++worktree_retries;
            continue;
        }

        if (index_retries < INDEX_LOCK_DELAYS.size() && takes_the_index_lock(sub_args)) {
            auto folder = index_lock_folder(gitdir, cwd);
            if (!folder) return tolvane::fail(std::move(error));
            const std::filesystem::path lock = *folder / "index.lock";
            struct stat st {};
            if (::lstat(lock.c_str(), &st) == 0) {
                kept.reset();
                if (!sweep_lock_if_orphaned(lock, index_writer_busy(), &holder_of(lock)))
                    std::this_thread::sleep_for(INDEX_LOCK_DELAYS[index_retries]);
                ++index_retries;
                continue;
            }
        }

        // Another lock (a ref's, HEAD's, the packed refs', or the index's for a command the waits
        // above are not for) that a killed process left: swept once when orphaned, and the command
        // repeated; one some live process may own fails as before.
        if (!swept_other_lock) {
            const auto lock = lock_git_could_not_take(error, cwd, full_args);
            const bool busy = lock && lock->filename() == "index.lock" && index_writer_busy();
            if (lock) kept.reset();
            if (lock && sweep_lock_if_orphaned(*lock, busy, &holder_of(*lock))) {
                swept_other_lock = true;
                continue;
            }
        }

        // A lock left for a process that may own it: the failure names it and its holder.
        if (kept && kept->holder && error.find(kept->lock.filename().string()) != std::string::npos)
            error += "\n\n" + held_text(kept->lock, *kept->holder);
        return tolvane::fail(std::move(error));
    }
}

tolvane::Result<std::string> git(const std::filesystem::path& gitdir, const std::filesystem::path& worktree,
                                 const Args& sub_args) {
    RepositoryBusy busy(gitdir);
    Args full = {"--git-dir", gitdir.string(), "--work-tree", worktree.string()};
    full.insert(full.end(), sub_args.begin(), sub_args.end());
    return run_git_command(gitdir, worktree, full, sub_args);
}

tolvane::Result<std::string> git_in_gitdir(const std::filesystem::path& gitdir, const Args& sub_args) {
    RepositoryBusy busy(gitdir);
    Args full = {"--git-dir", gitdir.string()};
    full.insert(full.end(), sub_args.begin(), sub_args.end());
    return run_git_command(gitdir, gitdir, full, sub_args);
}

tolvane::Result<std::string> ProjectGit::run(const Args& args) const { return git(gitdir, worktree, args); }

tolvane::Result<std::string> ProjectGit::run_in_gitdir(const Args& args) const { return git_in_gitdir(gitdir, args); }

tolvane::Result<std::string> ProjectGit::run_in_worktree(const std::filesystem::path& in_worktree,
                                                         const Args& args) const {
    return run_git_command(std::nullopt, in_worktree, args, args);
}

namespace {

tolvane::Result<Reported> report_once(const std::filesystem::path& cwd, const Args& full, const Args& sub_args,
                                      const std::map<std::string, std::string>& env_set = {}) {
    if (auto available = git_setup::wait_for_git(); !available) return tolvane::fail(available.error());
    process::Options options = configure_git_command(cwd, full);
    for (const auto& [name, value] : env_set) options.env_set[name] = value;
    const std::string program = options.argv.front();
    sweep_before_git_runs(cwd, full);
    const timespec started_on_disk = file_clock_now();
    auto ran = process::run(std::move(options), git_time_limit(), {}, runtime::GIT_MAX_OUTPUT);
    if (!ran) return failed_to_run(sub_args, system_error_of(ran.error(), program));
    if (ran->timed_out) {
        remove_locks_of_ended_git(cwd, full, started_on_disk);
        return timed_out(sub_args);
    }
    return Reported{ran->status.success(), std::move(ran->out), trimmed(ran->err), ran->status.code};
}

}  // namespace

tolvane::Result<Reported> git_reporting(const std::filesystem::path& gitdir, const std::filesystem::path& worktree,
                                        const Args& sub_args, const std::map<std::string, std::string>& env_set) {
    RepositoryBusy busy(gitdir);
    Args full = {"--git-dir", gitdir.string(), "--work-tree", worktree.string()};
    full.insert(full.end(), sub_args.begin(), sub_args.end());
    return report_once(worktree, full, sub_args, env_set);
}

tolvane::Result<Reported> ProjectGit::report_in_worktree(const std::filesystem::path& in_worktree,
                                                         const Args& args) const {
    return report_once(in_worktree, args, args);
}

std::string failure_text(const Args& sub_args, const Reported& ran) {
    return "git " + joined(sub_args) + " failed: " + failure_detail(ran.out, ran.err);
}

tolvane::Status run_git_command_streaming(const std::filesystem::path& cwd, const Args& full_args,
                                          const Args& sub_args,
                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                          const std::atomic<bool>* cancel) {
    if (auto available = git_setup::wait_for_git(); !available) return tolvane::fail(available.error());
    StreamingCount counted;

    process::Options options = configure_git_command(cwd, full_args);
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::pipe;
    const std::string program = options.argv.front();
    sweep_before_git_runs(cwd, full_args);
    const timespec started_on_disk = file_clock_now();
    auto started = process::start(options);
    if (!started) return failed_to_run(sub_args, system_error_of(started.error(), program));
    process::Child child = std::move(started).value();  // dropping it kills the child's group
    // A run cancelled or over its limit kills git: its locks go with it.
    struct EndedGitLocks {
        const std::filesystem::path& cwd;
        const Args& full_args;
        timespec started;
        process::Child& child;
        bool ended = false;
        ~EndedGitLocks() {
            if (!ended) return;
            (void)child.kill(SIGKILL);
            (void)child.wait();
            remove_locks_of_ended_git(cwd, full_args, started);
        }
    } ended_git{cwd, full_args, started_on_disk, child};

    auto watched = child.exit_watch();
    if (!watched) return failed_to_run(sub_args, watched.error());
    const int watch = *watched;
    std::string kept;
    auto read = read_streamed_errors(child.stderr_fd(), watch, options.output_grace, sub_args, progress, cancel, kept);
    ::close(watch);
    if (!read) {
        ended_git.ended = true;
        return tolvane::fail(std::move(read).error());
    }
    if (*read == StreamedEnd::held) {
        // git has ended; what it started still holds the pipe: end its whole group.
        tolvane::Status killed = child.kill(SIGKILL);
        if (!killed) logging::warn(TARGET, killed.error());
    }

    auto status = wait_for_git(git_time_limit(), sub_args, child);
    if (!status) {
        ended_git.ended = true;
        return tolvane::fail(std::move(status).error());
    }
    if (status->success()) return {};
    std::string detail = trimmed(kept);
    if (detail.empty()) detail = "no output from git process";
    return tolvane::fail("git " + joined(sub_args) + " failed: " + detail);
}

// ---- Classifying ----

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_checkout_progress(std::string_view line) {
    const std::string t = trimmed(line);
    constexpr std::string_view PREFIX = "Updating files:";
    if (t.rfind(PREFIX, 0) != 0) return std::nullopt;
    std::string_view rest = std::string_view(t).substr(PREFIX.size());
    std::size_t open = rest.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = rest.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = rest.substr(open + 1, close - open - 1);
    std::size_t slash = inner.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::uint64_t done = 0, total = 0;
    if (!read_unsigned(inner.substr(0, slash), done) || !read_unsigned(inner.substr(slash + 1), total))
        return std::nullopt;
    return std::pair{done, total};
}

bool writes_the_worktree(const Args& sub_args) {
    if (sub_args.empty()) return false;
    return is_in(sub_args.front(), {"checkout", "cherry-pick", "merge", "read-tree", "reset", "rm", "stash", "worktree"});
}

bool takes_the_index_lock(const Args& sub_args) {
    if (sub_args.empty()) return false;
    return is_in(sub_args.front(), {"add", "apply", "checkout", "cherry-pick", "commit", "merge", "mv", "read-tree",
                                    "reset", "restore", "revert", "rm", "stash", "switch", "worktree"});
}

bool is_worktree_lock_failure(std::string_view error) {
    std::string_view kind = fs_telemetry::classify_errno(error);
    if (kind != "EPERM" && kind != "EACCES") return false;
    for (std::string_view phrase : {"unable to unlink", "unable to create file", "unable to write file", "unable to remove"})
        if (error.find(phrase) != std::string_view::npos) return true;
    return false;
}

}  // namespace tolvane_git
