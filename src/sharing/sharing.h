// Page sharing: publishing a page the UI prepared (gzip + base64) to the maker's API for a team or
// the organisation, replacing its HTML, withdrawing it, and downloading a shared page into the
// current account's `shared-pages` folder. The core keeps no record of published pages.
//
// Publishing sends the stored session's token as it is (never refreshed: an expired one comes back
// as "unauthenticated"); downloading uses the token lookup. The signed download address gets no
// token, only https (or http to this computer) is fetched, on redirects too, and the address never
// shows in an error text or a log line.
//
// Thread-safety: any thread, no state of its own; the network calls block (30 s at most each), so
// they run on pool threads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace sharing {

// The largest page text a download keeps: 5 MiB.
inline constexpr std::size_t MAX_PAGE_BYTES = 5242880;

struct ShareRequestBody {
    std::string html_gz_b64;
    std::uint32_t size_bytes = 0;
    std::string scope_type;  // "team" or "org"
    std::string scope_id;
    std::string title;
};

struct UpdateShareRequestBody {
    std::string html_gz_b64;
    std::uint32_t size_bytes = 0;
};

struct ShareResult {
    std::string id;
    std::string token;
    std::string url;
};

// At least one byte, each an ASCII letter, digit, '-' or '_': one plain segment of a path.
bool is_valid_page_id(std::string_view id);

// "invalid_scope_type" unless the scope is exactly "team" or "org"; then "bad_request" for a title
// that is blank or longer than 200 characters (code points, surrounding white space counted).
tolvane::Status validate_share_request(std::string_view scope_type, std::string_view title);

// POST /htmlshare, PUT /htmlshare/<id>, DELETE /htmlshare/<id> with the bearer `token`. Errors:
// "network_error: <client text>", the short code of an unsuccessful status (tolvane_http::api_error),
// "decode_error: <text>" for a successful answer that is not a ShareResult.
tolvane::Result<ShareResult> create_share(const std::string& base, const std::string& token, const ShareRequestBody& body);
tolvane::Result<ShareResult> update_share(const std::string& base, const std::string& token, std::string_view id,
                                          const UpdateShareRequestBody& body);
tolvane::Status delete_share(const std::string& base, const std::string& token, std::string_view id);

// `signedDownloadUrl` of a page record; "decode_error" when missing, not a string or empty.
tolvane::Result<std::string> parse_page_detail(const nlohmann::json& record);

// The page record, then the page text from its signed address. Errors: "network_error: <text>"
// (never with the signed address), the record's api_error, "decode_error: <text>",
// "decode_error", "unexpected_status: <status> <reason>", "too_large".
tolvane::Result<std::string> fetch_page_html(const std::string& base, const std::string& token, std::string_view page_id);

// Downloads the page and saves it as `shared_page_path`; answers the file's path as text. Nothing
// is written before the whole page arrived and passed its checks. Errors: "bad_request",
// "not_signed_in", "network_error: <text>", those of fetch_page_html, "write_failed: <text>".
tolvane::Result<std::string> download_shared_page(std::string_view page_id, std::string_view slug);

// share_current_html, update_current_html, update_shared_html, unpublish_shared_html,
// download_shared_page, clear_downloaded_shared_pages.
void register_commands(tolvane::Commands& commands);

}  // namespace sharing
