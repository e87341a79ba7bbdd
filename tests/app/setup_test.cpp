// The setup hook's own work: the attachment sweep and its cutoff, the sidecar warm-up, the panic
// hook, and a setup that completes when the warm-up fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "account_switch/account_switch.h"
#include "accounts/accounts.h"
#include "app/setup.h"
#include "attachments/attachments.h"
#include "fakes/crash_ingest.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "message_meter/message_meter.h"
#include "observability/observability.h"
#include "platform/plugins.h"
#include "platform/stage_journal.h"
#include "platform/write_beside.h"
#include "private_folders/private_folders.h"
#include "sidecar/sidecar.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/killed_save.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/poll.h"
#include "support/stacked_folder.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HookOverride;
using testing_support::LogCapture;
using testing_support::LoopThread;
using testing_support::TempDir;
using testing_support::TempHome;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// The setup hook run by a loop of its own; the plugin it adds is removed afterwards, so the next
// test in this process can add it again.
class SetupLoop {
public:
    SetupLoop() : loop_(std::make_unique<LoopThread>(std::vector<platform::WindowConfig>{}, hooks())) {}
    ~SetupLoop() {
        loop_.reset();
        platform::remove_plugin("fs");
    }
    bool ready() const { return loop_->ready(); }

private:
    static platform::LoopHooks hooks() {
        platform::LoopHooks h;
        h.setup = tolvane::run_setup;
        return h;
    }
    // The real reporter is a resident loop that would outlive this setup and take every flush
    // wake a later test in this process waits for.
    HookOverride<void()> no_reporter_{message_meter::start, [] {}};
    std::unique_ptr<LoopThread> loop_;
};

// ---- The attachment sweep ----

struct Sweep {
    fs::path root;
    Clock::time_point cutoff;
};

TEST(AttachmentSweep, CutoffIsTheSetupClockMinusExactlyFiveSeconds) {
    TempHome home;
    tolvane::managed::clear();
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    const Clock::time_point now = Clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
    std::promise<Sweep> swept;
    HookOverride clock(tolvane::setup_clock, [&] { return now; });
    HookOverride data(accounts::data_dir, [&]() -> tolvane::Result<fs::path> { return home.root() / "data-dir"; });
    HookOverride root(private_folders::root_in, [](const fs::path& data) -> tolvane::Result<fs::path> {
        return data / "workspaces";
    });
    HookOverride sweep(attachments::sweep_pending, [&](const fs::path& r, Clock::time_point cutoff) {
        swept.set_value({r, cutoff});
    });
    {
        SetupLoop loop;
        ASSERT_TRUE(loop.ready());
    }
    auto result = swept.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const Sweep s = result.get();
    EXPECT_EQ(s.root, home.root() / "data-dir" / "workspaces");
    EXPECT_EQ(now - s.cutoff, std::chrono::nanoseconds(5'000'000'000));
    // Staged 4 s before the cutoff was computed: kept; 6 s before: discarded ("earlier than").
    EXPECT_FALSE(now - 4s < s.cutoff);
    EXPECT_TRUE(now - 6s < s.cutoff);
    tolvane::managed::clear();
}

TEST(AttachmentSweep, EndsWithoutSweepingWhenAFolderIsMissing) {
    struct Case {
        const char* name;
        bool data_dir_ok;
        bool root_ok;
    };
    for (const Case& c : {Case{"no account data folder", false, true}, Case{"no workspaces folder", true, false}}) {
        int roots = 0, sweeps = 0;
        HookOverride data(accounts::data_dir, [&]() -> tolvane::Result<fs::path> {
            if (!c.data_dir_ok) return tolvane::fail("no account is current");
            return fs::path("/nowhere/data");
        });
        HookOverride root(private_folders::root_in, [&](const fs::path& d) -> tolvane::Result<fs::path> {
            ++roots;
            if (!c.root_ok) return tolvane::fail("cannot create");
            return d / "workspaces";
        });
        HookOverride sweep(attachments::sweep_pending, [&](const fs::path&, Clock::time_point) { ++sweeps; });
        LogCapture log;
        tolvane::sweep_attachments(Clock::now());
        EXPECT_EQ(sweeps, 0) << c.name;
        EXPECT_EQ(roots, c.data_dir_ok ? 1 : 0) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.messages().front();
    }
}

TEST(AttachmentSweep, DefaultsSweepNothingBecauseNoAccountIsCurrent) {
    int sweeps = 0;
    HookOverride sweep(attachments::sweep_pending, [&](const fs::path&, Clock::time_point) { ++sweeps; });
    tolvane::sweep_attachments(Clock::now());
    EXPECT_EQ(sweeps, 0);
}

// The current account's data folder is `data`, its workspaces folder `data`/workspaces, and an
// application state is managed, for as long as it lives.
class WorkspacesIn {
public:
    explicit WorkspacesIn(fs::path data)
        : data_(std::move(data)),
          data_dir_(accounts::data_dir, [this]() -> tolvane::Result<fs::path> { return data_; }),
          root_(private_folders::root_in, [](const fs::path& d) -> tolvane::Result<fs::path> { return d / "workspaces"; }) {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    }
    ~WorkspacesIn() { tolvane::managed::clear(); }

private:
    fs::path data_;
    HookOverride<tolvane::Result<fs::path>()> data_dir_;
    HookOverride<tolvane::Result<fs::path>(const fs::path&)> root_;
};

// The sweep thread ends before the hooks it reads go: waits (two minutes at most) for its last
// line, and answers whether it came.
bool wait_for_the_start_up_sweeps(const LogCapture& log) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!log.contains("the start-up sweeps have ended") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return log.contains("the start-up sweeps have ended");
}

// What an earlier run's killed Save staged in a workspace folder goes at start-up, through the
// current account's workspaces folder.
TEST(StagedCopySweep, RemovesWhatAKilledWriteListedInTheCurrentAccountsWorkspaces) {
    testing_support::TempDir dir;
    const fs::path gitdir = dir.path() / "data" / "workspaces" / "0123abcd" / "git";
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(gitdir);
    fs::create_directories(folder);
    {
        platform::StageJournal killed(platform::journal_of(gitdir / "save-staging"));
        auto opened = platform::open_folder(folder);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(killed.list({{opened->get(), ".tolvane-00000000000000ee"}}).ok());
        testing_support::write_file(folder / ".tolvane-00000000000000ee", "a staged copy\n");
        killed.leave_as_killed();
    }
    HookOverride data(accounts::data_dir, [&]() -> tolvane::Result<fs::path> { return dir.path() / "data"; });
    HookOverride root(private_folders::root_in,
                      [&](const fs::path& d) -> tolvane::Result<fs::path> { return d / "workspaces"; });

    tolvane::sweep_staged_copies();

    EXPECT_FALSE(fs::exists(folder / ".tolvane-00000000000000ee"));
}

// A Save killed while it replaced a file of a folder where nothing exchanges names (exFAT, and FUSE
// over it): with its copy just named beside the file, or with the file moved aside to a hidden name
// of the stage's and the copy not yet in its place. Once the setup is ready (the first window, the
// first command run on the main thread) the file stands under its name as it was, nothing of the
// stage's beside it, whatever the sweep thread is still doing (held here in its first step, the
// attachment sweep).
TEST(StagedCopySweep, AFileAKilledSaveWasReplacingStandsAsItWasWhenTheSetupIsReady) {
    struct KillPoint {
        const char* name;
        tolvane::Hook<void(const platform::Fd&, const std::string&)>* hook;
    };
    for (const bool stacked : {false, true}) {
        SCOPED_TRACE(stacked ? "FUSE passthrough over exFAT" : "exFAT");
        TempDir parent;
        std::string why;
        std::unique_ptr<testing_support::CaseFoldingFolder> exfat;
        std::unique_ptr<testing_support::StackedFolder> view;
        if (stacked) {
            view = testing_support::StackedFolder::mount(parent.path(), why, 64);
        } else {
            exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why, 64);
        }
        if (!exfat && !view) GTEST_SKIP() << why;
        for (const KillPoint& at : {KillPoint{"the copy named beside the file", &platform::named_beside},
                                    KillPoint{"the file moved aside", &platform::taken_out_of_place}}) {
            SCOPED_TRACE(at.name);
            TempHome home;
            const fs::path folder = (stacked ? view->root() : exfat->root()) / "project";
            const fs::path data = home.root() / "data-dir";
            const fs::path gitdir = data / "workspaces" / "0123abcd" / "git";
            fs::create_directories(gitdir);
            fs::remove_all(folder);
            testing_support::write_file(folder / "notes.txt", "the user's notes\n");

            ASSERT_TRUE(testing_support::kill_a_save_at(*at.hook, gitdir, folder, "notes.txt", "the session's notes\n"));

            WorkspacesIn workspaces(data);
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            HookOverride attachments(attachments::sweep_pending,
                                     [released](const fs::path&, Clock::time_point) { released.wait(); });
            LogCapture log;
            {
                SetupLoop loop;
                ASSERT_TRUE(loop.ready());
                std::set<std::string> names;
                for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
                EXPECT_EQ(names, std::set<std::string>{"notes.txt"});
                EXPECT_EQ(testing_support::read_file(folder / "notes.txt"), "the user's notes\n");
                release.set_value();
                wait_for_the_start_up_sweeps(log);
            }
        }
    }
}

// The FUSE daemon serving `root` (found by the mount point among its arguments), or -1.
pid_t daemon_serving(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (args.find("exfat") != std::string::npos && args.find(root.string() + '\0') != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// A Save killed with notes.txt of the folder "project" on a USB stick (exFAT through a FUSE daemon
// this test may stop) moved aside, through the Save's stage of a workspace below `data()`, the
// current account's data folder while the stick lives.
class StickWithAKilledSave {
public:
    StickWithAKilledSave() {
        exfat_ = testing_support::CaseFoldingFolder::mount(parent_.path(), why_not_, 64);
        if (!exfat_) return;
        fuse_ = daemon_serving(exfat_->root());
        if (fuse_ <= 0) {
            why_not_ = "no FUSE daemon found serving " + exfat_->root().string();
            return;
        }
        const fs::path gitdir = data() / "workspaces" / "0123abcd" / "git";
        fs::create_directories(gitdir);
        testing_support::write_file(folder() / "notes.txt", "the user's notes\n");
        killed_ = testing_support::kill_a_save_at(platform::taken_out_of_place, gitdir, folder(), "notes.txt",
                                                  "the session's notes\n");
        workspaces_.emplace(data());
    }
    // Why there is no such stick here; empty when there is one.
    const std::string& why_not() const { return why_not_; }
    const testing::AssertionResult& killed() const { return killed_; }
    pid_t fuse() const { return fuse_; }
    fs::path folder() const { return exfat_->root() / "project"; }
    fs::path data() const { return home_.root() / "data-dir"; }

private:
    TempDir parent_;
    std::string why_not_;
    std::unique_ptr<testing_support::CaseFoldingFolder> exfat_;
    pid_t fuse_ = -1;
    TempHome home_;
    testing::AssertionResult killed_ = testing::AssertionFailure() << "no Save was killed";
    std::optional<WorkspacesIn> workspaces_;
};

// A Save killed with a file of a folder on a USB stick moved aside; the stick's file system then
// answers nothing (a FUSE daemon that hangs, a network folder gone quiet). The app still comes up:
// the sweep of that folder goes on where it cannot keep the first window from opening, and ends
// with the file back once the folder answers again.
TEST(StagedCopySweep, TheSetupIsReadyThoughAFolderAKilledWriteNamedNeverAnswers) {
    StickWithAKilledSave stick;
    if (!stick.why_not().empty()) GTEST_SKIP() << stick.why_not();
    ASSERT_TRUE(stick.killed());
    LogCapture log;
    ASSERT_EQ(::kill(stick.fuse(), SIGSTOP), 0);
    {
        SetupLoop loop;
        const bool ready = loop.ready();
        ASSERT_EQ(::kill(stick.fuse(), SIGCONT), 0);
        EXPECT_TRUE(ready);
        EXPECT_TRUE(log.contains("the sweep of staged copies goes on past the start: a folder it sweeps does not answer"));
        EXPECT_TRUE(wait_for_the_start_up_sweeps(log));
    }
    EXPECT_EQ(testing_support::read_file(stick.folder() / "notes.txt"), "the user's notes\n");
}

// The same kill and the same stick, met by an account switch (the killed Save's folder one of the
// new account's): the switch's sweep is the start-up's, so the switch too goes on after ten seconds
// with the start-up's warning, and the file is back once the folder answers again.
TEST(StagedCopySweep, TheAccountSwitchGoesOnThoughAFolderAKilledWriteNamedNeverAnswers) {
    StickWithAKilledSave stick;
    if (!stick.why_not().empty()) GTEST_SKIP() << stick.why_not();
    ASSERT_TRUE(stick.killed());
    LogCapture log;
    ASSERT_EQ(::kill(stick.fuse(), SIGSTOP), 0);
    account_switch::sweep_staged_copies();
    ASSERT_EQ(::kill(stick.fuse(), SIGCONT), 0);
    EXPECT_TRUE(log.contains("the sweep of staged copies goes on past the start: a folder it sweeps does not answer"));
    EXPECT_TRUE(testing_support::poll_until(
        [&] { return testing_support::read_file(stick.folder() / "notes.txt") == "the user's notes\n"; }, 120s))
        << testing_support::read_file(stick.folder() / "notes.txt");
}

// ---- The sidecar warm-up ----

class WarmUp : public testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        tolvane::managed::manage(std::make_shared<sidecar::SidecarState>());
    }
    void TearDown() override { tolvane::managed::clear(); }

    sidecar::Sidecar slot_copy() {
        auto slot = tolvane::managed::get<sidecar::SidecarState>().slot.lock();
        sidecar::Sidecar copy;
        copy.current_generation = slot->current_generation;
        copy.stop_requested = slot->stop_requested;
        if (slot->handle) copy.handle.emplace().generation = slot->handle->generation;
        return copy;
    }

    std::atomic<int> spawns{0};
    std::atomic<int> tells{0};
};

TEST_F(WarmUp, StartsOneSidecarAndTellsItThePreferencesOnce) {
    HookOverride spawn(sidecar::spawn_sidecar, [&]() -> tolvane::Result<sidecar::SidecarHandle> {
        ++spawns;
        sidecar::SidecarHandle handle;
        handle.generation = 7;
        return handle;
    });
    HookOverride tell(sidecar::tell_preferences, [&](sidecar::Sidecar& slot) -> tolvane::Status {
        ++tells;
        EXPECT_TRUE(slot.handle.has_value()) << "told before the handle was in the slot";
        return {};
    });
    // Two at once: the slot's lock makes the second find the first one's sidecar.
    std::thread other([] { tolvane::warm_up_sidecar(); });
    tolvane::warm_up_sidecar();
    other.join();
    EXPECT_EQ(spawns, 1);
    EXPECT_EQ(tells, 1);
    const sidecar::Sidecar slot = slot_copy();
    ASSERT_TRUE(slot.handle.has_value());
    EXPECT_EQ(slot.handle->generation, 7u);
    EXPECT_EQ(slot.current_generation, std::optional<std::uint64_t>(7));
}

TEST_F(WarmUp, DoesNothingWhenASidecarAlreadyRuns) {
    {
        auto slot = tolvane::managed::get<sidecar::SidecarState>().slot.lock();
        slot->handle.emplace().generation = 3;
        slot->current_generation = 3;
    }
    HookOverride spawn(sidecar::spawn_sidecar, [&]() -> tolvane::Result<sidecar::SidecarHandle> {
        ++spawns;
        return sidecar::SidecarHandle{};
    });
    HookOverride tell(sidecar::tell_preferences, [&](sidecar::Sidecar&) -> tolvane::Status {
        ++tells;
        return {};
    });
    tolvane::warm_up_sidecar();
    EXPECT_EQ(spawns, 0);
    EXPECT_EQ(tells, 0);
    EXPECT_EQ(slot_copy().current_generation, std::optional<std::uint64_t>(3));
}

TEST_F(WarmUp, FailuresAreWarningsOnly) {
    struct Case {
        const char* name;
        bool spawn_fails;
        std::string expected_line;
        bool handle_kept;
    };
    for (const Case& c : {Case{"spawn fails", true, "sidecar pre-warm failed: boom", false},
                          Case{"tell fails", false, "sidecar pre-warm: preferences unreadable", true}}) {
        SetUp();
        HookOverride spawn(sidecar::spawn_sidecar, [&]() -> tolvane::Result<sidecar::SidecarHandle> {
            if (c.spawn_fails) return tolvane::fail("boom");
            return sidecar::SidecarHandle{};
        });
        HookOverride tell(sidecar::tell_preferences, [&](sidecar::Sidecar&) -> tolvane::Status {
            ++tells;
            return tolvane::fail("preferences unreadable");
        });
        LogCapture log;
        tolvane::warm_up_sidecar();
        bool found = false;
        for (const auto& line : log.lines()) {
            if (line.message != c.expected_line) continue;
            found = true;
            EXPECT_EQ(line.level, logging::Level::warn) << c.name;
            EXPECT_EQ(line.target, "tolvane_desktop_lib") << c.name;
        }
        EXPECT_TRUE(found) << c.name;
        EXPECT_EQ(slot_copy().handle.has_value(), c.handle_kept) << c.name;
    }
    EXPECT_EQ(tells, 1);  // never told when nothing was started
}

TEST_F(WarmUp, SetupCompletesWhenTheSpawnFails) {
    TempHome home;
    HookOverride spawn(sidecar::spawn_sidecar, []() -> tolvane::Result<sidecar::SidecarHandle> {
        return tolvane::fail("boom");
    });
    LogCapture log;
    SetupLoop loop;
    EXPECT_TRUE(loop.ready());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!log.contains("sidecar pre-warm failed: boom") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(log.contains("sidecar pre-warm failed: boom"));
}

TEST_F(WarmUp, WithoutASidecarScriptTheWarmUpOnlyWarns) {
    TempHome home;
    testing_support::TempDir resources;
    ::setenv("TOLVANE_RESOURCE_DIR", resources.path().c_str(), 1);
    LogCapture log;
    {
        SetupLoop loop;
        EXPECT_TRUE(loop.ready());
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!log.contains("sidecar pre-warm failed: ") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    ::unsetenv("TOLVANE_RESOURCE_DIR");
    EXPECT_TRUE(log.contains("sidecar pre-warm failed: Could not find sidecar.mjs"));
    EXPECT_FALSE(slot_copy().handle.has_value());
}

// ---- The panic hook ----

// In a child: the panic hook over a handler that ends the child with 42, then an exception that
// nothing catches.
int panic_in_child(const fs::path& logs, logging::Level level) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        logging::Settings settings;
        settings.max_level = level;
        settings.to_stdout = false;
        settings.log_folder = logs;
        logging::init(settings);
        std::set_terminate([] { ::_exit(42); });
        tolvane::install_panic_hook();
        tolvane::install_panic_hook();  // a second install must not chain the hook onto itself
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
        ::_exit(4);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(PanicHook, LogsTheReportThenCallsThePreviousHandler) {
    TempDir logs;
    EXPECT_EQ(panic_in_child(logs.path(), logging::Level::info), 42);
    const std::string text = testing_support::read_folder(logs.path());
    EXPECT_NE(text.find("fatal panic: disk on fire (std::runtime_error)"), std::string::npos) << text;
    EXPECT_EQ(text.find("fatal panic", text.find("fatal panic") + 1), std::string::npos) << "logged twice";
}

TEST(PanicHook, WithLoggingOffWritesNothingButThePreviousHandlerStillRuns) {
    TempDir logs;
    EXPECT_EQ(panic_in_child(logs.path(), logging::Level::off), 42);
    EXPECT_EQ(testing_support::read_folder(logs.path()).find("panic"), std::string::npos);
}

// The whole chain as start-up builds it: the crash client's handler below, the panic hook on top.
TEST(PanicHook, ChildLogsThePanicAndAFatalReportArrivesBeforeTheAbort) {
    TempHome home;
    TempDir logs;
    testing_support::CrashIngest ingest;
    const std::string dsn = ingest.dsn();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TOLVANE_DSN", dsn.c_str(), 1);
        auto guard = observability::init();
        if (!guard) ::_exit(3);
        logging::Settings settings;
        settings.to_stdout = false;
        settings.log_folder = logs.path();
        logging::init(settings);
        tolvane::install_panic_hook();
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(testing_support::read_folder(logs.path()).find("panic: disk on fire"), std::string::npos);
    const auto events = ingest.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "fatal");
    EXPECT_EQ(events[0].exception_value, "disk on fire");
}

}  // namespace
