// Folder watchers: tell every window which files of a watched folder changed on disk, so the UI
// can refresh its tree, its file index and its activity feed.
//
// A window asks for a folder with `watch_home` and gives it up with `unwatch_home`; a destroyed
// window gives up all of its folders (`release_window_watchers`). One recursive watcher runs per
// folder path, shared by every window that asked for that path. Changes are debounced for 500 ms,
// filtered (the `.git` folder at any depth, operating-system junk names, what the folder's
// top-level `.gitignore` ignores; activity entries under `.tolvane/activity` always pass), made
// relative to the folder with '/' as separator and announced to every window as "home-changed"
// (`{"paths":[...],"root":"<path as passed>"}`), after the folder's cached read-only scan is
// marked stale.
//
// Each folder path has a slot, never removed, holding two counters shared with the handlers of
// its watchers. Every `watch_home` advances the first and takes the new value as its start's
// ticket; a release that leaves the slot without windows advances it too. A start installs its
// watcher only while that counter still equals its ticket. The second counts only the releases: a
// handler announces while it still equals its value at the start, so a released watcher stays
// quiet until it is stopped, while one that a later `watch_home` replaces goes on announcing until
// its replacement is installed (watching the whole tree), and then hands over what it still holds
// (`fs_watch::Watcher::flush`) before it is stopped. The new watcher's first walk reports nothing,
// so a change made while it walks is reported by the running one: none is lost, and a change may
// be reported by both.
//
// A path has at most one start task at a time, queued or running. A `watch_home` that finds one
// starts none of its own: when that task is done with the start it is making it takes the newest
// request (the counter's value then) and starts again, so requests that came meanwhile are
// replaced by the last, as the tickets would decide anyway. A storm of calls thus costs one task,
// and one system watcher being started beside the running one, whatever its size.
//
// Nothing here fails towards the UI (the commands answer null at once). A start that fails is
// logged ("home watcher registration failed for ..."). When it failed for want of system
// resources (descriptors, memory, threads, inotify instances or watches) and is still the newest
// request, it is tried again after 1 s, then 2, 4, 8, 16 and every 30 s ("home watcher: trying
// again in N s for ..."), until it succeeds or a newer request or a release comes, while the
// watcher already running for the path (if any) stays and announces; any other failure (a missing
// folder, not a folder, no access) stops that watcher and leaves the path held without one until
// its next `watch_home`.
//
// Thread-safety: the commands run on the main thread and hold the state's lock only to change the
// map; starting a watcher (canonicalising, reading `.gitignore`, watching) runs on a blocking
// task, and a watcher is stopped only after the lock is released, on a blocking task, never on
// the main thread. Handlers run on their watcher's delivery thread and never take the state's
// lock: they read the shared counter atomically. No other lock is taken while the state's lock is
// held. The state must be owned by a shared pointer (as managed states are): a start's task holds
// it weakly and drops its watcher when the state is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/fs_watch.h"

namespace tolvane {
class Commands;
}

namespace home_watcher {

// The log target of every line of this module.
inline constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::home_watcher";
// How long changes are held back before they are announced.
inline constexpr std::chrono::milliseconds DEBOUNCE_INTERVAL{500};
// A top-level `.gitignore` larger than this counts as unreadable (no rules).
inline constexpr std::uint64_t MAX_GITIGNORE_BYTES = 1024 * 1024;

// Orders folder paths component by component as passed, ignoring empty components, so "/a/b",
// "/a//b" and "/a/b/" are one key; nothing is resolved ("/a/./b" and a link are other keys).
struct PathComponentsLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// A start's ticket: the slot's shared counter and the value it holds for the request started.
struct Ticket {
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    std::uint64_t value = 0;
    // Whether no later start or release has advanced the counter since.
    bool current() const { return counter && counter->load() == value; }
};

// Waits before a start that failed for want of resources is tried again: 1, 2, 4, 8, 16 s, then
// every 30 s. `failures` counts the failed starts of the request so far (1 for the first).
std::chrono::seconds retry_delay(std::uint32_t failures);

// A running watcher of one folder path. Destroying it stops the watcher and joins its threads.
struct Active {
    std::unique_ptr<platform::fs_watch::Watcher> watcher;
    // What the watcher was started on: the canonical form of the slot's path, or the path
    // unchanged when it could not be made canonical.
    std::filesystem::path canonical_root;
};

// One folder path's entry.
struct RootSlot {
    std::optional<Active> active;
    // 0 when the slot is made; advanced by every `watch_home` and every release. Decides which
    // start installs its watcher.
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // 0 when the slot is made; advanced only by a release that leaves the slot without windows.
    // Shared with every handler started for the slot: it decides which may announce.
    std::shared_ptr<std::atomic<std::uint64_t>> releases = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The labels of the windows that asked for the path.
    std::set<std::string> windows;
    // Whether the path's start task is queued or running (there is at most one).
    bool starting = false;
    // The counter's value the last start was begun for; 0 before the first.
    std::uint64_t started = 0;
    // The path as the newest `watch_home` passed it (a start announces it as `root`).
    std::string requested;
    // Starts of the request `shortage_ticket` that failed for want of resources, in a row.
    std::uint32_t shortages = 0;
    std::uint64_t shortage_ticket = 0;
};

// The managed state: one mutex around the slots, keyed by the path as the UI passed it.
class HomeWatcherState : public std::enable_shared_from_this<HomeWatcherState> {
public:
    // `watch_home`'s change to the map: makes the slot when there is none, adds `window`, advances
    // the counter and answers the new ticket, and whether the caller must start the path's start
    // task (none was queued or running; it is marked as started).
    struct Held {
        Ticket ticket;
        bool start_task = false;
    };
    Held hold(const std::filesystem::path& path, const std::string& window);
    // The start task's next step, under the lock: the newest request (its ticket, the releases'
    // ticket for its handler, and its path as passed) when it is held by a window and was not
    // started yet (marked as started), or none, and then the task is marked as ended.
    struct Request {
        Ticket ticket;
        Ticket announcing;
        std::string path;
    };
    std::optional<Request> next_start(const std::filesystem::path& path);
    // A start for `ticket` failed for want of resources: counts the failure and answers the
    // count, or none when the ticket is no longer current.
    std::optional<std::uint32_t> note_shortage(const std::filesystem::path& path, std::uint64_t ticket);
    // The retry of a start that failed for want of resources: when `ticket` is still current, marks
    // it to be started again and answers whether the caller must start the start task.
    bool retry_if_current(const std::filesystem::path& path, std::uint64_t ticket);
    // Paths whose start task is queued or running (for tests and diagnostics).
    std::size_t pending_starts() const;
    // `unwatch_home`'s change: removes `window` from the path's slot (none: nothing happens); when
    // no window is left, advances the counter and answers the running watcher, taken out.
    std::optional<Active> release(const std::filesystem::path& path, const std::string& window);

    // What `install_if_current` leaves to stop once the lock is released: the watcher it replaced
    // (installed), or the started one itself (not installed).
    struct Installed {
        bool installed = false;
        std::optional<Active> to_stop;
    };
    // Puts `started` into the slot when the slot's counter still equals `ticket`.
    Installed install_if_current(const std::filesystem::path& path, std::uint64_t ticket, Active started);
    // Takes the slot's running watcher out when the slot's counter still equals `ticket`.
    std::optional<Active> take_if_current(const std::filesystem::path& path, std::uint64_t ticket);
    // The canonical roots of the slots with a running watcher, in the order of the slots' paths.
    std::vector<std::filesystem::path> watched_roots() const;
    // Removes `label` from every slot; each slot left without windows has its counter advanced and
    // its running watcher taken out. Answers those watchers in the order of the slots' paths.
    std::vector<Active> release_window(const std::string& label);

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, RootSlot, PathComponentsLess> slots_;
};

// True when, among the components of `relative` ('/'-separated; empty pieces skipped),
// ".tolvane" is immediately followed by "activity", anywhere in the path.
bool is_activity_path(std::string_view relative);

// What a start's handler holds besides its rules: the folder path as passed (for the stale mark
// and the payload) and the releases' ticket of its start (it announces while that is current).
struct HandlerContext {
    std::string path;
    Ticket announcing;
};

// Reads the ignore rules of `canonical_root`'s own `.gitignore` (no other file; missing,
// unreadable, not a regular file or over MAX_GITIGNORE_BYTES: no rules) and starts a recursive
// watcher on `canonical_root` whose handler filters, marks stale and announces as above. Fails
// with the watcher's error text.
tolvane::Result<Active> start_home_watcher(const std::filesystem::path& canonical_root, HandlerContext context);

// The commands, for the calling window `window`. `watch_home` starts settling the folder's
// activity (`activity_capture::settle::spawn`) on every call, then starts the watcher on a
// blocking task and returns without waiting. Neither fails.
void watch_home(HomeWatcherState& state, const std::string& window, const std::string& path);
void unwatch_home(HomeWatcherState& state, const std::string& window, const std::string& path);
// The canonical roots of every running watcher, of every window, as text (invalid UTF-8 as
// U+FFFD), in the order of the slots' paths.
std::vector<std::string> watched_home(const HomeWatcherState& state);

// Gives up every folder the window `label` asked for (the managed state's, when one is
// registered); watchers left without windows are stopped together on one blocking task. Returns
// at once; never fails. The shell's window-event hook calls it first for every destroyed window.
extern tolvane::Hook<void(const std::string& label)> release_window_watchers;

// Registers `watch_home`, `unwatch_home` and `watched_home`.
void register_commands(tolvane::Commands& commands);

}  // namespace home_watcher
