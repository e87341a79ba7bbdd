// The activity entry: the Markdown file that one Save leaves for each top-level folder it touched,
// in a `.tolvane/activity` folder of the user's folder. This header groups a Save's changed files
// into entries, places and names their files, and writes every piece of the first text except
// the requests lines (`requests::render` joins them). It also holds the one front-matter value
// writer (`yaml_scalar`, `yaml_list`) that activity files use too.
//
// Thread-safety: pure functions on values the caller owns; only `split_by_folder` reads the
// clock and the random source (through a new UUID). Nothing here fails or touches the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace activity_capture::entry {

// The author of a Save: the token's user id and display name (either may be empty).
struct Author {
    std::string id;
    std::string name;
    bool operator==(const Author&) const = default;
};

// What happened to one file: added, changed, deleted, or renamed from `old_path`.
struct Change {
    enum class Kind { added, changed, deleted, renamed };
    Kind kind = Kind::changed;
    std::string old_path{};  // for `renamed`

    static Change added() { return {Kind::added, {}}; }
    static Change changed() { return {Kind::changed, {}}; }
    static Change deleted() { return {Kind::deleted, {}}; }
    static Change renamed(std::string from) { return {Kind::renamed, std::move(from)}; }

    // "added", "changed", "deleted", "renamed from <old path>".
    std::string label() const;
    // The inverse of `label`; "renamed from " alone gives a rename from the empty path. Anything
    // else gives none.
    static std::optional<Change> from_label(std::string_view label);
    bool operator==(const Change&) const = default;
};

// "added", "changed", "deleted", "renamed": the kind alone, as model calls name it.
std::string_view kind_name(Change::Kind kind);

// The sizes in bytes of a binary file before and after the Save (0 for a side that is missing).
struct BinarySizes {
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    bool operator==(const BinarySizes&) const = default;
};

struct ChangedFile {
    std::string path;  // relative to the user's folder, "/" between components
    Change change{};
    std::uint64_t lines_added = 0;
    std::uint64_t lines_removed = 0;
    // Nothing gathered, the unified diff as text, or a binary file's sizes.
    std::variant<std::monostate, std::string, BinarySizes> diff{};
    bool operator==(const ChangedFile&) const = default;
};

// Why a Save has no requests, as its `requests_missing` value names it.
enum class MissingReason { nothing_said, no_provider, no_reason, failed };
// "nothing-said", "no-provider", "no-reason", "failed".
std::string_view missing_label(MissingReason reason);
std::optional<MissingReason> missing_from_label(std::string_view label);

// The metadata of one Save, the same in all its entries.
struct SaveMeta {
    std::string save_id;  // lower-case hyphenated UUID
    std::string workspace;
    std::string session;  // the session's name
    std::string session_id;
    Author author{};
    std::vector<std::string> agents{};
    std::chrono::system_clock::time_point saved_at{};
    std::string commit;
    std::string app_version;
    std::optional<MissingReason> requests_missing{};
    bool operator==(const SaveMeta&) const = default;
};

struct Entry {
    std::string folder;  // the first path component of its files, "/" for the top level
    std::vector<ChangedFile> files;  // sorted by path, byte order
    std::string id;  // lower-case hyphenated version 7 UUID
    // Stored in `<folder>/.tolvane/activity` (true) or in the top-level `.tolvane/activity`.
    bool in_own_folder = true;

    // "2026-03-04T05-06-07Z-9c1e4b2a.md": the Save's stamp, "-", the id's last 8 hex digits.
    std::string file_name(const SaveMeta& meta) const;
    // "docs/.tolvane/activity/<file_name>" or ".tolvane/activity/<file_name>".
    std::string relative_path(const SaveMeta& meta) const;
    bool operator==(const Entry&) const = default;
};

// A fresh id: a version 7 UUID, lower-case and hyphenated 8-4-4-4-12.
std::string new_entry_id();
// "0190f3a1b2c37d4e8f90a1b2c3d4e5f6" to "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6"; other texts unchanged.
std::string hyphenated(std::string_view hex32);

// Groups files by their first path component (a path without an inner "/" goes to "/"), sorts
// entries by folder and files by path (byte order, stable). Each new entry gets `new_id()`.
std::vector<Entry> split_by_folder(const std::vector<ChangedFile>& files,
                                   const std::function<std::string()>& new_id = new_entry_id);

// Every entry other than "/" is stored in its own folder exactly when `top_level_folders` holds
// its folder (case-sensitive); with an empty set none is.
void place_entries(std::vector<Entry>& entries, const std::set<std::string>& top_level_folders);

// The schema this writer gives an entry. From schema 3 on, a file heading's path and change label
// are written as plain text (`plain_text::written_field`), so a file name holding HTML, a link or
// " · " shows as it is and reads back whole; schemas 1 and 2 wrote them as they were.
inline constexpr std::uint32_t SCHEMA = 3;
inline constexpr std::uint32_t PLAIN_HEADINGS_SCHEMA = 3;
// A path or a change label as a file heading of an entry of `schema` shows it (before schema 3,
// as it is with a line break shown as U+FFFD), and what a heading of that schema shows read back
// (before schema 3, as it is).
std::string heading_field(std::string_view text, std::uint32_t schema);
std::string read_heading_field(std::string_view shown, std::uint32_t schema);

// The opening "---" and the 19 front-matter lines from `type` to `commit`.
std::vector<std::string> shared_header(const Entry& entry, const SaveMeta& meta);
// "# Save of session \"S\" by A, 2026-03-04 05:06 UTC\n\n". The session name, often a model's title
// for its first chat, is written as plain text (`plain_text::written`); line breaks in it and in
// the author's name become blanks.
std::string heading(const SaveMeta& meta);
// The note line of an entry of more than 100 files, then one section per file. Each heading is
// "#### <path> · <label> · <tail>", its path and label written by `heading_field` for `SCHEMA`.
std::string file_sections(const Entry& entry, const SaveMeta& meta);
// A text diff cut to 16,384 bytes (at a character, then back to a line feed) without trailing
// line feeds; none for a binary file, a file without a diff, or an empty result.
std::optional<std::string> call_diff(const ChangedFile& file);

// Plain when safe (ASCII letters, digits and " _.@/+():-", no risky first or last character, no
// ": ", not a YAML word like "true"), else double-quoted with \\ \" \n \r \t escapes.
bool is_plain_safe(std::string_view value);
std::string yaml_scalar(std::string_view value);
// "[a, \"b c\"]"; "[]" for none.
std::string yaml_list(const std::vector<std::string>& items);

// Entries of more than this many files carry only their counts, no diffs.
inline constexpr std::size_t MAX_DIFFED_FILES = 100;

}  // namespace activity_capture::entry
