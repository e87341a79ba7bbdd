// Finds the inline scripts of an HTML page, whose hashes the content security policy must list.
//
// This is not an HTML parser: it follows the tokenizer only as far as script hashing needs.
// Comments are skipped; tags are read to their closing ">" with quoted attribute values, so a
// "<script" inside an attribute or comment does not count; the raw-text elements (script,
// style, textarea, title) are read to their own end tag. A script element counts when it has no
// "src" attribute and its text is not empty. Line endings are normalised as the HTML parser does
// (CR LF and lone CR become LF) before the text is handed back, since browsers hash the parsed
// text, not the file's bytes.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace assetgen {

namespace html_detail {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (ascii_lower(text[at + i]) != word[i]) return false;
    return true;
}

// The position just after the end tag "</name" (followed by space, "/" or ">") found from `from`,
// and where that end tag starts; npos when the element is never closed.
inline std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name,
                                std::size_t& tag_start) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos;
         at = html.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (!starts_with_nocase(html, at + 2, name) || after >= html.size()) continue;
        const char next = html[after];
        if (!is_space(next) && next != '/' && next != '>') continue;
        tag_start = at;
        const std::size_t close = html.find('>', after);
        return close == std::string_view::npos ? html.size() : close + 1;
    }
    return std::string_view::npos;
}

struct StartTag {
    std::string name;  // lower case
    std::vector<std::string> attributes;  // names, lower case
    std::size_t end = 0;  // just after the closing ">" (or the end of the text)
};

// Reads the start tag whose "<" is at `at` (followed by a letter).
inline StartTag read_start_tag(std::string_view html, std::size_t at) {
    StartTag tag;
    std::size_t i = at + 1;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>')
        tag.name.push_back(ascii_lower(html[i++]));
    while (i < html.size() && html[i] != '>') {
        if (is_space(html[i]) || html[i] == '/') {
            ++i;
            continue;
        }
        std::string attribute;
        while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' &&
               html[i] != '=')
            attribute.push_back(ascii_lower(html[i++]));
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const std::size_t close = html.find(html[i], i + 1);
                i = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
            }
        }
        if (!attribute.empty()) tag.attributes.push_back(std::move(attribute));
    }
    tag.end = i < html.size() ? i + 1 : html.size();
    return tag;
}

inline std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out.push_back(text[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

inline bool is_raw_text(const std::string& name) {
    return name == "script" || name == "style" || name == "textarea" || name == "title";
}

}  // namespace html_detail

// The texts of the page's inline scripts, in document order.
inline std::vector<std::string> inline_scripts(std::string_view html) {
    using namespace html_detail;
    std::vector<std::string> scripts;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            const std::size_t close = html.find("-->", i + 4);
            if (close == std::string_view::npos) break;
            i = close + 3;
            continue;
        }
        if (i + 1 >= html.size() || !is_alpha(html[i + 1])) {
            ++i;
            continue;
        }
        StartTag tag = read_start_tag(html, i);
        i = tag.end;
        if (!is_raw_text(tag.name)) continue;
        std::size_t text_end = 0;
        const std::size_t after = find_end_tag(html, i, tag.name, text_end);
        if (after == std::string_view::npos) text_end = html.size();
        const std::string_view text = html.substr(i, text_end - i);
        bool has_src = false;
        for (const auto& a : tag.attributes) has_src = has_src || a == "src";
        if (tag.name == "script" && !has_src && !text.empty())
            scripts.push_back(normalise_newlines(text));
        if (after == std::string_view::npos) break;
        i = after;
    }
    return scripts;
}

}  // namespace assetgen
