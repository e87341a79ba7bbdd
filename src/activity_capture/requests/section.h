// The requests part of an activity entry: its first text (waiting, or final at once when the Save
// already knows why it has no requests), the test for an entry that still waits, and the rewrite
// that gives a waiting entry its activities, how its requests were found, the requests themselves
// and a summary under each changed file.
//
// Thread-safety: pure text functions. Reading and writing the file, and its locks, are the
// callers'. Nothing here fails: an entry that does not wait is passed by (none).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "activity_capture/assign.h"
#include "activity_capture/entry.h"

namespace activity_capture::requests {

// The body text of a waiting entry's requests section.
inline constexpr std::string_view WAITING_MARKER = "## Requests\n\nNo requests recorded.\n\n";

// How a Save's requests were obtained: a model answered (its name), none with a reason, or none
// with a reason although a model's activities were used (its label; written like a reason).
struct Answered {
    std::string model;
    bool operator==(const Answered&) const = default;
};
struct Missing {
    entry::MissingReason reason = entry::MissingReason::failed;
    bool operator==(const Missing&) const = default;
};
struct MissingWithLabel {
    entry::MissingReason reason = entry::MissingReason::failed;
    std::string label;
    bool operator==(const MissingWithLabel&) const = default;
};
using RequestsOutcome = std::variant<Answered, Missing, MissingWithLabel>;

// One group of the requests section: an optional "### " title and its requests.
struct Group {
    std::optional<std::string> title{};
    std::vector<assign::Request> requests{};
    bool operator==(const Group&) const = default;
};

struct Rewrite {
    std::vector<std::string> activity_ids{};  // the joined activities' ids, in assignment order
    std::vector<Group> groups{};
    std::vector<std::pair<std::string, std::string>> changes{};  // (path, summary)
    RequestsOutcome outcome{Missing{}};

    // The requests that joined no activity first, untitled; then each joined activity's requests
    // under its title. Groups without requests are left out.
    static Rewrite of(const assign::Assignment& assignment, std::vector<std::string> activity_ids,
                      RequestsOutcome outcome);
    bool operator==(const Rewrite&) const = default;
};

// "activities: [a, b]" (ids as they are).
std::string activities_line(const std::vector<std::string>& ids);

// The entry's first text: shared header, activities, request lines, `app`, the heading, the
// waiting requests section, "## Changes" and the file sections.
std::string render(const entry::Entry& entry, const entry::SaveMeta& meta, const std::vector<std::string>& activity_ids);

// (front matter through its closing "\n---\n", body) when the entry still waits, else none. The
// tests are on exact text: `requests_by: "none"` does not count. An entry of schema 2 (written
// before plain file headings) or 3 waits.
std::optional<std::pair<std::string_view, std::string_view>> waiting_entry(std::string_view text);

// The final text of a waiting entry, or none when it does not wait. A change summary finds its
// file's heading as the entry's schema wrote the path; the paths of a request line are written
// as plain text (`plain_text::written_field`) whatever the schema, since no reader takes them.
std::optional<std::string> rewrite(std::string_view text, const Rewrite& rewrite);

}  // namespace activity_capture::requests
