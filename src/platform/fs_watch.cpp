// The inotify watchers: one inotify instance and one reader thread for the whole process (the
// hub), which hands each watcher the kernel's records for its watches; each watcher turns them
// into paths, keeps its own watch set in step with the tree, and has a delivery thread that
// debounces and calls its handler.
//
// Each watcher's watch set sits behind its `watches_mutex`, which `watch` also takes. Folders are
// tracked by watch descriptor as (root, path relative to the root), and by that pair in an ordered
// map, so the folders below a renamed or departed folder are one range of it. The instance gives
// one watch descriptor per folder whoever asks, so the hub counts which watchers hold each one and
// removes it from the kernel when the last lets it go.
//
// The reader never waits for a watcher's lock: it queues the records in the watcher's inbox and
// handles them itself when the lock is free; whoever holds the lock (a `watch` walking a large
// tree) handles what came meanwhile before letting it go. So one watcher's walk never holds up the
// reader, and the kernel's queue, for the others.
#include "platform/fs_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging/logging.h"
#include "platform/dirfd.h"

namespace platform::fs_watch {

tolvane::Hook<void()> detail::before_reading([] {});
tolvane::Hook<void(const std::filesystem::path&)> detail::before_opening_folder([](const std::filesystem::path&) {});

namespace {

constexpr std::string_view FS_WATCH_TARGET = "tolvane_desktop_lib::platform::fs_watch";

// Changes only: reading a file or listing a folder (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) must
// raise nothing, or a UI that re-reads after a change report would cause the next one.
constexpr std::uint32_t FS_WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

constexpr const char* ROOT_GONE_TEXT = "watched folder was removed or moved";
constexpr const char* QUEUE_OVERFLOW_TEXT = "too many changes at once; some were not seen";
constexpr const char* NUL_IN_PATH_TEXT = "the path holds a NUL byte";
constexpr const char* MOVED_DURING_WALK_TEXT = "it was moved or replaced while the folders in it were being watched";

// The listings a walk keeps open on its way down; past that it lets the shallowest go, so a tree
// deeper than the process's descriptor limit is still walked whole.
constexpr std::size_t WALK_OPEN_LISTINGS = 64;

// How long the first half of a rename waits for its second half.
constexpr int MOVE_PARTNER_WAIT_MS = 10;
constexpr std::chrono::milliseconds MOVE_PARTNER_WAIT(MOVE_PARTNER_WAIT_MS);

// The kernel's queue length when /proc does not say (its default).
constexpr std::size_t DEFAULT_QUEUE_LIMIT = 16384;

using FsWatchClock = Debouncer::Clock;

}  // namespace

// The parts of a watcher, in a namespace of their own rather than an anonymous one: the watcher's
// Impl holds them, and this file is compiled included from a batch file.
namespace watcher_parts {

// What the reader hands to the delivery thread.
struct Incoming {
    enum class Kind {
        event,
        error,
        // The watched root is gone: what is pending leaves first, then this error, then nothing.
        final_error,
    };
    Kind kind = Kind::event;
    Event event;
    std::string error;
    FsWatchClock::time_point at{};
};

// The delivery thread's state. The thread holds it by a shared pointer, so a watcher destroyed
// from inside its own handler frees nothing that the thread still touches.
struct DeliveryShared {
    explicit DeliveryShared(Handler handler_in) : handler(std::move(handler_in)) {}
    Handler handler;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Incoming> queue;
    std::atomic<bool> stop{false};
    // `flush`: the flushes asked for and the last one done; `ended` once the thread is gone.
    std::uint64_t flushes_asked = 0;
    std::uint64_t flushes_done = 0;
    bool ended = false;
    std::condition_variable flushed;
};

}  // namespace watcher_parts

namespace {

using watcher_parts::DeliveryShared;
using watcher_parts::Incoming;

void call_handler(DeliveryShared& shared, Batch batch) {
    try {
        shared.handler(std::move(batch));
    } catch (const std::exception& e) {
        // The failure may name a watched file (a filesystem error does): an outside value.
        logging::warn(FS_WATCH_TARGET, "a file watcher's handler failed: " + logging::outside_value(e.what()));
    } catch (...) {
        logging::warn(FS_WATCH_TARGET, "a file watcher's handler failed with an unknown exception");
    }
}

// The delivery thread: feeds what the reader queued into the debouncer every tick and hands each
// due batch to the handler. Sleeps without ticking while nothing is pending. A flush asked for
// makes the next round at once and hands over everything pending, due or not.
void run_delivery(const std::shared_ptr<DeliveryShared>& shared, std::chrono::milliseconds interval) {
    Debouncer debouncer(interval);
    const auto tick = std::max(debouncer.tick(), std::chrono::milliseconds(1));
    auto next_tick = FsWatchClock::now() + tick;
    std::unique_lock lock(shared->mutex);
    const auto flush_asked = [&] { return shared->flushes_asked != shared->flushes_done; };
    for (;;) {
        if (shared->queue.empty() && debouncer.empty() && !flush_asked()) {
            shared->wake.wait(lock, [&] { return shared->stop.load() || !shared->queue.empty() || flush_asked(); });
            next_tick = FsWatchClock::now() + tick;
        }
        shared->wake.wait_until(lock, next_tick, [&] { return shared->stop.load() || flush_asked(); });
        if (shared->stop.load()) return;
        const std::uint64_t flushing = shared->flushes_asked;
        const auto now = FsWatchClock::now();
        if (!flush_asked()) {
            if (now < next_tick) continue;
            next_tick += tick;
            if (next_tick <= now) next_tick = now + tick;
        }
        std::vector<Incoming> items;
        items.swap(shared->queue);
        lock.unlock();

        std::vector<Batch> batches;
        for (Incoming& item : items) {
            switch (item.kind) {
                case Incoming::Kind::event:
                    debouncer.add(std::move(item.event), item.at);
                    break;
                case Incoming::Kind::error:
                    debouncer.add_error(std::move(item.error));
                    break;
                case Incoming::Kind::final_error:
                    for (Batch& batch : debouncer.take_due(FsWatchClock::now() + interval)) {
                        batches.push_back(std::move(batch));
                    }
                    debouncer.add_error(std::move(item.error));
                    break;
            }
        }
        // Everything pending is due for a flush: nothing was seen later than now.
        const auto due_at = flushing != shared->flushes_done ? FsWatchClock::now() + interval : FsWatchClock::now();
        for (Batch& batch : debouncer.take_due(due_at)) batches.push_back(std::move(batch));
        for (Batch& batch : batches) {
            if (shared->stop.load()) return;
            call_handler(*shared, std::move(batch));
        }
        lock.lock();
        if (flushing != shared->flushes_done) {
            shared->flushes_done = flushing;
            shared->flushed.notify_all();
        }
    }
}

// A thread's body, with whatever it throws logged instead of ending the process.
template <class Body>
void guarded_thread(const char* which, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        logging::error(FS_WATCH_TARGET, std::string("a file watcher's ") + which + " thread stopped: " + e.what());
    } catch (...) {
        logging::error(FS_WATCH_TARGET, std::string("a file watcher's ") + which + " thread stopped");
    }
}

}  // namespace

namespace watcher_parts {

// A watched root. It is not held open: a descriptor would keep the kernel from reporting its
// removal. It is opened again when needed, and must then still be the folder first watched.
struct WatchRoot {
    std::filesystem::path path;  // as given to `watch`
    Mode mode = Mode::recursive;
    dev_t device = 0;
    ino_t inode = 0;
    int wd = -1;
    bool inert = false;
};

struct WatchedFolder {
    std::size_t root = 0;
    std::string rel;  // "" for the root itself
};

// The first half of a rename, waiting for its second half (same cookie).
struct PendingMove {
    std::uint32_t cookie = 0;
    std::size_t root = 0;
    std::string rel;
    bool folder = false;
    // Non-recursive mode: its event waits to be joined with the second half.
    bool held = false;
};

struct DirCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using DirListing = std::unique_ptr<DIR, DirCloser>;

// A folder of a walk: its listing (which owns its descriptor) and the folders still to visit. A
// frame far above where the walk is may let its listing go; the folder is then opened again, and
// known by its device and inode, when the walk comes back to it.
struct WalkFrame {
    DirListing listing;
    std::string rel;
    std::vector<std::string> folders;
    std::size_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace watcher_parts

namespace {

using watcher_parts::PendingMove;
using watcher_parts::WalkFrame;
using watcher_parts::WatchedFolder;
using watcher_parts::WatchRoot;

std::string join_rel(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

bool vanished_or_not_a_folder(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

std::string watch_error_text(int code) { return code == ENOSPC ? std::string(LIMIT_TEXT) : std::strerror(code); }

// `open_beneath` of `below` (a relative path of folders), also when it is longer than a path the
// system takes (a tree that deep is walked one folder at a time): opened in pieces of at most
// half that length, cut at a '/', each piece beneath the folder the one before opened.
SysResult<Fd> open_beneath_in_pieces(const Fd& root, const std::string& below, int flags) {
    constexpr std::size_t PIECE_BYTES = PATH_MAX / 2;
    std::optional<Fd> reached;  // none: still at `root`
    std::size_t begin = 0;
    for (;;) {
        const Fd& from = reached ? *reached : root;
        const bool fits = below.size() - begin < PATH_MAX;
        const std::size_t cut = fits ? std::string::npos : below.rfind('/', begin + PIECE_BYTES);
        // The rest fits (or holds no '/' to cut at, which no name that long allows): the last piece.
        if (cut == std::string::npos || cut <= begin) return open_beneath(from, below.substr(begin), flags);
        auto next = open_beneath(from, below.substr(begin, cut - begin), O_RDONLY | O_DIRECTORY);
        if (!next) return next;
        reached = std::move(*next);
        begin = cut + 1;
    }
}

}  // namespace

// One record of the kernel's, as the hub hands it to a watcher.
struct InotifyRecord {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;  // empty: the watched folder itself
};

struct Watcher::Impl {
    Hub* hub = nullptr;  // the owning Watcher keeps it alive; not used once `closed`
    std::shared_ptr<DeliveryShared> delivery;
    std::thread deliverer;

    // Records the reader queued for this watcher, not yet handled (taken by whoever holds
    // `watches_mutex`).
    std::mutex inbox_mutex;
    std::vector<InotifyRecord> inbox;
    // Set while renames wait for their second half; the reader reads it without any lock.
    std::atomic<bool> moves_waiting{false};

    std::mutex watches_mutex;  // everything below
    bool closed = false;  // the Watcher is being destroyed: records are dropped
    FsWatchClock::time_point moves_since{};  // when the oldest waiting rename half came
    std::vector<WatchRoot> roots;
    std::unordered_map<int, WatchedFolder> folder_of;
    std::map<std::pair<std::size_t, std::string>, int> wd_of;
    std::vector<PendingMove> pending_moves;
    std::vector<Incoming> outgoing;
    FsWatchClock::time_point read_at{};

    std::filesystem::path path_of(std::size_t root, const std::string& rel) const {
        return rel.empty() ? roots[root].path : roots[root].path / rel;
    }

    void emit(Event event) {
        Incoming item;
        item.event = std::move(event);
        item.at = read_at;
        outgoing.push_back(std::move(item));
    }
    void emit_path(std::size_t root, const std::string& rel) { emit(Event{{path_of(root, rel)}}); }
    void emit_error(std::string text, Incoming::Kind kind = Incoming::Kind::error) {
        Incoming item;
        item.kind = kind;
        item.error = std::move(text);
        item.at = read_at;
        outgoing.push_back(std::move(item));
    }

    // Hands what was gathered to the delivery thread.
    void flush_outgoing() {
        if (outgoing.empty()) return;
        {
            std::lock_guard lock(delivery->mutex);
            for (Incoming& item : outgoing) delivery->queue.push_back(std::move(item));
        }
        outgoing.clear();
        delivery->wake.notify_one();
    }

    // Watches the folder open at `fd` (see `Hub::add_watch`). -1 with errno on failure.
    int add_watch_on(int fd, const std::filesystem::path& path);
    // Lets this watcher's hold on `wd` go.
    void release_watch(int wd);

    void record(int wd, std::size_t root, const std::string& rel) {
        auto known = folder_of.find(wd);
        if (known != folder_of.end()) {
            // A folder reached through two roots stays with the first.
            if (known->second.root != root) return;
            forget(wd);
        }
        folder_of[wd] = WatchedFolder{root, rel};
        wd_of[{root, rel}] = wd;
    }

    void forget(int wd) {
        auto known = folder_of.find(wd);
        if (known == folder_of.end()) return;
        auto key = wd_of.find({known->second.root, known->second.rel});
        if (key != wd_of.end() && key->second == wd) wd_of.erase(key);
        folder_of.erase(known);
    }

    // The (rel, wd) pairs of `rel` and every folder below it, taken out of `wd_of`.
    std::vector<std::pair<std::string, int>> take_subtree(std::size_t root, const std::string& rel) {
        std::vector<std::pair<std::string, int>> taken;
        for (auto it = wd_of.lower_bound({root, rel});
             it != wd_of.end() && it->first.first == root && it->first.second.starts_with(rel);) {
            const std::string& found = it->first.second;
            if (rel.empty() || found.size() == rel.size() || found[rel.size()] == '/') {
                taken.emplace_back(found, it->second);
                it = wd_of.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    void drop_subtree(std::size_t root, const std::string& rel) {
        for (const auto& [found, wd] : take_subtree(root, rel)) {
            folder_of.erase(wd);
            release_watch(wd);
        }
    }

    void rename_subtree(std::size_t root, const std::string& from, const std::string& to) {
        for (const auto& [found, wd] : take_subtree(root, from)) {
            const std::string moved = to + found.substr(from.size());
            folder_of[wd] = WatchedFolder{root, moved};
            wd_of[{root, moved}] = wd;
        }
    }

    // Lists the folder just watched: its entries reported when `report_entries`, its folders
    // (never a link, never one named ".git") kept to visit.
    WalkFrame list_folder(std::size_t root, Fd folder, const std::string& rel, bool report_entries) {
        WalkFrame frame;
        frame.rel = rel;
        struct stat st {};
        if (::fstat(folder.get(), &st) == 0) {
            frame.device = st.st_dev;
            frame.inode = st.st_ino;
        }
        frame.listing.reset(::fdopendir(folder.get()));
        if (!frame.listing) return frame;
        folder.release();
        while (const dirent* entry = ::readdir(frame.listing.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            bool is_folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_folder = ::fstatat(::dirfd(frame.listing.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(st.st_mode);
            }
            if (report_entries) emit_path(root, join_rel(rel, name));
            if (is_folder && name != ".git") frame.folders.push_back(name);
        }
        return frame;
    }

    // The folder of a frame that let its listing go, opened again `below` the walk's start
    // (`anchor`); false when that fails or finds another folder there.
    static bool open_again(WalkFrame& frame, const Fd& anchor, const std::string& below) {
        Fd again;
        if (below.empty()) {
            again = Fd(::fcntl(anchor.get(), F_DUPFD_CLOEXEC, 0));
        } else if (auto opened = open_beneath_in_pieces(anchor, below, O_RDONLY | O_DIRECTORY)) {
            again = std::move(*opened);
        }
        struct stat st {};
        if (again.get() < 0 || ::fstat(again.get(), &st) != 0 || st.st_dev != frame.device ||
            st.st_ino != frame.inode) {
            return false;
        }
        frame.listing.reset(::fdopendir(again.get()));
        if (!frame.listing) return false;
        again.release();
        return true;
    }

    // Watches `start` (open at `rel`; already watched when `start_watched`) and every folder below
    // it, depth first and without recursion. Answers false when it stopped at the watch limit.
    // Past WALK_OPEN_LISTINGS open listings the shallowest is let go, and its folder opened again
    // beneath `start` when the walk comes back to it.
    bool walk(std::size_t root, Fd start, const std::string& rel, bool report_entries, bool start_watched) {
        const Fd anchor(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0));
        std::vector<WalkFrame> stack;
        std::size_t open_listings = 0;
        std::size_t first_open = 0;  // every frame below it has let its listing go
        const auto pop = [&] {
            if (stack.back().listing) --open_listings;
            stack.pop_back();
            first_open = std::min(first_open, stack.size());
        };
        const auto enter = [&](Fd folder, const std::string& folder_rel, bool watched) {
            if (!watched) {
                const int wd = add_watch_on(folder.get(), path_of(root, folder_rel));
                if (wd < 0) {
                    const int code = errno;
                    if (code == ENOENT) return true;
                    emit_error("couldn't watch " + path_of(root, folder_rel).string() + ": " + watch_error_text(code));
                    return code != ENOSPC;
                }
                record(wd, root, folder_rel);
            }
            stack.push_back(list_folder(root, std::move(folder), folder_rel, report_entries));
            if (stack.back().listing && ++open_listings > WALK_OPEN_LISTINGS) {
                while (!stack[first_open].listing) ++first_open;
                stack[first_open++].listing.reset();
                --open_listings;
            }
            return true;
        };
        if (!enter(std::move(start), rel, start_watched)) return false;
        while (!stack.empty()) {
            if (delivery->stop.load()) return true;
            WalkFrame& top = stack.back();
            if (top.next == top.folders.size()) {
                pop();
                continue;
            }
            if (!top.listing) {
                std::string below;  // the frame's folder, relative to the walk's start
                if (top.rel.size() > rel.size()) below = rel.empty() ? top.rel : top.rel.substr(rel.size() + 1);
                if (!open_again(top, anchor, below)) {
                    emit_error("couldn't watch " + path_of(root, top.rel).string() + ": " + MOVED_DURING_WALK_TEXT);
                    pop();
                    continue;
                }
                ++open_listings;
                first_open = std::min(first_open, stack.size() - 1);
            }
            const std::string name = top.folders[top.next++];
            const std::string child = join_rel(top.rel, name);
            detail::before_opening_folder(path_of(root, child));
            Fd opened(::openat(::dirfd(top.listing.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const int code = errno;
            // A frame is done with once its last folder is open: dropping it before going down keeps
            // a chain of folders, however deep, at a few descriptors.
            if (top.next == top.folders.size()) pop();
            if (opened.get() < 0) {
                if (!vanished_or_not_a_folder(code)) {
                    emit_error("couldn't watch " + path_of(root, child).string() + ": " + std::strerror(code));
                }
                continue;
            }
            if (!enter(std::move(opened), child, false)) return false;
        }
        return true;
    }

    // A folder that appeared below a recursive root (made, or moved in from elsewhere): watch its
    // subtree and report every entry found there, which may have appeared before its watch.
    void watch_new_folder(std::size_t root, const std::string& rel) {
        const auto slash = rel.rfind('/');
        const std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const std::optional<Fd> root_folder = open_root(root);
        if (!root_folder) return;
        auto parent = open_beneath_in_pieces(*root_folder, parent_rel, O_RDONLY | O_DIRECTORY);
        if (!parent) return;
        detail::before_opening_folder(path_of(root, rel));
        Fd opened(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (opened.get() < 0) {
            const int code = errno;
            if (!vanished_or_not_a_folder(code)) {
                emit_error("couldn't watch " + path_of(root, rel).string() + ": " + std::strerror(code));
            }
            return;
        }
        walk(root, std::move(opened), rel, true, false);
    }

    // First halves of renames whose second half did not follow: moved out of sight.
    void expire_moves() {
        if (pending_moves.empty()) return;
        std::vector<PendingMove> expired;
        expired.swap(pending_moves);
        for (const PendingMove& move : expired) {
            if (move.held) {
                emit_path(move.root, move.rel);
            } else if (move.folder) {
                drop_subtree(move.root, move.rel);
            }
        }
    }

    std::optional<PendingMove> take_partner(std::uint32_t cookie) {
        auto found = std::find_if(pending_moves.begin(), pending_moves.end(),
                                  [&](const PendingMove& move) { return move.cookie == cookie; });
        if (found == pending_moves.end()) return std::nullopt;
        PendingMove partner = std::move(*found);
        pending_moves.erase(found);
        return partner;
    }

    void root_gone(std::size_t root) {
        WatchRoot& gone = roots[root];
        if (gone.inert) return;
        std::vector<PendingMove> others;
        for (PendingMove& move : pending_moves) {
            if (move.root != root) {
                others.push_back(std::move(move));
            } else if (move.held) {
                emit_path(move.root, move.rel);
            }
        }
        pending_moves.swap(others);
        drop_subtree(root, "");
        gone.inert = true;
        emit_error(ROOT_GONE_TEXT, Incoming::Kind::final_error);
    }

    // The root opened again by its path, when that still names the folder first watched.
    std::optional<Fd> open_root(std::size_t root) const {
        auto opened = open_folder(roots[root].path);
        if (!opened) return std::nullopt;
        struct stat st {};
        if (::fstat(opened->get(), &st) != 0 || st.st_dev != roots[root].device || st.st_ino != roots[root].inode) {
            return std::nullopt;
        }
        return std::move(*opened);
    }

    // The kernel dropped changes: say so, then walk every recursive root again and keep exactly
    // the watches that walk finds.
    void rebuild_after_overflow() {
        emit_error(QUEUE_OVERFLOW_TEXT);
        expire_moves();
        for (std::size_t root = 0; root < roots.size(); ++root) {
            if (roots[root].inert) continue;
            std::optional<Fd> again = open_root(root);
            if (!again) {
                root_gone(root);
                continue;
            }
            if (roots[root].mode != Mode::recursive) continue;
            const auto before = take_subtree(root, "");
            for (const auto& [rel, wd] : before) folder_of.erase(wd);
            walk(root, std::move(*again), "", false, false);
            for (const auto& [rel, wd] : before) {
                if (!folder_of.contains(wd)) release_watch(wd);
            }
        }
    }

    // The second half of a rename (or a move in from outside).
    void moved_in(std::size_t root, const std::string& rel, const std::string& name, bool is_folder,
                  std::uint32_t cookie) {
        const std::optional<PendingMove> partner = take_partner(cookie);
        expire_moves();
        if (partner && partner->held) {
            emit(Event{{path_of(partner->root, partner->rel), path_of(root, rel)}});
        } else {
            emit_path(root, rel);
        }
        if (!is_folder) return;
        const bool keeps_watching = roots[root].mode == Mode::recursive && name != ".git";
        if (partner && !partner->held && partner->folder) {
            // Only watches can be renamed: a folder that had none (a ".git", or one renamed
            // before the walk could open it) is walked at its new name instead.
            if (keeps_watching && partner->root == root && wd_of.contains({root, partner->rel})) {
                rename_subtree(root, partner->rel, rel);
                return;
            }
            drop_subtree(partner->root, partner->rel);
        }
        if (keeps_watching) watch_new_folder(root, rel);
    }

    void handle(const InotifyRecord& record_in) {
        if (record_in.mask & IN_Q_OVERFLOW) {
            rebuild_after_overflow();
            return;
        }
        if (!(record_in.mask & IN_MOVED_TO)) expire_moves();
        const auto known = folder_of.find(record_in.wd);
        if (known == folder_of.end()) return;
        const WatchedFolder folder = known->second;
        const WatchRoot& root = roots[folder.root];
        if (root.inert) return;
        const bool at_root = record_in.wd == root.wd;
        if (record_in.mask & IN_IGNORED) {
            forget(record_in.wd);
            if (at_root) root_gone(folder.root);
            return;
        }
        if (record_in.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            if (at_root) root_gone(folder.root);
            return;
        }
        if (record_in.name.empty()) {
            emit_path(folder.root, folder.rel);  // the folder's own metadata
            return;
        }
        const std::string& name = record_in.name;
        const std::string rel = join_rel(folder.rel, name);
        const bool is_folder = (record_in.mask & IN_ISDIR) != 0;
        const bool recursive = root.mode == Mode::recursive;
        if (record_in.mask & IN_MOVED_FROM) {
            if (pending_moves.empty()) moves_since = read_at;
            if (!recursive) {
                pending_moves.push_back(PendingMove{record_in.cookie, folder.root, rel, is_folder, true});
                return;
            }
            emit_path(folder.root, rel);
            if (is_folder) pending_moves.push_back(PendingMove{record_in.cookie, folder.root, rel, true, false});
            return;
        }
        if (record_in.mask & IN_MOVED_TO) {
            moved_in(folder.root, rel, name, is_folder, record_in.cookie);
            return;
        }
        emit_path(folder.root, rel);
        if ((record_in.mask & IN_CREATE) && is_folder && recursive && name != ".git") {
            watch_new_folder(folder.root, rel);
        }
    }

    // With `watches_mutex` held: handles the records queued so far, lets the halves of renames
    // that waited long enough for their partner go as moved out of sight, and hands what came of
    // it to the delivery thread.
    void handle_inbox() {
        std::vector<InotifyRecord> records;
        {
            std::lock_guard lock(inbox_mutex);
            records.swap(inbox);
        }
        if (closed) return;
        read_at = FsWatchClock::now();
        for (const InotifyRecord& record : records) handle(record);
        if (!pending_moves.empty() && FsWatchClock::now() - moves_since >= MOVE_PARTNER_WAIT) expire_moves();
        moves_waiting.store(!pending_moves.empty());
        flush_outgoing();
    }

    bool inbox_waiting() {
        std::lock_guard lock(inbox_mutex);
        return !inbox.empty();
    }

    // Handles the inbox and lets `lock` (on `watches_mutex`, held) go; records queued meanwhile
    // are handled too, by this thread while the lock is still free, else by whoever took it.
    void handle_inbox_and_unlock(std::unique_lock<std::mutex>& lock) noexcept {
        for (;;) {
            try {
                handle_inbox();
            } catch (const std::exception& e) {
                logging::warn(FS_WATCH_TARGET, std::string("a file watcher lost changes: ") + e.what());
            }
            lock.unlock();
            if (!inbox_waiting() || !lock.try_lock()) return;
        }
    }

    // The reader's side: queues `records` and handles them now unless another thread holds the
    // watch set (which then handles them before letting it go).
    void deliver(std::vector<InotifyRecord> records) {
        {
            std::lock_guard lock(inbox_mutex);
            if (inbox.empty()) {
                inbox.swap(records);
            } else {
                for (InotifyRecord& record : records) inbox.push_back(std::move(record));
            }
        }
        try_handle();
    }

    void try_handle() {
        std::unique_lock lock(watches_mutex, std::try_to_lock);
        if (lock.owns_lock()) handle_inbox_and_unlock(lock);
    }

    // Stops handling records and answers the watch descriptors this watcher held.
    std::vector<int> close() {
        std::lock_guard lock(watches_mutex);
        closed = true;
        {
            std::lock_guard inbox_lock(inbox_mutex);
            inbox.clear();
        }
        std::vector<int> held;
        held.reserve(folder_of.size());
        for (const auto& [wd, folder] : folder_of) held.push_back(wd);
        folder_of.clear();
        wd_of.clear();
        pending_moves.clear();
        moves_waiting.store(false);
        return held;
    }
};

// The watch set held by a thread other than the reader (`watch`): what the reader queued
// meanwhile is handled before it is let go.
class HeldWatchSet {
public:
    explicit HeldWatchSet(Watcher::Impl& impl) : impl_(impl), lock_(impl.watches_mutex) {}
    ~HeldWatchSet() { impl_.handle_inbox_and_unlock(lock_); }
    HeldWatchSet(const HeldWatchSet&) = delete;
    HeldWatchSet& operator=(const HeldWatchSet&) = delete;

private:
    Watcher::Impl& impl_;
    std::unique_lock<std::mutex> lock_;
};

// The process's inotify instance and its reader thread, shared by every watcher alive; made by
// the first and ended with the last.
struct Watcher::Hub {
    Fd inotify;
    Fd wake;  // eventfd: written once to end the reader
    std::thread reader;
    pid_t pid = 0;  // a child made by fork has no reader: it makes a hub of its own
    std::size_t queue_limit = DEFAULT_QUEUE_LIMIT;
    std::atomic<bool> stopping{false};

    // Rounds of the reader that a `flush` asked for (through `wake`), and the last one done: a
    // round begun after the ask reads everything the kernel had queued by then and hands it to
    // the watchers. `reader_ended` once the reader is gone (no round will come).
    std::mutex rounds_mutex;
    std::condition_variable round_over;
    std::uint64_t rounds_asked = 0;
    std::uint64_t rounds_done = 0;
    bool reader_ended = false;
    std::mutex mutex;  // everything below; nothing else is locked while it is held
    // The watchers that hold each watch descriptor.
    std::unordered_map<int, std::vector<Impl*>> holders;
    std::unordered_map<Impl*, std::weak_ptr<Impl>> live;

    static tolvane::Result<std::shared_ptr<Hub>> running();

    ~Hub() {
        // A hub whose start failed has no reader to end (and maybe no eventfd to write).
        if (!reader.joinable()) return;
        stopping.store(true);
        const std::uint64_t one = 1;
        if (::write(wake.get(), &one, sizeof one) < 0) {
            logging::warn(FS_WATCH_TARGET, std::string("couldn't wake the file watchers' reader: ") + std::strerror(errno));
        }
        reader.join();
    }

    void join(const std::shared_ptr<Impl>& impl) {
        std::lock_guard lock(mutex);
        live[impl.get()] = impl;
    }

    // Watches the folder open at `fd` for `impl`, through its /proc/self/fd entry: the watch lands
    // on exactly what was opened, whatever now stands at its path. -1 with errno on failure.
    int add_watch(Impl* impl, int fd, const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        const std::string through = "/proc/self/fd/" + std::to_string(fd);
        int wd = ::inotify_add_watch(inotify.get(), through.c_str(), FS_WATCH_MASK & ~IN_DONT_FOLLOW);
        if (wd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
            // No /proc: the path, without following a link at its end.
            wd = ::inotify_add_watch(inotify.get(), path.c_str(), FS_WATCH_MASK);
        }
        if (wd < 0) return wd;
        std::vector<Impl*>& held_by = holders[wd];
        if (std::find(held_by.begin(), held_by.end(), impl) == held_by.end()) held_by.push_back(impl);
        return wd;
    }

    void release_locked(Impl* impl, int wd) {
        const auto found = holders.find(wd);
        if (found == holders.end()) return;
        std::erase(found->second, impl);
        if (!found->second.empty()) return;
        holders.erase(found);
        ::inotify_rm_watch(inotify.get(), wd);
    }

    void release(Impl* impl, int wd) {
        std::lock_guard lock(mutex);
        release_locked(impl, wd);
    }

    // The watcher is going: it gets no more records, and its watches are let go. Each watch the
    // kernel removes queues a record (IN_IGNORED) for the reader, so a watcher of a large tree let
    // go at once could fill the queue every watcher shares: the removal goes in pieces, waiting
    // while the queue is over half full (at most a second each time, so a reader held up elsewhere
    // cannot hold the removal up for good).
    void leave(Impl* impl, const std::vector<int>& held) {
        {
            std::lock_guard lock(mutex);
            live.erase(impl);
        }
        constexpr std::size_t PIECE = 256;
        for (std::size_t begin = 0; begin < held.size(); begin += PIECE) {
            {
                std::lock_guard lock(mutex);
                for (std::size_t i = begin; i < std::min(held.size(), begin + PIECE); ++i) release_locked(impl, held[i]);
            }
            wait_for_room();
        }
    }

    void wait_for_room() const {
        const auto until = FsWatchClock::now() + std::chrono::seconds(1);
        for (;;) {
            int queued_bytes = 0;
            if (::ioctl(inotify.get(), FIONREAD, &queued_bytes) != 0) return;
            // A record takes at least its header, so this is at least the number queued.
            const auto queued = static_cast<std::size_t>(queued_bytes) / sizeof(inotify_event);
            if (queued < queue_limit / 2 || FsWatchClock::now() >= until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool moves_waiting() {
        std::lock_guard lock(mutex);
        return std::any_of(live.begin(), live.end(), [](const auto& entry) { return entry.first->moves_waiting.load(); });
    }

    // Lets the first halves of renames that waited long enough go, for every watcher that has one.
    void expire_waiting_moves() {
        std::vector<std::shared_ptr<Impl>> waiting;
        {
            std::lock_guard lock(mutex);
            for (const auto& [raw, weak] : live)
                if (raw->moves_waiting.load())
                    if (auto impl = weak.lock()) waiting.push_back(std::move(impl));
        }
        for (const auto& impl : waiting) impl->try_handle();
    }

    // Hands each record of `bytes` to the watchers that hold its watch descriptor (an overflow
    // of the queue to every watcher), in the order the kernel queued them.
    void dispatch(const char* bytes, std::size_t size) {
        std::vector<std::pair<std::shared_ptr<Impl>, std::vector<InotifyRecord>>> targets;
        std::unordered_map<Impl*, std::size_t> target_of;
        const auto add = [&](Impl* raw, const InotifyRecord& record) {
            auto [at, fresh] = target_of.try_emplace(raw, targets.size());
            if (fresh) {
                const auto found = live.find(raw);
                std::shared_ptr<Impl> impl = found == live.end() ? nullptr : found->second.lock();
                targets.emplace_back(std::move(impl), std::vector<InotifyRecord>{});
            }
            if (targets[at->second].first) targets[at->second].second.push_back(record);
        };
        {
            std::lock_guard lock(mutex);
            for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
                inotify_event header{};
                std::memcpy(&header, bytes + at, sizeof header);
                InotifyRecord record{header.wd, header.mask, header.cookie, {}};
                if (header.len > 0) record.name = std::string(bytes + at + sizeof header, ::strnlen(bytes + at + sizeof header, header.len));
                at += sizeof(inotify_event) + header.len;
                if (header.mask & IN_Q_OVERFLOW) {
                    for (const auto& [raw, weak] : live) add(raw, record);
                    continue;
                }
                const auto found = holders.find(header.wd);
                if (found == holders.end()) continue;
                for (Impl* raw : found->second) add(raw, record);
                // The kernel has removed the watch.
                if (header.mask & IN_IGNORED) holders.erase(found);
            }
        }
        for (auto& [impl, records] : targets)
            if (impl && !records.empty()) impl->deliver(std::move(records));
    }

    // The reader thread: waits for the kernel, a round a `flush` asked for, or the end; reads
    // everything there is, and, while the first half of a rename waits, gives its partner a moment
    // before judging it moved out.
    void run_reader() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd waits[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int ready = ::poll(waits, 2, moves_waiting() ? MOVE_PARTNER_WAIT_MS : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                logging::warn(FS_WATCH_TARGET, std::string("the file watchers stopped reading: ") + std::strerror(errno));
                return;
            }
            if (stopping.load()) return;
            std::uint64_t round = 0;
            if (waits[1].revents != 0) {
                std::uint64_t woken = 0;
                if (::read(wake.get(), &woken, sizeof woken) < 0 && errno != EAGAIN) {
                    logging::warn(FS_WATCH_TARGET, std::string("the file watchers stopped reading: ") + std::strerror(errno));
                    return;
                }
            }
            {
                std::lock_guard lock(rounds_mutex);
                round = rounds_asked;
            }
            if (waits[0].revents != 0) detail::before_reading();
            if (ready > 0) {
                for (;;) {
                    const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
                    if (got < 0) {
                        if (errno == EINTR) continue;
                        if (errno == EAGAIN) break;
                        logging::warn(FS_WATCH_TARGET,
                                      std::string("the file watchers stopped reading: ") + std::strerror(errno));
                        return;
                    }
                    dispatch(buffer, static_cast<std::size_t>(got));
                    if (stopping.load()) return;
                }
            }
            expire_waiting_moves();
            std::lock_guard lock(rounds_mutex);
            if (round != rounds_done) {
                rounds_done = round;
                round_over.notify_all();
            }
        }
    }

    // Asks the reader for a round and waits until it is over (or the reader is gone): every record
    // the kernel had queued before the call has then been handed to its watchers.
    void read_round() {
        std::unique_lock lock(rounds_mutex);
        const std::uint64_t asked = ++rounds_asked;
        const std::uint64_t one = 1;
        if (::write(wake.get(), &one, sizeof one) < 0) return;
        round_over.wait(lock, [&] { return rounds_done >= asked || reader_ended; });
    }
};

int Watcher::Impl::add_watch_on(int fd, const std::filesystem::path& path) { return hub->add_watch(this, fd, path); }

void Watcher::Impl::release_watch(int wd) { hub->release(this, wd); }

namespace {

struct HubRegistry {
    std::mutex mutex;
    std::weak_ptr<Watcher::Hub> hub;
};

HubRegistry& hub_registry() {
    static auto* registry = new HubRegistry;  // never destroyed: watchers may outlive static objects
    return *registry;
}

std::size_t read_queue_limit() {
    long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    return limit > 0 ? static_cast<std::size_t>(limit) : DEFAULT_QUEUE_LIMIT;
}

tolvane::Err<std::string> start_failure(int code) {
    return tolvane::fail(std::string("couldn't start a file watcher: ") + std::strerror(code));
}

}  // namespace

tolvane::Result<std::shared_ptr<Watcher::Hub>> Watcher::Hub::running() {
    HubRegistry& registry = hub_registry();
    std::lock_guard lock(registry.mutex);
    if (auto hub = registry.hub.lock(); hub && hub->pid == ::getpid()) return hub;
    auto hub = std::make_shared<Hub>();
    hub->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (hub->inotify.get() < 0) return start_failure(errno);
    hub->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (hub->wake.get() < 0) return start_failure(errno);
    hub->pid = ::getpid();
    hub->queue_limit = read_queue_limit();
    try {
        hub->reader = std::thread([raw = hub.get()] {
            guarded_thread("reader", [raw] { raw->run_reader(); });
            std::lock_guard lock(raw->rounds_mutex);
            raw->reader_ended = true;
            raw->round_over.notify_all();
        });
    } catch (const std::system_error& e) {
        return start_failure(e.code().value());
    }
    registry.hub = hub;
    return hub;
}

bool is_shortage(std::string_view failure) {
    // Every failure ends with the system's text (or LIMIT_TEXT for the watch limit), after ": ".
    if (failure.ends_with(std::string(": ") + LIMIT_TEXT)) return true;
    for (int code : {EMFILE, ENFILE, ENOMEM, EAGAIN, ENOSPC})
        if (failure.ends_with(std::string(": ") + std::strerror(code))) return true;
    return false;
}

Watcher::Watcher(std::shared_ptr<Hub> hub, std::shared_ptr<Impl> impl)
    : hub_(std::move(hub)), impl_(std::move(impl)) {}

tolvane::Result<std::unique_ptr<Watcher>> Watcher::create(std::chrono::milliseconds interval, Handler handler) {
    auto hub = Hub::running();
    if (!hub) return tolvane::fail(hub.error());
    auto impl = std::make_shared<Impl>();
    impl->hub = hub->get();
    impl->delivery = std::make_shared<DeliveryShared>(std::move(handler));
    try {
        impl->deliverer = std::thread([shared = impl->delivery, interval] {
            guarded_thread("delivery", [&] { run_delivery(shared, interval); });
            std::lock_guard lock(shared->mutex);
            shared->ended = true;
            shared->flushed.notify_all();
        });
    } catch (const std::system_error& e) {
        return start_failure(e.code().value());
    }
    (*hub)->join(impl);
    return std::unique_ptr<Watcher>(new Watcher(std::move(*hub), std::move(impl)));
}

tolvane::Status Watcher::watch(const std::filesystem::path& folder, Mode mode) {
    Impl& impl = *impl_;
    const auto failed = [&](const std::string& text) {
        return tolvane::fail("couldn't watch " + folder.string() + ": " + text);
    };
    // The system would be handed only the part before the NUL: another folder.
    if (folder.native().find('\0') != std::string::npos) return failed(NUL_IN_PATH_TEXT);
    auto opened = open_folder(folder);
    if (!opened) return failed(opened.error().text());
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return failed(std::strerror(errno));
    HeldWatchSet held(impl);
    impl.read_at = FsWatchClock::now();
    const int wd = impl.add_watch_on(opened->get(), folder);
    if (wd < 0) return failed(watch_error_text(errno));
    const std::size_t root = impl.roots.size();
    impl.roots.push_back(WatchRoot{folder, mode, st.st_dev, st.st_ino, wd, false});
    impl.record(wd, root, "");
    if (mode == Mode::recursive) impl.walk(root, std::move(*opened), "", false, true);
    impl.flush_outgoing();
    return {};
}

void Watcher::flush() {
    Impl& impl = *impl_;
    hub_->read_round();
    // What that round read is in this watcher's inbox; whoever holds the watch set hands it to
    // the delivery thread before letting it go.
    { HeldWatchSet held(impl); }
    DeliveryShared& shared = *impl.delivery;
    std::unique_lock lock(shared.mutex);
    const std::uint64_t asked = ++shared.flushes_asked;
    shared.wake.notify_all();
    shared.flushed.wait(lock, [&] { return shared.flushes_done >= asked || shared.ended || shared.stop.load(); });
}

Watcher::~Watcher() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.delivery->mutex);
        impl.delivery->stop.store(true);  // also cuts short a walk under way
    }
    impl.delivery->wake.notify_all();
    // No record is handled from here on; the watches go back to the hub.
    hub_->leave(&impl, impl.close());
    if (impl.deliverer.joinable()) {
        // From inside the handler: the delivery thread ends by itself once the handler returns.
        if (impl.deliverer.get_id() == std::this_thread::get_id()) {
            impl.deliverer.detach();
        } else {
            impl.deliverer.join();
        }
    }
}

}  // namespace platform::fs_watch
