// The UI's sign-in commands: `sign_out_tolvane` ends the session on the user's request, and
// `check_tolvane_auth` tells who is signed in (names, e-mail, avatar, organization, feature flags,
// permissions) from the stored session alone, with no refresh and no network.
//
// Thread-safety: every function may be called from any thread; the commands run as tasks because
// they may block on the keychain.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "auth/session.h"

namespace tolvane {
class Commands;
}

namespace auth {

// The status object, keys in this order: loggedIn (always), userId, email, firstName, lastName,
// avatarUrl, organizationId (each only when known), featureFlags, permissions (always, possibly
// empty). email comes from the session, not from a claim; avatarUrl is `picture`, else
// `profile_picture_url`. A token without a readable payload gives loggedIn and email only, with
// both lists empty.
nlohmann::ordered_json build_auth_status(const std::optional<StoredSession>& session);

// The sign-out command's work: clears the session and sends "tolvane-login-done" false to every
// window (a failure to send is ignored). Resetting analytics is the UI's own request.
void sign_out_tolvane();

// Registers `sign_out_tolvane` (answers null) and `check_tolvane_auth` (answers the status).
void register_commands(tolvane::Commands& commands);

}  // namespace auth
