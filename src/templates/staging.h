// The folder mechanics of replacing a destination: a staging sibling receives the new copy, and a
// swap moves the old folder aside, the new one in, and the old one to the Trash. Every move is a
// rename within one parent folder; on every failure of the swap the destination is left as it was,
// and when even that cannot be done the error says where the original folder now is.
//
// Thread-safety: no state, no lock; every call blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/dirfd.h"

namespace templates::staging {

// A hidden sibling of `path`: "." + its last component (lossy UTF-8) + "." + a random UUID + "." +
// `tag` ("tmp" for the new copy, "old" for the replaced folder). None when `path` has no name.
std::optional<std::filesystem::path> beside(const std::filesystem::path& path, const std::string& tag);

// Creates `folder` (with missing ancestors) after checking it stays inside the canonical `within`,
// and answers it opened beneath `within`: the folder the check approved, so what is placed into it
// cannot be led elsewhere by a folder swapped for a link afterwards.
// Errors: "Destination is outside the session folder" (also for any ".." component),
// "canonicalize session folder: …", "canonicalize <path>: …", "mkdir <folder>: …".
tolvane::Result<platform::Fd> make_destination(const std::filesystem::path& within, const std::filesystem::path& folder);

// Moves the complete copy in `staging` to `destination`: a rename when nothing is there (false),
// else the swap (true). Errors: "move <from> to <to>: <error>", "mkdir <old>: …", "move <path> to
// the bin: <error>", "Destination has no name: <destination>", "Destination is outside the session
// folder"; when the original could not be put back, the error ends with "; the original folder is
// now at <path>". A non-empty set-aside folder is never removed.
tolvane::Result<bool> put_in_place(const std::filesystem::path& within, const std::filesystem::path& staging,
                                   const std::filesystem::path& destination);

// The rename behind every move of the swap (`rename(2)`). A seam so tests can make one move fail.
extern tolvane::Hook<tolvane::Status(const std::filesystem::path& from, const std::filesystem::path& to)>
    rename_folder;

}  // namespace templates::staging
