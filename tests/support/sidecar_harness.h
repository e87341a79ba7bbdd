// A headless core in the test process for checks that run the whole sidecar road with the fake
// sidecar: a temporary HOME with a signed-in test account, the platform loop on a thread of its
// own with two windows ("w1", "w2"), AppState, SidecarState and TranscriptState registered as
// start-up does, seeded WindowStates on one workspace folder with a conversation C open in "w1" (and another, D,
// in "w2"), the fake as the resource folder's `sidecar.mjs`, every event the windows receive,
// every log line, every crash report, and the real dispatcher to call commands by name.
//
// Teardown stops a running sidecar as a requested stop, waits for every sidecar's output readers
// to finish and for the pool to go idle, and only then forgets the managed states, so no
// background task of one test touches a state that is gone.
//
// Thread-safety: one harness per test, used from the test's thread; the wait helpers poll what
// other threads record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "ground/result.h"
#include "lib/app_state.h"
#include "sidecar/sidecar.h"
#include "support/command_call.h"
#include "support/crash_recorder.h"
#include "support/event_recorder.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace open_transcripts {
struct TranscriptState;
}

namespace testing_support {

// Generous: a Node child and several pool tasks on a loaded CI machine. Only against hangs.
inline constexpr std::chrono::milliseconds harness_timeout{30000};

// A `session-event` as a window received it: the forwarded text and its parsed value.
struct WindowEvent {
    std::string text;
    nlohmann::json value;
};

class SidecarHarness {
public:
    static constexpr const char* W1 = "w1";
    static constexpr const char* W2 = "w2";
    static constexpr const char* ACCOUNT = "flow-account";
    // C, the conversation of "w1", and D, the one of "w2".
    static constexpr const char* C = "5b0c2f7e-3d4a-4e8b-9f61-2a7d8c9e0b14";
    static constexpr const char* D = "8e1d4a6b-7c2f-4b3e-a5d9-0f6e1c2b3a47";

    // Config keys for the fake are set through `fake()` before the first send (a config change
    // reaches the next start only).
    SidecarHarness();
    ~SidecarHarness();
    SidecarHarness(const SidecarHarness&) = delete;
    SidecarHarness& operator=(const SidecarHarness&) = delete;

    TempHome& home() { return home_; }
    FakeSidecar& fake() { return fake_; }
    LogCapture& logs() { return logs_; }
    RecordingEventSink& events() { return *events_; }
    CrashRecorder& crashes() { return crashes_; }
    const tolvane::Commands& commands() const { return *commands_; }
    tolvane::AppState& app() { return *app_; }
    tasks::AsyncGuarded<sidecar::Sidecar>& sidecar_slot() { return sidecar_->slot; }
    open_transcripts::TranscriptState& transcript_state() { return *transcript_; }

    // The windows' workspace folder (a real folder in the temporary HOME).
    const std::filesystem::path& workspace() const { return workspace_; }

    // A new query id of the conversation: "<label>__<conversation>__q_<n>", n from 1.
    std::string next_query_id(const std::string& label = W1, const std::string& conversation = C);
    // A hand-built `query` line for `prompt` (`@fake NAME` or a step list) under `query_id`.
    nlohmann::json query(const std::string& query_id, const std::string& prompt,
                         const std::string& provider = "claude") const;
    // `sidecar::send_commands`, from the test's thread.
    tolvane::Status send(const std::vector<nlohmann::json>& commands);
    // Records the user's message `text` under `query_id` (no reason, no attachments).
    std::optional<std::uint64_t> record_request(const std::string& query_id, const std::string& text,
                                                const std::string& label = W1,
                                                const std::string& conversation = C);

    // A command through the real dispatcher, as window `window` calls it.
    CommandAnswer call(const std::string& window, const std::string& name,
                       nlohmann::json args = nlohmann::json::object());

    // The `session-event`s `window` received so far, in order.
    std::vector<WindowEvent> window_events(const std::string& window) const;
    // The first `session-event` of `window` whose value has `event` == `event` (and `id` ==
    // `id` when given), waiting for it; none when it does not come in time.
    std::optional<WindowEvent> wait_window_event(const std::string& window, const std::string& event,
                                                 const std::optional<std::string>& id = std::nullopt,
                                                 std::chrono::milliseconds timeout = harness_timeout) const;
    // Events of any name, to every window (absent window) or one; waits for the first `count`.
    std::vector<RecordedEvent> wait_events(const std::string& name, std::size_t count,
                                           std::chrono::milliseconds timeout = harness_timeout) const;

    // Waits until a captured log line contains `fragment`; false on time-out.
    bool wait_log(const std::string& fragment, std::chrono::milliseconds timeout = harness_timeout) const;
    // The captured lines that contain `fragment`.
    std::vector<LogLine> log_lines_with(const std::string& fragment) const;
    // Waits until the crash recorder holds `count` events; answers what it holds then.
    std::vector<RecordedCrashEvent> wait_crash_reports(std::size_t count,
                                                       std::chrono::milliseconds timeout = harness_timeout);

    // The conversation's transcript folder, and the records of its `log.jsonl` and
    // `diagnostic.jsonl`, one parsed line each (missing file: none).
    std::filesystem::path transcript_dir(const std::string& conversation = C) const;
    std::vector<nlohmann::json> log_records(const std::string& conversation = C) const;
    std::vector<nlohmann::json> diagnostic_records(const std::string& conversation = C) const;
    // Waits until the log holds a record of kind `t` (after `skip` such records); answers it.
    std::optional<nlohmann::json> wait_log_record(const std::string& t, std::size_t skip = 0,
                                                  const std::string& conversation = C,
                                                  std::chrono::milliseconds timeout = harness_timeout) const;

    // The pid of the fake's `index`-th start (from its starts file), once that line is there.
    std::optional<int> fake_pid(std::size_t index = 0) const;
    // How many sidecars were spawned, and how many of their output readers have finished.
    std::size_t spawned() const;
    std::size_t finished() const;
    // Waits until every spawned sidecar's readers have finished.
    bool wait_all_finished(std::chrono::milliseconds timeout = harness_timeout) const;

    // Prints the last captured log lines and every recorded event to standard error (teardown
    // does it for a test that failed).
    void describe() const;

private:
    void seed_windows();
    void stop_sidecar();

    TempHome home_;
    FakeSidecar fake_;
    LogCapture logs_;
    std::shared_ptr<RecordingEventSink> events_;
    CrashRecorder crashes_;
    std::unique_ptr<LoopThread> loop_;
    std::shared_ptr<tolvane::Commands> commands_;
    std::shared_ptr<tolvane::AppState> app_;
    std::shared_ptr<sidecar::SidecarState> sidecar_;
    std::shared_ptr<open_transcripts::TranscriptState> transcript_;
    std::filesystem::path workspace_;
    std::uint64_t sends_ = 0;
    struct Timers;
    std::shared_ptr<Timers> timers_;
};

}  // namespace testing_support
