// A seeded application for the transcript hooks' tests: an account data folder in a temporary
// folder, AppState with window "main" (a workspace folder with one conversation of its own and a
// session holding another), the transcript state, the platform window "main" on a running loop,
// and a recording event sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/event_recorder.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace hooks2_test {

inline const std::string CID = "0b6f1c4e-2a53-4c1e-9a55-3b1f1e3e7c01";
inline const std::string SESSION_CID = "7d2a4b9e-1f3c-4e8a-b6d5-0c9e8f7a6b02";
inline const std::string LABEL = "main";  // the window `call_command` calls from

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path folder() const { return dir_.path() / "project"; }
    std::filesystem::path worktree() const { return dir_.path() / "worktree"; }
    std::filesystem::path workspaces_root() const { return dir_.path() / "data" / "workspaces"; }
    std::string key() const;

    // One sidecar line through the event hook, generation 0.
    void send(nlohmann::json line);
    // A whole agent turn of `cid`: open, one tool block per category given ("" for none), close.
    void tool_turn(const std::string& cid, const std::vector<std::string>& categories, bool replay = false);

    // The parsed `session-event` payloads sent to `window`, in order.
    std::vector<nlohmann::json> session_events(const std::string& window = LABEL) const;
    std::vector<nlohmann::json> session_events_named(const std::string& event) const;
    // Waits (generously) until `pred` holds.
    bool eventually(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The records of a conversation's log, parsed, header included.
    std::vector<nlohmann::json> log_records(const std::string& cid = CID) const;
    std::vector<nlohmann::json> records_of(const std::string& kind, const std::string& cid = CID) const;
    // Whether the transcript state holds an open writer for `cid`.
    bool writer_open(const std::string& cid = CID) const;

    testing_support::TempDir dir_;
    // The platform window "main", so events reach the recording sink.
    std::optional<testing_support::LoopThread> loop_;
    std::shared_ptr<testing_support::RecordingEventSink> events_ =
        std::make_shared<testing_support::RecordingEventSink>();
    int next_query_ = 0;
};

}  // namespace hooks2_test
