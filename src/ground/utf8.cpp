// UTF-8 checks: validation, lossy conversion and trimming of Unicode white space.
#include "ground/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cstdint>

namespace utf8 {
namespace {


// The code point of the well-formed sequence of `len` bytes at `i`.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
    if (len == 1) return byte(i);
    static constexpr std::uint32_t lead_mask[] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = byte(i) & lead_mask[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    return cp;
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The length of the code point that ends at `end` (exclusive), in valid UTF-8.
std::size_t last_length(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return end - start;
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

bool valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

namespace {

// The length of the maximal ill-formed subpart at byte `i` (where `sequence_length` found none):
// a lead byte and the continuation bytes that could still have made a character of it.
std::size_t ill_formed_subpart_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t expected = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t length = 1;
    if (i + 1 < s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi) ++length;
    while (length > 1 && length < expected && i + length < s.size() && (byte(i + length) & 0xC0) == 0x80) ++length;
    return length;
}

}  // namespace

std::string lossy_by_subpart(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t len = sequence_length(bytes, i); len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += ill_formed_subpart_length(bytes, i);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = sequence_length(text, begin);
        if (len == 0 || !is_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = last_length(text, end);
        // Bytes that are not one well-formed sequence (a stray run of continuation bytes after an
        // ASCII letter, say) are never white space, and never decoded as if they were.
        if (sequence_length(text, end - len) != len || !is_white_space(decode(text, end - len, len))) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;  // white space seen since the last kept character
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t valid_len = sequence_length(text, i);
        // A byte that is not valid UTF-8 is kept as it is, never taken for white space.
        const std::size_t len = valid_len == 0 ? 1 : valid_len;
        if (valid_len != 0 && is_white_space(decode(text, i, len))) {
            gap = true;
        } else {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace utf8

namespace utf8 {
namespace {

// The charset named by a Content-Type value, in lower case; empty when none is named.
std::string declared_charset(std::string_view content_type) {
    std::string type(content_type);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = type.find("charset=");
    if (at == std::string::npos) return {};
    std::string value = type.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::erase(value, '"');
    std::erase(value, ' ');
    return value;
}

// Each byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::string charset = declared_charset(content_type);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "l1")
        return latin1_to_utf8(bytes);
    return lossy(bytes);
}

std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::string shown = lossy(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        const auto byte = static_cast<unsigned char>(c);
        // U+0080 to U+009F (the C1 controls) are escaped like the C0 ones.
        if (byte == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0) {
            const auto code = static_cast<unsigned char>(shown[++i]);
            out += "\\u{";
            out += HEX[code >> 4];
            out += HEX[code & 0xf];
            out += '}';
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) out += HEX[byte >> 4];
                    out += HEX[byte & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string lower_case(std::string_view text) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string caseless_key(std::string_view name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) return ascii_lower(name);
    if (!valid(name)) {
        // Such a folder folds the letters between the bytes that are no UTF-8 all the same: each
        // such byte stands for itself, each well-formed run between them is keyed as a name.
        std::string key;
        std::size_t run = 0;
        for (std::size_t i = 0; i < name.size();) {
            if (const std::size_t len = sequence_length(name, i)) {
                i += len;
                continue;
            }
            key += caseless_key(name.substr(run, i - run));
            key += name[i];
            run = ++i;
        }
        return key + caseless_key(name.substr(run));
    }
    std::string key;
    icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
        .toUpper(icu::Locale::getRoot())
        .foldCase()
        .toUTF8String(key);
    return key;
}

std::string simple_case_fold(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t len = sequence_length(name, i);
        if (len == 0) {
            key += name[i++];
            continue;
        }
        const UChar32 folded = u_foldCase(static_cast<UChar32>(decode(name, i, len)), U_FOLD_CASE_DEFAULT);
        char bytes[U8_MAX_LENGTH];
        std::int32_t written = 0;
        U8_APPEND_UNSAFE(bytes, written, folded);
        key.append(bytes, static_cast<std::size_t>(written));
        i += len;
    }
    return key;
}

}  // namespace utf8
