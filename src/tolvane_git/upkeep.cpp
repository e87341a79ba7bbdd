// Upkeep of a private repository's object store at its quiet moments: abandoned temporary files
// removed, the packs and loose objects repacked by git once past a threshold.
#include "tolvane_git/upkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "config/config.h"
#include "git_setup/git_setup.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/processes.h"
#include "tasks/tasks.h"
#include "tolvane_git/lock_owners.h"
#include "tolvane_git/runner.h"

namespace tolvane_git {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view UPKEEP_TARGET = "tolvane_desktop_lib::tolvane_git::upkeep";

// The loose-object folders counted for the estimate: four of the 256, spread over the range, so
// one unlucky folder weighs less than in git's one-folder sample.
constexpr std::array<std::string_view, 4> LOOSE_SAMPLE = {"17", "5b", "a0", "e4"};
// What a repack's error output is kept of for its failure's text.
constexpr std::size_t REPACK_ERRORS_KEPT = 64 * 1024;

std::string shown(const fs::path& path) { return accounts::log_path(path); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names in `folder` (none when it cannot be read), without "." and "..".
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

// Git's own temporary names (its pack and index being received or written, a loose object, a
// repack's files), which git writes with no hold of the upkeep's kind and closes before it renames
// them into place.
bool is_gits_temporary_name(std::string_view name) {
    return starts_with(name, "tmp_pack_") || starts_with(name, "tmp_idx_") || starts_with(name, "tmp_obj_") ||
           starts_with(name, ".tmp-");
}

bool is_temporary_name(std::string_view name) {
    return is_gits_temporary_name(name) || starts_with(name, "tmp_object_git2_");
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes `folder/name` when it is a regular file no writer holds and last written before
// `written_before`; answers its size when removed. A writer holds it with the blob store's
// `flock`, by having it open, or, for git's own names, by being a live git at work in the
// repository (`git_at_work`, asked once per sweep). Nothing opens a file an hour old that it did
// not hold already, so the descriptors are looked at before this look opens it; the `flock` is
// tested on the file itself and kept while its name is removed, and the name is checked to still
// be that file.
std::optional<std::uint64_t> remove_if_abandoned(const fs::path& folder, const std::string& name,
                                                 std::chrono::system_clock::time_point written_before,
                                                 const std::function<bool()>& git_at_work) {
    const fs::path path = folder / name;
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || modified_at(seen) >= written_before) return std::nullopt;
    if ((is_gits_temporary_name(name) && git_at_work()) || platform::file_open_in_a_process(path)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint64_t> removed;
    struct stat st {};
    struct stat named {};
    if (::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        modified_at(st) < written_before && ::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino && ::unlink(path.c_str()) == 0)
        removed = static_cast<std::uint64_t>(st.st_size);
    ::close(fd);
    return removed;
}

// ---- The record of each repository's operations ----

struct RepositoryRecord {
    std::size_t running = 0;
    std::optional<Clock::time_point> last_end;
    bool check_set = false;
    bool upkeep_running = false;
};

struct Records {
    std::mutex mutex;
    std::map<fs::path, RepositoryRecord> by_key;
};

// Lives with the process: timers and operations may still end while static destruction runs.
Records& records() {
    static Records* r = new Records;
    return *r;
}

void on_check(const fs::path& key);

// Sets the repository's quiet-moment check `delay` from now. Called with the records' lock held.
void set_check(const fs::path& key, RepositoryRecord& record, Clock::duration delay) {
    record.check_set = true;
    const auto ms = std::max<std::chrono::milliseconds>(
        1ms, std::chrono::ceil<std::chrono::milliseconds>(delay));
    tasks::after(ms, [key] { on_check(key); }, "repository upkeep");
}

void on_check(const fs::path& key) {
    {
        std::lock_guard<std::mutex> held(records().mutex);
        records().by_key[key].check_set = false;
    }
    const auto quiet = config::upkeep_quiet_time();
    if (run_upkeep_if_due(key, Clock::now(), quiet) != UpkeepOutcome::not_quiet) return;
    // An operation came and went meanwhile: look again once the quiet time after it has passed
    // (a running one sets the check itself when it ends).
    std::lock_guard<std::mutex> held(records().mutex);
    RepositoryRecord& record = records().by_key[key];
    if (record.running == 0 && !record.check_set && record.last_end)
        set_check(key, record, *record.last_end + quiet - Clock::now());
}

// Clears the repository's upkeep mark on every way out of an upkeep.
struct UpkeepMark {
    fs::path key;
    ~UpkeepMark() {
        std::lock_guard<std::mutex> held(records().mutex);
        records().by_key[key].upkeep_running = false;
    }
};

std::string milliseconds_since(Clock::time_point start) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Removes what a repack that was ended left in the pack folder under its own process id.
void remove_ended_repack_files(const fs::path& gitdir, pid_t pid) {
    const fs::path folder = gitdir / "objects" / "pack";
    const std::string prefix = ".tmp-" + std::to_string(pid) + "-";
    for (const std::string& name : names_in(folder))
        if (starts_with(name, prefix)) ::unlink((folder / name).c_str());
}

}  // namespace

tolvane::Status own_temporary(int fd) {
    if (::flock(fd, LOCK_EX) != 0) return tolvane::fail(std::string("lock temporary object file: ") + std::strerror(errno));
    return {};
}

StoreCounts count_store(const fs::path& gitdir) {
    const fs::path objects = gitdir / "objects";
    StoreCounts counts;
    for (const std::string& name : names_in(objects / "pack"))
        if (starts_with(name, "pack-") && ends_with(name, ".pack")) ++counts.packs;
    std::size_t sampled = 0;
    for (std::string_view folder : LOOSE_SAMPLE)
        for (const std::string& name : names_in(objects / folder))
            if (name.size() == 38 && is_hex(name)) ++sampled;
    counts.loose_estimate = sampled * (256 / LOOSE_SAMPLE.size());
    return counts;
}

bool repack_due(const StoreCounts& counts) {
    return counts.packs > MAX_PACKS || counts.loose_estimate > MAX_LOOSE_OBJECTS;
}

std::size_t remove_abandoned_temporaries(const fs::path& gitdir, std::chrono::system_clock::time_point now) {
    const fs::path objects = gitdir / "objects";
    std::vector<fs::path> folders = {objects, objects / "pack"};
    for (const std::string& name : names_in(objects))
        if (name.size() == 2 && is_hex(name)) folders.push_back(objects / name);
    const auto written_before = now - UNHELD_TEMPORARY_AGE;
    std::optional<bool> git_at_work;
    auto asked_once = [&] {
        if (!git_at_work) git_at_work = git_working_in(gitdir).has_value();
        return *git_at_work;
    };
    std::size_t removed = 0;
    std::uint64_t bytes = 0;
    for (const fs::path& folder : folders)
        for (const std::string& name : names_in(folder)) {
            if (!is_temporary_name(name)) continue;
            if (auto size = remove_if_abandoned(folder, name, written_before, asked_once)) {
                ++removed;
                bytes += *size;
            }
        }
    if (removed > 0)
        logging::info(UPKEEP_TARGET, "Removed " + std::to_string(removed) + " temporary object file(s) (" + std::to_string(bytes) +
                                  " bytes) that no writer owned from " + shown(gitdir));
    return removed;
}

fs::path lock_held_elsewhere(const fs::path& gitdir) {
    std::vector<fs::path> locks;
    auto add_from = [&](const fs::path& folder) {
        for (const std::string& name : names_in(folder))
            if (ends_with(name, ".lock")) locks.push_back(folder / name);
    };
    add_from(gitdir);
    add_from(gitdir / "objects" / "info");
    for (const std::string& name : names_in(gitdir / "worktrees")) add_from(gitdir / "worktrees" / name);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(gitdir / "refs", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (ends_with(it->path().native(), ".lock")) locks.push_back(it->path());
    for (const fs::path& lock : locks) {
        struct stat st {};
        if (::lstat(lock.c_str(), &st) != 0) continue;
        if (lock_holder(lock)) return lock;
    }
    return {};
}

tolvane::Status repack(const fs::path& gitdir, const std::atomic<bool>* stop) {
    const Args sub_args = {"repack", "-a", "-d", "--keep-unreachable", "-q", "-n", "--no-write-bitmap-index"};
    if (auto available = git_setup::wait_for_git(); !available) return tolvane::fail(available.error());
    Args full = {"--git-dir", gitdir.string()};
    full.insert(full.end(), sub_args.begin(), sub_args.end());
    process::Options options = configure_git_command(gitdir, full);
    options.stdin_mode = process::Stdio::null;
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::pipe;
    auto started = process::start(options);
    if (!started) return tolvane::fail("Failed to run git repack: " + started.error());
    process::Child child = std::move(started).value();  // dropping it kills the child's group
    // The repack takes none of the repository's locks: it keeps none from the sweeps.
    const TakesNoLocks not_an_owner(child.pid());

    const auto deadline = Clock::now() + REPACK_TIME_LIMIT;
    std::string errors;
    char chunk[4096];
    // Reads what git wrote to its error output within `wait_ms`; false when nothing came.
    auto read_errors = [&](int wait_ms) {
        pollfd p{child.stderr_fd(), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, wait_ms) <= 0) return false;
        const ssize_t n = ::read(child.stderr_fd(), chunk, sizeof chunk);
        if (n <= 0) {
            ::close(child.take_stderr());
            return false;
        }
        if (errors.size() < REPACK_ERRORS_KEPT) errors.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        if (auto ended = child.try_wait()) {
            // What is left in the pipe; a process git left behind holding it is not waited for.
            while (read_errors(0)) {
            }
            if (ended->success()) return {};
            std::string detail = utf8::lossy(errors);
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
            if (detail.empty()) detail = ended->text();
            return tolvane::fail("git repack failed: " + detail);
        }
        const bool stopping = (stop && stop->load()) || tasks::closed_for_exit();
        if (stopping || Clock::now() >= deadline) {
            const pid_t pid = child.pid();
            (void)child.kill(SIGKILL);
            (void)child.wait();
            remove_ended_repack_files(gitdir, pid);
            return tolvane::fail(stopping ? "git repack stopped" : "git repack timed out");
        }
        if (child.stderr_fd() >= 0) {
            read_errors(20);
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
}

fs::path repository_key(const fs::path& gitdir) {
    if (gitdir.empty()) return {};
    std::error_code ec;
    fs::path key = fs::weakly_canonical(gitdir, ec);
    if (ec) key = gitdir;
    key = key.lexically_normal();
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key;
}

RepositoryBusy::RepositoryBusy(fs::path gitdir) : key_(repository_key(gitdir)) {
    if (key_.empty()) return;
    std::lock_guard<std::mutex> held(records().mutex);
    ++records().by_key[key_].running;
}

RepositoryBusy::RepositoryBusy(RepositoryBusy&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

RepositoryBusy::~RepositoryBusy() {
    if (key_.empty()) return;
    try {
        std::lock_guard<std::mutex> held(records().mutex);
        RepositoryRecord& record = records().by_key[key_];
        if (record.running > 0) --record.running;
        record.last_end = Clock::now();
        if (record.running == 0 && !record.check_set) set_check(key_, record, config::upkeep_quiet_time());
    } catch (...) {
        // A check not set now is set by the next operation's end.
    }
}

std::string_view outcome_name(UpkeepOutcome outcome) {
    switch (outcome) {
        case UpkeepOutcome::busy: return "busy";
        case UpkeepOutcome::not_quiet: return "not quiet";
        case UpkeepOutcome::running: return "running";
        case UpkeepOutcome::not_due: return "not due";
        case UpkeepOutcome::held_elsewhere: return "held elsewhere";
        case UpkeepOutcome::repacked: return "repacked";
        case UpkeepOutcome::failed: return "failed";
    }
    return "unknown";
}

UpkeepOutcome run_upkeep_if_due(const fs::path& gitdir, Clock::time_point now) {
    return run_upkeep_if_due(gitdir, now, config::upkeep_quiet_time());
}

UpkeepOutcome run_upkeep_if_due(const fs::path& gitdir, Clock::time_point now, std::chrono::milliseconds quiet) {
    const fs::path key = repository_key(gitdir);
    {
        std::lock_guard<std::mutex> held(records().mutex);
        RepositoryRecord& record = records().by_key[key];
        if (record.running > 0) return UpkeepOutcome::busy;
        if (record.last_end && now - *record.last_end < quiet) return UpkeepOutcome::not_quiet;
        if (record.upkeep_running) return UpkeepOutcome::running;
        record.upkeep_running = true;
    }
    UpkeepMark mark{key};
    if (!fs::exists(key / "objects")) return UpkeepOutcome::not_due;

    const StoreCounts before = count_store(key);
    const bool due = repack_due(before);
    remove_abandoned_temporaries(key, std::chrono::system_clock::now());
    if (!due) return UpkeepOutcome::not_due;
    if (const fs::path held = lock_held_elsewhere(key); !held.empty()) {
        logging::info(UPKEEP_TARGET, "Left the repack of " + shown(key) + " for a later quiet moment: another program holds " +
                                  shown(held));
        return UpkeepOutcome::held_elsewhere;
    }
    const auto started = Clock::now();
    if (auto packed = repack(key); !packed) {
        if (packed.error() == "git repack stopped") {
            logging::info(UPKEEP_TARGET, "Stopped repacking " + shown(key) + " after " + milliseconds_since(started) +
                                             "ms: the app is quitting");
            return UpkeepOutcome::failed;
        }
        logging::warn(UPKEEP_TARGET, "Repacking " + shown(key) + " failed after " + milliseconds_since(started) + "ms: " +
                                  logging::outside_value(packed.error()));
        return UpkeepOutcome::failed;
    }
    const StoreCounts after = count_store(key);
    logging::info(UPKEEP_TARGET, "Repacked " + shown(key) + " in " + milliseconds_since(started) + "ms: " +
                              std::to_string(before.packs) + " packs and about " + std::to_string(before.loose_estimate) +
                              " loose objects before, " + std::to_string(after.packs) + " and about " +
                              std::to_string(after.loose_estimate) + " after");
    return UpkeepOutcome::repacked;
}

}  // namespace tolvane_git
