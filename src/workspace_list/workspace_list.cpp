// The workspace list's defaults until it is built.
#include "workspace_list/workspace_list.h"

#include "logging/logging.h"

namespace workspace_list {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::workspace_list";
}

tolvane::Hook<std::vector<MenuView>()> menu_views{[] {
    logging::debug(TARGET, "workspace list: not built yet; no recent workspaces for the menu");
    return std::vector<MenuView>{};
}};

tolvane::Hook<void(const std::filesystem::path&)> record_workspace_closed{[](const std::filesystem::path&) {
    logging::debug(TARGET, "workspace list: not built yet; the closed workspace is not recorded");
}};

}  // namespace workspace_list
