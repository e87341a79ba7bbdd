// Finding a window's session for a session command, and the per-session ref names.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "private_folders/private_folders.h"
#include "session_lookup/session_lookup.h"
#include "sessions/refs.h"
#include "support/temp_home.h"

namespace {
namespace lookup_test {

namespace fs = std::filesystem;

// Each test gets its own temporary home and application state, with account u1 current from SetUp
// until TearDown sets it back to none, so the choice does not carry over into the next test.
class SessionLookup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(accounts::set_current(std::string("u1"))); }
    void TearDown() override { accounts::set_current(std::nullopt); }

    // Leaving out the folder gives a window that exists but has no workspace, the state the second
    // failure needs.
    void seed(const std::string& label, bool with_folder) {
        tolvane::WindowState w;
        if (with_folder) w.workspace_folder = folder;
        tolvane::Session s;
        s.id = "session-1";
        s.name = "One";
        s.branch = "session/one-abcdef";
        s.worktree_path = "/wt/session-1";
        s.fork_point = "f00";
        w.sessions.push_back(s);
        app.windows.lock()->insert_or_assign(label, std::move(w));
    }

    // The order of these members matters: folder is computed from home, so home must be
    // constructed first.
    testing_support::TempHome home;
    tolvane::AppState app;
    fs::path folder = home.root() / "work";
};

TEST_F(SessionLookup, FailuresComeInTheCommandsOrder) {
    seed("nofolder", false);
    seed("main", true);
    struct Row {
        const char* label;
        const char* session;
        const char* error;
    };
    // The nofolder row also names a session that does not exist, yet expects the folder error: the
    // folder is checked before the session is looked for.
    for (const Row& row : {Row{"gone", "session-1", "Window not found"},
                           Row{"nofolder", "nope", "No working directory"},
                           Row{"main", "nope", "Session not found"}}) {
        SCOPED_TRACE(row.label);
        auto found = session_lookup::preview_session(app, row.label, row.session);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), row.error);
    }
}

TEST_F(SessionLookup, AnswersACopyAndTheFoldersPrivateRepository) {
    seed("main", true);
    auto found = session_lookup::preview_session(app, "main", "session-1");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->folder, folder.string());
    EXPECT_EQ(found->gitdir, private_folders::gitdir(folder.string()).value());
    EXPECT_EQ(found->session.branch, "session/one-abcdef");
    EXPECT_EQ(found->session.fork_point, std::optional<std::string>("f00"));
    // A copy: changing the window afterwards does not reach it.
    app.windows.lock()->at("main").sessions.front().name = "Renamed";
    EXPECT_EQ(found->session.name, "One");
}

TEST(SessionRefNames, EverySlashOfTheBranchIsWrittenAsTwoHyphens) {
    // Just the slashes change: both become two hyphens, while the single hyphen before abcdef
    // stays. Index 0 holds the checkpoints ref and index 1 the last-save ref.
    const auto refs = sessions::session_ref_names("session/a/b-abcdef");
    EXPECT_EQ(refs[0], "refs/tolvane/checkpoints--session--a--b-abcdef");
    EXPECT_EQ(refs[1], "refs/tolvane/last-save--session--a--b-abcdef");
}

}  // namespace lookup_test
}  // namespace
