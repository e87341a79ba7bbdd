// The read-only marks' commands on real folders, and the focus hook that marks a window's scan
// stale, driven by a real focus event of the platform's loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "filesystem/register.h"
#include "home_writability/cloud_tree.h"
#include "home_writability/scan.h"
#include "lib/app_state.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "app/window_events.h"
#include "platform/windows.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "filesystem/tree_fixture.h"

namespace {
namespace read_only_test {

namespace fs = std::filesystem;
namespace scan = home_writability::scan;
using testing_support::TempDir;
using testing_support::write_file;

class ReadOnlyCommands : public file_tree_testing::TreeCommandsFixture {
protected:
    // The handler's own answer as compact text, keys in the order it wrote them.
    std::string call(const std::string& name, const nlohmann::json& args) {
        const tolvane::Handler* handler = commands.find(name);
        EXPECT_TRUE(handler) << name;
        if (!handler) return "";
        platform::Call raw;
        raw.name = name;
        raw.args = args;
        raw.window = "main";
        tolvane::Invocation invocation(std::move(raw));
        auto answer = (*handler)(invocation);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? answer->dump() : "";
    }

};

// One cloud window: its home, a sub-folder and a session worktree all answer the home's whole
// list; a local window and a path of no window answer [].
TEST_F(ReadOnlyCommands, ReadOnlyFoldersAnswerTheHomesWholeList) {
    home_writability_testing::CloudTree cloud;
    cloud.folder("Photos/Archive", 0555);
    cloud.folder("Docs/Shared", 0500);
    cloud.folder("Photos/Archive2");
    const fs::path worktree = cloud.root() / "session-1";
    fs::create_directories(worktree / "Photos");
    TempDir local;
    fs::create_directories(local.path() / "locked");
    ::chmod((local.path() / "locked").c_str(), 0555);
    open_window("main", cloud.home(), {worktree.string()});
    open_window("window-local", local.path());

    struct FoldersCase {
        fs::path path;
        std::string answer;
    };
    const std::string roots = R"(["Docs/Shared","Photos/Archive"])";
    const FoldersCase cases[] = {
        {cloud.home(), roots},
        {cloud.home() / "Photos", roots},
        {worktree / "Photos", roots},
        {local.path(), "[]"},
        {local.path() / "locked", "[]"},
        {cloud.root() / "elsewhere", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(call("read_only_folders", {{"path", c.path.string()}}), c.answer);
    }
    ::chmod((local.path() / "locked").c_str(), 0755);
}

TEST_F(ReadOnlyCommands, ReadOnlyDraftsOnALocalFolderAnswerTheEmptyRecord) {
    TempDir local;
    fs::create_directories(local.path() / "locked");
    ::chmod((local.path() / "locked").c_str(), 0555);
    const std::string empty = R"({"paths":[],"folder_count":0,"remedy":"","cloud_kind":""})";
    EXPECT_EQ(call("read_only_drafts", {{"home", local.path().string()}, {"paths", {"locked/a.md", "b.md"}}}), empty);
    EXPECT_EQ(call("read_only_drafts", {{"home", local.path().string()}, {"paths", nlohmann::json::array()}}), empty);
    ::chmod((local.path() / "locked").c_str(), 0755);
    const auto missing = testing_support::call_command(commands, "read_only_drafts", {{"home", "/x"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command read_only_drafts missing required key paths");
}

// A draft into a read-only folder of a cloud folder comes back with the service's whole record, in
// its key order. Root writes anywhere, so as root the call is made again as nobody.
constexpr const char* DRAFTS_HOME_VARIABLE = "TOLVANE_READ_ONLY_DRAFTS_HOME";

TEST_F(ReadOnlyCommands, ReadOnlyDraftsOnACloudFolderAnswerTheServicesRecord) {
    const std::string expected =
        R"({"paths":["locked/a.md","locked/b.md"],"folder_count":1,"remedy":"Google Drive needs Content manager )"
        R"(access — change the folder's sharing settings, or ask a drive Manager.","cloud_kind":"google_drive"})";
    const nlohmann::json drafts = {"locked/a.md", "open/c.md", "locked/b.md", "d.md"};
    if (const char* home_text = std::getenv(DRAFTS_HOME_VARIABLE)) {
        // The answer holds "]", which would end the printed answer: it travels with "]" as "\x01".
        std::string text = call("read_only_drafts", {{"home", home_text}, {"paths", drafts}});
        std::replace(text.begin(), text.end(), ']', '\x01');
        std::cout << "ANSWER[" << text << "]" << std::endl;
        return;
    }
    home_writability_testing::CloudTree cloud;
    ::chmod(cloud.root().c_str(), 0755);
    cloud.folder("open", 0777);
    cloud.folder("locked", 0555);
    for (fs::path p = cloud.home(); p != cloud.root(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    std::string answer;
    if (::geteuid() == 0) {
        auto out = testing_support::rerun_as_nobody("ReadOnlyCommands.ReadOnlyDraftsOnACloudFolder*",
                                                    {{DRAFTS_HOME_VARIABLE, cloud.home().string()}});
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        const auto printed = testing_support::printed_answer(out->out);
        ASSERT_TRUE(printed) << out->out << out->err;
        answer = *printed;
        std::replace(answer.begin(), answer.end(), '\x01', ']');
    } else {
        answer = call("read_only_drafts", {{"home", cloud.home().string()}, {"paths", drafts}});
    }
    EXPECT_EQ(answer, expected);
}

// A real focus event reaches the hook: a window on a cloud folder raises its slot's generation by
// one per focus; an empty window and a local window change nothing.
TEST_F(ReadOnlyCommands, FocusingAWindowMarksItsFoldersScanStale) {
    home_writability_testing::CloudTree cloud;
    cloud.folder("Photos/Archive", 0555);
    open_window("main", cloud.home());
    open_window("window-empty", std::nullopt);
    (void)scan::read_only_map(cloud.home());
    const auto before = scan::slot(cloud.home());
    ASSERT_TRUE(before && before->map);
    ASSERT_FALSE(before->stale);

    platform::set_window_event_hook(tolvane::on_window_event);
    auto unfocused = [](const std::string& label) {
        auto config = testing_support::LoopThread::window_config(label);
        config.focused = false;
        return config;
    };
    {
        testing_support::LoopThread loop({unfocused("main"), unfocused("window-empty"), unfocused("window-none")});
        ASSERT_TRUE(loop.ready());
        ASSERT_TRUE(platform::focus("main"));
        loop.post_and_wait([] {});
        auto after = scan::slot(cloud.home());
        ASSERT_TRUE(after);
        EXPECT_EQ(after->generation, before->generation + 1);
        EXPECT_TRUE(after->stale);

        ASSERT_TRUE(platform::focus("window-empty"));
        loop.post_and_wait([] {});
        ASSERT_TRUE(platform::focus("window-none"));  // a platform window without a record
        loop.post_and_wait([] {});
        EXPECT_EQ(scan::slot(cloud.home())->generation, before->generation + 1);
        EXPECT_FALSE(scan::slot(fs::path()).has_value());
    }
    platform::set_window_event_hook(nullptr);
}

}  // namespace read_only_test
}  // namespace
