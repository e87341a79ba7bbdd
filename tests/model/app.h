// The app a model trial drives, one of two ways:
//  - in-process: the library in a child forked from the driver (an "app" with the window's state
//    rebuilt from the driver's record at first), which runs each operation through the real command
//    dispatcher and stops at every test hook the library offers (the Save's, the Pull's and the
//    resolution's write of each entry, a copy named beside its entry, the Save's snapshot, a
//    deleted path's removal, the resolution's steps, each path of a cold walk, the session discard)
//    to ask the driver whether to go on; a kill stops the child and every process it started, as a
//    power cut would, and a restart is a new child that first does what the app's start-up does
//    (the finish of session creations and removals cut short, the window as its folder's record
//    brings it back, the sweep of the stages' journals, the put-back of unfinished writes);
//  - program: the built `tolvane`, driven through its bridge; its "hooks" are the files it (or a
//    child) holds open for writing where the operation writes, seen through /proc, at each of which
//    it is stopped while the driver decides.
//
// Thread-safety: one thread (the driver's).
#pragma once

#include <chrono>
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
    // The folders the program watches for writes (the folder or session written, and its stages).
    std::vector<std::filesystem::path> watched;
};

// A test hook reached (in-process), or a file seen open for writing (program; `hook` "write").
struct HookCall {
    std::string hook;
    std::string path;  // the hook's path (relative to the folder written), or the file's (absolute)
};
// Whether the app goes on (true) or is killed where it stands (false).
using AtHook = std::function<bool(const HookCall&)>;

struct Reply {
    bool answered = false;
    bool ok = false;
    nlohmann::json value;
    bool killed = false;      // killed by the driver (at a hook or after the drawn delay)
    std::string killed_where;  // "after 20 ms", "at place_written_entry 2 (notes.txt)"
    // What the drawn kill met, for the log: the app at a hook (in-process), the writes the program
    // held open once it stood still, no write, or the answer, given before the kill could land.
    std::string kill_met;
    bool over_time = false;   // no answer within the operation's time limit (then killed)
    bool crashed = false;     // the app ended on its own
    std::string crash;
    std::chrono::milliseconds took{};
    std::vector<SessionRecord> sessions;  // the window's sessions after the answer
    int left_running = 0;                  // processes the kill left running, waited for
};

class App {
public:
    virtual ~App() = default;
    // Starts the app on the record; with `restart`, after a kill, as the app starts again.
    virtual void start(const Record& record, bool restart) = 0;
    // Runs one operation, killed after `kill_after` (when set) or when `at_hook` says so.
    virtual Reply call(const Request& request, std::optional<std::chrono::milliseconds> kill_after,
                       const AtHook& at_hook) = 0;
    virtual void stop() = 0;
    // Hook calls this way of driving the app can reach.
    virtual bool reaches(const std::string& hook) const = 0;
    // The window's sessions as the app holds them, when it keeps them itself (the program, which
    // restores them from its saved state at a restart); none when the driver's record is the app's.
    virtual std::optional<std::vector<SessionRecord>> sessions() { return std::nullopt; }
};

// The app forked from this process; its log lines go to `log`.
std::unique_ptr<App> in_process_app(std::filesystem::path log);
// The built program (`program`: its path) in `home`.
std::unique_ptr<App> program_app(const testing_support::TempHome& home, std::filesystem::path program,
                                 std::filesystem::path log);

// The longest an operation may take before it counts as hung.
inline constexpr std::chrono::seconds OPERATION_LIMIT{120};

}  // namespace model_trials
