// Whether the folders a Save would write into accept writes, and what the user is told when they
// do not. Folders synced by a cloud drive can be readable but not writable (a shared Google Drive
// folder where the user is not a Content manager); a Save that published into one would fail half
// way, so it asks `blocked_writes` first and refuses with `blocked_save_message`. The drafts view
// asks `blocked_drafts`, and the integrity run's writability check words its advisory with
// `advisory_message`.
//
// Paths are relative paths inside the workspace folder with "/" separators, as git prints them.
// The governing folder of a path is the deepest of its ancestor folders that exists on disk (links
// followed), as a home-relative key: the empty key is the workspace folder itself. A folder
// refuses writes when its status does not show a directory with the owner's write and search bits
// and a probe file cannot be created in it for lack of permission (EACCES or EPERM); any other
// failure (a missing folder, a read-only file system, no space) counts as writable, since it says
// nothing about the user's access. The probe file is ".tolvane-write-probe-" and a new random UUID,
// created new (0666 before the umask) directly in the governing folder and removed at once. The
// governing folder is opened beneath the workspace folder first (`platform::open_beneath`) and the
// probe is made and removed through that descriptor: a folder reached through a link that leads
// out of the workspace folder is never probed (it counts as writable), and a link swapped in
// between the test and the probe cannot lead the probe elsewhere. A
// probe that cannot be removed is left where it is and logged at warn as
// `write probe could not clean up in "<folder's full path>": <error>`; it counts as blocked when
// the removal was refused for lack of permission.
//
// A path that starts with "/" or has a ".." piece could lead out of the workspace folder: it is
// never probed and never listed as blocked, and one warning per call names how many such paths
// were given and the first of them. Paths git prints never have such pieces.
//
// Thread-safety: every function may be called from any thread; nothing is kept between calls, so
// parallel calls for one folder each probe on their own (one UUID per probe). `blocked_writes` and
// `blocked_drafts` block on the file system: callers run them off the asynchronous runtime.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "references/references.h"

namespace home_writability {

// The name every probe file begins with.
inline constexpr std::string_view PROBE_FILE_PREFIX = ".tolvane-write-probe-";

// One path that cannot be written.
struct BlockedWrite {
    std::string path;    // the relative path exactly as it was given
    std::string folder;  // its governing folder; empty for the workspace folder itself
    bool operator==(const BlockedWrite&) const = default;
};

// The drafts view's answer.
struct BlockedDrafts {
    std::vector<std::string> paths;  // the blocked paths, in the order they were asked for
    std::size_t folder_count = 0;    // how many distinct governing folders they fall in
    std::string remedy;              // the Google Drive advice, else empty
    std::string cloud_kind;          // `references::cloud_kind_label` of the folder; empty when nothing is blocked
    bool operator==(const BlockedDrafts&) const = default;
};

// {"paths":[...],"folder_count":N,"remedy":"...","cloud_kind":"..."}, every key always present,
// in that order.
nlohmann::ordered_json json_of(const BlockedDrafts& drafts);

// The relative path split at "/", empty and "." pieces dropped, without its last piece, joined
// again with "/". A path at the top of the folder has the empty key.
std::string parent_key(std::string_view relative_path);

// False for a path that starts with "/" or has a ".." piece: such a path is never probed.
bool stays_inside(std::string_view relative_path);

// One entry, in input order, for every path whose governing folder refuses writes (a path given
// twice is listed twice). Each distinct governing folder has its status read at most once and is
// probed at most once per call. Never fails.
std::vector<BlockedWrite> blocked_writes(const std::filesystem::path& home, const std::vector<std::string>& paths);

// The text with which a Save refuses to publish into read-only folders (called with a non-empty
// list): "tolvane:user-message: Couldn't save session '<name>': <folders> is|are read-only on your
// computer, so Tolvane can't publish into it|them. Your work is safe in the session and your folder
// is unchanged. <remedy> You can also save these files somewhere else in the folder." The folders
// are the distinct governing folders in byte order, the first five named ("this folder" for the
// workspace folder, else the key between single quotes) and ", and <n> more" after them. The
// remedy is the Google Drive one for Google Drive, else "Check the folder's sharing settings, or
// ask its owner for write access.".
std::string blocked_save_message(std::string_view session_name, references::CloudKind kind,
                                 const std::vector<BlockedWrite>& blocked);

// The empty answer (probing nothing) for a folder with no cloud kind, or when nothing is blocked;
// otherwise the blocked paths, the count of their governing folders, the Google Drive remedy
// ("Google Drive needs Content manager access — change the folder's sharing settings, or ask a
// drive Manager.") or none, and the folder's cloud kind label.
BlockedDrafts blocked_drafts(const std::filesystem::path& home, const std::vector<std::string>& paths);

// The integrity advisory for `file_count` (at least 1) changed files lying in the read-only
// `roots` (at least one, in byte order, without repeats): "<n> changed file(s) in this session
// is|are in <roots>, which is|are read-only on your computer — saving won't be able to publish
// it|them back to your folder. Everything else in the session saves normally." The roots are named
// like the folders of `blocked_save_message`, the first three and ", and <n> more".
std::string advisory_message(std::size_t file_count, const std::vector<std::string>& roots);

}  // namespace home_writability
