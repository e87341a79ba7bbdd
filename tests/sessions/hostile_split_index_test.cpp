// The agent's git splits a session's index again right after the app's git made it whole (its
// `git status` with `core.splitIndex=true` writes the index at any moment): the reader that follows
// must not answer libgit2's raw "unsupported mandatory extension", and records the agent's work.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/whole_index.h"
#include "sessions/folder_and_session.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"

namespace {
namespace hostile_split_index_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::write_file;

// The agent's git splits the index after each run of the app's git that made it whole: every
// reader (a turn's checkpoint, the Drafts commit, a Save, a Pull) either goes through or refuses
// with the app's own text, never libgit2's; once that git has split it a few times and stops,
// each goes through.
TEST(HostileSplitIndex, AnIndexSplitAgainRightAfterItWasMadeWholeIsMadeWholeOnceMore) {
    struct Case {
        const char* name;
        std::function<std::string(FolderAndSession&)> run;  // empty when it succeeded, else its error
    };
    const std::vector<Case> cases = {
        {"a turn's checkpoint",
         [](FolderAndSession& f) {
             auto made = checkpoint::create_checkpoint(f.worktree.string(), f.ws.gitdir(), {}, "Changes");
             return made.ok() ? std::string() : made.error();
         }},
        {"the Drafts commit",
         [](FolderAndSession& f) {
             auto made = checkpoint::draft_commit(f.worktree.string(), f.ws.gitdir());
             return made.ok() ? std::string() : made.error();
         }},
        {"a Save",
         [](FolderAndSession& f) {
             auto saved = sessions::apply_save(f.target(), false, false);
             return saved.ok() ? std::string() : saved.error();
         }},
        {"a Pull",
         [](FolderAndSession& f) {
             auto pulled = sessions::pull_session(f.target(), std::nullopt);
             return pulled.ok() ? std::string() : pulled.error();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}, {"b.txt", "two\n"}});
        f.fork();
        write_file(f.ws.folder() / "u.txt", "the user's new file\n");
        f.snapshot();
        write_file(f.worktree / "b.txt", "two, staged split\n");
        f.session_git({"-c", "core.splitIndex=true", "add", "-A"});
        write_file(f.worktree / "a.txt", "edited by the agent\n");
        int splits_left = 1000;
        int runs = 0;
        testing_support::HookOverride<void()> agent(checkpoint::on_whole_index_run, [&] {
            ++runs;
            if (splits_left > 0) {
                --splits_left;
                f.session_git({"-c", "core.splitIndex=true", "update-index", "--split-index"});
            }
        });
        const std::string forever = c.run(f);
        EXPECT_GE(runs, 1);
        EXPECT_EQ(forever.find("unsupported mandatory extension"), std::string::npos) << forever;
        if (!forever.empty()) {
            EXPECT_EQ(forever, "The index of " + f.worktree.string() +
                                   " is split again by another git each time Tolvane makes it whole; try again "
                                   "once that git is done.");
        }
        splits_left = 2;
        EXPECT_EQ(c.run(f), "");
    }
}

}  // namespace hostile_split_index_test
}  // namespace
