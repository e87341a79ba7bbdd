// Sign-in's start-up step: the adoption of the session an earlier build kept.
#include "account_switch/earlier_session.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "account_switch/account_switch.h"
#include "accounts/accounts.h"
#include "auth/claims.h"
#include "auth/session.h"
#include "credentials/secret_store.h"
#include "logging/logging.h"
#include "platform/calls.h"

namespace account_switch {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::auth";

// The earlier build's session, or none when there is no readable one (nothing is logged).
std::optional<auth::StoredSession> read_legacy_session(credentials::SecretStore& store) {
    auto text = store.get(std::string(LEGACY_SESSION_ITEM));
    if (!text || !*text) return std::nullopt;
    return auth::decode_session(**text);
}

void cache_legacy_session(const auth::StoredSession& session) {
    bool changed = false;
    {
        auto cache = auth::SESSION_CACHE.lock();
        changed = auth::store_session(*cache, session);
    }
    if (!changed) return;
    try {
        platform::emit(auth::FEATURE_FLAGS_CHANGED_EVENT, nullptr);
    } catch (...) {
        // The UI asks for the sign-in status when its page starts.
    }
}

// Whether the current account's own item now holds this session.
bool account_item_holds(const auth::StoredSession& session) {
    auto account = accounts::current();
    if (!account) return false;
    auto entry = auth::keyring_entry(*account);
    if (!entry) return false;
    auto text = entry->store->get(entry->name);
    return text && *text && auth::decode_session(**text) == session;
}

void adopt_legacy_session() {
    if (accounts::current()) return;
    auto store = credentials::backend();
    if (!store) return;
    std::optional<auth::StoredSession> session = read_legacy_session(*store);
    if (!session) return;
    cache_legacy_session(*session);
    std::optional<std::string> user = auth::token_facts_from_claims(auth::jwt_claims(session->access_token)).user_id;
    if (!user) {
        logging::warn(TARGET, "the session an earlier build kept names no user");
        return;
    }
    sign_in(*user, false);
    // The earlier item is the only copy until the account's own item holds the session: deleting
    // it sooner would sign the user out for good when that write failed.
    if (account_item_holds(*session)) (void)store->remove(std::string(LEGACY_SESSION_ITEM));
}

}  // namespace

tolvane::Hook<void()> prepare{[] {
    try {
        adopt_legacy_session();
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string("the earlier build's session was not adopted: ") + e.what());
    }
}};

}  // namespace account_switch
