// Paths listed under another spelling than the one that stands on a folder that folds case: a
// folder in the middle spelled otherwise, one file under three spellings, names that meet only
// under Unicode's folding (and names that a wider key than the folder's takes for one), names that
// are no UTF-8, `.git` spelled otherwise, links, ignored and hidden entries, and few descriptors.
// Each tree is git's `add -A` and `write-tree` for a copy of the folder on a plain folder (where
// each name is only itself) from the index as it stood, and so is the next snapshot's, on the
// whole walk, after the road's.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/command_call.h"
#include "support/few_descriptors.h"
#include "support/odd_folder.h"
#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace spelling {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

using snapshot_helpers::Road;

const std::vector<Road>& roads() { return snapshot_helpers::three_roads(); }

constexpr int MANY = snapshot_helpers::MANY_CHANGED;

// git's tree for a copy of `folder` on a plain folder, from the index file as it stands now;
// `modes`: the folder keeps file modes (exFAT reads every file as 0777, and records none).
std::string git_tree_of_copy(const fs::path& gitdir, const fs::path& folder, bool modes = true) {
    testing_support::TempDir plain;
    const fs::path index = plain.path() / "index";
    fs::copy_file(gitdir / "index", index);
    snapshot_helpers::copy_work_tree(folder, plain.path() / "copy");
    testing_support::ScopedEnv env("GIT_INDEX_FILE", index.string());
    const std::string copy = (plain.path() / "copy").string();
    must_git({"-c", modes ? "core.fileMode=true" : "core.fileMode=false", "--git-dir", gitdir.string(), "--work-tree", copy,
              "add", "-A"});
    return must_git({"--git-dir", gitdir.string(), "--work-tree", copy, "write-tree"});
}

std::string listing_of(const fs::path& gitdir, const std::string& tree) {
    return must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", tree});
}

struct Context {
    fs::path folder;  // the view
    fs::path source;  // the same folder behind the view, where every name is only itself
    fs::path gitdir;
};

struct SpellCase {
    const char* name;
    std::vector<std::string> files;  // written through the view, snapshotted before the change
    std::function<void(const Context&)> change;
    std::vector<std::string> listed;
};

// Pairs of names that the caseless key takes for one though the folder keeps them apart (its
// folding is a simple one, code point for code point, as exFAT's table is): `ß` and `SS`, and the
// dotted capital I and `i` with a combining dot. Many pairs, so that in some the name a program
// did not mean comes first in the folder's listing.
std::vector<std::string> wider_key_pairs() {
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        out.push_back("s" + n + "-stra\u00dfe.txt");
        out.push_back("s" + n + "-STRASSE.txt");
        out.push_back("t" + n + "-\u0130.txt");
        out.push_back("t" + n + "-i\u0307.txt");
    }
    return out;
}

// The same names as a program reaches the second of each pair: by another spelling of it.
std::vector<std::string> wider_key_listed() {
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        out.push_back("s" + n + "-strasse.txt");
        out.push_back("t" + n + "-I\u0307.txt");
    }
    return out;
}

const std::vector<SpellCase>& cases() {
    static const std::vector<SpellCase> all{
        {"docs/sub/X.txt rewritten through Docs/Sub/x.txt", {"top.txt", "docs/sub/X.txt", "docs/sub/y.txt"},
         [](const Context& c) { write_file(c.folder / "Docs/Sub/x.txt", "rewritten\n"); },
         {"Docs/Sub/x.txt"}},
        {"README.md rewritten, listed under three spellings", {"top.txt", "README.md"},
         [](const Context& c) { write_file(c.folder / "Readme.md", "rewritten\n"); },
         {"readme.md", "Readme.md", "README.MD"}},
        {"readme.md and README.md side by side, both rewritten", {"top.txt"},
         [](const Context& c) {
             write_file(c.source / "readme.md", "lower\n");
             write_file(c.source / "README.md", "upper\n");
         },
         {"readme.md", "README.md"}},
        {"a file named with the Kelvin sign rewritten as kelvin.txt", {"top.txt", "\u212aelvin.txt"},
         [](const Context& c) { write_file(c.folder / "kelvin.txt", "rewritten\n"); },
         {"kelvin.txt", "KELVIN.TXT"}},
        {"\u03bb\u03bf\u03b3\u03bf\u03c2.txt rewritten through a non-final sigma", {"top.txt", "\u03bb\u03bf\u03b3\u03bf\u03c2.txt"},
         [](const Context& c) { write_file(c.folder / "\u03bb\u03bf\u03b3\u03bf\u03c3.txt", "rewritten\n"); },
         {"\u03bb\u03bf\u03b3\u03bf\u03c3.txt"}},
        {"a name that is no UTF-8 rewritten in other case", {"top.txt", "a\xff/Name\xfe.txt"},
         [](const Context& c) { write_file(c.folder / "A\xff/NAME\xfe.txt", "rewritten\n"); },
         {"A\xff/NAME\xfe.txt"}},
        {"names the caseless key takes for one, the folder not", wider_key_pairs(),
         [](const Context& c) {
             for (const std::string& path : wider_key_listed()) write_file(c.folder / path, "rewritten\n");
         },
         wider_key_listed()},
        {".git listed under other spellings", {"top.txt"},
         [](const Context& c) { write_file(c.folder / "top.txt", "rewritten\n"); },
         {".GIT/config", ".Git/HEAD", ".gIt/index", "top.txt"}},
        {"Docs/x.txt listed where docs is a link to a folder of the work tree", {"top.txt", "real/x.txt"},
         [](const Context& c) { fs::create_directory_symlink("real", c.folder / "docs"); },
         {"Docs/x.txt", "Docs", "docs"}},
        {"Build/out.o listed where build/ is ignored", {"top.txt", "build/out.o"},
         [](const Context& c) {
             write_file(c.folder / ".gitignore", "build/\n");
             write_file(c.folder / "build/new.o", "new\n");
         },
         {"Build/out.o", "BUILD/new.o", ".gitignore"}},
        {"README.md hidden (skip-worktree), rewritten through Readme.md", {"top.txt", "README.md"},
         [](const Context& c) {
             must_git({"--git-dir", c.gitdir.string(), "--work-tree", c.folder.string(), "update-index", "--skip-worktree",
                       "README.md"});
             write_file(c.folder / "Readme.md", "rewritten\n");
         },
         {"Readme.md", "readme.md"}},
        {"a file notes where NOTES/ is now a folder", {"top.txt", "notes"},
         [](const Context& c) {
             fs::remove(c.folder / "notes");
             write_file(c.folder / "NOTES/a.txt", "a\n");
         },
         {"notes", "notes/a.txt"}},
    };
    return all;
}

class SnapshotSpelling : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
        std::string why;
        odd_ = testing_support::PassthroughFolder::mount(parent_.path(), {.fold_case = true}, why);
        ASSERT_TRUE(odd_) << why;
    }

    // A folder of the view holding `files` (each holding its own path), with `many` more files,
    // snapshotted once as a whole.
    Context lay_out(const std::vector<std::string>& files, bool many) {
        const std::string name = "folder-" + std::to_string(++run_);
        Context c{odd_->root() / name, odd_->source() / name, {}};
        workspaces_.push_back(std::make_unique<Workspace>(c.folder));
        c.gitdir = workspaces_.back()->gitdir();
        for (const std::string& file : files) write_file(c.folder / file, file + "\n");
        for (int i = 0; i < MANY && many; ++i) write_file(c.folder / ("m/f" + std::to_string(i) + ".txt"), "first\n");
        auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
        auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
        EXPECT_TRUE(settled.ok()) << settled.error();
        return c;
    }

    testing_support::TempDir parent_;
    std::unique_ptr<testing_support::PassthroughFolder> odd_;
    std::vector<std::unique_ptr<Workspace>> workspaces_;
    int run_ = 0;
};

// The snapshot `scope` asks for answers git's tree for a copy; so does a whole walk after it.
void answers_gits_tree(const Context& c, const checkpoint::SnapshotScope& scope, bool modes = true) {
    auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
    for (const bool next : {false, true}) {
        SCOPED_TRACE(next ? "the whole walk after it" : "the road's snapshot");
        const std::string want = git_tree_of_copy(c.gitdir, c.folder, modes);
        const auto outcome =
            snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, next ? checkpoint::SnapshotScope{} : scope);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        const std::string tree = libgit::hex(outcome->tree);
        EXPECT_EQ(tree, want) << "the snapshot's:\n" << listing_of(c.gitdir, tree) << "git's:\n" << listing_of(c.gitdir, want);
    }
}

TEST_F(SnapshotSpelling, OnACaseFoldingFolderEachRoadAnswersGitsTreeForHostileSpellings) {
    for (const SpellCase& sc : cases()) {
        for (const Road& road : roads()) {
            for (const bool many : {false, true}) {
                SCOPED_TRACE(std::string(sc.name) + ", " + road.name + (many ? ", among many changed files" : ""));
                const Context c = lay_out(sc.files, many);
                sc.change(c);
                std::vector<std::string> listed = sc.listed;
                for (int i = 0; i < MANY && many; ++i) {
                    listed.push_back("m/f" + std::to_string(i) + ".txt");
                    write_file(c.folder / listed.back(), "second\n");
                }
                answers_gits_tree(c, road.scope(listed));
            }
        }
    }
}

// Few descriptors left while a path listed under another spelling is looked up: each snapshot
// answers the tree it answers with plenty, or fails naming the shortage; it never keeps the
// spelling that does not stand, nor drops the file.
TEST_F(SnapshotSpelling, WithFewDescriptorsAPathListedUnderAnotherSpellingIsRightOrTheSnapshotFails) {
    for (const Road& road : roads()) {
        for (std::size_t left = 0; left <= 10; ++left) {
            SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(left) + " descriptor(s) left");
            const Context c = lay_out({"top.txt", "docs/sub/X.txt", "docs/y.txt"}, false);
            write_file(c.folder / "Docs/Sub/x.txt", "rewritten\n");
            const std::string want = git_tree_of_copy(c.gitdir, c.folder);
            auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
            const auto scope = road.scope({"Docs/Sub/x.txt", "DOCS/Y.TXT"});
            std::optional<tolvane::Result<checkpoint::SnapshotOutcome>> outcome;
            checkpoint::settle_index_helper();
            {
                testing_support::FewDescriptors few(left);
                outcome.emplace(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope));
                checkpoint::settle_index_helper();
                EXPECT_TRUE(few.ok());
            }
            if (!outcome->ok()) {
                EXPECT_TRUE(testing_support::names_the_shortage(outcome->error())) << outcome->error();
                continue;
            }
            const std::string tree = libgit::hex((*outcome)->tree);
            EXPECT_EQ(tree, want) << "the snapshot's:\n" << listing_of(c.gitdir, tree) << "git's:\n" << listing_of(c.gitdir, want);
        }
    }
}

// A thread renames a file in case only, back and forth, while the paths road snapshots both
// spellings over and over: each snapshot ends (with a tree or a failure), and once the renames stop
// the reconcile and the whole walk answer git's tree for a copy.
TEST_F(SnapshotSpelling, ARenameInCaseRacingThePathsRoadLeavesTheNextReconcileRight) {
    const Context c = lay_out({"top.txt", "a/name.txt", "a/other.txt"}, false);
    auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
    std::atomic<bool> stop{false};
    std::atomic<long> renames{0};
    std::thread renamer([&] {
        const std::string lower = (c.folder / "a/name.txt").string();
        const std::string upper = (c.folder / "a/NAME.txt").string();
        for (bool up = true; !stop.load(); up = !up)
            if (::rename(up ? lower.c_str() : upper.c_str(), up ? upper.c_str() : lower.c_str()) == 0) ++renames;
    });
    for (int i = 0; i < 60; ++i) {
        write_file(c.folder / "a/other.txt", "round " + std::to_string(i) + "\n");
        const auto outcome = snapshot_helpers::snapshot_with(
            repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
            snapshot_helpers::paths_scope({"a/name.txt", "a/NAME.txt", "A/Name.txt", "a/other.txt"}));
        if (!outcome.ok()) ADD_FAILURE() << "round " << i << ": " << outcome.error();
    }
    stop = true;
    renamer.join();
    EXPECT_GT(renames.load(), 0);
    answers_gits_tree(c, snapshot_helpers::reconcile_scope());
}

// Names the caseless key takes for one on an exFAT image through exfat-fuse, whose spellings of
// one name each have an inode number of their own (so the inode number tells nothing there), each
// rewritten by another spelling: each road answers git's tree for a copy.
TEST(SnapshotSpellingOnExfat, EachRoadStagesTheFileALookReachesAmongNamesTheKeyTakesForOne) {
    if (const std::string why = testing_support::case_folding_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why, 64);
    ASSERT_TRUE(exfat) << why;
    int run = 0;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        Context c{exfat->root() / ("folder-" + std::to_string(++run)), {}, {}};
        Workspace ws(c.folder);
        c.gitdir = ws.gitdir();
        for (const std::string& file : wider_key_pairs()) write_file(c.folder / file, file + "\n");
        {
            auto repo = snapshot_helpers::open_folder(c.gitdir, c.folder);
            auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
            ASSERT_TRUE(settled.ok()) << settled.error();
        }
        for (const std::string& path : wider_key_listed()) write_file(c.folder / path, "rewritten " + path + "\n");
        answers_gits_tree(c, road.scope(wider_key_listed()), false);
    }
}

}  // namespace spelling
}  // namespace
