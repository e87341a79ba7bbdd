// The name and path search over a real fixture tree: what it finds and what it never returns,
// the order of its hits, the limit, the command's arguments and its error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "filesystem/search.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/memory_use.h"
#include "support/temp_home.h"

namespace {
namespace search_test {

namespace fs = std::filesystem;
using filesystem::FileMatch;
using testing_support::TempDir;
using testing_support::write_file;

// Visible entries, hidden ones holding names that match every query below, and links that would
// match too. No two names in one folder are equal after lower-casing.
void make_search_fixture(const fs::path& root) {
    write_file(root / "src" / "main.rs", "fn main() {}\n");
    write_file(root / "src" / "lib" / "util.rs", "");
    write_file(root / "Main" / "inner.txt", "");
    write_file(root / "Main" / "deep" / "main.c", "");
    write_file(root / "Build" / "notes.txt", "");
    write_file(root / ".claude" / "main.md", "");
    write_file(root / "\xc3\x84RGER.md", "");             // "ÄRGER.md"
    write_file(root / "docs" / "\xc3\xa4rger.txt", "");  // "ärger.txt"
    write_file(root / "bad\xff.txt", "");
    fs::create_directories(root / "empty");
    for (const char* hidden : {"node_modules", ".git", "build", "target", "dist", "__pycache__", "venv", ".venv",
                               ".next", ".turbo", ".cache"}) {
        write_file(root / hidden / "main.rs", "");
        write_file(root / hidden / "src" / "main.rs", "");
    }
    write_file(root / ".env", "main=1\n");
    write_file(root / ".main", "");
    fs::create_symlink(root / "src" / "main.rs", root / "main-link.rs");
    fs::create_directory_symlink(root / "Main", root / "main-dir-link");
    fs::create_directory_symlink(root / "src", root / "linked-src");
    fs::create_symlink(root / "nowhere", root / "main-broken");
}

// Every entry the search may return, as relative paths.
const std::set<std::string> VISIBLE = {
    "src", "src/main.rs", "src/lib", "src/lib/util.rs", "Main", "Main/inner.txt", "Main/deep",
    "Main/deep/main.c", "Build", "Build/notes.txt", ".claude", ".claude/main.md", "\xc3\x84RGER.md",
    "docs", "docs/\xc3\xa4rger.txt", "bad\xef\xbf\xbd.txt", "empty"};

std::vector<FileMatch> search(const fs::path& root, const std::string& query, std::uint64_t limit = 1000) {
    auto hits = filesystem::search_files(root, query, limit);
    EXPECT_TRUE(hits) << hits.error();
    return hits ? *hits : std::vector<FileMatch>{};
}

std::set<std::string> relative_paths(const std::vector<FileMatch>& hits) {
    std::set<std::string> out;
    for (const auto& hit : hits) out.insert(hit.relative_path);
    return out;
}

std::size_t position(const std::vector<FileMatch>& hits, const std::string& relative) {
    auto it = std::find_if(hits.begin(), hits.end(), [&](const FileMatch& m) { return m.relative_path == relative; });
    return static_cast<std::size_t>(it - hits.begin());
}

TEST(FileSearch, EachQueryFindsTheVisibleEntriesWhoseNameOrPathHoldsIt) {
    TempDir dir;
    make_search_fixture(dir.path());
    struct QueryCase {
        const char* query;
        std::set<std::string> found;
    };
    const std::vector<QueryCase> cases = {
        // The query is lowered and may span a "/".
        {"SRC/MA", {"src/main.rs"}},
        // The name, else the relative path: everything inside Main matches through its path.
        {"main", {"src/main.rs", "Main", "Main/inner.txt", "Main/deep", "Main/deep/main.c", ".claude/main.md"}},
        // Full Unicode lower case on both sides (ICU, not ASCII only).
        {"\xc3\x84RGER", {"\xc3\x84RGER.md", "docs/\xc3\xa4rger.txt"}},
        // A name that is not UTF-8 is matched, and shown, with U+FFFD.
        {"\xef\xbf\xbd", {"bad\xef\xbf\xbd.txt"}},
        // "build" is hidden, "Build" is not: the filter is case-sensitive, the match is not.
        {"build", {"Build", "Build/notes.txt"}},
        {".RS", {"src/main.rs", "src/lib/util.rs"}},
        {"no such name", {}},
        // The empty query matches every visible entry and nothing else.
        {"", VISIBLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(relative_paths(search(dir.path(), c.query)), c.found);
    }
}

TEST(FileSearch, AHitCarriesItsNameFullPathRelativePathAndKind) {
    TempDir dir;
    make_search_fixture(dir.path());
    EXPECT_EQ(search(dir.path(), "SRC/MA"),
              (std::vector<FileMatch>{{"main.rs", (dir.path() / "src" / "main.rs").string(), "src/main.rs", false}}));
    auto folders = search(dir.path(), "deep");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], (FileMatch{"deep", (dir.path() / "Main" / "deep").string(), "Main/deep", true}));
    EXPECT_EQ(folders[1].name, "main.c");
    EXPECT_FALSE(folders[1].is_dir);
    auto bad = search(dir.path(), "bad");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0], (FileMatch{"bad\xef\xbf\xbd.txt", dir.path().string() + "/bad\xef\xbf\xbd.txt",
                                 "bad\xef\xbf\xbd.txt", false, true}));

    const auto json = filesystem::to_json(search(dir.path(), "SRC/MA"));
    EXPECT_EQ(json.dump(), R"([{"name":"main.rs","path":")" + (dir.path() / "src" / "main.rs").string() +
                               R"(","relative_path":"src/main.rs","is_dir":false}])");
}

// Pre-order: a folder comes before its contents, and its whole subtree follows it without a gap.
TEST(FileSearch, AFolderComesFirstAndItsSubtreeFollowsItInOneRun) {
    TempDir dir;
    make_search_fixture(dir.path());
    const auto all = search(dir.path(), "");
    ASSERT_EQ(all.size(), VISIBLE.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i].is_dir) continue;
        const std::string prefix = all[i].relative_path + "/";
        std::size_t end = i + 1;
        while (end < all.size() && all[end].relative_path.rfind(prefix, 0) == 0) ++end;
        for (std::size_t j = end; j < all.size(); ++j) {
            EXPECT_NE(all[j].relative_path.rfind(prefix, 0), 0u)
                << all[j].relative_path << " is cut off from its folder " << all[i].relative_path;
        }
    }
    const auto main = search(dir.path(), "main");
    EXPECT_LT(position(main, "Main"), position(main, "Main/inner.txt"));
    EXPECT_LT(position(main, "Main"), position(main, "Main/deep/main.c"));
    EXPECT_LT(position(main, "Main/deep"), position(main, "Main/deep/main.c"));
}

TEST(FileSearch, ALimitKeepsExactlyTheFirstHitsOfTheWalk) {
    TempDir dir;
    make_search_fixture(dir.path());
    const auto all = search(dir.path(), "");
    for (std::uint64_t limit = 0; limit <= all.size() + 2; ++limit) {
        SCOPED_TRACE(limit);
        const auto some = search(dir.path(), "", limit);
        const std::size_t n = std::min<std::size_t>(limit, all.size());
        EXPECT_EQ(some, std::vector<FileMatch>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    const auto five = search(dir.path(), "main", 5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(search(dir.path(), "main", 3), std::vector<FileMatch>(five.begin(), five.begin() + 3));
    EXPECT_EQ(search(dir.path(), "main", 0), std::vector<FileMatch>{});
}

TEST(FileSearch, ARootGivenAsALinkIsWalkedButNoLinkBelowItIs) {
    TempDir dir;
    make_search_fixture(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "via-link");
    const auto hits = search(dir.path() / "via-link", "SRC/MA");
    EXPECT_EQ(hits, (std::vector<FileMatch>{
                        {"main.rs", (dir.path() / "via-link" / "src" / "main.rs").string(), "src/main.rs", false}}));
}

// collect_file_matches on a sub-folder keeps paths relative to the root it is given, and appends
// to hits already held without passing the limit.
TEST(FileSearch, TheWalkOfASubFolderAppendsBelowTheRootUpToTheLimit) {
    TempDir dir;
    make_search_fixture(dir.path());
    std::vector<FileMatch> hits = {{"x", "x", "x", false}};
    filesystem::collect_file_matches(dir.path() / "Main", dir.path(), "main", 10, hits);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(relative_paths(std::vector<FileMatch>(hits.begin() + 1, hits.end())),
              (std::set<std::string>{"Main/inner.txt", "Main/deep", "Main/deep/main.c"}));
    filesystem::collect_file_matches(dir.path() / "Main", dir.path(), "main", 4, hits);
    EXPECT_EQ(hits.size(), 4u);
    // A folder that cannot be opened adds nothing and fails nothing.
    filesystem::collect_file_matches(dir.path() / "missing", dir.path(), "", 10, hits);
    EXPECT_EQ(hits.size(), 4u);
}

// Runs as nobody (root reads any folder): a folder without list permission is skipped, the rest is
// still found. The child prints its hits' relative paths.
constexpr const char* SEARCH_ROOT_VARIABLE = "TOLVANE_SEARCH_TEST_ROOT";

TEST(FileSearchUnreadable, AFolderThatCannotBeListedIsSkippedSilently) {
    if (const char* root = std::getenv(SEARCH_ROOT_VARIABLE)) {
        auto hits = filesystem::search_files(root, "", 100);
        std::string printed = hits ? "" : "error:" + hits.error();
        if (hits) {
            for (const auto& p : relative_paths(*hits)) printed += p + ",";
        }
        std::cout << "ANSWER[" << printed << "]" << std::endl;
        return;
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    write_file(dir.path() / "open" / "a.txt", "");
    write_file(dir.path() / "closed" / "b.txt", "");
    write_file(dir.path() / "z.txt", "");
    for (const auto& p : {dir.path() / "open", dir.path() / "closed"}) ::chmod(p.c_str(), 0755);
    ::chmod((dir.path() / "closed").c_str(), 0);
    std::string answer;
    if (::geteuid() == 0) {
        auto out = testing_support::rerun_as_nobody("FileSearchUnreadable.*", {{SEARCH_ROOT_VARIABLE, dir.path().string()}});
        ::chmod((dir.path() / "closed").c_str(), 0755);
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        const auto printed = testing_support::printed_answer(out->out);
        ASSERT_TRUE(printed) << out->out << out->err;
        answer = *printed;
    } else {
        auto hits = filesystem::search_files(dir.path(), "", 100);
        ::chmod((dir.path() / "closed").c_str(), 0755);
        ASSERT_TRUE(hits) << hits.error();
        for (const auto& p : relative_paths(*hits)) answer += p + ",";
    }
    // The closed folder itself is listed by its parent; only its contents are out of reach.
    EXPECT_EQ(answer, "closed,open,open/a.txt,z.txt,");
}

// A folder the search cannot open or list because the app has no descriptor left is not a
// folder the user may not read: the search fails with the reason instead of answering what it
// found so far as if it were everything. Both forms of the answer, as hits and as text.
TEST(FileSearchShortOfDescriptors, AFolderThatCannotBeOpenedFailsTheSearch) {
    TempDir dir;
    write_file(dir.path() / "full" / "needle.txt", "x");
    write_file(dir.path() / "top.txt", "x");
    const std::string short_text = "Cannot open the directory: Too many open files";
    const struct {
        const char* what;
        std::size_t left;
        std::string answer;
    } cases[] = {
        {"enough for the walk", 8, "full/needle.txt,"},
        {"none left for a sub-folder", 2, short_text},
        {"none left for the folder's own listing", 1, short_text},
        {"none left at all", 0, short_text},
    };
    const auto answered = [](auto&& search) -> std::string {
        auto hits = search();
        if (!hits) return hits.error();
        std::string out;
        for (const auto& p : relative_paths(*hits)) out += p + ",";
        return out;
    };
    // Anything the search sets up once (case mapping) is set up before descriptors run short.
    ASSERT_TRUE(filesystem::search_files(dir.path(), "needle", 10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string as_hits;
        std::string as_text;
        {
            testing_support::FewDescriptors few(c.left);
            ASSERT_TRUE(few.ok());
            as_hits = answered([&] { return filesystem::search_files(dir.path(), "needle", 10); });
            auto text = filesystem::write_search_json(dir.path(), "needle", 10);
            as_text = text ? text->json : text.error();
        }
        EXPECT_EQ(as_hits, c.answer);
        const std::string expected_text =
            c.answer == short_text ? short_text
                                   : filesystem::to_json(*filesystem::search_files(dir.path(), "needle", 10)).dump();
        EXPECT_EQ(as_text, expected_text);
    }
}

// Through the dispatcher: argument texts, the folder test, and a plain answer.
TEST(FileSearchCommand, ArgumentsAndTheFolderTestAnswerTheirTexts) {
    TempDir dir;
    make_search_fixture(dir.path());
    fs::create_directory_symlink(dir.path() / "Main", dir.path() / "folder-link");
    tolvane::Commands commands;
    filesystem::detail::register_search_commands(commands);
    const std::string root = dir.path().string();
    struct CommandCase {
        const char* what;
        nlohmann::json args;
        bool ok;
        nlohmann::json answer;
    };
    const std::vector<CommandCase> cases = {
        {"missing limit", {{"query", "x"}, {"workingDir", root}}, false,
         "command search_files missing required key limit"},
        {"missing query", {{"workingDir", root}, {"limit", 5}}, false,
         "command search_files missing required key query"},
        {"negative limit", {{"query", "x"}, {"workingDir", root}, {"limit", -1}}, false,
         "invalid args `limit` for command `search_files`: invalid value: integer `-1`, expected u64"},
        {"a file", {{"query", "x"}, {"workingDir", root + "/src/main.rs"}, {"limit", 5}}, false,
         "Path is not a directory"},
        {"a missing path", {{"query", "x"}, {"workingDir", root + "/missing"}, {"limit", 5}}, false,
         "Path is not a directory"},
        {"a file with limit 0", {{"query", ""}, {"workingDir", root + "/src/main.rs"}, {"limit", 0}}, false,
         "Path is not a directory"},
        {"a broken link", {{"query", ""}, {"workingDir", root + "/main-broken"}, {"limit", 5}}, false,
         "Path is not a directory"},
        {"limit 0", {{"query", ""}, {"workingDir", root}, {"limit", 0}}, true, nlohmann::json::array()},
        {"a link to a folder", {{"query", "DEEP/"}, {"workingDir", root + "/folder-link"}, {"limit", 5}}, true,
         nlohmann::json::array({{{"name", "main.c"},
                                 {"path", root + "/folder-link/deep/main.c"},
                                 {"relative_path", "deep/main.c"},
                                 {"is_dir", false}}})},
        {"SRC/MA", {{"query", "SRC/MA"}, {"workingDir", root}, {"limit", 5}}, true,
         nlohmann::json::array({{{"name", "main.rs"},
                                 {"path", root + "/src/main.rs"},
                                 {"relative_path", "src/main.rs"},
                                 {"is_dir", false}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = testing_support::call_command(commands, "search_files", c.args);
        EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, c.answer);
    }
    auto fractional = testing_support::call_command(commands, "search_files",
                                                    {{"query", "x"}, {"workingDir", root}, {"limit", 1.5}});
    EXPECT_FALSE(fractional.ok);
    EXPECT_EQ(fractional.value.get<std::string>().rfind("invalid args `limit` for command `search_files`: ", 0), 0u)
        << fractional.value.dump();
}

// The command's answer is the text written as the walk goes: byte for byte the JSON of the hits
// the library's search returns, names that need escaping and bytes that are not UTF-8 included.
TEST(FileSearchCommand, TheAnswerWrittenAsTheWalkGoesIsTheHitsJson) {
    TempDir dir;
    make_search_fixture(dir.path());
    write_file(dir.path() / "src" / "odd \"q\" \\ \t\x01\x7f.rs", "");
    for (const auto& [query, limit] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"", 1000}, {"", 3}, {"", 0}, {"MAIN", 1000}, {"\xc3\xa4rger", 1000}, {"odd", 5}, {"nothing", 5}}) {
        SCOPED_TRACE(query + " up to " + std::to_string(limit));
        auto text = filesystem::write_search_json(dir.path(), query, limit);
        auto hits = filesystem::search_files(dir.path(), query, limit);
        ASSERT_TRUE(text) << text.error();
        ASSERT_TRUE(hits) << hits.error();
        EXPECT_EQ(text->json, filesystem::to_json(*hits).dump());
        EXPECT_EQ(text->hits, hits->size());
    }
    auto refused = filesystem::write_search_json(dir.path() / "src" / "main.rs", "", 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Path is not a directory");
}

// A search with a limit above the folder's size over a wide folder of long names, through the
// dispatcher with a responder that takes a text answer as text (as the bridge does): the call's
// peak grows by about the answer's size, not by the hits, a JSON value of them and its text.
TEST(FileSearchCommand, ALargeAnswerCostsAboutItsOwnSize) {
    TempDir dir;
    const std::string long_name(200, 'n');
    for (int a = 0; a < 50; ++a) {
        const fs::path folder = dir.path() / (long_name + std::to_string(a));
        fs::create_directories(folder);
        for (int f = 0; f < 200; ++f) std::ofstream(folder / (long_name + std::to_string(f) + ".txt"));
    }
    tolvane::Commands commands;
    filesystem::detail::register_search_commands(commands);
    platform::Call call;
    call.name = "search_files";
    call.args = nlohmann::json{{"query", ""}, {"workingDir", dir.path().string()}, {"limit", 1'000'000}};
    call.window = "main";
    call.origin = platform::APP_ORIGIN;
    auto size = std::make_shared<std::promise<std::size_t>>();
    auto answered = size->get_future();
    call.responder = platform::Responder(
        [size](bool, const platform::Answer& value) { size->set_value(value.dump().size()); },
        [size](std::shared_ptr<const std::string> text) { size->set_value(text->size()); });
    testing_support::reset_peak(::getpid());
    const std::uint64_t before = testing_support::status_bytes(::getpid(), "VmRSS:");
    ASSERT_TRUE(tolvane::dispatch_command(commands, call));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::uint64_t peak = testing_support::status_bytes(::getpid(), "VmHWM:");
    const std::size_t answer = answered.get();
    std::cout << "answer " << answer << " bytes, peak growth " << peak - before << "\n";
    ASSERT_GT(answer, 10'000'000u);
    if (!testing_support::resident_size_counts_sanitizer_shadow && !testing_support::resident_size_counts_freed_blocks) {
        EXPECT_LT(peak - before, 2 * answer);
    }
}

}  // namespace search_test
}  // namespace
