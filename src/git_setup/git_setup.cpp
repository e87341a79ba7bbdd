// Git availability: the start-up resolution, the one download task per setup, the waiters on its
// phase, and the once-per-text crash reports of failed downloads.
#include "git_setup/git_setup.h"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "logging/logging.h"
#include "observability/observability.h"
#include "runtime/git.h"
#include "sidecar_exit/sidecar_exit.h"
#include "tasks/tasks.h"

namespace git_setup {

// Tracks whether git can be had, runs the background install when it can't be found, and lets git
// calls block on the outcome. Start-up tries the candidate paths first; if none resolves, one task
// loops over install attempts and publishes each phase change into a state block shared with the
// waiters. A waiter that finds a failed phase leaves a retry request there, which the task picks
// up once the retry gap has passed. The task and each blocked waiter hold their own share of that
// state, so it outlives the setup object, whose destructor only raises a closing flag and wakes
// them.
struct GitSetup::State {
    std::shared_ptr<Installer> installer;
    std::shared_ptr<Clock> clock;

    // Guards everything below up to `reported`; `changed` is notified on every phase change, on a
    // retry request and when the setup closes.
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase;
    std::uint64_t version = 0;  // counts phase changes, so a waiter sees each one
    bool retry_requested = false;  // a stored permit: several requests before the task looks count as one
    bool task_started = false;
    bool closing = false;
    // Numbers the attempts; a `Failed` phase carries this number, which lets a waiter tell the
    // failure it found from a later one.
    std::uint64_t attempts = 0;
    std::size_t waiting = 0;

    // Held only to test and insert.
    std::mutex reported_mutex;
    std::set<std::string> reported;

    // With `mutex` held.
    void publish(Phase next) {
        phase = next;
        ++version;
        changed.notify_all();
    }
};

namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::git_setup";

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }
};

class RuntimeInstaller final : public Installer {
public:
    bool available() override { return runtime::can_install("git"); }
    tolvane::Status install(std::function<void(const std::string&)> progress) override {
        return runtime::install("git", std::move(progress));
    }
};

// One install attempt's answer, filled by the thread that runs it.
struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<tolvane::Status> result;
};

// Turns a throw into a failed status, so the blocking task always has an answer to store;
// otherwise the waiting side would sit out the whole time limit.
tolvane::Status install_guarded(Installer& installer) {
    try {
        // The download shows no progress of its own.
        return installer.install([](const std::string&) {});
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    } catch (...) {
        return tolvane::fail("the installer failed");
    }
}

// Runs one install attempt on a blocking task, limited to the install time-out. An attempt over
// the limit is abandoned: it runs on, and its answer is dropped.
tolvane::Status install_within_limit(const std::shared_ptr<Installer>& installer, Clock& clock) {
    // Shared with the task rather than kept on this stack, because an abandoned attempt still
    // writes its answer here after this function has returned.
    auto attempt = std::make_shared<Attempt>();
    try {
        tasks::spawn_blocking(
            [attempt, installer] {
                auto result = install_guarded(*installer);
                // Taken only after the install ends: the waiting side must reacquire this mutex to
                // time out, so holding it during the install would defeat the limit.
                std::lock_guard<std::mutex> lock(attempt->mutex);
                attempt->result = std::move(result);
                attempt->done.notify_all();
            },
            "git install");
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
    // Counted from the hand-over to the task, so time spent before the task begins running uses up
    // the limit too.
    const Clock::Instant deadline = clock.now() + GitSetup::INSTALL_TIMEOUT;
    std::unique_lock<std::mutex> lock(attempt->mutex);
    if (!clock.wait_until(lock, attempt->done, deadline, [&] { return attempt->result.has_value(); }))
        return tolvane::fail("timed out after " + std::to_string(GitSetup::INSTALL_TIMEOUT.count()) + "s");
    return *attempt->result;
}

bool report_once_in(GitSetup::State& state, const std::string& reason, const std::string& detail) {
    std::string redacted = sidecar_exit::redact_for_report(detail);
    {
        // The lock ends before the report is sent. The set is keyed on the redacted text alone, so
        // details that differ only in what redaction removes count as one, whatever the reason.
        std::lock_guard<std::mutex> lock(state.reported_mutex);
        if (!state.reported.insert(redacted).second) return false;
    }
    report(reason, redacted);
    return true;
}

// Waits, with `lock` held, for a retry request and then for the retry gap since `failed_at`.
// False when the setup closed meanwhile.
bool wait_for_retry(GitSetup::State& state, std::unique_lock<std::mutex>& lock, Clock::Instant failed_at) {
    state.changed.wait(lock, [&] { return state.retry_requested || state.closing; });
    if (state.closing) return false;
    state.retry_requested = false;
    // The clock answers whether the setup closed, so a gap that ran out gives false and is negated
    // to true. With a 30 s gap, a failure at 100 s and a request at 110 s resume at 130 s; a
    // request at 200 s resumes at once.
    return !state.clock->wait_until(lock, state.changed, failed_at + GitSetup::RETRY_GAP,
                                    [&] { return state.closing; });
}

// The download task: attempts until one succeeds, each after a retry request once one failed.
void run(const std::shared_ptr<GitSetup::State>& state) {
    for (;;) {
        std::uint64_t attempt_number = 0;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // The mutex covers just the count and is free during the install, so `phase` and
            // `wait` stay usable for the minutes an attempt may take.
            attempt_number = ++state->attempts;
        }
        tolvane::Status installed = install_within_limit(state->installer, *state->clock);
        if (installed) {
            logging::info(TARGET, "git setup: managed git installed");
            std::lock_guard<std::mutex> lock(state->mutex);
            state->publish({Phase::Kind::Ready, 0});
            return;
        }
        logging::warn(TARGET, "git setup: download failed: " + installed.error());
        report_once_in(*state, GitSetup::DOWNLOAD_FAILED_REASON, installed.error());

        // Held from publishing the failure until the next `Downloading`, released only inside the
        // waits of `wait_for_retry`.
        std::unique_lock<std::mutex> lock(state->mutex);
        const Clock::Instant failed_at = state->clock->now();
        state->publish({Phase::Kind::Failed, attempt_number});
        if (!wait_for_retry(*state, lock, failed_at)) return;
        // Wakes the waiters that asked for this retry; they see a running download and go on
        // waiting for its result.
        state->publish({Phase::Kind::Downloading, 0});
    }
}

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<SteadyClock>(); }

std::shared_ptr<Installer> runtime_installer() { return std::make_shared<RuntimeInstaller>(); }

GitSetup::GitSetup(std::shared_ptr<Installer> installer, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->installer = std::move(installer);
    state_->clock = std::move(clock);
}

GitSetup::~GitSetup() {
    // Does not join the task: it ends by itself when it next checks the flag.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

Phase GitSetup::phase() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->phase;
}

std::size_t GitSetup::waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting;
}

bool GitSetup::begin_download() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->task_started) return false;
    }
    // Asked without the lock, so another caller may start the task meanwhile; hence the second
    // test of `task_started` below.
    if (!state_->installer->available()) {
        logging::info(TARGET, "git setup: no git on this machine, and no managed git can be installed here");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->task_started) return false;
        state_->task_started = true;
        logging::info(TARGET, "git setup: no git on this machine, downloading the managed git");
        // Published before the task is spawned, so a git call arriving in between waits instead of
        // failing on `Idle`.
        state_->publish({Phase::Kind::Downloading, 0});
    }
    try {
        tasks::spawn([state = state_] { run(state); }, "git setup");
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string("git setup: the download task did not start: ") + e.what());
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Wakes calls that began waiting on `Downloading`; they fail with GIT_UNAVAILABLE.
        // `task_started` stays set, so later calls start nothing.
        state_->publish({Phase::Kind::Idle, 0});
        return false;
    }
    return true;
}

tolvane::Status GitSetup::wait() {
    // Keeps the mutex and condition variable alive if the `GitSetup` is destroyed while this call
    // is blocked.
    const std::shared_ptr<State> state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    std::uint64_t seen = state->version;
    std::optional<std::uint64_t> asked_after;
    if (state->phase.kind == Phase::Kind::Failed) {
        state->retry_requested = true;
        state->changed.notify_all();
        // Remembers which failure was found. Finding attempt 1 failed, the call waits through that
        // phase and fails only when attempt 2 does. A call that arrived during a download leaves
        // this empty, which equals no number, so the first failure ends it.
        asked_after = state->phase.attempts;
    }
    for (;;) {
        const Phase now = state->phase;
        switch (now.kind) {
            case Phase::Kind::Ready:
                return {};
            case Phase::Kind::Idle:
                return tolvane::fail(GIT_UNAVAILABLE);
            case Phase::Kind::Downloading:
                break;
            case Phase::Kind::Failed:
                // The retry this call asked for has not started yet.
                if (asked_after == now.attempts) break;
                return tolvane::fail(GIT_DOWNLOAD_FAILED);
        }
        ++state->waiting;
        state->changed.wait(lock, [&] { return state->version != seen || state->closing; });
        --state->waiting;
        // Tested before the phase is read again, since closing changes neither phase nor version.
        if (state->closing) return tolvane::fail(GIT_UNAVAILABLE);
        seen = state->version;
    }
}

bool GitSetup::report_once(const std::string& reason, const std::string& detail) {
    return report_once_in(*state_, reason, detail);
}

GitSetup& SETUP() {
    static GitSetup setup(runtime_installer(), system_clock());
    return setup;
}

// Sends `detail` as given, so callers redact it first, as `report_once_in` does. The fingerprint
// leaves it out, so failures with different texts share one.
void report(const std::string& reason, const std::string& detail) {
    observability::Event event;
    event.level = observability::Level::error;
    event.message = "git setup: " + reason;
    event.tags["runtime"] = "git-setup";
    event.fingerprint = {"git-setup", reason};
    event.extras["reason"] = detail;
    observability::capture_event(event);
}

void start_with(GitSetup& setup, const std::vector<std::filesystem::path>& candidates) {
    if (runtime::cache_git(candidates)) return;
    setup.begin_download();
}

tolvane::Hook<void()> start{[] { start_with(SETUP(), runtime::SYSTEM_GIT_CANDIDATES); }};

tolvane::Status wait_for_git(GitSetup& setup) {
    // Before the resolution has run, the phase is still `Idle` and waiting would fail the call, so
    // it is let through.
    if (!runtime::GIT_RESOLUTION_RAN.load()) return {};
    if (runtime::resolved_git()) return {};
    return setup.wait();
}

tolvane::Status wait_for_git() { return wait_for_git(SETUP()); }

}  // namespace git_setup
