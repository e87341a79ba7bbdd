// The agent CLIs' login programs: refusals emit nothing, every line of both streams is relayed in
// order (CR LF, empty and unterminated lines, invalid UTF-8 made U+FFFD, ten thousand lines), and
// the end event follows the last line, even when a process the program left behind holds its
// output open.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness_fixture.h"
#include "process/process.h"
#include "tasks/tasks.h"

namespace {
namespace login_test {

using harness_testing::HarnessAuthTest;
using harness_testing::write_file;
using nlohmann::json;
using testing_support::ScopedEnv;

class LoginTest : public HarnessAuthTest {
protected:
    testing_support::CommandAnswer start(const std::string& harness, const std::string& attempt) {
        return call("start_harness_login", {{"harness", harness}, {"attemptId", attempt}});
    }
    // The lines relayed under `event`, after waiting for `done`.
    std::vector<std::string> lines_until_done(const std::string& prefix) {
        const auto done = events->wait_for(prefix + "-login-done");
        EXPECT_TRUE(done) << "no " << prefix << "-login-done";
        std::vector<std::string> lines;
        for (const auto& event : events->named(prefix + "-login-output")) {
            lines.push_back(event.payload.at("line").get<std::string>());
        }
        return lines;
    }
    json done_payload(const std::string& prefix) { return events->named(prefix + "-login-done").at(0).payload; }
};

TEST_F(LoginTest, GeminiHasNoSignInFlowAndEmitsNothing) {
    const auto answer = start("gemini", "a1");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Gemini uses an API key \u2014 add it in Settings \u2192 Accounts (no sign-in flow).");
    EXPECT_TRUE(events->events().empty());
}

TEST_F(LoginTest, EveryLineIsRelayedThroughInvalidUtf8ThenTheEnd) {
    ScopedEnv scenario("FAKE_LOGIN", "flood");
    const auto answer = start("codex", "a1");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());

    const auto lines = lines_until_done("codex");
    ASSERT_EQ(lines.size(), 10001u);
    EXPECT_EQ(lines.front(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
    for (const auto& event : events->named("codex-login-output")) ASSERT_EQ(event.payload.at("attemptId"), "a1");
    EXPECT_EQ(done_payload("codex").dump(), R"({"attemptId":"a1","success":true})");
    // The end event is the last one the attempt sent.
    EXPECT_EQ(events->events().back().event, "codex-login-done");
}

TEST_F(LoginTest, LineEndingsAndAnUnterminatedLastLine) {
    ScopedEnv scenario("FAKE_LOGIN", "lines");
    ASSERT_TRUE(start("codex", "").ok);
    EXPECT_EQ(lines_until_done("codex"), (std::vector<std::string>{"first", "", "crlf", "last"}));
    EXPECT_EQ(done_payload("codex").dump(), R"({"attemptId":"","success":true})");
}

TEST_F(LoginTest, StandardErrorIsRelayedAndAFailedExitEndsUnsuccessful) {
    ScopedEnv scenario("FAKE_LOGIN", "stderr");
    ASSERT_TRUE(start("codex", "a2").ok);
    EXPECT_EQ(lines_until_done("codex"), (std::vector<std::string>{"denied"}));
    EXPECT_EQ(done_payload("codex").dump(), R"({"attemptId":"a2","success":false})");
}

TEST_F(LoginTest, TheLoginProgramGetsDevNullAsStdin) {
    ScopedEnv scenario("FAKE_LOGIN", "stdin");
    ASSERT_TRUE(start("codex", "a3").ok);
    EXPECT_EQ(lines_until_done("codex"), (std::vector<std::string>{"/dev/null"}));
}

TEST_F(LoginTest, TheEndWaitsForAStreamHeldOpenByAGrandchild) {
    const auto release = home.root() / "release";
    ScopedEnv scenario("FAKE_LOGIN", "grandchild");
    ScopedEnv released("FAKE_RELEASE", release.string());
    ASSERT_TRUE(start("codex", "a4").ok);

    ASSERT_TRUE(events->wait_for("codex-login-output"));
    // The program has printed and exits at once; its grandchild still holds standard output.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(events->named("codex-login-done").empty());

    write_file(release, "");
    EXPECT_EQ(lines_until_done("codex"), (std::vector<std::string>{"parent", "grandchild"}));
    EXPECT_EQ(done_payload("codex").dump(), R"({"attemptId":"a4","success":true})");
}

TEST_F(LoginTest, MistralLogsInThroughTheSidecarWithVibeBinSet) {
    const auto config = home.root() / "sidecar.json";
    ScopedEnv sidecar_config("FAKE_SIDECAR_CONFIG", config.string());
    write_file(config, R"({"mistral":"signed-in"})");
    ASSERT_TRUE(start("mistral", "m1").ok);
    EXPECT_EQ(lines_until_done("mistral"), (std::vector<std::string>{"Signed in."}));
    EXPECT_EQ(done_payload("mistral").dump(), R"({"attemptId":"m1","success":true})");
}

TEST_F(LoginTest, AMistralLoginFailureIsRelayedLikeAnyLine) {
    const auto config = home.root() / "sidecar.json";
    ScopedEnv sidecar_config("FAKE_SIDECAR_CONFIG", config.string());
    write_file(config, R"({"mistral":"signed-out"})");
    ASSERT_TRUE(start("mistral", "m2").ok);
    EXPECT_EQ(lines_until_done("mistral"), (std::vector<std::string>{"tolvane-login-failure: fake login failed"}));
    EXPECT_EQ(done_payload("mistral").dump(), R"({"attemptId":"m2","success":false})");
}

TEST_F(LoginTest, AProgramThatCannotStartIsRefusedWithoutEvents) {
    testing_support::HookOverride<tolvane::Result<std::filesystem::path>(const std::string&)> missing{
        sidecar::resolve_harness, [this](const std::string&) -> tolvane::Result<std::filesystem::path> {
            return home.root() / "no-such-codex";
        }};
    const auto answer = start("codex", "a5");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Failed to start codex login: ")) << answer.value;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(events->events().empty());
}

// Runs in the death test's child: a login program that keeps running, its streams relayed, then
// the close at exit. Answers whether the close ended within its limit.
bool login_quit_ends_in_time() {
    process::Options options;
    options.argv = {"/bin/sh", "-c", "echo open this link; exec sleep 30"};
    options.stdout_mode = process::Stdio::pipe;
    options.stderr_mode = process::Stdio::pipe;
    auto started = process::start(options);
    if (!started) return false;
    const pid_t pid = started->pid();
    auto events = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(events);
    auth::stream_login(std::move(started).value(), "codex", "a1");
    // The relay runs: it passed the program's first line on.
    if (!events->wait_for("codex-login-output")) return false;
    const bool ended = tasks::close_for_exit(std::chrono::seconds(5));
    ::kill(pid, SIGKILL);
    return ended;
}

// In a process of its own, since the pool stays closed after. The core never ends a login program,
// so the quit does not wait for its relays and its end either (a program still running holds
// both for as long as it likes).
TEST(LoginDeathTest, AQuitDoesNotWaitForALoginProgramStillRunning) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool ended = login_quit_ends_in_time();
            std::fprintf(stderr, "ended=%d\n", ended);
            std::_Exit(ended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ended=1");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace login_test
}  // namespace
