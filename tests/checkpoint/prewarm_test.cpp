// Reading in cloud placeholders (sparse files stand in for them, with an injected cloud detector):
// which files are placeholders, the switch, the progress reports, one pre-load per folder at a time,
// cancellation, and the whole walk that pre-loads only without a time limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "checkpoint/checkpoint.h"
#include "checkpoint/fixture.h"
#include "checkpoint/prewarm.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "tolvane_git/runner.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using testing_support::LogCapture;
using testing_support::write_file;

using Report = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

// Every progress call, from any thread.
struct Reports {
    // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
    std::vector<Report> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // The returned function keeps a pointer to this object, so the Reports must outlive every call
    // made through it.
    Progress callback() {
        return [this](std::uint64_t done, std::optional<std::uint64_t> total) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(done, total);
        };
    }
    mutable std::mutex mutex;
    std::vector<Report> seen;
};

// Builds one folder that the injected detector calls a cloud folder, holding three files that
// count as placeholders and four that each miss by one rule: too large, inside .git, empty, or
// with its bytes on disk.
class SnapshotPrewarm : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TOLVANE_SNAPSHOT_PREWARM");
        recorder.start();
        cloud = dir.path() / "Dropbox-like";
        // Matches by exact path, so a folder below the cloud folder, such as its "sub", does not
        // count as one.
        in_cloud_folder.set([this](const fs::path& folder) { return folder == cloud; });
        sparse_file(cloud / "p1.bin", 100);
        // One byte under the limit is still listed, while large.bin, at exactly the limit, is not.
        // The pair pins the boundary.
        sparse_file(cloud / "sub" / "p2.bin", MAX_SNAPSHOT_FILE_BYTES - 1);
        sparse_file(cloud / ".hidden" / "p3.bin", 1);
        sparse_file(cloud / "large.bin", MAX_SNAPSHOT_FILE_BYTES);
        sparse_file(cloud / ".git" / "objects" / "inside.bin", 10);
        // An empty file occupies no blocks either, but it must not be taken for a placeholder.
        write_file(cloud / "empty.txt", "");
        write_file(cloud / "on-disk.txt", std::string(8192, 'x'));
    }
    void TearDown() override {
        // The detector captures the fixture, so it has to go before the fixture is destroyed.
        in_cloud_folder.reset();
        ::unsetenv("TOLVANE_SNAPSHOT_PREWARM");
    }
    std::vector<analytics::Event> prewarm_events() const { return recorder.named("snapshot_prewarm"); }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    testing_support::AnalyticsRecorder recorder;
    fs::path cloud;
    const CancelFlag never{false};
};

TEST_F(SnapshotPrewarm, ListsOnlySmallFilesWithoutBlocksOutsideGitFolders) {
    Reports reports;
    auto files = collect_dataless_files(cloud, never, reports.callback());
    ASSERT_TRUE(files.has_value());
    std::vector<fs::path> sorted = *files;
    // The test does not rely on the order of the walk, so both sides are compared in path order.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<fs::path>{cloud / ".hidden" / "p3.bin", cloud / "p1.bin", cloud / "sub" / "p2.bin"}));
    // Every regular file seen is counted in the last report, with no total.
    ASSERT_FALSE(reports.all().empty());
    // The six are p1, p2, p3, large.bin, empty.txt and on-disk.txt. Files that are not
    // placeholders count too, but inside.bin does not, as it lies under .git.
    EXPECT_EQ(reports.all().back(), (Report{6, std::nullopt}));
}

TEST_F(SnapshotPrewarm, ReadsThePlaceholdersInAndReportsOnce) {
    Reports reports;
    LogCapture logs;
    prewarm_cloud_folder(cloud, never, reports.callback());
    const auto all = reports.all();
    ASSERT_FALSE(all.empty());
    // The collection reports without a total. The reading stage comes after it and reports against
    // the three files found, so the final pair is 3 of 3.
    EXPECT_EQ(all.back(), (Report{3, 3}));
    EXPECT_TRUE(logs.contains("snapshot pre-warm: materialized 3 file(s) in ")) << ::testing::PrintToString(logs.messages());
    const auto events = prewarm_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].properties["file_count"], 3);
    EXPECT_EQ(events[0].properties["threads"], 16);
}

TEST_F(SnapshotPrewarm, TheSwitchIsExactlyOffAndOtherFoldersAreLeftAlone) {
    struct Case {
        std::optional<std::string> value;
        bool runs;
    };
    const std::vector<Case> cases{{"off", false}, {"OFF", true}, {" off", true}, {"off ", true}, {"on", true}, {std::nullopt, true}};
    // The recorder is not emptied between cases, so the expected number of events grows with each
    // case that runs: 0 after "off", 1 after "OFF", and 5 after all six.
    std::size_t expected = 0;
    for (const Case& c : cases) {
        if (c.value) {
            ::setenv("TOLVANE_SNAPSHOT_PREWARM", c.value->c_str(), 1);
        } else {
            ::unsetenv("TOLVANE_SNAPSHOT_PREWARM");
        }
        Reports reports;
        prewarm_cloud_folder(cloud, never, reports.callback());
        if (c.runs) ++expected;
        EXPECT_EQ(prewarm_events().size(), expected) << (c.value ? *c.value : "(unset)");
        EXPECT_EQ(reports.all().empty(), !c.runs) << (c.value ? *c.value : "(unset)");
    }
    ::unsetenv("TOLVANE_SNAPSHOT_PREWARM");
    Reports elsewhere;
    // This folder holds the placeholder p2.bin, yet nothing is reported, because the detector's
    // answer for the folder passed in decides.
    prewarm_cloud_folder(cloud / "sub", never, elsewhere.callback());
    EXPECT_TRUE(elsewhere.all().empty());
    EXPECT_EQ(prewarm_events().size(), expected);
}

TEST_F(SnapshotPrewarm, AFolderWithoutPlaceholdersStillReportsZero) {
    const fs::path plain = dir.path() / "plain";
    write_file(plain / "a.txt", "on disk\n");
    // Replaces the detector set by the fixture. It holds a local path by reference, so it may be
    // called only while this test body runs.
    in_cloud_folder.set([&](const fs::path& folder) { return folder == plain; });
    Reports reports;
    LogCapture logs;
    prewarm_cloud_folder(plain, never, reports.callback());
    EXPECT_TRUE(logs.contains("snapshot pre-warm: materialized 0 file(s) in "));
    EXPECT_EQ(reports.all(), (std::vector<Report>{{1, std::nullopt}}));  // no materialising reporter ran
    ASSERT_EQ(prewarm_events().size(), 1u);
    EXPECT_EQ(prewarm_events()[0].properties["file_count"], 0);
}

TEST_F(SnapshotPrewarm, ASecondPrewarmOfTheSameFolderGoesStraightOn) {
    Reports second;
    bool started_second = false;
    // Runs inside the first pre-load's own progress call, which keeps that pre-load unfinished
    // while the second one is tried. The flag lets only the first report start a second run.
    Progress first = [&](std::uint64_t, std::optional<std::uint64_t>) {
        if (started_second) return;
        started_second = true;
        // While the first one runs, the second finds the folder taken and returns at once.
        std::thread other([&] { prewarm_cloud_folder(cloud, never, second.callback()); });
        // The first pre-load cannot go on until this returns, so a second one that waited for the
        // folder instead of giving up would hang the test here.
        other.join();
    };
    prewarm_cloud_folder(cloud, never, first);
    EXPECT_TRUE(started_second);
    EXPECT_TRUE(second.all().empty());
    EXPECT_EQ(prewarm_events().size(), 1u);
    // Once the first has ended the folder is free again.
    prewarm_cloud_folder(cloud, never, second.callback());
    EXPECT_EQ(prewarm_events().size(), 2u);
}

TEST_F(SnapshotPrewarm, CancelledDuringTheCollectionReadsNothingAndFreesTheFolder) {
    CancelFlag cancel{true};
    Reports reports;
    prewarm_cloud_folder(cloud, cancel, reports.callback());
    EXPECT_TRUE(reports.all().empty());
    EXPECT_TRUE(prewarm_events().empty());
    // A cancelled collection gives no value at all, which keeps it apart from a finished one that
    // found no files.
    EXPECT_FALSE(collect_dataless_files(cloud, cancel, {}).has_value());
    // If the cancelled run had kept its hold on the folder, this call would return at once and
    // record no event.
    prewarm_cloud_folder(cloud, never, {});
    EXPECT_EQ(prewarm_events().size(), 1u);
}

TEST_F(SnapshotPrewarm, MaterialisingCountsEveryFileEvenOnesThatCannotBeRead) {
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(dir.path() / "many" / ("f" + std::to_string(i)));
        sparse_file(files.back(), 10);
    }
    // With the 40 sparse files this makes 41. The path that does not exist still counts as done,
    // so the progress reaches its total.
    files.push_back(dir.path() / "missing");
    Reports reports;
    EXPECT_EQ(materialize_files(files, never, reports.callback()), 41u);
    for (const Report& r : reports.all()) EXPECT_EQ(r.second, std::optional<std::uint64_t>(41));
    EXPECT_EQ(reports.all().back(), (Report{41, 41}));
    EXPECT_EQ(materialize_files({}, never, reports.callback()), 0u);
}

TEST_F(SnapshotPrewarm, OnlyAnUntimedWholeWalkPrewarmsAndItsCancellationEndsTheSnapshot) {
    checkpoint_fixture::Workspace ws;
    sparse_file(ws.folder() / "p.bin", 50);
    write_file(ws.folder() / "a.txt", "a\n");
    in_cloud_folder.set([&](const fs::path& folder) { return folder == ws.folder(); });
    auto repo = open_folder(ws.gitdir(), ws.folder());

    // This snapshot succeeds too, but records no pre-load event. Only the call with the unlimited
    // budget below adds one.
    EXPECT_FALSE(tree_of(snapshot_tree(repo.get())).empty());
    EXPECT_TRUE(prewarm_events().empty());
    const std::string tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET));
    ASSERT_EQ(prewarm_events().size(), 1u);
    EXPECT_EQ(prewarm_events()[0].properties["file_count"], 1);
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (std::vector<std::string>{"a.txt", "p.bin"}));

    // Cancelled at the collection's last report: no worker reads, the report says 0, and the
    // snapshot stops before it takes the index lock.
    CancelFlag cancel{false};
    auto outcome = snapshot_cold(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, cancel,
                                 [&](std::uint64_t, std::optional<std::uint64_t>) { cancel = true; });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->kind, SnapshotOutcome::Kind::cancelled);
    // Cancelling at a report of the collection still records an event, with a count of 0, unlike a
    // flag that is set before the pre-load starts, which records none.
    ASSERT_EQ(prewarm_events().size(), 2u);
    EXPECT_EQ(prewarm_events()[1].properties["file_count"], 0);
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);
}

}  // namespace
