// Git availability: at start-up, make sure a git program is known; when none is, install the
// managed git in the background, and have every git call wait until it is there or the install
// has failed. Distinct install failures go to the crash-report service once per run.
//
// Where no managed git can be installed (the installer says so), start-up starts nothing: the
// phase stays `Idle` and git calls fail with GIT_UNAVAILABLE.
//
// Thread-safety: every function and every member may be called from any thread. `wait_for_git`
// and `GitSetup::wait` block (pool threads only); `start` blocks only while the program is
// resolved and returns without waiting for the install. One `GitSetup` runs at most one download
// task; its phase is published to any number of waiters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

namespace git_setup {

// The texts a git call fails with when no git can be had.
inline constexpr const char* GIT_UNAVAILABLE = "Git isn't available on this computer, and Tolvane can't install it here.";
inline constexpr const char* GIT_DOWNLOAD_FAILED =
    "Tolvane couldn't download git. Check your internet connection and try again.";

// The state of the managed-git download.
struct Phase {
    enum class Kind { Idle, Downloading, Ready, Failed };
    Kind kind = Kind::Idle;
    // `Failed` only: the attempts made so far (1 after the first).
    std::uint64_t attempts = 0;

    bool operator==(const Phase&) const = default;
};

// The time the download task goes by: the retry gap and the install limit are measured on it.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    // With `lock` held (it guards what `ready` reads), waits on `cv` until `ready()` or until the
    // clock reaches `deadline`; answers `ready()`.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                            const std::function<bool()>& ready) = 0;
};

// The steady clock of the machine.
std::shared_ptr<Clock> system_clock();

// Installs the managed git.
class Installer {
public:
    virtual ~Installer() = default;
    // False when no managed git can be installed on this platform at all.
    virtual bool available() = 0;
    // One install attempt; progress lines go to `progress`. Success or an error text.
    virtual tolvane::Status install(std::function<void(const std::string&)> progress) = 0;
};

// The tool installer's git: `runtime::can_install("git")` and `runtime::install("git", ...)`.
std::shared_ptr<Installer> runtime_installer();

class GitSetup {
public:
    // The longest one install attempt may take, and the least time between a failed attempt's
    // end and the next attempt's start.
    static constexpr std::chrono::seconds INSTALL_TIMEOUT{900};
    static constexpr std::chrono::seconds RETRY_GAP{30};
    static constexpr const char* DOWNLOAD_FAILED_REASON = "download failed";

    GitSetup(std::shared_ptr<Installer> installer, std::shared_ptr<Clock> clock);
    // Ends a download task that is waiting for a retry, and wakes every waiter (they fail with
    // GIT_UNAVAILABLE); an install attempt already running is abandoned, not interrupted.
    ~GitSetup();
    GitSetup(const GitSetup&) = delete;
    GitSetup& operator=(const GitSetup&) = delete;

    Phase phase() const;
    // How many calls wait on the phase now (for tests and diagnostics).
    std::size_t waiting() const;

    // Start-up found no git program: when the installer is available, logs, publishes
    // `Downloading` and starts the download task without waiting for it; otherwise the phase
    // stays `Idle`. Answers whether the task was started; a second call starts nothing.
    bool begin_download();

    // Waits for the download: succeeds at `Ready`; fails with GIT_UNAVAILABLE at `Idle`, with
    // GIT_DOWNLOAD_FAILED when the running attempt, or the retry this call asked for, failed.
    // Finding `Failed`, it asks the task for one more attempt first.
    tolvane::Status wait();

    // Sends the redacted `detail` to the crash-report service under `reason`, unless the same
    // redacted text was sent before by this instance; answers whether it was sent.
    bool report_once(const std::string& reason, const std::string& detail);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process's one instance, made on first use with the runtime installer and the machine clock.
GitSetup& SETUP();

// One crash report, at error level: "git setup: <reason>", tag `runtime` "git-setup",
// fingerprint ["git-setup", reason], extra `reason` = detail. Nothing while reports are disabled.
void report(const std::string& reason, const std::string& detail);

// Resolves the git program from `candidates` (`runtime::cache_git`) and, when none is found,
// has `setup` begin the download. The body of `start`.
void start_with(GitSetup& setup, const std::vector<std::filesystem::path>& candidates);

// Resolves the git program and, when the machine has none, starts the managed-git install in the
// background (`start_with` on SETUP with the system candidates). Called once by the setup hook,
// after the windows are restored.
extern tolvane::Hook<void()> start;

// Returns at once while the start-up resolution has not run or a program is resolved; otherwise
// waits on `setup` (SETUP when not given).
tolvane::Status wait_for_git(GitSetup& setup);
tolvane::Status wait_for_git();

}  // namespace git_setup
