// One opened activity: its title, description and author, one row per file it touched and one per
// Save. The file rows are folded from the per-file changes of the Saves' entry files, Save after
// Save, so a file renamed twice shows once under its last path as renamed from its first, a file
// added then edited shows as new, and a file that no longer exists cannot be opened. A Save whose
// entry file has gone is still listed from what the activity file says of it.
//
// Thread-safety: `read` blocks on the file system (run it on a blocking task) and takes no lock;
// the rest are pure. Entry files being rewritten meanwhile are read as they are at that moment.
//
// Error texts: `NO_ACTIVITY` for a path that leads to no activity file; an I/O failure's display
// text ("… (os error N)") otherwise.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity_capture/activity/activity_file.h"
#include "activity_capture/activity/read.h"
#include "activity_capture/entry.h"
#include "activity_capture/saved_entry.h"

namespace activity_capture::opened {

inline constexpr std::string_view NO_ACTIVITY = "No activity file at that path";

// What the activity as a whole did to a file: "new", "edited", "deleted", or "renamed" from `from`.
struct FileChange {
    enum class Kind { fresh, edited, deleted, renamed };
    Kind kind = Kind::edited;
    std::string from;  // for `renamed`
    bool operator==(const FileChange&) const = default;
};

struct OpenedFile {
    std::string path;
    std::optional<FileChange> change;  // none when no folded Save changed the file
    bool can_open = false;
};

struct OpenedSave {
    std::string id;
    std::string saved_at;  // RFC 3339, UTC, whole seconds, "Z"
    std::vector<std::string> requests;
    std::vector<std::string> files;
    bool operator==(const OpenedSave&) const = default;
};

struct OpenedActivity {
    std::string id;
    std::string title;
    std::string description;
    std::string author_id;
    std::string author_name;
    std::vector<std::string> agents;
    std::vector<OpenedFile> files;
    std::vector<OpenedSave> saves;
};

// One file followed through the activity's Saves.
struct Tracked {
    std::string path;                   // after the latest folded rename
    std::vector<std::string> names;     // every path it had, first met first, no repeats
    std::optional<std::string> origin;  // its path when first met; none when the activity made it
    bool deleted = false;

    static Tracked make(std::optional<std::string> origin, std::string path);
    // The file's row: its path and what the activity did to it.
    std::pair<std::string, FileChange> row() const;
};

using Changes = std::vector<std::pair<std::string, entry::Change>>;

// The tracked files in the order first met, and which one now has each current path.
struct Fold {
    std::vector<Tracked> files;
    std::map<std::string, std::size_t> at;

    // The change lists of the found Saves, in the activity's order, folded.
    static Fold of(const std::vector<Changes>& saves);
    void place(Tracked file);
};

// The file rows: held key files first, then every other file of the activity sorted by path.
std::vector<std::pair<std::string, std::optional<FileChange>>> rows(const Fold& fold,
                                                                    const activity::Activity& activity);

// The Save of a found entry, and of a save row whose entry is gone.
OpenedSave save_of(const activity::read::SavedEntry& entry, std::string_view activity_id);
OpenedSave gone(const activity::SaveRow& row);

// The activity at `path` (relative to the workspace folder or absolute under it), opened; none
// when no activity file is there.
listing::IoResult<std::optional<OpenedActivity>> read(const std::filesystem::path& workspace, std::string_view path);

// The command's answer, keys in the UI's order.
nlohmann::ordered_json to_json(const OpenedActivity& opened);

}  // namespace activity_capture::opened
