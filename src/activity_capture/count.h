// How many activity entries a conversation's working folder holds: the UI reports the number with
// each chat message it sends. Only file names are looked at; nothing is parsed, and activity files
// are not counted.
//
// Thread-safety: no shared state; `entries_under` blocks on the file system and is meant for a
// blocking pool thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "activity_capture/activity/read.h"

namespace activity_capture::count {

// The entry files in the working folder's own ".tolvane/activity" and in the ".tolvane/activity"
// of each of its sub-folders (links not followed). A missing activity folder counts 0; any other
// listing failure (of the working folder or of an activity folder) fails the whole count with
// that error, never a partial count.
listing::IoResult<std::uint64_t> entries_under(const std::filesystem::path& work);

}  // namespace activity_capture::count
