// Counting a conversation's entries: entry files by name in the working folder's activity folders,
// and the command that finds the folder from the calling window.
#include "activity_capture/count.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_capture/commands.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/conversation.h"
#include "lib/managed.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace count_test {

namespace fs = std::filesystem;
using testing_support::write_file;

// Builds small folder trees in temporary directories and checks the number that `entries_under`
// reports for them, first directly and then through the `count_activity_entries` command. The
// files share the same text, so what differs between them is their name, their place and whether
// they are links. The command tests need managed state and a window holding a conversation, which
// the fixture sets up before a call and clears afterwards. The last test may run this binary a
// second time, passing the folder through the environment and reading the answer back from the
// printed output.
const std::string ENTRY = "---\ntype: activity-entry\n---\n";

TEST(CountEntries, OnlyEntryFilesOfTheActivityFoldersCount) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // relative to the working folder
        std::uint64_t expected;
    };
    // The second case writes six files but expects 5, since the name starting with `activity-` is
    // left out: 3 - 1 + 3 would be wrong if that prefix were ignored. In the third, `old.md` is a
    // folder, so neither it nor `inner.md` counts, and `.MD` shows that case matters. In the
    // fourth, one file lies two folders down and the other sits in `.tolvane` itself, outside
    // `activity`.
    const std::vector<Case> cases = {
        {"no .tolvane anywhere", {"README.md", "docs/a.md"}, 0},
        {"three entries and an activity at the top, two entries in a sub-folder",
         {".tolvane/activity/2026-03-04T05-06-07Z-00000001.md", ".tolvane/activity/2026-03-04T05-06-07Z-00000002.md",
          ".tolvane/activity/2026-03-05T05-06-07Z-00000003.md",
          ".tolvane/activity/activity-2026-03-04T05-06-07Z-00000004.md",
          "docs/.tolvane/activity/2026-03-04T05-06-07Z-00000005.md",
          "docs/.tolvane/activity/2026-03-05T05-06-07Z-00000006.md"},
         5},
        {"other extensions and sub-folders are not entries",
         {".tolvane/activity/notes.txt", ".tolvane/activity/entry.MD", ".tolvane/activity/old.md/inner.md",
          ".tolvane/activity/2026-03-04T05-06-07Z-00000001.md"},
         1},
        {"only one level of sub-folders is looked at",
         {"a/b/.tolvane/activity/2026-03-04T05-06-07Z-00000001.md", ".tolvane/2026-03-04T05-06-07Z-00000002.md"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the files of an earlier case out of the count.
        testing_support::TempDir dir;
        for (const auto& file : c.files) write_file(dir.path() / file, ENTRY);
        auto counted = activity_capture::count::entries_under(dir.path());
        // A failed count has no value to compare, so the test stops here with the error text.
        ASSERT_TRUE(counted.ok()) << counted.error().described();
        EXPECT_EQ(counted.value(), c.expected);
    }
}

TEST(CountEntries, LinksAreNotFollowed) {
    testing_support::TempDir dir;
    testing_support::TempDir outside;
    write_file(outside.path() / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000001.md", ENTRY);
    write_file(outside.path() / "real.md", ENTRY);
    // The link's target holds its own `.tolvane/activity` with an entry, so a walk that treated
    // `linked` as an ordinary sub-folder would find one more.
    fs::create_directory_symlink(outside.path(), dir.path() / "linked");
    write_file(dir.path() / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000002.md", ENTRY);
    // The link carries a valid entry name and leads to a regular file. The write just above has to
    // come first, because creating a link does not create the folder it goes in.
    fs::create_symlink(outside.path() / "real.md", dir.path() / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000003.md");
    auto counted = activity_capture::count::entries_under(dir.path());
    ASSERT_TRUE(counted.ok()) << counted.error().described();
    // Only the regular file counts. Following one of the two links would give 2, and following
    // both would give 3.
    EXPECT_EQ(counted.value(), 1u);
}

class CountCommand : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<tolvane::AppState>();
        // The command receives no state as an argument, so the state has to be managed before a
        // test calls it.
        tolvane::managed::manage(app);
        activity_capture::register_count_commands(commands);
        tolvane::WindowState main;
        main.workspace_folder = dir.path();
        auto conversation = tolvane::Conversation::create();
        // The id is copied out before the conversation is moved into the window on the next lines;
        // afterwards `conversation` must not be read.
        conversation_id = conversation.id;
        main.conversations.add(std::move(conversation));
        app->windows.lock()->insert_or_assign("main", std::move(main));
    }
    // Managed state is global to the process and would otherwise reach the next test.
    void TearDown() override { tolvane::managed::clear(); }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::string conversation_id;
};

TEST_F(CountCommand, AnswersTheNumberForTheWindowsConversation) {
    write_file(dir.path() / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000001.md", ENTRY);
    write_file(dir.path() / "src" / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000002.md", ENTRY);
    auto answer = testing_support::call_command(commands, "count_activity_entries", {{"conversationId", conversation_id}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // The answer is a bare JSON number, not an object: one entry at the top plus one under `src`.
    EXPECT_EQ(answer.value, nlohmann::json(2));
}

TEST_F(CountCommand, FailuresAnswerTheLookupOrListingText) {
    // The window still exists here, so the failure comes from the conversation lookup. This check
    // has to run before the window is erased below.
    auto unknown = testing_support::call_command(commands, "count_activity_entries", {{"conversationId", "nope"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, nlohmann::json("Conversation nope no longer exists"));

    // With the window gone, even the id that was valid a moment ago fails, and with a different
    // text.
    app->windows.lock()->erase("main");
    auto stateless = testing_support::call_command(commands, "count_activity_entries",
                                                   {{"conversationId", conversation_id}});
    EXPECT_FALSE(stateless.ok);
    EXPECT_EQ(stateless.value, nlohmann::json("Window state not found"));
}

// Runs `entries_under` on the folder named by TOLVANE_COUNT_FOLDER in this very test binary, as
// "nobody" when the suite runs as root (for whom mode 000 refuses nothing).
constexpr const char* CHILD_FOLDER = "TOLVANE_COUNT_FOLDER";

TEST(CountEntriesUnreadable, AnActivityFolderThatCannotBeListedFailsTheWholeCount) {
    // This branch has to stay first: the second run takes it, prints its answer and returns before
    // it could build folders or start another run.
    if (const char* child_folder = std::getenv(CHILD_FOLDER)) {
        auto counted = activity_capture::count::entries_under(child_folder);
        // The brackets mark off the answer, so that it can be picked out of the test runner's own
        // output. A count and an error text travel the same way.
        std::cout << "ANSWER[" << (counted.ok() ? std::to_string(counted.value()) : counted.error().described()) << "]"
                  << std::endl;
        return;
    }
    testing_support::TempDir dir;
    write_file(dir.path() / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000001.md", ENTRY);
    write_file(dir.path() / "src" / ".tolvane" / "activity" / "2026-03-04T05-06-07Z-00000002.md", ENTRY);
    // Another user must be able to pass through each folder on the way down, or the refusal would
    // come from a parent and not from the folder under test.
    for (const fs::path& open : {dir.path(), dir.path() / ".tolvane", dir.path() / "src", dir.path() / "src" / ".tolvane"})
        ::chmod(open.c_str(), 0777);
    ::chmod((dir.path() / ".tolvane" / "activity").c_str(), 0777);
    // Only the sub-folder's activity folder is locked. The top one stays readable with one entry,
    // so a count that skipped the locked folder would answer 1.
    const fs::path locked = dir.path() / "src" / ".tolvane" / "activity";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

    std::string answer;
    if (::geteuid() == 0) {
        // The filter selects this same test, and the variable sends the second run into the branch
        // at the top.
        auto out = testing_support::rerun_as_nobody("CountEntriesUnreadable.*", {{CHILD_FOLDER, dir.path().string()}});
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        const auto printed = testing_support::printed_answer(out->out);
        ASSERT_TRUE(printed) << out->out << out->err;
        answer = *printed;
    } else {
        // Without root rights the mode already applies to this process, so no second run is
        // needed.
        auto counted = activity_capture::count::entries_under(dir.path());
        answer = counted.ok() ? std::to_string(counted.value()) : counted.error().described();
    }
    ::chmod(locked.c_str(), 0700);
    // The error replaces the whole count; the readable entry at the top is not reported as a
    // partial result.
    EXPECT_EQ(answer, "Permission denied (os error 13)");
}

}  // namespace count_test
}  // namespace
