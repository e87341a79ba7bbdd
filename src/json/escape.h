// The escape of one byte inside a JSON string, as the JSON library writes it: `"`, `\`, \b \f \n
// \r \t, the other controls as \u00XX. Shared by the writers that build JSON text by hand for
// speed (the file tree's answer, the transcript's lines), so their bytes match the library's.
#pragma once

namespace json {

// True for a byte that must be escaped in a JSON string.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Appends the escape of `c`, a byte for which `needs_escape` holds.
template <class Text>
void append_escape(Text& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
            out.append(escaped, sizeof escaped);
        }
    }
}

}  // namespace json
