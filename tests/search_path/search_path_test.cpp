// The login shell's PATH and the expanded search path, with fake login shells: small sh scripts
// that print a banner, the markers, hang, or start a program that keeps their output open.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "search_path/search_path.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace {
namespace search_path_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// A std::string copy, so that the scripts below can be built with +.
const std::string MARKER(search_path::MARKER);

// An executable sh script at `dir/name`.
fs::path fake_shell(const fs::path& dir, const std::string& name, const std::string& body) {
    // Returns the script's path. The name is part of the expected error texts, so scripts sharing
    // a folder need different names.
    const fs::path path = dir / name;
    write_file(path, "#!/bin/sh\n" + body);
    // Replaces the file's mode. Without the execute bit the script could not be started as a
    // program.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

// Counts how often a fake shell ran, since such scripts append one line per start. A missing file
// counts as 0, meaning that it never ran.
std::size_t line_count(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether the process runs: its /proc entry is there and it is not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable entry means that the process is gone.
    if (!std::getline(stat, text)) return false;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain a closing one, so the search runs from the end. In "42 (a) b) S 1" the last
    // parenthesis is followed by a space and then S.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls every 10 ms, for processes that this test cannot wait on because they are not its
// children. The steady clock keeps the limit unaffected by changes to the system time.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(LoginShell, OnlyTheTextBetweenTheMarkersIsThePath) {
    TempDir dir;
    // The script records its arguments and one environment variable, prints misleading text on
    // both sides, and runs its fourth argument, the command that follows -l, -i and -c. It calls
    // /bin/sh by full path because PATH has just been replaced by folders that do not hold it.
    const fs::path shell = fake_shell(dir.path(), "banner-sh",
                                      "printf '%s\\n' \"$@\" > '" + (dir.path() / "args").string() + "'\n"
                                      "printf '%s\\n' \"$DISABLE_AUTO_UPDATE\" > '" + (dir.path() / "env").string() + "'\n"
                                      "echo 'Welcome! Last login: today. PATH=/banner/bin'\n"
                                      "PATH='/login/one:/login/two:.'\nexport PATH\n"
                                      "/bin/sh -c \"$4\"\n"
                                      "echo 'goodbye /after/bin'\n");
    auto path = search_path::read_login_shell_path(shell, 10s);
    ASSERT_TRUE(path) << path.error();
    // The value comes back unfiltered, with the relative "." still in it; dropping such entries is
    // left to the expanded path.
    EXPECT_EQ(*path, "/login/one:/login/two:.");
    // The command names printenv by full path, so it still works when the login PATH lacks
    // /usr/bin.
    EXPECT_EQ(read_file(dir.path() / "args"),
              "-l\n-i\n-c\necho " + MARKER + "; /usr/bin/printenv PATH; echo " + MARKER + "\n");
    // The reader sets this variable for the shell it starts.
    EXPECT_EQ(read_file(dir.path() / "env"), "true\n");
}

TEST(LoginShell, FailuresNameTheShellAndWhatWentWrong) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;  // none: no such program
        std::chrono::milliseconds limit;
        std::string expected;  // after the shell's path
    };
    // Output without two markers, or with blanks alone between them, is reported as no PATH. The
    // last two cases fix how the limit is printed: 200 ms as 0.2s and 1000 ms as 1s.
    const std::vector<Case> cases = {
        {"no markers", "echo hello\n", 10s, " printed no PATH"},
        {"one marker", "echo " + MARKER + "\necho /usr/bin\n", 10s, " printed no PATH"},
        {"nothing between", "echo " + MARKER + "\necho '   '\necho " + MARKER + "\n", 10s, " printed no PATH"},
        {"no output", "exit 0\n", 10s, " printed no PATH"},
        {"hangs", "sleep 30\n", 200ms, " gave no output in 0.2s"},
        {"hangs a second", "sleep 30\n", 1000ms, " gave no output in 1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The element's index makes the file name unique, from sh-0 on. This needs c to be a
        // reference into the vector; a copy would have an unrelated address.
        const fs::path shell = fake_shell(dir.path(), std::string("sh-") + std::to_string(&c - cases.data()), c.body);
        auto path = search_path::read_login_shell_path(shell, c.limit);
        ASSERT_FALSE(path) << *path;
        EXPECT_EQ(path.error(), shell.string() + c.expected);
    }
    // A program that cannot be started is reported with the system's reason, distinct from one
    // that ran and printed nothing useful.
    auto missing = search_path::read_login_shell_path(dir.path() / "nosuch", 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot start " + (dir.path() / "nosuch").string() + ": No such file or directory");
}

TEST(LoginShell, AHangingShellIsKilledWithWhatItStarted) {
    TempDir dir;
    // The script writes down its own process id and that of a background child before it hangs, so
    // both can be checked afterwards.
    const fs::path shell = fake_shell(dir.path(), "hang-sh",
                                      "echo $$ > '" + (dir.path() / "shell.pid").string() + "'\n"
                                      "sleep 60 &\necho $! > '" + (dir.path() / "child.pid").string() + "'\n"
                                      "sleep 60\n");
    auto path = search_path::read_login_shell_path(shell, 200ms);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), shell.string() + " gave no output in 0.2s");
    const pid_t shell_pid = std::stoi(read_file(dir.path() / "shell.pid"));
    const pid_t child_pid = std::stoi(read_file(dir.path() / "child.pid"));
    // The shell must already be dead when the call returns. Its child gets up to 5 seconds,
    // because its end is collected by another process; its sleep lasts 60, so an end within that
    // time comes from being killed.
    EXPECT_FALSE(running(shell_pid));
    EXPECT_TRUE(ends_within(child_pid, 5s));
}

TEST(LoginShell, ReadingStopsAtTheSecondMarkerWhileTheOutputStaysOpen) {
    TempDir dir;
    // Both the shell and a program it leaves behind keep the output open after the answer: a reader
    // waiting for the end would run into the limit instead.
    const fs::path shell = fake_shell(dir.path(), "holder-sh",
                                      "echo " + MARKER + "\necho /held/bin\necho " + MARKER + "\n"
                                      "sleep 60 &\nexec sleep 60\n");
    auto path = search_path::read_login_shell_path(shell, 10s);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, "/held/bin");
}

TEST(LoginShellOnce, AFailedReadIsNotRetriedAndLaterCallsAnswerAtOnce) {
    TempDir dir;
    // One line is appended for each start of the shell, so the line count is the number of reads.
    const fs::path runs = dir.path() / "runs";
    const fs::path shell = fake_shell(dir.path(), "hang-sh", "echo run >> '" + runs.string() + "'\nexec sleep 30\n");
    ScopedEnv env("SHELL", shell.string());
    // A known PATH that still holds the system folders, which the script needs to find sleep.
    ScopedEnv own("PATH", std::string("/own/bin:/usr/bin:/bin"));
    LogCapture log;
    search_path::LoginShellPath login(200ms);
    EXPECT_EQ(login.get(), std::nullopt);
    EXPECT_TRUE(log.contains("[search-path] cannot read the login shell PATH: " + shell.string() +
                             " gave no output in 0.2s"));
    EXPECT_EQ(login.get(), std::nullopt);
    const std::string expanded = search_path::expanded_path(login);
    // Searching backwards from position 0 makes this a test for a prefix. With no login path, the
    // fixed folders lead.
    EXPECT_EQ(expanded.rfind("/usr/local/bin:", 0), 0u) << expanded;
    // Two direct calls and one through expanded_path started the shell once: the failure is
    // remembered like a success.
    EXPECT_EQ(line_count(runs), 1u);
}

TEST(LoginShellOnce, ConcurrentFirstCallersShareOneRead) {
    TempDir dir;
    const fs::path runs = dir.path() / "runs";
    // The 0.3 second pause keeps the first read open long enough for the other thread to arrive
    // during it.
    const fs::path shell = fake_shell(dir.path(), "slow-sh",
                                      "echo run >> '" + runs.string() + "'\nsleep 0.3\n"
                                      "echo " + MARKER + "\necho /login/bin\necho " + MARKER + "\n");
    ScopedEnv env("SHELL", shell.string());
    LogCapture log;
    search_path::LoginShellPath login(10s);
    std::optional<std::string> other;
    std::thread second([&] { other = login.get(); });
    const auto first = login.get();
    // Must come before reading other, which the second thread writes without a lock.
    second.join();
    EXPECT_EQ(first, std::optional<std::string>("/login/bin"));
    EXPECT_EQ(other, std::optional<std::string>("/login/bin"));
    EXPECT_EQ(line_count(runs), 1u);
    EXPECT_TRUE(log.contains("[search-path] read the login shell PATH in "));
}

TEST(LoginShellOnce, WithoutAShellTheFixedFoldersComeFirst) {
    testing_support::TempHome home;
    ScopedEnv env("SHELL", std::nullopt);
    // The relative entry is dropped, and "/usr/local/bin/" repeats a fixed folder apart from its
    // trailing slash, so /own/bin is all that this PATH adds.
    ScopedEnv own("PATH", std::string("/own/bin:relative:/usr/local/bin/"));
    LogCapture log;
    search_path::LoginShellPath login(200ms);
    EXPECT_EQ(search_path::expanded_path(login),
              "/usr/local/bin:/opt/homebrew/bin:" + home.home().string() + "/.local/bin:/own/bin");
    EXPECT_TRUE(log.contains("[search-path] SHELL is not set; programs get the default PATH"));
}

TEST(ExpandedPath, EachAbsoluteFolderIsKeptOnceAtItsFirstPlace) {
    struct Case {
        const char* name;
        std::optional<std::string> login;
        std::string home;
        std::string own;
        std::string expected;
    };
    // The order is login path, fixed folders, the home's .local/bin, then the process's own PATH.
    // In the first case the login path gives /a, /b and /usr/local/bin; the fixed /usr/local/bin
    // is then a repeat, and of "/c:/b::/a//" just /c is new. The last case shows that the first
    // spelling is kept as written: /x/./y stays, and /x/y is dropped as the same folder.
    const std::vector<Case> cases = {
        {"login first, relative and repeated entries dropped", "/a:.:/b:/a/:bin:/usr/local/bin", "/h", "/c:/b::/a//",
         "/a:/b:/usr/local/bin:/opt/homebrew/bin:/h/.local/bin:/c"},
        {"no login path", std::nullopt, "/h", "/usr/bin:/bin", "/usr/local/bin:/opt/homebrew/bin:/h/.local/bin:/usr/bin:/bin"},
        {"no HOME", std::nullopt, "", "", "/usr/local/bin:/opt/homebrew/bin:/.local/bin"},
        {"dot components name the same folder", "/x/./y", "/h", "/x/y:/x/y/.", "/x/./y:/usr/local/bin:/opt/homebrew/bin:/h/.local/bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search_path::expanded_path_from(c.login, c.home, c.own), c.expected);
    }
}

TEST(ExpandedPath, NvmBinFoldersFollowTheLocalBin) {
    TempDir home;
    const fs::path versions = home.path() / ".nvm" / "versions" / "node";
    fs::create_directories(versions / "v18.20.0" / "bin");
    fs::create_directories(versions / "v20.11.1" / "bin");
    fs::create_directories(versions / "v21.0.0");  // no bin folder
    write_file(versions / "notes.txt", "x");
    const auto dirs = search_path::nvm_bin_dirs(home.path().string());
    // The version without a bin folder and the plain file are both skipped.
    ASSERT_EQ(dirs.size(), 2u);
    // Directory listing order is unspecified, so the set is compared through a sorted copy. The
    // path check below uses dirs in its returned order, because the expanded path lists the
    // folders as they were found.
    std::vector<std::string> sorted = dirs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{(versions / "v18.20.0" / "bin").string(),
                                                (versions / "v20.11.1" / "bin").string()}));
    EXPECT_EQ(search_path::expanded_path_from(std::nullopt, home.path().string(), "/own"),
              "/usr/local/bin:/opt/homebrew/bin:" + home.path().string() + "/.local/bin:" + dirs[0] + ":" + dirs[1] +
                  ":/own");
    // A home without nvm gives an empty list, not an error.
    EXPECT_TRUE(search_path::nvm_bin_dirs((home.path() / "missing").string()).empty());
}

TEST(ExpandedPathOffRuntime, AnswersTheProcessValueFromAPoolThread) {
    TempDir dir;
    const fs::path shell = fake_shell(dir.path(), "login-sh", "echo " + MARKER + "\necho /login/bin\necho " + MARKER + "\n");
    ScopedEnv env("SHELL", shell.string());
    ScopedEnv own("PATH", std::string("/own/bin:/own/sbin"));
    auto path = search_path::expanded_path_off_runtime();
    ASSERT_TRUE(path) << path.error();
    // The answer from the pool must equal the one computed directly on this thread.
    EXPECT_EQ(*path, search_path::expanded_path());
    // The login-shell path is read once per process: this test's shell gave it unless an earlier
    // test in the same process read it first.
    EXPECT_TRUE(path->rfind("/login/bin:/usr/local/bin:", 0) == 0 || path->find("/usr/local/bin") != std::string::npos)
        << *path;
    // Neither folder appears in an earlier group, so both stay at the end in their given order.
    EXPECT_TRUE(path->ends_with(":/own/bin:/own/sbin")) << *path;
}

// A read asked for while the app quits: the pool's close dropped its task, and the answer is that
// failure at once, not a wait for ever (the alarm ends a child that hangs).
TEST(SearchPathDeathTest, AReadTheQuitDroppedFailsAtOnce) {
    // The style is a process-wide flag, so it is saved here and put back after the death test.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style runs the test binary afresh for the child instead of continuing from a bare fork,
    // which would copy just the calling thread and could inherit locks held by threads that
    // earlier tests started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child closes the task pool first and then asks for the path. It exits with 0 when the
    // call fails and 1 when it returns a path, so both the exit code and the printed error must
    // match. If the call hangs, the alarm's signal ends the child, which is not a normal exit and
    // fails the test.
    EXPECT_EXIT(
        {
            ::alarm(20);
            (void)tasks::close_for_exit(1s);
            const auto path = search_path::expanded_path_off_runtime();
            std::fprintf(stderr, "answer=[%s]\n", path ? path->c_str() : path.error().c_str());
            std::_Exit(path ? 1 : 0);
        },
        testing::ExitedWithCode(0), "answer=\\[read the PATH: std::future_error: Broken promise\\]");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace search_path_test
}  // namespace
