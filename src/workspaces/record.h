// The workspace record `workspace.json` in a workspace's private folder: its format, the reasons a
// record is not read, and the one locked read-modify-write through which every component changes
// it. A record from a newer build, or one whose bytes cannot be read, is never written over; one
// that does not parse is set aside before a fresh record replaces it.
//
// Thread-safety: `read` and `write_file` take no lock (`write_file` runs only inside an update);
// every other operation takes `workspaces::LOCK` itself, so a caller must not hold it. A change
// runs with the lock held and must take no other lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comment_records/comment_records.h"
#include "ground/result.h"
#include "project_records/project_state.h"
#include "workspaces/artifacts.h"

namespace workspaces {

inline constexpr const char* RECORD_FILE = "workspace.json";

// Maps keyed by text compare byte by byte and are written in ascending order.
struct WorkspaceFile {
    std::uint32_t version = 0;  // 4 or more: a newer build wrote it
    std::string path;           // the folder as the caller of the last update spelled it
    std::vector<std::string> saved_as;  // other spellings its state was saved under before
    project_records::ProjectState state;
    // The UI's per-workspace store; objects inside the values keep their keys in byte order.
    std::map<std::string, nlohmann::json> storage;
    // Page key to what was published from that file.
    std::map<std::string, artifacts::PublishedArtifact> artifacts;
    // Page key to the comments pinned in that file, and to the shared page they are bound to.
    comment_records::CommentMap comments;
    comment_records::SyncMap comment_sync;
    bool operator==(const WorkspaceFile&) const = default;
};

// Why a record was not read.
struct Unread {
    enum class Kind {
        Missing,     // no file
        Newer,       // `version` 4 or more
        Unreadable,  // does not parse (as JSON, in the version probe or as the record)
        Failed,      // any other read failure, bytes that are not UTF-8 included
    };
    Kind kind = Kind::Missing;
    std::string error;  // Failed: the system's text

    // "Missing", "Newer", "Unreadable", or "Failed(\"<error>\")" with quotes, backslashes and
    // control characters escaped.
    std::string text() const;
};

// Reads a record file; never changes or moves it. Anything but a regular file of at most 64 MiB
// in its place (a pipe, a link to a device, a folder, a huge sparse file) is a read failure with
// the reader's text ("not a regular file", "Is a directory", "larger than 67108864 bytes"), never
// waited on and never read into memory. Logs
// "Failed to read ..." or "Failed to parse ..." at error level; a record from a newer build turns
// state saving off for the run.
tolvane::Result<WorkspaceFile, Unread> read(const std::filesystem::path& file);

// The file's bytes: pretty JSON, two-space indent, no final line break.
tolvane::Result<std::string> to_bytes(const WorkspaceFile& record);
// Writes the record with `write_atomic`; fails with its text or the JSON writer's, or with "the
// record would be larger than 67108864 bytes; it is not written" (a record no read would take).
tolvane::Status write_file(const std::filesystem::path& file, const WorkspaceFile& record);

// Whether a file's or folder's modification and change times (nanoseconds since the epoch) lie far
// enough behind the clock that any later change gives other times: 50 ms behind, or 2 s when both
// are round to 10 ms (a file system that keeps coarse times: exFAT, FAT). A change within the clock
// tick of the times keeps them. The store's and the conversation files' remembered stamps stand for
// a file's content only once settled; the store's never where the file system keeps no change time
// of its own (`platform::FileSystemKind::keeps_change_times`: FAT, exFAT, FUSE), as another writer
// can give a file its old times back there after an edit in place.
bool stamp_settled(std::int64_t modified_ns, std::int64_t changed_ns);

// The record of `folder`; none for every failure (no account, no folder, no record, a newer,
// unparsable or unreadable one, or one that names another folder with the same key).
std::optional<WorkspaceFile> load(std::string_view folder);
std::optional<WorkspaceFile> load_in(const std::filesystem::path& root, std::string_view folder);
// The record, none when there is none, or the reason as text (Unread::text, or a folder failure).
tolvane::Result<std::optional<WorkspaceFile>> load_or_unread(std::string_view folder);

// Every readable record under `root`, in listing order, and whether the list is complete (false
// when the root or an entry could not be listed or a record could not be read).
struct AllFiles {
    std::vector<WorkspaceFile> records;
    bool complete = true;
};
AllFiles all_files_in(const std::filesystem::path& root);

// Edits a record in place, with `workspaces::LOCK` held.
using Change = std::function<void(WorkspaceFile&)>;

// The locked read-modify-write of `folder`'s record: makes the private folder, reads the record
// (missing: the empty record; unparsable: set aside first, then the empty record naming as closed
// conversations the ids of the conversation files in the workspace's `conversations` folder, so
// that no save prunes the chats the damaged record held), stamps `version` 3 and `path` (the text
// as given), runs the change and writes the whole record. Refuses a newer record, an unreadable
// one, an unparsable one that could not be moved aside, and one whose stored `path` names another
// folder with the same key. A change that throws writes nothing and answers its text.
// Errors: the folder's texts, "<log path> is from a newer build; this build does not write it",
// "<log path> could not be read (<os text>); it is not written", "<log path> could not be set
// aside (<os text>); it is not written", "<log path> belongs to another folder; it is not
// written", or write_file's text.
tolvane::Status update(std::string_view folder, const Change& change);
tolvane::Status update_in(const std::filesystem::path& root, std::string_view folder, const Change& change);

// `update_in`, giving in `mark` (when it succeeds) a mark of the record the file then holds as this
// process wrote it, for `still_written`; 0 when the store keeps none (the file's stamp could not be
// taken).
tolvane::Status update_in(const std::filesystem::path& root, std::string_view folder, const Change& change,
                          std::uint64_t& mark);

// Whether `folder`'s record file still holds the record an update marked `mark` (not 0): no update
// of this process wrote it since, and its stamp is the one taken after that write (for a stamp not
// yet settled, and for every stamp where the file system keeps no change time of its own, FAT,
// exFAT and FUSE, its bytes are read and must be those written). Makes no folder.
bool still_written(const std::filesystem::path& root, std::string_view folder, std::uint64_t mark);

}  // namespace workspaces
