// Resolving harness programs from install stamps in a temporary machine folder, and a provider's
// CLI path through its harness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sidecar/harness_paths.h"
#include "sidecar/send.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

class Harness : public ::testing::Test {
protected:
    fs::path agents() { return home.data_home() / "com.tolvane.desktop" / "machine" / "agents"; }
    fs::path install(const std::string& harness) {
        const fs::path program = agents() / harness / "runtime" / "bin" / harness;
        write_file(program, "#!/bin/sh\n");
        write_file(agents() / harness / "runtime.json",
                   R"({"version":"1.0.0","program":")" + program.string() + R"(","args":[],"env":[]})");
        return program;
    }
    TempHome home;
};

TEST_F(Harness, AnswersPerHarnessKind) {
    struct Case {
        const char* id;
        const char* answer;  // the error text, or "" for the empty path
        bool ok;
    };
    const Case cases[] = {
        {"mastra", "", true},
        {"codex", "codex CLI not found. Download it in Settings to use it.", false},
        {"mistral", "mistral CLI not found. Download it in Settings to use it.", false},
        {"openai", "unknown harness: openai", false},
        {"", "unknown harness: ", false},
    };
    for (const Case& c : cases) {
        auto resolved = sidecar::resolve_harness(c.id);
        ASSERT_EQ(resolved.ok(), c.ok) << c.id;
        if (c.ok) {
            EXPECT_EQ(resolved.value(), fs::path()) << c.id;
        } else {
            EXPECT_EQ(resolved.error(), c.answer) << c.id;
        }
        auto off = sidecar::resolve_harness_off_runtime(c.id);
        EXPECT_EQ(off.ok() ? off.value() : off.error(), c.answer) << c.id;
    }
}

TEST_F(Harness, AManagedHarnessRunsWhatItsStampNamesWhileTheProgramExists) {
    const fs::path program = install("codex");
    EXPECT_EQ(sidecar::resolve_harness("codex").value(), program);
    EXPECT_EQ(sidecar::resolve_harness_off_runtime("codex").value(), program.string());
    fs::remove(program);
    EXPECT_EQ(sidecar::resolve_harness("codex").error(), "codex CLI not found. Download it in Settings to use it.");
}

TEST_F(Harness, AProviderResolvesThroughItsHarness) {
    const fs::path claude = install("claude-code");
    EXPECT_EQ(sidecar::resolve_provider_bin("claude").value(), claude.string());
    EXPECT_EQ(sidecar::resolve_provider_bin("tolvane").value(), "");
    EXPECT_EQ(sidecar::resolve_provider_bin("openai").error(), "codex CLI not found. Download it in Settings to use it.");
    // Any other provider id is served by the claude row.
    EXPECT_EQ(sidecar::resolve_provider_bin("someone-else").value(), claude.string());
}

// A harness looked up while the app quits: the pool's close dropped the look-up, and the answer is
// that failure at once, not a wait for ever (the alarm ends a child that hangs).
TEST(HarnessDeathTest, ALookUpTheQuitDroppedFailsAtOnce) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(20);
            (void)tasks::close_for_exit(std::chrono::seconds(1));
            const auto path = sidecar::resolve_harness_off_runtime("codex");
            std::fprintf(stderr, "answer=[%s]\n", path ? path->c_str() : path.error().c_str());
            std::_Exit(path ? 1 : 0);
        },
        testing::ExitedWithCode(0), "answer=\\[resolve codex task failed: std::future_error: Broken promise\\]");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
