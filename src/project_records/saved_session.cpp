// A saved session: made from a live session, written with its conversation lists merged in, and
// read back strictly.
#include "project_records/saved_session.h"

#include <array>
#include <nlohmann/json.hpp>

#include "project_records/json_members.h"

namespace project_records {
namespace {

// Converts a session between its live form, its plain saved record and one flat JSON object, where
// the session's own members and those of its conversation lists sit side by side. Reading goes
// over that object twice: first for the session's six keys, skipping the rest, then through the
// lists' reader, which gets the whole object. This array drives the presence check between the
// two; `fork_point` and `baseline_pending` are not in it, so a record without them loads with none
// and false.
constexpr std::array<std::string_view, 4> REQUIRED_SESSION_KEYS = {"id", "name", "branch", "worktree_path"};

// Reads one of the session's own members; false when `key` is not one of them.
bool saved_session_member(const std::string& key, const nlohmann::ordered_json& value, PersistedSession& session,
                    tolvane::Status& read) {
    // The return value says only whether the key was recognised. A value of the wrong type still
    // returns true and leaves its error in `read`, so the caller has to test both.
    if (key == "id") {
        read = json_members::read_text(value, session.id);
    } else if (key == "name") {
        read = json_members::read_text(value, session.name);
    } else if (key == "branch") {
        read = json_members::read_text(value, session.branch);
    } else if (key == "worktree_path") {
        read = json_members::read_text(value, session.worktree_path);
    } else if (key == "fork_point") {
        read = json_members::read_optional_text(value, session.fork_point);
    } else if (key == "baseline_pending") {
        read = json_members::read_flag(value, session.baseline_pending);
    } else {
        return false;
    }
    return true;
}

}  // namespace

PersistedSession PersistedSession::of(const tolvane::Session& session) {
    PersistedSession saved;
    saved.id = session.id;
    saved.name = session.name;
    saved.branch = session.branch;
    saved.worktree_path = session.worktree_path;
    saved.lists = PersistedConversations::of(session.conversations);
    saved.fork_point = session.fork_point;
    saved.baseline_pending = session.baseline_pending;
    return saved;
}

nlohmann::ordered_json persisted_session_json(const PersistedSession& session) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = session.id;
    out["name"] = session.name;
    out["branch"] = session.branch;
    out["worktree_path"] = session.worktree_path;
    // An ordered object keeps insertion order, so the place of this call is what puts the lists'
    // keys between `worktree_path` and `fork_point`.
    write_persisted_conversations(session.lists, out);
    out["fork_point"] =
        session.fork_point ? nlohmann::ordered_json(*session.fork_point) : nlohmann::ordered_json(nullptr);
    if (session.baseline_pending) out["baseline_pending"] = true;
    return out;
}

tolvane::Result<PersistedSession> persisted_session_from_json(const nlohmann::ordered_json& value,
                                                              const std::vector<json::RepeatedKey>& repeated,
                                                              const std::string& pointer) {
    if (!value.is_object()) return json_members::invalid_type(value, "struct PersistedSession");
    // A parsed object holds one value per key, so the loop below could not notice a repeat; it has
    // to come from `repeated`.
    if (auto key = json_members::repeated_among(repeated, pointer,
                                      {"id", "name", "branch", "worktree_path", "fork_point", "baseline_pending"}))
        return json_members::duplicate_field(*key);
    PersistedSession session;
    std::array<bool, REQUIRED_SESSION_KEYS.size()> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        tolvane::Status read;
        if (!saved_session_member(it.key(), it.value(), session, read)) continue;
        // The first bad member ends the read before presence is checked: {"name": 5} reports the
        // type of `name`, not the missing `id`.
        if (!read) return tolvane::fail(read.error());
        // Presence is tracked apart from the values, because an absent text and one given as ""
        // both leave an empty string.
        for (std::size_t i = 0; i < REQUIRED_SESSION_KEYS.size(); ++i)
            seen[i] = seen[i] || it.key() == REQUIRED_SESSION_KEYS[i];
    }
    for (std::size_t i = 0; i < REQUIRED_SESSION_KEYS.size(); ++i) {
        if (!seen[i]) return json_members::missing_field(REQUIRED_SESSION_KEYS[i]);
    }
    // The members the session did not take go to its conversation lists.
    auto lists = persisted_conversations_from_json(value, repeated, pointer);
    if (!lists) return tolvane::fail(lists.error());
    session.lists = std::move(lists).value();
    return session;
}

}  // namespace project_records
