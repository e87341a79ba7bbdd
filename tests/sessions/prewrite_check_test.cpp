// The check a Save makes before it writes into the folder, on real repositories: a folder snapshot
// as `base`, a session branch with the agent's work, the merge commit git builds from them, and a
// folder that meanwhile holds what no snapshot holds (files of 10 MiB or more, ignored files, files
// edited after the snapshot). Each refused case leaves the folder as it was; each passing case is
// then written and the folder equals the merge commit.
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/filter.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/folder_snapshot.h"
#include "checkpoint/fixture.h"
#include "platform/stage_journal.h"
#include "sessions/folder_write.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace prewrite_check_test {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::sparse_file;
using testing_support::write_file;

constexpr std::uint64_t TWELVE_MIB = 12ull * 1024 * 1024;
const std::string SESSION_NAME = "Fix the docs";

// Everything below `root` but `.git`, named by the path below `root` (a link by its own name, never
// its target's): files as content, links as "-> target", folders as "<path>/".
std::map<std::string, std::string> folder_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (relative == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            out[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[relative + "/"] = "";
        else if (it->is_regular_file())
            out[relative] = testing_support::read_file(it->path());
        else
            out[relative] = "(not a file: never opened, a FIFO would block)";
    }
    return out;
}

// A Save's inputs on a real workspace: the folder snapshotted onto `main` (`base`), a session made
// from an earlier snapshot and committed, and the merge commit of the two.
class SaveScene {
public:
    SaveScene() { write_file(ws.folder() / ".gitignore", "*.log\n/cache\n"); }
    // The user's folder at `folder` (on a disk of another kind).
    explicit SaveScene(const fs::path& folder) : ws(folder) {
        write_file(ws.folder() / ".gitignore", "*.log\n/cache\n");
    }

    fs::path folder() const { return ws.folder(); }
    tolvane_git::ProjectGit git() const { return {ws.gitdir(), ws.folder()}; }

    // Snapshots the folder onto `main`, as the Save's first step does; answers the tip.
    std::string snapshot() {
        checkpoint::CancelFlag never{false};
        auto moved = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                         checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                         [](std::uint64_t, std::optional<std::uint64_t>) {});
        EXPECT_TRUE(moved.ok()) << moved.error();
        return ws.main_tip();
    }

    // The session, made from `main` as it is now.
    const fs::path& session() {
        if (session_.empty()) session_ = ws.add_session();
        return session_;
    }
    std::string commit_session(const std::vector<std::string>& forced = {}) {
        for (const std::string& path : forced) must_git({"add", "-f", "--", path}, session_);
        return ws.commit_all(session_, "agent work");
    }

    // `base` is the snapshot taken now; the merge commit of `base` and the session head.
    void merge(const std::string& session_head) {
        base = snapshot();
        merge_with(session_head);
    }
    void merge_with(const std::string& session_head) {
        const std::string tree = ws.git_dir({"merge-tree", "--write-tree", base, session_head});
        merge_commit = ws.git_dir({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit-tree", tree, "-p", base, "-p", session_head, "-m", "Merge session: x"});
        auto listed = sessions::tree_delta_paths(git(), base, merge_commit);
        EXPECT_TRUE(listed.ok()) << listed.error();
        if (listed.ok()) delta = *listed;
    }

    tolvane::Result<sessions::FolderSeen> check() const {
        return sessions::check_folder_before_write(git(), session_, SESSION_NAME, base, merge_commit, delta);
    }

    // What git itself writes for the merge commit: a detached worktree of it, read as `folder_state`.
    std::map<std::string, std::string> merge_state() const {
        const fs::path checkout = ws.root() / "merge-checkout";
        ws.git_dir({"worktree", "add", "-q", "--detach", checkout.string(), merge_commit});
        auto state = folder_state(checkout);
        ws.git_dir({"worktree", "remove", "--force", checkout.string()});
        return state;
    }

    checkpoint_fixture::Workspace ws;
    std::string base;
    std::string merge_commit;
    sessions::TreeDelta delta;

private:
    fs::path session_;
};

std::string no_copy_text(const std::string& paths) {
    return "Couldn't save session '" + SESSION_NAME +
           "': saving would replace or delete files in your folder that Tolvane has no copy of: " + paths +
           ". Nothing was written — move those files aside, or wait until they stop changing, and try Save again.";
}

// The folder-side cases of a Save that would lose content no snapshot holds. Each builds its scene
// with `arrange` (before the Save's snapshot), `after_snapshot` (between the snapshot and the
// check) and answers the session's head.
struct LossCase {
    std::string name;
    std::function<std::string(SaveScene&)> arrange;
    std::function<void(SaveScene&)> after_snapshot;
    std::string refused;  // the paths of the refusal
};

std::vector<LossCase> loss_cases() {
    return {
        {"a 12 MiB folder file where the session adds one",
         [](SaveScene& s) {
             s.session();
             write_file(s.session() / "big.bin", "small\n");
             sparse_file(s.folder() / "big.bin", TWELVE_MIB);
             return s.commit_session();
         },
         {}, "big.bin"},
        {"a folder file changed after the snapshot",
         [](SaveScene& s) {
             write_file(s.folder() / "notes.txt", "one\n");
             s.snapshot();
             write_file(s.session() / "notes.txt", "one\nsession\n");
             return s.commit_session();
         },
         [](SaveScene& s) { write_file(s.folder() / "notes.txt", "one\nuser, after the snapshot\n"); }, "notes.txt"},
        {"an ignored folder file where the session tracks one",
         [](SaveScene& s) {
             s.snapshot();
             write_file(s.session() / "debug.log", "session log\n");
             write_file(s.folder() / "debug.log", "the user's own log\n");
             return s.commit_session({"debug.log"});
         },
         {}, "debug.log"},
        {"an ignored file inside a folder the merge turns into a file",
         [](SaveScene& s) {
             write_file(s.folder() / "build" / "a.txt", "tracked\n");
             s.snapshot();
             fs::remove_all(s.session() / "build");
             write_file(s.session() / "build", "now a file\n");
             write_file(s.folder() / "build" / "trace.log", "ignored, only here\n");
             return s.commit_session();
         },
         {}, "build"},
        {"an ignored file where the session adds a file below it",
         [](SaveScene& s) {
             s.snapshot();
             write_file(s.session() / "cache" / "x", "session\n");
             write_file(s.folder() / "cache", "the user's ignored cache file\n");
             return s.commit_session({"cache/x"});
         },
         {}, "cache/x"},
        {"a FIFO where the session adds a file",
         [](SaveScene& s) {
             s.snapshot();
             write_file(s.session() / "pipe", "session\n");
             EXPECT_EQ(::mkfifo((s.folder() / "pipe").c_str(), 0644), 0);
             return s.commit_session();
         },
         {}, "pipe"},
        {"a link the session replaces, changed after the snapshot",
         [](SaveScene& s) {
             fs::create_symlink("target-one", s.folder() / "current");
             s.snapshot();
             fs::remove(s.session() / "current");
             fs::create_symlink("target-session", s.session() / "current");
             return s.commit_session();
         },
         [](SaveScene& s) {
             fs::remove(s.folder() / "current");
             fs::create_symlink("target-user", s.folder() / "current");
         },
         "current"},
    };
}

TEST(PrewriteCheck, ContentNoSnapshotHoldsRefusesTheSaveAndLeavesTheFolder) {
    for (const LossCase& c : loss_cases()) {
        SCOPED_TRACE(c.name);
        SaveScene scene;
        const std::string head = c.arrange(scene);
        scene.base = scene.snapshot();
        if (c.after_snapshot) c.after_snapshot(scene);
        scene.merge_with(head);
        const auto before = folder_state(scene.folder());
        testing_support::LogCapture logs(logging::Level::warn);

        const auto checked = scene.check();

        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), no_copy_text(c.refused));
        EXPECT_EQ(folder_state(scene.folder()), before);
        EXPECT_TRUE(logs.contains("1 path(s) that the folder holds and no snapshot or commit does: " + c.refused));
    }
}

TEST(PrewriteCheck, AFileThatOutgrewTheSnapshotInTheSessionIsNeverDeletedFromTheFolder) {
    SaveScene scene;
    write_file(scene.folder() / "data.bin", "small data\n");
    scene.snapshot();
    // The session's file grew past the limit; its checkpoint left it out, so the head lacks it.
    sparse_file(scene.session() / "data.bin", TWELVE_MIB);
    must_git({"rm", "-q", "--cached", "data.bin"}, scene.session());
    must_git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "checkpoint"},
             scene.session());
    const std::string head = must_git({"rev-parse", "HEAD"}, scene.session());
    scene.merge(head);
    ASSERT_EQ(scene.delta.deleted, std::vector<std::string>{"data.bin"});

    const auto checked = scene.check();

    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Couldn't save session '" + SESSION_NAME +
                                   "': data.bin grew to 10 MB or more in the session and can't be saved; saving "
                                   "would delete it from your folder. Nothing was written.");
    EXPECT_EQ(testing_support::read_file(scene.folder() / "data.bin"), "small data\n");
}

TEST(PrewriteCheck, PathsTheFolderMustNotTakeAreRefusedBeforeAnythingIsRead) {
    SaveScene scene;
    scene.base = scene.snapshot();
    scene.merge_commit = scene.base;
    for (const std::string bad : {"/etc/passwd", "", "a//b", "a/", "./a", "a/./b", "..", "a/../../x", ".git/config",
                                  "x/.GIT/hooks/post-checkout", ".Git"}) {
        SCOPED_TRACE(bad);
        scene.delta = sessions::TreeDelta{{"fine.txt"}, {bad}};
        const auto checked = scene.check();
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), "Couldn't save session '" + SESSION_NAME +
                                       "': the merge names a path Tolvane won't write into your folder: " + bad);
    }
    // The text the user reads shows a byte that is not UTF-8 as U+FFFD.
    scene.delta = sessions::TreeDelta{{"x/\xff/.git/config"}, {}};
    const auto checked = scene.check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Couldn't save session '" + SESSION_NAME +
                                   "': the merge names a path Tolvane won't write into your folder: x/\xEF\xBF\xBD/.git/config");
}

TEST(PrewriteCheck, TheRefusalNamesTwentyPathsAndCountsTheRest) {
    SaveScene scene;
    scene.snapshot();
    std::vector<std::string> forced;
    for (int i = 0; i < 23; ++i) {
        const std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".log";
        write_file(scene.session() / name, "session\n");
        write_file(scene.folder() / name, "user\n");
        forced.push_back(name);
    }
    const std::string head = scene.commit_session(forced);
    scene.merge(head);
    testing_support::LogCapture logs(logging::Level::warn);

    const auto checked = scene.check();

    std::string named;
    for (int i = 0; i < 20; ++i) named += (i ? ", " : "") + forced[std::size_t(i)];
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), no_copy_text(named + ", and 3 more"));
    // The log names every path, the three left out of the text included.
    EXPECT_TRUE(logs.contains("23 path(s) that the folder holds and no snapshot or commit does:"));
    EXPECT_TRUE(logs.contains("f22.log"));
}

// What the folder may hold at a path the merge writes: what `base` holds (also a type change the
// merge makes), what the merge commit holds, or nothing. All pass; the write then makes the folder
// equal to the merge commit.
TEST(PrewriteCheck, WhatAnySnapshotHoldsPassesAndTheWriteMakesTheFolderTheMerge) {
    SaveScene scene;
    write_file(scene.folder() / "keep.txt", "kept\n");
    write_file(scene.folder() / "edit.txt", "before\n");
    write_file(scene.folder() / "gone.txt", "deleted by the session\n");
    write_file(scene.folder() / "was-file", "becomes a folder\n");
    write_file(scene.folder() / "tree" / "a.txt", "folder becomes a file\n");
    write_file(scene.folder() / "tree" / "deep" / "b.txt", "deeper\n");
    fs::create_symlink("keep.txt", scene.folder() / "link");
    write_file(scene.folder() / "same.txt", "old\n");
    write_file(scene.folder() / "old-\xfe.txt", "a name that is not UTF-8\n");
    scene.snapshot();

    write_file(scene.session() / "edit.txt", "after\n");
    fs::remove(scene.session() / "gone.txt");
    fs::remove(scene.session() / "was-file");
    write_file(scene.session() / "was-file" / "inner.txt", "inside\n");
    fs::remove_all(scene.session() / "tree");
    write_file(scene.session() / "tree", "a file now\n");
    fs::remove(scene.session() / "link");
    fs::create_symlink("edit.txt", scene.session() / "link");
    write_file(scene.session() / "new" / "dir" / "n*?.txt", "new\n");
    write_file(scene.session() / "same.txt", "new\n");
    fs::remove(scene.session() / "old-\xfe.txt");
    write_file(scene.session() / "new-\xff.txt", "another\n");
    ::chmod((scene.session() / "keep.txt").c_str(), 0755);
    const std::string head = scene.commit_session();
    scene.merge(head);
    // The user already made one of the session's changes, and removed a file the session edits.
    write_file(scene.folder() / "same.txt", "new\n");
    fs::remove(scene.folder() / "edit.txt");

    const auto checked = scene.check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    const sessions::FolderWriteOutcome written =
        sessions::apply_tree_delta_to_home(scene.git(), scene.merge_commit, scene.delta, *checked);
    ASSERT_TRUE(written.complete()) << (written.result.ok() ? "a path changed meanwhile" : written.result.error());

    EXPECT_EQ(folder_state(scene.folder()), scene.merge_state());
    EXPECT_TRUE(fs::exists(scene.folder() / "new-\xff.txt"));
    EXPECT_FALSE(fs::exists(scene.folder() / "old-\xfe.txt"));
    struct stat st {};
    ASSERT_EQ(::stat((scene.folder() / "keep.txt").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// The merge turns the folder `docs` into a link to a folder outside the workspace and deletes
// `docs/x`: the write replaces the folder by the link and never removes through it.
TEST(PrewriteCheck, AFolderTurnedIntoALinkOutsideKeepsEveryFileOfTheOutsideFolder) {
    SaveScene scene;
    const fs::path outside = scene.ws.root() / "outside";
    write_file(outside / "x", "outside x\n");
    write_file(outside / "y", "outside y\n");
    write_file(scene.folder() / "docs" / "x", "docs x\n");
    write_file(scene.folder() / "docs" / "y", "docs y\n");
    scene.snapshot();
    fs::remove_all(scene.session() / "docs");
    fs::create_symlink(outside, scene.session() / "docs");
    const std::string head = scene.commit_session();
    scene.merge(head);
    ASSERT_EQ(scene.delta.changed, std::vector<std::string>{"docs"});
    ASSERT_EQ(scene.delta.deleted, (std::vector<std::string>{"docs/x", "docs/y"}));

    const auto checked = scene.check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    const sessions::FolderWriteOutcome written =
        sessions::apply_tree_delta_to_home(scene.git(), scene.merge_commit, scene.delta, *checked);
    ASSERT_TRUE(written.complete()) << (written.result.ok() ? "a path changed meanwhile" : written.result.error());

    EXPECT_EQ(folder_state(outside), (std::map<std::string, std::string>{{"x", "outside x\n"}, {"y", "outside y\n"}}));
    EXPECT_EQ(folder_state(scene.folder()), scene.merge_state());
    EXPECT_TRUE(fs::is_symlink(scene.folder() / "docs"));
}

// The bytes this process has read from files so far ("rchar" of /proc/self/io).
std::uint64_t bytes_read_so_far() {
    const std::string io = testing_support::read_file("/proc/self/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A large folder file that no snapshot or commit holds, where the session changes a small file:
// its bytes as they are can match no entry of another size, and no filter applies to its path, so
// the check refuses it without reading it (it once hashed it twice: as it is, then filtered).
TEST(PrewriteCheck, ALargeFileOfNoHeldSizeIsRefusedWithoutReadingIt) {
    constexpr std::uint64_t LARGE = 64ull * 1024 * 1024;
    SaveScene scene;
    write_file(scene.folder() / "data.bin", "small data\n");
    scene.snapshot();
    write_file(scene.session() / "data.bin", "the session's small data\n");
    const std::string head = scene.commit_session();
    scene.merge(head);
    sparse_file(scene.folder() / "data.bin", LARGE);

    const std::uint64_t before = bytes_read_so_far();
    const auto checked = scene.check();
    const std::uint64_t read = bytes_read_so_far() - before;

    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), no_copy_text("data.bin"));
    EXPECT_LT(read, LARGE / 4) << read << " bytes read";
}

// A file the snapshot stored through the repository's filters (line endings made LF) matches the
// snapshot only once filtered: the check passes it and the write replaces it.
TEST(PrewriteCheck, AFileHeldOnlyThroughTheFiltersPasses) {
    SaveScene scene;
    write_file(scene.folder() / ".gitattributes", "*.txt text\n");
    write_file(scene.folder() / "crlf.txt", "one\r\ntwo\r\n");
    scene.snapshot();
    write_file(scene.session() / "crlf.txt", "one\nthree\n");
    const std::string head = scene.commit_session();
    scene.merge(head);
    ASSERT_EQ(scene.delta.changed, std::vector<std::string>{"crlf.txt"});

    const auto checked = scene.check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(checked->at("crlf.txt").kind, sessions::SeenEntry::Kind::file);
}

// A folder the merge replaces by a file holds a copy an earlier write, killed, had staged there:
// the check sweeps it first (it is the application's, listed in the stage's journal) instead of
// refusing the folder as holding what no snapshot holds, and the write then goes through.
TEST(PrewriteCheck, ACopyAKilledWriteStagedIsSweptNotRefused) {
    SaveScene scene;
    write_file(scene.folder() / "d" / "x", "in a folder\n");
    scene.snapshot();
    fs::remove_all(scene.session() / "d");
    write_file(scene.session() / "d", "a file now\n");
    const std::string head = scene.commit_session();
    scene.merge(head);
    ASSERT_FALSE(scene.ws.gitdir().empty());
    {
        platform::StageJournal killed(platform::journal_of(scene.ws.gitdir() / "save-staging"));
        auto folder = platform::open_folder(scene.folder() / "d");
        ASSERT_TRUE(folder.ok());
        ASSERT_TRUE(killed.list({{folder->get(), ".tolvane-0123456789abcdef"}}).ok());
        write_file(scene.folder() / "d" / ".tolvane-0123456789abcdef", "a staged copy\n");
        killed.leave_as_killed();
    }

    const auto checked = scene.check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_FALSE(fs::exists(scene.folder() / "d" / ".tolvane-0123456789abcdef"));
    const sessions::FolderWriteOutcome written =
        sessions::apply_tree_delta_to_home(scene.git(), scene.merge_commit, scene.delta, *checked);
    ASSERT_TRUE(written.complete()) << (written.result.ok() ? "a path changed meanwhile" : written.result.error());
    EXPECT_EQ(folder_state(scene.folder()), scene.merge_state());
}

// A folder most of whose files the session changed: the check reads that folder's listing once and
// opens each file it lists without a status of its own. What stands at a listed name when it is
// opened decides, as a status would have: each case changes one of the files after the snapshot.
constexpr int MANY = 24;
std::string many_path(int i) { return "many/f" + std::to_string(100 + i) + ".txt"; }

// `many/` with MANY files snapshotted, the session's edit of every one of them committed, `change`
// applied to the folder after the snapshot, and the merge.
void many_paths_scene(SaveScene& scene, const std::function<void(const fs::path& folder)>& change) {
    for (int i = 0; i < MANY; ++i) write_file(scene.folder() / many_path(i), "the folder's " + std::to_string(i) + "\n");
    scene.base = scene.snapshot();
    for (int i = 0; i < MANY; ++i) write_file(scene.session() / many_path(i), "the session's " + std::to_string(i) + "\n");
    const std::string head = scene.commit_session();
    if (change) change(scene.folder());
    scene.merge_with(head);
    ASSERT_EQ(scene.delta.changed.size(), std::size_t(MANY));
}

TEST(PrewriteCheckOfManyPathsInAFolder, OneFileNoSnapshotHoldsAmongThemIsRefusedWhateverStandsThere) {
    const std::string seventh = many_path(7);
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases{
        {"edited", [&](const fs::path& f) { write_file(f / seventh, "the user's edit\n"); }},
        {"a FIFO where the file was",
         [&](const fs::path& f) {
             fs::remove(f / seventh);
             ASSERT_EQ(::mkfifo((f / seventh).c_str(), 0644), 0);
         }},
        {"a link to a held file where the file was",
         [&](const fs::path& f) {
             fs::remove(f / seventh);
             fs::create_symlink("f108.txt", f / seventh);
         }},
        {"made executable", [&](const fs::path& f) { ::chmod((f / seventh).c_str(), 0755); }},
        {"a folder of the user's where the file was",
         [&](const fs::path& f) {
             fs::remove(f / seventh);
             write_file(f / seventh / "inside.txt", "the user's\n");
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        SaveScene scene;
        many_paths_scene(scene, change);
        const auto before = folder_state(scene.folder());

        const auto checked = scene.check();

        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), no_copy_text(seventh));
        EXPECT_EQ(folder_state(scene.folder()), before);
    }
}

TEST(PrewriteCheckOfManyPathsInAFolder, WhatTheCheckSawIsEachFilesOwnStatusAndAFileGoneCountsAsNothing) {
    SaveScene scene;
    many_paths_scene(scene, [](const fs::path& f) { fs::remove(f / many_path(3)); });

    const auto checked = scene.check();

    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_EQ(checked->size(), std::size_t(MANY));
    for (int i = 0; i < MANY; ++i) {
        SCOPED_TRACE(many_path(i));
        const sessions::SeenEntry& seen = checked->at(many_path(i));
        if (i == 3) {
            EXPECT_EQ(seen.kind, sessions::SeenEntry::Kind::missing);
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::lstat((scene.folder() / many_path(i)).c_str(), &st), 0);
        EXPECT_EQ(seen.kind, sessions::SeenEntry::Kind::file);
        EXPECT_EQ(seen.inode, std::uint64_t(st.st_ino));
        EXPECT_EQ(seen.size, std::uint64_t(st.st_size));
        EXPECT_EQ(seen.mode, std::uint32_t(st.st_mode));
        EXPECT_EQ(seen.modified_ns, st.st_mtim.tv_nsec);
        EXPECT_EQ(seen.changed_ns, st.st_ctim.tv_nsec);
    }
    const sessions::FolderWriteOutcome written =
        sessions::apply_tree_delta_to_home(scene.git(), scene.merge_commit, scene.delta, *checked);
    ASSERT_TRUE(written.complete()) << (written.result.ok() ? "a path changed meanwhile" : written.result.error());
    EXPECT_EQ(folder_state(scene.folder()), scene.merge_state());
}

// What stands at a listed name may change between the folder's listing and the file's open. A
// filter of the test's own, which libgit2 asks about the first file while the check reads it (the
// user edited that one, so it is looked at through the filters), changes a later file of the same
// folder after the listing named it a regular file: what the open then meets decides.
std::function<void()> while_the_first_file_is_read;

int run_the_change(git_filter*, void**, const git_filter_source*, const char**) {
    if (while_the_first_file_is_read) std::exchange(while_the_first_file_is_read, {})();
    return GIT_PASSTHROUGH;
}

void register_the_changing_filter() {
    static const bool registered = [] {
        git_libgit2_init();
        static git_filter filter{};
        git_filter_init(&filter, GIT_FILTER_VERSION);
        filter.attributes = "tolvane-test-change";
        filter.check = run_the_change;
        return git_filter_register("tolvane-test-change", &filter, 200) == 0;
    }();
    ASSERT_TRUE(registered);
}

TEST(PrewriteCheckOfManyPathsInAFolder, WhatStandsAtAListedNameWhenItIsOpenedDecides) {
    register_the_changing_filter();
    const std::string first = many_path(0);
    const std::string later = many_path(20);
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> change;
        std::string refused;
    };
    const std::vector<Case> cases{
        {"a FIFO",
         [&](const fs::path& f) {
             fs::remove(f / later);
             ASSERT_EQ(::mkfifo((f / later).c_str(), 0644), 0);
         },
         first + ", " + later},
        {"a link to a held file", [&](const fs::path& f) {
             fs::remove(f / later);
             fs::create_symlink("f108.txt", f / later);
         },
         first + ", " + later},
        {"a folder of the user's", [&](const fs::path& f) {
             fs::remove(f / later);
             write_file(f / later / "inside.txt", "the user's\n");
         },
         first + ", " + later},
        // The renamed file's own path then holds nothing, which a write may fill.
        {"another file renamed over it", [&](const fs::path& f) { fs::rename(f / many_path(8), f / later); },
         first + ", " + later},
        {"a hard link to another file", [&](const fs::path& f) {
             fs::remove(f / later);
             fs::create_hard_link(f / many_path(8), f / later);
         },
         first + ", " + later},
        {"an edited copy renamed over it", [&](const fs::path& f) {
             write_file(f / "many" / "copy", "the user's edit\n");
             fs::rename(f / "many" / "copy", f / later);
         },
         first + ", " + later},
        {"its own bytes renamed over it", [&](const fs::path& f) {
             write_file(f / "many" / "copy", "the folder's 20\n");
             fs::rename(f / "many" / "copy", f / later);
         },
         first},
        {"the folder moved away and a link to a copy put in its place", [&](const fs::path& f) {
             fs::rename(f / "many", f / "moved");
             write_file(f / "moved" / "f120.txt", "the user's edit\n");
             fs::create_directory_symlink("moved", f / "many");
         },
         first + ", " + later},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveScene scene;
        write_file(scene.folder() / ".gitattributes", "many/" + std::string("f100.txt") + " tolvane-test-change\n");
        many_paths_scene(scene, [&](const fs::path& f) { write_file(f / first, "the user's edit\n"); });
        bool changed = false;
        while_the_first_file_is_read = [&] {
            c.change(scene.folder());
            changed = true;
        };

        const auto checked = scene.check();

        while_the_first_file_is_read = {};
        ASSERT_TRUE(changed) << "the filter was never asked about " << first;
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), no_copy_text(c.refused));
    }
}

// An edit of the same size between the check and the write, with the file's modification time put
// back: the write's last look tells it by the change time and leaves the user's bytes.
TEST(PrewriteCheckOfManyPathsInAFolder, AnEditBetweenTheCheckAndTheWriteIsLeftAsTheUserMadeIt) {
    SaveScene scene;
    many_paths_scene(scene, {});
    const auto checked = scene.check();
    ASSERT_TRUE(checked.ok()) << checked.error();
    const std::string edited = many_path(12);
    struct stat st {};
    ASSERT_EQ(::lstat((scene.folder() / edited).c_str(), &st), 0);
    write_file(scene.folder() / edited, "the folder's 99\n");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (scene.folder() / edited).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    const sessions::FolderWriteOutcome written =
        sessions::apply_tree_delta_to_home(scene.git(), scene.merge_commit, scene.delta, *checked);

    EXPECT_FALSE(written.complete());
    EXPECT_EQ(written.changed_meanwhile, std::vector<std::string>{edited});
    EXPECT_EQ(testing_support::read_file(scene.folder() / edited), "the folder's 99\n");
}

// On a folder that does not tell upper from lower case, a name its listing spells otherwise is
// looked up by the folder itself: the user's "NOTES.txt", made after the snapshot, is what the
// session's new "notes.txt" would be written over.
TEST(PrewriteCheckOfManyPathsInAFolder, OnACaseFoldingFolderANameListedInAnotherCaseIsTheUsersFile) {
    std::string why;
    testing_support::TempDir parent;
    const auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!odd) GTEST_SKIP() << why;
    SaveScene scene(odd->root() / "folder");
    many_paths_scene(scene, [](const fs::path& f) { write_file(f / "many" / "NOTES.txt", "the user's notes\n"); });
    write_file(scene.session() / "many" / "notes.txt", "the session's notes\n");
    scene.merge_with(scene.commit_session());
    ASSERT_EQ(scene.delta.changed.size(), std::size_t(MANY + 1));

    const auto checked = scene.check();

    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), no_copy_text("many/notes.txt"));
    EXPECT_EQ(testing_support::read_file(scene.folder() / "many" / "NOTES.txt"), "the user's notes\n");
}

}  // namespace prewrite_check_test
}  // namespace
