#include "workspaces/first_run.h"

#include "logging/logging.h"

namespace workspaces::first_run {

tolvane::Hook<Outcome(const std::filesystem::path&, const std::filesystem::path&, bool)> prepare_in{
    [](const std::filesystem::path&, const std::filesystem::path&, bool) {
        logging::debug("tolvane_desktop_lib::workspaces::first_run",
                       "workspaces: the first-run migration is not built yet; it runs again on the next start");
        return Outcome{};
    }};

tolvane::Hook<std::optional<std::filesystem::path>(const std::filesystem::path&, const std::filesystem::path&)>
    legacy_copy_gitdir{[](const std::filesystem::path&, const std::filesystem::path&) {
        return std::optional<std::filesystem::path>();
    }};

}  // namespace workspaces::first_run
