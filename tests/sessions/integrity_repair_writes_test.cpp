// The repairs the integrity checks make before a Save write the session's files whole: HEAD
// detached behind the session's branch comes forward, and files sparse checkout hid come back,
// without a git child writing them. A git that a slow disk's time limit ends (here a git that
// cuts its file short and dies) leaves no file cut short, and a Save killed (SIGKILL, in a child
// of this test binary) while its HEAD check was writing leaves nothing the next Save takes as the
// session's work: the next Save publishes the branch's files whole, with no "Session changes" commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "sessions/cut_short_git.h"
#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/hook_override.h"

namespace {
namespace integrity_repair_writes_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

const session_fixture::Files FOLDER{{"notes.txt", "notes of the folder\n"}, {"src/main.c", "int main;\n"}};
const std::string SESSION_NOTES = "notes the session wrote, longer than the folder's\n";

// Whether the session branch holds a commit of unsaved edits made before a Save or a Pull.
bool holds_session_changes(const FolderAndSession& scene) {
    const std::string subjects =
        scene.ws.git_dir({"log", "--format=%s", std::string("refs/heads/") + session_fixture::SESSION_BRANCH});
    return subjects.find("Session changes") != std::string::npos;
}

void expect_saved(const sessions::integrity::SessionTarget& target) {
    auto saved = sessions::apply_save(target, false, false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(std::holds_alternative<sessions::save_outcome::Saved>(*saved));
}

// Before the mend: the HEAD check's checkout was ended with notes.txt cut short and the Save
// refused; the hidden-files check's sparse-checkout disable was ended likewise, the next check
// cleared the cut file's flag, and the next Save committed it as "Session changes" and wrote it
// into the folder.
TEST(IntegrityRepairWrites, AGitEndedMidRepairLeavesNoFileCutShortForTheSaveToPublish) {
    struct RepairCase {
        std::string name;
        std::function<void(FolderAndSession&)> unsettle;
        std::string git_words;  // the git run the slow disk ends
    };
    const std::vector<RepairCase> cases = {
        {"HEAD detached behind the branch",
         [](FolderAndSession& scene) { scene.session_git({"checkout", "-q", "--detach", "HEAD~1"}); },
         "checkout --quiet"},
        {"sparse checkout hiding the notes",
         [](FolderAndSession& scene) { scene.session_git({"sparse-checkout", "set", "--no-cone", "src/"}); },
         "sparse-checkout disable"},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        FolderAndSession scene(FOLDER);
        scene.fork();
        write_file(scene.worktree / "notes.txt", SESSION_NOTES);
        scene.turn();
        c.unsettle(scene);
        ASSERT_FALSE(fs::exists(scene.worktree / "notes.txt") && read_file(scene.worktree / "notes.txt") == SESSION_NOTES);
        {
            const session_fixture::CutShortGit slow_disk(scene.ws.root(), c.git_words, "notes.txt", "no");
            expect_saved(scene.target());
        }
        EXPECT_EQ(read_file(scene.worktree / "notes.txt"), SESSION_NOTES);
        expect_saved(scene.target());
        EXPECT_EQ(read_file(scene.ws.folder() / "notes.txt"), SESSION_NOTES);
        EXPECT_EQ(scene.ws.git_dir({"show", "refs/heads/main:notes.txt"}) + "\n", SESSION_NOTES);
        EXPECT_FALSE(holds_session_changes(scene));
    }
}

// Set in the child: the call of the write's placing at which it is killed and whether before or
// after that entry is placed, then the target's gitdir, folder, worktree and branch, one per line.
constexpr const char* KILLED_REPAIR = "TOLVANE_KILLED_REPAIR";
constexpr const char* TEST_NAME = "IntegrityRepairWrites.ASaveKilledWhileItsHeadCheckWroteLeavesNothingHalfDone";

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The child: its parent's Save, killed in the HEAD check's write at the point the parent names.
void save_killed(const std::string& spec) {
    std::istringstream lines(spec);
    std::string call, when;
    std::getline(lines, call);
    std::getline(lines, when);
    const sessions::integrity::SessionTarget target = session_fixture::read_target_lines(lines);
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    ASSERT_TRUE(accounts::set_current("tester"));
    int calls = 0;
    const int kill_at = std::stoi(call);
    testing_support::HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> at_rename(
        sessions::place_written_entry, [&](std::string_view, const std::function<tolvane::Status()>& place) {
            if (++calls == kill_at && when == "before") die();
            tolvane::Status placed = place();
            if (calls == kill_at) die();
            return placed;
        });
    (void)sessions::apply_save(target, false, false);
    FAIL() << "the Save ended without being killed";
}

TEST(IntegrityRepairWrites, ASaveKilledWhileItsHeadCheckWroteLeavesNothingHalfDone) {
    if (const char* spec = std::getenv(KILLED_REPAIR)) return save_killed(spec);
    struct Kill {
        const char* why;
        int call;
        const char* when;
    };
    const Kill kills[] = {
        {"before the first file is placed", 1, "before"},
        {"with one file of the branch in place", 1, "after"},
        {"with every file of the branch in place, HEAD not yet moved", 3, "after"},
    };
    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.why);
        FolderAndSession scene(FOLDER);
        scene.fork();
        const std::string fork = scene.session_git({"rev-parse", "HEAD"});
        write_file(scene.worktree / "notes.txt", SESSION_NOTES);
        write_file(scene.worktree / "src/main.c", "int main(void) { return 0; }\n");
        write_file(scene.worktree / "src/new/util.c", "int util;\n");
        scene.turn();
        scene.session_git({"checkout", "-q", "--detach", fork});

        const sessions::integrity::SessionTarget target = scene.target();
        auto killed = process::run(
            {.argv = {fs::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=") + TEST_NAME},
             .env_set = {{KILLED_REPAIR, std::to_string(kill.call) + "\n" + kill.when + "\n" +
                                             session_fixture::target_lines(target)}}},
            std::chrono::seconds(120));
        ASSERT_TRUE(killed.ok()) << killed.error();
        ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
        // Killed in the write: its note stands, HEAD is still detached, the branch's notes are in
        // place once the first file was placed, and the folder is as it was.
        const fs::path own(scene.session_git({"rev-parse", "--git-dir"}));
        EXPECT_TRUE(fs::exists(own / "tolvane-merge-write"));
        EXPECT_FALSE(checkpoint_fixture::git({"symbolic-ref", "-q", "HEAD"}, scene.worktree).ok);
        EXPECT_EQ(read_file(scene.worktree / "notes.txt") == SESSION_NOTES, std::string(kill.when) == "after");
        EXPECT_EQ(read_file(scene.ws.folder() / "notes.txt"), "notes of the folder\n");

        expect_saved(target);
        EXPECT_EQ(scene.session_git({"symbolic-ref", "HEAD"}), std::string("refs/heads/") + target.branch);
        EXPECT_EQ(scene.session_git({"status", "--porcelain"}), "");
        EXPECT_FALSE(holds_session_changes(scene));
        EXPECT_EQ(read_file(scene.ws.folder() / "notes.txt"), SESSION_NOTES);
        EXPECT_EQ(read_file(scene.ws.folder() / "src/main.c"), "int main(void) { return 0; }\n");
        EXPECT_EQ(read_file(scene.ws.folder() / "src/new/util.c"), "int util;\n");
    }
}

}  // namespace integrity_repair_writes_test
}  // namespace
