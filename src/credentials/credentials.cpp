// Provider credentials: the kinds, the account's keychain items, the cache and the UI commands.
#include "credentials/credentials.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "ground/utf8.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "tasks/sync.h"

namespace credentials {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::credentials";
constexpr std::string_view CHANGED_EVENT = "provider-credential-changed";
constexpr std::string_view STORE_REFUSED = "Couldn't store credential \u2014 keychain rejected the write";
constexpr std::string_view DELETE_REFUSED = "couldn't delete the credential from the keychain";

constexpr std::string_view ANTHROPIC_FIELDS[] = {"ANTHROPIC_API_KEY"};
constexpr std::string_view OPENAI_FIELDS[] = {"OPENAI_API_KEY"};
constexpr std::string_view GOOGLE_FIELDS[] = {"GEMINI_API_KEY"};
constexpr std::string_view SELF_HOSTED_FIELDS[] = {"TOLVANE_SELF_HOSTED_API_KEY"};

constexpr CredentialKind KINDS[] = {
    {"anthropic-api-key", ANTHROPIC_FIELDS},
    {"openai-api-key", OPENAI_FIELDS},
    {"google-api-key", GOOGLE_FIELDS},
    {"tolvane-self-hosted", SELF_HOSTED_FIELDS},
};

// Held across one whole store or clear, before the cache lock.
std::mutex MUTATION_LOCK;
tasks::Guarded<CredCache> CRED_CACHE;

bool has_field(const CredentialKind& kind, std::string_view name) {
    for (std::string_view field : kind.fields) {
        if (field == name) return true;
    }
    return false;
}

// Only white space, or nothing. The reader and the command layer give valid UTF-8.
bool blank(std::string_view value) { return utf8::trim_white_space(value).empty(); }

// An item's text as a credential: exactly one JSON object whose members are all strings (white
// space around it allowed), or none.
std::optional<Credential> parse_item(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Credential fields;
    for (const auto& [name, value] : parsed->items()) {
        if (!value.is_string()) return std::nullopt;
        fields.emplace(name, value.get<std::string>());
    }
    return fields;
}

std::string compact_text(const Credential& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : fields) object[name] = value;
    return json::compact(object);
}

void emit_changed(std::string_view access) {
    try {
        platform::emit(CHANGED_EVENT, nlohmann::json{{"access", std::string(access)}});
    } catch (...) {
        // A failed emission changes nothing: the credential is stored either way.
    }
}

// One change of the credential of `access`: `work` does the keychain part and answers the value
// the access holds afterwards (none after a clear), or false when the keychain refused; the
// change then answers `refused`. Nothing from the work itself reaches the error text.
template <class Work>
tolvane::Status change_credential(std::string_view access, std::string_view refused, Work work) {
    std::lock_guard<std::mutex> mutation(MUTATION_LOCK);
    const CredCache::Ticket ticket = CRED_CACHE.lock()->begin_mutation(access);
    std::optional<std::optional<Credential>> outcome;
    try {
        outcome = work(KeyringStore::for_current_account());
    } catch (...) {
        outcome.reset();
    }
    if (!outcome) {
        CRED_CACHE.lock()->abandon_mutation(access);
        return tolvane::fail(std::string(refused));
    }
    CRED_CACHE.lock()->publish_mutation(access, ticket, *outcome);
    emit_changed(access);
    return {};
}

// The refusals of a store request, in order; none when the request may go on.
std::optional<std::string> refusal(std::string_view access, const Credential& fields) {
    const std::optional<CredentialKind> kind = kind_of(access);
    if (!kind) return "unsupported credential access: " + std::string(access);
    const std::string required(kind->fields.front());
    if (fields.empty()) return "missing " + required;
    for (const auto& [name, value] : fields) {
        if (!has_field(*kind, name)) return "unexpected credential field: " + name;
    }
    const auto it = fields.find(required);
    if (it == fields.end() || blank(it->second)) return "missing " + required;
    return std::nullopt;
}

}  // namespace

// ---- Kinds ----

std::span<const CredentialKind> credential_kinds() { return KINDS; }

std::optional<CredentialKind> kind_of(std::string_view access) {
    for (const CredentialKind& kind : KINDS) {
        if (kind.access == access) return kind;
    }
    return std::nullopt;
}

std::optional<Credential> sanitize_credential(std::string_view access, const Credential& fields) {
    const std::optional<CredentialKind> kind = kind_of(access);
    if (!kind) return std::nullopt;
    Credential kept;
    for (const auto& [name, value] : fields) {
        if (has_field(*kind, name) && !blank(value)) kept.emplace(name, value);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// ---- Keychain items ----

KeyringStore::KeyringStore(std::optional<std::string> account) : account_(std::move(account)), store_(backend()) {}

KeyringStore KeyringStore::for_current_account() { return KeyringStore(accounts::current()); }

std::optional<std::string> KeyringStore::entry(std::string_view access) const {
    if (!account_) return std::nullopt;
    return *account_ + ":cred:" + std::string(access);
}

std::optional<std::string> KeyringStore::get(std::string_view access) const {
    const std::optional<std::string> name = entry(access);
    if (!name) return std::nullopt;
    auto text = store_->get(*name);
    if (!text) return std::nullopt;
    return *text;
}

tolvane::Status KeyringStore::set(std::string_view access, const std::string& text) const {
    const std::optional<std::string> name = entry(access);
    if (!name) return tolvane::fail("no account is current");
    if (store_->set(*name, text)) return {};
    // The item is not deleted before the second try: if that one failed too, the value the item
    // held would be gone.
    return store_->set(*name, text);
}

tolvane::Status KeyringStore::remove(std::string_view access) const {
    const std::optional<std::string> name = entry(access);
    if (!name) return {};
    return store_->remove(*name);
}

LegacyKeyringStore::LegacyKeyringStore() : store_(backend()) {}

std::string LegacyKeyringStore::entry(std::string_view access) { return "cred:" + std::string(access); }

std::optional<std::string> LegacyKeyringStore::get(std::string_view access) const {
    auto text = store_->get(entry(access));
    if (!text) return std::nullopt;
    return *text;
}

tolvane::Status LegacyKeyringStore::remove(std::string_view access) const {
    return store_->remove(entry(access));
}

// ---- The cache ----

namespace {

template <class Map>
auto count_of(const Map& map, std::string_view access) {
    const auto it = map.find(access);
    return it == map.end() ? typename Map::mapped_type{0} : it->second;
}

}  // namespace

CredCache::ReadSnapshot CredCache::snapshot(std::string_view access) const {
    return {epoch, count_of(generations, access), count_of(pending, access) == 0};
}

void CredCache::publish_read(std::string_view access, const ReadSnapshot& seen, const std::optional<Credential>& value) {
    if (!seen.quiet || seen.epoch != epoch) return;
    if (count_of(pending, access) != 0 || count_of(generations, access) != seen.generation) return;
    entries.insert_or_assign(std::string(access), value);
}

CredCache::Ticket CredCache::begin_mutation(std::string_view access) {
    const std::string key(access);
    const std::uint64_t generation = ++generations[key];
    ++pending[key];
    entries.erase(key);
    return {epoch, generation};
}

void CredCache::publish_mutation(std::string_view access, const Ticket& ticket,
                                 const std::optional<Credential>& value) {
    abandon_mutation(access);
    if (ticket.epoch != epoch || count_of(generations, access) != ticket.generation) return;
    entries.insert_or_assign(std::string(access), value);
}

void CredCache::abandon_mutation(std::string_view access) {
    const auto it = pending.find(access);
    if (it != pending.end() && it->second > 0) --it->second;
}

void CredCache::forget() {
    entries.clear();
    ++epoch;
}

// ---- Reading and changing ----

std::optional<Credential> read_credential(std::string_view access) {
    CredCache::ReadSnapshot seen;
    {
        auto cache = CRED_CACHE.lock();
        if (const auto it = cache->entries.find(access); it != cache->entries.end()) return it->second;
        seen = cache->snapshot(access);
    }
    // An access without a kind reads as nothing whatever its item holds, so the keychain is not
    // asked; the absence is cached all the same.
    std::optional<Credential> value;
    if (kind_of(access)) {
        if (std::optional<std::string> text = KeyringStore::for_current_account().get(access)) {
            if (std::optional<Credential> fields = parse_item(*text)) value = sanitize_credential(access, *fields);
        }
    }
    auto cache = CRED_CACHE.lock();
    cache->publish_read(access, seen, value);
    if (const auto it = cache->entries.find(access); it != cache->entries.end()) return it->second;
    return value;
}

bool has_provider_credential(std::string_view access) { return read_credential(access).has_value(); }

tolvane::Status set_provider_credential(std::string_view access, const Credential& fields) {
    if (std::optional<std::string> refused = refusal(access, fields)) return tolvane::fail(std::move(*refused));
    using Outcome = std::optional<std::optional<Credential>>;
    return change_credential(access, STORE_REFUSED, [&](const KeyringStore& store) -> Outcome {
        if (!store.set(access, compact_text(fields))) return std::nullopt;
        // What a read of the item gives; the same map, since the checks above passed.
        return Outcome{sanitize_credential(access, fields)};
    });
}

tolvane::Status clear_provider_credential(std::string_view access) {
    using Outcome = std::optional<std::optional<Credential>>;
    return change_credential(access, DELETE_REFUSED, [&](const KeyringStore& store) -> Outcome {
        if (!store.remove(access)) return std::nullopt;
        return Outcome{std::optional<Credential>{}};
    });
}

void forget_all() { CRED_CACHE.lock()->forget(); }

// ---- The older layout ----

void adopt_legacy() {
    const LegacyKeyringStore legacy;
    const KeyringStore account = KeyringStore::for_current_account();
    for (const CredentialKind& kind : KINDS) {
        const std::string access(kind.access);
        const std::optional<std::string> old_text = legacy.get(access);
        if (!old_text) continue;
        const std::string not_moved = "credentials: the old entry for " + access + " was not moved to the account";
        // A read of the account's item that failed must not count as no item, or the older text
        // would overwrite the account's own.
        const std::optional<std::string> name = account.entry(access);
        if (!name) {
            logging::warn(TARGET, not_moved);
            continue;
        }
        auto held = backend()->get(*name);
        if (!held) {
            logging::warn(TARGET, not_moved);
            continue;
        }
        if (held->has_value()) {
            logging::warn(TARGET, "credentials: the account holds " + access + "; the old entry stays");
            continue;
        }
        if (!account.set(access, *old_text)) {
            logging::warn(TARGET, not_moved);
            continue;
        }
        if (!legacy.remove(access)) {
            logging::warn(TARGET, "credentials: the old entry for " + access + " was copied, not moved");
        }
    }
}

// ---- Commands ----

void register_commands(tolvane::Commands& commands) {
    commands.add("has_provider_credential", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto access = inv.required<std::string>("access");
        return nlohmann::json(has_provider_credential(access));
    });
    commands.add("set_provider_credential", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto access = inv.required<std::string>("access");
        const auto fields = inv.required<std::map<std::string, std::string>>("fields");
        if (auto stored = set_provider_credential(access, fields); !stored) {
            return tolvane::Err{nlohmann::json(stored.error())};
        }
        return nlohmann::json(nullptr);
    });
    commands.add("clear_provider_credential", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto access = inv.required<std::string>("access");
        if (auto cleared = clear_provider_credential(access); !cleared) {
            return tolvane::Err{nlohmann::json(cleared.error())};
        }
        return nlohmann::json(nullptr);
    });
}

}  // namespace credentials
