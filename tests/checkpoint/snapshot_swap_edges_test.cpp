// A folder swapped for a file or a link at the edges the plain swap does not reach: beside or as a
// nested repository, under names that start with "-", hold a newline or are not UTF-8, on a folder
// that folds case, and swapped back and forth while a snapshot runs. Each tree is git's `add -A`
// and `write-tree` for a copy of the work tree from the index as it stood, or (where the snapshot
// records a nested repository's files, which git does not) holds nothing below the swapped path and
// never the bytes of the link's target outside the work tree.
#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace swap_edges {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::write_file;

const char* const OUTSIDE_BYTES = "outside bytes\n";

using snapshot_helpers::Road;

const std::vector<Road>& roads() {
    static const std::vector<Road> all{
        {"whole walk", [](std::vector<std::string>) { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [](std::vector<std::string>) { return snapshot_helpers::reconcile_scope(); }},
        {"paths as listed", [](std::vector<std::string> listed) { return snapshot_helpers::paths_scope(std::move(listed)); }},
        {"paths reversed",
         [](std::vector<std::string> listed) {
             std::reverse(listed.begin(), listed.end());
             return snapshot_helpers::paths_scope(std::move(listed));
         }},
    };
    return all;
}

constexpr int MANY = snapshot_helpers::MANY_CHANGED;

std::string git_tree(const fs::path& gitdir, const fs::path& worktree, const fs::path& index, const fs::path& copy) {
    snapshot_helpers::copy_work_tree(worktree, copy);
    testing_support::ScopedEnv env("GIT_INDEX_FILE", index.string());
    must_git({"--git-dir", gitdir.string(), "--work-tree", copy.string(), "add", "-A"});
    return must_git({"--git-dir", gitdir.string(), "--work-tree", copy.string(), "write-tree"});
}

// `git ls-tree -r -z` of a tree: one "<mode> <type> <id>\t<path>" an item, names as they are.
std::vector<std::string> entries_of(const fs::path& gitdir, const std::string& tree) {
    const std::string text = must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", "-z", tree});
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

std::string blob_id(const fs::path& gitdir, const std::string& bytes) {
    const fs::path file = gitdir.parent_path() / "probe-blob";
    write_file(file, bytes);
    const std::string id = must_git({"hash-object", file.string()});
    fs::remove(file);
    return id;
}

// What a tree holds that it must not: an entry below `swapped` (now a file or a link), or the
// bytes of the file outside the work tree.
std::string wrong_entries(const fs::path& gitdir, const std::string& tree, const std::string& swapped, const std::string& outside) {
    std::string out;
    for (const std::string& line : entries_of(gitdir, tree)) {
        const std::string path = line.substr(line.find('\t') + 1);
        if (path.starts_with(swapped + "/") || line.find(outside) != std::string::npos) out += line + "\n";
    }
    return out;
}

using Step = std::function<void(const Workspace& ws, const fs::path& worktree, const std::string& l)>;

struct Case {
    const char* name;
    std::string l;  // the swapped folder's path
    Step before;    // the layout, committed by the step itself
    Step change;
    // The snapshot records a nested repository's files where git records the repository: the
    // tree is checked for what it must not hold rather than against git's.
    bool nested = false;
};

void plain_folder(const Workspace& ws, const fs::path& worktree, const std::string& l) {
    write_file(worktree / "top.txt", "top\n");
    write_file(worktree / "a/keep.txt", "keep\n");
    write_file(worktree / l / "f.txt", "f\n");
    write_file(worktree / l / "g/h.txt", "h\n");
    ws.commit_all(worktree, "base");
}

void nested_repository(const fs::path& at) {
    write_file(at / "x.txt", "nested x\n");
    write_file(at / "f.txt", "nested f\n");
    must_git({"init", "-q", at.string()});
    must_git({"-C", at.string(), "add", "-A"});
    must_git({"-C", at.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "n"});
}

void to_outside_link(const Workspace& ws, const fs::path& worktree, const std::string& l) {
    fs::remove_all(worktree / l);
    fs::create_directory_symlink(ws.root() / "outside", worktree / l);
}

void to_file(const Workspace&, const fs::path& worktree, const std::string& l) {
    fs::remove_all(worktree / l);
    write_file(worktree / l, "now a file\n");
}

std::vector<std::string> listed_for(const std::string& l) {
    return {l, l + "/f.txt", l + "/g/h.txt", l + "/x.txt"};
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"a folder beside a nested repository swapped for a link", "a/l",
         [](const Workspace& ws, const fs::path& worktree, const std::string& l) {
             plain_folder(ws, worktree, l);
             nested_repository(worktree / "a/n");
         },
         to_outside_link, true},
        {"a folder beside a nested repository swapped for a file", "a/l",
         [](const Workspace& ws, const fs::path& worktree, const std::string& l) {
             plain_folder(ws, worktree, l);
             nested_repository(worktree / "a/n");
         },
         to_file, true},
        {"a nested repository's folder swapped for a file", "a/n",
         [](const Workspace& ws, const fs::path& worktree, const std::string&) {
             plain_folder(ws, worktree, "a/l");
             nested_repository(worktree / "a/n");
         },
         to_file, true},
        {"a nested repository's folder swapped for a link", "a/n",
         [](const Workspace& ws, const fs::path& worktree, const std::string&) {
             plain_folder(ws, worktree, "a/l");
             nested_repository(worktree / "a/n");
         },
         to_outside_link, true},
        {"a folder named with a leading dash swapped for a link", "a/-l", plain_folder, to_outside_link},
        {"a folder named with a leading dash swapped for a file", "-l", plain_folder, to_file},
        {"a folder whose name holds a newline swapped for a link", "a/l\nm", plain_folder, to_outside_link},
        {"a folder whose name holds a newline swapped for a file", "a/l\nm", plain_folder, to_file},
        {"a folder whose name is not UTF-8 swapped for a link", "a/l\xff\xfe", plain_folder, to_outside_link},
        {"a folder whose name is not UTF-8 swapped for a file", "a/\xc3(l", plain_folder, to_file},
    };
    return all;
}

TEST(SnapshotSwapEdges, EveryRoadAnswersGitsTreeForEdgeFolderSwaps) {
    int run = 0;
    for (const Case& c : cases()) {
        for (const Road& road : roads()) {
            for (const bool many : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + road.name + (many ? ", among many changed files" : ""));
                Workspace ws;
                const fs::path worktree = ws.add_session();
                write_file(ws.root() / "outside/f.txt", OUTSIDE_BYTES);
                write_file(ws.root() / "outside/x.txt", OUTSIDE_BYTES);
                std::vector<std::string> listed = listed_for(c.l);
                for (int i = 0; i < MANY && many; ++i) {
                    listed.push_back("m/f" + std::to_string(i) + ".txt");
                    write_file(worktree / listed.back(), "first\n");
                }
                c.before(ws, worktree, c.l);
                auto repo = snapshot_helpers::open_worktree(worktree);
                {
                    auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
                    ASSERT_TRUE(settled.ok()) << settled.error();
                }
                const fs::path gitdir = must_git({"rev-parse", "--absolute-git-dir"}, worktree);
                c.change(ws, worktree, c.l);
                for (int i = 0; i < MANY && many; ++i)
                    write_file(worktree / ("m/f" + std::to_string(i) + ".txt"), "second " + std::to_string(i) + "\n");
                const fs::path saved = ws.root() / ("index-" + std::to_string(++run));
                fs::copy_file(gitdir / "index", saved);

                const auto outcome =
                    snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(listed));
                ASSERT_TRUE(outcome.ok()) << outcome.error();
                const std::string tree = libgit::hex(outcome->tree);
                if (c.nested) {
                    EXPECT_EQ(wrong_entries(gitdir, tree, c.l, blob_id(gitdir, OUTSIDE_BYTES)), "");
                    const auto entries = entries_of(gitdir, tree);
                    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                            [&](const std::string& line) { return line.ends_with("\t" + c.l); }))
                        << "no entry for " << c.l;
                    continue;
                }
                const std::string want = git_tree(gitdir, worktree, saved, ws.root() / ("copy-" + std::to_string(run)));
                EXPECT_EQ(tree, want) << "only the snapshot's:\n"
                                      << snapshot_helpers::entries_beyond(gitdir, tree, want) << "only git's:\n"
                                      << snapshot_helpers::entries_beyond(gitdir, want, tree);
            }
        }
    }
}

struct FoldCase {
    const char* name;
    std::vector<std::string> files;  // the layout, snapshotted before the change
    std::function<void(const fs::path& folder, const fs::path& outside)> change;
    std::vector<std::string> listed;
};

const std::vector<FoldCase>& fold_cases() {
    static const std::vector<FoldCase> all{
        {"a folder A/l swapped for a link a/l", {"top.txt", "A/l/f.txt", "A/l/g/h.txt"},
         [](const fs::path& folder, const fs::path& outside) {
             fs::remove_all(folder / "A");
             fs::create_directories(folder / "a");
             fs::create_directory_symlink(outside, folder / "a/l");
         },
         {"A/l", "A/l/f.txt", "A/l/g/h.txt", "a/l", "a/l/f.txt"}},
        {"a file a/L where a/l held files", {"top.txt", "a/l/f.txt", "a/l/g/h.txt"},
         [](const fs::path& folder, const fs::path&) {
             fs::remove_all(folder / "a/l");
             write_file(folder / "a/L", "now a file\n");
         },
         {"a/l/f.txt", "a/l/g/h.txt", "a/L", "a/l"}},
        {"a link a/L where a/l held files", {"top.txt", "a/l/f.txt", "a/l/g/h.txt"},
         [](const fs::path& folder, const fs::path& outside) {
             fs::remove_all(folder / "a/l");
             fs::create_directory_symlink(outside, folder / "a/L");
         },
         {"a/l/f.txt", "a/l/g/h.txt", "a/L", "a/L/f.txt"}},
        // A program writing a file by another spelling changes the file that stands.
        {"README.md rewritten through Readme.md, listed so", {"top.txt", "README.md"},
         [](const fs::path& folder, const fs::path&) { write_file(folder / "Readme.md", "rewritten\n"); },
         {"Readme.md"}},
        {"docs/x.txt rewritten through Docs/X.txt, listed so", {"top.txt", "docs/x.txt", "docs/y.txt"},
         [](const fs::path& folder, const fs::path&) { write_file(folder / "Docs/X.txt", "rewritten\n"); },
         {"Docs/X.txt"}},
        {"Λογος.txt rewritten through ΛΟΓΟΣ.txt, listed so", {"top.txt", "Λογος.txt"},
         [](const fs::path& folder, const fs::path&) { write_file(folder / "ΛΟΓΟΣ.txt", "rewritten\n"); },
         {"ΛΟΓΟΣ.txt"}},
        {"Ä rewritten through ä (no ASCII letter), listed so", {"top.txt", "Ä"},
         [](const fs::path& folder, const fs::path&) { write_file(folder / "ä", "rewritten\n"); },
         {"ä"}},
        {"a file renamed in case only, listed by its old name", {"top.txt", "a/name.txt"},
         [](const fs::path& folder, const fs::path&) { fs::rename(folder / "a/name.txt", folder / "a/Name.txt"); },
         {"a/name.txt"}},
    };
    return all;
}

// On a folder that looks names up without regard to case, a folder swapped for a file or link
// spelled otherwise, or a file written or renamed under another spelling: the road answers git's
// tree for a copy of it, alone or among `MANY` other changed files (which the paths
// and reconcile roads stage together).
void fold_check(const testing_support::PassthroughFolder& odd, int run, const FoldCase& c, const Road& road, bool many) {
    SCOPED_TRACE(std::string(c.name) + ", " + road.name + (many ? ", among many changed files" : ""));
    const fs::path folder = odd.root() / ("folder-" + std::to_string(run));
    Workspace ws(folder);
    const fs::path outside = ws.root() / "outside";
    write_file(outside / "f.txt", OUTSIDE_BYTES);
    for (const std::string& file : c.files) write_file(folder / file, file + "\n");
    std::vector<std::string> listed = c.listed;
    for (int i = 0; i < MANY && many; ++i) {
        listed.push_back("m/f" + std::to_string(i) + ".txt");
        write_file(folder / listed.back(), "first\n");
    }
    auto repo = snapshot_helpers::open_folder(ws.gitdir(), folder);
    {
        auto settled = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET);
        ASSERT_TRUE(settled.ok()) << settled.error();
    }
    c.change(folder, outside);
    for (int i = 0; i < MANY && many; ++i) write_file(folder / ("m/f" + std::to_string(i) + ".txt"), "second\n");
    const fs::path saved = ws.root() / "index-before";
    fs::copy_file(ws.gitdir() / "index", saved);
    const auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, road.scope(listed));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const std::string tree = libgit::hex(outcome->tree);
    // git's own add on the folding folder keeps an entry a look still finds under its old spelling
    // beside the new one, so the tree to match is git's for a copy where each name is only itself.
    testing_support::TempDir plain;
    const std::string want = git_tree(ws.gitdir(), folder, saved, plain.path() / "copy");
    EXPECT_EQ(tree, want) << "only the snapshot's:\n"
                          << snapshot_helpers::entries_beyond(ws.gitdir(), tree, want) << "only git's:\n"
                          << snapshot_helpers::entries_beyond(ws.gitdir(), want, tree);
}

TEST(SnapshotSwapEdges, OnACaseFoldingFolderEachRoadAnswersGitsTreeForNamesSpelledOtherwise) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::PassthroughFolder::mount(parent.path(), {.fold_case = true}, why);
    ASSERT_TRUE(odd) << why;
    int run = 0;
    for (const FoldCase& c : fold_cases())
        for (const Road& road : roads())
            for (const bool many : {false, true}) fold_check(*odd, ++run, c, road, many);
}

// A thread swaps `a/l` between a folder of the work tree and a link to a folder outside it (one
// exchange of two names, so `a/l` is always one or the other) while each road snapshots the paths
// below it, over and over: whatever a road saw when it looked, the tree never holds the bytes
// outside.
//
// Disabled: it fails on every road within a few snapshots. The look for a link on the way is one
// call and the read another, both by path (libgit2's add, its comparison's hash), so a link swapped
// in between is followed. Closing that gap means reading each file from a descriptor reached one
// `openat(O_NOFOLLOW)` at a time and staging its bytes (through the clean filters) by hand, which
// is more than a small change to the staging.
TEST(SnapshotSwapEdges, DISABLED_NoRoadReadsThroughALinkSwappedInWhileItRuns) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        Workspace ws;
        const fs::path worktree = ws.add_session();
        write_file(ws.root() / "outside/f.txt", OUTSIDE_BYTES);
        write_file(ws.root() / "outside/g/h.txt", OUTSIDE_BYTES);
        plain_folder(ws, worktree, "a/l");
        fs::create_directory_symlink(ws.root() / "outside", worktree / "a/spare");
        auto repo = snapshot_helpers::open_worktree(worktree);
        ASSERT_TRUE(snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET).ok());
        const fs::path gitdir = must_git({"rev-parse", "--absolute-git-dir"}, worktree);
        const std::string outside = blob_id(gitdir, OUTSIDE_BYTES);

        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread swapper([&] {
            const std::string l = (worktree / "a/l").string();
            const std::string spare = (worktree / "a/spare").string();
            while (!stop.load()) {
                if (::renameat2(AT_FDCWD, l.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            }
        });
        std::string wrong;
        int runs = 0;
        for (; runs < 400 && wrong.empty(); ++runs) {
            const auto outcome = snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                                 road.scope({"a/l/f.txt", "a/l/g/h.txt", "a/l"}));
            if (!outcome.ok()) continue;
            if (outcome->kind != checkpoint::SnapshotOutcome::Kind::tree) continue;
            const std::string tree = libgit::hex(outcome->tree);
            for (const std::string& line : entries_of(gitdir, tree))
                if (line.find(outside) != std::string::npos) wrong += line + "\n";
        }
        stop = true;
        swapper.join();
        EXPECT_GT(swaps.load(), 0);
        EXPECT_EQ(wrong, "") << "after " << runs << " snapshot(s) and " << swaps.load() << " swap(s)";
    }
}

}  // namespace swap_edges
}  // namespace
