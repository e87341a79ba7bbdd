// Conversation records: creation, tab operations and the JSON writers. The readers are in
// conversation_json.cpp.
#include "lib/conversation.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "json/json.h"
#include "lib/uuid.h"

namespace tolvane {

std::string ConversationSetup::provider_or_default() const { return provider.value_or(DEFAULT_PROVIDER); }

Conversation Conversation::create() {
    Conversation c;
    c.id = uuid_v4();
    c.title = "New chat";
    return c;
}

// Answers whether anything changed: binding the same session again gives false, while a new
// provider or a different session id gives true and replaces the old one.
bool Conversation::bind_session(const std::string& provider, const std::string& session_id) {
    auto found = provider_sessions.find(provider);
    if (found != provider_sessions.end() && found->second == session_id) return false;
    provider_sessions[provider] = session_id;
    return true;
}

ConversationRecords::ConversationRecords(std::initializer_list<Conversation> records) {
    assign(records.begin(), records.end());
}

// The records are moved into fresh allocations that nobody else holds, so they are marked as owned
// and the first write needs no clone.
ConversationRecords::ConversationRecords(std::vector<Conversation> records) {
    Entries made;
    made.reserve(records.size());
    for (auto& record : records) made.push_back(Entry{std::make_shared<Conversation>(std::move(record)), true});
    replace(std::move(made));
}

// Copying shares the list instead of the records' contents. The source is disowned as well,
// because both sides now point at one list and neither may change it in place.
ConversationRecords::ConversationRecords(const ConversationRecords& other) : list_(other.list_) { other.disown(); }

// Ownership travels with the list. The moved-from object is left with a null list, which reads as
// empty.
ConversationRecords::ConversationRecords(ConversationRecords&& other) noexcept
    : list_(std::move(other.list_)), owned_(other.owned_.load(std::memory_order_relaxed)) {
    other.owned_.store(false, std::memory_order_relaxed);
}

ConversationRecords& ConversationRecords::operator=(const ConversationRecords& other) {
    // Without this return, assigning a list to itself would drop its ownership and cost a needless
    // copy at the next write.
    if (this == &other) return *this;
    other.disown();
    list_ = other.list_;
    owned_.store(false, std::memory_order_relaxed);
    return *this;
}

ConversationRecords& ConversationRecords::operator=(ConversationRecords&& other) noexcept {
    if (this == &other) return *this;
    list_ = std::move(other.list_);
    owned_.store(other.owned_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.owned_.store(false, std::memory_order_relaxed);
    return *this;
}

ConversationRecords& ConversationRecords::operator=(std::initializer_list<Conversation> records) {
    assign(records.begin(), records.end());
    return *this;
}

ConversationRecords& ConversationRecords::operator=(std::vector<Conversation> records) {
    return *this = ConversationRecords(std::move(records));
}

// A null list stands for an empty one; readers get a shared empty vector, so reading allocates no
// list.
const ConversationRecords::Entries& ConversationRecords::entries() const {
    static const Entries none;
    return list_ ? *list_ : none;
}

// The first of two copy-on-write levels, to be called before the entry list is changed. Say B is a
// copy of A with 3 records: B.push_back gives B a new vector of 3 pointers and then adds the
// fourth, while A keeps the old vector and the 3 records stay shared.
ConversationRecords::Entries& ConversationRecords::own_entries() {
    if (!list_) {
        list_ = std::make_shared<Entries>();
    } else if (!owned_.load(std::memory_order_relaxed)) {
        // Shared with a copy: this list takes its own pointers, and every record stays shared.
        auto made = std::make_shared<Entries>();
        // The extra place lets one `push_back` follow without a second allocation.
        made->reserve(list_->size() + 1);
        // `own` is false because the other list still points at the same record; `own_record`
        // clones it before a write.
        for (const Entry& entry : *list_) made->push_back(Entry{entry.record, false});
        list_ = std::move(made);
    }
    owned_.store(true, std::memory_order_relaxed);
    return *list_;
}

// The second level: the list is made private first, then just the record at `i` is cloned if it
// may be shared. The caller must be done writing through the reference before this list is copied,
// since the copy would share that record and see the later changes. `i` must be in range.
Conversation& ConversationRecords::own_record(std::size_t i) {
    Entry& entry = own_entries()[i];
    if (!entry.own) {
        entry.record = std::make_shared<Conversation>(*entry.record);
        entry.own = true;
    }
    return *entry.record;
}

// Puts a new list in place rather than editing the old one, so copies that still hold the old list
// are unaffected.
void ConversationRecords::replace(Entries made) {
    list_ = std::make_shared<Entries>(std::move(made));
    owned_.store(true, std::memory_order_relaxed);
}

Conversation& ConversationRecords::at(std::size_t i) {
    // The check comes before `own_record`, so a bad index throws without copying a shared list.
    if (i >= size()) (void)entries().at(i);  // throws std::out_of_range as a vector's would
    return own_record(i);
}

const Conversation* ConversationRecords::find(std::string_view id) const {
    for (const Entry& entry : entries()) {
        if (entry.record->id == id) return entry.record.get();
    }
    return nullptr;
}

// The search reads the shared entries and takes ownership only on a hit, so a miss copies nothing.
// `own_record` may replace the list that `all` refers to, which is why the loop returns at once.
// Callers that only read should use the const overload, which does not clone.
Conversation* ConversationRecords::find(std::string_view id) {
    const Entries& all = entries();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].record->id == id) return &own_record(i);
    }
    return nullptr;
}

void ConversationRecords::push_back(Conversation record) {
    own_entries().push_back(Entry{std::make_shared<Conversation>(std::move(record)), true});
}

void ConversationRecords::reserve(std::size_t n) { own_entries().reserve(n); }

// Lets go of this object's hold on the list; copies keep their records.
void ConversationRecords::clear() {
    list_.reset();
    owned_.store(false, std::memory_order_relaxed);
}

std::vector<Conversation> ConversationRecords::to_vector() const { return std::vector<Conversation>(begin(), end()); }

// Disowning first makes the next write through this object treat its records as shared and clone
// them, so the pointer handed out keeps showing the record as it was.
std::shared_ptr<const Conversation> ConversationRecords::shared(std::size_t i) const {
    disown();
    return entries()[i].record;
}

// The order of the records counts. Lists that share storage are equal without a look inside, and
// below, records behind the same pointer skip the comparison of their contents.
bool ConversationRecords::operator==(const ConversationRecords& other) const {
    if (same_list(other)) return true;
    const Entries& mine = entries();
    const Entries& theirs = other.entries();
    if (mine.size() != theirs.size()) return false;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        if (mine[i].record != theirs[i].record && !(*mine[i].record == *theirs[i].record)) return false;
    }
    return true;
}

// The id is read twice before the move in the last step, which may leave `conversation.id` empty.
// The new tab goes last and becomes the active one.
void Conversations::add(Conversation conversation) {
    open.push_back(conversation.id);
    active_id = conversation.id;
    conversations.push_back(std::move(conversation));
}

// Closes the tab but keeps the record, which then counts among `closed_ids`. The answer holds the
// new active id only when the active tab was the one closed. The size check comes first, so with a
// single tab an unknown id also gets the "last conversation" error.
Result<std::optional<std::string>> Conversations::close(const std::string& id) {
    if (open.size() < 2) return fail("Cannot close the last conversation");
    auto it = std::find(open.begin(), open.end(), id);
    if (it == open.end()) return fail("Conversation not found");
    const std::size_t n = static_cast<std::size_t>(it - open.begin());
    const std::size_t before = open.size();
    open.erase(it);
    if (active_id != id) return std::optional<std::string>{};
    // The right-hand neighbour has moved into place `n`; `before - 2` is the last index after the
    // erase. With tabs a, b, c, closing b gives min(1, 1), which is c; closing c gives min(2, 1),
    // which is b. At least two tabs were open, so the subtraction cannot wrap.
    active_id = open[std::min(n, before - 2)];
    return std::optional<std::string>{*active_id};
}

bool Conversations::activate(const std::string& id) {
    if (!is_open(id)) return false;
    active_id = id;
    return true;
}

// Brings the tabs back in line with the records: ids without a record and repeats go, and the
// first place of each id is kept. With records a and b, tabs a, b, a, x become a, b, and an active
// x becomes a. With no tab left there is no active id.
void Conversations::settle() {
    std::set<std::string> known;
    for (const auto& c : conversations) known.insert(c.id);
    std::set<std::string> kept;
    std::vector<std::string> settled;
    for (const auto& id : open) {
        if (known.count(id) && kept.insert(id).second) settled.push_back(id);
    }
    open = std::move(settled);
    if (active_id && kept.count(*active_id)) return;
    active_id = open.empty() ? std::nullopt : std::optional<std::string>(open.front());
}

// Listed ids that are still open are passed over, so a tab does not lose its record here. The
// answer follows the order of the records, not of `ids`.
std::vector<Conversation> Conversations::forget(const std::vector<std::string>& ids) {
    const std::set<std::string> listed(ids.begin(), ids.end());
    std::vector<Conversation> removed;
    const auto forgotten = [&](const Conversation& c) { return !is_open(c.id) && listed.count(c.id) > 0; };
    for (const auto& c : conversations) {
        if (forgotten(c)) removed.push_back(c);
    }
    // The same test picks the copies above and the erased records here, so the answer matches what
    // was removed; the copies must be taken first.
    conversations.erase_if(forgotten);
    return removed;
}

std::vector<std::string> Conversations::closed_ids() const {
    std::vector<std::string> ids;
    for (const auto& c : conversations) {
        if (!is_open(c.id)) ids.push_back(c.id);
    }
    return ids;
}

// Follows the order of the tabs and skips an id that has no record. The pointers lead into the
// record list, so use them before it is changed.
std::vector<const Conversation*> Conversations::open_conversations() const {
    std::vector<const Conversation*> out;
    for (const auto& id : open) {
        if (const auto* c = find(id)) out.push_back(c);
    }
    return out;
}

bool Conversations::is_open(const std::string& id) const {
    return std::find(open.begin(), open.end(), id) != open.end();
}

Conversation* Conversations::find(const std::string& id) { return conversations.find(id); }

const Conversation* Conversations::find(const std::string& id) const { return conversations.find(id); }

// An unset choice is left out rather than written as its default, so it stays distinct from a
// choice that was made.
nlohmann::ordered_json setup_to_json(const ConversationSetup& setup) {
    auto out = nlohmann::ordered_json::object();
    if (setup.provider) out["provider"] = *setup.provider;
    if (setup.model) out["model"] = *setup.model;
    if (setup.effort) out["effort"] = *setup.effort;
    if (setup.permission_mode) out["permission_mode"] = *setup.permission_mode;
    if (setup.sandbox_enabled) out["sandbox_enabled"] = *setup.sandbox_enabled;
    return out;
}

// `setup` is written even when it is {}, whereas `user_renamed` and `provider_sessions` appear
// only when they say something.
nlohmann::ordered_json conversation_to_json(const Conversation& conversation) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = conversation.id;
    out["title"] = conversation.title;
    if (conversation.user_renamed) out["user_renamed"] = true;
    out["setup"] = setup_to_json(conversation.setup);
    if (!conversation.provider_sessions.empty()) {
        auto sessions = nlohmann::ordered_json::object();
        for (const auto& [provider, id] : conversation.provider_sessions) sessions[provider] = id;
        out["provider_sessions"] = std::move(sessions);
    }
    out["read_seq"] = conversation.read_seq;
    return out;
}

// Adds to the caller's object and leaves its other keys alone. Without records the "conversations"
// key is not touched; `open` and `active_id` are written regardless, with null for no active tab.
void write_conversations(const Conversations& conversations, nlohmann::ordered_json& object) {
    if (!conversations.conversations.empty()) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& c : conversations.conversations) list.push_back(conversation_to_json(c));
        object["conversations"] = std::move(list);
    }
    object["open"] = conversations.open;
    object["active_id"] = conversations.active_id ? nlohmann::ordered_json(*conversations.active_id)
                                                  : nlohmann::ordered_json(nullptr);
}

std::string conversation_pretty(const Conversation& conversation) {
    return json::pretty(conversation_to_json(conversation));
}

}  // namespace tolvane
