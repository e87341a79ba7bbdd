// One parsed entry file (`SavedEntry`) with the two questions every activity view asks of it, and
// the small section readers that entry files and activity files share. `activity::read::parse_entry`
// builds the record; `Activity::rebuild` and the views use it.
//
// Thread-safety: plain values and pure functions; nothing here reads the disk, keeps state, logs
// or fails. A line that does not fit a reader's rule is skipped and the rest still counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity_capture/entry.h"

namespace activity_capture::activity::read {

// One request of a Save: the group heading it stood under ("### ..."), if any, and its text.
struct Request {
    std::optional<std::string> heading{};
    std::string text;
    bool operator==(const Request&) const = default;
};

struct SavedEntry {
    std::string id;
    std::string workspace;
    std::string folder;
    std::string session;  // the session's name
    std::string session_id;
    entry::Author author{};
    std::string app;  // the version after "tolvane-desktop ", else empty
    std::vector<std::string> agents{};
    std::vector<std::string> activities{};  // ids of the activities the Save joined
    std::vector<std::string> files{};  // headings of "Changes" then "Files", in file order
    std::vector<Request> requests{};
    // Empty, or one item per request: its paths, and its activity id (none for "-").
    std::vector<std::vector<std::string>> request_files{};
    std::vector<std::optional<std::string>> request_activities{};
    std::optional<std::string> why{};  // the "Why" section of a schema-1 entry
    std::optional<std::string> why_model{};
    std::chrono::system_clock::time_point saved_at{};
    std::uint32_t schema = entry::SCHEMA;

    // Listed in `activities`, and, when it has requests, one of them is in that activity.
    bool belongs_to(std::string_view activity_id) const;
    // The paths of its requests in that activity (duplicates kept); all `files` when it has no
    // requests but belongs to it; else none.
    std::vector<std::string> files_for(std::string_view activity_id) const;
    bool operator==(const SavedEntry&) const = default;
};


// The text after the first "\n## <name>\n", up to and including the line feed before the next
// "\n## " (a "###" line does not end it), or to the end. None without that heading line.
std::optional<std::string> section(std::string_view text, std::string_view name);
// The paths of its "#### <path> · ..." lines, each cut at the first " · ", empty ones skipped,
// and read back as an entry of `schema` wrote them (`entry::read_heading_field`).
std::vector<std::string> headings(const std::optional<std::string>& section, std::uint32_t schema);
// Its "- " lines without the marker, trimmed, empty ones skipped.
std::vector<std::string> bullets(const std::optional<std::string>& section);
// Its words joined by single blanks.
std::string section_text(const std::optional<std::string>& section);
// The text before "\n## Key files\n" or "\n## Saves\n", whichever comes first, trimmed.
std::string description_text(std::string_view after_title);
// Its "- " lines up to their last " · ", under the latest "### " heading; empty texts count.
std::vector<Request> requests_of(const std::optional<std::string>& section);

}  // namespace activity_capture::activity::read
