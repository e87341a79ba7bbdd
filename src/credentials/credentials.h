// Provider credentials: the user's own API keys for model providers (and the key of a self-hosted
// endpoint), one keychain item per account and credential kind ("<account>:cred:<access>",
// holding the kind's fields as a compact JSON object), read through one process-wide cache that
// never keeps a stale read, and changed by the UI's store and clear commands.
//
// Secrets: a credential's values never reach a log line, an error text or a file; they leave this
// component only as `read_credential`'s answer.
//
// Thread-safety: every function may be called from any thread. Locks, in this order and never
// reversed: the mutation lock (held across one whole store or clear, the keychain call and the
// change event included), then the cache lock (held only to look at or update the cache, never
// during a keychain call). Reads never take the mutation lock, so a read may run while a change is
// in flight; the cache's generation, pending and epoch counters keep such a read, and a change
// that spans `forget_all`, from caching a value that is no longer true.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "credentials/secret_store.h"
#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace credentials {

// A credential: field name -> value.
using Credential = std::map<std::string, std::string>;

// A credential kind: the access id it belongs to and its field names; the first is required.
struct CredentialKind {
    std::string_view access;
    std::span<const std::string_view> fields;
};

// The kinds, in table order: anthropic-api-key, openai-api-key, google-api-key,
// tolvane-self-hosted. No other access id (subscriptions, tolvane-local, mistral-api-key) has one.
std::span<const CredentialKind> credential_kinds();
std::optional<CredentialKind> kind_of(std::string_view access);

// The members of `fields` whose name is one of the kind's fields and whose value is not blank
// (only Unicode white space); values are kept untrimmed. None when the access has no kind or
// nothing remains.
std::optional<Credential> sanitize_credential(std::string_view access, const Credential& fields);

// The keychain items of one account, made afresh for each read or change from the account current
// at that moment, over `backend()`.
class KeyringStore {
public:
    explicit KeyringStore(std::optional<std::string> account);
    static KeyringStore for_current_account();

    // "<account>:cred:<access>", or none when no account is current.
    std::optional<std::string> entry(std::string_view access) const;
    // The item's text; none when it cannot be addressed, does not exist or cannot be read.
    std::optional<std::string> get(std::string_view access) const;
    // Writes the item; a failed write is tried once more (never deleting the item in between, so
    // a second failure cannot lose the stored value). Fails when the item cannot be addressed or
    // both writes fail.
    tolvane::Status set(std::string_view access, const std::string& text) const;
    // Deletes the item; success when it cannot be addressed or does not exist.
    tolvane::Status remove(std::string_view access) const;

private:
    std::optional<std::string> account_;
    std::shared_ptr<SecretStore> store_;
};

// The older items of the same service, "cred:<access>" with no account. Only read and deleted, by
// `adopt_legacy`, with the rules of KeyringStore.
class LegacyKeyringStore {
public:
    LegacyKeyringStore();
    static std::string entry(std::string_view access);
    std::optional<std::string> get(std::string_view access) const;
    tolvane::Status remove(std::string_view access) const;

private:
    std::shared_ptr<SecretStore> store_;
};

// The cache of read credentials. A plain value: the process's one cache lives behind the cache
// lock in credentials.cpp; the members are public for the tests of its rules.
struct CredCache {
    // What a read answers without the keychain: a credential, or none for a known absence.
    std::map<std::string, std::optional<Credential>, std::less<>> entries;
    // Changes begun per access (missing counts as 0).
    std::map<std::string, std::uint64_t, std::less<>> generations;
    // Changes in flight per access (missing counts as 0).
    std::map<std::string, std::uint32_t, std::less<>> pending;
    // Advanced each time the whole cache is forgotten.
    std::uint64_t epoch = 0;

    // What a read noted before it went to the keychain.
    struct ReadSnapshot {
        std::uint64_t epoch = 0;
        std::uint64_t generation = 0;
        bool quiet = true;  // no change of the access was in flight
    };
    // What a change noted when it began.
    struct Ticket {
        std::uint64_t epoch = 0;
        std::uint64_t generation = 0;
    };

    ReadSnapshot snapshot(std::string_view access) const;
    // Caches a read's result only when no change of the access was in flight at the snapshot nor
    // is now, and neither the epoch nor the access's generation moved since.
    void publish_read(std::string_view access, const ReadSnapshot& seen, const std::optional<Credential>& value);
    // Begins a change: a new generation, one more pending, the entry dropped.
    Ticket begin_mutation(std::string_view access);
    // Ends a change that succeeded: one fewer pending; the new value (none after a clear) is
    // cached only when neither the epoch nor the generation moved since the ticket.
    void publish_mutation(std::string_view access, const Ticket& ticket, const std::optional<Credential>& value);
    // Ends a change that failed: one fewer pending, nothing cached.
    void abandon_mutation(std::string_view access);
    // Empties `entries` and advances `epoch`.
    void forget();
};

// The sanitised credential of `access` for the current account, or none (never fails: a missing,
// unreadable or malformed item, an access without a kind, or no current account all read as none,
// and that absence is cached like a value).
std::optional<Credential> read_credential(std::string_view access);
bool has_provider_credential(std::string_view access);

// Stores `fields` (unchanged, untrimmed) as the account's item of `access`, then caches it and
// emits "provider-credential-changed" {"access"}. Refused, before anything changes, with
// "unsupported credential access: <access>", "missing <first field>" or
// "unexpected credential field: <name>". A failed write (or no current account) answers
// "Couldn't store credential — keychain rejected the write" and emits nothing.
tolvane::Status set_provider_credential(std::string_view access, const Credential& fields);
// Deletes the account's item of `access` (any access id), caches the absence and emits the event.
// A missing item is success. Errors: "couldn't delete the credential from the keychain".
tolvane::Status clear_provider_credential(std::string_view access);

// Forgets every cached credential; called by the account switch once the new account is current.
void forget_all();

// Moves the older "cred:<access>" items into the current account's items. An account item that
// exists wins and the older one stays; failures are warnings only. Touches no cache, emits nothing.
void adopt_legacy();

// Registers has_provider_credential, set_provider_credential and clear_provider_credential.
void register_commands(tolvane::Commands& commands);

}  // namespace credentials
