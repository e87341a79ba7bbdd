// What the activity views cost against plain tools reading the same files, timed in alternation in
// the same run: the feed over 2,000 activity files with an empty cache against `cat` of them, and
// with a filled cache (which reads no file) against `find … -printf '%s'`, which only stats them;
// a page of 10 entries over 5,000 entry files against `ls -f` of their folders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "activity_capture/feed.h"
#include "activity_capture/listing.h"
#include "bench_util.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills a temporary folder with generated Markdown files, spread in turn over ten folders, and
// times the feed or the listing against a command-line tool on the same tree. Each file's name, id
// and time come from its number, so no two files of a benchmark collide. Every round checks the
// result's size before it runs the tool, and any failure ends the benchmark with an error. The
// feed runs in a cold and a warm form, and the cache's count of parsed files proves which of them
// was measured.
constexpr int ACTIVITY_VIEWS_BENCH_FOLDERS = 10;
constexpr int ACTIVITY_VIEWS_BENCH_ACTIVITIES = 2000;
constexpr int ACTIVITY_VIEWS_BENCH_ENTRIES = 5000;

// A folder that already exists is fine; one that cannot be made throws instead of giving false.
bool activity_views_bench_write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Eight hex digits, padded with zeros: 1999 gives `000007cf`. They complete the last group of the
// ids below and keep file names distinct.
std::string activity_views_bench_tail(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", n);
    return buf;
}

// The entry folder of top-level folder `i`.
fs::path activity_views_bench_dir(const fs::path& work, int i) {
    // Folder 3 gives `f3/.tolvane/activity`; the generators write the same `f3` into the file's
    // `folder` field.
    return work / ("f" + std::to_string(i)) / ".tolvane" / "activity";
}

// Activity `n` of folder `folder`, started and last saved at second `n` of a fixed day.
std::string activity_views_bench_activity(int n, int folder) {
    char at[32];
    // Splits `n` into hours, minutes and seconds: 1999 becomes 00:33:19. This stays a valid time
    // of day as long as `n` is below 86,400.
    std::snprintf(at, sizeof at, "2025-03-01T%02d:%02d:%02dZ", n / 3600, (n / 60) % 60, n % 60);
    // The counts in the header agree with the body, which lists one save and one file; change them
    // together.
    return "---\ntype: activity\nschema: 2\nkind: activity\nid: 0190aaaa-0000-7000-8000-0000" +
           activity_views_bench_tail(n) + "\nworkspace: ws\nfolder: \"f" + std::to_string(folder) +
           "\"\nsession: Morning\nsession_id: s-1\nauthor_id: u1\nauthor_name: \"Zoë\"\nagents: [claude]\n"
           "started_at: " + at + "\nlast_saved_at: " + at +
           "\nsaves: 1\nfiles_changed: 1\ndescription_by: none\ntitle_by: ai\nkey_files_by: none\n"
           "app: \"tolvane-desktop 1.2.3\"\n---\n\n# Title " + std::to_string(n) +
           "\n\nWhat it did.\n\n## Saves\n\n- 2025-03-01 09:00 · e-1 · first pass\n\n## Files\n\n- a.md\n";
}

// The time is written with dashes where the text has colons: 61 gives
// `activity-2025-03-01T00-01-01Z-0000003d.md`. The `activity-` prefix and the ending must keep
// matching the pattern given to `find` below.
std::string activity_views_bench_activity_name(int n) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2025-03-01T%02d-%02d-%02dZ", n / 3600, (n / 60) % 60, n % 60);
    return "activity-" + std::string(stamp) + "-" + activity_views_bench_tail(n) + ".md";
}

// Entry `n` of folder `folder`, saved at second `n` of a fixed day.
std::string activity_views_bench_entry(int n, int folder, std::string* name) {
    // The same moment in two forms: `at` with colons for `saved_at`, `stamp` with dashes for the
    // file name. The largest number, 4999, gives 01:23:19.
    char at[32], stamp[32];
    std::snprintf(at, sizeof at, "2024-05-02T%02d:%02d:%02dZ", n / 3600, (n / 60) % 60, n % 60);
    std::snprintf(stamp, sizeof stamp, "2024-05-02T%02d-%02d-%02dZ", n / 3600, (n / 60) % 60, n % 60);
    *name = std::string(stamp) + "-" + activity_views_bench_tail(n) + ".md";
    // An entry differs from an activity by `kind: save`, and its file name has no `activity-`
    // prefix.
    return "---\ntype: activity\nkind: save\nschema: 2\nid: 0190a1b2-c3d4-7e5f-8a9b-0000" + activity_views_bench_tail(n) +
           "\nworkspace: demo\nfolder: f" + std::to_string(folder) +
           "\nsession: S\nsession_id: s1\nauthor_id: u1\nauthor_name: \"Zoë\"\nsaved_at: " + at +
           "\nactivities: []\nrequests_by: ai\nrequests_model: m1\napp: \"tolvane-desktop 1.0.0\"\n---\n\n# Save " +
           std::to_string(n) + " \n\n## Requests\n\n- Fix it · a\n- \n\n## Files\n\n#### f" + std::to_string(folder) +
           "/a.txt · changed · +1 −1\n";
}

bool activity_views_bench_run(const std::vector<std::string>& argv) {
    // Empty output counts as a failure too, since each yardstick prints something when its files
    // are there.
    auto run = process::run(process::Options{.argv = argv});
    return run && run->status.success() && !run->out.empty();
}

// The feed with an empty cache every round against `cat` of every activity file, and with the
// cache filled by the round before against `find … -printf '%s'` of the same folders.
void BM_ActivityFeedRatio(benchmark::State& state) {
    const bool warm = state.range(0) == 1;
    bench::TempFolder work;
    std::vector<std::string> cat{"cat"};
    std::vector<std::string> find{"find"};
    for (int i = 0; i < ACTIVITY_VIEWS_BENCH_FOLDERS; ++i) find.push_back(activity_views_bench_dir(work.path(), i).string());
    // Added after the folders because `find` takes its starting paths before its tests. The
    // pattern is matched by `find` itself.
    for (const char* arg : {"-name", "activity-*.md", "-printf", "%s"}) find.emplace_back(arg);
    for (int n = 0; n < ACTIVITY_VIEWS_BENCH_ACTIVITIES; ++n) {
        const int folder = n % ACTIVITY_VIEWS_BENCH_FOLDERS;
        const fs::path path = activity_views_bench_dir(work.path(), folder) / activity_views_bench_activity_name(n);
        if (!activity_views_bench_write(path, activity_views_bench_activity(n, folder))) {
            state.SkipWithError("the activity files could not be written");
            return;
        }
        cat.push_back(path.string());
    }
    // Lives outside the loop, so what one warm round has parsed is still there for the next.
    activity_capture::feed::ListingCache kept;
    double feed_us = 0, tool_us = 0;
    for (auto _ : state) {
        // Built anew each round before the clock starts, so a cold round always begins with
        // nothing parsed.
        activity_capture::feed::ListingCache fresh;
        activity_capture::feed::ListingCache& cache = warm ? kept : fresh;
        // Only the first warm round gets here: it fills the cache off the clock, and after that
        // the count is no longer zero.
        if (warm && cache.parsed_files() == 0) {
            state.PauseTiming();
            (void)activity_capture::feed::list(work.path(), std::nullopt, 20, cache, {});
            state.ResumeTiming();
        }
        // The count runs on over the cache's life, so the round's own reads are the difference:
        // 2000 − 0 when cold, 2000 − 2000 when warm.
        const auto parsed = cache.parsed_files();
        auto start = Clock::now();
        auto feed = activity_capture::feed::list(work.path(), std::nullopt, 20, cache, {});
        feed_us += bench::micros_since(start);
        // The timeline must hold all 2,000 activities even though the call passes 20.
        if (!feed || feed->timeline.size() != static_cast<std::size_t>(ACTIVITY_VIEWS_BENCH_ACTIVITIES)) {
            state.SkipWithError("the feed did not hold every activity");
            return;
        }
        const auto read = cache.parsed_files() - parsed;
        if (read != (warm ? 0u : static_cast<std::uint64_t>(ACTIVITY_VIEWS_BENCH_ACTIVITIES))) {
            state.SkipWithError(warm ? "the warm feed read files" : "the cold feed did not read every file");
            return;
        }
        start = Clock::now();
        if (!activity_views_bench_run(warm ? find : cat)) {
            state.SkipWithError("the yardstick failed");
            return;
        }
        tool_us += bench::micros_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["feed_us"] = feed_us / n;
    // The counter is named after the tool that ran, so cold and warm results are not mistaken for
    // each other.
    state.counters[warm ? "find_us" : "cat_us"] = tool_us / n;
    state.counters["ratio"] = tool_us > 0 ? feed_us / tool_us : 0;
}
// Registers two runs, `warm:0` and `warm:1`. Each call of the function writes its own set of
// files, so neither depends on the other.
BENCHMARK(BM_ActivityFeedRatio)->Arg(0)->Arg(1)->ArgName("warm")->Unit(benchmark::kMillisecond);

// A first page of 10 entries over 5,000 entry files in ten folders against `ls -f` of those folders.
void BM_ActivityListingRatio(benchmark::State& state) {
    bench::TempFolder work;
    // `-f` turns sorting off, so the yardstick is close to the bare reading of the folders.
    std::vector<std::string> ls{"ls", "-f"};
    for (int i = 0; i < ACTIVITY_VIEWS_BENCH_FOLDERS; ++i) ls.push_back(activity_views_bench_dir(work.path(), i).string());
    for (int n = 0; n < ACTIVITY_VIEWS_BENCH_ENTRIES; ++n) {
        const int folder = n % ACTIVITY_VIEWS_BENCH_FOLDERS;
        std::string name;
        // A statement of its own because the call also fills `name`, which the path below needs.
        // Within a single call, the order in which the arguments are evaluated would not be
        // certain.
        const std::string text = activity_views_bench_entry(n, folder, &name);
        if (!activity_views_bench_write(activity_views_bench_dir(work.path(), folder) / name, text)) {
            state.SkipWithError("the entry files could not be written");
            return;
        }
    }
    activity_capture::listing::Args args;
    args.limit = 10;
    double list_us = 0, ls_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto got = activity_capture::listing::list(work.path(), args);
        list_us += bench::micros_since(start);
        // `more` must be set, as 4,990 of the 5,000 entries lie beyond this page. The result is
        // opened only once it is known to hold a value.
        if (!got || got.value().entries.size() != 10 || !got.value().more) {
            state.SkipWithError("the listing did not give a full first page");
            return;
        }
        start = Clock::now();
        if (!activity_views_bench_run(ls)) {
            state.SkipWithError("ls failed");
            return;
        }
        ls_us += bench::micros_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["list_us"] = list_us / n;
    state.counters["ls_us"] = ls_us / n;
    // Dividing the totals gives the same ratio as dividing the averages, since both cover the same
    // rounds.
    state.counters["ratio"] = ls_us > 0 ? list_us / ls_us : 0;
}
BENCHMARK(BM_ActivityListingRatio)->Unit(benchmark::kMillisecond);

}  // namespace
