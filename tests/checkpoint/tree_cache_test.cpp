// The index's tree write through the kept handle (`write_index_tree`) against libgit2's own write
// on a fresh handle, from the same index file and the same staging: the same tree, and the same
// index file written after it (so the index's cache of trees is the same, byte for byte), for a
// table of changes, each after a snapshot that left the kept handle holding the folder's trees; a
// tree gone from a damaged store fails both writes alike; a repack lets the kept handle go of the
// packs it replaced; checkpoints taken one after another leave an index git reads as clean; and a
// folder's first snapshot (from no index file or one of no entries, its tree write done or failed)
// keeps none of its trees in libgit2's caches, which keep trees again after, while other folders'
// turns beside it commit git's trees. A tree whose loose file had settled when its header last read
// as a tree's is taken by that file's stamp, until the file changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_cache.h"
#include "platform/dirfd.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/odd_folder.h"

namespace {
namespace tree_cache_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using checkpoint_fixture::put_back_index;
using checkpoint_fixture::SavedIndex;
using checkpoint_fixture::save_index;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

using Stage = std::function<void(git_index*)>;

// What one road answered: the tree and the index file written after it, or the failure.
struct Road {
    std::string tree;
    std::string index;
    std::string failure;
    int code = 0;
};

// One road on the store at `gitdir` with `folder` as its work tree.
Road write_road_at(const fs::path& gitdir, const fs::path& folder, const Stage& stage, bool kept) {
    auto repo = open_folder(gitdir, folder);
    git_index* raw = nullptr;
    EXPECT_EQ(git_repository_index(&raw, repo.get()), 0);
    const libgit::Index index(raw);
    stage(index.get());
    git_oid tree{};
    const int rc = kept ? write_index_tree(repo.get(), index.get(), &tree) : git_index_write_tree(&tree, index.get());
    Road out;
    if (rc < 0) {
        out.failure = libgit::error_text(rc);
        out.code = rc;
        return out;
    }
    EXPECT_EQ(git_index_write(index.get()), 0);
    out.tree = libgit::hex(tree);
    out.index = read_file(gitdir / "index");
    return out;
}

Road write_road(const Workspace& ws, const Stage& stage, bool kept) { return write_road_at(ws.gitdir(), ws.folder(), stage, kept); }

void add(git_index* index, const std::string& path) { ASSERT_EQ(git_index_add_bypath(index, path.c_str()), 0) << path; }
void remove_path(git_index* index, const std::string& path) {
    ASSERT_EQ(git_index_remove_bypath(index, path.c_str()), 0) << path;
}

// A folder of folders, one of them with more files than libgit2 keeps the tree of in its cache.
void fill(const fs::path& root) {
    for (int folder = 0; folder < 6; ++folder)
        for (int file = 0; file < 20; ++file)
            write_file(root / ("d" + std::to_string(folder)) / ("f" + std::to_string(file) + ".txt"),
                       "folder " + std::to_string(folder) + " file " + std::to_string(file) + "\n");
    for (int file = 0; file < 150; ++file)
        write_file(root / "wide" / ("a-rather-long-file-name-" + std::to_string(file) + ".txt"), std::to_string(file));
    write_file(root / "deep" / "a" / "b" / "c" / "leaf.txt", "leaf\n");
    write_file(root / "lonely" / "only.txt", "alone\n");
    write_file(root / std::string("odd \xFF\xFE name") / "inside.txt", "odd\n");
    write_file(root / "run.sh", "#!/bin/sh\n");
}

struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> change;
    Stage stage;
};

std::vector<Case> cases() {
    return {
        {"one file edited",
         [](const fs::path& f) { write_file(f / "d2" / "f3.txt", "edited\n"); },
         [](git_index* i) { add(i, "d2/f3.txt"); }},
        {"the only file of a folder deleted",
         [](const fs::path& f) { fs::remove(f / "lonely" / "only.txt"); },
         [](git_index* i) { remove_path(i, "lonely/only.txt"); }},
        {"a new folder deep down",
         [](const fs::path& f) { write_file(f / "d1" / "x" / "y" / "new.txt", "new\n"); },
         [](git_index* i) { add(i, "d1/x/y/new.txt"); }},
        {"a file replaced by a folder of its name",
         [](const fs::path& f) {
             fs::remove(f / "d4" / "f0.txt");
             write_file(f / "d4" / "f0.txt" / "now.txt", "inside\n");
         },
         [](git_index* i) {
             remove_path(i, "d4/f0.txt");
             add(i, "d4/f0.txt/now.txt");
         }},
        {"a tree too large for libgit2's cache edited",
         [](const fs::path& f) { write_file(f / "wide" / "a-rather-long-file-name-7.txt", "edited\n"); },
         [](git_index* i) { add(i, "wide/a-rather-long-file-name-7.txt"); }},
        {"a deep file edited",
         [](const fs::path& f) { write_file(f / "deep" / "a" / "b" / "c" / "leaf.txt", "edited leaf\n"); },
         [](git_index* i) { add(i, "deep/a/b/c/leaf.txt"); }},
        {"a name that is not UTF-8 edited",
         [](const fs::path& f) { write_file(f / std::string("odd \xFF\xFE name") / "inside.txt", "edited\n"); },
         [](git_index* i) { add(i, std::string("odd \xFF\xFE name/inside.txt")); }},
        {"an executable bit set",
         [](const fs::path& f) { ::chmod((f / "run.sh").c_str(), 0755); },
         [](git_index* i) { add(i, "run.sh"); }},
        {"a file turned link",
         [](const fs::path& f) {
             fs::remove(f / "d5" / "f1.txt");
             fs::create_symlink("f2.txt", f / "d5" / "f1.txt");
         },
         [](git_index* i) { add(i, "d5/f1.txt"); }},
        {"a submodule entry added",
         [](const fs::path&) {},
         [](git_index* i) {
             git_index_entry entry{};
             entry.mode = GIT_FILEMODE_COMMIT;
             entry.path = "d3/module";
             ASSERT_EQ(git_oid_fromstr(&entry.id, "0123456789abcdef0123456789abcdef01234567"), 0);
             ASSERT_EQ(git_index_add(i, &entry), 0);
         }},
        {"a hidden entry beside an edit",
         [](const fs::path& f) { write_file(f / "d0" / "f5.txt", "edited\n"); },
         [](git_index* i) {
             git_index_entry entry = *git_index_get_bypath(i, "d0/f9.txt", 0);
             entry.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
             ASSERT_EQ(git_index_add(i, &entry), 0);
             add(i, "d0/f5.txt");
         }},
        {"an index that ignores case",
         [](const fs::path& f) { write_file(f / "d1" / "f4.txt", "edited\n"); },
         [](git_index* i) {
             ASSERT_EQ(git_index_set_caps(i, git_index_caps(i) | GIT_INDEX_CAPABILITY_IGNORE_CASE), 0);
             add(i, "d1/f4.txt");
         }},
        {"nothing staged", [](const fs::path&) {}, [](git_index*) {}},
    };
}

TEST(TreeCacheWrite, TheKeptWriteAnswersAsLibgit2sOwn) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        fill(ws.folder());
        {
            auto repo = open_folder(ws.gitdir(), ws.folder());
            // Through the kept handle, which then holds the folder's trees.
            ASSERT_FALSE(tree_of(snapshot_tree(repo.get())).empty());
        }
        c.change(ws.folder());
        const fs::path file = ws.gitdir() / "index";
        const SavedIndex before = save_index(file);
        const Road slow = write_road(ws, c.stage, false);
        put_back_index(file, before);
        const Road kept = write_road(ws, c.stage, true);
        ASSERT_TRUE(slow.failure.empty()) << slow.failure;
        ASSERT_TRUE(kept.failure.empty()) << kept.failure;
        EXPECT_EQ(kept.tree, slow.tree);
        EXPECT_TRUE(kept.index == slow.index) << "the index files differ";
        // git reads the index as libgit2 wrote it, and the tree is git's.
        EXPECT_EQ(ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}), kept.tree);
    }
}

// The loose file of object `id` in the store of `ws`.
fs::path loose_file(const Workspace& ws, const std::string& id) {
    return ws.gitdir() / "objects" / id.substr(0, 2) / id.substr(2);
}

// The loose files of the store of `ws`.
std::vector<fs::path> loose_files(const Workspace& ws) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(ws.gitdir() / "objects"))
        if (entry.is_regular_file() && entry.path().parent_path().filename().string().size() == 2) found.push_back(entry.path());
    return found;
}

// The bytes of a blob's loose file (written by git for the test: the snapshots' blobs need not be
// loose).
std::string loose_blob(const Workspace& ws) {
    const fs::path source = ws.root() / "a-blob.txt";
    write_file(source, "a blob of the test's own\n");
    return read_file(loose_file(ws, ws.git_dir({"hash-object", "-w", source.string()})));
}

// The mappings and descriptors of this process that name a pack file deleted since it was opened.
std::vector<std::string> deleted_packs_held(const fs::path& gitdir) {
    std::vector<std::string> held;
    const std::string packs = (gitdir / "objects" / "pack").string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(packs) != std::string::npos && line.find("(deleted)") != std::string::npos) held.push_back(line);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.find(packs) != std::string::npos && target.find("(deleted)") != std::string::npos)
            held.push_back(target);
    }
    return held;
}

TEST(TreeCacheWrite, ARepackLetsTheReplacedPacksGo) {
    Workspace ws;
    fill(ws.folder());
    const auto snapshot_now = [&] {
        auto repo = open_folder(ws.gitdir(), ws.folder());
        return tree_of(snapshot_tree(repo.get()));
    };
    ASSERT_FALSE(snapshot_now().empty());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Every tree the index names in a pack, then the pack replaced by the next repack.
        must_git({"--git-dir", ws.gitdir().string(), "repack", "-a", "-d", "-q"});
        must_git({"--git-dir", ws.gitdir().string(), "prune-packed", "-q"});
        write_file(ws.folder() / "d1" / "f1.txt", "round " + std::to_string(round) + "\n");
        const std::string tree = snapshot_now();
        EXPECT_EQ(ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}), tree);
        EXPECT_EQ(deleted_packs_held(ws.gitdir()), std::vector<std::string>{});
    }
}

// Turns one after another, with the kept handle warm: each commits git's tree, and git finds the
// folder clean against the index each left.
TEST(TreeCacheWrite, CheckpointsInARowLeaveAnIndexGitReadsClean) {
    Workspace ws;
    fill(ws.folder());
    const std::vector<std::string> at = {"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
    const auto git_at = [&](std::vector<std::string> args) {
        args.insert(args.begin(), at.begin(), at.end());
        return must_git(args);
    };
    for (int turn = 0; turn < 5; ++turn) {
        SCOPED_TRACE(turn);
        write_file(ws.folder() / ("d" + std::to_string(turn % 6)) / "f2.txt", "turn " + std::to_string(turn) + "\n");
        if (turn == 3) fs::remove_all(ws.folder() / "lonely");
        auto taken = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(taken.ok()) << taken.error();
        ASSERT_TRUE(taken->checkpoint.has_value());
        EXPECT_EQ(git_at({"rev-parse", "HEAD^{tree}"}), git_at({"write-tree"}));
        EXPECT_EQ(git_at({"status", "--porcelain"}), "");
    }
    ws.expect_fsck_clean();
}

// libgit2's object caches, all handles' together, in bytes.
std::size_t cached_bytes() {
    std::size_t current = 0, allowed = 0;
    EXPECT_EQ(git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &current, &allowed), 0);
    return current;
}

// A folder of 40 folders of 30 files (some 40 KB of trees), or of the folders and files given.
void fill_wide(const fs::path& root, int folders = 40, int files = 30) {
    for (int folder = 0; folder < folders; ++folder)
        for (int file = 0; file < files; ++file)
            write_file(root / ("folder-" + std::to_string(folder)) / ("file-" + std::to_string(file) + ".txt"),
                       std::to_string(folder * 100 + file) + "\n");
}

// `count` workspaces, each with a folder filled by `fill_wide`.
std::vector<std::unique_ptr<Workspace>> wide_workspaces(int count) {
    std::vector<std::unique_ptr<Workspace>> made;
    for (int i = 0; i < count; ++i) {
        made.push_back(std::make_unique<Workspace>());
        fill_wide(made.back()->folder());
    }
    return made;
}

// A folder's first snapshot keeps none of the trees it wrote in libgit2's caches, and leaves them
// caching again after it, also when many first snapshots ran at once: the next write reads the
// trees back and keeps them. Each commits the tree git writes for its folder.
TEST(TreeCacheWrite, AFirstSnapshotKeepsNoTreeAndTheWritesAfterItKeepThemAgain) {
    Workspace first;
    fill_wide(first.folder());
    const auto commits_gits_tree = [](const Workspace& ws) {
        const std::vector<std::string> at = {"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
        std::vector<std::string> head = at, written = at;
        head.insert(head.end(), {"rev-parse", "HEAD^{tree}"});
        written.insert(written.end(), {"write-tree"});
        EXPECT_EQ(must_git(head), must_git(written));
    };
    const std::size_t before = cached_bytes();
    auto taken = create_checkpoint(first.folder().string(), first.gitdir(), {}, "First");
    ASSERT_TRUE(taken.ok()) << taken.error();
    const std::size_t after_first = cached_bytes();
    EXPECT_LT(after_first - before, 4096u);  // the commit, at most
    commits_gits_tree(first);

    const std::vector<std::unique_ptr<Workspace>> others = wide_workspaces(8);
    std::vector<std::string> failures(others.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < others.size(); ++i)
            threads.emplace_back([&, i] {
                auto made = create_checkpoint(others[i]->folder().string(), others[i]->gitdir(), {}, "First");
                if (!made.ok()) failures[i] = made.error();
            });
    }
    for (std::size_t i = 0; i < others.size(); ++i) {
        EXPECT_EQ(failures[i], "") << i;
        commits_gits_tree(*others[i]);
    }

    write_file(first.folder() / "folder-3" / "file-4.txt", "edited\n");
    const std::size_t before_turn = cached_bytes();
    taken = create_checkpoint(first.folder().string(), first.gitdir(), {}, "Turn");
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_GT(cached_bytes() - before_turn, 30'000u);  // the 41 trees, read back and kept
    commits_gits_tree(first);
}

// The commit HEAD names holds the tree git writes for the folder from the index left.
void expect_gits_tree(const Workspace& ws) {
    const std::vector<std::string> at = {"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
    std::vector<std::string> head = at, written = at;
    head.insert(head.end(), {"rev-parse", "HEAD^{tree}"});
    written.insert(written.end(), {"write-tree"});
    EXPECT_EQ(must_git(head), must_git(written));
}

// First snapshots of fresh folders on one thread while another folder takes turns on another: the
// turns' writes through the kept handle run while libgit2 caches no tree, so each tree they read
// back (and check in the store) comes from the store rather than the cache. Every checkpoint of
// each folder is git's tree, and the stores stay sound.
TEST(TreeCacheWrite, TurnsBesideOtherFoldersFirstSnapshotsCommitGitsTrees) {
    Workspace busy;
    fill_wide(busy.folder());
    auto taken = create_checkpoint(busy.folder().string(), busy.gitdir(), {}, "First");
    ASSERT_TRUE(taken.ok()) << taken.error();

    const std::vector<std::unique_ptr<Workspace>> fresh = wide_workspaces(4);
    std::vector<std::string> failures(fresh.size());
    std::vector<std::string> turn_failures;
    std::atomic<bool> firsts_done{false};
    {
        std::jthread firsts([&] {
            for (std::size_t i = 0; i < fresh.size(); ++i) {
                auto made = create_checkpoint(fresh[i]->folder().string(), fresh[i]->gitdir(), {}, "First");
                if (!made.ok()) failures[i] = made.error();
            }
            firsts_done = true;
        });
        // Turns until the first snapshots are over (at least a few, at most 40), each checked.
        for (int turn = 0; turn < 40 && (turn < 4 || !firsts_done.load()); ++turn) {
            write_file(busy.folder() / ("folder-" + std::to_string(turn % 40)) / "file-1.txt",
                       "turn " + std::to_string(turn) + "\n");
            auto made = create_checkpoint(busy.folder().string(), busy.gitdir(), {}, "Turn");
            if (!made.ok()) {
                turn_failures.push_back(made.error());
                continue;
            }
            expect_gits_tree(busy);
        }
    }
    EXPECT_EQ(turn_failures, std::vector<std::string>{});
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(failures[i], "") << i;
        expect_gits_tree(*fresh[i]);
        fresh[i]->expect_fsck_clean();
    }
    busy.expect_fsck_clean();
}

// Whether libgit2 caches the trees it reads now: `tree` (of less than 4 KiB) in the store at
// `gitdir`, looked up on a handle of its own, is held in that handle's cache while it lives.
bool trees_are_cached(const fs::path& gitdir, const std::string& tree) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open_bare(&raw, gitdir.c_str()), 0);
    const libgit::Repository repo(raw);
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, tree.c_str()), 0);
    const std::size_t before = cached_bytes();
    git_tree* read = nullptr;
    EXPECT_EQ(git_tree_lookup(&read, repo.get(), &id), 0);
    const bool cached = cached_bytes() > before;
    git_tree_free(read);
    return cached;
}

// A folder's first snapshot from no index file or from an index file of no entries (git's
// `read-tree --empty`), its tree write done or failing half way (a tree's folder of loose objects
// taken by a file): it keeps no tree while it writes, commits git's tree when it is done, and
// leaves libgit2 caching trees again either way.
TEST(TreeCacheWrite, AFirstSnapshotFromAnyEmptyIndexLeavesTreesCachedAfterIt) {
    struct Case {
        const char* name;
        bool empty_index_file;
        bool write_fails;
    };
    const Case cases[] = {
        {"no index file", false, false},
        {"an index file of no entries", true, false},
        {"no index file, the tree write failing", false, true},
        {"an index file of no entries, the tree write failing", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        fill_wide(ws.folder(), 12, 8);
        const std::vector<std::string> at = {"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
        if (c.empty_index_file) {
            std::vector<std::string> empty = at;
            empty.insert(empty.end(), {"read-tree", "--empty"});
            must_git(empty);
            ASSERT_TRUE(fs::exists(ws.gitdir() / "index"));
        }
        // The folder's trees as git writes them, in a store of its own.
        const fs::path scratch = ws.root() / "scratch.git";
        must_git({"init", "-q", "--bare", scratch.string()});
        must_git({"--git-dir", scratch.string(), "--work-tree", ws.folder().string(), "add", "-A"});
        const std::string root = must_git({"--git-dir", scratch.string(), "--work-tree", ws.folder().string(), "write-tree"});
        if (c.write_fails) {
            // One of them whose folder of loose objects no blob of the folder (nor anything in the
            // store) needs: that folder is made a file.
            fs::path taken_folder;
            std::istringstream listed(must_git({"--git-dir", scratch.string(), "ls-tree", "-r", "-t", root}));
            std::vector<std::string> trees, blobs;
            for (std::string line; std::getline(listed, line);) {
                std::istringstream fields(line);
                std::string mode, type, id;
                fields >> mode >> type >> id;
                (type == "tree" ? trees : blobs).push_back(id.substr(0, 2));
            }
            trees.push_back(root.substr(0, 2));
            for (const std::string& prefix : trees) {
                if (std::find(blobs.begin(), blobs.end(), prefix) != blobs.end()) continue;
                if (fs::exists(ws.gitdir() / "objects" / prefix)) continue;
                taken_folder = ws.gitdir() / "objects" / prefix;
                break;
            }
            ASSERT_FALSE(taken_folder.empty()) << "no tree of its own folder";
            write_file(taken_folder, "a file where a folder of loose objects goes\n");
            auto failed = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "First");
            ASSERT_FALSE(failed.ok());
            const std::string named = "objects/" + taken_folder.filename().string();
            EXPECT_NE(failed.error().find(named), std::string::npos) << failed.error();
            EXPECT_TRUE(trees_are_cached(scratch, root));
            fs::remove(taken_folder);
        }
        const std::size_t before = cached_bytes();
        auto taken = create_checkpoint(ws.folder().string(), ws.gitdir(), {}, "First");
        ASSERT_TRUE(taken.ok()) << taken.error();
        ASSERT_TRUE(taken->checkpoint.has_value());
        EXPECT_LT(cached_bytes() - before, 4096u);  // the commit, at most
        expect_gits_tree(ws);

        EXPECT_TRUE(trees_are_cached(scratch, root));
        ws.expect_fsck_clean();
    }
}

// Two snapshots of the folder, each of a change of its own: a folder's first snapshot keeps no
// tree, and the one after it reads them all back through the kept handle, which holds them from
// then on. The second one's tree; empty when either failed.
std::string kept_snapshot(const Workspace& ws) {
    std::string tree;
    for (const char* turn : {"first", "second"}) {
        write_file(ws.folder() / "turn.txt", std::string(turn) + "\n");
        auto repo = open_folder(ws.gitdir(), ws.folder());
        tree = tree_of(snapshot_tree(repo.get()));
        if (tree.empty()) return tree;
    }
    return tree;
}

// What a damaged store may hold in a tree's loose file (`bytes` its own, `other_tree` and `blob`
// another tree's and a blob's): nothing (the file gone) or the bytes to write there. (Another
// tree's whole bytes there go unseen by the kept write, which reads no header of them that tells.)
struct Damage {
    const char* name;
    std::function<std::optional<std::string>(const std::string& bytes, const std::string& other_tree, const std::string& blob)> bytes;
};
const Damage DAMAGES[] = {
    {"gone", [](const std::string&, const std::string&, const std::string&) { return std::optional<std::string>(); }},
    {"bytes that do not inflate", [](const std::string&, const std::string&, const std::string&) { return std::optional<std::string>("not zlib at all"); }},
    {"a blob's bytes", [](const std::string&, const std::string&, const std::string& blob) { return std::optional<std::string>(blob); }},
};

// libgit2's strict object creation as given while one lives, on after (its default).
class StrictCreation {
public:
    explicit StrictCreation(bool on) { EXPECT_EQ(git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, on ? 1 : 0), 0); }
    ~StrictCreation() { git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 1); }
    StrictCreation(const StrictCreation&) = delete;
    StrictCreation& operator=(const StrictCreation&) = delete;
};

// Where the damaged tree stands against what the write writes: `damaged` (a path of the snapshot's
// tree, "" for the root) after `change` staged by `stage`.
struct Place {
    const char* name;
    const char* damaged;
    std::function<void(const fs::path& folder)> change;
    Stage stage;
};
const Place PLACES[] = {
    {"directly under a written tree", "d3",
     [](const fs::path& f) { write_file(f / "d0" / "f1.txt", "edited\n"); },
     [](git_index* i) { add(i, "d0/f1.txt"); }},
    {"below a folder whose cache stayed valid", "deep/a",
     [](const fs::path& f) { write_file(f / "d0" / "f1.txt", "edited\n"); },
     [](git_index* i) { add(i, "d0/f1.txt"); }},
    {"two levels below a written tree", "deep/a/b",
     [](const fs::path& f) { write_file(f / "deep" / "top.txt", "new\n"); },
     [](git_index* i) { add(i, "deep/top.txt"); }},
    {"the root, written again as it was", "",
     [](const fs::path&) {},
     [](git_index* i) { add(i, "d0/f1.txt"); }},
    {"a folder written again as it was", "d0",
     [](const fs::path&) {},
     [](git_index* i) { add(i, "d0/f1.txt"); }},
    {"a tree of two folders, one of them written", "twin-1/same",
     [](const fs::path& f) { write_file(f / "twin-1" / "own.txt", "edited\n"); },
     [](git_index* i) { add(i, "twin-1/own.txt"); }},
};

// Longer than a loose file takes to settle on a file system of fine times (the kept write's
// margin beyond the file system's own step), and some.
constexpr auto SETTLED = std::chrono::milliseconds(400);

// A tree of the kept handle damaged in the store, in every place against the write and in every
// way: the kept write fails as libgit2's own does (its text and code), or answers the same tree.
// Also after a kept write that found every tree's file settled, so that the trees are taken by
// their stamps from then on until a file changes.
TEST(TreeCacheWrite, ADamagedTreeAnywhereFailsTheKeptWriteAsLibgit2sOwn) {
    for (const bool strict : {true, false}) {
        // libgit2's strict object creation off: no entry's header is read, so every tree is read back.
        const StrictCreation creation(strict);
        for (const bool stamped : {false, true}) {
            struct Scene {
                const Place* place;
                const Damage* damage;
                std::unique_ptr<Workspace> ws;
                std::string tree;
            };
            std::vector<Scene> scenes;
            for (const Place& place : PLACES) {
                for (const Damage& damage : DAMAGES) {
                    Scene scene{&place, &damage, std::make_unique<Workspace>(), {}};
                    fill(scene.ws->folder());
                    for (const char* twin : {"twin-1", "twin-2"}) {
                        write_file(scene.ws->folder() / twin / "same" / "inside.txt", "the same\n");
                        write_file(scene.ws->folder() / twin / "own.txt", std::string(twin) + "\n");
                    }
                    scene.tree = kept_snapshot(*scene.ws);
                    ASSERT_FALSE(scene.tree.empty());
                    scenes.push_back(std::move(scene));
                }
            }
            // One wait for every scene; then, right before each scene's damage (at most two
            // stores are kept, so each scene's is made anew), two writes that read the settled
            // trees and keep their stamps: the second, on a handle kept from the first, those
            // libgit2 read too (the root they write is new, and is read as before).
            if (stamped) std::this_thread::sleep_for(SETTLED);
            for (Scene& scene : scenes) {
                const Place& place = *scene.place;
                const Damage& damage = *scene.damage;
                const Workspace& ws = *scene.ws;
                SCOPED_TRACE(std::string(damage.name) + ", " + place.name + (strict ? "" : ", strict object creation off") +
                             (stamped ? ", trees stamped" : ""));
                if (stamped) {
                    std::size_t read = 0;
                    testing_support::HookOverride<void(std::size_t, std::size_t)> counted(
                        on_trees_checked, [&](std::size_t r, std::size_t) { read += r; });
                    for (int write = 0; write < 2; ++write) {
                        read = 0;
                        const Road stamping = write_road(ws, [](git_index* i) { add(i, "run.sh"); }, true);
                        ASSERT_EQ(stamping.failure, "");
                        scene.tree = stamping.tree;
                        ASSERT_GT(read, 0u);
                    }
                }
                const std::string& tree = scene.tree;
                const std::string damaged = *place.damaged ? ws.git_dir({"rev-parse", tree + ":" + place.damaged}) : tree;
                const fs::path object = loose_file(ws, damaged);
                const std::string sound = read_file(object);
                const std::string other_tree = read_file(loose_file(ws, ws.git_dir({"rev-parse", tree + ":lonely"})));
                const std::string blob = loose_blob(ws);
                ASSERT_FALSE(blob.empty());
                const std::optional<std::string> bytes = damage.bytes(sound, other_tree, blob);
                // Before each road: a road that writes the tree anew mends the store for the next.
                const auto apply = [&] {
                    if (fs::exists(object)) fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
                    if (bytes) write_file(object, *bytes); else fs::remove(object);
                };
                place.change(ws.folder());
                const fs::path file = ws.gitdir() / "index";
                const SavedIndex before = save_index(file);
                apply();
                const Road slow = write_road(ws, place.stage, false);
                put_back_index(file, before);
                apply();
                const Road kept = write_road(ws, place.stage, true);
                EXPECT_EQ(kept.failure, slow.failure);
                EXPECT_EQ(kept.code, slow.code);
                EXPECT_EQ(kept.tree, slow.tree);
                // The damage is the test's own: the fixture's closing `git fsck` would report it.
                if (fs::exists(object)) fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
                write_file(object, sound);
            }
        }
    }
}

// The kept write of a change in `d0` (the root and `d0` written anew, `deep` and the rest taken as
// the index's cache names them) on the store at `gitdir`, its failure empty; the tree.
std::string kept_write_of_d0(const fs::path& gitdir, const fs::path& folder, int& round) {
    const std::string path = "d0/f1.txt";
    write_file(folder / path, "round " + std::to_string(++round) + "\n");
    const Road road = write_road_at(gitdir, folder, [&](git_index* i) { add(i, path); }, true);
    EXPECT_EQ(road.failure, "");
    return road.tree;
}

// A wait past the settling of the store's trees, then two kept writes of a change in `d0`: the
// second, on a handle kept from the first, reads the settled trees once more and keeps their stamps.
void stamp_settled_trees(const fs::path& gitdir, const fs::path& folder, int& round) {
    std::this_thread::sleep_for(SETTLED);
    kept_write_of_d0(gitdir, folder, round);
    kept_write_of_d0(gitdir, folder, round);
}

// The trees of a write taken by their stamps: none while their files are new; after a wait, the
// writes on a handle kept from an earlier use read each once more and keep its stamp (on a handle
// made for the write, only those libgit2 did not read), and the writes after them read none of
// them again; a tree's file given its own bytes anew (its change time moves) is read again, once.
TEST(TreeCacheWrite, TreesWhoseFilesSettledAreTakenByTheirStampsUntilAFileChanges) {
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict object creation" : "strict object creation off");
        const StrictCreation creation(strict);
        Workspace ws;
        fill(ws.folder());
        const std::string first = kept_snapshot(ws);
        ASSERT_FALSE(first.empty());
        int round = 0;
        // One kept write of a change in `d0` (the root and `d0` written anew): what it read and
        // what it took by stamp.
        const auto counted_write = [&] {
            std::pair<std::size_t, std::size_t> counts{0, 0};
            testing_support::HookOverride<void(std::size_t, std::size_t)> counted(
                on_trees_checked, [&](std::size_t r, std::size_t s) { counts.first += r, counts.second += s; });
            const std::string tree = kept_write_of_d0(ws.gitdir(), ws.folder(), round);
            EXPECT_EQ(tree, ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}));
            return counts;
        };
        // Trees this fresh are not taken by their stamps: fresh while the write comes within the
        // kept write's margin of 100 ms after them (on a slow machine it may come later, and then
        // they have settled).
        const auto written = std::chrono::steady_clock::now();
        const std::size_t fresh_by_stamp = counted_write().second;
        if (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(100)) {
            EXPECT_EQ(fresh_by_stamp, 0u);
        }
        std::this_thread::sleep_for(SETTLED);
        // Two other stores' writes let this store's kept handle go: the next write makes it anew.
        std::vector<std::unique_ptr<Workspace>> others;
        for (int other = 0; other < 2; ++other) {
            others.push_back(std::make_unique<Workspace>());
            fill(others.back()->folder());
            ASSERT_FALSE(kept_snapshot(*others.back()).empty());
        }
        const auto fresh = counted_write();
        const auto keeping = counted_write();
        EXPECT_EQ(fresh.second, 0u);
        if (strict) {
            EXPECT_LE(fresh.first, 4u);   // the root and deep/a, deep/a/b, deep/a/b/c, which libgit2 does not read
            EXPECT_GE(keeping.first, 8u); // d1..d5, wide, deep, lonely, the odd name: read again, stamped
        } else {
            EXPECT_GE(fresh.first, 8u);   // every tree read after the write, and stamped
            EXPECT_GE(keeping.second, 8u);
        }
        const auto taken = counted_write();
        EXPECT_GE(taken.second, 8u);
        EXPECT_LE(taken.first, 2u);  // the root and `d0`, new each round
        // `deep/a`'s file written again with its own bytes: read once more.
        const fs::path object = loose_file(ws, ws.git_dir({"rev-parse", first + ":deep/a"}));
        const std::string bytes = read_file(object);
        fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
        write_file(object, bytes);
        const auto after = counted_write();
        EXPECT_EQ(after.second, taken.second - 1);
        EXPECT_EQ(after.first, taken.first + 1);
    }
}

// An index entry of a file that names a tree's id (git's `update-index --cacheinfo` takes any
// id): libgit2's write reads that id's header from the store as a blob's. When the tree's own loose
// file holds a blob there, that read passes, and the tree, in a folder whose cache stayed valid,
// is read back as a tree after: libgit2's own write fails there on the hash, and so must the kept
// write, which holds the tree; with the tree's file sound, both refuse the entry alike.
TEST(TreeCacheWrite, ATreeNamedByAFileEntryIsStillCheckedAsATree) {
    for (const bool blob_in_its_file : {true, false}) {
        SCOPED_TRACE(blob_in_its_file ? "a blob's bytes in the tree's file" : "the tree's file sound");
        Workspace ws;
        fill(ws.folder());
        const std::string tree = kept_snapshot(ws);
        ASSERT_FALSE(tree.empty());
        const std::string named = ws.git_dir({"rev-parse", tree + ":deep/a"});
        const fs::path object = loose_file(ws, named);
        const std::string sound = read_file(object);
        if (blob_in_its_file) {
            fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
            write_file(object, loose_blob(ws));
        }
        const fs::path file = ws.gitdir() / "index";
        const SavedIndex sound_index = save_index(file);
        const std::vector<fs::path> loose_before = loose_files(ws);
        // git's update-index takes any id for an entry; libgit2's index refuses one of another type.
        must_git({"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string(), "update-index", "--add",
                  "--cacheinfo", "100644," + named + ",d0/alias.txt"});
        const Stage stage = [](git_index*) {};
        const SavedIndex before = save_index(file);
        const Road slow = write_road(ws, stage, false);
        put_back_index(file, before);
        const Road kept = write_road(ws, stage, true);
        EXPECT_FALSE(slow.failure.empty());
        EXPECT_EQ(kept.failure, slow.failure);
        EXPECT_EQ(kept.code, slow.code);
        // The damage is the test's own, and so are the trees written with the entry (the
        // fixture's closing `git fsck` would report them).
        fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
        write_file(object, sound);
        put_back_index(file, sound_index);
        for (const fs::path& made : loose_files(ws))
            if (std::find(loose_before.begin(), loose_before.end(), made) == loose_before.end()) fs::remove(made);
    }
}

// Two workspaces' kept writes at once, one of them with a tree of its store that no longer
// inflates below a folder whose cache stayed valid: each of its writes fails as libgit2's own, and
// each of the other's answers git's tree (what one write's store noted is not the other's).
TEST(TreeCacheWrite, TwoWorkspacesWritingAtOnceEachAnswerTheirOwn) {
    Workspace damaged_ws, sound_ws;
    std::string damaged_tree;
    for (Workspace* ws : {&damaged_ws, &sound_ws}) {
        fill(ws->folder());
        const std::string tree = kept_snapshot(*ws);
        ASSERT_FALSE(tree.empty());
        if (ws == &damaged_ws) damaged_tree = tree;
    }
    const fs::path object = loose_file(damaged_ws, damaged_ws.git_dir({"rev-parse", damaged_tree + ":deep/a"}));
    const std::string sound = read_file(object);
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    write_file(object, "not zlib at all");
    write_file(damaged_ws.folder() / "d0" / "f1.txt", "edited\n");
    const Stage stage = [](git_index* i) { add(i, "d0/f1.txt"); };
    const Road slow = write_road(damaged_ws, stage, false);
    ASSERT_FALSE(slow.failure.empty());
    constexpr int TURNS = 20;
    std::vector<Road> damaged_roads(TURNS), sound_roads(TURNS);
    std::vector<std::string> gits_trees(TURNS);
    {
        std::jthread damaged_writes([&] {
            for (int turn = 0; turn < TURNS; ++turn) damaged_roads[turn] = write_road(damaged_ws, stage, true);
        });
        for (int turn = 0; turn < TURNS; ++turn) {
            const std::string path = "d" + std::to_string(turn % 6) + "/f2.txt";
            write_file(sound_ws.folder() / path, "turn " + std::to_string(turn) + "\n");
            sound_roads[turn] = write_road(sound_ws, [&](git_index* i) { add(i, path); }, true);
            gits_trees[turn] = sound_ws.git_dir({"--work-tree", sound_ws.folder().string(), "write-tree"});
        }
    }
    for (int turn = 0; turn < TURNS; ++turn) {
        SCOPED_TRACE(turn);
        EXPECT_EQ(damaged_roads[turn].failure, slow.failure);
        EXPECT_EQ(damaged_roads[turn].code, slow.code);
        EXPECT_EQ(sound_roads[turn].failure, "");
        EXPECT_EQ(sound_roads[turn].tree, gits_trees[turn]);
    }
    write_file(object, sound);
}

// What a tree's stamp is made of, of the file at `path` as it stands.
platform::FileStamp file_times(const fs::path& path) {
    const auto stamp = platform::file_stamp_of(path);
    EXPECT_TRUE(stamp) << path;
    return stamp ? *stamp : platform::FileStamp{};
}

// `path` given `bytes` in place, then its times set back to what they were (`touch -d`): where the
// file system keeps change times of its own, the change time moves anyway.
void overwrite_keeping_times(const fs::path& path, const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    ASSERT_EQ(wrote, static_cast<ssize_t>(bytes.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Both roads from the same index file, after a change in `d0`: the kept write answers as
// libgit2's own, which fails.
void expect_both_roads_fail_alike(const fs::path& gitdir, const fs::path& folder) {
    write_file(folder / "d0" / "f1.txt", "after the damage\n");
    const Stage stage = [](git_index* i) { add(i, "d0/f1.txt"); };
    const fs::path file = gitdir / "index";
    const SavedIndex before = save_index(file);
    const Road slow = write_road_at(gitdir, folder, stage, false);
    put_back_index(file, before);
    const Road kept = write_road_at(gitdir, folder, stage, true);
    EXPECT_NE(slow.failure, "");
    EXPECT_EQ(kept.failure, slow.failure);
    EXPECT_EQ(kept.code, slow.code);
    EXPECT_EQ(kept.tree, slow.tree);
}

// A store on exFAT through FUSE, as a USB stick is mounted: no change time is kept there (a
// file's reads as its modification time, which anyone may set), so a tree's file given other
// bytes of its length and its times set back stands as it stood, inode, size and times. The kept
// write, after writes that found the tree's file settled, fails as libgit2's own. Also when the
// store's first kept write came while the process had no descriptor left (its file system could
// not be looked at then, whatever that write answered).
TEST(TreeCacheWrite, ATreesFileDamagedWithItsTimesSetBackOnAStoreWithoutChangeTimesFailsAsLibgit2sOwn) {
    for (const bool first_without_descriptors : {false, true}) {
        SCOPED_TRACE(first_without_descriptors ? "the store first met with no descriptor left" : "");
        Workspace ws;  // the temporary HOME and git's configuration
        std::string why;
        const auto odd = testing_support::CaseFoldingFolder::mount(ws.root(), why);
        if (!odd) GTEST_SKIP() << why;
        const fs::path gitdir = odd->root() / "store.git", folder = odd->root() / "folder";
        must_git({"init", "-q", "--bare", gitdir.string()});
        // Names exFAT takes (not the one of `fill` that is not UTF-8).
        for (int file = 0; file < 4; ++file)
            for (const char* sub : {"d0", "d1", "lonely"})
                write_file(folder / sub / ("f" + std::to_string(file) + ".txt"), std::string(sub) + std::to_string(file) + "\n");
        write_file(folder / "deep" / "a" / "b" / "c" / "leaf.txt", "leaf\n");
        must_git({"--git-dir", gitdir.string(), "--work-tree", folder.string(), "add", "-A"});
        if (first_without_descriptors) {
            auto repo = open_folder(gitdir, folder);
            git_index* raw = nullptr;
            ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
            const libgit::Index index(raw);
            git_oid tree{};
            const testing_support::FewDescriptors few(0);
            ASSERT_TRUE(few.ok());
            write_index_tree(repo.get(), index.get(), &tree);  // fails or not: the descriptors are gone
        }
        int round = 0;
        kept_write_of_d0(gitdir, folder, round);  // every tree written, read back and held
        // Past the file system's two seconds and the margin, on times kept to the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        kept_write_of_d0(gitdir, folder, round);
        const std::string tree = kept_write_of_d0(gitdir, folder, round);
        ASSERT_FALSE(tree.empty());
        const std::string id = must_git({"--git-dir", gitdir.string(), "rev-parse", tree + ":deep/a"});
        const fs::path file = gitdir / "objects" / id.substr(0, 2) / id.substr(2);
        const std::string sound = read_file(file);
        const platform::FileStamp stood = file_times(file);
        overwrite_keeping_times(file, std::string(sound.size(), 'x'));
        ASSERT_EQ(file_times(file), stood) << "this file system keeps change times: nothing to show";
        expect_both_roads_fail_alike(gitdir, folder);
        overwrite_keeping_times(file, sound);
    }
}

// A tree in a pack and loose beside it too (a repack without -d; a fetch of objects the store
// held loose), the pack the store's own or an alternate store's: libgit2 reads an object from any
// pack before any loose file, so the pack's entry is what the store answers whatever the loose
// file's stamp says. The tree's entry in the pack damaged (it reads as a blob's), its loose file
// as sound and settled as before: the kept write fails as libgit2's own.
TEST(TreeCacheWrite, ATreePackedBesideItsStampedLooseFileIsTakenAsThePackHoldsIt) {
    for (const bool alternate : {false, true}) {
        SCOPED_TRACE(alternate ? "in an alternate store's pack" : "in the store's own pack");
        Workspace ws;
        fill(ws.folder());
        ASSERT_FALSE(kept_snapshot(ws).empty());
        int round = 0;
        std::this_thread::sleep_for(SETTLED);
        kept_write_of_d0(ws.gitdir(), ws.folder(), round);  // the settled trees read and stamped
        const std::string tree = kept_write_of_d0(ws.gitdir(), ws.folder(), round);
        ASSERT_FALSE(tree.empty());
        const std::string id = ws.git_dir({"rev-parse", tree + ":deep/a"});
        const platform::FileStamp stood = file_times(loose_file(ws, id));

        const fs::path alternates = ws.gitdir() / "objects" / "info" / "alternates";
        fs::path packs = ws.gitdir() / "objects" / "pack";
        if (alternate) {
            const fs::path other = ws.root() / "other.git";
            must_git({"init", "-q", "--bare", other.string()});
            packs = other / "objects" / "pack";
            write_file(alternates, (other / "objects").string() + "\n");
        }
        // That tree alone in a pack of its own.
        auto repo = open_folder(ws.gitdir(), ws.folder());
        git_packbuilder* raw = nullptr;
        ASSERT_EQ(git_packbuilder_new(&raw, repo.get()), 0);
        git_oid oid{};
        ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
        ASSERT_EQ(git_packbuilder_insert(raw, &oid, nullptr), 0);
        const int written = git_packbuilder_write(raw, packs.c_str(), 0, nullptr, nullptr);
        // (The snapshot's blobs are in a pack of their own there already.)
        const fs::path pack = written == 0 ? packs / ("pack-" + std::string(git_packbuilder_name(raw)) + ".pack") : fs::path();
        git_packbuilder_free(raw);
        ASSERT_EQ(written, 0) << libgit::error_text(written);
        ASSERT_TRUE(fs::exists(pack)) << pack;
        {
            // Its one entry, right after the pack's 12-byte header: the type bits a blob's.
            std::fstream bytes(pack, std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekg(12);
            const int first = bytes.get();
            ASSERT_EQ((first >> 4) & 7, 2) << "not a tree's entry";
            bytes.seekp(12);
            bytes.put(static_cast<char>((first & 0x8f) | (3 << 4)));
        }
        ASSERT_EQ(file_times(loose_file(ws, id)), stood);
        expect_both_roads_fail_alike(ws.gitdir(), ws.folder());
        // The damage is the test's own (the fixture's closing `git fsck` would report it).
        for (const auto& entry : fs::directory_iterator(packs))
            if (entry.path().stem() == pack.stem()) fs::remove(entry.path());
        fs::remove(alternates);
    }
}

// One staged write of each road from the same index, the two handles opened and staged before
// the process runs out of descriptors, with `left` of them free while the write runs: libgit2's
// own on a fresh handle, then the kept one.
std::pair<Road, Road> both_roads_with_descriptors_left(const Workspace& ws, const Stage& stage, std::size_t left) {
    const fs::path file = ws.gitdir() / "index";
    const SavedIndex before = save_index(file);
    std::pair<Road, Road> roads;
    for (const bool kept : {false, true}) {
        put_back_index(file, before);
        auto repo = open_folder(ws.gitdir(), ws.folder());
        git_index* raw = nullptr;
        EXPECT_EQ(git_repository_index(&raw, repo.get()), 0);
        const libgit::Index index(raw);
        stage(index.get());
        git_oid tree{};
        int rc = 0;
        {
            const testing_support::FewDescriptors few(left);
            EXPECT_TRUE(few.ok());
            rc = kept ? write_index_tree(repo.get(), index.get(), &tree) : git_index_write_tree(&tree, index.get());
        }
        Road& road = kept ? roads.second : roads.first;
        if (rc < 0) {
            road.failure = libgit::error_text(rc);
            road.code = rc;
        } else {
            road.tree = libgit::hex(tree);
        }
    }
    return roads;
}

// The process out of descriptors in the middle of a kept write whose trees are taken by their
// stamps (the store's folder opened, libgit2's own opens of loose files and packs failing, or
// not), for each number left free: the kept write answers as libgit2's own, its failure's text
// and code or its tree; and once descriptors are back, git's tree.
TEST(TreeCacheWrite, AWriteOutOfDescriptorsAnswersAsLibgit2sOwn) {
    Workspace ws;
    fill(ws.folder());
    ASSERT_FALSE(kept_snapshot(ws).empty());
    int round = 0;
    stamp_settled_trees(ws.gitdir(), ws.folder(), round);
    for (std::size_t left = 0; left <= 12; ++left) {
        SCOPED_TRACE("descriptors left: " + std::to_string(left));
        const std::string path = "d" + std::to_string(left % 6) + "/f3.txt";
        write_file(ws.folder() / path, "left " + std::to_string(left) + "\n");
        const auto [own, kept] = both_roads_with_descriptors_left(ws, [&](git_index* i) { add(i, path); }, left);
        EXPECT_EQ(kept.failure, own.failure);
        EXPECT_EQ(kept.code, own.code);
        EXPECT_EQ(kept.tree, own.tree);
    }
    write_file(ws.folder() / "d0" / "f3.txt", "after\n");
    const Road after = write_road(ws, [](git_index* i) { add(i, "d0/f3.txt"); }, true);
    EXPECT_EQ(after.failure, "");
    EXPECT_EQ(after.tree, ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}));
}

// How many descriptors of the process stand for something beneath `folder`.
std::size_t descriptors_beneath(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().rfind(folder.string(), 0) == 0) ++count;
    }
    return count;
}

// A burst: several threads at once snapshotting each of four folders (more stores than are kept,
// so each is let go and made anew while other threads wait on the lock), round after round, their
// trees settled and stamped from the second round on, beside a fifth folder whose store holds a
// tree that no longer inflates. Every snapshot of a round answers git's tree of the folder; each
// kept write of the damaged store fails as libgit2's own; and no descriptor of a store is left
// open after.
TEST(TreeCacheWrite, ABurstOfSnapshotsOfSeveralFoldersAnswersGitsTreesAndLeavesNoDescriptor) {
    constexpr int FOLDERS = 4, THREADS_EACH = 3, ROUNDS = 6;
    std::vector<std::unique_ptr<Workspace>> sound;
    for (int folder = 0; folder < FOLDERS; ++folder) {
        sound.push_back(std::make_unique<Workspace>());
        fill(sound.back()->folder());
        ASSERT_FALSE(kept_snapshot(*sound.back()).empty());
    }
    Workspace damaged_ws;
    fill(damaged_ws.folder());
    const std::string damaged_tree = kept_snapshot(damaged_ws);
    ASSERT_FALSE(damaged_tree.empty());
    const fs::path object = loose_file(damaged_ws, damaged_ws.git_dir({"rev-parse", damaged_tree + ":deep/a"}));
    const std::string sound_bytes = read_file(object);
    std::this_thread::sleep_for(SETTLED);
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    write_file(object, "not zlib at all");
    write_file(damaged_ws.folder() / "d0" / "f1.txt", "edited\n");
    const Stage damaged_stage = [](git_index* i) { add(i, "d0/f1.txt"); };
    const Road slow = write_road(damaged_ws, damaged_stage, false);
    ASSERT_NE(slow.failure, "");

    std::size_t by_stamp = 0;
    std::mutex counting;
    testing_support::HookOverride<void(std::size_t, std::size_t)> counted(on_trees_checked, [&](std::size_t, std::size_t s) {
        const std::lock_guard<std::mutex> lock(counting);
        by_stamp += s;
    });
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int folder = 0; folder < FOLDERS; ++folder) {
            const fs::path& f = sound[folder]->folder();
            write_file(f / ("d" + std::to_string((round + folder) % 6)) / "f4.txt", "round " + std::to_string(round) + "\n");
            write_file(f / "deep" / "a" / ("r" + std::to_string(round)) / "new.txt", "new\n");
        }
        std::vector<std::vector<std::string>> trees(FOLDERS, std::vector<std::string>(THREADS_EACH));
        std::vector<Road> damaged_roads(THREADS_EACH);
        {
            std::vector<std::jthread> threads;
            for (int folder = 0; folder < FOLDERS; ++folder)
                for (int thread = 0; thread < THREADS_EACH; ++thread)
                    threads.emplace_back([&, folder, thread] {
                        auto repo = open_folder(sound[folder]->gitdir(), sound[folder]->folder());
                        trees[folder][thread] = tree_of(snapshot_tree(repo.get()));
                    });
            for (int thread = 0; thread < THREADS_EACH; ++thread)
                threads.emplace_back([&, thread] { damaged_roads[thread] = write_road(damaged_ws, damaged_stage, true); });
        }
        for (int folder = 0; folder < FOLDERS; ++folder) {
            const Workspace& ws = *sound[folder];
            const std::string gits = ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"});
            for (const std::string& tree : trees[folder]) EXPECT_EQ(tree, gits) << "folder " << folder;
        }
        for (const Road& road : damaged_roads) {
            EXPECT_EQ(road.failure, slow.failure);
            EXPECT_EQ(road.code, slow.code);
        }
        for (const auto& ws : sound) EXPECT_EQ(descriptors_beneath(ws->gitdir() / "objects"), 0u);
        EXPECT_EQ(descriptors_beneath(damaged_ws.gitdir() / "objects"), 0u);
    }
    // Then many threads at once on one store, each writing a change of its own staged on its own
    // handle (no index written), beside the damaged store's writes: its settled trees are taken
    // by their stamps while the threads wait on each other, and each tree is libgit2's own of the
    // same staging.
    const Workspace& ws = *sound.front();
    constexpr int THREADS = 12;
    for (int thread = 0; thread < THREADS; ++thread)
        write_file(ws.folder() / ("d" + std::to_string(thread % 6)) / ("t" + std::to_string(thread) + ".txt"), "t\n");
    std::this_thread::sleep_for(SETTLED);
    const auto staged = [&](int thread) {
        return [thread](git_index* i) { add(i, "d" + std::to_string(thread % 6) + "/t" + std::to_string(thread) + ".txt"); };
    };
    const auto write_only = [&](int thread, bool kept) {
        auto repo = open_folder(ws.gitdir(), ws.folder());
        git_index* raw = nullptr;
        EXPECT_EQ(git_repository_index(&raw, repo.get()), 0);
        const libgit::Index index(raw);
        staged(thread)(index.get());
        git_oid tree{};
        const int rc = kept ? write_index_tree(repo.get(), index.get(), &tree) : git_index_write_tree(&tree, index.get());
        return rc < 0 ? libgit::error_text(rc) : libgit::hex(tree);
    };
    std::vector<std::string> kept_trees(THREADS);
    std::vector<Road> damaged_roads(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < THREADS; ++thread) {
            threads.emplace_back([&, thread] { kept_trees[thread] = write_only(thread, true); });
            threads.emplace_back([&, thread] { damaged_roads[thread] = write_road(damaged_ws, damaged_stage, true); });
        }
    }
    for (int thread = 0; thread < THREADS; ++thread) {
        SCOPED_TRACE("thread " + std::to_string(thread));
        EXPECT_EQ(kept_trees[thread], write_only(thread, false));
        EXPECT_EQ(damaged_roads[thread].failure, slow.failure);
        EXPECT_EQ(damaged_roads[thread].code, slow.code);
    }
    EXPECT_EQ(descriptors_beneath(ws.gitdir() / "objects"), 0u);
    EXPECT_EQ(descriptors_beneath(damaged_ws.gitdir() / "objects"), 0u);
    EXPECT_GT(by_stamp, 0u) << "no tree was taken by its stamp: the burst showed nothing of them";
    write_file(object, sound_bytes);
}

// Another process's upkeep of the store between two kept writes of one app process, after the
// trees had settled and been stamped: the kept write after it answers git's tree, and then, with
// a tree of the store (packed or loose, as the upkeep left it) damaged, fails as libgit2's own.
TEST(TreeCacheWrite, AnUpkeepByAnotherProcessBetweenTwoWritesLeavesThemLibgit2sOwn) {
    struct Upkeep {
        const char* name;
        std::vector<std::vector<std::string>> runs;
    };
    const std::vector<Upkeep> upkeeps = {
        {"repack -a -d", {{"repack", "-q", "-a", "-d"}}},
        {"repack -a -d, then prune-packed and prune", {{"repack", "-q", "-a", "-d"}, {"prune-packed"}, {"prune", "--expire=now"}}},
        {"repack -a -d, then the trees loose again", {{"repack", "-q", "-a", "-d"}, {"unpack"}}},
        {"gc --prune=now", {{"gc", "-q", "--prune=now"}}},
    };
    for (const Upkeep& upkeep : upkeeps) {
        SCOPED_TRACE(upkeep.name);
        Workspace ws;
        fill(ws.folder());
        const std::string first = kept_snapshot(ws);
        ASSERT_FALSE(first.empty());
        ws.git_dir({"update-ref", "refs/kept", ws.git_dir({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit-tree", "-m", "kept", first})});
        int round = 0;
        stamp_settled_trees(ws.gitdir(), ws.folder(), round);
        for (const auto& run : upkeep.runs) {
            if (run.front() == "unpack") {
                // Every object of the packs written loose again beside them, as a fetch of
                // loose objects may leave them: new files, so new stamps.
                for (const auto& entry : fs::directory_iterator(ws.gitdir() / "objects" / "pack")) {
                    if (entry.path().extension() != ".pack") continue;
                    const fs::path moved = ws.root() / entry.path().filename();
                    fs::rename(entry.path(), moved);
                    fs::remove(fs::path(entry.path()).replace_extension(".idx"));
                    const std::string command =
                        "git --git-dir '" + ws.gitdir().string() + "' unpack-objects -q < '" + moved.string() + "'";
                    ASSERT_EQ(std::system(command.c_str()), 0) << command;
                }
                continue;
            }
            std::vector<std::string> args = {"--git-dir", ws.gitdir().string()};
            args.insert(args.end(), run.begin(), run.end());
            must_git(args);
        }
        const std::string tree = kept_write_of_d0(ws.gitdir(), ws.folder(), round);
        EXPECT_EQ(tree, ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}));
        stamp_settled_trees(ws.gitdir(), ws.folder(), round);
        // `deep/a` damaged where the store now holds it: its loose file, else its pack's entry.
        const std::string id = ws.git_dir({"rev-parse", first + ":deep/a"});
        const fs::path loose = loose_file(ws, id);
        if (fs::exists(loose)) {
            const std::string sound = read_file(loose);
            fs::permissions(loose, fs::perms::owner_write, fs::perm_options::add);
            write_file(loose, "not zlib at all");
            expect_both_roads_fail_alike(ws.gitdir(), ws.folder());
            write_file(loose, sound);
        } else {
            // The packs moved away: the tree is gone from the store.
            const fs::path packs = ws.gitdir() / "objects" / "pack", away = ws.root() / "packs-away";
            fs::rename(packs, away);
            fs::create_directory(packs);
            expect_both_roads_fail_alike(ws.gitdir(), ws.folder());
            fs::remove_all(packs);
            fs::rename(away, packs);
            // The roads wrote loose trees anew of what the packs hold: the store's own, still.
        }
    }
}

// A `git hash-object -w` killed (SIGKILL) while it writes a large object into the store, its
// leftovers as they lie, then the next kept write before anything else, after the trees had
// settled and been stamped: it answers as libgit2's own, and git's tree.
TEST(TreeCacheWrite, AWriterKilledInTheStoreLeavesTheNextKeptWriteLibgit2sOwn) {
    Workspace ws;
    fill(ws.folder());
    ASSERT_FALSE(kept_snapshot(ws).empty());
    int round = 0;
    stamp_settled_trees(ws.gitdir(), ws.folder(), round);
    const fs::path big = ws.root() / "big.bin";
    {
        std::string bytes(48u << 20, '\0');
        std::uint64_t x = 88172645463325252ull;
        for (char& c : bytes) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        write_file(big, bytes);
    }
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::execlp("git", "git", "--git-dir", ws.gitdir().c_str(), "hash-object", "-w", big.c_str(), nullptr);
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    write_file(ws.folder() / "d0" / "f1.txt", "after the kill\n");
    const Stage stage = [](git_index* i) { add(i, "d0/f1.txt"); };
    const fs::path file = ws.gitdir() / "index";
    const SavedIndex before = save_index(file);
    const Road slow = write_road(ws, stage, false);
    put_back_index(file, before);
    const Road kept = write_road(ws, stage, true);
    EXPECT_EQ(kept.failure, slow.failure);
    EXPECT_EQ(kept.code, slow.code);
    EXPECT_EQ(kept.tree, slow.tree);
    EXPECT_EQ(kept.tree, ws.git_dir({"--work-tree", ws.folder().string(), "write-tree"}));
}


// A stamped tree's loose file replaced as a careless tool or a damaged disk might, each after two
// writes that took the settled trees' stamps: a file of other bytes of its size, its times set to
// the tree's file's own, renamed over it (a new inode; or its own bytes so); a link to /dev/zero, a
// character device that reads as zeros, or a huge sparse file where the file was. The kept write
// answers as libgit2's own (the same tree, or the same failure), and none of them hangs.
TEST(TreeCacheWrite, AStampedTreesFileReplacedByRenameOrByAFileThatNeverEndsAnswersAsLibgit2sOwn) {
    struct Replacement {
        const char* name;
        // Puts something where `object` was, `sound` being its bytes; `prepared` a file beside the
        // store, made before the stamps were taken.
        std::function<void(const fs::path& object, const std::string& sound, const fs::path& prepared)> put;
        // Made before the stamps: its bytes (none: no file prepared).
        std::function<std::optional<std::string>(const std::string& sound)> prepare;
    };
    const auto times_of = [](const fs::path& from, const fs::path& to) {
        struct stat st {};
        ASSERT_EQ(::stat(from.c_str(), &st), 0);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
    };
    const Replacement replacements[] = {
        {"other bytes of its size renamed over it, its times",
         [&](const fs::path& object, const std::string&, const fs::path& prepared) {
             times_of(object, prepared);
             fs::rename(prepared, object);
         },
         [](const std::string& sound) { return std::optional<std::string>(std::string(sound.size(), 'x')); }},
        {"its own bytes renamed over it, its times",
         [&](const fs::path& object, const std::string&, const fs::path& prepared) {
             times_of(object, prepared);
             fs::rename(prepared, object);
         },
         [](const std::string& sound) { return std::optional<std::string>(sound); }},
        {"a link to /dev/zero",
         [](const fs::path& object, const std::string&, const fs::path&) {
             fs::remove(object);
             fs::create_symlink("/dev/zero", object);
         },
         [](const std::string&) { return std::optional<std::string>(); }},
        {"a character device of zeros",
         [](const fs::path& object, const std::string&, const fs::path&) {
             fs::remove(object);
             ASSERT_EQ(::mknod(object.c_str(), S_IFCHR | 0444, ::makedev(1, 5)), 0) << "not root?";
         },
         [](const std::string&) { return std::optional<std::string>(); }},
        {"a huge sparse file",
         [](const fs::path& object, const std::string&, const fs::path&) {
             fs::remove(object);
             checkpoint_fixture::sparse_file(object, std::uintmax_t{1} << 40);
         },
         [](const std::string&) { return std::optional<std::string>(); }},
    };
    for (const Replacement& replacement : replacements) {
        for (const char* damaged : {"deep/a", "d3"}) {
            SCOPED_TRACE(std::string(replacement.name) + ", " + damaged);
            Workspace ws;
            fill(ws.folder());
            const std::string first = kept_snapshot(ws);
            ASSERT_FALSE(first.empty());
            const fs::path object = loose_file(ws, ws.git_dir({"rev-parse", first + ":" + damaged}));
            const std::string sound = read_file(object);
            const fs::path prepared = ws.root() / "prepared";
            if (const auto bytes = replacement.prepare(sound)) write_file(prepared, *bytes);
            std::this_thread::sleep_for(SETTLED);
            int round = 0;
            std::size_t by_stamp = 0;
            {
                testing_support::HookOverride<void(std::size_t, std::size_t)> counted(
                    on_trees_checked, [&](std::size_t, std::size_t s) { by_stamp += s; });
                for (int write = 0; write < 3; ++write) kept_write_of_d0(ws.gitdir(), ws.folder(), round);
            }
            ASSERT_GT(by_stamp, 0u) << "no tree was taken by its stamp: nothing to show";
            fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
            write_file(ws.folder() / "d0" / "f1.txt", "after the replacement\n");
            const Stage stage = [](git_index* i) { add(i, "d0/f1.txt"); };
            const fs::path file = ws.gitdir() / "index";
            const SavedIndex before = save_index(file);
            replacement.put(object, sound, prepared);
            const Road slow = write_road(ws, stage, false);
            put_back_index(file, before);
            const Road kept = write_road(ws, stage, true);
            EXPECT_EQ(slow.failure.empty(), std::string(replacement.name).rfind("its own bytes", 0) == 0) << slow.failure;
            EXPECT_EQ(kept.failure, slow.failure);
            EXPECT_EQ(kept.code, slow.code);
            EXPECT_EQ(kept.tree, slow.tree);
            // The damage is the test's own: the fixture's closing `git fsck` would report it.
            fs::remove(object);
            write_file(object, sound);
        }
    }
}

}  // namespace tree_cache_test
}  // namespace
