/*
 * Percent-encodes a string byte by byte, so a UTF-8 character of several bytes becomes several
 * escapes.
 */
#include "support/uri_component.h"

#include <cctype>
#include <string_view>

namespace testing_support {

std::string uri_component(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, as isalnum and the HEX index need: byte 0xC3 gives 12 and 3, so "%C3".
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

}  // namespace testing_support
