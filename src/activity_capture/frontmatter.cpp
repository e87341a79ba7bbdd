/*
 * Reads the front matter block at the head of a text and the small quoted-value syntax used inside
 * it. `parse` cuts the block out, splits it with `lines` and runs each value through `trimmed` and
 * `unquote`. A bracketed list passes through `unquote` untouched, so it stays one string until a
 * caller hands it to `list`. `trimmed` and `lines` return views into the caller's text, which must
 * outlive them.
 */
#include "activity_capture/frontmatter.h"

#include "ground/utf8.h"

namespace activity_capture::frontmatter {

std::string_view trimmed(std::string_view text) {
    if (utf8::valid(text)) return utf8::trim_white_space(text);
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A non-blank byte exists here, so the backward search finds one too: " ab " gives first 1,
    // last 2, length 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            out += "\uFFFD";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a line feed ends at the end of the text; `start` then passes the
        // size and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> Parsed::get(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::optional<Parsed> parse(std::string_view text) {
    if (text.size() < 4 || text.substr(0, 4) != "---\n") return std::nullopt;
    const auto rest = text.substr(4);
    // The match needs its own leading line feed, so "---" directly after the opening line does not
    // close the block.
    const auto close = rest.find("\n---\n");
    if (close == std::string_view::npos) return std::nullopt;
    Parsed parsed;
    for (const auto line : lines(rest.substr(0, close))) {
        // Only the first colon splits, so "at: 10:30" keeps "10:30" as its value.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        parsed.pairs.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                  unquote(trimmed(line.substr(colon + 1))));
    }
    parsed.body = std::string(rest.substr(close + 5));
    return parsed;
}

std::string unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    const auto inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\' || i + 1 == inner.size()) {
            out += c;
            continue;
        }
        // Stepping over the escaped character keeps it from starting an escape itself: two
        // backslashes and an n give one backslash and an n.
        const char next = inner[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    }
    return out;
}

std::vector<std::string> list(std::string_view value) {
    const auto whole = trimmed(value);
    std::vector<std::string> items;
    if (whole.size() < 2 || whole.front() != '[' || whole.back() != ']') return items;
    const auto inner = whole.substr(1, whole.size() - 2);
    auto finish = [&](std::string& item) {
        auto decoded = unquote(trimmed(item));
        if (!decoded.empty()) items.push_back(std::move(decoded));
        item.clear();
    };
    std::string item;
    bool quoted = false;
    bool escaped = false;
    for (const char c : inner) {
        // Escapes are kept raw for `unquote` to decode later; here they only stop an escaped quote
        // from flipping `quoted`.
        if (escaped) {
            item += c;
            escaped = false;
        } else if (c == '"') {
            item += c;
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            finish(item);
        } else {
            item += c;
            if (c == '\\' && quoted) escaped = true;
        }
    }
    // The last item has no comma after it; for "[]" it is empty and dropped.
    finish(item);
    return items;
}

}  // namespace activity_capture::frontmatter
