// The catalog commands: list the on-device models, download one, remove one.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "installs/registry.h"
#include "lib/managed.h"
#include "tolvane_model/catalog.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/models.h"

namespace tolvane_model {

void register_catalog_commands(tolvane::Commands& commands) {
    commands.add("tolvane_model_catalog", [](tolvane::Invocation&) -> tolvane::CommandResult {
        auto catalog = model_catalog();
        if (!catalog) return tolvane::Err<nlohmann::json>{catalog.error()};
        return std::move(catalog).value();
    });
    // Runs as a pool task for the whole transfer; the windows follow it through the registry.
    commands.add("tolvane_model_download", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto model_id = inv.optional<std::string>("modelId");
        // An unknown id is answered before the registry is asked for, as the download would.
        if (model_id && !find_model(*model_id))
            return tolvane::Err<nlohmann::json>{"unknown model: " + *model_id};
        auto& registry = inv.state<installs::InstallRegistry>();
        auto path = download_model(model_id, registry);
        if (!path) return tolvane::Err<nlohmann::json>{path.error()};
        return nlohmann::ordered_json(*path);
    });
    commands.add("tolvane_model_remove", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto removed = remove_model(inv.optional<std::string>("modelId"),
                                    tolvane::managed::try_get<installs::InstallRegistry>());
        if (!removed) return tolvane::Err<nlohmann::json>{removed.error()};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace tolvane_model
