// The open-workspace test on real folders: every kind of root of every window, whole-component
// matches, roots made canonical at each call (a link as a root, a root removed meanwhile).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace open_workspace_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(OpenWorkspace, APathInsideAnyRootOfAnyWindowIsInside) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    for (const char* folder : {"w/app", "w/apple", "refs/r1", "sessions/s1", "second/home", "real", "gone"}) {
        fs::create_directories(root / folder);
    }
    fs::create_directory_symlink(root / "real", root / "via-link");
    tolvane::AppState state;
    state.windows.with([&](auto& windows) {
        tolvane::WindowState main;
        main.workspace_folder = root / "w" / "app";
        persistence::ReferencedFolder reference;
        reference.id = "ref-1";
        reference.path = (root / "refs" / "r1").string();
        main.referenced_folders.push_back(reference);
        tolvane::Session session;
        session.worktree_path = (root / "sessions" / "s1").string();
        main.sessions.push_back(session);
        windows["main"] = main;
        tolvane::WindowState second;
        second.workspace_folder = root / "second" / "home" / "";  // a trailing "/" changes nothing
        windows["window-2"] = second;
        tolvane::WindowState linked;
        linked.workspace_folder = root / "via-link";
        windows["window-3"] = linked;
        tolvane::WindowState gone;
        gone.workspace_folder = root / "gone";
        windows["window-4"] = gone;
        windows["window-empty"];
    });
    fs::remove(root / "gone");
    fs::create_directories(root / "gone-again");

    struct InsideCase {
        fs::path path;
        bool inside;
    };
    const InsideCase cases[] = {
        {root / "w" / "app", true},
        {root / "w" / "app" / "x.html", true},
        {root / "w" / "app" / "deep" / "er" / "y", true},
        {root / "w" / "apple" / "x.html", false},  // whole components only
        {root / "w", false},
        {root / "refs" / "r1" / "a.md", true},
        {root / "refs" / "r10", false},
        {root / "sessions" / "s1" / "a.md", true},
        {root / "sessions" / "s2" / "a.md", false},
        {root / "second" / "home" / "a.md", true},
        {root / "real" / "a.md", true},           // the link root counts as its target
        {root / "via-link" / "a.md", false},      // the path is compared unchanged
        {root / "gone" / "a.md", false},          // a root that cannot be made canonical is skipped
        {"/", false},
        {"relative/path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(html_preview::is_within_open_workspace(c.path, state), c.inside);
    }
    // The roots are read again at each call: the folder comes back, and so does the answer.
    fs::create_directories(root / "gone");
    EXPECT_TRUE(html_preview::is_within_open_workspace(root / "gone" / "a.md", state));
    // A closed window grants nothing.
    state.windows.with([](auto& windows) { windows.erase("main"); });
    EXPECT_FALSE(html_preview::is_within_open_workspace(root / "w" / "app" / "x.html", state));
}

}  // namespace open_workspace_test
}  // namespace
