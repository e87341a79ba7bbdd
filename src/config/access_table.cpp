// The access table, built once from the constant grants of access_table.h.
#include "config/access_table.h"

namespace config {
namespace {

// Every grant holds in every window and only for the app's own pages.
CommandEntry local_entry_in_every_window() {
    CommandEntry entry;
    entry.windows = {"*"};
    entry.local = true;
    return entry;
}

AccessTable build_table() {
    AccessTable table;
    for (const GrantedKey& granted : GRANTED_KEYS)
        table.allowed.emplace(std::string(granted.key),
                              std::vector<CommandEntry>(granted.entries, local_entry_in_every_window()));
    ScopeLists fs;
    for (std::string_view path : FS_SCOPE_PATHS) fs.allow.push_back(nlohmann::json{{"path", std::string(path)}});
    table.global_scopes.emplace("fs", std::move(fs));
    return table;
}

}  // namespace

const AccessTable& access_table() {
    static const AccessTable table = build_table();
    return table;
}

}  // namespace config
