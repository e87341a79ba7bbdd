// The boot trace: the level words of TOLVANE_LOG, the once-per-window steps and the start lines.
#include "boot_trace/boot_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {
using logging::Level;
using testing_support::LogCapture;

// Step state lives for the whole process: each test takes labels no other run has used.
std::string fresh(const std::string& base) {
    // One counter serves every base, so fresh("main") and then fresh("other") might give main-0
    // and other-1. It is never reset, which keeps labels distinct when tests are repeated within
    // one process.
    static std::atomic<int> next{0};
    return base + "-" + std::to_string(next++);
}

// An absent value stands for the variable being unset, which is a separate case from an empty
// text.
struct WordCase {
    std::optional<std::string_view> value;
    Level expected;
};

TEST(LogLevelWords, TrimFoldAndCompareTheWholeWord) {
    // Whatever is not a known word falls back to info. Only the ends are trimmed, so a space
    // inside "de bug" spoils it, and "information" does not count as info. In the last case the
    // literal is split because the hex escape would otherwise swallow the d, e and b that follow
    // it.
    const std::vector<WordCase> cases = {
        {std::nullopt, Level::info},
        {"", Level::info},
        {" \t\r\n ", Level::info},
        {" Debug\n", Level::debug},
        {"warning", Level::warn},
        {"WARNING", Level::warn},
        {"Warn", Level::warn},
        {"off", Level::off},
        {"ERROR", Level::error},
        {"trace", Level::trace},
        {"info", Level::info},
        {"loud", Level::info},
        {"information", Level::info},
        {"verbose", Level::info},
        {"1", Level::info},
        {"de bug", Level::info},
        {"debug.", Level::info},
        // Unicode white space is trimmed: NO-BREAK SPACE, NEXT LINE, IDEOGRAPHIC SPACE, EM SPACE.
        {"\u00a0debug\u3000", Level::debug},
        {"\u0085trace\u2003", Level::trace},
        // ...but only A-Z are folded: FULLWIDTH letters stay what they are.
        {"\uff24\uff25\uff22\uff35\uff27", Level::info},
        // Not UTF-8: a lone byte, and an overlong space before the word.
        {"\xff", Level::info},
        {"debug\xff", Level::info},
        {"\xc0\xa0" "debug", Level::info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boot_trace::level_from_text(c.value), c.expected)
            << (c.value ? "'" + std::string(*c.value) + "'" : std::string("unset"));
    }
}

// The variable changes between calls in one process, so a level remembered from the first read
// would fail the second check.
TEST(LogLevelWords, ReadFromTheEnvironmentAtEachCall) {
    ::setenv("TOLVANE_LOG", " Debug\n", 1);
    EXPECT_EQ(boot_trace::log_level_from_env(), Level::debug);
    ::setenv("TOLVANE_LOG", "warn\xfe", 1);
    EXPECT_EQ(boot_trace::log_level_from_env(), Level::info);
    ::setenv("TOLVANE_LOG", "OFF", 1);
    EXPECT_EQ(boot_trace::log_level_from_env(), Level::off);
    ::unsetenv("TOLVANE_LOG");
    EXPECT_EQ(boot_trace::log_level_from_env(), Level::info);
}

// Answers the messages captured so far and checks the target and level of each on the way. A line
// from any other source therefore fails the test that calls this.
std::vector<std::string> boot_lines(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.target, boot_trace::TARGET);
        EXPECT_EQ(line.level, Level::info);
        out.push_back(line.message);
    }
    return out;
}

// The text for the parentheses goes into the pattern unescaped, so it must hold no regex
// metacharacters; labels such as main-0 are fine. The whole line has to match, so a plain label
// does not accept a line that adds ", window since closed".
testing::AssertionResult is_exit_line(const std::string& line, const std::string& inside) {
    const std::regex form(R"(\[boot\] exit get_window_init \()" + inside + R"(\) after \d+ms)");
    if (std::regex_match(line, form)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "'" << line << "' is not the exit line for (" << inside << ")";
}

TEST(Steps, FirstCallPerWindowUntilTheWindowIsForgotten) {
    const std::string first_main = fresh("main"), first_other = fresh("other");
    LogCapture capture(Level::info);
    // The returned step is kept because its end writes the exit line; resetting it further down is
    // what ends it.
    auto first = boot_trace::first_call("get_window_init", first_main);
    ASSERT_TRUE(first);
    EXPECT_EQ(boot_lines(capture), std::vector<std::string>{"[boot] enter get_window_init (" + first_main + ")"});

    EXPECT_FALSE(boot_trace::first_call("get_window_init", first_main));
    EXPECT_EQ(capture.lines().size(), 1u) << "a repeated call writes nothing";

    // Both steps stay in variables so that they remain open. As temporaries they would write their
    // exit lines at once and upset the count of four below: three enter lines and one exit.
    auto other_label = boot_trace::first_call("get_window_init", first_other);
    auto other_step = boot_trace::first_call("ensure_session_active", first_main);
    EXPECT_TRUE(other_label);
    EXPECT_TRUE(other_step);

    first.reset();
    ASSERT_EQ(capture.lines().size(), 4u);
    EXPECT_TRUE(is_exit_line(boot_lines(capture)[3], first_main));

    // The step has already ended here, yet its label stays used until the window is forgotten;
    // only then can the same step open again.
    boot_trace::forget_window(first_main);
    auto again = boot_trace::first_call("get_window_init", first_main);
    ASSERT_TRUE(again);
    EXPECT_EQ(boot_lines(capture).back(), "[boot] enter get_window_init (" + first_main + ")");
    // Forgetting a window clears all its steps, and no other window's.
    EXPECT_TRUE(boot_trace::first_call("ensure_session_active", first_main));
    // Still refused, although the step opened for this label is open and its window was never
    // forgotten.
    EXPECT_FALSE(boot_trace::first_call("get_window_init", first_other));
}

// Two steps with the same name and label are open at once, one from before the window was
// forgotten and one from after. Each must report on its own window, so a closed mark kept by label
// alone would be wrong for one of them.
TEST(Steps, AStepOutlivingItsWindowSaysSo) {
    const std::string closing_main = fresh("main"), closing_other = fresh("other");
    LogCapture capture(Level::info);
    auto old_main = boot_trace::first_call("get_window_init", closing_main);
    auto bystander = boot_trace::first_call("get_window_init", closing_other);
    boot_trace::forget_window(closing_main);
    // A new window under the same label opens the same step again; the old step still reports
    // that its own window closed.
    auto new_main = boot_trace::first_call("get_window_init", closing_main);
    ASSERT_TRUE(old_main && bystander && new_main);
    // Counted rather than assumed, so the checks below look only at the lines written by the three
    // resets.
    const std::size_t before = capture.lines().size();

    // The order of the resets fixes the order of the exit lines: the old step first, then the
    // other window's, then the new one.
    old_main.reset();
    bystander.reset();
    new_main.reset();
    const auto lines = boot_lines(capture);
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_TRUE(is_exit_line(lines[before], closing_main + ", window since closed"));
    EXPECT_TRUE(is_exit_line(lines[before + 1], closing_other));
    EXPECT_TRUE(is_exit_line(lines[before + 2], closing_main));
}

// A closing that came before the step opened must not mark it: the exit line has to match without
// the "window since closed" part.
TEST(Steps, ForgettingAnUntracedLabelOnlyCountsTheClosing) {
    const std::string never_traced = fresh("never-traced");
    LogCapture capture(Level::info);
    boot_trace::forget_window(never_traced);
    EXPECT_TRUE(capture.lines().empty());
    auto step = boot_trace::first_call("get_window_init", never_traced);
    ASSERT_TRUE(step);
    step.reset();
    EXPECT_TRUE(is_exit_line(boot_lines(capture).back(), never_traced));
}

TEST(Steps, AMovedStepWritesOneExitLine) {
    const std::string label = fresh("moved");
    LogCapture capture(Level::info);
    auto step = boot_trace::first_call("get_window_init", label);
    {
        // Takes over the duty to write the exit line, which falls due when this object is
        // destroyed at the end of the block. The single line counted inside the block is the enter
        // line.
        boot_trace::Step moved(std::move(*step));
        step.reset();  // the moved-from step writes nothing
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(is_exit_line(boot_lines(capture)[1], label));
}

TEST(Steps, AStepEndingWithinAMillisecondReportsZero) {
    const std::string quick = fresh("quick");
    LogCapture capture(Level::info);
    // These two readings enclose the whole life of the step, so if they are less than 1ms apart
    // the step itself must round down to 0ms. On a slower run the outcome proves nothing and the
    // test is skipped.
    const auto start = std::chrono::steady_clock::now();
    boot_trace::first_call("get_window_init", quick).reset();
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= std::chrono::milliseconds(1)) GTEST_SKIP() << "the machine was too busy to end the step in 1ms";
    EXPECT_EQ(boot_lines(capture).back(), "[boot] exit get_window_init (" + quick + ") after 0ms");
}

// Eight threads make 1600 calls for one label, and exactly one may open the step. That step is a
// temporary which ends within the condition, so the calls after it also show that an ended step is
// not opened again.
TEST(Steps, ConcurrentFirstCallsOpenOneStep) {
    const std::string race = fresh("race");
    LogCapture capture(Level::info);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (boot_trace::first_call("set_working_directory", race)) ++opened;
        });
    // The threads use the label and the counter by reference, so they must end before the count is
    // read and before those locals go.
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
}

// A system-information source that answers as told and counts the questions.
struct FakeSystemInfo final : boot_trace::SystemInfo {
    // Each answer can be replaced by a test, with a text or with a failure.
    tolvane::Result<std::string> os = std::string("TestOS 7 (plain)");
    tolvane::Result<std::string> kernel = std::string("6.1.0-test");
    // Shared by both questions, so zero means that neither was asked.
    int queries = 0;
    // The comma operator counts the question first and then answers with the stored result, so
    // failures are counted too.
    tolvane::Result<std::string> os_long_version() override { return ++queries, os; }
    tolvane::Result<std::string> kernel_version() override { return ++queries, kernel; }
};

class StartLines : public ::testing::Test {
protected:
    // Hands over a plain pointer to a fixture member, so the teardown has to withdraw it before
    // the fixture is destroyed.
    void SetUp() override { boot_trace::set_system_info(&fake_); }
    void TearDown() override { boot_trace::set_system_info(nullptr); }
    FakeSystemInfo fake_;
};

// The level given as an argument only appears in the text, as INFO or TRACE; the line itself is
// written at info both times, which boot_lines checks.
TEST_F(StartLines, AppStartNamesVersionSystemAndLevel) {
    LogCapture capture(Level::info);
    boot_trace::log_app_start("1.2.3", Level::info);
    boot_trace::log_app_start("1.2.3", Level::trace);
    EXPECT_EQ(boot_lines(capture), (std::vector<std::string>{
                                       "[boot] app start: version=1.2.3 os=TestOS 7 (plain) kernel=6.1.0-test log_level=INFO",
                                       "[boot] app start: version=1.2.3 os=TestOS 7 (plain) kernel=6.1.0-test log_level=TRACE",
                                   }));
}

// The kernel failure is left in place for the second call, so the second line shows both parts
// unknown, each with its own reason in parentheses.
TEST_F(StartLines, AFailedQueryIsWrittenAsUnknown) {
    LogCapture capture(Level::info);
    fake_.kernel = tolvane::fail("uname refused");
    boot_trace::log_app_start("1.2.3", Level::debug);
    fake_.os = tolvane::fail("no os-release");
    boot_trace::log_app_start("1.2.3", Level::debug);
    EXPECT_EQ(boot_lines(capture),
              (std::vector<std::string>{
                  "[boot] app start: version=1.2.3 os=TestOS 7 (plain) kernel=unknown (uname refused) log_level=DEBUG",
                  "[boot] app start: version=1.2.3 os=unknown (no os-release) kernel=unknown (uname refused) "
                  "log_level=DEBUG",
              }));
}

// Silence must not turn off the bookkeeping: with nothing written, the first call still yields a
// step and the second is still refused.
TEST_F(StartLines, BelowInfoNothingIsWrittenOrQueriedButStepsAreStillKept) {
    for (Level level : {Level::warn, Level::error, Level::off}) {
        LogCapture capture(level);
        boot_trace::log_app_start("1.2.3", level);
        boot_trace::log_launch_path(boot_trace::Restored{1, 1});
        // A new label for each level, because the step opened in the previous round would make
        // this first call a repeat.
        const std::string label = fresh("quiet");
        auto step = boot_trace::first_call("get_window_init", label);
        EXPECT_TRUE(step);
        EXPECT_FALSE(boot_trace::first_call("get_window_init", label));
        step.reset();
        EXPECT_TRUE(capture.lines().empty()) << logging::display(level);
    }
    // Checked after the loop, so it covers all three levels together.
    EXPECT_EQ(fake_.queries, 0) << "the system is not queried for a line that is not written";
}

TEST(RealSystemInfo, NamesThisMachinesSystemAndKernel) {
    LogCapture capture(Level::info);
    // With no source set, the real system is asked, and the line must carry the release that uname
    // reports.
    boot_trace::set_system_info(nullptr);
    boot_trace::log_app_start("0.1.0", Level::info);
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[boot] app start: version=0.1.0 os=")) << lines[0];
    EXPECT_EQ(lines[0].find("os=unknown"), std::string::npos) << lines[0];
    // The text on either side of the release pins it exactly, so a shortened or extended release
    // would not be found.
    EXPECT_NE(lines[0].find(std::string(" kernel=") + names.release + " log_level=INFO"), std::string::npos) << lines[0];
}

TEST(LaunchPath, DetailsOfEachForm) {
    EXPECT_EQ(boot_trace::launch_path_detail(boot_trace::Restored{2, 3}), "restore (2 of 3 windows built)");
    EXPECT_EQ(boot_trace::launch_path_detail(boot_trace::Quickstart{4, 1}),
              "quickstart (4 persisted, 1 restorable, 0 built)");
    EXPECT_EQ(boot_trace::launch_path_detail(boot_trace::NothingPersisted{}),
              "quickstart (no persisted workspace to restore)");
    // The largest 64-bit unsigned value for both counts shows that they are printed without a sign
    // or a loss of digits.
    EXPECT_EQ(boot_trace::launch_path_detail(boot_trace::Restored{18446744073709551615u, 18446744073709551615u}),
              "restore (18446744073709551615 of 18446744073709551615 windows built)");

    LogCapture capture(Level::info);
    boot_trace::log_launch_path(boot_trace::Quickstart{4, 1});
    EXPECT_EQ(boot_lines(capture),
              std::vector<std::string>{"[boot] launch path: quickstart (4 persisted, 1 restorable, 0 built)"});
}

}  // namespace
