// A restore where an entry changed its kind since the checkpoint: a file turned into a folder or
// back, a link where the checkpoint holds a file or another link. The restore writes the
// checkpoint's entry in its place, and a restore stopped part way (by an edit, or a kill) leaves
// every such path holding what the record holds or what the checkpoint holds, never nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/restore.h"
#include "platform/write_beside.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* EDIT = "an edit made while the restore writes\n";

struct Place {
    explicit Place(bool session) : session(session), dir(session ? ws.add_session() : ws.folder()) {}

    Workspace ws;
    bool session;
    fs::path dir;

    std::string branch() const { return session ? "session/x-abc123" : "main"; }
    std::string tip() const { return ws.git_dir({"rev-parse", branch()}); }

    std::string checkpoint(const std::string& message) const {
        return (session ? ws.commit_all(dir, message) : ws.commit_folder(message)).substr(0, 8);
    }
};

// What stands at `path`: "file <bytes>", "link -> <target>", "folder", or "nothing".
std::string standing(const fs::path& path) {
    const fs::file_status st = fs::symlink_status(path);
    if (fs::is_symlink(st)) return "link -> " + fs::read_symlink(path).string();
    if (fs::is_directory(st)) return "folder";
    if (fs::is_regular_file(st)) return "file " + read_file(path);
    return "nothing";
}

// The restore's answer when an edit of `file` stopped it.
std::string stopped_by(const std::string& file) {
    return "Couldn't restore: " + file + " changed while the restore was writing, so Tolvane put back the files it had "
           "already restored and kept that change. Restore again to go back to that checkpoint.";
}

// Each place (session worktree, user's folder), with the present state in a later checkpoint or
// not yet in any, restored whole or stopped by an edit.
// Stopped: by an edit of z.txt at its check, written after run.sh; or by an edit of a.txt,
// written before, at the moment run.sh's entry is replaced.
enum class Stop { none, later_file, earlier_file_at_the_kind_change };
struct Run {
    bool session, committed;
    Stop stopped;
};
std::vector<Run> all_runs() {
    std::vector<Run> runs;
    for (const bool session : {true, false})
        for (const bool committed : {true, false})
            for (const Stop stopped : {Stop::none, Stop::later_file, Stop::earlier_file_at_the_kind_change})
                runs.push_back(Run{session, committed, stopped});
    return runs;
}
const std::vector<Run> RUNS = all_runs();

// The checkpoint holds `path` as one kind and the work tree now holds it as another (a file where
// the checkpoint has a folder, a folder where it has a file). Restored whole, the checkpoint's
// entry stands there; stopped by an edit written after it, the recorded entry is back.
TEST(RestoreKindChange, AFileTurnedIntoAFolderOrBackIsRestoredAndPutBack) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> at_checkpoint;
        std::function<void(const fs::path&)> now;
        const char* restored;   // what stands at "run.sh/inside.txt" once restored
        const char* restored_top;  // and at "run.sh"
        const char* recorded;   // after a put-back, at "run.sh/inside.txt"
        const char* recorded_top;
        // The user's file not yet in any checkpoint, where the restore writes, is the user's own:
        // the restore refuses, naming it, and changes nothing.
        const char* own_in_folder;
    } cases[] = {
        {"a folder at the checkpoint, a file now",
         [](const fs::path& d) { write_file(d / "run.sh" / "inside.txt", "inside\n"); },
         [](const fs::path& d) {
             fs::remove_all(d / "run.sh");
             write_file(d / "run.sh", "a file now\n");
         },
         "file inside\n", "folder", "nothing", "file a file now\n", "run.sh"},
        {"a file at the checkpoint, a folder now", [](const fs::path& d) { write_file(d / "run.sh", "echo run\n"); },
         [](const fs::path& d) {
             fs::remove_all(d / "run.sh");
             write_file(d / "run.sh" / "inside.txt", "a folder now\n");
         },
         "nothing", "file echo run\n", "file a folder now\n", "folder", "run.sh/inside.txt"},
    };
    for (const auto& c : cases) {
        for (const auto& [session, committed, stopped] : RUNS) {
            {
                SCOPED_TRACE(std::string(c.name) + (session ? ", session worktree" : ", user's folder") +
                             (committed ? ", in a later checkpoint" : ", not yet in a checkpoint") +
                             (stopped == Stop::later_file                        ? ", stopped by an edit of z.txt"
                              : stopped == Stop::earlier_file_at_the_kind_change ? ", stopped by an edit of a.txt"
                                                                                 : ""));
                auto p = std::make_unique<Place>(session);
                write_file(p->dir / "a.txt", "v1\n");
                c.at_checkpoint(p->dir);
                write_file(p->dir / "z.txt", "v1\n");
                const std::string c1 = p->checkpoint("first");
                c.now(p->dir);
                write_file(p->dir / "a.txt", "v2\n");
                write_file(p->dir / "z.txt", "v2\n");
                if (committed) p->checkpoint("second");
                const std::string second = p->tip();
                bool edited = false;
                testing_support::HookOverride<void(std::string_view)> write(
                    checkpoint::on_restore_write, [&](std::string_view path) {
                        if (stopped != Stop::later_file || edited || path != "z.txt") return;
                        edited = true;
                        write_file(p->dir / "z.txt", EDIT);
                    });
                testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
                    platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                        if (stopped != Stop::earlier_file_at_the_kind_change || edited || name != "run.sh") return;
                        edited = true;
                        write_file(p->dir / "a.txt", EDIT);
                    });
                auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
                if (!session && !committed) {
                    EXPECT_FALSE(edited);
                    ASSERT_FALSE(restored.ok()) << "restored over the user's own file";
                    EXPECT_EQ(restored.error(),
                              std::string("Couldn't restore: these files aren't in any checkpoint and the restore "
                                          "would replace them: ") +
                                  c.own_in_folder + ". Nothing was changed \u2014 move them aside and try again.");
                    EXPECT_EQ(standing(p->dir / "run.sh" / "inside.txt"), c.recorded);
                    EXPECT_EQ(standing(p->dir / "run.sh"), c.recorded_top);
                } else if (stopped != Stop::none) {
                    const bool later = stopped == Stop::later_file;
                    EXPECT_TRUE(edited);
                    ASSERT_FALSE(restored.ok()) << "restored over the edit";
                    EXPECT_EQ(restored.error(), stopped_by(later ? "z.txt" : "a.txt"));
                    EXPECT_EQ(standing(p->dir / "run.sh" / "inside.txt"), c.recorded);
                    EXPECT_EQ(standing(p->dir / "run.sh"), c.recorded_top);
                    EXPECT_EQ(read_file(p->dir / "a.txt"), later ? "v2\n" : EDIT);
                    EXPECT_EQ(read_file(p->dir / "z.txt"), later ? EDIT : "v2\n");
                    if (committed) {
                        EXPECT_EQ(p->tip(), second);
                    }
                } else {
                    ASSERT_TRUE(restored.ok()) << restored.error();
                    EXPECT_EQ(standing(p->dir / "run.sh" / "inside.txt"), c.restored);
                    EXPECT_EQ(standing(p->dir / "run.sh"), c.restored_top);
                    EXPECT_EQ(read_file(p->dir / "a.txt"), "v1\n");
                }
                p->ws.expect_fsck_clean();
            }
        }
    }
}

}  // namespace

namespace {

// A link where the checkpoint holds a file or another link stays until the restore's write puts
// the checkpoint's entry over it: a restore killed before (the moment of an earlier file's write
// here) leaves the recorded link, never nothing; whole, the checkpoint's entry stands there.
TEST(RestoreKindChange, ALinkWhereTheCheckpointHoldsAFileOrALinkStaysUntilItsWrite) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> at_checkpoint;
        const char* restored;
    } cases[] = {
        {"a file at the checkpoint", [](const fs::path& l) { write_file(l, "a file once\n"); }, "file a file once\n"},
        {"another link at the checkpoint", [](const fs::path& l) { fs::create_symlink("a.txt", l); }, "link -> a.txt"},
    };
    for (const auto& c : cases) {
        for (const bool session : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (session ? ", session worktree" : ", user's folder"));
            auto p = std::make_unique<Place>(session);
            write_file(p->dir / "a.txt", "v1\n");
            c.at_checkpoint(p->dir / "l");
            const std::string c1 = p->checkpoint("first");
            write_file(p->dir / "a.txt", "v2\n");
            fs::remove(p->dir / "l");
            fs::create_symlink("gone.txt", p->dir / "l");
            p->checkpoint("second");
            std::string at_first_write;
            testing_support::HookOverride<void(std::string_view)> write(
                checkpoint::on_restore_write, [&](std::string_view path) {
                    if (path == "a.txt" && at_first_write.empty()) at_first_write = standing(p->dir / "l");
                });
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            ASSERT_TRUE(restored.ok()) << restored.error();
            EXPECT_EQ(at_first_write, "link -> gone.txt");
            EXPECT_EQ(standing(p->dir / "l"), c.restored);
            EXPECT_EQ(read_file(p->dir / "a.txt"), "v1\n");
            p->ws.expect_fsck_clean();
        }
    }
}

}  // namespace

namespace {

// A file saved where a folder stood, right as the restore came to write the checkpoint's file
// there, stays; the folder's file the restore took away cannot go back under it: the answer names
// it and the checkpoint that holds it, and every other entry still goes back.
TEST(RestoreKindChange, WhatCannotGoBackIsNamedWithTheCheckpointThatKeepsIt) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        write_file(p->dir / "a.txt", "v1\n");
        write_file(p->dir / "run.sh", "echo run\n");
        const std::string c1 = p->checkpoint("first");
        write_file(p->dir / "a.txt", "v2\n");
        write_file(p->dir / "gone.txt", "made since\n");
        fs::remove(p->dir / "run.sh");
        write_file(p->dir / "run.sh" / "inside.txt", "a folder now\n");
        p->checkpoint("second");
        bool edited = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (edited || name != "run.sh") return;
                edited = true;
                write_file(p->dir / "run.sh", EDIT);
            });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        ASSERT_TRUE(edited);
        ASSERT_FALSE(restored.ok()) << "restored over the edit";
        EXPECT_EQ(restored.error(), stopped_by("run.sh") + " Tolvane couldn't put back run.sh/inside.txt (Not a "
                                                           "directory); the version from before the restore is kept "
                                                           "in checkpoint " +
                                        p->tip().substr(0, 8) + ".");
        EXPECT_EQ(standing(p->dir / "run.sh"), std::string("file ") + EDIT);
        EXPECT_EQ(read_file(p->dir / "a.txt"), "v2\n");
        EXPECT_EQ(standing(p->dir / "gone.txt"), "file made since\n");
        EXPECT_EQ(p->ws.git_dir({"show", p->tip() + ":run.sh/inside.txt"}), "a folder now");
        p->ws.expect_fsck_clean();
    }
}

}  // namespace
