// The read-only scan on real folders: which folders it reports and which it never enters, the
// single empty root of a read-only workspace folder, folders off the cloud, the 30-second rule
// with a walk behind it, change reports during a walk, the folder and time budgets, callers that
// ask at once, and folders the walk cannot open (as nobody). Mode bits decide what is read-only,
// so most cases need no privileges.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home_writability/cloud_tree.h"
#include "home_writability/scan.h"
#include "home_writability/scan_clock.h"
#include "process/process.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace read_only_map_test {

namespace fs = std::filesystem;
namespace scan = home_writability::scan;
using home_writability_testing::CloudTree;
using namespace std::chrono_literals;
using Roots = std::vector<std::string>;

// The scan's clock, standing still until a test moves it.
using home_writability_test::MovableScanClock;

// Counts the folders walks examine and runs `also` for each.
class WalkedFolders {
public:
    explicit WalkedFolders(std::function<void(const fs::path&, int)> also = {}) : also_(std::move(also)) {}
    int count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
    std::function<void(const fs::path&, int)> also_;
    testing_support::HookOverride<void(const fs::path&)> hook_{scan::on_scan_folder, [this](const fs::path& folder) {
                                                                   const int n = ++count_;
                                                                   if (also_) also_(folder, n);
                                                               }};
};

std::string budget_warning(const fs::path& home, std::size_t roots) {
    return "writability scan of \"" + home.string() + "\" hit its budget — " + std::to_string(roots) +
           " read-only folder(s) found, the rest of the folder is unclassified";
}

std::vector<std::string> warnings(const testing_support::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        if (line.level == logging::Level::warn) out.push_back(line.message);
    }
    return out;
}

// Every kind of folder the scan meets, in a real git repository on a cloud path: only folders
// whose owner lacks write or search are roots, and nothing is reported from below a root, through
// a link, inside `.git` or under an ignored folder.
TEST(ReadOnlyMap, FindsTheReadOnlyRootsAndNothingBelowThem) {
    CloudTree tree;
    auto init = process::run({.argv = {"git", "init", "-q", tree.home().string()}});
    ASSERT_TRUE(init.ok() && init->status.success());
    testing_support::write_file(tree.home() / ".gitignore", "build/\n");
    testing_support::write_file(tree.home() / "docs" / ".ignore", "private/\n");
    tree.folder("a/ro/sub", 0555);  // below a root: never reported
    tree.folder("a/ro/open");
    tree.folder("a/ro", 0555);
    tree.folder("a/row");
    tree.folder("a/zero", 0);
    tree.folder("a/no-search", 0655);
    tree.folder("a/write-only", 0355);  // write and search kept: entered
    tree.folder(".hidden/ro", 0555);
    tree.folder("build/ro", 0555);        // ignored by .gitignore
    tree.folder("docs/private/ro", 0555);  // ignored by .ignore
    tree.folder("docs/public/ro", 0555);
    tree.folder(".git/ro-inside", 0555);  // inside .git: never entered
    testing_support::write_file(tree.home() / "a" / "file.txt", "x");
    ::chmod((tree.home() / "a" / "file.txt").c_str(), 0444);  // files are never roots
    fs::create_directory_symlink(tree.home() / "a" / "ro", tree.home() / "link-to-ro");
    WalkedFolders walked;

    const scan::ReadOnlyMap map = scan::read_only_map(tree.home());

    EXPECT_EQ(map.roots, (Roots{".hidden/ro", "a/no-search", "a/ro", "a/zero", "docs/public/ro"}));
    EXPECT_FALSE(map.truncated);
    EXPECT_EQ(scan::cached_read_only_map(tree.home()), map);
    EXPECT_EQ(map.blocking_root("a/ro/sub/x.txt"), "a/ro");
    EXPECT_EQ(map.blocking_root("a/row/x.txt"), std::nullopt);
    // Folders counted: a, a/ro, a/row, a/zero, a/no-search, a/write-only, .hidden, .hidden/ro, docs,
    // docs/public, docs/public/ro (never .git, build, docs/private, the link, or below a root).
    EXPECT_EQ(walked.count(), 11);
}

// Done-when tree: a/ro (0555) and a/ro/sub, and nothing else read-only.
TEST(ReadOnlyMap, TheOnlyRootOfAReadOnlyFolderWithAFolderInsideIsThatFolder) {
    CloudTree tree;
    tree.folder("a/ro/sub");
    tree.folder("a/ro", 0555);
    const scan::ReadOnlyMap map = scan::read_only_map(tree.home());
    EXPECT_EQ(map, (scan::ReadOnlyMap{{"a/ro"}, false}));
    EXPECT_EQ(map.blocking_root("a/ro/sub/x.txt"), "a/ro");
    EXPECT_EQ(map.blocking_root("a/row/x.txt"), std::nullopt);
}

TEST(ReadOnlyMap, AWorkspaceFolderWithoutOwnerWriteOrSearchIsTheSingleEmptyRoot) {
    struct TopModeCase {
        mode_t mode;
        Roots roots;
    };
    const TopModeCase cases[] = {
        {0555, {""}},
        {0655, {""}},
        {0455, {""}},
        {0500, {""}},
        {0755, {"a/ro"}},
        {0355, {"a/ro"}},  // write and search kept: walked
    };
    for (const TopModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        CloudTree tree;
        tree.folder("a/ro", 0555);
        ::chmod(tree.home().c_str(), c.mode);
        WalkedFolders walked;
        const scan::ReadOnlyMap map = scan::read_only_map(tree.home());
        if (::geteuid() != 0 && (c.mode & 0400) == 0) continue;  // unprivileged: unreadable, walked to nothing
        EXPECT_EQ(map, (scan::ReadOnlyMap{c.roots, false}));
        EXPECT_EQ(scan::cached_read_only_map(tree.home()), map);
        if (c.roots == Roots{""}) {
            EXPECT_EQ(walked.count(), 0);  // not walked
            for (const char* path : {"a/ro/x", "top.txt", "deep/er/file", ""}) EXPECT_EQ(map.blocking_root(path), "");
        }
    }
}

TEST(ReadOnlyMap, AFolderOffTheCloudIsNeitherWalkedNorCached) {
    testing_support::TempDir dir;
    const fs::path home = dir.path() / "Documents" / "ws";
    fs::create_directories(home / "a" / "ro");
    ::chmod((home / "a" / "ro").c_str(), 0555);
    WalkedFolders walked;

    EXPECT_EQ(scan::read_only_map(home), scan::ReadOnlyMap{});
    EXPECT_EQ(walked.count(), 0);
    EXPECT_FALSE(scan::slot(home).has_value());
    EXPECT_EQ(scan::cached_read_only_map(home), std::nullopt);
    ::chmod((home / "a" / "ro").c_str(), 0755);
}

// Marked stale right after its scan, the map keeps being served without a walk; 30 seconds after
// that scan the next ask walks again and stores what it finds.
TEST(ReadOnlyMap, AStaleMapIsServedUntilThirtySecondsAfterItsScan) {
    CloudTree tree;
    tree.folder("a/ro", 0555);
    tree.folder("b");
    MovableScanClock clock;
    WalkedFolders walked;
    ASSERT_EQ(scan::read_only_map(tree.home()).roots, Roots{"a/ro"});
    const int first_walk = walked.count();
    ASSERT_GT(first_walk, 0);

    ::chmod((tree.home() / "b").c_str(), 0555);
    scan::mark_stale(tree.home());
    struct StaleAskCase {
        std::chrono::milliseconds after_scan;
        Roots roots;
        bool walked_again;
    };
    const StaleAskCase cases[] = {
        {0ms, {"a/ro"}, false},
        {29'999ms, {"a/ro"}, false},
        {30'000ms, {"a/ro", "b"}, true},
        {90'000ms, {"a/ro", "b"}, false},  // stored fresh by the walk before, never marked stale since
    };
    std::chrono::milliseconds elapsed = 0ms;
    for (const StaleAskCase& c : cases) {
        SCOPED_TRACE(c.after_scan.count());
        clock.advance(c.after_scan - elapsed);
        elapsed = c.after_scan;
        const int before = walked.count();
        EXPECT_EQ(scan::read_only_map(tree.home()).roots, c.roots);
        EXPECT_EQ(walked.count() > before, c.walked_again);
    }
    EXPECT_FALSE(scan::slot(tree.home())->stale);
}

// A change reported while a walk runs: the walk's map goes to its caller but is not stored, so
// the next ask walks again.
TEST(ReadOnlyMap, AChangeReportDuringAWalkKeepsItsMapOutOfTheCache) {
    struct DuringWalkCase {
        const char* name;
        std::function<void(const fs::path&)> report;
    };
    const DuringWalkCase cases[] = {
        {"mark_stale", [](const fs::path& f) { scan::mark_stale(f); }},
        {"forget", [](const fs::path& f) { scan::forget(f); }},
    };
    for (const DuringWalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        CloudTree tree;
        tree.folder("a/ro", 0555);
        tree.folder("b/c");
        MovableScanClock clock;
        bool reported = false;
        WalkedFolders walked([&](const fs::path&, int) {
            if (!reported) c.report(tree.home());
            reported = true;
        });

        EXPECT_EQ(scan::read_only_map(tree.home()).roots, Roots{"a/ro"});
        EXPECT_EQ(scan::cached_read_only_map(tree.home()), std::nullopt);
        const int first_walk = walked.count();

        EXPECT_EQ(scan::read_only_map(tree.home()).roots, Roots{"a/ro"});
        EXPECT_EQ(walked.count(), 2 * first_walk);  // walked again, and this time stored
        EXPECT_EQ(scan::cached_read_only_map(tree.home()), (scan::ReadOnlyMap{{"a/ro"}, false}));
    }
}

// 20,001 read-only folders: the walk counts 20,000, keeps the roots it found, flags the map
// truncated and warns once.
TEST(ReadOnlyMap, AWalkOverItsFolderBudgetIsTruncatedAndSaysSo) {
    CloudTree tree;
    for (int i = 0; i <= 20'000; ++i) tree.folder("d" + std::to_string(i), 0555);
    WalkedFolders walked;
    testing_support::LogCapture logs(logging::Level::warn);

    const scan::ReadOnlyMap map = scan::read_only_map(tree.home());

    EXPECT_TRUE(map.truncated);
    EXPECT_EQ(map.roots.size(), 20'000u);
    EXPECT_EQ(walked.count(), 20'000);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{budget_warning(tree.home(), 20'000)});
    EXPECT_EQ(scan::cached_read_only_map(tree.home()), map);
}

// The walk stops entering folders once more than five seconds have passed since it began.
TEST(ReadOnlyMap, AWalkPastItsTimeBudgetStopsEnteringFolders) {
    struct TimeBudgetCase {
        std::chrono::milliseconds jump;  // at the third folder
        std::size_t roots;
        bool truncated;
    };
    const TimeBudgetCase cases[] = {
        {5'000ms, 10, false},
        {5'001ms, 2, true},
        {60'000ms, 2, true},
    };
    for (const TimeBudgetCase& c : cases) {
        SCOPED_TRACE(c.jump.count());
        CloudTree tree;
        for (int i = 0; i < 10; ++i) tree.folder("ro" + std::to_string(i), 0555);
        MovableScanClock clock;
        WalkedFolders walked([&](const fs::path&, int n) {
            if (n == 3) clock.advance(c.jump);
        });
        testing_support::LogCapture logs(logging::Level::warn);

        const scan::ReadOnlyMap map = scan::read_only_map(tree.home());

        EXPECT_EQ(map.roots.size(), c.roots);
        EXPECT_EQ(map.truncated, c.truncated);
        EXPECT_EQ(walked.count(), c.truncated ? 3 : 10);
        EXPECT_EQ(warnings(logs),
                  c.truncated ? std::vector<std::string>{budget_warning(tree.home(), c.roots)} : std::vector<std::string>{});
    }
}

// Callers asking for one folder at once cause one walk; all get its map.
TEST(ReadOnlyMap, CallersAskingAtOnceShareOneWalk) {
    CloudTree tree;
    tree.folder("a/ro", 0555);
    tree.folder("b/c/d");
    WalkedFolders walked([](const fs::path&, int n) {
        if (n == 1) std::this_thread::sleep_for(100ms);  // the others arrive while it walks
    });
    constexpr int kCallers = 6;
    std::vector<scan::ReadOnlyMap> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = scan::read_only_map(tree.home()); });
    }
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(walked.count(), 5);  // a, a/ro, b, b/c, b/c/d: one walk
    for (const scan::ReadOnlyMap& answer : answers) EXPECT_EQ(answer.roots, Roots{"a/ro"});
}

// As nobody (root opens every folder): a folder that keeps write and search for its owner but
// cannot be opened is entered, logged at debug and passed over; a workspace folder that cannot be
// opened is walked to nothing.
constexpr const char* CHILD_SCAN_HOME = "TOLVANE_READ_ONLY_SCAN_HOME";

TEST(ReadOnlyMapUnreadable, AFolderTheWalkCannotOpenIsLoggedAndPassedOver) {
    if (const char* child_home = std::getenv(CHILD_SCAN_HOME)) {
        testing_support::LogCapture logs(logging::Level::debug);
        for (const fs::path& home : {fs::path(child_home), fs::path(child_home) / ".." / "closed-ws"}) {
            const scan::ReadOnlyMap map = scan::read_only_map(home);
            std::string roots;
            for (const std::string& root : map.roots) roots += root + ",";
            std::cout << "ROOTS[" << roots << "]" << std::endl;
        }
        for (const auto& line : logs.lines()) {
            if (line.level == logging::Level::debug) std::cout << "DEBUG[" << line.message << "]" << std::endl;
        }
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders only another user cannot open";
    CloudTree tree;
    tree.folder("a/ro", 0555);
    tree.folder("locked/ro", 0555);
    tree.folder("locked", 0300);  // owner: write and search; others: nothing
    const fs::path closed = tree.home().parent_path() / "closed-ws";
    fs::create_directories(closed / "ro");
    ::chmod((closed / "ro").c_str(), 0555);
    ::chmod(closed.c_str(), 0300);
    ::chmod(tree.root().c_str(), 0755);

    auto run = testing_support::rerun_as_nobody("ReadOnlyMapUnreadable.*", {{CHILD_SCAN_HOME, tree.home().string()}});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->out << run->err;
    const std::string& out = run->out;
    EXPECT_NE(out.find("ROOTS[a/ro,]"), std::string::npos) << out;
    EXPECT_NE(out.find("ROOTS[]"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG[writability scan skipped an entry: " + (tree.home() / "locked").string() +
                       ": Permission denied]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("DEBUG[writability scan skipped an entry: " + (tree.home() / ".." / "closed-ws").string()),
              std::string::npos)
        << out;
    ::chmod(closed.c_str(), 0755);
}

}  // namespace read_only_map_test
}  // namespace
