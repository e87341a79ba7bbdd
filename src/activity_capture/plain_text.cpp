/*
 * Turns text into Markdown that shows as the same plain words, and turns it back. Both writers
 * first find the one position where the text could open a block, then walk the bytes once, putting
 * a backslash there and before inline marks. The field pair also swaps middle dots and line breaks
 * for character references. The readers need no such position, since dropping a backslash before
 * ASCII punctuation undoes each escape. A reader must be paired with its own writer, because
 * `read` leaves references as they stand.
 */
#include "activity_capture/plain_text.h"

#include <array>
#include <utility>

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
    // "12. x" gives 2, so the writers produce "12\. x"; "12 x" and a bare "12" give none.
    std::string_view::size_type digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')')) return digits;
    return std::string_view::npos;
}

// The characters a field may not show as they are, and the references that stand for them.
constexpr std::string_view MIDDLE_DOT = "\u00b7";
constexpr std::string_view MIDDLE_DOT_REFERENCE = "&#183;";
constexpr std::string_view LINE_FEED_REFERENCE = "&#10;";
constexpr std::string_view CARRIAGE_RETURN_REFERENCE = "&#13;";
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> REFERENCES{{
    {MIDDLE_DOT_REFERENCE, MIDDLE_DOT},
    {LINE_FEED_REFERENCE, "\n"},
    {CARRIAGE_RETURN_REFERENCE, "\r"},
}};

}  // namespace

std::string written(std::string_view text) {
    const auto mark = leading_mark(text);
    std::string out;
    out.reserve(text.size() + 4);
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // With no mark, `mark` is npos, which `i` never reaches. A backslash in "a\b" or at the
        // very end stays single, because `read` keeps it there.
        const bool escaped = c == '[' || c == ']' || c == '<' || i == mark ||
                             (c == '\\' && i + 1 < text.size() && ascii_punctuation(text[i + 1]));
        if (escaped) out += '\\';
        out += c;
    }
    return out;
}

std::string written_field(std::string_view text) {
    const auto mark = leading_mark(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // substr clamps at the end of the text, so a cut-off sequence compares unequal instead of
        // reading past it. The skip leaves the last byte of the dot to the loop's own increment.
        if (text.substr(i, MIDDLE_DOT.size()) == MIDDLE_DOT) {
            out += MIDDLE_DOT_REFERENCE;
            i += MIDDLE_DOT.size() - 1;
            continue;
        }
        if (c == '\n') {
            out += LINE_FEED_REFERENCE;
            continue;
        }
        if (c == '\r') {
            out += CARRIAGE_RETURN_REFERENCE;
            continue;
        }
        // A backslash is doubled whatever follows it: what follows in the line may be a reference.
        if (c == '[' || c == ']' || c == '<' || c == '&' || c == '\\' || i == mark) out += '\\';
        out += c;
    }
    return out;
}

std::string read_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        // Escapes are tried before references: "\&#10;" gives the five characters "&#10;", not a
        // line feed.
        if (text[i] == '\\' && i + 1 < text.size() && ascii_punctuation(text[i + 1])) {
            out += text[++i];
            continue;
        }
        bool referenced = false;
        for (const auto& [reference, character] : REFERENCES) {
            if (text.substr(i, reference.size()) == reference) {
                out += character;
                i += reference.size() - 1;
                referenced = true;
                break;
            }
        }
        if (!referenced) out += text[i];
    }
    return out;
}

std::string read(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        // The character after the backslash is copied without being examined, so a doubled
        // backslash gives one and cannot escape what follows it.
        if (text[i] == '\\' && i + 1 < text.size() && ascii_punctuation(text[i + 1])) ++i;
        out += text[i];
    }
    return out;
}

}  // namespace activity_capture::plain_text
