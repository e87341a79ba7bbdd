// The version probe of saved JSON state files: reads only the `version` member of a file's bytes,
// so that a reader can refuse a file written by a newer build before trying to understand the rest
// of it (whose shape that newer build may have changed).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "ground/result.h"

namespace saved_version {

struct Versioned {
    std::uint32_t version = 0;  // 0 when the file has no `version` member
};

// The bytes must be one JSON object, with only white space around it; its `version`, when
// present, a whole number from 0 to 4294967295 (not a fraction, a text or null) given once. Other
// members are only checked for being well-formed JSON: a repeated key other than `version` is
// fine here, since a newer build's file must be recognised as newer rather than as broken.
// Fails with the JSON reader's message.
tolvane::Result<Versioned> probe(std::string_view bytes);

}  // namespace saved_version
