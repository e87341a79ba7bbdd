// The preferences record of one account (`preferences.json`): its fields and defaults, its strict
// readers, and its three written forms (the pretty file, the compact answer, the JSON value that
// updates merge into and the sidecar receives).
//
// Thread-safety: plain values and pure functions; a record is copied deep and shares nothing.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "json/json.h"

namespace preferences {

struct NotificationPreferences {
    bool enabled = true;
    bool sound_enabled = true;
    // Free text: the UI plays "blip" for an id it does not know.
    std::string sound = "blip";
    friend bool operator==(const NotificationPreferences&, const NotificationPreferences&) = default;
};

struct AppPreferences {
    // Free text; only an update checks it ("auto", "light", "dark").
    std::string theme = "auto";
    // Only an update checks it (finite, above 0); windows limit it to 0.5 to 2.0.
    double zoom = 1.0;
    std::string update_channel = "stable";
    NotificationPreferences notifications;
    friend bool operator==(const AppPreferences&, const AppPreferences&) = default;
};

struct ChatPreferences {
    std::string default_agent = "claude";
    bool smart_checkpoints = false;
    bool syntax_highlight = true;
    bool docs_mcp = false;
    std::string skill_sources = "both";
    friend bool operator==(const ChatPreferences&, const ChatPreferences&) = default;
};

// One agent's choices, keyed by harness id. Every field is optional; an entry with none set
// stays in the map.
struct AgentPreferences {
    std::optional<bool> enabled;
    std::optional<std::string> access;
    // Generic values, never null, kept whole (keys in byte order, numbers keep their kind).
    std::optional<json::Value> selection;
    std::optional<json::Value> self_hosted;
    friend bool operator==(const AgentPreferences&, const AgentPreferences&) = default;
};

struct UsageWarningSeen {
    std::string org;
    std::string reset_at;
    friend bool operator==(const UsageWarningSeen&, const UsageWarningSeen&) = default;
};

struct SeenPreferences {
    std::optional<std::string> whats_new;
    bool onboarding_agents = false;
    std::optional<UsageWarningSeen> usage_warning;
    friend bool operator==(const SeenPreferences&, const SeenPreferences&) = default;
};

// A default-constructed record is the default record.
struct Preferences {
    std::uint32_t version = 1;
    AppPreferences app;
    ChatPreferences chat;
    // Harness id to its choices; std::string ordering is byte order.
    std::map<std::string, AgentPreferences> agents;
    SeenPreferences seen;
    // Written only when true.
    bool legacy_keys_adopted = false;
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The file's bytes: exactly one JSON value with only JSON white space around it. A known key
// repeated within one record object fails ("duplicate field `<key>`"); a repeated agent id, and a
// repeated key inside a generic value, keep the later value. The error is the reader's message
// (with line and column for a text that is not JSON).
tolvane::Result<Preferences> from_text(std::string_view text);
// A JSON value (the result of merging an update).
tolvane::Result<Preferences> from_value(const json::Value& value);

// The file: two-space indent, keys in the record's declared order, no final line break.
std::string to_pretty(const Preferences& record);
// The same keys and order without white space.
std::string to_compact(const Preferences& record);
// The record's keys in declared order, for answers that keep the record's layout.
json::Ordered to_ordered(const Preferences& record);
// The JSON value: every object's keys in byte order.
json::Value to_value(const Preferences& record);

}  // namespace preferences
