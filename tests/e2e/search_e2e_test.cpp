// File search through the built program's bridge, as the UI's `tolvane call` makes it: the exact
// printed answer, hidden folders and links left out, and the dispatcher's and the command's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/deep_folders.h"
#include "support/files.h"
#include "support/memory_use.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace search_e2e_test {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempHome;
using testing_support::write_file;

TEST(SearchE2E, SearchFilesPrintsTheMatchesOfTheVisibleTreeOnly) {
    TempHome home;
    const fs::path fixture = home.root() / "fixture";
    write_file(fixture / "src" / "main.rs", "fn main() {}\n");
    write_file(fixture / "Main" / "notes.txt", "");
    for (const char* hidden : {"node_modules", ".git", "build"}) write_file(fixture / hidden / "src" / "main.rs", "");
    fs::create_directory_symlink(fixture / "src", fixture / "linked");
    fs::create_symlink(fixture / "src" / "main.rs", fixture / "src-main-link");
    AppProcess app(home);

    const std::string args = nlohmann::json{{"query", "SRC/MA"}, {"workingDir", fixture.string()}, {"limit", 5}}.dump();
    auto found = app.run_cli({"call", "--window", "main", "search_files", args});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.out, R"([{"name":"main.rs","path":")" + fixture.string() +
                             R"(/src/main.rs","relative_path":"src/main.rs","is_dir":false}])" + "\n");

    // A folder comes before its contents; the limit cuts the walk's own order.
    const std::string main_args =
        nlohmann::json{{"query", "main"}, {"workingDir", fixture.string()}, {"limit", 100}}.dump();
    auto all = app.run_cli({"call", "--window", "main", "search_files", main_args});
    ASSERT_EQ(all.code, 0) << all.err;
    const auto hits = nlohmann::json::parse(all.out);
    ASSERT_EQ(hits.size(), 3u) << all.out;
    std::size_t folder = hits.size(), notes = hits.size();
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (hits[i]["relative_path"] == "Main") folder = i;
        if (hits[i]["relative_path"] == "Main/notes.txt") notes = i;
    }
    ASSERT_LT(notes, hits.size()) << all.out;
    EXPECT_LT(folder, notes) << all.out;
    const std::string two_args = nlohmann::json{{"query", "main"}, {"workingDir", fixture.string()}, {"limit", 2}}.dump();
    auto two = app.run_cli({"call", "search_files", two_args});
    ASSERT_EQ(two.code, 0) << two.err;
    EXPECT_EQ(nlohmann::json::parse(two.out), nlohmann::json(hits.begin(), hits.begin() + 2));

    auto no_limit = app.run_cli(
        {"call", "search_files", nlohmann::json{{"query", "x"}, {"workingDir", fixture.string()}}.dump()});
    EXPECT_EQ(no_limit.code, 1);
    EXPECT_EQ(no_limit.err, "command search_files missing required key limit\n");

    auto a_file = app.run_cli({"call", "search_files",
                               nlohmann::json{{"query", "x"}, {"workingDir", (fixture / "src" / "main.rs").string()},
                                              {"limit", 5}}
                                   .dump()});
    EXPECT_EQ(a_file.code, 1);
    EXPECT_EQ(a_file.err, "Path is not a directory\n");
}

// A chain of 14,000 folders: the search neither takes the app down nor stops short of the file at
// its end, and the app answers the next call.
TEST(SearchE2E, AFileFourteenThousandFoldersDownIsFound) {
    TempHome home;
    const fs::path fixture = home.root() / "deep";
    fs::create_directories(fixture);
    testing_support::make_folder_chain(fixture, 14'000, "d", "needle.txt", "x");
    AppProcess app(home);
    const std::string args = nlohmann::json{{"query", "needle"}, {"workingDir", fixture.string()}, {"limit", 5}}.dump();
    auto found = app.run_cli({"call", "--window", "main", "search_files", args}, std::chrono::seconds(60));
    ASSERT_EQ(found.code, 0) << found.err;
    const std::string relative = testing_support::chain_path(14'000, "d", "needle.txt");
    EXPECT_EQ(found.out, R"([{"name":"needle.txt","path":")" + fixture.string() + "/" + relative +
                             R"(","relative_path":")" + relative + R"(","is_dir":false}])" + "\n");
    auto again = app.run_cli({"call", "search_files", nlohmann::json{{"query", "nothing"}, {"workingDir", fixture.string()}, {"limit", 1}}.dump()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(app.running());
}

// A search whose limit passes the folder's size, over a wide folder of long names: the answer is
// written as the walk goes, so the app's peak grows by about the answer's size (not by the hits,
// a JSON value of them and its text besides), what it holds afterwards is given back, and
// `tolvane call` prints the answer holding it about once.
TEST(SearchE2E, ALargeAnswerCostsTheAppAndTheClientAboutItsOwnSize) {
    TempHome home;
    const fs::path fixture = home.root() / "wide";
    const std::string long_name(200, 'n');
    for (int a = 0; a < 100; ++a) {
        const fs::path folder = fixture / (long_name + std::to_string(a));
        fs::create_directories(folder);
        for (int f = 0; f < 200; ++f) std::ofstream(folder / (long_name + std::to_string(f) + ".txt"));
    }
    AppProcess app(home);
    const auto search = [&](const std::string& query, std::uint64_t limit) {
        const std::string args =
            nlohmann::json{{"query", query}, {"workingDir", fixture.string()}, {"limit", limit}}.dump();
        return testing_support::run_measuring_peak(app, {"call", "--window", "main", "search_files", args});
    };
    // The client's own peak on a small answer, then the app's size before the large one.
    const auto small = search("no-such-name", 1);
    ASSERT_EQ(small.out, "[]\n") << small.err;
    const std::uint64_t client_alone = small.peak;
    testing_support::reset_peak(app.pid());
    const std::uint64_t before = testing_support::status_bytes(app.pid(), "VmRSS:");

    const auto found = search("", 1'000'000);
    ASSERT_EQ(found.code, 0) << found.err;
    const std::uint64_t answer = found.out.size() - 1;
    const std::uint64_t peak = testing_support::status_bytes(app.pid(), "VmHWM:");
    const std::uint64_t client_peak = found.peak;
    // The app gives the memory back once the answer is written; a poll only against a hang.
    (void)testing_support::poll_until(
        [&] { return testing_support::status_bytes(app.pid(), "VmRSS:") < before + answer / 4; },
        std::chrono::seconds(5));
    const std::uint64_t after = testing_support::status_bytes(app.pid(), "VmRSS:");
    std::cout << "answer " << answer << " bytes; app rss before " << before << ", peak " << peak << ", after "
              << after << "; client alone " << client_alone << ", peak " << client_peak << "\n";
    ASSERT_GT(answer, 20'000'000u);
    EXPECT_EQ(nlohmann::json::parse(found.out).size(), 20'100u);
    if (!testing_support::resident_size_counts_freed_blocks) {
        EXPECT_LT(peak - before, 2 * answer);
        EXPECT_LT(after, before + answer / 4);
    }
    EXPECT_LT(client_peak - client_alone, 2 * answer);
}

// A search whose answer is small still lists every entry of the folder it walks: what the walks
// held is given back once each is done, on every thread that walked (eight searches at once of a
// folder of 600,000 files, each answering `[]`, once left the app 400 MB resident; fifteen, 700 MB).
TEST(SearchE2E, SearchesOfAWideFolderGiveBackWhatTheirWalksHeld) {
    TempHome home;
    const fs::path wide = home.root() / "wide";
    testing_support::make_wide_folder(wide, 600'000, "file-with-a-fairly-long-name-");
    AppProcess app(home);
    const auto resident = [&] { return testing_support::status_bytes(app.pid(), "VmRSS:"); };
    const std::uint64_t before = resident();
    const std::string args = nlohmann::json{{"query", "no-such-name"}, {"workingDir", wide.string()}, {"limit", 10}}.dump();
    std::vector<testing_support::CliResult> results(8);
    std::vector<std::thread> searches;
    for (auto& result : results)
        searches.emplace_back(
            [&] { result = app.run_cli({"call", "--window", "main", "search_files", args}, std::chrono::seconds(120)); });
    for (auto& t : searches) t.join();
    for (const auto& result : results) ASSERT_EQ(result.out, "[]\n") << result.err;
    // Given back as each walk ends; a poll only against a slow machine.
    const bool given_back =
        testing_support::poll_until([&] { return resident() < before + (32u << 20); }, std::chrono::seconds(10));
    std::cout << "resident " << before << " bytes before the searches, " << resident() << " after\n";
    if (!testing_support::resident_size_counts_freed_blocks) {
        EXPECT_TRUE(given_back);
    }
}

}  // namespace search_e2e_test
}  // namespace
