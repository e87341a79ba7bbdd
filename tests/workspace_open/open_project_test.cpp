// The UI's two commands for putting a folder into a window, through the dispatcher, with the
// headless main loop: a folder that cannot be opened answers the user-message text and builds
// nothing; another spelling of a shown folder (a link, a trailing slash) raises its window; new
// windows are "main" then "window-<uuid v4>"; `focus_open_workspace` never picks the caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/volumes.h"
#include "platform/windows.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "workspace_open/commands.h"
#include "workspace_open/windows_fixture.h"
#include "workspace_open/workspace_open.h"

namespace {
namespace open_project_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::LoopThread;
using workspace_list::RecentTarget;

// Checks the two commands by sending JSON arguments through a command table and then comparing the
// answer with what the windows, the stored state and the save counter show. The fixture's base
// supplies an account, the application state and temporary folders; this class adds the registered
// commands and a volume root inside the temporary folder. A LoopThread must be running before
// `open` is called, because the command is posted to it. Refused folders must leave no window, no
// state entry and no save behind, while a built window must appear in both the platform's labels
// and the application state.
class OpenProject : public windows_fixture::WindowsOnFolders {
protected:
    // The base goes first, so the account and the managed application state are in place before
    // the commands are registered.
    void SetUp() override {
        WindowsOnFolders::SetUp();
        workspace_open::register_commands(commands);
    }
    // open_project runs on the main thread, as the framework runs it.
    testing_support::CommandAnswer open(LoopThread& loop, json args) {
        // The lambda may capture `args` by reference because the call waits for the command's
        // answer before `open` returns.
        return loop.post_and_wait([&] { return testing_support::call_command(commands, "open_project", args); });
    }
    // Gives nullopt both for an unknown label and for a window without a folder, so comparing the
    // result with a path fails in either case. The lookup uses `find`, since `operator[]` would
    // add an entry for a label that has none. The folder is returned by value, so nothing refers
    // into the map after `with` ends.
    std::optional<fs::path> shown_by(const std::string& label) {
        return app->windows.with([&](auto& windows) -> std::optional<fs::path> {
            const auto found = windows.find(label);
            if (found == windows.end()) return std::nullopt;
            return found->second.workspace_folder;
        });
    }

    tolvane::Commands commands;
    // The lambda reads `dir` when the hook is called, so a test may create "Volumes" later. With
    // this root, whether a drive counts as mounted depends on the test's own folders and not on
    // the machine's.
    testing_support::HookOverride<std::vector<fs::path>()> roots{
        platform::volume_roots, [this] { return std::vector<fs::path>{dir.path() / "Volumes"}; }};
};

// The verdict is passed in, so these paths need not exist. An available folder yields no message
// at all. The name shown is the last path component; "/" has none, so the path itself is shown.
TEST_F(OpenProject, MessagesForFoldersThatCannotBeOpened) {
    const struct {
        RecentTarget verdict;
        const char* folder;
        std::optional<std::string> message;
    } cases[] = {
        {RecentTarget::Available, "/work/site", std::nullopt},
        {RecentTarget::Missing, "/work/site",
         "tolvane:user-message:\u201csite\u201d can\u2019t be found. It may have been moved, renamed, or deleted."},
        {RecentTarget::Missing, "/",
         "tolvane:user-message:\u201c/\u201d can\u2019t be found. It may have been moved, renamed, or deleted."},
        {RecentTarget::Inaccessible, "/mnt/data/Notes",
         "tolvane:user-message:\u201cNotes\u201d can\u2019t be opened right now. Tolvane may not have permission to "
         "access it, or the drive it\u2019s on isn\u2019t responding."},
        {RecentTarget::Unreachable, "/media/me/USB/Book",
         "tolvane:user-message:\u201cBook\u201d can\u2019t be reached. It may be on a drive or network share that "
         "isn\u2019t connected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(workspace_list::recent_target_name(c.verdict)) + " " + c.folder);
        EXPECT_EQ(workspace_open::unopenable_message(c.verdict, c.folder), c.message);
    }
}

TEST_F(OpenProject, AFolderThatCannotBeOpenedAnswersTheUserMessageAndBuildsNothing) {
    // The root exists but "Drive" below it does not, which is what separates the unreachable
    // answer of the last case from the plain missing one.
    fs::create_directories(dir.path() / "Volumes");
    fs::create_directories(dir.path() / "work");
    testing_support::write_file(dir.path() / "work" / "notes.txt", "x");
    // The loop starts without windows, so the empty label list at the end shows that none of the
    // cases built one.
    LoopThread loop(std::vector<platform::WindowConfig>{});
    const struct {
        fs::path folder;
        std::string error;
    } cases[] = {
        {dir.path() / "work" / "site",
         "tolvane:user-message:\u201csite\u201d can\u2019t be found. It may have been moved, renamed, or deleted."},
        // A file is no folder to open.
        {dir.path() / "work" / "notes.txt",
         "tolvane:user-message:\u201cnotes.txt\u201d can\u2019t be found. It may have been moved, renamed, or "
         "deleted."},
        // Text the system would read otherwise than it is written: relative to the process's
        // folder, or cut at a NUL byte (before it is an existing folder).
        {"site",
         "tolvane:user-message:\u201csite\u201d can\u2019t be found. It may have been moved, renamed, or deleted."},
        {(dir.path() / "work").string() + std::string(1, '\0'),
         "tolvane:user-message:\u201cwork" + std::string(1, '\0') +
             "\u201d can\u2019t be found. It may have been moved, renamed, or deleted."},
        // The volume "Drive" is not mounted under the volume root.
        {dir.path() / "Volumes" / "Drive" / "proj",
         "tolvane:user-message:\u201cproj\u201d can\u2019t be reached. It may be on a drive or network share that "
         "isn\u2019t connected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // `quickstartOpen` is well formed here, so the refusal can come only from the folder.
        const auto answer = open(loop, {{"folder", c.folder.string()}, {"quickstartOpen", {{"kind", "opened"}}}});
        EXPECT_FALSE(answer.ok);
        // A failed call carries its error text in `value`, the same field that holds the result of
        // a successful one.
        EXPECT_EQ(answer.value, c.error);
    }
    // Checked once after the loop: a window, state entry or save left by any of the cases would
    // still show here.
    EXPECT_TRUE(platform::window_labels().empty());
    EXPECT_TRUE(app->windows.lock()->empty());
    EXPECT_EQ(saves, 0);
}

TEST_F(OpenProject, NewWindowsAreMainThenVersionFourLabels) {
    const std::string alpha = folder("Alpha"), beta = folder("Beta");
    LoopThread loop(std::vector<platform::WindowConfig>{});

    auto answer = open(loop, {{"folder", alpha}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    // The "created" kind needs both flags, even when one is false; leaving out `withTemplate` is a
    // decoding error.
    answer = open(loop, {{"folder", beta}, {"quickstartOpen", {{"kind", "created"}, {"withGuide", true},
                                                                {"withTemplate", false}}}});
    ASSERT_TRUE(answer.ok) << answer.value;

    const auto labels = platform::window_labels();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], "main");
    // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant bits. A label with random digits in those two places does not match.
    static const std::regex v4("window-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(labels[1], v4)) << labels[1];
    EXPECT_EQ(shown_by("main"), fs::path(alpha));
    EXPECT_EQ(shown_by(labels[1]), fs::path(beta));
    // One save for each window built: Alpha, then Beta.
    EXPECT_EQ(saves, 2);
}

TEST_F(OpenProject, AnotherSpellingOfAShownFolderRaisesItsWindow) {
    const std::string real = folder("Real"), other = folder("Other");
    fs::create_directory_symlink(real, dir.path() / "Link");
    LoopThread loop(std::vector<platform::WindowConfig>{});
    ASSERT_TRUE(open(loop, {{"folder", real}}).ok);
    ASSERT_TRUE(open(loop, {{"folder", other}}).ok);
    // Both windows are now built, "main" on Real and a second on Other. This count is the
    // baseline: raising a window must not add to it.
    ASSERT_EQ(saves, 2);

    // The last spelling goes through Other, back up to the temporary folder and then through the
    // link, so it ends at Real although its text begins with the other window's folder.
    const std::string spellings[] = {(dir.path() / "Link").string(), (dir.path() / "Link").string() + "/",
                                     real + "/", (dir.path() / "Other" / ".." / "Link").string()};
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        // Focus moves to the second window before each spelling. Otherwise "main" could still be
        // focused from the previous round, and the check below would pass without a raise.
        ASSERT_TRUE(loop.post_and_wait([] { return platform::focus(platform::window_labels()[1]); }).ok());
        const auto answer = open(loop, {{"folder", spelling}, {"quickstartOpen", {{"kind", "opened"}}}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_TRUE(focused("main"));
        EXPECT_EQ(platform::window_labels().size(), 2u);
        EXPECT_EQ(saves, 2);
    }
}

// Covers a missing required key, a variant in the wrong letter case and a variant lacking one of
// its fields. The last two use an existing folder, so the arguments alone cause the refusal.
TEST_F(OpenProject, ArgumentsThatDoNotDecodeAreRefused) {
    const std::string alpha = folder("Alpha");
    LoopThread loop(std::vector<platform::WindowConfig>{});
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {json::object(), "command open_project missing required key folder"},
        {{{"folder", alpha}, {"quickstartOpen", {{"kind", "Opened"}}}},
         "invalid args `quickstartOpen` for command `open_project`: unknown variant `Opened`, expected one of "
         "`opened`, `created`"},
        {{{"folder", alpha}, {"quickstartOpen", {{"kind", "created"}, {"withGuide", true}}}},
         "invalid args `quickstartOpen` for command `open_project`: missing field `withTemplate`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto answer = open(loop, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_TRUE(platform::window_labels().empty());
}

TEST_F(OpenProject, FocusOpenWorkspaceNeverPicksTheCallingWindow) {
    const std::string alpha = folder("Alpha"), beta = folder("Beta");
    fs::create_directory_symlink(beta, dir.path() / "BetaLink");
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("window-2")});
    // The windows come from the loop's configurations, not from `open_project`, so their folders
    // are entered by hand. The keys must equal the configured labels for a folder match to lead to
    // a real window.
    app->windows.with([&](auto& windows) {
        windows["main"].workspace_folder = fs::path(alpha);
        windows["window-2"].workspace_folder = fs::path(beta);
    });
    const struct {
        std::string folder;
        bool answer;
        const char* focused;
    } cases[] = {
        {alpha, false, "main"},  // the calling window ("main") shows it
        {beta, true, "window-2"},
        {(dir.path() / "BetaLink").string(), true, "window-2"},
        {folder("Gamma"), false, "main"},
        {(dir.path() / "nowhere").string(), false, "main"},
        {beta + std::string(1, '\0') + "/x", false, "main"},  // a path the system would cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Each case starts with "main" focused, so a true answer must visibly move the focus to
        // "window-2" and a false one must leave it where it was.
        ASSERT_TRUE(loop.post_and_wait([] { return platform::focus("main"); }).ok());
        const auto answer = testing_support::call_command(commands, "focus_open_workspace", {{"folder", c.folder}});
        // Finding no other window is an ordinary result: the call succeeds with false, even for a
        // folder that does not exist or a path with a NUL byte.
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.answer);
        EXPECT_TRUE(focused(c.focused));
    }
}

}  // namespace open_project_test
}  // namespace
