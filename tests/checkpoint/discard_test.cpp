// Discarding one checkpoint's change to one file on real repositories: the file put back with the
// right content and mode, or removed, and recorded as "Reverted <name>"; refusals that touch
// nothing (links, invalid paths, folders that lead out of the work tree).
#include "checkpoint/discard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/dirfd.h"
#include "platform/write_beside.h"
#include "process/process.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/names_made.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"
#include "support/mounts.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* DISCARD_BRANCH = "session/x-abc123";

mode_t mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

std::string short_of(const std::string& id) { return id.substr(0, 8); }

class Discard : public ::testing::Test {
protected:
    void SetUp() override { saved_umask = ::umask(022); }
    void TearDown() override { ::umask(saved_umask); }

    Workspace ws;
    fs::path session = ws.add_session();
    mode_t saved_umask = 0;

    tolvane::Result<std::optional<checkpoint::Checkpoint>> discard(const std::string& id, const std::string& file) {
        return checkpoint::discard_file(ws.gitdir(), session.string(), short_of(id), file);
    }
};

TEST_F(Discard, ADeletedExecutableComesBackExecutableAndIsRecorded) {
    write_file(session / "tool.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(session / "tool.sh", fs::perms(0755));
    ws.commit_all(session, "first");
    fs::remove(session / "tool.sh");
    const std::string deleted = ws.commit_all(session, "delete the tool");

    auto made = discard(deleted, "tool.sh");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(read_file(session / "tool.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of(session / "tool.sh"), 0755u);
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ((*made)->message, "Reverted tool.sh");
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%B", DISCARD_BRANCH}), "Reverted tool.sh\n\nFiles: 1");
    EXPECT_EQ(ws.git_dir({"ls-tree", DISCARD_BRANCH, "tool.sh"}).substr(0, 6), "100755");
}

TEST_F(Discard, ADeletedPlainFileComesBackWithTheModeOfANewFile) {
    write_file(session / "notes.txt", "notes\n");
    ws.commit_all(session, "first");
    fs::remove(session / "notes.txt");
    const std::string deleted = ws.commit_all(session, "delete");
    ASSERT_TRUE(discard(deleted, "notes.txt").ok());
    EXPECT_EQ(mode_of(session / "notes.txt"), 0644u);
}

TEST_F(Discard, AModifiedFileGetsItsOldContentAndKeepsItsOwnMode) {
    write_file(session / "run.sh", "v1\n");
    fs::permissions(session / "run.sh", fs::perms(0755));
    ws.commit_all(session, "first");
    write_file(session / "run.sh", "v2\n");
    const std::string changed = ws.commit_all(session, "change");
    write_file(session / "run.sh", "v3 later edit\n");
    fs::permissions(session / "run.sh", fs::perms(0700));

    auto made = discard(changed, "./run.sh");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(read_file(session / "run.sh"), "v1\n");
    EXPECT_EQ(mode_of(session / "run.sh"), 0700u);
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ((*made)->message, "Reverted run.sh");
    // The later edit is overwritten, but only after it was recorded.
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%B", std::string(DISCARD_BRANCH) + "~1"}),
              "Before discard\n\nFiles: 1");
    EXPECT_EQ(ws.git_dir({"show", std::string(DISCARD_BRANCH) + "~1:run.sh"}), "v3 later edit");
}

// A file's set-user-ID, set-group-ID and sticky bits belong to the content they were set on: the
// content put back keeps the file's read, write and executable bits only, as a restore's does.
TEST_F(Discard, SpecialBitsDoNotCarryOverToTheContentPutBack) {
    write_file(session / "tool", "v1\n");
    ws.commit_all(session, "first");
    write_file(session / "tool", "v2\n");
    const std::string changed = ws.commit_all(session, "change");
    ASSERT_EQ(::chmod((session / "tool").c_str(), 06755), 0);
    ASSERT_EQ(mode_of(session / "tool"), 06755u);
    auto made = discard(changed, "tool");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(read_file(session / "tool"), "v1\n");
    EXPECT_EQ(mode_of(session / "tool"), 0755u);
}

// The file is put back by a rename into place and no other name is ever made in its folder: a
// temporary named beside it (the plain atomic write's, for the instant between its link and its
// rename) was left in the work tree by a process killed there, and taken for a file of the user's.
TEST_F(Discard, NoNameButTheFilesOwnIsMadeInItsFolder) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "a deleted file" : "a modified file");
        const std::string name = deleted ? "gone.txt" : "kept.txt";
        write_file(session / "part" / name, "old\n");
        ws.commit_all(session, "first");
        if (deleted) {
            fs::remove(session / "part" / name);
        } else {
            write_file(session / "part" / name, "new\n");
        }
        const std::string changed = ws.commit_all(session, "change");
        testing_support::NamesMade made_in(session / "part");
        ASSERT_TRUE(made_in.ok());
        auto made = discard(changed, "part/" + name);
        const std::vector<std::string> named = made_in.names();
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_EQ(read_file(session / "part" / name), "old\n");
        EXPECT_EQ(named, std::vector<std::string>{name});
    }
}

TEST_F(Discard, ACreatedFileIsRemovedAndTheRemovalRecorded) {
    write_file(session / "keep.txt", "keep\n");
    ws.commit_all(session, "first");
    write_file(session / "dir/new.txt", "new\n");
    const std::string created = ws.commit_all(session, "create");
    auto made = discard(created, "dir/new.txt");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(fs::exists(session / "dir/new.txt"));
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ((*made)->message, "Reverted new.txt");
    EXPECT_FALSE(checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "cat-file", "-e",
                                          std::string(DISCARD_BRANCH).append(":dir/new.txt")})
                     .ok);

    // Nothing left to discard: no checkpoint.
    auto again = discard(created, "dir/new.txt");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->has_value());
}

// An edit made to the file after the "Before discard" walk took it in (the walk offers the paths in
// order: "zz.txt" comes after the file) is in no commit: the discard refuses and leaves it, instead
// of writing over or removing it. Table: a file the checkpoint created (the discard removes it) and
// one it changed (the discard writes the earlier content over it).
TEST_F(Discard, AnEditAfterThePresentStateWasRecordedIsLeftAsItIs) {
    struct Case {
        const char* name;
        bool existed_before;
    };
    for (const Case& c : {Case{"created", false}, Case{"changed", true}}) {
        SCOPED_TRACE(c.name);
        Workspace fresh;
        const fs::path tree = fresh.add_session();
        const std::string file = std::string(c.name) + ".txt";
        write_file(tree / "keep.txt", "keep\n");
        if (c.existed_before) write_file(tree / file, "before\n");
        fresh.commit_all(tree, "first");
        write_file(tree / file, "the checkpoint's\n");
        const std::string checkpoint = fresh.commit_all(tree, "checkpoint");
        write_file(tree / "zz.txt", "a later file\n");

        bool edited = false;
        checkpoint::on_walk_path.set([&](std::string_view path) {
            if (path != "zz.txt" || edited) return;
            edited = true;
            write_file(tree / file, "the agent's edit meanwhile\n");
        });
        auto made = checkpoint::discard_file(fresh.gitdir(), tree.string(), short_of(checkpoint), file);
        checkpoint::on_walk_path.reset();
        ASSERT_TRUE(edited) << "the walk offered no zz.txt";
        ASSERT_FALSE(made.ok()) << "the discard went through";
        EXPECT_EQ(made.error(), "Couldn't discard " + file +
                                    ": it changed while Tolvane was saving the current state, so Tolvane left it as "
                                    "it is. Nothing was changed.");
        EXPECT_EQ(read_file(tree / file), "the agent's edit meanwhile\n");
        EXPECT_EQ(fresh.git_dir({"log", "-1", "--format=%s", DISCARD_BRANCH}), "Before discard");
    }
}

// An edit made at the moment the discard writes the file back (or removes it), past its check
// against what it recorded, is in no commit either: the write or the removal looks at the file
// once more at its last step, and the step that replaces or removes it proves what it took out,
// leaving the edit. Table: a file the checkpoint changed (written back) and one it created
// (removed), the edit as the write begins or past its last look.
TEST_F(Discard, AnEditAtTheMomentOfTheWriteIsLeftAsItIs) {
    struct Case {
        const char* name;
        bool existed_before;
        bool past_last_check;
    };
    for (const Case& c : {Case{"changed", true, false}, Case{"created", false, false}, Case{"changed", true, true},
                          Case{"created", false, true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.past_last_check ? ", past the last look" : ""));
        Workspace fresh;
        const fs::path tree = fresh.add_session();
        const std::string file = std::string(c.name) + ".txt";
        write_file(tree / "keep.txt", "keep\n");
        if (c.existed_before) write_file(tree / file, "before\n");
        fresh.commit_all(tree, "first");
        write_file(tree / file, "the checkpoint's\n");
        const std::string checkpoint = fresh.commit_all(tree, "checkpoint");

        bool edited = false;
        testing_support::HookOverride<void(const std::string&)> edit(checkpoint::on_discard_write, [&](const std::string&) {
            if (c.past_last_check) return;
            edited = true;
            write_file(tree / file, "the agent's edit at that moment\n");
        });
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> past(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (!c.past_last_check || edited || name != file) return;
                edited = true;
                write_file(tree / file, "the agent's edit at that moment\n");
            });
        auto made = checkpoint::discard_file(fresh.gitdir(), tree.string(), short_of(checkpoint), file);
        ASSERT_TRUE(edited) << "the discard did not reach its write";
        ASSERT_FALSE(made.ok()) << "the discard went through";
        EXPECT_EQ(made.error(), "Couldn't discard " + file +
                                    ": it changed while Tolvane was saving the current state, so Tolvane left it as it is. "
                                    "Nothing was changed.");
        EXPECT_EQ(read_file(tree / file), "the agent's edit at that moment\n");
    }
}

// The executable bit set alone at the moment of the write, past the recording: the recording holds
// the file without it, so the discard refuses as at any edit and the file keeps its bit.
TEST_F(Discard, AnExecutableBitSetAtTheMomentOfTheWriteIsLeftAsItIs) {
    for (const bool past_last_check : {false, true}) {
        SCOPED_TRACE(past_last_check ? "past the last look" : "as the write begins");
        Workspace fresh;
        const fs::path tree = fresh.add_session();
        write_file(tree / "changed.txt", "before\n");
        fresh.commit_all(tree, "first");
        write_file(tree / "changed.txt", "the checkpoint's\n");
        const std::string checkpoint = fresh.commit_all(tree, "checkpoint");
        bool edited = false;
        const auto make_executable = [&] {
            edited = true;
            fs::permissions(tree / "changed.txt", fs::perms::owner_exec, fs::perm_options::add);
        };
        testing_support::HookOverride<void(const std::string&)> edit(checkpoint::on_discard_write, [&](const std::string&) {
            if (!past_last_check && !edited) make_executable();
        });
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> past(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (past_last_check && !edited && name == "changed.txt") make_executable();
            });
        auto made = checkpoint::discard_file(fresh.gitdir(), tree.string(), short_of(checkpoint), "changed.txt");
        ASSERT_TRUE(edited) << "the discard did not reach its write";
        ASSERT_FALSE(made.ok()) << "the discard went through";
        EXPECT_EQ(made.error(), "Couldn't discard changed.txt: it changed while Tolvane was saving the current state, "
                                "so Tolvane left it as it is. Nothing was changed.");
        EXPECT_EQ(read_file(tree / "changed.txt"), "the checkpoint's\n");
        EXPECT_NE(fs::status(tree / "changed.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}

TEST_F(Discard, RefusalsTouchNothing) {
    const fs::path outside = ws.root() / "outside";
    fs::create_directories(outside);
    write_file(outside / "f.txt", "outside\n");
    fs::create_symlink("target.txt", session / "link");
    write_file(session / "target.txt", "target\n");
    write_file(session / "plain.txt", "plain\n");
    ws.commit_all(session, "first");
    fs::remove(session / "link");
    fs::create_symlink(outside, session / "out");
    fs::remove(session / "plain.txt");
    fs::create_symlink("target.txt", session / "plain.txt");
    const std::string second = ws.commit_all(session, "second");
    fs::create_directories(session / "sub");
    write_file(session / "sub/x", "x\n");

    struct Case {
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"link", "Can't discard link \u2014 before this checkpoint it was a symbolic link, which Tolvane doesn't put back."},
        {"plain.txt", "Can't discard plain.txt \u2014 it is a symbolic link, not a file Tolvane snapshotted."},
        {"../x", "Invalid file path: ../x"},
        {"/etc/passwd", "Invalid file path: /etc/passwd"},
        {"sub/../plain.txt", "Invalid file path: sub/../plain.txt"},
        {"out/f.txt", "Can't discard out/f.txt \u2014 its folder resolves outside the workspace."},
    };
    const auto before = checkpoint_fixture::visible_state(session, true);
    const auto outside_before = checkpoint_fixture::visible_state(outside, true);
    const std::string tip = ws.git_dir({"rev-parse", DISCARD_BRANCH});
    for (const Case& c : cases) {
        auto made = discard(second, c.file);
        ASSERT_FALSE(made.ok()) << c.file;
        EXPECT_EQ(made.error(), c.error);
        EXPECT_EQ(checkpoint_fixture::visible_state(session, true), before) << c.file;
        EXPECT_EQ(checkpoint_fixture::visible_state(outside, true), outside_before) << c.file;
        EXPECT_EQ(ws.git_dir({"rev-parse", DISCARD_BRANCH}), tip);
    }
    auto unknown = discard("0000dead", "plain.txt");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Checkpoint '0000dead' not found");
}

// The agent's git made a sparse checkout after the checkpoint (cone "src": docs/ leaves the
// worktree, its entries flagged skip-worktree, or folded into one entry of a sparse index): a file
// of docs/ that the checkpoint changed or created is refused for what it is, outside the
// session's sparse checkout, before anything is recorded (it used to be refused as changed while
// Tolvane saved, or its removal answered as done though the next checkpoint still held it).
TEST_F(Discard, AFileOutsideTheSessionsSparseCheckoutIsRefusedForThatReason) {
    write_file(session / "a.txt", "a\n");
    write_file(session / "src/main.c", "int main;\n");
    write_file(session / "docs/guide.md", "the guide\n");
    ws.commit_all(session, "first");
    write_file(session / "docs/guide.md", "the guide, changed\n");
    write_file(session / "docs/new.md", "new\n");
    const std::string second = ws.commit_all(session, "second");
    const struct {
        const char* name;
        std::vector<std::string> sparse;
    } checkouts[] = {
        {"a sparse checkout", {"sparse-checkout", "set", "--cone", "src"}},
        {"a sparse checkout with a sparse index", {"sparse-checkout", "set", "--cone", "--sparse-index", "src"}},
    };
    for (const auto& checkout : checkouts) {
        SCOPED_TRACE(checkout.name);
        must_git(checkout.sparse, session);
        ASSERT_FALSE(fs::exists(session / "docs"));
        const auto before = checkpoint_fixture::visible_state(session, true);
        const std::string tip = ws.git_dir({"rev-parse", DISCARD_BRANCH});
        for (const std::string file : {"docs/guide.md", "docs/new.md"}) {
            SCOPED_TRACE(file);
            auto made = discard(second, file);
            ASSERT_FALSE(made.ok()) << "the discard went through";
            EXPECT_EQ(made.error(), "Can't discard " + file +
                                        " \u2014 it lies outside the session's sparse checkout. Nothing was changed "
                                        "\u2014 add its folder to the sparse checkout and try again.");
            EXPECT_EQ(checkpoint_fixture::visible_state(session, true), before);
            EXPECT_EQ(ws.git_dir({"rev-parse", DISCARD_BRANCH}), tip);
        }
        must_git({"sparse-checkout", "disable"}, session);
    }
    // Inside the cone the discard goes on as ever.
    must_git({"sparse-checkout", "set", "--cone", "docs"}, session);
    auto made = discard(second, "docs/guide.md");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(read_file(session / "docs/guide.md"), "the guide\n");
}

// A folder standing where the checkpoint's file was (an agent made it later) is neither overwritten
// nor removed: the discard refuses before it records anything, for a file the checkpoint changed
// (which it would put back) and for one it created (which it would remove).
TEST_F(Discard, AFolderWhereTheFileStoodIsRefusedAndLeftAlone) {
    write_file(session / "changed.txt", "v1\n");
    ws.commit_all(session, "first");
    write_file(session / "changed.txt", "v2\n");
    write_file(session / "created.txt", "new\n");
    const std::string second = ws.commit_all(session, "second");
    for (const std::string file : {"changed.txt", "created.txt"}) {
        fs::remove(session / file);
        write_file(session / file / "inside.txt", "the agent's later work\n");
    }
    ws.commit_all(session, "files turned into folders");
    const auto before = checkpoint_fixture::visible_state(session, true);
    const std::string tip = ws.git_dir({"rev-parse", DISCARD_BRANCH});
    for (const std::string file : {"changed.txt", "created.txt"}) {
        auto made = discard(second, file);
        ASSERT_FALSE(made.ok()) << file;
        EXPECT_EQ(made.error(), "Can't discard " + file +
                                    " \u2014 it is a folder now, not a file Tolvane snapshotted. Nothing was changed.");
        EXPECT_EQ(checkpoint_fixture::visible_state(session, true), before) << file;
        EXPECT_EQ(ws.git_dir({"rev-parse", DISCARD_BRANCH}), tip) << file;
    }
}

// A file standing where the checkpoint's file had its folder (an agent turned the folder back into
// a file later) is neither overwritten nor removed: the discard refuses before it records anything,
// naming that file, for a file the checkpoint changed and for one it created.
TEST_F(Discard, AFileWhereTheFilesFolderStoodIsRefusedAndLeftAlone) {
    write_file(session / "logo.png" / "changed.txt", "v1\n");
    ws.commit_all(session, "first");
    write_file(session / "logo.png" / "changed.txt", "v2\n");
    write_file(session / "logo.png" / "deep" / "created.txt", "new\n");
    const std::string second = ws.commit_all(session, "second");
    fs::remove_all(session / "logo.png");
    write_file(session / "logo.png", "the agent's later image\n");
    ws.commit_all(session, "the folder turned into a file");
    const auto before = checkpoint_fixture::visible_state(session, true);
    const std::string tip = ws.git_dir({"rev-parse", DISCARD_BRANCH});
    for (const std::string file : {"logo.png/changed.txt", "logo.png/deep/created.txt"}) {
        auto made = discard(second, file);
        ASSERT_FALSE(made.ok()) << file;
        EXPECT_EQ(made.error(), "Can't discard " + file +
                                    " \u2014 logo.png is a file now, not the folder that held it. Nothing was changed.");
        EXPECT_EQ(checkpoint_fixture::visible_state(session, true), before) << file;
        EXPECT_EQ(ws.git_dir({"rev-parse", DISCARD_BRANCH}), tip) << file;
    }
}

// A checkpoint that turned a whole folder into a file of the same name created that file where no
// file stood before: discarding it removes the file, as for any file the checkpoint created, and
// the file (with the edit made since) is in the "Before discard" recording first. The folder's own files are paths of their
// own, each discarded by its name.
TEST_F(Discard, AFileThatTookAFoldersPlaceIsRemovedLikeACreatedFile) {
    write_file(session / "src" / "main.c", "int main() {}\n");
    write_file(session / "keep.txt", "keep\n");
    ws.commit_all(session, "first");
    fs::remove_all(session / "src");
    write_file(session / "src", "the folder is a file now\n");
    const std::string turned = ws.commit_all(session, "the folder turned into a file");
    write_file(session / "src", "the user's later edit\n");
    auto made = discard(turned, "src");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ((*made)->message, "Reverted src");
    EXPECT_FALSE(fs::exists(fs::symlink_status(session / "src")));
    EXPECT_EQ(read_file(session / "keep.txt"), "keep\n");
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%s", std::string(DISCARD_BRANCH) + "~1"}), "Before discard");
    EXPECT_EQ(ws.git_dir({"show", std::string(DISCARD_BRANCH) + "~1:src"}), "the user's later edit");
    EXPECT_FALSE(checkpoint_fixture::git({"--git-dir", ws.gitdir().string(), "cat-file", "-e",
                                          std::string(DISCARD_BRANCH).append(":src")})
                     .ok);
}

// An agent's save right after the discard's last check of the file, before the step that writes
// it back or removes it (`platform::past_last_check`): the discard proves the file it replaces or
// removes, so the save stays and the discard answers that it left the file as it is.
TEST_F(Discard, AnEditRightAfterTheLastCheckIsNeitherWrittenOverNorRemoved) {
    const struct {
        const char* name;
        const char* file;
        bool added;  // the checkpoint added the file, so the discard removes it
    } cases[] = {{"a file written back", "f.txt", false}, {"a file removed", "new.txt", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(session / "f.txt", "v1\n");
        ws.commit_all(session, std::string("base of ") + c.name);
        write_file(session / "f.txt", "v2\n");
        if (c.added) write_file(session / c.file, "added\n");
        const std::string changed = ws.commit_all(session, std::string("change of ") + c.name);
        bool edited = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (edited || name != c.file) return;
                edited = true;
                write_file(session / c.file, "the agent's save\n");
            });
        auto made = discard(changed, c.file);
        EXPECT_TRUE(edited);
        EXPECT_FALSE(made.ok()) << "discarded over the save";
        if (!made.ok()) {
            EXPECT_EQ(made.error(), std::string("Couldn't discard ") + c.file +
                                        ": it changed while Tolvane was saving the current state, so Tolvane left it "
                                        "as it is. Nothing was changed.");
        }
        ASSERT_TRUE(fs::exists(session / c.file));
        EXPECT_EQ(read_file(session / c.file), "the agent's save\n");
        ws.expect_fsck_clean();
        fs::remove(session / "new.txt");
        ws.commit_all(session, std::string("after ") + c.name);
    }
}

// The agent renames the file's folder right after the discard's last look at the file (`mv docs
// docs-moved`): the discard holds the folder open, and its descriptor follows the rename. The
// discard leaves docs-moved as the agent has it and answers that the file changed; a removal and a
// write back alike. Before, the removal went on in the folder's new place and took the agent's
// docs-moved/deep/more.md away, in no file and no commit.
TEST_F(Discard, AFolderRenamedRightAfterTheLastCheckKeepsTheFileInItsNewPlace) {
    const struct {
        const char* name;
        bool added;  // the checkpoint added the file, so the discard removes it
    } cases[] = {{"a file removed", true}, {"a file written back", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(session / "docs-moved");
        if (!c.added) write_file(session / "docs/deep/more.md", "v1\n");
        write_file(session / "keep.txt", std::string("base of ") + c.name + "\n");
        ws.commit_all(session, std::string("base of ") + c.name);
        write_file(session / "docs/deep/more.md", "the checkpoint's\n");
        const std::string changed = ws.commit_all(session, std::string("change of ") + c.name);
        bool renamed = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (renamed || name != "more.md") return;
                renamed = true;
                fs::rename(session / "docs", session / "docs-moved");
            });
        auto made = discard(changed, "docs/deep/more.md");
        ASSERT_TRUE(renamed) << "the discard never came to the file";
        EXPECT_FALSE(made.ok()) << "the discard answered as if it had the file";
        ASSERT_TRUE(fs::exists(session / "docs-moved/deep/more.md")) << "the agent's file is in no folder";
        EXPECT_EQ(read_file(session / "docs-moved/deep/more.md"), "the checkpoint's\n");
        EXPECT_FALSE(fs::exists(session / "docs"));
        ws.expect_fsck_clean();
        ws.commit_all(session, std::string("after ") + c.name);
    }
}

// The same rename, and then, once the file is out of its place and before the discard reaches the
// folder again, the agent goes on: renames the folder once more, moves it away and leaves a link to
// outside the work tree in its place, or saves a file of its own under the file's name in the
// renamed folder. The file goes back through the folder held open, wherever that folder is now,
// never through the link, and never over the agent's own file.
TEST_F(Discard, AFolderMovedOnAfterTheFileIsOutOfItsPlaceStillKeepsIt) {
    const fs::path outside = ws.root() / "outside-of-the-tree";
    fs::create_directories(outside);
    const struct {
        const char* name;
        const char* then;       // what the agent does next: "rename", "link", "own file", "rmdir"
        const char* lands;      // where the file stands after the discard
        const char* holds;      // what it holds
    } cases[] = {
        {"renamed once more", "rename", "docs-again/deep/more.md", "the checkpoint's\n"},
        {"moved away, a link to outside in its place", "link", "docs-away/deep/more.md", "the checkpoint's\n"},
        {"the agent's own file under its name", "own file", "docs-moved/deep/more.md", "the agent's own\n"},
        // Emptied by the file's absence, for a removal; a write back's copy is in it then.
        {"the folder removed", "rmdir", "docs-moved/deep/more.md", "the checkpoint's\n"},
    };
    int n = 0;
    for (const bool added : {true, false})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(added ? "a file removed" : "a file written back");
        for (const char* left : {"docs-moved", "docs-again", "docs-away"}) fs::remove_all(session / left);
        if (fs::is_symlink(session / "docs-moved")) fs::remove(session / "docs-moved");
        if (!added) write_file(session / "docs/deep/more.md", "v1\n");
        write_file(session / "keep.txt", "base " + std::to_string(++n) + "\n");
        ws.commit_all(session, "base " + std::to_string(n));
        write_file(session / "docs/deep/more.md", "the checkpoint's\n");
        const std::string changed = ws.commit_all(session, "change " + std::to_string(n));
        bool renamed = false, went_on = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (renamed || name != "more.md") return;
                renamed = true;
                fs::rename(session / "docs", session / "docs-moved");
            });
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> out(
            platform::taken_out_of_place, [&](const platform::Fd&, const std::string&) {
                if (!renamed || went_on) return;
                went_on = true;
                const std::string then = c.then;
                if (then == "rename") fs::rename(session / "docs-moved", session / "docs-again");
                if (then == "link") {
                    fs::rename(session / "docs-moved", session / "docs-away");
                    fs::create_directory_symlink(outside, session / "docs-moved");
                }
                if (then == "own file") write_file(session / "docs-moved/deep/more.md", "the agent's own\n");
                if (then == "rmdir") {
                    std::error_code not_empty;
                    fs::remove(session / "docs-moved/deep", not_empty);
                }
            });
        auto made = discard(changed, "docs/deep/more.md");
        ASSERT_TRUE(went_on) << "the discard never took the file out";
        ASSERT_FALSE(made.ok()) << "the discard answered as if it had the file";
        if (std::string(c.then) == "rmdir" && !fs::exists(session / "docs-moved/deep")) {
            // It cannot go back: the answer says so, and where the file is kept (before, it said
            // "left it as it is" of a file in no folder).
            EXPECT_EQ(made.error(), "Couldn't discard docs/deep/more.md: its folder was removed while Tolvane had "
                                    "the file out of its place, so Tolvane couldn't put it back. It is kept as it "
                                    "was in the last checkpoint.");
            EXPECT_EQ(ws.git_dir({"show", std::string(DISCARD_BRANCH) + ":docs/deep/more.md"}), "the checkpoint's");
        } else {
            EXPECT_EQ(fs::is_regular_file(session / c.lands) ? read_file(session / c.lands) : std::string(), c.holds);
        }
        EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
        EXPECT_FALSE(fs::exists(session / "docs"));
        if (fs::is_symlink(session / "docs-moved")) fs::remove(session / "docs-moved");
        ws.expect_fsck_clean();
        ws.commit_all(session, "after " + std::to_string(n));
    }
}

// The file's folder swapped for a link after the discard's last look at it (another process may do
// it at any moment) does not carry the write out of the work tree: the folder is opened beneath
// the work tree following no link, so the swap is refused and nothing outside changes. Both with
// the kernel's openat2 and with the walk of one name at a time.
TEST_F(Discard, AFolderSwappedForALinkOutOfTheWorkTreeIsNotWrittenThrough) {
    const fs::path outside = ws.root() / "outside";
    write_file(outside / "f.txt", "outside\n");
    write_file(session / "part" / "f.txt", "v1\n");
    ws.commit_all(session, "first");
    const auto outside_before = checkpoint_fixture::visible_state(outside, true);
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "the walk" : "openat2");
        platform::detail::walk_beneath_always(walk);
        const std::string later = walk ? "v2 walked\n" : "v2\n";
        write_file(session / "part" / "f.txt", later);
        const std::string changed = ws.commit_all(session, "change");

        bool swapped = false;
        testing_support::HookOverride<void(const std::string&)> swap(checkpoint::on_discard_write, [&](const std::string&) {
            fs::rename(session / "part", ws.root() / "moved");
            fs::create_directory_symlink(outside, session / "part");
            swapped = true;
        });
        auto made = discard(changed, "part/f.txt");
        platform::detail::walk_beneath_always(false);
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(made.ok()) << "the discard wrote through the link";
        EXPECT_EQ(made.error(), "Can't discard part/f.txt \u2014 its folder resolves outside the workspace.");
        EXPECT_EQ(checkpoint_fixture::visible_state(outside, true), outside_before);
        EXPECT_EQ(read_file(ws.root() / "moved" / "f.txt"), later);
        fs::remove(session / "part");
        fs::rename(ws.root() / "moved", session / "part");
        ws.commit_all(session, "back");
    }
}

// Descriptors running out at any point of the write (the limit lowered right before it, to a few
// more than are open) either fail the discard with the file as it was, or put the file back whole;
// either way no copy is left in the work tree.
TEST_F(Discard, DescriptorsRunningOutDuringTheWriteLeaveTheFileWholeAndNoCopy) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    bool failed_once = false;
    std::vector<int> fillers;
    for (int spare = 0; spare <= 8; ++spare) {
        SCOPED_TRACE("descriptors beyond the highest open: " + std::to_string(spare));
        write_file(session / "part" / "f.txt", "v1\n");
        ws.commit_all(session, "base " + std::to_string(spare));
        write_file(session / "part" / "f.txt", "v2 " + std::to_string(spare) + "\n");
        const std::string changed = ws.commit_all(session, "change " + std::to_string(spare));
        testing_support::HookOverride<void(const std::string&)> lower(checkpoint::on_discard_write, [&](const std::string&) {
            int highest = 0;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
                highest = std::max(highest, std::stoi(entry.path().filename().string()));
            // The free numbers below the highest are taken first, so exactly `spare` stay free.
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < highest;) fillers.push_back(fd);
            struct rlimit low = saved;
            low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
            ::setrlimit(RLIMIT_NOFILE, &low);
        });
        testing_support::HookOverride<void(std::string_view)> raise(checkpoint::on_walk_path,
                                                                     [&](std::string_view) { ::setrlimit(RLIMIT_NOFILE, &saved); });
        auto made = discard(changed, "part/f.txt");
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        for (const int fd : fillers) ::close(fd);
        fillers.clear();
        if (made.ok()) {
            EXPECT_EQ(read_file(session / "part" / "f.txt"), "v1\n");
        } else {
            failed_once = true;
            EXPECT_EQ(made.error().rfind("Failed to write part/f.txt: ", 0), 0u) << made.error();
            EXPECT_EQ(read_file(session / "part" / "f.txt"), "v2 " + std::to_string(spare) + "\n");
        }
        for (const auto& entry : fs::directory_iterator(session / "part"))
            EXPECT_EQ(entry.path().filename(), "f.txt");
    }
    EXPECT_TRUE(failed_once) << "no limit was low enough to fail the write";
}

// The stage's spare folder in the worktree's own repository folder replaced by something else (a
// file, a link to a folder of the work tree) is neither written through nor emptied through: the
// discard puts the file back and everything else in the work tree stays as it was.
TEST_F(Discard, ASpareFolderReplacedByAFileOrALinkIsNotWrittenThrough) {
    write_file(session / "keep" / "mine.txt", "the user's\n");
    write_file(session / "f.txt", "v1\n");
    ws.commit_all(session, "first");
    const fs::path own = must_git({"-C", session.string(), "rev-parse", "--absolute-git-dir"});
    const fs::path spare = own / "restore-staging";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a folder of the work tree" : "a file");
        write_file(session / "f.txt", link ? "v2 link\n" : "v2 file\n");
        const std::string changed = ws.commit_all(session, "change");
        std::error_code ec;
        fs::remove_all(spare, ec);
        if (link) {
            fs::create_directory_symlink(session / "keep", spare);
        } else {
            write_file(spare, "not a folder\n");
        }
        auto made = discard(changed, "f.txt");
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_EQ(read_file(session / "f.txt"), "v1\n");
        auto state = checkpoint_fixture::visible_state(session, false);
        EXPECT_EQ(state.erase("f.txt"), 1u);
        const std::map<std::string, std::string> rest{{"keep/", ""}, {"keep/mine.txt", "the user's\n"}};
        EXPECT_EQ(state, rest);
        ws.commit_all(session, "back");
    }
}

// Odd entries at the target. A name starting with "-" is a name like any other. A FIFO standing
// where the file was (a reader of it would wait forever) is in no snapshot: the discard refuses,
// without opening it, and leaves it there.
TEST_F(Discard, ANameStartingWithADashIsPutBackAndAFifoIsRefusedUnopened) {
    write_file(session / "-rf", "v1\n");
    write_file(session / "pipe", "v1\n");
    ws.commit_all(session, "first");
    write_file(session / "-rf", "v2\n");
    write_file(session / "pipe", "v2\n");
    const std::string changed = ws.commit_all(session, "change");

    auto dashed = discard(changed, "-rf");
    ASSERT_TRUE(dashed.ok()) << dashed.error();
    EXPECT_EQ(read_file(session / "-rf"), "v1\n");

    fs::remove(session / "pipe");
    ASSERT_EQ(::mkfifo((session / "pipe").c_str(), 0644), 0);
    auto piped = discard(changed, "pipe");
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error(), "Couldn't discard pipe: it changed while Tolvane was saving the current state, so Tolvane "
                             "left it as it is. Nothing was changed.");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(session / "pipe")));
}

// A file the discard would overwrite or delete but cannot read is in no snapshot: the "Before
// discard" walk skips it, so the discard refuses as for a file too large to keep. The case runs as
// "nobody" when the suite runs as root, whom mode 000 does not stop; the child does it all itself.
constexpr const char* UNREADABLE_CHILD = "TOLVANE_DISCARD_UNREADABLE_CHILD";

// Everything in `dir` committed with git as a checkpoint would: on the session's branch, or for the
// user's folder on `main` of the private repository; the new id.
std::string commit_everything(const Workspace& ws, const fs::path& dir, bool session, const std::string& message) {
    if (session) return ws.commit_all(dir, message);
    const std::vector<std::string> in{"--git-dir", ws.gitdir().string(), "--work-tree", dir.string()};
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), in.begin(), in.end());
        return must_git(args, dir);
    };
    git({"add", "-A"});
    git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", message});
    return ws.main_tip();
}

void unreadable_case() {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        Workspace ws;
        const fs::path dir = session ? ws.add_session() : ws.folder();
        const std::string branch = session ? DISCARD_BRANCH : "main";
        write_file(dir / "kept.txt", "v1\n");
        commit_everything(ws, dir, session, "first");
        write_file(dir / "kept.txt", "v2\n");
        write_file(dir / "made.txt", "made\n");
        const std::string second = commit_everything(ws, dir, session, "second");

        // kept.txt would be overwritten by a discard of `second`, made.txt deleted.
        for (const std::string file : {"kept.txt", "made.txt"}) {
            write_file(dir / file, "unrecorded " + file + "\n");
            ASSERT_EQ(::chmod((dir / file).c_str(), 0), 0);
            const std::string tip = ws.git_dir({"rev-parse", branch});
            auto made = checkpoint::discard_file(ws.gitdir(), dir.string(), short_of(second), file);
            ASSERT_FALSE(made.ok()) << file;
            EXPECT_EQ(made.error(), "Can't discard " + file +
                                        ": its current content can't be read to keep a copy of it (Permission "
                                        "denied). Nothing was changed.");
            EXPECT_EQ(ws.git_dir({"rev-parse", branch}), tip) << file;
            ASSERT_EQ(::chmod((dir / file).c_str(), 0644), 0);
            EXPECT_EQ(read_file(dir / file), "unrecorded " + file + "\n");
        }
    }
}

TEST(DiscardUnreadable, AFileThatCannotBeReadIsRefusedAndLeftAlone) {
    if (std::getenv(UNREADABLE_CHILD) || ::geteuid() != 0) {
        unreadable_case();
        return;
    }
    testing_support::TempDir home;
    ::chmod(home.path().c_str(), 0755);
    auto out = testing_support::rerun_as_nobody(
        "DiscardUnreadable.*",
        {{UNREADABLE_CHILD, "1"}, {"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}, std::chrono::seconds(120));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out << out->err;
}

// A discard killed (SIGKILL) while its copy waited under a name beside the file, on a folder
// without unnamed files (exFAT through FUSE), in a child of this test binary: whatever runs next on
// the folder, a checkpoint or another discard, sweeps the copy away and records none of it.
constexpr const char* KILLED_DISCARD = "TOLVANE_KILLED_DISCARD";

std::vector<std::string> staged_names_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".tolvane-", 0) == 0) found.push_back(entry.path().filename());
    return found;
}

TEST(KilledDiscard, TheCopyItNamedBesideTheFileIsSweptAndNeverRecorded) {
    if (const char* spec = std::getenv(KILLED_DISCARD)) {
        // gitdir, folder and checkpoint id, one per line.
        std::istringstream lines(spec);
        std::string gitdir, folder, id;
        std::getline(lines, gitdir);
        std::getline(lines, folder);
        std::getline(lines, id);
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        ASSERT_TRUE(accounts::set_current("tester"));
        platform::named_beside.set([](const platform::Fd&, const std::string&) { ::kill(::getpid(), SIGKILL); });
        (void)checkpoint::discard_file(gitdir, folder, id, "notes.txt");
        FAIL() << "the discard ended without being killed";
    }
    testing_support::TempDir parent;
    std::string why;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!odd) GTEST_SKIP() << why;
    // Each folder kind with each next step: exFAT through FUSE, and a folder bound from the disk the
    // private repository lies on (another mount of it: the restore's spare folder cannot serve it).
    const std::pair<bool, std::string> cases[] = {
        {false, "a checkpoint"}, {false, "another discard"}, {true, "a checkpoint"}, {true, "another discard"}};
    for (const auto& [bound, next] : cases) {
        SCOPED_TRACE(next + (bound ? ", a folder bound from the app's disk" : ", exFAT"));
        fs::path at = odd->root() / ("folder " + next);
        testing_support::Mounts mounts;
        if (bound) {
            at = parent.path() / ("bound " + next);
            const fs::path real = parent.path() / ("real " + next);
            fs::create_directories(at);
            fs::create_directories(real);
            ASSERT_TRUE(mounts.bind(real, at)) << std::strerror(errno);
        }
        Workspace ws(at);
        const fs::path folder = ws.folder();
        write_file(folder / "notes.txt", "v1\n");
        commit_everything(ws, folder, false, "first");
        write_file(folder / "notes.txt", "v2\n");
        const std::string second = commit_everything(ws, folder, false, "second");

        auto killed = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                             "--gtest_filter=KilledDiscard.*"},
                                    .env_set = {{KILLED_DISCARD, ws.gitdir().string() + "\n" + folder.string() + "\n" +
                                                                     short_of(second) + "\n"}}},
                                   std::chrono::seconds(120));
        ASSERT_TRUE(killed.ok()) << killed.error();
        ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
        ASSERT_EQ(staged_names_in(folder).size(), 1u) << "the kill left no copy beside the file";
        EXPECT_EQ(read_file(folder / "notes.txt"), "v2\n");

        if (next == "a checkpoint") {
            write_file(folder / "other.txt", "other\n");
            auto made = checkpoint::create_checkpoint(folder.string(), ws.gitdir(), {}, "after the kill");
            ASSERT_TRUE(made.ok()) << made.error();
        } else {
            auto made = checkpoint::discard_file(ws.gitdir(), folder.string(), short_of(second), "notes.txt");
            ASSERT_TRUE(made.ok()) << made.error();
            EXPECT_EQ(read_file(folder / "notes.txt"), "v1\n");
        }
        EXPECT_EQ(staged_names_in(folder), std::vector<std::string>{});
        const std::string recorded = ws.git_dir({"ls-tree", "-r", "--name-only", "main"});
        EXPECT_EQ(recorded.find(".tolvane-"), std::string::npos) << recorded;
    }
}

}  // namespace

// The user moves the file away (its folder renamed), replaces it with another file, makes a folder or
// a link of it, right after the discard's look at what stands there and before it opens the file to
// see it can be read: the discard goes on with what stands there then (a replacement is in "Before
// discard" before it is removed), or refuses in its own words, never "its current content can't be
// read" with the system's text for a file that was simply no longer there.
TEST_F(Discard, AFileMovedOrReplacedRightAfterTheLookGetsTheAnswerOfWhatStandsThereThen) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& session);
        bool every_look;      // the change comes at each look, not the first alone
        const char* refusal;  // empty: the discard goes through
        void (*after)(Workspace& w, const fs::path& session);
    };
    const fs::path file = "src/extra.c/inside.txt";
    const Case cases[] = {
        {"folder renamed away", [](const fs::path& s) { fs::rename(s / "src", s / "src-moved"); }, false, "",
         [](Workspace&, const fs::path& s) {
             EXPECT_EQ(read_file(s / "src-moved/extra.c/inside.txt"), "made by the agent\n");
             EXPECT_FALSE(fs::exists(fs::symlink_status(s / "src")));
         }},
        {"replaced by another file",
         [](const fs::path& s) {
             write_file(s / "src/extra.c/replacement", "the user's own\n");
             fs::rename(s / "src/extra.c/replacement", s / "src/extra.c/inside.txt");
         },
         false, "",
         [](Workspace& w, const fs::path& s) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(s / "src/extra.c/inside.txt")));
             EXPECT_EQ(w.git_dir({"log", "-1", "--format=%s", std::string(DISCARD_BRANCH) + "~1"}), "Before discard");
             EXPECT_EQ(w.git_dir({"show", std::string(DISCARD_BRANCH) + "~1:src/extra.c/inside.txt"}),
                       "the user's own");
         }},
        {"turned into a folder",
         [](const fs::path& s) {
             fs::remove(s / "src/extra.c/inside.txt");
             write_file(s / "src/extra.c/inside.txt/deeper.txt", "the user's own\n");
         },
         false,
         "Can't discard src/extra.c/inside.txt \u2014 it is a folder now, not a file Tolvane snapshotted. Nothing was "
         "changed.",
         [](Workspace&, const fs::path& s) {
             EXPECT_EQ(read_file(s / "src/extra.c/inside.txt/deeper.txt"), "the user's own\n");
         }},
        {"turned into a link",
         [](const fs::path& s) {
             fs::remove(s / "src/extra.c/inside.txt");
             fs::create_symlink("../../keep.txt", s / "src/extra.c/inside.txt");
         },
         false, "Can't discard src/extra.c/inside.txt \u2014 it is a symbolic link, not a file Tolvane snapshotted.",
         [](Workspace&, const fs::path& s) {
             EXPECT_EQ(fs::read_symlink(s / "src/extra.c/inside.txt"), "../../keep.txt");
         }},
        {"replaced at every look",
         [](const fs::path& s) {
             write_file(s / "src/extra.c/replacement", "the user's own\n");
             fs::rename(s / "src/extra.c/replacement", s / "src/extra.c/inside.txt");
         },
         true,
         "Can't discard src/extra.c/inside.txt \u2014 it kept being moved or replaced while Tolvane looked at it. "
         "Nothing was changed \u2014 try again once it stays put.",
         [](Workspace&, const fs::path& s) {
             EXPECT_EQ(read_file(s / "src/extra.c/inside.txt"), "the user's own\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const fs::path s = w.add_session();
        write_file(s / "keep.txt", "keep\n");
        write_file(s / "src/main.c", "int main() {}\n");
        w.commit_all(s, "first");
        write_file(s / file, "made by the agent\n");
        const std::string created = w.commit_all(s, "create");
        int looks = 0;
        testing_support::HookOverride<void(const std::string&)> change(checkpoint::on_discard_look,
                                                                        [&](const std::string& path) {
                                                                            EXPECT_EQ(path, file.string());
                                                                            if (looks++ == 0 || c.every_look) c.change(s);
                                                                        });
        auto made = checkpoint::discard_file(w.gitdir(), s.string(), short_of(created), file.string());
        EXPECT_GE(looks, 1);
        if (*c.refusal) {
            EXPECT_FALSE(made.ok());
            if (!made.ok()) {
                EXPECT_EQ(made.error(), c.refusal);
            }
        } else {
            EXPECT_TRUE(made.ok()) << made.error();
        }
        c.after(w, s);
        EXPECT_EQ(read_file(s / "keep.txt"), "keep\n");
        EXPECT_EQ(read_file(fs::exists(s / "src-moved") ? s / "src-moved/main.c" : s / "src/main.c"), "int main() {}\n");
    }
}

// A program holds the file open for writing (an agent's server appending to its log) and writes
// nothing while the discard runs, so the file still holds what "Before discard" recorded when the
// discard takes it out of its place: removed or written over, the program's next line went into a
// file no folder lists any more, in no file and no commit. Table: a file the checkpoint created
// (the discard removes it) and one it changed (the discard writes the earlier content over it).
TEST(DiscardOfAFileHeldOpen, AFileAProgramHoldsOpenForWritingIsLeftAsItIsAndTakesItsNextLine) {
    struct Case {
        const char* name;
        bool existed_before;
    };
    for (const Case& c : {Case{"created", false}, Case{"changed", true}}) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const fs::path s = w.add_session();
        const std::string file = std::string(c.name) + ".log";
        write_file(s / "keep.txt", "keep\n");
        if (c.existed_before) write_file(s / file, "before\n");
        w.commit_all(s, "first");
        write_file(s / file, "line 1\n");
        const std::string checkpoint = w.commit_all(s, "checkpoint");
        write_file(s / file, "line 1\nline 2\n");
        const int writer = ::open((s / file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        const platform::Fd held(writer);

        auto made = checkpoint::discard_file(w.gitdir(), s.string(), short_of(checkpoint), file);
        const std::string next = "line 3\n";
        ASSERT_EQ(::write(held.get(), next.data(), next.size()), static_cast<ssize_t>(next.size()));
        ASSERT_FALSE(made.ok()) << "the discard went through";
        EXPECT_EQ(made.error(), "Couldn't discard " + file +
                                    ": a program has it open for writing, so Tolvane left it as it is. Nothing was "
                                    "changed \u2014 close it there and try again.");
        EXPECT_EQ(read_file(s / file), "line 1\nline 2\nline 3\n");
        EXPECT_EQ(read_file(s / "keep.txt"), "keep\n");
    }
}
