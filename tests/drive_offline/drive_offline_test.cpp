// The Drive offline check on databases this test makes with SQLite, laid out as Google Drive for
// desktop keeps them under a temporary HOME, with an injected extended-attribute reader giving the
// Drive item ids: pins through ancestors, the two ways to find a mount root's account, every path
// to "unknown" with its exact warning, and a HOME that cannot be used.
#include "drive_offline/drive_offline.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "drive_offline/commands.h"
#include "ground/utf8.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace drive_offline_test {

namespace fs = std::filesystem;
using drive_offline::DriveOfflineStatus;
using testing_support::LogCapture;
using testing_support::ScopedEnv;

// Runs the status check on real folders and SQLite files, with the extended attributes answered
// from a map. The fixture lays out a HOME with a mount root, the SQL helpers fill account
// databases whose items form one chain of parents, and the tests either ask for a folder's status
// and compare the captured log, or call a lower step such as the pin walk directly. HOME, the
// attribute map and the files together decide the answer, so a test arranges them before it asks.
// This log target picks the component's own lines out of the capture.
constexpr const char* TARGET = "tolvane_desktop_lib::drive_offline";

// Runs SQL on a database it creates (parent folders too).
void make_db(const fs::path& path, const std::string& sql) {
    // SQLite creates a missing database file but not its folder, and the account folders do not
    // exist beforehand.
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper alone; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char* error = nullptr;
    // Runs the whole semicolon-separated script and stops at the first statement that fails,
    // leaving the later ones undone.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    // SQLite allocated the message, so SQLite frees it; null, as after a success, is accepted.
    sqlite3_free(error);
    sqlite3_close(db);
}

// An account database: the root "root-id" (stable 1) > "grand" (2) > "parent" (3) > "folder" (4),
// plus `extra` SQL (pins, other items).
std::string account_sql(const std::string& root_id, const std::string& extra) {
    // The `value` columns have no type, so SQLite keeps the integer 1 and the text '1' apart,
    // which the case with a text pin relies on. `root_id` goes into `properties` alone: the item
    // row stays 'root-id' whatever is passed, so a test can make an account that knows the folder
    // but claims another root. `extra` runs last and may therefore add rows to these tables or
    // drop one. Both arguments are spliced into the SQL, so a single quote in `root_id` would
    // break the script.
    return "CREATE TABLE properties(property TEXT, value);"
           "CREATE TABLE items(id TEXT, stable_id INTEGER);"
           "CREATE TABLE stable_parents(item_stable_id INTEGER, parent_stable_id INTEGER);"
           "CREATE TABLE item_properties(item_stable_id INTEGER, key TEXT, value);"
           "INSERT INTO properties VALUES('root_id','" + root_id + "');"
           "INSERT INTO items VALUES('root-id',1),('grand',2),('parent',3),('folder',4);"
           "INSERT INTO stable_parents VALUES(2,1),(3,2),(4,3);" + extra;
}
// Pins stable id 2, "grand". From "folder" the walk is 4 > 3 > 2, so the pin is found two steps
// up.
const std::string PIN_GRAND = "INSERT INTO item_properties VALUES(2,'explicitly-pinned-folder',1);";
// Same item and same value as the pin, but a longer key: a lookup by prefix would take it for a
// pin.
const std::string OTHER_KEY = "INSERT INTO item_properties VALUES(2,'explicitly-pinned-folder-x',1);";

// A temporary HOME holding the client's data folder and one mount root, and the attribute reader.
class DriveOffline : public ::testing::Test {
public:  // the table's arrange steps reach the fixture through a reference
    // Gives each test the same starting point: a folder three levels below "My Drive", an empty
    // data folder, and ids on exactly two paths.
    void SetUp() override {
        // The temporary folder may be reached through a link. Resolving it first keeps the paths
        // built here identical to the ones the attribute map is keyed by.
        home = fs::canonical(dir.path());
        data = home / "Library/Application Support/Google/DriveFS";
        mount = home / "Library/CloudStorage/GoogleDrive-me@example.com";
        folder = mount / "My Drive/grand/parent/folder";
        fs::create_directories(folder);
        fs::create_directories(data);
        attributes[(mount / "My Drive").native()] = "root-id";
        attributes[folder.native()] = "folder";
    }
    // Stands in for the real attribute reader. The call is noted before the answer is chosen, so
    // an empty `reads` proves that no attribute was asked for, not just that none was found.
    std::optional<std::string> read(const fs::path& path, const std::string& name) {
        reads.push_back(name + " " + path.native());
        // By default the plain attribute name is the one that gets an answer; with
        // `user_namespace_only` set this turns round, and the plain name finds nothing while
        // another name does. The check then has to try its second name to get the id.
        if (name != std::string(drive_offline::ITEM_ID_ATTRIBUTE) && !user_namespace_only) return std::nullopt;
        if (name == std::string(drive_offline::ITEM_ID_ATTRIBUTE) && user_namespace_only) return std::nullopt;
        // Paths are compared as exact strings: a path spelled differently, or a folder in between
        // such as "grand", has no id.
        const auto found = attributes.find(path.native());
        if (found == attributes.end()) return std::nullopt;
        return found->second;
    }
    // "My Drive" as the link a mirrored account makes, listed (or not) in the root preferences.
    void mirror_my_drive(const std::string& token, bool listed) {
        const fs::path target = home / "Mirror";
        fs::create_directories(target);
        // The link cannot be made while the real "My Drive" folder stands in its place.
        fs::remove_all(mount / "My Drive");
        fs::create_directory_symlink(target, mount / "My Drive");
        // The tree is built in the target and reached through the link, so `folder` keeps the
        // spelling it had before and its entry in the attribute map still applies.
        fs::create_directories(target / "grand/parent/folder");
        folder = mount / "My Drive/grand/parent/folder";
        // The row holds the link's target, not the link's own path. When not listed, the table
        // exists but is empty, so the lookup runs and finds no account rather than failing on a
        // missing table.
        make_db(data / "root_preference_sqlite.db",
                "CREATE TABLE roots(account_token TEXT, last_seen_absolute_path TEXT);" +
                    (listed ? "INSERT INTO roots VALUES('" + token + "','" + target.string() + "');" : std::string()));
    }
    std::vector<std::string> drive_lines(const LogCapture& log) const {
        std::vector<std::string> lines;
        // Lines of other components are dropped, so they cannot disturb the exact comparisons. Any
        // level other than info is shown as WARN.
        for (const auto& line : log.lines())
            if (line.target == TARGET)
                lines.push_back(std::string(line.level == logging::Level::info ? "INFO " : "WARN ") + line.message);
        return lines;
    }
    // Gives a path the quoted form that the expected log lines use.
    std::string quoted(const fs::path& path) const { return utf8::debug_quoted(path.native()); }

    testing_support::TempDir dir;
    fs::path home, data, mount, folder;
    std::map<std::string, std::string> attributes;
    bool user_namespace_only = false;
    std::vector<std::string> reads;
    // Declared last, so it is destroyed first: the lambda holds `this` and uses `attributes`,
    // `reads` and `user_namespace_only`, which must outlive it.
    testing_support::HookOverride<std::optional<std::string>(const fs::path&, const std::string&)> reader{
        drive_offline::read_attribute,
        [this](const fs::path& path, const std::string& name) { return read(path, name); }};
};

TEST_F(DriveOffline, AnswersAndWarningsFollowTheTable) {
    // One row of the table. `arrange` gets the fixture after the reset and may replace `folder`;
    // the status asked for afterwards is that of the new folder.
    struct StatusCase {
        std::string name;
        std::function<void(DriveOffline&)> arrange;
        DriveOfflineStatus expected;
        // The lines this component logs; "{folder}" and "{data}" stand for the quoted paths.
        std::vector<std::string> lines;
    };
    const std::vector<StatusCase> cases = {
        {"a pin on a grandparent",
         [](DriveOffline& t) { make_db(t.data / "acct/metadata_sqlite_db", account_sql("root-id", PIN_GRAND)); },
         DriveOfflineStatus::AvailableOffline, {"INFO drive offline: {folder} is AvailableOffline"}},
        {"no pin, another key on the grandparent",
         [](DriveOffline& t) { make_db(t.data / "acct/metadata_sqlite_db", account_sql("root-id", OTHER_KEY)); },
         DriveOfflineStatus::OnlineOnly, {"INFO drive offline: {folder} is OnlineOnly"}},
        {"the pin's value as text",
         [](DriveOffline& t) {
             // The pin sits on stable id 3, "parent", as the text '1', and still counts as a pin.
             make_db(t.data / "acct/metadata_sqlite_db",
                     account_sql("root-id", "INSERT INTO item_properties VALUES(3,'explicitly-pinned-folder','1');"));
         },
         DriveOfflineStatus::AvailableOffline, {"INFO drive offline: {folder} is AvailableOffline"}},
        {"only the account of the mount root is asked",
         [](DriveOffline& t) {
             // Both databases know the item "folder" and the other account pins it. Asking both
             // would find a disagreement; the plain OnlineOnly shows that the root id chose one.
             make_db(t.data / "acct/metadata_sqlite_db", account_sql("root-id", ""));
             make_db(t.data / "other/metadata_sqlite_db", account_sql("other-root", PIN_GRAND));
         },
         DriveOfflineStatus::OnlineOnly, {"INFO drive offline: {folder} is OnlineOnly"}},
        {"the item id read under the user namespace",
         [](DriveOffline& t) {
             // The database is the one from the first row; just the attribute name that answers
             // differs.
             t.user_namespace_only = true;
             make_db(t.data / "acct/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
         },
         DriveOfflineStatus::AvailableOffline, {"INFO drive offline: {folder} is AvailableOffline"}},
        {"the folder is its own mount root",
         [](DriveOffline& t) {
             // The mount root itself carries the item "parent" here, whose own parent "grand" is
             // pinned. "My Drive" keeps its id, so the account's root id still matches.
             t.folder = t.mount;
             t.attributes[t.mount.native()] = "parent";
             make_db(t.data / "acct/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
         },
         DriveOfflineStatus::AvailableOffline, {"INFO drive offline: {folder} is AvailableOffline"}},
        {"a mirrored My Drive listed in the root preferences",
         [](DriveOffline& t) {
             // The database's root id is "unrelated", so matching by root id would fail: the
             // account can be found through the token in the root preferences alone.
             t.mirror_my_drive("token-1", true);
             make_db(t.data / "token-1/metadata_sqlite_db", account_sql("unrelated", PIN_GRAND));
         },
         DriveOfflineStatus::AvailableOffline, {"INFO drive offline: {folder} is AvailableOffline"}},
        {"a mirrored My Drive not in the root preferences",
         [](DriveOffline& t) {
             // The reverse of the row above: the root id matches the attribute on "My Drive" and
             // the folder is pinned, yet the answer is Unknown, because a linked "My Drive" gets
             // no second chance by root id.
             t.mirror_my_drive("token-1", false);
             make_db(t.data / "token-1/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
         },
         DriveOfflineStatus::Unknown, {"WARN drive offline: the account behind {folder} cannot be read"}},
        {"an account token that leads out of the data folder",
         [](DriveOffline& t) {
             // A readable database with a matching root and a pin waits where the token points,
             // beside the data folder. Following the token would answer AvailableOffline, so
             // Unknown shows that it was not followed.
             t.mirror_my_drive("../escape", true);
             make_db(t.data / "../escape/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
         },
         DriveOfflineStatus::Unknown, {"WARN drive offline: the account behind {folder} cannot be read"}},
        {"no database names the root id",
         [](DriveOffline& t) { make_db(t.data / "acct/metadata_sqlite_db", account_sql("another-root", PIN_GRAND)); },
         DriveOfflineStatus::Unknown, {"WARN drive offline: the account behind {folder} cannot be read"}},
        {"no item id on the folder", [](DriveOffline& t) { t.attributes.erase(t.folder.native()); },
         DriveOfflineStatus::Unknown, {"WARN drive offline: no Drive item id on {folder}"}},
        {"an item id that is not UTF-8", [](DriveOffline& t) { t.attributes[t.folder.native()] = "f\xff"; },
         DriveOfflineStatus::Unknown, {"WARN drive offline: no Drive item id on {folder}"}},
        {"outside any mount root, two databases disagreeing",
         [](DriveOffline& t) {
             // A backslash is an ordinary character in a POSIX file name, so this is one folder
             // with a long name. It counts as being in Drive without being under a mount root, so
             // no single account can be chosen.
             t.folder = t.home / "C:\\Users\\me\\Google Drive" / "folder";
             fs::create_directories(t.folder);
             t.attributes[t.folder.native()] = "folder";
             // The same item is pinned in "a" and not in "b", and neither database is preferred:
             // the two answers yield Unknown plus a warning naming the item.
             make_db(t.data / "a/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
             make_db(t.data / "b/metadata_sqlite_db", account_sql("root-id", ""));
         },
         DriveOfflineStatus::Unknown,
         {"WARN drive offline: the accounts disagree about item folder", "INFO drive offline: {folder} is Unknown"}},
        {"outside any mount root, known to one of two databases",
         [](DriveOffline& t) {
             t.folder = t.home / "x\\GoogleDrive" / "folder";
             fs::create_directories(t.folder);
             t.attributes[t.folder.native()] = "folder";
             make_db(t.data / "a/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
             // This database lacks the parent and property tables as well as the item. No warning
             // is expected, so an unknown item must end the lookup before those tables are
             // touched.
             make_db(t.data / "b/metadata_sqlite_db",
                     "CREATE TABLE items(id TEXT, stable_id INTEGER); INSERT INTO items VALUES('nope', 1);");
         },
         DriveOfflineStatus::AvailableOffline, {"INFO drive offline: {folder} is AvailableOffline"}},
        {"outside any mount root, no databases at all",
         [](DriveOffline& t) {
             // The folder is not created on disk; its id comes from the map, which is enough to
             // reach the database search. The data folder is absent too, hence the count of 0 in
             // the warning.
             t.folder = t.home / "x\\GoogleDrive" / "folder";
             t.attributes[t.folder.native()] = "folder";
         },
         DriveOfflineStatus::Unknown,
         {"WARN drive offline: item folder is in none of 0 databases", "INFO drive offline: {folder} is Unknown"}},
        {"a database that is no database",
         [](DriveOffline& t) {
             t.folder = t.home / "x\\GoogleDrive" / "folder";
             t.attributes[t.folder.native()] = "folder";
             fs::create_directories(t.data / "a");
             // SQLite checks the file header when it first reads the file, so this content is
             // refused with the message expected below.
             testing_support::write_file(t.data / "a/metadata_sqlite_db", std::string(4096, 'x'));
         },
         DriveOfflineStatus::Unknown,
         {"WARN drive offline: cannot read {data}: file is not a database", "INFO drive offline: {folder} is Unknown"}},
        {"a database without the tables",
         [](DriveOffline& t) { make_db(t.data / "acct/metadata_sqlite_db", account_sql("root-id", "DROP TABLE items;")); },
         DriveOfflineStatus::Unknown,
         {"WARN drive offline: cannot read {data}: no such table: items", "INFO drive offline: {folder} is Unknown"}},
    };
    // The rows share one fixture, so whatever an earlier row changed on disk or in the members is
    // put back first.
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriveOffline& t = *this;
        // The data folder is not made again here: rows that need a database create it through
        // make_db, and the others run without any data folder.
        fs::remove_all(data);
        // This folder lies beside the data folder, so removing that one leaves it in place.
        fs::remove_all(data.parent_path() / "escape");
        fs::remove_all(home / "Mirror");
        // After a mirrored row this is a link. remove_all deletes the link itself, and the next
        // step can build a real folder under the same name.
        fs::remove_all(mount / "My Drive");
        fs::create_directories(mount / "My Drive/grand/parent/folder");
        folder = mount / "My Drive/grand/parent/folder";
        // Needs `folder` restored first, since it is one of the keys.
        attributes = {{(mount / "My Drive").native(), "root-id"}, {folder.native(), "folder"}};
        user_namespace_only = false;
        c.arrange(t);
        // HOME and the capture start after `arrange`, so the setup adds nothing to the lines
        // compared below.
        ScopedEnv env("HOME", home.string());
        LogCapture log;

        // Compared by name so that a failure prints the status in words.
        EXPECT_EQ(drive_offline::status_name(drive_offline::status_of(folder)), drive_offline::status_name(c.expected));

        std::vector<std::string> expected;
        // "{data}" becomes the path of the first database found, not that of the data folder. With
        // no database the placeholder would stay as it is.
        const auto dbs = drive_offline::metadata_databases(data);
        for (std::string line : c.lines) {
            // 8 is the length of "{folder}", and 6 below that of "{data}"; the first occurrence in
            // a line is replaced.
            if (auto at = line.find("{folder}"); at != std::string::npos) line.replace(at, 8, quoted(folder));
            if (auto at = line.find("{data}"); at != std::string::npos && !dbs.empty())
                line.replace(at, 6, quoted(dbs.front()));
            expected.push_back(line);
        }
        // Order and number count as well: an extra, missing or swapped line fails the row.
        EXPECT_EQ(drive_lines(log), expected);
    }
}

TEST_F(DriveOffline, OutsideDriveNothingIsReadOrLogged) {
    // A pinned account is present, so the expected silence does not come from having nothing to
    // read.
    make_db(data / "acct/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
    ScopedEnv env("HOME", home.string());
    LogCapture log;
    // Three near misses: a plain folder in HOME, a cloud storage folder named "GoogleDrive"
    // without the hyphen, and a "Volumes/GoogleDrive" that does not start at the file system root.
    for (const fs::path& outside :
         {home / "work/app", fs::path("/Users/a/Library/CloudStorage/GoogleDrive/p"), fs::path("/x/Volumes/GoogleDrive")}) {
        SCOPED_TRACE(outside.native());
        EXPECT_EQ(drive_offline::status_name(drive_offline::status_of(outside)), "NotInDrive");
    }
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(drive_lines(log).empty());
}

// Without a usable HOME the data folder would be relative to the working folder: a pinned
// database waits there, and must not be opened.
TEST_F(DriveOffline, WithoutAUsableHomeTheAnswerIsUnknownAndNothingIsOpened) {
    make_db(home / "Library/Application Support/Google/DriveFS/acct/metadata_sqlite_db",
            account_sql("root-id", PIN_GRAND));
    // The working folder belongs to the whole process, so it is kept here and set back at the end;
    // otherwise later tests would run inside a temporary folder.
    const fs::path was = fs::current_path();
    fs::current_path(home);
    // With "." the relative data path would reach the pinned database and give AvailableOffline.
    // The last value is absolute, so it is refused for its encoding alone.
    const std::vector<std::pair<std::string, std::optional<std::string>>> homes = {
        {"unset", std::nullopt}, {"empty", ""}, {"relative", "."}, {"not UTF-8", "/home/\xff"}};
    for (const auto& [name, value] : homes) {
        SCOPED_TRACE(name);
        // Cleared per row so that a read in one row is not blamed on the next.
        reads.clear();
        ScopedEnv env("HOME", value);
        LogCapture log;
        EXPECT_EQ(drive_offline::status_name(drive_offline::status_of(folder)), "Unknown");
        // HOME is judged before any attribute is read, although this folder has an id that would
        // be found.
        EXPECT_TRUE(reads.empty());
        EXPECT_EQ(drive_lines(log), std::vector<std::string>{"WARN drive offline: HOME is unset or unusable, so " +
                                                             quoted(folder) + " cannot be checked"});
    }
    fs::current_path(was);
}

TEST_F(DriveOffline, MountRootsByTheirComponents) {
    // The root ends with the component that starts with "GoogleDrive-", and what follows is cut
    // off. That component may end at the hyphen, "Library" must match as a whole component and not
    // as the end of "XLibrary", and a relative path is accepted. Most of these paths need not
    // exist, since the answer comes from the path's text.
    const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases = {
        {"/Users/a/Library/CloudStorage/GoogleDrive-a@b.c/My Drive/p", "/Users/a/Library/CloudStorage/GoogleDrive-a@b.c"},
        {"/Users/a/Library/CloudStorage/GoogleDrive-a@b.c", "/Users/a/Library/CloudStorage/GoogleDrive-a@b.c"},
        {"/Users/a/Library/CloudStorage/GoogleDrive-", "/Users/a/Library/CloudStorage/GoogleDrive-"},
        {"/Library/CloudStorage/GoogleDrive-x/y", "/Library/CloudStorage/GoogleDrive-x"},
        {"/Users/a/Library/CloudStorage/GoogleDrive/p", std::nullopt},
        {"/Users/a/XLibrary/CloudStorage/GoogleDrive-a/p", std::nullopt},
        {"/Users/a/Library/Cloud/GoogleDrive-a/p", std::nullopt},
        {"/Users/a/Library/CloudStorage/GoogleDrive-\xff/p", std::nullopt},
        {"relative/Library/CloudStorage/GoogleDrive-a", "relative/Library/CloudStorage/GoogleDrive-a"},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, root] : cases) {
        SCOPED_TRACE(path.native());
        EXPECT_EQ(drive_offline::mount_root_of(path), root);
    }
}

TEST_F(DriveOffline, ConnectionsAreReadOnlyAndCreateNothing) {
    auto missing = drive_offline::open_read_only(home / "absent.db");
    ASSERT_FALSE(missing.ok());
    // SQLite's own text for the error, passed on unchanged.
    EXPECT_EQ(missing.error().message, "unable to open database file");
    EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
    // A connection allowed to create files would have left an empty database here, and the next
    // search would find it.
    EXPECT_FALSE(fs::exists(home / "absent.db"));

    make_db(home / "a.db", account_sql("root-id", ""));
    auto db = drive_offline::open_read_only(home / "a.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    char* error = nullptr;
    // Opening succeeds on an existing file; the refusal comes with the first write.
    EXPECT_EQ(sqlite3_exec(db->get(), "INSERT INTO items VALUES('x',9)", nullptr, nullptr, &error),
              SQLITE_READONLY);
    EXPECT_EQ(std::string(error ? error : ""), "attempt to write a readonly database");
    sqlite3_free(error);
}

// The result has three layers: an error when the database cannot be read, no value when the item
// is unknown, and otherwise whether the item or something above it is pinned.
TEST_F(DriveOffline, PinnedInWalksEveryAncestorOnce) {
    struct PinCase {
        std::string name;
        std::string extra;
        std::string item;
        std::optional<bool> expected;
    };
    // The cycle adds 1 > 4 to the chain 4 > 3 > 2 > 1, so a walk that forgets where it has been
    // would not end; no pin is set, so it cannot stop early. In the row with a second parent, item
    // 4 has the parents 3 and 7 and the pin is on 7, so following a single parent would miss it.
    const std::vector<PinCase> cases = {
        {"unknown item", PIN_GRAND, "nope", std::nullopt},
        {"pinned itself", "INSERT INTO item_properties VALUES(4,'explicitly-pinned-folder',1);", "folder", true},
        {"pinned above", PIN_GRAND, "folder", true},
        {"pinned below does not count", "INSERT INTO item_properties VALUES(4,'explicitly-pinned-folder',1);", "grand",
         false},
        {"a pin of value 0", "INSERT INTO item_properties VALUES(2,'explicitly-pinned-folder',0);", "folder", false},
        {"a cycle in the parents ends", "INSERT INTO stable_parents VALUES(1,4);", "folder", false},
        {"a second parent carries the pin",
         "INSERT INTO items VALUES('shared',7); INSERT INTO stable_parents VALUES(4,7);"
         "INSERT INTO item_properties VALUES(7,'explicitly-pinned-folder',1);",
         "folder", true},
        {"an id with a quote is bound, not spliced", PIN_GRAND, "folder' OR '1'='1", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PinCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // One file per row: the script creates its tables without IF NOT EXISTS and would fail on
        // a file that has them already.
        const fs::path path = home / ("pin" + std::to_string(i) + ".db");
        make_db(path, account_sql("root-id", c.extra));
        auto db = drive_offline::open_read_only(path);
        ASSERT_TRUE(db.ok());
        auto pinned = drive_offline::pinned_in(*db, c.item);
        ASSERT_TRUE(pinned.ok()) << pinned.error().message;
        EXPECT_EQ(*pinned, c.expected);
    }
}

TEST_F(DriveOffline, TheCommandAnswersTheJsonText) {
    make_db(data / "acct/metadata_sqlite_db", account_sql("root-id", PIN_GRAND));
    ScopedEnv env("HOME", home.string());
    tolvane::Commands commands;
    drive_offline::register_commands(commands);
    // `expected` is the answer when `ok` is true and the error text when it is false; both arrive
    // in the same field.
    struct CommandCase {
        std::string name;
        nlohmann::json args;
        bool ok;
        nlohmann::json expected;
    };
    // A folder with a NUL is a valid call answered "unknown", not an error. The NUL is added as a
    // counted string because a literal "\0" would convert to an empty one.
    const std::vector<CommandCase> cases = {
        {"available offline", {{"folder", folder.string()}}, true, "available-offline"},
        {"not in Drive", {{"folder", "/home/u/app"}}, true, "not-in-drive"},
        {"a NUL in the folder", {{"folder", folder.string() + std::string(1, '\0')}}, true, "unknown"},
        {"no folder", nlohmann::json::object(), false, "command drive_offline_status missing required key folder"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = testing_support::call_command(commands, "drive_offline_status", c.args);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.expected);
    }
}

}  // namespace drive_offline_test
}  // namespace
