// One folder's part of a save on real folders and the real store: which stored sessions survive a
// window that has closed, the worktree check with its log lines (a refused check as nobody), the
// conversation ids a written record refers to, and removing sessions from a stored record.
#include "persistence/save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "logging/logging.h"
#include "private_folders/project_hash.h"
#include "support/as_nobody.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace save_workspace_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// The id is reused for the name and the branch, so "s" gives the branch "session/s-abcdef".
// Nothing is created on disk: a test that needs the worktree to exist has to make that folder
// itself.
project_records::PersistedSession saved_session(const std::string& id, const fs::path& worktree,
                                            std::vector<std::string> ids = {}) {
    project_records::PersistedSession session{.id = id, .name = id, .branch = "session/" + id + "-abcdef",
                                          .worktree_path = worktree.string()};
    session.lists.ids = std::move(ids);
    return session;
}

// Order and repeats are kept, so comparing the result with a plain list also catches a session in
// the wrong place or stored twice.
std::vector<std::string> ids_of(const std::vector<project_records::PersistedSession>& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    return ids;
}

// Only warnings with exactly this target are returned. An empty result therefore means that
// persistence gave no warning, not that nothing was logged.
std::vector<std::string> warnings(const testing_support::LogCapture& log) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
        if (line.level == logging::Level::warn && line.target == "tolvane_desktop_lib::persistence")
            found.push_back(line.message);
    }
    return found;
}

// Each test starts with an account, an empty sessions folder and no record file beside it. Tests
// put a record at record() when they need one, call persistence, then read the same file back.
// home is declared first, so it is built before the other members and destroyed after them.
class SaveWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        // The account is chosen before data_dir() is unwrapped on the next line. If this assertion
        // fails, the rest of SetUp and the test body are skipped, but TearDown still runs.
        ASSERT_TRUE(accounts::set_current(std::string("acct1")));
        sessions = accounts::data_dir().value() / "workspaces" / key / "sessions";
        fs::create_directories(sessions);
    }
    // The chosen account outlives the fixture object, so it is cleared here to keep the next test
    // from starting with "acct1".
    void TearDown() override { accounts::set_current(std::nullopt); }
    // The path is worked out again on each call from the current account, so it is meant for use
    // between SetUp and TearDown.
    fs::path record() const { return accounts::data_dir().value() / "workspaces" / key / "workspace.json"; }

    testing_support::TempHome home;
    // This has to equal the "path" inside a stored record; a record with another path is refused
    // as belonging to another folder.
    const std::string folder = "/tmp/w";
    // Members are built in the order they are declared: key needs folder, and shown_sessions needs
    // key. Moving one above what it uses would read a string that is not built yet.
    const std::string key = private_folders::project_hash_str(folder);
    // Shown in log lines relative to the account folder.
    const std::string shown_sessions = "data/workspaces/" + key + "/sessions";
    fs::path sessions;
};

TEST_F(SaveWorkspace, TheWorktreeCheckFollowsLinksAndSaysWhyASessionIsDropped) {
    fs::create_directories(sessions / "folder");
    write_file(sessions / "file", "");
    fs::create_directory_symlink(sessions / "folder", sessions / "link-to-folder");
    // The link itself exists but "nowhere" is never created. The check has to judge the target, so
    // this counts as missing although there is an entry with that name.
    fs::create_symlink(sessions / "nowhere", sessions / "dangling-link");
    // "file/below" lies under a regular file, where the system reports "not a directory" instead
    // of "no such file"; both have to come out as a missing folder. Only a path that exists and is
    // something else gets the "not a folder" text.
    const struct {
        const char* name;
        bool present;
        std::string warning;  // empty: none
    } cases[] = {
        {"folder", true, ""},
        {"link-to-folder", true, ""},
        {"file", false, "dropping session s: its worktree path is not a folder: " + shown_sessions + "/file"},
        {"missing", false, "dropping session s: its worktree folder is missing: " + shown_sessions + "/missing"},
        {"file/below", false, "dropping session s: its worktree folder is missing: " + shown_sessions + "/file/below"},
        {"dangling-link", false,
         "dropping session s: its worktree folder is missing: " + shown_sessions + "/dangling-link"},
    };
    // A new log capture for each case keeps one case's warning from being counted in the next, so
    // the comparison also proves that there is exactly one warning or none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        EXPECT_EQ(persistence::worktree_present(saved_session("s", sessions / c.name)), c.present);
        EXPECT_EQ(warnings(log), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

// Run as nobody (CI is root, for whom mode 000 refuses nothing): a worktree whose parent folder
// cannot be searched is neither there nor gone, so its session stays.
constexpr const char* CHILD_WORKTREE = "TOLVANE_SAVE_WORKSPACE_WORKTREE";

// This test plays two roles. As root it starts itself again as nobody with CHILD_WORKTREE set, and
// that second run takes the first branch, prints its answer and returns. Any other user makes the
// check directly. Both ways end in one string, the decision and the warning joined by "|", which
// is compared at the end.
TEST(SaveWorkspaceUnchecked, AWorktreeThatCannotBeCheckedKeepsItsSession) {
    if (const char* child_worktree = std::getenv(CHILD_WORKTREE)) {
        testing_support::LogCapture log;
        const bool present = persistence::worktree_present(saved_session("session-locked", child_worktree));
        // The answer shares the output with the test framework's own lines, so it is wrapped in a
        // form that printed_answer can find. Changing the form here means changing it there too.
        // The child asserts nothing; the parent judges the text.
        std::cout << "ANSWER[" << (present ? "kept" : "dropped") << "|" << (warnings(log).empty() ? "" : warnings(log)[0])
                  << "]" << std::endl;
        return;
    }
    testing_support::TempDir dir;
    // Searchable by anyone: only the locked folder's own mode may refuse the check.
    ::chmod(dir.path().c_str(), 0755);
    const fs::path locked = dir.path() / "locked";
    const fs::path worktree = locked / "session-locked";
    // The worktree is created while "locked" still has its normal mode. After mode 0 an ordinary
    // user could no longer create anything inside it.
    fs::create_directories(worktree);
    ::chmod(locked.c_str(), 0);

    std::string answer;
    if (::geteuid() == 0) {
        // The filter names this suite alone, so the child runs no other test. The mode stays 0
        // until the child has finished and is restored before the skip below can leave the test,
        // so that the temporary folder can be removed.
        auto out = testing_support::rerun_as_nobody("SaveWorkspaceUnchecked.*", {{CHILD_WORKTREE, worktree.string()}});
        ::chmod(locked.c_str(), 0755);
        // A child that could not be run or printed no answer leads to a skip that shows its
        // output, because a machine may not permit changing user.
        if (!out.ok() || !testing_support::printed_answer(out->out))
            GTEST_SKIP() << "cannot re-run as nobody here: " << (out.ok() ? out->out + out->err : out.error());
        answer = *testing_support::printed_answer(out->out);
    } else {
        testing_support::LogCapture log;
        // The check has to run before the mode is restored on the next line; afterwards the
        // worktree would simply be found and no warning given.
        const bool present = persistence::worktree_present(saved_session("session-locked", worktree));
        ::chmod(locked.c_str(), 0755);
        answer = std::string(present ? "kept" : "dropped") + "|" + (warnings(log).empty() ? "" : warnings(log)[0]);
    }
    // The worktree is outside the account folder, so the line shows its full path, unlike the
    // shortened paths in the fixture's tests.
    EXPECT_EQ(answer, "kept|keeping session session-locked: its worktree folder could not be checked: " +
                          worktree.string() + ": Permission denied");
}

TEST_F(SaveWorkspace, OnlyStoredSessionsThatAreNotHeldRetiredOrGoneAreKept) {
    fs::create_directories(sessions / "session-held");
    fs::create_directories(sessions / "session-retired");
    fs::create_directories(sessions / "session-closed");
    fs::create_directories(sessions / "session-later");
    project_records::ProjectState state;
    // This is what the saving window holds itself. Its ids differ from those of the stored copy
    // below, which shows later which of the two was kept.
    state.sessions = {saved_session("session-held", sessions / "session-held", {"live"})};
    // Each entry tries one rule: "session-held" is already in the state, "session-retired" has its
    // folder but is in the retired set, "session-gone" has no folder, and "session-later" comes
    // twice with different ids.
    const std::vector<project_records::PersistedSession> stored = {
        saved_session("session-held", sessions / "session-held", {"stale"}),
        saved_session("session-later", sessions / "session-later"),
        saved_session("session-retired", sessions / "session-retired"),
        saved_session("session-gone", sessions / "session-gone"),
        saved_session("session-closed", sessions / "session-closed", {"closed-chat"}),
        saved_session("session-later", sessions / "session-later", {"second copy"}),
    };
    testing_support::LogCapture log;

    persistence::keep_closed_windows_sessions(state, stored, {"session-retired"});

    // The state's own sessions come first, then the survivors in stored order, so "session-later"
    // stands before "session-closed".
    EXPECT_EQ(ids_of(state.sessions),
              (std::vector<std::string>{"session-held", "session-later", "session-closed"}));
    // The window's own copy stands; a stored copy is taken whole.
    EXPECT_EQ(state.sessions[0].lists.ids, std::vector<std::string>{"live"});
    // An empty list shows that the first stored copy was taken; the repeat would have brought
    // "second copy".
    EXPECT_TRUE(state.sessions[1].lists.ids.empty());
    EXPECT_EQ(state.sessions[2].lists.ids, std::vector<std::string>{"closed-chat"});
    // Only the missing folder is worth a warning. Held, retired and repeated sessions are passed
    // over silently.
    EXPECT_EQ(warnings(log), std::vector<std::string>{"dropping session session-gone: its worktree folder is missing: " +
                                                      shown_sessions + "/session-gone"});
}

TEST_F(SaveWorkspace, TheRecordTakesTheWholeStateKeepsItsOtherKeysAndNamesItsConversations) {
    fs::create_directories(sessions / "session-closed");
    // Its worktree is there: only the retired set keeps it out.
    fs::create_directories(sessions / "session-retired");
    // The "path" matches folder, so the save is accepted. The record differs from the new state in
    // nearly every key, which lets the checks below tell carried values from replaced ones.
    write_file(record(),
               R"({"version":3,"path":"/tmp/w","saved_as":["/private/tmp/w"],"always_allowed":["Old"],)"
               R"("ids":["a","kept-closed","b"],"open":["a"],"active_id":"a","sessions":[)"
               R"({"id":"session-closed","name":"C","branch":"session/c-abcdef","worktree_path":")" +
                   (sessions / "session-closed").string() +
                   R"(","ids":["in-closed"]},)"
                   R"({"id":"session-retired","name":"R","branch":"session/r-abcdef","worktree_path":")" +
                   (sessions / "session-retired").string() +
                   R"(","ids":["in-retired"]}],"active_session_id":"session-closed","storage":{"k":1}})");
    project_records::ProjectState state;
    state.lists.ids = {"b", "new"};
    state.lists.conversations.open = {"new"};
    // No folder is made for "session-live". It is still written, because the worktree check
    // applies to stored sessions being carried over and not to those the state holds.
    state.sessions = {saved_session("session-live", sessions / "session-live", {"in-live"})};

    const auto kept = persistence::save_workspace(folder, state, {"session-retired"});

    ASSERT_TRUE(kept);
    // The set joins the folder's own ids with those of the sessions written. "in-retired" is
    // absent because its session was left out.
    EXPECT_EQ(*kept, (std::set<std::string>{"b", "new", "a", "kept-closed", "in-live", "in-closed"}));
    auto written = workspaces::read(record());
    ASSERT_TRUE(written.ok());
    // saved_as and storage are not part of the state passed in, so they have to be carried over
    // from the old record.
    EXPECT_EQ(written->saved_as, std::vector<std::string>{"/private/tmp/w"});
    EXPECT_EQ(written->storage.at("k"), 1);
    // These belong to the state, so its empty values replace "Old" and "session-closed" instead of
    // being merged with them.
    EXPECT_TRUE(written->state.always_allowed.empty());
    EXPECT_FALSE(written->state.active_session_id);
    // The state's ids come first, then the stored ones it lacks: "b", "new", then "a" and
    // "kept-closed", with the stored "b" skipped. The open list is replaced, so "a" is still known
    // but no longer open.
    EXPECT_EQ(written->state.lists.ids, (std::vector<std::string>{"b", "new", "a", "kept-closed"}));
    EXPECT_EQ(written->state.lists.conversations.open, std::vector<std::string>{"new"});
    EXPECT_EQ(ids_of(written->state.sessions), (std::vector<std::string>{"session-live", "session-closed"}));
    EXPECT_EQ(persistence::conversation_ids_of(written->state), *kept);
}

TEST_F(SaveWorkspace, ARecordThatIsNotWrittenGivesBackNothingAndSaysWhy) {
    // The record lies where this folder's record belongs but names another path, which makes the
    // save refuse to overwrite it.
    write_file(record(), R"({"version":3,"path":"/tmp/elsewhere"})");
    testing_support::LogCapture log;

    EXPECT_FALSE(persistence::save_workspace(folder, {}, {}));

    EXPECT_EQ(read_file(record()), R"({"version":3,"path":"/tmp/elsewhere"})");
    EXPECT_TRUE(log.contains("Failed to persist the workspace /tmp/w: data/workspaces/" + key +
                             "/workspace.json belongs to another folder; it is not written"));
}

TEST_F(SaveWorkspace, ForgettingSessionsRemovesOnlyThoseFromTheStoredRecord) {
    write_file(record(), R"({"version":3,"path":"/tmp/w","ids":["x"],"sessions":[)"
                         R"({"id":"s1","name":"1","branch":"b1","worktree_path":"/nowhere/s1"},)"
                         R"({"id":"s2","name":"2","branch":"b2","worktree_path":"/nowhere/s2"},)"
                         R"({"id":"s3","name":"3","branch":"b3","worktree_path":"/nowhere/s3"}],"storage":{"k":1}})");

    // The ids are neither in stored order nor all known: "unknown" matches nothing and does not
    // stop the others from being removed.
    persistence::forget_saved_sessions(folder, {"s3", "s1", "unknown"});

    auto written = workspaces::read(record());
    ASSERT_TRUE(written.ok());
    // A missing worktree is no reason to drop a session here: only the named ones go.
    EXPECT_EQ(ids_of(written->state.sessions), std::vector<std::string>{"s2"});
    EXPECT_EQ(written->state.lists.ids, std::vector<std::string>{"x"});
    EXPECT_EQ(written->storage.at("k"), 1);
}

TEST_F(SaveWorkspace, ForgettingSessionsOfAFolderWithoutARecordWritesAnEmptyState) {
    persistence::forget_saved_sessions(folder, {"s1"});
    // The text is compared byte for byte, with key order, two-space indent and no final newline.
    // Empty "ids", "saved_as" and "always_allowed" are left out, while "open" and "sessions" are
    // written even when empty.
    EXPECT_EQ(read_file(record()), "{\n"
                                   "  \"version\": 3,\n"
                                   "  \"path\": \"/tmp/w\",\n"
                                   "  \"last_setup\": {},\n"
                                   "  \"open\": [],\n"
                                   "  \"active_id\": null,\n"
                                   "  \"sessions\": [],\n"
                                   "  \"active_session_id\": null,\n"
                                   "  \"auto_named_sessions\": 0,\n"
                                   "  \"referenced_folders\": [],\n"
                                   "  \"storage\": {}\n"
                                   "}");
}

TEST_F(SaveWorkspace, AFailedForgetIsLoggedAndLeavesTheRecord) {
    const std::string foreign = R"({"version":3,"path":"/tmp/elsewhere","sessions":[]})";
    write_file(record(), foreign);
    testing_support::LogCapture log;

    persistence::forget_saved_sessions(folder, {"s1"});

    // The refusal must leave the bytes as they were; a rewrite with the same content would change
    // the layout and fail here.
    EXPECT_EQ(read_file(record()), foreign);
    EXPECT_TRUE(log.contains("Failed to forget the deleted sessions of /tmp/w: data/workspaces/" + key +
                             "/workspace.json belongs to another folder; it is not written"));
}

}  // namespace save_workspace_test
}  // namespace
