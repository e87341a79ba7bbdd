// The product-analytics client: one process-wide client that every component submits its events
// and identity changes to. Until the UI starts it, requests wait in a bounded queue; once started it
// adds the common properties (app, version, analytics session, launch session, OS version) and
// hands each event to its sink, which sends in the background; at quit it is flushed within 2 s.
//
// Thread-safety: every function may be called from any thread. Requests are handled one at a time
// under one process-wide lock, in the order they take it; none of them waits on the network.
// `start` does its slow work (install id, sink creation) outside that lock; `shutdown` blocks the
// calling thread for at most its limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analytics/sink.h"

namespace analytics {

using Clock = std::chrono::system_clock;
// (group type, group key) pairs.
using Groups = std::vector<std::pair<std::string, std::string>>;

// The requests. An event takes its time and analytics session when it is handled, so a queued
// request carries no time stamp.
namespace command {
// An event under the current identity.
struct Capture {
    std::string event;
    nlohmann::json properties;  // a non-object counts as {}
};
// An event that belongs to a given user rather than to the current identity.
struct CaptureFor {
    std::string distinct_id;
    Groups groups;
    std::string event;
    nlohmann::json properties;
};
struct SetPersonProps {
    nlohmann::json props;
};
struct Identify {
    std::string distinct_id;
    nlohmann::json set;
    nlohmann::json set_once;
};
struct Group {
    std::string group_type;
    std::string group_key;
};
struct Alias {
    std::string alias;
};
struct Reset {};
struct SetFeatureFlags {
    std::vector<std::string> flags;
};
// One chat message the user sent.
struct OwnMessage {};
}  // namespace command

using Command =
    std::variant<command::Capture, command::CaptureFor, command::SetPersonProps, command::Identify,
                 command::Group, command::Alias, command::Reset, command::SetFeatureFlags,
                 command::OwnMessage>;

// The name log lines use: "capture", "capture_for", "set_person_props", "identify", "group",
// "alias", "reset", "set_feature_flags", "own_message".
std::string_view variant_name(const Command& command);

// Handles the command at once when the client runs, queues it before the start (at most 64 wait;
// past that the oldest is dropped), discards it when analytics is off for the run. Never fails.
void submit(Command command);

// Submits an event for the user `distinct_id` with that user's own groups; `$set` and `$set_once`
// in the properties are kept.
void capture_event_for(std::string event, std::string distinct_id, Groups groups,
                       nlohmann::json properties);

// The account's feature flags; every later event carries "$feature/<flag>": true.
void set_feature_flags(std::vector<std::string> flags);

// {"<kind>_desktop_at": at}, for the caller to put under `$set_once` of its own event. Sends nothing.
nlohmann::json first_touch(std::string_view kind, std::string_view at);

// The start (the UI's `analytics_init`): the first start with a key and a release version creates
// the sink, obtains the install id and replays the queue; an empty key or the version
// "0.0.0-dev" turns analytics off for the run. A start after the client runs only replaces the
// version later events carry. Key and host go through their configuration overrides first.
void start(const std::string& key, const std::string& host, const std::string& version);

// How long the quit flush may take.
inline constexpr std::chrono::milliseconds QUIT_FLUSH_LIMIT{2000};

// The quit flush: when the client runs, asks the sink to send what it holds and waits at most
// `limit`; logs "[analytics] quit flush timed out after 2s" (the limit) when that was not enough.
// Before a start, or with analytics off, returns at once and queued requests are lost.
void shutdown(std::chrono::milliseconds limit = QUIT_FLUSH_LIMIT);

// What the tests control. An empty function restores the real one.
// The clock events take their time and session from.
void set_clock(std::function<Clock::time_point()> now);
// The operating system's version, read once per start (real: `observability::os_release_version`).
void set_os_version_reader(std::function<std::optional<std::string>()> read);
// The sink a start creates from its key and host (real: `make_http_sink`).
void set_sink_factory(
    std::function<std::shared_ptr<Sink>(const std::string& key, const std::string& host)> make);
// Back to the state at process start (nothing queued, not started); the sink of a running client is
// dropped without a flush. For tests that run several cases in one process.
void reset_for_tests();

}  // namespace analytics
