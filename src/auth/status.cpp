// The sign-out and sign-in status commands.
#include "auth/status.h"

#include "auth/claims.h"
#include "auth/session_gate.h"
#include "commands/commands.h"
#include "platform/calls.h"

namespace auth {
namespace {

void put_if_known(nlohmann::ordered_json& status, const char* key, const std::optional<std::string>& value) {
    if (value) status[key] = *value;
}

}  // namespace

nlohmann::ordered_json build_auth_status(const std::optional<StoredSession>& session) {
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["loggedIn"] = session.has_value();
    std::vector<std::string> flags;
    std::vector<std::string> permissions;
    if (session) {
        const auto claims = jwt_claims(session->access_token);
        const TokenFacts facts = token_facts_from_claims(claims);
        const nlohmann::json none;
        const nlohmann::json& read = claims ? *claims : none;
        put_if_known(status, "userId", facts.user_id);
        put_if_known(status, "email", session->email);
        put_if_known(status, "firstName", facts.first_name);
        put_if_known(status, "lastName", facts.last_name);
        auto avatar = string_claim(read, "picture");
        put_if_known(status, "avatarUrl", avatar ? avatar : string_claim(read, "profile_picture_url"));
        put_if_known(status, "organizationId", string_claim(read, "organizationId"));
        flags = facts.feature_flags;
        permissions = string_array_claim(read, "permissions");
    }
    status["featureFlags"] = flags;
    status["permissions"] = permissions;
    return status;
}

void sign_out_tolvane() {
    clear_session();
    try {
        platform::emit(LOGIN_DONE_EVENT, false);
    } catch (...) {
        // The sign-out stands whether or not the windows heard of it.
    }
}

void register_commands(tolvane::Commands& commands) {
    commands.add("sign_out_tolvane", [](tolvane::Invocation&) -> tolvane::CommandResult {
        sign_out_tolvane();
        return nullptr;
    });
    // Reference note: the keyring is read once a run, at the first look; when that read fails,
    // `loggedIn` stays false until the core restarts.
    commands.add("check_tolvane_auth", [](tolvane::Invocation&) -> tolvane::CommandResult {
        return build_auth_status(load_session());
    });
}

}  // namespace auth
