// The write probe, the Save's refusal text, the drafts view's answer and the advisory's words.
#include "home_writability/home_writability.h"
#include "home_writability/pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "lib/uuid.h"
#include "logging/logging.h"
#include "platform/dirfd.h"

namespace home_writability {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view WRITE_PROBE_LOG_TARGET = "tolvane_desktop_lib::home_writability";

constexpr std::string_view GOOGLE_DRIVE_SAVE_REMEDY =
    "Editing on the web works, but saving from Tolvane needs Content manager access — check the folder's sharing "
    "settings in Google Drive, or ask a drive Manager to upgrade your role.";
constexpr std::string_view OTHER_SAVE_REMEDY = "Check the folder's sharing settings, or ask its owner for write access.";
constexpr std::string_view GOOGLE_DRIVE_DRAFTS_REMEDY =
    "Google Drive needs Content manager access — change the folder's sharing settings, or ask a drive Manager.";

// The empty key stands for the workspace folder and is handled apart because joining an empty path
// would add a trailing separator.
fs::path folder_at(const fs::path& home, const std::string& key) { return key.empty() ? home : home / key; }

// The deepest existing folder among the parent key's leading runs, the parent key itself first;
// the workspace folder (empty key) when none exists.
std::string governing_folder(const fs::path& home, const std::string& parent) {
    // Walks upwards by cutting the last component: for "a/b/c" where just "a" exists, it tries
    // "a/b/c", "a/b", then answers "a". Folders still missing would have to be created inside that
    // one, so its permissions decide for the whole path.
    std::string candidate = parent;
    while (!candidate.empty()) {
        std::error_code ec;
        // The overload with an error code does not throw. A lookup that fails counts as no folder
        // here, and the walk goes on to the parent.
        if (fs::is_directory(folder_at(home, candidate), ec)) return candidate;
        const std::size_t cut = candidate.rfind('/');
        candidate = cut == std::string::npos ? std::string() : candidate.substr(0, cut);
    }
    return candidate;
}

// Other errors, such as a full disk or a missing folder, say nothing about permission, so callers
// treat the folder as writable.
bool is_permission_refusal(int code) { return code == EACCES || code == EPERM; }

// Creates a probe file in the opened `folder` and removes it: false only when the creation, or the
// removal, was refused for lack of permission. `shown` is the folder's full path for the log.
bool probe_accepts_writes(const platform::Fd& folder, const fs::path& shown) {
    // A fresh random name together with O_EXCL means the probe creates its own file or fails. It
    // cannot open, truncate or later remove a file that was already there.
    const std::string probe = std::string(PROBE_FILE_PREFIX) + tolvane::uuid_v4();
    const int fd = ::openat(folder.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return !is_permission_refusal(errno);
    ::close(fd);
    // Removal goes through the same descriptor as the creation, so a folder renamed in between is
    // still the one cleaned up.
    if (::unlinkat(folder.get(), probe.c_str(), 0) == 0) return true;
    // Saved at once, because building and writing the log line may change errno.
    const int code = errno;
    logging::warn(WRITE_PROBE_LOG_TARGET, "write probe could not clean up in \"" +
                                              logging::outside_value(shown.string()) + "\": " + std::strerror(code));
    // A folder that lets files be added but refuses to have them removed counts as blocked,
    // although the creation succeeded. The probe file then stays behind.
    return !is_permission_refusal(code);
}

// The governing folder `key` is opened beneath the workspace folder (`home_folder`, opened once
// per call), so a link on the way that leads out of it, or one swapped in meanwhile, is never
// written through: such a folder is not probed and counts as writable. The owner's write and
// search bits on the opened directory answer at once; anything else is probed through it.
bool folder_accepts_writes(const platform::SysResult<platform::Fd>& home_folder, const fs::path& home,
                           const std::string& key) {
    // When the workspace folder could not be opened, every folder asked about gets this same
    // answer: blocked for a permission error, writable for any other.
    if (!home_folder) return !is_permission_refusal(home_folder.error().code);
    platform::Fd below;
    if (!key.empty()) {
        // O_PATH needs no read permission on the folder itself, yet the descriptor still serves
        // fstat, openat and unlinkat.
        auto opened = platform::open_beneath(*home_folder, key, O_PATH | O_DIRECTORY);
        if (!opened) return !is_permission_refusal(opened.error().code);
        below = std::move(*opened);
    }
    const platform::Fd& folder = key.empty() ? *home_folder : below;
    struct stat st {};
    // The mask keeps the file type and the owner's write and search bits. Mode 040755 gives 040300
    // and passes without a probe; mode 040555 gives 040100 and goes on to the probe.
    if (::fstat(folder.get(), &st) == 0 && (st.st_mode & 0170300) == 0040300) return true;
    return probe_accepts_writes(folder, folder_at(home, key));
}

// The workspace folder itself, links followed (the trusted start), opened for lookups only.
platform::SysResult<platform::Fd> open_home_folder(const fs::path& home) {
    const int fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tolvane::Err<platform::SysError>{platform::SysError{errno}};
    return platform::Fd(fd);
}

void warn_about_paths_leading_out(std::size_t count, std::string_view first) {
    logging::warn(WRITE_PROBE_LOG_TARGET,
                  "write probe passed over " + std::to_string(count) +
                      " path(s) that could lead out of the workspace folder, the first \"" +
                      logging::outside_value(first) + "\"; they are neither probed nor listed as blocked");
}

// "this folder" or 'key', the first `named` of `folders` joined with ", ", then ", and N more".
std::string folder_names(const std::vector<std::string>& folders, std::size_t named) {
    // Seven folders with `named` at 5 give five names followed by ", and 2 more".
    std::string text;
    for (std::size_t i = 0; i < folders.size() && i < named; ++i) {
        if (i > 0) text += ", ";
        text += folders[i].empty() ? std::string("this folder") : "'" + folders[i] + "'";
    }
    if (folders.size() > named) text += ", and " + std::to_string(folders.size() - named) + " more";
    return text;
}

std::vector<std::string> distinct_folders(const std::vector<BlockedWrite>& blocked) {
    std::vector<std::string> folders;
    folders.reserve(blocked.size());
    for (const BlockedWrite& entry : blocked) folders.push_back(entry.folder);
    // `std::unique` drops only neighbouring duplicates, so the sort must come first. It also puts
    // the empty key in front, so "this folder" leads the list.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

}  // namespace

nlohmann::ordered_json json_of(const BlockedDrafts& drafts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["paths"] = drafts.paths;
    out["folder_count"] = drafts.folder_count;
    out["remedy"] = drafts.remedy;
    out["cloud_kind"] = drafts.cloud_kind;
    return out;
}

// Gives the parent folder of a path as a key: "a/./b/c.txt" becomes "a/b", and "c.txt" becomes the
// empty key. ".." is not resolved, so `blocked_writes` rejects such paths with `stays_inside`
// first.
std::string parent_key(std::string_view relative_path) {
    std::vector<std::string_view> pieces = path_pieces(relative_path);
    // Must happen before the last piece is cut off, or "a/b/." would give "a/b" instead of "a".
    std::erase(pieces, std::string_view("."));
    std::string key;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (!key.empty()) key += '/';
        key += pieces[i];
    }
    return key;
}

// Judges the text alone. "a/../b" is refused although it would end up inside, while a name such as
// "..a" passes. Links are dealt with later, when the folder is opened.
bool stays_inside(std::string_view relative_path) {
    if (relative_path.starts_with('/')) return false;
    const std::vector<std::string_view> pieces = path_pieces(relative_path);
    return std::find(pieces.begin(), pieces.end(), std::string_view("..")) == pieces.end();
}

// Answers the blocked paths in input order, repeats included. Two maps keep the disk work low: one
// from parent key to governing folder, one from governing folder to its answer. If "new" does not
// exist, "new/x/1.txt" and "new/y/2.txt" both lead to the workspace folder, which is checked once.
std::vector<BlockedWrite> blocked_writes(const fs::path& home, const std::vector<std::string>& paths) {
    std::map<std::string, std::string> governing_by_parent;
    std::map<std::string, bool> writable_by_folder;
    std::optional<platform::SysResult<platform::Fd>> home_folder;
    std::vector<BlockedWrite> blocked;
    std::size_t leading_out = 0;
    // Points into `paths`, which outlives its use in the warning below.
    const std::string* first_leading_out = nullptr;
    for (const std::string& path : paths) {
        if (!stays_inside(path)) {
            if (leading_out++ == 0) first_leading_out = &path;
            continue;
        }
        const std::string parent = parent_key(path);
        auto governing = governing_by_parent.find(parent);
        if (governing == governing_by_parent.end()) {
            governing = governing_by_parent.emplace(parent, governing_folder(home, parent)).first;
        }
        const std::string& folder = governing->second;
        auto writable = writable_by_folder.find(folder);
        if (writable == writable_by_folder.end()) {
            // Opened when the first folder needs checking, and a failed open is kept too, so it is
            // not tried again during this call.
            if (!home_folder) home_folder = open_home_folder(home);
            writable = writable_by_folder.emplace(folder, folder_accepts_writes(*home_folder, home, folder)).first;
        }
        if (!writable->second) blocked.push_back(BlockedWrite{path, folder});
    }
    if (leading_out > 0) warn_about_paths_leading_out(leading_out, *first_leading_out);
    return blocked;
}

std::string blocked_save_message(std::string_view session_name, references::CloudKind kind,
                                 const std::vector<BlockedWrite>& blocked) {
    const std::vector<std::string> folders = distinct_folders(blocked);
    // Counts folders, not files: three blocked files in one folder still read "is" and "it".
    const bool one = folders.size() == 1;
    // An empty `kind` compares unequal to any value, so a folder with no detected cloud service
    // gets the general remedy.
    const std::string_view remedy =
        kind == references::ReferenceKind::google_drive ? GOOGLE_DRIVE_SAVE_REMEDY : OTHER_SAVE_REMEDY;
    std::string text = "tolvane:user-message: Couldn't save session '";
    text += session_name;
    text += "': " + folder_names(folders, 5) + " " + (one ? "is" : "are") +
            " read-only on your computer, so Tolvane can't publish into " + (one ? "it" : "them") +
            ". Your work is safe in the session and your folder is unchanged. ";
    text += remedy;
    text += " You can also save these files somewhere else in the folder.";
    return text;
}

BlockedDrafts blocked_drafts(const fs::path& home, const std::vector<std::string>& paths) {
    const references::CloudKind kind = references::detect_cloud_kind(home);
    // Without a detected cloud service the answer is empty and no folder is probed.
    if (!kind) return BlockedDrafts{};
    const std::vector<BlockedWrite> blocked = blocked_writes(home, paths);
    if (blocked.empty()) return BlockedDrafts{};
    BlockedDrafts drafts;
    for (const BlockedWrite& entry : blocked) drafts.paths.push_back(entry.path);
    // `paths` has an entry per blocked draft, while this counts distinct folders: three drafts in
    // one folder give 1.
    drafts.folder_count = distinct_folders(blocked).size();
    if (*kind == references::ReferenceKind::google_drive) drafts.remedy = GOOGLE_DRIVE_DRAFTS_REMEDY;
    drafts.cloud_kind = references::cloud_kind_label(kind);
    return drafts;
}

// Files and folders choose their wording separately: 2 files in the single root "docs" give "2
// changed files in this session are in 'docs', which is read-only". At most three roots are named.
std::string advisory_message(std::size_t file_count, const std::vector<std::string>& roots) {
    const bool one_file = file_count == 1;
    const bool one_root = roots.size() == 1;
    return (one_file ? std::string("1 changed file") : std::to_string(file_count) + " changed files") +
           " in this session " + (one_file ? "is" : "are") + " in " + folder_names(roots, 3) + ", which " +
           (one_root ? "is" : "are") + " read-only on your computer — saving won't be able to publish " +
           (one_file ? "it" : "them") + " back to your folder. Everything else in the session saves normally.";
}

}  // namespace home_writability
