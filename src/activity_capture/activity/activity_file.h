// The activity file: one piece of work grouping the Saves of a session in one folder, kept as a
// Markdown file with a front matter in the `.tolvane/activity` folder beside the entries it
// groups. This header owns the format for the whole system: `Activity` parsed from a file and
// rendered back, its Save list, files and agents recomputed from the entries that belong to it,
// its file name, and the small values `SaveRow`, `DescriptionBy` and `Owner`.
//
// Thread-safety: pure functions of their arguments; nothing touches the disk, keeps state or logs.
// None fails: `parse` answers nothing for a text that is not an activity of a schema it reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity_capture/entry.h"

namespace activity_capture::activity::read {
struct SavedEntry;
}

namespace activity_capture::activity {

using Time = std::chrono::system_clock::time_point;

// Who produced a piece of an activity: nobody, a model, or a person editing the file. Written
// with the labels "none", "ai" and "person".
struct DescriptionBy {
    enum class Value { none, ai, person };
    Value value = Value::none;

    static DescriptionBy none() { return {Value::none}; }
    static DescriptionBy ai() { return {Value::ai}; }
    static DescriptionBy person() { return {Value::person}; }
    // Exactly "none", "ai" or "person"; nothing for any other text, other cases included.
    static std::optional<DescriptionBy> parse(std::string_view label);
    std::string_view label() const;
    bool operator==(const DescriptionBy&) const = default;
};

// One line of the Save list.
struct SaveRow {
    std::string id;                    // the saved entry's id
    std::optional<std::string> gloss;  // what that Save did for the activity
    Time saved_at{};
    bool operator==(const SaveRow&) const = default;
};

// What every activity of one Save shares; the folder and the agents come from elsewhere.
struct Owner {
    std::string workspace;
    std::string session_id;
    std::string session;
    entry::Author author;
    std::string app;  // the application version, without the product prefix

    static Owner from(const entry::SaveMeta& meta);
    bool operator==(const Owner&) const = default;
};

inline constexpr std::size_t KEY_FILES_MAX = 3;
// The schema this writer gives an activity file: its lists of files are written as plain text
// (`plain_text::written_field`). Files of the schema before it, whose lists hold the paths as they
// were, are still read, as they were written.
inline constexpr std::string_view ACTIVITY_SCHEMA = "3";
inline constexpr std::string_view ACTIVITY_RAW_LISTS_SCHEMA = "2";
inline constexpr std::string_view APP_PREFIX = "tolvane-desktop ";
inline constexpr std::string_view NO_DESCRIPTION = "No description recorded.";

struct Activity {
    std::string id;
    std::string workspace;
    std::string folder;
    std::string session;
    std::string session_id;
    entry::Author author;
    std::vector<std::string> agents;
    DescriptionBy description_by;
    std::optional<std::string> description_model;
    std::string app;
    DescriptionBy title_by;
    DescriptionBy key_files_by;
    std::optional<std::string> generated_title;
    std::optional<std::string> description_through;
    std::string title;
    std::string description;
    std::vector<std::string> key_files;
    std::vector<SaveRow> saves;
    std::vector<std::string> files;
    Time started_at{};
    Time last_saved_at{};

    // The activity in `text`, when it is an activity file of this schema (or the one before it)
    // whose id matches `file_name` (the last path component); else nothing.
    static std::optional<Activity> parse(std::string_view text, std::string_view file_name);
    // The complete file text; deterministic.
    std::string render() const;
    // Replaces saves, files, agents, last_saved_at and key_files from the entries of the folder
    // that belong to this activity; nothing else changes.
    void rebuild(const std::vector<read::SavedEntry>& entries);
    // "activity-<stamp of started_at>-<id tail>.md"; a rebuild never renames the file.
    std::string file_name() const;
    // At most three of `listed`, each among `files` and held once, in listed order. A listed path
    // is held as it is when it is among `files`; only when it is not does its trimmed form count.
    static std::vector<std::string> held_key_files(const std::vector<std::string>& listed,
                                                   const std::vector<std::string>& files);

    bool operator==(const Activity&) const = default;
};

// The time in file-name form, UTC: "2025-01-02T03-04-05Z".
std::string stamp(Time time);

// The last 8 characters of `id` that are not hyphens, in order (all of them when fewer).
std::string id_tail(std::string_view id);

// True when `file_name` ends with "-", the id's tail and ".md": an activity or entry file
// carrying this id.
bool file_name_matches(std::string_view file_name, std::string_view id);

}  // namespace activity_capture::activity
