// What a session holds that no commit of the usual kind would, through the built program with real
// git: a repository the agent cloned into the session is saved into the folder as files, and a
// Save that would close the session refuses while the worktree holds that repository's history;
// an ignored file of the session where the folder now tracks one is never replaced by a Pull.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace session_files_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::FakeSidecar;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The app on a folder holding `a.txt`, with one session the window works in.
class SessionFilesE2e : public ::testing::Test {
protected:
    SessionFilesE2e() {
        testing_support::record_current_account(home, "u1");
        write_file(folder / "a.txt", "one\n");
        env["GIT_CONFIG_NOSYSTEM"] = "1";
    }

    void SetUp() override {
        app = std::make_unique<AppProcess>(home, env);
        label = testing_support::open_project(*app, folder, 60s);
        ASSERT_FALSE(label.empty());
        const ordered_json created = call_ok(*app, label, "create_session", {{"name", "Fix"}});
        session_id = created.value("id", "");
        worktree = created.value("worktree_path", "");
        ASSERT_TRUE(fs::is_directory(worktree)) << created.dump();
        call_ok(*app, label, "switch_session", {{"sessionId", session_id}});
    }

    void TearDown() override {
        if (app) {
            EXPECT_EQ(app->terminate().code, 0);
        }
    }

    CliResult call(const std::string& command, const ordered_json& args) const {
        return app->run_cli({"call", "--window", label, command, args.dump()}, 120s);
    }

    TempHome home;
    FakeSidecar fake;
    std::map<std::string, std::string> env = fake.env();
    fs::path folder = home.root() / "project";
    std::unique_ptr<AppProcess> app;
    std::string label, session_id;
    fs::path worktree;
};

TEST_F(SessionFilesE2e, ACloneInTheSessionIsSavedAsFilesAndKeepsTheSessionFromClosing) {
    const fs::path nested = worktree / "vendor" / "lib";
    fs::create_directories(nested);
    git_ok(nested, {"init", "-q"});
    write_file(nested / "lib.c", "int lib;\n");
    git_ok(nested, {"add", "lib.c"});
    git_ok(nested, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "nested"});
    write_file(worktree / "app.c", "int app;\n");

    const CliResult closing = call("save_session", {{"sessionId", session_id}, {"deleteSession", true}});
    EXPECT_EQ(closing.code, 1) << closing.out << closing.err;
    EXPECT_EQ(trimmed(closing.err),
              "Couldn't save and close session 'Fix': it holds files that can't be "
              "saved into your folder: vendor/lib/.git. Nothing was written — move them out of the session folder, "
              "or save without closing the session.");
    EXPECT_TRUE(fs::is_directory(nested / ".git"));
    EXPECT_FALSE(fs::exists(folder / "vendor"));

    const ordered_json kept = call_ok(*app, label, "save_session", {{"sessionId", session_id}, {"deleteSession", false}});
    EXPECT_EQ(kept["session_deleted"], false) << kept.dump();
    EXPECT_EQ(read_file(folder / "vendor/lib/lib.c"), "int lib;\n");
    EXPECT_EQ(read_file(folder / "app.c"), "int app;\n");
    EXPECT_EQ(git_ok(nested, {"status", "--porcelain"}), "");
}

// The agent's own `git add -A && git commit` (with a split index, as `core.splitIndex` leaves it)
// recorded the clone as a submodule link, a commit no object of the private repository is: the
// checkpoint and the Save take its files in the link's place, so the folder and `main` hold them.
TEST_F(SessionFilesE2e, ACloneTheAgentsGitCommittedAsALinkIsSavedAsFiles) {
    for (const bool checkpoint_first : {true, false}) {
        SCOPED_TRACE(checkpoint_first ? "a checkpoint after the agent's commit" : "the Save right after it");
        const std::string lib = checkpoint_first ? "vendor/lib" : "vendor/other";
        const fs::path nested = worktree / lib;
        fs::create_directories(nested);
        git_ok(nested, {"init", "-q"});
        write_file(nested / "lib.c", "int lib;\n");
        git_ok(nested, {"add", "lib.c"});
        git_ok(nested, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "nested"});
        git_ok(worktree, {"-c", "core.splitIndex=true", "add", "-A"});
        git_ok(worktree, {"-c", "core.splitIndex=true", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit",
                          "-q", "-m", "the agent's commit"});
        ASSERT_EQ(git_ok(worktree, {"ls-tree", "HEAD", lib}).substr(0, 6), "160000");
        if (checkpoint_first)
            call_ok(*app, label, "create_checkpoint",
                    {{"path", worktree.string()}, {"modifiedFiles", ordered_json::array()}, {"message", "A turn"}});

        const ordered_json saved = call_ok(*app, label, "save_session", {{"sessionId", session_id}, {"deleteSession", false}});
        EXPECT_EQ(saved["session_deleted"], false) << saved.dump();
        EXPECT_EQ(read_file(folder / lib / "lib.c"), "int lib;\n");
        EXPECT_EQ(git_ok(worktree, {"ls-tree", "HEAD", lib + "/lib.c"}).substr(0, 6), "100644");
        EXPECT_EQ(git_ok(worktree, {"ls-tree", "-r", "main"}).find("160000"), std::string::npos) << "main holds a link";
        EXPECT_EQ(git_ok(nested, {"status", "--porcelain"}), "");
    }
}

TEST_F(SessionFilesE2e, APullNeverReplacesAFileTheSessionIgnores) {
    write_file(worktree / ".gitignore", "scratch.md\n");
    write_file(worktree / "scratch.md", "the agent's notes\n");
    call_ok(*app, label, "create_checkpoint",
            {{"path", worktree.string()}, {"modifiedFiles", ordered_json::array()}, {"message", "A turn"}});
    write_file(folder / "scratch.md", "the user's text\n");
    const CliResult snapshot = call("snapshot_folder_to_main", {{"path", fs::canonical(folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;

    const CliResult pulled = call("pull_main_into_session", {{"sessionId", session_id}});
    EXPECT_EQ(pulled.code, 1) << pulled.out << pulled.err;
    EXPECT_EQ(trimmed(pulled.err),
              "Couldn't update session 'Fix': the folder's files would replace files the session ignores: "
              "scratch.md. Nothing was changed — move them or add them to the session first.");
    EXPECT_EQ(read_file(worktree / "scratch.md"), "the agent's notes\n");
}

// The conflict resolution merges `main` into the session as the Pull does, and is refused the same.
TEST_F(SessionFilesE2e, AResolutionNeverReplacesAFileTheSessionIgnores) {
    write_file(worktree / ".gitignore", "scratch.md\n");
    write_file(worktree / "scratch.md", "the agent's notes\n");
    call_ok(*app, label, "create_checkpoint",
            {{"path", worktree.string()}, {"modifiedFiles", ordered_json::array()}, {"message", "A turn"}});
    write_file(folder / "scratch.md", "the user's text\n");
    const CliResult snapshot = call("snapshot_folder_to_main", {{"path", fs::canonical(folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;

    const CliResult resolved =
        call("apply_conflict_resolution", {{"sessionId", session_id}, {"resolutions", ordered_json::array()}});
    EXPECT_EQ(resolved.code, 1) << resolved.out << resolved.err;
    EXPECT_EQ(trimmed(resolved.err),
              "Couldn't update session 'Fix': the folder's files would replace files the session ignores: "
              "scratch.md. Nothing was changed — move them or add them to the session first.");
    EXPECT_EQ(read_file(worktree / "scratch.md"), "the agent's notes\n");
}

}  // namespace session_files_e2e_test
}  // namespace
