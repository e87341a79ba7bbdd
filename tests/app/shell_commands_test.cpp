// The shell's own commands: the web UI's log lines, the Full Disk Access probe and answer, and
// the launch claim.
#include "app/shell_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/commands.h"
#include "launch_claim/launch_claim.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace shell_commands_test {

using nlohmann::json;
using testing_support::call_command;
using testing_support::LogCapture;

// Runs `body` in a child process and answers its exit status (-1 when it did not exit normally).
int in_child(const std::function<int()>& body) {
    // The child gets its own copy of the process, so whatever the body changes stays there. It
    // leaves through _exit, which skips static destructors and the flush of copied stdio buffers.
    // A failed gtest assertion in the child would not reach the parent, so bodies report through
    // their return value.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    // A failed fork is tested first, because waitpid with -1 would wait for any child. A child
    // killed by a signal also gives -1, which differs from the 0 the tests expect.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---- log_frontend_error ----

class FrontendLog : public testing::Test {
protected:
    void SetUp() override { tolvane::shell::register_commands(commands); }
    tolvane::Commands commands;
};

TEST_F(FrontendLog, LevelIsChosenByExactText) {
    // Matching is by case and whole text: "INFO" and " error" both fall to warn, as do a null
    // level and an absent one.
    const struct {
        json level;  // absent when discarded
        logging::Level expected;
    } cases[] = {
        {"error", logging::Level::error},
        {"info", logging::Level::info},
        {"INFO", logging::Level::warn},
        {"warn", logging::Level::warn},
        {"warning", logging::Level::warn},
        {nullptr, logging::Level::warn},
        {json::value_t::discarded, logging::Level::warn},
        {" error", logging::Level::warn},
        {"Error", logging::Level::warn},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        json args = {{"operation", "load_sessions"}, {"message", "it broke"}};
        // A discarded value marks the case where the key is left out. The nullptr case differs: it
        // sends "level": null.
        if (!c.level.is_discarded()) args["level"] = c.level;
        auto answer = call_command(commands, "log_frontend_error", args);
        ASSERT_TRUE(answer.ok) << args.dump() << ": " << answer.value.dump();
        EXPECT_EQ(answer.value, nullptr);
        const auto lines = capture.lines();
        // Asserted rather than expected, since lines[0] below would read past the end of an empty
        // list.
        ASSERT_EQ(lines.size(), 1u) << args.dump();
        EXPECT_EQ(lines[0].level, c.expected) << args.dump();
        EXPECT_EQ(lines[0].target, "tolvane_desktop_lib");
        EXPECT_EQ(lines[0].message, "[frontend:load_sessions] it broke");
    }
}

TEST_F(FrontendLog, PiecesAreWrittenVerbatim) {
    // Nothing is trimmed, escaped or read as a format: "op]" gives "[frontend:op]]", the newline
    // and the braces stay, and an empty message still leaves the space after the bracket.
    const struct {
        const char* operation;
        const char* message;
        const char* line;
    } cases[] = {
        {"save", "", "[frontend:save] "},
        {"", "x", "[frontend:] x"},
        {"op]", "line one\nline two \"quoted\" {}", "[frontend:op]] line one\nline two \"quoted\" {}"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        auto answer = call_command(commands, "log_frontend_error",
                                   {{"operation", c.operation}, {"message", c.message}, {"level", "error"}});
        ASSERT_TRUE(answer.ok);
        // Comparing the whole list also proves that the embedded newline did not split the message
        // into two log entries.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line});
    }
}

TEST_F(FrontendLog, BadArgumentsAnswerTheArgumentErrorAndLogNothing) {
    // A wrong type and a missing key give different texts. The level may be absent or null, but a
    // number is refused instead of falling back to warn.
    const struct {
        json args;
        const char* error;
    } cases[] = {
        {{{"operation", "op"}, {"message", "m"}, {"level", 3}},
         "invalid args `level` for command `log_frontend_error`: invalid type: integer `3`, expected a string"},
        {{{"operation", "op"}, {"level", "error"}}, "command log_frontend_error missing required key message"},
        {{{"message", "m"}}, "command log_frontend_error missing required key operation"},
        {{{"operation", 1}, {"message", "m"}},
         "invalid args `operation` for command `log_frontend_error`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        auto answer = call_command(commands, "log_frontend_error", c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        EXPECT_EQ(answer.value, c.error);
        // A call with one bad argument must not leave a partial line behind, so the arguments have
        // to be checked before logging.
        EXPECT_TRUE(capture.lines().empty()) << c.args.dump();
    }
}

TEST_F(FrontendLog, LineBelowTheLevelFilterStillAnswers) {
    // The capture starts at warn, so the info line is dropped. The caller still gets ok and null
    // and cannot tell that nothing was written.
    LogCapture capture(logging::Level::warn);
    auto answer =
        call_command(commands, "log_frontend_error", {{"operation", "op"}, {"message", "m"}, {"level", "info"}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_TRUE(capture.lines().empty());
}

// ---- Full Disk Access ----

TEST(FullDiskAccess, CommandAnswersTrueOnLinux) {
    tolvane::Commands commands;
    tolvane::shell::register_commands(commands);
    auto answer = call_command(commands, "full_disk_access_granted");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, true);
}

TEST(FullDiskAccess, ProbeAnswersWhetherThePathOpensForReading) {
    // Fixes the length of the path constant, so an edit that adds or loses a character fails here.
    EXPECT_EQ(tolvane::shell::FULL_DISK_ACCESS_PROBE.size(), 49u);
    testing_support::TempDir dir;
    const auto empty = dir.path() / "TCC.db";
    // Opening and closing the stream creates a file of zero bytes. The probe must answer true for
    // it, so success rests on opening and not on reading any content.
    std::ofstream(empty).close();
    EXPECT_TRUE(tolvane::shell::probe_full_disk_access(empty));
    EXPECT_FALSE(tolvane::shell::probe_full_disk_access(dir.path() / "missing.db"));

    // The probe only reads: a read-only file opens and is left as it was.
    ::chmod(empty.c_str(), 0400);
    // Mode 0400 gives the owner read access alone, so for an ordinary user a probe that also asked
    // for write access would answer false here.
    EXPECT_TRUE(tolvane::shell::probe_full_disk_access(empty));
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST(FullDiskAccess, ProbeAnswersFalseWhenOpeningIsDenied) {
    testing_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The folder was set to 0755 so that another user can enter it. The refusal then comes from
    // the file's own mode 0000 and not from the folder.
    const auto locked = dir.path() / "TCC.db";
    std::ofstream(locked) << "private";
    ::chmod(locked.c_str(), 0000);
    // Root opens anything, so the probe runs as "nobody" in a child process.
    const int status = in_child([&] {
        // The group ids go first, because a process that has given up user id 0 may no longer
        // change them. Status 2 keeps a failed drop apart from status 1, a probe that answered
        // true. An ordinary user skips the drop, as mode 0000 already shuts out the owner.
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            return 2;
        return tolvane::shell::probe_full_disk_access(locked) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

// ---- claim_app_launch ----

// Each case runs in a fresh child process, since the claim is never given back.
TEST(LaunchClaim, FirstCallOfTheProcessWinsThenFalse) {
    const int status = in_child([] {
        tolvane::Commands commands;
        launch_claim::register_commands(commands);
        const bool first = call_command(commands, "claim_app_launch").value == true;
        // This is a JSON comparison, so a null answer or an error text does not count as false.
        const bool second = call_command(commands, "claim_app_launch").value == false;
        // The direct call comes after the command has won, which shows that the command and the
        // function share one claim.
        const bool direct = !launch_claim::claim_app_launch();
        return first && second && direct ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(LaunchClaim, ConcurrentClaimsGetExactlyOneTrue) {
    const int status = in_child([] {
        constexpr int n = 8;
        // Each thread writes its own element and the array is read after the joins, so no lock is
        // needed.
        bool got[n] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) threads.emplace_back([&got, i] { got[i] = launch_claim::claim_app_launch(); });
        for (auto& t : threads) t.join();
        int winners = 0;
        // A bool adds 0 or 1, so the sum is the number of threads that were told true.
        for (bool g : got) winners += g;
        const bool later = launch_claim::claim_app_launch();
        return winners == 1 && !later ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace shell_commands_test
}  // namespace
