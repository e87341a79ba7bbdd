// The adoption of an earlier build's shares against its floor: 2,000 shares over 20 workspaces
// adopted from `published-artifacts.json`, against 2,000 plain record updates storing the same
// shares under the same page keys. The ratio is what reading, ordering and placing the pages cost
// on top of the writes both must make.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "bench_util.h"
#include "lib/write_atomic.h"
#include "workspaces/first_run.h"
#include "workspaces/first_run/shares.h"
#include "workspaces/record.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2,000 divides evenly by 20, so i % WORKSPACES gives each workspace 100 pages. Neighbouring pages
// fall in different workspaces, so the plain updates change record at every step.
constexpr int WORKSPACES = 20;
constexpr int SHARES = 2000;

std::string first_run_shares_workspace(int i) { return "/bench/w" + std::to_string(i); }

void BM_AdoptSharesAgainstPlainUpdates(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path legacy = temp.path() / "legacy";
    fs::create_directories(legacy);

    struct Page {
        std::string workspace;
        std::string key;
        artifacts::PublishedArtifact share;
    };
    std::vector<Page> pages;
    nlohmann::json by_artifact = nlohmann::json::object();
    for (int i = 0; i < SHARES; ++i) {
        Page page{first_run_shares_workspace(i % WORKSPACES), "docs/page-" + std::to_string(i) + ".html", {}};
        // The last value repeats after 97 shares: 0 and 1940 both carry 1700000000 and both belong
        // to workspace 0, so equal values occur within one workspace too.
        page.share = {"s" + std::to_string(i), "token", "https://pages.example/" + std::to_string(i), "org", "o1",
                      "hash", 1700000000 + i % 97};
        // The joined key, such as "/bench/w0/docs/page-0.html", has no mark where the workspace
        // ends, and "/bench/w1" is also the start of "/bench/w10".
        by_artifact[page.workspace + "/" + page.key] = artifacts::to_json(page.share);
        pages.push_back(std::move(page));
    }
    const auto written = tolvane::write_atomic(legacy / "published-artifacts.json",
                                               nlohmann::json{{"byArtifact", by_artifact}}.dump());
    if (!written) {
        state.SkipWithError("writing the shares file failed");
        return;
    }
    workspaces::first_run::Spellings known;
    // Counting down and then sorting stably by length gives w19 to w10, then w9 to w0, so a longer
    // path comes before any shorter one that begins it.
    for (int i = WORKSPACES - 1; i >= 0; --i) known.emplace_back(first_run_shares_workspace(i), first_run_shares_workspace(i));
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    double adopt_us = 0, update_us = 0;
    int round = 0;
    for (auto _ : state) {
        // New roots each round keep either side from finding records that an earlier round wrote.
        const fs::path adopted_root = temp.path() / ("adopted-" + std::to_string(round));
        const fs::path updated_root = temp.path() / ("updated-" + std::to_string(round));
        ++round;

        auto start = Clock::now();
        bool ok = workspaces::first_run::shares::adopt_shares(legacy, adopted_root, known);
        adopt_us += bench::micros_since(start);

        start = Clock::now();
        for (const Page& page : pages) {
            // One call per page, so 100 separate updates reach each record. After a failure the &&
            // skips the remaining calls, and that round's time is never reported because the check
            // below ends the run.
            ok = ok && workspaces::update_in(updated_root, page.workspace, [&](workspaces::WorkspaceFile& record) {
                           record.artifacts.emplace(page.key, page.share);
                       }).ok();
        }
        update_us += bench::micros_since(start);
        if (!ok) {
            state.SkipWithError("an adoption or update failed");
            return;
        }
    }
    bench::report_ratio(state, "adopt_us", adopt_us, "update_us", update_us);
}

// The count is fixed because each round is long, and real time is used because waiting for the
// disk does not show in CPU time.
BENCHMARK(BM_AdoptSharesAgainstPlainUpdates)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
