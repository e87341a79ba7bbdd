// Always-allowed grants: the key of an ask, and each window's remembered keys.
#include "grants/grants.h"

#include <nlohmann/json.hpp>

#include "ground/utf8.h"
#include "persistence/persistence.h"

namespace grants {
namespace {

constexpr std::string_view MCP_PREFIX = "mcp__";
constexpr std::string_view SEPARATOR = "__";
constexpr std::string_view CLAUDE_AI_PREFIX = "claude_ai_";

// One MCP server keeps one key however its name is spelled ("Claude-AI-Linear" is "linear").
std::string normalised_server(const std::string& server) {
    std::string name = utf8::lower_case(server);
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    if (name.starts_with(CLAUDE_AI_PREFIX)) name.erase(0, CLAUDE_AI_PREFIX.size());
    return name;
}

// Folding could make two distinct servers one: a name outside ASCII (compatibility characters
// such as the Kelvin sign lower-case onto ASCII letters) or ending in "-" or "_" (whose
// separator split already differs from its folded twin's) keeps its key as received.
bool foldable_server(const std::string& server) {
    for (char c : server) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return !server.ends_with('-') && !server.ends_with('_');
}

std::string normalised_key(const std::string& key) {
    if (!key.starts_with(MCP_PREFIX)) return key;
    const std::size_t split = key.find(SEPARATOR, MCP_PREFIX.size());
    if (split == std::string::npos) return key;
    const std::string server = key.substr(MCP_PREFIX.size(), split - MCP_PREFIX.size());
    if (!foldable_server(server)) return key;
    const std::string tool = key.substr(split + SEPARATOR.size());
    return std::string(MCP_PREFIX) + normalised_server(server) + std::string(SEPARATOR) + tool;
}

}  // namespace

std::optional<std::string> operation(const std::optional<nlohmann::json>& payload) {
    if (!payload || !payload->is_object()) return std::nullopt;
    const auto found = payload->find("grantKey");
    if (found == payload->end() || !found->is_string()) return std::nullopt;
    const std::string& key = found->get_ref<const std::string&>();
    if (key.empty()) return std::nullopt;
    return normalised_key(key);
}

std::optional<GrantableRequest> grantable_request(const transcript::wire::AskEvent& ask) {
    if (ask.kind != transcript::GateKind::perm) return std::nullopt;
    if (!ask.request_id || ask.resolved) return std::nullopt;
    auto key = operation(ask.payload);
    if (!key) return std::nullopt;
    return GrantableRequest{*ask.request_id, std::move(*key)};
}

std::set<std::string> granted(WindowMap& windows, const std::string& label) {
    return windows.with([&](auto& map) {
        const auto found = map.find(label);
        return found == map.end() ? std::set<std::string>{} : found->second.always_allowed;
    });
}

void remember(WindowMap& windows, const std::filesystem::path& folder, const std::string& key) {
    const bool changed = windows.with([&](auto& map) {
        bool added = false;
        for (auto& [label, state] : map) {
            if (state.workspace_folder && state.workspace_folder->native() == folder.native()) {
                added = state.always_allowed.insert(key).second || added;
            }
        }
        return added;
    });
    if (changed) persistence::save_windows();
}

}  // namespace grants
