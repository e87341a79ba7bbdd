// Exit kinds, crash reports, normalisation and redaction of the sidecar's end.
#include "sidecar_exit/sidecar_exit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/observability.h"
#include "process/process.h"
#include "support/crash_recorder.h"

namespace {

using sidecar_exit::ExitKind;

// Each table below feeds one pure text function. A row's first field is streamed into the failure
// message, so a mismatch names its case and the remaining rows still run.
TEST(SidecarExitText, NormaliseRedactAndCutTable) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // A token counted as a path is replaced whole, so the ":12" after file.js leaves no separate
    // number. A 36-character uuid is found after "xy", but a hex digit glued in front makes the
    // run too long for one, and it becomes long hex instead. Below the long-hex length just the
    // digit runs change: the 31-digit row splits into 0123456789, abcdef, 0123456789, abcde and
    // gives <n>abcdef<n>abcde.
    const std::vector<Case> normalise = {
        {"absolute path", "/srv/app/file.js:12", "<path>"},
        {"home alone", "~", "<path>"},
        {"root alone", "/", "<path>"},
        {"relative path", "./lib/x", "<path>"},
        {"parent path", "../x", "<path>"},
        {"backslash path", "C:\\Users\\x", "<path>"},
        {"file in a folder", "src/main.js", "<path>"},
        {"slash without a file", "a/b", "a/b"},
        {"wrapped uuid", "(123e4567-e89b-12d3-a456-426614174000)", "(<uuid>)"},
        {"upper-case uuid after a letter", "xyA23E4567-E89B-12D3-A456-426614174000", "xy<uuid>"},
        {"uuid glued to hex is long hex", "a123e4567-e89b-12d3-a456-426614174000", "<hex>"},
        {"forty hex digits", "0123456789abcdef0123456789abcdef01234567", "<hex>"},
        {"thirty-one hex digits", "0123456789abcdef0123456789abcde", "<n>abcdef<n>abcde"},
        {"hyphens only", "--------------------------------", "--------------------------------"},
        {"port number", "localhost:8080,", "localhost:<n>,"},
        {"quoted number", "\"12\";", "\"<n>\";"},
        {"wrappers only", "()[]", "()[]"},
        {"plain word", "Error:", "Error:"},
    };
    for (const auto& c : normalise) EXPECT_EQ(sidecar_exit::normalise_token(c.input), c.expected) << c.what;

    // Redaction also depends on the account name. With nullopt just the home folder rule applies.
    struct RedactCase {
        const char* what;
        std::string input;
        std::optional<std::string> account;
        std::string expected;
    };
    // The user name in a home path must not be empty and ends at a slash, a space or a quote. An
    // account name matches in any case, but not next to a letter or digit: "bob" stays in "bob1"
    // and is replaced in "bob_x", since an underscore ends a word here. Two letters are too short
    // to be replaced, three are enough.
    const std::vector<RedactCase> redact = {
        {"home folder", "in /home/someone/project/file.js:12", std::nullopt, "in ~/project/file.js:12"},
        {"mac home and linux home", "/Users/alice/x and /home/bob", std::nullopt, "~/x and ~"},
        {"empty user name", "/home/ and /home//x", std::nullopt, "/home/ and /home//x"},
        {"name ends at a quote", "'/home/someone's'", std::nullopt, "'~'s'"},
        {"account name any case", "Alice wrote alice.txt", "alice", "[REDACTED] wrote [REDACTED].txt"},
        {"account inside words", "bobby xbob bob1 bob_x", "bob", "bobby xbob bob1 [REDACTED]_x"},
        {"two-letter account", "al is here", "al", "al is here"},
        {"account as root folder", "/root/x", "root", "/[REDACTED]/x"},
        {"home first, then account", "/home/alice/alice", "alice", "~/[REDACTED]"},
    };
    for (const auto& c : redact) EXPECT_EQ(sidecar_exit::redact(c.input, c.account), c.expected) << c.what;

    const std::string marker = "… [truncated]";
    // The limit counts bytes, and the marker is added after the cut, so a result can be longer
    // than 300 bytes. In the last row "é" takes bytes 300 and 301 in UTF-8; cutting at 300 would
    // leave half a character, so the text ends at 299.
    const std::vector<Case> cut = {
        {"300 bytes stay whole", std::string(300, 'x'), std::string(300, 'x')},
        {"400 bytes are cut", std::string(400, 'x'), std::string(300, 'x') + marker},
        {"a character across byte 300 is left out", std::string(299, 'x') + "é", std::string(299, 'x') + marker},
    };
    for (const auto& c : cut) EXPECT_EQ(sidecar_exit::redact_for_report(c.input), c.expected) << c.what;
}

TEST(SidecarExitCrashReport, ChoosesTheErrorLineOverStackFrames) {
    // The stack frame comes last, so taking the last line would fail here. The reported line keeps
    // "file.js:12" with the home folder shortened, while the normalised one loses the whole path,
    // which gives the same title for crashes in different folders.
    const auto report = sidecar_exit::sidecar_crash_report(
        {"Error: fake crash in /home/someone/project/file.js:12", "    at run (file:///srv/fake.mjs:1:1)"});
    EXPECT_EQ(report.error_line, "Error: fake crash in ~/project/file.js:12");
    EXPECT_EQ(report.normalised_error_line, "Error: fake crash in <path>");
    EXPECT_EQ(report.title, "Sidecar crashed: Error: fake crash in <path>");
    EXPECT_EQ(report.line_count, 2u);
}

TEST(SidecarExitCrashReport, FallsBackToTheLastLineAndCountsEveryLine) {
    struct Case {
        std::vector<std::string> lines;
        std::string error_line;
        std::string title;
    };
    // The last error line wins over earlier ones, and an error line wins over plain text after it.
    // Without one, the last line that is not blank is used, trimmed. "Uncaugh" does not count as
    // an error marker, so "at x" is chosen.
    const std::vector<Case> cases = {
        {{"Error: first", "TypeError: second", "   "}, "TypeError: second", "Sidecar crashed: TypeError: second"},
        {{"starting", "  waiting on port 8080  ", ""}, "waiting on port 8080", "Sidecar crashed: waiting on port <n>"},
        {{"Uncaugh", "at x"}, "at x", "Sidecar crashed: at x"},
        {{"FATAL: out of memory", "done"}, "FATAL: out of memory", "Sidecar crashed: FATAL: out of memory"},
        {{" ", ""}, "(no error line)", "Sidecar crashed: (no error line)"},
    };
    for (const auto& c : cases) {
        // The second argument replaces the number of lines passed in as the count, so 5000 is
        // reported for two or three lines. Without it the count is the size of the list, as in the
        // test above.
        const auto report = sidecar_exit::sidecar_crash_report(c.lines, 5000);
        EXPECT_EQ(report.error_line, c.error_line);
        EXPECT_EQ(report.title, c.title);
        EXPECT_EQ(report.line_count, 5000u);
    }
}

TEST(SidecarExitReport, MessageFingerprintAndExtrasPerSituation) {
    // The order is exit kind, uptime in seconds, closed turns.
    const sidecar_exit::ExitFacts facts{ExitKind::exited(1), 12, 2};
    EXPECT_FALSE(sidecar_exit::exit_report(true, false, std::nullopt, facts));
    // The second flag silences a plain exit, but not one that comes with a crash report, as the
    // superseded case below shows.
    EXPECT_FALSE(sidecar_exit::exit_report(false, true, std::nullopt, facts));

    const auto exit = sidecar_exit::exit_report(false, false, std::nullopt, facts);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message, "Sidecar exited unexpectedly");
    EXPECT_EQ(exit->fingerprint, (std::vector<std::string>{"sidecar-exit", "code 1"}));
    // Extras are compared by position, so their order is part of what is checked; the size must
    // hold before indexing.
    ASSERT_EQ(exit->extras.size(), 3u);
    EXPECT_EQ(exit->extras[0].first, "exit");
    EXPECT_EQ(exit->extras[0].second, "code 1");
    EXPECT_EQ(exit->extras[1].second, 12);
    EXPECT_EQ(exit->extras[2].second, 2);

    const auto crash = sidecar_exit::sidecar_crash_report({"Error: boom on port 8080"});
    const auto superseded = sidecar_exit::exit_report(false, true, crash, facts);
    ASSERT_TRUE(superseded);
    EXPECT_EQ(superseded->message, "Sidecar crashed: Error: boom on port <n>");
    // The fingerprint uses the normalised line, so the same error on port 8080 and on port 9090
    // falls into one group. The real port survives in the error_line extra.
    EXPECT_EQ(superseded->fingerprint, (std::vector<std::string>{"sidecar-crash", "Error: boom on port <n>"}));
    ASSERT_EQ(superseded->extras.size(), 5u);
    EXPECT_EQ(superseded->extras[3].first, "error_line");
    EXPECT_EQ(superseded->extras[3].second, "Error: boom on port 8080");
    EXPECT_EQ(superseded->extras[4].first, "stderr_lines");
    EXPECT_EQ(superseded->extras[4].second, 1);
}

TEST(SidecarExitReport, SentAsAnErrorEventTaggedSidecar) {
    // The recorder has to exist before the send, because the event is read back from it.
    testing_support::CrashRecorder recorder;
    const auto report =
        sidecar_exit::exit_report(false, false, std::nullopt, {ExitKind::signaled(9), 3, 1});
    ASSERT_TRUE(report);
    observability::send_sidecar_exit(*report);
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].message, "Sidecar exited unexpectedly");
    EXPECT_EQ(events[0].tags.at("runtime"), "sidecar");
    EXPECT_EQ(events[0].fingerprint, (std::vector<std::string>{"sidecar-exit", "signal 9"}));
    EXPECT_EQ(events[0].extras["exit"], "signal 9");
    EXPECT_EQ(events[0].extras["uptime_s"], 3);
    EXPECT_EQ(events[0].extras["closed_turns"], 1);
}

TEST(SidecarExitStatus, ExitCodeSignalAndDeadline) {
    auto exited = process::start({.argv = {"sh", "-c", "exit 3"}, .stdout_mode = process::Stdio::null,
                                  .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(exited);
    EXPECT_EQ(sidecar_exit::exit_status(*exited).label(), "code 3");

    auto killed = process::start({.argv = {"sleep", "30"}, .stdout_mode = process::Stdio::null,
                                  .stderr_mode = process::Stdio::null});
    ASSERT_TRUE(killed);
    // Signal 9 cannot be caught or ignored, so the child ends by the signal and has no exit code
    // to report.
    ASSERT_TRUE(killed->kill(9));
    EXPECT_EQ(sidecar_exit::exit_status(*killed).label(), "signal 9");

    // Still running after the 2 s deadline: unknown.
    auto running = process::start({.argv = {"sleep", "30"}, .stdout_mode = process::Stdio::null,
                                   .stderr_mode = process::Stdio::null});
    // Thirty seconds of sleep far outlast the deadline, so the call below returns while the child
    // still runs, and this case adds about two seconds to the test.
    ASSERT_TRUE(running);
    EXPECT_EQ(sidecar_exit::exit_status(*running).label(), "unknown");
}

}  // namespace
