// Workspace paths: the session-path tests and relative paths as tables of cases, page keys from a
// window map, private folders in a temporary account, and the canonical spelling of folders with
// its deadline.
#include "workspaces/workspaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "accounts/accounts.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "support/forged_value.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TempHome;

// A session path holds "workspaces", a key of eight hex digits in either case, "sessions" and a
// part starting with "session-", or the older form "worktrees", key, "session-" part with no
// "sessions" between. Seven digits, nine digits or a "g" are no key, and a bare "session-" is
// enough. The "." and ".." rows show that such parts are passed over, not resolved.
TEST(WorkspacePaths, SessionPathsAreToldByTheirParts) {
    const struct {
        const char* path;
        bool session;
    } cases[] = {
        {"/u/data/workspaces/0a1b2c3d/sessions/session-4f/src/app.ts", true},
        {"/u/data/workspaces/0A1B2C3D/sessions/session-4f", true},
        {"workspaces/0a1b2c3d/sessions/session-", true},
        {"/u/workspaces/0a1b2c3/sessions/session-4f", false},
        {"/u/workspaces/0a1b2c3d9/sessions/session-4f", false},
        {"/u/workspaces/0a1b2c3g/sessions/session-4f", false},
        {"/u/data/workspaces/0a1b2c3d/sessions", false},
        {"/u/data/workspaces/0a1b2c3d/sessions/", false},
        {"/u/data/workspaces/0a1b2c3d/sessions/other", false},
        {"/legacy/worktrees/0a1b2c3d/session-x", true},
        {"/legacy/worktrees/0a1b2c3d/session-x/deeper/file", true},
        {"/legacy/worktrees/0a1b2c3d/sessions/session-x", false},
        {"/u/workspaces/../0a1b2c3d/sessions/session-x", true},
        {"/u/workspaces/./0a1b2c3d/sessions/session-x", true},
        {"", false},
    };
    // Every row fails on this same line, so the path is printed to tell which one it was.
    for (const auto& c : cases) EXPECT_EQ(private_folders::is_session_path(c.path), c.session) << c.path;
}

// Here the key must stand directly below the given root and be followed by "sessions"; no
// "session-" part is needed, unlike in is_session_path. The key comes back in the case it was
// written in. The "workspacesX" row keeps the root from being matched as a mere text prefix.
TEST(WorkspacePaths, TheKeyOfASessionPathIsTakenBelowTheRoot) {
    const fs::path root = "/h/data/workspaces";
    const struct {
        const char* path;
        std::optional<std::string> key;
    } cases[] = {
        {"/h/data/workspaces/0a1b2c3d/sessions", "0a1b2c3d"},
        {"/h/data/workspaces/0A1B2c3d/sessions/session-1/x", "0A1B2c3d"},
        {"/h/data/workspaces/0a1b2c3d/git/x", std::nullopt},
        {"/h/data/workspaces/0a1b2c3d", std::nullopt},
        {"/h/data/workspaces/0a1b2c3/sessions", std::nullopt},
        {"/h/data/workspacesX/0a1b2c3d/sessions", std::nullopt},
        {"/elsewhere/0a1b2c3d/sessions", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(private_folders::key_of_session_path(c.path, root), c.key) << c.path;
}

// The match goes by whole parts, so /a/bc is not inside /a/b although the text begins alike. The
// base itself answers nullopt, not an empty path, and so does a path that climbs out with "..". An
// empty base holds nothing, not even a relative path.
TEST(WorkspacePaths, InsideAnswersThePathBelowTheBase) {
    const struct {
        const char* base;
        const char* path;
        std::optional<std::string> rel;
    } cases[] = {
        {"/a/b", "/a/b/c/d.html", "c/d.html"},
        {"/a/b/", "/a/b/c/d.html", "c/d.html"},
        {"/a/./b", "/a/b/./c", "c"},
        {"/a/b", "/a/b", std::nullopt},
        {"/a/b", "/a/b/", std::nullopt},
        {"/a/b", "/a/bc/x", std::nullopt},
        {"/a/b", "/a/b/../c", std::nullopt},
        {"/a/b", "/x/y", std::nullopt},
        {"", "/a/b/c", std::nullopt},
        {"", "c", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(private_folders::inside(c.base, c.path), c.rel) << c.base << " " << c.path;
}

// A file in the active session's worktree or in the workspace folder gets a key relative to it, so
// the same report has one key, reports/q3.html, in both places. A file of a session that is not
// active, or from elsewhere, keeps its full path as its key.
TEST(WorkspacePaths, PageKeysAreRelativeToTheActiveSessionOrTheFolder) {
    workspaces::WindowMap windows;
    windows.with([](auto& map) {
        map["main"].workspace_folder = "/w";
        map["main"].sessions = {{.id = "s1", .worktree_path = "/data/sessions/session-1"},
                                {.id = "s2", .worktree_path = "/data/sessions/session-2"}};
        map["main"].active_session_id = "s2";
        map["stray"].workspace_folder = "/w";
        // This id names no session of the window, so the lookup has to fall back to the workspace
        // folder.
        map["stray"].active_session_id = "nobody";
        // Indexing the map inserts a window with default fields: it exists but has no folder. The
        // name "gone" is never inserted, which is what separates the two errors checked below.
        map["empty"];
    });
    const struct {
        const char* window;
        const char* file;
        const char* key;
    } cases[] = {
        {"main", "/data/sessions/session-2/reports/q3.html", "reports/q3.html"},
        {"main", "/w/reports/q3.html", "reports/q3.html"},
        {"main", "/data/sessions/session-1/reports/q3.html", "/data/sessions/session-1/reports/q3.html"},
        {"main", "/elsewhere/x.html", "/elsewhere/x.html"},
        {"stray", "/w/a.html", "a.html"},
    };
    for (const auto& c : cases) {
        auto page = workspaces::page_in(windows, c.window, c.file);
        ASSERT_TRUE(page) << page.error();
        // The folder stays the workspace's own even when the file lies in a session's worktree;
        // only the key depends on the session.
        EXPECT_EQ(page->folder, "/w");
        EXPECT_EQ(page->key, c.key) << c.file;
    }
    auto empty = workspaces::page_in(windows, "empty", "/w/a.html");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the window has no workspace");
    auto gone = workspaces::page_in(windows, "gone", "/w/a.html");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the window is gone");
    EXPECT_EQ(workspaces::folder_of(windows, "main"), "/w");
    EXPECT_EQ(workspaces::folder_of(windows, "empty"), std::nullopt);
}

// The key is a hash of the folder's text, not of a resolved path: /tmp/w gives 6cc129dd, and a
// trailing slash gives another private folder. An account has to be current first, since the root
// lies in that account's data folder.
TEST(WorkspacePaths, PrivateFoldersAreNamedByTheKeyOfTheTextAsGiven) {
    TempHome home;
    EXPECT_EQ(private_folders::project_hash_str("abc"), "e71fa219");
    ASSERT_TRUE(accounts::set_current(std::string("u1")));
    const fs::path root = private_folders::root().value();
    EXPECT_EQ(root, accounts::data_dir().value() / "workspaces");

    const auto plain = private_folders::workspace_dir("/tmp/w").value();
    EXPECT_EQ(plain, root / "6cc129dd");
    EXPECT_TRUE(fs::is_directory(plain));
    EXPECT_NE(private_folders::workspace_dir("/tmp/w/").value(), plain);
    EXPECT_EQ(private_folders::sessions_dir("/tmp/w").value(), plain / "sessions");
    EXPECT_TRUE(fs::is_directory(plain / "sessions"));
    EXPECT_EQ(private_folders::gitdir("/tmp/w").value(), plain / "git");
    // Asking for the git folder only names it, whereas workspace_dir and sessions_dir create
    // theirs.
    EXPECT_FALSE(fs::exists(plain / "git"));

    // A root that does not exist yet is made together with the private folder.
    TempDir other;
    auto made = private_folders::workspace_dir_in(other.path() / "new" / "root", "/x");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(*made));

    // A plain file where the root belongs.
    std::ofstream(other.path() / "file") << "x";
    auto blocked = private_folders::workspace_dir_in(other.path() / "file", "/x");
    ASSERT_FALSE(blocked);
    // Finding the prefix at position 0 is a starts-with test. The slash after the file's name
    // shows that the error names the private folder below it; the system's reason that follows is
    // not pinned.
    EXPECT_EQ(blocked.error().rfind("create " + (other.path() / "file").string() + "/", 0), 0u) << blocked.error();
    // The current account is not a local of this test, so it is cleared here to keep "u1" from
    // reaching the tests that run after it.
    accounts::set_current(std::nullopt);
}

// The same reason is both returned and logged, and the log line adds which folder was asked for.
TEST(WorkspacePaths, WithoutAnAccountTheGitdirFailsAndSaysSo) {
    TempHome home;
    accounts::set_current(std::nullopt);
    testing_support::LogCapture log;
    auto git = private_folders::gitdir("/tmp/w");
    ASSERT_FALSE(git);
    EXPECT_EQ(git.error(), "no account has signed in");
    EXPECT_TRUE(log.contains("workspaces: no folder for the gitdir of /tmp/w: no account has signed in"));
    EXPECT_EQ(private_folders::workspace_dir("/tmp/w").error(), "no account has signed in");
}

TEST(WorkspacePaths, OpenedAsResolvesLinksAndKeepsWhatItCannotName) {
    TempDir dir;
    // The temporary folder may itself lie behind a link, so the expected paths are built from its
    // canonical form; otherwise they could differ from the answers in their leading parts.
    const fs::path real = fs::canonical(dir.path());
    fs::create_directories(real / "project");
    fs::create_directory_symlink(real / "project", real / "link");
    EXPECT_EQ(workspaces::opened_as((real / "link").string()), (real / "project").string());
    EXPECT_EQ(workspaces::opened_as((real / "link" / ".." / "project" / ".").string()), (real / "project").string());
    // A folder that cannot be resolved is answered as it was given, and so is the empty text.
    EXPECT_EQ(workspaces::opened_as((real / "missing").string()), (real / "missing").string());
    EXPECT_EQ(workspaces::opened_as(""), "");

    // A link whose target's name is not UTF-8: its lossy text would name no folder.
    const std::string raw = "caf\xe9";
    fs::create_directories(real / raw);
    fs::create_directory_symlink(real / raw, real / "odd");
    EXPECT_EQ(workspaces::opened_as((real / "odd").string()), (real / "odd").string());
}

TEST(WorkspacePaths, OpenedAsEachMapsEveryFolderOnce) {
    TempDir dir;
    const fs::path real = fs::canonical(dir.path());
    fs::create_directory_symlink(real, real / "link");
    EXPECT_TRUE(workspaces::opened_as_each({}).empty());
    // The result is keyed by the spelling that was passed in, so three inputs with one repeated
    // make two entries.
    const auto map = workspaces::opened_as_each({(real / "link").string(), "/no/such", (real / "link").string()});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at((real / "link").string()), real.string());
    EXPECT_EQ(map.at("/no/such"), "/no/such");
}

// The resolver sleeps five seconds for /hung against a deadline of 300 milliseconds. The call must
// come back without waiting for it, keep the spelling of /hung and still deliver the answer for
// /fine.
TEST(WorkspacePaths, AFolderThatDoesNotAnswerKeepsItsSpellingWithOneWarning) {
    testing_support::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const auto map = workspaces::opened_as_each_by(
        {"/hung", "/fine", "/hung"},
        [](const std::string& path) {
            if (path == "/hung") std::this_thread::sleep_for(std::chrono::seconds(5));
            return path + "-resolved";
        },
        std::chrono::milliseconds(300));
    // Two seconds lies well above the 300 millisecond deadline and well below the five second
    // sleep, so a slow machine passes but a call that waits for /hung does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(map.at("/hung"), "/hung");
    EXPECT_EQ(map.at("/fine"), "/fine-resolved");
    int warnings = 0;
    for (const auto& m : log.messages()) {
        if (m.find("did not answer in time") != std::string::npos) {
            EXPECT_EQ(m, "workspaces: /hung did not answer in time; it keeps its spelling");
            ++warnings;
        }
    }
    // The folder was passed twice, yet it is warned about once.
    EXPECT_EQ(warnings, 1);
}

// A folder's name can hold a line break: the warning shows it as a safe value.
TEST(WorkspacePaths, TheWarningShowsTheFoldersNameAsASafeValue) {
    const std::string folder = "/" + testing_support::FORGED;
    testing_support::LogCapture log;
    // A resolver that throws ends in the same warning as one that is late, and the exception does
    // not reach the caller.
    workspaces::opened_as_each_by(
        {folder}, [](const std::string&) -> std::string { throw std::runtime_error("gone"); },
        std::chrono::seconds(60));
    const auto warned = testing_support::messages_starting(log, "workspaces: ");
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(warned[0],
              "workspaces: " + logging::outside_value(folder) + " did not answer in time; it keeps its spelling");
    // The comparison above builds its expected text with outside_value itself, so this checks the
    // shown text independently of that.
    EXPECT_TRUE(testing_support::shows_forged_safely(warned[0]));
}

}  // namespace
