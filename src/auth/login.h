// Browser sign-in: `start_tolvane_login` binds the loopback listener, opens the identity
// provider's sign-in page (OAuth authorization code with PKCE S256) in the default browser and
// answers how long the flow stays open; an after-login task then waits for the redirect, stores
// the session, provisions the account when its token names no organization yet, reports the
// outcome to analytics, makes the account current and tells every window "tolvane-login-done".
// At most one flow waits at a time: asking again reopens the waiting flow's page.
//
// Thread-safety: every function may be called from any thread; starts block (the browser opener
// is waited for, up to its hand-over limit) and run on pool threads. LOGIN_START_LOCK serialises
// starts in the order they ask; the in-flight record has its own lock, never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/telemetry.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace auth {

inline constexpr std::uint16_t LOGIN_PORT = 8920;
inline constexpr std::chrono::seconds LOGIN_FLOW_LIFETIME{300};
// The start's failure while the identity provider's address is the built-in placeholder
// (TOLVANE_IDP_BASE unset): nothing is bound and no browser is opened.
inline constexpr std::string_view NO_PROVIDER_TEXT =
    "sign-in needs an identity provider: TOLVANE_IDP_BASE is not set (the built-in address is a placeholder)";

// Opens `url` in the default browser and waits for the opener to hand it over (never for the
// browser itself: `platform::OPENER_HANDOVER_LIMIT`); fails with the system's error (the caller
// adds "Failed to open browser: "). Default: `xdg-open URL` through the platform opener. Tests
// put in a fake browser.
extern tolvane::Hook<tolvane::Status(const std::string& url)> open_browser;
// The loopback port the listener binds (default 8920; 0 lets the system choose, for tests that
// run side by side).
extern tolvane::Hook<std::uint16_t()> login_port;
// How long a flow waits for its redirect (default 300 s).
extern tolvane::Hook<std::chrono::milliseconds()> flow_lifetime;

// Makes the signed-in `account` current once its session is stored: the account switch with the
// windows reopened (`account_switch::sign_in`), whose component above this one holds the body
// (account_switch/account_switch.cpp). Signing in as the current account changes nothing.
extern tolvane::Hook<void(const std::string& account)> apply_signed_in_account;

// The start command's work: an answer in milliseconds left until the flow's deadline, or the
// error text the UI gets (already tagged with its origin; the port-in-use text is a user
// message; with no identity provider set, NO_PROVIDER_TEXT, before anything is bound). Every
// failure is also reported to analytics as start_failed. When the browser of a
// flow cannot be opened the start fails but the flow stays in flight with its listener until its
// deadline (a later start reopens it), and the address is logged at info level ("[sign-in] Failed
// to open browser: <why>; open the sign-in address in a browser that reaches 127.0.0.1:<port>
// within <N>s: <url>") and asked of `window`'s bridge clients as a "message" dialog whose options
// carry it as `url`; a failed reopening hands the same address out again.
tolvane::Result<std::uint64_t> start_tolvane_login(const std::optional<std::string>& source,
                                                   const std::string& window = "main");

// The waiting flow, if any: its authorization URL, the milliseconds left and its telemetry. A
// record whose after-login task has finished, or whose listener no longer listens (its redirect
// has arrived), is stale: it is cleared and none is answered, so the next start begins a new flow.
struct WaitingFlow {
    std::string url;
    std::uint64_t remaining_ms = 0;
    std::uint16_t port = 0;
    std::shared_ptr<login_telemetry::FlowTelemetry> telemetry;
};
std::optional<WaitingFlow> in_flight_flow();
// Clears the in-flight record when it belongs to `flow_id`; another flow's record stays.
void release_in_flight(std::uint64_t flow_id);

// After a completed flow: when the current access token names no organization (claims
// unreadable, or `organizationId` missing or empty), provisions the account and refreshes the
// session for the organization the API service answered. Errors are the texts of the token
// lookup and the refresh, and "provision request failed: ", "provision failed (<status>
// <reason>): <body>" (the service's body as `logging::outside_value` shows it), "provision
// response parse failed: ", "provision response missing organization.workOsOrganizationId".
tolvane::Status ensure_tolvane_provisioned();
// POSTs {} to <api>/onboarding/provision with the token; answers the organization id.
tolvane::Result<std::string> provision_tolvane_account(const std::string& access_token);

// Registers `start_tolvane_login` (argument `source`, optional text; answers a number).
void register_login_commands(tolvane::Commands& commands);

}  // namespace auth
