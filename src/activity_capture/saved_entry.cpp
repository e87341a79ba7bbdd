/*
 * Turns the text of activity markdown into values and answers which activities and paths a parsed
 * entry counts for. `section` cuts one part out of the text, and `headings`, `bullets`,
 * `section_text` and `requests_of` take that optional result as it is, so an absent section reads
 * as empty. The readers keep no state and work line by line on the section they are given.
 */
#include "activity_capture/saved_entry.h"

#include <algorithm>

#include "activity_capture/frontmatter.h"
#include "activity_capture/plain_text.h"
#include "ground/utf8.h"

namespace activity_capture::activity::read {

namespace {

constexpr std::string_view SAVED_ENTRY_SEPARATOR = " \u00b7 ";

// `substr` clamps the length, so a line shorter than the prefix compares unequal and needs no
// check of its own.
bool saved_entry_starts(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool SavedEntry::belongs_to(std::string_view activity_id) const {
    if (std::find(activities.begin(), activities.end(), activity_id) == activities.end()) return false;
    if (requests.empty()) return true;
    return std::any_of(request_activities.begin(), request_activities.end(),
                       [&](const std::optional<std::string>& a) { return a && *a == activity_id; });
}

std::vector<std::string> SavedEntry::files_for(std::string_view activity_id) const {
    std::vector<std::string> out;
    if (!requests.empty()) {
        for (std::size_t i = 0; i < request_activities.size(); ++i) {
            // An index past the end of `request_files` is skipped, so lists of unequal length are
            // never read out of range.
            if (!request_activities[i] || *request_activities[i] != activity_id || i >= request_files.size()) continue;
            out.insert(out.end(), request_files[i].begin(), request_files[i].end());
        }
        return out;
    }
    if (belongs_to(activity_id)) out = files;
    return out;
}

std::optional<std::string> section(std::string_view text, std::string_view name) {
    const std::string opening = "\n## " + std::string(name) + "\n";
    const auto at = text.find(opening);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(at + opening.size());
    const auto next = rest.find("\n## ");
    // The `+ 1` keeps the line feed that ends the last line: for "Why" in "\n## Why\nabc\n##
    // Files\n" the rest is "abc\n## Files\n", `next` is 3 and the result is "abc\n".
    return std::string(next == std::string_view::npos ? rest : rest.substr(0, next + 1));
}

std::vector<std::string> headings(const std::optional<std::string>& section, std::uint32_t schema) {
    std::vector<std::string> out;
    if (!section) return out;
    for (const auto line : frontmatter::lines(*section)) {
        if (!saved_entry_starts(line, "#### ")) continue;
        auto path = line.substr(5);
        // Without a separator `find` gives npos and the whole rest of the line is the path.
        path = path.substr(0, path.find(SAVED_ENTRY_SEPARATOR));
        if (!path.empty()) out.push_back(entry::read_heading_field(path, schema));
    }
    return out;
}

std::vector<std::string> bullets(const std::optional<std::string>& section) {
    std::vector<std::string> out;
    if (!section) return out;
    for (const auto line : frontmatter::lines(*section)) {
        if (!saved_entry_starts(line, "- ")) continue;
        const auto text = frontmatter::trimmed(line.substr(2));
        if (!text.empty()) out.emplace_back(text);
    }
    return out;
}

std::string section_text(const std::optional<std::string>& section) {
    if (!section) return {};
    // Text that is not valid UTF-8 is split at ASCII blanks byte by byte below, its other bytes
    // kept unchanged: " a \t b" gives "a b".
    if (utf8::valid(*section)) return utf8::collapse_white_space(*section);
    std::string out;
    std::string_view rest = *section;
    constexpr std::string_view blanks = " \t\n\v\f\r";
    while (true) {
        const auto start = rest.find_first_not_of(blanks);
        if (start == std::string_view::npos) break;
        auto end = rest.find_first_of(blanks, start);
        if (end == std::string_view::npos) end = rest.size();
        if (!out.empty()) out += ' ';
        out += rest.substr(start, end - start);
        rest = rest.substr(end);
    }
    return out;
}

std::string description_text(std::string_view after_title) {
    // An absent heading gives npos, the largest value, so `min` picks the one that is present;
    // with neither, the whole text stays.
    const auto end = std::min(after_title.find("\n## Key files\n"), after_title.find("\n## Saves\n"));
    return std::string(frontmatter::trimmed(after_title.substr(0, end)));
}

std::vector<Request> requests_of(const std::optional<std::string>& section) {
    std::vector<Request> out;
    if (!section) return out;
    std::optional<std::string> heading;
    for (const auto line : frontmatter::lines(*section)) {
        if (saved_entry_starts(line, "### ")) {
            heading = plain_text::read(frontmatter::trimmed(line.substr(4)));
        } else if (saved_entry_starts(line, "- ")) {
            auto text = line.substr(2);
            // Cuts at the last separator because the request may hold one itself: "- a · b · 12"
            // gives "a · b".
            const auto last = text.rfind(SAVED_ENTRY_SEPARATOR);
            if (last != std::string_view::npos) text = text.substr(0, last);
            out.push_back(Request{heading, plain_text::read(frontmatter::trimmed(text))});
        }
    }
    return out;
}

}  // namespace activity_capture::activity::read
