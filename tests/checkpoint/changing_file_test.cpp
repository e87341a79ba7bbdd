// A file that keeps changing while a snapshot reads it (a dev server's log): the path keeps the
// entry the index last recorded (a new one stays out), a warning names it, and every other file of
// the work tree is recorded, on every road a snapshot takes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/snapshot_stage.h"
#include "checkpoint/status.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"

namespace {
namespace changing_file {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::LogCapture;
using testing_support::write_file;

using Strings = std::vector<std::string>;

std::string kept_warning(const fs::path& worktree, const std::string& path) {
    return "checkpoint snapshot kept the last recorded version of a file that kept changing while it was read in \"" +
           worktree.string() + "\": \"" + path + "\"";
}

// `/proc/version` bound over `target`: a regular file whose metadata says 0 bytes and whose read
// gives the kernel's version line, so every read of it changes its size, as a log being appended
// to does between a look and a read, without luck in the timing. Taken away when it ends.
class ReadsOtherThanItsSize {
public:
    explicit ReadsOtherThanItsSize(const fs::path& target) : target_(target) {
        if (!fs::exists(target)) write_file(target, "");
        bound_ = ::mount("/proc/version", target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~ReadsOtherThanItsSize() {
        if (bound_) ::umount2(target_.c_str(), MNT_DETACH);
    }
    bool bound() const { return bound_; }

private:
    fs::path target_;
    bool bound_ = false;
};

std::string blob_at(const fs::path& gitdir, const std::string& tree, const std::string& path) {
    auto run = checkpoint_fixture::git({"--git-dir", gitdir.string(), "rev-parse", tree + ":" + path});
    return run.ok ? run.out : "";
}

TEST(SnapshotOfAChangingFile, StagingCallsAFileThatReadsOtherThanItsSizeUnsteadyAndAddsNothing) {
    // `/proc/version` reads as 0 bytes in its metadata and as a line of text when read.
    Workspace ws;
    auto repo = open_folder(ws.gitdir(), ws.folder());
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
    libgit::Index index(raw);
    const std::size_t before = git_index_entrycount(index.get());
    auto staged = stage_files(repo.get(), index.get(), "/proc", {"version"});
    ASSERT_TRUE(staged.ok()) << staged.error().error.message;
    EXPECT_EQ(*staged, std::vector<Staged>{Staged::unsteady});
    EXPECT_EQ(git_index_entrycount(index.get()), before);
}

// The roads a snapshot takes, each on a work tree holding `keep.txt`, `edit.txt` (edited since the
// last snapshot), `new.txt` (new since) and the changing file.
enum class Road { session_cold, folder_cold, folder_reconcile, folder_paths, folder_paths_together };

const char* road_name(Road road) {
    switch (road) {
        case Road::session_cold: return "a session's whole walk";
        case Road::folder_cold: return "the folder's whole walk";
        case Road::folder_reconcile: return "the folder's reconcile";
        case Road::folder_paths: return "the folder's listed paths";
        case Road::folder_paths_together: return "the folder's listed paths, staged together";
    }
    return "";
}

TEST(SnapshotOfAChangingFile, TheFileKeepsItsLastRecordedEntryAndTheRestIsRecordedOnEveryRoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a file over another needs root";
    struct Case {
        Road road;
        std::string name;  // "dev.log" is read by our own staging, "dev~.log" by libgit2's add
        bool tracked;      // recorded before it began to change
    };
    std::vector<Case> cases;
    for (Road road : {Road::session_cold, Road::folder_cold, Road::folder_reconcile, Road::folder_paths,
                      Road::folder_paths_together})
        for (const char* name : {"dev.log", "dev~.log"})
            for (bool tracked : {true, false}) cases.push_back(Case{road, name, tracked});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(road_name(c.road)) + ", " + c.name + (c.tracked ? ", tracked" : ", new"));
        Workspace ws;
        const bool session = c.road == Road::session_cold;
        const fs::path worktree = session ? ws.add_session() : ws.folder();
        write_file(worktree / "keep.txt", "keep\n");
        write_file(worktree / "edit.txt", "old\n");
        if (c.tracked) write_file(worktree / c.name, "first lines\n");
        auto repo = session ? open_worktree(worktree) : open_folder(ws.gitdir(), worktree);
        const std::string first = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET));
        ASSERT_FALSE(first.empty());
        const std::string recorded = blob_at(ws.gitdir(), first, c.name);
        EXPECT_EQ(recorded.empty(), !c.tracked);

        write_file(worktree / "edit.txt", "new\n");
        write_file(worktree / "new.txt", "new\n");
        Strings many;
        if (c.road == Road::folder_paths_together)
            for (int i = 0; i < 40; ++i) {
                many.push_back("more/" + std::to_string(i) + ".txt");
                write_file(worktree / many.back(), "more\n");
            }
        ReadsOtherThanItsSize changing(worktree / c.name);
        ASSERT_TRUE(changing.bound()) << std::strerror(errno);
        LogCapture logs;
        SnapshotScope scope;
        if (c.road == Road::folder_reconcile) scope = reconcile_scope();
        if (c.road == Road::folder_paths || c.road == Road::folder_paths_together) {
            Strings listed{c.name, "edit.txt", "new.txt"};
            listed.insert(listed.end(), many.begin(), many.end());
            scope = paths_scope(listed);
        }
        const std::string tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, scope));
        ASSERT_FALSE(tree.empty());
        Strings expected{"edit.txt", "keep.txt", "new.txt"};
        expected.insert(expected.end(), many.begin(), many.end());
        if (c.tracked) expected.push_back(c.name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree_paths(ws.gitdir(), tree), expected);
        EXPECT_EQ(blob_at(ws.gitdir(), tree, c.name), recorded);
        EXPECT_EQ(must_git({"--git-dir", ws.gitdir().string(), "cat-file", "-p", tree + ":edit.txt"}), "new");
        EXPECT_TRUE(logs.contains(kept_warning(worktree, c.name))) << ::testing::PrintToString(logs.messages());
        // The index still holds what it recorded last, so the next snapshot tries the file again.
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
        libgit::Index index(raw);
        ASSERT_EQ(git_index_read(index.get(), 1), 0);
        const git_index_entry* entry = git_index_get_bypath(index.get(), c.name.c_str(), 0);
        EXPECT_EQ(entry != nullptr, c.tracked);
        if (entry) {
            EXPECT_EQ(libgit::hex(entry->id), recorded);
        }
    }
}

// A log written to so often that it grows between every look of the comparison and its hash, each
// time the snapshot compares again: its entry (as recorded, empty: git keeps no size for it, so
// every comparison hashes the file) stays as it was, a warning names it, and the rest of the work
// tree is recorded. The entry is not left marked unchanged in the index: once the file rests, the
// next snapshot records it whole.
TEST(SnapshotOfAChangingFile, AFileGrowingUnderEveryHashOfTheComparisonKeepsItsEntryOnEveryRoad) {
    struct Case {
        Road road;
        bool shrinks;  // every other hash it is cut back instead (a log rotated in place)
        bool in_parts;  // enough files that the comparison runs in parts
    };
    std::vector<Case> cases;
    for (Road road : {Road::session_cold, Road::folder_cold, Road::folder_reconcile})
        for (bool shrinks : {false, true}) cases.push_back(Case{road, shrinks, false});
    cases.push_back(Case{Road::folder_cold, false, true});
    for (const auto& [road, shrinks, in_parts] : cases) {
        SCOPED_TRACE(std::string(road_name(road)) + (shrinks ? ", grows and shrinks" : ", grows") +
                     (in_parts ? ", compared in parts" : ""));
        Workspace ws;
        const bool session = road == Road::session_cold;
        const fs::path worktree = session ? ws.add_session() : ws.folder();
        write_file(worktree / "keep.txt", "keep\n");
        write_file(worktree / "edit.txt", "old\n");
        write_file(worktree / "grows.log", "");
        Strings expected{"edit.txt", "grows.log", "keep.txt", "new.txt"};
        if (in_parts)
            for (int i = 0; i < 1200; ++i) {
                expected.push_back("d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt");
                write_file(worktree / expected.back(), std::to_string(i) + "\n");
            }
        std::sort(expected.begin(), expected.end());
        auto repo = session ? open_worktree(worktree) : open_folder(ws.gitdir(), worktree);
        const std::string first = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET));
        ASSERT_FALSE(first.empty());
        const std::string recorded = blob_at(ws.gitdir(), first, "grows.log");
        ASSERT_FALSE(recorded.empty());

        write_file(worktree / "edit.txt", "new\n");
        write_file(worktree / "new.txt", "new\n");
        write_file(worktree / "grows.log", "GET / 200\n");
        std::atomic<int> grown{0};  // the comparison's parts call the hook on threads of their own
        LogCapture logs;
        const SnapshotScope scope = road == Road::folder_reconcile ? reconcile_scope() : SnapshotScope{};
        std::string tree;
        {
            // A name of its own for the hook, as clang before 16 can't capture a structured binding.
            const bool cut_back = shrinks;
            testing_support::HookOverride<void(std::string_view)> grow(on_compare_path, [&](std::string_view path) {
                if (path != "grows.log") return;
                const int n = ++grown;
                if (cut_back && n % 2 == 0)
                    fs::resize_file(worktree / "grows.log", 4);
                else
                    std::ofstream(worktree / "grows.log", std::ios::app) << "GET /api/items/" << n << " 200\n";
            });
            tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, scope));
        }
        ASSERT_FALSE(tree.empty());
        EXPECT_GE(grown.load(), 4);
        EXPECT_EQ(tree_paths(ws.gitdir(), tree), expected);
        EXPECT_EQ(blob_at(ws.gitdir(), tree, "grows.log"), recorded);
        EXPECT_EQ(must_git({"--git-dir", ws.gitdir().string(), "cat-file", "-p", tree + ":edit.txt"}), "new");
        EXPECT_TRUE(logs.contains(kept_warning(worktree, "grows.log"))) << ::testing::PrintToString(logs.messages());
        const std::string listed = session ? must_git({"ls-files", "-v", "grows.log"}, worktree)
                                           : ws.git_dir({"ls-files", "-v", "grows.log"});
        EXPECT_EQ(listed, "H grows.log") << "the entry is left marked as unchanged";

        // At rest, the file is recorded whole (git's output lacks its last line feed).
        const std::string rested = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, scope));
        const std::string now = testing_support::read_file(worktree / "grows.log");
        EXPECT_EQ(must_git({"--git-dir", ws.gitdir().string(), "cat-file", "-p", rested + ":grows.log"}),
                  now.substr(0, now.size() - 1));
    }
}

// Appends a line to each file about every millisecond until it is stopped, as a dev server the
// agent started writes its logs.
class Appender {
public:
    explicit Appender(std::vector<fs::path> files) : files_(std::move(files)) {
        thread_ = std::thread([this] {
            std::vector<std::ofstream> out;
            for (const fs::path& file : files_) out.emplace_back(file, std::ios::app | std::ios::binary);
            for (std::uint64_t line = 0; !stop_.load(); ++line) {
                for (std::ofstream& o : out) o << "GET /api/items/" << line << " 200 in 3ms\n" << std::flush;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Appender() {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<fs::path> files_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A work tree of 150 files and two logs of 4 MiB, one read by our own staging and one (by its
// name) by libgit2's add.
void project_with_logs(const fs::path& worktree) {
    for (int i = 0; i < 150; ++i)
        write_file(worktree / ("src/part" + std::to_string(i / 10)) / ("file" + std::to_string(i) + ".ts"),
                   "export const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
    const std::string block(4 << 20, 'x');
    write_file(worktree / "dev.log", block);
    write_file(worktree / "server~1.log", block);
}

TEST(SnapshotOfAChangingFile, EveryTurnsCheckpointSucceedsWhileADevServerAppendsToItsLogs) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    project_with_logs(worktree);
    ws.commit_all(worktree, "start");
    Appender appender({worktree / "dev.log", worktree / "server~1.log"});
    for (int turn = 0; turn < 20; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        const std::string file = "src/part" + std::to_string(turn / 10) + "/file" + std::to_string(turn) + ".ts";
        write_file(worktree / file, "export const changed = " + std::to_string(turn) + ";\n");
        auto made = create_checkpoint(worktree.string(), ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(made.ok()) << made.error();
        ASSERT_TRUE(made->checkpoint.has_value());
        EXPECT_EQ(must_git({"show", "HEAD:" + file}, worktree), "export const changed = " + std::to_string(turn) + ";");
        auto status = session_change_status(worktree.string(), ws.gitdir(), std::nullopt);
        ASSERT_TRUE(status.ok()) << status.error();
    }
}

TEST(SnapshotOfAChangingFile, EveryFolderSnapshotSucceedsWhileADevServerAppendsToItsLogs) {
    Workspace ws;
    project_with_logs(ws.folder());
    const CancelFlag never{false};
    const Progress none = [](std::uint64_t, std::optional<std::uint64_t>) {};
    Appender appender({ws.folder() / "dev.log", ws.folder() / "server~1.log"});
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = "src/part" + std::to_string(round / 10) + "/file" + std::to_string(round) + ".ts";
        write_file(ws.folder() / file, "export const edited = " + std::to_string(round) + ";\n");
        auto snapped = snapshot_folder_to_main(ws.folder(), ws.gitdir(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{},
                                               "Sync folder state", never, none);
        ASSERT_TRUE(snapped.ok()) << snapped.error();
        EXPECT_TRUE(*snapped);
        EXPECT_EQ(ws.git_dir({"show", "main:" + file}), "export const edited = " + std::to_string(round) + ";");
    }
}

}  // namespace changing_file
}  // namespace
