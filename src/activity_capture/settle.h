// Settling entries left waiting: when a workspace folder is opened, entries whose Save's requests
// step never finished (the app quit or stopped meanwhile) are grouped by their changed paths and
// marked as failed, the way the requests step settles an entry no model answered. One pass runs
// per account and folder; a pass that read everything and settled every entry is not repeated
// until the app starts again.
//
// Thread-safety: the hook may be called and set from any thread (the watcher's delivery thread
// calls it); `Passes` is one mutex around a set; the rest block on file work (pool threads).
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "activity_capture/saved_entry.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace activity_capture::settle {

// Starts settling `folder` in the background and returns at once: with the account's
// "desktop-activity-capture" flag, entries saved before this call and still waiting are settled.
extern tolvane::Hook<void(const std::string& folder)> spawn;

// The process-wide registry of passes: "<account>\n<folder>" keys.
class Passes {
public:
    // True when `enabled` and the key was not yet held (it is then added).
    bool claim(bool enabled, const std::string& key);
    void release(const std::string& key);

private:
    std::mutex mutex_;
    std::set<std::string> keys_;
};
Passes& passes();

// A session that belongs to the workspace.
struct OwnedSession {
    std::string id;
    std::string name;
    bool operator==(const OwnedSession&) const = default;
};

// One entry to settle: its path relative to the workspace, the entry, and its owned session.
struct Waiting {
    std::string path;
    activity::read::SavedEntry entry;
    std::string session_id;
    std::string session_name;
};

struct Scan {
    std::vector<Waiting> waiting;
    bool complete = true;
};

// The workspace record's saved sessions whose worktree is not certainly gone, then the live
// sessions of the open windows on `folder` (a live name wins). False when the record was unreadable.
std::pair<std::vector<OwnedSession>, bool> owned_sessions(const std::string& folder);

// True when the path exists but is no folder, or it or a parent is missing or no folder; any other
// failure (permission denied, I/O) counts as not gone.
bool worktree_confirmed_missing(const std::filesystem::path& worktree);

// The waiting entries of owned sessions saved strictly before `start`, in folder and name order.
Scan waiting_before(const std::filesystem::path& folder, std::chrono::system_clock::time_point start,
                    const std::vector<OwnedSession>& owned);

// Settles one entry without a model once its whole activity folder can be read: true when it was
// rewritten, false when it no longer waited. Errors: "list <folder>: …", "inspect <name>: …",
// "read <name>: …", and the requests step's `apply` texts.
tolvane::Result<bool> settle(const std::filesystem::path& folder, const Waiting& waiting,
                             const std::string& app_version);

// The pass `spawn` runs as a task, with its start time; blocking.
void pass(const std::string& folder, std::chrono::system_clock::time_point start);

}  // namespace activity_capture::settle
