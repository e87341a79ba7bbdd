// The four workspace-list commands through the dispatcher, on a real account data folder: their
// answers' exact JSON, what they write and announce, and their exact failure texts.
#include "workspace_list/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "support/command_call.h"
#include "support/files.h"
#include "workspace_list/list_fixture.h"

namespace {
namespace commands_test {

using namespace list_fixture;
using nlohmann::json;
using testing_support::call_command;

// The answer's text as the UI receives it, keys in the order the command wrote them.
std::string answer_text(const tolvane::Commands& commands, const std::string& name) {
    // The responder keeps its own share of the promise, so an answer that arrives after this
    // function has stopped waiting still has a live promise to fulfil.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    platform::Call call;
    call.name = name;
    call.args = json::object();
    call.window = "main";
    call.responder = platform::Responder(
        [answer](bool ok, const platform::Answer& value) { answer->set_value((ok ? "ok " : "err ") + value.dump()); });
    EXPECT_TRUE(tolvane::dispatch_command(commands, call));
    // An answer may come from another thread, hence the wait. The limit turns a command that never
    // answers into a text mismatch in the calling test instead of a hung run.
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    return got.get();
}

class WorkspaceListCommands : public ListTest {
protected:
    // The base set-up has to run first: it clears the managed state, so an app state handed over
    // before it would be dropped again and the commands would not find it.
    void SetUp() override {
        ListTest::SetUp();
        workspace_list::register_commands(commands);
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
    }
    // Only the app state is changed and no real window exists. Showing another folder under the
    // same label replaces the earlier one.
    void show(const std::string& label, const fs::path& folder) {
        app->windows.with([&](auto& windows) { windows[label] = tolvane::WindowState{folder}; });
    }
    // Paths are derived from the names, B giving /p/B, so the result can only be compared with
    // answers built from entries that follow this pattern, as those in `abc` do.
    static json projects(const std::vector<std::string>& names) {
        json array = json::array();
        for (const auto& name : names) array.push_back({{"name", name}, {"path", "/p/" + name}});
        return array;
    }
    const Entries abc = {{"A", "/p/A", 1}, {"B", "/p/B", 2}, {"C", "/p/C", 3}};

    tolvane::Commands commands;
    std::shared_ptr<tolvane::AppState> app;
};

TEST_F(WorkspaceListCommands, ReorderFollowsThePathsAndTheOwnOrderWritesNothing) {
    // Named paths come first in the order given and the rest keep their list order. With C and the
    // unlisted X, C moves to the front, X is ignored, and A and B follow. When a path is repeated
    // its last place counts: A, B, A puts B before A.
    const struct {
        std::vector<std::string> paths;
        std::vector<std::string> expected;
        bool written;
    } cases[] = {
        {{"/p/B", "/p/A"}, {"B", "A", "C"}, true},
        {{"/p/C", "/p/X"}, {"C", "A", "B"}, true},
        {{"/p/A", "/p/B", "/p/A"}, {"B", "A", "C"}, true},
        {{"/p/A", "/p/B", "/p/C"}, {"A", "B", "C"}, false},
        {{}, {"A", "B", "C"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.paths));
        write_entries(abc);
        // Recorded events pile up over the cases of the loop, so each case measures its own
        // difference. A request that leaves the order as it was, including an empty one, must add
        // none.
        const std::size_t before = changes();
        const auto answer = call_command(commands, "reorder_workspace_list", {{"paths", c.paths}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value.dump(), projects(c.expected).dump());
        EXPECT_EQ(names_of(workspace_list::load()), c.expected);
        EXPECT_EQ(changes() - before, c.written ? 1u : 0u);
    }
    // A missing argument is reported as plain text, without the bracketed origin tag that a
    // refused removal carries.
    const auto missing = call_command(commands, "reorder_workspace_list", json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.get<std::string>(), "command reorder_workspace_list missing required key paths");
}

TEST_F(WorkspaceListCommands, AnUnparsableListIsSetAsideAndANewOneServesEveryCommand) {
    // The syntax is sound, but the one object holds the key path twice. The list must be set aside
    // as a whole, with neither path picked as the entry's folder.
    const std::string bytes = "[{\"name\":\"a\",\"path\":\"/a\",\"path\":\"/b\"}]";
    write_list(bytes);
    const auto listed = call_command(commands, "get_workspace_list");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value, json::array());
    EXPECT_EQ(testing_support::read_file(list_file().string() + ".unreadable"), bytes);
    const auto recent = call_command(commands, "get_recent_projects");
    ASSERT_TRUE(recent.ok);
    EXPECT_EQ(recent.value, json::array());

    // A fresh list is put in place of the one set aside. The commands that write must then work on
    // it and leave the set-aside bytes untouched, which the last check confirms.
    write_entries(abc);
    const auto reordered = call_command(commands, "reorder_workspace_list", {{"paths", {"/p/C"}}});
    ASSERT_TRUE(reordered.ok) << reordered.value;
    const auto removed = call_command(commands, "remove_from_workspace_list", {{"path", "/p/A"}});
    ASSERT_TRUE(removed.ok) << removed.value;
    EXPECT_EQ(testing_support::read_file(list_file().string() + ".unreadable"), bytes);
}

TEST_F(WorkspaceListCommands, RemovalRefusesAShownFolderAndAnswersTheRestInListOrder) {
    write_entries(abc);
    show("main", "/p/B");
    const auto refused = call_command(commands, "remove_from_workspace_list", {{"path", "/p/B"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.get<std::string>(),
              "[rs:workspace_list::remove_from_workspace_list] workspace list: a window shows the workspace, so it stays");

    // Removing a path that is not listed counts as success and answers the unchanged list. The
    // count of zero events covers the refused call above as well.
    const auto unlisted = call_command(commands, "remove_from_workspace_list", {{"path", "/p/X"}});
    ASSERT_TRUE(unlisted.ok);
    EXPECT_EQ(unlisted.value, projects({"A", "B", "C"}));
    EXPECT_EQ(changes(), 0u);

    // B is still shown at this point, which must not stop the removal of A: only the entry of the
    // shown folder itself is held back.
    const auto removed = call_command(commands, "remove_from_workspace_list", {{"path", "/p/A"}});
    ASSERT_TRUE(removed.ok);
    EXPECT_EQ(removed.value.dump(), projects({"B", "C"}).dump());
    EXPECT_EQ(changes(), 1u);
}

TEST_F(WorkspaceListCommands, TheListMarksFoldersShownByExactTextAndNeverWrites) {
    const fs::path here = folder("here");
    // The first two entries name the same folder and differ only in the trailing separator. The
    // window holds the text without it, so just the first is marked open.
    write_entries({{"here", here, 1}, {"here", here.string() + "/", 2}, {"gone", "/p/gone", 3}});
    show("main", here);
    // A window without a folder must not mark any entry as open.
    app->windows.with([](auto& windows) { windows["empty"] = tolvane::WindowState{}; });
    const std::string before = list_bytes();
    // The raw text is compared because parsing the answer would lose the key order name, path,
    // isOpen. The entry for the absent folder is still listed: this command does no clean-up.
    EXPECT_EQ(answer_text(commands, "get_workspace_list"),
              "ok [{\"name\":\"here\",\"path\":\"" + here.string() + "\",\"isOpen\":true},{\"name\":\"here\",\"path\":\"" +
                  here.string() + "/\",\"isOpen\":false},{\"name\":\"gone\",\"path\":\"/p/gone\",\"isOpen\":false}]");
    EXPECT_EQ(list_bytes(), before);
    EXPECT_EQ(changes(), 0u);
}

TEST_F(WorkspaceListCommands, RecentProjectsCleansUpThenAnswersTheTenNewest) {
    // Twelve entries: ten present folders, one missing folder that a window shows (the newest)
    // and one missing folder nobody shows; plus a session worktree path.
    Entries entries;
    for (int i = 1; i <= 10; ++i) entries.push_back({"f" + std::to_string(i), folder("f" + std::to_string(i)), std::uint64_t(i)});
    const fs::path shown = folders.path() / "shown-gone";
    entries.push_back({"shown", shown, 100});
    entries.push_back({"gone", folders.path() / "gone", 200});
    // This entry has the highest time of all, so it would lead the answer if session paths were
    // not dropped.
    entries.push_back({"session", "/data/workspaces/0123abcd/sessions/session-1", 300});
    write_entries(entries);
    show("main", shown);

    const auto answer = call_command(commands, "get_recent_projects");
    ASSERT_TRUE(answer.ok);
    std::vector<std::string> names;
    for (const auto& project : answer.value) {
        names.push_back(project["name"]);
        // Only name and path are sent here, without the isOpen mark of the full list.
        EXPECT_EQ(project.size(), 2u);
    }
    // The shown folder leads with time 100 although it is missing on disk, then f10 down to f2
    // follow. f1 is the eleventh and falls outside the limit of ten.
    EXPECT_EQ(names, (std::vector<std::string>{"shown", "f10", "f9", "f8", "f7", "f6", "f5", "f4", "f3", "f2"}));
    // Of the 13 entries written, the missing unshown folder and the session path are gone, which
    // leaves 11. f1 is among them: the limit shortens the answer, not the stored list. Both
    // removals together raise one event.
    EXPECT_EQ(workspace_list::load().size(), 11u);
    EXPECT_EQ(changes(), 1u);
}

TEST_F(WorkspaceListCommands, AnEmptyListAnswersEmptyArraysAndWritesNothing) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"get_recent_projects", json::object()},
             {"get_workspace_list", json::object()},
             {"reorder_workspace_list", {{"paths", {"/p/A"}}}},
             {"remove_from_workspace_list", {{"path", "/p/A"}}}}) {
        SCOPED_TRACE(name);
        const auto answer = call_command(commands, name, args);
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, json::array());
    }
    // Even the two commands that can write must not create the file when there is nothing to
    // reorder or remove.
    EXPECT_FALSE(fs::exists(list_file()));
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(workspace_list::listed_folders().empty());
    write_entries(abc);
    EXPECT_EQ(workspace_list::listed_folders(), (std::vector<fs::path>{"/p/A", "/p/B", "/p/C"}));
}

TEST_F(WorkspaceListCommands, AListTaskThatEndsWithoutAResultFailsTaggedWithItsOrigin) {
    // The replaced load throws while the command runs. Its message has to reach the caller as a
    // failed answer, tagged with the helper that ran the task and not with the command's name.
    testing_support::HookOverride<std::vector<Entry>()> failing{
        workspace_list::load, []() -> std::vector<Entry> { throw std::runtime_error("the disk went away"); }};
    const auto answer = call_command(commands, "get_workspace_list");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.get<std::string>(), "[rs:workspace_list::off_main_thread] the disk went away");
}

}  // namespace commands_test
}  // namespace
