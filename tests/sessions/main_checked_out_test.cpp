// A session worktree the agent's own git put on `main` while the app moves `main` (a snapshot of
// the user's folder, a Save of another session): the worktree's HEAD stays at the commit its index
// and files are of, so the agent's next `git commit -a` records its own edits only, never the
// undoing of what `main` gained, and `main` keeps the user's file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sessions/folder_and_session.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace main_checked_out_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::write_file;

struct Mover {
    const char* name;
    // Brings "new.txt" onto `main` the way the app does.
    std::function<void(FolderAndSession&)> move_main;
};

const std::vector<Mover>& movers() {
    static const std::vector<Mover> all = {
        {"a snapshot of the folder",
         [](FolderAndSession& f) {
             write_file(f.ws.folder() / "new.txt", "the user's new file\n");
             f.snapshot();
         }},
        {"a Save of another session",
         [](FolderAndSession& f) {
             const fs::path other = f.ws.add_session("y-def456");
             write_file(other / "new.txt", "the user's new file\n");
             f.ws.commit_all(other, "turn");
             auto saved = sessions::apply_save(
                 {f.ws.gitdir(), f.ws.folder().string(), "session/y-def456", other.string(), "Other"}, false, false);
             ASSERT_TRUE(saved.ok()) << saved.error();
         }},
    };
    return all;
}

TEST(MainCheckedOut, AWorktreeTheAgentPutOnMainKeepsItsHeadWhereItsIndexIsAsTheAppMovesMain) {
    for (const Mover& mover : movers()) {
        SCOPED_TRACE(mover.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        f.session_git({"checkout", "-q", "main"});
        const std::string was = f.session_git({"rev-parse", "HEAD"});
        testing_support::LogCapture logs(logging::Level::info);

        mover.move_main(f);
        ASSERT_EQ(checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "show", "main:new.txt"}),
                  "the user's new file");
        EXPECT_EQ(f.session_git({"rev-parse", "HEAD"}), was);
        EXPECT_EQ(f.session_git({"status", "--porcelain"}), "");
        EXPECT_TRUE(logs.contains("Detached the HEAD of"));

        write_file(f.worktree / "a.txt", "edited by the agent\n");
        f.session_git({"-c", "user.name=Agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-a", "-m",
                       "agent: edit a"});
        EXPECT_EQ(f.session_git({"diff", "--name-status", "HEAD^", "HEAD"}), "M\ta.txt");
        EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "show", "main:new.txt"}),
                  "the user's new file");
        EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", f.ws.gitdir().string(), "log", "-1", "--format=%s", "main"})
                      .find("agent:"),
                  std::string::npos);
    }
}

}  // namespace main_checked_out_test
}  // namespace
