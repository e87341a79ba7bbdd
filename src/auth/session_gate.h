// The session gate: whether a chat send may go on, which failed refresh answers refuse the refresh
// token itself, and the sign-out that follows such a refusal. A send is refused only when there
// is certainly no session; a session that merely cannot be confirmed lets the send go on with a
// warning.
//
// Thread-safety: `send_decision` and `refresh_was_rejected` are pure (apart from a log line);
// `end_rejected_session` may be called from any thread and runs inside REFRESH_LOCK (tokens.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace auth {

// The refusal the UI compares whole to show its sign-in notice; callers return it unprefixed.
inline constexpr std::string_view SIGNED_OUT = "tolvane_signed_out";
inline constexpr std::string_view LOGIN_DONE_EVENT = "tolvane-login-done";

// Proceed (success) or refuse (the error SIGNED_OUT), from the result of
// `get_tolvane_access_token`: a token proceeds; none refuses; an error text proceeds with the
// warning "Could not confirm the Tolvane session before a send (<text>); sending".
tolvane::Status send_decision(const tolvane::Result<std::optional<std::string>>& lookup);

// Whether a failed refresh (status outside 200-299, body as text) refused the refresh token. Not
// refusals: statuses outside 400-499, 408, 429, and a JSON body whose `error` is one of
// "invalid_client", "invalid_request", "unauthorized_client", "unsupported_grant_type" (faults of
// the request or the client). Every other 4xx is one: a body that is not JSON, an `error` that is
// missing, empty or not a string, and any other code such as "invalid_grant".
bool refresh_was_rejected(int status, std::string_view body);

// Signs the user out after a refused refresh: logs "Tolvane refresh token rejected; signing out:
// <message>", clears the session, resets product analytics and sends "tolvane-login-done" false
// to every window.
void end_rejected_session(const std::string& message);

}  // namespace auth
