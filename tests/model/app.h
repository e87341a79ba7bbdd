// The app a model trial drives, one of two ways:
//  - in-process: the library in a child forked from the driver (an "app" with the window's state
//    rebuilt from the driver's record at first), which runs each operation through the real command
//    dispatcher;
//  - program: the trials' own build of the program (`tolvane_model_app`: the app's main with the
//    hooks wired), driven through its bridge.
// Both stop at every test hook of the session road (model/hook_wiring.h: the Save's, the Pull's and
// the resolution's write of each entry, a copy named beside its entry, the Save's snapshot and its
// whole write, a deleted path's removal, the resolution's steps, each path of a cold walk and of a
// comparison, the restore's and the discard's writes, the session discard) to ask the driver
// whether to go on. A kill stops the app and every process it started, as a power cut would; a
// restart is a new child (or the program started again) that first does what the app's start-up
// does (the finish of session creations and removals cut short, the windows of the saved window
// list, one per folder, or else the window on the folder, each as its folder's record brings it
// back, the sweep of the stages' journals, the put-back of unfinished writes).
//
// Thread-safety: one thread (the driver's).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
// Requests and replies hold JSON by value, so the full header; only the model's own three sources
// (the driver and the two apps) include this one, and each of them reads JSON itself.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/sequence.h"

namespace testing_support {
class TempHome;
}

namespace model_trials {

struct SessionRecord {
    std::string id;
    std::string name;
    std::string branch;
    std::string worktree;
    std::string fork_point;
};

// What the app's window holds: the folder and its sessions, in order.
struct Record {
    std::filesystem::path folder;
    std::vector<SessionRecord> sessions;
};

// One operation of the app as a command of its window "main".
struct Request {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    // A turn's checkpoint: in-process, what a turn does at its start (an unfinished write put back)
    // and at its end (`checkpoint::checkpoint_changes` of the session, "Changes"); the program takes
    // the `create_checkpoint` command in `command` instead.
    bool turn = false;
    std::optional<GitLimit> git_limit;
    // The longest the operation may take before it counts as hung (`operation_limit`).
    std::chrono::seconds limit{120};
    // The window it runs in: its label, or empty for the window the app started on ("main").
    std::string window;
};

// A test hook reached.
struct HookCall {
    std::string hook;
    // The hook's path: relative to the folder written, or absolute for a hook that names an entry
    // by its folder (`named_beside`).
    std::string path;
};
// Whether the app goes on (true) or is killed where it stands (false).
using AtHook = std::function<bool(const HookCall&)>;

struct Reply {
    bool answered = false;
    bool ok = false;
    nlohmann::json value;
    bool killed = false;      // killed by the driver (at a hook or after the drawn delay)
    std::string killed_where;  // "after 20 ms", "at place_written_entry 2 (notes.txt)"
    // What the drawn kill met, for the log: the app at a hook, at work past one, or the answer,
    // given before the kill could land.
    std::string kill_met;
    bool edited_by_time = false;  // the edit drawn by time was made before the answer
    bool over_time = false;   // no answer within the operation's time limit (then killed)
    bool crashed = false;     // the app ended on its own
    std::string crash;
    std::chrono::milliseconds took{};
    std::vector<SessionRecord> sessions;  // the window's sessions after the answer
    int left_running = 0;                  // processes the kill left running, waited for
    // The second operation started while this one ran (`Timed::second`), and its reply (answered
    // false when it was cut with this one).
    bool second_started = false;
    std::shared_ptr<Reply> second;
};

// What happens by time while an operation runs.
struct Timed {
    std::optional<std::chrono::milliseconds> kill_after;
    std::optional<std::chrono::milliseconds> edit_after;
    std::function<void()> edit;
    // A second operation started at the first hook the operation reaches at which `second_at`
    // answers true (after `at_hook` said go on), then let run to its answer: the call returns
    // once both have answered. Its hooks go on at once.
    std::optional<Request> second;
    std::function<bool(const HookCall&)> second_at;
};

class App {
public:
    virtual ~App() = default;
    // Starts the app on the record; with `restart`, after a kill, as the app starts again.
    virtual void start(const Record& record, bool restart) = 0;
    // Runs one operation: killed after `timed.kill_after` (when set) or when `at_hook` says so;
    // `timed.edit` made once `timed.edit_after` has passed, when the operation still runs then.
    virtual Reply call(const Request& request, const Timed& timed, const AtHook& at_hook) = 0;
    virtual void stop() = 0;
    // The hooks an operation calls on the kind of folder that this way of driving the app reaches,
    // with the weights a draw gives them (`in_folder`: a restore or a discard of the user's folder).
    virtual std::vector<HookDraw> reaches(OpKind kind, FolderKind folder_kind, bool in_folder) const = 0;
    // The window's sessions as the app holds them, when it keeps them itself (the program, which
    // restores them from its saved state at a restart); none when the driver's record is the app's.
    virtual std::optional<std::vector<SessionRecord>> sessions() { return std::nullopt; }
};

// The app forked from this process; its log lines go to `log`.
std::unique_ptr<App> in_process_app(std::filesystem::path log);
// The built program (`program`: its path) in `home`.
std::unique_ptr<App> program_app(const testing_support::TempHome& home, std::filesystem::path program,
                                 std::filesystem::path log);

// The label the driver gives the second window on the folder: in the saved window list, and for
// the in-process app the window it moves onto the folder (the program labels its new windows).
inline constexpr const char* SECOND_WINDOW = "window-5b0e3c9a-7d41-4f2e-9c86-1a2b3c4d5e6f";

// The longest an operation may take before it counts as hung: 120 s, and on a FUSE folder (each
// file an operation looks at or writes costs round trips through the mount, on a stacked folder
// tens of them through both) 100 ms for each of the `files` it holds, when that is longer: a
// restore of the few thousand files of the larger fixture takes 30 to 50 ms a file there on a busy
// machine, on the caseless kind as on the stacked one.
inline constexpr std::chrono::seconds OPERATION_LIMIT{120};
inline std::chrono::seconds operation_limit(FolderKind kind, std::size_t files) {
    if (kind == FolderKind::plain) return OPERATION_LIMIT;
    return std::max(OPERATION_LIMIT, std::chrono::seconds(files / 10));
}

}  // namespace model_trials
