// Git availability driven by a fake installer on a fake clock: waiters during a download, retries
// and their gap, the install limit, the crash reports of failures, and the start-up rule where no
// managed git can be installed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fakes/download_fake.h"
#include "git_setup/fakes.h"
#include "git_setup/git_setup.h"
#include "runtime/git.h"
#include "support/command_call.h"
#include "support/crash_recorder.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {

using git_setup::GitSetup;
using git_setup::Phase;
using git_setup_testing::FakeClock;
using git_setup_testing::FakeInstaller;
using std::chrono::seconds;
using testing_support::poll_until;

constexpr Phase DOWNLOADING{Phase::Kind::Downloading, 0};
constexpr Phase READY{Phase::Kind::Ready, 0};
// The count tells one failure from the next: a test polling for failed(2) cannot be satisfied by
// the failed(1) still standing from the attempt before.
constexpr Phase failed(std::uint64_t attempts) { return {Phase::Kind::Failed, attempts}; }

// Turns a status into text, so that a failed comparison prints the actual error beside the
// expected one.
std::string error_of(const tolvane::Status& status) { return status ? std::string("(ok)") : status.error(); }

// The runtime's git choice is process-wide: each test starts and ends with none made.
void forget_git_choice() {
    runtime::store_resolved_git(std::nullopt);
    runtime::GIT_RESOLUTION_RAN.store(false);
}

// One setup with its fake installer and clock. Waiters are kept here so that a failing test still
// ends: closing the setup wakes them, and the installer lets go of a held attempt.
struct Rig {
    // Members are built in the order of their declaration, not of this list: the clock has to
    // stand before the installer, and both before the setup that takes them.
    explicit Rig(bool available = true)
        : clock(std::make_shared<FakeClock>()),
          installer(std::make_shared<FakeInstaller>(clock, available)),
          setup(std::make_unique<GitSetup>(installer, clock)) {
        forget_git_choice();
    }
    // The order matters. A held attempt is released first, then the setup is closed, which wakes
    // its waiters, and only then are their threads joined. Waiting on the futures any earlier
    // could hang, since nothing would be left to change the phase.
    ~Rig() {
        installer->release();
        setup.reset();
        for (auto& w : waiters) w.wait();
        forget_git_choice();
    }

    // A git call waiting on the phase, on a thread of its own; returns once it waits (or ended).
    std::shared_future<tolvane::Status> wait_async() {
        // Read before the thread starts, so that the new waiter shows as a rise. An older waiter
        // leaving at the same moment would hide it, so calls are added while the others are held.
        const std::size_t before = setup->waiting();
        auto w = std::async(std::launch::async, [s = setup.get()] { return s->wait(); }).share();
        waiters.push_back(w);
        EXPECT_TRUE(poll_until([&] {
            // The second condition covers a call that returns at once and may never be seen in the
            // count.
            return setup->waiting() > before || w.wait_for(seconds(0)) == std::future_status::ready;
        }));
        return w;
    }
    // Polling can miss a phase that passes quickly, so ask only for one that holds until the test
    // acts, such as a failure nobody has asked to retry.
    bool reaches(Phase phase) {
        return poll_until([&] { return setup->phase() == phase; });
    }

    testing_support::TempHome home;
    testing_support::LogCapture logs;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeInstaller> installer;
    std::vector<std::shared_future<tolvane::Status>> waiters;
    std::unique_ptr<GitSetup> setup;
};

TEST(GitSetupDownload, TwoWaitersDuringADownloadBothGoOnAtReady) {
    Rig rig;
    ASSERT_TRUE(rig.setup->begin_download());
    EXPECT_EQ(rig.setup->phase(), DOWNLOADING);
    EXPECT_FALSE(rig.setup->begin_download()) << "one download task per setup";

    auto first = rig.wait_async();
    auto second = rig.wait_async();
    // Both calls are known to be waiting before the outcome is given; otherwise one might arrive
    // after Ready and prove nothing about waking.
    ASSERT_EQ(rig.setup->waiting(), 2u);
    ASSERT_TRUE(poll_until([&] { return rig.installer->calls() == 1; }));

    // An empty status is success.
    rig.installer->finish({});
    EXPECT_EQ(error_of(first.get()), "(ok)");
    EXPECT_EQ(error_of(second.get()), "(ok)");
    EXPECT_EQ(rig.setup->phase(), READY);
    EXPECT_TRUE(rig.logs.contains("git setup: no git on this machine, downloading the managed git"));
    EXPECT_TRUE(rig.logs.contains("git setup: managed git installed"));
    // Ready is final: a later call goes on at once.
    EXPECT_EQ(error_of(rig.setup->wait()), "(ok)");
    // Still one attempt: neither the second waiter nor the late call started another.
    EXPECT_EQ(rig.installer->calls(), 1u);
}

TEST(GitSetupDownload, ARetryWaitsForTheGapSinceTheFailureNotSinceTheRequest) {
    struct Case {
        seconds asked_after_failure;
        seconds starts_after_failure;
    };
    // With a gap of 30 s, a call 5 s after the failure starts its retry at 30. A call at 40 starts
    // at once, not at 70, and one at exactly 30 does not wait either.
    const Case cases[] = {{seconds(5), seconds(30)}, {seconds(40), seconds(40)}, {seconds(30), seconds(30)}};
    for (const Case& c : cases) {
        SCOPED_TRACE("asked " + std::to_string(c.asked_after_failure.count()) + " s after the failure");
        Rig rig;
        // Given before the download begins, so attempt 1 fails without being held.
        rig.installer->finish(tolvane::fail("network unreachable"));
        ASSERT_TRUE(rig.setup->begin_download());
        ASSERT_TRUE(rig.reaches(failed(1)));
        // The fake clock has not moved yet, so the failure happened at its starting instant.
        const auto failed_at = FakeClock::start();

        rig.clock->advance(c.asked_after_failure);
        auto call = rig.wait_async();
        if (c.starts_after_failure > c.asked_after_failure) {
            // The task sleeps until the gap has passed; nothing starts before.
            ASSERT_TRUE(poll_until([&] { return rig.clock->has_waiter(failed_at + GitSetup::RETRY_GAP); }));
            // Checked only once the task is seen waiting for the deadline, so a count of 1 means
            // it is holding back and not merely slow to start.
            EXPECT_EQ(rig.installer->calls(), 1u);
            EXPECT_EQ(rig.setup->phase(), failed(1));
            // For the call at 5 s this moves the clock by the remaining 25 s, just to the end of
            // the gap.
            rig.clock->advance(c.starts_after_failure - c.asked_after_failure);
        }
        ASSERT_TRUE(poll_until([&] { return rig.installer->calls() == 2; }));
        // Starts are noted on the fake clock, so the difference is exact however long the threads
        // really took.
        EXPECT_EQ(rig.installer->starts()[1] - failed_at, c.starts_after_failure);
        ASSERT_TRUE(rig.reaches(DOWNLOADING));

        rig.installer->finish({});
        EXPECT_EQ(error_of(call.get()), "(ok)") << "the retry the call asked for succeeded";
    }
}

TEST(GitSetupDownload, OnlyACallThatFindsAFailureAsksForAnotherAttempt) {
    Rig rig;
    ASSERT_TRUE(rig.setup->begin_download());

    // Waiting while attempt 1 runs: its failure is this call's answer, and no retry is asked.
    auto during = rig.wait_async();
    rig.installer->finish(tolvane::fail("connection reset"));
    EXPECT_EQ(error_of(during.get()), git_setup::GIT_DOWNLOAD_FAILED);
    ASSERT_TRUE(rig.reaches(failed(1)));
    // Shows that something does not happen, so it spends the full 200 ms of real time when all is
    // well.
    EXPECT_FALSE(poll_until([&] { return rig.clock->has_waiter(FakeClock::start() + GitSetup::RETRY_GAP); },
                            std::chrono::milliseconds(200)))
        << "nobody asked for a retry, so the task must not be counting down to one";

    // The next call finds Failed(1): it asks, waits through attempt 2, and gets its failure.
    rig.clock->advance(seconds(60));
    auto next = rig.wait_async();
    ASSERT_TRUE(poll_until([&] { return rig.installer->calls() == 2; }));
    rig.installer->finish(tolvane::fail("connection reset"));
    EXPECT_EQ(error_of(next.get()), git_setup::GIT_DOWNLOAD_FAILED);
    ASSERT_TRUE(rig.reaches(failed(2)));

    // Two calls finding Failed(2) ask once between them; attempt 3 succeeds for both.
    rig.clock->advance(seconds(60));
    auto third = rig.wait_async();
    // The gap is already over, so attempt 3 may be running by the time this call arrives. It is
    // held until its outcome is given, so both calls share it either way.
    auto fourth = rig.wait_async();
    ASSERT_TRUE(poll_until([&] { return rig.installer->calls() == 3; }));
    rig.installer->finish({});
    EXPECT_EQ(error_of(third.get()), "(ok)");
    EXPECT_EQ(error_of(fourth.get()), "(ok)");
    EXPECT_EQ(rig.installer->calls(), 3u);
}

TEST(GitSetupDownload, AnAttemptOverTheLimitFailsAsTimedOut) {
    Rig rig;
    testing_support::CrashRecorder crashes;
    ASSERT_TRUE(rig.setup->begin_download());
    ASSERT_TRUE(poll_until([&] { return rig.installer->calls() == 1; }));
    const auto limit = FakeClock::start() + GitSetup::INSTALL_TIMEOUT;
    // The deadline must be registered before the clock moves; if the task read the clock after the
    // jump, its limit would lie later than expected here.
    ASSERT_TRUE(poll_until([&] { return rig.clock->has_waiter(limit); }));

    rig.clock->advance(seconds(899));
    EXPECT_EQ(rig.setup->phase(), DOWNLOADING);
    // 899 + 1 reaches the limit of 900 s exactly, which already counts as over. The installer has
    // given no answer, so the setup fails the attempt on its own.
    rig.clock->advance(seconds(1));
    ASSERT_TRUE(rig.reaches(failed(1)));
    EXPECT_TRUE(rig.logs.contains("git setup: download failed: timed out after 900s"));
    auto reports = crashes.events();
    // A timeout is reported like any other failure, with the same text as in the log.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].extras["reason"], "timed out after 900s");
}

TEST(GitSetupReports, EachDistinctRedactedFailureTextIsReportedOnce) {
    Rig rig;
    testing_support::CrashRecorder crashes;
    rig.installer->finish(tolvane::fail("could not fetch /home/alice/cache/git.tar.gz"));
    // The same text again: attempt 2 fails and is logged but adds no report, so three failures
    // leave two reports.
    rig.installer->finish(tolvane::fail("could not fetch /home/alice/cache/git.tar.gz"));
    rig.installer->finish(tolvane::fail("checksum mismatch"));
    ASSERT_TRUE(rig.setup->begin_download());
    for (std::uint64_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(rig.reaches(failed(attempt)));
        // No fourth outcome was given, so another call would wait on a held attempt and never
        // return.
        if (attempt == 3) break;
        // The clock moves nowhere else in this loop, so one gap from here is exactly when the next
        // attempt may start.
        rig.clock->advance(GitSetup::RETRY_GAP);
        // This call finds the failure, asks for the retry and returns once that has failed too.
        EXPECT_EQ(error_of(rig.wait_async().get()), git_setup::GIT_DOWNLOAD_FAILED);
    }

    auto reports = crashes.events();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].extras["reason"], "could not fetch ~/cache/git.tar.gz");
    EXPECT_EQ(reports[1].extras["reason"], "checksum mismatch");
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, "error");
        EXPECT_EQ(report.message, std::optional<std::string>("git setup: download failed"));
        EXPECT_EQ(report.tags.at("runtime"), "git-setup");
        // The fingerprint leaves the reason out, so it is the same for both reports although their
        // reasons differ.
        EXPECT_EQ(report.fingerprint, (std::vector<std::string>{"git-setup", "download failed"}));
    }
    EXPECT_TRUE(rig.logs.contains("git setup: download failed: could not fetch /home/alice/cache/git.tar.gz"))
        << "the log keeps the whole text; only the report is redacted";

    // Texts that differ only in the redacted part are one text.
    EXPECT_TRUE(rig.setup->report_once("download failed", "no space left in /home/bob/x"));
    EXPECT_FALSE(rig.setup->report_once("download failed", "no space left in /home/carol/x"));
    EXPECT_EQ(crashes.events().size(), 3u);
}

TEST(GitSetupReports, ALongDetailIsCutBeforeItIsReported) {
    testing_support::CrashRecorder crashes;
    git_setup::GitSetup setup(std::make_shared<FakeInstaller>(std::make_shared<FakeClock>(), true),
                              std::make_shared<FakeClock>());
    // Called directly, with no download begun. Of the 400 characters 300 are kept, and the marker
    // is added on top of those.
    EXPECT_TRUE(setup.report_once("download failed", std::string(400, 'x')));
    auto reports = crashes.events();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].extras["reason"], std::string(300, 'x') + "… [truncated]");
}

// ---- Start-up ----

TEST(GitSetupStart, WithNoInstallableGitNothingStartsAndCallsFailAsUnavailable) {
    Rig rig(/*available=*/false);
    // No candidates are passed and the home is a temporary one, so no git is found.
    git_setup::start_with(*rig.setup, {});
    // The flag is set although nothing was found. That separates "looked and found none", where
    // calls fail, from "not looked yet", where they go on with the bare git.
    EXPECT_TRUE(runtime::GIT_RESOLUTION_RAN.load());
    EXPECT_FALSE(runtime::resolved_git());
    // A default phase is the one before any download.
    EXPECT_EQ(rig.setup->phase(), Phase{});
    EXPECT_EQ(error_of(git_setup::wait_for_git(*rig.setup)), git_setup::GIT_UNAVAILABLE);
    EXPECT_EQ(rig.installer->calls(), 0u);
    EXPECT_FALSE(rig.logs.contains("downloading the managed git"));
}

TEST(GitSetupStart, TheRuntimeInstallerCanInstallGitOnlyWhenTheManifestOffersIt) {
    Rig rig;
    testing_support::DownloadFake fake;
    testing_support::ScopedEnv base("TOLVANE_DOWNLOAD_BASE", fake.base());
    // The manifest lists git with an archive for this platform.
    EXPECT_TRUE(git_setup::runtime_installer()->available());
    // A manifest without git: nothing starts and git calls fail as unavailable.
    fake.set_manifest_text(R"({"tools":{}})");
    EXPECT_FALSE(git_setup::runtime_installer()->available());
    // The process-wide setup is used here, the one `wait_for_git` falls back on without an
    // argument. As nothing is installable it stays in its first phase and leaves no download
    // running for later tests.
    git_setup::start_with(git_setup::SETUP(), {});
    EXPECT_EQ(git_setup::SETUP().phase(), Phase{});
    EXPECT_EQ(error_of(git_setup::wait_for_git()), git_setup::GIT_UNAVAILABLE);
}

TEST(GitSetupStart, AGitOnTheMachineMeansNoDownloadAndNoWait) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file("/usr/bin/git", ec)) GTEST_SKIP() << "no /usr/bin/git here";
    Rig rig;
    git_setup::start_with(*rig.setup, {"/usr/bin/git"});
    ASSERT_TRUE(runtime::resolved_git());
    EXPECT_EQ(runtime::resolved_git()->program, "/usr/bin/git");
    EXPECT_EQ(rig.setup->phase(), Phase{});
    // A stored git is enough for a call to go on, though the phase never becomes Ready.
    EXPECT_EQ(error_of(git_setup::wait_for_git(*rig.setup)), "(ok)");
    EXPECT_EQ(rig.installer->calls(), 0u);
}

TEST(GitSetupStart, ManagedOnlyDownloadsEvenWhenTheMachineHasGit) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file("/usr/bin/git", ec)) GTEST_SKIP() << "no /usr/bin/git here";
    Rig rig;
    testing_support::ScopedEnv managed_only("TOLVANE_GIT_MANAGED_ONLY", std::string());
    git_setup::start_with(*rig.setup, {"/usr/bin/git"});
    EXPECT_FALSE(runtime::resolved_git());
    // Read without polling: the phase is already Downloading when `start_with` returns, so a call
    // made right after it finds a download to wait for.
    EXPECT_EQ(rig.setup->phase(), DOWNLOADING);
    ASSERT_TRUE(poll_until([&] { return rig.installer->calls() == 1; }));
    rig.installer->finish({});
    ASSERT_TRUE(rig.reaches(READY));
}

TEST(GitSetupStart, ACallBeforeTheResolutionRunsTheBareGitWithoutWaiting) {
    Rig rig(/*available=*/false);
    // The rig has cleared the flag and `start_with` is not called, so even with nothing
    // installable the call succeeds and does not fail as unavailable.
    EXPECT_EQ(error_of(git_setup::wait_for_git(*rig.setup)), "(ok)");
    EXPECT_EQ(runtime::git_command().argv, std::vector<std::string>{"git"});
    EXPECT_EQ(rig.setup->waiting(), 0u);
}

}  // namespace
