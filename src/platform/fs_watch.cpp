// The inotify watcher: a reader thread that turns the kernel's records into paths and keeps the
// watch set in step with the tree, and a delivery thread that debounces and calls the handler.
//
// The reader owns the watch set (behind `watches_mutex`, which `watch` also takes). Folders are
// tracked by watch descriptor as (root, path relative to the root), and by that pair in an ordered
// map, so the folders below a renamed or departed folder are one range of it.
#include "platform/fs_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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

// How long the first half of a rename waits for its second half when nothing else arrives.
constexpr int MOVE_PARTNER_WAIT_MS = 10;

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
// due batch to the handler. Sleeps without ticking while nothing is pending.
void run_delivery(const std::shared_ptr<DeliveryShared>& shared, std::chrono::milliseconds interval) {
    Debouncer debouncer(interval);
    const auto tick = std::max(debouncer.tick(), std::chrono::milliseconds(1));
    auto next_tick = FsWatchClock::now() + tick;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->queue.empty() && debouncer.empty()) {
            shared->wake.wait(lock, [&] { return shared->stop.load() || !shared->queue.empty(); });
            next_tick = FsWatchClock::now() + tick;
        }
        shared->wake.wait_until(lock, next_tick, [&] { return shared->stop.load(); });
        if (shared->stop.load()) return;
        const auto now = FsWatchClock::now();
        if (now < next_tick) continue;
        next_tick += tick;
        if (next_tick <= now) next_tick = now + tick;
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
        for (Batch& batch : debouncer.take_due(FsWatchClock::now())) batches.push_back(std::move(batch));
        for (Batch& batch : batches) {
            if (shared->stop.load()) return;
            call_handler(*shared, std::move(batch));
        }
        lock.lock();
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

struct Watcher::Impl {
    std::shared_ptr<DeliveryShared> delivery;
    Fd inotify;
    Fd wake;  // eventfd: written once to end the reader
    std::thread reader;
    std::thread deliverer;

    std::mutex watches_mutex;  // everything below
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

    // Watches the folder open at `fd`, through its /proc/self/fd entry: the watch lands on exactly
    // what was opened, whatever now stands at its path. -1 with errno on failure.
    int add_watch_on(int fd, const std::filesystem::path& path) {
        const std::string through = "/proc/self/fd/" + std::to_string(fd);
        const int wd = ::inotify_add_watch(inotify.get(), through.c_str(), FS_WATCH_MASK & ~IN_DONT_FOLLOW);
        if (wd >= 0 || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return wd;
        // No /proc: the path, without following a link at its end.
        return ::inotify_add_watch(inotify.get(), path.c_str(), FS_WATCH_MASK);
    }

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
            ::inotify_rm_watch(inotify.get(), wd);
            folder_of.erase(wd);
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
                if (!folder_of.contains(wd)) ::inotify_rm_watch(inotify.get(), wd);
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

    void handle(const inotify_event& record_in) {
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
        if (record_in.len == 0 || record_in.name[0] == '\0') {
            emit_path(folder.root, folder.rel);  // the folder's own metadata
            return;
        }
        const std::string name = record_in.name;
        const std::string rel = join_rel(folder.rel, name);
        const bool is_folder = (record_in.mask & IN_ISDIR) != 0;
        const bool recursive = root.mode == Mode::recursive;
        if (record_in.mask & IN_MOVED_FROM) {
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

    void handle_all(const char* bytes, std::size_t size) {
        std::lock_guard lock(watches_mutex);
        read_at = FsWatchClock::now();
        for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
            const auto* one = reinterpret_cast<const inotify_event*>(bytes + at);
            handle(*one);
            at += sizeof(inotify_event) + one->len;
        }
        flush_outgoing();
    }

    bool moves_pending() {
        std::lock_guard lock(watches_mutex);
        return !pending_moves.empty();
    }

    void expire_moves_now() {
        std::lock_guard lock(watches_mutex);
        read_at = FsWatchClock::now();
        expire_moves();
        flush_outgoing();
    }

    // The reader thread: waits for the kernel or the end, reads everything there is, and, while
    // the first half of a rename waits, gives its partner a moment before judging it moved out.
    void run_reader() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd waits[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int ready = ::poll(waits, 2, moves_pending() ? MOVE_PARTNER_WAIT_MS : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                logging::warn(FS_WATCH_TARGET, std::string("a file watcher stopped reading: ") + std::strerror(errno));
                return;
            }
            if (waits[1].revents != 0 || delivery->stop.load()) return;
            if (ready == 0) {
                expire_moves_now();
                continue;
            }
            detail::before_reading();
            for (;;) {
                const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN) break;
                    logging::warn(FS_WATCH_TARGET,
                                  std::string("a file watcher stopped reading: ") + std::strerror(errno));
                    return;
                }
                handle_all(buffer, static_cast<std::size_t>(got));
                if (delivery->stop.load()) return;
            }
        }
    }
};

bool is_shortage(std::string_view failure) {
    // Every failure ends with the system's text (or LIMIT_TEXT for the watch limit), after ": ".
    if (failure.ends_with(std::string(": ") + LIMIT_TEXT)) return true;
    for (int code : {EMFILE, ENFILE, ENOMEM, EAGAIN, ENOSPC})
        if (failure.ends_with(std::string(": ") + std::strerror(code))) return true;
    return false;
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tolvane::Result<std::unique_ptr<Watcher>> Watcher::create(std::chrono::milliseconds interval, Handler handler) {
    const auto failed = [](int code) { return tolvane::fail(std::string("couldn't start a file watcher: ") + std::strerror(code)); };
    auto impl = std::make_unique<Impl>();
    impl->delivery = std::make_shared<DeliveryShared>(std::move(handler));
    impl->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (impl->inotify.get() < 0) return failed(errno);
    impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (impl->wake.get() < 0) return failed(errno);
    Impl* raw = impl.get();
    std::unique_ptr<Watcher> watcher(new Watcher(std::move(impl)));
    try {
        raw->reader = std::thread([raw] { guarded_thread("reader", [raw] { raw->run_reader(); }); });
        raw->deliverer = std::thread([shared = raw->delivery, interval] {
            guarded_thread("delivery", [&] { run_delivery(shared, interval); });
        });
    } catch (const std::system_error& e) {
        return failed(e.code().value());
    }
    return watcher;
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
    std::lock_guard lock(impl.watches_mutex);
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

Watcher::~Watcher() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.delivery->mutex);
        impl.delivery->stop.store(true);
    }
    impl.delivery->wake.notify_all();
    const std::uint64_t one = 1;
    if (::write(impl.wake.get(), &one, sizeof one) < 0) {
        logging::warn(FS_WATCH_TARGET, std::string("couldn't wake a file watcher's reader: ") + std::strerror(errno));
    }
    if (impl.reader.joinable()) impl.reader.join();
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
