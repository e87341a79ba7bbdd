// A session discard through the built program, the app killed (SIGKILL) while git removed the
// session's worktree and had taken its `.git` file: after the restart the window lists only the
// other session, the discarded one's worktree and branch are gone, and the private repository's
// `git fsck --full --strict` is clean.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace killed_discard_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::window_label;
using testing_support::write_file;

TEST(KilledDiscardE2e, AfterTheRestartTheSessionIsGoneWhole) {
    testing_support::TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    write_file(folder / "a.txt", "one\n");
    write_file(folder / "docs" / "b.md", "two\n");
    // The app's managed git: once armed, the first worktree removal takes the worktree's `.git`
    // file and some of its files, as git does before a kill lands, and kills the app and itself.
    const fs::path armed = home.root() / "armed";
    const fs::path pid_file = home.root() / "app.pid";
    const fs::path tools = home.app_data() / "machine" / "tools";
    const fs::path wrapper = tools / "git" / "git";
    write_file(wrapper, "#!/bin/sh\n"
                        "case \" $* \" in\n"
                        "  *\" worktree remove \"*)\n"
                        "    if [ -e '" + armed.string() + "' ]; then rm -f '" + armed.string() + "'\n"
                        "      for last; do :; done; rm -f \"$last/.git\"; rm -rf \"$last/docs\"\n"
                        "      kill -9 \"$(cat '" + pid_file.string() + "')\"; kill -9 $$; fi ;;\n"
                        "esac\n"
                        "exec /usr/bin/git \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    write_file(tools / "git.json", json{{"version", "2.39.5"},
                                        {"program", wrapper.string()},
                                        {"args", json::array()},
                                        {"env", json::array()}}
                                       .dump());
    const std::map<std::string, std::string> env{{"GIT_CONFIG_NOSYSTEM", "1"}};
    auto app = std::make_unique<AppProcess>(home, env, 60s);
    std::string window = testing_support::open_project(*app, folder);
    ASSERT_FALSE(window.empty());
    const ordered_json alpha = call_ok(*app, window, "create_session", {{"name", "Alpha"}}, 300s);
    const ordered_json beta = call_ok(*app, window, "create_session", {{"name", "Beta"}}, 300s);
    const fs::path gitdir = fs::path(alpha.value("worktree_path", "")).parent_path().parent_path() / "git";

    write_file(pid_file, std::to_string(app->pid()));
    write_file(armed, "");
    const CliResult discarded = app->run_cli(
        {"call", "--window", window, "discard_session", json{{"sessionId", alpha.value("id", "")}}.dump()}, 120s);
    EXPECT_NE(discarded.code, 0) << "the discard was not cut short: " << discarded.out;
    ASSERT_TRUE(app->wait_for_exit(60s).has_value());
    ASSERT_FALSE(fs::exists(armed));

    app = std::make_unique<AppProcess>(home, env, 60s);
    window = window_label(*app, "project — ");
    const ordered_json listed = call_ok(*app, window, "list_sessions", ordered_json::object(), 120s);
    std::vector<std::string> ids;
    for (const auto& session : listed) ids.push_back(session.value("id", ""));
    EXPECT_EQ(ids, std::vector<std::string>{beta.value("id", "")}) << listed.dump();
    EXPECT_FALSE(fs::exists(alpha.value("worktree_path", "")));
    auto fsck = process::run({.argv = {"git", "--git-dir", gitdir.string(), "fsck", "--full", "--strict", "--no-progress"}});
    ASSERT_TRUE(fsck.ok()) << fsck.error();
    EXPECT_TRUE(fsck->status.success()) << fsck->err;
    auto branches = process::run({.argv = {"git", "--git-dir", gitdir.string(), "for-each-ref", "--format=%(refname)",
                                           "refs/heads/session/"}});
    ASSERT_TRUE(branches.ok()) << branches.error();
    EXPECT_EQ(branches->out.find("alpha"), std::string::npos) << branches->out;
}

}  // namespace killed_discard_e2e_test
}  // namespace
