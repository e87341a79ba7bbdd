// A folder of tracked files replaced by one file or link of its name (with hidden entries below it,
// an ignore rule for folders only, files new in the link's target), on every road, with few and
// with many changed files beside it, and the paths listed in several orders: each tree a snapshot
// answers is the one git's `add -A` and `write-tree` give for a copy of the work tree, from the
// index as it stood before the snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/command_call.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

using folder_swap_Step = std::function<void(const checkpoint_fixture::Workspace& ws, const fs::path& worktree)>;

// Compares the tree a snapshot answers with the one git writes for the same files, for every case,
// on every road, with and without many other changes. A run lays out and commits the folder, takes
// a settling snapshot, hides entries, applies the change, saves the index and takes the snapshot
// under test. Git then works on a copy of the files from the saved index. The order matters
// because both sides must start from the same index, which still describes the old folder.
struct folder_swap_Case {
    const char* name;
    folder_swap_Step before;  // the layout, committed by the step itself
    // Paths made hidden (skip-worktree) after the settling snapshot, their files then taken away.
    std::vector<std::string> hidden;
    folder_swap_Step change;
    // Relative to the work tree. The roads that take paths use it; the whole walk and the
    // reconcile ignore it and must find the change themselves.
    std::vector<std::string> listed;  // as a watcher names the change
};

// `a/keep.txt` keeps `a` in place when `a/l` is swapped, and `a/l/g/h.txt` puts one tracked file a
// level deeper than the name that changes.
void folder_swap_plain_folder(const checkpoint_fixture::Workspace& ws, const fs::path& worktree) {
    testing_support::write_file(worktree / "top.txt", "top\n");
    testing_support::write_file(worktree / "a/keep.txt", "keep\n");
    testing_support::write_file(worktree / "a/l/f.txt", "f\n");
    testing_support::write_file(worktree / "a/l/g/h.txt", "h\n");
    testing_support::write_file(worktree / "a/l/hid.txt", "hid\n");
    ws.commit_all(worktree, "base");
}

void folder_swap_to_outside_link(const checkpoint_fixture::Workspace& ws, const fs::path& worktree) {
    fs::remove_all(worktree / "a/l");
    // The link can be made only once the folder is gone. `outside` holds an `f.txt` too, so a look
    // through the link finds a file at the tracked path `a/l/f.txt`, with other bytes.
    fs::create_directory_symlink(ws.root() / "outside", worktree / "a/l");
}

void folder_swap_to_file(const checkpoint_fixture::Workspace&, const fs::path& worktree) {
    // A file cannot be written under a name that is still a directory.
    fs::remove_all(worktree / "a/l");
    testing_support::write_file(worktree / "a/l", "now a file\n");
}

// The swapped name first, then each file that was tracked below it.
const std::vector<std::string> folder_swap_OLD{"a/l", "a/l/f.txt", "a/l/g/h.txt", "a/l/hid.txt"};

const std::vector<folder_swap_Case>& folder_swap_cases() {
    static const std::vector<folder_swap_Case> all{
        {"a folder swapped for a link to a folder outside", folder_swap_plain_folder, {}, folder_swap_to_outside_link,
         folder_swap_OLD},
        {"a folder swapped for a regular file", folder_swap_plain_folder, {}, folder_swap_to_file, folder_swap_OLD},
        {"a folder with a hidden entry swapped for a link", folder_swap_plain_folder, {"a/l/hid.txt"},
         folder_swap_to_outside_link, folder_swap_OLD},
        {"a folder with a hidden entry swapped for a regular file", folder_swap_plain_folder, {"a/l/hid.txt"},
         folder_swap_to_file, folder_swap_OLD},
        {"a folder swapped for a link to a folder of the work tree that gains files", folder_swap_plain_folder, {},
         [](const checkpoint_fixture::Workspace&, const fs::path& worktree) {
             // `f.txt` exists in the old folder and in the target, `new.txt` only in the target.
             // Through the link both can be reached under `a/l/` as well, but git records them
             // under `a/target/` only.
             testing_support::write_file(worktree / "a/target/new.txt", "new\n");
             testing_support::write_file(worktree / "a/target/f.txt", "other f\n");
             fs::remove_all(worktree / "a/l");
             // A relative link is resolved from the folder that holds it, so this one leads to
             // `a/target`, and in a copy of the work tree to the copy's own `a/target`.
             fs::create_directory_symlink("target", worktree / "a/l");
         },
         {"a/l", "a/l/f.txt", "a/l/g/h.txt", "a/l/hid.txt", "a/target/new.txt", "a/target/f.txt", "a/l/new.txt"}},
        // `l/` matches folders only: git records the link that replaced the (tracked) folder.
        {"a tracked folder an ignore rule for folders names, swapped for a link",
         [](const checkpoint_fixture::Workspace& ws, const fs::path& worktree) {
             // The folder is committed before the rule exists, because git leaves ignored files
             // out of `add -A` unless they are already tracked.
             folder_swap_plain_folder(ws, worktree);
             testing_support::write_file(worktree / ".gitignore", "l/\n");
             ws.commit_all(worktree, "ignore");
         },
         {}, folder_swap_to_outside_link, folder_swap_OLD},
        {"a folder swapped for a link, the old folder's name now a file inside another folder",
         folder_swap_plain_folder, {},
         [](const checkpoint_fixture::Workspace& ws, const fs::path& worktree) {
             folder_swap_to_outside_link(ws, worktree);
             // `a/l` is now a link while `b/l` is a real folder with the same last name and an
             // `f.txt` of its own, so only the full path tells the two apart.
             testing_support::write_file(worktree / "b/l/f.txt", "moved\n");
         },
         {"a/l", "a/l/f.txt", "a/l/g/h.txt", "a/l/hid.txt", "b/l/f.txt"}},
    };
    return all;
}

// A road turns the listed paths into a snapshot's scope. It takes them by value, so it can reorder
// or move them without touching the case's list.
struct folder_swap_Road {
    const char* name;
    std::function<checkpoint::SnapshotScope(std::vector<std::string> listed)> scope;
};

// Puts the files of the old folder before the name that replaced it: `a/l/hid.txt` comes first and
// `a/l` last.
std::vector<std::string> folder_swap_reversed(std::vector<std::string> paths) {
    std::reverse(paths.begin(), paths.end());
    return paths;
}

const std::vector<folder_swap_Road>& folder_swap_roads() {
    static const std::vector<folder_swap_Road> all{
        {"whole walk", [](std::vector<std::string>) { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [](std::vector<std::string>) { return snapshot_helpers::reconcile_scope(); }},
        {"paths as listed", [](std::vector<std::string> listed) { return snapshot_helpers::paths_scope(std::move(listed)); }},
        {"paths reversed",
         [](std::vector<std::string> listed) { return snapshot_helpers::paths_scope(folder_swap_reversed(std::move(listed))); }},
        {"paths each listed twice",
         [](std::vector<std::string> listed) {
             // A vector may not be given its own range to insert, hence the second one. The list
             // `a/l`, `a/l/f.txt` becomes `a/l`, `a/l/f.txt`, `a/l`, `a/l/f.txt`.
             std::vector<std::string> twice = listed;
             twice.insert(twice.end(), listed.begin(), listed.end());
             return snapshot_helpers::paths_scope(std::move(twice));
         }},
    };
    return all;
}

// Many enough that the paths and reconcile roads stage them together.
constexpr int folder_swap_MANY = 40;

// Links are copied as links. Without `copy_symlinks` the copy would hold the files the link leads
// to, and git would record those. The work tree's own `.git` is left out, since git is told its
// repository by argument.
void folder_swap_copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.path().filename() == ".git") continue;
        fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

// The tree of git's `add -A` on a copy of `worktree` from the index saved in `index`.
std::string folder_swap_git_tree(const fs::path& gitdir, const fs::path& worktree, const fs::path& index, const fs::path& copy) {
    folder_swap_copy(worktree, copy);
    // Git reads and updates the saved index, not the repository's. The variable lasts until this
    // function returns, so later git commands are not affected.
    testing_support::ScopedEnv env("GIT_INDEX_FILE", index.string());
    checkpoint_fixture::must_git({"--git-dir", gitdir.string(), "--work-tree", copy.string(), "add", "-A"});
    // The tree is written into the repository's own objects, where a failed comparison can list
    // it.
    return checkpoint_fixture::must_git({"--git-dir", gitdir.string(), "--work-tree", copy.string(), "write-tree"});
}

// Seven cases on five roads, each with few and with many changes, make 70 runs. A failed ASSERT
// ends them all; a wrong tree fails its own run and the rest go on.
TEST(SnapshotFolderSwap, EveryRoadAnswersGitsTreeForAFolderSwappedForAFileOrLink) {
    int run = 0;
    for (const folder_swap_Case& c : folder_swap_cases()) {
        for (const folder_swap_Road& road : folder_swap_roads()) {
            for (const bool many : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + road.name + (many ? ", among many changed files" : ""));
                // New for each run, so no index or object is carried over from the one before.
                checkpoint_fixture::Workspace ws;
                const fs::path worktree = ws.add_session();
                testing_support::write_file(ws.root() / "outside/f.txt", "outside bytes\n");
                // A copy, since the cases are shared by all runs and the many paths are added
                // below.
                std::vector<std::string> listed = c.listed;
                for (int i = 0; i < folder_swap_MANY && many; ++i) {
                    listed.push_back("m/f" + std::to_string(i) + ".txt");
                    // Written before the case's first step, whose commit then takes them in; the
                    // later rewrite changes tracked files and adds none.
                    testing_support::write_file(worktree / listed.back(), "first\n");
                }
                c.before(ws, worktree);
                auto repo = snapshot_helpers::open_worktree(worktree);
                {
                    auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
                    ASSERT_TRUE(settled.ok()) << settled.error();
                }
                const fs::path gitdir = checkpoint_fixture::must_git({"rev-parse", "--absolute-git-dir"}, worktree);
                for (const std::string& path : c.hidden) {
                    // The mark is set while the file is still there. After that git does not take
                    // the missing file for a deletion.
                    checkpoint_fixture::must_git({"update-index", "--skip-worktree", path}, worktree);
                    fs::remove(worktree / path);
                }
                c.change(ws, worktree);
                // Each file gets its own text, and one longer than "first", so both the size and
                // the content differ from what the index recorded.
                for (int i = 0; i < folder_swap_MANY && many; ++i)
                    testing_support::write_file(worktree / ("m/f" + std::to_string(i) + ".txt"), "second " + std::to_string(i) + "\n");
                const fs::path saved = ws.root() / ("index-" + std::to_string(++run));
                // Saved after the change and before the snapshot, which may write the index; git
                // would otherwise start from the snapshot's result. The marks of hidden entries
                // are part of the index and go along.
                fs::copy_file(gitdir / "index", saved);

                const auto outcome =
                    snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(listed));
                ASSERT_TRUE(outcome.ok()) << outcome.error();
                const std::string tree = libgit::hex(outcome->tree);
                const std::string want = folder_swap_git_tree(gitdir, worktree, saved, ws.root() / ("copy-" + std::to_string(run)));
                // Equal ids mean the same paths, modes and contents. The two listings are made
                // only when the comparison fails.
                EXPECT_EQ(tree, want) << "only the snapshot's:\n"
                                      << snapshot_helpers::entries_beyond(gitdir, tree, want) << "only git's:\n"
                                      << snapshot_helpers::entries_beyond(gitdir, want, tree);
            }
        }
    }
}

}  // namespace
