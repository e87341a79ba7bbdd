/*
 * Encodes a value in one pass, byte by byte without decoding characters, so a multi-byte UTF-8
 * character becomes one escape per byte.
 */
#include "http/form_encode.h"

namespace http {

std::string form_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        // Unsigned keeps the shift below within HEX for bytes above 0x7F: 0xE9 gives 14 and 9, so
        // "%E9".
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (keep) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}

}  // namespace http
