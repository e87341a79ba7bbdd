// What the chat send and stop tests share: the sidecar harness with a stored sign-in session (a
// token that does not expire, in an in-memory keychain) or none, a `claude-code` install stamp
// naming an executable file, a checkpoint commit that can be held on a latch, and readers for
// the fake's record file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "fakes/memory_secret_store.h"
#include "support/hook_override.h"
#include "support/sidecar_harness.h"

namespace send_testing {

using CheckpointHook = tolvane::Result<checkpoint::CreateCheckpointResult>(
    const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&);

// Polls `done` until it answers true; false after the harness's time-out.
bool wait_until(const std::function<bool()>& done);

// A checkpoint commit that waits on a latch while held and then answers one checkpoint.
class HeldCheckpoints {
public:
    tolvane::Result<checkpoint::CreateCheckpointResult> commit();
    void hold();
    void release();
    // Waits until `n` commits have started (they may be waiting on the latch).
    bool wait_entered(std::size_t n);

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t entered_ = 0;
    bool held_ = false;
};

// The fake's record file, one line per command it received.
struct Recorded {
    std::vector<std::string> lines;
    // The parsed lines whose `cmd` is `cmd`.
    std::vector<nlohmann::json> with_cmd(const std::string& cmd) const;
    // The raw lines whose `cmd` is `cmd`.
    std::vector<std::string> raw_with_cmd(const std::string& cmd) const;
};

class SendTest : public ::testing::Test {
protected:
    // Signed in unless the test says otherwise before the first send (see `sign_out`).
    void SetUp() override;
    void TearDown() override;

    // Drops the stored sign-in session: the keychain item and the session cache.
    void sign_out();
    // Writes the `claude-code` stamp naming an executable file; answers that file.
    std::filesystem::path install_claude();
    std::string query_id(std::uint64_t n, const std::string& label = "w1",
                         const std::string& conversation = testing_support::SidecarHarness::C) const;

    // `send_chat_message` from "w1" in C with `message` (and any further arguments).
    testing_support::CommandAnswer send(const std::string& message, nlohmann::json extra = nlohmann::json::object());
    // The fake's record file once it holds at least `count` lines.
    Recorded recorded(std::size_t count = 0);
    // Waits until the record file holds a line with `cmd` (and `id` when given).
    bool wait_recorded(const std::string& cmd, const std::optional<std::string>& id = std::nullopt);
    // Waits until window "w1" got the `turn_close` of `query_id`.
    bool wait_turn_close(const std::string& query_id) const;
    // The log lines that contain `fragment`.
    std::size_t count_logs(const std::string& fragment) const;

    std::string access_token;
    testing_support::ScopedMemoryStore store;
    testing_support::SidecarHarness h;
    HeldCheckpoints checkpoints;
    testing_support::HookOverride<CheckpointHook> checkpoint_hook{
        checkpoint::checkpoint_changes,
        [this](const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&) { return checkpoints.commit(); }};
};

}  // namespace send_testing
