// The opener starts `xdg-open` with the target as one argument, waiting or not.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_opener.h"
#include "support/temp_home.h"

namespace {

using testing_support::FakeOpener;

TEST(Opener, PassesTheTargetAsOneArgumentWithoutAShell) {
    FakeOpener opener;
    // Characters a shell would act on reach the program unchanged, as one argument.
    const std::string tricky = "/tmp/a b; touch pwned $(id) `x` 'q\" \n*";
    ASSERT_TRUE(platform::open_path_or_url(tricky, true).ok());
    ASSERT_TRUE(platform::open_path_or_url("https://example.invalid/?a=1&b=2", false).ok());
    ASSERT_TRUE(opener.wait_for_calls(2));
    const auto calls = opener.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::vector<std::string>{tricky});
    EXPECT_EQ(calls[1], std::vector<std::string>{"https://example.invalid/?a=1&b=2"});
}

TEST(Opener, WaitingAnswersTheExitStatus) {
    FakeOpener opener;
    opener.set_exit_code(4);
    auto failed = platform::open_path_or_url("https://example.invalid/secret-state", true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "xdg-open failed: exit code 4");
    // Not waiting, the same exit is no failure: the caller asked only for the start.
    EXPECT_TRUE(platform::open_path_or_url("/tmp", false).ok());
    EXPECT_TRUE(opener.wait_for_calls(2));
}

// Where xdg-open runs the browser in the foreground it ends only with the browser: a waiting open
// waits only for the hand-over, counts a program still running then as opened, and never kills it.
TEST(Opener, WaitingEndsAtTheHandOver) {
    FakeOpener opener;
    opener.hold();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::open_path_or_url("https://example.invalid/page", true, std::chrono::milliseconds(300)).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(opener.wait_for_calls(1));
    // Its later exit, whatever its status, is no one's concern.
    opener.set_exit_code(1);
    opener.release();
    // An opener that ends within the hand-over still answers by its exit status.
    EXPECT_EQ(platform::open_path_or_url("/tmp", true, std::chrono::seconds(20)).error(), "xdg-open failed: exit code 1");
}

TEST(Opener, MissingProgramAndEmptyTargetFail) {
    testing_support::TempDir empty;
    const char* saved = std::getenv("PATH");
    const std::string old = saved ? saved : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    auto missing = platform::open_path_or_url("/tmp", true);
    ::setenv("PATH", old.c_str(), 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("spawn xdg-open: ")) << missing.error();

    auto empty_target = platform::open_path_or_url("", false);
    ASSERT_FALSE(empty_target.ok());
    EXPECT_EQ(empty_target.error(), "nothing to open: the target is empty");
}

}  // namespace
