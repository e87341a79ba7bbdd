// Conflict resolution: merging the reviewed revision of `main` into a session again and completing
// the merge with the user's resolved texts.
#include "sessions/resolution.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "lib/app_state.h"

namespace sessions {
namespace {

// How the argument decoding names a JSON value that is not what it expected.
std::string resolution_json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string: return "string " + value.dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

tolvane::Result<std::string> resolution_string(const nlohmann::json& value) {
    if (!value.is_string()) return tolvane::fail("invalid type: " + resolution_json_kind(value) + ", expected a string");
    return value.get<std::string>();
}

tolvane::Result<ConflictResolution> decode_one_resolution(const nlohmann::json& item) {
    if (item.is_array()) {
        if (item.size() != 2)
            return tolvane::fail("invalid length " + std::to_string(item.size()) +
                                 ", expected struct ConflictResolution with 2 elements");
        auto path = resolution_string(item[0]);
        if (!path) return tolvane::fail(std::move(path).error());
        auto resolved = resolution_string(item[1]);
        if (!resolved) return tolvane::fail(std::move(resolved).error());
        return ConflictResolution{std::move(*path), std::move(*resolved)};
    }
    if (!item.is_object())
        return tolvane::fail("invalid type: " + resolution_json_kind(item) + ", expected struct ConflictResolution");
    ConflictResolution resolution;
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"path", &resolution.path},
                                     std::pair<const char*, std::string*>{"resolved", &resolution.resolved}}) {
        const auto found = item.find(key);
        if (found == item.end()) return tolvane::fail(std::string("missing field `") + key + "`");
        auto text = resolution_string(*found);
        if (!text) return tolvane::fail(std::move(text).error());
        *field = std::move(*text);
    }
    return resolution;
}

}  // namespace

tolvane::Result<std::vector<ConflictResolution>> decode_conflict_resolutions(const nlohmann::json& value) {
    if (!value.is_array())
        return tolvane::fail("invalid type: " + resolution_json_kind(value) + ", expected a sequence");
    std::vector<ConflictResolution> resolutions;
    resolutions.reserve(value.size());
    for (const nlohmann::json& item : value) {
        auto one = decode_one_resolution(item);
        if (!one) return tolvane::fail(std::move(one).error());
        resolutions.push_back(std::move(*one));
    }
    return resolutions;
}

bool is_valid_resolution_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    while (true) {
        const std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

std::vector<std::string> unmatched_resolutions(const std::vector<ConflictResolution>& resolutions,
                                               const std::set<std::string, std::less<>>& conflicted) {
    std::vector<std::string> unmatched;
    for (const ConflictResolution& resolution : resolutions)
        if (!conflicted.contains(resolution.path)) unmatched.push_back(resolution.path);
    return unmatched;
}

std::vector<std::string> literal_pathspecs(const std::vector<ConflictResolution>& resolutions,
                                           const std::set<std::string, std::less<>>& conflicted) {
    std::vector<std::string> pathspecs;
    for (const ConflictResolution& resolution : resolutions)
        if (conflicted.contains(resolution.path)) pathspecs.push_back(":(literal)" + resolution.path);
    return pathspecs;
}

tolvane::Status apply_conflict_resolution(tolvane::AppState& /*app*/, const std::string& /*label*/,
                                          const std::string& /*session_id*/,
                                          const std::optional<std::string>& /*target*/,
                                          const std::vector<ConflictResolution>& /*resolutions*/) {
    return tolvane::fail("the conflict resolution is not built yet");
}

}  // namespace sessions
