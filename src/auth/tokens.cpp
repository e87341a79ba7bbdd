// Access tokens: freshness, the refresh request and the single-flight token lookups.
#include "auth/tokens.h"

#include <limits>
#include <mutex>

#include "auth/session_gate.h"
#include "config/settings.h"
#include "http/http.h"
#include "json/json.h"
#include "logging/logging.h"

namespace auth {

// Decides whether the stored access token can still be used and replaces it through the identity
// provider when it cannot. Both lookups hold REFRESH_LOCK while they read the session, call
// refresh_session and handle its failure, so a waiting thread finds the new session instead of
// sending the same refresh token again. refresh_session does not take the lock itself; its callers
// must hold it. The kind of its error decides whether the session is kept or ended.
tasks::FairMutex REFRESH_LOCK;

namespace {

constexpr std::string_view TOKENS_TARGET = "tolvane_desktop_lib::auth";
// The lookups keep REFRESH_LOCK during the request, so this also bounds the network time a waiting
// thread spends behind each holder.
constexpr std::chrono::seconds REFRESH_TIMEOUT{30};
// A token this close to its expiry is refreshed before use.
constexpr std::int64_t FRESHNESS_MARGIN_S = 60;

RefreshError transient(std::string message) { return {RefreshError::Kind::transient, std::move(message)}; }

std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string status_line(int status) {
    std::string line = std::to_string(status);
    if (auto reason = http::reason_phrase(status); !reason.empty()) line.append(" ").append(reason);
    return line;
}

// The body of a failed answer as text for the message, which is logged and travels to the UI as
// JSON: the refresh token we sent blanked should a server echo it, then shown as a safe log value
// (control characters and invalid UTF-8 escaped, cut at 200 bytes).
std::string failure_body(const std::string& body, const std::string& refresh_token) {
    std::string text = body;
    // An empty search text matches at every position, so without this test the loop would insert
    // the marker without end.
    if (!refresh_token.empty()) {
        for (std::size_t at = text.find(refresh_token); at != std::string::npos;
             at = text.find(refresh_token, at + 1))
            text.replace(at, refresh_token.size(), "[redacted]");
    }
    // This has to follow the blanking: cutting first could leave the front part of a token, which
    // no longer matches the whole token and would stay in the message.
    return logging::outside_value(text);
}

// Where a body failed to parse, without the reader's excerpt of it (which may hold a token).
std::string tokens_parse_failure(const json::ReadError& error) {
    std::string message = error.message;
    if (auto at = message.find("; last read:"); at != std::string::npos) message.erase(at);
    return message + " at line " + std::to_string(error.line) + ", column " + std::to_string(error.column);
}

tolvane::Result<std::string> request_body(const StoredSession& session, const std::optional<std::string>& organization_id) {
    json::Ordered body = json::Ordered::object();
    body["client_id"] = config::idp_client_id();
    body["grant_type"] = "refresh_token";
    body["refresh_token"] = session.refresh_token;
    if (organization_id) body["organization_id"] = *organization_id;
    // A serialization exception becomes an ordinary error here, which refresh_session reports as
    // transient, so the session is kept.
    try {
        return json::compact(body);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

tolvane::Result<StoredSession, RefreshError> session_from_answer(const StoredSession& old, const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed) return tolvane::Err{transient("refresh response parse failed: " + tokens_parse_failure(parsed.error()))};
    const json::Value& answer = *parsed;
    if (!answer.is_object()) return tolvane::Err{transient("refresh response missing tokens")};
    auto access = answer.find("access_token");
    auto refresh = answer.find("refresh_token");
    // Both tokens are required because the new session replaces the old one as a whole, and the
    // next refresh sends the refresh token taken from this answer.
    if (access == answer.end() || !access->is_string() || refresh == answer.end() || !refresh->is_string())
        return tolvane::Err{transient("refresh response missing tokens")};
    StoredSession next{access->get<std::string>(), refresh->get<std::string>(), old.email};
    // The user object is optional: without it, or without a text e-mail in it, the e-mail copied
    // from the old session stays.
    if (auto user = answer.find("user"); user != answer.end() && user->is_object()) {
        if (auto email = user->find("email"); email != user->end() && email->is_string())
            next.email = email->get<std::string>();
    }
    return next;
}

// What a lookup does with a failed refresh; none in both cases, the transient message logged.
void report_refresh_failure(const RefreshError& error) {
    // Only a rejected refresh ends the session. A transient one is just logged, which leaves the
    // session in place for a later attempt.
    if (error.kind == RefreshError::Kind::transient)
        logging::warn(TOKENS_TARGET, "Tolvane token refresh transient failure: " + error.message);
    else
        end_rejected_session(error.message);
}

}  // namespace

TokenFacts current_token_facts() {
    auto session = load_session();
    if (!session) return {};
    return token_facts_from_claims(jwt_claims(session->access_token));
}

std::optional<std::string> current_organization_id() {
    auto session = load_session();
    if (!session) return std::nullopt;
    return token_user_and_organization(session->access_token).organization_id;
}

bool access_token_is_fresh(std::string_view access_token, std::int64_t now) {
    auto claims = jwt_claims(access_token);
    if (!claims || !claims->is_object()) return false;
    auto exp = claims->find("exp");
    if (exp == claims->end()) return false;
    std::int64_t expires = 0;
    // The JSON library's is_number_integer is true for unsigned values as well, so the unsigned
    // test must come first. Otherwise a value above the signed maximum would skip the range check
    // and be converted to a wrong expiry.
    if (exp->is_number_unsigned()) {
        const auto value = exp->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        expires = static_cast<std::int64_t>(value);
    } else if (exp->is_number_integer()) {
        expires = exp->get<std::int64_t>();
    } else {
        return false;
    }
    // The comparison is strict: with now at 1000, an expiry of 1060 is not fresh and 1061 is.
    return expires > now + FRESHNESS_MARGIN_S;
}

bool access_token_is_fresh(std::string_view access_token) { return access_token_is_fresh(access_token, unix_now()); }

std::string http_status_line(int status) { return status_line(status); }

std::uint64_t remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The sign is tested before the cast, since -5 ms turned into an unsigned number would be an
    // enormous wait. The conversion above drops fractions, so 0.9 ms left also counts as zero.
    return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

tolvane::Result<StoredSession, RefreshError> refresh_session(const StoredSession& session,
                                                             const std::optional<std::string>& organization_id) {
    auto body = request_body(session, organization_id);
    if (!body) return tolvane::Err{transient("token refresh request failed: " + body.error())};
    http::Request request;
    request.method = "POST";
    request.url = config::idp_base() + "/user_management/authenticate";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = std::move(*body);
    request.total_timeout = REFRESH_TIMEOUT;

    auto response = http::request(request);
    if (!response) return tolvane::Err{transient("token refresh request failed: " + response.error())};

    if (response->status < 200 || response->status > 299) {
        const std::string text = failure_body(response->body, session.refresh_token);
        std::string message = "token refresh failed (" + status_line(response->status) + "): " + text;
        // The decision reads the raw body, not the text made for the message, because blanking,
        // escaping and cutting may have changed what the check looks for.
        const auto kind = refresh_was_rejected(response->status, response->body) ? RefreshError::Kind::rejected
                                                                                   : RefreshError::Kind::transient;
        return tolvane::Err{RefreshError{kind, std::move(message)}};
    }

    auto next = session_from_answer(session, response->body);
    if (!next) return next;
    if (auto saved = save_refreshed_session(*next); !saved)
        return tolvane::Err{transient("failed to persist refreshed session: " + saved.error())};
    return next;
}

tolvane::Result<std::optional<std::string>> get_tolvane_access_token() {
    auto session = load_session();
    if (!session) return std::optional<std::string>();
    // A fresh token is answered before the lock is taken, so this path never waits for another
    // thread's refresh.
    if (access_token_is_fresh(session->access_token)) return std::optional<std::string>(session->access_token);

    std::lock_guard<tasks::FairMutex> refreshing(REFRESH_LOCK);
    // Whoever held the lock before may have refreshed (or signed out) meanwhile.
    session = load_session();
    if (!session) return std::optional<std::string>();
    if (access_token_is_fresh(session->access_token)) return std::optional<std::string>(session->access_token);

    auto refreshed = refresh_session(*session, std::nullopt);
    if (refreshed) return std::optional<std::string>(refreshed->access_token);
    report_refresh_failure(refreshed.error());
    // The caller can tell the two failures apart: a transient one comes back as an error, while a
    // rejected one falls through to none, the same answer as when signed out.
    if (refreshed.error().kind == RefreshError::Kind::transient) return tolvane::fail(refreshed.error().message);
    return std::optional<std::string>();
}

std::optional<std::string> refresh_tolvane_access_token() {
    std::lock_guard<tasks::FairMutex> refreshing(REFRESH_LOCK);
    // Read only once the lock is held, so the refresh token sent is the one the previous holder
    // left. A fresh access token is not a reason to stop here: the refresh goes ahead whatever its
    // expiry.
    auto session = load_session();
    if (!session) return std::nullopt;
    auto refreshed = refresh_session(*session, std::nullopt);
    if (refreshed) return refreshed->access_token;
    report_refresh_failure(refreshed.error());
    return std::nullopt;
}

}  // namespace auth
