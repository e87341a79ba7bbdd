// The file tree through the built program's bridge, as the UI's `tolvane call` makes it: the exact
// printed golden listing, the dispatcher's argument text, the command's own texts, and the
// read-only commands' empty answers for a folder on a local disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/tree_fixture.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/deep_folders.h"
#include "support/files.h"
#include "support/memory_use.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace tree_e2e_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(TreeE2E, ReadDirectoryTreePrintsTheGoldenListing) {
    TempHome home;
    const fs::path fixture = home.root() / "fixture";
    fs::create_directories(fixture);
    file_tree_testing::make_tree_fixture(fixture);
    AppProcess app(home);

    auto listing = app.run_cli({"call", "--window", "main", "read_directory_tree",
                                nlohmann::json{{"path", fixture.string()}, {"maxDepth", 1}}.dump()});
    EXPECT_EQ(listing.code, 0) << listing.err;
    EXPECT_EQ(listing.out, file_tree_testing::golden_depth1(fixture) + "\n");

    struct CliCase {
        const char* what;
        std::string command;
        nlohmann::json args;
        int code;
        std::string out;
    };
    const CliCase cases[] = {
        {"negative depth", "read_directory_tree", {{"path", fixture.string()}, {"maxDepth", -1}}, 1,
         "invalid args `maxDepth` for command `read_directory_tree`: invalid value: integer `-1`, expected u32"},
        {"a file", "read_directory_tree", {{"path", (fixture / "b.txt").string()}, {"maxDepth", 0}}, 1,
         "Path is not a directory"},
        {"missing", "read_directory_tree", {{"path", (fixture / "gone").string()}, {"maxDepth", 0}}, 1,
         "Path is not a directory"},
        {"an empty folder", "read_directory_tree", {{"path", (fixture / "empty").string()}, {"maxDepth", 4}}, 0, "[]"},
        {"no window's folder", "read_only_folders", {{"path", fixture.string()}}, 0, "[]"},
        {"a local folder's drafts", "read_only_drafts", {{"home", fixture.string()}, {"paths", {"src/x.rs"}}}, 0,
         R"({"paths":[],"folder_count":0,"remedy":"","cloud_kind":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = app.run_cli({"call", "--window", "main", c.command, c.args.dump()});
        EXPECT_EQ(result.code, c.code) << result.err;
        // A success's answer on standard output, an error's on standard error.
        EXPECT_EQ(c.code == 0 ? result.out : result.err, c.out + "\n");
        EXPECT_EQ(c.code == 0 ? result.err : result.out, "");
    }
}

// The user's folder links `data` to a folder outside it (as a project may link a data disk); the
// agent replaced the link with a folder of its own in the session. The session's tree lists that
// folder's own entries and nothing of what the user's link leads to: no ghost behind a link.
TEST(TreeE2E, ASessionTreeShowsNothingALinkOfTheUserFolderLeadsTo) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    const fs::path outside = home.root() / "outside";
    testing_support::write_file(folder / "README.md", "# Project\n");
    for (const fs::path& large : {outside / "secret-backup.tar", outside / "sub" / "deeper" / "disk.img"}) {
        testing_support::write_file(large, "");
        fs::resize_file(large, 20'000'000);
    }
    fs::create_directory_symlink(outside, folder / "data");
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    testing_support::call_ok(app, "main", "set_working_directory", {{"path", folder.string()}});
    const ordered_json session = testing_support::call_ok(app, "main", "create_session", ordered_json::object());
    const fs::path worktree = session.value("worktree_path", "");
    ASSERT_TRUE(fs::is_directory(worktree)) << session.dump();
    // What an agent's `rm data && mkdir data` leaves.
    fs::remove(worktree / "data");
    testing_support::write_file(worktree / "data" / "notes.txt", "x");

    auto listing = app.run_cli({"call", "--window", "main", "read_directory_tree",
                                nlohmann::json{{"path", worktree.string()}, {"maxDepth", 1}}.dump()});
    ASSERT_EQ(listing.code, 0) << listing.out << listing.err;
    EXPECT_EQ(listing.out.find("secret-backup.tar"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("disk.img"), std::string::npos) << listing.out;
    const auto parsed = nlohmann::json::parse(listing.out);
    bool data_seen = false;
    for (const auto& entry : parsed) {
        if (entry["name"] != "data") continue;
        data_seen = true;
        ASSERT_EQ(entry["children"].size(), 1u) << entry;
        EXPECT_EQ(entry["children"][0]["name"], "notes.txt");
    }
    EXPECT_TRUE(data_seen) << listing.out;
}

// A folder 100 levels deep nests its answer 200 levels deep (a list and a record per folder): the
// bridge's client reads what the core writes, and `tolvane call` prints it whole.
TEST(TreeE2E, ADeepTreePrintsWhole) {
    TempHome home;
    const fs::path fixture = home.root() / "deep";
    fs::create_directories(fixture);
    testing_support::make_folder_chain(fixture, 100, "d", "leaf.txt", "x");
    AppProcess app(home);
    auto listing = app.run_cli({"call", "--window", "main", "read_directory_tree",
                                nlohmann::json{{"path", fixture.string()}, {"maxDepth", 200}}.dump()});
    ASSERT_EQ(listing.code, 0) << listing.out << listing.err;
    auto parsed = nlohmann::json::parse(listing.out);
    std::size_t depth = 0;
    const nlohmann::json* level = &parsed;
    while (level->is_array() && level->size() == 1 && (*level)[0]["is_dir"] == true) {
        ++depth;
        level = &(*level)[0]["children"];
    }
    EXPECT_EQ(depth, 100u);
    ASSERT_TRUE(level->is_array());
    ASSERT_EQ(level->size(), 1u);
    EXPECT_EQ((*level)[0]["name"], "leaf.txt");
}

// The answer for a tree of 100,000 files is written as the walk goes: the app's peak memory during
// the call grows by a small multiple of the answer's size (not by building the entries, then a JSON
// value, then its text), and what it holds afterwards is given back.
TEST(TreeE2E, ALargeTreeIsAnsweredWithoutHoldingSeveralCopies) {
    TempHome home;
    const fs::path fixture = home.root() / "large";
    for (int a = 0; a < 100; ++a) {
        const fs::path folder = fixture / ("dir" + std::to_string(a));
        fs::create_directories(folder);
        for (int f = 0; f < 1000; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".txt"));
    }
    AppProcess app(home);
    const auto memory = [&](const char* field) {
        std::ifstream status("/proc/" + std::to_string(app.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
        }
        return 0ull;
    };
    // The peak so far is reset, so the peak read after the call is the call's own.
    std::ofstream("/proc/" + std::to_string(app.pid()) + "/clear_refs") << "5";
    const auto before = memory("VmRSS:");
    auto client = app.client();
    auto listing = client.call("read_directory_tree", nlohmann::json{{"path", fixture.string()}, {"maxDepth", 3}},
                               std::chrono::seconds(60));
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_TRUE(listing->ok) << listing->frame.substr(0, 200);
    const std::size_t answer = listing->frame.size();
    // The client is done with the answer before the app's memory is read again.
    listing->value = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_GT(answer, 10'000'000u);
    const auto peak = memory("VmHWM:");
    const auto after = memory("VmRSS:");
    std::cout << "answer " << answer << " bytes, rss before " << before << ", peak " << peak << ", after " << after
              << "\n";
    if (!testing_support::resident_size_counts_freed_blocks) {
        EXPECT_LT(peak - before, 3 * answer);
        EXPECT_LT(after, before + answer / 2);
    }
}

// Every entry of the tree carries its whole path, so a chain of 6,000 folders answers tens of
// megabytes: the app's peak grows by about the answer's size, and `tolvane call` reads and prints
// it holding it about once (not as its read buffer, the line, a JSON value and the printed text).
TEST(TreeE2E, AChainsLargeAnswerCostsTheAppAndTheClientAboutItsOwnSize) {
    TempHome home;
    const fs::path fixture = home.root() / "chain";
    fs::create_directories(fixture);
    testing_support::make_folder_chain(fixture, 6'000, "d", "leaf.txt", "x");
    AppProcess app(home);
    const auto tree = [&](const fs::path& path) {
        return testing_support::run_measuring_peak(
            app, {"call", "--window", "main", "read_directory_tree",
                  nlohmann::json{{"path", path.string()}, {"maxDepth", 7'000}}.dump()});
    };
    // The client's own peak on a small answer, then the app's size before the large one.
    fs::create_directories(home.root() / "small" / "d");
    const auto small = tree(home.root() / "small");
    ASSERT_EQ(small.code, 0) << small.err;
    const std::uint64_t client_alone = small.peak;
    testing_support::reset_peak(app.pid());
    const std::uint64_t before = testing_support::status_bytes(app.pid(), "VmRSS:");

    const auto listing = tree(fixture);
    ASSERT_EQ(listing.code, 0) << listing.err;
    const std::uint64_t answer = listing.out.size() - 1;
    const std::uint64_t peak = testing_support::status_bytes(app.pid(), "VmHWM:");
    const std::uint64_t client_peak = listing.peak;
    (void)testing_support::poll_until(
        [&] { return testing_support::status_bytes(app.pid(), "VmRSS:") < before + answer / 4; },
        std::chrono::seconds(5));
    const std::uint64_t after = testing_support::status_bytes(app.pid(), "VmRSS:");
    std::cout << "answer " << answer << " bytes; app rss before " << before << ", peak " << peak << ", after "
              << after << "; client alone " << client_alone << ", peak " << client_peak << "\n";
    ASSERT_GT(answer, 30'000'000u);
    EXPECT_NE(listing.out.find("\"name\":\"leaf.txt\""), std::string::npos);
    if (!testing_support::resident_size_counts_freed_blocks) {
        EXPECT_LT(peak - before, 2 * answer);
        EXPECT_LT(after, before + answer / 4);
    }
    EXPECT_LT(client_peak - client_alone, 2 * answer);
}

// A session's tree lists the user's side of each folder too, and every folder only the user's side
// holds, for its large files: a wide one (600,000 small files, so it shows nothing) costs the walk
// its listing, which is given back once the walk is done, on every thread that walked.
TEST(TreeE2E, SessionTreesBesideAWideUserOnlyFolderGiveBackWhatTheirWalksHeld) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    testing_support::write_file(folder / "README.md", "# Project\n");
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    testing_support::call_ok(app, "main", "set_working_directory", {{"path", folder.string()}});
    const ordered_json session = testing_support::call_ok(app, "main", "create_session", ordered_json::object());
    const fs::path worktree = session.value("worktree_path", "");
    ASSERT_TRUE(fs::is_directory(worktree)) << session.dump();
    // Made in the user's folder once the session is there: the session has no such folder.
    testing_support::make_wide_folder(folder / "wide", 600'000, "file-with-a-fairly-long-name-");
    const auto resident = [&] { return testing_support::status_bytes(app.pid(), "VmRSS:"); };
    const std::uint64_t before = resident();

    const std::string args = nlohmann::json{{"path", worktree.string()}, {"maxDepth", 1}}.dump();
    std::vector<testing_support::CliResult> results(8);
    std::vector<std::thread> trees;
    for (auto& result : results)
        trees.emplace_back([&] {
            result = app.run_cli({"call", "--window", "main", "read_directory_tree", args}, std::chrono::seconds(120));
        });
    for (auto& t : trees) t.join();
    for (const auto& result : results) {
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.out.find("wide"), std::string::npos) << result.out.substr(0, 400);
        EXPECT_NE(result.out.find("README.md"), std::string::npos) << result.out.substr(0, 400);
    }
    const bool given_back =
        testing_support::poll_until([&] { return resident() < before + (32u << 20); }, std::chrono::seconds(10));
    std::cout << "resident " << before << " bytes before the trees, " << resident() << " after\n";
    if (!testing_support::resident_size_counts_freed_blocks) {
        EXPECT_TRUE(given_back);
    }
}

}  // namespace tree_e2e_test
}  // namespace
