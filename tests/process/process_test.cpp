// Tests for the one way the core starts child programs: real children of this test process.
#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The core ignores SIGPIPE; so does every test here, which also shows children do not inherit it.
class ProcessTest : public testing::Test {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

process::Output run_ok(process::Options o, std::optional<std::chrono::milliseconds> deadline = 30s,
                       std::string_view input = {}) {
    auto r = process::run(std::move(o), deadline, input);
    if (!r) ADD_FAILURE() << r.error();
    return r.ok() ? std::move(r).value() : process::Output{};
}

process::Child start_ok(process::Options o) {
    auto r = process::start(o);
    if (!r) ADD_FAILURE() << r.error();
    return r.ok() ? std::move(r).value() : process::Child{};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The fields of /proc/<pid>/stat after the command name: state, then ppid. Absent once gone.
struct ProcState {
    char state;
    pid_t ppid;
};
std::optional<ProcState> proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcState s{};
    rest >> s.state >> s.ppid;
    return s;
}

// Polls (generously) until `done` holds; the reaper works on its own thread.
template <class F>
bool eventually(F done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Our child has been reaped: no process of that pid is ours any more (gone, or a reused pid).
bool reaped_child(pid_t pid) {
    auto s = proc_state(pid);
    return !s || s->ppid != ::getpid();
}

// A process (not ours) has ended: gone, or a zombie waiting for whoever adopted it.
bool dead(pid_t pid) {
    auto s = proc_state(pid);
    return !s || s->state == 'Z' || s->state == 'X';
}

// The first line the child writes on its output, without its line feed.
std::string first_line(process::Child& child) {
    std::string text;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') text += c;
    return text;
}

// A process that outlives its parent by design (a grandchild): killed however the test leaves, a
// failed check included.
struct EndedOnExit {
    pid_t pid = -1;
    ~EndedOnExit() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

// ---- deadlines, kills and reaping ----

TEST_F(ProcessTest, RunKillsAndReapsAChildPastItsDeadline) {
    auto out = run_ok({.argv = {"sleep", "10"}}, 1s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);
    EXPECT_EQ(out.status.code, -1);
    EXPECT_EQ(out.status.text(), "signal 9");
}

// A child that ends while a process it started still holds its output, one that ignores SIGTERM,
// one that writes without end and a plain one: each answers within its bounds and leaves nothing
// running. The shells print the pid of what they start so the test can see it is gone.
TEST_F(ProcessTest, RunIsBoundedWhateverTheChildLeavesBehind) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::chrono::milliseconds> deadline;
        std::size_t max_output;
        bool ok;
        std::string error;  // when not ok
        std::string status;
        bool timed_out;
        std::string out;  // its first line is a pid to see gone, when `leaves` is set
        bool leaves;
    };
    const std::size_t cap = 16u << 20;
    const Case cases[] = {
        {"grandchild, deadline", "sleep 32 & echo $!; exit 0", 800ms, cap, true, "", "exit code 0", false, "", true},
        {"grandchild, no deadline", "sleep 32 & echo $!; exit 0", std::nullopt, cap, true, "", "exit code 0", false,
         "", true},
        {"ignores SIGTERM", "trap '' TERM; sleep 32 & echo $!; wait", 500ms, cap, true, "", "signal 9", true, "",
         true},
        {"writes 100 MB", "head -c 100000000 /dev/zero", 20s, 1u << 20, false,
         "run sh: output too large (over 1048576 bytes)", "", false, "", false},
        {"plain", "echo hi; echo err >&2; exit 3", 20s, cap, true, "", "exit code 3", false, "hi\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        auto r = process::run({.argv = {"sh", "-c", c.script}, .output_grace = 300ms}, c.deadline, {}, c.max_output);
        const auto took = std::chrono::steady_clock::now() - began;
        // Generous bounds: far below the 32 s the grandchild would hold the output.
        EXPECT_LT(took, 10s);
        if (!c.ok) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status.text(), c.status);
        EXPECT_EQ(r->timed_out, c.timed_out);
        if (c.leaves) {
            auto lines = lines_of(r->out);
            ASSERT_EQ(lines.size(), 1u) << r->out;
            const pid_t left = std::stoi(lines[0]);
            EXPECT_TRUE(eventually([&] { return dead(left); })) << c.name << ": " << left << " survived";
        } else {
            EXPECT_EQ(r->out, c.out);
        }
    }
}

// A child may move itself out of the group it was started in (into another group of the same
// session, here this test's own): a kill of its old group then reaches nobody, yet the deadline
// and a dropped handle must still end the child itself.
TEST_F(ProcessTest, AChildThatLeavesItsGroupIsStillEnded) {
    const std::string script = "setpgrp(0, getpgrp(getppid())) or die \"setpgrp: $!\"; $| = 1; print \"moved\\n\"; "
                               "sleep 30";
    const auto began = std::chrono::steady_clock::now();
    auto out = run_ok({.argv = {"perl", "-e", script}}, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(out.out, "moved\n");
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.text(), "signal 9");

    pid_t pid;
    {
        process::Child child = start_ok({.argv = {"perl", "-e", script}, .new_process_group = true});
        pid = child.pid();
        EXPECT_EQ(first_line(child), "moved");
    }
    EXPECT_TRUE(eventually([&] { return dead(pid); })) << "pid " << pid << " survived its dropped handle";
    if (!dead(pid)) ::kill(pid, SIGKILL);  // whatever the checks found, nothing sleeps on after the test
}

TEST_F(ProcessTest, WaitWithTimeoutThenKillLeavesNoProcess) {
    process::Child child = start_ok({.argv = {"sleep", "10"}});
    pid_t pid = child.pid();
    auto first = child.wait(1s);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first->has_value());
    EXPECT_TRUE(child.running());

    ASSERT_TRUE(child.kill().ok());
    auto second = child.wait();
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->signal, SIGKILL);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Once reaped, a kill has no effect (and cannot reach a reused pid).
    EXPECT_TRUE(child.kill().ok());
}

TEST_F(ProcessTest, KillFromAnotherThreadEndsAWait) {
    process::Child child = start_ok({.argv = {"sleep", "30"}});
    std::thread killer([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(child.kill(SIGTERM).ok());
    });
    auto r = child.wait();
    killer.join();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->signal, SIGTERM);
}

TEST_F(ProcessTest, ExitCodeAndTryWait) {
    process::Child child = start_ok({.argv = {"sh", "-c", "read line; exit 3"}, .stdin_mode = process::Stdio::pipe});
    EXPECT_FALSE(child.try_wait().has_value());
    child.close_stdin();  // `read` sees the end of input
    auto r = child.wait(30s);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->code, 3);
    EXPECT_EQ((*r)->signal, 0);
    EXPECT_FALSE((*r)->success());
    EXPECT_EQ((*r)->text(), "exit code 3");
    EXPECT_EQ(child.try_wait()->code, 3);
}

TEST_F(ProcessTest, DroppedHandleKillsTheChildAndLeavesNoZombie) {
    pid_t pid;
    int out;
    {
        process::Child child = start_ok({.argv = {"cat"}, .stdin_mode = process::Stdio::pipe});
        pid = child.pid();
        out = child.take_stdout();
        process::Child moved = std::move(child);  // the moved-from handle owns nothing
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(moved.pid(), pid);
    }
    // The child is gone: its end of the pipe closed without it ever seeing end of input.
    char c;
    EXPECT_EQ(::read(out, &c, 1), 0);
    ::close(out);
    EXPECT_TRUE(eventually([&] { return reaped_child(pid); })) << "pid " << pid << " left unreaped";
}

TEST_F(ProcessTest, KeptChildRunsOnAfterTheDropAndIsReapedWhenItEnds) {
    pid_t pid;
    int in, out;
    {
        process::Child child =
            start_ok({.argv = {"cat"}, .stdin_mode = process::Stdio::pipe, .kill_on_drop = false});
        pid = child.pid();
        in = child.take_stdin();
        out = child.take_stdout();
    }
    // It still answers after its handle is gone.
    ASSERT_EQ(::write(in, "ping\n", 5), 5);
    char buf[5];
    std::size_t got = 0;
    while (got < 5) {
        ssize_t r = ::read(out, buf + got, 5 - got);
        ASSERT_GT(r, 0);
        got += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(std::string(buf, 5), "ping\n");
    ::close(in);  // now it ends on its own
    EXPECT_EQ(::read(out, buf, 1), 0);
    ::close(out);
    EXPECT_TRUE(eventually([&] { return reaped_child(pid); })) << "pid " << pid << " left unreaped";
}

TEST_F(ProcessTest, ExitWatchTurnsReadableAtTheEndWhileAGrandchildHoldsTheOutput) {
    // The grandchild outlives its parent by design: it is ended however the test leaves, a failed
    // check included (the group kill of a dropped handle covers the time before its pid is read).
    EndedOnExit grandchild;
    process::Child child =
        start_ok({.argv = {"sh", "-c", "sleep 30 & echo $!; exit 4"}, .new_process_group = true});
    auto watch = child.exit_watch();
    ASSERT_TRUE(watch) << watch.error();
    grandchild.pid = std::stoi(first_line(child));

    pollfd ended{*watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 20000), 1) << "the end of the child was not seen";
    // The output is still held: no end of file on it yet.
    pollfd output{child.stdout_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&output, 1, 0), 0);
    auto status = child.wait(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 4);

    // Reaped and its handle gone, the watch still answers.
    child = process::Child{};
    ended.revents = 0;
    EXPECT_EQ(::poll(&ended, 1, 0), 1);
    ::close(*watch);
    const auto none = process::Child{}.exit_watch();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "watch: no child");
}

TEST_F(ProcessTest, GroupKillReachesGrandchildren) {
    // The shell prints its background child's pid and waits; the deadline kills the whole group.
    auto out = run_ok({.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .new_process_group = true}, 1s);
    EXPECT_TRUE(out.timed_out);
    auto lines = lines_of(out.out);
    ASSERT_EQ(lines.size(), 1u) << out.out;
    pid_t grandchild = std::stoi(lines[0]);
    EXPECT_TRUE(eventually([&] { return dead(grandchild); })) << "grandchild " << grandchild << " survived";
}

TEST_F(ProcessTest, DroppedGroupLeaderTakesItsGroupAlong) {
    process::Child child = start_ok({.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .new_process_group = true});
    pid_t grandchild = std::stoi(first_line(child));
    pid_t pid = child.pid();
    child = process::Child{};
    EXPECT_TRUE(eventually([&] { return dead(grandchild); })) << "grandchild " << grandchild << " survived";
    EXPECT_TRUE(eventually([&] { return reaped_child(pid); }));
}

TEST_F(ProcessTest, ASignalThroughTheExitWatchReachesTheGroupOnlyUntilTheLeaderIsReaped) {
    auto grandchild_of = [](process::Child& child) { return static_cast<pid_t>(std::stoi(first_line(child))); };

    // Its handle given up (the reaper has it) while it runs: the group goes, leader and grandchild.
    {
        EndedOnExit grandchild;
        process::Child child = start_ok(
            {.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .new_process_group = true, .kill_on_drop = false});
        grandchild.pid = grandchild_of(child);
        const pid_t pid = child.pid();
        auto watch = child.exit_watch();
        ASSERT_TRUE(watch) << watch.error();
        child = process::Child{};
        ASSERT_FALSE(dead(pid));
        auto signalled = process::signal_unreaped_group(pid, *watch, SIGKILL);
        ASSERT_TRUE(signalled) << signalled.error();
        EXPECT_TRUE(*signalled);
        EXPECT_TRUE(eventually([&] { return dead(grandchild.pid); })) << "grandchild " << grandchild.pid << " survived";
        EXPECT_TRUE(eventually([&] { return reaped_child(pid); }));
        ::close(*watch);
    }

    // Its leader reaped: its numbers may be anyone's, so nothing is sent, and what it left runs on.
    {
        EndedOnExit grandchild;
        process::Child child = start_ok({.argv = {"sh", "-c", "sleep 60 & echo $!; exit 0"}, .new_process_group = true});
        grandchild.pid = grandchild_of(child);
        const pid_t pid = child.pid();
        auto watch = child.exit_watch();
        ASSERT_TRUE(watch) << watch.error();
        auto status = child.wait(20s);
        ASSERT_TRUE(status && *status);
        auto signalled = process::signal_unreaped_group(pid, *watch, SIGKILL);
        ASSERT_TRUE(signalled) << signalled.error();
        EXPECT_FALSE(*signalled);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(dead(grandchild.pid));
        ::close(*watch);
    }
}

// With `end_group_at_exit`, a leader that ends by itself takes what is left of its group along as
// its end is collected: by `wait` on its handle, and by the reaper once the handle is gone. Without
// it, what it left runs on.
TEST_F(ProcessTest, ALeaderThatEndsByItselfTakesItsGroupAlongWhenAsked) {
    auto grandchild_of = [](process::Child& child) { return static_cast<pid_t>(std::stoi(first_line(child))); };
    struct Case {
        const char* name;
        bool end_group;
        bool dropped;  // the handle is given up while the leader runs: the reaper collects it
    };
    for (const Case& c : {Case{"waited for", true, false}, Case{"left to the reaper", true, true},
                          Case{"not asked", false, false}}) {
        SCOPED_TRACE(c.name);
        EndedOnExit grandchild;
        process::Child child = start_ok({.argv = {"sh", "-c", "sleep 60 & echo $!; read line; exit 0"},
                                         .stdin_mode = process::Stdio::pipe,
                                         .new_process_group = true,
                                         .kill_on_drop = false,
                                         .end_group_at_exit = c.end_group});
        grandchild.pid = grandchild_of(child);
        const pid_t pid = child.pid();
        ASSERT_EQ(::write(child.stdin_fd(), "\n", 1), 1);
        if (c.dropped) {
            child = process::Child{};
            EXPECT_TRUE(eventually([&] { return reaped_child(pid); }));
        } else {
            auto status = child.wait(20s);
            ASSERT_TRUE(status && *status);
            EXPECT_EQ((*status)->code, 0);
        }
        if (c.end_group) {
            EXPECT_TRUE(eventually([&] { return dead(grandchild.pid); })) << "grandchild " << grandchild.pid << " survived";
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(dead(grandchild.pid));
        }
    }
}

// ---- what the child gets ----

TEST_F(ProcessTest, StdinIsDevNullUnlessAPipeIsAsked) {
    struct Case {
        process::Stdio mode;
        std::string prefix;
    };
    for (const Case& c : {Case{process::Stdio::null, "/dev/null"}, Case{process::Stdio::pipe, "pipe:"}}) {
        auto out = run_ok({.argv = {"readlink", "/proc/self/fd/0"}, .stdin_mode = c.mode});
        EXPECT_EQ(out.out.rfind(c.prefix, 0), 0u) << out.out;
    }
    // A child that reads its default stdin meets the end of input at once.
    auto out = run_ok({.argv = {"cat"}});
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.out, "");
}

TEST_F(ProcessTest, NoDescriptorOfTheCoreReachesTheChild) {
    // Descriptors without O_CLOEXEC, as a careless library might leave.
    int devnull = ::open("/dev/null", O_RDONLY);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::vector<int> leaks = {::dup2(devnull, 100), ::dup2(p[0], 101), ::dup2(p[1], 102), devnull, p[0], p[1]};
    for (int fd : leaks) ASSERT_GE(fd, 0);

    auto out = run_ok({.argv = {"ls", "-1", "/proc/self/fd"}});
    for (int fd : leaks) ::close(fd);

    std::set<std::string> seen;
    for (auto& l : lines_of(out.out)) seen.insert(l);
    // 0-2, and the folder `ls` itself opened to list.
    EXPECT_TRUE(seen.count("0") && seen.count("1") && seen.count("2")) << out.out;
    seen.erase("0"), seen.erase("1"), seen.erase("2");
    EXPECT_LE(seen.size(), 1u) << out.out;
    EXPECT_EQ(seen.count("100") + seen.count("101") + seen.count("102"), 0u) << out.out;
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndNoneBlocked) {
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved);
    auto out = run_ok({.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(out.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, EnvironmentReplacedOrExtended) {
    ::setenv("TOLVANE_TEST_INHERITED", "from-core", 1);
    auto replaced = run_ok({.argv = {"/usr/bin/env"}, .env = std::map<std::string, std::string>{{"ONLY", "this"}}});
    EXPECT_EQ(replaced.out, "ONLY=this\n");

    auto replaced_and_set = run_ok({.argv = {"/usr/bin/env"},
                                    .env = std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}},
                                    .env_set = {{"B", "3"}, {"C", "4"}}});
    EXPECT_EQ(replaced_and_set.out, "A=1\nB=3\nC=4\n");

    auto extended = run_ok({.argv = {"/usr/bin/env"}, .env_set = {{"TOLVANE_TEST_ADDED", "x=y"}}});
    auto lines = lines_of(extended.out);
    std::set<std::string> vars(lines.begin(), lines.end());
    EXPECT_TRUE(vars.count("TOLVANE_TEST_INHERITED=from-core")) << extended.out;
    EXPECT_TRUE(vars.count("TOLVANE_TEST_ADDED=x=y")) << extended.out;
    ::unsetenv("TOLVANE_TEST_INHERITED");
}

TEST_F(ProcessTest, BareNameIsFoundOnTheChildsPath) {
    TempDir dir;
    write_file(dir.path() / "tolvane-test-tool", "#!/bin/sh\necho tool ran in \"$PWD\"\n", fs::perms::owner_all);
    auto out = run_ok({.argv = {"tolvane-test-tool"},
                       .env_set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}},
                       .cwd = dir.path()});
    EXPECT_TRUE(out.status.success()) << out.err;
    EXPECT_EQ(out.out, "tool ran in " + dir.path().string() + "\n");

    // The core's own PATH does not have it.
    auto missing = process::start({.argv = {"tolvane-test-tool"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "spawn tolvane-test-tool: No such file or directory");
}

TEST_F(ProcessTest, WorkingFolderReachesTheChild) {
    TempDir dir;
    auto out = run_ok({.argv = {"pwd", "-P"}, .cwd = dir.path()});
    EXPECT_EQ(out.out, fs::canonical(dir.path()).string() + "\n");
}

TEST_F(ProcessTest, StartErrorsNameTheProgram) {
    TempDir dir;
    write_file(dir.path() / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        process::Options options;
        std::string error;
    };
    std::string plain = (dir.path() / "not-executable").string();
    std::vector<Case> cases = {
        {{.argv = {"tolvane-no-such-program"}}, "spawn tolvane-no-such-program: No such file or directory"},
        {{.argv = {"/nonexistent/prog"}}, "spawn /nonexistent/prog: No such file or directory"},
        {{.argv = {plain}}, "spawn " + plain + ": Permission denied"},
        {{.argv = {"pwd"}, .cwd = dir.path() / "missing"}, "spawn pwd: No such file or directory"},
    };
    for (const Case& c : cases) {
        auto r = process::start(c.options);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(process::start({}).ok());
}

TEST_F(ProcessTest, FindProgramSearchesAbsoluteFoldersInOrder) {
    TempDir first, second;
    write_file(first.path() / "plain", "", fs::perms::owner_read);
    fs::create_directory(first.path() / "folder");
    write_file(second.path() / "plain", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(second.path() / "folder", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(first.path() / "both", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(second.path() / "both", "#!/bin/sh\n", fs::perms::owner_all);
    std::string path = first.path().string() + "::relative/bin:" + second.path().string();

    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    std::vector<Case> cases = {
        {"plain", second.path() / "plain"},    // not executable in the first folder
        {"folder", second.path() / "folder"},  // a folder is not a program
        {"both", first.path() / "both"},       // the first match wins
        {"missing", std::nullopt},
        {"", std::nullopt},
        {"./here", fs::path("./here")},  // a name with a slash is taken as is
    };
    for (const Case& c : cases) EXPECT_EQ(process::find_program(c.name, path), c.found) << c.name;

    // Empty and relative entries are not searched (they would mean the core's working folder).
    fs::path cwd = fs::current_path();
    fs::current_path(second.path());
    EXPECT_EQ(process::find_program("plain", "::."), std::nullopt);
    fs::current_path(cwd);
}

// ---- collecting output ----

TEST_F(ProcessTest, RunFeedsInputAndCollectsBothOutputsTogether) {
    // More than any pipe buffer in each direction: writing all input before reading would stall.
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    auto out = run_ok({.argv = {"sh", "-c", "tee /dev/stderr; echo done >&2"}}, 60s, input);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.out.size(), input.size());
    EXPECT_TRUE(out.out == input);
    EXPECT_TRUE(out.err == input + "done\n");
}

TEST_F(ProcessTest, RunSurvivesAChildThatIgnoresItsInput) {
    auto out = run_ok({.argv = {"true"}}, 30s, std::string(1 << 20, 'x'));
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.status.success());
}

TEST_F(ProcessTest, RunHonoursOutputModes) {
    auto out = run_ok({.argv = {"sh", "-c", "echo out; echo err >&2"}, .stdout_mode = process::Stdio::null});
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "err\n");
}

TEST_F(ProcessTest, RunWithoutDeadlineWaitsForTheEnd) {
    auto out = run_ok({.argv = {"sh", "-c", "sleep 0.2; echo late; exit 4"}}, std::nullopt);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "late\n");
    EXPECT_EQ(out.status.code, 4);
}

}  // namespace
