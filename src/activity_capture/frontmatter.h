// The one reader of the front matter that begins entry files and activity files: "---", one
// "key: value" line per key, "---". Values written by `entry::yaml_scalar` and `entry::yaml_list`
// read back unchanged through `parse`, `unquote` and `list`.
//
// Thread-safety: pure functions on values the caller owns. Nothing here fails: a text that is not
// front matter gives none, a value that is not a list gives an empty list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace activity_capture::frontmatter {

// The text without white space at its ends: Unicode white space for UTF-8 text, only ASCII white
// space for text that is not UTF-8 (entries written by hand may hold anything).
std::string_view trimmed(std::string_view text);

// The lines of a text: a line feed ends a line, a carriage return before it is dropped, and no
// empty line follows a final line feed. Entry files, activity files and diffs are split by it.
std::vector<std::string_view> lines(std::string_view text);

// The text with each CR and LF shown as U+FFFD (as a byte that is not UTF-8 shows): a value from
// the user's folder written into a heading or a list line cannot end that line and forge another.
std::string one_line(std::string_view text);

struct Parsed {
    // Key and value texts in line order; a key may occur more than once.
    std::vector<std::pair<std::string, std::string>> pairs;
    // Everything after the closing "---" line (for an entry, the blank line before its title on).
    std::string body;

    // The value of the first pair whose key equals `key` exactly.
    std::optional<std::string> get(std::string_view key) const;
    bool operator==(const Parsed&) const = default;
};

// None unless the text begins with "---\n" and a "\n---\n" follows after those four bytes. Lines
// (a carriage return before the line feed is dropped) without ":" are skipped; key and value are
// trimmed and the value unquoted.
std::optional<Parsed> parse(std::string_view text);

// A value of at least two characters in double quotes loses them and has its backslash escapes
// decoded (\n, \r, \t; a backslash before any other character gives that character; a backslash
// last before the closing quote stays). Anything else is returned unchanged.
std::string unquote(std::string_view value);

// "[a, \"b, c\", d]" gives a, "b, c", d: items split at commas outside double quotes, each
// trimmed and unquoted, empty ones dropped. A value not in square brackets gives an empty list.
std::vector<std::string> list(std::string_view value);

}  // namespace activity_capture::frontmatter
