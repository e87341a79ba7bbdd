// The one reader of the request headers that travel beside a raw body (the attachment and import
// uploads). The UI percent-encodes every value as a URI component, so any name travels as plain
// ASCII; the reader decodes it and insists on UTF-8.
//
// Thread-safety: a pure function; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace attachments::commands {

// The decoded value of the header `name` among `headers` (the request's headers as the bridge
// keeps them: names as sent, values as sent; the same type as `platform::Headers`).
//
// Names are matched without regard to ASCII case; when several names match, the one spelled
// exactly as `name` wins, else the first in the map's order. The value may hold only tabs and
// bytes 0x20 to 0x7E; `%` followed by two hex digits (either case) becomes that byte, every other
// character stays (`+` and a `%` without two hex digits after it included). An empty value is the
// empty text.
//
// Errors (`name` as the caller gave it):
//   "Missing header: <name>"  no such header, or its value holds any other byte (raw UTF-8 too)
//   "Invalid header: <name>"  the decoded bytes are not valid UTF-8
tolvane::Result<std::string> header(const std::map<std::string, std::string>& headers, std::string_view name);

}  // namespace attachments::commands
