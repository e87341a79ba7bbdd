// Restoring checkpoints on real repositories: the work tree and branch put back, the present state
// recorded first and kept in the reflog, refusals that change nothing when the restore would
// replace files no checkpoint holds, and what the removal of untracked files keeps.
#include "checkpoint/restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/names.h"
#include "checkpoint/repo.h"
#include "platform/write_beside.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::sparse_file;
using checkpoint_fixture::Workspace;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* BRANCH = "session/x-abc123";

std::string short_of(const std::string& id) { return id.substr(0, 8); }

class Restore : public ::testing::Test {
protected:
    Workspace ws;
    fs::path session = ws.add_session();

    std::string git_here(const std::vector<std::string>& args) const { return must_git(args, session); }
};

TEST_F(Restore, ASessionGoesBackToTheCheckpointAndItsPresentStateStaysInTheReflog) {
    write_file(session / "a.txt", "v1\n");
    const std::string first = ws.commit_all(session, "first");
    write_file(session / "a.txt", "v2\n");
    write_file(session / "later.txt", "later\n");
    ws.commit_all(session, "second");
    // Unrecorded work: an edit and a new 1 KiB file.
    write_file(session / "a.txt", "v3\n");
    write_file(session / "new.bin", std::string(1024, 'n'));
    // The names file is the user's, and a restore has no business with it.
    ASSERT_TRUE(checkpoint::rename_checkpoint(ws.gitdir(), short_of(first), "Named").ok());
    const fs::path names = ws.gitdir() / "checkpoint-names.json";
    struct stat before {};
    ASSERT_EQ(::stat(names.c_str(), &before), 0);

    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();

    EXPECT_EQ(checkpoint_fixture::visible_state(session), (std::map<std::string, std::string>{{"a.txt", "v1\n"}}));
    EXPECT_EQ(git_here({"status", "--porcelain"}), "");
    EXPECT_EQ(ws.git_dir({"rev-parse", BRANCH}), first);
    const std::string reflog = ws.git_dir({"log", "-g", "--format=%H %s", BRANCH});
    const auto at = reflog.find(" Before restore");
    ASSERT_NE(at, std::string::npos) << reflog;
    const std::string safety = reflog.substr(reflog.rfind('\n', at) == std::string::npos ? 0 : reflog.rfind('\n', at) + 1, 40);
    EXPECT_EQ(ws.git_dir({"show", safety + ":a.txt"}), "v3");
    EXPECT_EQ(ws.git_dir({"show", safety + ":new.bin"}), std::string(1024, 'n'));
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%B", safety}), "Before restore\n\nFiles: 2");

    // The answer: the id as asked and the whole stored message.
    EXPECT_EQ(restored->id, short_of(first));
    EXPECT_EQ(restored->message, "first\n");
    EXPECT_EQ(restored->kind, "turn");
    const nlohmann::json answer = nlohmann::json::parse(checkpoint::json_of(*restored).dump());
    EXPECT_TRUE(answer["file_count"].is_null());
    EXPECT_FALSE(answer.contains("changes"));
    EXPECT_TRUE(answer["files"].empty());

    struct stat after {};
    ASSERT_EQ(::stat(names.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Restore, AFileNoCheckpointHoldsWhereTheCheckoutWritesRefusesAndChangesNothing) {
    struct Case {
        const char* name;
        void (*place)(const fs::path& session);
        const char* listed;
    };
    const Case cases[] = {
        {"an ignored file at a path the checkpoint holds",
         [](const fs::path& s) { write_file(s / "build.log", "ignored but precious\n"); }, "build.log"},
        {"a 12 MiB untracked file at a path the checkpoint holds",
         [](const fs::path& s) { sparse_file(s / "data.bin", 12 * 1024 * 1024); }, "data.bin"},
        {"an ignored file inside a folder where the checkpoint holds a file",
         [](const fs::path& s) { write_file(s / "cache/inner.log", "x\n"); }, "cache/inner.log"},
    };
    write_file(session / "build.log", "tracked once\n");
    write_file(session / "data.bin", "small once\n");
    write_file(session / "cache", "a file once\n");
    const std::string first = ws.commit_all(session, "first");
    fs::remove(session / "build.log");
    fs::remove(session / "data.bin");
    fs::remove(session / "cache");
    write_file(session / ".gitignore", "*.log\n");
    const std::string second = ws.commit_all(session, "second");
    write_file(session / "edit.txt", "unrecorded\n");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(session);
        const auto before = checkpoint_fixture::visible_state(session);
        auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error(),
                  std::string("Couldn't restore: these files aren't in any checkpoint and the restore would replace "
                              "them: ") +
                      c.listed + ". Nothing was changed \u2014 move them aside and try again.");
        EXPECT_EQ(checkpoint_fixture::visible_state(session), before);
        EXPECT_EQ(ws.git_dir({"rev-parse", BRANCH}), second);
        EXPECT_EQ(ws.git_dir({"log", "-g", "--format=%s", BRANCH}).find("Before restore"), std::string::npos);
        fs::remove_all(session / c.listed);
        fs::remove_all(session / "cache");
    }
}

TEST_F(Restore, TheRefusalListsTwentyPathsAndCountsTheRest) {
    for (int i = 0; i < 23; ++i) write_file(session / ("f" + std::to_string(i + 10) + ".log"), "tracked\n");
    const std::string first = ws.commit_all(session, "first");
    for (int i = 0; i < 23; ++i) fs::remove(session / ("f" + std::to_string(i + 10) + ".log"));
    write_file(session / ".gitignore", "*.log\n");
    ws.commit_all(session, "second");
    for (int i = 0; i < 23; ++i) write_file(session / ("f" + std::to_string(i + 10) + ".log"), "ignored\n");

    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_FALSE(restored.ok());
    EXPECT_NE(restored.error().find(": f10.log, f11.log, "), std::string::npos) << restored.error();
    EXPECT_NE(restored.error().find(", f29.log, and 3 more. Nothing was changed"), std::string::npos)
        << restored.error();
}

TEST_F(Restore, UntrackedFilesNoSnapshotHoldsStayAndTheRestGo) {
    write_file(session / "kept.txt", "tracked\n");
    write_file(session / ".gitignore", "*.ignored\n");
    const std::string first = ws.commit_all(session, "first");
    sparse_file(session / "exact.bin", 10'485'760);
    sparse_file(session / "under.bin", 10'485'759);
    write_file(session / "folder/inner.txt", "inside an untracked folder\n");
    write_file(session / "note.ignored", "ignored\n");
    sparse_file(ws.root() / "outside.bin", 50 * 1024 * 1024);
    fs::create_symlink(ws.root() / "outside.bin", session / "link");

    LogCapture logs;
    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();

    EXPECT_TRUE(fs::exists(session / "exact.bin"));
    EXPECT_TRUE(logs.contains("restore kept 1 untracked file(s) too large to snapshot: exact.bin"));
    EXPECT_FALSE(fs::exists(session / "under.bin"));
    EXPECT_FALSE(fs::exists(session / "folder/inner.txt"));
    EXPECT_TRUE(fs::exists(session / "note.ignored"));
    EXPECT_FALSE(fs::is_symlink(session / "link"));
    EXPECT_EQ(fs::file_size(ws.root() / "outside.bin"), 50u * 1024 * 1024);
    EXPECT_EQ(read_file(session / "kept.txt"), "tracked\n");
    EXPECT_EQ(ws.git_dir({"rev-parse", BRANCH}), first);
}

// A file being written while the restore runs (a dev server's log the agent started): the tree the
// restore recorded holds its path, but not the bytes written since, so it stays, with the warning,
// rather than be removed with the only copy of those bytes.
TEST_F(Restore, AFileWrittenDuringTheRestoreKeepsTheBytesNoSnapshotHolds) {
    write_file(session / "kept.txt", "tracked\n");
    const std::string first = ws.commit_all(session, "first");
    write_file(session / "dev.log", "first lines\n");
    ws.commit_all(session, "second");
    // A dev server appends to its log as the restore comes to it.
    std::size_t line = 0;
    testing_support::HookOverride<void(std::string_view)> appending(checkpoint::on_restore_write,
                                                                    [&](std::string_view path) {
        if (path != "dev.log") return;
        std::ofstream(session / "dev.log", std::ios::app) << "line " << line++ << "\n";
    });
    LogCapture logs;
    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();
    ASSERT_TRUE(fs::exists(session / "dev.log")) << "the log's latest lines are in no snapshot";
    EXPECT_EQ(read_file(session / "dev.log").rfind("first lines\nline 0\n", 0), 0u);
    EXPECT_TRUE(logs.contains("restore kept an untracked file that changed after it was recorded: dev.log"));
    EXPECT_EQ(read_file(session / "kept.txt"), "tracked\n");
}

// The removal on its own (a restore records untracked files first, so the checkout already takes
// most of them away): folders stay, links go without their targets, ignored files stay.
TEST_F(Restore, TheRemovalOfUntrackedFilesKeepsFoldersAndNeverFollowsLinks) {
    write_file(session / ".gitignore", "*.ignored\n");
    ws.commit_all(session, "first");
    write_file(session / "folder/inner.txt", "x\n");
    write_file(session / "note.ignored", "ignored\n");
    write_file(ws.root() / "target.txt", "target\n");
    fs::create_symlink(ws.root() / "target.txt", session / "link");
    sparse_file(session / "exact.bin", 10'485'760);

    auto repo = checkpoint::open_repo(ws.gitdir(), session.string());
    ASSERT_TRUE(repo.ok()) << repo.error();
    ASSERT_TRUE(checkpoint::remove_untracked_except_uncaptured(repo->get()).ok());
    EXPECT_TRUE(fs::is_directory(session / "folder"));
    EXPECT_TRUE(fs::is_empty(session / "folder"));
    EXPECT_FALSE(fs::is_symlink(session / "link"));
    EXPECT_EQ(read_file(ws.root() / "target.txt"), "target\n");
    EXPECT_TRUE(fs::exists(session / "note.ignored"));
    EXPECT_TRUE(fs::exists(session / "exact.bin"));
}

TEST_F(Restore, TwentyFiveLargeFilesLogTheFirstTwentyAndFiveMore) {
    write_file(session / "kept.txt", "tracked\n");
    const std::string first = ws.commit_all(session, "first");
    for (int i = 0; i < 25; ++i) sparse_file(session / ("big" + std::to_string(i + 10) + ".bin"), 10'485'760);
    LogCapture logs;
    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_TRUE(logs.contains("restore kept 25 untracked file(s) too large to snapshot: big10.bin, "));
    EXPECT_TRUE(logs.contains("big29.bin (+5 more)"));
}

TEST_F(Restore, TheUsersFolderKeepsItsUntrackedFilesAndItsStateStaysInMainsReflog) {
    const fs::path folder = ws.folder();
    write_file(folder / "f.txt", "v1\n");
    const std::vector<std::string> in_folder{"--git-dir", ws.gitdir().string(), "--work-tree", folder.string()};
    auto git_folder = [&](std::vector<std::string> args) {
        std::vector<std::string> all = in_folder;
        all.insert(all.end(), args.begin(), args.end());
        return must_git(all);
    };
    git_folder({"add", "-A"});
    git_folder({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
    const std::string first = ws.main_tip();
    write_file(folder / "f.txt", "v2\n");
    git_folder({"add", "-A"});
    git_folder({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "second"});
    write_file(folder / "f.txt", "v3 unrecorded\n");
    write_file(folder / "untracked.txt", "the user's\n");

    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), folder.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(folder / "f.txt"), "v1\n");
    EXPECT_EQ(read_file(folder / "untracked.txt"), "the user's\n");
    EXPECT_EQ(ws.main_tip(), first);
    const std::string reflog = ws.git_dir({"log", "-g", "--format=%H %s", "main"});
    const auto at = reflog.find(" Sync folder state");
    ASSERT_NE(at, std::string::npos) << reflog;
    const auto line_start = reflog.rfind('\n', at);
    const std::string sync = reflog.substr(line_start == std::string::npos ? 0 : line_start + 1, 40);
    EXPECT_EQ(ws.git_dir({"show", sync + ":f.txt"}), "v3 unrecorded");
}

// A restore of the user's folder killed after its record: the record took in a file of the user's
// that was not ignored then (its .gitignore taken away), and the restore had already written the
// .gitignore back. The next snapshot keeps that file, which `main` tracks now, as git keeps a
// tracked file an ignore rule matches: nobody deleted it.
TEST_F(Restore, AFileTheRecordTookInStaysInMainAfterARestoreKilledPastTheRecord) {
    const fs::path folder = ws.folder();
    write_file(folder / ".gitignore", "*.log\n");
    write_file(folder / "f.txt", "v1\n");
    const checkpoint::CancelFlag never{false};
    const auto snapshot = [&] {
        auto taken = checkpoint::snapshot_folder_to_main(folder, ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                         checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                         checkpoint::Progress{});
        ASSERT_TRUE(taken.ok()) << taken.error();
    };
    snapshot();
    const std::string first = ws.main_tip();
    write_file(folder / "f.txt", "v2\n");
    snapshot();
    fs::remove(folder / ".gitignore");
    write_file(folder / "debug.log", "the user's log\n");

    // Killed as it comes to write f.txt: the .gitignore (first in the tree's order) is back.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        checkpoint::on_restore_write.set([](std::string_view path) {
            if (path == "f.txt") ::_exit(0);
        });
        (void)checkpoint::restore_checkpoint(ws.gitdir(), folder.string(), short_of(first));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restore never came to write f.txt";
    ASSERT_EQ(read_file(folder / ".gitignore"), "*.log\n");
    const std::string recorded = ws.main_tip();
    EXPECT_EQ(ws.git_dir({"show", recorded + ":debug.log"}), "the user's log");

    snapshot();
    EXPECT_EQ(ws.git_dir({"ls-tree", "--name-only", "main", "debug.log"}), "debug.log");
    EXPECT_EQ(read_file(folder / "debug.log"), "the user's log\n");
}

// A link the restore takes out of its way goes only while it is the link the restore recorded: one
// swapped in since (another target, an edit no commit holds) stays, and the restore stops, naming it.
TEST_F(Restore, ALinkSwappedSinceTheRecordStaysInTheWayAndTheRestoreStops) {
    write_file(session / "notes.txt", "v1\n");
    write_file(session / "other.txt", "kept\n");
    const std::string first = ws.commit_all(session, "old");
    fs::remove(session / "notes.txt");
    fs::create_symlink("a", session / "notes.txt");
    fs::remove(session / "other.txt");
    fs::create_symlink("c", session / "other.txt");
    ws.commit_all(session, "links");
    bool swapped = false;
    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> swapping(
        platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
            if (name != "notes.txt" || swapped) return;
            swapped = true;
            fs::remove(session / "notes.txt");
            fs::create_symlink("b", session / "notes.txt");
        });
    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(),
              "Couldn't restore: notes.txt changed while the restore was writing, so Tolvane put back the files it "
              "had already restored and kept that change. Restore again to go back to that checkpoint.");
    EXPECT_EQ(fs::read_symlink(session / "notes.txt"), "b");
    EXPECT_EQ(fs::read_symlink(session / "other.txt"), "c");
}

// A file `pid` holds open where a restore writes: in the session (its `.git` link aside) or in the
// repository's staging folder, as /proc shows it; empty when there is none.
std::string restored_file_open(pid_t pid, const fs::path& session, const fs::path& repository) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (ec) continue;
        if (target.starts_with(session.string() + "/") && !target.ends_with("/.git")) return target;
        if (target.starts_with(repository.string() + "/") && target.find("/restore-staging/") != std::string::npos)
            return target;
    }
    return {};
}

TEST_F(Restore, ARestoreKilledWhileItWritesLeavesEveryFileWhole) {
    // Three files of 9 MiB (under the snapshot limit), each written long enough to be caught open.
    const std::vector<std::string> names{"a.bin", "b.bin", "c.bin"};
    for (const auto& name : names) write_file(session / name, std::string(9u << 20, 'o'));
    const std::string first = ws.commit_all(session, "old");
    for (const auto& name : names) write_file(session / name, std::string(9u << 20, 'n'));
    ws.commit_all(session, "new");
    const fs::path repository = ws.gitdir();

    // The restorer is killed once /proc shows it holding a file open in the session or in the
    // repository's staging folder (where the restored bytes go first).
    std::string seen;
    {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            (void)checkpoint::restore_checkpoint(repository, session.string(), short_of(first));
            ::_exit(0);
        }
        int status = 0;
        while (seen.empty() && ::waitpid(pid, &status, WNOHANG) == 0) seen = restored_file_open(pid, session, repository);
        if (!seen.empty()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    ASSERT_FALSE(seen.empty()) << "the restorer never showed a file open";
    for (const auto& name : names) {
        const std::string bytes = read_file(session / name);
        EXPECT_TRUE(bytes == std::string(9u << 20, 'o') || bytes == std::string(9u << 20, 'n'))
            << name << " is cut: " << bytes.size() << " bytes (seen open: " << seen << ")";
    }
}

// A tracked folder swapped for a link to a folder outside, and ignored (so no snapshot holds the
// link): the restore takes away the folder's files the checkpoint lacks, never what the link leads to.
TEST_F(Restore, AFileTakenAwayUnderAnIgnoredLinkIsNotTakenFromWhereTheLinkLeads) {
    write_file(session / "a.txt", "v1\n");
    const std::string first = ws.commit_all(session, "first");
    write_file(session / "sub/f.txt", "tracked\n");
    ws.commit_all(session, "second");
    fs::remove_all(session / "sub");
    write_file(ws.root() / "outside/f.txt", "precious\n");
    fs::create_directory_symlink(ws.root() / "outside", session / "sub");
    write_file(session / ".gitignore", "sub\n");

    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(ws.root() / "outside/f.txt"), "precious\n");
    EXPECT_EQ(read_file(session / "a.txt"), "v1\n");
}

// A folder the user swapped for a link: an ignored link no checkpoint holds makes the restore
// refuse, a link a checkpoint holds is taken away before the folder is written; either way nothing
// is written where the link leads.
TEST_F(Restore, ARestoredFileIsNeverWrittenThroughALinkInPlaceOfItsFolder) {
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored link" : "checkpointed link");
        write_file(session / ".gitignore", "");
        write_file(session / "sub/f.txt", "tracked\n");
        const std::string first = ws.commit_all(session, ignored ? "first ignored" : "first kept");
        fs::remove_all(session / "sub");
        write_file(ws.root() / "outside/f.txt", "precious\n");
        fs::create_directory_symlink(ws.root() / "outside", session / "sub");
        if (ignored) write_file(session / ".gitignore", "sub\n");
        ws.commit_all(session, "second");

        auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
        EXPECT_EQ(read_file(ws.root() / "outside/f.txt"), "precious\n");
        if (ignored) {
            ASSERT_FALSE(restored.ok());
            EXPECT_TRUE(fs::is_symlink(session / "sub"));
            fs::remove(session / "sub");
        } else {
            ASSERT_TRUE(restored.ok()) << restored.error();
            EXPECT_FALSE(fs::is_symlink(session / "sub"));
            EXPECT_EQ(read_file(session / "sub/f.txt"), "tracked\n");
        }
        fs::remove_all(ws.root() / "outside");
    }
}

// A file the restore replaces keeps its own permission bits (a private file stays private) and
// takes only the executable bit from the checkpoint; a file it brings back gets the checkpoint's
// mode under the umask.
TEST_F(Restore, AReplacedFileKeepsItsOwnBitsAndTakesOnlyTheExecutableBit) {
    write_file(session / "secret.env", "TOKEN=1\n");
    write_file(session / "run.sh", "echo 1\n");
    write_file(session / "gone.txt", "back\n");
    ::chmod((session / "secret.env").c_str(), 0600);
    ::chmod((session / "run.sh").c_str(), 0700);
    const std::string first = ws.commit_all(session, "first");
    write_file(session / "secret.env", "TOKEN=2\n");
    ::chmod((session / "run.sh").c_str(), 0600);
    fs::remove(session / "gone.txt");
    ws.commit_all(session, "second");

    auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), short_of(first));
    ASSERT_TRUE(restored.ok()) << restored.error();

    const auto bits = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(read_file(session / "secret.env"), "TOKEN=1\n");
    EXPECT_EQ(bits(session / "secret.env"), 0600u);
    EXPECT_EQ(bits(session / "run.sh"), 0700u);
    EXPECT_EQ(bits(session / "gone.txt"), 0666u & ~mask);
    EXPECT_EQ(git_here({"status", "--porcelain"}), "");
}

TEST_F(Restore, AnUnknownIdOrTheEmptyBaselineChangesNothing) {
    write_file(session / "a.txt", "work\n");
    const std::string first = ws.commit_all(session, "first");
    const auto before = checkpoint_fixture::visible_state(session);
    const std::string baseline = ws.git_dir({"rev-list", "--max-parents=0", "main"});
    struct Case {
        std::string id;
        std::string error;
    };
    const Case cases[] = {
        {"0000dead", "Checkpoint '0000dead' not found"},
        {short_of(baseline), "Can't restore to the empty baseline \u2014 it predates the first snapshot."},
    };
    for (const Case& c : cases) {
        auto restored = checkpoint::restore_checkpoint(ws.gitdir(), session.string(), c.id);
        ASSERT_FALSE(restored.ok()) << c.id;
        EXPECT_EQ(restored.error(), c.error);
        EXPECT_EQ(checkpoint_fixture::visible_state(session), before);
        EXPECT_EQ(ws.git_dir({"rev-parse", BRANCH}), first);
    }
}

}  // namespace
