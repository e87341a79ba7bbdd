// The request-header reader of the upload commands.
#include "attachments/header.h"

#include <optional>

#include "ground/utf8.h"

namespace attachments::commands {

namespace {

// Folds only A to Z, independent of locale: "Entry-Kind" equals "entry-kind", while any other byte
// must match exactly.
bool header_same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The exact spelling first, so a request that carries a name twice in different cases reads the
// same value every time.
const std::string* header_find(const std::map<std::string, std::string>& headers, std::string_view name) {
    // The map's own lookup is case-sensitive, so the loop below is needed for names sent in
    // another case.
    if (auto exact = headers.find(std::string(name)); exact != headers.end()) return &exact->second;
    for (const auto& [key, value] : headers) {
        if (header_same_name(key, name)) return &value;
    }
    return nullptr;
}

// Judges the value as sent, before decoding, so `%0A` passes here and decodes to a newline.
bool header_plain_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::optional<int> header_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

std::string header_percent_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Both digits must lie inside the value: "%41" has size 3 and 0 + 2 < 3, so it decodes;
        // "%4" has size 2 and stays as it is.
        if (value[i] == '%' && i + 2 < value.size()) {
            auto high = header_hex_digit(value[i + 1]);
            auto low = header_hex_digit(value[i + 2]);
            if (high && low) {
                // For "%C3" this is 12 * 16 + 3 = 195, one byte of a longer character.
                out.push_back(static_cast<char>(*high * 16 + *low));
                // The loop's own step skips the third character. Decoded bytes are not read again,
                // so "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

tolvane::Result<std::string> header(const std::map<std::string, std::string>& headers, std::string_view name) {
    const std::string* value = header_find(headers, name);
    if (!value || !header_plain_ascii(*value)) return tolvane::fail("Missing header: " + std::string(name));
    std::string decoded = header_percent_decode(*value);
    // Checked on the whole decoded text because one character may span several escapes, as in
    // "%C3%A9".
    if (!utf8::valid(decoded)) return tolvane::fail("Invalid header: " + std::string(name));
    return decoded;
}

}  // namespace attachments::commands
