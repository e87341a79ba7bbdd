// The page-comments client: its records, their strict reading, and the three exchanges.
#include "page_comments/page_comments.h"

#include <nlohmann/json.hpp>
#include <tuple>

#include "auth/session.h"
#include "http/url_encoding.h"
#include "http/http.h"
#include "json/json.h"
#include "tolvane_http/tolvane_http.h"

namespace page_comments {
namespace page_comments_impl {

using Json = nlohmann::json;

// Turns typed calls into authenticated HTTP exchanges, and strict JSON into records and back. An
// exchange checks the id, loads the token, sends, then tests the status; fetch and create decode
// the body only after that. Decoding is built from small readers that each return a Result, so the
// first bad field ends the whole read and no half-filled record reaches the caller. Writing uses
// ordered objects, which keep keys in the order they are assigned. Nothing is kept between calls,
// so the functions share no state here.
tolvane::Result<const Json*> object_of(const Json& value, const char* what) {
    if (!value.is_object()) {
        return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct " + what);
    }
    return &value;
}

// A plain text field: required ("missing field `<key>`") or empty when absent; never null.
tolvane::Result<std::string> text(const Json& object, const char* key, bool required) {
    // Only absence is forgiven. A key that is present goes through the required read even when
    // `required` is false, so {"name": null} is an error while {} gives an empty name.
    if (!required && !object.contains(key)) return std::string();
    return json::required_string(object, key);
}

// Reads each (key, target, required) of a list of plain text fields.
tolvane::Status texts(const Json& object, std::initializer_list<std::tuple<const char*, std::string*, bool>> fields) {
    // Fields are read in list order and the first failure ends the loop, so the order decides
    // which error is reported. Targets ahead of the failing one are already written by then;
    // callers return the error and drop their local record.
    for (const auto& [key, target, required] : fields) {
        auto value = text(object, key, required);
        if (!value) return tolvane::fail(std::move(value).error());
        *target = std::move(value).value();
    }
    return {};
}

tolvane::Result<RemoteAuthor> author_from(const Json& value) {
    // The result serves only as a shape check: on success it points at `value` itself, and the
    // fields below are read from `value` directly.
    auto object = object_of(value, "RemoteAuthor");
    if (!object) return tolvane::fail(std::move(object).error());
    RemoteAuthor out;
    if (auto s = texts(value, {{"id", &out.id, true}, {"name", &out.name, false}, {"email", &out.email, false}}); !s) {
        return tolvane::fail(std::move(s).error());
    }
    auto avatar = json::optional_string(value, "avatarUrl");
    if (!avatar) return tolvane::fail(std::move(avatar).error());
    out.avatar_url = std::move(avatar).value();
    return out;
}

tolvane::Result<RemoteGuestAuthor> guest_from(const Json& value) {
    auto object = object_of(value, "RemoteGuestAuthor");
    if (!object) return tolvane::fail(std::move(object).error());
    RemoteGuestAuthor out;
    if (auto s = texts(value, {{"id", &out.id, true}, {"email", &out.email, false}}); !s) {
        return tolvane::fail(std::move(s).error());
    }
    return out;
}

// An optional record: none when absent or null.
template <class T>
tolvane::Result<std::optional<T>> nullable(const Json& object, const char* key,
                                           tolvane::Result<T> (*read)(const Json&)) {
    // A value of the wrong type does not count as absent. With "author": "x" the reader runs and
    // fails with a text ending in "expected struct RemoteAuthor", and that fails the whole
    // comment.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<T>();
    auto value = read(*it);
    if (!value) return tolvane::fail(std::move(value).error());
    return std::optional<T>(std::move(value).value());
}

tolvane::Result<RemoteComment> comment_from(const Json& value) {
    auto object = object_of(value, "RemoteComment");
    if (!object) return tolvane::fail(std::move(object).error());
    RemoteComment out;
    // Of the text fields only `id` is marked required, so {"id": "c1"} leaves the selector,
    // preview, body and creation time as empty strings.
    if (auto s = texts(value, {{"id", &out.id, true},
                               {"selector", &out.selector, false},
                               {"preview", &out.preview, false},
                               {"body", &out.body, false},
                               {"createdAt", &out.created_at, false}});
        !s) {
        return tolvane::fail(std::move(s).error());
    }
    auto author = nullable<RemoteAuthor>(value, "author", author_from);
    if (!author) return tolvane::fail(std::move(author).error());
    out.author = std::move(author).value();
    auto guest = nullable<RemoteGuestAuthor>(value, "guestAuthor", guest_from);
    if (!guest) return tolvane::fail(std::move(guest).error());
    out.guest_author = std::move(guest).value();
    // The pairs hold pointers to fields of `out`, so although each pair is copied into the loop,
    // the assignment below still writes to the record.
    for (auto [key, target] : {std::pair{"clientId", &out.client_id}, std::pair{"deletedAt", &out.deleted_at}}) {
        auto field = json::optional_string(value, key);
        if (!field) return tolvane::fail(std::move(field).error());
        *target = std::move(field).value();
    }
    return out;
}

// The whole body as one strict JSON value (a repeated key refused).
tolvane::Result<Json> parse_answer(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return tolvane::fail(parsed.error().text());
    return std::move(parsed).value();
}

// Gives an explicit null for a missing value, so the key stays in the object. An empty string is a
// value and stays an empty string.
nlohmann::ordered_json nullable_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The stored access token, or "not_signed_in".
tolvane::Result<std::string> bearer() {
    auto session = auth::load_session();
    // Whatever keeps a session from loading ends in this one text; no cause is passed on. On
    // success the result is the complete header value, "Bearer " included, so callers use it
    // unchanged.
    if (!session) return tolvane::fail("not_signed_in");
    return "Bearer " + session->access_token;
}

// Puts the "network_error: " code in front of a failed send. The HTTP status is not looked at
// here, so each caller must test it before using the body.
tolvane::Result<http::Response> exchange(http::Request request) {
    auto answer = tolvane_http::send(std::move(request));
    if (!answer) return tolvane::fail("network_error: " + answer.error());
    return std::move(answer).value();
}

// Both ends count: 200 and 299 pass, 199 and 300 do not, so a redirect status that gets this far
// is treated as a failure.
bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace page_comments_impl


// The exchanges put ids into the URL without escaping, so this check is what keeps a "/", "?", "&"
// or "%" from changing the path or the query. "a1-b_2" passes and "a/b" does not. The spelled-out
// ranges do not depend on the locale, and bytes outside ASCII match none of them.
bool is_safe_id(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!safe) return false;
    }
    return true;
}


tolvane::Result<NewPageComment> new_comment_from_json(const nlohmann::json& value) {
    auto object = page_comments_impl::object_of(value, "NewPageComment");
    if (!object) return tolvane::fail(std::move(object).error());
    NewPageComment out;
    // Unlike the service's records, every field is marked required, because the record becomes the
    // create body as it stands. The characters of the page id are not looked at here;
    // `create_page_comment` does that, which also covers records built some other way.
    if (auto s = page_comments_impl::texts(value, {{"pageId", &out.page_id, true},
                                                   {"selector", &out.selector, true},
                                                   {"preview", &out.preview, true},
                                                   {"body", &out.body, true},
                                                   {"clientId", &out.client_id, true},
                                                   {"createdAt", &out.created_at, true}});
        !s) {
        return tolvane::fail(std::move(s).error());
    }
    return out;
}

// These keys are the same six that `new_comment_from_json` reads, so a change to a name has to be
// made in both places.
nlohmann::ordered_json to_json(const NewPageComment& comment) {
    nlohmann::ordered_json out;
    out["pageId"] = comment.page_id;
    out["selector"] = comment.selector;
    out["preview"] = comment.preview;
    out["body"] = comment.body;
    out["clientId"] = comment.client_id;
    out["createdAt"] = comment.created_at;
    return out;
}

nlohmann::ordered_json to_json(const RemoteComment& comment) {
    nlohmann::ordered_json out;
    out["id"] = comment.id;
    out["selector"] = comment.selector;
    out["preview"] = comment.preview;
    out["body"] = comment.body;
    // Null goes in first so that the key is present and holds its place after `body`. Assigning it
    // again below replaces the value without moving the key. `guestAuthor` works the same way.
    out["author"] = nullptr;
    if (comment.author) {
        nlohmann::ordered_json author;
        author["id"] = comment.author->id;
        author["name"] = comment.author->name;
        author["email"] = comment.author->email;
        author["avatarUrl"] = page_comments_impl::nullable_json(comment.author->avatar_url);
        out["author"] = std::move(author);
    }
    out["guestAuthor"] = nullptr;
    if (comment.guest_author) {
        nlohmann::ordered_json guest;
        guest["id"] = comment.guest_author->id;
        guest["email"] = comment.guest_author->email;
        out["guestAuthor"] = std::move(guest);
    }
    out["clientId"] = page_comments_impl::nullable_json(comment.client_id);
    out["deletedAt"] = page_comments_impl::nullable_json(comment.deleted_at);
    out["createdAt"] = comment.created_at;
    return out;
}

nlohmann::ordered_json to_json(const RemoteCommentsPage& page) {
    nlohmann::ordered_json out;
    // Set to an array before the loop so that a page without rows is written as [] and not as
    // null.
    out["rows"] = nlohmann::ordered_json::array();
    for (const auto& row : page.rows) out["rows"].push_back(to_json(row));
    out["nextCursor"] = page_comments_impl::nullable_json(page.next_cursor);
    return out;
}

tolvane::Result<RemoteCommentsPage> decode_page(std::string_view body) {
    auto parsed = page_comments_impl::parse_answer(body);
    if (!parsed) return tolvane::fail(std::move(parsed).error());
    auto object = page_comments_impl::object_of(*parsed, "RemoteCommentsPage");
    if (!object) return tolvane::fail(std::move(object).error());
    RemoteCommentsPage out;
    // A body without `rows` gives an empty page, but a `rows` that is present must be an array;
    // null fails too.
    if (auto rows = parsed->find("rows"); rows != parsed->end()) {
        if (!rows->is_array()) return tolvane::fail("invalid type: " + json::describe(*rows) + ", expected a sequence");
        // One unreadable row fails the whole page. Skipping it would return `nextCursor` with a
        // row silently missing, and a caller going on from that cursor would have no sign of the
        // gap.
        for (const auto& row : *rows) {
            auto comment = page_comments_impl::comment_from(row);
            if (!comment) return tolvane::fail(std::move(comment).error());
            out.rows.push_back(std::move(comment).value());
        }
    }
    auto cursor = json::optional_string(*parsed, "nextCursor");
    if (!cursor) return tolvane::fail(std::move(cursor).error());
    out.next_cursor = std::move(cursor).value();
    return out;
}

tolvane::Result<RemoteComment> decode_envelope(std::string_view body) {
    auto parsed = page_comments_impl::parse_answer(body);
    if (!parsed) return tolvane::fail(std::move(parsed).error());
    auto object = page_comments_impl::object_of(*parsed, "RowEnvelope");
    if (!object) return tolvane::fail(std::move(object).error());
    auto row = parsed->find("row");
    // Only absence is caught here. A "row": null gets past this line and is refused by
    // `comment_from`, since null is not an object.
    if (row == parsed->end()) return tolvane::fail("missing field `row`");
    return page_comments_impl::comment_from(*row);
}

tolvane::Result<RemoteCommentsPage> fetch_page_comments(const std::string& page_id,
                                                        const std::optional<std::string>& since) {
    if (!is_safe_id(page_id)) return tolvane::fail("bad_request");
    auto bearer = page_comments_impl::bearer();
    if (!bearer) return tolvane::fail(std::move(bearer).error());
    std::string query = "?pageId=" + page_id;
    // The cursor is free text and has to be encoded, while the page id above has already been
    // limited to characters that need no escaping. For page "p1" without a cursor the query is
    // "?pageId=p1".
    if (since) query += "&since=" + http::form_encode(*since);
    http::Request request;
    request.url = tolvane_http::api_url(PATH) + query;
    request.headers = {{"Authorization", std::move(bearer).value()}};
    auto response = page_comments_impl::exchange(std::move(request));
    if (!response) return tolvane::fail(std::move(response).error());
    // The status is tested before decoding, so an error answer is reported by its status and not
    // as a "decode_error" about its body.
    if (!page_comments_impl::success(response->status)) return tolvane::fail(tolvane_http::api_error(*response));
    auto page = decode_page(response->body);
    if (!page) return tolvane::fail("decode_error: " + page.error());
    return std::move(page).value();
}

tolvane::Result<RemoteComment> create_page_comment(const NewPageComment& comment) {
    if (!is_safe_id(comment.page_id)) return tolvane::fail("bad_request");
    auto bearer = page_comments_impl::bearer();
    if (!bearer) return tolvane::fail(std::move(bearer).error());
    http::Request request;
    request.method = "POST";
    request.url = tolvane_http::api_url(PATH);
    request.headers = {{"Authorization", std::move(bearer).value()}, {"Content-Type", "application/json"}};
    request.body = json::compact(to_json(comment));
    auto response = page_comments_impl::exchange(std::move(request));
    if (!response) return tolvane::fail(std::move(response).error());
    // This has to come before the general status test, which would otherwise give a 409 the
    // ordinary status text and lose the code the UI matches on.
    if (response->status == 409) return tolvane::fail(tolvane_http::api_error_as(*response, "client_id_conflict"));
    if (!page_comments_impl::success(response->status)) return tolvane::fail(tolvane_http::api_error(*response));
    auto row = decode_envelope(response->body);
    // The service has already answered with success at this point, so the comment may exist there
    // even though the caller gets an error.
    if (!row) return tolvane::fail("decode_error: " + row.error());
    return std::move(row).value();
}

tolvane::Status delete_page_comment(const std::string& comment_id) {
    if (!is_safe_id(comment_id)) return tolvane::fail("bad_request");
    auto bearer = page_comments_impl::bearer();
    if (!bearer) return tolvane::fail(std::move(bearer).error());
    http::Request request;
    request.method = "DELETE";
    // The checked id becomes the last path segment as it is: "c1" gives a URL ending in
    // "/custom-context-page-comments/c1".
    request.url = tolvane_http::api_url(PATH) + "/" + comment_id;
    request.headers = {{"Authorization", std::move(bearer).value()}};
    auto response = page_comments_impl::exchange(std::move(request));
    if (!response) return tolvane::fail(std::move(response).error());
    // Any 2xx counts as deleted and its body is never read, so an empty answer is fine. A 404 is
    // an error like other failures, so a caller that wants a repeated delete to succeed must
    // handle that text itself.
    if (!page_comments_impl::success(response->status)) return tolvane::fail(tolvane_http::api_error(*response));
    return {};
}

}  // namespace page_comments
