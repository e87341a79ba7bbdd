// The saved conversation lists: their writer and strict reader, the id form made from a live
// list, and the live list rebuilt from whichever form was saved.
#include "project_records/conversation_lists.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "project_records/json_members.h"

namespace project_records {
namespace {

// Turns saved conversation lists into JSON and back, and rebuilds a live list from them. Reading
// runs from `persisted_conversations_from_json` through `lists_read_tabs` to
// `persisted_tab_from_json`, which takes a tab as an object or as a positional array; both end in
// `lists_tab_member`, which knows a member by its position in this table, so the table and that
// switch must keep the same order. `hydrate` then rebuilds from one saved form, and the first
// error met stops a read.
constexpr std::array<std::string_view, TAB_MEMBERS> LISTS_TAB_KEYS = {
    "id",    "conversation", "conversation_id", "session_id",   "label", "provider",
    "model", "effort",       "sandbox_enabled", "user_renamed", "unread"};

// One member of a tab by its position in member order; null is absent for every member but `id`
// and `user_renamed`, which has a default instead.
tolvane::Status lists_tab_member(std::size_t index, const nlohmann::ordered_json& value, PersistedTab& tab,
                           const std::vector<json::RepeatedKey>& repeated, const std::string& pointer) {
    // The case numbers are positions in `LISTS_TAB_KEYS` ("label" is 4, "user_renamed" is 9). They
    // are also the positions in the array form, so a key inserted in the middle would change what
    // saved arrays mean.
    switch (index) {
        case 0: return json_members::read_text(value, tab.id);
        case 1: {
            if (value.is_null()) {
                tab.conversation.reset();
                return {};
            }
            auto conversation = tolvane::conversation_from_json(value, repeated, pointer);
            if (!conversation) return tolvane::fail(conversation.error());
            tab.conversation = std::move(conversation).value();
            return {};
        }
        case 2: return json_members::read_optional_text(value, tab.conversation_id);
        case 3: return json_members::read_optional_text(value, tab.session_id);
        case 4: return json_members::read_optional_text(value, tab.label);
        case 5: return json_members::read_optional_text(value, tab.provider);
        case 6: return json_members::read_optional_text(value, tab.model);
        case 7: return json_members::read_optional_text(value, tab.effort);
        case 8: return json_members::read_optional_flag(value, tab.sandbox_enabled);
        case 9: return json_members::read_flag(value, tab.user_renamed);
        // Position 10, `unread`. Both callers keep the index below the member count: the array
        // form by its length check, the object form by looping over the key table.
        default: return json_members::read_optional_text(value, tab.unread);
    }
}

tolvane::Result<std::vector<PersistedTab>> lists_read_tabs(const nlohmann::ordered_json& value,
                                                     const std::vector<json::RepeatedKey>& repeated,
                                                     const std::string& pointer) {
    if (!value.is_array()) return json_members::invalid_type(value, "a sequence");
    std::vector<PersistedTab> tabs;
    tabs.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The element's own pointer goes along, so that repeated keys are matched to this tab and
        // not to its neighbours.
        auto tab = persisted_tab_from_json(value[i], repeated, json_members::element_pointer(pointer, i));
        if (!tab) return tolvane::fail(tab.error());
        tabs.push_back(std::move(tab).value());
    }
    return tabs;
}

// The conversation a tab stands for, before it is added to the list.
tolvane::Conversation lists_conversation_of_tab(const PersistedTab& tab, const LastTurnLookup& last_turn) {
    tolvane::Conversation conversation;
    // An embedded conversation is taken whole: the tab's own label, model, session and other
    // members are then ignored, even when set.
    if (tab.conversation) {
        conversation = *tab.conversation;
    } else {
        // Starts from a fresh conversation and lays the saved members over it; a tab without
        // `conversation_id` keeps the id it got here.
        conversation = tolvane::Conversation::create();
        if (tab.conversation_id) conversation.id = *tab.conversation_id;
        if (tab.label) conversation.title = *tab.label;
        conversation.user_renamed = tab.user_renamed;
        conversation.setup.provider = tab.provider;
        conversation.setup.model = tab.model;
        conversation.setup.effort = tab.effort;
        conversation.setup.sandbox_enabled = tab.sandbox_enabled;
        // A session is bound under a provider, so a tab that saved none falls back to
        // `DEFAULT_PROVIDER`.
        if (tab.session_id)
            conversation.bind_session(tab.provider.value_or(tolvane::DEFAULT_PROVIDER), *tab.session_id);
    }
    // A tab without an embedded conversation or an `unread` member counts as read up to its last
    // turn, or 0 when the lookup finds none. This must follow the id assignment above, as the
    // lookup goes by the final id. An `unread` that is present but empty still skips it.
    if (!tab.conversation && !tab.unread) conversation.read_seq = last_turn(conversation.id).value_or(0);
    return conversation;
}

tolvane::Conversations lists_from_tabs(const PersistedConversations& lists, const LastTurnLookup& last_turn) {
    tolvane::Conversations list;
    std::optional<std::string> active;
    // Tabs past the limit are dropped from the end. If the active tab is among them, no active
    // conversation is carried over.
    const std::size_t taken = std::min(lists.tabs.size(), RESTORE_LIMIT);
    for (std::size_t i = 0; i < taken; ++i) {
        const PersistedTab& tab = lists.tabs[i];
        tolvane::Conversation conversation = lists_conversation_of_tab(tab, last_turn);
        // `active_tab_id` names a tab, while the live list wants a conversation id, so it is
        // translated here: active tab "t2" holding conversation "c7" gives "c7". The id is copied
        // before the conversation is moved into the list. Should two tabs share the id, the later
        // one wins.
        if (lists.active_tab_id && *lists.active_tab_id == tab.id) active = conversation.id;
        list.add(std::move(conversation));
    }
    // Closed conversations have a limit of their own, so the result can hold up to twice
    // `RESTORE_LIMIT` conversations.
    const std::size_t past = std::min(lists.past_conversation_ids.size(), RESTORE_LIMIT);
    for (std::size_t i = 0; i < past; ++i) {
        const std::string& id = lists.past_conversation_ids[i];
        tolvane::Conversation closed = tolvane::Conversation::create();
        closed.id = id;
        closed.read_seq = last_turn(id).value_or(0);
        // Pushed directly rather than through `add`, so `open` does not gain the closed
        // conversation.
        list.conversations.push_back(std::move(closed));
    }
    // Set after the adds, so it replaces whatever they left in `active_id`, with nothing when no
    // tab matched.
    list.active_id = std::move(active);
    return list;
}

tolvane::Conversations lists_from_ids(const PersistedConversations& lists, const ConversationLoader& load) {
    tolvane::Conversations list;
    const std::size_t taken = std::min(lists.ids.size(), RESTORE_LIMIT);
    list.conversations.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i) {
        // An id the loader has no conversation for is skipped and the others keep their order: ids
        // a, b, c with b not found give a, c. A skipped id still counts towards the limit.
        if (auto found = load(lists.ids[i])) list.conversations.push_back(std::move(*found));
    }
    // Copied as saved, without regard to conversations skipped or cut off above, so these may name
    // ids that are not in the list until `hydrate` settles it.
    list.open = lists.conversations.open;
    list.active_id = lists.conversations.active_id;
    return list;
}

tolvane::Conversations lists_from_inline(const PersistedConversations& lists) {
    tolvane::Conversations list;
    const auto& records = lists.conversations.conversations;
    const std::size_t taken = std::min(records.size(), RESTORE_LIMIT);
    // Copies the first `taken` records, since the saved lists are const and stay usable
    // afterwards.
    list.conversations.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(taken));
    list.open = lists.conversations.open;
    list.active_id = lists.conversations.active_id;
    return list;
}

}  // namespace

nlohmann::ordered_json persisted_tab_json(const PersistedTab& tab) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = tab.id;
    if (tab.conversation) out["conversation"] = tolvane::conversation_to_json(*tab.conversation);
    // The table order is the order in the output, as `ordered_json` keeps insertion order.
    // Pointers avoid copying the texts; in the loop, the first `*` reaches the optional and the
    // second its string.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"conversation_id", &tab.conversation_id}, {"session_id", &tab.session_id}, {"label", &tab.label},
        {"provider", &tab.provider},               {"model", &tab.model},           {"effort", &tab.effort}};
    for (const auto& [key, text] : texts) {
        if (*text) out[key] = **text;
    }
    if (tab.sandbox_enabled) out["sandbox_enabled"] = *tab.sandbox_enabled;
    // Written only when true; a reader that finds no such member leaves the default in place.
    if (tab.user_renamed) out["user_renamed"] = true;
    if (tab.unread) out["unread"] = *tab.unread;
    return out;
}

tolvane::Result<PersistedTab> persisted_tab_from_json(const nlohmann::ordered_json& value,
                                                      const std::vector<json::RepeatedKey>& repeated,
                                                      const std::string& pointer) {
    PersistedTab tab;
    if (value.is_array()) {
        // A shorter array is accepted and leaves the remaining members at their defaults: ["t1",
        // null, "c7"] gives id "t1", no conversation and conversation_id "c7". Only an empty or
        // overlong one is refused.
        if (value.empty() || value.size() > TAB_MEMBERS) {
            return tolvane::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected struct PersistedTab with 11 elements");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto read = lists_tab_member(i, value[i], tab, repeated, json_members::element_pointer(pointer, i));
            if (!read) return tolvane::fail(read.error());
        }
        return tab;
    }
    if (!value.is_object()) return json_members::invalid_type(value, "struct PersistedTab");
    // A JSON object here holds one value per name, so a repeat shows only in `repeated`, gathered
    // separately. Names outside this list are not checked.
    if (auto key = json_members::repeated_among(repeated, pointer,
                                      {"id", "conversation", "conversation_id", "session_id", "label", "provider",
                                       "model", "effort", "sandbox_enabled", "user_renamed", "unread"}))
        return json_members::duplicate_field(*key);
    bool has_id = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A key that matches no entry falls through the loop and is ignored, so unknown members do
        // not fail the read.
        for (std::size_t i = 0; i < LISTS_TAB_KEYS.size(); ++i) {
            if (it.key() != LISTS_TAB_KEYS[i]) continue;
            has_id = has_id || i == 0;
            auto read = lists_tab_member(i, it.value(), tab, repeated, json_members::member_pointer(pointer, it.key()));
            if (!read) return tolvane::fail(read.error());
        }
    }
    // The array form needs no such check: it is never empty, and its first element is the id.
    if (!has_id) return json_members::missing_field("id");
    return tab;
}

// Fills only the id form, plus `open` and `active_id`. The conversations themselves are not
// included, so `hydrate` needs a loader that can find each one by its id.
PersistedConversations PersistedConversations::of(const tolvane::Conversations& list) {
    PersistedConversations lists;
    lists.ids.reserve(list.conversations.size());
    for (const auto& conversation : list.conversations) lists.ids.push_back(conversation.id);
    lists.conversations.open = list.open;
    lists.conversations.active_id = list.active_id;
    return lists;
}

tolvane::Conversations PersistedConversations::hydrate(const ConversationLoader& load,
                                                       const LastTurnLookup& last_turn) const {
    tolvane::Conversations list;
    // The first form that is not empty wins and the rest are ignored: with both `ids` and `tabs`
    // saved, the tabs are not looked at. `load` serves only the id form and `last_turn` only the
    // tab form.
    if (!conversations.conversations.empty()) {
        list = lists_from_inline(*this);
    } else if (!ids.empty()) {
        list = lists_from_ids(*this, load);
    } else if (!tabs.empty()) {
        list = lists_from_tabs(*this, last_turn);
    } else {
        list.open = conversations.open;
        list.active_id = conversations.active_id;
    }
    // Runs for every form, because the branches above do not check the saved `open` and
    // `active_id` against what was actually restored.
    list.settle();
    return list;
}

void write_persisted_conversations(const PersistedConversations& lists, nlohmann::ordered_json& object) {
    // Empty lists are left out; the reader leaves a missing member empty, so both read back the
    // same.
    if (!lists.ids.empty()) object["ids"] = lists.ids;
    tolvane::write_conversations(lists.conversations, object);
    // `write_conversations` puts `conversations`, `open` and `active_id`; the tab form follows.
    if (!lists.tabs.empty()) {
        nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
        for (const auto& tab : lists.tabs) tabs.push_back(persisted_tab_json(tab));
        object["tabs"] = std::move(tabs);
    }
    if (lists.active_tab_id) object["active_tab_id"] = *lists.active_tab_id;
    if (!lists.past_conversation_ids.empty()) object["past_conversation_ids"] = lists.past_conversation_ids;
}

tolvane::Result<PersistedConversations> persisted_conversations_from_json(
    const nlohmann::ordered_json& object, const std::vector<json::RepeatedKey>& repeated, const std::string& pointer) {
    if (!object.is_object()) return json_members::invalid_type(object, "a map");
    // Covers only the four members read in this function; the same `repeated` list is passed on
    // below with the rest.
    if (auto key =
            json_members::repeated_among(repeated, pointer, {"ids", "tabs", "active_tab_id", "past_conversation_ids"}))
        return json_members::duplicate_field(*key);
    PersistedConversations lists;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const auto& value = it.value();
        // Starts as success, so keys handled elsewhere or unknown pass the check at the end of the
        // loop.
        tolvane::Status read;
        if (key == "ids") {
            read = json_members::read_text_list(value, lists.ids);
        } else if (key == "tabs") {
            auto tabs = lists_read_tabs(value, repeated, json_members::member_pointer(pointer, key));
            if (!tabs) return tolvane::fail(tabs.error());
            lists.tabs = std::move(tabs).value();
        } else if (key == "active_tab_id") {
            read = json_members::read_optional_text(value, lists.active_tab_id);
        } else if (key == "past_conversation_ids") {
            read = json_members::read_text_list(value, lists.past_conversation_ids);
        }
        if (!read) return tolvane::fail(read.error());
    }
    // `conversations`, `open` and `active_id` sit beside the members above in the same object, so
    // the whole object is handed over, with the same pointer. An error in the members above is
    // therefore reported first.
    auto list = tolvane::conversations_from_json(object, repeated, pointer);
    if (!list) return tolvane::fail(list.error());
    lists.conversations = std::move(list).value();
    return lists;
}

}  // namespace project_records
