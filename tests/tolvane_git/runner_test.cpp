// The git runner against real git on temporary repositories, and against the fake git where a
// failure must be made to order.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "checkpoint/checkpoint.h"
#include "config/config.h"
#include "git_setup/git_setup.h"
#include "process/process.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "tolvane_git/runner_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runner_fixture::RunnerRepo;
using testing_support::read_file;
using testing_support::write_file;
namespace tg = tolvane_git;

// Accepts a full object name in git's form of 40 lowercase hex digits. An output that still
// carries its line end is 41 long and fails, so the callers check trimming as well as content.
bool is_commit_id(const std::string& s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Runner, RunFormsAnswerTrimmedOutputOfTheirRepository) {
    RunnerRepo repo;
    auto project = repo.project();
    auto head = project.run({"rev-parse", "HEAD"});
    ASSERT_TRUE(head) << head.error();
    EXPECT_TRUE(is_commit_id(*head)) << *head;

    auto main = project.run_in_gitdir({"rev-parse", "refs/heads/main"});
    ASSERT_TRUE(main) << main.error();
    // The fixture starts the repository on main and commits there, so HEAD seen through the work
    // tree and the branch read in the gitdir must be the same commit.
    EXPECT_EQ(*main, *head);

    // git finds the repository of a worktree through the worktree's own `.git` file.
    const fs::path session = repo.root() / "session";
    // The new worktree gets a branch of its own: a later run that landed in the project's
    // repository instead would answer main, not session/x.
    ASSERT_TRUE(project.run_in_gitdir({"worktree", "add", "-q", "-b", "session/x", session.string(), "main"}));
    auto top = project.run_in_worktree(session, {"rev-parse", "--abbrev-ref", "HEAD"});
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, "session/x");
}

TEST(Runner, PathsAndOutputStayRawBytes) {
    RunnerRepo repo;
    // A hex escape goes on for as long as hex digits follow, so the dash and the dot are what end
    // the two here; a letter from a to f in their place would change the name.
    const std::string name = "caf\xe9-\xff.txt";  // not UTF-8: a valid Linux file name
    write_file(repo.worktree() / name, "x\n");
    ASSERT_TRUE(repo.project().run({"add", "--", name}));
    // With -z git writes names unquoted and ends them with a NUL. The answer must keep that NUL,
    // so trimming may not touch it.
    auto listed = repo.project().run({"diff", "--cached", "--name-only", "-z"});
    ASSERT_TRUE(listed) << listed.error();
    // The count-and-character form is needed: a literal holding just a NUL reads as an empty C
    // string and would append nothing.
    EXPECT_EQ(*listed, name + std::string(1, '\0'));
}

TEST(Runner, FailureTextsNameTheArgumentsAndCarryGitsOutput) {
    RunnerRepo repo;
    auto missing = repo.project().run({"rev-parse", "--verify", "nosuchref"});
    ASSERT_FALSE(missing);
    // The text is the arguments joined by spaces, then git's standard error without its line end.
    EXPECT_EQ(missing.error(), "git rev-parse --verify nosuchref failed: fatal: Needed a single revision");

    repo.use_fake_git("FAKE_GIT_ACTION=silent-128\n");
    auto silent = repo.project().run({"status"});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "git status failed: no output from git process");

    // When standard error is empty the text falls back to standard output; with both empty, as in
    // the case above, it falls back to a fixed phrase.
    repo.use_fake_git("FAKE_GIT_ACTION=stdout-fail\n");
    auto out_only = repo.project().run({"log", "-1"});
    ASSERT_FALSE(out_only);
    EXPECT_EQ(out_only.error(), "git log -1 failed: stdout-only failure");
}

TEST(Runner, AProgramThatCannotStartFailsWithTheSystemError) {
    RunnerRepo repo;
    // Stored after the fixture is built, because its constructor needs a working git. A program
    // that cannot start has its own wording with the system's text, distinct from a git that ran
    // and exited with an error.
    runtime::store_resolved_git(runtime::Resolved{repo.root() / "no-such-git", {}, {}});
    auto r = repo.project().run({"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to run git status: No such file or directory");
}

TEST(Runner, WaitsForGitAvailabilityFirst) {
    RunnerRepo repo;
    runtime::store_resolved_git(std::nullopt);
    // Resolution marked as finished while no git is stored means that none was found, so the run
    // must fail with the fixed text instead of trying a bare git.
    runtime::GIT_RESOLUTION_RAN.store(true);
    auto r = repo.project().run({"status"});
    // Put back before the assertions: a failed ASSERT leaves the test at once, the fixture's
    // destructor does not reset this flag, and later tests in the same process would see it still
    // set.
    runtime::GIT_RESOLUTION_RAN.store(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), git_setup::GIT_UNAVAILABLE);
}

TEST(Runner, EveryChildCarriesTheFixedOptionsAndEnvironment) {
    // This builds the options without running them, so the folder need not exist. The bare program
    // name in front holds as long as no resolved git is stored, so a test that stores one must
    // clear it.
    auto options = tg::configure_git_command("/work/sessions/s1", {"status", "-z"});
    const std::vector<std::string> expected = {"git",
                                               "-c", "core.quotepath=false",
                                               "-c", "commit.gpgsign=false",
                                               "-c", "core.hooksPath=/dev/null",
                                               "-c", "core.fsmonitor=false",
                                               "-c", "core.splitIndex=false",
                                               "-c", "index.sparse=false",
                                               "-c", "gc.auto=0",
                                               "status", "-z"};
    // Order counts here: git takes its -c settings ahead of the subcommand, and the caller's
    // arguments follow them unchanged.
    EXPECT_EQ(options.argv, expected);
    EXPECT_EQ(options.cwd, fs::path("/work/sessions/s1"));
    EXPECT_TRUE(options.new_process_group);
    EXPECT_TRUE(options.kill_on_drop);
    // The ceiling is the parent of the working folder. Git then looks for a repository in
    // /work/sessions/s1 itself but does not climb past it, so a session folder that lost its .git
    // is not taken for part of a repository higher up.
    EXPECT_EQ(options.env_set["GIT_CEILING_DIRECTORIES"], "/work/sessions");
    EXPECT_EQ(options.env_set["GIT_AUTHOR_NAME"], "Tolvane Desktop");
    EXPECT_EQ(options.env_set["GIT_COMMITTER_NAME"], "Tolvane Desktop");
    EXPECT_EQ(options.env_set["GIT_AUTHOR_EMAIL"], options.env_set["GIT_COMMITTER_EMAIL"]);
    // Looking up a missing key adds an empty value, so the comparison above would also hold with
    // both addresses absent; the search for an at sign rules that out.
    EXPECT_NE(options.env_set["GIT_AUTHOR_EMAIL"].find('@'), std::string::npos);
    // The program true exits with success and leaves the file alone, so a git that wants an editor
    // goes on with the prepared text instead of waiting for someone to type.
    EXPECT_EQ(options.env_set["GIT_EDITOR"], "true");
    EXPECT_EQ(options.env_set["GIT_SEQUENCE_EDITOR"], "true");
    EXPECT_EQ(options.env_set["LC_ALL"], "C");
    // Presence is checked first, because the lookup on the next line would itself create an empty
    // LANGUAGE and pass even if the option were missing.
    ASSERT_TRUE(options.env_set.count("LANGUAGE"));
    EXPECT_EQ(options.env_set["LANGUAGE"], "");

    struct Case {
        const char* cwd;
        const char* ceiling;
    };
    // A trailing slash must not count as a level: std::filesystem gives /a/b as the parent of
    // /a/b/, yet the ceiling expected is /a. The root has nothing above it and is its own ceiling.
    for (const Case& c : {Case{"/a/b", "/a"}, Case{"/a/b/", "/a"}, Case{"/a", "/"}, Case{"/", "/"}}) {
        auto o = tg::configure_git_command(c.cwd, {});
        EXPECT_EQ(o.env_set["GIT_CEILING_DIRECTORIES"], c.ceiling) << c.cwd;
    }

    // The resolved program's leading arguments and environment come first.
    runtime::store_resolved_git(runtime::Resolved{"/opt/git/bin/git", {"--lead"}, {{"GIT_EXEC_PATH", "/opt/git/x"}}});
    auto resolved = tg::configure_git_command("/w", {"status"});
    // Cleared before the assertions, since no fixture in this test does it on the way out; a
    // failed ASSERT would otherwise leave the made-up program in place for later tests.
    runtime::store_resolved_git(std::nullopt);
    ASSERT_GE(resolved.argv.size(), 3u);
    EXPECT_EQ(resolved.argv[0], "/opt/git/bin/git");
    EXPECT_EQ(resolved.argv[1], "--lead");
    EXPECT_EQ(resolved.argv[2], "-c");
    EXPECT_EQ(resolved.env_set["GIT_EXEC_PATH"], "/opt/git/x");
}

TEST(Runner, CommitsCarryTheApplicationsIdentity) {
    RunnerRepo repo;
    // Reads the commit that the fixture's constructor made through the runner. Author and
    // committer are asked for separately because git stores two identities and takes them from
    // separate variables.
    auto who = repo.project().run_in_gitdir({"log", "-1", "--format=%an|%ae|%cn|%ce"});
    ASSERT_TRUE(who) << who.error();
    const std::string email(config::NO_REPLY_EMAIL);
    EXPECT_EQ(*who, "Tolvane Desktop|" + email + "|Tolvane Desktop|" + email);
}

// A user's split index, hooks path and a refusing pre-commit hook stay away from the
// application's own commits, while the rest of the user's configuration stays in force.
TEST(Runner, UsersHooksAndSplitIndexNeverReachThePrivateRepository) {
    RunnerRepo repo;
    const fs::path hooks = repo.root() / "hooks";
    const fs::path marker = repo.root() / "hook-ran";
    write_file(hooks / "pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    // Git skips a hook that is not executable. Without this bit the hook would not run for anyone,
    // and the missing marker would prove nothing.
    fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
    // This is the file the fixture named as git's global configuration, so both the runner's git
    // and the plain git further down read it.
    write_file(repo.global_config(), "[core]\n\tsplitIndex = true\n\thooksPath = " + hooks.string() +
                                         "\n[alias]\n\tmine = rev-parse HEAD\n");

    write_file(repo.worktree() / "b.txt", "two\n");
    ASSERT_TRUE(repo.project().run({"add", "-A"}));
    auto commit = repo.project().run({"commit", "-q", "-m", "Session changes: x"});
    ASSERT_TRUE(commit) << commit.error();
    EXPECT_FALSE(fs::exists(marker));
    // With a split index, git keeps the shared part in sharedindex files beside the index. A
    // search from the end limited to position 0 tests just the start of the name.
    for (const auto& entry : fs::directory_iterator(repo.gitdir()))
        EXPECT_NE(entry.path().filename().string().rfind("sharedindex.", 0), 0u) << entry.path();
    // The alias comes from the same file as the hooks path, so its working shows that the file is
    // still read: the runner overrides single settings and does not switch the configuration off.
    auto alias = repo.project().run({"mine"});
    ASSERT_TRUE(alias) << alias.error();
    EXPECT_TRUE(is_commit_id(*alias));

    // The same configuration does reach a git started without the runner's options.
    write_file(repo.worktree() / "a.txt", "changed\n");
    // The counter-check: with none of the runner's settings, the hook runs, leaves the marker and
    // refuses the commit with its exit 1. It has to come after the check that no marker exists.
    auto plain = process::run({.argv = {"git", "--git-dir", repo.gitdir().string(), "--work-tree",
                                        repo.worktree().string(), "commit", "-q", "-a", "-m", "plain"},
                               .env_set = {{"GIT_AUTHOR_NAME", "u"}, {"GIT_AUTHOR_EMAIL", "u@x"},
                                           {"GIT_COMMITTER_NAME", "u"}, {"GIT_COMMITTER_EMAIL", "u@x"}},
                               .cwd = repo.worktree()},
                              60s);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->status.success());
    EXPECT_TRUE(fs::exists(marker)) << plain->err;
}

TEST(Runner, AChildOverTheTimeLimitIsKilledWithItsGroup) {
    RunnerRepo repo;
    repo.use_fake_git("FAKE_GIT_ACTION=sleep\n");
    // Set after the fixture's own git calls, so it does not apply to them. The fixture's
    // destructor lifts it again, also when an ASSERT ends the test early.
    tg::set_git_time_limit(1s);
    auto r = repo.project().run({"status", "--short"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "git status --short timed out");
    const std::string pid_text = read_file(repo.state() / "pid");
    ASSERT_FALSE(pid_text.empty());
    // The child is started in a new process group, which it leads, so the pid the fake wrote is
    // also the group's id and the probe below covers its children too.
    const pid_t group = static_cast<pid_t>(std::stol(pid_text));
    // The sleeping grandchild is gone too (init reaps it after the kill).
    EXPECT_TRUE(testing_support::poll_until([&] { return !runner_fixture::group_alive(group); }));
    EXPECT_EQ(repo.calls_of("status").size(), 1u);  // a time-out is not retried
}

// A git the runner ended at its time limit (a `git add` of large files on a slow disk) held the
// index lock: the runner takes that lock away, so the next git on the index does not fail on it. A
// lock that stood before the git started is someone else's and stays.
TEST(Runner, AGitEndedAtTheTimeLimitLeavesNoLockOfItsOwnBehind) {
    RunnerRepo repo;
    // Work that outlasts the limit: 24 files of 9 MiB each, 216 MiB in all.
    std::string bytes(std::size_t{9} << 20, '\0');
    // The start must not be zero, because the shifts and xors below would then give zero for ever.
    // The state runs on from file to file, so the contents differ and hardly compress, and git has
    // to hash and store all of them.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int n = 0; n < 24; ++n) {
        // The size is a multiple of 8, so the loop fills the whole buffer; the bound keeps the
        // last copy inside it for other sizes too.
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(bytes.data() + i, &x, 8);
        }
        write_file(repo.worktree() / "big" / ("f" + std::to_string(n) + ".bin"), bytes);
    }
    const fs::path lock = repo.gitdir() / "index.lock";
    {
        tg::set_git_time_limit(200ms);
        auto added = repo.project().run({"add", "-A"});
        // Lifted right after the run, because the add further down works on the same large files
        // and must have time to finish.
        tg::set_git_time_limit(std::nullopt);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "git add -A timed out");
    }
    EXPECT_FALSE(fs::exists(lock));
    // An add needs the index lock for itself, so its success shows that the index is usable again
    // and not merely that one file is gone.
    auto again = repo.project().run({"add", "-A"});
    ASSERT_TRUE(again) << again.error();

    // Someone else's lock, older than the git the runner ends.
    write_file(lock, "");
    // One minute back puts the lock clearly before the start of the git about to be ended, so it
    // cannot pass for one that this git made.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    repo.use_fake_git("FAKE_GIT_ACTION=sleep\n");
    tg::set_git_time_limit(300ms);
    auto ended = repo.project().run({"status"});
    tg::set_git_time_limit(std::nullopt);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(fs::exists(lock));
}

// Git's automatic upkeep never starts on the private repository: it detaches from the git that
// starts it, so ending that git's group does not end it, and it outlives a quit.
TEST(Runner, GitsAutomaticUpkeepNeverStartsOnThePrivateRepository) {
    RunnerRepo repo;
    // Runs git without the runner's settings. The arguments come by value because the repository
    // options are inserted in front of them. ASSERT needs a function returning void, and a failure
    // leaves the lambda, not the test.
    const auto plain_git = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"git", "--git-dir", repo.gitdir().string(), "--work-tree", repo.worktree().string()});
        auto ran = process::run({.argv = args,
                                 .env_set = {{"GIT_AUTHOR_NAME", "u"}, {"GIT_AUTHOR_EMAIL", "u@x"},
                                             {"GIT_COMMITTER_NAME", "u"}, {"GIT_COMMITTER_EMAIL", "u@x"}}},
                                60s);
        ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
    };
    // Two packs, while the user's configuration asks for upkeep past one.
    for (int n = 0; n < 2; ++n) {
        write_file(repo.worktree() / ("p" + std::to_string(n) + ".txt"), std::to_string(n) + "\n");
        plain_git({"add", "-A"});
        // Turning upkeep off here keeps this plain commit from starting one that could merge the
        // packs being set up.
        plain_git({"-c", "gc.auto=0", "commit", "-q", "-m", "pack " + std::to_string(n)});
        // Without -a, repack gathers just the loose objects into a new pack and leaves earlier
        // packs alone: the first round gives one pack, the second makes it two.
        plain_git({"repack", "-d", "-q"});
    }
    const auto packs = [&] {
        int count = 0;
        // The extension matters, since git keeps an index file beside each pack in this folder.
        for (const auto& entry : fs::directory_iterator(repo.gitdir() / "objects" / "pack"))
            if (entry.path().extension() == ".pack") ++count;
        return count;
    };
    // Two is the starting point for what follows: it exceeds the pack limit of 1 set next, and the
    // last check compares against it.
    ASSERT_EQ(packs(), 2);
    // Written once the packs exist, so the plain git calls above do not meet it. From here on a
    // commit that obeyed this file would start upkeep; the runner's gc.auto=0 on the command line
    // wins over it and also turns off the pack limit.
    write_file(repo.global_config(), "[gc]\n\tauto = 1\n\tautoPackLimit = 1\n\tautoDetach = true\n");

    write_file(repo.worktree() / "c.txt", "three\n");
    ASSERT_TRUE(repo.project().run({"add", "-A"}));
    auto committed = repo.project().run({"commit", "-q", "-m", "Session changes: x"});
    ASSERT_TRUE(committed) << committed.error();

    // A detached upkeep would have packed everything into one pack by now.
    EXPECT_FALSE(testing_support::poll_until([&] { return packs() != 2; }, 3s));
    // git gc keeps this file while it works, so it would betray an upkeep that had started but not
    // yet changed the packs.
    EXPECT_FALSE(fs::exists(repo.gitdir() / "gc.pid"));
}

TEST(Runner, ReportingRunsHandBackTheExitWithoutFailing) {
    RunnerRepo repo;
    // Two levels of result: the outer one holds as long as git ran, the inner success tells how it
    // exited. A non-zero exit, as for the unknown ref below, is thus an answer and not an error.
    auto clean = tg::git_reporting(repo.gitdir(), repo.worktree(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_TRUE(clean->success);
    // The 40 digits of the commit and the line end.
    ASSERT_EQ(clean->out.size(), 41u);
    EXPECT_EQ(clean->out.back(), '\n');  // standard output is not trimmed

    auto bad = tg::git_reporting(repo.gitdir(), repo.worktree(), {"rev-parse", "--verify", "nosuch"});
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_FALSE(bad->success);
    // Standard error, unlike standard output, comes back without its line end.
    EXPECT_EQ(bad->err, "fatal: Needed a single revision");
}

TEST(Runner, StreamedCheckoutReportsProgressAndKeepsOtherLines) {
    RunnerRepo repo;
    repo.use_fake_git("FAKE_GIT_ACTION=progress\nFAKE_GIT_ON=checkout\n");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto progress = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
    const fs::path session = repo.root() / "session";
    // Adding the worktree without a checkout leaves the folder without a.txt, so the content read
    // further down must come from the streamed checkout.
    ASSERT_TRUE(repo.project().run_in_gitdir({"worktree", "add", "-q", "--no-checkout", "-b", "s", session.string()}));

    // The first list is what git is run with; the second names the command in messages and may
    // leave out leading options, as the alias tests below do.
    auto ok = tg::run_git_command_streaming(session, {"checkout", "-q", "s"}, {"checkout", "-q", "s"}, progress);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{123, 456}, {456, 456}}));
    EXPECT_EQ(read_file(session / "a.txt"), "one\n");
    EXPECT_EQ(tg::STREAMING_GIT_CHILDREN.load(), 0u);

    // Emptied so that the 2 below counts this run alone. The failing checkout reports progress as
    // well, and those lines stay out of its error text.
    seen.clear();
    auto bad = tg::run_git_command_streaming(session, {"checkout", "nosuch"}, {"checkout", "nosuch"}, progress);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "git checkout nosuch failed: error: pathspec 'nosuch' did not match any file(s) known to git");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(tg::STREAMING_GIT_CHILDREN.load(), 0u);
}

// git ends at once, but the process its alias left behind holds the error output for two minutes
// and would then leave a mark: the streamed run answers git's own success after the output grace,
// and the leftover is ended with git's group before it can.
TEST(Runner, AStreamedRunEndsWithGitWhateverItLeftBehind) {
    RunnerRepo repo;
    const fs::path pid_file = repo.root() / "lingerer.pid";
    const fs::path mark = repo.root() / "lingered";
    // The leading exclamation mark makes git hand the alias to a shell. The single quotes leave $$
    // to the inner sh, so the file names the process that stays behind, not the shell that started
    // it. The closing true ends the alias with success at once.
    const std::string alias = "alias.linger=!sh -c 'echo $$ > \"" + pid_file.string() + "\"; sleep 120; touch \"" +
                              mark.string() + "\"' & true";
    const auto before = tg::STREAMING_GIT_CHILDREN.load();
    auto ran = tg::run_git_command_streaming(repo.worktree(), {"-c", alias, "linger"}, {"linger"}, {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(tg::STREAMING_GIT_CHILDREN.load(), before);
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t lingerer = static_cast<pid_t>(std::stol(read_file(pid_file)));
    // Signal 0 sends nothing and just asks whether the process exists. A killed process still
    // counts until it is reaped, hence the polling.
    EXPECT_TRUE(testing_support::poll_until([&] { return ::kill(lingerer, 0) != 0; })) << lingerer << " survived";
    EXPECT_FALSE(fs::exists(mark));
}

// What git (or a filter it runs) writes to its error output without end is kept only up to a
// bound for the failure's text, the rest counted: 40 MB of lines and then 8 MB without a line end.
TEST(Runner, AStreamedRunKeepsABoundedPartOfEndlessErrorOutput) {
    RunnerRepo repo;
    // The backslashes shrink twice, in the C++ literal and in the inner shell's double quotes, so
    // tr receives \000 and turns the zero bytes into x. The exit 3 makes the run fail, since the
    // kept output is seen in a failure's text.
    const std::string alias =
        "alias.noisy=!sh -c 'yes \"warning: noise\" | head -c 40000000 >&2; head -c 8000000 /dev/zero | tr \"\\\\000\" x >&2; "
        "exit 3'";
    auto ran = tg::run_git_command_streaming(repo.worktree(), {"-c", alias, "noisy"}, {"noisy"}, {});
    ASSERT_FALSE(ran);
    const std::string& error = ran.error();
    // A loose bound: 1 MiB of output is kept, and the prefix and the cut marker add a little to
    // it.
    EXPECT_LE(error.size(), std::size_t{2} << 20);
    EXPECT_EQ(error.rfind("git noisy failed: warning: noise\nwarning: noise\n", 0), 0u) << error.substr(0, 80);
    // The two parts write 40000000 + 8000000 bytes and 1048576 of them are kept, so the marker
    // must report 46951424 bytes cut. The three escaped bytes are an ellipsis in UTF-8.
    const std::string marker = "\xE2\x80\xA6[cut " + std::to_string(48000000 - (std::size_t{1} << 20)) + " bytes]";
    // Taking the smaller size keeps the subtraction from wrapping around when the error is shorter
    // than the marker; the comparison then simply fails.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), marker.size())), marker);
}

TEST(Runner, ACancelledStreamedRunKillsItsChildAndRestoresTheCount) {
    RunnerRepo repo;
    repo.use_fake_git("FAKE_GIT_ACTION=sleep\n");
    const auto before = tg::STREAMING_GIT_CHILDREN.load();
    std::atomic<bool> cancel{false};
    // Filled by the thread and read after the join, so it needs no lock of its own.
    std::optional<tolvane::Status> result;
    std::thread runner([&] {
        result = tg::run_git_command_streaming(repo.worktree(), {"checkout", "main"}, {"checkout", "main"}, {},
                                               &cancel);
    });
    // The pid file shows that the child is running. Checked or cancelled earlier, the count might
    // not be raised yet and there might be no process to kill.
    ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(repo.state() / "pid"); }));
    EXPECT_EQ(tg::STREAMING_GIT_CHILDREN.load(), before + 1);
    cancel.store(true);
    runner.join();
    // Checks that the thread stored an answer and that this answer is a failure.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "git checkout main cancelled");
    EXPECT_EQ(tg::STREAMING_GIT_CHILDREN.load(), before);
    const pid_t group = static_cast<pid_t>(std::stol(read_file(repo.state() / "pid")));
    EXPECT_TRUE(testing_support::poll_until([&] { return !runner_fixture::group_alive(group); }));
}

TEST(Runner, SlowCallsAreLoggedWithTheirLabelAndPath) {
    testing_support::LogCapture logs(logging::Level::info);
    tg::log_if_slow("git status", "/tmp/w", 999ms);
    tg::log_if_slow("index lock wait", "/tmp/w", 1500ms);
    // Comparing the whole list also proves that the 999 ms call left no line, so the threshold
    // lies above 999 ms and at or below 1500 ms.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"[git-timing] index lock wait took 1500ms in /tmp/w"});

    // Built only now: the fixture's own git calls could be slow and add lines to the list compared
    // above.
    RunnerRepo repo;
    repo.use_fake_git("FAKE_GIT_ACTION=sleep\nFAKE_GIT_SLEEP=1.1\n");
    // With no arguments the label is "git" and a space, which is why the line expected below has
    // two spaces before "took".
    ASSERT_TRUE(repo.project().run({}));
    EXPECT_TRUE(logs.contains("[git-timing] git  took "));
}

// The pair comes from the numbers in parentheses alone. The percentage is not compared with them:
// 123 of 456 is about 27%, yet the line saying 45% is accepted, as is one with no percentage.
TEST(RunnerClassify, CheckoutProgressLines) {
    using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* line;
        P expected;
    };
    // Blanks around the line and the numbers and a plus sign are allowed, a minus sign is not.
    // 18446744073709551615 is the largest 64-bit value; one more must be refused, not wrapped
    // round to 0.
    const Case cases[] = {
        {"Updating files:  45% (123/456)", P({123, 456})},
        {"Updating files: 100% (5/5), done.", P({5, 5})},
        {"  Updating files:  45% (123/456)\r", P({123, 456})},
        {"Updating files: (+7/ 9 )", P({7, 9})},
        {"Updating files: 1% (18446744073709551615/18446744073709551615)",
         P({18446744073709551615ull, 18446744073709551615ull})},
        {"Updating files: 1% (18446744073709551616/1)", std::nullopt},
        {"Updating files:  45% 123/456", std::nullopt},
        {"Updating files:  45% (12a/456)", std::nullopt},
        {"Updating files:  45% (123/4x6)", std::nullopt},
        {"Updating files:  45% (-1/456)", std::nullopt},
        {"Updating files:  45% (+/456)", std::nullopt},
        {"Updating files:  45% (123)", std::nullopt},
        {"Updating files:  45% (123/456", std::nullopt},
        {"Checking out files:  45% (123/456)", std::nullopt},
        {"updating files:  45% (123/456)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tg::parse_checkout_progress(c.line), c.expected) << c.line;
}

// The first argument alone decides, compared exactly. A subcommand name in second place, another
// letter case or a trailing space matches nothing, and an option in front hides the subcommand
// behind it.
TEST(RunnerClassify, SubcommandsThatWriteTheWorktreeOrTakeTheIndexLock) {
    struct Case {
        tg::Args args;
        bool writes;
        bool index;
    };
    // In this table a subcommand that writes the work tree also takes the index lock, but not the
    // reverse: add changes the index and leaves the files alone.
    const Case cases[] = {
        {{}, false, false},
        {{"checkout", "main"}, true, true},
        {{"cherry-pick"}, true, true},
        {{"merge"}, true, true},
        {{"read-tree"}, true, true},
        {{"reset"}, true, true},
        {{"rm"}, true, true},
        {{"stash"}, true, true},
        {{"worktree"}, true, true},
        {{"add"}, false, true},
        {{"apply"}, false, true},
        {{"commit"}, false, true},
        {{"mv"}, false, true},
        {{"restore"}, false, true},
        {{"revert"}, false, true},
        {{"switch"}, false, true},
        {{"status"}, false, false},
        {{"rev-parse", "checkout"}, false, false},
        {{"Checkout"}, false, false},
        {{"checkout "}, false, false},
        {{"commi"}, false, false},
        {{"--git-dir", "commit"}, false, false},
    };
    for (const Case& c : cases) {
        // The empty list needs a label of its own, because front() on an empty vector is
        // undefined.
        const std::string label = c.args.empty() ? "(empty)" : c.args.front();
        EXPECT_EQ(tg::writes_the_worktree(c.args), c.writes) << label;
        EXPECT_EQ(tg::takes_the_index_lock(c.args), c.index) << label;
    }
}

// Two things must meet: a phrase saying that a file could not be unlinked, created, written or
// removed, and a refusal of permission as the reason. A missing file or an input/output error is
// no lock.
TEST(RunnerClassify, WorktreeLockFailures) {
    struct Case {
        const char* error;
        bool lock;
    };
    // Position matters too: the deadlock text ahead of the permission text makes the answer no,
    // after it the answer stays yes. A line about reading a file for hashing is refused although
    // it contains both parts.
    const Case cases[] = {
        {"error: unable to unlink 'a.txt': Operation not permitted", true},
        {"error: unable to unlink 'a.txt': Permission denied", true},
        {"error: unable to create file a.txt: Permission denied", true},
        {"error: unable to write file a.txt: Operation not permitted", true},
        {"error: unable to remove a.txt: Permission denied", true},
        {"error: unable to unlink 'a.txt': No such file or directory", false},
        {"error: unable to unlink 'a.txt': Input/output error", false},
        {"fatal: Operation not permitted", false},
        {"error reading file for hashing: unable to write file a.txt: Operation not permitted", false},
        {"unable to write file a.txt: Resource deadlock avoided; Permission denied", false},
        {"unable to write file a.txt: Operation not permitted; Resource deadlock avoided", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(tg::is_worktree_lock_failure(c.error), c.lock) << c.error;
}

}  // namespace
