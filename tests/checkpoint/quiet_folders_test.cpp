// Folders libgit2's comparison comes to and then names nothing inside (they hold only what it
// passes over, or it answers them whole), with plenty of descriptors: the comparison, whole, in
// parts or narrowed, never fails for them, and every road's snapshot holds what `git add -A`
// records of a copy of the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_compare.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace quiet_folders {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using testing_support::write_file;

struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // Whether `git add -A` of a copy records the folder as the snapshot does (a nested repository
    // it takes for a submodule, the snapshot for plain files; a name it refuses outright).
    bool git_agrees = true;
};

void fifo(const fs::path& at) {
    fs::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"an untracked folder holding only an ignored file", [](const fs::path& w) { write_file(w / "t/u/x.o", "o\n"); }},
        {"an untracked folder holding only an empty folder", [](const fs::path& w) { fs::create_directories(w / "t/u/inner"); }},
        {"an untracked folder holding only a FIFO", [](const fs::path& w) { fifo(w / "t/u/pipe"); }},
        {"an untracked folder holding only a .git look-alike", [](const fs::path& w) { write_file(w / "t/u/.GIT", "x\n"); }, false},
        {"an untracked folder holding only an empty .git folder",
         [](const fs::path& w) { fs::create_directories(w / "t/u/.git"); }, false},
        {"an untracked folder holding only a .git file", [](const fs::path& w) { write_file(w / "t/u/.git", "gitdir: nowhere\n"); },
         false},
        {"a nested repository folder with a file", [](const fs::path& w) {
             fs::create_directories(w / "t/u/.git");
             write_file(w / "t/u/f.txt", "f\n");
         }, false},
        {"a folder holding a nested repository folder", [](const fs::path& w) {
             fs::create_directories(w / "t/u/n/.git");
             write_file(w / "t/u/n/f.txt", "f\n");
         }, false},
        {"a new file in an ignored folder", [](const fs::path& w) { write_file(w / "build/new.txt", "n\n"); }},
        {"a new file in an ignored folder inside a tracked one", [](const fs::path& w) { write_file(w / "t/build/new.txt", "n\n"); }},
        {"a new ignored file beside a tracked one in an ignored folder",
         [](const fs::path& w) { write_file(w / "forced/new.txt", "n\n"); }},
        {"the tracked file of an ignored folder deleted, an ignored one left", [](const fs::path& w) {
             fs::remove(w / "forced/kept.txt");
             write_file(w / "forced/other.txt", "n\n");
         }},
        {"an ignored folder with a negation inside", [](const fs::path& w) {
             write_file(w / "t/.gitignore", "logs/\n!logs/keep.txt\n");
             write_file(w / "t/logs/keep.txt", "k\n");
         }},
        {"a link to a folder", [](const fs::path& w) { fs::create_directory_symlink("../t", w / "t/ln"); }},
        {"names git refuses", [](const fs::path& w) {
             write_file(w / "t/u/GIT~1", "g\n");
             write_file(w / "t/v/x.", "d\n");
             write_file(w / "t/z/.git ", "s\n");
         }, false},
        {"a name that is not UTF-8", [](const fs::path& w) { write_file(w / "t" / "\xff\xfe" / "f.txt", "b\n"); }},
        {"a folder under a name libgit2 reads as a pattern", [](const fs::path& w) {
             write_file(w / "t/#c/.gitignore", "*\n");
             write_file(w / "t/[x]/f.txt", "f\n");
             fs::create_directories(w / "t/!n/.git");
         }, false},
        {"a folder too deep to be read", [](const fs::path& w) {
             fs::path deep = w / "t";
             for (std::size_t i = 0; i < TOO_DEEP_FOLDER + 1; ++i) deep /= "d";
             write_file(deep / "f.txt", "f\n");
         }, false},
        {"an unreadable folder", [](const fs::path& w) {
             write_file(w / "t/locked/f.txt", "f\n");
             fs::permissions(w / "t/locked", fs::perms::none);
         }, false},
    };
    return all;
}

void lay_out(const fs::path& w) {
    write_file(w / ".gitignore", "*.o\nbuild/\nforced/\n");
    write_file(w / "top.txt", "top\n");
    write_file(w / "t/a.txt", "a\n");
    // Enough entries in `t` that the comparison in parts takes its names one by one.
    for (int i = 0; i < 30; ++i) write_file(w / "t" / ("s" + std::to_string(i)), std::to_string(i));
    for (int i = 0; i < 40; ++i) write_file(w / ("m" + std::to_string(i % 4)) / ("f" + std::to_string(i)), std::to_string(i));
    write_file(w / "forced/kept.txt", "kept\n");
}

// `git ls-tree -r` of what `git add -A` records of a copy of `folder` (its `.git` left out).
std::vector<std::string> tree_of_a_copy(const fs::path& folder, const fs::path& scratch) {
    const fs::path copy = scratch / "copy";
    // cp keeps FIFOs, links and names as they are.
    EXPECT_EQ(std::system(("cp -a '" + folder.string() + "' '" + copy.string() + "'").c_str()), 0);
    fs::remove_all(copy / ".git");
    checkpoint_fixture::must_git({"init", "-q"}, copy);
    checkpoint_fixture::must_git({"add", "-A"}, copy);
    if (fs::exists(copy / "forced/kept.txt")) checkpoint_fixture::must_git({"add", "-f", "forced/kept.txt"}, copy);
    const std::string tree = checkpoint_fixture::must_git({"write-tree"}, copy);
    auto out = snapshot_helpers::lines_of(checkpoint_fixture::must_git({"ls-tree", "-r", tree}, copy));
    fs::remove_all(copy);
    return out;
}

TEST(QuietFolders, NeverFailTheComparisonAndEveryRoadRecordsWhatGitDoes) {
    for (const Case& c : cases()) {
        for (const bool reconcile : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reconcile ? ", reconcile" : ", whole walk"));
            checkpoint_fixture::Workspace ws;
            const fs::path w = ws.add_session();
            lay_out(w);
            ws.commit_all(w, "base");
            checkpoint_fixture::must_git({"add", "-f", "forced/kept.txt"}, w);
            {
                auto repo = open_worktree(w);
                tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
            }
            c.change(w);
            auto repo = open_worktree(w);
            {
                git_index* raw = nullptr;
                ASSERT_EQ(read_index_stamped(&raw, repo.get()), 0);
                const libgit::Index index(raw);
                // As a snapshot does, folders too deep for libgit2 hidden from it.
                std::string deep_rule;
                for (std::size_t i = 0; i < TOO_DEEP_FOLDER; ++i) deep_rule += "/*";
                const std::vector<std::string> rules{deep_rule + "/"};
                ASSERT_EQ(git_ignore_add_rule(repo.get(), rules[0].c_str()), 0);
                for (const bool narrow : {false, true})
                    for (const std::size_t parts : {1u, 3u}) {
                        SCOPED_TRACE(std::to_string(parts) + (narrow ? " narrowed" : ""));
                        const CompareSplit forced{.min_entries = 0, .entries_per_part = 1, .max_parts = parts, .narrow = narrow};
                        auto compared = compare_index_to_workdir(repo.get(), index.get(), rules, forced);
                        EXPECT_TRUE(compared.ok()) << compared.error();
                    }
            }
            auto outcome = snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile ? reconcile_scope() : SnapshotScope{});
            const std::string tree = tree_of(outcome);
            if (!tree.empty() && c.git_agrees) {
                testing_support::TempHome scratch;
                auto got = snapshot_helpers::lines_of(checkpoint_fixture::must_git({"ls-tree", "-r", tree}, w));
                const auto want = tree_of_a_copy(w, scratch.root());
                std::vector<std::string> extra, missing;
                std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
                std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
                EXPECT_TRUE(extra.empty() && missing.empty()) << "extra: " << testing::PrintToString(extra)
                                                              << "\nmissing: " << testing::PrintToString(missing);
            }
            if (fs::exists(w / "t/locked")) fs::permissions(w / "t/locked", fs::perms::owner_all);
        }
    }
}

// Something at work in the folder makes a folder as the comparison lists the one above it, and
// fills it once the comparison has passed it, on every comparison: each holds the folder as it was
// when read, as with any file that changes as it is read, and the snapshot answers a tree.
TEST(QuietFolders, AFolderFilledOnceTheComparisonPassedItIsNoFailure) {
    for (const bool reconcile : {false, true}) {
        SCOPED_TRACE(reconcile ? "reconcile" : "whole walk");
        checkpoint_fixture::Workspace ws;
        const fs::path w = ws.add_session();
        lay_out(w);
        write_file(w / "t/w.txt", "w\n");
        ws.commit_all(w, "base");
        auto repo = open_worktree(w);
        tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
        write_file(w / "t/a.txt", "changed\n");
        int made = 0;
        std::string filling;
        on_compare_path.set([&](std::string_view path) {
            if (path == "t/") {
                filling = "t/u" + std::to_string(++made);
                fs::create_directory(w / filling);
            } else if (path == "t/w.txt" && !filling.empty()) {
                write_file(w / filling / "f.txt", "f\n");
                filling.clear();
            }
        });
        auto outcome = snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile ? reconcile_scope() : SnapshotScope{});
        on_compare_path.reset();
        EXPECT_GT(made, 0);
        EXPECT_FALSE(tree_of(outcome).empty());
    }
}

}  // namespace quiet_folders
}  // namespace
