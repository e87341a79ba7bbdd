// The workspace list's file and changes, on a real account data folder: the exact bytes written,
// the adoption of `recents.json`, files that do not parse or cannot be read, recording opened and
// closed folders with the time given, the pure steps, the clean-up and the two menu views.
#include "workspace_list/workspace_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/managed.h"
#include "workspace_list/list_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "workspace_list/store.h"

namespace {
namespace workspace_list_test {

using namespace list_fixture;
using workspace_list::Entries;

class WorkspaceListStore : public ListTest {};

// A session worktree path of this app's layout, which is never listed.
const fs::path SESSION_PATH = "/data/workspaces/0123abcd/sessions/session-1";

std::string element(const std::string& name, const std::string& path, std::uint64_t at) {
    return "  {\n    \"name\": \"" + name + "\",\n    \"path\": \"" + path + "\",\n    \"last_opened_at\": " +
           std::to_string(at) + "\n  }";
}

TEST_F(WorkspaceListStore, OpeningTwoFoldersWritesThePrettyListAndOnlyChangesAnnounceAndRefresh) {
    const fs::path a = folder("alpha");
    const fs::path b = folder("beta");
    workspace_list::record_opened_at(a, 1000);
    workspace_list::record_opened_at(b, 2000);
    EXPECT_EQ(list_bytes(), "[\n" + element("alpha", a.string(), 1000) + ",\n" + element("beta", b.string(), 2000) + "\n]");
    ASSERT_EQ(changes(), 2u);
    EXPECT_TRUE(events->named("workspace-list-changed")[0].payload.is_null());
    EXPECT_FALSE(events->named("workspace-list-changed")[0].window.has_value());
    ASSERT_EQ(refreshes().size(), 2u);

    // A clock behind the stored time: nothing rises, nothing is written.
    const std::string before = list_bytes();
    workspace_list::record_opened_at(a, 500);
    EXPECT_EQ(list_bytes(), before);
    EXPECT_EQ(changes(), 2u);

    // Closing the newest raises it: a write and the event, but both views stay and no menu refresh.
    workspace_list::record_closed_at(b, 3000);
    EXPECT_EQ(list_bytes(), "[\n" + element("alpha", a.string(), 1000) + ",\n" + element("beta", b.string(), 3000) + "\n]");
    EXPECT_EQ(changes(), 3u);
    EXPECT_EQ(refreshes().size(), 2u);

    // Closing the other changes the Open Recent order: one refresh with both views of the new list.
    workspace_list::record_closed_at(a, 4000);
    EXPECT_EQ(changes(), 4u);
    const std::vector<Refresh> seen = refreshes();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(names_of(seen[2].recent), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(names_of(seen[2].places), (std::vector<std::string>{"alpha", "beta"}));
}

// Each of these leaves the list file absent (or as it was) and announces nothing.
TEST_F(WorkspaceListStore, WhatIsNeverRecordedOrChangesNothing) {
    const fs::path listed = folder("listed");
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"opening a session worktree", [] { workspace_list::record_opened_at(SESSION_PATH, 10); }},
        {"opening a missing folder", [&] { workspace_list::record_opened_at(folders.path() / "gone", 10); }},
        {"opening a regular file", [&] {
             std::ofstream(folders.path() / "file.txt") << "x";
             workspace_list::record_opened_at(folders.path() / "file.txt", 10);
         }},
        {"opening a path with a NUL byte", [&] {
             workspace_list::record_opened_at(listed.string() + std::string(1, '\0') + "x", 10);
         }},
        {"closing an unlisted folder", [&] { workspace_list::record_closed_at(folder("other"), 10); }},
        {"closing a session worktree", [] { workspace_list::record_closed_at(SESSION_PATH, 10); }},
        {"removing an unlisted path", [] { ASSERT_TRUE(workspace_list::remove_workspace("/not/listed")); }},
    };
    write_entries({{"listed", listed, 5}});
    const std::string before = list_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        EXPECT_EQ(list_bytes(), before);
        EXPECT_EQ(changes(), 0u);
    }
}

TEST_F(WorkspaceListStore, PathsAreExactTextAndNamesComeFromTheLastComponent) {
    const fs::path b = folder("a/b");
    const fs::path slashed = b.string() + "/";
    const fs::path doubled = folders.path().string() + "/a//b";
    workspace_list::record_opened_at(b, 1);
    workspace_list::record_opened_at(slashed, 2);
    workspace_list::record_opened_at(doubled, 3);
    workspace_list::record_opened_at("/", 4);
    const Entries entries = workspace_list::load();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (Entry{"b", b, 1}));
    EXPECT_EQ(entries[1], (Entry{"b", slashed, 2}));
    EXPECT_EQ(entries[2], (Entry{"b", doubled, 3}));
    EXPECT_EQ(entries[3], (Entry{"", "/", 4}));
    // std::filesystem::path alone takes the doubled separator for the same path.
    EXPECT_NE(entries[0], entries[2]);

    // Opening a listed folder again raises its timestamp in place; its name never changes.
    workspace_list::record_opened_at(b, 9);
    EXPECT_EQ(workspace_list::load()[0], (Entry{"b", b, 9}));
    EXPECT_EQ(workspace_list::load().size(), 4u);
}

TEST_F(WorkspaceListStore, ARecentsFileIsAdoptedOnceWithItsModificationTimeCountingDown) {
    const struct {
        const char* name;
        std::int64_t mtime_ms;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {"an ordinary time", 1700000000123, {1700000000123, 1700000000122, 1700000000121}},
        {"one millisecond after the epoch", 1, {1, 0, 0}},
    };
    const std::string recents =
        "[\n  {\n    \"name\": \"A\",\n    \"path\": \"/p/A\"\n  },\n  {\n    \"name\": \"B\",\n    \"path\": "
        "\"/p/B\"\n  },\n  {\n    \"name\": \"C\",\n    \"path\": \"/p/C\",\n    \"extra\": 1\n  }\n]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(list_file());
        const fs::path legacy = data / workspace_list::LEGACY_FILE;
        std::ofstream(legacy, std::ios::binary) << recents;
        const auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(c.mtime_ms));
        fs::last_write_time(legacy, std::chrono::file_clock::from_sys(sys));

        const Entries entries = workspace_list::load();
        const Entries expected = {{"A", "/p/A", c.expected[0]}, {"B", "/p/B", c.expected[1]}, {"C", "/p/C", c.expected[2]}};
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(list_bytes(), "[\n" + element("A", "/p/A", c.expected[0]) + ",\n" + element("B", "/p/B", c.expected[1]) +
                                    ",\n" + element("C", "/p/C", c.expected[2]) + "\n]");
        std::ifstream in(legacy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), recents);
        // Adoption is the read's own write: not a change of the list, so nothing is announced.
        EXPECT_EQ(changes(), 0u);
    }
    // From now on the list file rules: a change keeps the adopted order.
    std::ofstream(data / workspace_list::LEGACY_FILE, std::ios::binary) << "[]";
    workspace_list::record_closed_at("/p/C", 5);
    EXPECT_EQ(names_of(workspace_list::load()), (std::vector<std::string>{"A", "B", "C"}));
}

// The hooks other components call: opening returns at once and records in the background with the
// wall clock; closing records on the calling thread.
TEST_F(WorkspaceListStore, TheHooksRecordWithTheWallClock) {
    const fs::path opened = folder("opened");
    const std::uint64_t before = workspace_list::now_ms();
    workspace_list::record_workspace_opened(opened);
    ASSERT_TRUE(events->wait_for("workspace-list-changed"));
    Entries entries = workspace_list::load();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, opened);
    EXPECT_GE(entries[0].last_opened_at, before);
    workspace_list::record_workspace_closed(opened);
    EXPECT_GE(workspace_list::load()[0].last_opened_at, entries[0].last_opened_at);
    EXPECT_EQ(workspace_list::load_recent(), (std::vector<RecentProject>{{"opened", opened}}));
    EXPECT_EQ(workspace_list::menu_views().places, (std::vector<RecentProject>{{"opened", opened}}));
}

TEST_F(WorkspaceListStore, NoFilesGiveAnEmptyListAndCreateNothing) {
    EXPECT_TRUE(workspace_list::load().empty());
    EXPECT_FALSE(fs::exists(list_file()));
}

// A damaged list is set aside once, as the other stores do, and a new list starts: later opens are
// recorded again instead of being left out for good.
TEST_F(WorkspaceListStore, AnUnparsableFileIsSetAsideOnceAndANewListStarts) {
    const fs::path opened = folder("opened");
    const fs::path aside = list_file().string() + ".unreadable";
    const struct {
        const char* name;
        std::string bytes;
        std::string reader_error;
    } cases[] = {
        {"a duplicated key", "[{\"name\":\"a\",\"name\":\"b\",\"path\":\"/a\"}]", "duplicate key \"name\" at line 1, column 19"},
        {"trailing text", "[] []", "syntax error while parsing value - unexpected '['; expected end of input at line 1, column 4"},
        {"a numeric path", "[{\"name\":\"a\",\"path\":5}]", "element 0, path: invalid type: integer `5`, expected a string"},
        {"no path", "[{\"name\":\"a\"}]", "element 0: missing field `path`"},
        {"a negative time", "[{\"name\":\"a\",\"path\":\"/a\",\"last_opened_at\":-1}]",
         "element 0, last_opened_at: invalid value: integer `-1`, expected u64"},
        {"an object", "{}", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(list_file());
        write_list(c.bytes);
        testing_support::LogCapture log;
        EXPECT_TRUE(workspace_list::load().empty());
        ASSERT_GE(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, logging::Level::error);
        EXPECT_EQ(log.lines()[0].message, "workspace list: data/workspace-list.json does not parse: " + c.reader_error);
        EXPECT_TRUE(log.contains("data/workspace-list.json: unreadable; moved to data/workspace-list.json.unreadable"));
        EXPECT_EQ(testing_support::read_file(aside), c.bytes);
        EXPECT_FALSE(fs::exists(list_file())) << "a read writes nothing";

        workspace_list::record_opened_at(opened, 7);
        EXPECT_EQ(workspace_list::load(), (Entries{{"opened", opened.string(), 7}}));
        EXPECT_EQ(testing_support::read_file(aside), c.bytes);
    }
}

// When the damaged list cannot be set aside it is never written over: every change fails with its
// text, as before.
TEST_F(WorkspaceListStore, AnUnparsableFileThatCannotBeSetAsideIsLeftAlone) {
    const fs::path opened = folder("opened");
    const std::string bytes = "[{\"name\":\"a\"}]";
    write_list(bytes);
    fs::create_directories(list_file().string() + ".unreadable/kept");
    const std::string text = "workspace list: data/workspace-list.json does not parse: element 0: missing field `path`";
    testing_support::LogCapture log;
    EXPECT_TRUE(workspace_list::load().empty());
    EXPECT_TRUE(log.contains(text));
    workspace_list::record_opened_at(opened, 7);
    EXPECT_EQ(list_bytes(), bytes);
    const auto updated = workspace_list::update([](const Entries& entries) { return entries; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), text);
    EXPECT_EQ(workspace_list::clean_up().error(), text);
    EXPECT_EQ(workspace_list::remove_workspace("/a").error(), "[rs:workspace_list::remove_workspace] " + text);
    EXPECT_EQ(changes(), 0u);
}

TEST_F(WorkspaceListStore, AMissingTimeReadsAsZeroAndOtherKeysGoAtTheNextChange) {
    write_list("[{\"name\":\"a\",\"path\":\"/p/a\",\"color\":\"red\"},{\"name\":\"b\",\"path\":\"/p/b\",\"last_opened_at\":3}]");
    EXPECT_EQ(workspace_list::load(), (Entries{{"a", "/p/a", 0}, {"b", "/p/b", 3}}));
    workspace_list::record_closed_at("/p/b", 4);
    EXPECT_EQ(list_bytes(), "[\n" + element("a", "/p/a", 0) + ",\n" + element("b", "/p/b", 4) + "\n]");
    // The last removal leaves the empty list's own form.
    ASSERT_TRUE(workspace_list::remove_workspace("/p/a"));
    const auto left = workspace_list::remove_workspace("/p/b");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(list_bytes(), "[]");
}

// A FIFO or a folder where the list should be is refused unread (a FIFO would block the reader).
TEST_F(WorkspaceListStore, AListThatCannotBeReadFailsWithTheSystemText) {
    const struct {
        const char* name;
        std::function<void()> make;
        const char* os_text;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(list_file().c_str(), 0600), 0); }, "Invalid argument (os error 22)"},
        {"a folder", [&] { fs::create_directory(list_file()); }, "Is a directory (os error 21)"},
        {"bytes that are not UTF-8", [&] { write_list("[\xff]"); }, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(list_file());
        c.make();
        const auto read = [] {
            std::lock_guard<std::mutex> held(workspace_list::lock::LOCK);
            return workspace_list::read_entries();
        }();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), std::string("workspace list: cannot read data/workspace-list.json: ") + c.os_text);
    }
}

TEST_F(WorkspaceListStore, WithoutAnAccountLoadLogsAndRemovalFailsTagged) {
    accounts::set_current(std::nullopt);
    testing_support::LogCapture log;
    EXPECT_TRUE(workspace_list::load().empty());
    ASSERT_EQ(log.lines().size(), 1u);
    // Nothing is wrong before the first sign-in: no error in the log.
    EXPECT_EQ(log.lines()[0].level, logging::Level::info);
    EXPECT_EQ(log.lines()[0].message, "no account has signed in");
    EXPECT_EQ(workspace_list::remove_workspace("/a").error(), "[rs:workspace_list::remove_workspace] no account has signed in");
}

TEST(WorkspaceListSteps, ReorderingFollowsTheLastPositionAndKeepsTheRestInOrder) {
    const Entries abc = {{"A", "/p/A", 1}, {"B", "/p/B", 2}, {"C", "/p/C", 3}};
    const struct {
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    } cases[] = {
        {{"/p/B", "/p/A"}, {"B", "A", "C"}},
        {{"/p/C", "/p/X"}, {"C", "A", "B"}},
        {{"/p/A", "/p/B", "/p/A"}, {"B", "A", "C"}},
        {{}, {"A", "B", "C"}},
        {{"/p/C/"}, {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.paths));
        const Entries next = workspace_list::reordered(abc, c.paths);
        EXPECT_EQ(names_of(next), c.expected);
        // Nothing but the order changes, so the Open Recent view stays.
        EXPECT_EQ(workspace_list::recent(next), workspace_list::recent(abc));
    }
}

TEST(WorkspaceListSteps, ClosedRaisesEveryEntryOfThePathAndNeverLowers) {
    const Entries entries = {{"a", "/a", 5}, {"b", "/b", 5}, {"a", "/a", 20}};
    EXPECT_EQ(workspace_list::closed(entries, "/a", 10), (Entries{{"a", "/a", 10}, {"b", "/b", 5}, {"a", "/a", 20}}));
    EXPECT_EQ(workspace_list::removed(entries, "/a"), (Entries{{"b", "/b", 5}}));
}

TEST(WorkspaceListSteps, CleanUpPicksGoneEntriesAndDropsOnlyThoseStillEqual) {
    const Entries snapshot = {{"shown", "/gone/shown", 1}, {"gone", "/gone/plain", 2},
                              {"session", SESSION_PATH, 3}, {"here", "/here", 4}, {"raised", "/gone/raised", 5}};
    std::vector<std::string> probed;
    const Entries gone = workspace_list::gone_entries(snapshot, {"/gone/shown"}, [&](const fs::path& folder) {
        probed.push_back(folder.string());
        return folder.string().starts_with("/gone/");
    });
    EXPECT_EQ(names_of(gone), (std::vector<std::string>{"gone", "session", "raised"}));
    // A shown folder is never probed, and a session path is not classified.
    EXPECT_EQ(probed, (std::vector<std::string>{"/gone/plain", "/here", "/gone/raised"}));

    Entries fresh = snapshot;
    fresh[4].last_opened_at = 6;  // raised between the snapshot and the locked re-read
    EXPECT_EQ(names_of(workspace_list::without(fresh, gone)), (std::vector<std::string>{"shown", "here", "raised"}));
}

TEST_F(WorkspaceListStore, CleanUpKeepsFoldersShownInAWindowAndDropsTheGone) {
    const fs::path here = folder("here");
    const fs::path shown = folders.path() / "shown-but-gone";
    // A NUL byte would cut the probed path back to `here`, which exists.
    const fs::path cut = here.string() + std::string(1, '\0') + "tail";
    write_entries({{"here", here, 1}, {"gone", folders.path() / "gone", 2}, {"shown", shown, 3}, {"session", SESSION_PATH, 4},
                   {"cut", cut, 5}});
    auto app = std::make_shared<tolvane::AppState>();
    app->windows.with([&](auto& windows) {
        windows["main"] = tolvane::WindowState{shown};
        windows["empty"] = tolvane::WindowState{};
    });
    tolvane::managed::manage(app);
    EXPECT_EQ(workspace_list::open_folders(), (std::set<std::string>{shown.string()}));
    const auto cleaned = workspace_list::clean_up();
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(names_of(*cleaned), (std::vector<std::string>{"here", "shown"}));
    EXPECT_EQ(names_of(workspace_list::load()), (std::vector<std::string>{"here", "shown"}));
    EXPECT_EQ(changes(), 1u);
}

TEST(WorkspaceListViews, RecentTakesTheTenNewestAndPlacesTheFirstEightInListOrder) {
    // Twelve entries; w3 and w4 share a time and keep their list order.
    const Entries entries = numbered_entries({1, 2, 50, 50, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(names_of(workspace_list::recent(entries)),
              (std::vector<std::string>{"w3", "w4", "w12", "w11", "w10", "w9", "w8", "w7", "w6", "w5"}));
    EXPECT_EQ(names_of(workspace_list::places(entries)),
              (std::vector<std::string>{"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"}));
    EXPECT_EQ(names_of(workspace_list::places(numbered_entries({1, 2}))), (std::vector<std::string>{"w1", "w2"}));
}

}  // namespace workspace_list_test
}  // namespace
