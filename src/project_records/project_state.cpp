// The project state inside `workspace.json`: its writer and its strict reader, the first link of
// the reading chain below the store.
#include "project_records/project_state.h"

#include <nlohmann/json.hpp>

#include "project_records/json_members.h"

namespace project_records {
namespace {

// Fills `into` entry by entry, each setup read at its own pointer so that a key repeated inside
// one provider's setup is tied to that provider. On a failure the entries already read stay in
// `into`; `project_state_from_json` then returns the error and drops the half-filled state.
tolvane::Status state_read_last_setup(const nlohmann::ordered_json& value,
                                      const std::vector<json::RepeatedKey>& repeated,
                                const std::string& pointer, std::map<std::string, tolvane::ConversationSetup>& into) {
    if (!value.is_object()) return json_members::invalid_type(value, "a map");
    // A provider given twice was already reduced to its last value by the reader.
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto setup = tolvane::setup_from_json(it.value(), repeated, json_members::member_pointer(pointer, it.key()));
        if (!setup) return tolvane::fail(setup.error());
        into[it.key()] = std::move(setup).value();
    }
    return {};
}

tolvane::Status state_read_always_allowed(const nlohmann::ordered_json& value, std::set<std::string>& into) {
    std::vector<std::string> keys;
    if (auto read = json_members::read_text_list(value, keys); !read) return read;
    // The set sorts and drops repeats here: `["b","a","b"]` is accepted and kept as a, b, which is
    // also the order the next write gives.
    into.insert(keys.begin(), keys.end());
    return {};
}

// Every element of an array through `read_one`, at its own pointer.
template <class T, class ReadOne>
tolvane::Status state_read_list(const nlohmann::ordered_json& value, const std::string& pointer, std::vector<T>& into,
                          ReadOne read_one) {
    if (!value.is_array()) return json_members::invalid_type(value, "a sequence");
    // Elements are gathered aside and moved into `into` only once all of them have been read, so a
    // failure at the third element leaves the target as it was.
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read_one(value[i], json_members::element_pointer(pointer, i));
        if (!item) return tolvane::fail(item.error());
        items.push_back(std::move(item).value());
    }
    into = std::move(items);
    return {};
}

// Reads one of the state's own members; false when `key` is not one of them.
bool project_state_member(const std::string& key, const nlohmann::ordered_json& value,
                  const std::vector<json::RepeatedKey>& repeated, const std::string& pointer, ProjectState& state,
                  tolvane::Status& read) {
    // Two answers come back: the return value says only whether the key is claimed, `read` whether
    // its value was good. A claimed key with a bad value still returns true, so the caller must
    // look at `read` next.
    const std::string at = json_members::member_pointer(pointer, key);
    if (key == "last_setup") {
        // The map reader adds entries instead of replacing the map, so it has to start empty; the
        // same holds for `always_allowed` below. `state_read_list` replaces its target and needs
        // no clearing.
        state.last_setup.clear();
        read = state_read_last_setup(value, repeated, at, state.last_setup);
    } else if (key == "always_allowed") {
        state.always_allowed.clear();
        read = state_read_always_allowed(value, state.always_allowed);
    } else if (key == "sessions") {
        read = state_read_list(value, at, state.sessions,
                               [&](const nlohmann::ordered_json& item, const std::string& p) {
                                   return persisted_session_from_json(item, repeated, p);
                               });
    } else if (key == "active_session_id") {
        read = json_members::read_optional_text(value, state.active_session_id);
    } else if (key == "auto_named_sessions") {
        read = json_members::read_u64(value, state.auto_named_sessions);
    } else if (key == "referenced_folders") {
        read = state_read_list(value, at, state.referenced_folders,
                         [&](const nlohmann::ordered_json& item, const std::string& p) {
                             return referenced_folder_from_json(item, repeated, p);
                         });
    } else {
        // `read` is left untouched here; the key may still belong to the conversation lists, which
        // get the same object later.
        return false;
    }
    return true;
}

}  // namespace

void write_project_state(const ProjectState& state, nlohmann::ordered_json& object) {
    // Starts as an explicit object because a default JSON value is null: with no setups the member
    // would be written as null, which `state_read_last_setup` refuses. The arrays below are made
    // explicitly for the same reason.
    nlohmann::ordered_json setups = nlohmann::ordered_json::object();
    for (const auto& [provider, setup] : state.last_setup) setups[provider] = tolvane::setup_to_json(setup);
    object["last_setup"] = std::move(setups);
    // Leaving the key out loses nothing, since a missing `always_allowed` reads back as the empty
    // set.
    if (!state.always_allowed.empty()) {
        nlohmann::ordered_json keys = nlohmann::ordered_json::array();
        for (const auto& key : state.always_allowed) keys.push_back(key);
        object["always_allowed"] = std::move(keys);
    }
    // An `ordered_json` object keeps insertion order, so the place of this call among the
    // assignments decides where the lists' keys stand in the file.
    write_persisted_conversations(state.lists, object);
    nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
    for (const auto& session : state.sessions) sessions.push_back(persisted_session_json(session));
    object["sessions"] = std::move(sessions);
    object["active_session_id"] =
        state.active_session_id ? nlohmann::ordered_json(*state.active_session_id) : nlohmann::ordered_json(nullptr);
    object["auto_named_sessions"] = state.auto_named_sessions;
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    for (const auto& folder : state.referenced_folders) folders.push_back(referenced_folder_saved_json(folder));
    object["referenced_folders"] = std::move(folders);
}

tolvane::Result<ProjectState> project_state_from_json(const nlohmann::ordered_json& object,
                                                      const std::vector<json::RepeatedKey>& repeated,
                                                      const std::string& pointer) {
    if (!object.is_object()) return json_members::invalid_type(object, "a map");
    // Checked before any member is read, because the parsed object holds one value per key and
    // only `repeated` still knows of the second. A repeated `sessions` is therefore reported even
    // when an earlier member has the wrong type.
    if (auto key = json_members::repeated_among(repeated, pointer,
                                      {"last_setup", "always_allowed", "sessions", "active_session_id",
                                       "auto_named_sessions", "referenced_folders"}))
        return json_members::duplicate_field(*key);
    ProjectState state;
    for (auto it = object.begin(); it != object.end(); ++it) {
        tolvane::Status read;
        // An unclaimed key is skipped without an error, as this loop cannot tell a key of the
        // lists from one nobody takes.
        if (!project_state_member(it.key(), it.value(), repeated, pointer, state, read)) continue;
        if (!read) return tolvane::fail(read.error());
    }
    // The members the state did not take go to its conversation lists.
    auto lists = persisted_conversations_from_json(object, repeated, pointer);
    // The lists are read only after the state's own members have all succeeded. With both
    // `sessions` and `open` malformed, the `sessions` error is the one returned, even if `open`
    // comes first in the file.
    if (!lists) return tolvane::fail(lists.error());
    state.lists = std::move(lists).value();
    return state;
}

}  // namespace project_records
