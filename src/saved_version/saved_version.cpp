// The version probe: the strict reader in its reporting mode, then a look at `version` alone.
#include "saved_version/saved_version.h"

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace saved_version {

tolvane::Result<Versioned> probe(std::string_view bytes) {
    auto read = json::parse_reporting(bytes);
    if (!read) return tolvane::fail(read.error().text());
    const json::Value& value = read->value;
    // Checked before the lookup, so that a list or a number is refused instead of passing for a
    // file without a version.
    if (!value.is_object()) return tolvane::fail("invalid type: " + json::describe(value) + ", expected an object");
    for (const json::RepeatedKey& repeated : read->repeated) {
        // An empty pointer means the outermost object: {"a":{"version":1,"version":2},"version":3}
        // passes and answers 3.
        if (repeated.object_pointer.empty() && repeated.key == "version") {
            return tolvane::fail("duplicate key \"version\"");
        }
    }
    const auto member = value.find("version");
    // A missing member and a written 0 give the same answer, so callers cannot tell them apart.
    if (member == value.end()) return Versioned{};
    auto version = json::as_u32(*member);
    if (!version) return tolvane::fail("version: " + version.error());
    return Versioned{*version};
}

}  // namespace saved_version
