// The stored sign-in session: its stored form, the in-memory cache and the keychain item.
#include "auth/session.h"

#include <algorithm>
#include <set>

#include "accounts/accounts.h"
#include "analytics/analytics.h"
#include "auth/claims.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/calls.h"

namespace auth {

tasks::Guarded<SessionCache> SESSION_CACHE;
std::mutex SESSION_MUTATION_LOCK;

namespace {

constexpr std::string_view SESSION_TARGET = "tolvane_desktop_lib::auth";
constexpr std::string_view ITEM_SUFFIX = ":workos-session";
constexpr std::string_view KEYCHAIN_REFUSED = "Couldn't store session — keychain rejected the write";

std::optional<std::string> read_string(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A session read from the keychain, or none for any failure on the way.
std::optional<StoredSession> read_stored_session() {
    auto account = accounts::current();
    if (!account) return std::nullopt;
    auto entry = keyring_entry(*account);
    if (!entry) return std::nullopt;
    auto text = entry->store->get(entry->name);
    if (!text || !*text) return std::nullopt;
    return decode_session(**text);
}

std::vector<std::string> flags_of(const SessionCache& cache) {
    if (!cache.loaded || !cache.session) return {};
    return session_feature_flags(cache.session->access_token);
}

void announce_flags_changed() {
    try {
        platform::emit(FEATURE_FLAGS_CHANGED_EVENT, nullptr);
    } catch (...) {
        // The UI asks again on its next start; nothing to undo here.
    }
}

// Steps shared by every save: cache, announce, tell the components that follow the session.
void cache_session(const StoredSession& session) {
    bool changed = false;
    {
        auto cache = SESSION_CACHE.lock();
        changed = store_session(*cache, session);
    }
    if (changed) announce_flags_changed();
    session_changed();
}

// Writes the item when the session's user is the current account; otherwise the keychain is not
// touched and the session lives in memory only. Fails with KEYCHAIN_REFUSED.
tolvane::Status write_for_current_account(const StoredSession& session, const std::string& stored) {
    auto account = accounts::current();
    auto user = token_facts_from_claims(jwt_claims(session.access_token)).user_id;
    if (!account || !user || *user != *account) return {};
    if (auto entry = keyring_entry(*account)) {
        // One more try without deleting first: if the second write failed too, a delete in
        // between would have lost the only stored copy.
        if (entry->store->set(entry->name, stored) || entry->store->set(entry->name, stored)) return {};
    }
    logging::error(SESSION_TARGET, "keychain unavailable and file fallback failed: keyring unavailable");
    return tolvane::fail(std::string(KEYCHAIN_REFUSED));
}

enum class WhenRefused { keep_previous, cache_anyway };

tolvane::Status save(const StoredSession& session, WhenRefused when_refused) {
    std::lock_guard<std::mutex> mutation(SESSION_MUTATION_LOCK);
    auto stored = encode_session(session);
    if (!stored) return tolvane::fail(stored.error());
    tolvane::Status written = write_for_current_account(session, *stored);
    if (!written) {
        if (when_refused == WhenRefused::keep_previous) return written;
        logging::warn(SESSION_TARGET, written.error() + "; the refreshed session is kept in memory for this run");
    }
    cache_session(session);
    return {};
}

}  // namespace

tolvane::Result<std::string> encode_session(const StoredSession& session) {
    json::Ordered value = json::Ordered::object();
    value["access_token"] = session.access_token;
    value["refresh_token"] = session.refresh_token;
    if (session.email) value["email"] = *session.email;
    try {
        return json::compact(value);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

std::optional<StoredSession> decode_session(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& value = *parsed;
    auto access = read_string(value, "access_token");
    auto refresh = read_string(value, "refresh_token");
    if (!access || !refresh) return std::nullopt;
    std::optional<std::string> email;
    if (auto it = value.find("email"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        email = it->get<std::string>();
    }
    return StoredSession{std::move(*access), std::move(*refresh), std::move(email)};
}

tolvane::Result<KeyringEntry> keyring_entry(const std::string& account) {
    auto store = credentials::backend();
    if (!store) return tolvane::fail("keyring open failed: no secret store");
    return KeyringEntry{std::move(store), account + std::string(ITEM_SUFFIX)};
}

std::optional<StoredSession> load_session() {
    {
        auto cache = SESSION_CACHE.lock();
        if (cache->loaded) return cache->session;
    }
    std::optional<StoredSession> found = read_stored_session();
    auto cache = SESSION_CACHE.lock();
    // Another operation stored a value while the keychain was read: that value is newer.
    if (cache->loaded) return cache->session;
    store_session(*cache, found);
    return found;
}

bool store_session(SessionCache& cache, std::optional<StoredSession> session) {
    const std::vector<std::string> before = flags_of(cache);
    cache = SessionCache{true, std::move(session)};
    std::vector<std::string> after = flags_of(cache);
    const bool changed = std::set<std::string>(before.begin(), before.end()) !=
                         std::set<std::string>(after.begin(), after.end());
    analytics::set_feature_flags(std::move(after));
    return changed;
}

tolvane::Status save_session(const StoredSession& session) { return save(session, WhenRefused::keep_previous); }

tolvane::Status save_refreshed_session(const StoredSession& session) {
    return save(session, WhenRefused::cache_anyway);
}

void clear_session() {
    std::lock_guard<std::mutex> mutation(SESSION_MUTATION_LOCK);
    if (auto account = accounts::current()) delete_session_from_keyring(*account);
    bool changed = false;
    {
        auto cache = SESSION_CACHE.lock();
        changed = store_session(*cache, std::nullopt);
    }
    if (changed) announce_flags_changed();
    session_changed();
    if (auto removed = signed_out(); !removed)
        logging::warn(SESSION_TARGET, "failed to clear downloaded shared pages on sign-out: " + removed.error());
}

void rekey_session(const std::optional<std::string>& previous) {
    std::optional<StoredSession> session;
    {
        auto cache = SESSION_CACHE.lock();
        if (!cache->session) return;
        session = cache->session;
    }
    if (auto saved = save_session(*session); !saved) {
        logging::error(SESSION_TARGET, "the session was not stored under the account: " + saved.error());
        return;
    }
    // Switching to the account that already holds the item must not delete what was just written.
    if (previous && previous != accounts::current()) delete_session_from_keyring(*previous);
}

void delete_session_from_keyring(const std::string& account) {
    auto entry = keyring_entry(account);
    if (!entry) return;
    (void)entry->store->remove(entry->name);
}

}  // namespace auth
