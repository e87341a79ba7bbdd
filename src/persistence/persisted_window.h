// The saved form of one window as an earlier build's `window-state.json` holds it. Only the two
// members the machine state seeds its window list from are read here; window persistence replaces
// this with its full record.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "lib/result.h"

namespace persistence {

struct PersistedWindow {
    std::string label;
    std::optional<std::string> folder;
};

// `label` (text, required) and `folder` (text, optional, null counts as absent); other members are
// ignored. Fails with the reader's message.
tolvane::Result<PersistedWindow> persisted_window_from_json(const nlohmann::json& value);

}  // namespace persistence
