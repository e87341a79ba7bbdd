// Accounts and their folders: the loggable form of a path, the plain-folder-name rule, the data
// folder of the current account (and none without one), and data files of any account.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/folder_name.h"
#include "platform/folders.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

// A temporary HOME with no account current, before and after.
struct AccountsFixture {
    // Built before the constructor body and torn down after the destructor body, so the account is
    // cleared both times while the temporary HOME is in place.
    TempHome home;
    AccountsFixture() { accounts::set_current(std::nullopt); }
    ~AccountsFixture() { accounts::set_current(std::nullopt); }
    fs::path app() const { return platform::app_data_dir(); }
};

// Everything up to and including the component after `accounts` is cut, which keeps the account
// name out of logs. In `/srv/accounts/a/b/accounts` the final `accounts` has nothing below it, so
// the earlier one counts: `a` is dropped and `b/accounts` remains. A path with no account folder
// is shown whole, and a byte that is not valid UTF-8 becomes U+FFFD.
TEST(AccountsLogPath, ShowsOnlyWhatLiesBelowTheAccountFolder) {
    const fs::path app = "/home/ann/.local/share/com.tolvane.desktop";
    const struct {
        fs::path path;
        std::string shown;
    } cases[] = {
        {app / "accounts/user_01/data/workspaces/1a2b3c4d/workspace.json", "data/workspaces/1a2b3c4d/workspace.json"},
        {app / "accounts/user_01/data/storage.json", "data/storage.json"},
        {app / "accounts/user_01", "."},
        {app / "accounts/user_01/", "."},
        {app / "accounts", (app / "accounts").string()},
        {app / "machine/install.json", (app / "machine/install.json").string()},
        {"/tmp/x", "/tmp/x"},
        {"/a", "/a"},
        {"/", "/"},
        {"x", "x"},
        {"", ""},
        {"accounts", "accounts"},
        {"accounts/user_01", "."},
        {"/srv/accounts/team/notes.txt", "notes.txt"},
        // The last `accounts` before the final component counts.
        {"/srv/accounts/a/accounts/b/c.txt", "c.txt"},
        {"/srv/accounts/a/b/accounts", "b/accounts"},
        {"./accounts/u/x", "x"},
        {"/srv/./accounts//u/x", "x"},
        // Case-sensitive.
        {"/srv/Accounts/team/notes.txt", "/srv/Accounts/team/notes.txt"},
        {"/srv/accounts/team/caf\xC3\xA9\xFF.txt", "caf\u00e9\uFFFD.txt"},
        {"/bad\xFE/x", "/bad\uFFFD/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(accounts::log_path(c.path), c.shown) << c.path;
}

// A trailing slash or `/.` drops out, so `a/.` counts as just `a` and passes. A leading `./` is a
// component of its own, so `./user_01` fails, and `a/./b` fails because two names remain.
TEST(AccountsFolderName, OnlyOnePlainComponentPasses) {
    const struct {
        const char* name;
        bool passes;
    } cases[] = {
        {"user_01", true},   {"user_01/", true},   {"user_01//", true}, {"a.b", true},     {"..a", true},
        {"...", true},       {".hidden", true},    {"", false},         {".", false},      {"..", false},
        {"/user_01", false}, {"./user_01", false}, {"a/b", false},      {"/", false},      {"../x", false},
        {"a/..", false},     {"./", false},        {"a/./b", false},    {"a/.", true},     {"//", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvane::is_plain_folder_name(c.name), c.passes) << '"' << c.name << '"';
}

TEST(AccountsCurrent, OnlyPlainFolderNamesBecomeCurrent) {
    AccountsFixture f;
    // The name is kept without its trailing slash, so one account folder cannot become current
    // under two spellings.
    EXPECT_TRUE(accounts::set_current("user_01/"));
    EXPECT_EQ(accounts::current(), "user_01");
    for (const char* bad : {"", "..", "a/b", "/x", "./user_02"}) {
        EXPECT_FALSE(accounts::set_current(std::string(bad))) << bad;
        // A refused name leaves the previous account current instead of clearing it.
        EXPECT_EQ(accounts::current(), "user_01");
    }
    // Passing no account is a valid request, not a refusal: it returns true and clears the current
    // one.
    EXPECT_TRUE(accounts::set_current(std::nullopt));
    EXPECT_EQ(accounts::current(), std::nullopt);
}

TEST(AccountsDataDir, WithoutCurrentAccountFailsAndCreatesNothing) {
    AccountsFixture f;
    auto dir = accounts::data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "no account has signed in");
    auto account = accounts::account_dir();
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), "no account has signed in");
    // The failure must come before any folder is made, so that the root does not appear for
    // nobody.
    EXPECT_FALSE(fs::exists(f.app() / "accounts"));
}

TEST(AccountsDataDir, CreatesTheAccountFoldersOnFirstUseAndFollowsTheCurrentAccount) {
    AccountsFixture f;
    accounts::set_current("user_01");
    auto dir = accounts::data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, f.app() / "accounts" / "user_01" / "data");
    EXPECT_TRUE(fs::is_directory(*dir));
    // A second call finds what exists.
    auto again = accounts::data_dir();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *dir);

    accounts::set_current("user_02");
    // The folder is worked out from the current account at each call; a remembered path would send
    // user_02's data to user_01.
    auto other = accounts::data_dir();
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, f.app() / "accounts" / "user_02" / "data");
    auto root = accounts::accounts_root();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, f.app() / "accounts");
}

TEST(AccountsDataDir, FailureTextsShowLogPaths) {
    // Puts a plain file where a folder is needed, so creating that folder fails. The three blocks
    // block `data`, the account folder and the root in turn, each in a fresh HOME so that no
    // earlier file interferes.
    const auto make_file = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    {
        AccountsFixture f;
        accounts::set_current("user_01");
        make_file(f.app() / "accounts" / "user_01" / "data");
        auto dir = accounts::data_dir();
        ASSERT_FALSE(dir);
        // Only the start of the text is compared; what follows the colon is the cause of the
        // failure.
        EXPECT_EQ(dir.error().rfind("create data: ", 0), 0u) << dir.error();
    }
    {
        AccountsFixture f;
        accounts::set_current("user_01");
        make_file(f.app() / "accounts" / "user_01");
        auto dir = accounts::data_dir();
        ASSERT_FALSE(dir);
        // The account folder itself is shown as `.`, so the text does not reveal the account name.
        EXPECT_EQ(dir.error().rfind("create .: ", 0), 0u) << dir.error();
    }
    {
        AccountsFixture f;
        accounts::set_current("user_01");
        make_file(f.app() / "accounts");
        auto dir = accounts::data_dir();
        ASSERT_FALSE(dir);
        // The root has no account component to cut, so its full path is shown.
        const std::string prefix = "create " + (f.app() / "accounts").string() + ": ";
        EXPECT_EQ(dir.error().rfind(prefix, 0), 0u) << dir.error();
    }
}

TEST(AccountsDataFileIn, AnyAccountButOnlyPlainNames) {
    // Keeps the app data folder used at the end away from the real user's.
    TempHome home;
    const fs::path root = "/data/accounts";
    EXPECT_EQ(accounts::data_file_in(root, "user_07", "replay-gate.json"),
              fs::path("/data/accounts/user_07/data/replay-gate.json"));
    EXPECT_EQ(accounts::data_file_in(root, "user_07/", "replay-gate.json"),
              fs::path("/data/accounts/user_07/data/replay-gate.json"));
    // These names would lead out of the account's folder or name none; `../x` would climb above
    // the root. The answer is no path at all.
    for (const char* bad : {"../x", "..", ".", "", "a/b", "/abs"})
        EXPECT_EQ(accounts::data_file_in(root, bad, "replay-gate.json"), std::nullopt) << bad;
    // Nothing is created.
    const fs::path real = platform::app_data_dir() / "accounts";
    // A path is returned although no such account folder exists: this only builds the name, unlike
    // data_dir(), which creates folders.
    EXPECT_TRUE(accounts::data_file_in(real, "user_07", "replay-gate.json"));
    EXPECT_FALSE(fs::exists(real));
}

}  // namespace
