// The real sidecar start with the fake sidecar as `sidecar.mjs`: one process for concurrent
// senders, the lines it receives, generations across a stop, the broken pipe of a sidecar that
// closed its input, and the stalled write to one that never reads.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "json/json.h"
#include "sidecar/send.h"
#include "slot_fixture.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"

namespace {
namespace fake_process_test {

using nlohmann::json;
using sidecar_test::SlotFixture;
using testing_support::FakeSidecar;
using testing_support::LogCapture;
using namespace std::chrono_literals;

json query(const std::string& prompt) {
    return json{{"cmd", "query"},
                {"id", "w1__6f1c2a4e-1b2c-4d3e-8f9a-0b1c2d3e4f50__q_1"},
                {"prompt", prompt},
                {"provider", "claude"}};
}

// A command the fake takes silently, to probe whether it still reads.
json quiet() { return json{{"cmd", "set_preferences"}, {"dataDir", nullptr}, {"preferences", json::object()}}; }

class FakeProcess : public SlotFixture {
protected:
    void SetUp() override {
        SlotFixture::SetUp();
        fake.use_in_this_process();
    }
    pid_t pid_of_start(std::size_t index) {
        EXPECT_TRUE(fake.wait_for_start_lines(index + 1));
        const auto starts = fake.start_lines();
        return static_cast<pid_t>(::json::parse(starts.at(index)).value()["pid"].get<std::int64_t>());
    }
    struct Generations {
        std::optional<std::uint64_t> current, stopped;
    };
    Generations generations() {
        auto slot = sidecar_slot().lock();
        return {slot->current_generation, slot->stop_requested};
    }

    FakeSidecar fake;
};

TEST_F(FakeProcess, ConcurrentSendersStartOneSidecarThatHearsThePreferencesFirst) {
    // A zero-byte node.gz is the development placeholder: node comes from the search path.
    testing_support::write_file(fake.resource_dir() / "node.gz", "");
    LogCapture log;
    std::thread other([] { EXPECT_TRUE(sidecar::send_commands({quiet()})); });
    EXPECT_TRUE(sidecar::send_commands({quiet()}));
    other.join();
    ASSERT_TRUE(fake.wait_for_record_lines(3));
    EXPECT_EQ(fake.start_lines().size(), 1u);
    const auto lines = fake.record_lines();
    EXPECT_EQ(lines[0].rfind(R"({"cmd":"set_preferences","dataDir":null,"preferences":{"agents":)", 0), 0u) << lines[0];
    EXPECT_TRUE(log.contains("Spawning sidecar: node " + fake.script().string() + " (PATH="));
    EXPECT_TRUE(log.contains("is a dev placeholder); node falls back to PATH, a harness stays unresolved"));
}

TEST_F(FakeProcess, ProviderPathsReachTheSidecarOnce) {
    ASSERT_TRUE(sidecar::send_with_provider_bins({{"claude", "/opt/bin/claude"}, {"claude", "/opt/bin/claude"}}, {quiet()}));
    ASSERT_TRUE(fake.wait_for_record_lines(3));
    const auto lines = fake.record_lines();
    EXPECT_EQ(lines[1], R"({"bin":"/opt/bin/claude","cmd":"set_bin","provider":"claude"})");
    EXPECT_EQ(lines[2].rfind(R"({"cmd":"set_preferences")", 0), 0u);
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(FakeProcess, AStopAndANewSendMoveToTheNextGeneration) {
    ASSERT_TRUE(sidecar::send_commands({}));
    const pid_t first_pid = pid_of_start(0);
    const std::uint64_t first = *generations().current;
    sidecar::stop();
    EXPECT_TRUE(sidecar_test::process_gone(first_pid));
    ASSERT_TRUE(sidecar::send_commands({}));
    const Generations now = generations();
    EXPECT_EQ(now.current, std::optional<std::uint64_t>(first + 1));
    EXPECT_EQ(now.stopped, std::optional<std::uint64_t>(first));
    EXPECT_TRUE(fake.wait_for_start_lines(2));
}

TEST_F(FakeProcess, ASidecarThatClosedItsInputGivesABrokenPipeAndTheNextSendStartsAfresh) {
    ASSERT_TRUE(sidecar::send_commands({query("@fake stale-after-epipe")}));
    const std::uint64_t first = *generations().current;
    tolvane::Status sent;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((sent = sidecar::send_commands({quiet()})) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Failed to send to sidecar: Broken pipe");
    {
        auto slot = sidecar_slot().lock();
        EXPECT_FALSE(slot->handle.has_value());
    }
    const std::string probe = R"({"cmd":"sandbox_status","id":"w1__sandbox_status"})";
    ASSERT_TRUE(sidecar::send_commands({json{{"cmd", "sandbox_status"}, {"id", "w1__sandbox_status"}}}));
    EXPECT_EQ(generations().current, std::optional<std::uint64_t>(first + 1));
    // The old fake may still be recording what it read before it closed its input, so the new
    // process's lines are found by the probe, not by a count taken earlier.
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        lines = fake.record_lines();
        if (std::find(lines.begin(), lines.end(), probe) != lines.end()) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto at = std::find(lines.begin(), lines.end(), probe);
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at, lines.begin());
    EXPECT_EQ(std::prev(at)->rfind(R"({"cmd":"set_preferences",)", 0), 0u) << *std::prev(at);
}

TEST_F(FakeProcess, ASidecarThatNeverReadsTimesOutAndIsKilled) {
    fake.set_start("no-read");
    // Started first, so the fake is up before the pipe fills.
    ASSERT_TRUE(sidecar::send_commands({}));
    const pid_t pid = pid_of_start(0);
    sidecar::set_write_timeout(500ms);
    auto sent = sidecar::send_commands({json{{"cmd", "query"}, {"prompt", std::string(1 << 20, 'a')}}});
    sidecar::set_write_timeout(30s);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Failed to send to sidecar: timed out");
    {
        auto slot = sidecar_slot().lock();
        EXPECT_FALSE(slot->handle.has_value());
    }
    EXPECT_TRUE(sidecar_test::process_gone(pid));
}

}  // namespace fake_process_test
}  // namespace
