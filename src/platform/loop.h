// The headless main loop: the main thread's queue of work, run events, exit, signals and the
// second-launch hand-over.
//
// The thread that calls `run_loop` is the main thread until the loop returns. `post` may be called
// from any thread; the hooks run on the main thread. A later native host can replace this file's
// implementation without touching the core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"

namespace platform {

enum class RunEventKind { ready, exit_requested, exit };

class RunEvent {
public:
    RunEvent(RunEventKind kind, std::optional<int> code) : kind_(kind), code_(code) {}
    RunEventKind kind() const { return kind_; }
    // The exit code of an explicit exit; absent when the last window closed.
    std::optional<int> code() const { return code_; }
    // Keeps the app running. Only an exit request without a code can be prevented.
    void prevent_exit() {
        if (kind_ == RunEventKind::exit_requested && !code_) prevented_ = true;
    }
    bool prevented() const { return prevented_; }

private:
    RunEventKind kind_;
    std::optional<int> code_;
    bool prevented_ = false;
};

struct LoopHooks {
    // Runs once on the main thread when the loop is ready, before the ready event reaches
    // `on_run_event`. An error ends the loop: "Failed to setup app: <error>" on standard error
    // and exit status 1.
    std::function<tolvane::Status()> setup;
    std::function<void(RunEvent&)> on_run_event;
    // A second launch handed over through the single-instance channel: its argv and folder.
    std::function<void(const std::vector<std::string>& argv, const std::string& cwd)> on_second_launch;
    // Runs on the main thread after the exit handlers, just before a restart replaces the process:
    // what the caller of `run_loop` does once it returns, a restart never reaches.
    std::function<void()> before_restart;
};

// Runs the loop on the calling thread until an exit proceeds; answers the exit code. SIGTERM,
// SIGINT and SIGHUP ask for exit(0) while it runs. When an exit proceeds, the Exit run event is
// delivered, then the exit handlers run, then (for a restart) `before_restart` and the process
// replaces itself. The loop can run again after it returned (tests); window records are cleared
// at each start.
int run_loop(LoopHooks hooks);

// Queues `fn` to run on the main thread. Work posted while no loop runs waits for the next one.
void post(std::function<void()> fn);
bool on_main_thread();
bool loop_running();

// An explicit exit from any thread: ExitRequested with the code (cannot be prevented), then Exit,
// then the exit handlers, then the loop returns the code.
void exit(int code);

// A restart from any thread: as exit(0), and once the exit handlers have run the process replaces
// itself with the same program (/proc/self/exe) and the same arguments (/proc/self/cmdline).
void restart();

// Exit handlers: work that must happen before the process ends or replaces itself (releasing the
// bridge socket, saving window geometry). They run once, on the main thread, when the loop ends:
// after the Exit run event, or after a failed setup; last registered first; a handler that throws is logged and the others still run. Each
// runs at most once: the list is empty afterwards. Answers an id for `remove_exit_handler`.
std::uint64_t on_exit(std::function<void()> handler);
void remove_exit_handler(std::uint64_t id);

// What a restart does after the exit handlers: by default execv of /proc/self/exe with `argv`,
// which returns only on failure (the loop then logs it and returns 1). Tests set their own; an
// empty function restores the default.
using Reexec = std::function<tolvane::Status(const std::vector<std::string>& argv)>;
void set_reexec(Reexec reexec);

// The program file a restart runs, with this process's arguments. By default (and after an empty
// path) /proc/self/exe, which keeps naming the old build's file once an update has replaced the
// program folder: the install sets the new build's program here so that a restart runs it.
void set_restart_program(std::filesystem::path program);
std::filesystem::path restart_program();

// Hands a second launch to the loop's hook, on the main thread. `handed` (when given) hears once
// whether the hook got it: true once the hook ran; false at once when an exit is already under way
// (the Exit event is being delivered, its handlers run, or the loop ended after it), or later when
// an exit proceeds (or the setup fails) before the launch's turn came. A launch posted before the
// loop runs waits for it.
void deliver_second_launch(const std::vector<std::string>& argv, const std::string& cwd,
                           std::function<void(bool handed)> handed = {});

}  // namespace platform
