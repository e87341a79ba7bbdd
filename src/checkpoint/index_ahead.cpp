// The index file parsed ahead of the next checkpoint, and index objects and handles freed, on a
// helper thread.
#include "checkpoint/index_ahead.h"

#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dirfd.h"
#include "platform/processes.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

// At most this many index files are kept parsed (a few folders worked on at once).
constexpr std::size_t MOST_KEPT = 3;
constexpr std::size_t CHECKSUM = 20;
// More jobs than this waiting means the thread is stuck: the callers do their own work.
constexpr std::size_t MOST_JOBS = 16;
// The longest a handle waits for a parse of its index file still running (several times a
// parse of the largest file kept).
constexpr auto MOST_WAIT = std::chrono::seconds(2);

// The whole regular file at `path` (a link is not followed, a FIFO not waited on), none when it
// cannot be read or is larger than `MOST_KEPT_BYTES`.
std::optional<std::string> whole_file(const std::string& path) {
    const fs::path file(path);
    auto folder = platform::open_folder(file.parent_path());
    if (!folder) return std::nullopt;
    auto bytes = platform::read_regular_at(*folder, file.filename().string(), MOST_KEPT_BYTES);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Whether `bytes` end in the SHA-1 of what comes before them, and that checksum is `parsed`'s.
bool holds_checksum(const std::string& bytes, const git_oid* parsed) {
    if (!parsed || bytes.size() < CHECKSUM) return false;
    const std::size_t body = bytes.size() - CHECKSUM;
    return std::memcmp(bytes.data() + body, parsed->id, CHECKSUM) == 0 && libgit::ends_in_its_checksum(bytes);
}

struct Kept {
    std::string path;
    libgit::Index index;
    std::string bytes;
    std::optional<platform::FileStamp> parsed_from;  // the file's identity around the parse
};

class Helper {
public:
    // The process that made this helper: a process forked from it has none of its thread, and
    // its lock may have been held at the fork, so it makes a helper of its own (`helper`).
    const pid_t owner = ::getpid();

    // Lets the thread finish what it was given, then ends it; a thread stuck in a job is left
    // to the process's end.
    void stop() {
        bool finished = false;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            work_.notify_all();
            finished = done_.wait_for(lock, MOST_WAIT, [&] { return jobs_.empty() && !busy_; });
        }
        if (!thread_.joinable()) return;
        if (finished) thread_.join();
        else thread_.detach();
    }

    std::optional<Kept> take(const std::string& path) {
        std::unique_lock lock(mutex_);
        if (!keeping_ || stuck_) return std::nullopt;
        // A parse that does not end (libgit2 opening a FIFO swapped in for a moment) leaves this
        // handle and every later one to read its index itself, until the thread is free again.
        if (!done_.wait_for(lock, MOST_WAIT, [&] { return parsing_.count(path) == 0; })) {
            stuck_ = true;
            return std::nullopt;
        }
        const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.path == path; });
        if (found == kept_.end()) return std::nullopt;
        Kept out = std::move(*found);
        kept_.erase(found);
        return out;
    }

    void parse(const std::string& path) noexcept {
        try {
            {
                std::lock_guard lock(mutex_);
                if (!keeping_ || !parsing_.insert(path).second) return;
            }
            if (post([this, path] { parse_now(path); }, Job::parse)) return;
            std::lock_guard lock(mutex_);
            parsing_.erase(path);
            done_.notify_all();
        } catch (...) {
            // no memory: nothing parsed ahead
        }
    }

    // What a job does: a parse may never end (libgit2 opening a FIFO swapped in for the index
    // file, for as long as no writer comes), a free always does. An index object holds memory
    // alone; a handle holds its store's packs open, a removed pack's disk space among them.
    enum class Job { parse, free_index, free_handle };

    // Runs `job` on the helper thread; false when there is no thread to be had, or the thread
    // has more than enough to do already (stuck on a file that does not end). A handle's free
    // never waits behind a parse: its open packs would be held for as long as the parse is. An
    // index object's does (the checkpoint that frees it has just given its file to parse), as
    // its memory alone waits.
    bool post(std::function<void()> job, Job kind) noexcept {
        try {
            std::lock_guard lock(mutex_);
            if (stopping_ || stuck_ || jobs_.size() >= MOST_JOBS) return false;
            if (kind == Job::free_handle && parses_ > 0) return false;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            jobs_.push_back({std::move(job), kind});
            if (kind == Job::parse) ++parses_;
            work_.notify_one();
            return true;
        } catch (...) {
            return false;
        }
    }

    void settle() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    }

    void keep(bool on) {
        std::lock_guard lock(mutex_);
        keeping_ = on;
    }

    // Before a fork: the thread is let finish the handle's free it is in, and takes no job until
    // the fork is made. libgit2 holds one lock for all its open packs while it closes a handle's,
    // knows nothing of forks, and a child forked meanwhile would find that lock held for good.
    void hold_for_fork() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return !freeing_handle_; });
        lock.release();
    }
    void let_go_after_fork() { mutex_.unlock(); }

private:
    void parse_now(const std::string& path) {
        std::optional<Kept> kept;
        try {
            kept = parsed(path);
        } catch (...) {
            kept.reset();  // no memory: nothing kept
        }
        std::vector<Kept> dropped;  // freed outside the lock
        std::lock_guard lock(mutex_);
        parsing_.erase(path);
        if (kept && keeping_) {
            for (auto it = kept_.begin(); it != kept_.end();) {
                if (it->path == path) {
                    dropped.push_back(std::move(*it));
                    it = kept_.erase(it);
                } else {
                    ++it;
                }
            }
            if (kept_.size() >= MOST_KEPT) {
                dropped.push_back(std::move(kept_.front()));
                kept_.erase(kept_.begin());
            }
            kept_.push_back(std::move(*kept));
        }
        done_.notify_all();
    }

    static std::optional<Kept> parsed(const std::string& path) {
        std::optional<Kept> kept;
        git_index* raw = nullptr;
        struct stat st {};
        // A file too large to keep is not parsed for nothing.
        const bool fits = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          static_cast<std::uint64_t>(st.st_size) <= MOST_KEPT_BYTES;
        // libgit2 takes the file's identity just before it reads it: the same before and after
        // the parse is the one it took.
        const auto stamp = [&]() -> std::optional<platform::FileStamp> {
            auto now = platform::file_stamp_of(path);
            if (!now) return std::nullopt;
            return *now;
        };
        const auto before = fits ? stamp() : std::nullopt;
        if (fits && git_index_open(&raw, path.c_str()) == 0) {
            libgit::Index index(raw);
            const auto after = stamp();
            // Read after libgit2 read it: the checksum libgit2 verified proves these are its bytes.
            auto bytes = whole_file(path);
            if (bytes && holds_checksum(*bytes, git_index_checksum(index.get()))) {
                std::optional<platform::FileStamp> parsed_from;
                if (before && after && *before == *after) parsed_from = *before;
                kept = Kept{path, std::move(index), std::move(*bytes), parsed_from};
            }
        } else if (fits) {
            git_error_clear();
        }
        return kept;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front().first);
            const Job kind = jobs_.front().second;
            jobs_.pop_front();
            busy_ = true;
            freeing_handle_ = kind == Job::free_handle;
            lock.unlock();
            try {
                job();
            } catch (...) {
                // a job that could not finish leaves nothing kept
            }
            job = nullptr;
            lock.lock();
            busy_ = false;
            freeing_handle_ = false;
            stuck_ = false;
            if (kind == Job::parse) --parses_;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::pair<std::function<void()>, Job>> jobs_;
    std::size_t parses_ = 0;  // queued or running
    std::set<std::string> parsing_;
    std::vector<Kept> kept_;
    bool busy_ = false;
    bool freeing_handle_ = false;
    bool stuck_ = false;  // a handle waited for a parse in vain
    bool stopping_ = false;
    bool keeping_ = true;
    std::thread thread_;
};

std::atomic<Helper*> current{nullptr};

// At the process's exit, the helper's thread ends before the statics go; a forked process leaves
// the one it inherited alone.
void stop_helper() {
    Helper* h = current.load();
    if (h && h->owner == ::getpid()) h->stop();
}

// Around a fork made on this thread, the helper of the forking process (a child's copy of it is
// then let go and never used again).
thread_local Helper* held_for_fork = nullptr;
void before_fork() {
    held_for_fork = current.load();
    if (held_for_fork && held_for_fork->owner != ::getpid()) held_for_fork = nullptr;
    if (held_for_fork) held_for_fork->hold_for_fork();
}
void after_fork() {
    if (held_for_fork) held_for_fork->let_go_after_fork();
    held_for_fork = nullptr;
}

Helper& helper() {
    Helper* h = current.load();
    if (h && h->owner == ::getpid()) return *h;
    // None yet, or one inherited through a fork, which is never touched (nor freed) here.
    static const bool stopped_at_exit = std::atexit(stop_helper) == 0;
    static const bool held_around_forks = (platform::around_forks(before_fork, after_fork), true);
    (void)stopped_at_exit;
    (void)held_around_forks;
    auto* fresh = new Helper();
    if (current.compare_exchange_strong(h, fresh)) return *fresh;
    delete fresh;
    return *current.load();
}

std::atomic<std::size_t> adopted{0};

}  // namespace

bool adopt_index_parsed_ahead(git_repository* repo, std::optional<platform::FileStamp>* parsed_from) {
    if (parsed_from) parsed_from->reset();
    git_buf buf = GIT_BUF_INIT;
    if (git_repository_item_path(&buf, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
        git_error_clear();
        return false;
    }
    const std::string path(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    std::optional<Kept> kept = helper().take(path);
    if (!kept) return false;
    // libgit2 takes a file changed at or after the index file's time for possibly changed, and the
    // handle's refresh reads the file again only for another checksum, never for a time alone: the
    // index keeps the time the helper's parse took. A file with a later time since (the same bytes
    // written again) only makes it read more files; one dated back since, or parsed while its time
    // moved, would have it take a same-size edit within the difference for unchanged.
    const auto not_dated_back = [&] {
        const auto stamp = platform::file_stamp_of(path);
        if (!kept->parsed_from || !stamp) return false;
        const auto& parsed = *kept->parsed_from;
        return stamp->modified_s > parsed.modified_s ||
               (stamp->modified_s == parsed.modified_s && stamp->modified_ns >= parsed.modified_ns);
    };
    const auto now = not_dated_back() ? whole_file(path) : std::nullopt;
    if (!now || *now != kept->bytes || std::string_view(git_index_path(kept->index.get())) != path || !not_dated_back()) {
        free_index_later(std::move(kept->index));
        return false;
    }
    // As libgit2 loads a handle's index: the object owned by the repository, then its
    // capabilities from the repository's configuration.
    if (git_repository_set_index(repo, kept->index.get()) < 0) {
        git_error_clear();
        free_index_later(std::move(kept->index));
        return false;
    }
    if (git_index_set_caps(kept->index.get(), GIT_INDEX_CAPABILITY_FROM_OWNER) < 0) {
        // The handle's own loading meets the same failure and answers it.
        git_error_clear();
        git_repository_set_index(repo, nullptr);
        return false;
    }
    if (parsed_from) *parsed_from = kept->parsed_from;
    adopted.fetch_add(1);
    return true;
}

void parse_index_ahead(git_index* index) {
    const char* path = index ? git_index_path(index) : nullptr;
    if (path && *path) helper().parse(path);
}

void free_index_later(libgit::Index index) {
    if (!index) return;
    git_index* raw = index.release();
    if (!helper().post([raw] { git_index_free(raw); }, Helper::Job::free_index)) git_index_free(raw);
}

void free_repository_later(libgit::Repository repo) {
    if (!repo) return;
    git_repository* raw = repo.release();
    if (!helper().post([raw] { git_repository_free(raw); }, Helper::Job::free_handle)) git_repository_free(raw);
}

void settle_index_helper() { helper().settle(); }

void keep_indexes_parsed_ahead(bool keep) { helper().keep(keep); }

std::size_t indexes_adopted() { return adopted.load(); }

}  // namespace checkpoint
