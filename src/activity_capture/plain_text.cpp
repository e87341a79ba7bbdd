#include "activity_capture/plain_text.h"

namespace activity_capture::plain_text {

namespace {

// The characters Markdown lets a backslash escape.
bool ascii_punctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool opens_block(char c) {
    switch (c) {
        case '#': case '>': case '-': case '+': case '*': case '=': case '_': case '|': case '`': case '~':
            return true;
        default:
            return false;
    }
}

// Where the leading mark stands: 0 for a block mark, after the digits of an ordered-list number;
// none when the text opens no block.
std::string_view::size_type leading_mark(std::string_view text) {
    if (text.empty()) return std::string_view::npos;
    if (opens_block(text[0])) return 0;
    std::string_view::size_type digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')')) return digits;
    return std::string_view::npos;
}

}  // namespace

std::string written(std::string_view text) {
    const auto mark = leading_mark(text);
    std::string out;
    out.reserve(text.size() + 4);
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool escaped = c == '[' || c == ']' || c == '<' || i == mark ||
                             (c == '\\' && i + 1 < text.size() && ascii_punctuation(text[i + 1]));
        if (escaped) out += '\\';
        out += c;
    }
    return out;
}

std::string read(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && ascii_punctuation(text[i + 1])) ++i;
        out += text[i];
    }
    return out;
}

}  // namespace activity_capture::plain_text
