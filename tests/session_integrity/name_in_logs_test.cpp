// A session's display name comes from outside the core: in every log line of the operation-state
// and HEAD checks and of the merge cleanup it stays on its own line, escaped and cut, however it
// tries to forge a line of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session_integrity/session_repo.h"
#include "sessions/integrity/head_on_branch.h"
#include "sessions/integrity/operation_state.h"
#include "sessions/merge_state.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace name_in_logs_test {

using integrity_fixture::SessionRepo;
using testing_support::FORGED;

// One way to make the code log a session name: `run` drives a fresh repository into a state worth
// a log line and passes FORGED as the session's name.
struct NameCase {
    std::string name;
    std::function<void(SessionRepo&, const testing_support::TempDir&)> run;
    std::string message_start;  // the line that must carry the name
};

TEST(NameInLogs, ASessionNameNeverForgesALine) {
    const std::vector<NameCase> cases = {
        {"HEAD detached at the tip",
         [](SessionRepo& repo, const testing_support::TempDir&) {
             // No commit follows the detach, so HEAD and the branch still name the same commit.
             repo.git({"checkout", "-q", "--detach"});
             auto context = sessions::integrity::make_check_context(repo.target(FORGED));
             sessions::integrity::head_on_branch::heal(context);
         },
         "Session 'denied"},
        {"branch tip unreadable",
         [](SessionRepo& repo, const testing_support::TempDir&) {
             // HEAD is detached before the branch's ref is deleted, so it still resolves to a
             // commit and only the branch tip can't be read.
             repo.git({"checkout", "-q", "--detach"});
             repo.workspace().git_dir({"update-ref", "-d", std::string("refs/heads/") +
                                                             integrity_fixture::SESSION_BRANCH});
             auto context = sessions::integrity::make_check_context(repo.target(FORGED));
             sessions::integrity::head_on_branch::heal(context);
         },
         "Couldn't read 'denied"},
        {"the leftover probe unreadable",
         [](SessionRepo& repo, const testing_support::TempDir& not_a_repository) {
             auto target = repo.target(FORGED);
             // The rest of the target stays that of the real session; only the worktree path leads
             // outside the repository, so the probe has nothing to read there.
             target.worktree = not_a_repository.path().string();
             auto context = sessions::integrity::make_check_context(target);
             sessions::integrity::operation_state::heal(context);
         },
         "Couldn't check 'denied"},
        {"an interrupted merge cleared",
         [](SessionRepo& repo, const testing_support::TempDir&) {
             repo.start_conflicted_merge();
             sessions::clear_stale_merge_state(
                 tolvane_git::ProjectGit{repo.workspace().gitdir(), repo.workspace().folder()}, repo.worktree(),
                 FORGED);
         },
         "Session 'denied"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "one\n", "one");
        testing_support::TempDir not_a_repository;
        // The capture opens after the setup commit and at trace level, so low-level lines that
        // carry the name are examined too.
        testing_support::LogCapture logs(logging::Level::trace);

        c.run(repo, not_a_repository);

        // Without this a case that logged nothing would pass, as the loop below would find no
        // message to examine.
        EXPECT_FALSE(testing_support::messages_starting(logs, c.message_start).empty());
        for (const std::string& message : logs.messages()) {
            // FORGED contains this word, so it picks out every message with the name in it, beyond
            // the one expected line.
            if (message.find("denied") == std::string::npos) continue;
            EXPECT_TRUE(testing_support::shows_forged_safely(message));
        }
    }
}

}  // namespace name_in_logs_test
}  // namespace
