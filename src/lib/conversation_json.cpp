// Reading conversation records from JSON: object form (keys in any order, unknown keys skipped),
// array form (field values in field order), from text or from an already parsed value. The
// messages follow the strict decoders elsewhere in the core ("missing field `id`", "duplicate
// field `id`", "invalid type: null, expected a string", "invalid length 1, expected struct
// Conversation with 6 elements").
#include <array>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "lib/conversation.h"

namespace tolvane {
namespace {

// Turns parsed JSON into conversation records, setups and conversation lists. The public functions
// at the end only choose the value, the list of repeated keys and the pointer to start from, then
// hand over to one reader per shape. A record reader turns each key or array position into an
// index, and a switch on that index stores the value, going down into the setup reader for a
// nested setup. The pointer grows along the way, so repeated keys can be matched to the object
// they stood in. The first failure ends the read and its message is passed up unchanged.
constexpr std::array<const char*, 6> CONVERSATION_KEYS = {"id",    "title",           "user_renamed",
                                                          "setup", "provider_sessions", "read_seq"};
// The position in this table is the index `setup_field` switches on, and also the element position
// in the array form. Reordering or inserting a key therefore means changing that switch too, and
// changes what saved arrays mean.
constexpr std::array<const char*, 5> SETUP_KEYS = {"provider", "model", "effort", "permission_mode",
                                                   "sandbox_enabled"};

// Keys repeated in the text the record was read from, when it was read from text. Only the keys a
// record claims fail the read; a repeated unknown key, or one inside the provider map, keeps its
// last value as the reader left it.
struct Repeats {
    // Borrowed, so the vector must outlive the read. Null means no list was supplied, and then no
    // key counts as repeated.
    const std::vector<json::RepeatedKey>* list = nullptr;

    // Answers the first listed repeat that sits in exactly the object at `pointer` and is one of
    // `keys`. With pointer "/setup", a repeated `model` at "/setup" matches, while one at "" or
    // deeper down does not.
    template <std::size_t N>
    std::optional<std::string> claimed(const std::string& pointer, const std::array<const char*, N>& keys) const {
        if (!list) return std::nullopt;
        for (const auto& r : *list) {
            if (r.object_pointer != pointer) continue;
            for (const char* key : keys) {
                if (r.key == key) return r.key;
            }
        }
        return std::nullopt;
    }
};

Err<std::string> duplicate_field(const std::string& key) { return fail("duplicate field `" + key + "`"); }

// Builds a `json::Value` from either JSON type, so the templates here can serve sorted and ordered
// input while the `json::` helpers see one type.
template <class V>
json::Value plain(const V& value) {
    return json::Value(value);
}

template <class V>
Err<std::string> invalid_type(const V& value, const std::string& expected) {
    return fail("invalid type: " + json::describe(plain(value)) + ", expected " + expected);
}

// Strict: a null fails here, so callers that accept null must test for it first.
template <class V>
Result<std::string> text_of(const V& value) {
    return json::as_string(plain(value));
}

// A setup field: null and missing are both absent.
template <class V>
Status optional_text(const V& value, std::optional<std::string>& field) {
    // Leaves the field unset, which stays distinct from an empty string: "" is stored as present
    // text.
    if (value.is_null()) return {};
    auto text = text_of(value);
    if (!text) return fail(text.error());
    field = std::move(text).value();
    return {};
}

template <class V>
Status optional_flag(const V& value, std::optional<bool>& field) {
    if (value.is_null()) return {};
    auto flag = json::as_bool(plain(value));
    if (!flag) return fail(flag.error());
    field = *flag;
    return {};
}

// Stores one setup value by its place in `SETUP_KEYS`. The last case is the default, so callers
// must pass an index below 5; both loops in `read_setup` ensure that.
template <class V>
Status setup_field(std::size_t index, const V& value, ConversationSetup& setup) {
    switch (index) {
        case 0: return optional_text(value, setup.provider);
        case 1: return optional_text(value, setup.model);
        case 2: return optional_text(value, setup.effort);
        case 3: return optional_text(value, setup.permission_mode);
        default: return optional_flag(value, setup.sandbox_enabled);
    }
}

// Finds the position of a key by exact, case-sensitive comparison; no result means the key is
// unknown and the caller skips it.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<const char*, N>& keys, const std::string& key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == keys[i]) return i;
    }
    return std::nullopt;
}

Err<std::string> too_many(std::size_t found) {
    return fail("invalid length " + std::to_string(found) + ", expected fewer elements in array");
}

// Reads a setup from an array or an object. A short array is fine: ["claude", null, "high"] sets
// provider and effort and leaves the other three absent. An empty array or object gives a setup
// with every field absent.
template <class V>
Result<ConversationSetup> read_setup(const V& value, const Repeats& repeats, const std::string& pointer) {
    ConversationSetup setup;
    if (value.is_array()) {
        // Must come before the loop, since a sixth element would otherwise reach the default case
        // of `setup_field` and be read as the sandbox flag.
        if (value.size() > SETUP_KEYS.size()) return too_many(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto set = setup_field(i, value[i], setup); !set) return fail(set.error());
        }
        return setup;
    }
    if (!value.is_object()) return invalid_type(value, "struct ConversationSetup");
    // Checked before any value is read, so a repeated key is reported ahead of a bad value in the
    // same object.
    if (auto key = repeats.claimed(pointer, SETUP_KEYS)) return duplicate_field(*key);
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto index = index_of(SETUP_KEYS, it.key());
        if (!index) continue;
        if (auto set = setup_field(*index, it.value(), setup); !set) return fail(set.error());
    }
    return setup;
}

// Unlike setup fields, a null session id fails instead of counting as absent. An empty object is
// accepted and adds nothing.
template <class V>
Status read_provider_sessions(const V& value, std::map<std::string, std::string>& sessions) {
    if (!value.is_object()) return invalid_type(value, "a map");
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto id = text_of(it.value());
        if (!id) return fail(id.error());
        sessions[it.key()] = std::move(id).value();
    }
    return {};
}

// One field of a conversation by its position in field order; `pointer` is where the value sits
// in the text, for the repeated keys of a nested setup.
template <class V>
Status conversation_field(std::size_t index, const V& value, Conversation& conversation, const Repeats& repeats,
                          const std::string& pointer) {
    switch (index) {
        case 0:
        case 1: {
            auto text = text_of(value);
            if (!text) return fail(text.error());
            (index == 0 ? conversation.id : conversation.title) = std::move(text).value();
            return {};
        }
        case 2: {
            auto flag = json::as_bool(plain(value));
            if (!flag) return fail(flag.error());
            conversation.user_renamed = *flag;
            return {};
        }
        case 3: {
            // A null setup fails here, because `read_setup` accepts only an array or an object;
            // leaving the key out is what gives the default setup.
            auto setup = read_setup(value, repeats, pointer);
            if (!setup) return fail(setup.error());
            conversation.setup = std::move(setup).value();
            return {};
        }
        case 4: return read_provider_sessions(value, conversation.provider_sessions);
        default: {
            auto seq = json::as_u64(plain(value));
            if (!seq) return fail(seq.error());
            conversation.read_seq = *seq;
            return {};
        }
    }
}

// Reads one record in either form. Fields that are not given keep the defaults of `Conversation`,
// such as a read mark of 0; only id and title must be there.
template <class V>
Result<Conversation> read_conversation(const V& value, const Repeats& repeats, const std::string& pointer) {
    Conversation conversation;
    if (value.is_array()) {
        // The first two values are required; the later ones default when missing.
        if (value.size() < 2) {
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct Conversation with 6 elements");
        }
        // An array of 2 to 6 values passes; 7 gives "invalid length 7, expected fewer elements in
        // array".
        if (value.size() > CONVERSATION_KEYS.size()) return too_many(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            // In array form the setup sits at index 3, so its pointer ends in "/3" where the
            // object form has "/setup". Passing the key name instead would miss repeated keys
            // inside it.
            auto set = conversation_field(i, value[i], conversation, repeats, pointer + "/" + std::to_string(i));
            if (!set) return fail(set.error());
        }
        return conversation;
    }
    if (!value.is_object()) return invalid_type(value, "struct Conversation");
    if (auto key = repeats.claimed(pointer, CONVERSATION_KEYS)) return duplicate_field(*key);
    // Tracks presence apart from the values, because an empty id or title is accepted text and
    // could not be told from a missing one afterwards.
    bool has_id = false, has_title = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto index = index_of(CONVERSATION_KEYS, it.key());
        if (!index) continue;
        has_id = has_id || *index == 0;
        has_title = has_title || *index == 1;
        auto set = conversation_field(*index, it.value(), conversation, repeats, pointer + "/" + it.key());
        if (!set) return fail(set.error());
    }
    if (!has_id) return fail("missing field `id`");
    if (!has_title) return fail("missing field `title`");
    return conversation;
}

// Matched by name, not by position, so the order here carries no meaning. It limits which repeated
// keys of the carrier fail the read; the carrier's other keys are ignored.
constexpr std::array<const char*, 3> CONVERSATION_LIST_KEYS = {"conversations", "open", "active_id"};

// The pointer of a member or element inside the value at `pointer`; the keys named here hold no
// '~' or '/', so no token needs escaping.
std::string conversation_child_pointer(const std::string& pointer, const std::string& token) {
    return pointer + "/" + token;
}

// The three list keys among the members of the carrier `object`, in file order.
Result<Conversations> read_conversation_list_keys(const nlohmann::ordered_json& object, const Repeats& repeats,
                                         const std::string& pointer) {
    // Keys that are missing leave their part empty. The ids are stored as read and `settle` is not
    // called here, so `open` and `active_id` may name records that are not in the list.
    Conversations read;
    if (!object.is_object()) return invalid_type(object, "a map");
    if (auto key = repeats.claimed(pointer, CONVERSATION_LIST_KEYS)) return duplicate_field(*key);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const auto& value = it.value();
        if (key == "conversations") {
            if (!value.is_array()) return invalid_type(value, "a sequence");
            const std::string list_pointer = conversation_child_pointer(pointer, key);
            read.conversations.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                // For a carrier at "", the second record gets "/conversations/1" and its setup
                // "/conversations/1/setup", the form in which repeats are looked up.
                const std::string at = conversation_child_pointer(list_pointer, std::to_string(i));
                auto conversation = read_conversation(value[i], repeats, at);
                // One bad record fails the whole list; none is skipped.
                if (!conversation) return fail(conversation.error());
                read.conversations.push_back(std::move(conversation).value());
            }
        } else if (key == "open") {
            auto ids = json::as_string_list(plain(value));
            if (!ids) return fail(ids.error());
            read.open = std::move(ids).value();
        } else if (key == "active_id") {
            // Tested before `text_of`, which would reject null; here null is the written form of
            // no active conversation.
            if (value.is_null()) {
                read.active_id.reset();
                continue;
            }
            auto id = text_of(value);
            if (!id) return fail(id.error());
            read.active_id = std::move(id).value();
        }
    }
    return read;
}

}  // namespace

Result<Conversation> conversation_from_text(std::string_view text) {
    auto parsed = json::parse_ordered_reporting(text);
    if (!parsed) return fail(parsed.error().text());
    // `parsed` stays alive through the call, as `Repeats` points into it. The text is the whole
    // document, so its pointer is "".
    return read_conversation(parsed->value, Repeats{&parsed->repeated}, "");
}

// An already parsed value holds one value per key, so without a list a key given twice in the
// original text goes unnoticed.
Result<Conversation> conversation_from_json(const nlohmann::json& value) {
    return read_conversation(value, Repeats{}, "");
}

Result<Conversation> conversation_from_json(const nlohmann::ordered_json& value) {
    return read_conversation(value, Repeats{}, "");
}

// `pointer` must be the place of `value` in the text that `repeated` was gathered from; with
// another pointer, repeats in this record would not be matched.
Result<Conversation> conversation_from_json(const nlohmann::ordered_json& value,
                                            const std::vector<json::RepeatedKey>& repeated,
                                            const std::string& pointer) {
    return read_conversation(value, Repeats{&repeated}, pointer);
}

Result<ConversationSetup> setup_from_json(const nlohmann::json& value) { return read_setup(value, Repeats{}, ""); }

Result<ConversationSetup> setup_from_json(const nlohmann::ordered_json& value) {
    return read_setup(value, Repeats{}, "");
}

Result<ConversationSetup> setup_from_json(const nlohmann::ordered_json& value,
                                          const std::vector<json::RepeatedKey>& repeated,
                                          const std::string& pointer) {
    return read_setup(value, Repeats{&repeated}, pointer);
}

// Reads the list keys without a check for repeats; use the overload with `repeated` when the
// carrier came from text whose repeated keys should fail.
Result<Conversations> conversations_from_json(const nlohmann::ordered_json& object) {
    return read_conversation_list_keys(object, Repeats{}, "");
}

Result<Conversations> conversations_from_json(const nlohmann::ordered_json& object,
                                              const std::vector<json::RepeatedKey>& repeated,
                                              const std::string& pointer) {
    return read_conversation_list_keys(object, Repeats{&repeated}, pointer);
}

}  // namespace tolvane
