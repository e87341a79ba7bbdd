// What a restore or a discard may never do, in a session worktree and in the user's own folder:
// write through a link to a place outside the work tree, wipe a nested repository, delete the
// user's own files, or destroy content that no commit holds. Each case runs on a fresh private
// repository, checked with `git fsck` when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/discard.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/fixture.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "platform/write_beside.h"
#include "support/files.h"
#include "support/held_writer.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_fixture::must_git;
using checkpoint_fixture::sparse_file;
using checkpoint_fixture::Workspace;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* PRECIOUS = "PRECIOUS\n";

std::string would_replace(const std::string& listed) {
    return "Couldn't restore: these files aren't in any checkpoint and the restore would replace them: " + listed +
           ". Nothing was changed \u2014 move them aside and try again.";
}

// One case's work tree: a session worktree on its branch, or the user's folder on `main`.
struct Place {
    // `folder`: the user's folder elsewhere (a folder on another kind of file system).
    explicit Place(bool session, const fs::path& folder = {})
        : ws(folder), session(session), dir(session ? ws.add_session() : ws.folder()) {}
    ~Place() {
        if (fifo_reader >= 0) ::close(fifo_reader);
    }

    Workspace ws;
    bool session;
    fs::path dir;
    fs::path outside = ws.root() / "outside";
    // Holds a FIFO open for reading, so that a writer opening it does not wait for one.
    int fifo_reader = -1;

    std::string branch() const { return session ? "session/x-abc123" : "main"; }
    std::string tip() const { return ws.git_dir({"rev-parse", branch()}); }

    // Everything in the work tree committed with git, as a checkpoint would; the short id.
    std::string checkpoint(const std::string& message) const {
        return (session ? ws.commit_all(dir, message) : ws.commit_folder(message)).substr(0, 8);
    }

    // The newest commit of the branch's reflog with this subject; empty when there is none.
    std::string from_reflog(const std::string& subject) const {
        const std::string reflog = ws.git_dir({"log", "-g", "--format=%H %s", branch()});
        std::size_t start = 0;
        while (start < reflog.size()) {
            std::size_t end = reflog.find('\n', start);
            if (end == std::string::npos) end = reflog.size();
            if (reflog.compare(start + 41, end - start - 41, subject) == 0) return reflog.substr(start, 40);
            start = end + 1;
        }
        return {};
    }
};

// A restore met by an edit: refused with `refused`, or, with "", gone through.
void expect_restore_answer(const tolvane::Result<checkpoint::Checkpoint>& restored, const std::string& refused) {
    if (!refused.empty()) {
        EXPECT_FALSE(restored.ok()) << "restored over the edit";
        if (!restored.ok()) {
            EXPECT_EQ(restored.error(), refused);
        }
    } else {
        EXPECT_TRUE(restored.ok()) << restored.error();
    }
}

// A nested repository at `folder` with one commit, a small file and an 11 MiB one.
void nested_repository(const fs::path& folder) {
    fs::create_directories(folder);
    must_git({"init", "-q"}, folder);
    write_file(folder / "README", "nested\n");
    must_git({"add", "README"}, folder);
    must_git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "nested"}, folder);
    write_file(folder / "lib.c", "int lib;\n");
    sparse_file(folder / "big.bin", 11 * 1024 * 1024);
}

struct RestoreCase {
    const char* name;
    // Makes the checkpoints and the present state; answers the id to restore.
    std::function<std::string(Place&)> arrange;
    // The refusal's listed paths in a session worktree and in the user's folder; empty: it restores.
    const char* refused_in_session;
    const char* refused_in_folder;
    // What must hold afterwards, restored or refused.
    std::function<void(const Place&)> check;
};

// C1 holds keep.txt; the next checkpoint adds `file`, which is then deleted; answers C1.
std::string added_then_deleted(Place& p, const std::string& file) {
    write_file(p.dir / "keep.txt", "keep\n");
    const std::string c1 = p.checkpoint("first");
    write_file(p.dir / file, "a file once\n");
    p.checkpoint("second");
    fs::remove(p.dir / file);
    return c1;
}

// C1 holds `held` (a file) with "v1"; the next checkpoint has no `first_part`; answers C1.
std::string held_then_gone(Place& p, const std::string& held, const std::string& first_part) {
    write_file(p.dir / held, "v1\n");
    const std::string c1 = p.checkpoint("first");
    fs::remove_all(p.dir / first_part);
    write_file(p.dir / "keep.txt", "keep\n");
    p.checkpoint("second");
    return c1;
}

// The file's size; 0 when it is gone (so that a lost file fails the comparison, not the test run).
std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// "f/f/…/f", `depth` folders.
std::string deep_path(int depth) {
    std::string path = "f";
    for (int i = 1; i < depth; ++i) path += "/f";
    return path;
}

const std::string DEEP_LINK_PATH = deep_path(100);
const char* const DEEP_LINK = DEEP_LINK_PATH.c_str();

void outside_untouched(const Place& p, const std::string& file) {
    EXPECT_EQ(read_file(p.outside / file), PRECIOUS);
}

TEST(RestoreSafety, ARestoreNeverWritesOutsideNorDestroysWhatNoCommitHolds) {
    const RestoreCase cases[] = {
        {"an untracked link where the checkpoint holds a folder",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "d/x.txt", "d");
             write_file(p.outside / "x.txt", PRECIOUS);
             fs::create_directory_symlink(p.outside, p.dir / "d");
             return c1;
         },
         "", "d",
         [](const Place& p) {
             outside_untouched(p, "x.txt");
             if (!p.session) return;
             EXPECT_FALSE(fs::is_symlink(p.dir / "d"));
             EXPECT_EQ(read_file(p.dir / "d/x.txt"), "v1\n");
             const std::string safety = p.from_reflog("Before restore");
             ASSERT_FALSE(safety.empty());
             EXPECT_EQ(p.ws.git_dir({"ls-tree", safety, "d"}).substr(0, 6), "120000");
         }},
        {"an untracked link at a folder above the checkpoint's file",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "d/e/x.txt", "d");
             write_file(p.outside / "e/x.txt", PRECIOUS);
             fs::create_directory_symlink(p.outside, p.dir / "d");
             return c1;
         },
         "", "d",
         [](const Place& p) {
             outside_untouched(p, "e/x.txt");
             if (p.session) {
                 EXPECT_EQ(read_file(p.dir / "d/e/x.txt"), "v1\n");
             }
         }},
        {"an untracked link to a file where the checkpoint holds a file",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "f.txt", "f.txt");
             write_file(p.outside / "f.txt", PRECIOUS);
             fs::create_symlink(p.outside / "f.txt", p.dir / "f.txt");
             return c1;
         },
         "", "f.txt",
         [](const Place& p) {
             outside_untouched(p, "f.txt");
             if (!p.session) return;
             EXPECT_FALSE(fs::is_symlink(p.dir / "f.txt"));
             EXPECT_EQ(read_file(p.dir / "f.txt"), "v1\n");
         }},
        {"an untracked link named with a leading dash",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "-d/x.txt", "-d");
             write_file(p.outside / "x.txt", PRECIOUS);
             fs::create_directory_symlink(p.outside, p.dir / "-d");
             return c1;
         },
         "", "-d",
         [](const Place& p) {
             outside_untouched(p, "x.txt");
             if (p.session) {
                 EXPECT_EQ(read_file(p.dir / "-d/x.txt"), "v1\n");
             }
         }},
        // libgit2 walks no further than a hundred folders down: what stands there is in no snapshot.
        {"an untracked link a hundred folders down",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, deep_path(100) + "/x.txt", "f");
             fs::create_directories(p.dir / deep_path(99));
             write_file(p.outside / "x.txt", PRECIOUS);
             fs::create_directory_symlink(p.outside, p.dir / deep_path(100));
             return c1;
         },
         DEEP_LINK, DEEP_LINK, [](const Place& p) { outside_untouched(p, "x.txt"); }},
        {"a nested repository where the checkpoint holds a file",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "vendor", "vendor");
             nested_repository(p.dir / "vendor");
             return c1;
         },
         "vendor/", "vendor/",
         [](const Place& p) {
             EXPECT_TRUE(fs::is_directory(p.dir / "vendor/.git"));
             EXPECT_EQ(read_file(p.dir / "vendor/lib.c"), "int lib;\n");
             EXPECT_EQ(size_of(p.dir / "vendor/big.bin"), 11u * 1024 * 1024);
         }},
        {"the user's folder where the checkpoint holds a file",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "a", "a");
             write_file(p.dir / "a/notes.txt", "the user's notes\n");
             return c1;
         },
         "", "a/notes.txt",
         [](const Place& p) {
             if (!p.session) {
                 EXPECT_EQ(read_file(p.dir / "a/notes.txt"), "the user's notes\n");
                 return;
             }
             EXPECT_EQ(read_file(p.dir / "a"), "v1\n");
             const std::string safety = p.from_reflog("Before restore");
             ASSERT_FALSE(safety.empty());
             EXPECT_EQ(p.ws.git_dir({"show", safety + ":a/notes.txt"}), "the user's notes");
         }},
        // The checkout takes away a file the work tree no longer has; what stands there now stays.
        {"a nested repository where the last checkpoint held a file",
         [](Place& p) {
             const std::string c1 = added_then_deleted(p, "vendor");
             nested_repository(p.dir / "vendor");
             return c1;
         },
         "", "",
         [](const Place& p) {
             EXPECT_TRUE(fs::is_directory(p.dir / "vendor/.git"));
             EXPECT_EQ(size_of(p.dir / "vendor/big.bin"), 11u * 1024 * 1024);
             // Its small files are the user's own in the folder; in a session the safety commit holds them.
             if (!p.session) {
                 EXPECT_EQ(read_file(p.dir / "vendor/README"), "nested\n");
                 EXPECT_EQ(read_file(p.dir / "vendor/lib.c"), "int lib;\n");
                 return;
             }
             const std::string safety = p.from_reflog("Before restore");
             ASSERT_FALSE(safety.empty());
             EXPECT_EQ(p.ws.git_dir({"show", safety + ":vendor/lib.c"}), "int lib;");
         }},
        {"the user's folder where the last checkpoint held a file",
         [](Place& p) {
             const std::string c1 = added_then_deleted(p, "a");
             write_file(p.dir / "a/notes.txt", "the user's notes\n");
             return c1;
         },
         "", "",
         [](const Place& p) {
             if (!p.session) {
                 EXPECT_EQ(read_file(p.dir / "a/notes.txt"), "the user's notes\n");
             }
         }},
        {"a FIFO where the checkpoint holds a file",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "pipe", "pipe");
             EXPECT_EQ(::mkfifo((p.dir / "pipe").c_str(), 0644), 0);
             p.fifo_reader = ::open((p.dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             EXPECT_GE(p.fifo_reader, 0);
             return c1;
         },
         "", "pipe",
         [](const Place& p) {
             if (!p.session) {
                 EXPECT_TRUE(fs::is_fifo(p.dir / "pipe"));
                 return;
             }
             // Read only once it is a file: opening a FIFO for reading waits for a writer.
             ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p.dir / "pipe")));
             EXPECT_EQ(read_file(p.dir / "pipe"), "v1\n");
         }},
        {"the user's file where the checkpoint holds a file of the same name",
         [](Place& p) {
             const std::string c1 = held_then_gone(p, "a.txt", "a.txt");
             write_file(p.dir / "a.txt", "the user's own\n");
             return c1;
         },
         "", "a.txt",
         [](const Place& p) {
             if (!p.session) {
                 EXPECT_EQ(read_file(p.dir / "a.txt"), "the user's own\n");
             }
         }},
    };
    for (const RestoreCase& c : cases) {
        for (const bool session : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (session ? " (session worktree)" : " (user's folder)"));
            auto p = std::make_unique<Place>(session);
            const std::string target = c.arrange(*p);
            const std::string tip = p->tip();
            const auto before = checkpoint_fixture::visible_state(p->dir);
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), target);
            const std::string listed = session ? c.refused_in_session : c.refused_in_folder;
            if (listed.empty()) {
                EXPECT_TRUE(restored.ok()) << restored.error();
                EXPECT_EQ(p->tip().substr(0, 8), target);
            } else if (restored.ok()) {
                ADD_FAILURE() << "restored where it must refuse";
            } else {
                EXPECT_EQ(restored.error(), would_replace(listed));
                EXPECT_EQ(checkpoint_fixture::visible_state(p->dir), before);
                EXPECT_EQ(p->tip(), tip);
            }
            c.check(*p);
            p->ws.expect_fsck_clean();
        }
    }
}

// A link that appears after the check, while the present state is being recorded, and that the
// record does not hold, is never followed: it is an edit no commit holds, so it stays where it is
// and the restore stops, naming it, with nothing written.
TEST(RestoreSafety, ALinkMadeWhileThePresentStateIsRecordedIsNeverFollowedAndStays) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        const std::string c1 = held_then_gone(*p, "d/x.txt", "d");
        write_file(p->dir / "new.txt", "for the walk to offer\n");
        write_file(p->outside / "x.txt", PRECIOUS);
        const fs::path link = p->dir / "d";
        testing_support::HookOverride<void(std::string_view)> swap(checkpoint::on_walk_path, [&](std::string_view) {
            std::error_code ec;
            fs::create_directory_symlink(p->outside, link, ec);
        });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error(),
                  "Couldn't restore: d changed while the restore was writing, so Tolvane put back the files it had "
                  "already restored and kept that change. Restore again to go back to that checkpoint.");
        outside_untouched(*p, "x.txt");
        EXPECT_TRUE(fs::is_symlink(link));
        p->ws.expect_fsck_clean();
    }
}

// An edit made while the restore records the present state is in that record, and the restore
// replaces it as it replaces the rest; an edit made after the record, at the moment the restore
// writes or takes away that file, has no copy anywhere: the restore keeps it, puts back what it had
// already restored, and leaves the branch on the record.
struct EditWhileRestoring {
    const char* name;
    const char* edited;  // the path the edit lands on, at the restore's hook for that path
    bool while_recording;  // at the recording walk's offer of the path, else at the restore's write
    // The answer: empty for a restore that goes through.
    const char* refused;
    // What each file holds afterwards (absent: "").
    std::map<std::string, std::string> after;
};

TEST(RestoreSafety, AnEditMadeWhileTheRestoreRunsIsRecordedOrKept) {
    const std::string kept_one =
        "Couldn't restore: b.txt changed while the restore was writing, so Tolvane put back the files it had "
        "already restored and kept that change. Restore again to go back to that checkpoint.";
    const EditWhileRestoring cases[] = {
        {"while recording", "b.txt", true, "", {{"a.txt", "v1\n"}, {"b.txt", "v1\n"}, {"gone.txt", ""}}},
        {"when the restore writes the file", "b.txt", false, kept_one.c_str(),
         {{"a.txt", "v3\n"}, {"b.txt", "the agent's edit\n"}, {"gone.txt", "v3\n"}}},
        // A file the restored state lacks that changed meanwhile stays, and the restore goes on.
        {"when the restore takes the file away", "gone.txt", false, "",
         {{"a.txt", "v1\n"}, {"b.txt", "v1\n"}, {"gone.txt", "the agent's edit\n"}}},
    };
    for (const EditWhileRestoring& c : cases) {
        for (const bool session : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (session ? " (session worktree)" : " (user's folder)"));
            auto p = std::make_unique<Place>(session);
            write_file(p->dir / "a.txt", "v1\n");
            write_file(p->dir / "b.txt", "v1\n");
            const std::string c1 = p->checkpoint("first");
            for (const char* file : {"a.txt", "b.txt", "gone.txt"}) write_file(p->dir / file, "v2\n");
            p->checkpoint("second");
            for (const char* file : {"a.txt", "b.txt", "gone.txt"}) write_file(p->dir / file, "v3\n");
            bool edited = false;
            const auto edit = [&](std::string_view path) {
                if (edited || path != c.edited) return;
                edited = true;
                write_file(p->dir / c.edited, "the agent's edit\n");
            };
            testing_support::HookOverride<void(std::string_view)> walk(
                checkpoint::on_walk_path, [&](std::string_view path) {
                    if (c.while_recording) edit(path);
                });
            testing_support::HookOverride<void(std::string_view)> write(
                checkpoint::on_restore_write, [&](std::string_view path) {
                    if (!c.while_recording) edit(path);
                });
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            EXPECT_TRUE(edited);
            if (*c.refused) {
                ASSERT_FALSE(restored.ok());
                EXPECT_EQ(restored.error(), c.refused);
            } else {
                EXPECT_TRUE(restored.ok()) << restored.error();
            }
            for (const auto& [file, bytes] : c.after) {
                if (bytes.empty()) {
                    EXPECT_FALSE(fs::exists(p->dir / file)) << file;
                } else {
                    EXPECT_EQ(read_file(p->dir / file), bytes) << file;
                }
            }
            // The record holds what stood when it was made; a refused restore leaves the branch on it.
            const char* record = session ? "Before restore" : "Sync folder state";
            const std::string recorded = p->from_reflog(record);
            ASSERT_FALSE(recorded.empty());
            EXPECT_EQ(p->ws.git_dir({"show", recorded + ":b.txt"}), c.while_recording ? "the agent's edit" : "v3");
            if (*c.refused) {
                EXPECT_EQ(p->tip(), recorded);
                EXPECT_EQ(p->ws.git_dir({"log", "-1", "--format=%s", p->branch()}), record);
            }
            p->ws.expect_fsck_clean();
        }
    }
}

// An edit made while the restore writes, after it listed the files it changes: one to a file the
// restore leaves as it is stays and goes into the next checkpoint, the restore going through; one
// to a file it has already restored or is about to restore stops it as an edit found at the file's
// own last check does, the other files put back as the record holds them.
// As long as keep.txt's own text, so that only the bytes tell the edit apart.
constexpr const char* EDIT = "keep version 1\n";

struct EditWhileWriting {
    const char* name;
    const char* at;      // the path whose last check the edit comes at
    const char* edited;  // the file the edit lands on
    const char* refused;  // the answer's text; empty: the restore goes through
    std::map<std::string, const char*> after;
    // The edit comes past the write's last check of `at` itself, right before the step that
    // replaces the file (`platform::past_last_check`), rather than as the restore comes to it.
    bool past_last_check = false;
};

TEST(RestoreSafety, AnEditMadeAfterTheRestoreListedItsFilesIsNeverWrittenOver) {
    const auto kept = [](const std::string& path) {
        return "Couldn't restore: " + path +
               " changed while the restore was writing, so Tolvane put back the files it had already restored and "
               "kept that change. Restore again to go back to that checkpoint.";
    };
    const std::string kept_a = kept("a.txt"), kept_c = kept("c.txt");
    const EditWhileWriting cases[] = {
        {"a file the restore leaves as it is", "b.txt", "keep.txt", "",
         {{"a.txt", "v1\n"}, {"b.txt", "v1\n"}, {"c.txt", "v1\n"}, {"keep.txt", EDIT}}},
        {"a file the restore has already written", "c.txt", "a.txt", kept_a.c_str(),
         {{"a.txt", EDIT}, {"b.txt", "v2\n"}, {"c.txt", "v2\n"}, {"keep.txt", "keep version 0\n"}}},
        {"a file the restore is about to write", "a.txt", "c.txt", kept_c.c_str(),
         {{"a.txt", "v2\n"}, {"b.txt", "v2\n"}, {"c.txt", EDIT}, {"keep.txt", "keep version 0\n"}}},
        {"the file the restore writes, past its last check", "c.txt", "c.txt", kept_c.c_str(),
         {{"a.txt", "v2\n"}, {"b.txt", "v2\n"}, {"c.txt", EDIT}, {"keep.txt", "keep version 0\n"}}, true},
        {"the first file the restore writes, past its last check", "a.txt", "a.txt", kept_a.c_str(),
         {{"a.txt", EDIT}, {"b.txt", "v2\n"}, {"c.txt", "v2\n"}, {"keep.txt", "keep version 0\n"}}, true},
    };
    // The user's folder once more on an exFAT folder, whose times step by seconds.
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(exfat) << why;
    const struct {
        const char* name;
        bool session;
        fs::path folder;
    } places[] = {{" (session worktree)", true, {}},
                  {" (user's folder)", false, {}},
                  {" (user's folder on exFAT)", false, exfat->root() / "folder"}};
    for (const EditWhileWriting& c : cases) {
        for (const auto& place : places) {
            const bool session = place.session;
            SCOPED_TRACE(std::string(c.name) + place.name);
            auto p = std::make_unique<Place>(session, place.folder);
            for (const char* file : {"a.txt", "b.txt", "c.txt"}) write_file(p->dir / file, "v1\n");
            write_file(p->dir / "keep.txt", "keep version 0\n");
            const std::string c1 = p->checkpoint("first");
            for (const char* file : {"a.txt", "b.txt", "c.txt"}) write_file(p->dir / file, "v2\n");
            p->checkpoint("second");
            const std::string second = p->tip();
            bool edited = false;
            testing_support::HookOverride<void(std::string_view)> write(
                checkpoint::on_restore_write, [&](std::string_view path) {
                    if (c.past_last_check || edited || path != c.at) return;
                    edited = true;
                    write_file(p->dir / c.edited, EDIT);
                });
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> past(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (!c.past_last_check || edited || name != c.at) return;
                    edited = true;
                    write_file(p->dir / c.edited, EDIT);
                });
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            EXPECT_TRUE(edited);
            expect_restore_answer(restored, c.refused);
            for (const auto& [file, bytes] : c.after) EXPECT_EQ(read_file(p->dir / file), bytes) << file;
            if (*c.refused) {
                EXPECT_EQ(p->tip(), second) << "a refused restore leaves the branch where it was";
            } else {
                // The next checkpoint takes the edit in.
                if (session) {
                    auto made = checkpoint::create_checkpoint(p->dir.string(), p->ws.gitdir(), {}, "Changes");
                    ASSERT_TRUE(made.ok()) << made.error();
                } else {
                    const checkpoint::CancelFlag never{false};
                    auto made = checkpoint::snapshot_folder_to_main(p->dir, p->ws.gitdir(),
                                                                    checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                                    checkpoint::SnapshotScope{}, "Sync folder state",
                                                                    never, checkpoint::Progress{});
                    ASSERT_TRUE(made.ok()) << made.error();
                }
                EXPECT_EQ(p->ws.git_dir({"show", p->branch() + ":keep.txt"}) + "\n", EDIT);
                EXPECT_EQ(p->ws.git_dir({"show", p->branch() + ":a.txt"}), "v1");
            }
            p->ws.expect_fsck_clean();
        }
    }
}

// An edit of the executable bit alone, made while the restore writes (as it comes to the file, or
// past its last check of it), on a disk that keeps the bit: the record holds the file without it,
// so the restore stops as at any edit and the file keeps its bytes and its bit.
TEST(RestoreSafety, AnExecutableBitSetWhileTheRestoreWritesIsKept) {
    const std::string kept_c = "Couldn't restore: c.txt changed while the restore was writing, so Tolvane put back the "
                               "files it had already restored and kept that change. Restore again to go back to that "
                               "checkpoint.";
    for (const bool session : {true, false}) {
        for (const bool past : {false, true}) {
            SCOPED_TRACE(std::string(session ? "session worktree" : "user's folder") +
                         (past ? ", past the last check" : ", as the restore comes to it"));
            auto p = std::make_unique<Place>(session, fs::path());
            for (const char* file : {"a.txt", "c.txt"}) write_file(p->dir / file, "v1\n");
            const std::string c1 = p->checkpoint("first");
            for (const char* file : {"a.txt", "c.txt"}) write_file(p->dir / file, "v2\n");
            p->checkpoint("second");
            const std::string second = p->tip();
            bool edited = false;
            const auto make_executable = [&] {
                edited = true;
                fs::permissions(p->dir / "c.txt", fs::perms::owner_exec, fs::perm_options::add);
            };
            testing_support::HookOverride<void(std::string_view)> write(
                checkpoint::on_restore_write, [&](std::string_view path) {
                    if (!past && !edited && path == "c.txt") make_executable();
                });
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> last(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (past && !edited && name == "c.txt") make_executable();
                });
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            ASSERT_TRUE(edited);
            ASSERT_FALSE(restored.ok()) << "restored over the executable bit";
            EXPECT_EQ(restored.error(), kept_c);
            EXPECT_EQ(read_file(p->dir / "c.txt"), "v2\n");
            EXPECT_NE(fs::status(p->dir / "c.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
            EXPECT_EQ(read_file(p->dir / "a.txt"), "v2\n");
            EXPECT_EQ(p->tip(), second);
        }
    }
}

// A restore that replaced a folder (the agent turned run.sh into one) with the checkpoint's file,
// stopped by an edit of a later file, puts the folder back with what was in it, as recorded.
TEST(RestoreSafety, AFolderTheRestoreReplacedWithAFileComesBackWhenAnEditStopsIt) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session, fs::path());
        write_file(p->dir / "run.sh", "echo run\n");
        write_file(p->dir / "z.txt", "v1\n");
        const std::string c1 = p->checkpoint("first");
        fs::remove(p->dir / "run.sh");
        write_file(p->dir / "run.sh" / "inside.txt", "inside\n");
        write_file(p->dir / "z.txt", "v2\n");
        p->checkpoint("second");
        const std::string second = p->tip();
        bool edited = false;
        testing_support::HookOverride<void(std::string_view)> write(checkpoint::on_restore_write,
                                                                    [&](std::string_view path) {
                                                                        if (edited || path != "z.txt") return;
                                                                        edited = true;
                                                                        write_file(p->dir / "z.txt", EDIT);
                                                                    });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        ASSERT_TRUE(edited);
        ASSERT_FALSE(restored.ok()) << "restored over the edit";
        EXPECT_EQ(restored.error(), "Couldn't restore: z.txt changed while the restore was writing, so Tolvane put back "
                                    "the files it had already restored and kept that change. Restore again to go back "
                                    "to that checkpoint.");
        EXPECT_EQ(read_file(p->dir / "run.sh" / "inside.txt"), "inside\n");
        EXPECT_EQ(read_file(p->dir / "z.txt"), EDIT);
        EXPECT_EQ(p->tip(), second);
    }
}

// An edit at the very moment between a path's last check and the step that replaces or removes it
// (`platform::past_last_check`): the restore's write proves the entry it takes out of its place,
// so the edit is never written over nor removed. A file the restore replaces stops it as an edit
// found at the check does, and so does its removal or its rename away (the rename into the empty
// place would bring back the file the user took away); one it removes stays with its edit, and the
// restore goes on.
TEST(RestoreSafety, AnEditRightAfterThePathsLastCheckIsNeverWrittenOverNorRemoved) {
    const std::string kept_a =
        "Couldn't restore: a.txt changed while the restore was writing, so Tolvane put back the files it had "
        "already restored and kept that change. Restore again to go back to that checkpoint.";
    enum class Edit { write, remove, rename_away };
    const struct {
        const char* name;
        const char* edited;
        const char* refused;  // empty: the restore goes through
        std::map<std::string, const char*> after;  // nullptr: nothing stands there
        Edit edit = Edit::write;
    } cases[] = {
        {"a file the restore replaces", "a.txt", kept_a.c_str(),
         {{"a.txt", EDIT}, {"b.txt", "v2\n"}, {"gone.txt", "v2\n"}}},
        {"a file the restore removes", "gone.txt", "", {{"a.txt", "v1\n"}, {"b.txt", "v1\n"}, {"gone.txt", EDIT}}},
        {"a file the restore replaces, removed", "a.txt", kept_a.c_str(),
         {{"a.txt", nullptr}, {"b.txt", "v2\n"}, {"gone.txt", "v2\n"}}, Edit::remove},
        {"a file the restore replaces, renamed away", "a.txt", kept_a.c_str(),
         {{"a.txt", nullptr}, {"moved.txt", "v2\n"}, {"b.txt", "v2\n"}, {"gone.txt", "v2\n"}}, Edit::rename_away},
    };
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(exfat) << why;
    const struct {
        const char* name;
        bool session;
        fs::path folder;
    } places[] = {{" (session worktree)", true, {}},
                  {" (user's folder)", false, {}},
                  {" (user's folder on exFAT)", false, exfat->root() / "folder"}};
    int run = 0;
    for (const auto& c : cases) {
        for (const auto& place : places) {
            SCOPED_TRACE(std::string(c.name) + place.name);
            // A folder of its own on the exFAT mount for each case.
            const fs::path folder = place.folder.empty() ? fs::path() : place.folder / std::to_string(++run);
            auto p = std::make_unique<Place>(place.session, folder);
            for (const char* file : {"a.txt", "b.txt"}) write_file(p->dir / file, "v1\n");
            const std::string c1 = p->checkpoint("first");
            for (const char* file : {"a.txt", "b.txt", "gone.txt"}) write_file(p->dir / file, "v2\n");
            p->checkpoint("second");
            bool edited = false;
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (edited || name != c.edited) return;
                    edited = true;
                    switch (c.edit) {
                        case Edit::write: write_file(p->dir / c.edited, EDIT); break;
                        case Edit::remove: fs::remove(p->dir / c.edited); break;
                        case Edit::rename_away: fs::rename(p->dir / c.edited, p->dir / "moved.txt"); break;
                    }
                });
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            EXPECT_TRUE(edited);
            expect_restore_answer(restored, c.refused);
            for (const auto& [file, bytes] : c.after) {
                if (!bytes) {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(p->dir / file))) << file << " came back";
                    continue;
                }
                EXPECT_TRUE(fs::exists(p->dir / file)) << file;
                if (fs::exists(p->dir / file)) {
                    EXPECT_EQ(read_file(p->dir / file), bytes) << file;
                }
            }
            p->ws.expect_fsck_clean();
        }
    }
}

// A file the restore wrote, removed right after the put-back's last look at it (the restore stopped
// at an edit of a later file): the put-back would bring back the recorded file over the removal,
// so it leaves the path empty and names it with the edit that stopped the restore.
TEST(RestoreSafety, AFileRemovedRightBeforeThePutBackStaysRemoved) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        for (const char* file : {"a.txt", "c.txt"}) write_file(p->dir / file, "v1\n");
        const std::string c1 = p->checkpoint("first");
        for (const char* file : {"a.txt", "c.txt"}) write_file(p->dir / file, "v2\n");
        p->checkpoint("second");
        const std::string second = p->tip();
        bool edited = false, removed = false;
        int a_checks = 0;
        testing_support::HookOverride<void(std::string_view)> write(
            checkpoint::on_restore_write, [&](std::string_view path) {
                if (edited || path != "c.txt") return;
                edited = true;
                write_file(p->dir / "c.txt", EDIT);
            });
        // The first last look at a.txt is the write's, the second the put-back's.
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> past(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != "a.txt" || ++a_checks != 2) return;
                removed = true;
                fs::remove(p->dir / "a.txt");
            });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        ASSERT_TRUE(edited);
        ASSERT_TRUE(removed);
        ASSERT_FALSE(restored.ok()) << "restored over the edit";
        EXPECT_EQ(restored.error(), "Couldn't restore: c.txt, a.txt changed while the restore was writing, so Tolvane "
                                    "put back the files it had already restored and kept those changes. Restore again "
                                    "to go back to that checkpoint.");
        EXPECT_FALSE(fs::exists(fs::symlink_status(p->dir / "a.txt"))) << "a.txt came back";
        EXPECT_EQ(read_file(p->dir / "c.txt"), EDIT);
        EXPECT_EQ(p->tip(), second);
        p->ws.expect_fsck_clean();
    }
}

// The folder of a file the restore replaces renamed away right past its last look at the file: the
// write would go on in the moved folder and replace the user's file there with the checkpoint's.
// The restore stops as at any edit, the moved folder keeping what the user had.
TEST(RestoreSafety, AFolderRenamedRightAfterItsFilesLastCheckKeepsItsFile) {
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(exfat) << why;
    const struct {
        const char* name;
        bool session;
        fs::path folder;
    } places[] = {{"session worktree", true, {}},
                  {"user's folder", false, {}},
                  {"user's folder on exFAT", false, exfat->root() / "folder"}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        for (const bool removes : {false, true}) {
            SCOPED_TRACE(removes ? "a file the restore removes" : "a file the restore replaces");
            const fs::path folder =
                place.folder.empty() ? fs::path() : place.folder / (removes ? "removes" : "replaces");
            auto p = std::make_unique<Place>(place.session, folder);
            write_file(p->dir / "src/a.txt", "v1\n");
            write_file(p->dir / "keep.txt", "keep\n");
            const std::string c1 = p->checkpoint("first");
            write_file(p->dir / "src/a.txt", "v2\n");
            if (removes) {
                write_file(p->dir / "src/b.txt", "b\n");
                fs::remove(p->dir / "src/a.txt");
            }
            p->checkpoint("second");
            const std::string second = p->tip();
            const char* const at = removes ? "b.txt" : "a.txt";
            bool moved = false;
            testing_support::HookOverride<void(const platform::Fd&, const std::string&)> past(
                platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                    if (moved || name != at) return;
                    moved = true;
                    fs::rename(p->dir / "src", p->dir / "src-moved");
                });
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            ASSERT_TRUE(moved);
            if (removes) {
                // The file taken along stays in the moved folder, as a file edited since would, and
                // the restore goes on: src/a.txt is written in a folder of its own.
                ASSERT_TRUE(restored.ok()) << restored.error();
                EXPECT_EQ(read_file(p->dir / "src-moved/b.txt"), "b\n");
                EXPECT_EQ(read_file(p->dir / "src/a.txt"), "v1\n");
                p->ws.expect_fsck_clean();
                continue;
            } else {
                ASSERT_FALSE(restored.ok()) << "restored into the moved folder";
                EXPECT_EQ(restored.error(), "Couldn't restore: src/a.txt changed while the restore was writing, so "
                                            "Tolvane put back the files it had already restored and kept that "
                                            "change. Restore again to go back to that checkpoint.");
                EXPECT_EQ(read_file(p->dir / "src-moved/a.txt"), "v2\n");
                EXPECT_FALSE(fs::exists(fs::symlink_status(p->dir / "src"))) << "src came back";
            }
            EXPECT_EQ(p->tip(), second);
            p->ws.expect_fsck_clean();
        }
    }
}

// A folder renamed away after the restore removed one of its files, as an edit of a later file
// stops the restore: the put-back does not make the folder anew for that file; it names the file
// with the record that keeps it, and the moved folder keeps what it held.
TEST(RestoreSafety, AFolderRenamedAfterTheRestoreRemovedItsFileIsNotMadeAnewByThePutBack) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        write_file(p->dir / "src/keep.c", "keep\n");
        write_file(p->dir / "z.txt", "v1\n");
        const std::string c1 = p->checkpoint("first");
        write_file(p->dir / "src/gone.txt", "gone\n");
        write_file(p->dir / "z.txt", "v2\n");
        p->checkpoint("second");
        const std::string second = p->tip();
        bool edited = false;
        testing_support::HookOverride<void(std::string_view)> write(
            checkpoint::on_restore_write, [&](std::string_view path) {
                if (edited || path != "z.txt") return;
                edited = true;
                write_file(p->dir / "z.txt", EDIT);
                fs::rename(p->dir / "src", p->dir / "src-moved");
            });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        ASSERT_TRUE(edited);
        ASSERT_FALSE(restored.ok()) << "restored over the edit";
        EXPECT_EQ(restored.error(), "Couldn't restore: z.txt changed while the restore was writing, so Tolvane put "
                                    "back the files it had already restored and kept that change. Restore again to "
                                    "go back to that checkpoint. Tolvane couldn't put back src/gone.txt (No such file "
                                    "or directory); the version from before the restore is kept in checkpoint " +
                                        p->tip().substr(0, 8) + ".");
        EXPECT_FALSE(fs::exists(fs::symlink_status(p->dir / "src"))) << "src came back";
        EXPECT_EQ(read_file(p->dir / "src-moved/keep.c"), "keep\n");
        EXPECT_EQ(read_file(p->dir / "z.txt"), EDIT);
        EXPECT_EQ(p->ws.git_dir({"show", p->tip() + ":src/gone.txt"}) + "\n", "gone\n");
        p->ws.expect_fsck_clean();
    }
}

// What the restore takes out of its way (a link where the checkpoint holds a file) is taken only
// while it is still that: a file saved in its place right after the restore found it stays, and
// the restore stops for it as for any edit made while it writes.
TEST(RestoreSafety, AFileSavedWhereALinkWasTakenOutStays) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        write_file(p->dir / "l", "v1\n");
        write_file(p->dir / "b.txt", "v1\n");
        const std::string c1 = p->checkpoint("first");
        fs::remove(p->dir / "l");
        fs::create_symlink("b.txt", p->dir / "l");
        write_file(p->dir / "b.txt", "v2\n");
        p->checkpoint("second");
        bool edited = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (edited || name != "l") return;
                edited = true;
                fs::remove(p->dir / "l");
                write_file(p->dir / "l", EDIT);
            });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        EXPECT_TRUE(edited);
        expect_restore_answer(restored,
                              "Couldn't restore: l changed while the restore was writing, so Tolvane put back the "
                              "files it had already restored and kept that change. Restore again to go back to that "
                              "checkpoint.");
        ASSERT_TRUE(fs::exists(fs::symlink_status(p->dir / "l")));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p->dir / "l")));
        EXPECT_EQ(read_file(p->dir / "l"), EDIT);
        p->ws.expect_fsck_clean();
    }
}

// The removal of a session's untracked files proves each one it removes too: a file that held
// what the record holds at its check and was edited right after stays with the edit.
TEST(RestoreSafety, AnUntrackedFileEditedRightAfterItsCheckStays) {
    Place p(true);
    write_file(p.dir / "a.txt", "v1\n");
    const std::string c1 = p.checkpoint("first");
    write_file(p.dir / "log.txt", "made after the checkpoint\n");
    // First seen edited (kept by the pass that takes away what the checkpoint lacks), then as the
    // record holds it again when the untracked files are removed, and edited once more past that check.
    int seen = 0;
    testing_support::HookOverride<void(std::string_view)> write(checkpoint::on_restore_write, [&](std::string_view path) {
        if (path != "log.txt") return;
        ++seen;
        write_file(p.dir / "log.txt", seen == 1 ? "a dev server's line\n" : "made after the checkpoint\n");
    });
    bool edited = false;
    testing_support::HookOverride<void(const platform::Fd&, const std::string&)> at(
        platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
            if (edited || name != "log.txt" || seen < 2) return;
            edited = true;
            write_file(p.dir / "log.txt", EDIT);
        });
    testing_support::LogCapture logs;
    auto restored = checkpoint::restore_checkpoint(p.ws.gitdir(), p.dir.string(), c1);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(edited);
    ASSERT_TRUE(fs::exists(p.dir / "log.txt"));
    EXPECT_EQ(read_file(p.dir / "log.txt"), EDIT);
    EXPECT_TRUE(logs.contains("restore kept an untracked file that changed after it was recorded: log.txt"));
    p.ws.expect_fsck_clean();
}

// Where the checkpoint holds a file, a folder stands whose file was edited after the record, at the
// moment the restore would take it away: the file stays as the restore keeps such a file, so the
// restored file cannot go there, and the restore stops and puts back what it wrote instead of
// taking the folder away with the edit.
TEST(RestoreSafety, AFolderWhoseFileWasEditedMeanwhileStaysWhereTheCheckpointHasAFile) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        write_file(p->dir / "a.txt", "v1\n");
        write_file(p->dir / "d", "a file once\n");
        const std::string c1 = p->checkpoint("first");
        write_file(p->dir / "a.txt", "v2\n");
        fs::remove(p->dir / "d");
        write_file(p->dir / "d/new.txt", "made after the checkpoint\n");
        p->checkpoint("second");
        const std::string second = p->tip();
        testing_support::HookOverride<void(std::string_view)> write(
            checkpoint::on_restore_write, [&](std::string_view path) {
                if (path == "d/new.txt") write_file(p->dir / "d/new.txt", EDIT);
            });
        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
        EXPECT_FALSE(restored.ok()) << "restored over the folder";
        if (!restored.ok()) {
            EXPECT_EQ(restored.error(),
                      "Couldn't restore: d/new.txt changed while the restore was writing, so Tolvane put back the "
                      "files it had already restored and kept that change. Restore again to go back to that "
                      "checkpoint.");
        }
        EXPECT_EQ(read_file(p->dir / "d/new.txt"), EDIT);
        EXPECT_EQ(read_file(p->dir / "a.txt"), "v2\n");
        EXPECT_EQ(p->tip(), second);
        p->ws.expect_fsck_clean();
    }
}

// Where the checkpoint holds a file, a folder stands holding a file no snapshot can record (a name
// git refuses): the restore cannot put the file there, and fails rather than take the folder away.
TEST(RestoreSafety, AFolderHoldingAFileNoSnapshotRecordsStaysWhereTheCheckpointHasAFile) {
    Place p(true);
    write_file(p.dir / "a.txt", "v1\n");
    write_file(p.dir / "d", "a file once\n");
    const std::string c1 = p.checkpoint("first");
    write_file(p.dir / "a.txt", "v2\n");
    fs::remove(p.dir / "d");
    write_file(p.dir / "d/GIT~1", PRECIOUS);
    auto restored = checkpoint::restore_checkpoint(p.ws.gitdir(), p.dir.string(), c1);
    EXPECT_FALSE(restored.ok()) << "restored over the folder";
    if (!restored.ok()) {
        EXPECT_EQ(restored.error(), "Failed to restore: writing d: Is a directory");
    }
    EXPECT_EQ(read_file(p.dir / "d/GIT~1"), PRECIOUS);
    EXPECT_EQ(p.ws.git_dir({"show", p.from_reflog("Before restore") + ":a.txt"}), "v2");
    p.ws.expect_fsck_clean();
}

// A link the checkpoint holds comes back as that link whatever stands in its place now (a file,
// another link, nothing), and a gitlink gets its folder, in a session and in the user's folder.
TEST(RestoreSafety, LinksAndGitlinksOfTheCheckpointComeBack) {
    const struct {
        const char* name;
        std::function<void(const fs::path& link)> now;
    } cases[] = {
        {"a file there", [](const fs::path& link) { write_file(link, "a file now\n"); }},
        {"another link there", [](const fs::path& link) { fs::create_symlink("b.txt", link); }},
        {"nothing there", [](const fs::path&) {}},
    };
    for (const auto& c : cases) {
        for (const bool session : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (session ? " (session worktree)" : " (user's folder)"));
            auto p = std::make_unique<Place>(session);
            write_file(p->dir / "a.txt", "v1\n");
            write_file(p->dir / "b.txt", "v1\n");
            fs::create_symlink("a.txt", p->dir / "l");
            p->checkpoint("first");
            // The same files again with a gitlink "sub" added, committed by git itself.
            const auto git_in = [&](std::vector<std::string> args) {
                if (!session) args.insert(args.begin(), {"--git-dir", p->ws.gitdir().string(), "--work-tree",
                                                         p->dir.string()});
                return must_git(args, p->dir);
            };
            git_in({"update-index", "--add", "--cacheinfo", "160000," + p->tip() + ",sub"});
            git_in({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "with a gitlink"});
            const std::string c1 = p->tip();
            fs::remove(p->dir / "l");
            write_file(p->dir / "a.txt", "v2\n");
            c.now(p->dir / "l");
            p->checkpoint("second");
            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1.substr(0, 8));
            ASSERT_TRUE(restored.ok()) << restored.error();
            ASSERT_TRUE(fs::is_symlink(p->dir / "l"));
            EXPECT_EQ(fs::read_symlink(p->dir / "l"), "a.txt");
            EXPECT_EQ(read_file(p->dir / "a.txt"), "v1\n");
            EXPECT_TRUE(fs::is_directory(p->dir / "sub"));
            p->ws.expect_fsck_clean();
        }
    }
}

// In a session the record takes in the files made since the checkpoint, and the restore takes
// them away as tracked files: one edited after the record, at the moment the restore takes it
// away, stays with its edit (named in the log), the restore goes on, and the one it took away
// before is in the record.
TEST(RestoreSafety, AFileMadeSinceTheCheckpointEditedAfterTheRecordStays) {
    Place p(true);
    write_file(p.dir / "a.txt", "v1\n");
    const std::string c1 = p.checkpoint("first");
    write_file(p.dir / "a-other.txt", "made after the checkpoint\n");
    write_file(p.dir / "new.txt", "made after the checkpoint\n");
    testing_support::HookOverride<void(std::string_view)> write(checkpoint::on_restore_write, [&](std::string_view path) {
        if (path == "new.txt") write_file(p.dir / "new.txt", "the agent's edit\n");
    });
    testing_support::LogCapture logs;
    auto restored = checkpoint::restore_checkpoint(p.ws.gitdir(), p.dir.string(), c1);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(p.dir / "new.txt"), "the agent's edit\n");
    EXPECT_TRUE(logs.contains("restore kept an untracked file that changed after it was recorded: new.txt"));
    EXPECT_FALSE(fs::exists(p.dir / "a-other.txt"));
    EXPECT_EQ(p.ws.git_dir({"show", p.from_reflog("Before restore") + ":a-other.txt"}), "made after the checkpoint");
    EXPECT_EQ(p.ws.git_dir({"show", p.from_reflog("Before restore") + ":new.txt"}), "made after the checkpoint");
    p.ws.expect_fsck_clean();
}

// A link the restore took out of the way and wrote a file over comes back as the link when an
// edit after the record stops the restore.
TEST(RestoreSafety, ALinkTakenOutComesBackWhenAnEditStopsTheRestore) {
    Place p(true);
    write_file(p.dir / "f.txt", "v1\n");
    write_file(p.dir / "z.txt", "v1\n");
    const std::string c1 = p.checkpoint("first");
    fs::remove(p.dir / "f.txt");
    fs::create_symlink("z.txt", p.dir / "f.txt");
    write_file(p.dir / "z.txt", "v3\n");
    testing_support::HookOverride<void(std::string_view)> write(checkpoint::on_restore_write, [&](std::string_view path) {
        if (path == "z.txt") write_file(p.dir / "z.txt", "the agent's edit\n");
    });
    auto restored = checkpoint::restore_checkpoint(p.ws.gitdir(), p.dir.string(), c1);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(),
              "Couldn't restore: z.txt changed while the restore was writing, so Tolvane put back the files it had "
              "already restored and kept that change. Restore again to go back to that checkpoint.");
    ASSERT_TRUE(fs::is_symlink(p.dir / "f.txt"));
    EXPECT_EQ(fs::read_symlink(p.dir / "f.txt"), "z.txt");
    EXPECT_EQ(read_file(p.dir / "z.txt"), "the agent's edit\n");
    p.ws.expect_fsck_clean();
}

// The discard checks the file's folder, then records the present state, then writes: a folder
// swapped for a link while the present state is recorded is refused, not written through.
TEST(RestoreSafety, AFolderSwappedForALinkWhileADiscardRecordsIsRefused) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        write_file(p->dir / "sub/a.txt", "v1\n");
        p->checkpoint("first");
        write_file(p->dir / "sub/a.txt", "v2\n");
        const std::string c2 = p->checkpoint("second");
        write_file(p->dir / "new.txt", "for the walk to offer\n");
        write_file(p->outside / "a.txt", PRECIOUS);
        testing_support::HookOverride<void(std::string_view)> swap(checkpoint::on_walk_path, [&](std::string_view) {
            if (fs::is_symlink(p->dir / "sub")) return;
            fs::rename(p->dir / "sub", p->dir / "sub.moved");
            fs::create_directory_symlink(p->outside, p->dir / "sub");
        });
        auto made = checkpoint::discard_file(p->ws.gitdir(), p->dir.string(), c2, "sub/a.txt");
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error(), "Can't discard sub/a.txt \u2014 its folder resolves outside the workspace.");
        outside_untouched(*p, "a.txt");
        EXPECT_EQ(read_file(p->dir / "sub.moved/a.txt"), "v2\n");
        p->ws.expect_fsck_clean();
    }
}

// In a sparse checkout the files outside the cone stand in the index flagged skip-worktree and
// not in the work tree: a restore neither writes them nor takes them for edits made while it
// writes, and they stay hidden in the index, so the next checkpoint still holds them.
TEST(RestoreSafety, FilesOutsideASparseCheckoutStayHiddenAndUnjudged) {
    Place p(true);
    write_file(p.dir / "a.txt", "v0\n");
    write_file(p.dir / "docs/guide.md", "guide 0\n");
    write_file(p.dir / "docs/more.md", "more 0\n");
    const std::string c0 = p.checkpoint("zeroth");
    write_file(p.dir / "docs/guide.md", "guide 1\n");
    p.checkpoint("guide edited");
    must_git({"sparse-checkout", "init", "--cone"}, p.dir);
    ASSERT_FALSE(fs::exists(p.dir / "docs/guide.md"));
    const auto checkpoint_now = [&] {
        auto made = checkpoint::create_checkpoint(p.dir.string(), p.ws.gitdir(), {}, "Changes");
        ASSERT_TRUE(made.ok()) << made.error();
    };
    write_file(p.dir / "a.txt", "v1\n");
    checkpoint_now();
    const std::string c1 = p.tip().substr(0, 8);
    write_file(p.dir / "a.txt", "v2\n");
    checkpoint_now();
    for (const auto& [to, a, guide] : {std::tuple{c1, "v1\n", "guide 1"}, std::tuple{c0, "v0\n", "guide 0"}}) {
        SCOPED_TRACE(to);
        auto restored = checkpoint::restore_checkpoint(p.ws.gitdir(), p.dir.string(), to);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(read_file(p.dir / "a.txt"), a);
        EXPECT_FALSE(fs::exists(p.dir / "docs"));
        EXPECT_EQ(must_git({"ls-files", "-v", "docs"}, p.dir), "S docs/guide.md\nS docs/more.md");
        write_file(p.dir / "a.txt", "v3\n");
        checkpoint_now();
        EXPECT_EQ(p.ws.git_dir({"show", p.branch() + ":docs/guide.md"}), guide);
        EXPECT_EQ(p.ws.git_dir({"show", p.branch() + ":docs/more.md"}), "more 0");
    }
    p.ws.expect_fsck_clean();
}

struct DiscardCase {
    const char* name;
    // Makes the checkpoints and the present state; answers the checkpoint to discard from.
    std::function<std::string(Place&)> arrange;
    const char* file;
    // The refusal; empty: the discard goes through.
    const char* refused;
    std::function<void(const Place&)> check;
};

// C1 holds a.txt "v1" and keep.txt; C2 changes a.txt to "v2"; answers C2.
std::string edited_once(Place& p) {
    write_file(p.dir / "a.txt", "v1\n");
    write_file(p.dir / "keep.txt", "keep\n");
    write_file(p.dir / ".gitignore", ".env\n");
    p.checkpoint("first");
    write_file(p.dir / "a.txt", "v2\n");
    return p.checkpoint("second");
}

TEST(RestoreSafety, ADiscardRecordsFirstAndTouchesOnlyWhatTheCheckpointChanged) {
    const DiscardCase cases[] = {
        {"an edit made after the checkpoint",
         [](Place& p) {
             const std::string c2 = edited_once(p);
             write_file(p.dir / "a.txt", "v3 unrecorded\n");
             write_file(p.dir / "other.txt", "also unrecorded\n");
             return c2;
         },
         "a.txt", "",
         [](const Place& p) {
             EXPECT_EQ(read_file(p.dir / "a.txt"), "v1\n");
             EXPECT_EQ(p.ws.git_dir({"log", "-1", "--format=%B", p.branch()}), "Reverted a.txt\n\nFiles: 1");
             EXPECT_EQ(p.ws.git_dir({"log", "-1", "--format=%B", p.branch() + "~1"}), "Before discard\n\nFiles: 2");
             EXPECT_EQ(p.ws.git_dir({"show", p.branch() + "~1:a.txt"}), "v3 unrecorded");
         }},
        {"a file now too large for a snapshot",
         [](Place& p) {
             const std::string c2 = edited_once(p);
             sparse_file(p.dir / "a.txt", 12 * 1024 * 1024);
             return c2;
         },
         "a.txt",
         "Can't discard a.txt: its current content is too large to keep a copy of (10 MB or more). Nothing was "
         "changed.",
         [](const Place& p) { EXPECT_EQ(size_of(p.dir / "a.txt"), 12u * 1024 * 1024); }},
        {"an ignored file",
         [](Place& p) {
             const std::string c2 = edited_once(p);
             write_file(p.dir / ".env", "SECRET=1\n");
             return c2;
         },
         ".env", ".env is not a file this checkpoint changed",
         [](const Place& p) { EXPECT_EQ(read_file(p.dir / ".env"), "SECRET=1\n"); }},
        {"a file the checkpoint left alone",
         [](Place& p) { return edited_once(p); }, "keep.txt", "keep.txt is not a file this checkpoint changed",
         [](const Place& p) { EXPECT_EQ(read_file(p.dir / "keep.txt"), "keep\n"); }},
        {"the user's own repository",
         [](Place& p) {
             const std::string c2 = edited_once(p);
             if (!p.session) must_git({"init", "-q"}, p.dir);
             return c2;
         },
         ".git/config", "Invalid file path: .git/config",
         [](const Place& p) {
             if (!p.session) {
                 EXPECT_TRUE(fs::is_regular_file(p.dir / ".git/config"));
             }
         }},
        {"the user's own repository in other letters",
         [](Place& p) {
             const std::string c2 = edited_once(p);
             if (!p.session) must_git({"init", "-q"}, p.dir);
             return c2;
         },
         "./.Git/config", "Invalid file path: ./.Git/config",
         [](const Place& p) {
             if (!p.session) {
                 EXPECT_TRUE(fs::is_regular_file(p.dir / ".git/config"));
             }
         }},
    };
    for (const DiscardCase& c : cases) {
        for (const bool session : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (session ? " (session worktree)" : " (user's folder)"));
            auto p = std::make_unique<Place>(session);
            const std::string from = c.arrange(*p);
            const std::string tip = p->tip();
            const auto before = checkpoint_fixture::visible_state(p->dir);
            auto made = checkpoint::discard_file(p->ws.gitdir(), p->dir.string(), from, c.file);
            if (std::string(c.refused).empty()) {
                EXPECT_TRUE(made.ok()) << made.error();
            } else if (made.ok()) {
                ADD_FAILURE() << "discarded where it must refuse";
            } else {
                EXPECT_EQ(made.error(), c.refused);
                EXPECT_EQ(checkpoint_fixture::visible_state(p->dir), before);
                EXPECT_EQ(p->tip(), tip);
            }
            c.check(*p);
            p->ws.expect_fsck_clean();
        }
    }
}

// A program holds a file open for writing (an agent's tool appending to its log) and writes
// nothing between the record and the restore's last look at the file, so the file still holds
// what "Before restore" recorded. Removed or written over by a rename, the program's next line
// would go into a file no folder lists: in no file and no commit. A file the restore removes stays
// (as one edited since the record does) and the restore goes on; one it writes over stops it, and
// what it wrote before goes back. Where the file system cannot tell whether a file
// is held open for writing, the restore goes on as before.
TEST(RestoreSafety, AFileAProgramHoldsOpenForWritingStaysInTheFolderAndTakesItsNextLine) {
    // Nothing changed in app.log and restoring again meets it held the same way: the answer names
    // the program's hold, not an edit.
    const std::string kept_log =
        "Couldn't restore: a program has app.log open for writing, so Tolvane put back the files it had already "
        "restored and left it as it is. Close it there and restore again.";
    const struct {
        const char* name;
        bool in_checkpoint;  // false: the checkpoint lacks app.log, the restore removes it
    } cases[] = {{"a file the restore removes", false}, {"a file the restore writes over", true}};
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    ASSERT_TRUE(exfat) << why;
    std::unique_ptr<testing_support::PassthroughFolder> fuse;
    if (const std::string no_fuse = testing_support::passthrough_unavailable(); no_fuse.empty()) {
        fuse = testing_support::PassthroughFolder::mount(parent.path(), {}, why);
        ASSERT_TRUE(fuse) << why;
    }
    struct Where {
        const char* name;
        bool session;
        fs::path folder;
    };
    std::vector<Where> places = {{" (session worktree)", true, {}},
                                 {" (user's folder)", false, {}},
                                 {" (user's folder on exFAT)", false, exfat->root() / "folder"}};
    if (fuse) places.push_back({" (user's folder through FUSE)", false, fuse->root() / "folder"});
    int run = 0;
    for (const auto& c : cases) {
        for (const Where& place : places) {
            SCOPED_TRACE(std::string(c.name) + place.name);
            const fs::path folder = place.folder.empty() ? fs::path() : place.folder / std::to_string(++run);
            auto p = std::make_unique<Place>(place.session, folder);
            write_file(p->dir / "a.txt", "v1\n");
            if (c.in_checkpoint) write_file(p->dir / "app.log", "v1\n");
            const std::string c1 = p->checkpoint("first");
            write_file(p->dir / "a.txt", "v2\n");
            write_file(p->dir / "app.log", "v2\n");
            p->checkpoint("second");
            const std::string second = p->tip();
            const testing_support::HeldWriter writer(p->dir / "app.log");
            const bool tells = testing_support::tells_held_for_writing(p->dir / "app.log");

            auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);
            const std::string next = "the writer's next line\n";
            writer.write(next);
            if (!tells) {
                EXPECT_TRUE(restored.ok()) << restored.error();
                continue;
            }
            EXPECT_TRUE(fs::exists(p->dir / "app.log")) << "app.log is in no folder";
            if (fs::exists(p->dir / "app.log")) {
                EXPECT_EQ(read_file(p->dir / "app.log"), "v2\n" + next);
            }
            if (c.in_checkpoint) {
                expect_restore_answer(restored, kept_log);
                EXPECT_EQ(read_file(p->dir / "a.txt"), "v2\n") << "what the restore wrote went back";
                EXPECT_EQ(p->tip(), second) << "the branch moved";
            } else {
                expect_restore_answer(restored, "");
                EXPECT_EQ(read_file(p->dir / "a.txt"), "v1\n");
            }
            p->ws.expect_fsck_clean();
        }
    }
}

// The program opens for writing, while the restore writes, both the file the restore wrote first
// and the one it comes to next, changing neither: the restore stops at the second, and its
// put-back finds the first held too and leaves it (a rename over it would take the program's next
// lines out of every folder). Nothing in either changed, and restoring again meets them the same
// way until the program lets go: the answer names both as held open, not as changed.
TEST(RestoreSafety, ThePutBackKeepsTheHoldOfAProgramAsTheReasonItStopped) {
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session worktree" : "user's folder");
        auto p = std::make_unique<Place>(session);
        write_file(p->dir / "a.txt", "a1\n");
        write_file(p->dir / "z.txt", "z1\n");
        const std::string c1 = p->checkpoint("first");
        write_file(p->dir / "a.txt", "a2\n");
        write_file(p->dir / "z.txt", "z2\n");
        p->checkpoint("second");
        const std::string second = p->tip();
        if (!testing_support::tells_held_for_writing(p->dir / "a.txt"))
            GTEST_SKIP() << "this file system can't tell a file held open for writing";
        std::deque<testing_support::HeldWriter> writers;
        testing_support::HookOverride<void(std::string_view)> program(
            checkpoint::on_restore_write, [&](std::string_view path) {
                if (path != "z.txt" || !writers.empty()) return;
                for (const char* name : {"a.txt", "z.txt"}) writers.emplace_back(p->dir / name);
            });

        auto restored = checkpoint::restore_checkpoint(p->ws.gitdir(), p->dir.string(), c1);

        ASSERT_EQ(writers.size(), 2u) << "the restore never came to z.txt";
        expect_restore_answer(restored,
                              "Couldn't restore: a program has z.txt, a.txt open for writing, so Tolvane put back the "
                              "files it had already restored and left them as they are. Close them there and restore "
                              "again.");
        for (const testing_support::HeldWriter& writer : writers) writer.write("the program's next line\n");
        EXPECT_EQ(read_file(p->dir / "a.txt"), "a1\nthe program's next line\n") << "a.txt is in no folder";
        EXPECT_EQ(read_file(p->dir / "z.txt"), "z2\nthe program's next line\n") << "z.txt is in no folder";
        EXPECT_EQ(p->tip(), second) << "the branch moved";
        p->ws.expect_fsck_clean();
    }
}

}  // namespace
