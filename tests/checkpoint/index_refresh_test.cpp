// The folder's index made a commit's tree by `refresh_index_to`, read back with `git ls-files
// --debug`, on a real private repository: the folder snapshotted onto `main`, a session's commit
// that changes, adds and removes files, and those files brought into the folder by hand as a Save
// writes them. An entry the commit left alone keeps its file status (nothing to hash again), a
// written one takes the status of its file, a written one whose file no longer holds the commit's
// content (an editor saved over it) takes none, and an index another writer holds is left alone.
#include "checkpoint/index_refresh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot_helpers.h"
#include "libgit/libgit.h"
#include "platform/file_system_kind.h"
#include "platform/working_processes.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/index_status.h"
#include "support/odd_folder.h"
#include "support/held_lock.h"

namespace {
namespace index_refresh_test {

namespace fs = std::filesystem;
using testing_support::file_status;
using testing_support::write_file;

// git on the folder, with its index in the private repository.
std::string git_in_folder(const checkpoint_fixture::Workspace& ws, const std::vector<std::string>& args) {
    std::vector<std::string> full{"--git-dir=" + ws.gitdir().string(), "--work-tree=" + ws.folder().string()};
    full.insert(full.end(), args.begin(), args.end());
    return checkpoint_fixture::must_git(full, ws.folder());
}

struct Scene {
    checkpoint_fixture::Workspace ws;
    std::string commit;

    // The folder holds a.txt, b.txt, keep.txt, deep/also.txt, gone.txt, edited.txt and a link,
    // snapshotted onto `main`; the session's commit changes a.txt, b.txt and edited.txt, adds
    // deep/new.txt and removes gone.txt.
    Scene() {
        for (const char* path : {"a.txt", "b.txt", "keep.txt", "deep/also.txt", "gone.txt", "edited.txt"})
            write_file(ws.folder() / path, std::string("the folder's ") + path + "\n");
        fs::create_symlink("keep.txt", ws.folder() / "link");
        snapshot();
        const fs::path session = ws.add_session();
        for (const char* path : {"a.txt", "b.txt", "edited.txt", "deep/new.txt"})
            write_file(session / path, std::string("the session's ") + path + "\n");
        fs::remove(session / "gone.txt");
        commit = ws.commit_all(session, "turn");
    }

    void snapshot() const { snapshot_of(ws); }
    static void snapshot_of(const checkpoint_fixture::Workspace& ws) {
        checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_folder_to_main(
            ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, checkpoint::SnapshotScope{},
            "Sync folder state", never, [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_TRUE(snapped.ok()) << snapped.error();
    }

    // The commit's files in the folder, as a Save's write leaves them.
    void write_the_commit() const {
        for (const char* path : {"a.txt", "b.txt", "edited.txt", "deep/new.txt"})
            write_file(ws.folder() / path, std::string("the session's ") + path + "\n");
        fs::remove(ws.folder() / "gone.txt");
    }

    std::map<std::string, std::string> status() const {
        return testing_support::index_status(ws.gitdir(), ws.folder());
    }
    std::string folder_git(const std::vector<std::string>& args) const {
        return git_in_folder(ws, args);
    }
};

TEST(IndexRefresh, KeepsTheStatusOfWhatStayedAndTakesTheStatusOfWhatWasWritten) {
    Scene scene;
    const auto before = scene.status();
    ASSERT_EQ(before.at("keep.txt"), file_status(scene.ws.folder() / "keep.txt"));
    scene.write_the_commit();
    // An editor saves over edited.txt right after the write.
    write_file(scene.ws.folder() / "edited.txt", "the user's edit\n");

    auto refreshed = checkpoint::refresh_index_to(scene.ws.gitdir(), scene.ws.folder(), scene.commit,
                                                  {"a.txt", "b.txt", "deep/new.txt", "edited.txt"});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();

    const auto after = scene.status();
    for (const char* kept : {"keep.txt", "deep/also.txt", "link"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(after.at(kept), before.at(kept));
    }
    for (const char* written : {"a.txt", "b.txt", "deep/new.txt"}) {
        SCOPED_TRACE(written);
        EXPECT_EQ(after.at(written), file_status(scene.ws.folder() / written));
    }
    EXPECT_EQ(after.at("edited.txt"), testing_support::NO_FILE_STATUS);
    EXPECT_FALSE(after.contains("gone.txt"));
    EXPECT_EQ(after.size(), 7u);
    // Every folder of the index's cache of trees is known, so no snapshot reads the tree again.
    EXPECT_TRUE(testing_support::tree_cache_is_whole(scene.ws.gitdir() / "index"));
    // The index holds the commit's tree, and only the edited file reads as changed.
    EXPECT_EQ(scene.folder_git({"write-tree"}), scene.ws.git_dir({"rev-parse", scene.commit + "^{tree}"}));
    EXPECT_EQ(scene.folder_git({"diff-files", "--name-only"}), "edited.txt");
    // The next snapshot records the edit.
    scene.snapshot();
    EXPECT_EQ(scene.ws.git_dir({"cat-file", "blob", "refs/heads/main:edited.txt"}), "the user's edit");
}

// Bytes this process has read through read(2) and its kin so far ("rchar" of /proc/self/io).
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A written file put back in another size before the refresh (a huge sparse file here) cannot hold
// the commit's blob and is not read at all: hashed whole, it held the process's index lock, which
// every index write waits for, for as long as its gigabytes took.
TEST(IndexRefresh, AWrittenFileOfAnotherSizeThanItsBlobIsNotRead) {
    Scene scene;
    scene.write_the_commit();
    constexpr std::uint64_t ONE_GIB = 1ull << 30;
    fs::remove(scene.ws.folder() / "a.txt");
    checkpoint_fixture::sparse_file(scene.ws.folder() / "a.txt", ONE_GIB);
    const std::uint64_t before = bytes_read();
    auto refreshed = checkpoint::refresh_index_to(scene.ws.gitdir(), scene.ws.folder(), scene.commit,
                                                  {"a.txt", "b.txt", "deep/new.txt", "edited.txt"});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
    EXPECT_LT(bytes_read() - before, ONE_GIB / 16);
    const auto after = scene.status();
    EXPECT_EQ(after.at("a.txt"), testing_support::NO_FILE_STATUS);
    EXPECT_EQ(after.at("b.txt"), file_status(scene.ws.folder() / "b.txt"));
}

// The index is moved by what differs between its tree and the commit's; where it holds no tree of
// its own (an entry added with intent to add, which no tree holds) the commit's tree is read in
// whole. Either way it ends as the commit's tree, every entry that stayed keeping its status, and
// with its cache of trees whole; a file that became a folder and a folder that became a file too.
TEST(IndexRefresh, EndsAsTheCommitsTreeWhateverTheIndexHeld) {
    for (const bool intent_to_add : {false, true}) {
        SCOPED_TRACE(intent_to_add ? "an entry added with intent to add" : "the snapshot's index");
        checkpoint_fixture::Workspace ws;
        for (const char* path : {"keep.txt", "was-file", "was-folder/inner.txt", "was-folder/deeper/more.txt"})
            write_file(ws.folder() / path, std::string("the folder's ") + path + "\n");
        Scene::snapshot_of(ws);
        const fs::path session = ws.add_session();
        fs::remove(session / "was-file");
        fs::remove_all(session / "was-folder");
        write_file(session / "was-file" / "now.txt", "a folder now\n");
        write_file(session / "was-folder", "a file now\n");
        const std::string commit = ws.commit_all(session, "turn");
        const auto before = testing_support::index_status(ws.gitdir(), ws.folder());
        fs::remove(ws.folder() / "was-file");
        fs::remove_all(ws.folder() / "was-folder");
        write_file(ws.folder() / "was-file" / "now.txt", "a folder now\n");
        write_file(ws.folder() / "was-folder", "a file now\n");
        const std::vector<std::string> in_folder{"--git-dir=" + ws.gitdir().string(),
                                                 "--work-tree=" + ws.folder().string()};
        if (intent_to_add) {
            write_file(ws.folder() / "later.txt", "not yet\n");
            std::vector<std::string> add = in_folder;
            add.insert(add.end(), {"add", "-N", "later.txt"});
            checkpoint_fixture::must_git(add, ws.folder());
        }

        auto refreshed =
            checkpoint::refresh_index_to(ws.gitdir(), ws.folder(), commit, {"was-file/now.txt", "was-folder"});
        ASSERT_TRUE(refreshed.ok()) << refreshed.error();

        const auto after = testing_support::index_status(ws.gitdir(), ws.folder());
        EXPECT_EQ(after.at("keep.txt"), before.at("keep.txt"));
        for (const char* written : {"was-file/now.txt", "was-folder"}) {
            SCOPED_TRACE(written);
            EXPECT_EQ(after.at(written), file_status(ws.folder() / written));
        }
        EXPECT_EQ(after.size(), 3u);
        EXPECT_TRUE(testing_support::tree_cache_is_whole(ws.gitdir() / "index"));
        std::vector<std::string> write_tree = in_folder;
        write_tree.push_back("write-tree");
        EXPECT_EQ(checkpoint_fixture::must_git(write_tree, ws.folder()), ws.git_dir({"rev-parse", commit + "^{tree}"}));
    }
}

// On a repository whose settings say names ignore case (as one made on a caseless disk says),
// The folder holds a.txt, kept/x.txt and kept/y.txt, snapshotted onto `main`; the session's commit
// changes a.txt alone, so a refresh to it may move the index by that one difference.
struct KeptScene {
    checkpoint_fixture::Workspace ws;
    std::string commit;

    KeptScene() {
        for (const char* path : {"a.txt", "kept/x.txt", "kept/y.txt"})
            write_file(ws.folder() / path, std::string("the folder's ") + path + "\n");
        Scene::snapshot_of(ws);
        const fs::path session = ws.add_session();
        write_file(session / "a.txt", "the session's a.txt\n");
        commit = ws.commit_all(session, "turn");
    }
    std::string folder_git(const std::vector<std::string>& args) const {
        return git_in_folder(ws, args);
    }
};

// libgit2 staging a file under another spelling of its folder replaces the entry yet leaves the
// cache of trees naming the folder's old tree: a cache the entries no longer match. The refresh
// does not go by that cache there; the index ends holding the commit's entries, cache and all.
TEST(IndexRefresh, AnIndexWhoseNamesIgnoreCaseEndsHoldingTheCommitsEntries) {
    KeptScene scene;
    auto& ws = scene.ws;
    const std::string& commit = scene.commit;
    const auto folder_git = [&](const std::vector<std::string>& args) { return scene.folder_git(args); };
    folder_git({"config", "core.ignorecase", "true"});
    {
        auto repo = checkpoint::open_repo(ws.gitdir(), ws.folder().string());
        ASSERT_TRUE(repo.ok()) << repo.error();
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, repo->get()), 0);
        const libgit::Index index(raw);
        const std::string other = "another writer's x.txt\n";
        git_index_entry entry{};
        entry.path = "KEPT/x.txt";
        entry.mode = GIT_FILEMODE_BLOB;
        ASSERT_EQ(git_blob_create_from_buffer(&entry.id, repo->get(), other.data(), other.size()), 0);
        ASSERT_EQ(git_index_add(index.get(), &entry), 0);
        ASSERT_EQ(git_index_write(index.get()), 0);
    }
    write_file(ws.folder() / "a.txt", "the session's a.txt\n");

    auto refreshed = checkpoint::refresh_index_to(ws.gitdir(), ws.folder(), commit, {"a.txt"});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();

    EXPECT_EQ(folder_git({"ls-files", "--stage"}),
              folder_git({"ls-tree", "-r", "--format=%(objectmode) %(objectname) 0\t%(path)", commit}));
    EXPECT_TRUE(testing_support::tree_cache_is_whole(ws.gitdir() / "index"));
}

// An entry another program flagged skip-worktree (`git update-index --skip-worktree`) leaves the
// refresh unflagged, as reading the whole tree in always left it: the hidden-files check counts on
// the refresh showing such a file again, not on it keeping the flag of a path the commit did not change.
TEST(IndexRefresh, AnEntryFlaggedSkipWorktreeEndsUnflagged) {
    KeptScene scene;
    auto& ws = scene.ws;
    const std::string& commit = scene.commit;
    const auto folder_git = [&](const std::vector<std::string>& args) { return scene.folder_git(args); };
    folder_git({"update-index", "--skip-worktree", "kept/x.txt"});
    write_file(ws.folder() / "a.txt", "the session's a.txt\n");

    auto refreshed = checkpoint::refresh_index_to(ws.gitdir(), ws.folder(), commit, {"a.txt"});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();

    EXPECT_EQ(folder_git({"ls-files", "-v", "kept/x.txt"}), "H kept/x.txt");
}

// Another writer holds git's lock on the index: the refresh fails with libgit2's text and the index
// is as it was.
TEST(IndexRefresh, AnIndexAnotherWriterHoldsIsLeftAsItWas) {
    Scene scene;
    const auto before = scene.status();
    scene.write_the_commit();
    const fs::path lock = scene.ws.gitdir() / "index.lock";
    std::optional<testing_support::HeldLock> held(std::in_place, lock);

    auto refreshed = checkpoint::refresh_index_to(scene.ws.gitdir(), scene.ws.folder(), scene.commit, {"a.txt"});
    held.reset();

    ASSERT_FALSE(refreshed.ok());
    // The holder is this test's process, which has the lock open.
    EXPECT_EQ(refreshed.error(),
              "the index is locked; this might be due to a concurrent or crashed process; " + lock.string() +
                  " is held by " + platform::command_name(::getpid()).value_or("") + " (pid " +
                  std::to_string(::getpid()) +
                  "), which is still running: Tolvane left it in place, try again once it has finished; "
                  "class=Index (10); code=Locked (-14)");
    EXPECT_EQ(scene.status(), before);
}

// libgit2 keeps, for the index a handle wrote, the time of its own write, and refreshes it (force
// off) only for another checksum; the file dated back a time step behind it. A handle refreshed to
// a commit a second time after it dated its index back (a Save's put-back after its first index
// write) must judge the files by the file's time, as a fresh handle does: a file whose time lies
// between the two, edited to the same size with its time kept, must not be taken for unchanged and
// then trusted by every later snapshot once the index file's time has passed it.
TEST(IndexRefresh, AHandleRefreshedAgainAfterDatingItsIndexBackJudgesByTheFilesTime) {
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(odd) << why;
    for (const bool same_handle : {false, true}) {
        SCOPED_TRACE(same_handle ? "the handle that dated it back" : "a fresh handle");
        checkpoint_fixture::Workspace ws(odd->root() / (same_handle ? "same" : "fresh"));
        // exFAT keeps no time of status change: only the time of content tells.
        ws.git_dir({"config", "core.trustctime", "false"});
        for (const char* path : {"a.txt", "b.txt", "deep/c.txt"})
            write_file(ws.folder() / path, std::string("the folder's ") + path + "\n");
        Scene::snapshot_of(ws);
        const std::string commit = ws.main_tip();
        const fs::path file = ws.folder() / "a.txt";
        const fs::path index = ws.gitdir() / "index";
        const auto set_time = [&](std::time_t second) {
            const struct timespec times[2] = {{second, 0}, {second, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        };
        // The entry records a time a second before the first refresh's write: the index file, dated
        // back a time step (two seconds), then reads a.txt as possibly changed, the handle's own
        // time (to the second or finer) not. The write is tried again when it fell into the next
        // second.
        const std::time_t step = platform::file_system_kind(ws.folder()).time_step.count();
        ASSERT_GT(step, 0);
        libgit::Repository repo;
        std::time_t second = 0;
        bool aligned = false;
        for (int attempt = 0; attempt < 30 && !aligned; ++attempt) {
            second = std::time(nullptr);
            set_time(second - 1);
            repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
            // As a Save's write: a.txt takes its file's status.
            auto refreshed = checkpoint::refresh_index_to(repo.get(), commit, ws.folder(), {"a.txt"});
            ASSERT_TRUE(refreshed.ok()) << refreshed.error();
            struct stat st {};
            ASSERT_EQ(::stat(index.c_str(), &st), 0);
            aligned = st.st_mtim.tv_sec + step == second;
        }
        ASSERT_TRUE(aligned);
        write_file(file, "the folder's A.txt\n");
        set_time(second - 1);
        // The second write lands a time step past that second, so its file dated back is later
        // than a.txt.
        while (std::time(nullptr) <= second + step) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!same_handle) repo = snapshot_helpers::open_folder(ws.gitdir(), ws.folder());
        auto again = checkpoint::refresh_index_to(repo.get(), commit, ws.folder(), {});
        ASSERT_TRUE(again.ok()) << again.error();
        repo = libgit::Repository();
        Scene::snapshot_of(ws);
        EXPECT_EQ(ws.git_dir({"cat-file", "blob", "refs/heads/main:a.txt"}), "the folder's A.txt");
    }
}

}  // namespace index_refresh_test
}  // namespace
