/*
 * Decides for each user whether a session replay may be recorded and keeps the answer both in
 * memory and in a small JSON file. A sign-in is the entry point: a gate already held as closed is
 * answered from memory, and otherwise the file is read, judged and, where the outcome calls for
 * it, rewritten. Counting messages then moves an open gate towards its end, while the plain lookup
 * only reads the map. A user with no entry counts as closed, so counting and lookup have no effect
 * until a sign-in has stored a gate.
 */
#include "analytics/replay_gate.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "accounts/accounts.h"
#include "ground/result.h"
#include "json/json.h"
#include "lib/time_text.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view REPLAY_GATE_TARGET = "tolvane_desktop_lib::analytics";
constexpr std::string_view CLOSED = "[analytics] replay gate closed: ";
// A gate file is a few dozen bytes.
constexpr std::uint64_t REPLAY_GATE_FILE_LIMIT = 64 * 1024;
constexpr std::string_view NOT_A_FOLDER_NAME = "the distinct id is not a folder name";

void warn_closed(std::string_view why) {
    logging::warn(REPLAY_GATE_TARGET, std::string(CLOSED) + std::string(why));
}

// The defaults of ReplayGate are a closed gate with a zero time and no messages, so nothing of an
// earlier open gate is carried along.
ReplayGate closed() { return ReplayGate{}; }

// Date, time and milliseconds in UTC, with `between` between them and `after` at the end.
std::string utc_millis(Clock::time_point at, char between, std::string_view after) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
    auto seconds = static_cast<time_t>(ms / 1000);
    long fraction = static_cast<long>(ms % 1000);
    // Division and remainder round towards zero, so times before 1970 need a shift. For -1 ms they
    // give second 0 and remainder -1; this makes it second -1 and 999 ms, printed as 23:59:59.999
    // of the day before the epoch.
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d.%03ld", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, between, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  fraction);
    return std::string(text) + std::string(after);
}

// What a gate file says; every key may be missing.
struct GateFile {
    std::uint64_t version = 0;
    bool open = false;
    std::optional<std::string> first_sign_in_at;
    std::optional<std::uint32_t> messages;
};

template <class T>
tolvane::Result<void> read_key(const nlohmann::json& object, const char* key,
                               tolvane::Result<T> (*as)(const nlohmann::json&), T& out) {
    // A missing key is a success that leaves `out` at the caller's default. A value that `as`
    // refuses fails the whole file, with the key named before the reason.
    const auto found = object.find(key);
    if (found == object.end()) return {};
    auto value = as(*found);
    if (!value) return tolvane::fail(std::string(key) + ": " + value.error());
    out = std::move(value).value();
    return {};
}

tolvane::Result<GateFile> parse_gate_file(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed) return tolvane::fail(parsed.error().text());
    const auto& object = *parsed;
    if (!object.is_object())
        return tolvane::fail("invalid type: " + json::describe(object) + ", expected a map");
    GateFile file;
    std::string first;
    std::uint32_t messages = 0;
    if (auto r = read_key(object, "version", &json::as_u64, file.version); !r) return tolvane::fail(r.error());
    if (auto r = read_key(object, "open", &json::as_bool, file.open); !r) return tolvane::fail(r.error());
    if (auto r = read_key(object, "firstSignInAt", &json::as_string, first); !r) return tolvane::fail(r.error());
    if (auto r = read_key(object, "messages", &json::as_u32, messages); !r) return tolvane::fail(r.error());
    // After read_key a missing key looks the same as an empty string or a zero, so presence is
    // asked again before the optionals are filled.
    if (object.contains("firstSignInAt")) file.first_sign_in_at = std::move(first);
    if (object.contains("messages")) file.messages = messages;
    return file;
}

tolvane::Status write_gate_file(const fs::path& file, const ReplayGate& gate) {
    std::string text;
    // An exception while building the text becomes a failed status, which set() turns into a
    // closed gate.
    try {
        text = replay_gate_file_text(gate);
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("serialize gate: ") + e.what());
    }
    // At a first sign-in the user's folder may not exist yet. One that is already there sets no
    // error, so this can run before every write.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return tolvane::fail("create " + accounts::log_path(file.parent_path()) + ": " + ec.message());
    return tolvane::write_atomic(file, text);
}

}  // namespace

std::string replay_gate_file_text(const ReplayGate& gate) {
    // The ordered type keeps the keys as inserted; the plain one would sort them and put
    // `firstSignInAt` first.
    nlohmann::ordered_json object;
    object["version"] = REPLAY_GATE_VERSION;
    object["open"] = gate.open;
    if (gate.open) {
        object["firstSignInAt"] = utc_millis(gate.first_sign_in_at, 'T', "Z");
        object["messages"] = gate.messages;
    }
    return json::pretty(object);
}

ReplayGates ReplayGates::load() {
    auto root = accounts::accounts_root();
    // The reason for a failed root is dropped here: the other overload warns once, and evaluate()
    // then closes each gate without a further warning.
    if (!root) return load(std::nullopt);
    return load(std::move(root).value());
}

ReplayGates ReplayGates::load(std::optional<fs::path> accounts_root) {
    if (!accounts_root) warn_closed("no accounts folder");
    ReplayGates gates;
    gates.root_ = std::move(accounts_root);
    return gates;
}

ReplayGate ReplayGates::sign_in(const std::string& distinct_id, Clock::time_point now) {
    // Only a closed gate is final in memory. An open one is judged again at each sign-in, which is
    // where its lifetime is checked against the clock.
    if (const auto found = gates_.find(distinct_id); found != gates_.end() && !found->second.open)
        return found->second;
    auto gate = evaluate(distinct_id, now);
    // Several paths in evaluate() return a closed gate without going through set(). Storing it
    // here is what keeps the next sign-in from reading the file again.
    gates_[distinct_id] = gate;
    return gate;
}

ReplayGate ReplayGates::evaluate(const std::string& distinct_id, Clock::time_point now) {
    if (!root_) return closed();
    const auto file = accounts::data_file_in(*root_, distinct_id, REPLAY_GATE_FILE);
    if (!file) {
        warn_closed(NOT_A_FOLDER_NAME);
        return closed();
    }
    const auto shown = accounts::log_path(*file);
    // Only a small regular file is read: a pipe in its place would hold the sign-in for good, and a
    // link to a device or a huge file would fill memory.
    std::string text;
    const int err = tolvane::read_regular_file(*file, text, REPLAY_GATE_FILE_LIMIT, true);
    if (err != 0 && err != ENOENT) {
        warn_closed("cannot read " + shown + " (" +
                    (err == EINVAL ? std::string("not a regular file") : std::system_category().message(err)) + ")");
        return closed();
    }
    // Absence is the one read error that opens a gate; any other error has already returned closed
    // above.
    if (err == ENOENT) {
        ReplayGate first;
        first.open = true;
        // The file holds three decimals of a second, so the time is cut to milliseconds now and
        // the gate in memory equals the one a later run reads back.
        first.first_sign_in_at = std::chrono::floor<std::chrono::milliseconds>(now);
        return set(distinct_id, first, "first sign-in");
    }
    auto parsed = parse_gate_file(text);
    if (!parsed) {
        warn_closed("cannot parse " + shown + " (" + parsed.error() + ")");
        return closed();
    }
    // Checked before the other fields so that a newer format gets its own warning. An older or
    // missing version (read as 0) closes silently in the next test.
    if (parsed->version > REPLAY_GATE_VERSION) {
        warn_closed(shown + " is version " + std::to_string(parsed->version) + " (this build reads " +
                    std::to_string(REPLAY_GATE_VERSION) + ")");
        return closed();
    }
    const auto messages = parsed->messages.value_or(0);
    const auto first = parsed->first_sign_in_at ? tolvane::parse_rfc3339(*parsed->first_sign_in_at)
                                                : std::nullopt;
    // These cases return closed without writing, so the file keeps its content. A count of 4 is
    // still open here and a count of 5 is not.
    if (parsed->version != REPLAY_GATE_VERSION || !parsed->open || !first ||
        messages >= REPLAY_GATE_CLOSING_MESSAGE)
        return closed();

    const auto first_at = first.value_or(Clock::time_point{});
    // A clock set back a little is tolerated: a first sign-in 23 hours ahead keeps the gate open,
    // one 25 hours ahead closes it and writes that to the file.
    if (first_at - now > REPLAY_GATE_FUTURE_TOLERANCE) {
        warn_closed("first sign-in " + utc_millis(first_at, ' ', " UTC") + " is in the future");
        return set(distinct_id, closed(), "first sign-in");
    }
    // The end is exclusive: at exactly 604800 seconds after the first sign-in the gate closes, and
    // the closed state is written.
    if (now >= first_at + REPLAY_GATE_LIFETIME) return set(distinct_id, closed(), "first sign-in");
    ReplayGate open;
    open.open = true;
    open.first_sign_in_at = first_at;
    open.messages = messages;
    return set(distinct_id, open, "first sign-in");
}

void ReplayGates::count_message(const std::string& distinct_id) {
    const auto found = gates_.find(distinct_id);
    if (found == gates_.end() || !found->second.open) return;
    ReplayGate next = found->second;
    // The count held is of messages already sent, so with 4 held this call is the fifth and closes
    // the gate.
    const bool closes = next.messages + 1 >= REPLAY_GATE_CLOSING_MESSAGE;
    if (closes)
        next = closed();
    else
        next.messages += 1;
    set(distinct_id, next, "message count");
    // Logged after set(), so a failed write gives its own warning first.
    if (closes)
        logging::info(REPLAY_GATE_TARGET, std::string(CLOSED) + "own message " +
                                              std::to_string(REPLAY_GATE_CLOSING_MESSAGE) + " sent");
}

ReplayGate ReplayGates::gate(const std::string& distinct_id) const {
    const auto found = gates_.find(distinct_id);
    // Answers the held value as it stands, without looking at the clock or the file.
    return found == gates_.end() ? closed() : found->second;
}

ReplayGate ReplayGates::set(const std::string& distinct_id, ReplayGate gate, std::string_view reason) {
    // Starts as a failure, so that without a root the write below is skipped and the gate still
    // ends up closed.
    tolvane::Status written = tolvane::fail("no accounts folder");
    if (root_) {
        if (const auto file = accounts::data_file_in(*root_, distinct_id, REPLAY_GATE_FILE)) {
            written = write_gate_file(*file, gate);
        } else {
            warn_closed(NOT_A_FOLDER_NAME);
            written = tolvane::fail(std::string(NOT_A_FOLDER_NAME));
        }
    }
    // An open gate that could not be stored is not kept open, since its count and start time would
    // be missing from the file in the next run.
    if (!written) {
        warn_closed("cannot write the " + std::string(reason) + " (" + written.error() + ")");
        gate = closed();
    }
    gates_[distinct_id] = gate;
    return gate;
}

}  // namespace analytics
