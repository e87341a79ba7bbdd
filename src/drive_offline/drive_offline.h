// Google Drive offline status: whether a folder kept by Google Drive for desktop is available
// offline (it or a folder above it is pinned) or online only, read from the client's own SQLite
// databases, read-only. The client's files are reached through two seams: `data_folder` (its data
// folder under the home folder) and `read_attribute` (the extended-attribute reader that gives a
// file's Drive item id), so the lookups can be tested on databases a test makes.
//
// Thread-safety: stateless; every call reads the environment, the file system and the databases
// afresh and keeps nothing. Connections are read-only and owned by the call that opened them.
// Call `status_of` on a pool thread: a database locked by the client waits up to the busy timeout.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"

struct sqlite3;

namespace drive_offline {

enum class DriveOfflineStatus { NotInDrive, AvailableOffline, OnlineOnly, Unknown };

// The answer's JSON text: "not-in-drive", "available-offline", "online-only", "unknown".
std::string_view status_json_text(DriveOfflineStatus status);
// The answer's name in log lines: "NotInDrive", "AvailableOffline", "OnlineOnly", "Unknown".
std::string_view status_name(DriveOfflineStatus status);

// The extended attribute holding a Drive item id, as the client names it, and the same name in
// the "user." namespace (Linux refuses names without one).
inline constexpr std::string_view ITEM_ID_ATTRIBUTE = "com.google.drivefs.item-id#S";
inline constexpr std::string_view USER_ITEM_ID_ATTRIBUTE = "user.com.google.drivefs.item-id#S";
// File names inside the data folder.
inline constexpr std::string_view ROOT_PREFERENCE_DB = "root_preference_sqlite.db";
inline constexpr std::string_view METADATA_DB = "metadata_sqlite_db";
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

// The client's data folder: `$HOME` joined with "Library/Application Support/Google/DriveFS".
// None when HOME is unset, empty, not an absolute path or not valid UTF-8: a relative folder would
// open databases below whatever the working folder is.
// Default: reads HOME as described.
extern tolvane::Hook<std::optional<std::filesystem::path>()> data_folder;

// The value of one extended attribute of a path (links followed); none when it is absent or
// cannot be read. Default: `platform::read_xattr`, any error being none.
extern tolvane::Hook<std::optional<std::string>(const std::filesystem::path& path, const std::string& name)>
    read_attribute;

// An SQLite failure: the extended result code and SQLite's text for it.
struct SqliteError {
    int code = 0;
    std::string message;
};

// An open read-only connection; closed when the object goes.
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* get() const { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Close> db_;
};

// Opens `database` read-only, without a mutex, creating nothing (no URI form), with extended
// result codes and the busy timeout. Errors: SQLite's, e.g. "unable to open database file".
tolvane::Result<Connection, SqliteError> open_read_only(const std::filesystem::path& database,
                                                        std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);

// The nearest of `path` and its ancestors whose last component is valid UTF-8 starting with
// "GoogleDrive-" and whose parent ends with the components "Library", "CloudStorage"; or none.
std::optional<std::filesystem::path> mount_root_of(const std::filesystem::path& path);

// The Drive item id of a path: `read_attribute` of `ITEM_ID_ATTRIBUTE`, else of
// `USER_ITEM_ID_ATTRIBUTE`; none when neither gives a value or the value is not valid UTF-8.
std::optional<std::string> item_id(const std::filesystem::path& path);

// "metadata_sqlite_db" of each entry of the data folder that holds it as a regular file (links
// followed), in the order the folder lists them; unreadable entries are skipped, an unlistable
// folder gives none.
std::vector<std::filesystem::path> metadata_databases(const std::filesystem::path& data_folder);

// The account of a mount root whose "My Drive" is a symbolic link: the `account_token` of the row
// of `roots` in the root preference database whose `last_seen_absolute_path` is the link's target.
// None on any failure or without a row.
std::optional<std::string> mirror_account_in(const std::filesystem::path& mount_root,
                                             const std::filesystem::path& data_folder);

// The account of a mount root whose "My Drive" is the account's root folder: the name of the
// folder of the first account database whose 'root_id' property equals the item id of "My Drive"
// (a folder name that is not valid UTF-8 does not count). Databases that fail are skipped.
std::optional<std::string> account_with_root_id(const std::filesystem::path& mount_root,
                                                const std::filesystem::path& data_folder);

// Whether the item or any folder above it carries the offline pin in this account database; none
// when the database does not know the item.
tolvane::Result<std::optional<bool>, SqliteError> pinned_in(const Connection& db, const std::string& item);

// The answer for one folder. Never fails; every failure is `Unknown` with a warning, and an
// answer reached by asking the databases is logged at info level ("drive offline: <folder> is
// <name>"). Without a data folder (no usable HOME) the answer is `Unknown` and nothing is read.
DriveOfflineStatus status_of(const std::filesystem::path& folder);

}  // namespace drive_offline
