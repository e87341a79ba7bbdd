// The access check: origin, then the table's denied and allowed entries, then the decision.
#include "platform/access.h"

#include <algorithm>

#include "platform/calls.h"

namespace platform::access {
namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// A local entry ignores its URL pattern, and a remote entry never holds for the app's own origin,
// even when its pattern is "*".
bool entry_matches_origin(const config::CommandEntry& entry, bool local, std::string_view origin) {
    if (entry.local) return local;
    return !local && glob_matches(entry.remote_url, origin);
}

// One matching pattern in either list is enough. An entry whose two lists are both empty holds for
// no window.
bool entry_matches_label(const config::CommandEntry& entry, std::string_view window,
                         std::string_view webview) {
    auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_matches(p, label); });
    };
    return matches(entry.webviews, webview) || matches(entry.windows, window);
}

std::string refusal_text(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

}  // namespace

bool is_local_origin(std::string_view origin) { return origin == APP_ORIGIN; }

// "plugin:a|b|c" gives plugin "a" and command "b", dropping what follows the second bar.
// "plugin:a" gives "a" with an empty command, so only a name without the prefix gives no value.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
    if (!name.starts_with(PLUGIN_PREFIX)) return std::nullopt;
    std::string_view rest = name.substr(PLUGIN_PREFIX.size());
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return PluginCommand{std::string(rest), std::string()};
    std::string_view command = rest.substr(bar + 1);
    return PluginCommand{std::string(rest.substr(0, bar)), std::string(command.substr(0, command.find('|')))};
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: linear for the patterns of the table.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            // The star first stands for no bytes; `resume` marks where the text after its run
            // begins.
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more byte and the rest of the pattern is
            // tried again. With "a*bc" on "abbc", 'c' fails against the second 'b', so `resume`
            // goes from 1 to 2 and "bc" then matches to the end.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern bytes left after the trailing stars had no text to match, so "ab*c" fails on "ab".
    return p == pattern.size();
}

std::optional<std::vector<config::CommandEntry>> resolve(const config::AccessTable& table,
                                                         std::string_view name, std::string_view window,
                                                         std::string_view webview, std::string_view origin) {
    const bool local = is_local_origin(origin);
    // Denials are judged by origin alone: a matching one refuses the command for every window,
    // whatever labels it lists and whatever is granted below.
    if (auto denied = table.denied.find(name); denied != table.denied.end()) {
        if (std::any_of(denied->second.begin(), denied->second.end(),
                        [&](const config::CommandEntry& e) { return entry_matches_origin(e, local, origin); }))
            return std::nullopt;
    }
    auto allowed = table.allowed.find(name);
    if (allowed == table.allowed.end()) return std::nullopt;
    std::vector<config::CommandEntry> kept;
    for (const config::CommandEntry& entry : allowed->second)
        if (entry_matches_origin(entry, local, origin) && entry_matches_label(entry, window, webview))
            kept.push_back(entry);
    // An empty list becomes no value, so `check` need only test whether there is one.
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::optional<std::string> check(const config::AccessTable& table, Call& call) {
    const bool plugin = call.name.starts_with(PLUGIN_PREFIX);
    // The app's own commands from its own pages proceed without a grant.
    if (!plugin && is_local_origin(call.origin) && !table.checks_app_commands) return std::nullopt;
    // A headless window is its own single web view: one label for both.
    auto entries = resolve(table, call.name, call.window, call.window, call.origin);
    if (!entries) return refusal_text(call.name);
    // Set only on this path; a refused call, or an app command let through early, keeps
    // `call.access` as it was.
    call.access = std::move(*entries);
    return std::nullopt;
}

}  // namespace platform::access
