// keep_cached_data and read_cached_data: small texts the UI keeps in the disk cache for an hour.
#include "resource_cache/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "machine/machine.h"
#include "resource_cache/resource_cache.h"

namespace resource_cache {
namespace {

// Keeps and reads small texts as files whose path data_entry derives from scope and resource, so
// both commands meet at the same file. Keeping a pair again replaces its text and restarts its
// hour.
tolvane::Result<std::filesystem::path> data_entry(const std::string& scope, const std::string& resource) {
    auto machine = machine::machine_dir();
    if (!machine) return tolvane::fail(machine.error());
    auto path = entry_path(*machine / "cache", scope, Side::data, resource);
    // A missing path can only mean a bad scope, such as "My_App" with its capitals and underscore;
    // resource is hashed, so it may hold slashes.
    if (!path) return tolvane::fail("not a scope: " + scope);
    return *path;
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("keep_cached_data", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto scope = inv.required<std::string>("scope");
        const auto resource = inv.required<std::string>("resource");
        const auto value = inv.required<std::string>("value");
        const auto path = data_entry(scope, resource);
        if (!path) return tolvane::fail(path.error());
        if (auto written = keep(*path, value); !written) return tolvane::fail(written.error());
        return nullptr;
    });
    commands.add("read_cached_data", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto scope = inv.required<std::string>("scope");
        const auto resource = inv.required<std::string>("resource");
        const auto path = data_entry(scope, resource);
        if (!path) return tolvane::fail(path.error());
        const auto bytes = read_fresh(*path, std::chrono::system_clock::now());
        // A kept empty text comes back as "", not null, because the optional is tested, not its
        // length. Bytes that are not UTF-8 count as a miss, since a JSON string cannot carry them.
        if (!bytes || !utf8::valid(*bytes)) return nullptr;
        return *bytes;
    });
}

}  // namespace resource_cache
