// TEMPORARY stand-in reader of a conversation's JSON text, only until the real readers land; the
// object form with the fields the conversation files need. Deleted before merging.
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "lib/conversation.h"

namespace tolvane {

// Parses a conversation's JSON text and copies the known fields into a fresh record, accepting the
// object form only. Id and title are checked first, and a value that is not a string is reported
// as missing. The remaining fields are optional and keep the record's defaults when their key is
// absent.
Result<Conversation> conversation_from_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error().text());
    const nlohmann::json& v = *parsed;
    if (!v.is_object()) return fail("invalid type: " + json::describe(v) + ", expected struct Conversation");
    Conversation c;
    if (!v.contains("id") || !v["id"].is_string()) return fail("missing field `id`");
    if (!v.contains("title") || !v["title"].is_string()) return fail("missing field `title`");
    c.id = v["id"].get<std::string>();
    c.title = v["title"].get<std::string>();
    if (v.contains("user_renamed")) c.user_renamed = v["user_renamed"].get<bool>();
    if (v.contains("provider_sessions")) {
        if (!v["provider_sessions"].is_object()) return fail("invalid type: provider_sessions");
        for (const auto& [k, s] : v["provider_sessions"].items()) {
            // One session id that is not a string fails the whole read, so no partly filled record
            // is returned.
            if (!s.is_string()) return fail("invalid type: provider_sessions value");
            c.provider_sessions[k] = s.get<std::string>();
        }
    }
    if (v.contains("read_seq")) c.read_seq = v["read_seq"].get<std::uint64_t>();
    // Without a setup object every setup field stays absent; from one, provider and model are
    // taken.
    if (v.contains("setup") && v["setup"].is_object()) {
        const auto& s = v["setup"];
        if (s.contains("provider")) c.setup.provider = s["provider"].get<std::string>();
        if (s.contains("model")) c.setup.model = s["model"].get<std::string>();
    }
    return c;
}

}  // namespace tolvane
