// Access choices: the kept choice per provider, and the binding built from it.
#include "access_choice/access_choice.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bindings/bindings.h"
#include "commands/commands.h"
#include "credentials/credentials.h"
#include "tasks/sync.h"

namespace access_choice {
namespace {

using Choices = std::map<std::string, std::string, std::less<>>;

// Provider id -> access id, as the UI set or seeded them. Never written to disk and not emptied by
// an account switch.
tasks::Guarded<Choices> KEPT;

// Returns a copy, since the lock ends with this call and another thread may then replace the
// entry. A provider with no entry gives nullopt, which choose_access skips.
std::optional<std::string> kept_choice(std::string_view provider) {
    auto kept = KEPT.lock();
    const auto it = kept->find(provider);
    if (it == kept->end()) return std::nullopt;
    return it->second;
}

// The match is exact, case included; a provider with an empty list accepts nothing and so ends at
// its default access.
bool accepts(const bindings::ProviderMeta& meta, std::string_view access) {
    return std::find(meta.access_kinds.begin(), meta.access_kinds.end(), access) != meta.access_kinds.end();
}

// The returned view points into `given`, `kept` or `meta`, so all three must outlive it;
// binding_json copies it into a string at once. The default is returned without being checked
// against the accepted kinds.
std::string_view choose_access(const bindings::ProviderMeta& meta, std::optional<std::string_view> given,
                               const std::optional<std::string>& kept) {
    if (given && accepts(meta, *given)) return *given;
    if (kept && accepts(meta, *kept)) return *kept;
    return meta.default_access;
}

}  // namespace

nlohmann::json binding_json(std::string_view provider, std::optional<std::string_view> access) {
    const std::optional<std::string> kept = kept_choice(provider);
    const bindings::ProviderMeta meta = bindings::meta_or_default(provider);
    const std::string chosen(choose_access(meta, access, kept));
    // Stays null when nothing is stored, while a stored credential without fields becomes an empty
    // object, so the two cases remain distinct.
    nlohmann::json credential = nullptr;
    if (const std::optional<credentials::Credential> stored = credentials::read_credential(chosen)) {
        credential = nlohmann::json::object();
        for (const auto& [name, value] : *stored) credential[name] = value;
    }
    return nlohmann::json{{"access", chosen}, {"credential", std::move(credential)}, {"harness", meta.harness}};
}

void set_access_choice(const std::string& provider, const std::string& access) {
    KEPT.lock()->insert_or_assign(provider, access);
}

// One lock spans the whole loop, so a concurrent set_access_choice lands before or after the full
// seed. The set choice wins both ways: try_emplace leaves an earlier one alone, and
// insert_or_assign replaces a seeded one.
void seed_access_choices(const std::map<std::string, std::string>& choices) {
    auto kept = KEPT.lock();
    for (const auto& [provider, access] : choices) kept->try_emplace(provider, access);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("set_access_choice", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto provider = inv.required<std::string>("provider");
        const auto access = inv.required<std::string>("access");
        set_access_choice(provider, access);
        return nlohmann::json(nullptr);
    });
    commands.add("seed_access_choices", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        seed_access_choices(inv.required<std::map<std::string, std::string>>("choices"));
        return nlohmann::json(nullptr);
    });
}

}  // namespace access_choice
