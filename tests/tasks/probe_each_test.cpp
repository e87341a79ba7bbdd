// The bounded parallel probe: answers what arrived in time, never waits past its deadline for a
// probe that hangs, and probes a repeated path once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "tasks/probe_each.h"

namespace {

using namespace std::chrono_literals;
using tasks::probe_each;

TEST(ProbeEach, EmptyListAnswersNothing) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto answers = probe_each(std::vector<std::string>{}, [calls](const std::string&) { return ++*calls; }, 10s);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(*calls, 0);
}

TEST(ProbeEach, EachDistinctPathIsProbedOnce) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto answers = probe_each(std::vector<std::string>{"/a", "/b", "/a", "/a"},
                              [calls](const std::string& path) {
                                  ++*calls;
                                  return path + "!";
                              },
                              30s);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.at("/a"), "/a!");
    EXPECT_EQ(answers.at("/b"), "/b!");
    EXPECT_EQ(*calls, 2);
}

TEST(ProbeEach, BlockedProbeIsDroppedAfterTheDeadline) {
    // The blocked probe is released only after the call returns, so the answer proves the call did
    // not wait for it; its late answer must then be dropped without harm.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto late_done = std::make_shared<std::promise<void>>();
    auto late_finished = late_done->get_future();
    auto answers = probe_each(std::vector<std::string>{"/ok", "/hung", "/also-ok"},
                              [released, late_done](const std::string& path) -> bool {
                                  if (path == "/hung") {
                                      released.wait();
                                      late_done->set_value();
                                  }
                                  return true;
                              },
                              300ms);
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers.count("/ok"));
    EXPECT_TRUE(answers.count("/also-ok"));
    EXPECT_FALSE(answers.count("/hung"));
    release->set_value();
    ASSERT_EQ(late_finished.wait_for(30s), std::future_status::ready);
}

TEST(ProbeEach, ProbeThatThrowsIsAbsentAndDoesNotHoldTheCaller) {
    // Every probe ends (one by throwing), so the call returns once they have all ended, long
    // before its generous deadline; the failed path is simply absent.
    auto started = std::chrono::steady_clock::now();
    auto answers = probe_each(std::vector<std::string>{"/good", "/bad"},
                              [](const std::string& path) -> int {
                                  if (path == "/bad") throw std::runtime_error("stat exploded");
                                  return 7;
                              },
                              600s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);  // only a guard against a hang
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.at("/good"), 7);
}

// A folder's name can hold a line break, and a file-system error quotes it: the warning shows
// both as safe values.
TEST(ProbeEach, AFailedProbesWarningShowsThePathAndTheErrorAsSafeValues) {
    using testing_support::FORGED;
    const std::string path = "/" + FORGED;
    const std::string error = "stat failed: " + FORGED;
    testing_support::LogCapture logs;
    auto answers = probe_each(std::vector<std::string>{path},
                              [&](const std::string&) -> int { throw std::runtime_error(error); }, 600s);
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(logs.messages(), std::vector<std::string>{"folder probe of " + logging::outside_value(path) +
                                                        " failed: " + logging::outside_value(error)});
    EXPECT_TRUE(testing_support::shows_forged_safely(logs.messages()[0]));
}

}  // namespace
