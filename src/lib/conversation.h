// Conversation records: the chat tabs of a window or of a session, with their agent setup, the
// harness sessions each provider reported and how far the user has read. Plain values that live in
// the window map of AppState; every change to a window's records is made under that map's lock.
//
// The JSON forms are the same wherever a record is written or read: `conversation.json`, the saved
// project state, the UI's views and the UI's command arguments. Pretty output (two-space indent) is
// for files, compact output for the UI.
//
// Thread-safety: plain values and pure functions; no lock, no input or output.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace json {
struct RepeatedKey;
}  // namespace json

namespace tolvane {

// The provider used wherever a setup names none.
inline constexpr const char* DEFAULT_PROVIDER = "claude";

// The agent choice the UI made for a conversation. Every field may be absent, and absent is not
// the same as empty text. The core keeps the values as the UI sent them; it reads only `provider`
// and `model`.
struct ConversationSetup {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> permission_mode;
    std::optional<bool> sandbox_enabled;

    // The setup's provider, or "claude".
    std::string provider_or_default() const;
    bool operator==(const ConversationSetup&) const = default;
};

// One chat tab.
struct Conversation {
    std::string id;
    std::string title;
    // Set once the user named the tab; a generated title never replaces such a title.
    bool user_renamed = false;
    ConversationSetup setup;
    // Provider id to the harness's own session id, at most one per provider, in byte order.
    std::map<std::string, std::string> provider_sessions;
    // The `seq` of the latest transcript turn the user has seen; only ever raised.
    std::uint64_t read_seq = 0;
    // Queries sent in this chat during this run; the send routing adds one before each send and a
    // stop names the latest. Memory only: never written, 0 when the record is created or read.
    std::uint64_t query_count = 0;

    // A new record: a fresh version-4 UUID (lower-case, hyphenated), titled "New chat", setup all
    // absent, no provider sessions, read mark 0.
    static Conversation create();

    // Records `session_id` under `provider`, replacing an earlier one; false when that very id was
    // already bound (nothing changed), so callers save only on a change.
    bool bind_session(const std::string& provider, const std::string& session_id);

    // The same record: every field but the run's query count, which no record holds.
    bool operator==(const Conversation& other) const {
        return id == other.id && title == other.title && user_renamed == other.user_renamed && setup == other.setup &&
               provider_sessions == other.provider_sessions && read_seq == other.read_seq;
    }
};

// The conversations of a window or of one session. Invariants that `settle` restores: every id of
// `open` names a record, no id is open twice, and `active_id` is one of `open` (absent only when
// nothing is open). A record whose id is not open is a closed conversation.
struct Conversations {
    // Every conversation, open or closed, in the order added (or saved); searched in this order.
    std::vector<Conversation> conversations;
    // Ids of the open tabs, in tab order.
    std::vector<std::string> open;
    std::optional<std::string> active_id;

    // Appends the record, opens it as the last tab and makes it active. No check for an existing
    // record with the same id: callers add only records made by `Conversation::create`.
    void add(Conversation conversation);
    // Closes the tab. Fails with "Cannot close the last conversation" when fewer than two tabs are
    // open (whatever the id), "Conversation not found" when the id is not open. Answers the id of
    // the tab that became active, or nothing when the active tab did not change. The record stays.
    Result<std::optional<std::string>> close(const std::string& id);
    // Makes an open tab active; false (nothing changed) when the id is not open.
    bool activate(const std::string& id);
    // Repairs the invariants in place: unknown and repeated open ids go (the first occurrence
    // wins), and an active id that is not open becomes the first open id, or absent.
    void settle();
    // Removes the closed records whose ids are listed (open ones are never forgotten) and answers
    // them in list order.
    std::vector<Conversation> forget(const std::vector<std::string>& ids);
    // Ids of the closed records, in list order.
    std::vector<std::string> closed_ids() const;
    // The first record of each open id, in tab order; ids without a record are skipped.
    std::vector<const Conversation*> open_conversations() const;
    bool is_open(const std::string& id) const;
    bool operator==(const Conversations&) const = default;

    // The first record with that id, open or closed, or null.
    Conversation* find(const std::string& id);
    const Conversation* find(const std::string& id) const;
};

// --- JSON writers (keys in the documented order; nothing is written as null unless said) -------

// `provider`, `model`, `effort`, `permission_mode`, `sandbox_enabled`, each only when present;
// `{}` when every field is absent.
nlohmann::ordered_json setup_to_json(const ConversationSetup& setup);
// `id`, `title`, `user_renamed` (only when true), `setup`, `provider_sessions` (only when not
// empty), `read_seq`.
nlohmann::ordered_json conversation_to_json(const Conversation& conversation);
// Puts the three keys of a `Conversations` into the enclosing object, in this order:
// `conversations` (left out when empty), `open` (always), `active_id` (null when absent).
void write_conversations(const Conversations& conversations, nlohmann::ordered_json& object);
// A conversation as `conversation.json` holds it: pretty, two-space indent, `{}` for an empty
// setup.
std::string conversation_pretty(const Conversation& conversation);

// --- JSON readers (keys in any order; unknown keys skipped) --------------------------------------
// A record may also be given as an array of its field values in field order. A key given twice in
// text fails with the reader's "duplicate field" error; a missing `id` or `title`, a null or a
// mistyped value fail the read; nothing is defaulted over a bad value.

// From JSON text (files).
Result<Conversation> conversation_from_text(std::string_view text);
// From an already parsed value (command arguments, records inside other saved records).
Result<Conversation> conversation_from_json(const nlohmann::json& value);
Result<Conversation> conversation_from_json(const nlohmann::ordered_json& value);
Result<ConversationSetup> setup_from_json(const nlohmann::json& value);
Result<ConversationSetup> setup_from_json(const nlohmann::ordered_json& value);
// The three keys of a `Conversations` among the keys of `object` (the carrier's other keys are
// left alone); each optional, `active_id` null is absent, `conversations` and `open` null are type
// errors.
Result<Conversations> conversations_from_json(const nlohmann::ordered_json& object);

// The same readers for a value that sits inside a larger text: `repeated` is the strict reader's
// list of keys given twice in that text (`json::parse_ordered_reporting`) and `pointer` the JSON
// pointer of the value in it ("" for the top). A key the record claims given twice in its own
// object (a conversation's, a nested setup's, or one of the three list keys of the carrier at
// `pointer`) fails with "duplicate field `<key>`"; a repeated provider in `provider_sessions` keeps
// its last value.
Result<Conversation> conversation_from_json(const nlohmann::ordered_json& value,
                                            const std::vector<json::RepeatedKey>& repeated,
                                            const std::string& pointer);
Result<ConversationSetup> setup_from_json(const nlohmann::ordered_json& value,
                                          const std::vector<json::RepeatedKey>& repeated,
                                          const std::string& pointer);
Result<Conversations> conversations_from_json(const nlohmann::ordered_json& object,
                                              const std::vector<json::RepeatedKey>& repeated,
                                              const std::string& pointer);

}  // namespace tolvane
