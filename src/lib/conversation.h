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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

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

// The records of a `Conversations`, in order: a list shared between copies, of records shared
// between lists, that reads as a vector of `Conversation` values. A copy shares the list and every
// record with its original (a pointer copy), so a save that rebuilds every window's records, or a
// command that keeps what it may take back, copies no record; a change makes this list its own
// (a copy of its pointers) and of the one record it changes its own copy, so every other copy keeps
// what it held. Two lists that share their list hold the same records, which a save tells without
// comparing a field (`same_list`).
//
// A reference or pointer handed out for a change (`operator[]`, `at`, `front`, `back`, `find`) is
// to be used before the list is copied or changed again: after a copy it would reach records the
// copy shares. Iteration yields `const Conversation&` only.
//
// Thread-safety: a value like any other; copies may be read and changed on other threads each, as
// they share nothing that either changes (the shared parts are never changed once shared).
class ConversationRecords {
    struct Entry {
        std::shared_ptr<Conversation> record;
        // Made by this list while no copy of it was taken: only this list holds the record.
        bool own = false;
    };
    using Entries = std::vector<Entry>;

public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Conversation;
        using difference_type = std::ptrdiff_t;
        using pointer = const Conversation*;
        using reference = const Conversation&;

        const_iterator() = default;
        reference operator*() const { return *at_->record; }
        pointer operator->() const { return at_->record.get(); }
        reference operator[](difference_type n) const { return *at_[n].record; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++at_; return was; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { const_iterator was = *this; --at_; return was; }
        const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        friend class ConversationRecords;
        explicit const_iterator(Entries::const_iterator at) : at_(at) {}
        Entries::const_iterator at_{};
    };
    using iterator = const_iterator;
    using value_type = Conversation;
    using size_type = std::size_t;

    ConversationRecords() = default;
    ConversationRecords(std::initializer_list<Conversation> records);
    ConversationRecords(std::vector<Conversation> records);
    ConversationRecords(const ConversationRecords& other);
    ConversationRecords(ConversationRecords&& other) noexcept;
    ConversationRecords& operator=(const ConversationRecords& other);
    ConversationRecords& operator=(ConversationRecords&& other) noexcept;
    ConversationRecords& operator=(std::initializer_list<Conversation> records);
    ConversationRecords& operator=(std::vector<Conversation> records);
    ~ConversationRecords() = default;

    std::size_t size() const { return list_ ? list_->size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return const_iterator(entries().begin()); }
    const_iterator end() const { return const_iterator(entries().end()); }
    const Conversation& operator[](std::size_t i) const { return *entries()[i].record; }
    const Conversation& at(std::size_t i) const { return *entries().at(i).record; }
    const Conversation& front() const { return *entries().front().record; }
    const Conversation& back() const { return *entries().back().record; }
    // The record, made this list's own first.
    Conversation& operator[](std::size_t i) { return own_record(i); }
    Conversation& at(std::size_t i);
    Conversation& front() { return own_record(0); }
    Conversation& back() { return own_record(size() - 1); }

    // The first record with that id, or null; the mutable one made this list's own first.
    const Conversation* find(std::string_view id) const;
    Conversation* find(std::string_view id);

    void push_back(Conversation record);
    void reserve(std::size_t n);
    template <class It>
    void assign(It first, It last) {
        Entries made;
        for (; first != last; ++first) made.push_back(Entry{std::make_shared<Conversation>(*first), true});
        replace(std::move(made));
    }
    void clear();
    // Removes every record the predicate holds for; answers how many went.
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        if (std::none_of(begin(), end(), pred)) return 0;
        Entries& all = own_entries();
        const std::size_t before = all.size();
        std::erase_if(all, [&](const Entry& e) { return pred(static_cast<const Conversation&>(*e.record)); });
        return before - all.size();
    }
    // Copies of the records, in order.
    std::vector<Conversation> to_vector() const;

    // Whether both share one list: every record the same, nothing changed in either since one was
    // copied from the other (or both are empty).
    bool same_list(const ConversationRecords& other) const { return list_ == other.list_ || (empty() && other.empty()); }
    // Whether the record at `i` is the very record at `j` of `other` (shared, not only equal).
    bool same_record(std::size_t i, const ConversationRecords& other, std::size_t j) const {
        return entries()[i].record == other.entries()[j].record;
    }
    // The record at `i` as shared; a list that handed one out makes its own copy before a change.
    std::shared_ptr<const Conversation> shared(std::size_t i) const;
    // The same records in the same order: shared ones without comparing a field.
    bool operator==(const ConversationRecords& other) const;

private:
    const Entries& entries() const;
    Entries& own_entries();
    Conversation& own_record(std::size_t i);
    void replace(Entries made);
    void disown() const {
        if (owned_.load(std::memory_order_relaxed)) owned_.store(false, std::memory_order_relaxed);
    }

    std::shared_ptr<Entries> list_;
    // No copy of `list_` was taken since this list made it: it may be changed in place.
    mutable std::atomic<bool> owned_{false};
};

// The conversations of a window or of one session. Invariants that `settle` restores: every id of
// `open` names a record, no id is open twice, and `active_id` is one of `open` (absent only when
// nothing is open). A record whose id is not open is a closed conversation.
struct Conversations {
    // Every conversation, open or closed, in the order added (or saved); searched in this order.
    ConversationRecords conversations;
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
