// Access tokens: the facts of the current session, when a token counts as fresh, the one refresh
// against the identity provider, and the two token lookups that are the only source of a bearer
// token for the maker's services. A refresh the identity provider refuses signs the user out
// (session_gate.h).
//
// Thread-safety: every function may be called from any thread. The lookups and the refresh block
// (keychain, network: at most 30 s), so they run on pool threads, never on the main thread.
// REFRESH_LOCK makes refreshes single-flight and is taken before the locks of session.h, never
// while holding them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/claims.h"
#include "auth/session.h"
#include "ground/result.h"
#include "tasks/sync.h"

namespace auth {

// Held around every refresh, from the re-read of the session to after its save (or the sign-out
// of a refused refresh), so one refresh token is never sent twice.
extern tasks::FairMutex REFRESH_LOCK;

// TokenFacts of the stored session; empty facts when signed out or the token is unreadable.
TokenFacts current_token_facts();
// `organizationId` of the stored session's token, or none.
std::optional<std::string> current_organization_id();

// Fresh when the token's `exp` (an integer within the signed 64-bit range; a fraction, a text or
// a larger number do not count) is more than 60 s after `now` (seconds since the epoch).
bool access_token_is_fresh(std::string_view access_token, std::int64_t now);
// The same against the wall clock (0 before the epoch).
bool access_token_is_fresh(std::string_view access_token);

// A status with its standard reason phrase ("401 Unauthorized"); the number alone when it has none.
std::string http_status_line(int status);

// Whole milliseconds from now until `deadline`; zero once it has passed.
std::uint64_t remaining_ms(std::chrono::steady_clock::time_point deadline);

// Why a refresh failed. `rejected`: the identity provider refused the refresh token itself and
// the session is over. `transient`: anything else; the session stays and a later lookup tries
// again. The message never holds a token.
struct RefreshError {
    enum class Kind { rejected, transient } kind = Kind::transient;
    std::string message;
    const std::string& text() const { return message; }
};

// POSTs the refresh grant to <idp_base>/user_management/authenticate (its own request, 30 s in
// all; `organization_id` sent only when given) and saves the new session. Messages:
// "token refresh request failed: <http error>", "refresh response parse failed: <where>",
// "refresh response missing tokens", "failed to persist refreshed session: <writer error>",
// "token refresh failed (<status> <reason>): <body>" (the body as `logging::outside_value` shows
// it). When the keychain refuses the new session it is still cached and answered (the old
// refresh token is already spent).
tolvane::Result<StoredSession, RefreshError> refresh_session(const StoredSession& session,
                                                             const std::optional<std::string>& organization_id);

// A fresh access token, refreshed first when it is within 60 s of its expiry; none when signed
// out (or just signed out by a refused refresh); the message of a transient refresh failure as
// the error. A fresh token costs no network and no keychain access.
tolvane::Result<std::optional<std::string>> get_tolvane_access_token();

// A new access token whatever the current one's freshness (the caller's token was refused); none
// when signed out or when the refresh failed (logged).
std::optional<std::string> refresh_tolvane_access_token();

}  // namespace auth
