// Install stamps and the sidecar runtime hook.
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>
#include <exception>
#include <system_error>

#include "json/json.h"
#include "lib/write_atomic.h"
#include "machine/machine.h"
#include "machine/stamp.h"
#include "runtime/installed.h"
#include "runtime/shipped.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// One bad entry refuses the whole list: [["A","1"],["B",2]] gives none, not a list holding just A.
// An empty array is valid and gives an empty list, which differs from none. Running a program with
// part of its variables would be harder to notice than treating it as not installed.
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

// A file that cannot be read and one that cannot be parsed give the same empty answer, so callers
// have one case to handle.
std::optional<Stamp> read_stamp_at(const fs::path& path) {
    auto text = tolvane::read_or_none(path);
    if (!text) return std::nullopt;
    return parse_stamp(*text);
}

// Adds the path lookup to read_stamp_at. managed does not use it, because it needs the install
// folder itself as well for its check of the program.
std::optional<Stamp> read_stamp(std::string_view tool) {
    auto path = stamp_path(tool);
    if (!path) return std::nullopt;
    return read_stamp_at(*path);
}

}  // namespace

tolvane::Result<fs::path> stamp_path(std::string_view tool) {
    auto folder = machine::install_dir(tool);
    if (!folder) return tolvane::fail(folder.error());
    return machine::stamp_beside(*folder);
}

std::string stamp_text(const Stamp& stamp) {
    json::Ordered env = json::Ordered::array();
    // Each variable becomes its own two-element array, the shape env_pairs demands: A=1 is written
    // as [["A","1"]]. A list, unlike an object, keeps the order and any repeated name.
    for (const auto& [name, value] : stamp.env) env.push_back(json::Ordered::array({name, value}));
    json::Ordered object = json::Ordered::object();
    object["version"] = stamp.version;
    object["program"] = stamp.program;
    object["args"] = stamp.args;
    object["env"] = std::move(env);
    return json::pretty(object);
}

// The text is built completely before the file is touched, so a stamp that cannot be turned into
// JSON leaves the old file as it was. The exception ends here and callers see only a Status.
tolvane::Status write_stamp(const fs::path& path, const Stamp& stamp) {
    std::string text;
    try {
        text = stamp_text(stamp);
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("write stamp: ") + e.what());
    }
    if (auto written = tolvane::write_atomic(path, text); !written) return tolvane::fail("write stamp: " + written.error());
    return {};
}

// The reading counterpart of stamp_text. All fields must pass before a Stamp is returned, so no
// caller sees a half-filled one. {"version":"1","program":"p","env":[]} is accepted with empty
// `args`.
std::optional<Stamp> parse_stamp(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& object = *parsed;
    const auto version = object.find("version");
    const auto program = object.find("program");
    const auto env = object.find("env");
    if (version == object.end() || !version->is_string()) return std::nullopt;
    if (program == object.end() || !program->is_string()) return std::nullopt;
    // Only the presence of `env` is checked here; its shape is judged by env_pairs below.
    if (env == object.end()) return std::nullopt;
    Stamp stamp;
    stamp.version = version->get<std::string>();
    stamp.program = program->get<std::string>();
    auto pairs = env_pairs(*env);
    if (!pairs) return std::nullopt;
    stamp.env = std::move(*pairs);
    // A missing `args` leaves the list empty, but one that is present with the wrong type refuses
    // the whole stamp.
    if (const auto args = object.find("args"); args != object.end()) {
        auto list = json::as_string_list(*args);
        if (!list) return std::nullopt;
        stamp.args = std::move(*list);
    }
    return stamp;
}

// Stricter than installed_version: a stamp whose program has gone, or lies outside the folder,
// still gives a version there but no recipe here. Code about to start a program must therefore ask
// this method and not infer it from the version.
std::optional<Resolved> managed(std::string_view tool) {
    auto folder = machine::install_dir(tool);
    if (!folder) return std::nullopt;
    auto stamp = read_stamp_at(machine::stamp_beside(*folder));
    if (!stamp || !program_inside(stamp->program, *folder)) return std::nullopt;
    return Resolved{stamp->program, std::move(stamp->args), std::move(stamp->env)};
}

std::optional<std::string> installed_version(std::string_view tool) {
    auto stamp = read_stamp(tool);
    if (!stamp) return std::nullopt;
    return std::move(stamp->version);
}

// The default unpacks when the hook is called, not when it is constructed, so start-up does no
// file work here.
tolvane::Hook<tolvane::Result<fs::path>()> ensure_sidecar_runtime{[] { return unpack_sidecar_runtime(); }};

}  // namespace runtime
