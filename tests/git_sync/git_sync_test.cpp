// Syncing the user's own repository through the real commands, with real git against a bare
// `file://` remote, HOME and the global git configuration in temporary files.
#include "git_sync/git_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "runtime/git.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace git_sync_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// `git` run by the test itself; fails the test when git does.
std::string git(const fs::path& cwd, std::vector<std::string> args) {
    // `args` is a copy, so the caller's list stays as it was. With "git" inserted in front,
    // args[1] is the subcommand, which is what the failure message below prints.
    args.insert(args.begin(), "git");
    auto out = process::run({.argv = args, .cwd = cwd});
    EXPECT_TRUE(out.ok());
    // The checks here are EXPECT, because ASSERT cannot be used in a function that returns a
    // value. This return is therefore what keeps the code below from reading the output of a run
    // that failed to start.
    if (!out.ok()) return {};
    EXPECT_TRUE(out->status.success()) << args[1] << ": " << out->err;
    // Only line ends at the back are stripped. The leading space of a status line such as " M
    // a.txt" must survive, since tests compare it to tell an unstaged change from a staged one.
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Gives each test a repository with one commit on `main`, an empty bare remote configured as
// "origin", and a window open on the repository. No upstream is set; a test that needs one calls
// push_upstream() or lets a sync push first.
class GitSync : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the commit below: GIT_CONFIG_GLOBAL points at this file, and git takes
        // the author's name and email from it.
        write_file(global_config, "[user]\n\tname = Tester\n\temail = tester@example.invalid\n"
                                  "[init]\n\tdefaultBranch = main\n");
        tolvane::managed::clear();
        // open_window() looks this state up, so it has to be managed before the window is opened
        // at the end of SetUp.
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        git_sync::register_commands(commands);
        // With `-b main` the bare repository's HEAD names `main`, so a later clone of it checks
        // that branch out.
        git(remote_dir.path(), {"init", "--bare", "-b", "main", "remote.git"});
        git(work.path(), {"init", "-b", "main"});
        write_file(work.path() / "a.txt", "one\n");
        git(work.path(), {"add", "-A"});
        git(work.path(), {"commit", "-m", "first"});
        git(work.path(), {"remote", "add", "origin", remote_url()});
        open_window(work.path());
    }
    void TearDown() override {
        // One test stores a script as the git program. Clearing it here, which also happens when
        // an ASSERT ends that test early, keeps the script from answering for git in the next
        // test.
        runtime::store_resolved_git(std::nullopt);
        tolvane::managed::clear();
    }

    // The test window ("main", the window `call_command` calls from) shows `folder`.
    void open_window(const std::optional<fs::path>& folder) {
        // The assignment replaces the whole "main" entry, so a test can call this again to move
        // the window to another folder, or pass nullopt for a window that has none.
        tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
            tolvane::WindowState window;
            window.workspace_folder = folder;
            window.working_folder = folder;
            windows["main"] = std::move(window);
        });
    }
    std::string remote_url() const { return "file://" + (remote_dir.path() / "remote.git").string(); }
    fs::path remote() const { return remote_dir.path() / "remote.git"; }
    void push_upstream() { git(work.path(), {"push", "-u", "origin", "main"}); }

    testing_support::CommandAnswer call(const std::string& name, const fs::path& path) {
        return testing_support::call_command(commands, name, json{{"path", path.string()}});
    }

    TempHome home;
    // Members are initialised in the order they are declared: this path needs `home`, and the
    // variable on the next line needs this path. Keep the three in this order.
    fs::path global_config = home.root() / "gitconfig";
    ScopedEnv global{"GIT_CONFIG_GLOBAL", global_config.string()};
    // Together with GIT_CONFIG_GLOBAL this keeps the machine's own git settings, such as another
    // default branch or a signing rule, out of the results.
    ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
    TempDir remote_dir;
    TempDir work;
    tolvane::Commands commands;
};

TEST_F(GitSync, SyncCommitsEverythingAndPushesOneCommit) {
    push_upstream();
    write_file(work.path() / "a.txt", "two\n");
    // An untracked file in a new folder shows that the sync stages more than changes to files git
    // already tracks.
    write_file(work.path() / "new" / "untracked.txt", "fresh\n");
    const std::string before = git(remote(), {"rev-parse", "main"});

    auto answer = call("git_sync", work.path());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, "Changes synced successfully.");
    // `before..main` lists the commits the remote gained, one subject per line, so equality with a
    // single subject also proves that exactly one commit was pushed.
    EXPECT_EQ(git(remote(), {"log", "--format=%s", before + "..main"}), "Sync from Tolvane Desktop");
    EXPECT_EQ(git(remote(), {"show", "main:new/untracked.txt"}), "fresh");
    EXPECT_EQ(git(work.path(), {"status", "--porcelain"}), "");
}

TEST_F(GitSync, APathOtherThanTheWindowsFolderRunsNothing) {
    push_upstream();
    write_file(work.path() / "a.txt", "changed\n");
    const std::string before = git(remote(), {"rev-parse", "main"});
    TempDir elsewhere;
    // A real repository, so its refusal below can only come from not being the window's folder,
    // not from git finding nothing there.
    git(elsewhere.path(), {"init", "-b", "main"});
    // The folder exists, which separates its refusal from that of the "missing" path. Being empty,
    // it does not appear in the status compared after the loop.
    fs::create_directories(work.path() / "sub");

    for (const fs::path& path : {fs::path("/tmp"), elsewhere.path(), work.path() / "sub", work.path() / "missing",
                                 fs::path("")}) {
        for (const char* command : {"git_sync", "check_git_remote", "check_git_changes", "get_git_branch"}) {
            auto answer = call(command, path);
            EXPECT_FALSE(answer.ok) << command << " " << path;
            EXPECT_EQ(answer.value, "Folder not open in this window") << command << " " << path;
        }
    }
    EXPECT_EQ(git(remote(), {"rev-parse", "main"}), before);
    EXPECT_EQ(git(work.path(), {"status", "--porcelain"}), " M a.txt");

    open_window(std::nullopt);  // a window without a folder
    EXPECT_EQ(call("git_sync", work.path()).value, "Folder not open in this window");
    // Now there is no "main" entry at all, a different state from a window whose folder is unset,
    // yet the answer must be the same.
    tolvane::managed::get<tolvane::AppState>().windows.with([](auto& windows) { windows.clear(); });
    EXPECT_EQ(call("git_sync", work.path()).value, "Folder not open in this window");
    EXPECT_EQ(git(remote(), {"rev-parse", "main"}), before);
}

TEST_F(GitSync, OtherSpellingsOfTheWindowsFolderAreAccepted) {
    TempDir links;
    fs::create_directory_symlink(work.path(), links.path() / "link");
    for (const fs::path& path : {links.path() / "link", work.path() / ".", work.path() / "sub" / ".."}) {
        // Must run before the call: the filesystem can resolve "sub/.." only when "sub" exists.
        // Repeating it on later rounds does nothing.
        fs::create_directories(work.path() / "sub");
        auto answer = call("get_git_branch", path);
        ASSERT_TRUE(answer.ok) << path << answer.value.dump();
        EXPECT_EQ(answer.value, "main");
    }
}

TEST_F(GitSync, SyncAnswersByWhatItDid) {
    // No upstream yet: pushed with -u, which sets one.
    auto first = call("git_sync", work.path());
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value, "Pushed to remote.");
    EXPECT_EQ(git(remote(), {"rev-parse", "main"}), git(work.path(), {"rev-parse", "HEAD"}));
    // `@{u}` makes git fail when the branch has no upstream, so this line fails the test if the
    // push did not set one.
    EXPECT_EQ(git(work.path(), {"rev-parse", "--abbrev-ref", "@{u}"}), "origin/main");

    // Someone else pushed: a clean sync pulls it in.
    TempDir other;
    git(other.path(), {"clone", remote_url(), "c"});
    write_file(other.path() / "c" / "b.txt", "theirs\n");
    git(other.path() / "c", {"add", "-A"});
    git(other.path() / "c", {"commit", "-m", "theirs"});
    // A plain push is enough, because cloning already made origin/main the upstream of the clone's
    // `main`.
    git(other.path() / "c", {"push"});
    // The work tree is clean and one commit behind, so there is nothing to commit or push and the
    // answer reports the pull alone.
    auto second = call("git_sync", work.path());
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value, "Already up to date. Pulled latest changes.");
    EXPECT_TRUE(fs::exists(work.path() / "b.txt"));
}

TEST_F(GitSync, SyncPrefersOriginAmongSeveralRemotes) {
    TempDir alpha;
    git(alpha.path(), {"init", "--bare", "-b", "main", "alpha.git"});
    // git lists remotes by name, so "alpha" comes before "origin". A sync that simply took the
    // first one would push here and fail the check on alpha.git's refs.
    git(work.path(), {"remote", "add", "alpha", "file://" + (alpha.path() / "alpha.git").string()});
    auto answer = call("git_sync", work.path());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(git(remote(), {"rev-parse", "main"}), git(work.path(), {"rev-parse", "HEAD"}));
    // for-each-ref prints nothing for a repository without refs, so an empty answer means no
    // branch arrived.
    EXPECT_EQ(git(alpha.path() / "alpha.git", {"for-each-ref"}), "");

    // Without an "origin" the first remote git lists is used.
    git(work.path(), {"remote", "remove", "origin"});
    // "beta" points at the bare repository that already holds this commit, so only alpha.git
    // receiving `main` tells which remote was chosen.
    git(work.path(), {"remote", "add", "beta", remote_url()});
    auto again = call("git_sync", work.path());
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(git(alpha.path() / "alpha.git", {"rev-parse", "main"}), git(work.path(), {"rev-parse", "HEAD"}));
}

TEST_F(GitSync, SyncRefusesDetachedHeadAndMissingRemoteBeforeStaging) {
    write_file(work.path() / "a.txt", "dirty\n");
    git(work.path(), {"remote", "remove", "origin"});
    auto no_remote = call("git_sync", work.path());
    EXPECT_FALSE(no_remote.ok);
    EXPECT_EQ(no_remote.value, "No git remote configured.");

    // The remote is still missing at this point, so getting the detached HEAD message shows that
    // the branch is checked before the remote.
    git(work.path(), {"checkout", "--detach"});
    auto detached = call("git_sync", work.path());
    EXPECT_FALSE(detached.ok);
    EXPECT_EQ(detached.value, "You are in detached HEAD state. Please check out a branch before syncing.");
    EXPECT_EQ(call("get_git_branch", work.path()).value, json(nullptr));
    // In porcelain output the first column is the index and the second the work tree. Staging
    // would have turned " M" into "M ".
    EXPECT_EQ(git(work.path(), {"status", "--porcelain"}), " M a.txt");  // nothing staged
}

TEST_F(GitSync, ChecksOnARepositoryAndItsSubfolder) {
    EXPECT_EQ(call("check_git_remote", work.path()).value, true);
    EXPECT_EQ(call("check_git_changes", work.path()).value, false);  // clean, no upstream
    EXPECT_EQ(call("get_git_branch", work.path()).value, "main");

    push_upstream();
    EXPECT_EQ(call("check_git_changes", work.path()).value, false);
    // An empty commit leaves the files clean, so the `true` that follows can come only from
    // comparing the branch with its upstream.
    git(work.path(), {"commit", "--allow-empty", "-m", "ahead"});
    EXPECT_EQ(call("check_git_changes", work.path()).value, true);  // clean but ahead
    git(work.path(), {"push"});
    write_file(work.path() / "untracked.txt", "x");
    EXPECT_EQ(call("check_git_changes", work.path()).value, true);

    fs::create_directories(work.path() / "sub");
    // The window has to move first; otherwise the command would refuse the path instead of
    // answering false.
    open_window(work.path() / "sub");
    EXPECT_EQ(call("check_git_remote", work.path() / "sub").value, false);  // inside, not the top

    git(work.path(), {"remote", "remove", "origin"});
    open_window(work.path());
    EXPECT_EQ(call("check_git_remote", work.path()).value, false);
}

TEST_F(GitSync, AFolderThatIsNoRepository) {
    TempDir plain;
    open_window(plain.path());
    EXPECT_EQ(call("check_git_remote", plain.path()).value, false);
    EXPECT_EQ(call("check_git_changes", plain.path()).value, false);
    EXPECT_EQ(call("get_git_branch", plain.path()).value, json(nullptr));
    auto sync = call("git_sync", plain.path());
    EXPECT_FALSE(sync.ok);
    const std::string text = sync.value.get<std::string>();
    // Only the start is compared, as git goes on with more text after it. The error is made of the
    // git command, "failed:" and git's own message, and it shows that the sync asks for the branch
    // before it does anything that needs a repository.
    EXPECT_TRUE(text.starts_with("git rev-parse --abbrev-ref HEAD failed: fatal: not a git repository")) << text;
}

// A repository in `place`/work with one commit on `main`, and a bare repository `place`/remote.git
// holding `main` and a branch "theirs" that only the remote has; no remote is configured yet.
fs::path repository_beside_a_bare_remote(const fs::path& place) {
    git(place, {"init", "--bare", "-b", "main", "remote.git"});
    git(place, {"init", "-b", "main", "work"});
    const fs::path work = place / "work";
    write_file(work / "a.txt", "one\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-m", "first"});
    // Pushing to a URL leaves no remote in the configuration, so each caller can set up its own.
    // `main:theirs` creates the second remote branch at the same commit.
    git(work, {"push", "file://" + (place / "remote.git").string(), "main", "main:theirs"});
    return work;
}

// Whether a file named PWNED was made anywhere under `folder` or in the test's own folder.
bool anything_ran(const fs::path& folder) {
    // A relative path, so it looks in the test process's current folder, in case a command ran
    // there rather than in the repository.
    if (fs::exists("PWNED")) return true;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == "PWNED") return true;
    return false;
}

// Read as an option, this would make git run `touch PWNED` before the usual upload-pack, leaving
// the file that anything_ran() looks for.
constexpr const char* HOSTILE_REMOTE = "--upload-pack=touch PWNED;git-upload-pack";

// The remote named `name` with `url`, configured directly (git's own "remote add" refuses such a
// name), fetching into refs/remotes/evil/, and `main`'s upstream through it.
void add_remote_as_upstream(const fs::path& work, const std::string& name, const std::string& url) {
    git(work, {"config", "remote." + name + ".url", url});
    git(work, {"config", "remote." + name + ".fetch", "+refs/heads/*:refs/remotes/evil/*"});
    git(work, {"config", "branch.main.remote", name});
    git(work, {"config", "branch.main.merge", "refs/heads/main"});
    // Nothing has been fetched, so the tracking ref is made by hand. The fetch rule maps the merge
    // branch refs/heads/main to refs/remotes/evil/main, and without that ref git could not resolve
    // the upstream of `main`.
    git(work, {"update-ref", "refs/remotes/evil/main", "HEAD"});
}

// A branch or remote whose name git would read as an option is refused before anything is staged:
// nothing runs, no remote branch is deleted, nothing is pushed.
TEST_F(GitSync, NamesThatGitWouldReadAsOptionsAreRefused) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& work, const std::string& url)> arrange;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a branch named --mirror (push -u origin --mirror deletes the remote's other branches)",
         [](const fs::path& work, const std::string& url) {
             git(work, {"remote", "add", "origin", url});
             // `git branch` refuses a name with a leading dash, so the ref is written directly. It
             // points at the current commit, so moving HEAD to it leaves the index and files
             // unchanged.
             git(work, {"update-ref", "refs/heads/--mirror", "HEAD"});
             git(work, {"symbolic-ref", "HEAD", "refs/heads/--mirror"});
         },
         "The branch \"--mirror\" starts with \"-\", so git would read it as an option. Nothing was synced — "
         "rename the branch and try again."},
        {"the only remote named like an option, as the upstream (fetch would run its upload-pack)",
         [](const fs::path& work, const std::string& url) { add_remote_as_upstream(work, HOSTILE_REMOTE, url); },
         "The remote \"--upload-pack=touch PWNED;git-upload-pack\" starts with \"-\", so git would read it as an "
         "option. Nothing was synced — rename the remote and try again."},
        {"a branch named +theirs (push -u origin +theirs forces the local theirs over the remote's)",
         [](const fs::path& work, const std::string& url) {
             git(work, {"remote", "add", "origin", url});
             // commit-tree without a parent gives a commit with the same files but no shared
             // history. The remote's "theirs" could be moved to it only by a forced push, which
             // would show in the remote's refs.
             const std::string unrelated = git(work, {"commit-tree", "HEAD^{tree}", "-m", "unrelated"});
             git(work, {"update-ref", "refs/heads/theirs", unrelated});
             git(work, {"update-ref", "refs/heads/+theirs", "HEAD"});
             git(work, {"symbolic-ref", "HEAD", "refs/heads/+theirs"});
         },
         "The branch \"+theirs\" starts with \"+\", so git would read it as a forced push. Nothing was synced — "
         "rename the branch and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir place;
        const fs::path work = repository_beside_a_bare_remote(place.path());
        const fs::path bare = place.path() / "remote.git";
        c.arrange(work, "file://" + bare.string());
        write_file(work / "a.txt", "dirty\n");
        // Taken after `arrange`, which may repoint HEAD, and before the sync. Each line holds a
        // ref's hash, type and name, so comparing the text catches a branch that was added, moved
        // or deleted.
        const std::string remote_refs = git(bare, {"for-each-ref"});
        const std::string head = git(work, {"rev-parse", "HEAD"});
        open_window(work);

        auto answer = call("git_sync", work);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.refusal);
        EXPECT_FALSE(anything_ran(place.path()));
        EXPECT_EQ(git(bare, {"for-each-ref"}), remote_refs);
        // An unchanged HEAD commit shows that the sync made no commit before refusing.
        EXPECT_EQ(git(work, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(git(work, {"status", "--porcelain"}), " M a.txt");  // nothing staged
    }
}

// Option-like text where git takes it as a value, or in a remote the sync does not use, runs
// nothing: the names the sync passes follow --end-of-options.
TEST_F(GitSync, OptionLikeTextTheSyncDoesNotPassAsANameRunsNothing) {
    // A stray remote beside "origin": origin is used and the sync goes through.
    add_remote_as_upstream(work.path(), HOSTILE_REMOTE, remote_url());
    git(work.path(), {"config", "branch.main.remote", "origin"});
    // Without a merge branch `main` has no upstream, so this sync takes the first-push path and
    // answers "Pushed to remote." That push sets origin/main as the upstream, which the second
    // sync relies on.
    git(work.path(), {"config", "--unset", "branch.main.merge"});
    auto synced = call("git_sync", work.path());
    ASSERT_TRUE(synced.ok) << synced.value.dump();
    EXPECT_EQ(synced.value, "Pushed to remote.");
    EXPECT_EQ(git(remote(), {"rev-parse", "main"}), git(work.path(), {"rev-parse", "HEAD"}));

    // An upstream through origin: the fetch names the remote after --end-of-options.
    write_file(work.path() / "a.txt", "two\n");
    auto again = call("git_sync", work.path());
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, "Changes synced successfully.");
    EXPECT_EQ(git(remote(), {"rev-parse", "main"}), git(work.path(), {"rev-parse", "HEAD"}));

    // A URL that looks like an option is only ever a value to git.
    TempDir place;
    const fs::path other = repository_beside_a_bare_remote(place.path());
    git(other, {"config", "remote.origin.url", HOSTILE_REMOTE});
    open_window(other);
    auto refused = call("git_sync", other);
    EXPECT_FALSE(refused.ok);
    const std::string text = refused.value.get<std::string>();
    // Compared in full: the arguments show that the names come after --end-of-options, and the
    // last "\n" shows that git's error text is kept untrimmed.
    EXPECT_EQ(text, "git push -u --end-of-options origin main failed: fatal: strange pathname '" +
                        std::string(HOSTILE_REMOTE) + "' blocked\n");
    EXPECT_FALSE(anything_ran(place.path()));
    EXPECT_FALSE(anything_ran(work.path()));
}

// git prints the top level as the folder's bytes and a newline; a name that ends in white space,
// holds a newline or is not UTF-8 is still the same folder.
TEST_F(GitSync, TheRemoteCheckKeepsTheFolderNameAsGitPrintsIt) {
    // For the name ending in a newline, git prints two newlines at the end. Only the last is git's
    // own; trimming both, or trimming spaces, would give a folder that does not match.
    for (const std::string name : {"ends in a space ", " starts with a space", "ends in a newline\n", "tab\tinside",
                                   "not UTF-8 \xff\xfe"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        TempDir place;
        const fs::path folder = place.path() / name;
        fs::create_directories(folder / "sub");
        git(folder, {"init", "-b", "main"});
        git(folder, {"remote", "add", "origin", remote_url()});
        // Called directly, not through call(), which would put the path into JSON; JSON text is
        // UTF-8 and cannot carry the bytes of the last name.
        auto top = git_sync::check_git_remote(folder);
        ASSERT_TRUE(top.ok()) << top.error();
        EXPECT_TRUE(*top);
        // git finds the same repository and remote from here, so false must come from the folder
        // not being the top level.
        auto inside = git_sync::check_git_remote(folder / "sub");
        ASSERT_TRUE(inside.ok()) << inside.error();
        EXPECT_FALSE(*inside);
    }
}

// The child runs in a process group of its own, with no terminal prompt: the resolved git is a
// script that prints what it was given.
TEST_F(GitSync, EachChildHasItsOwnGroupAndNoTerminalPrompt) {
    TempDir bin;
    const fs::path script = bin.path() / "git";
    // Field 5 of /proc/<pid>/stat is the process group, and `$$` is the script's own pid even
    // inside `$(...)`. Cutting at spaces works because the process name, "(git)", contains none.
    write_file(script, "#!/bin/sh\necho \"$GIT_TERMINAL_PROMPT $(cut -d' ' -f5 /proc/$$/stat) $$ $*\"\n");
    fs::permissions(script, fs::perms::owner_all);
    runtime::store_resolved_git(runtime::Resolved{.program = script, .args = {"--lead"}, .env = {}});
    auto answer = call("get_git_branch", work.path());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const std::string text = answer.value.get<std::string>();
    std::istringstream words(text);
    std::string prompt, group, pid;
    // For output such as "0 1234 1234 --lead rev-parse ...", this reads prompt 0, group 1234 and
    // pid 1234. A group equal to the pid means the child leads its own group.
    words >> prompt >> group >> pid;
    EXPECT_EQ(prompt, "0");
    EXPECT_EQ(group, pid);
    // The resolved program's own arguments come before those of the command. The match at the very
    // end also shows that the newline from `echo` was removed.
    EXPECT_TRUE(text.ends_with(" --lead rev-parse --abbrev-ref HEAD")) << text;

    // A program that does not exist fails to start, which is reported differently from a git that
    // ran and exited with an error: "Failed to run git status: " instead of "git status failed: ".
    runtime::store_resolved_git(runtime::Resolved{.program = bin.path() / "absent", .args = {}, .env = {}});
    auto failed = git_sync::git_output(work.path(), {"status"});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("Failed to run git status: ")) << failed.error();
    EXPECT_EQ(failed.error().find("spawn"), std::string::npos) << failed.error();
}

}  // namespace git_sync_test
}  // namespace
