// The file tree on real folders: the golden listing of a fixture at depth 1, depth 0, the name
// filter, the sort, the oversized mark, ghost entries beside a session worktree, read-only marks
// on a cloud-path fixture, `can_open` and `listed`, and the command's error texts (the permission
// case as nobody).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "filesystem/tree.h"
#include "filesystem/tree_fixture.h"
#include "home_writability/cloud_tree.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "trace/trace.h"

namespace {
namespace tree_test {

namespace fs = std::filesystem;
using filesystem::DirEntry;
using testing_support::TempDir;
using testing_support::write_file;

// The app state managed for the command, with the tree's commands registered.
class TreeCommands : public file_tree_testing::TreeCommandsFixture {
protected:
    nlohmann::json tree(const fs::path& path, std::uint32_t depth) {
        auto answer = testing_support::call_command(commands, "read_directory_tree",
                                                    {{"path", path.string()}, {"maxDepth", depth}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }
};

// The entry of `tree` at the "/"-separated names `where`; null when there is none.
const nlohmann::json* entry_at(const nlohmann::json& tree, const std::string& where) {
    const nlohmann::json* list = &tree;
    const nlohmann::json* found = nullptr;
    std::size_t start = 0;
    while (start <= where.size()) {
        const auto slash = where.find('/', start);
        const std::string name = where.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!list->is_array()) return nullptr;
        found = nullptr;
        for (const auto& e : *list) {
            if (e["name"] == name) found = &e;
        }
        if (!found) return nullptr;
        if (slash == std::string::npos) break;
        list = &(*found)["children"];
        start = slash + 1;
    }
    return found;
}

std::vector<std::string> names_of(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"].get<std::string>());
    return out;
}

// The whole answer at depth 1 equals the hand-written golden, byte for byte as compact JSON with
// keys in order: hidden names and links absent, `.claude`, `.codex` and `Build` listed, the size
// mark exactly at 10,485,760 bytes, `modified` on files only, folders first, `z` before `a`, and
// the empty folder with `children` [] while folders one level further are null.
TEST_F(TreeCommands, DepthOneEqualsTheGolden) {
    TempDir dir;
    file_tree_testing::make_tree_fixture(dir.path());
    const auto answer = testing_support::call_command(commands, "read_directory_tree",
                                                      {{"path", dir.path().string()}, {"maxDepth", 1}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // The dispatcher's answer keeps the handler's key order; compare the handler's own text too.
    trace::Trace no_trace;
    auto entries = filesystem::read_tree(dir.path(), 1, std::nullopt, no_trace);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(filesystem::json_of(*entries).dump(), file_tree_testing::golden_depth1(dir.path()));
    EXPECT_EQ(nlohmann::json::parse(filesystem::json_of(*entries).dump()), answer.value);
    EXPECT_EQ(filesystem::entry_count(*entries), 10u + 1 + 1 + 1 + 0 + 2 + 2);
}

// At depth 0 the folder's own entries come back and every folder among them has `children` null.
TEST_F(TreeCommands, DepthZeroLeavesEveryFolderUnlisted) {
    TempDir dir;
    file_tree_testing::make_tree_fixture(dir.path());
    const auto listing = tree(dir.path(), 0);
    ASSERT_EQ(names_of(listing), (std::vector<std::string>{".claude", ".codex", "Build", "empty", "src", "z", "a",
                                                           "almost.bin", "b.txt", "big.bin"}));
    for (const auto& e : listing) {
        EXPECT_TRUE(e["children"].is_null()) << e;
        EXPECT_EQ(e.contains("modified"), !e["is_dir"].get<bool>()) << e;
    }
    // An empty folder lists as [].
    EXPECT_EQ(tree(dir.path() / "empty", 3), nlohmann::json::array());
}

TEST(TreeNames, TheNameFilterFollowsItsTable) {
    struct NameCase {
        const char* name;
        bool visible;
    };
    const NameCase cases[] = {
        {"", true},           {".claude", true},      {".codex", true},  {".vibe", true},     {".git", false},
        {".DS_Store", false}, {".env", false},        {".", false},      {"..", false},       {".Claude", false},
        {".next", false},     {".venv", false},       {".turbo", false}, {"node_modules", false},
        {"__pycache__", false}, {"target", false},    {"dist", false},   {"build", false},    {"venv", false},
        {"Build", true},      {"builds", true},       {"Target", true},  {"node_modules2", true},
        {"src", true},        {"a.claude", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filesystem::tree_visible(c.name), c.visible);
    }
}

// Stable, by the full Unicode lower case compared byte for byte: names equal after lowering keep
// their order, and "Ä1" sorts after "ä0" (an ASCII-only or unlowered key would put it first).
TEST(TreeNames, TheSortIsStableByTheFullLowerCase) {
    struct SortCase {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const SortCase cases[] = {
        {{"b.txt", "A.txt", "a.txt"}, {"A.txt", "a.txt", "b.txt"}},
        {{"a.txt", "A.txt", "b.txt"}, {"a.txt", "A.txt", "b.txt"}},
        {{"\xc3\x84" "1", "\xc3\xa4" "0"}, {"\xc3\xa4" "0", "\xc3\x84" "1"}},
        {{"Zeta", "alpha", "_x", "10", "9"}, {"10", "9", "_x", "alpha", "Zeta"}},
    };
    for (const auto& c : cases) {
        std::vector<DirEntry> entries;
        for (const auto& n : c.in) {
            DirEntry e;
            e.name = n;
            entries.push_back(std::move(e));
        }
        filesystem::sort_entries(entries);
        std::vector<std::string> got;
        for (const auto& e : entries) got.push_back(e.name);
        EXPECT_EQ(got, c.out);
    }
}

// A file with its modification time before the epoch has no `modified` key; an invalid UTF-8 name
// is shown with U+FFFD in its name and its path.
TEST_F(TreeCommands, OddTimesAndNamesAreShownAsTheyCanBe) {
    TempDir dir;
    write_file(dir.path() / "old.txt", "x");
    file_tree_testing::set_mtime(dir.path() / "old.txt", -5, 0);
    write_file(dir.path() / "bad\xff.txt", "x");
    const auto listing = tree(dir.path(), 0);
    const auto* old = entry_at(listing, "old.txt");
    ASSERT_TRUE(old) << listing;
    EXPECT_FALSE(old->contains("modified")) << *old;
    const auto* bad = entry_at(listing, "bad\xef\xbf\xbd.txt");
    ASSERT_TRUE(bad) << listing;
    EXPECT_EQ((*bad)["path"], dir.path().string() + "/bad\xef\xbf\xbd.txt");
    EXPECT_EQ((*bad)["lossy_path"], true);
    EXPECT_FALSE(old->contains("lossy_path")) << *old;
}

// Two names that show alike are two entries at one path, and only the one whose name is not
// UTF-8 (and what lies below such a folder) is marked as having no path the commands take; so
// is a ghost whose name is not UTF-8, and a user-side name that only shows like a worktree name
// is still a ghost.
TEST_F(TreeCommands, NamesThatShowAlikeAreTwoEntriesAndOnlyTheOneNotUtf8IsMarked) {
    TempDir dir;
    const fs::path user = dir.path() / "user";
    const fs::path worktree = dir.path() / "sessions" / "session-1";
    const std::string shown = "report\xef\xbf\xbd.txt";
    write_file(worktree / "report\xff.txt", "first");
    write_file(worktree / shown, "second");
    write_file(worktree / "notes\xff" / "inner.txt", "inner");
    write_file(worktree / "model\xff.bin", "small");
    file_tree_testing::sparse_file(user / "model\xef\xbf\xbd.bin", 20'000'000);
    file_tree_testing::sparse_file(user / "big\xfe.bin", 20'000'000);
    open_window("main", user, {worktree.string()});

    const auto listing = tree(worktree, 1);
    std::vector<std::string> marked, unmarked;
    const std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& entries) {
        for (const auto& e : entries) {
            const std::string where = fs::path(e["path"].get<std::string>()).lexically_relative(worktree).string() +
                                      (e["excluded"] == true ? " (ghost)" : "");
            (e.value("lossy_path", false) ? marked : unmarked).push_back(where);
            if (e["children"].is_array()) visit(e["children"]);
        }
    };
    visit(listing);
    std::sort(marked.begin(), marked.end());
    std::sort(unmarked.begin(), unmarked.end());
    EXPECT_EQ(marked, (std::vector<std::string>{"big\xef\xbf\xbd.bin (ghost)", "model\xef\xbf\xbd.bin", "notes\xef\xbf\xbd",
                                                "notes\xef\xbf\xbd/inner.txt", shown}))
        << listing;
    EXPECT_EQ(unmarked, (std::vector<std::string>{"model\xef\xbf\xbd.bin (ghost)", shown})) << listing;

    // The marked folder's path also names its twin: neither is listed by it.
    write_file(worktree / "notes\xef\xbf\xbd" / "twin.txt", "twin");
    const auto refused = testing_support::call_command(
        commands, "read_directory_tree", {{"path", (worktree / "notes\xef\xbf\xbd").string()}, {"maxDepth", 0}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "\u201cnotes\xef\xbf\xbd\u201d may stand for an item whose name is not valid UTF-8, which "
                             "shows the same way. Nothing was changed \u2014 rename that item outside the app, then try "
                             "again.");
}

// Ghost entries: the user's folder holds large files the session worktree lacks.
TEST_F(TreeCommands, ASessionWorktreeShowsTheLargeFilesOnlyTheUserFolderHolds) {
    TempDir dir;
    const fs::path user = dir.path() / "user";
    const fs::path worktree = dir.path() / "sessions" / "session-1";
    const std::uintmax_t big = 20'000'000;
    file_tree_testing::sparse_file(user / "data" / "big.bin", big);
    write_file(user / "data" / "small.txt", "x");
    write_file(user / "smalls" / "a.txt", "x");                         // a user-only folder of small files
    file_tree_testing::sparse_file(user / "same" / "huge.bin", big);    // the worktree has a file `same`
    file_tree_testing::sparse_file(user / "shared.bin", big);           // the worktree has a small one
    file_tree_testing::sparse_file(user / "node_modules" / "x.bin", big);  // hidden
    file_tree_testing::sparse_file(user / ".cache.bin", big);              // hidden
    fs::create_symlink(user / "shared.bin", user / "link.bin");         // a link is never a ghost
    file_tree_testing::sparse_file(user / "src" / "deep" / "model.bin", big);
    file_tree_testing::sparse_file(user / "top.bin", big);
    write_file(worktree / "same", "small");
    write_file(worktree / "shared.bin", "small");
    write_file(worktree / "src" / "main.rs", "");
    open_window("main", user, {worktree.string()});

    for (std::uint32_t depth : {0u, 1u}) {
        SCOPED_TRACE(depth);
        const auto listing = tree(worktree, depth);
        EXPECT_EQ(names_of(listing), (std::vector<std::string>{"data", "src", "same", "shared.bin", "top.bin"}))
            << listing;
        const auto* data = entry_at(listing, "data");
        ASSERT_TRUE(data);
        EXPECT_EQ((*data)["path"], (worktree / "data").string());
        EXPECT_EQ((*data)["excluded"], true);
        EXPECT_EQ((*data)["read_only"], false);
        ASSERT_TRUE((*data)["children"].is_array()) << *data;
        ASSERT_EQ((*data)["children"].size(), 1u) << *data;
        const auto& file = (*data)["children"][0];
        EXPECT_EQ(file["name"], "big.bin");
        EXPECT_EQ(file["path"], (worktree / "data" / "big.bin").string());
        EXPECT_EQ(file["size"], big);
        EXPECT_EQ(file["excluded"], true);
        EXPECT_TRUE(file.contains("modified"));
        const auto* same = entry_at(listing, "same");
        EXPECT_EQ((*same)["is_dir"], false);
        EXPECT_EQ((*entry_at(listing, "shared.bin"))["excluded"], false);
        EXPECT_EQ((*entry_at(listing, "top.bin"))["size"], big);
        const auto* src = entry_at(listing, "src");
        if (depth == 0) {
            EXPECT_TRUE((*src)["children"].is_null());
        } else {
            EXPECT_EQ(names_of((*src)["children"]), (std::vector<std::string>{"deep", "main.rs"}));
            EXPECT_EQ((*entry_at(listing, "src/deep"))["path"], (worktree / "src" / "deep").string());
            EXPECT_EQ((*entry_at(listing, "src/deep/model.bin"))["size"], big);
        }
    }
    // The same worktree with no open window holding it: no ghosts.
    app->windows.with([](auto& windows) { windows.clear(); });
    EXPECT_EQ(names_of(tree(worktree, 1)), (std::vector<std::string>{"src", "same", "shared.bin"}));
}

// The user's folder holds links where the session holds real folders (`data -> outside`, as a
// project may link a big data folder; the agent replaced it with a folder of its own): the user's
// side is entered beneath the home without following a link, so nothing of what a link leads to
// shows as a ghost, at any depth, whether the link is met on the way down or lies on the listed
// folder's own path.
TEST_F(TreeCommands, NothingALinkInTheUserFolderLeadsToShowsBesideTheSession) {
    TempDir dir;
    const fs::path user = dir.path() / "user";
    const fs::path outside = dir.path() / "outside";
    const fs::path worktree = dir.path() / "sessions" / "session-1";
    const std::uintmax_t big = 20'000'000;
    file_tree_testing::sparse_file(outside / "secret-backup.tar", big);
    file_tree_testing::sparse_file(outside / "sub" / "deeper" / "disk.img", big);
    file_tree_testing::sparse_file(outside / "models" / "weights.bin", big);
    fs::create_directories(user / "src");
    fs::create_directory_symlink(outside, user / "data");
    fs::create_directory_symlink(outside, user / "src" / "models");
    file_tree_testing::sparse_file(user / "src" / "real.bin", big);  // a true ghost beside them
    write_file(worktree / "data" / "notes.txt", "x");
    write_file(worktree / "data" / "sub" / "a.txt", "x");
    write_file(worktree / "src" / "models" / "readme.md", "x");
    open_window("main", user, {worktree.string()});

    const auto listing = tree(worktree, 3);
    EXPECT_EQ(names_of((*entry_at(listing, "data"))["children"]), (std::vector<std::string>{"sub", "notes.txt"}))
        << listing;
    EXPECT_EQ(names_of((*entry_at(listing, "data/sub"))["children"]), (std::vector<std::string>{"a.txt"})) << listing;
    EXPECT_EQ(names_of((*entry_at(listing, "src"))["children"]), (std::vector<std::string>{"models", "real.bin"}))
        << listing;
    EXPECT_EQ(names_of((*entry_at(listing, "src/models"))["children"]), (std::vector<std::string>{"readme.md"}))
        << listing;
    EXPECT_EQ((*entry_at(listing, "src/real.bin"))["size"], big);
    // Listed from inside: the link is on the way from the home to the user's side.
    for (const fs::path& below : {worktree / "data", worktree / "data" / "sub", worktree / "src" / "models"}) {
        SCOPED_TRACE(below.string());
        for (const auto& entry : tree(below, 2)) EXPECT_EQ(entry["excluded"], false) << entry;
    }
    EXPECT_EQ(names_of(tree(worktree / "src", 0)), (std::vector<std::string>{"models", "real.bin"}));
}

// A folder the tree showed, swapped for a link (an agent's `rm -r data && ln -s / data`) before
// the user opens it: listed by its path, the link is met on the way below the home or the worktree
// and the listing fails as one below a file does, showing nothing it leads to, in the session as
// in the user's own folder. A link above the home is the user's own set-up and is followed.
TEST_F(TreeCommands, AListedFolderSwappedForALinkShowsNothingItLeadsTo) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    const fs::path user = dir.path() / "user";
    const fs::path worktree = dir.path() / "sessions" / "session-1";
    write_file(outside / "secret.txt", "x");
    write_file(outside / "b" / "deeper.txt", "x");
    write_file(user / "real" / "kept.txt", "x");
    write_file(worktree / "real" / "kept.txt", "x");
    fs::create_directory_symlink(outside, user / "docs");
    fs::create_directory_symlink(outside, worktree / "data");
    fs::create_directory_symlink(user, dir.path() / "home-link");
    open_window("main", user, {worktree.string()});
    open_window("linked", dir.path() / "home-link");

    for (const fs::path& listed : {user / "docs", user / "docs" / "b", worktree / "data", worktree / "data" / "b"}) {
        SCOPED_TRACE(listed.string());
        const auto answer = testing_support::call_command(commands, "read_directory_tree",
                                                          {{"path", listed.string()}, {"maxDepth", 1}});
        EXPECT_FALSE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, "Cannot open the directory: Not a directory");
    }
    EXPECT_EQ(names_of(tree(worktree / "real", 1)), (std::vector<std::string>{"kept.txt"}));
    EXPECT_EQ(names_of(tree(dir.path() / "home-link" / "real", 1)), (std::vector<std::string>{"kept.txt"}));
}

// The command's answer is written while the walk goes; its text is byte for byte the listing's own
// JSON, at every depth, with ghost entries, and with names that need escaping.
TEST_F(TreeCommands, TheAnswerWrittenAsTheWalkGoesIsTheListingsJson) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    file_tree_testing::make_tree_fixture(plain);
    write_file(plain / "src" / "odd \"q\" \\ \t\x01\x7f\xff.txt", "x");
    const fs::path user = dir.path() / "user";
    const fs::path worktree = dir.path() / "sessions" / "session-1";
    file_tree_testing::sparse_file(user / "data" / "deep" / "big.bin", 20'000'000);
    file_tree_testing::sparse_file(user / "data" / "other.bin", 20'000'000);
    file_tree_testing::sparse_file(user / "src" / "model.bin", 20'000'000);
    write_file(worktree / "src" / "main.rs", "");
    open_window("main", user, {worktree.string()});

    for (const fs::path& listed : {plain, worktree}) {
        const auto context = filesystem::resolve_home_context(listed, *app);
        for (std::uint32_t depth = 0; depth < 4; ++depth) {
            SCOPED_TRACE(listed.string() + " at depth " + std::to_string(depth));
            trace::Trace no_trace;
            auto entries = filesystem::read_tree(listed, depth, context, no_trace);
            auto text = filesystem::write_tree_json(listed, depth, context, no_trace);
            ASSERT_TRUE(entries) << entries.error();
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(text->json, filesystem::json_of(*entries).dump());
            EXPECT_EQ(text->entries, filesystem::entry_count(*entries));
        }
    }
}

// Read-only marks on a cloud-path fixture: the root Photos/Archive and everything below it, from
// the home, from a sub-folder and from a session worktree; Photos and Photos/Archive2 are not.
TEST_F(TreeCommands, EntriesInAReadOnlyRootAreMarked) {
    home_writability_testing::CloudTree cloud;
    write_file(cloud.home() / "Photos" / "Archive" / "inner" / "a.jpg", "x");
    write_file(cloud.home() / "Photos" / "Archive" / "b.jpg", "x");
    write_file(cloud.home() / "Photos" / "Archive2" / "c.jpg", "x");
    write_file(cloud.home() / "Photos" / "d.jpg", "x");
    cloud.folder("Photos/Archive", 0555);
    const fs::path worktree = cloud.root() / "session-1";
    write_file(worktree / "Photos" / "Archive" / "new.jpg", "x");
    write_file(worktree / "Photos" / "Archive2" / "e.jpg", "x");
    open_window("main", cloud.home(), {worktree.string()});

    struct MarkCase {
        fs::path listed;
        std::vector<std::pair<std::string, bool>> marks;
    };
    const MarkCase cases[] = {
        {cloud.home(),
         {{"Photos", false}, {"Photos/Archive", true}, {"Photos/Archive/inner", true},
          {"Photos/Archive/inner/a.jpg", true}, {"Photos/Archive/b.jpg", true}, {"Photos/Archive2", false},
          {"Photos/Archive2/c.jpg", false}, {"Photos/d.jpg", false}}},
        {cloud.home() / "Photos", {{"Archive", true}, {"Archive/b.jpg", true}, {"Archive2", false}, {"d.jpg", false}}},
        {worktree, {{"Photos", false}, {"Photos/Archive", true}, {"Photos/Archive/new.jpg", true},
                    {"Photos/Archive2/e.jpg", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed.string());
        const auto listing = tree(c.listed, 5);
        for (const auto& [where, read_only] : c.marks) {
            const auto* e = entry_at(listing, where);
            ASSERT_TRUE(e) << where << " in " << listing;
            EXPECT_EQ((*e)["read_only"], read_only) << where;
        }
    }
    // Outside every window the same folder carries no marks.
    app->windows.with([](auto& windows) { windows.clear(); });
    EXPECT_EQ((*entry_at(tree(cloud.home(), 2), "Photos/Archive"))["read_only"], false);
}

// The command's own errors and the dispatcher's argument texts.
TEST_F(TreeCommands, ErrorsAnswerTheirExactTexts) {
    TempDir dir;
    write_file(dir.path() / "file.txt", "x");
    struct ErrorCase {
        const char* what;
        nlohmann::json args;
        std::string text;
    };
    const ErrorCase cases[] = {
        {"missing", {{"path", (dir.path() / "nope").string()}, {"maxDepth", 1}}, "Path is not a directory"},
        {"a file", {{"path", (dir.path() / "file.txt").string()}, {"maxDepth", 1}}, "Path is not a directory"},
        {"below a file", {{"path", (dir.path() / "file.txt" / "x").string()}, {"maxDepth", 1}},
         "Cannot open the directory: Not a directory"},
        {"negative depth", {{"path", dir.path().string()}, {"maxDepth", -1}},
         "invalid args `maxDepth` for command `read_directory_tree`: invalid value: integer `-1`, expected u32"},
        {"no depth", {{"path", dir.path().string()}}, "command read_directory_tree missing required key maxDepth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = testing_support::call_command(commands, "read_directory_tree", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.text);
    }
}

// A folder without list permission, as nobody (root lists any folder).
constexpr const char* TREE_CLOSED_VARIABLE = "TOLVANE_TREE_TEST_CLOSED";

TEST(TreeUnreadable, AFolderWithoutListPermissionAnswersTheSystemText) {
    if (const char* closed = std::getenv(TREE_CLOSED_VARIABLE)) {
        trace::Trace no_trace;
        auto listing = filesystem::read_tree(closed, 1, std::nullopt, no_trace);
        std::cout << "ANSWER[" << (listing ? std::string("ok") : listing.error()) << "]" << std::endl;
        return;
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    write_file(dir.path() / "closed" / "a.txt", "x");
    write_file(dir.path() / "open" / "shut" / "b.txt", "x");
    ::chmod((dir.path() / "closed").c_str(), 0311);
    std::string answer;
    if (::geteuid() == 0) {
        auto out = testing_support::rerun_as_nobody("TreeUnreadable.*",
                                                    {{TREE_CLOSED_VARIABLE, (dir.path() / "closed").string()}});
        ::chmod((dir.path() / "closed").c_str(), 0755);
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        const auto printed = testing_support::printed_answer(out->out);
        ASSERT_TRUE(printed) << out->out << out->err;
        answer = *printed;
    } else {
        trace::Trace no_trace;
        auto listing = filesystem::read_tree(dir.path() / "closed", 1, std::nullopt, no_trace);
        ::chmod((dir.path() / "closed").c_str(), 0755);
        answer = listing ? "ok" : listing.error();
    }
    EXPECT_EQ(answer, "Cannot open the directory: Permission denied");
}

// Each entry's name, a folder's with its number of children or ":null", in answer order.
std::string tree_outline(const nlohmann::json& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += (out.empty() ? "" : " ") + e["name"].get<std::string>();
        if (!e["is_dir"].get<bool>()) continue;
        out += e["children"].is_null() ? std::string(":null") : "[" + std::to_string(e["children"].size()) + "]";
    }
    return out;
}

// A sub-folder the walk cannot list because the app has no descriptor left holds something
// unknown: `children` null, never the empty list an empty folder gets. The listed folder itself,
// opened but not listed, fails the listing with the system's text. Both forms of the answer.
TEST(TreeShortOfDescriptors, AFolderThatCannotBeListedIsUnknownNeverEmpty) {
    TempDir dir;
    write_file(dir.path() / "full" / "a.txt", "x");
    fs::create_directories(dir.path() / "empty");
    write_file(dir.path() / "top.txt", "x");
    const std::string short_text = "Cannot open the directory: Too many open files";
    const struct {
        const char* what;
        std::size_t left;
        std::string answer;
    } cases[] = {
        {"enough for the walk", 8, "empty[0] full[1] top.txt"},
        {"none left for a sub-folder's listing", 2, "empty:null full:null top.txt"},
        {"none left for the folder's own listing", 1, short_text},
        {"none left at all", 0, short_text},
    };
    trace::Trace no_trace;
    ASSERT_TRUE(filesystem::read_tree(dir.path(), 1, std::nullopt, no_trace));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string as_entries;
        std::string as_text;
        {
            testing_support::FewDescriptors few(c.left);
            ASSERT_TRUE(few.ok());
            auto entries = filesystem::read_tree(dir.path(), 1, std::nullopt, no_trace);
            as_entries = entries ? tree_outline(filesystem::json_of(*entries)) : entries.error();
            auto text = filesystem::write_tree_json(dir.path(), 1, std::nullopt, no_trace);
            as_text = text ? tree_outline(nlohmann::json::parse(text->json)) : text.error();
        }
        EXPECT_EQ(as_entries, c.answer);
        EXPECT_EQ(as_text, c.answer);
    }
}

// Beside a session worktree the same holds: a sub-folder neither side could list, with no ghost
// entry to show, is unknown (`children` null), not empty.
TEST(TreeShortOfDescriptors, ASessionFolderThatCannotBeListedIsUnknownNeverEmpty) {
    TempDir dir;
    const fs::path user = dir.path() / "user";
    const fs::path worktree = dir.path() / "session";
    write_file(user / "src" / "a.txt", "x");
    write_file(worktree / "src" / "a.txt", "x");
    const filesystem::HomeContext context{user, "", user};
    trace::Trace no_trace;
    const auto outline = [&]() -> std::string {
        auto entries = filesystem::read_tree(worktree, 1, context, no_trace);
        return entries ? tree_outline(filesystem::json_of(*entries)) : entries.error();
    };
    ASSERT_EQ(outline(), "src[1]");
    std::string answer;
    {
        // Both sides' folders held open, and one to list each side's top with: none for `src`.
        testing_support::FewDescriptors few(4);
        ASSERT_TRUE(few.ok());
        answer = outline();
    }
    EXPECT_EQ(answer, "src:null");
}

// `can_open` and `listed` on a real root.
TEST(TreeCanOpen, AnswersEachEdgeCase) {
    TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "notes" / "a.md", "x");
    write_file(root / "top.md", "x");
    write_file(root / ".git" / "config", "x");
    write_file(root / "node_modules" / "x" / "a.md", "x");
    write_file(root / "a.md", "x");
    fs::create_symlink(root / "notes" / "a.md", root / "notes" / "link.md");
    fs::create_directory_symlink(root / "notes", root / "linked-notes");
    fs::create_directories(root / "notes" / "folder.md");
    struct OpenCase {
        const char* rel;
        bool open;
    };
    const OpenCase cases[] = {
        {"notes/a.md", true},       {"top.md", true},           {"notes/./a.md", true},
        {"notes/link.md", false},   {"../a.md", false},         {"/a.md", false},
        {"./a.md", false},          {".git/config", false},     {"node_modules/x/a.md", false},
        {"linked-notes/a.md", false}, {"", false},              {"notes", false},
        {"notes/folder.md", false}, {"notes/missing.md", false}, {"notes/../a.md", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        filesystem::ListingCache cache;
        EXPECT_EQ(filesystem::can_open(root, c.rel, cache), c.open);
    }
    // A missing root lists nothing.
    filesystem::ListingCache cache;
    EXPECT_FALSE(filesystem::can_open(root / "gone", "notes/a.md", cache));
}

TEST(TreeCanOpen, ListedKeepsTheFirstAnswerWhateverItsMode) {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    filesystem::ListingCache fresh;
    EXPECT_FALSE(filesystem::listed(fresh, dir.path() / "link", true));
    EXPECT_TRUE(filesystem::listed(fresh, dir.path() / "real", true));
    filesystem::ListingCache lenient;
    EXPECT_TRUE(filesystem::listed(lenient, dir.path() / "link", false));
    EXPECT_TRUE(filesystem::listed(lenient, dir.path() / "link", true));  // cached
    // The cache is the answer: a folder removed after it was asked still answers true.
    fs::remove(dir.path() / "real");
    EXPECT_TRUE(filesystem::listed(lenient, dir.path() / "link", true));
    filesystem::ListingCache later;
    EXPECT_FALSE(filesystem::listed(later, dir.path() / "link", false));
}

}  // namespace tree_test
}  // namespace
