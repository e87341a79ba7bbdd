// Install stamps and the sidecar runtime hook.
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "config/settings.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "machine/machine.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

std::optional<EnvPairs> env_pairs(const json::Value& value) {
    if (!value.is_array()) return std::nullopt;
    EnvPairs pairs;
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return std::nullopt;
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return pairs;
}

std::optional<Stamp> read_stamp(std::string_view tool) {
    auto path = stamp_path(tool);
    if (!path) return std::nullopt;
    auto text = tolvane::read_or_none(*path);
    if (!text) return std::nullopt;
    return parse_stamp(*text);
}

}  // namespace

tolvane::Result<fs::path> stamp_path(std::string_view tool) {
    auto folder = machine::install_dir(tool);
    if (!folder) return tolvane::fail(folder.error());
    fs::path path = *folder;
    path.replace_extension("json");
    return path;
}

std::optional<Stamp> parse_stamp(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& object = *parsed;
    const auto version = object.find("version");
    const auto program = object.find("program");
    const auto env = object.find("env");
    if (version == object.end() || !version->is_string()) return std::nullopt;
    if (program == object.end() || !program->is_string()) return std::nullopt;
    if (env == object.end()) return std::nullopt;
    Stamp stamp;
    stamp.version = version->get<std::string>();
    stamp.program = program->get<std::string>();
    auto pairs = env_pairs(*env);
    if (!pairs) return std::nullopt;
    stamp.env = std::move(*pairs);
    if (const auto args = object.find("args"); args != object.end()) {
        auto list = json::as_string_list(*args);
        if (!list) return std::nullopt;
        stamp.args = std::move(*list);
    }
    return stamp;
}

std::optional<Resolved> managed(std::string_view tool) {
    auto stamp = read_stamp(tool);
    if (!stamp) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(stamp->program, ec)) return std::nullopt;
    return Resolved{stamp->program, std::move(stamp->args), std::move(stamp->env)};
}

std::optional<std::string> installed_version(std::string_view tool) {
    auto stamp = read_stamp(tool);
    if (!stamp) return std::nullopt;
    return std::move(stamp->version);
}

tolvane::Hook<tolvane::Result<fs::path>()> ensure_sidecar_runtime{[]() -> tolvane::Result<fs::path> {
    const fs::path resource = config::resource_dir() / "sidecar-runtime.tar.gz";
    std::error_code ec;
    if (!fs::is_regular_file(resource, ec))
        return tolvane::fail("bundled sidecar-runtime.tar.gz missing: " + resource.string() + " not found");
    return tolvane::fail("the sidecar runtime installer is not built yet; " + resource.string() +
                         " stays packed");
}};

}  // namespace runtime
