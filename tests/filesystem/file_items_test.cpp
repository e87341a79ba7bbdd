// Items as wholes through the real dispatcher on real files: rename in place (never replacing
// another item, also one that appears during the call), the move to the real freedesktop Trash
// under the test's own XDG_DATA_HOME, folder creation inside and outside the open workspaces, the
// existence tests, and the hand-over to the file manager through the recording opener.
//
// GIO reads XDG_DATA_HOME once per process, so each test that reaches the Trash is a test of its
// own (ctest runs every test in its own process).
#include "filesystem/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "filesystem/register.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace file_items_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::read_file;
using testing_support::write_file;

class FileItems : public ::testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::clear();
        tolvane::managed::manage(app);
        filesystem::detail::register_file_commands(commands);
        // The workspace is reached through a link, so only its canonical form can match.
        fs::create_directories(dir.path() / "real" / "work");
        fs::create_symlink(dir.path() / "real", dir.path() / "alias");
        workspace = fs::canonical(dir.path() / "real" / "work");
        outside = dir.path() / "outside";
        fs::create_directories(outside);
        tolvane::WindowState window;
        window.workspace_folder = dir.path() / "alias" / "work";
        app->windows.lock()->emplace("main", std::move(window));
    }
    void TearDown() override { tolvane::managed::clear(); }

    testing_support::CommandAnswer call(const std::string& name, json args) {
        return call_command(commands, name, std::move(args));
    }
    fs::path trash() const { return home.data_home() / "Trash"; }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app = std::make_shared<tolvane::AppState>();
    tolvane::Commands commands;
    fs::path workspace;
    fs::path outside;
};

struct RenameCase {
    std::string label;
    std::string path;      // relative to the workspace
    std::string new_name;
    json answer;           // the new path relative to the workspace, or {"error": text}
    std::vector<std::pair<std::string, std::string>> after;  // file -> contents afterwards
};

TEST_F(FileItems, RenameFollowsTheTable) {
    const std::vector<RenameCase> cases = {
        {"the same name with blanks", "a.txt", "  a.txt\t", json("a.txt"), {{"a.txt", "A"}, {"b.txt", "B"}}},
        {"a new name", "a.txt", " c.txt ", json("c.txt"), {{"c.txt", "A"}, {"b.txt", "B"}}},
        {"onto another item", "a.txt", "b.txt", json{{"error", "\u201cb.txt\u201d already exists in this folder"}},
         {{"a.txt", "A"}, {"b.txt", "B"}}},
        {"a link onto the file it leads to", "to-b", "b.txt",
         json{{"error", "\u201cb.txt\u201d already exists in this folder"}}, {{"a.txt", "A"}, {"b.txt", "B"}}},
        {"a slash", "a.txt", "x/y", json{{"error", "Name can't contain a slash"}}, {{"a.txt", "A"}}},
        {"a backslash", "a.txt", "x\\y", json{{"error", "Name can't contain a slash"}}, {{"a.txt", "A"}}},
        {"only blanks", "a.txt", " \u3000 ", json{{"error", "Name can't be empty"}}, {{"a.txt", "A"}}},
        {"a missing item", "gone.txt", "x", json{{"error", "Item no longer exists"}}, {{"a.txt", "A"}}},
        {"a broken link", "broken", "x", json{{"error", "Item no longer exists"}}, {{"a.txt", "A"}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = workspace / ("r" + std::to_string(index++));
        write_file(folder / "a.txt", "A");
        write_file(folder / "b.txt", "B");
        fs::create_symlink("b.txt", folder / "to-b");
        fs::create_symlink("nothing", folder / "broken");
        const auto answer = call("rename_path", {{"path", (folder / c.path).string()}, {"newName", c.new_name}});
        if (c.answer.is_object()) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, c.answer["error"]);
        } else {
            ASSERT_TRUE(answer.ok) << answer.value;
            EXPECT_EQ(answer.value, (folder / c.answer.get<std::string>()).string());
        }
        for (const auto& [name, contents] : c.after) EXPECT_EQ(read_file(folder / name), contents) << name;
        EXPECT_TRUE(fs::is_symlink(folder / "to-b"));
    }
}

TEST_F(FileItems, RenamingALinkRenamesTheLinkItself) {
    write_file(workspace / "data.txt", "D");
    fs::create_symlink("data.txt", workspace / "l");
    const auto answer = call("rename_path", {{"path", (workspace / "l").string()}, {"newName", "m"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(fs::is_symlink(workspace / "m"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace / "l")));
    EXPECT_EQ(read_file(workspace / "data.txt"), "D");
}

// Something that appears at the new name after the check is never replaced.
TEST_F(FileItems, ARenameNeverReplacesAnItemThatAppearsMeanwhile) {
    write_file(workspace / "a.txt", "mine");
    testing_support::HookOverride appear(filesystem::detail::before_rename, [](const std::string& new_path) {
        write_file(new_path, "theirs");
    });
    const auto answer = call("rename_path", {{"path", (workspace / "a.txt").string()}, {"newName", "b.txt"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "\u201cb.txt\u201d already exists in this folder");
    EXPECT_EQ(read_file(workspace / "b.txt"), "theirs");
    EXPECT_EQ(read_file(workspace / "a.txt"), "mine");
}

TEST_F(FileItems, DeleteMovesAFileToTheTrashWithItsInfo) {
    write_file(workspace / "b.txt", "bytes");
    // Named through the link to the workspace: the Trash gets the canonical item.
    const auto answer = call("delete_path", {{"path", (dir.path() / "alias" / "work" / "b.txt").string()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_FALSE(fs::exists(workspace / "b.txt"));
    EXPECT_EQ(read_file(trash() / "files" / "b.txt"), "bytes");
    const std::string info = read_file(trash() / "info" / "b.txt.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
    EXPECT_NE(info.find("Path=" + (workspace / "b.txt").string() + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
}

TEST_F(FileItems, DeleteTrashesWhatALinkLeadsToAndLeavesTheLink) {
    write_file(workspace / "data" / "target.txt", "T");
    fs::create_symlink(workspace / "data" / "target.txt", workspace / "link");
    const auto answer = call("delete_path", {{"path", (workspace / "link").string()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(fs::is_symlink(workspace / "link"));
    EXPECT_FALSE(fs::exists(workspace / "data" / "target.txt"));
    EXPECT_EQ(read_file(trash() / "files" / "target.txt"), "T");
    // A whole folder goes the same way.
    ASSERT_TRUE(call("delete_path", {{"path", (workspace / "data").string()}}).ok);
    EXPECT_TRUE(fs::is_directory(trash() / "files" / "data"));
    EXPECT_FALSE(fs::exists(workspace / "data"));
}

// A name of up to 255 bytes is trashed like any other, a file or a folder; its Trash entries get a
// shorter name and the info's Path the whole one.
TEST_F(FileItems, DeleteTrashesItemsWhoseNamesLeaveNoRoomForTheInfosSuffix) {
    const std::vector<std::pair<std::string, bool>> items = {{std::string(251, 'n') + ".txt", false},
                                                             {std::string(246, 'd'), true}};
    for (const auto& [name, is_folder] : items) {
        SCOPED_TRACE(name.size());
        write_file(is_folder ? workspace / name / "inner.txt" : workspace / name, name);
        const auto answer = call("delete_path", {{"path", (workspace / name).string()}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_FALSE(fs::exists(workspace / name));
    }
    std::vector<std::string> infos;
    for (const auto& entry : fs::directory_iterator(trash() / "info")) {
        const std::string info = read_file(entry.path());
        const std::string trashed = entry.path().stem().string();
        for (const auto& [name, is_folder] : items) {
            if (info.find("\nPath=" + (workspace / name).string() + "\n") == std::string::npos) continue;
            infos.push_back(name);
            EXPECT_LT(trashed.size(), name.size());
            EXPECT_EQ(read_file(is_folder ? trash() / "files" / trashed / "inner.txt" : trash() / "files" / trashed), name);
        }
    }
    EXPECT_EQ(infos.size(), items.size());
}

TEST_F(FileItems, DeleteRefusesWhatLiesOutsideEveryWorkspaceOrIsGone) {
    write_file(outside / "keep.txt", "K");
    fs::create_symlink(outside / "keep.txt", workspace / "leads-out");
    fs::create_symlink(workspace / "nothing", workspace / "broken");
    write_file(workspace / "../work-sibling/x.txt", "S");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {outside / "keep.txt", "Item is outside any open workspace"},
        {workspace / "leads-out", "Item is outside any open workspace"},
        {workspace / ".." / "work-sibling" / "x.txt", "Item is outside any open workspace"},
        {workspace / "broken", "Item no longer exists"},
        {workspace / "missing.txt", "Item no longer exists"},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path.string());
        const auto answer = call("delete_path", {{"path", path.string()}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, text);
    }
    EXPECT_EQ(read_file(outside / "keep.txt"), "K");
    EXPECT_EQ(read_file(workspace / ".." / "work-sibling" / "x.txt"), "S");
    EXPECT_TRUE(fs::is_symlink(workspace / "broken"));
    EXPECT_FALSE(fs::exists(trash()));
    // No window at all: nothing is inside a workspace.
    app->windows.lock()->clear();
    write_file(workspace / "w.txt", "W");
    const auto answer = call("delete_path", {{"path", (workspace / "w.txt").string()}});
    EXPECT_EQ(answer.value, "Item is outside any open workspace");
    EXPECT_TRUE(fs::exists(workspace / "w.txt"));
}

// A folder on the item's path is swapped for a link to an outside folder holding an item of the
// same name, right before the trash: the item that was checked goes to the Trash, recorded where
// it now lies, and the outside item is not touched.
TEST_F(FileItems, DeleteTrashesTheCheckedItemWhenAFolderOnItsPathIsSwappedForALink) {
    write_file(workspace / "dir" / "b.txt", "inside");
    write_file(outside / "dir" / "b.txt", "outside");
    testing_support::HookOverride swap(filesystem::detail::before_trash, [&](const std::string&) {
        fs::rename(workspace / "dir", workspace / "dir-moved");
        fs::create_directory_symlink(outside / "dir", workspace / "dir");
    });
    const auto answer = call("delete_path", {{"path", (workspace / "dir" / "b.txt").string()}});
    EXPECT_EQ(read_file(outside / "dir" / "b.txt"), "outside");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_FALSE(fs::exists(workspace / "dir-moved" / "b.txt"));
    EXPECT_EQ(read_file(trash() / "files" / "b.txt"), "inside");
    const std::string info = read_file(trash() / "info" / "b.txt.trashinfo");
    EXPECT_NE(info.find("\nPath=" + (workspace / "dir-moved" / "b.txt").string() + "\n"), std::string::npos) << info;
}

// Where no Trash can be made the item stays: nothing is ever deleted outright.
TEST_F(FileItems, DeleteFailsAndKeepsTheItemWhereNoTrashCanBeMade) {
    write_file(home.root() / "not-a-folder", "");
    testing_support::ScopedEnv data_home("XDG_DATA_HOME", (home.root() / "not-a-folder" / "data").string());
    write_file(workspace / "b.txt", "bytes");
    const auto answer = call("delete_path", {{"path", (workspace / "b.txt").string()}});
    EXPECT_FALSE(answer.ok);
    const std::string text = answer.value.get<std::string>();
    EXPECT_EQ(text.rfind("Failed to delete: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Failed to delete: ").size());
    EXPECT_EQ(read_file(workspace / "b.txt"), "bytes");
}

TEST_F(FileItems, CreateWorkspaceFolderFollowsTheTable) {
    write_file(workspace / "file.txt", "");
    fs::create_directories(workspace / "taken");
    const std::vector<std::tuple<fs::path, std::string, std::string>> refusals = {
        {workspace, "..", "Choose a different name"},
        {workspace, ".", "Choose a different name"},
        {workspace, " ", "Name can't be empty"},
        {workspace, "a/b", "Name can't contain a slash"},
        {workspace, "a\\b", "Name can't contain a slash"},
        {workspace / "missing", "x", "The folder no longer exists"},
        {workspace / "file.txt", "x", "The folder no longer exists"},
        {outside, "x", "The folder is outside the open workspace"},
        {workspace, " taken ", "\u201ctaken\u201d already exists in this folder"},
        {workspace, "file.txt", "\u201cfile.txt\u201d already exists in this folder"},
    };
    for (const auto& [parent, name, text] : refusals) {
        SCOPED_TRACE(parent.string() + " / " + name);
        const auto answer = call("create_workspace_folder", {{"parent", parent.string()}, {"name", name}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, text);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // The name is trimmed; the parent may be named through a link.
    const auto made = call("create_workspace_folder", {{"parent", (dir.path() / "alias" / "work").string()}, {"name", " x "}});
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(made.value, nullptr);
    EXPECT_TRUE(fs::is_directory(workspace / "x"));
    // One folder only: no parents are made.
    const auto deep = call("create_workspace_folder", {{"parent", workspace.string()}, {"name", "y"}});
    ASSERT_TRUE(deep.ok);
    EXPECT_TRUE(fs::is_empty(workspace / "y"));
}

TEST_F(FileItems, CreateDirectoryMakesMissingParentsAndRefusesWhatExists) {
    const fs::path deep = outside / "one" / "two" / "three";
    const auto made = call("create_directory", {{"path", deep.string()}});
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_TRUE(fs::is_directory(deep));
    write_file(outside / "file", "");
    fs::create_symlink(outside / "one", outside / "link-to-folder");
    for (const fs::path& taken : {outside / "file", deep, outside / "link-to-folder"}) {
        SCOPED_TRACE(taken.string());
        const auto answer = call("create_directory", {{"path", taken.string()}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "A file or folder already exists at that path");
    }
    const auto under_file = call("create_directory", {{"path", (outside / "file" / "sub").string()}});
    EXPECT_FALSE(under_file.ok);
    EXPECT_EQ(under_file.value, "Failed to create folder: Not a directory");
}

TEST_F(FileItems, EmptinessAndExistenceFollowTheTable) {
    write_file(outside / "only-ds" / ".DS_Store", "");
    write_file(outside / "hidden" / ".env", "");
    write_file(outside / "lower-ds" / ".ds_store", "");
    fs::create_directories(outside / "empty");
    write_file(outside / "file.txt", "x");
    fs::create_symlink(outside / "file.txt", outside / "link-to-file");
    fs::create_symlink(outside / "empty", outside / "link-to-folder");
    fs::create_symlink(outside / "nothing", outside / "broken");
    ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
    struct Row {
        std::string name;
        json is_empty;  // the answer, or {"error": text}
        bool exists;
        bool is_file;
    };
    const std::vector<Row> rows = {
        {"only-ds", true, true, false},
        {"hidden", false, true, false},
        {"lower-ds", false, true, false},
        {"empty", true, true, false},
        {"link-to-folder", true, true, false},
        {"file.txt", json{{"error", "Failed to read folder: Not a directory"}}, true, true},
        {"link-to-file", json{{"error", "Failed to read folder: Not a directory"}}, true, true},
        {"broken", json{{"error", "Failed to read folder: No such file or directory"}}, false, false},
        {"missing", json{{"error", "Failed to read folder: No such file or directory"}}, false, false},
        {"fifo", json{{"error", "Failed to read folder: Not a directory"}}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = (outside / row.name).string();
        const auto empty = call("directory_is_empty", {{"path", path}});
        if (row.is_empty.is_object()) {
            EXPECT_FALSE(empty.ok);
            EXPECT_EQ(empty.value, row.is_empty["error"]);
        } else {
            EXPECT_TRUE(empty.ok);
            EXPECT_EQ(empty.value, row.is_empty);
        }
        EXPECT_EQ(call("path_exists", {{"path", path}}).value, row.exists);
        EXPECT_EQ(call("file_exists", {{"path", path}}).value, row.is_file);
    }
}

// The file manager gets the canonical path of the existing item as one argument, so a name
// starting with "-" can never be read as an option of the program.
TEST_F(FileItems, OpenAndRevealHandTheCanonicalPathAsOneArgument) {
    testing_support::FakeOpener opener;
    testing_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    write_file(workspace / "-n odd.txt", "x");
    const std::string named = (dir.path() / "alias" / "work" / "sub" / ".." / "-n odd.txt").string();
    fs::create_directories(workspace / "sub");

    const auto opened = call("open_in_finder", {{"path", named}});
    ASSERT_TRUE(opened.ok) << opened.value;
    ASSERT_TRUE(opener.wait_for_calls(1));
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{(workspace / "-n odd.txt").string()});

    // No session bus: the parent folder opens instead of the item shown selected.
    const auto revealed = call("reveal_in_finder", {{"path", named}});
    ASSERT_TRUE(revealed.ok) << revealed.value;
    ASSERT_TRUE(opener.wait_for_calls(2));
    EXPECT_EQ(opener.calls()[1], std::vector<std::string>{workspace.string()});

    for (const std::string command : {"open_in_finder", "reveal_in_finder"}) {
        SCOPED_TRACE(command);
        for (const fs::path& gone : {workspace / "missing", workspace / "sub" / "nothing" / ".."}) {
            const auto answer = call(command, {{"path", gone.string()}});
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, "Path does not exist");
        }
    }
    EXPECT_EQ(opener.calls().size(), 2u);
}

// `report\xff.txt` beside `report\xef\xbf\xbd.txt`, and a file in `notes\xff` beside a folder
// `notes\xef\xbf\xbd`: the tree shows each pair at one path. No command given that path acts on
// either item (nor on the file manager); a name with U+FFFD that nothing else shows as is taken as
// it is.
TEST_F(FileItems, NoCommandActsOnAPathThatMayStandForANameThatIsNotUtf8) {
    testing_support::FakeOpener opener;
    const std::string shown = "report\xef\xbf\xbd.txt";
    write_file(workspace / "report\xff.txt", "first\n");
    write_file(workspace / shown, "second\n");
    write_file(workspace / "notes\xff" / "inner.txt", "inner\n");
    write_file(workspace / "notes\xef\xbf\xbd" / "inner.txt", "other inner\n");
    write_file(workspace / "plain\xef\xbf\xbd.txt", "plain\n");
    const std::string path = (workspace / shown).string();
    const std::string inner = (workspace / "notes\xef\xbf\xbd" / "inner.txt").string();
    const std::string folder = (workspace / "notes\xef\xbf\xbd").string();
    const auto refusal = [](const std::string& name) {
        return "\u201c" + name +
               "\u201d may stand for an item whose name is not valid UTF-8, which shows the same way. Nothing was "
               "changed \u2014 rename that item outside the app, then try again.";
    };
    struct Case {
        const char* command;
        json args;
        std::string name;  // shown in the refusal
    };
    const std::vector<Case> cases = {
        {"read_file_contents", {{"path", path}}, shown},
        {"read_file_base64", {{"path", path}}, shown},
        {"write_file_contents", {{"path", path}, {"contents", "new"}}, shown},
        {"get_file_modified", {{"path", path}}, shown},
        {"rename_path", {{"path", path}, {"newName", "renamed.txt"}}, shown},
        {"delete_path", {{"path", path}}, shown},
        {"reveal_in_finder", {{"path", path}}, shown},
        {"open_in_finder", {{"path", path}}, shown},
        {"read_file_contents", {{"path", inner}}, "notes\xef\xbf\xbd"},
        {"delete_path", {{"path", inner}}, "notes\xef\xbf\xbd"},
        {"rename_path", {{"path", folder}, {"newName", "renamed"}}, "notes\xef\xbf\xbd"},
        {"directory_is_empty", {{"path", folder}}, "notes\xef\xbf\xbd"},
        {"create_workspace_folder", {{"parent", folder}, {"name", "made"}}, "notes\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, refusal(c.name));
    }
    EXPECT_EQ(read_file(workspace / "report\xff.txt"), "first\n");
    EXPECT_EQ(read_file(workspace / shown), "second\n");
    EXPECT_EQ(read_file(workspace / "notes\xff" / "inner.txt"), "inner\n");
    EXPECT_EQ(read_file(workspace / "notes\xef\xbf\xbd" / "inner.txt"), "other inner\n");
    EXPECT_FALSE(fs::exists(workspace / "renamed.txt"));
    EXPECT_FALSE(fs::exists(workspace / "renamed"));
    EXPECT_FALSE(fs::exists(workspace / "notes\xef\xbf\xbd" / "made"));
    EXPECT_FALSE(fs::exists(trash()));
    EXPECT_TRUE(opener.calls().empty());

    const auto plain = call("read_file_contents", {{"path", (workspace / "plain\xef\xbf\xbd.txt").string()}});
    EXPECT_TRUE(plain.ok) << plain.value;
    EXPECT_EQ(plain.value, "plain\n");
}

// A new name that an entry of the folder already shows as (`report\xff.txt` shows as
// `report\xef\xbf\xbd.txt`) is taken, as the UI sees it: a rename or a new folder under it would
// make a second entry shown at that path, on which no command could act any more. A name with
// U+FFFD that nothing shows as is made as it is.
TEST_F(FileItems, ANewNameThatAnEntryNotUtf8ShowsAsIsTaken) {
    const std::string shown = "report\xef\xbf\xbd.txt";
    write_file(workspace / "report\xff.txt", "first\n");
    write_file(workspace / "a.txt", "a\n");
    fs::create_directories(workspace / "notes\xff");
    struct Case {
        const char* command;
        json args;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"rename_path", {{"path", (workspace / "a.txt").string()}, {"newName", shown}}, shown},
        {"create_workspace_folder", {{"parent", workspace.string()}, {"name", "notes\xef\xbf\xbd"}},
         "notes\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "\u201c" + c.name + "\u201d already exists in this folder");
    }
    EXPECT_FALSE(fs::exists(workspace / shown));
    EXPECT_FALSE(fs::exists(workspace / "notes\xef\xbf\xbd"));
    EXPECT_EQ(read_file(workspace / "a.txt"), "a\n");

    const auto renamed = call("rename_path", {{"path", (workspace / "a.txt").string()}, {"newName", "plain\xef\xbf\xbd.txt"}});
    EXPECT_TRUE(renamed.ok) << renamed.value;
    EXPECT_EQ(read_file(workspace / "plain\xef\xbf\xbd.txt"), "a\n");
    const auto made = call("create_workspace_folder", {{"parent", workspace.string()}, {"name", "made\xef\xbf\xbd"}});
    EXPECT_TRUE(made.ok) << made.value;
    EXPECT_TRUE(fs::is_directory(workspace / "made\xef\xbf\xbd"));
}

}  // namespace file_items_test
}  // namespace
