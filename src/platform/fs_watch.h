// Watching folders for changes, with debouncing: the one file-system watcher both the folder
// watchers and the single-file watcher stand on (over Linux inotify).
//
// Every watcher of the process stands on one inotify instance and one reader thread (made with the
// first watcher, ended with the last: two descriptors, both close-on-exec, an inotify one and an
// eventfd), which hands each watcher the records of its own watches; the watcher turns them into
// absolute paths. Each watcher has its own delivery thread, which runs the debouncer and calls the
// handler. So a watcher costs one thread and its watches (one per folder, counted against the
// system's `fs.inotify.max_user_watches`), and no descriptor of its own; a folder watched by two
// watchers is one watch. Only changes are watched: creating, deleting, writing, closing
// after a write, metadata, and both halves of a rename. Reading a file raises nothing, so a UI
// that re-reads its tree after a change report does not cause the next one.
//
// Recursive mode watches every folder below the root (walked without following links, never into
// a folder named ".git"); a folder created or moved in later gets watches for its whole subtree
// and one synthetic event per entry found there, so files written before its watch existed are
// still reported. Non-recursive mode watches one folder and joins the two halves of a rename in
// that folder into one event naming both paths.
//
// Errors reach the handler in batches of their own, never beside events:
// - the watched root removed or moved: "watched folder was removed or moved"; changes already
//   pending are handed over first, and the watcher then stays inert (it reports nothing more);
// - the kernel's queue overflowed: "too many changes at once; some were not seen", after which the
//   recursive watch set is rebuilt by walking again;
// - a folder below the root that could not be watched (a folder that vanished mid-walk is not an
//   error): "couldn't watch <path>: <system text>"; when the system's watch limit is reached the
//   text is LIMIT_TEXT and the walk stops there (every further folder would fail the same way);
// - a folder more than 64 levels above where a walk had got to, moved or replaced before the walk
//   came back to the folders in it: "couldn't watch <path>: it was moved or replaced while the
//   folders in it were being watched" (those folders are not watched).
//
// Folders are opened one by one beneath the folder above them without following a link, and the
// watch is placed on what was opened, so a link swapped in for a folder meanwhile can never lead
// the watch outside the tree. A walk keeps at most 64 folders open on its way down: it lets the
// shallowest go and opens it again, beneath where the walk began and checked to be the same
// folder, when it comes back, so a tree of any depth costs a bounded number of descriptors. A
// folder reached through two watched roots of one watcher is reported under the first.
//
// Thread-safety: `watch` may be called from any thread but not from the handler. The handler runs
// on the delivery thread only, one batch at a time. Destroying the watcher stops its delivery
// thread and waits for it (and, for the last watcher, for the shared reader); doing so from inside
// the handler does not wait for the delivery thread (it ends after the handler returns). A walk of
// a large tree in one watcher's `watch` does not hold up the records of the others.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace platform::fs_watch {

// The system text of a failure to watch a folder because the system's watch limit is reached.
inline constexpr const char* LIMIT_TEXT =
    "the system's limit on watched folders is reached (raise fs.inotify.max_user_watches)";

// One debounced change: the absolute paths it names (one, or two for a joined rename: from, to).
// Paths are the watched folder as given to `watch` + "/" + the names below it.
struct Event {
    std::vector<std::filesystem::path> paths;
};

// What the delivery thread hands over: a non-empty list of events, or a non-empty list of errors.
struct Batch {
    std::vector<Event> events;
    std::vector<std::string> errors;
};

using Handler = std::function<void(Batch)>;

// Whether a failure text of `Watcher::create` or `Watcher::watch` says the system ran short of a
// resource the call needs (descriptors, inotify instances or watches, memory, threads), so the
// same call may succeed once some are given back. A missing folder, one that is not a folder or
// cannot be read, and a path holding a NUL are no shortage.
bool is_shortage(std::string_view failure);

enum class Mode { recursive, non_recursive };

class Watcher {
public:
    // Starts the delivery thread (and the shared instance and reader, when no watcher has them
    // running); nothing is watched yet. `interval` is the debounce interval; the delivery thread
    // ticks every interval / 4. Fails with "couldn't start a file watcher: <system text>".
    static tolvane::Result<std::unique_ptr<Watcher>> create(std::chrono::milliseconds interval, Handler handler);

    // Watches `folder` (an absolute path; events name paths under it as given; a link to a folder
    // is followed for `folder` itself only). Fails, leaving nothing watched for it, with "couldn't
    // watch <folder>: <system text>" (a missing folder, not a folder; LIMIT_TEXT for the system's
    // watch limit; "the path holds a NUL byte", which no folder's path does). Folders below it
    // that cannot be watched are reported as errors instead.
    tolvane::Status watch(const std::filesystem::path& folder, Mode mode);

    // Hands every change seen so far to the handler at once, without waiting out the debounce
    // (the records the shared reader has read for this watcher included), and returns once the
    // handler has had them. For a watcher about to be discarded whose changes must not be lost
    // with it. Not from inside the handler (it would wait for itself).
    void flush();

    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    struct Impl;
    // The shared inotify instance and reader.
    struct Hub;

private:
    Watcher(std::shared_ptr<Hub> hub, std::shared_ptr<Impl> impl);
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<Impl> impl_;
};

// The debouncer of the delivery thread, on a clock its caller passes in.
//
// Entries are kept per event (its path list). A batch becomes due at a tick once the watcher has
// been quiet (no new event) for the interval, or once the oldest pending entry has waited one
// interval; a path that keeps changing is therefore still reported every interval. A due batch
// carries every pending entry, in the order each was first seen, so one burst of changes leaves
// in one batch. Errors are kept apart and leave in a batch of their own at the next tick.
//
// Thread-safety: none; the delivery thread owns it.
class Debouncer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Debouncer(std::chrono::milliseconds interval);

    void add(Event event, Clock::time_point now);
    void add_error(std::string error);
    // What is due at `now`: first the errors (if any), then the events; empty batches are left out.
    std::vector<Batch> take_due(Clock::time_point now);
    bool empty() const;
    std::chrono::milliseconds tick() const { return interval_ / 4; }

private:
    struct State;
    std::chrono::milliseconds interval_;
    std::shared_ptr<State> state_;
};

namespace detail {
// For tests. Called on a reader thread each time the kernel has changes for it, before they are
// read: a body that blocks leaves them queued in the kernel (so its queue can overflow).
extern tolvane::Hook<void()> before_reading;
// For tests. Called with a folder's path just before that folder, found below a watched root, is
// opened to be watched: a body may swap what stands there.
extern tolvane::Hook<void(const std::filesystem::path&)> before_opening_folder;
}  // namespace detail

}  // namespace platform::fs_watch
