// An account switch through the sign-in that the browser sign-in calls, with the fake sidecar
// running the previous account's turns: the windows close through the close guard and the shell's
// window events, the last one gone applies the new account on the main thread. Nothing of the
// previous account keeps writing afterwards: its open turn is closed in its own log, its log is
// unlocked, and a checkpoint queued before the switch lands in its own repository or nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account_switch_fixture.h"
#include "open_transcripts/open_transcripts.h"
#include "platform/windows.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"
#include "transcript/writer.h"

namespace {
namespace account_switch_flow_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::HookOverride;
using testing_support::SidecarHarness;

constexpr const char* OTHER_ACCOUNT = "other-account";

std::vector<json> json_lines(const fs::path& file) {
    std::vector<json> out;
    const std::string bytes = testing_support::read_file(file);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        if (end > start) out.push_back(json::parse(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

class AccountSwitchFlow : public account_switch_testing::AccountSwitchFixture {
protected:
    void switch_to_other_account() {
        switch_to(OTHER_ACCOUNT);
        EXPECT_FALSE(platform::window_exists(SidecarHarness::W2));
    }

    bool no_writer_left() {
        return open_transcripts::state().writers.with(
            [](const open_transcripts::Writers& writers) { return writers.empty(); });
    }
};

TEST_F(AccountSwitchFlow, ThePreviousAccountsOpenTurnIsClosedInItsLogAndTheLogIsUnlocked) {
    const std::string q = h.next_query_id();
    ASSERT_EQ(h.record_request(q, "List the files"), std::optional<std::uint64_t>(1));
    ASSERT_TRUE(h.send({h.query(q, "@fake ask-permission")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "ask", q)) << "the ask never reached w1";
    const fs::path log = h.transcript_dir() / "log.jsonl";

    switch_to_other_account();

    EXPECT_TRUE(no_writer_left());
    // The turn that waited on the ask ends in the previous account's log, as aborted and
    // interrupted, before that log is let go.
    const std::vector<json> records = json_lines(log);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2]["t"], "end");
    EXPECT_EQ(records[records.size() - 2]["st"], "aborted");
    EXPECT_EQ(records.back()["t"], "note");
    EXPECT_EQ(records.back()["rsn"], "interrupted");

    auto again = transcript::Writer::open(first_root, key, SidecarHarness::C, "test", 1);
    EXPECT_TRUE(again.ok()) << (again ? std::string() : again.error().text());
    EXPECT_FALSE(holds_the_folder(OTHER_ACCOUNT));
}

// A tool turn's checkpoint, held after it was given its repository, and the next turn's queued
// behind it when the switch begins: the switch waits its bounded time, names the conversation and
// goes on. The held one then commits into the previous account's repository without telling the
// new account's window that took its window's label, the queued one commits nothing, and the new
// account's data holds nothing of the previous account's folder.
TEST_F(AccountSwitchFlow, ACheckpointQueuedBeforeTheSwitchLandsInThePreviousAccountsRepositoryOrNowhere) {
    two_tool_turns_with_the_first_checkpoint_held();

    HookOverride<std::chrono::milliseconds()> short_wait{open_transcripts::switch_checkpoint_wait,
                                                          [] { return std::chrono::milliseconds(100); }};
    switch_to_other_account();
    EXPECT_TRUE(h.wait_log(std::string("[transcript] checkpoints not written before the account changed: ") +
                           SidecarHarness::C));

    const std::size_t events_before = h.window_events(SidecarHarness::W1).size();
    commits.release();
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 1 written after the account changed: not reported"));
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 2 dropped: the account changed"));
    ASSERT_TRUE(testing_support::wait_for_idle_pool(testing_support::harness_timeout));

    EXPECT_EQ(commits.calls(), 1u);
    EXPECT_EQ(h.window_events(SidecarHarness::W1).size(), events_before)
        << "the new account's window heard of the previous account's checkpoint";
    EXPECT_EQ(commits_in_the_first_account(), "Changes\nInitial commit");
    EXPECT_FALSE(holds_the_folder(OTHER_ACCOUNT));
}

}  // namespace account_switch_flow_test
}  // namespace
