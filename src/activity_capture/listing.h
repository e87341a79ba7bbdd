// Listing a conversation's activity entries, newest first: the entry files of the entry folders of
// its working folder, narrowed to one top-level folder, one person, a file or a folder beneath
// it, or a period of UTC days, in pages of `limit` rows continued after the `before` entry. The
// UI's `list_activity_entries` and the agent's activity tool answer with it; `row_of` also serves
// the reading of one entry.
//
// Only reads: no file is written, nothing cached, nothing logged. Entry folders that resolve
// outside the working folder are never read (listed in `unread`, or answered "outside").
//
// Thread-safety: no shared state; `list` and `folder_was_saved` block on the file system and run
// on a blocking pool thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "activity_capture/activity/read.h"

namespace activity_capture::listing {

// One entry as the list shows it.
struct EntryRow {
    std::string id;
    std::string path;  // relative to the working folder, "/" between components
    std::string folder;
    std::string saved_by;
    std::string saved_at;  // RFC 3339, UTC, whole seconds, "Z"
    std::string heading;
    std::vector<std::string> why;
    bool requests_pending = false;
    bool operator==(const EntryRow&) const = default;
};

// The JSON object of a row, keys in the order above.
nlohmann::ordered_json to_json(const EntryRow& row);

struct Args {
    std::optional<std::string> folder;
    std::optional<std::string> author;
    std::optional<std::string> file;
    std::optional<std::string> from;  // YYYY-MM-DD
    std::optional<std::string> to;    // YYYY-MM-DD
    std::uint64_t limit = 0;
    std::optional<std::string> before;
};

// The answer: "listed", "not_found", "unknown_entry", "no_file" or "outside", as a JSON object
// whose first key `outcome` names the case.
struct Listing {
    enum class Outcome { listed, not_found, unknown_entry, no_file, outside };
    Outcome outcome = Outcome::listed;
    std::optional<std::string> folder;  // listed: null, "/" or the top; not_found: the top
    bool removed = false;
    std::vector<EntryRow> entries;
    bool more = false;
    std::vector<std::string> unread;
    std::string text;  // unknown_entry: the id; no_file: the file; outside: the path
};
nlohmann::ordered_json to_json(const Listing& listing);

// One entry folder to list, and the `folder` value its entries must carry when labelled.
struct Source {
    std::filesystem::path dir;
    std::optional<std::string> label;
};

// The listing of `work` under `args`, or the I/O failure that stopped it (missing folders and
// files, text that is not UTF-8 and malformed entries are skipped, not failures).
IoResult<Listing> list(const std::filesystem::path& work, const Args& args);

// The row of a parsed entry, given its whole text and its relative path.
EntryRow row_of(const activity::read::SavedEntry& entry, std::string_view text, std::string path);

// Whether an entry of the root entry folder records the top-level folder `name`.
IoResult<bool> folder_was_saved(const std::filesystem::path& work, std::string_view name);

}  // namespace activity_capture::listing
