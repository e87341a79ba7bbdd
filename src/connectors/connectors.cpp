// Connectors refresh and MCP server reconnects.
#include "connectors/connectors.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "commands/commands.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "sidecar/send.h"

namespace connectors {

namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::connectors";

// `given` when it names an existing folder; otherwise the window's workspace folder.
tolvane::Result<std::string> folder_for(const std::string& label, const std::optional<std::string>& given) {
    // The error-code overload keeps a failed check from throwing: a path that is missing,
    // unreadable, empty or a plain file simply counts as no folder. A stale path from the caller
    // therefore falls through to the window's folder and raises no error of its own.
    if (given) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::path(*given), ec)) return *given;
    }
    return tolvane::window_home_folder(tolvane::managed::get<tolvane::AppState>(), label);
}

// Only an absent key gives the "missing field" error. A key that is present with null is found, so
// its value goes on to the string conversion like any other.
tolvane::Result<std::string> text_field(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return tolvane::fail(std::string("missing field `") + key + "`");
    return json::as_string(*found);
}

// Blank in the sense of `trim`: nothing but white space.
bool blank(const std::string& text) {
    // An empty text has no such character either, so it counts as blank too.
    return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

// Keys are read in a fixed order and the first bad one ends the read, so an object lacking both
// names reports only `provider`. Whether the provider is known or the server name blank is checked
// later, in `reconnect_mcp_server`.
tolvane::Result<ServerRequest> server_request_from(const nlohmann::json& value) {
    if (!value.is_object())
        return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct ServerRequest");
    ServerRequest request;
    auto provider = text_field(value, "provider");
    if (!provider) return tolvane::fail(provider.error());
    request.provider = std::move(*provider);
    auto server = text_field(value, "serverName");
    if (!server) return tolvane::fail(server.error());
    request.server_name = std::move(*server);
    auto dir = value.find("workingDir");
    // Absent and null both leave `working_dir` unset, which later selects the window's folder.
    if (dir != value.end() && !dir->is_null()) {
        auto text = json::as_string(*dir);
        if (!text) return tolvane::fail(text.error());
        request.working_dir = std::move(*text);
    }
    return request;
}

// The match is exact and case-sensitive: "claude" passes, "Claude" fails.
tolvane::Result<std::string> known_provider(const std::string& provider) {
    for (auto known : PROVIDERS) {
        if (known == provider) return std::string(known);
    }
    return tolvane::fail("Unknown provider: " + provider);
}

tolvane::Result<std::vector<std::string>> refresh_targets(const std::optional<std::vector<std::string>>& providers) {
    // No list means every provider, but an empty list is a list: it yields no targets. Repeated
    // ids are kept, so each repeat gets its own line.
    if (!providers) return std::vector<std::string>(std::begin(PROVIDERS), std::end(PROVIDERS));
    std::vector<std::string> targets;
    for (const auto& provider : *providers) {
        auto known = known_provider(provider);
        if (!known) return tolvane::fail(known.error());
        targets.push_back(std::move(*known));
    }
    return targets;
}

nlohmann::json refresh_command(const std::string& label, const std::string& provider, const std::string& folder,
                               std::uint64_t max_age_ms) {
    nlohmann::json line = nlohmann::json::object();
    line["cmd"] = "connectors_refresh";
    // Label "main" and provider "claude" give "main__connectors_claude". The folder is not part of
    // the id, so refreshes of two folders from one window share it.
    line["id"] = label + "__connectors_" + provider;
    line["maxAgeMs"] = max_age_ms;
    line["provider"] = provider;
    line["workspaceDir"] = folder;
    return line;
}

nlohmann::json reconnect_command(const std::string& label, const std::string& provider, const std::string& folder,
                                 const std::string& server_name) {
    nlohmann::json line = nlohmann::json::object();
    line["cmd"] = "mcp_reconnect";
    // The server name is not part of the id: reconnects of two servers of one provider from the
    // same window differ only in `serverName`.
    line["id"] = label + "__mcp_auth_" + provider;
    line["provider"] = provider;
    line["serverName"] = server_name;
    // The folder's key is `workingDir` here but `workspaceDir` in the refresh line; the two are
    // not interchangeable.
    line["workingDir"] = folder;
    return line;
}

tolvane::Status refresh_connectors(const std::string& label, const std::optional<std::string>& workspace_dir,
                                   const std::optional<std::vector<std::string>>& providers,
                                   std::uint64_t max_age_ms) {
    // Folder and provider ids are settled before any line is built, so one unknown id fails the
    // whole refresh with nothing sent.
    auto folder = folder_for(label, workspace_dir);
    if (!folder) return tolvane::fail(folder.error());
    auto targets = refresh_targets(providers);
    if (!targets) return tolvane::fail(targets.error());

    std::vector<nlohmann::json> lines;
    std::vector<std::pair<std::string, std::string>> provider_paths;
    // Lines are built for all targets before any CLI is looked up, so a failed lookup drops only
    // the path: two targets with one unresolved send two lines and one path.
    for (const auto& provider : *targets) lines.push_back(refresh_command(label, provider, *folder, max_age_ms));
    for (const auto& provider : *targets) {
        auto bin = sidecar::resolve_provider_bin(provider);
        if (!bin) {
            logging::debug(TARGET, "[connectors] skipping " + provider + " (unresolved): " + bin.error());
            continue;
        }
        provider_paths.emplace_back(provider, std::move(*bin));
    }
    return sidecar::send_with_provider_bins(provider_paths, lines);
}

tolvane::Status reconnect_mcp_server(const std::string& label, const ServerRequest& request) {
    auto provider = known_provider(request.provider);
    if (!provider) return tolvane::fail(provider.error());
    // The name is only tested, not trimmed; surrounding spaces are sent as given.
    if (blank(request.server_name)) return tolvane::fail("No connector named");
    auto folder = folder_for(label, request.working_dir);
    if (!folder) return tolvane::fail(folder.error());
    auto line = reconnect_command(label, *provider, *folder, request.server_name);
    auto bin = sidecar::resolve_provider_bin(*provider);
    // Unlike in a refresh, an unresolved CLI ends the call here, before the line built above is
    // sent.
    if (!bin) return tolvane::fail(bin.error());
    return sidecar::send_with_provider_bins({{*provider, *bin}}, {line});
}

void register_commands(tolvane::Commands& commands) {
    commands.add("refresh_connectors", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto workspace_dir = inv.optional<std::string>("workspaceDir");
        const auto providers = inv.optional<std::vector<std::string>>("providers");
        // The age limit must be given, while the folder and the providers may be left out.
        const auto max_age_ms = inv.required<std::uint64_t>("maxAgeMs");
        auto sent = refresh_connectors(inv.window(), workspace_dir, providers, max_age_ms);
        if (!sent) return tolvane::Err{nlohmann::json(sent.error())};
        // Null reports only that the send succeeded; it carries no connector data.
        return nlohmann::ordered_json(nullptr);
    });
    commands.add("reconnect_mcp_server", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto request = inv.required_as<ServerRequest>("request", server_request_from);
        auto sent = reconnect_mcp_server(inv.window(), request);
        if (!sent) return tolvane::Err{nlohmann::json(sent.error())};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace connectors
