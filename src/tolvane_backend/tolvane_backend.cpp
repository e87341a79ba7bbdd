// The back-end value and its JSON form.
#include "tolvane_backend/tolvane_backend.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"

namespace tolvane_backend {
namespace {

// `from_json` searches this list, so an enumerator missing here would still be written by
// `to_json` but refused when read back.
constexpr std::array<TolvaneBackend, 3> ALL{TolvaneBackend::production, TolvaneBackend::staging,
                                            TolvaneBackend::local};
constexpr std::string_view EXPECTED = ", expected one of `production`, `staging`, `local`";

}  // namespace

std::string_view name(TolvaneBackend backend) {
    switch (backend) {
        case TolvaneBackend::production:
            return "production";
        case TolvaneBackend::staging:
            return "staging";
        case TolvaneBackend::local:
            return "local";
    }
    // Reached only by a value outside the three enumerators, such as a cast integer.
    return "production";
}

nlohmann::json to_json(TolvaneBackend backend) { return std::string(name(backend)); }

tolvane::Result<TolvaneBackend> from_json(const nlohmann::json& value) {
    if (!value.is_string()) {
        return tolvane::fail("invalid type: " + json::describe(value) + std::string(EXPECTED));
    }
    const auto& text = value.get_ref<const std::string&>();
    for (const TolvaneBackend backend : ALL) {
        if (text == name(backend)) return backend;
    }
    // `dump` adds the quotes and escapes; with `replace`, invalid UTF-8 becomes U+FFFD, where the
    // default handler would throw.
    const std::string quoted = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return tolvane::fail("unknown variant " + quoted + std::string(EXPECTED));
}

tolvane::Result<TolvaneBackend> member_of(const nlohmann::json& record, std::string_view key) {
    // `find` on a non-object returns `end()`, so without this test an array would pass as
    // production.
    if (!record.is_object()) return tolvane::fail("invalid type: " + json::describe(record) + ", expected a map");
    const auto member = record.find(std::string(key));
    // Only an absent key gives the default: a member holding null goes to `from_json` and fails.
    if (member == record.end()) return TolvaneBackend::production;
    return from_json(*member);
}

}  // namespace tolvane_backend
