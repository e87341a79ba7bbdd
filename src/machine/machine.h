// Machine state: the machine-wide record `install.json` in the machine folder.
//
// Not built yet: `update` fails with a clear text and writes nothing.
//
// Thread-safety: `update` may be called from any thread; it serialises on the machine lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/result.h"

namespace machine {

// The fields of `install.json` that callers read or change.
struct Install {
    // The anonymous analytics install id, written once and kept across runs.
    std::optional<std::string> install_id;
};

// Reads the record, applies `change`, writes it back and answers the record as written.
tolvane::Result<Install> update(const std::function<void(Install&)>& change);

}  // namespace machine
