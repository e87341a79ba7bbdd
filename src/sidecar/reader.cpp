// The sidecar's output readers: the stdout reader dispatches event lines one at a time in the
// order written and runs the end-of-output steps; the stderr reader logs and keeps the error
// output. Both block on their pipe on a pool thread of their own.
#include "sidecar/reader.h"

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
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/utf8.h"
#include "logging/logging.h"
#include "memory/extract.h"
#include "persistence/persistence.h"
#include "platform/calls.h"
#include "session_names/session_names.h"
#include "sidecar_exit/sidecar_exit.h"
#include "tasks/tasks.h"
#include "transcript/hooks/hooks.h"

namespace sidecar {
namespace {

constexpr std::string_view READER_TARGET = "tolvane_desktop_lib::sidecar";
constexpr std::size_t READ_BUFFER_BYTES = 8192;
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

using Clock = std::chrono::steady_clock;

// ---- Lines ----

// Splits a pipe into lines at LF, removing a CR just before the LF. Text after the last LF is a
// last line. A line keeps at most `max_line` bytes (no limit by default); the rest of it, up to
// its line feed, is read and dropped, and counted.
//
// With the child's exit watch, the end of the child ends the output too: the bytes already in the
// pipe when it ended are still read, then the output ends as at end of file once it has not closed
// within the grace (a process the child started may hold the pipe for ever).
class LineReader {
public:
    enum class Outcome { line, end, failed };

    explicit LineReader(int fd, std::size_t max_line = std::string::npos) : fd_(fd), max_line_(max_line) {}

    // `exit_fd` (not owned) polls readable once the child has ended.
    void watch_exit(int exit_fd, std::chrono::milliseconds grace) {
        exit_fd_ = exit_fd;
        grace_ = grace;
    }

    // Whether the output ended because the child did, with the pipe still open.
    bool ended_by_exit() const { return ended_by_exit_; }

    // The bytes of the last line handed out that were past `max_line` and dropped (its line
    // ending not counted).
    std::size_t dropped() const { return dropped_; }

    Outcome next(std::string& line) {
        while (true) {
            const std::size_t lf = buffer_.find('\n', scan_);
            if (lf != std::string::npos) {
                hand_out(lf, line);
                return Outcome::line;
            }
            scan_ = buffer_.size();
            drop_past_cap();
            compact();
            const Outcome read = fill();
            if (read == Outcome::line) continue;
            if (read == Outcome::end && (start_ < buffer_.size() || pending_dropped_ > 0)) {
                hand_out(std::string::npos, line);
                return Outcome::line;
            }
            return read;
        }
    }

private:
    // Hands out the line from `start_` to the LF at `lf` (npos: the text left at the end, which
    // has no line ending to remove).
    void hand_out(std::size_t lf, std::string& line) {
        std::size_t end = lf == std::string::npos ? buffer_.size() : lf;
        if (lf != std::string::npos) {
            // A CR before the LF ends the line; after a drop the kept bytes are not next to it.
            const std::size_t first_unkept = start_ + (pending_dropped_ > 0 ? max_line_ : 0);
            if (end > first_unkept && buffer_[end - 1] == '\r') {
                --end;
            } else if (pending_dropped_ > 0 && end == first_unkept && dropped_cr_) {
                --pending_dropped_;  // the CR dropped last was this line's ending
            }
        }
        const std::size_t kept = std::min(end - start_, max_line_);
        line.assign(buffer_, start_, kept);
        dropped_ = pending_dropped_ + (end - start_ - kept);
        pending_dropped_ = 0;
        dropped_cr_ = false;
        start_ = scan_ = lf == std::string::npos ? buffer_.size() : lf + 1;
    }

    // A line still without its LF keeps only its first `max_line` bytes in the buffer.
    void drop_past_cap() {
        if (max_line_ == std::string::npos || buffer_.size() - start_ <= max_line_) return;
        dropped_cr_ = buffer_.back() == '\r';
        pending_dropped_ += buffer_.size() - (start_ + max_line_);
        buffer_.resize(start_ + max_line_);
        scan_ = buffer_.size();
    }

    // Drops the bytes of lines already handed out once they make up most of the buffer.
    void compact() {
        if (start_ == 0 || start_ < buffer_.size() / 2) return;
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }

    Outcome fill() {
        char chunk[READ_BUFFER_BYTES];
        while (true) {
            if (!wait_for_bytes()) return Outcome::end;
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                owed_ -= std::min(owed_, static_cast<std::size_t>(n));
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return Outcome::line;
            }
            if (n == 0) return Outcome::end;
            if (errno == EINTR) continue;
            return Outcome::failed;
        }
    }

    // Waits until a read will not block for ever; false when the child has ended and its output
    // stayed open past the grace.
    bool wait_for_bytes() {
        if (exit_fd_ < 0) return true;
        while (!child_ended_) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return true;  // the read below tells what is wrong
            }
            // The end is looked at first: a process that keeps the pipe from ever running dry
            // must not hide it.
            if (fds[1].revents != 0) {
                // What the child wrote before it ended is in the pipe by now: all of it is read.
                child_ended_ = true;
                int pending = 0;
                if (::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0) owed_ = static_cast<std::size_t>(pending);
                break;
            }
            if (fds[0].revents != 0) return true;
        }
        if (owed_ > 0) return true;
        if (!grace_end_) grace_end_ = Clock::now() + grace_;
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*grace_end_ - Clock::now());
            if (left.count() <= 0) break;
            pollfd output{fd_, POLLIN, 0};
            const int n = ::poll(&output, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;
        }
        ended_by_exit_ = true;
        return false;
    }

    int fd_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
    std::size_t scan_ = 0;   // bytes before this hold no LF after `start_`
    std::size_t pending_dropped_ = 0;  // bytes of the current line dropped so far
    bool dropped_cr_ = false;          // the last byte dropped was a CR
    std::size_t dropped_ = 0;

    int exit_fd_ = -1;
    std::chrono::milliseconds grace_{0};
    bool child_ended_ = false;
    std::size_t owed_ = 0;  // bytes in the pipe when the child ended, not yet read
    std::optional<Clock::time_point> grace_end_;
    bool ended_by_exit_ = false;
};

// Child-chosen text in a log line: control characters are escaped so a line feed in it cannot
// forge further log lines.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control (U+0080 to U+009F).
            static constexpr char hex[] = "0123456789abcdef";
            const auto code = static_cast<unsigned char>(text[i + 1]);
            out.append("\\u00");
            out.push_back(hex[code >> 4]);
            out.push_back(hex[code & 0xf]);
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// How a piece of the child's text is shown: in a kept line (ill-formed bytes as U+FFFD), or in a
// log line (control characters escaped as well).
enum class Shown { kept, logged };

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view CUT_OPEN = "\xE2\x80\xA6[cut ";  // "…[cut "
constexpr std::string_view CUT_CLOSE = " bytes]";
constexpr std::size_t CUT_MARKER_MAX_BYTES = CUT_OPEN.size() + 20 + CUT_CLOSE.size();

std::string cut_marker(std::size_t bytes) {
    std::string marker(CUT_OPEN);
    marker.append(std::to_string(bytes)).append(CUT_CLOSE);
    return marker;
}

// `prefix`, then `text` shown as `how` says, in at most `cap` bytes. When the text does not fit
// whole, or `dropped` bytes of it were already left out while reading, it keeps its first whole
// characters (an escape is never split) and ends with "…[cut N bytes]", N counting the bytes of
// the text as the child wrote it that are not shown.
std::string capped(std::string_view prefix, std::string_view text, std::size_t dropped, Shown how, std::size_t cap) {
    struct Boundary {
        std::size_t shown;     // bytes of the result
        std::size_t consumed;  // bytes of `text` behind them
    };
    std::string out(prefix);
    Boundary roomy{out.size(), 0};  // the last boundary that leaves room for any marker
    std::vector<Boundary> tight;    // the boundaries after it
    std::string escaped;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8::sequence_length(text, i);
        std::string_view unit = length ? text.substr(i, length) : REPLACEMENT;
        if (how == Shown::logged) {
            escaped = escape_controls(unit);
            unit = escaped;
        }
        if (out.size() + unit.size() > cap) break;
        out.append(unit);
        i += length ? length : 1;
        if (out.size() + CUT_MARKER_MAX_BYTES <= cap) {
            roomy = {out.size(), i};
        } else {
            tight.push_back({out.size(), i});
        }
    }
    if (i == text.size() && dropped == 0) return out;
    const std::size_t whole = text.size() + dropped;
    Boundary cut = roomy;
    for (auto it = tight.rbegin(); it != tight.rend(); ++it) {
        if (it->shown + cut_marker(whole - it->consumed).size() <= cap) {
            cut = *it;
            break;
        }
    }
    out.resize(cut.shown);
    out.append(cut_marker(whole - cut.consumed));
    return out;
}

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

    const std::optional<std::string> forwarded = transcript::hooks::on_event(value, text, generation);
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
    const nlohmann::json payload(*forwarded);
    if (event == "connectors_changed") {
        platform::emit("session-event", payload);
        return;
    }
    const std::optional<std::string> label = extract_window_label(value);
    if (label && !label->empty()) platform::emit_to(*label, "session-event", payload);
}

// ---- End of output ----

tolvane::AppState* app_state() { return tolvane::managed::try_get<tolvane::AppState>(); }

// A read of the output failed while the process may live on with its stdin open: end it, so its
// end is reported and the slot no longer hands out a sidecar nobody reads.
void kill_after_read_failure(std::uint64_t generation) {
    tolvane::AppState* state = app_state();
    if (!state) return;
    auto slot = state->sidecar.lock();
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
    tolvane::AppState* state = app_state();
    if (!state) return reading;
    auto slot = state->sidecar.lock();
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

    const std::size_t closed_turns = transcript::hooks::on_sidecar_exit(generation);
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
    if (auto report = sidecar_exit::exit_report(false, slot.superseded, crash, facts)) sidecar_exit::send(*report);
}

void read_output(int fd, int exit_fd, std::uint64_t generation, const std::shared_ptr<ErrorOutput>& errors,
                 std::chrono::steady_clock::time_point started) {
    LineReader reader(fd);
    if (exit_fd >= 0) reader.watch_exit(exit_fd, exit_grace());
    std::string line;
    LineReader::Outcome outcome;
    while ((outcome = reader.next(line)) == LineReader::Outcome::line) {
        try {
            dispatch_line(line, generation);
        } catch (const std::exception& e) {
            // One line's failure never ends the reading of the others.
            logging::warn(READER_TARGET, std::string("[sidecar] an output line could not be handled: ") + e.what());
        }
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

// ---- Id readings ----

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

// 8-4-4-4-12 hexadecimal digits separated by hyphens.
bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_here ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Every standard text form: hyphenated, 32 bare digits, braced, or as a URN.
bool is_uuid_text(std::string_view s) {
    if (s.size() == 32) return all_hex(s);
    if (s.size() == 36) return is_hyphenated_uuid(s);
    if (s.size() == 38) return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (s.size() == urn.size() + 36 && s.substr(0, urn.size()) == urn) return is_hyphenated_uuid(s.substr(urn.size()));
    return false;
}

}  // namespace

std::optional<std::string> extract_window_label(const nlohmann::json& line) {
    const std::string* id = string_member(line, "id");
    if (!id) return std::nullopt;
    return id->substr(0, id->find("__"));
}

std::optional<std::string> extract_conversation_id(const nlohmann::json& line) {
    const std::string* id = string_member(line, "id");
    if (!id) return std::nullopt;
    const std::size_t first = id->find("__");
    if (first == std::string::npos) return std::nullopt;
    const std::size_t start = first + 2;
    const std::size_t end = id->find("__", start);
    const std::string_view second =
        std::string_view(*id).substr(start, end == std::string::npos ? std::string_view::npos : end - start);
    if (!is_uuid_text(second)) return std::nullopt;
    return std::optional<std::string>(std::in_place, second);
}

// ---- Conversation records ----

bool bind_reported_session(const nlohmann::json& line, const std::string& session_id) {
    const std::optional<std::string> label = extract_window_label(line);
    if (!label) return false;
    tolvane::AppState* state = app_state();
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
    tolvane::AppState* state = app_state();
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

void start_readers(int stdout_fd, int stderr_fd, std::uint64_t generation, int exit_fd) {
    const auto started = std::chrono::steady_clock::now();
    auto errors = std::make_shared<ErrorOutput>();
    // Each reader watches the child's end on a descriptor of its own; without a second one the
    // error output ends only when its pipe closes.
    const int error_exit_fd = exit_fd >= 0 ? ::fcntl(exit_fd, F_DUPFD_CLOEXEC, 3) : -1;
    tasks::spawn_blocking(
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
    tasks::spawn_blocking(
        [stdout_fd, exit_fd, generation, errors, started] { read_output(stdout_fd, exit_fd, generation, errors, started); },
        "sidecar stdout reader");
}

}  // namespace sidecar
