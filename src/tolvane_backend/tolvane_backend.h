// The service environment a usage record belongs to. The running system always records
// production; staging and local are only read back from records that hold them.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "ground/result.h"

namespace tolvane_backend {

enum class TolvaneBackend { production, staging, local };

// "production", "staging" or "local".
std::string_view name(TolvaneBackend backend);

// The JSON text of the name.
nlohmann::json to_json(TolvaneBackend backend);
// Exactly one of the three names, in lower case; any other text or kind of value fails with a
// message naming the three.
tolvane::Result<TolvaneBackend> from_json(const nlohmann::json& value);

// The member `key` of a record (an object): production when the record lacks it, else as
// `from_json` reads it.
tolvane::Result<TolvaneBackend> member_of(const nlohmann::json& record, std::string_view key = "backend");

}  // namespace tolvane_backend
