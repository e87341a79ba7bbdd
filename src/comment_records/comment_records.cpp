// Readers and writers of the comment records.
#include "comment_records/comment_records.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/json.h"

namespace comment_records {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Run first by the record readers, so that a value of the wrong kind is reported as such and not
// as a missing field. `what` is the wording placed after "expected".
tolvane::Status expect_object(const Json& value, const char* what) {
    if (!value.is_object())
        return tolvane::fail("invalid type: " + json::describe(value) + ", expected " + what);
    return {};
}

// Reads each named text member into its slot, stopping at the first that fails.
template <std::size_t N>
tolvane::Status read_texts(const Json& object, const std::pair<const char*, std::string*> (&fields)[N]) {
    // Members are read in the order of the array, which decides the error reported when several
    // are bad. With "name" present and "initials" missing, the name's slot is already filled,
    // "color" is never read and the error is about "initials". Callers then discard the
    // half-filled record.
    for (const auto& [key, slot] : fields) {
        auto text = json::required_string(object, key);
        if (!text) return tolvane::fail(text.error());
        *slot = std::move(text).value();
    }
    return {};
}

// The three texts are required and the avatar is optional, but an avatar that cannot be read still
// refuses the whole author, and with it the comment.
tolvane::Result<CommentAuthor> author_from_json(const Json& value) {
    if (auto object = expect_object(value, "struct CommentAuthor"); !object) return tolvane::fail(object.error());
    CommentAuthor author;
    const std::pair<const char*, std::string*> texts[] = {
        {"name", &author.name}, {"initials", &author.initials}, {"color", &author.color}};
    if (auto read = read_texts(value, texts); !read) return tolvane::fail(read.error());
    auto avatar = json::optional_string(value, "avatarUrl");
    if (!avatar) return tolvane::fail(avatar.error());
    author.avatar_url = std::move(avatar).value();
    return author;
}

// An absent member means local, so records without one stay readable. A member that is present
// must match exactly: "Remote" fails with "unknown variant `Remote`, expected `local` or
// `remote`". The caller has already checked that `object` is an object.
tolvane::Result<CommentOrigin> origin_from_json(const Json& object) {
    const auto found = object.find("origin");
    if (found == object.end()) return CommentOrigin::local;
    auto text = json::as_string(*found);
    if (!text) return tolvane::fail(text.error());
    if (*text == "local") return CommentOrigin::local;
    if (*text == "remote") return CommentOrigin::remote;
    return tolvane::fail("unknown variant `" + *text + "`, expected `local` or `remote`");
}

// An ordered object keeps the order of these assignments, so moving a line changes the written
// text. An absent avatar is left out, not written as null.
Ordered to_json(const CommentAuthor& author) {
    Ordered out = Ordered::object();
    out["name"] = author.name;
    out["initials"] = author.initials;
    out["color"] = author.color;
    if (author.avatar_url) out["avatarUrl"] = *author.avatar_url;
    return out;
}

// All or nothing: the first comment that fails refuses the list. Order is kept and repeated ids
// are not looked for. An empty array gives an empty list.
tolvane::Result<std::vector<StoredComment>> comment_list_from_json(const Json& value) {
    if (!value.is_array()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a sequence");
    std::vector<StoredComment> comments;
    comments.reserve(value.size());
    for (const auto& item : value) {
        auto comment = comment_from_json(item);
        if (!comment) return tolvane::fail(comment.error());
        comments.push_back(std::move(comment).value());
    }
    return comments;
}

}  // namespace

// Reads the texts, author, creation time, remote id and origin in that order, and the first
// failure is the one reported. Members it does not know are ignored, so they are lost when the
// record is written again.
tolvane::Result<StoredComment> comment_from_json(const Json& value) {
    if (auto object = expect_object(value, "struct StoredComment"); !object) return tolvane::fail(object.error());
    StoredComment comment;
    const std::pair<const char*, std::string*> texts[] = {{"id", &comment.id},
                                                          {"selector", &comment.selector},
                                                          {"preview", &comment.preview},
                                                          {"body", &comment.body}};
    if (auto read = read_texts(value, texts); !read) return tolvane::fail(read.error());
    // Looked up by hand because it is a nested object, which `read_texts` cannot read; its absence
    // therefore needs its own message.
    const auto author = value.find("author");
    if (author == value.end()) return tolvane::fail("missing field `author`");
    auto who = author_from_json(*author);
    if (!who) return tolvane::fail(who.error());
    comment.author = std::move(who).value();
    auto created = json::required_string(value, "createdAt");
    if (!created) return tolvane::fail(created.error());
    comment.created_at = std::move(created).value();
    auto remote = json::optional_string(value, "remoteId");
    if (!remote) return tolvane::fail(remote.error());
    comment.remote_id = std::move(remote).value();
    auto origin = origin_from_json(value);
    if (!origin) return tolvane::fail(origin.error());
    comment.origin = *origin;
    return comment;
}

Ordered to_json(const StoredComment& comment) {
    Ordered out = Ordered::object();
    out["id"] = comment.id;
    out["selector"] = comment.selector;
    out["preview"] = comment.preview;
    out["body"] = comment.body;
    out["author"] = to_json(comment.author);
    out["createdAt"] = comment.created_at;
    if (comment.remote_id) out["remoteId"] = *comment.remote_id;
    // Written even for the default, so a record read without an origin comes back out with
    // "origin": "local".
    out["origin"] = comment.origin == CommentOrigin::remote ? "remote" : "local";
    return out;
}

// Starts from an explicit array so that no comments are written as [] and not as null, which
// `comment_list_from_json` would refuse.
Ordered to_json(const std::vector<StoredComment>& comments) {
    Ordered out = Ordered::array();
    for (const auto& comment : comments) out.push_back(to_json(comment));
    return out;
}

tolvane::Result<SyncState> sync_state_from_json(const Json& value) {
    if (auto object = expect_object(value, "struct SyncState"); !object) return tolvane::fail(object.error());
    SyncState state;
    auto page = json::required_string(value, "pageId");
    if (!page) return tolvane::fail(page.error());
    state.page_id = std::move(page).value();
    auto cursor = json::optional_string(value, "cursor");
    if (!cursor) return tolvane::fail(cursor.error());
    state.cursor = std::move(cursor).value();
    return state;
}

Ordered to_json(const SyncState& state) {
    Ordered out = Ordered::object();
    out["pageId"] = state.page_id;
    // Unlike a comment's remote id, an absent cursor is written as null, so the key is present in
    // the output either way. Both branches are wrapped because a string and a null pointer have no
    // common type for the conditional.
    out["cursor"] = state.cursor ? Ordered(*state.cursor) : Ordered(nullptr);
    return out;
}

// Both lists must be present even when there is nothing to do: a plan without changes carries []
// twice. One unreadable comment refuses the whole plan, so a caller never gets part of one. An id
// found in both lists is not treated specially here.
tolvane::Result<SyncPlan> sync_plan_from_json(const Json& value) {
    if (auto object = expect_object(value, "struct SyncPlan"); !object) return tolvane::fail(object.error());
    SyncPlan plan;
    auto page = json::required_string(value, "pageId");
    if (!page) return tolvane::fail(page.error());
    plan.page_id = std::move(page).value();
    const auto upserts = value.find("upserts");
    if (upserts == value.end()) return tolvane::fail("missing field `upserts`");
    auto comments = comment_list_from_json(*upserts);
    if (!comments) return tolvane::fail(comments.error());
    plan.upserts = std::move(comments).value();
    const auto removals = value.find("removeIds");
    if (removals == value.end()) return tolvane::fail("missing field `removeIds`");
    auto ids = json::as_string_list(*removals);
    if (!ids) return tolvane::fail(ids.error());
    plan.remove_ids = std::move(ids).value();
    auto cursor = json::optional_string(value, "cursor");
    if (!cursor) return tolvane::fail(cursor.error());
    plan.cursor = std::move(cursor).value();
    return plan;
}

// One bad list refuses the whole map, and the error is passed on without the key it came from. A
// key with an empty list keeps its entry: {"a": []} gives one entry holding no comments.
tolvane::Result<CommentMap> comments_from_json(const Json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a map");
    CommentMap comments;
    for (const auto& [key, list] : value.items()) {
        auto read = comment_list_from_json(list);
        if (!read) return tolvane::fail(read.error());
        comments[key] = std::move(read).value();
    }
    return comments;
}

// Begins as an object so that an empty map is written as {} and can be read back by
// `comments_from_json`, which refuses null.
Ordered comments_to_json(const CommentMap& comments) {
    Ordered out = Ordered::object();
    for (const auto& [key, list] : comments) out[key] = to_json(list);
    return out;
}

// Follows the same rule as the comment map: a single unreadable state fails the whole read, and no
// partial map is returned.
tolvane::Result<SyncMap> comment_sync_from_json(const Json& value) {
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected a map");
    SyncMap sync;
    for (const auto& [key, state] : value.items()) {
        auto read = sync_state_from_json(state);
        if (!read) return tolvane::fail(read.error());
        sync[key] = std::move(read).value();
    }
    return sync;
}

Ordered comment_sync_to_json(const SyncMap& sync) {
    Ordered out = Ordered::object();
    for (const auto& [key, state] : sync) out[key] = to_json(state);
    return out;
}

}  // namespace comment_records
