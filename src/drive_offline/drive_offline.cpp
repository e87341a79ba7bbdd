// Google Drive offline status: the lookups in the client's databases and the decision.
#include "drive_offline/drive_offline.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/xattr.h"
#include "references/references.h"

namespace drive_offline {
namespace {

namespace fs = std::filesystem;

// Answers for one folder in narrowing steps: `status_of` first rules out folders that are not in
// Google Drive, then reads the item id, picks the account databases to ask, and combines their
// answers. The mount root above the folder normally narrows the choice to one database; without a
// mount root every account database is asked. Lookup helpers report failure as an empty optional
// or an `SqliteError`, and the steps above them turn that into `Unknown` with a warning.
// Connections and statements are owned by local objects, each statement declared after its
// connection so that it is finalised first.
constexpr std::string_view DRIVE_OFFLINE_TARGET = "tolvane_desktop_lib::drive_offline";

// The walk from the item up through every folder above it; UNION stops at a folder met twice.
constexpr const char* DRIVE_OFFLINE_PINNED_SQL = R"(WITH RECURSIVE lineage(id) AS (
            SELECT ?1
            UNION
            SELECT parent.parent_stable_id
            FROM stable_parents AS parent JOIN lineage ON parent.item_stable_id = lineage.id
        )
        SELECT EXISTS(
            SELECT 1 FROM item_properties AS property JOIN lineage ON property.item_stable_id = lineage.id
            WHERE property.key = 'explicitly-pinned-folder' AND CAST(property.value AS TEXT) = '1'
        ))";

std::optional<fs::path> drive_offline_home_data_folder() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    const std::string_view text(home);
    // The emptiness test must come first, since `front()` on an empty view is undefined. A value
    // such as "home/me" fails the second test, as it would resolve against the working folder.
    if (text.empty() || text.front() != '/' || !utf8::valid(text)) return std::nullopt;
    return fs::path(text) / "Library/Application Support/Google/DriveFS";
}

std::optional<std::string> drive_offline_xattr(const fs::path& path, const std::string& name) {
    // The error itself is dropped here, so callers cannot tell an absent attribute from an
    // unreadable one.
    auto value = platform::read_xattr(path, name);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// A prepared statement, finalised when it goes.
struct DriveOfflineFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DriveOfflineStatement = std::unique_ptr<sqlite3_stmt, DriveOfflineFinalize>;

// With a handle, the extended code and text of its latest failure are used, so this must run
// before another call on that connection replaces them. Without one, as when SQLite could not
// allocate it, the text comes from the plain code.
SqliteError drive_offline_error_of(sqlite3* db, int code) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return SqliteError{db ? sqlite3_extended_errcode(db) : code, message ? message : sqlite3_errstr(code)};
}

tolvane::Result<DriveOfflineStatement, SqliteError> drive_offline_prepare(const Connection& db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr);
    // Owned before the result is checked, so each way out finalises whatever SQLite handed back.
    DriveOfflineStatement statement(raw);
    if (rc != SQLITE_OK) return tolvane::Err<SqliteError>{drive_offline_error_of(db.get(), rc)};
    return statement;
}

// Steps once: true with a row, false when done, or the error.
tolvane::Result<bool, SqliteError> drive_offline_step(const Connection& db, sqlite3_stmt* statement) {
    // A lock that outlasts the busy timeout arrives here as a code that is neither a row nor done,
    // and so becomes an error rather than "no row".
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tolvane::Err<SqliteError>{drive_offline_error_of(db.get(), rc)};
}

tolvane::Result<void, SqliteError> drive_offline_bind_text(const Connection& db, sqlite3_stmt* statement,
                                                           const std::string& text) {
    // Binds to `?1`, the sole parameter of the text queries here. The length is passed, so the
    // text need not end at a zero byte. SQLITE_TRANSIENT makes SQLite take its own copy, which is
    // needed because `mirror_account_in` passes a temporary that is gone before the statement is
    // stepped.
    const int rc = sqlite3_bind_text64(statement, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return tolvane::Err<SqliteError>{drive_offline_error_of(db.get(), rc)};
    return {};
}

// The first row's first column as text (bytes as stored), none without a row.
tolvane::Result<std::optional<std::string>, SqliteError> drive_offline_text_of(const Connection& db,
                                                                               sqlite3_stmt* statement) {
    auto row = drive_offline_step(db, statement);
    if (!row) return tolvane::Err<SqliteError>{std::move(row).error()};
    if (!*row) return std::optional<std::string>{};
    // The text is fetched before its size because fetching may convert the value, and the size
    // must be that of the converted text. An SQL NULL gives a null pointer and size 0, so it comes
    // back as an empty string, distinct from the empty optional that means no row.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const int size = sqlite3_column_bytes(statement, 0);
    return std::optional<std::string>(std::string(bytes ? bytes : "", static_cast<std::size_t>(size)));
}

// An account name becomes a folder name: anything that would lead out of the data folder is none.
bool drive_offline_plain_folder_name(std::string_view name) {
    // "abc" passes; "", "..", "a/b" and "/abc" do not. An absolute name would replace the data
    // folder altogether when joined with `/`, and a zero byte would cut the path short at the
    // system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string drive_offline_quoted(const fs::path& path) { return utf8::debug_quoted(path.native()); }

bool drive_offline_regular_file(const fs::path& path) {
    std::error_code ec;
    // Links are followed; a missing path or a failed lookup counts as not regular instead of
    // throwing.
    return fs::is_regular_file(path, ec);
}

// Step 4: the databases to ask, or none when the mount root's account cannot be read.
std::optional<std::vector<fs::path>> drive_offline_chosen_databases(const fs::path& folder, const fs::path& data) {
    const auto root = mount_root_of(folder);
    // Without a mount root nothing tells which account the folder belongs to, so every account
    // database is a candidate.
    if (!root) return metadata_databases(data);
    std::error_code ec;
    // The link itself is examined, not its target: a link means the account is looked up by the
    // target path, anything else by the item id of "My Drive". If "My Drive" is missing, the
    // second lookup finds no id and gives none.
    const bool mirror = fs::is_symlink(fs::symlink_status(*root / "My Drive", ec));
    const auto account = mirror ? mirror_account_in(*root, data) : account_with_root_id(*root, data);
    // The name may be a token read from a database, so it is checked before it becomes part of a
    // path. An empty token, which a NULL column also yields, is rejected here.
    if (account && drive_offline_plain_folder_name(*account)) {
        const fs::path database = data / *account / METADATA_DB;
        if (drive_offline_regular_file(database)) return std::vector<fs::path>{database};
    }
    logging::warn(DRIVE_OFFLINE_TARGET,
                  "drive offline: the account behind " + drive_offline_quoted(folder) + " cannot be read");
    // None differs from an empty list: it ends the check as `Unknown`, with no falling back to the
    // other accounts' databases, whose answer could concern a different account.
    return std::nullopt;
}

// Steps 5 and 6: ask each database, stopping at the first failure, then decide.
DriveOfflineStatus drive_offline_ask(const std::vector<fs::path>& databases, const std::string& item) {
    std::size_t pinned = 0, not_pinned = 0;
    for (const fs::path& path : databases) {
        // The lambda keeps the connection local, so each database is closed before the next one is
        // opened.
        auto answer = [&]() -> tolvane::Result<std::optional<bool>, SqliteError> {
            auto db = open_read_only(path);
            if (!db) return tolvane::Err<SqliteError>{std::move(db).error()};
            return pinned_in(*db, item);
        }();
        // One failure discards the answers already counted, because the unread database might have
        // disagreed with them.
        if (!answer) {
            logging::warn(DRIVE_OFFLINE_TARGET, "drive offline: cannot read " + drive_offline_quoted(path) + ": " +
                                                    logging::outside_value(answer.error().message));
            return DriveOfflineStatus::Unknown;
        }
        // This database does not know the item, so it has no say in the result.
        if (!answer->has_value()) continue;
        (**answer ? pinned : not_pinned) += 1;
    }
    // Also reached with an empty list, when no account database was found; the log then says "none
    // of 0 databases".
    if (pinned == 0 && not_pinned == 0) {
        logging::warn(DRIVE_OFFLINE_TARGET, "drive offline: item " + logging::outside_value(item) + " is in none of " +
                                                std::to_string(databases.size()) + " databases");
        return DriveOfflineStatus::Unknown;
    }
    // Only unanimous answers count. Pinned, unknown item, pinned gives 2 and 0, so available
    // offline; one pinned and one not gives 1 and 1, which falls through to the disagreement
    // below.
    if (not_pinned == 0) return DriveOfflineStatus::AvailableOffline;
    if (pinned == 0) return DriveOfflineStatus::OnlineOnly;
    logging::warn(DRIVE_OFFLINE_TARGET,
                  "drive offline: the accounts disagree about item " + logging::outside_value(item));
    return DriveOfflineStatus::Unknown;
}

}  // namespace

tolvane::Hook<std::optional<fs::path>()> data_folder{drive_offline_home_data_folder};
tolvane::Hook<std::optional<std::string>(const fs::path&, const std::string&)> read_attribute{drive_offline_xattr};

std::string_view status_json_text(DriveOfflineStatus status) {
    switch (status) {
        case DriveOfflineStatus::NotInDrive: return "not-in-drive";
        case DriveOfflineStatus::AvailableOffline: return "available-offline";
        case DriveOfflineStatus::OnlineOnly: return "online-only";
        case DriveOfflineStatus::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new enumerator is not handled.
    return "unknown";
}

std::string_view status_name(DriveOfflineStatus status) {
    switch (status) {
        case DriveOfflineStatus::NotInDrive: return "NotInDrive";
        case DriveOfflineStatus::AvailableOffline: return "AvailableOffline";
        case DriveOfflineStatus::OnlineOnly: return "OnlineOnly";
        case DriveOfflineStatus::Unknown: return "Unknown";
    }
    return "Unknown";
}

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

tolvane::Result<Connection, SqliteError> open_read_only(const fs::path& database,
                                                        std::chrono::milliseconds busy_timeout) {
    // SQLite opens whatever the name is: a FIFO in a database's place would keep the open waiting
    // for a writer for ever, a device would be read as pages. Only a regular file is opened (a missing
    // one gets SQLite's own answer).
    std::error_code ec;
    // The status follows links, so a link to a regular file passes. If the status cannot be read,
    // the open goes ahead and SQLite reports the error.
    if (const fs::file_status status = fs::status(database, ec);
        !ec && fs::exists(status) && !fs::is_regular_file(status))
        return tolvane::Err<SqliteError>{
            SqliteError{SQLITE_CANTOPEN, "unable to open database file: not a regular file"}};
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);  // closes a handle SQLite gave even on failure
    // The error is built while `db` still holds the handle, since its text is read from that
    // handle, which closes on return.
    if (rc != SQLITE_OK) return tolvane::Err<SqliteError>{drive_offline_error_of(raw, rc)};
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    return db;
}

std::optional<fs::path> mount_root_of(const fs::path& path) {
    // Climbs one component at a time. From "/Users/me/Library/CloudStorage/GoogleDrive-x/My
    // Drive/Work" it tries "Work", then "My Drive", then returns the path ending in
    // "GoogleDrive-x". The path is taken as written; links are not resolved.
    for (fs::path at = path;; at = at.parent_path()) {
        const std::string name = at.filename().native();
        const fs::path parent = at.parent_path();
        if (utf8::valid(name) && name.starts_with("GoogleDrive-") && parent.filename() == "CloudStorage" &&
            parent.parent_path().filename() == "Library")
            return at;
        // The end of the climb: "/" is its own parent, and the first component of a relative path
        // has an empty one. Without this test the loop would not end.
        if (parent == at || parent.empty()) return std::nullopt;
    }
}

std::optional<std::string> item_id(const fs::path& path) {
    for (std::string_view name : {ITEM_ID_ATTRIBUTE, USER_ITEM_ID_ATTRIBUTE}) {
        auto value = read_attribute(path, std::string(name));
        // The first attribute that has a value decides: if that value is not valid UTF-8 the
        // result is none, and the second name is not tried.
        if (value) return utf8::valid(*value) ? std::move(value) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<fs::path> metadata_databases(const fs::path& data) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(data, ec);
    if (ec) return found;
    // Uses the `increment` that takes an error code, because `++` would throw. If listing fails
    // partway, the databases found so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path database = it->path() / METADATA_DB;
        if (drive_offline_regular_file(database)) found.push_back(std::move(database));
    }
    return found;
}

std::optional<std::string> mirror_account_in(const fs::path& mount_root, const fs::path& data) {
    std::error_code ec;
    // Gives the target as stored in the link, neither resolved nor normalised, and the query
    // compares it as text with the recorded path.
    const fs::path target = fs::read_symlink(mount_root / "My Drive", ec);
    if (ec) return std::nullopt;
    auto db = open_read_only(data / ROOT_PREFERENCE_DB);
    if (!db) return std::nullopt;
    auto statement = drive_offline_prepare(*db, "SELECT account_token FROM roots WHERE last_seen_absolute_path = ?1");
    if (!statement || !drive_offline_bind_text(*db, statement->get(), utf8::lossy(target.native()))) return std::nullopt;
    auto token = drive_offline_text_of(*db, statement->get());
    if (!token) return std::nullopt;
    return std::move(token).value();
}

std::optional<std::string> account_with_root_id(const fs::path& mount_root, const fs::path& data) {
    // Without an id for "My Drive" there is nothing to compare, so no database is opened.
    const auto root_id = item_id(mount_root / "My Drive");
    if (!root_id) return std::nullopt;
    for (const fs::path& database : metadata_databases(data)) {
        auto db = open_read_only(database);
        if (!db) continue;
        auto statement = drive_offline_prepare(*db, "SELECT value FROM properties WHERE property = 'root_id'");
        if (!statement) continue;
        auto value = drive_offline_text_of(*db, statement->get());
        // A failed query, a missing row and a different id all just move on to the next account.
        if (!value || !value->has_value() || **value != *root_id) continue;
        const std::string account = database.parent_path().filename().native();
        // A matching folder whose name is not valid UTF-8 does not end the search; later databases
        // are still tried.
        if (utf8::valid(account)) return account;
    }
    return std::nullopt;
}

// Works in two queries: the Drive id is turned into the database's own `stable_id`, and the folder
// walk then runs on stable ids alone.
tolvane::Result<std::optional<bool>, SqliteError> pinned_in(const Connection& db, const std::string& item) {
    auto find = drive_offline_prepare(db, "SELECT stable_id FROM items WHERE id = ?1");
    if (!find) return tolvane::Err<SqliteError>{std::move(find).error()};
    if (auto bound = drive_offline_bind_text(db, find->get(), item); !bound)
        return tolvane::Err<SqliteError>{std::move(bound).error()};
    auto row = drive_offline_step(db, find->get());
    if (!row) return tolvane::Err<SqliteError>{std::move(row).error()};
    // No row means the item is unknown here, which `drive_offline_ask` skips; it must stay
    // distinct from false, which counts as not pinned.
    if (!*row) return std::optional<bool>{};
    const std::int64_t stable_id = sqlite3_column_int64(find->get(), 0);

    // If item 7 lies in folder 3 and that in folder 1, the walk gathers 7, 3 and 1, and a pin on
    // any of them makes the answer 1.
    auto walk = drive_offline_prepare(db, DRIVE_OFFLINE_PINNED_SQL);
    if (!walk) return tolvane::Err<SqliteError>{std::move(walk).error()};
    if (const int rc = sqlite3_bind_int64(walk->get(), 1, stable_id); rc != SQLITE_OK)
        return tolvane::Err<SqliteError>{drive_offline_error_of(db.get(), rc)};
    auto pinned = drive_offline_step(db, walk->get());
    if (!pinned) return tolvane::Err<SqliteError>{std::move(pinned).error()};
    // EXISTS yields one row whether or not it finds a pin, so this is a guard that keeps an
    // unexpected empty result from being read as "not pinned".
    if (!*pinned) return tolvane::Err<SqliteError>{SqliteError{SQLITE_ERROR, "Query returned no rows"}};
    return std::optional<bool>(sqlite3_column_int64(walk->get(), 0) != 0);
}

DriveOfflineStatus status_of(const fs::path& folder) {
    const auto data = data_folder();
    // Decided before the data folder is checked, so a folder outside Google Drive gets
    // `NotInDrive` even when HOME is unusable.
    if (references::detect_cloud_kind(folder) != persistence::ReferenceKind::google_drive)
        return DriveOfflineStatus::NotInDrive;
    // Without a home folder the data folder would be relative to wherever the app runs.
    if (!data) {
        logging::warn(DRIVE_OFFLINE_TARGET, "drive offline: HOME is unset or unusable, so " +
                                                drive_offline_quoted(folder) + " cannot be checked");
        return DriveOfflineStatus::Unknown;
    }
    const auto item = item_id(folder);
    if (!item) {
        logging::warn(DRIVE_OFFLINE_TARGET, "drive offline: no Drive item id on " + drive_offline_quoted(folder));
        return DriveOfflineStatus::Unknown;
    }
    const auto databases = drive_offline_chosen_databases(folder, *data);
    // No warning here, since choosing the databases has already logged the reason.
    if (!databases) return DriveOfflineStatus::Unknown;
    const DriveOfflineStatus status = drive_offline_ask(*databases, *item);
    // Logged for `Unknown` too when the databases were asked, following the warning that gives the
    // cause.
    logging::info(DRIVE_OFFLINE_TARGET, "drive offline: " + drive_offline_quoted(folder) + " is " +
                                            std::string(status_name(status)));
    return status;
}

}  // namespace drive_offline
