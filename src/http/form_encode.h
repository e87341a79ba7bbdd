// The application/x-www-form-urlencoded form of a value, for query strings and form bodies.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace http {

// ASCII letters, digits and "*-._" stay, a space is "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view value);

}  // namespace http
