// The sidecar's output readers: the stdout reader dispatches event lines one at a time in the
// order written and runs the end-of-output steps; the stderr reader logs and keeps the error
// output. Both block on their pipe on a pool thread of their own.
#include "sidecar_events/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "activity_capture/call.h"
#include "analytics/mcp.h"
#include "app_tools/app_tools.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "memory/extract.h"
#include "observability/observability.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "session_names/session_names.h"
#include "sidecar/event_ids.h"
#include "sidecar/output_text.h"
#include "sidecar/sidecar.h"
#include "sidecar_exit/sidecar_exit.h"
#include "tasks/tasks.h"
#include "transcript/jsonl.h"
#include "turn_hooks/turn_hooks.h"

namespace sidecar_events {
namespace {

constexpr std::string_view READER_TARGET = "tolvane_desktop_lib::sidecar";
// The error output kept for the exit message and report: the newest lines only, so a chatty
// harness cannot grow the core's memory for the sidecar's whole life. One line keeps at most
// KEPT_STDERR_BYTES, its marker included, even while it is still being read.
constexpr std::size_t KEPT_STDERR_LINES = 1000;
constexpr std::size_t KEPT_STDERR_BYTES = 256 * 1024;
// The log's cap on one message. The lines built here from the child's text stay within it, so
// their own marker of what was left out (the log's own form of it) is never cut away.
constexpr std::size_t LOG_MESSAGE_BYTES = logging::MAX_MESSAGE_BYTES;
// A child that inherited the output (a harness, an MCP server) can hold it open long after the
// sidecar ended; its end is not waited for longer than this.
std::atomic<std::int64_t> EXIT_GRACE_MS{2000};
// The longest output line read: a little above the transcript's longest record, which no turn
// event past it could be recorded within anyway. A longer line is read to its end and dropped.
constexpr std::size_t OUTPUT_LINE_BYTES = transcript::MAX_RECORD_BYTES + (std::size_t{1} << 20);
std::atomic<std::size_t> OUTPUT_LINE_CAP{OUTPUT_LINE_BYTES};
// A line buffer that grew past this is given back once its line is handled.
constexpr std::size_t GIVE_BACK_LINE_ABOVE = std::size_t{1} << 20;

using sidecar::extract_conversation_id;
using sidecar::extract_window_label;
using sidecar::SidecarHandle;
using sidecar::SidecarState;
using sidecar::output::capped;
using sidecar::output::LineReader;
using sidecar::output::Shown;

// ---- The error output ----

// What the stderr reader keeps for the stdout reader's end-of-output steps.
struct ErrorOutput {
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::deque<std::string> kept;
    std::size_t kept_bytes = 0;
    std::size_t line_count = 0;  // every line read, kept or not
    bool finished = false;
    std::optional<std::string> failure;

    // `line` holds at most KEPT_STDERR_BYTES (the reader caps it).
    void append(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        ++line_count;
        kept_bytes += line.size();
        kept.push_back(std::move(line));
        while (kept.size() > KEPT_STDERR_LINES || kept_bytes > KEPT_STDERR_BYTES) {
            kept_bytes -= kept.front().size();
            kept.pop_front();
        }
    }

    void finish(std::optional<std::string> error = std::nullopt) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            failure = std::move(error);
        }
        finished_cv.notify_all();
    }

    // Whether the reader finished within `limit`.
    bool wait_finished(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return finished_cv.wait_for(lock, limit, [&] { return finished; });
    }

    struct Copy {
        std::vector<std::string> lines;
        std::size_t line_count = 0;
        std::optional<std::string> failure;
    };
    Copy copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return {std::vector<std::string>(kept.begin(), kept.end()), line_count, failure};
    }
};

void read_error_output(int fd, int exit_fd, const std::shared_ptr<ErrorOutput>& output) {
    // A line without end is read on and dropped past the cap, so it cannot grow the core's memory.
    LineReader reader(fd, KEPT_STDERR_BYTES);
    // Ends with the child too, as the output does: a process it started may hold the error output
    // for ever, and what that process writes later is not the sidecar's.
    if (exit_fd >= 0) reader.watch_exit(exit_fd, exit_grace());
    std::string raw;
    while (reader.next(raw) == LineReader::Outcome::line) {
        // Read as bytes: a line that is not UTF-8 is shown with U+FFFD and the pipe keeps draining,
        // so a harness writing to it never blocks.
        logging::error(READER_TARGET, capped("sidecar stderr: ", raw, reader.dropped(), Shown::logged, LOG_MESSAGE_BYTES));
        output->append(capped("", raw, reader.dropped(), Shown::kept, KEPT_STDERR_BYTES));
    }
}

// ---- Dispatch ----

std::optional<std::string> event_name(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto event = value.find("event");
    if (event == value.end() || !event->is_string()) return std::nullopt;
    return event->get<std::string>();
}

const std::string* string_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

void log_sidecar_line(const nlohmann::json& value) {
    const std::string* message = string_member(value, "message");
    const std::string* level = string_member(value, "level");
    const std::string line =
        capped("[sidecar] ", message ? std::string_view(*message) : std::string_view(), 0, Shown::logged, LOG_MESSAGE_BYTES);
    if (level && (*level == "warn" || *level == "warning")) {
        logging::warn(READER_TARGET, line);
    } else if (level && *level == "error") {
        logging::error(READER_TARGET, line);
    } else {
        logging::info(READER_TARGET, line);
    }
}

bool is_awaited_reply(const std::optional<std::string>& event) {
    return event == "activity_why" || event == "activity_why_error" || event == "memory_facts" ||
           event == "memory_facts_error";
}

void hand_reply(const std::string& event, const nlohmann::json& value) {
    if (event == "activity_why" || event == "activity_why_error") {
        activity_capture::call::on_reply(value);
    } else {
        memory::extract::on_reply(value);
    }
}

void dispatch_line(const std::string& text, std::uint64_t generation) {
    if (text.empty()) return;
    if (!utf8::valid(text)) {
        // Dropped like a line that is not JSON, but said: a sidecar writing such bytes has a bug.
        std::string message = "[sidecar] an output line of ";
        message.append(std::to_string(text.size())).append(" bytes is not valid UTF-8; dropped");
        logging::warn(READER_TARGET, message);
        return;
    }
    // Sidecar lines, like log lines, keep the last value of a repeated key.
    auto parsed = json::parse(text, {.duplicates = json::Duplicates::keep_last});
    if (!parsed) return;
    const nlohmann::json& value = *parsed;
    const std::optional<std::string> event = event_name(value);

    if (event == "mcp_tool_call") {
        analytics::mcp::on_tool_call(value);
        return;
    }
    if (event == "tool_call") {
        app_tools::on_call(value, text);
        return;
    }
    if (event == "log") {
        log_sidecar_line(value);
        return;
    }

    std::optional<std::string> forwarded = turn_hooks::on_event(value, text, generation);
    if (!forwarded) return;

    if (is_awaited_reply(event)) {
        hand_reply(*event, value);
        return;
    }
    if (event == "turn_open") {
        if (const std::string* session_id = string_member(value, "sessionId")) {
            if (bind_reported_session(value, *session_id)) persistence::save_windows();
        }
    }
    if (event == "tab_name") {
        on_generated_title(value);
        return;
    }
    const nlohmann::json payload(std::move(*forwarded));
    if (event == "connectors_changed") {
        platform::emit("session-event", payload);
        return;
    }
    const std::optional<std::string> label = extract_window_label(value);
    if (label && !label->empty()) platform::emit_to(*label, "session-event", payload);
}

// ---- End of output ----

// Held, not borrowed: the end of the process forgets every state, and a reader thread may still
// be waiting for a lock of one then.
std::shared_ptr<tolvane::AppState> app_state() { return tolvane::managed::try_hold<tolvane::AppState>(); }
std::shared_ptr<SidecarState> sidecar_state() { return tolvane::managed::try_hold<SidecarState>(); }

// A read of the output failed while the process may live on with its stdin open: end it, so its
// end is reported and the slot no longer hands out a sidecar nobody reads.
void kill_after_read_failure(std::uint64_t generation) {
    const std::shared_ptr<SidecarState> state = sidecar_state();
    if (!state) return;
    auto slot = state->slot.lock();
    if (!slot->handle || slot->handle->generation != generation) return;
    auto killed = slot->handle->child.kill(9);
    if (!killed) logging::warn(READER_TARGET, "sidecar: the process could not be ended after a failed read: " + killed.error());
}

struct SlotReading {
    bool stop_requested = false;
    bool superseded = false;
    std::optional<SidecarHandle> handle;
};

SlotReading read_slot(std::uint64_t generation) {
    SlotReading reading;
    const std::shared_ptr<SidecarState> state = sidecar_state();
    if (!state) return reading;
    auto slot = state->slot.lock();
    reading.stop_requested = slot->stop_requested == generation;
    reading.superseded = slot->current_generation && *slot->current_generation != generation;
    // Only this sidecar's own handle leaves the slot: a newer sidecar's is never touched.
    if (slot->handle && slot->handle->generation == generation) {
        reading.handle = std::move(slot->handle);
        slot->handle.reset();
    }
    return reading;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

void end_of_output(std::uint64_t generation, const std::shared_ptr<ErrorOutput>& errors,
                   std::chrono::steady_clock::time_point started) {
    if (!errors->wait_finished(exit_grace())) {
        logging::info(READER_TARGET, "sidecar: the error output is still open after the output ended; going on with the lines read so far");
    }
    const ErrorOutput::Copy error_output = errors->copy();
    if (error_output.failure) logging::warn(READER_TARGET, "stderr reader task failed: " + *error_output.failure);

    const std::size_t closed_turns = turn_hooks::on_sidecar_exit(generation);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

    SlotReading slot = read_slot(generation);
    if (slot.stop_requested) {
        logging::info(READER_TARGET, "Sidecar process exited after a stop");
        return;
    }

    const bool has_lines = !error_output.lines.empty();
    std::string message;
    if (has_lines) {
        message = "Sidecar error: ";
        message.append(join_lines(error_output.lines));
        logging::warn(READER_TARGET, capped("Sidecar process exited: ", message, 0, Shown::logged, LOG_MESSAGE_BYTES));
    } else {
        message = "Sidecar process exited unexpectedly";
    }
    // A sidecar a newer one replaced is not shown to the user.
    if (!slot.superseded) platform::emit("session-error", nlohmann::json(message));

    const sidecar_exit::ExitKind kind =
        slot.handle ? sidecar_exit::exit_status(slot.handle->child) : sidecar_exit::ExitKind::unknown();
    slot.handle.reset();

    std::string summary = "Sidecar process exited unexpectedly: ";
    summary.append(kind.label())
        .append(" after ")
        .append(std::to_string(uptime.count()))
        .append("s, ")
        .append(std::to_string(closed_turns))
        .append(" open turn(s) ended");
    logging::warn(READER_TARGET, summary);

    std::optional<sidecar_exit::SidecarCrashReport> crash;
    if (has_lines) crash = sidecar_exit::sidecar_crash_report(error_output.lines, error_output.line_count);
    const sidecar_exit::ExitFacts facts{kind, static_cast<std::uint64_t>(uptime.count()), closed_turns};
    if (auto report = sidecar_exit::exit_report(false, slot.superseded, crash, facts)) observability::send_sidecar_exit(*report);
}

void read_output(int fd, int exit_fd, std::uint64_t generation, const std::shared_ptr<ErrorOutput>& errors,
                 std::chrono::steady_clock::time_point started) {
    const std::size_t cap = output_line_cap();
    // A line past the cap is read to its end and dropped: it never costs more than the cap.
    LineReader reader(fd, cap, LineReader::PastCap::drop_line);
    if (exit_fd >= 0) reader.watch_exit(exit_fd, exit_grace());
    std::string line;
    LineReader::Outcome outcome;
    while ((outcome = reader.next(line)) == LineReader::Outcome::line) {
        if (reader.dropped() > 0) {
            std::string message = "[sidecar] an output line of ";
            message.append(std::to_string(line.size() + reader.dropped()))
                .append(" bytes is longer than ")
                .append(std::to_string(cap))
                .append(" bytes; dropped");
            logging::warn(READER_TARGET, message);
            continue;
        }
        try {
            dispatch_line(line, generation);
        } catch (const std::exception& e) {
            // One line's failure never ends the reading of the others.
            logging::warn(READER_TARGET, std::string("[sidecar] an output line could not be handled: ") + e.what());
        }
        if (line.capacity() > GIVE_BACK_LINE_ABOVE) std::string().swap(line);
    }
    ::close(fd);
    if (exit_fd >= 0) ::close(exit_fd);
    if (reader.ended_by_exit()) {
        logging::info(READER_TARGET, "sidecar: the process ended but its output is still open (a process it started holds it); going on as at its end");
    }
    if (outcome == LineReader::Outcome::failed) kill_after_read_failure(generation);
    end_of_output(generation, errors, started);
}

}  // namespace

// ---- Conversation records ----

bool bind_reported_session(const nlohmann::json& line, const std::string& session_id) {
    const std::optional<std::string> label = extract_window_label(line);
    if (!label) return false;
    const std::shared_ptr<tolvane::AppState> state = app_state();
    if (!state) return false;
    auto windows = state->windows.lock();
    const auto window = windows->find(*label);
    if (window == windows->end()) return false;
    const std::string* provider_member = string_member(line, "provider");
    const std::string provider = provider_member ? *provider_member : "claude";
    const std::optional<std::string> conversation_id = extract_conversation_id(line);
    const std::string* id = string_member(line, "id");
    const std::string quoted_id = nlohmann::json(id ? *id : std::string()).dump();
    if (!conversation_id) {
        logging::warn(READER_TARGET, "[session-routing] dropped session id from an unattributed event (id=" + quoted_id + ")");
        return false;
    }
    tolvane::Conversation* conversation = window->second.conversation_mut(*conversation_id);
    if (!conversation) {
        logging::warn(READER_TARGET, "[session-routing] session event names a conversation that is gone (id=" + quoted_id + ")");
        return false;
    }
    return conversation->bind_session(provider, session_id);
}

void on_generated_title(const nlohmann::json& line) {
    const std::string* title = string_member(line, "name");
    if (!title) return;
    const std::optional<std::string> label = extract_window_label(line);
    const std::optional<std::string> conversation_id = extract_conversation_id(line);
    if (!label || !conversation_id) return;
    const std::shared_ptr<tolvane::AppState> state = app_state();
    if (!state) return;
    session_names::TitleOutcome outcome;
    {
        auto windows = state->windows.lock();
        const auto window = windows->find(*label);
        if (window == windows->end()) return;
        outcome = session_names::apply_generated_title(window->second, *conversation_id, *title);
    }
    if (!outcome.took && !outcome.renamed_session) return;
    persistence::save_windows();
    if (outcome.took) {
        platform::emit_to(*label, "conversation-renamed",
                          nlohmann::json{{"conversationId", *conversation_id}, {"title", *title}});
    }
    if (outcome.renamed_session) {
        platform::emit_to(*label, "session-renamed",
                          nlohmann::json{{"sessionId", outcome.renamed_session->first},
                                         {"name", outcome.renamed_session->second}});
    }
}

// ---- Starting ----

std::chrono::milliseconds exit_grace() { return std::chrono::milliseconds(EXIT_GRACE_MS.load()); }
void set_exit_grace(std::chrono::milliseconds grace) { EXIT_GRACE_MS.store(grace.count()); }

std::size_t output_line_cap() { return OUTPUT_LINE_CAP.load(); }
void set_output_line_cap(std::size_t bytes) { OUTPUT_LINE_CAP.store(bytes ? bytes : OUTPUT_LINE_BYTES); }

void start_readers(int stdout_fd, int stderr_fd, std::uint64_t generation, int exit_fd) {
    const auto started = std::chrono::steady_clock::now();
    auto errors = std::make_shared<ErrorOutput>();
    // Each reader watches the child's end on a descriptor of its own; without a second one the
    // error output ends only when its pipe closes.
    const int error_exit_fd = exit_fd >= 0 ? ::fcntl(exit_fd, F_DUPFD_CLOEXEC, 3) : -1;
    // Threads of their own: the readers live as long as the sidecar and must never wait in the
    // pool's queue behind work that waits for the sidecar's replies.
    tasks::spawn_dedicated(
        [stderr_fd, error_exit_fd, errors] {
            auto close_fds = [&] {
                ::close(stderr_fd);
                if (error_exit_fd >= 0) ::close(error_exit_fd);
            };
            try {
                read_error_output(stderr_fd, error_exit_fd, errors);
                close_fds();
                errors->finish();
            } catch (const std::exception& e) {
                close_fds();
                errors->finish(e.what());
            }
        },
        "sidecar stderr reader");
    tasks::spawn_dedicated(
        [stdout_fd, exit_fd, generation, errors, started] { read_output(stdout_fd, exit_fd, generation, errors, started); },
        "sidecar stdout reader");
}

}  // namespace sidecar_events
