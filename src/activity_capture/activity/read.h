// Reading activity folders: which folders of a workspace hold entries and activities, the entry
// and activity files in one of them, one entry file parsed, and the small path rules that place a
// path handed in by the UI or the agent inside a conversation's working folder.
//
// Nothing here writes, caches, locks or logs, `turn_dir` aside (it takes the window map's lock for
// one look-up). Every file of an activity folder is opened without following a link and must be a
// regular file once open: a file swapped for a link (or a pipe) between the listing and the read
// counts as missing, so no reader is led outside the working folder.
//
// Thread-safety: no shared state; the folder readers block on the file system and are meant for
// blocking pool threads. `turn_dir` may run on any pool thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity_capture/activity/activity_file.h"
#include "activity_capture/saved_entry.h"
#include "ground/result.h"
#include "platform/dirfd.h"

namespace tolvane {
struct AppState;
}

namespace activity_capture::activity::read {

// The parsed contents of one activity folder, each list in file-name (byte) order.
struct Folder {
    std::vector<Activity> activities;
    std::vector<SavedEntry> entries;

    // The folder's activities of one session in one folder ("/" for the top level), in order.
    std::vector<const Activity*> open_for(std::string_view session_id, std::string_view folder) const;
};

// One entry file's text parsed under its file name; nothing when it is not a well-formed entry
// (missing key, bad `saved_at`, a schema other than 1 to 3, a name that does not carry its id).
// The file headings of a schema-3 entry are read back from plain text; older ones as they are.
std::optional<SavedEntry> parse_entry(std::string_view text, std::string_view file_name);

// The per-file changes an entry recorded, in its order: the "#### " headings of its sections
// "Changes" and "Files" whose label reads as a change, read back as its schema wrote them. Empty
// without a front matter.
std::vector<std::pair<std::string, entry::Change>> changes(std::string_view text);

// A folder's activity and entry files, parsed. Never fails: a folder that cannot be listed is
// empty; a file that cannot be read or parsed is left out.
Folder read_dir(const std::filesystem::path& folder);

struct ActivityDirs {
    // Relative to the workspace: ".tolvane/activity" first, then "<name>/.tolvane/activity" for
    // each top-level folder (links not followed), names in byte order.
    std::vector<std::string> dirs;
    // False when the workspace folder could not be listed whole.
    bool complete = false;
};
ActivityDirs activity_dirs(const std::filesystem::path& workspace);

// A folder's activities, in file-name order; unreadable or malformed files left out.
std::vector<Activity> activities_in(const std::filesystem::path& folder);

}  // namespace activity_capture::activity::read

namespace activity_capture::listing {

// An I/O failure: the system's error number and its display text ("… (os error N)"). Invalid
// UTF-8 is EILSEQ.
using IoFailure = platform::SysError;
template <class T>
using IoResult = tolvane::Result<T, IoFailure>;

// A file name inside an entry folder.
struct Place {
    std::filesystem::path folder;
    std::string name;
};

// The working folder of a conversation: its session's worktree, or the window's workspace folder.
// Errors: "Window state not found"; the session routing's texts unchanged.
tolvane::Result<std::string> turn_dir(const std::string& window, tolvane::AppState& app,
                                      const std::string& conversation_id);

// The possible entry folders of a working folder: its own ".tolvane/activity" first, then that of
// every directory at its top (hidden ones too, links not followed), in listing order.
IoResult<std::vector<std::filesystem::path>> entry_dirs(const std::filesystem::path& work);

// The names of a folder's Markdown files (regular, extension exactly "md"), in listing order; a
// missing folder or a path that is no folder gives none.
IoResult<std::vector<std::string>> md_files(const std::filesystem::path& folder);

// `md_files` without the activity files (names beginning "activity-").
IoResult<std::vector<std::string>> entry_names(const std::filesystem::path& folder);

// A file's whole text, opened without following a link; nothing when it is missing, no regular
// file, or not UTF-8.
IoResult<std::optional<std::string>> entry_text(const std::filesystem::path& file);

// Places a path text (relative, or absolute under the working folder or its canonical path) as
// one file directly inside an entry folder of the working folder; nothing otherwise.
IoResult<std::optional<Place>> entry_place(const std::filesystem::path& work, std::string_view text);

// A path text made relative to the working folder ("a/b", "" for the folder itself); nothing when
// it leads out. An absolute path from elsewhere is read from the top of the workspace.
std::optional<std::string> relative_of(const std::filesystem::path& work, const std::filesystem::path& canonical,
                                       std::string_view text);

// A path built from the working folder, shown relative to it with "/" between components.
std::string from_root(const std::filesystem::path& work, const std::filesystem::path& path);

// Whether `path`, links resolved, lies inside the canonical working folder; a missing path counts
// as inside.
IoResult<bool> is_inside(const std::filesystem::path& canonical_work, const std::filesystem::path& path);

// Missing, or a component that is no directory.
bool is_absent(const IoFailure& failure);

// The canonical path of a folder (links resolved), as an I/O result.
IoResult<std::filesystem::path> canonical_of(const std::filesystem::path& path);

}  // namespace activity_capture::listing
