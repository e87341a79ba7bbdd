// Reading one file of an activity folder for a conversation: an entry file in pages of at most
// 49,152 bytes, each ending at a whole line where it can, with the offset of the next page; an
// activity file whole, each of its saves with the path of its entry file when that is still
// there. The UI's `read_activity_entry` and the agent's activity tool answer with it.
//
// Only reads. Paths that do not name a file directly inside an entry folder of the working folder,
// or whose folder resolves outside it, are answered "outside"; the file is opened without
// following a link.
//
// Thread-safety: no shared state; `read` blocks on the file system (a blocking pool thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "activity_capture/activity/read.h"
#include "activity_capture/listing.h"

namespace activity_capture::listing {

inline constexpr std::size_t PAGE_BYTES = 49152;

struct ActivitySave {
    std::string id;
    std::string saved_at;
    std::optional<std::string> gloss;
    std::optional<std::string> path;
    bool operator==(const ActivitySave&) const = default;
};

struct ActivityRow {
    std::string id;
    std::string path;
    std::string folder;
    std::string title;
    std::string description;
    std::string saved_by;
    std::string session;
    std::string started_at;
    std::string last_saved_at;
    std::vector<std::string> key_files;
    std::vector<ActivitySave> saves;
    std::vector<std::string> files;
    bool operator==(const ActivityRow&) const = default;
};
nlohmann::ordered_json to_json(const ActivityRow& row);

// "found", "found_activity", "bad_offset", "activity_offset", "not_found" or "outside".
struct Reading {
    enum class Outcome { found, found_activity, bad_offset, activity_offset, not_found, outside };
    Outcome outcome = Outcome::not_found;
    std::optional<EntryRow> entry;
    std::string text;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t length = 0;  // bad_offset
    std::optional<ActivityRow> activity;
};
nlohmann::ordered_json to_json(const Reading& reading);

struct Page {
    std::string_view text;
    std::optional<std::uint64_t> next_offset;
};

// One page of `text` from `offset` (a character boundary no greater than its length): the rest
// when it fits in PAGE_BYTES, else up to and including the last line feed before the limit
// (moved back to a character boundary), or the whole limit when there is none.
Page page(std::string_view text, std::size_t offset);

// Reads the file at `path` (relative to `work`, or absolute under it) from `offset`.
IoResult<Reading> read(const std::filesystem::path& work, std::string_view path, std::uint64_t offset);

}  // namespace activity_capture::listing
