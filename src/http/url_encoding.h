// Percent-encoding as URLs and form bodies use it: the one encoder for form values and the one
// decoder for the paths of requests this program serves.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The application/x-www-form-urlencoded form of a value: ASCII letters, digits and "*-._" stay, a
// space is "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view value);

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is. The bytes come back
// as they are, UTF-8 or not.
std::string percent_decode(std::string_view text);

// The value of one hex digit (either case), or -1.
int hex_value(char c);

}  // namespace http
