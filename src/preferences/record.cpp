// The preferences record's strict readers and its three written forms.
#include "preferences/record.h"

#include <set>
#include <span>
#include <utility>
#include <vector>

namespace preferences {
namespace {

using json::Value;
using tolvane::Result;

// Keys repeated within one object of the text, by the object's JSON pointer.
using Repeated = std::set<std::pair<std::string, std::string>>;

// Where a value sits: its JSON pointer (to match repeated keys) and a dotted name for messages.
struct Place {
    // Empty for the root. Repeated keys are found by comparing this text with the pointers the
    // parser reports, so both must be escaped alike.
    std::string pointer;
    std::string name;

    // The pointer gets the key escaped in a single pass, so the `~` of an escape is not escaped
    // again; the name gets it as it stands. Under `agents`, the id `a/b~c` gives the pointer
    // `/agents/a~1b~0c` and the name `agents.a/b~c`.
    Place member(std::string_view key) const {
        std::string p = pointer + '/';
        for (char c : key) {
            if (c == '~')
                p += "~0";
            else if (c == '/')
                p += "~1";
            else
                p += c;
        }
        return {std::move(p), name.empty() ? std::string(key) : name + "." + std::string(key)};
    }
    // For a field given by position, the pointer must carry the index, as the text has no key
    // there, while messages still name the field. Element 3 of an `app` array has the pointer
    // `/app/3` and the name `app.notifications`.
    Place element(std::size_t index, std::string_view key) const {
        Place by_name = member(key);
        by_name.pointer = pointer + '/' + std::to_string(index);
        return by_name;
    }
    std::string error(const std::string& message) const { return name.empty() ? message : name + ": " + message; }
};

// The values of a record's fields, given as an object or positionally as an array; none for an
// absent field.
struct Fields {
    // These point into the value given to fields_of, so that value must outlive them. The index is
    // the key's index in the caller's KEYS.
    std::vector<const Value*> values;
    std::vector<Place> places;
    // Lets read_usage_warning word a lacking field as a wrong length instead of a missing key.
    bool positional = false;
};

// Finds the fields without checking their types. Keys of `v` that are not in `keys` are ignored,
// repeated or not. Both lists of the result have one entry for each key, so callers may index them
// without a size check.
Result<Fields> fields_of(const Value& v, const Place& at, const Repeated& repeated, std::string_view record,
                         std::span<const char* const> keys) {
    Fields f;
    f.values.assign(keys.size(), nullptr);
    f.places.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) f.places[i] = at.member(keys[i]);
    if (v.is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Must come from the parser's report: the parsed object holds a key just once, so the
            // lookup below cannot show a repeat. An object inside an array is matched through the
            // index pointer that element() made.
            if (repeated.count({at.pointer, keys[i]}))
                return tolvane::fail(at.error("duplicate field `" + std::string(keys[i]) + "`"));
            const auto it = v.find(keys[i]);
            if (it != v.end()) f.values[i] = &*it;
        }
        return f;
    }
    if (v.is_array()) {
        // A shorter array is fine, since its missing tail stays null and counts as absent: `[2]`
        // as the whole record sets the version to 2 and leaves the other five fields at their
        // defaults. Seven elements for those six keys are refused.
        if (v.size() > keys.size())
            return tolvane::fail(at.error("invalid length " + std::to_string(v.size()) + ", expected struct " +
                                          std::string(record) + " with at most " + std::to_string(keys.size()) +
                                          " elements"));
        f.positional = true;
        for (std::size_t i = 0; i < v.size(); ++i) {
            f.values[i] = &v[i];
            f.places[i] = at.element(i, keys[i]);
        }
        return f;
    }
    // Null ends here too, so `"app": null` is an error and not a request for the defaults.
    return tolvane::fail(at.error("invalid type: " + json::describe(v) + ", expected struct " + std::string(record)));
}

// A field with a default: absent takes it; null is refused like any other wrong type.
template <class T, class Read>
tolvane::Status read_defaulted(const Fields& f, std::size_t i, Read read, T& out) {
    // `out` is left untouched, so the default is whatever the member initialiser in the header put
    // there.
    if (!f.values[i]) return {};
    auto r = read(*f.values[i]);
    // The value readers do not know where the value sits; the place is added here, once, and
    // callers pass the text on unchanged.
    if (!r) return tolvane::fail(f.places[i].error(r.error()));
    out = std::move(r).value();
    return {};
}

// An optional field: absent or null is none.
template <class T, class Read>
tolvane::Status read_optional(const Fields& f, std::size_t i, Read read, std::optional<T>& out) {
    // `out` is not reset, so it must come in empty, as it does in a freshly made record.
    if (!f.values[i] || f.values[i]->is_null()) return {};
    auto r = read(*f.values[i]);
    if (!r) return tolvane::fail(f.places[i].error(r.error()));
    out = std::move(r).value();
    return {};
}

// Gives read_optional a reader that accepts any kind of value and hands back a copy. Null never
// gets this far, because read_optional has already taken it as none.
Result<Value> any_value(const Value& v) { return v; }

// The numbers passed to the read calls are indexes into KEYS, and KEYS is also the order of the
// array form. Moving a key therefore means changing the indexes and changes what a stored array
// means; a new key belongs at the end.
Result<NotificationPreferences> read_notifications(const Value& v, const Place& at, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"enabled", "soundEnabled", "sound"};
    auto f = fields_of(v, at, repeated, "NotificationPreferences", KEYS);
    // The message already carries its place; adding `at` again would name it twice.
    if (!f) return tolvane::fail(f.error());
    NotificationPreferences n;
    if (auto s = read_defaulted(*f, 0, json::as_bool, n.enabled); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 1, json::as_bool, n.sound_enabled); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 2, json::as_string, n.sound); !s) return tolvane::fail(s.error());
    return n;
}

Result<AppPreferences> read_app(const Value& v, const Place& at, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"theme", "zoom", "updateChannel", "notifications"};
    auto f = fields_of(v, at, repeated, "AppPreferences", KEYS);
    if (!f) return tolvane::fail(f.error());
    AppPreferences a;
    if (auto s = read_defaulted(*f, 0, json::as_string, a.theme); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 1, json::as_f64, a.zoom); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 2, json::as_string, a.update_channel); !s) return tolvane::fail(s.error());
    // Only an absent key keeps the default here. A null goes on to read_notifications, which
    // refuses it with its place.
    if (f->values[3]) {
        auto n = read_notifications(*f->values[3], f->places[3], repeated);
        if (!n) return tolvane::fail(n.error());
        a.notifications = std::move(n).value();
    }
    return a;
}

Result<ChatPreferences> read_chat(const Value& v, const Place& at, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"defaultAgent", "smartCheckpoints", "syntaxHighlight", "docsMcp",
                                           "skillSources"};
    auto f = fields_of(v, at, repeated, "ChatPreferences", KEYS);
    if (!f) return tolvane::fail(f.error());
    ChatPreferences c;
    if (auto s = read_defaulted(*f, 0, json::as_string, c.default_agent); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 1, json::as_bool, c.smart_checkpoints); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 2, json::as_bool, c.syntax_highlight); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 3, json::as_bool, c.docs_mcp); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 4, json::as_string, c.skill_sources); !s) return tolvane::fail(s.error());
    return c;
}

// Since the four fields are all optional, `{}` is a valid entry with none set, and a null for one
// field reads the same as leaving it out.
Result<AgentPreferences> read_agent(const Value& v, const Place& at, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"enabled", "access", "selection", "selfHosted"};
    auto f = fields_of(v, at, repeated, "AgentPreferences", KEYS);
    if (!f) return tolvane::fail(f.error());
    AgentPreferences a;
    if (auto s = read_optional(*f, 0, json::as_bool, a.enabled); !s) return tolvane::fail(s.error());
    if (auto s = read_optional(*f, 1, json::as_string, a.access); !s) return tolvane::fail(s.error());
    if (auto s = read_optional(*f, 2, any_value, a.selection); !s) return tolvane::fail(s.error());
    if (auto s = read_optional(*f, 3, any_value, a.self_hosted); !s) return tolvane::fail(s.error());
    return a;
}

// A map, not a record: a repeated id keeps its later entry (the reader already did).
Result<std::map<std::string, AgentPreferences>> read_agents(const Value& v, const Place& at, const Repeated& repeated) {
    // The keys are free ids and not fixed names, so there is no array form here: even an empty
    // array is refused.
    if (!v.is_object()) return tolvane::fail(at.error("invalid type: " + json::describe(v) + ", expected a map"));
    std::map<std::string, AgentPreferences> agents;
    for (const auto& [id, entry] : v.items()) {
        // The id becomes part of the pointer, so a field repeated inside one agent's object is
        // still found when the id holds a `/`.
        auto a = read_agent(entry, at.member(id), repeated);
        if (!a) return tolvane::fail(a.error());
        agents.emplace(id, std::move(a).value());
    }
    return agents;
}

// The one record here whose fields have no defaults: both must be present, and the loop checks
// that before any type is read. `{"org": 5}` thus reports the missing `resetAt`, not the wrong
// type of `org`.
Result<UsageWarningSeen> read_usage_warning(const Value& v, const Place& at, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"org", "resetAt"};
    auto f = fields_of(v, at, repeated, "UsageWarningSeen", KEYS);
    if (!f) return tolvane::fail(f.error());
    for (std::size_t i = 0; i < 2; ++i) {
        if (f->values[i]) continue;
        // The array has 0 or 1 elements at this point, as fields_of has refused more than 2.
        if (f->positional)
            return tolvane::fail(at.error("invalid length " + std::to_string(v.size()) +
                                          ", expected struct UsageWarningSeen with 2 elements"));
        return tolvane::fail(at.error("missing field `" + std::string(KEYS[i]) + "`"));
    }
    UsageWarningSeen u;
    // Both values are known to be present, so read_defaulted never falls back to a default here
    // and serves as the strict reader that refuses null.
    if (auto s = read_defaulted(*f, 0, json::as_string, u.org); !s) return tolvane::fail(s.error());
    if (auto s = read_defaulted(*f, 1, json::as_string, u.reset_at); !s) return tolvane::fail(s.error());
    return u;
}

Result<SeenPreferences> read_seen(const Value& v, const Place& at, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"whatsNew", "onboardingAgents", "usageWarning"};
    auto f = fields_of(v, at, repeated, "SeenPreferences", KEYS);
    if (!f) return tolvane::fail(f.error());
    SeenPreferences s;
    if (auto r = read_optional(*f, 0, json::as_string, s.whats_new); !r) return tolvane::fail(r.error());
    if (auto r = read_defaulted(*f, 1, json::as_bool, s.onboarding_agents); !r) return tolvane::fail(r.error());
    // Unlike the nested records of read_app and read_record, null is allowed here and means that
    // no warning was seen.
    if (f->values[2] && !f->values[2]->is_null()) {
        auto u = read_usage_warning(*f->values[2], f->places[2], repeated);
        if (!u) return tolvane::fail(u.error());
        s.usage_warning = std::move(u).value();
    }
    return s;
}

// Reads the fields in declared order and stops at the first failure, so the caller gets either a
// whole record or one message, never a part of a record. The version is stored as read and not
// compared with a known one.
Result<Preferences> read_record(const Value& v, const Repeated& repeated) {
    static constexpr const char* KEYS[] = {"version", "app", "chat", "agents", "seen", "legacyKeysAdopted"};
    // The empty pointer is the one for the outermost object, and the empty name keeps messages
    // about it free of a prefix.
    const Place root;
    auto f = fields_of(v, root, repeated, "Preferences", KEYS);
    if (!f) return tolvane::fail(f.error());
    Preferences p;
    if (auto s = read_defaulted(*f, 0, json::as_u32, p.version); !s) return tolvane::fail(s.error());
    if (f->values[1]) {
        auto a = read_app(*f->values[1], f->places[1], repeated);
        if (!a) return tolvane::fail(a.error());
        p.app = std::move(a).value();
    }
    if (f->values[2]) {
        auto c = read_chat(*f->values[2], f->places[2], repeated);
        if (!c) return tolvane::fail(c.error());
        p.chat = std::move(c).value();
    }
    // An absent key leaves the map empty; null is refused by read_agents.
    if (f->values[3]) {
        auto a = read_agents(*f->values[3], f->places[3], repeated);
        if (!a) return tolvane::fail(a.error());
        p.agents = std::move(a).value();
    }
    if (f->values[4]) {
        auto s = read_seen(*f->values[4], f->places[4], repeated);
        if (!s) return tolvane::fail(s.error());
        p.seen = std::move(s).value();
    }
    if (auto s = read_defaulted(*f, 5, json::as_bool, p.legacy_keys_adopted); !s) return tolvane::fail(s.error());
    return p;
}

// One writer for both key orders: an ordered object keeps the order of insertion (the declared
// order), a plain one sorts its keys.
template <class J>
J agent_json(const AgentPreferences& a) {
    // Started as an object and not as a default J, which would be null: an agent with nothing set
    // must be written as `{}`, since read_agent refuses null.
    J o = J::object();
    if (a.enabled) o["enabled"] = *a.enabled;
    if (a.access) o["access"] = *a.access;
    // The stored value is always a json::Value, so it is converted to J; its keys then keep the
    // order they have in that value, in the ordered form as well.
    if (a.selection) o["selection"] = J(*a.selection);
    if (a.self_hosted) o["selfHosted"] = J(*a.self_hosted);
    return o;
}

template <class J>
J seen_json(const SeenPreferences& s) {
    J o = J::object();
    if (s.whats_new) o["whatsNew"] = *s.whats_new;
    o["onboardingAgents"] = s.onboarding_agents;
    if (s.usage_warning) {
        // Both keys are written together, because read_usage_warning accepts neither without the
        // other.
        J u = J::object();
        u["org"] = s.usage_warning->org;
        u["resetAt"] = s.usage_warning->reset_at;
        o["usageWarning"] = std::move(u);
    }
    return o;
}

// The order of the assignments is the order of keys in the file, so a new field goes where it
// should appear there. The key texts must match the KEYS of the readers above, or a written field
// would be ignored on reading and fall back to its default.
template <class J>
J record_json(const Preferences& p) {
    J notifications = J::object();
    notifications["enabled"] = p.app.notifications.enabled;
    notifications["soundEnabled"] = p.app.notifications.sound_enabled;
    notifications["sound"] = p.app.notifications.sound;

    J app = J::object();
    app["theme"] = p.app.theme;
    // Kept a float, so it is written with a fraction (1.0, not 1).
    app["zoom"] = p.app.zoom;
    app["updateChannel"] = p.app.update_channel;
    app["notifications"] = std::move(notifications);

    J chat = J::object();
    chat["defaultAgent"] = p.chat.default_agent;
    chat["smartCheckpoints"] = p.chat.smart_checkpoints;
    chat["syntaxHighlight"] = p.chat.syntax_highlight;
    chat["docsMcp"] = p.chat.docs_mcp;
    chat["skillSources"] = p.chat.skill_sources;

    // An empty map has to come out as `{}`; read_agents would refuse the null of a default J.
    J agents = J::object();
    for (const auto& [id, entry] : p.agents) agents[id] = agent_json<J>(entry);

    J o = J::object();
    o["version"] = p.version;
    o["app"] = std::move(app);
    o["chat"] = std::move(chat);
    o["agents"] = std::move(agents);
    o["seen"] = seen_json<J>(p.seen);
    // Leaving it out loses nothing, as an absent key reads back as false.
    if (p.legacy_keys_adopted) o["legacyKeysAdopted"] = true;
    return o;
}

}  // namespace

tolvane::Result<Preferences> from_text(std::string_view text) {
    // Repeats are reported instead of refused, because only the record readers know which objects
    // are records and which are maps or generic values.
    auto parsed = json::parse_reporting(text, json::ReadOptions{.duplicates = json::Duplicates::report});
    if (!parsed) return tolvane::fail(parsed.error().text());
    Repeated repeated;
    // The pair must be the object's pointer and then the key, as fields_of looks it up. Repeats
    // under agent ids or in generic values land here too, but no reader asks for them.
    for (const json::RepeatedKey& r : parsed->repeated) repeated.emplace(r.object_pointer, r.key);
    return read_record(parsed->value, repeated);
}

// A parsed value cannot hold a key twice, so there are no repeats to pass on.
tolvane::Result<Preferences> from_value(const json::Value& value) { return read_record(value, Repeated{}); }

json::Ordered to_ordered(const Preferences& record) { return record_json<json::Ordered>(record); }
json::Value to_value(const Preferences& record) { return record_json<json::Value>(record); }
// Both text forms start from the ordered object; going through to_value would sort the keys.
std::string to_pretty(const Preferences& record) { return json::pretty(to_ordered(record)); }
std::string to_compact(const Preferences& record) { return json::compact(to_ordered(record)); }

}  // namespace preferences
