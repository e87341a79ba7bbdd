// The session gate's decisions and the sign-out after a refused refresh.
#include "auth/session_gate.h"

#include <array>
#include <exception>

#include "analytics/analytics.h"
#include "auth/session.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/calls.h"

namespace auth {
namespace {

// Turns the result of a token lookup or a failed refresh into a decision, and carries out the
// sign-out. The two decision functions leave the session untouched; `end_rejected_session` changes
// it through `clear_session`, which takes SESSION_MUTATION_LOCK, so its caller must not already
// hold that lock.
constexpr std::string_view SESSION_GATE_TARGET = "tolvane_desktop_lib::auth";

// OAuth codes that blame the request or the client's configuration, not the user's token.
constexpr std::array<std::string_view, 4> REQUEST_FAULTS = {"invalid_client", "invalid_request",
                                                            "unauthorized_client", "unsupported_grant_type"};

}  // namespace

tolvane::Status send_decision(const tolvane::Result<std::optional<std::string>>& lookup) {
    if (!lookup) {
        logging::warn(SESSION_GATE_TARGET, "Could not confirm the Tolvane session before a send (" + lookup.error() + "); sending");
        return {};
    }
    // The outer result holds a value here; an empty inner optional means signed out, while an
    // empty token string would still proceed.
    if (!*lookup) return tolvane::fail(std::string(SIGNED_OUT));
    return {};
}

bool refresh_was_rejected(int status, std::string_view body) {
    if (status < 400 || status > 499) return false;
    if (status == 408 || status == 429) return false;
    auto parsed = json::parse(body);
    // Without a usable code the status decides: 400 with an HTML page is a refusal, 400 with
    // {"error":"invalid_client"} is not.
    if (!parsed || !parsed->is_object()) return true;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_string()) return true;
    const auto& code = error->get_ref<const std::string&>();
    if (code.empty()) return true;
    for (std::string_view fault : REQUEST_FAULTS)
        if (code == fault) return false;
    return true;
}

void end_rejected_session(const std::string& message) {
    logging::warn(SESSION_GATE_TARGET, "Tolvane refresh token rejected; signing out: " + message);
    // Cleared before the event goes out, so a window that reacts by reading the session finds
    // none.
    clear_session();
    analytics::submit(analytics::command::Reset{});
    // The session is already gone by now, so a failed emit is logged rather than passed to the
    // caller.
    try {
        platform::emit(LOGIN_DONE_EVENT, false);
    } catch (const std::exception& e) {
        logging::warn(SESSION_GATE_TARGET, std::string("Could not tell the webview the Tolvane session ended: ") + e.what());
    }
}

}  // namespace auth
