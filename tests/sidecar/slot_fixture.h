// A registered AppState with its sidecar slot, and stand-in sidecars: real child processes whose
// stdin is the slot's pipe (a recorder that keeps every byte it is written, one that reads one line
// and leaves, one that never reads), started through the `spawn_sidecar` hook with real
// generations. No Node and no output readers are involved.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "preferences/preferences.h"
#include "process/process.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace sidecar_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in sidecar running `script` under sh, with `$0` set to `arg`.
inline tolvane::Result<sidecar::SidecarHandle> start_stand_in(const std::string& script, const std::string& arg) {
    auto child = process::start({.argv = {"sh", "-c", script, arg},
                                 .stdin_mode = process::Stdio::pipe,
                                 .stdout_mode = process::Stdio::null,
                                 .stderr_mode = process::Stdio::null,
                                 .kill_on_drop = false});
    if (!child) return tolvane::fail(child.error());
    sidecar::SidecarHandle handle;
    handle.child = std::move(child).value();
    handle.generation = sidecar::take_generation();
    return handle;
}

// Lines of a file written by a child, waiting until it holds at least `count` of them.
inline std::vector<std::string> wait_lines(const fs::path& file, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const std::string bytes = testing_support::read_file(file);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(bytes.substr(start, end - start));
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(10ms);
    }
}

class SlotFixture : public ::testing::Test {
protected:
    // The states stay registered from one test of a suite to the next: the output readers of a
    // killed sidecar may still be finishing, and they reach AppState and the transcript state
    // when its output ends. A test starts from an empty slot all the same. The suite's end
    // forgets them, so a suite after it in the same process may register its own.
    static void TearDownTestSuite() { tolvane::managed::clear(); }
    void SetUp() override {
        // As the core's run does: a write to a sidecar that is gone fails with EPIPE.
        tasks::ignore_sigpipe();
        preferences::unload();
        if (!tolvane::managed::try_get<tolvane::AppState>())
            tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        if (!tolvane::managed::try_get<sidecar::SidecarState>())
            tolvane::managed::manage(std::make_shared<sidecar::SidecarState>());
        // A real sidecar's output reaches the transcript hooks.
        if (!tolvane::managed::try_get<open_transcripts::TranscriptState>())
            tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        auto slot = sidecar_slot().lock();
        *slot = sidecar::Sidecar{};
    }
    void TearDown() override {
        {
            auto slot = sidecar_slot().lock();
            if (slot->handle) (void)slot->handle->child.kill(SIGKILL);
            slot->handle.reset();
        }
        preferences::unload();
    }

    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    tasks::AsyncGuarded<sidecar::Sidecar>& sidecar_slot() { return tolvane::managed::get<sidecar::SidecarState>().slot; }

    // Each start records to its own file (`record` for the first, `record.1` for the second, ...).
    void use_recorders() {
        spawn_.emplace(sidecar::spawn_sidecar, [this]() -> tolvane::Result<sidecar::SidecarHandle> {
            const int n = spawns++;
            return start_stand_in("exec cat > \"$0\"", record(n).string());
        });
    }
    fs::path record(int start = 0) {
        return start == 0 ? home.root() / "record" : home.root() / ("record." + std::to_string(start));
    }

    testing_support::TempHome home;
    std::atomic<int> spawns{0};
    std::optional<testing_support::HookOverride<tolvane::Result<sidecar::SidecarHandle>()>> spawn_;
};

// Whether the process `pid` has ended (and been reaped) within `limit`.
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace sidecar_test
