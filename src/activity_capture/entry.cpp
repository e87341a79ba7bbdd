/*
 * Turns the changed files of one Save into activity entries and the Markdown pieces of their text.
 * split_by_folder groups the files and gives each entry its id; place_entries then settles where
 * each entry is stored, and relative_path gives the final place only after that. shared_header,
 * heading and file_sections each build one part of the text from an entry and the Save's metadata,
 * leaving the joining to the caller. Labels and heading fields also have reading counterparts
 * here, so a change to a written form has to be made on both sides.
 */
#include "activity_capture/entry.h"

#include <algorithm>
#include <cstdio>

#include "activity_capture/frontmatter.h"
#include "activity_capture/plain_text.h"
#include "lib/time_text.h"
#include "lib/uuid.h"

namespace activity_capture::entry {

namespace {

// The line limit applies only to the diff shown in an entry; the byte limit is shared with
// call_diff.
constexpr std::size_t ENTRY_DIFF_MAX_LINES = 200;
constexpr std::size_t ENTRY_DIFF_MAX_BYTES = 16'384;

std::string entry_author_or_unknown(const SaveMeta& meta) {
    return meta.author.name.empty() ? std::string("an unknown author") : meta.author.name;
}

std::string_view entry_without_trailing_line_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// At most 200 lines and 16,384 bytes (each line counted with its line feed), then the cut note.
std::string entry_kept_diff(std::string_view diff, const SaveMeta& meta) {
    const auto lines = frontmatter::lines(diff);
    std::size_t kept = 0;
    std::size_t bytes = 0;
    // Only whole lines are kept, and each is charged one byte for its line feed. A first line of
    // 16,384 bytes already needs 16,385, so nothing is kept and only the note remains.
    while (kept < lines.size() && kept < ENTRY_DIFF_MAX_LINES && bytes + lines[kept].size() + 1 <= ENTRY_DIFF_MAX_BYTES) {
        bytes += lines[kept].size() + 1;
        ++kept;
    }
    // Nothing was cut. A diff of line feeds alone becomes empty here, and entry_file_section then
    // writes no code block.
    if (kept == lines.size()) return std::string(entry_without_trailing_line_feeds(diff));
    std::string out;
    for (std::size_t i = 0; i < kept; ++i) {
        out += lines[i];
        out += '\n';
    }
    // For a diff of 250 short lines this reads "cut after 200 lines; 50 more lines changed".
    out += "\u2026 cut after " + std::to_string(kept) + " lines; " + std::to_string(lines.size() - kept) +
           " more lines changed. The full change is in the save on " + entry_author_or_unknown(meta) + "'s computer.";
    return out;
}

// The fence is one backtick longer than the longest run in the text, and at least three: a diff
// holding ``` gets ````. No line of the diff can then close the block early.
std::string entry_fence(std::string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string entry_file_section(const ChangedFile& file, const SaveMeta& meta, bool with_diff) {
    // The path and a rename's old path are names the agent chose: plain text, so no HTML or link
    // in them is live and no " · " or line break in them is taken for the heading's own.
    std::string out =
        "#### " + heading_field(file.path, SCHEMA) + " \u00b7 " + heading_field(file.change.label(), SCHEMA);
    // A binary file shows its sizes in place of line counts and never has a diff block.
    if (const auto* sizes = std::get_if<BinarySizes>(&file.diff)) {
        out += " \u00b7 binary, " + std::to_string(sizes->old_size) + " \u2192 " + std::to_string(sizes->new_size) +
               " bytes\n\n";
        return out;
    }
    out += " \u00b7 +" + std::to_string(file.lines_added) + " \u2212" + std::to_string(file.lines_removed) + "\n\n";
    const auto* diff = std::get_if<std::string>(&file.diff);
    if (!with_diff || diff == nullptr) return out;
    const auto kept = entry_kept_diff(*diff, meta);
    if (kept.empty()) return out;
    const auto fence = entry_fence(kept);
    out += fence + "diff\n" + kept + "\n" + fence + "\n\n";
    return out;
}

std::string entry_folder_of(std::string_view path) {
    // Only the first slash matters: "docs/a/b.md" gives "docs". "a.md", "/a.md" and "docs/" have
    // no component on one side of it and go to "/".
    const auto slash = path.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace

std::string Change::label() const {
    switch (kind) {
        case Kind::added: return "added";
        case Kind::changed: return "changed";
        case Kind::deleted: return "deleted";
        case Kind::renamed: return "renamed from " + old_path;
    }
    return "changed";
}

std::optional<Change> Change::from_label(std::string_view label) {
    if (label == "added") return Change::added();
    if (label == "changed") return Change::changed();
    if (label == "deleted") return Change::deleted();
    constexpr std::string_view renamed_prefix = "renamed from ";
    // substr shortens itself at the end of the label, so a label shorter than the prefix simply
    // compares unequal.
    if (label.substr(0, renamed_prefix.size()) == renamed_prefix) {
        return Change::renamed(std::string(label.substr(renamed_prefix.size())));
    }
    return std::nullopt;
}

std::string_view kind_name(Change::Kind kind) {
    switch (kind) {
        case Change::Kind::added: return "added";
        case Change::Kind::changed: return "changed";
        case Change::Kind::deleted: return "deleted";
        case Change::Kind::renamed: return "renamed";
    }
    return "changed";
}

std::string_view missing_label(MissingReason reason) {
    switch (reason) {
        case MissingReason::nothing_said: return "nothing-said";
        case MissingReason::no_provider: return "no-provider";
        case MissingReason::no_reason: return "no-reason";
        case MissingReason::failed: return "failed";
    }
    return "failed";
}

std::optional<MissingReason> missing_from_label(std::string_view label) {
    // Compares against missing_label, so the spellings live in one place. A new reason has to be
    // added to this list as well, or its label won't read back.
    for (const auto reason : {MissingReason::nothing_said, MissingReason::no_provider, MissingReason::no_reason,
                              MissingReason::failed}) {
        if (missing_label(reason) == label) return reason;
    }
    return std::nullopt;
}

std::string Entry::file_name(const SaveMeta& meta) const {
    std::string hex;
    for (const char c : id) {
        if (c != '-') hex += c;
    }
    // The tail is taken because a version 7 UUID starts with its timestamp: entries made in the
    // same Save could share their first digits, while the last ones are random. A shorter id is
    // used whole.
    const auto tail = hex.size() > 8 ? hex.substr(hex.size() - 8) : hex;
    return tolvane::format_stamp(meta.saved_at) + "-" + tail + ".md";
}

std::string Entry::relative_path(const SaveMeta& meta) const {
    const std::string activity_folder = ".tolvane/activity/";
    // split_by_folder leaves in_own_folder true for "/" as well, so the folder has to be tested
    // too, or the path would start with "//".
    if (in_own_folder && folder != "/") return folder + "/" + activity_folder + file_name(meta);
    return activity_folder + file_name(meta);
}

std::string hyphenated(std::string_view hex32) {
    if (hex32.size() != 32) return std::string(hex32);
    std::string out(hex32);
    // Inserted from the back, so that each dash leaves the positions still to come unmoved.
    for (const std::size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
    return out;
}

std::string new_entry_id() { return hyphenated(tolvane::uuid_v7_hex()); }

std::vector<Entry> split_by_folder(const std::vector<ChangedFile>& files, const std::function<std::string()>& new_id) {
    std::vector<Entry> entries;
    for (const auto& file : files) {
        const auto folder = entry_folder_of(file.path);
        // Entries are searched by folder, so each folder gets one entry and new_id runs once for
        // it, in the order folders first appear and before any sorting.
        auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.folder == folder; });
        if (found != entries.end()) {
            found->files.push_back(file);
        } else {
            entries.push_back(Entry{folder, {file}, new_id(), true});
        }
    }
    // Byte order doesn't always put the top level first: ".github" sorts before "/", and "/"
    // before "docs".
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.folder < b.folder; });
    for (auto& entry : entries) {
        std::stable_sort(entry.files.begin(), entry.files.end(),
                         [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
    }
    return entries;
}

void place_entries(std::vector<Entry>& entries, const std::set<std::string>& top_level_folders) {
    for (auto& entry : entries) {
        // An entry whose folder isn't in the set, for example because the Save deleted it, moves
        // to the top-level activity folder. "/" is left as it is, since relative_path ignores the
        // flag for it.
        if (entry.folder != "/") entry.in_own_folder = top_level_folders.count(entry.folder) > 0;
    }
}

std::string heading_field(std::string_view text, std::uint32_t schema) {
    // Before plain headings, only a line break was kept from ending the line.
    return schema >= PLAIN_HEADINGS_SCHEMA ? plain_text::written_field(text) : frontmatter::one_line(text);
}

std::string read_heading_field(std::string_view shown, std::uint32_t schema) {
    // Pass the schema the entry was written with: undoing plain text on an older heading could
    // change a path that was written as it was.
    return schema >= PLAIN_HEADINGS_SCHEMA ? plain_text::read_field(shown) : std::string(shown);
}

std::vector<std::string> shared_header(const Entry& entry, const SaveMeta& meta) {
    std::uint32_t added = 0, changed = 0, deleted = 0;
    std::uint64_t lines_added = 0, lines_removed = 0;
    for (const auto& file : entry.files) {
        switch (file.change.kind) {
            case Change::Kind::added: ++added; break;
            case Change::Kind::changed:
            // A rename counts as a changed file, so the three counts add up to the number of
            // files.
            case Change::Kind::renamed: ++changed; break;
            case Change::Kind::deleted: ++deleted; break;
        }
        lines_added += file.lines_added;
        lines_removed += file.lines_removed;
    }
    // The closing "---" is left out, so further front-matter lines can follow. Free text such as
    // names goes through yaml_scalar, which keeps a colon, quote or line break in it from changing
    // the structure.
    return {
        "---",
        "type: activity",
        "schema: " + std::to_string(SCHEMA),
        "id: " + entry.id,
        "save_id: " + meta.save_id,
        "kind: save",
        "workspace: " + yaml_scalar(meta.workspace),
        "folder: " + yaml_scalar(entry.folder),
        "session: " + yaml_scalar(meta.session),
        "session_id: " + yaml_scalar(meta.session_id),
        "author_id: " + yaml_scalar(meta.author.id),
        "author_name: " + yaml_scalar(meta.author.name),
        "agents: " + yaml_list(meta.agents),
        "saved_at: " + tolvane::format_rfc3339_seconds(meta.saved_at),
        "files_added: " + std::to_string(added),
        "files_changed: " + std::to_string(changed),
        "files_deleted: " + std::to_string(deleted),
        "lines_added: " + std::to_string(lines_added),
        "lines_removed: " + std::to_string(lines_removed),
        "commit: " + yaml_scalar(meta.commit),
    };
}

std::string heading(const SaveMeta& meta) {
    std::string session = meta.session;
    // Both kinds of line break become blanks before the name is turned into plain text, so the
    // title stays on one line; "\r\n" gives two blanks.
    std::replace(session.begin(), session.end(), '\r', ' ');
    std::replace(session.begin(), session.end(), '\n', ' ');
    // A session is named after the title a model gave its first chat: plain text, as any model
    // text in the entry, so no link, image or HTML in it becomes live.
    session = plain_text::written(session);
    // "2026-03-04T05:06:07Z" gives "2026-03-04 05:06".
    auto time = tolvane::format_rfc3339_seconds(meta.saved_at).substr(0, 16);
    // Position 10 is the "T" after the ten characters of the date; the cut to 16 has already
    // dropped the seconds.
    time[10] = ' ';
    // The author's name comes from the account, outside this app: it keeps to the title line too,
    // or a name with line breaks could open a section listing files that were never saved.
    std::string author = entry_author_or_unknown(meta);
    std::replace(author.begin(), author.end(), '\r', ' ');
    std::replace(author.begin(), author.end(), '\n', ' ');
    return "# Save of session \"" + session + "\" by " + author + ", " + time + " UTC\n\n";
}

std::string file_sections(const Entry& entry, const SaveMeta& meta) {
    std::string out;
    // Exactly 100 files still show their diffs; with 101 no file does, and the note explains why.
    const bool with_diffs = entry.files.size() <= MAX_DIFFED_FILES;
    if (!with_diffs) {
        out += "*" + std::to_string(entry.files.size()) +
               " files changed in this folder; more than 100, so only their counts are listed.*\n\n";
    }
    for (const auto& file : entry.files) out += entry_file_section(file, meta, with_diffs);
    return out;
}

std::optional<std::string> call_diff(const ChangedFile& file) {
    const auto* diff = std::get_if<std::string>(&file.diff);
    if (diff == nullptr) return std::nullopt;
    std::string_view text = *diff;
    if (text.size() > ENTRY_DIFF_MAX_BYTES) {
        // text[cut] exists because the text is longer than the limit. Stepping back over
        // continuation bytes ends on a lead byte, so a three-byte character lying across the limit
        // is dropped whole.
        std::size_t cut = ENTRY_DIFF_MAX_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
        const auto last_line_feed = text.rfind('\n');
        // Drops the line the cut ran into. A single long line has no line feed to go back to and
        // keeps the cut at the character.
        if (last_line_feed != std::string_view::npos) text = text.substr(0, last_line_feed);
    }
    text = entry_without_trailing_line_feeds(text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Decides whether YAML would read the bare value back as the same string; in doubt it answers
// false, which only costs a pair of quotes. An empty value needs them, as it would otherwise read
// as null.
bool is_plain_safe(std::string_view value) {
    if (value.empty()) return false;
    for (const char c : value) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Everything outside the set is refused, including "#", quotes, brackets, commas, control
        // characters and each byte of a non-ASCII letter.
        if (!letter_or_digit && std::string_view(" _.@/+():-").find(c) == std::string_view::npos) return false;
    }
    const char first = value.front();
    // Refusing a leading digit, sign or dot keeps numbers and dates as text: "2026" is written
    // quoted. A leading "-" could start a list item, and a leading blank would be lost.
    if (std::string_view(" -:@+.").find(first) != std::string_view::npos || (first >= '0' && first <= '9')) return false;
    // A final blank would be dropped on reading, and a final colon would make the value look like
    // a key.
    if (value.back() == ' ' || value.back() == ':') return false;
    if (value.find(": ") != std::string_view::npos) return false;
    std::string lower(value);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    // Compared in lower case, so "No" and "TRUE" are quoted too; YAML readers may take these words
    // for booleans or null.
    for (const std::string_view word : {"no", "on", "yes", "off", "true", "null", "false"}) {
        if (lower == word) return false;
    }
    return true;
}

std::string yaml_scalar(std::string_view value) {
    if (is_plain_safe(value)) return std::string(value);
    std::string out = "\"";
    // Backslash and quote must be escaped to keep the string's end clear: say "hi" becomes "say
    // \"hi\"". Other bytes are copied, so UTF-8 text stays readable.
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string yaml_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        // An item with a comma or bracket isn't plain and comes out quoted, so it can't be split:
        // the items "a, b" and "c" give ["a, b", c].
        out += yaml_scalar(items[i]);
    }
    return out + "]";
}

}  // namespace activity_capture::entry
