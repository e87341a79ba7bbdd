// The page-comments client: reads, creates and deletes the comments people pin to elements of a
// page shared through the maker's API service, one HTTP exchange per call with
// "/custom-context-page-comments", authenticated with the stored sign-in's access token as it is
// (never refreshed first, never retried after a 401). It keeps no state, writes no file and logs
// nothing, so neither a token nor a comment ever reaches a log line.
//
// Thread-safety: every function may be called from any thread; the exchanges block, so they run on
// pool threads (the commands are asynchronous). Any number may run at once.
//
// Error texts, each beginning with the code the UI matches on: "bad_request" (an id that is not a
// safe id; nothing is looked up or sent), "not_signed_in", "network_error: <the HTTP client's
// text>", "decode_error: <the reader's text>", "client_id_conflict[: <detail>]" (a create answered
// 409), and the status codes of `tolvane_http::api_error` ("not_found: gone", "server_error",
// "unexpected_status: 409", ...).
//
// - Page comments (`src/page_comments`): a stateless client of "/custom-context-page-comments" on
//   `tolvane_http::send`/`api_url`, one exchange per command. Ids are checked ("bad_request")
//   before `auth::load_session` and before anything is sent; the stored token goes out unrefreshed
//   and a 401 is not retried. Answers are read with the strict reader (a repeated key refused),
//   written to the UI with every key; errors are `tolvane_http::api_error` texts
//   ("client_id_conflict" for a create's 409 through `api_error_as`). It logs nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace page_comments {

inline constexpr std::string_view PATH = "/custom-context-page-comments";

// A comment to create: the `comment` argument of `create_page_comment` and, unchanged, the body
// of the create exchange.
struct NewPageComment {
    std::string page_id;
    std::string selector;
    std::string preview;
    std::string body;
    std::string client_id;
    std::string created_at;
};

struct RemoteAuthor {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> avatar_url;
};

struct RemoteGuestAuthor {
    std::string id;
    std::string email;
};

// A comment as the service holds it.
struct RemoteComment {
    std::string id;
    std::string selector;
    std::string preview;
    std::string body;
    std::optional<RemoteAuthor> author;
    std::optional<RemoteGuestAuthor> guest_author;
    std::optional<std::string> client_id;
    std::optional<std::string> deleted_at;
    std::string created_at;
};

// One fetch's rows, in the service's order, and the cursor of the next fetch.
struct RemoteCommentsPage {
    std::vector<RemoteComment> rows;
    std::optional<std::string> next_cursor;
};

// At least one byte, only ASCII letters, digits, "-" and "_".
bool is_safe_id(std::string_view id);

// The `comment` argument: all six keys present and text (`pageId`, `selector`, `preview`,
// `body`, `clientId`, `createdAt`), other keys ignored. Fails with "missing field `<key>`" or the
// typed read's text.
tolvane::Result<NewPageComment> new_comment_from_json(const nlohmann::json& value);
// The create body: the six keys in that order.
nlohmann::ordered_json to_json(const NewPageComment& comment);
// The UI's forms: every key, absent optional values as null.
nlohmann::ordered_json to_json(const RemoteComment& comment);
nlohmann::ordered_json to_json(const RemoteCommentsPage& page);

// Service answers, read strictly: a repeated key, a value of the wrong type (null in a plain text
// field too) or anything but white space after the value fails; unknown keys are skipped. The
// texts are the reader's ("missing field `id`", "duplicate key \"id\" at line 1, column 14", ...).
tolvane::Result<RemoteCommentsPage> decode_page(std::string_view body);
// A create's answer: {"row": <RemoteComment>}; its row.
tolvane::Result<RemoteComment> decode_envelope(std::string_view body);

// The three exchanges, with the texts above.
tolvane::Result<RemoteCommentsPage> fetch_page_comments(const std::string& page_id,
                                                        const std::optional<std::string>& since);
tolvane::Result<RemoteComment> create_page_comment(const NewPageComment& comment);
tolvane::Status delete_page_comment(const std::string& comment_id);

}  // namespace page_comments
