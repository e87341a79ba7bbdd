// The saved conversation lists of a window, a session or a workspace: `PersistedConversations`
// and the tab of its oldest form, `PersistedTab`. Their members are written as keys of the
// carrier's own JSON object (the project state, a saved session, an earlier build's window record),
// never as a nested object, and read back from the carrier's object in the same way.
//
// The lists come in three forms; this build writes only the first:
//   id form      `ids` (every conversation, open or closed, in list order), `open`, `active_id`;
//                the records themselves live in their `conversation.json` files;
//   inline form  `conversations` (whole records), `open`, `active_id`;
//   tab form     `tabs`, `active_tab_id`, `past_conversation_ids`.
//
// Thread-safety: plain values and pure functions; `hydrate` calls the lookups it is given on the
// caller's thread and takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "json/json.h"
#include "lib/conversation.h"

namespace project_records {

// At most this many conversations, ids, tabs and sessions are taken when a window is built.
inline constexpr std::size_t RESTORE_LIMIT = 200;

// The conversation stored in `conversation.json` for that id in the window's folder, or none
// (missing, unparsable, or a window without a folder).
using ConversationLoader = std::function<std::optional<tolvane::Conversation>(const std::string& id)>;
// The sequence number of the last turn recorded in that conversation's transcript, or none.
using LastTurnLookup = std::function<std::optional<std::uint64_t>(const std::string& id)>;

// One tab of the oldest form of the lists. A tab has no permission mode.
struct PersistedTab {
    std::string id{};                                      // required; matched against `active_tab_id`
    std::optional<tolvane::Conversation> conversation{};  // the tab's whole record
    std::optional<std::string> conversation_id{};
    std::optional<std::string> session_id{};               // the harness's own session id
    std::optional<std::string> label{};                    // the tab's title
    std::optional<std::string> provider{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<bool> sandbox_enabled{};
    bool user_renamed = false;
    std::optional<std::string> unread{};  // only its presence matters
    bool operator==(const PersistedTab&) const = default;
};

// The keys of a tab, in their order (also the order of the array form).
inline constexpr std::size_t TAB_MEMBERS = 11;

// `id`, then each member only when set (`user_renamed` only when true), in the order above.
nlohmann::ordered_json persisted_tab_json(const PersistedTab& tab);
// A tab from an object (keys matched exactly, others skipped, null is absent for every member but
// `id` and `user_renamed`) or from an array of one to eleven members in member order (the missing
// ones default). Errors: "missing field `id`", "duplicate field `<key>`" (a tab key given twice in
// this object), "invalid length N, expected struct PersistedTab with 11 elements", "invalid type:
// <found>, expected struct PersistedTab", and the field reads' errors ("invalid type: ...,
// expected a string", ...). `repeated` and `pointer` as in referenced_folder.h.
tolvane::Result<PersistedTab> persisted_tab_from_json(const nlohmann::ordered_json& value,
                                                      const std::vector<json::RepeatedKey>& repeated = {},
                                                      const std::string& pointer = "");

struct PersistedConversations {
    std::vector<std::string> ids{};
    // The inline form's records with `open` and `active_id`; the id form uses only the latter two.
    tolvane::Conversations conversations{};
    std::vector<PersistedTab> tabs{};
    std::optional<std::string> active_tab_id{};
    std::vector<std::string> past_conversation_ids{};

    // The id form of a live list: `ids` every record's id in list order, `open` and `active_id`
    // copied; nothing else set (the records go to their own files).
    static PersistedConversations of(const tolvane::Conversations& list);

    // The live list, from the first form that applies:
    //   inline (`conversations` not empty): copies of the first RESTORE_LIMIT records, `open` and
    //     `active_id` copied;
    //   id (`ids` not empty): the loader asked for each of the first RESTORE_LIMIT ids in order,
    //     ids it has no record for skipped; `open` and `active_id` copied;
    //   tab (`tabs` not empty): each of the first RESTORE_LIMIT tabs becomes a conversation that is
    //     added and opened: the tab's `conversation`, else a new one (`Conversation::create`) with
    //     `conversation_id` as id, `label` as title, `user_renamed`, a setup of `provider`, `model`,
    //     `effort`, `sandbox_enabled`, and `session_id` bound to the tab's provider or "claude";
    //     a tab with neither `conversation` nor `unread` is read up to the last-turn lookup (0 when
    //     none); the tab whose `id` is `active_tab_id` gives the active id. Then each of the
    //     first RESTORE_LIMIT ids of `past_conversation_ids` becomes a closed "New chat" read up
    //     to its last turn;
    //   else no conversation, `open` and `active_id` copied.
    // Finally `settle`: unknown open ids go, and the first open one is active when the active id
    // is not open.
    tolvane::Conversations hydrate(const ConversationLoader& load, const LastTurnLookup& last_turn) const;
    bool operator==(const PersistedConversations&) const = default;
};

// Puts the lists' keys into the carrier's object, in this order: `ids` (when not empty),
// `conversations` (when not empty), `open` (always), `active_id` (always, null when absent),
// `tabs` (when not empty), `active_tab_id` (when set), `past_conversation_ids` (when not empty).
void write_persisted_conversations(const PersistedConversations& lists, nlohmann::ordered_json& object);

// Reads the lists from the members of the carrier's `object` that are theirs (`ids`, `tabs`,
// `active_tab_id`, `past_conversation_ids`, then through `Conversations` `conversations`, `open`,
// `active_id`), in file order; the carrier's own keys are not among them and every other member
// is left alone. Each member defaults when absent; null is absent for `active_id` and
// `active_tab_id` and a type error elsewhere. Errors: "duplicate field `<key>`" for one of the
// seven keys given twice in this object (the carrier's `pointer`), "invalid type: <found>,
// expected a map" when `object` is no object, and the errors of the members' reads, tabs and
// conversation records included (the first in file order).
tolvane::Result<PersistedConversations> persisted_conversations_from_json(
    const nlohmann::ordered_json& object, const std::vector<json::RepeatedKey>& repeated = {},
    const std::string& pointer = "");

}  // namespace project_records
