// A folder index whose entries lost their file status (a read-tree without -m; a lost index made
// anew from HEAD), on a real private repository with real files, read back with `git ls-files
// --debug`: the first snapshot after the loss writes each unchanged file's status back, so the
// comparisons after it hash nothing (counted by libgit2); a file edited right after its hash is
// not taken as unchanged; an index whose git lock another process holds is left as it was and the
// snapshot still answers; the missing-index repair gives each file that holds HEAD's content its
// status.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/snapshot_compare.h"
#include "checkpoint/snapshot_helpers.h"
#include "libgit/libgit.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/index_status.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"
#include "tolvane_git/gitdir.h"

namespace {
namespace lost_index_status_test {

namespace fs = std::filesystem;
using checkpoint::SnapshotScope;
using testing_support::file_status;
using testing_support::NO_FILE_STATUS;
using testing_support::read_file;
using testing_support::write_file;

// "d3/f0317.txt": twenty files to a folder.
std::string file_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%04d.txt", i / 20, i);
    return name;
}

// A folder of `files` small files snapshotted onto `main`, whose index then loses every entry's
// file status as git's read-tree without -m leaves it.
class LostStatus {
public:
    explicit LostStatus(int files) : files_(files) {
        for (int i = 0; i < files; ++i) write_file(ws.folder() / file_name(i), "file " + std::to_string(i) + "\n");
        snapshot_to_main();
    }

    void snapshot_to_main() const {
        checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_folder_to_main(
            ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}, "Sync folder state", never,
            [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_TRUE(snapped.ok()) << snapped.error();
    }

    void lose_status() const {
        folder_git({"read-tree", "HEAD"});
        const auto lost = status();
        ASSERT_EQ(lost.size(), static_cast<std::size_t>(files_));
        for (const auto& [path, status] : lost) ASSERT_EQ(status, NO_FILE_STATUS) << path;
    }

    // A snapshot of the folder with `scope` on a handle of its own; its tree.
    std::string snapshot(SnapshotScope::Kind scope) const {
        auto repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
        return snapshot_helpers::tree_of(
            snapshot_helpers::snapshot_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{scope, {}}));
    }

    std::size_t hashed_by_a_comparison() const { return snapshot_helpers::files_hashed_by_a_comparison(ws); }

    std::map<std::string, std::string> status() const { return testing_support::index_status(ws.gitdir(), ws.folder()); }

    // Every entry holds the status of its file as it stands.
    void expect_real_status(const std::vector<std::string>& except = {}) const {
        for (const auto& [path, status] : this->status()) {
            if (std::find(except.begin(), except.end(), path) != except.end()) continue;
            EXPECT_EQ(status, file_status(ws.folder() / path)) << path;
        }
    }

    std::string folder_git(const std::vector<std::string>& args) const {
        std::vector<std::string> full{"--git-dir=" + ws.gitdir().string(), "--work-tree=" + ws.folder().string()};
        full.insert(full.end(), args.begin(), args.end());
        return checkpoint_fixture::must_git(full, ws.folder());
    }
    std::string main_tree() const { return ws.git_dir({"rev-parse", "refs/heads/main^{tree}"}); }
    std::string blob_at(const std::string& tree, const std::string& path) const {
        return ws.git_dir({"rev-parse", tree + ":" + path});
    }
    std::string blob_of(const std::string& text) const {
        git_oid id{};
        EXPECT_EQ(git_odb_hash(&id, text.data(), text.size(), GIT_OBJECT_BLOB), 0);
        return libgit::hex(id);
    }

    // Until the clock the file system dates files by has passed the times of every file written
    // so far: the write-back gives a file its status only when it last changed before the hashing
    // began.
    void wait_past_file_times() const {
        const fs::path probe = ws.root() / "clock-probe";
        write_file(probe, "");
        struct stat st {};
        ASSERT_EQ(::lstat(probe.c_str(), &st), 0);
        for (;;) {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fs::remove(probe);
    }

    checkpoint_fixture::Workspace ws;

private:
    int files_;
};

struct Road {
    const char* name;
    int files;  // from 1,000 index entries the comparison runs in parts, on threads of their own
    SnapshotScope::Kind scope;
};

const Road ROADS[] = {
    {"whole walk, one comparison", 40, SnapshotScope::Kind::cold},
    {"reconcile, one comparison", 40, SnapshotScope::Kind::reconcile},
    {"whole walk, in parts", 1500, SnapshotScope::Kind::cold},
    {"reconcile, in parts", 1500, SnapshotScope::Kind::reconcile},
};

// The loss costs one hash per file; the first snapshot after it writes each status back (and the
// one file edited meanwhile takes the status of its new content), so no comparison after it hashes
// a file, and the index's cache of trees is whole.
TEST(LostIndexStatus, TheFirstSnapshotAfterTheLossWritesEachUnchangedFilesStatusBack) {
    for (const Road& road : ROADS) {
        SCOPED_TRACE(road.name);
        LostStatus scene(road.files);
        scene.lose_status();
        write_file(scene.ws.folder() / file_name(3), "edited after the loss\n");
        EXPECT_EQ(scene.hashed_by_a_comparison(), static_cast<std::size_t>(road.files));
        scene.wait_past_file_times();

        const std::string tree = scene.snapshot(road.scope);

        EXPECT_EQ(scene.blob_at(tree, file_name(3)), scene.blob_of("edited after the loss\n"));
        EXPECT_EQ(scene.blob_at(tree, file_name(4)), scene.blob_at(scene.main_tree(), file_name(4)));
        scene.expect_real_status();
        EXPECT_EQ(scene.hashed_by_a_comparison(), 0u);
        EXPECT_TRUE(testing_support::tree_cache_is_whole(scene.ws.gitdir() / "index"));
        EXPECT_EQ(scene.snapshot(road.scope), tree);
        EXPECT_EQ(scene.hashed_by_a_comparison(), 0u);
    }
}

struct Edit {
    const char* name;
    void (*apply)(const fs::path& file);
    const char* content;
};

const Edit EDITS[] = {
    {"the same size", [](const fs::path& file) { write_file(file, "FILE 5\n"); }, "FILE 5\n"},
    {"another size", [](const fs::path& file) { write_file(file, "file 5, longer now\n"); }, "file 5, longer now\n"},
    {"a new file renamed over it",
     [](const fs::path& file) {
         write_file(file.string() + ".new", "file 5 anew\n");
         fs::rename(file.string() + ".new", file);
     },
     "file 5 anew\n"},
};

// An editor saves over a file between its hash and the index write: its entry keeps the status it
// was hashed with, which no longer is its file's, so the edit is seen (by git too) and the next
// snapshot records it.
TEST(LostIndexStatus, AFileEditedAfterItsHashIsNotTakenAsUnchanged) {
    for (const Edit& edit : EDITS) {
        SCOPED_TRACE(edit.name);
        LostStatus scene(40);
        scene.lose_status();
        scene.wait_past_file_times();
        const fs::path file = scene.ws.folder() / file_name(5);
        std::string hashed_status;
        testing_support::HookOverride<void(const std::string&)> editor(
            checkpoint::status_taken, [&](const std::string& path) {
                if (path != file_name(5) || !hashed_status.empty()) return;
                hashed_status = file_status(file);
                edit.apply(file);
            });

        const std::string first = scene.snapshot(SnapshotScope::Kind::reconcile);

        ASSERT_FALSE(hashed_status.empty());
        EXPECT_EQ(scene.status().at(file_name(5)), hashed_status);
        EXPECT_NE(scene.status().at(file_name(5)), file_status(file));
        EXPECT_EQ(scene.folder_git({"diff-files", "--name-only"}), file_name(5));
        scene.expect_real_status({file_name(5)});
        const std::string next = scene.snapshot(SnapshotScope::Kind::reconcile);
        EXPECT_EQ(scene.blob_at(next, file_name(5)), scene.blob_of(edit.content));
        EXPECT_EQ(scene.blob_at(next, file_name(6)), scene.blob_at(first, file_name(6)));
        EXPECT_EQ(scene.hashed_by_a_comparison(), 0u);
    }
}

// Another process holds git's lock on the index: the snapshot answers its tree all the same, the
// index file is left as it was with an info line, and the first snapshot once the lock is gone
// writes the status back.
TEST(LostIndexStatus, AnIndexLockAnotherProcessHoldsLeavesTheIndexAsItWasAndTheSnapshotStands) {
    for (const SnapshotScope::Kind scope : {SnapshotScope::Kind::cold, SnapshotScope::Kind::reconcile}) {
        SCOPED_TRACE(scope == SnapshotScope::Kind::cold ? "whole walk" : "reconcile");
        LostStatus scene(40);
        scene.lose_status();
        scene.wait_past_file_times();
        const fs::path lock = scene.ws.gitdir() / "index.lock";
        write_file(lock, "");
        const std::string index_before = read_file(scene.ws.gitdir() / "index");
        testing_support::LogCapture logs;

        EXPECT_EQ(scene.snapshot(scope), scene.main_tree());

        EXPECT_EQ(read_file(scene.ws.gitdir() / "index"), index_before);
        EXPECT_TRUE(logs.contains("checkpoint snapshot left the index of \"" + scene.ws.folder().string() +
                                  "\" as it was, without the file status of 40 unchanged file(s): "))
            << testing::PrintToString(logs.messages());
        EXPECT_TRUE(fs::exists(lock));
        fs::remove(lock);
        EXPECT_EQ(scene.snapshot(scope), scene.main_tree());
        scene.expect_real_status();
        EXPECT_EQ(scene.hashed_by_a_comparison(), 0u);
    }
}

// The missing-index repair as the app sets it up: every file holding HEAD's content takes its
// status, the one edited since takes none, and only that one is hashed again.
TEST(LostIndexStatus, TheMissingIndexRepairGivesEachFileHoldingHeadsContentItsStatus) {
    for (const bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "an empty index file" : "no index file");
        LostStatus scene(40);
        write_file(scene.ws.folder() / file_name(7), "edited since the snapshot\n");
        if (empty_file)
            write_file(scene.ws.gitdir() / "index", "");
        else
            fs::remove(scene.ws.gitdir() / "index");
        // Past the coarse clock's tick: a file whose time is not behind it takes no status by
        // design, and the last files written may share the repair's tick.
        scene.wait_past_file_times();
        checkpoint::repair_indexes_with_file_status();
        struct Reset {
            ~Reset() { tolvane_git::rebuild_index.reset(); }
        } reset;
        testing_support::LogCapture logs;

        auto repaired = tolvane_git::ensure_initialized_at(scene.ws.gitdir(), scene.ws.folder());

        ASSERT_TRUE(repaired.ok()) << repaired.error();
        EXPECT_TRUE(logs.contains("Repairing missing index for gitdir \"" + scene.ws.gitdir().string() +
                                  "\" (legacy libgit2 cold-init)"));
        EXPECT_EQ(scene.folder_git({"write-tree"}), scene.main_tree());
        EXPECT_EQ(scene.status().size(), 40u);
        EXPECT_EQ(scene.status().at(file_name(7)), NO_FILE_STATUS);
        scene.expect_real_status({file_name(7)});
        EXPECT_TRUE(testing_support::tree_cache_is_whole(scene.ws.gitdir() / "index"));
        EXPECT_EQ(scene.hashed_by_a_comparison(), 1u);
        scene.wait_past_file_times();
        const std::string tree = scene.snapshot(SnapshotScope::Kind::reconcile);
        EXPECT_EQ(scene.blob_at(tree, file_name(7)), scene.blob_of("edited since the snapshot\n"));
        EXPECT_EQ(scene.hashed_by_a_comparison(), 0u);
    }
}


// The repair on a file system that dates files to the second (exFAT through FUSE): a file saved
// twice within one second, the second time (same size) just after the repair hashed it, while the
// repair goes on past the file system's time step. The entry must not keep the status the first
// save gave it, or no comparison ever looks at the file again.
TEST(LostIndexStatus, TheMissingIndexRepairTakesNoStatusAFileChangedWithinTheTimeStepCouldHide) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!odd) GTEST_SKIP() << why;
    checkpoint_fixture::Workspace ws(odd->root() / "folder");
    const std::string edited = "a.txt";
    write_file(ws.folder() / edited, "one\n");
    // Enough files after it that the repair runs on for seconds past its hash.
    constexpr int FILES = 6000;
    for (int i = 0; i < FILES; ++i) write_file(ws.folder() / file_name(i), "file " + std::to_string(i) + "\n");
    checkpoint::CancelFlag never{false};
    auto snapped = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                       SnapshotScope{}, "Sync folder state", never,
                                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(snapped.ok()) << snapped.error();
    fs::remove(ws.gitdir() / "index");

    // Early in a second, so both saves fall within it.
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_nsec < 200'000'000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    write_file(ws.folder() / edited, "one\n");
    const std::string first_status = file_status(ws.folder() / edited);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (ws.folder() / edited).c_str(), IN_CLOSE_NOWRITE), 0);
    tolvane::Status repaired;
    std::thread repair([&] { repaired = checkpoint::rebuild_index_from(ws.gitdir(), ws.folder(), "HEAD"); });
    char event[4096];
    ASSERT_GT(::read(watch, event, sizeof event), 0);  // the repair has read (hashed) it
    write_file(ws.folder() / edited, "two\n");
    const bool same_second = file_status(ws.folder() / edited) == first_status;
    repair.join();
    ::close(watch);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    if (!same_second) GTEST_SKIP() << "the second save fell in the next second: the file system told them apart";

    auto repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
    const std::string tree = snapshot_helpers::tree_of(snapshot_helpers::snapshot_with(
        repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{SnapshotScope::Kind::reconcile, {}}));
    git_oid id{};
    ASSERT_EQ(git_odb_hash(&id, "two\n", 4, GIT_OBJECT_BLOB), 0);
    EXPECT_EQ(ws.git_dir({"rev-parse", tree + ":" + edited}), libgit::hex(id));
}

}  // namespace lost_index_status_test
}  // namespace
