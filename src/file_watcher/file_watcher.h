// The single-file watcher: tells the web UI that the file it shows changed on disk, so the viewer
// can reload it.
//
// There is one watched file for the whole application, not one per window: the latest successful
// `watch_file`, from whichever window, replaces the file watched before. The watcher watches the
// file's parent folder, not recursively, debounced for 250 ms; a batch that names the watched file
// (a change of contents or metadata, a creation, a removal, or a rename from or onto it) is
// announced once to every window as "file-changed-on-disk", whose payload is the watched path as
// passed (text). Paths are compared component by component as passed (a trailing or doubled '/'
// makes no difference; nothing is resolved). Errors the running watcher reports are dropped.
//
// Errors of `watch_file`: "file has no parent directory" (a root or an empty path), or the
// watcher's own text when it cannot be created or cannot watch the parent folder. A failure
// changes nothing: the file watched before stays watched.
//
// Thread-safety: the commands run on the main thread. The new watcher is made and watching before
// the state's lock is taken; the previous one is stopped (its threads joined) while the lock is
// held, which never waits for the main thread: the handler runs on its own delivery thread, never
// takes the lock, and `platform::emit` never waits. Nothing else is locked while the lock is held.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "platform/fs_watch.h"

namespace tolvane {
class Commands;
}

namespace file_watcher {

// How long changes are held back before they are announced.
inline constexpr std::chrono::milliseconds DEBOUNCE_INTERVAL{250};
inline constexpr std::string_view NO_PARENT_TEXT = "file has no parent directory";

// The running watcher of the watched file. Destroying it stops the watcher and joins its threads.
struct Active {
    std::unique_ptr<platform::fs_watch::Watcher> watcher;  // on the file's parent folder
    std::string watched_path;                              // exactly as passed to `watch_file`
};

// The managed state: one mutex around the optional watched file.
class WatcherState {
public:
    // Stops the watcher of the file watched so far (under the lock) and puts `next` in its place.
    void replace(Active next);
    // Stops and drops the watcher of the watched file, if any (under the lock).
    void clear();
    // The watched path as passed, or none.
    std::optional<std::string> watched_path() const;

private:
    mutable std::mutex mutex_;
    std::optional<Active> active_;
};

// Whether `a` and `b` name the same path component by component, as passed; empty components
// (a trailing or doubled '/') are ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The commands.
tolvane::Status watch_file(WatcherState& state, const std::string& path);
void unwatch_file(WatcherState& state);
// The watched path as text (invalid UTF-8 as U+FFFD), or none.
std::optional<std::string> watched_file(const WatcherState& state);

// Registers `watch_file`, `unwatch_file` and `watched_file`.
void register_commands(tolvane::Commands& commands);

}  // namespace file_watcher
