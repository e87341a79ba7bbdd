// The menu bar's installation: the layout built into the bar, its two workspace menus filled, the
// live item records registered and the menu hook set.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/settings.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "menu/layout.h"
#include "menu/menu.h"
#include "menu/picks.h"
#include "menu/workspace_menus.h"
#include "platform/menu.h"
#include "preferences/preferences.h"
#include "zoom/zoom.h"

namespace menu {
namespace {

constexpr std::string_view INSTALL_LOG_TARGET = "tolvane_desktop_lib::menu";
constexpr std::string_view ABOUT_TEXT = "About Tolvane Desktop";
constexpr std::string_view ABOUT_ICON = "icons/128x128@2x.png";

// The About icon's path when the file reads as a PNG image; empty otherwise (no icon, no report).
std::string about_icon_path() {
    std::filesystem::path path;
    try {
        path = config::resource_dir() / ABOUT_ICON;
    } catch (...) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    char head[16] = {};
    if (!in.read(head, sizeof head)) return {};
    static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (std::size_t i = 0; i < sizeof PNG_SIGNATURE; ++i)
        if (static_cast<unsigned char>(head[i]) != PNG_SIGNATURE[i]) return {};
    if (std::string_view(head + 12, 4) != "IHDR") return {};
    return path.string();
}

// Where the installation found the two menus the workspace list fills: by their positions in the
// bar, so that their live handles can be taken once the bar is set.
struct InstallPlan {
    std::vector<platform::MenuItem> bar;
    std::optional<std::pair<std::size_t, std::size_t>> open_recent;  // menu index, entry index
    std::optional<std::pair<std::size_t, std::size_t>> places;       // menu index, placeholder index
    std::map<std::string, ItemHandle> checks;
    std::map<std::string, ToggleTexts> toggles;
};

// Step 1 and 2: every menu of the layout, built and appended to the bar under construction.
tolvane::Status build_bar(Build& build, InstallPlan& plan) {
    const std::vector<layout::MenuSpec> specs = layout::layout();
    for (std::size_t menu_index = 0; menu_index < specs.size(); ++menu_index) {
        const layout::MenuSpec& spec = specs[menu_index];
        platform::MenuItem submenu = platform::make_submenu(spec.title, {}, spec.role);
        for (const layout::ItemSpec& entry : spec.items) {
            tolvane::Status added = std::visit(
                [&](const auto& item) -> tolvane::Status {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, layout::Item>) {
                        return build.add_item(submenu, item.id, item.text);
                    } else if constexpr (std::is_same_v<T, layout::Toggle>) {
                        plan.toggles[item.id] = ToggleTexts{item.on_text, item.off_text};
                        return build.add_item(submenu, item.id, item.on_text);
                    } else if constexpr (std::is_same_v<T, layout::Check>) {
                        submenu.children.push_back(platform::make_check_item(item.id, item.text, false));
                        plan.checks[item.id] = item.id;
                    } else if constexpr (std::is_same_v<T, layout::Separator>) {
                        submenu.children.push_back(platform::make_separator());
                    } else if constexpr (std::is_same_v<T, layout::About>) {
                        submenu.children.push_back(platform::make_about_item(std::string(ABOUT_TEXT), about_icon_path()));
                    } else if constexpr (std::is_same_v<T, layout::Standard>) {
                        submenu.children.push_back(platform::make_standard_item(item.kind));
                    } else if constexpr (std::is_same_v<T, layout::OpenRecent>) {
                        plan.open_recent = std::make_pair(menu_index, submenu.children.size());
                        submenu.children.push_back(platform::make_submenu(item.text));
                    } else if constexpr (std::is_same_v<T, layout::Places>) {
                        plan.places = std::make_pair(menu_index, submenu.children.size());
                    }
                    return {};
                },
                entry);
            if (!added) return added;
        }
        plan.bar.push_back(std::move(submenu));
    }
    return {};
}

// Step 5: the workspace list's menus, filled once and registered.
tolvane::Status fill_workspace_menus(const InstallPlan& plan, const std::vector<workspace_list::RecentProject>& recent,
                                     const std::vector<workspace_list::RecentProject>& places) {
    if (!plan.open_recent || !plan.places) return {};
    tolvane::Result<platform::Submenu> file_menu = platform::menu_bar_submenu(plan.open_recent->first);
    if (!file_menu) return tolvane::fail(file_menu.error());
    tolvane::Result<platform::Submenu> open_recent = file_menu->submenu_at(plan.open_recent->second);
    if (!open_recent) return tolvane::fail(open_recent.error());
    tolvane::Result<platform::Submenu> go_menu = platform::menu_bar_submenu(plan.places->first);
    if (!go_menu) return tolvane::fail(go_menu.error());

    auto menus = std::make_shared<menu::WorkspaceMenus>();
    menus->open_recent = *open_recent;
    menus->places = PlacesMenu{*go_menu, plan.places->second};
    if (tolvane::Status filled = menus->populate(recent, places); !filled) return filled;
    // The list's changes reach these menus from now on; its rebuild does nothing until they are
    // registered.
    menu::follow_workspace_list();
    tolvane::managed::manage(std::move(menus));
    return {};
}

// Step 8: Zoom In below the largest factor, Zoom Out above the smallest; failures are ignored.
void set_zoom_items_enabled() {
    double factor = preferences::get().app.zoom;
    if (!std::isfinite(factor)) factor = 1.0;
    factor = std::clamp(factor, zoom::MIN_FACTOR, zoom::MAX_FACTOR);
    (void)platform::set_menu_item_enabled("zoom_in", factor < zoom::MAX_FACTOR);
    (void)platform::set_menu_item_enabled("zoom_out", factor > zoom::MIN_FACTOR);
}

tolvane::Status install_menu_bar(const std::vector<workspace_list::RecentProject>& recent,
                                 const std::vector<workspace_list::RecentProject>& places) {
    Build build;
    InstallPlan plan;
    if (tolvane::Status built = build_bar(build, plan); !built) return built;

    // Steps 3 and 4: the bar is set; the Windows and Help menus are registered by their roles.
    platform::set_menu(std::move(plan.bar));

    if (tolvane::Status filled = fill_workspace_menus(plan, recent, places); !filled) return filled;

    const bool has_zoom_items = build.items.contains("zoom_in") && build.items.contains("zoom_out");
    if (has_zoom_items)
        tolvane::managed::manage(std::make_shared<zoom::ZoomMenu>(zoom::ZoomMenu{build.items.at("zoom_in"),
                                                                                 build.items.at("zoom_out")}));
    tolvane::managed::manage(std::make_shared<MenuItems>(
        MenuItems{std::move(build.items), std::move(plan.checks), std::move(plan.toggles)}));
    if (has_zoom_items) set_zoom_items_enabled();

    platform::set_menu_hook([](const std::string&, const std::string& id) { picks::handle_pick(id); });
    return {};
}

}  // namespace

tolvane::Hook<tolvane::Status(const std::vector<workspace_list::RecentProject>&,
                              const std::vector<workspace_list::RecentProject>&)>
    install{install_menu_bar};

}  // namespace menu
