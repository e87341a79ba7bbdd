// Files of a work tree read, hashed and stored on several threads, then added to the index in
// order, with the entries libgit2's add by path makes.
#include "checkpoint/snapshot_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "checkpoint/blob_store.h"
#include "checkpoint/snapshot.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/limits.h"
#include "platform/page_memory.h"
#include "private_folders/repository_attributes.h"

namespace checkpoint {

namespace {

namespace fs = std::filesystem;
using StageClock = std::chrono::steady_clock;

constexpr const char* STAGE_LOG = "tolvane_desktop_lib::checkpoint";
constexpr auto STAGE_REPORT_EVERY = std::chrono::milliseconds(250);
// At most this many threads read files, however many the machine has.
constexpr unsigned STAGE_MOST_READERS = 8;
// A thread of its own for every this many paths (a thread costs about what reading a few dozen
// small files does).
constexpr std::size_t STAGE_PATHS_PER_READER = 32;
// Longer paths are left to libgit2, which has its own limit.
constexpr std::size_t STAGE_LONGEST_OWN_PATH = 4000;
// From this many paths what was freed before the index grows goes back to the system first.
constexpr std::size_t STAGE_GIVE_BACK_FROM = 10'000;

// What one path came to: the stat data of what was read and its blob's id.
struct SeenFile {
    std::uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
    std::uint32_t dev = 0, ino = 0, mode = 0, uid = 0, gid = 0, size = 0;
    git_oid id{};
    Staged how = Staged::changed;
};

// The stat data an index entry keeps, as libgit2 takes it from a file (its device field holds
// st_rdev, and every field is cut to 32 bits).
void keep_stat_data(SeenFile& seen, const struct stat& st) {
    seen.ctime_s = static_cast<std::uint32_t>(static_cast<std::int32_t>(st.st_ctim.tv_sec));
    seen.ctime_ns = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    seen.mtime_s = static_cast<std::uint32_t>(static_cast<std::int32_t>(st.st_mtim.tv_sec));
    seen.mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    seen.dev = static_cast<std::uint32_t>(st.st_rdev);
    seen.ino = static_cast<std::uint32_t>(st.st_ino);
    seen.uid = st.st_uid;
    seen.gid = st.st_gid;
    seen.size = static_cast<std::uint32_t>(st.st_size);
    if (S_ISLNK(st.st_mode))
        seen.mode = GIT_FILEMODE_LINK;
    else
        seen.mode = (st.st_mode & 0100) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

bool same_content_stat(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An index entry's stat data, copied out for the readers (which never touch the index).
struct CachedEntry {
    git_index_entry entry{};
    bool racily_clean = true;
};

// The mode libgit2's add gives a file seen with `seen_mode` where the index distrusts file modes:
// a regular file keeps the mode of the regular file its entry holds, and is not executable without
// one.
std::uint32_t mode_from_index(std::uint32_t seen_mode, const git_index_entry* existing) {
    if (seen_mode == GIT_FILEMODE_LINK) return seen_mode;
    return existing && (existing->mode == GIT_FILEMODE_BLOB || existing->mode == GIT_FILEMODE_BLOB_EXECUTABLE)
               ? existing->mode
               : static_cast<std::uint32_t>(GIT_FILEMODE_BLOB);
}

bool matches_cached_entry(const CachedEntry& cached, const struct stat& st, bool modes_from_index) {
    SeenFile now;
    keep_stat_data(now, st);
    const git_index_entry& e = cached.entry;
    if (modes_from_index) now.mode = mode_from_index(now.mode, &e);
    return !cached.racily_clean && e.mode == now.mode && e.file_size == now.size && e.ino == now.ino && e.uid == now.uid &&
           e.gid == now.gid && static_cast<std::uint32_t>(e.mtime.seconds) == now.mtime_s &&
           e.mtime.nanoseconds == now.mtime_ns && static_cast<std::uint32_t>(e.ctime.seconds) == now.ctime_s &&
           e.ctime.nanoseconds == now.ctime_ns;
}

std::pair<std::string, std::string> split_parent_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The readers hold at most this many bytes of large files at once (a file's bytes and their
// compressed form, about twice its size), or one large file whatever its size: eight threads that
// each met a file near the size limit held 30 MiB apiece.
constexpr std::uint64_t STAGE_LARGE_BYTES_AT_ONCE = 32ull << 20;

// The readers' turns at holding a large file.
class LargeFileTurns {
public:
    // Waits until `bytes` more fit, or nothing is held.
    void take(std::uint64_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        fits_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= STAGE_LARGE_BYTES_AT_ONCE; });
        held_ += bytes;
    }
    void give(std::uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= bytes;
        }
        fits_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable fits_;
    std::uint64_t held_ = 0;
};

class LargeFileTurn {
public:
    LargeFileTurn(LargeFileTurns& turns, std::uint64_t bytes) : turns_(turns), bytes_(bytes) { turns_.take(bytes_); }
    ~LargeFileTurn() { turns_.give(bytes_); }
    LargeFileTurn(const LargeFileTurn&) = delete;
    LargeFileTurn& operator=(const LargeFileTurn&) = delete;

private:
    LargeFileTurns& turns_;
    std::uint64_t bytes_;
};

// Reads `fd` into `into` until its end or `room` bytes; none when a read fails.
std::optional<std::size_t> read_up_to(int fd, char* into, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::read(fd, into + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// One reader thread's scratch.
struct FileReader {
    const platform::Fd& root;
    const fs::path& worktree;
    BlobStore& store;
    LargeFileTurns& large_turns;
    const bool modes_from_index;
    BlobStore::Scratch scratch;
    // A small file's bytes, kept from file to file, outside the thread's heap (which the allocator
    // would keep resident after the thread).
    platform::PageString buffer;
    std::optional<std::string> failure;  // a blob that could not be stored

    // A file that could not be opened or read: left out, unless the process lacked a descriptor
    // for it, which says nothing of the file. Left out then, it would count as deleted, and a
    // Save of the next checkpoint would delete it from the user's folder: the staging stops with
    // the system's text instead.
    Staged not_read(const std::string& path, int code) {
        if (platform::is_descriptor_shortage(code) && !failure)
            failure = fmt::format("could not read {}: {}", libgit::path_text(path), std::strerror(code));
        return Staged::unreadable;
    }

    Staged stored(SeenFile& seen, std::string_view content, const struct stat& st) {
        if (auto id = blob_id(&seen.id, content); !id) {
            failure = id.error();
            return Staged::unreadable;
        }
        if (auto kept = store.store(scratch, seen.id, content); !kept) {
            failure = kept.error();
            return Staged::unreadable;
        }
        keep_stat_data(seen, st);
        return Staged::added;
    }

    // The link at `path`, its target text as the blob.
    Staged read_link(const std::string& path, SeenFile& seen, const CachedEntry* cached) {
        const auto [folder, name] = split_parent_name(path);
        auto parent = folder.empty() ? platform::open_beneath_no_links(root, ".", O_PATH | O_DIRECTORY)
                                     : platform::open_beneath_no_links(root, folder, O_PATH | O_DIRECTORY);
        if (!parent) {
            const int err = parent.error().code;
            return err == ELOOP || err == ENOENT || err == ENOTDIR || err == EXDEV ? Staged::changed : not_read(path, err);
        }
        struct stat before {};
        if (::fstatat(parent->get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || errno == ENOTDIR ? Staged::changed : not_read(path, errno);
        if (!S_ISLNK(before.st_mode)) return Staged::unsteady;
        if (cached && matches_cached_entry(*cached, before, modes_from_index)) return Staged::unchanged;
        buffer.resize(static_cast<std::size_t>(before.st_size) + 1);
        const ssize_t n = ::readlinkat(parent->get(), name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno == ENOENT || errno == ENOTDIR ? Staged::changed : Staged::unsteady;
        struct stat after {};
        if (static_cast<std::size_t>(n) != static_cast<std::size_t>(before.st_size) ||
            ::fstatat(parent->get(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !same_content_stat(before, after))
            return Staged::unsteady;
        return stored(seen, std::string_view(buffer.data(), static_cast<std::size_t>(n)), after);
    }

    // The regular file at `path`, read through one descriptor: its stat data from before the read
    // and after it must agree, or the file changed meanwhile.
    Staged read_file(const std::string& path, SeenFile& seen, const CachedEntry* cached) {
        auto opened = platform::open_beneath_no_links(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!opened) {
            const int err = opened.error().code;
            if (err == ELOOP) return read_link(path, seen, cached);
            if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ENXIO || err == ENODEV) return Staged::changed;
            return not_read(path, err);
        }
        struct stat before {};
        if (::fstat(opened->get(), &before) != 0) return not_read(path, errno);
        if (!S_ISREG(before.st_mode)) return Staged::changed;
        if (static_cast<std::uint64_t>(before.st_size) >= MAX_SNAPSHOT_FILE_BYTES) return Staged::changed;
        if (cached && matches_cached_entry(*cached, before, modes_from_index)) return Staged::unchanged;
        const std::size_t size = static_cast<std::size_t>(before.st_size);
        // One byte more than the size, to see a file that grew.
        if (size < BlobStore::LARGE_CONTENT) {
            buffer.resize(size + 1);
            return read_and_store(opened->get(), before, buffer.data(), seen);
        }
        // A large file in memory of its own, given back once its blob is written.
        const LargeFileTurn turn(large_turns, 2 * static_cast<std::uint64_t>(size));
        const platform::PageBlock block(size + 1);
        return read_and_store(opened->get(), before, block.data(), seen);
    }

    // The file at `fd`, `before.st_size` bytes as its status said before the read, read into
    // `into` (one byte more than that) and stored, unless it changed meanwhile.
    Staged read_and_store(int fd, const struct stat& before, char* into, SeenFile& seen) {
        const std::size_t size = static_cast<std::size_t>(before.st_size);
        const auto got = read_up_to(fd, into, size + 1);
        if (!got) return Staged::unreadable;
        struct stat after {};
        if (*got != size || ::fstat(fd, &after) != 0 || !same_content_stat(before, after)) return Staged::unsteady;
        return stored(seen, std::string_view(into, size), after);
    }

    Staged read(const std::string& path, SeenFile& seen, const CachedEntry* cached) {
        Staged how = read_file(path, seen, cached);
        if (how != Staged::unsteady) return how;
        logging::info(STAGE_LOG, fmt::format("checkpoint snapshot read {} in full and walks again in {}", utf8::debug_quoted(path),
                                      utf8::debug_quoted(worktree.native())));
        return read_file(path, seen, cached);
    }
};

libgit::Error stage_error(std::string message) {
    libgit::Error out;
    out.code = GIT_ERROR;
    out.klass = GIT_ERROR_OS;
    out.message = std::move(message);
    return out;
}

git_index_entry entry_from(const std::string& path, const SeenFile& seen) {
    git_index_entry entry{};
    entry.ctime.seconds = static_cast<std::int32_t>(seen.ctime_s);
    entry.ctime.nanoseconds = seen.ctime_ns;
    entry.mtime.seconds = static_cast<std::int32_t>(seen.mtime_s);
    entry.mtime.nanoseconds = seen.mtime_ns;
    entry.dev = seen.dev;
    entry.ino = seen.ino;
    entry.mode = seen.mode;
    entry.uid = seen.uid;
    entry.gid = seen.gid;
    entry.file_size = seen.size;
    entry.id = seen.id;
    entry.path = path.c_str();
    return entry;
}

// What every path came to, in pieces the entries are added from, each let go once its entries
// are in the index: a fresh folder's index grows by an entry for every path while these are read,
// and holding both whole made the largest part of a large snapshot's peak.
class SeenFiles {
public:
    explicit SeenFiles(std::size_t count) {
        for (std::size_t at = 0; at < count; at += PIECE)
            pieces_.push_back(std::make_unique<SeenFile[]>(std::min(PIECE, count - at)));
    }
    SeenFile& operator[](std::size_t i) { return pieces_[i / PIECE][i % PIECE]; }
    // Called once the entries up to `i` are added, for every `i` in turn.
    void done_with(std::size_t i) {
        if (i % PIECE == PIECE - 1) pieces_[i / PIECE].reset();
    }

private:
    // 64 KiB a piece: within what the allocator takes from its heap, which the comparison's
    // memory, given back just before, mostly covers.
    static constexpr std::size_t PIECE = 1024;
    std::vector<std::unique_ptr<SeenFile[]>> pieces_;
};

// The index file's modification time: an entry whose file changed at or after it may have
// changed again within the same tick unseen (git's racily clean entries).
std::optional<struct timespec> index_file_time(git_index* index) {
    const char* file = git_index_path(index);
    struct stat st {};
    if (!file || ::stat(file, &st) != 0) return std::nullopt;
    return st.st_mtim;
}

bool racily_clean(const git_index_entry& entry, const std::optional<struct timespec>& written) {
    if (!written) return true;
    const auto seconds = static_cast<std::int64_t>(entry.mtime.seconds);
    if (seconds != written->tv_sec) return seconds > written->tv_sec;
    return static_cast<long>(entry.mtime.nanoseconds) >= written->tv_nsec;
}

}  // namespace

bool stages_alike(git_repository* repo, git_index* index) {
    if ((git_index_caps(index) & ~GIT_INDEX_CAPABILITY_NO_FILEMODE) != 0 || git_index_has_conflicts(index)) return false;
    const fs::path attributes = fs::path(git_repository_commondir(repo)) / "info" / "attributes";
    const int fd = ::open(attributes.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string bytes(private_folders::STORE_AS_IS_ATTRIBUTES.size() + 1, '\0');
    bool same = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        same = n >= 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)) == private_folders::STORE_AS_IS_ATTRIBUTES;
    }
    ::close(fd);
    if (!same) return false;
    // And libgit2 reads that file for this handle: a path's "text" comes out unset.
    const char* text = nullptr;
    return git_attr_get(&text, repo, GIT_ATTR_CHECK_NO_SYSTEM, "tolvane-probe", "text") == 0 &&
           git_attr_value(text) == GIT_ATTR_VALUE_FALSE;
}

bool needs_libgit2(std::string_view path) {
    if (path.empty() || path.size() > STAGE_LONGEST_OWN_PATH) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name.back() == '.' || name.back() == ' ') return true;
        // `.git` and its look-alikes once bytes outside ASCII are dropped (some file systems
        // ignore certain characters in names), in any case; short names; separators of other
        // systems.
        std::string folded;
        for (char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\\' || c == ':' || c == '~') return true;
            if (byte < 0x80) folded.push_back(static_cast<char>(std::tolower(byte)));
        }
        if (folded.starts_with(".git")) return true;
        start = end + 1;
    }
    return false;
}

namespace {

bool same_letters(std::string_view name, std::string_view lower) {
    if (name.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i]) return false;
    return true;
}

// From `at` on, `name` holds nothing but dots and spaces up to its end or a colon (or, with
// `ends_at_folder`, up to a folder's end: `/`, or `\` as Windows reads it).
bool only_dots_and_spaces(std::string_view name, std::size_t at, bool ends_at_folder) {
    for (; at < name.size(); ++at) {
        const char c = name[at];
        if (c == ':' || (ends_at_folder && (c == '/' || c == '\\'))) return true;
        if (c != '.' && c != ' ') return false;
    }
    return true;
}

// `name` is `.git` as Windows reads it: ".git" or "git~1", then dots and spaces (git's
// `is_ntfs_dotgit`).
bool windows_dot_git(std::string_view name) {
    if (same_letters(name, ".git")) return only_dots_and_spaces(name, 4, true);
    if (same_letters(name, "git~1")) return only_dots_and_spaces(name, 5, true);
    return false;
}

// `name` is `.gitmodules` as Windows reads it: the long name, its short name "gitmod~1" to "~4",
// or a fall-back short name "gi7eba~<digits>" (git's `is_ntfs_dotgitmodules`).
bool windows_dot_gitmodules(std::string_view name) {
    constexpr std::string_view LONG = "gitmodules";
    constexpr std::string_view SHORT = "gi7eba";
    if (name.size() > LONG.size() && name[0] == '.' && same_letters(name.substr(1), LONG))
        return only_dots_and_spaces(name, LONG.size() + 1, false);
    if (name.size() >= 8 && same_letters(name, LONG.substr(0, 6)) && name[6] == '~' && name[7] >= '1' && name[7] <= '4')
        return only_dots_and_spaces(name, 8, false);
    bool saw_tilde = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i >= name.size()) return false;
        const auto c = static_cast<unsigned char>(name[i]);
        if (saw_tilde) {
            if (c < '0' || c > '9') return false;
        } else if (c == '~') {
            ++i;
            if (i >= name.size() || name[i] < '1' || name[i] > '9') return false;
            saw_tilde = true;
        } else if (i >= 6 || c >= 0x80 || std::tolower(c) != SHORT[i]) {
            return false;
        }
    }
    return only_dots_and_spaces(name, 8, false);
}

std::string_view last_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool refused_beyond_libgit2(std::string_view path, bool link) {
    if (link && windows_dot_gitmodules(last_part(path))) return true;
    for (std::size_t slash = path.find('\\'); slash != std::string_view::npos; slash = path.find('\\', slash + 1)) {
        const std::string_view after = path.substr(slash + 1);
        if (windows_dot_git(after) || (link && windows_dot_gitmodules(after))) return true;
    }
    return false;
}

bool may_be_refused_beyond_libgit2(std::string_view path) {
    return path.find('\\') != std::string_view::npos || windows_dot_gitmodules(last_part(path));
}

bool refuses_the_name(const libgit::Error& error) {
    // libgit2's text for every path its checks refuse ("invalid path: '<path>'").
    return error.klass == GIT_ERROR_INDEX && error.message.starts_with("invalid path");
}

tolvane::Result<std::vector<Staged>, StageFailure> stage_files(git_repository* repo, git_index* index, const fs::path& worktree,
                                                               const std::vector<std::string>& paths,
                                                               const StageOptions& options) {
    const std::size_t n = paths.size();
    std::vector<Staged> out(n, Staged::changed);
    if (n == 0) return out;
    auto root = platform::open_folder(worktree);
    if (!root) {
        // Not opened for want of a descriptor, the work tree says nothing of its files: taken for
        // changes, a caller that cannot look again (a nested repository's files) would keep their
        // entries as they were.
        if (platform::is_descriptor_shortage(root.error().code))
            return tolvane::Err(StageFailure{paths.front(), stage_error(fmt::format("could not open {}: {}",
                                                                                    utf8::debug_quoted(worktree.native()),
                                                                                    std::strerror(root.error().code)))});
        return out;  // the work tree is gone: every path is a change the caller sees as such
    }
    auto opened = BlobStore::open(repo, n);
    if (!opened) return tolvane::Err(StageFailure{paths.front(), stage_error(opened.error())});
    std::unique_ptr<BlobStore> kept_store = std::move(opened).value();
    BlobStore& store = *kept_store;
    const bool modes_from_index = (git_index_caps(index) & GIT_INDEX_CAPABILITY_NO_FILEMODE) != 0;

    std::vector<CachedEntry> cached;
    if (options.trust_cached_stat) {
        const auto written = index_file_time(index);
        cached.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (const git_index_entry* e = git_index_get_bypath(index, paths[i].c_str(), 0)) {
                cached[i].entry = *e;
                cached[i].entry.path = nullptr;
                cached[i].racily_clean = racily_clean(*e, written);
            }
        }
    }

    SeenFiles seen(n);
    LargeFileTurns large_turns;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> handled{0};
    std::mutex failure_mutex;
    std::optional<StageFailure> failure;
    const auto work = [&](bool reports) {
        try {
            FileReader reader{*root, worktree, store, large_turns, modes_from_index, {}, {}, {}};
            auto last_report = StageClock::now();
            for (std::size_t i = next++; i < n; i = next++) {
                const CachedEntry* known = cached.empty() || cached[i].racily_clean ? nullptr : &cached[i];
                seen[i].how = reader.read(paths[i], seen[i], known);
                if (reader.failure) {
                    std::lock_guard<std::mutex> held(failure_mutex);
                    if (!failure) failure = StageFailure{paths[i], stage_error(*reader.failure)};
                    next = n;
                    return;
                }
                ++handled;
                if (reports && options.progress && StageClock::now() - last_report >= STAGE_REPORT_EVERY) {
                    options.progress(handled.load());
                    last_report = StageClock::now();
                }
            }
            if (auto flushed = store.flush(reader.scratch); !flushed) {
                std::lock_guard<std::mutex> held(failure_mutex);
                if (!failure) failure = StageFailure{paths.front(), stage_error(flushed.error())};
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> held(failure_mutex);
            if (!failure) failure = StageFailure{paths.front(), stage_error(e.what())};
            next = n;
        }
    };
    {
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t readers =
            std::min<std::size_t>({std::min(hardware, STAGE_MOST_READERS), (n + STAGE_PATHS_PER_READER - 1) / STAGE_PATHS_PER_READER});
        std::vector<std::jthread> threads;
        for (std::size_t t = 1; t < readers; ++t) {
            try {
                threads.emplace_back(work, false);
            } catch (const std::system_error&) {
                break;  // fewer threads: this one does the rest
            }
        }
        work(true);
    }  // every reader is joined here
    if (failure) {
        store.abandon();
        return tolvane::Err(std::move(*failure));
    }
    if (auto finished = store.finish(); !finished) return tolvane::Err(StageFailure{paths.front(), stage_error(finished.error())});
    // What the store kept of each blob is let go before the index grows by an entry for each, and
    // given back with what the comparison before freed: the allocator keeps freed pages resident,
    // and the index's entries, made one by one, took pages of their own beside them (in a fresh
    // folder of 100,000 files some 5 MB of the peak).
    kept_store.reset();
    if (n >= STAGE_GIVE_BACK_FROM) platform::give_free_memory_back();

    for (std::size_t i = 0; i < n; seen.done_with(i++)) {
        SeenFile& file = seen[i];
        out[i] = file.how;
        if (file.how != Staged::added) continue;
        if (modes_from_index) file.mode = mode_from_index(file.mode, git_index_get_bypath(index, paths[i].c_str(), 0));
        const git_index_entry entry = entry_from(paths[i], file);
        if (int rc = git_index_add(index, &entry); rc < 0) return tolvane::Err(StageFailure{paths[i], libgit::error(rc)});
    }
    return out;
}

}  // namespace checkpoint
