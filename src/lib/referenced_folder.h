// A referenced folder: a folder outside a window's workspace that the user gave the agent access
// to, with its access mode and the kind detected from its path. The window state holds the list in
// the order the folders were added; this header gives the record and its two enumerations, and
// project_records/referenced_folder.h every JSON form it travels in.
//
// Thread-safety: plain values and pure functions; no lock, no input or output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace persistence {

// What kind of folder a referenced folder is, as detected from its path. The order is fixed (the
// first is the default) and the JSON text of each value is its snake_case name. The four cloud
// values double as the "cloud kind" of a path; `folder` and `git_repo` never are one.
enum class ReferenceKind { folder, git_repo, i_cloud, google_drive, dropbox, one_drive };

// The JSON text of a kind: "folder", "git_repo", "i_cloud", "google_drive", "dropbox", "one_drive".
constexpr std::string_view reference_kind_text(ReferenceKind kind) {
    switch (kind) {
        case ReferenceKind::folder: return "folder";
        case ReferenceKind::git_repo: return "git_repo";
        case ReferenceKind::i_cloud: return "i_cloud";
        case ReferenceKind::google_drive: return "google_drive";
        case ReferenceKind::dropbox: return "dropbox";
        case ReferenceKind::one_drive: return "one_drive";
    }
    return "folder";
}

// How an agent may use a referenced folder; `read_only` is the default.
enum class ReferenceMode { read_only, read_write };

// The JSON text of a mode: "read_only" or "read_write".
constexpr std::string_view reference_mode_text(ReferenceMode mode) {
    return mode == ReferenceMode::read_write ? "read_write" : "read_only";
}

// A folder the user put beside a window's workspace for the agent to read or change.
struct ReferencedFolder {
    // "ref-" and a version-4 UUID, made once when the folder is added.
    std::string id;
    // The folder's canonical absolute path as text.
    std::string path;
    // The user's name for it; none when absent or null. An empty text read from a file stays.
    std::optional<std::string> label;
    ReferenceMode mode = ReferenceMode::read_only;
    // As detected when the folder was added; never updated in storage.
    ReferenceKind kind = ReferenceKind::folder;

    bool operator==(const ReferencedFolder&) const = default;
};

}  // namespace persistence
