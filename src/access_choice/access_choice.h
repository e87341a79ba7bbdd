// Access choices and the access binding: how each model provider is reached (the user's
// subscription of the vendor's agent, an API key kept in the keychain, or the built-in agent's
// local setup), kept per provider for the life of the process, and the binding object
// {"access","credential","harness"} that every model request carries to the sidecar under
// `binding`.
//
// Secrets: the binding holds the stored API key itself; it goes to the sidecar and nowhere else
// (never into a log line).
//
// Thread-safety: every function may be called from any thread. The choices' lock is held only to
// copy or insert entries, never while a credential is read, so a slow keychain read blocks no
// other binding.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {
class Commands;
}

namespace access_choice {

// The binding for one request. The access is the first of: `access` when the provider accepts it,
// the kept choice when the provider accepts it, the provider's default access (a provider id
// outside the table gets the `claude` record). `credential` is the stored credential of that
// access (an object of field -> value) or null. Never fails.
nlohmann::json binding_json(std::string_view provider, std::optional<std::string_view> access = std::nullopt);

// Keeps `access` as the provider's choice, replacing any earlier one. Nothing is checked: the
// binding passes over a choice the provider does not accept.
void set_access_choice(const std::string& provider, const std::string& access);

// Keeps each given choice only for a provider that has none yet.
void seed_access_choices(const std::map<std::string, std::string>& choices);

// Registers set_access_choice and seed_access_choices.
void register_commands(tolvane::Commands& commands);

}  // namespace access_choice
