// Cloud-folder kinds: tells from a path's text whether it lies in a folder kept by a cloud-sync
// client (iCloud Drive, Google Drive, OneDrive, Dropbox), classifies a referenced folder as such a
// folder, a git repository or a plain folder, and gives the short label a cloud kind is reported
// under. Many callers ask on busy paths, so the text test never touches the disk.
//
// Thread-safety: every function is safe to call from any thread; only `detect_kind` reads the
// file system (one metadata query).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/referenced_folder.h"

namespace references {

using persistence::ReferenceKind;

// One of the four cloud values of ReferenceKind, or none. `folder` and `git_repo` never are one.
using CloudKind = std::optional<ReferenceKind>;

// The cloud kind of a path, from its text alone (exact, case-sensitive; nothing is normalised or
// resolved). Paths are matched as the macOS and Windows providers lay them out; a Linux
// `~/Dropbox` matches the Dropbox rows too. Never fails.
CloudKind detect_cloud_kind(const std::filesystem::path& path);

// The kind of a folder: its cloud kind when it has one (a repository inside Dropbox is `dropbox`),
// else `git_repo` when an entry `.git` of any sort is reachable inside it (links followed), else
// `folder`. A failed query (absent, dangling link, unreadable) means `folder`. Never fails.
ReferenceKind detect_kind(const std::filesystem::path& folder);

// The label analytics and the UI use for a cloud kind: "none", "icloud", "google_drive",
// "dropbox", "onedrive". Not the JSON text of the kind ("i_cloud", "one_drive").
std::string_view cloud_kind_label(CloudKind kind);

}  // namespace references
