// Account switches in a row through the real sign-in, with a previous account's checkpoint still
// pending: a checkpoint the first switch gave up on stays given up, even once its own account is
// current again, and one that was running when its account was left is never reported later.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account_switch_fixture.h"
#include "open_transcripts/open_transcripts.h"
#include "support/hook_override.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"

namespace {
namespace account_switch_back_test {

using testing_support::HookOverride;
using testing_support::SidecarHarness;

constexpr const char* SECOND_ACCOUNT = "second-account";
constexpr const char* THIRD_ACCOUNT = "third-account";

class AccountSwitchBack : public account_switch_testing::AccountSwitchFixture {
protected:
    HookOverride<std::chrono::milliseconds()> short_wait{open_transcripts::switch_checkpoint_wait,
                                                          [] { return std::chrono::milliseconds(100); }};
};

// Away and back while the first checkpoint still runs: the first switch gave the queued one up,
// so it commits nothing once the first account is current again, and the running one, though its
// account is current again, tells the window that now has its label nothing.
TEST_F(AccountSwitchBack, ACheckpointGivenUpStaysGivenUpWhenItsAccountReturns) {
    two_tool_turns_with_the_first_checkpoint_held();
    switch_to(SECOND_ACCOUNT);
    EXPECT_TRUE(h.wait_log(std::string("[transcript] checkpoints not written before the account changed: ") +
                           SidecarHarness::C));
    switch_to(SidecarHarness::ACCOUNT);

    const std::size_t events_before = h.window_events(SidecarHarness::W1).size();
    commits.release();
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 2 dropped: the account changed"));
    ASSERT_TRUE(testing_support::wait_for_idle_pool(testing_support::harness_timeout));

    EXPECT_EQ(commits.calls(), 1u);
    EXPECT_EQ(h.window_events(SidecarHarness::W1).size(), events_before)
        << "a window of the returned account heard of a checkpoint from before the switches";
    EXPECT_EQ(commits_in_the_first_account(), "Changes\nInitial commit");
}

// Two switches in a row, the queued checkpoint still behind the held one: it commits nowhere.
TEST_F(AccountSwitchBack, TwoSwitchesInARowLeaveTheQueuedCheckpointGivenUp) {
    two_tool_turns_with_the_first_checkpoint_held();
    switch_to(SECOND_ACCOUNT);
    switch_to(THIRD_ACCOUNT);
    commits.release();
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 2 dropped: the account changed"));
    ASSERT_TRUE(testing_support::wait_for_idle_pool(testing_support::harness_timeout));

    EXPECT_EQ(commits.calls(), 1u);
    EXPECT_EQ(commits_in_the_first_account(), "Changes\nInitial commit");
    for (const char* other : {SECOND_ACCOUNT, THIRD_ACCOUNT}) EXPECT_FALSE(holds_the_folder(other)) << other;
}

}  // namespace account_switch_back_test
}  // namespace
