// The workspace list's lock, and the defaults of its operations until it is built.
#include "workspace_list/workspace_list.h"

#include <algorithm>

#include "lib/error_origin.h"
#include "logging/logging.h"

namespace workspace_list {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::workspace_list";
constexpr std::size_t RECENT_COUNT = 10;
}  // namespace

namespace lock {
std::mutex LOCK;
}  // namespace lock

tolvane::Hook<MenuViews()> menu_views{[] {
    logging::debug(TARGET, "workspace list: not built yet; no workspaces for the menu");
    return MenuViews{};
}};

tolvane::Hook<void(const std::filesystem::path&)> record_workspace_opened{[](const std::filesystem::path&) {
    logging::debug(TARGET, "workspace list: not built yet; the opened workspace is not recorded");
}};

tolvane::Hook<void()> clean_up_in_background{
    [] { logging::debug(TARGET, "workspace list: not built yet; there is nothing to clean up"); }};

tolvane::Hook<std::vector<Entry>()> load{[] {
    logging::debug(TARGET, "workspace list: not built yet; nothing writes the list, so it is empty");
    return std::vector<Entry>{};
}};

tolvane::Hook<tolvane::Result<std::vector<RecentProject>>(const std::filesystem::path&)> remove_workspace{
    [](const std::filesystem::path&) -> tolvane::Result<std::vector<RecentProject>> {
        return tolvane::fail(error_origin::tag("workspace_list::remove_workspace", "the workspace list is not built yet"));
    }};

tolvane::Hook<void(const std::filesystem::path&)> record_workspace_closed{[](const std::filesystem::path&) {
    logging::debug(TARGET, "workspace list: not built yet; the closed workspace is not recorded");
}};

tolvane::Hook<tolvane::Result<std::vector<Entry>>()> read_entries{[]() -> tolvane::Result<std::vector<Entry>> {
    logging::debug(TARGET, "workspace list: not built yet; nothing writes the list, so it is empty");
    return std::vector<Entry>{};
}};

tolvane::Hook<std::vector<Entry>(const tolvane::Result<std::vector<Entry>>&)> logged{
    [](const tolvane::Result<std::vector<Entry>>& read) {
        if (read) return *read;
        logging::warn(TARGET, "workspace list: the list could not be read: " + read.error());
        return std::vector<Entry>{};
    }};

tolvane::Hook<std::vector<RecentProject>(const std::vector<Entry>&)> recent{[](const std::vector<Entry>& entries) {
    std::vector<Entry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.last_opened > b.last_opened; });
    if (sorted.size() > RECENT_COUNT) sorted.resize(RECENT_COUNT);
    std::vector<RecentProject> projects;
    for (Entry& entry : sorted) projects.push_back({std::move(entry.name), std::move(entry.path)});
    return projects;
}};

tolvane::Hook<void(const std::vector<RecentProject>&, const std::vector<RecentProject>&)> refresh_menus{
    [](const std::vector<RecentProject>&, const std::vector<RecentProject>&) {
        logging::debug(TARGET, "workspace list: the headless platform has no menu bar; no menu is rebuilt");
    }};

}  // namespace workspace_list
