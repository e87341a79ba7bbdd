// The access authority: judges every command call of a page against the built-in access table
// (config/access_table.h) before any plugin or the command handler sees it.
//
// Only the app's own origin, exactly "tolvane://localhost", is local. The pages of the custom
// schemes (previews, sealed documents, the image cache) hold agent-written or downloaded HTML, so
// they, "null" and every other origin are remote; a remote page may call nothing. From the app's
// own pages, the app's own commands need no grant and a plugin command needs a table entry that
// holds for the calling window.
//
// Thread-safety: pure functions of their arguments; the table is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_table.h"

namespace platform {
struct Call;
}

namespace platform::access {

bool is_local_origin(std::string_view origin);

// A plugin command's parts: "plugin:<plugin>|<command>[|...]".
struct PluginCommand {
    std::string plugin;
    std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Label and URL patterns: '*' matches any run of bytes (none included); every other byte only
// itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// The entries that let a page of window `window` (web view `webview`) at `origin` call `name`:
// none when a denying entry matches, when `name` is not granted, or when no granting entry holds
// for that origin and label. The entries are copies.
std::optional<std::vector<config::CommandEntry>> resolve(const config::AccessTable& table,
                                                         std::string_view name, std::string_view window,
                                                         std::string_view webview, std::string_view origin);

// Judges a call: absent when it may proceed (a plugin command then carries its entries in
// `call.access`); otherwise the refusal, "Command <name> not allowed by ACL".
std::optional<std::string> check(const config::AccessTable& table, Call& call);

}  // namespace platform::access
