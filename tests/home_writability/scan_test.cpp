// The read-only map cache: the freshness rule on a clock the tests move, change reports that win
// over a running scan, folders keyed component by component, and many threads at once. Every
// test uses folders under its own temporary folder, so the process-wide cache is never shared
// between tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "home_writability/scan.h"
#include "home_writability/scan_clock.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace scan_test {

namespace fs = std::filesystem;
namespace scan = home_writability::scan;
using namespace std::chrono_literals;

// The scan cache's clock, standing still until a test moves it.
using home_writability_test::MovableScanClock;

// Takes the roots by value so table rows can pass braced lists. An empty list gives a map that
// found nothing read-only, which the cache keeps apart from holding no map at all.
scan::ReadOnlyMap map_of(std::vector<std::string> roots, bool truncated = false) {
    return scan::ReadOnlyMap{std::move(roots), truncated};
}

// Stores `map` as a finished scan would: generation noted first, then stored.
void store_scan(const fs::path& folder, const scan::ReadOnlyMap& map) {
    // The generation has to be read before the store, because a store is refused when a change
    // report has moved the generation since. With no report in between, the two match and the map
    // is kept.
    const std::uint64_t seen = scan::generation(folder);
    // A fatal assertion in a helper returns from the helper only. After a failure here the calling
    // test goes on, and its later expectations run against a slot without this map.
    ASSERT_TRUE(scan::store(folder, map, seen));
}

// Each row plays one timeline on the movable clock: scan at zero, perhaps a stale mark, then the
// ask. A map goes unfresh only when it is marked stale and its scan is at least 30 seconds old. In
// the 29-second row the mark is just one second old at the ask, yet the map is refused because its
// age runs from the scan.
TEST(ScanCache, FreshnessFollowsTheThirtySecondRule) {
    struct FreshnessCase {
        const char* name;
        std::optional<std::chrono::milliseconds> marked_stale_after;  // after the scan; none: never
        std::chrono::milliseconds asked_after;                        // after the scan
        bool fresh;
    };
    // Within a row the stale mark must not come later than the ask, since the loop advances the
    // clock by the difference and a negative one would turn time back.
    const FreshnessCase cases[] = {
        {"never marked stale, asked at once", std::nullopt, 0ms, true},
        {"never marked stale, asked a year later", std::nullopt, std::chrono::hours(24 * 365), true},
        {"marked stale at once, asked at once", 0ms, 0ms, true},
        {"marked stale, asked just before 30 s", 0ms, 29'999ms, true},
        {"marked stale, asked at 30 s", 0ms, 30'000ms, false},
        {"marked stale, asked later", 0ms, 31'000ms, false},
        {"marked stale at 29 s, asked at 30 s: counted from the scan", 29'000ms, 30'000ms, false},
        {"marked stale at 20 s, asked at 29 s", 20'000ms, 29'000ms, true},
    };
    testing_support::TempDir dir;
    MovableScanClock clock;
    int n = 0;
    for (const FreshnessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row gives it an empty slot, so no stale mark or generation carries
        // over. The clock does carry on from row to row, which is harmless because ages are
        // measured from the row's own store.
        const fs::path folder = dir.path() / ("folder-" + std::to_string(n++));
        const scan::ReadOnlyMap map = map_of({"a/ro", "b"});
        store_scan(folder, map);
        std::chrono::milliseconds elapsed = 0ms;
        if (c.marked_stale_after) {
            clock.advance(*c.marked_stale_after);
            elapsed = *c.marked_stale_after;
            scan::mark_stale(folder);
        }
        // Moves on only by what is left after the stale mark: marked at 20 s and asked at 29 s
        // advances 20 s, then 9 s.
        clock.advance(c.asked_after - elapsed);

        EXPECT_EQ(scan::fresh(folder), c.fresh ? std::optional(map) : std::nullopt);
        // The cached map is served whatever its age or staleness.
        EXPECT_EQ(scan::cached_read_only_map(folder), map);
    }
}

// A successful store replaces the old map, clears the stale flag and restarts the age at the
// current clock time. The 45 seconds put the old map past the limit first, so the later freshness
// can only come from the second store.
TEST(ScanCache, AStoreAfterAStaleMapIsFreshAgain) {
    testing_support::TempDir dir;
    MovableScanClock clock;
    const fs::path folder = dir.path() / "home";
    store_scan(folder, map_of({"old"}));
    scan::mark_stale(folder);
    clock.advance(45s);
    ASSERT_EQ(scan::fresh(folder), std::nullopt);

    // The helper reads the generation again, which matters here: the stale mark moved it from 0 to
    // 1, and a store made with the first value would be refused.
    store_scan(folder, map_of({"new"}));
    const auto stored = scan::slot(folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->stale);
    EXPECT_EQ(stored->scanned_at, clock.now());
    // Two hours is far past 30 seconds, but the limit applies to marked maps only, so the unmarked
    // new one stays fresh.
    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(scan::fresh(folder), map_of({"new"}));
}

TEST(ScanCache, ForgetEmptiesTheSlotUntilTheNextStore) {
    testing_support::TempDir dir;
    MovableScanClock clock;
    const fs::path folder = dir.path() / "home";
    store_scan(folder, map_of({"ro"}, true));
    // Kept as the view of a scan that started before the forget. Its store further down passes
    // this value and must fail, as the forget has moved the generation one past it.
    const std::uint64_t before = scan::generation(folder);

    scan::forget(folder);
    EXPECT_EQ(scan::cached_read_only_map(folder), std::nullopt);
    EXPECT_EQ(scan::fresh(folder), std::nullopt);
    // Forgetting drops the map but leaves the slot, because the slot carries the generation. If
    // the count went back to zero with the map, a scan begun earlier could match it and bring the
    // dropped map back.
    const auto emptied = scan::slot(folder);
    ASSERT_TRUE(emptied.has_value());
    EXPECT_FALSE(emptied->map.has_value());
    EXPECT_FALSE(emptied->stale);
    EXPECT_EQ(emptied->generation, before + 1);

    // A scan that began before the forget stores nothing; the next one does.
    EXPECT_FALSE(scan::store(folder, map_of({"ro"}), before));
    EXPECT_EQ(scan::cached_read_only_map(folder), std::nullopt);
    store_scan(folder, map_of({}));
    // Compared with a map that has no roots, not with nullopt: a scan that found nothing read-only
    // is still a cached answer.
    EXPECT_EQ(scan::cached_read_only_map(folder), map_of({}));
}

TEST(ScanCache, ChangeReportsOnAnUnknownFolderCreateAnEmptySlot) {
    struct UnknownFolderCase {
        const char* name;
        std::function<void(const fs::path&)> report;
    };
    const UnknownFolderCase cases[] = {
        {"mark_stale", [](const fs::path& f) { scan::mark_stale(f); }},
        {"forget", [](const fs::path& f) { scan::forget(f); }},
    };
    testing_support::TempDir dir;
    MovableScanClock clock;
    for (const UnknownFolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the folder name, so the second report also meets a path without
        // a slot. The test makes no such folder on disk; the cache calls here work from the path
        // alone.
        const fs::path folder = dir.path() / c.name;
        // Reading never creates a slot.
        EXPECT_EQ(scan::cached_read_only_map(folder), std::nullopt);
        EXPECT_EQ(scan::fresh(folder), std::nullopt);
        EXPECT_EQ(scan::slot(folder).has_value(), false);

        c.report(folder);
        const auto created = scan::slot(folder);
        ASSERT_TRUE(created.has_value());
        EXPECT_FALSE(created->map.has_value());
        EXPECT_FALSE(created->stale);  // nothing stored, so nothing to mark stale
        // An unknown folder counts as generation 0, so the first report brings it to 1. The slot
        // has to exist for this, or a scan already under way with 0 noted could still store its
        // map.
        EXPECT_EQ(created->generation, 1u);
        EXPECT_EQ(scan::cached_read_only_map(folder), std::nullopt);

        // A scan that starts now stores its map, and it is fresh.
        store_scan(folder, map_of({""}));
        EXPECT_EQ(scan::fresh(folder), map_of({""}));
    }
}

TEST(ScanCache, GenerationMovesOnEveryChangeReport) {
    testing_support::TempDir dir;
    MovableScanClock clock;
    const fs::path folder = dir.path() / "home";
    EXPECT_EQ(scan::generation(folder), 0u);
    // The steps run in order on one slot and build on each other. Repeated reports count again
    // even when the map is already stale or gone. The loop tells stores from reports by the name
    // alone, so a step that only stores must be called "store".
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"mark_stale with no map", [&] { scan::mark_stale(folder); }},
        {"store", [&] { store_scan(folder, map_of({"x"})); }},
        {"mark_stale", [&] { scan::mark_stale(folder); }},
        {"mark_stale again", [&] { scan::mark_stale(folder); }},
        {"forget", [&] { scan::forget(folder); }},
        {"forget again", [&] { scan::forget(folder); }},
        {"store", [&] { store_scan(folder, map_of({"y"})); }},
        {"mark_stale", [&] { scan::mark_stale(folder); }},
    };
    std::uint64_t expected = 0;
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        if (std::string(name) != "store") ++expected;  // a store never moves it
        EXPECT_EQ(scan::generation(folder), expected);
    }
    // Checks the table itself: eight steps less two stores leaves six reports.
    EXPECT_EQ(expected, 6u);
    EXPECT_TRUE(scan::slot(folder)->stale);
}

TEST(ScanCache, AChangeReportDuringAScanWinsOverItsResult) {
    struct DuringScanCase {
        const char* name;
        std::function<void(const fs::path&)> report;
        std::optional<scan::ReadOnlyMap> cached_after;  // what the cache holds after the scan
        bool stale_after;
    };
    const DuringScanCase cases[] = {
        {"mark_stale", [](const fs::path& f) { scan::mark_stale(f); }, map_of({"before"}), true},
        {"forget", [](const fs::path& f) { scan::forget(f); }, std::nullopt, false},
    };
    testing_support::TempDir dir;
    MovableScanClock clock;
    for (const DuringScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / c.name;
        store_scan(folder, map_of({"before"}));
        // Puts the earlier map past the 30-second limit. Without this, the map marked stale below
        // would still count as fresh and the expectation that the next ask scans again would fail
        // for mark_stale.
        clock.advance(40s);

        // A scan notes the generation, the report arrives while it walks, then it tries to store.
        const std::uint64_t seen = scan::generation(folder);
        c.report(folder);
        // The report moved the generation to one past `seen`, so the result is dropped. What
        // remains is the report's own effect: mark_stale leaves the earlier map with its flag set,
        // forget leaves none.
        EXPECT_FALSE(scan::store(folder, map_of({"during"}), seen));
        EXPECT_EQ(scan::cached_read_only_map(folder), c.cached_after);
        EXPECT_EQ(scan::slot(folder)->stale, c.stale_after);
        EXPECT_EQ(scan::fresh(folder), std::nullopt);  // so the next ask scans again

        // The next scan, with no report during it, is stored.
        const std::uint64_t next = scan::generation(folder);
        EXPECT_TRUE(scan::store(folder, map_of({"after"}), next));
        EXPECT_EQ(scan::fresh(folder), map_of({"after"}));
    }
}

TEST(ScanCache, FoldersAreKeyedComponentByComponentAsPassedIn) {
    testing_support::TempDir dir;
    MovableScanClock clock;
    const std::string base = dir.path().string();
    const fs::path folder = dir.path() / "a" / "b";
    // The folder and the link are real, so the "." , ".." and link spellings do lead to the same
    // folder on disk. Their separate slots show that keys are neither normalized nor resolved.
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, dir.path() / "link");
    store_scan(folder, map_of({"ro"}));

    struct SpellingCase {
        std::string spelling;
        bool same_slot;
    };
    // Doubled and trailing slashes make no difference to the key. A plain path comparison would
    // not do for the trailing one, since std::filesystem gives "b/" an extra empty last component.
    const SpellingCase cases[] = {
        {base + "/a/b", true},
        {base + "/a//b", true},
        {base + "/a/b/", true},
        {base + "//a///b//", true},
        {base + "/a/./b", false},
        {base + "/a/b/../b", false},
        {base + "/link", false},
        {base + "/a/b/c", false},
        {base + "/a/bb", false},
        {base + "/a", false},
    };
    for (const SpellingCase& c : cases) {
        SCOPED_TRACE(c.spelling);
        const fs::path spelled(c.spelling);
        EXPECT_EQ(scan::cached_read_only_map(spelled), c.same_slot ? std::optional(map_of({"ro"})) : std::nullopt);
        EXPECT_EQ(scan::slot(spelled).has_value(), c.same_slot);
    }

    // A change reported under another spelling of the same folder marks the stored map stale.
    scan::mark_stale(base + "/a//b/");
    EXPECT_TRUE(scan::slot(folder)->stale);
    EXPECT_EQ(scan::generation(folder), 1u);
    // The link is a key of its own, so forgetting it leaves the map stored under the real path in
    // place, though both name one folder.
    scan::forget(base + "/link");
    EXPECT_EQ(scan::cached_read_only_map(folder), map_of({"ro"}));
}

// Eight threads race reports, stores and reads on one shared slot, while each also works on a slot
// of its own. The shared count shows that no report is lost; the own slots show that traffic on
// other folders does not get a store refused.
TEST(ScanCache, ManyThreadsKeepOneGenerationCount) {
    testing_support::TempDir dir;
    MovableScanClock clock;
    const fs::path shared = dir.path() / "shared";
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::atomic<int> stored{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while threads run. The other locals are taken
        // by reference, which holds because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const fs::path own = dir.path() / ("own-" + std::to_string(t));
            for (int i = 0; i < kRounds; ++i) {
                const std::uint64_t seen = scan::generation(shared);
                if (i % 2 == 0) {
                    scan::mark_stale(shared);
                } else {
                    scan::forget(shared);
                }
                if (scan::store(shared, map_of({"t" + std::to_string(t)}), seen)) ++stored;
                (void)scan::fresh(shared);
                (void)scan::cached_read_only_map(shared);
                // A folder of this thread's own: nobody else moves its generation.
                const std::uint64_t own_seen = scan::generation(own);
                scan::mark_stale(own);
                // Passes the generation as it stands after the report just made: if 5 was read,
                // mark_stale made it 6, and a store with 6 is accepted. Passing `own_seen` itself
                // would be refused.
                EXPECT_TRUE(scan::store(own, map_of({}), own_seen + 1));
            }
        });
    }
    // Releases the waiting threads together, so that their rounds overlap instead of running
    // mostly one after another as they are created.
    go = true;
    for (std::thread& th : threads) th.join();

    // 8 threads times 400 rounds, one report a round, gives 3,200. A lower count would mean two
    // reports had overwritten each other's increment.
    EXPECT_EQ(scan::generation(shared), static_cast<std::uint64_t>(kThreads * kRounds));
    // Each store came after its own thread's report, so none of them could be kept.
    EXPECT_EQ(stored.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(scan::generation(dir.path() / ("own-" + std::to_string(t))), static_cast<std::uint64_t>(kRounds));
    }
}

TEST(ScanCache, BlockingRootFollowsTheTable) {
    struct BlockingCase {
        std::vector<std::string> roots;
        std::string path;
        std::optional<std::string> root;
    };
    // Roots match by whole components, so "docs" blocks "docs/a.txt" but not "docs2/a.txt". Extra
    // slashes in the asked path are ignored, the outer of two nested roots is the answer, and the
    // empty root blocks even the empty path.
    const BlockingCase cases[] = {
        {{"a/ro"}, "a/ro/sub/x.txt", "a/ro"},
        {{"a/ro"}, "a/row/x.txt", std::nullopt},
        {{"a/ro"}, "a/ro", "a/ro"},
        {{"a/ro"}, "a", std::nullopt},
        {{"docs"}, "docs/a.txt", "docs"},
        {{"docs"}, "docs2/a.txt", std::nullopt},
        {{"docs"}, "/docs//a.txt/", "docs"},
        {{"b", "docs"}, "docs/a.txt", "docs"},
        {{"a", "a/b"}, "a/b/c", "a"},
        {{""}, "anything/at/all.txt", ""},
        {{""}, "", ""},
        {{}, "docs/a.txt", std::nullopt},
        {{"a/b"}, "", std::nullopt},
    };
    for (const BlockingCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(map_of(c.roots).blocking_root(c.path), c.root);
    }
}

TEST(ScanCache, HomeRelativeKeyFollowsTheTable) {
    struct KeyCase {
        fs::path folder;
        fs::path path;
        std::optional<std::string> key;
    };
    // The key is the rest of the path after the folder's components, joined with single slashes,
    // and empty for the folder itself. Paths outside it give none, as do those with "." or ".." in
    // them, even where they would resolve to a place inside. A byte that is not valid UTF-8
    // becomes U+FFFD, the three bytes EF BF BD, so the key is valid text but no longer the exact
    // name on disk.
    const KeyCase cases[] = {
        {"/w/home", "/w/home", ""},
        {"/w/home/", "/w/home", ""},
        {"/w/home", "/w/home/", ""},
        {"/w/home", "/w/home/a/b.txt", "a/b.txt"},
        {"/w/home", "/w//home/a//b/", "a/b"},
        {"/w/home", "/w/homer/a", std::nullopt},
        {"/w/home", "/w", std::nullopt},
        {"/w/home", "/other/a", std::nullopt},
        {"/w/home", "/w/home/a/../b", std::nullopt},
        {"/w/home", "/w/home/./a", std::nullopt},
        {"/w/home", "w/home/a", std::nullopt},
        {"/", "/a/b", "a/b"},
        {"/w/home", std::string("/w/home/bad\xff/x"), "bad\xEF\xBF\xBD/x"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.folder.string() + " | " + c.path.string());
        EXPECT_EQ(scan::home_relative_key(c.folder, c.path), c.key);
    }
}

}  // namespace scan_test
}  // namespace
