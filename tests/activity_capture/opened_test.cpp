// An opened activity: the fold of its Saves' file changes (one table), and the read of real activity
// and entry files (found and gone Saves, links, paths that name no activity) through the command.
#include "activity_capture/opened.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "activity_capture/commands.h"
#include "activity_capture/feed.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace opened_test {

namespace fs = std::filesystem;
using activity_capture::entry::Change;
using activity_capture::opened::Changes;
using activity_capture::opened::Fold;
using activity_capture::opened::FileChange;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// Flattens a row to one short line so that whole results compare as lists of strings. A row
// without a change prints "-", as in "z -", and a rename also shows where the file came from, as
// in "b renamed from a".
std::string row_text(const std::pair<std::string, std::optional<FileChange>>& row) {
    std::string text = row.first + " ";
    if (!row.second) return text + "-";
    switch (row.second->kind) {
        case FileChange::Kind::fresh: return text + "new";
        case FileChange::Kind::edited: return text + "edited";
        case FileChange::Kind::deleted: return text + "deleted";
        case FileChange::Kind::renamed: return text + "renamed from " + row.second->from;
    }
    return text;
}

std::pair<std::string, Change> add(std::string p) { return {std::move(p), Change::added()}; }
std::pair<std::string, Change> edit(std::string p) { return {std::move(p), Change::changed()}; }
std::pair<std::string, Change> del(std::string p) { return {std::move(p), Change::deleted()}; }
// The pair is keyed by the path after the change, so the arguments swap places: mv("a", "b") gives
// {"b", renamed from "a"}.
std::pair<std::string, Change> mv(std::string from, std::string to) { return {std::move(to), Change::renamed(std::move(from))}; }

TEST(OpenedFold, RowsFollowTheTable) {
    struct Case {
        const char* name;
        // Oldest Save first; each inner list is one Save. Changes within a Save are taken together
        // against the paths before it: a→b and b→a in one Save leave two renamed files, while the
        // same moves in two Saves bring one file back to "a", which then counts as edited.
        std::vector<Changes> saves;
        // Limits which tracked files get a row: "x" is edited in one case but not listed, so it
        // has none. A listed path that no Save changed still gets a row, without a change.
        std::vector<std::string> files;
        // Key files come before the other rows, which are sorted by bytes. Two names of one file
        // still give a single row.
        std::vector<std::string> key_files;
        std::vector<std::string> rows;
    };
    // The expected kind compares the state before the first Save with the state after the last.
    // Delete, then add is "edited", because the file was there at the start; add, delete, add is
    // "new", because it was not. A file that ends deleted keeps a row, also when the activity
    // itself created it, and the row carries its first path.
    const std::vector<Case> cases = {
        {"added then edited is new", {{add("f")}, {edit("f")}}, {"f"}, {}, {"f new"}},
        {"edited then renamed", {{edit("a")}, {mv("a", "b")}}, {"a", "b"}, {}, {"b renamed from a"}},
        {"renamed twice", {{mv("a", "b")}, {mv("b", "c")}}, {"b", "c"}, {}, {"c renamed from a"}},
        {"renamed there and back", {{mv("a", "b")}, {mv("b", "a")}}, {"a", "b"}, {}, {"a edited"}},
        {"one Save exchanges two paths", {{mv("a", "b"), mv("b", "a")}}, {"a", "b"}, {}, {"a renamed from b", "b renamed from a"}},
        {"deleted then added again, existed before", {{del("f")}, {add("f")}}, {"f"}, {}, {"f edited"}},
        {"added, deleted, added", {{add("f")}, {del("f")}, {add("f")}}, {"f"}, {}, {"f new"}},
        {"created then deleted", {{add("f")}, {del("f")}}, {"f"}, {}, {"f deleted"}},
        {"renamed then deleted shows its first path", {{mv("a", "b")}, {del("b")}}, {"b"}, {}, {"a deleted"}},
        {"a listed file no Save changed", {{edit("a")}}, {"a", "z"}, {}, {"a edited", "z -"}},
        {"a held key file comes first", {{edit("a"), edit("z")}}, {"a", "z"}, {"z"}, {"z edited", "a edited"}},
        {"two key files of one file give one row", {{mv("a", "b")}}, {"a", "b"}, {"a", "b"}, {"b renamed from a"}},
        {"a key file nobody changed", {{}}, {"k", "a"}, {"k"}, {"k -", "a -"}},
        {"a tracked file outside the activity's files", {{edit("x"), edit("a")}}, {"a"}, {}, {"a edited"}},
        {"other rows sorted by bytes", {{add("b"), add("B"), add("a")}}, {"B", "a", "b"}, {}, {"B new", "a new", "b new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activity_capture::activity::Activity activity;
        activity.files = c.files;
        activity.key_files = c.key_files;
        std::vector<std::string> rows;
        for (const auto& row : activity_capture::opened::rows(Fold::of(c.saves), activity)) rows.push_back(row_text(row));
        EXPECT_EQ(rows, c.rows);
    }
}

// Three renames lead one file round a circle, a→b→c→a. The last returns to a known name, so names
// stays at three, in the order first seen, and "at" holds one entry for the file rather than one
// for each name it has had.
TEST(OpenedFold, TrackedFilesKeepEveryNameOnce) {
    const Fold fold = Fold::of({{mv("a", "b")}, {mv("b", "c")}, {mv("c", "a")}});
    ASSERT_EQ(fold.files.size(), 1u);
    EXPECT_EQ(fold.files[0].names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fold.files[0].path, "a");
    EXPECT_EQ(fold.at.size(), 1u);
    EXPECT_EQ(activity_capture::opened::Tracked::make(std::nullopt, "n").names, std::vector<std::string>{"n"});
}

// Hand-written files as Save recording and Activity requests leave them.
const std::string ACT = "0190aaaa-0000-7000-8000-00000000a0a1";

// Two padded digits complete a 36-character id for n from 0 to 99; entry_name cuts its tail by
// position and counts on that length.
std::string entry_id(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0190bbbb-0000-7000-8000-0000000000%02d", n);
    return buf;
}

// substr(28) takes the last eight characters of the id, which must fit the id inside the file. For
// n = 1 the name is 2025-03-01T09-01-00Z-00000001.md. n must be a single digit, because the minute
// is written as a fixed 0 followed by n.
std::string entry_name(int n) { return "2025-03-01T09-0" + std::to_string(n) + "-00Z-" + entry_id(n).substr(28) + ".md"; }

// extra goes inside the front matter, so it must be whole lines ending in a line feed; otherwise
// it would run into the workspace key. body follows the heading and brings its own sections.
std::string entry_text(int n, const std::string& body, const std::string& extra = "") {
    return "---\ntype: activity\nkind: save\nschema: 2\nid: " + entry_id(n) + "\nsaved_at: 2025-03-01T09:0" +
           std::to_string(n) + ":00Z\nactivities: [" + ACT + "]\n" + extra +
           "workspace: ws\nfolder: /\nsession: Morning\nsession_id: s-1\nauthor_id: u1\nauthor_name: \"Zoë\"\n"
           "app: \"tolvane-desktop 1.2.3\"\n---\n\n# Save of Morning\n\n" + body;
}

// The counts in the front matter are fixed text, 3 Saves and 2 files, and do not follow the
// arguments.
std::string activity_text(const std::vector<std::string>& save_lines, const std::vector<std::string>& files) {
    std::string text = "---\ntype: activity\nschema: 2\nkind: activity\nid: " + ACT +
                       "\nworkspace: ws\nfolder: /\nsession: Morning\nsession_id: s-1\nauthor_id: u1\n"
                       "author_name: \"Zoë\"\nagents: [claude, codex]\nstarted_at: 2025-03-01T09:00:00Z\n"
                       "last_saved_at: 2025-03-01T09:03:00Z\nsaves: 3\nfiles_changed: 2\ndescription_by: ai\n"
                       "title_by: ai\nkey_files_by: none\napp: \"tolvane-desktop 1.2.3\"\n---\n\n# Docs index\n\n"
                       "Moved the index twice.\n\n## Saves\n\n";
    for (const auto& line : save_lines) text += "- " + line + "\n";
    text += "\n## Files\n\n";
    for (const auto& f : files) text += "- " + f + "\n";
    return text;
}

const std::string ACT_NAME = "activity-2025-03-01T09-00-00Z-0000a0a1.md";

// Each test starts from an activity of three Saves in a fresh workspace and may replace single
// files before it reads. The managed state outlives a test, so it is emptied both before and
// after.
class OpenedRead : public ::testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        tolvane::managed::manage(std::make_shared<activity_capture::feed::ListingCache>());
        activity_capture::register_view_commands(commands);
        // The command's only argument is the path, so its workspace has to come from an open
        // window.
        tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
            tolvane::WindowState window;
            window.workspace_folder = ws();
            windows["main"] = std::move(window);
        });
        // Three Saves: a→b, b→c (with a request for this activity), and one whose entry is gone.
        write_file(dir() / entry_name(1), entry_text(1, "## Files\n\n#### b · renamed from a · +0 −0\n"));
        // Both request lists in the front matter have two members, so the empty second bullet has
        // to stay to make two requests. The first belongs to this activity; "-" marks the second
        // as belonging to none, and it stays out of the expected answer.
        write_file(dir() / entry_name(2),
                   entry_text(2, "## Requests\n\n### Docs index\n- Move the index again · claude\n- \n\n## Files\n\n"
                                 "#### c · renamed from b\n#### other.md · added · +1 −0\n",
                              "request_files: [[\"c\"], [\"other.md\"]]\nrequest_activities: [" + ACT + ", -]\n"));
        // A Save line holds the time, the id and an optional short text. Save 1 has no text, Save
        // 2 has one that differs from its recorded request, and Save 3 has nothing but this line.
        write_file(dir() / ACT_NAME,
                   activity_text({"2025-03-01 09:01 · " + entry_id(1), "2025-03-01 09:02 · " + entry_id(2) + " · Move it",
                                  "2025-03-01 09:03 · " + entry_id(3) + " · Tidy the index"},
                                 {"b", "c"}));
        // Only "c" is on disk, which is why "c" can be opened and "b" cannot.
        write_file(ws() / "c", "index\n");
    }
    void TearDown() override { tolvane::managed::clear(); }
    fs::path ws() const { return work.path(); }
    fs::path dir() const { return work.path() / ".tolvane/activity"; }
    testing_support::CommandAnswer call(const std::string& path) {
        return testing_support::call_command(commands, "read_opened_activity", json{{"path", path}});
    }
    TempDir work;
    tolvane::Commands commands;
};

// Save 1 moves a to b and Save 2 moves b to c, so the listed files b and c become one row, c
// renamed from a. Save 2 shows its recorded request rather than the text on its line; for Save 3
// that line supplies both the time and the request.
TEST_F(OpenedRead, FoldsTheFoundSavesAndListsTheGoneOne) {
    // Compared as text with dump(), so the keys must stand in the order in which to_json writes
    // them.
    const std::string expected = testing_support::compact_json(R"({
      "id": ")" + ACT + R"(",
      "title": "Docs index",
      "description": "Moved the index twice.",
      "author_id": "u1",
      "author_name": "Zoë",
      "agents": ["claude", "codex"],
      "files": [{"path": "c", "change": {"kind": "renamed", "from": "a"}, "can_open": true}],
      "saves": [
        {"id": ")" + entry_id(1) + R"(", "saved_at": "2025-03-01T09:01:00Z", "requests": [], "files": ["b"]},
        {"id": ")" + entry_id(2) + R"(", "saved_at": "2025-03-01T09:02:00Z", "requests": ["Move the index again"], "files": []},
        {"id": ")" + entry_id(3) + R"(", "saved_at": "2025-03-01T09:03:00Z", "requests": ["Tidy the index"], "files": []}
      ]
    })");
    // The outer result tells whether reading failed, the optional inside it whether the path named
    // an activity.
    auto opened = activity_capture::opened::read(ws(), ".tolvane/activity/" + ACT_NAME);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ(activity_capture::opened::to_json(**opened).dump(), expected);
    // The command gives the same (the dispatcher's copy sorts keys), also for an absolute path.
    auto answer = call((dir() / ACT_NAME).string());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json::parse(expected));
}

TEST_F(OpenedRead, ASchemaOneEntryFoldsFromItsChangesSection) {
    std::string older = entry_text(1, "## Why\n\nIt was misplaced.\n\n## Changes\n\n#### b · renamed from a\n");
    older.replace(older.find("schema: 2"), 9, "schema: 1");
    write_file(dir() / entry_name(1), older);
    // The blanks around the path and the doubled slash are tolerated; it still names the same
    // file.
    auto opened = activity_capture::opened::read(ws(), "  .tolvane//activity/" + ACT_NAME + " ");
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->has_value());
    ASSERT_EQ((*opened)->files.size(), 1u);
    EXPECT_EQ((*opened)->files[0].path, "c");
    EXPECT_EQ((*opened)->files[0].change, (FileChange{FileChange::Kind::renamed, "a"}));
    EXPECT_EQ((*opened)->saves[0].files, std::vector<std::string>{"b"});
}

TEST_F(OpenedRead, AnEntryOfAnotherIdOrALinkedEntryCountsAsGone) {
    // Entry 1's file now holds an entry of another id; entry 2's is a link to a copy outside.
    TempDir outside;
    const std::string moved = entry_text(2, "## Files\n\n#### c · renamed from b\n",
                                         "request_files: [[\"c\"]]\nrequest_activities: [" + ACT + "]\n");
    // A sound entry at the far end of the link, so the link itself is what makes it count as gone.
    write_file(outside.path() / entry_name(2), moved);
    fs::remove(dir() / entry_name(2));
    fs::create_symlink(outside.path() / entry_name(2), dir() / entry_name(2));
    std::string other = entry_text(1, "## Files\n\n#### b · renamed from a\n");
    // The new id ends in the same eight characters as the old one, so the file name still fits and
    // the mismatch is with the id on the Save line.
    other.replace(other.find(entry_id(1)), entry_id(1).size(), "0190cccc-0000-7000-8000-000000000001");
    write_file(dir() / entry_name(1), other);
    auto opened = activity_capture::opened::read(ws(), ".tolvane/activity/" + ACT_NAME);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->has_value());
    const auto& saves = (*opened)->saves;
    ASSERT_EQ(saves.size(), 3u);
    // With no entry to read, the text on the Save line stands in for the requests; Save 1 has none
    // there.
    EXPECT_EQ(saves[0].requests, std::vector<std::string>{});
    EXPECT_EQ(saves[1].requests, std::vector<std::string>{"Move it"});
    EXPECT_TRUE(saves[1].files.empty());
    // No Save was found: the files are the activity's own, unchanged.
    ASSERT_EQ((*opened)->files.size(), 2u);
    EXPECT_EQ((*opened)->files[0].path, "b");
    EXPECT_FALSE((*opened)->files[0].change.has_value());
    EXPECT_FALSE((*opened)->files[0].can_open);
    EXPECT_TRUE((*opened)->files[1].can_open);
}

TEST_F(OpenedRead, PathsThatNameNoActivityAnswerTheText) {
    TempDir outside;
    write_file(outside.path() / "activity" / ACT_NAME, testing_support::read_file(dir() / ACT_NAME));
    fs::create_directories(ws() / "lib");
    fs::create_symlink(outside.path(), ws() / "lib/.tolvane");
    fs::create_directories(ws() / "src/.tolvane/activity");
    // The target is the real activity inside the workspace, so the refusal depends on the link
    // alone.
    fs::create_symlink(dir() / ACT_NAME, ws() / "src/.tolvane/activity" / ACT_NAME);
    write_file(dir() / "activity-2025-03-01T09-00-00Z-0000b0b1.md", "---\ntype: activity\n---\n");
    const std::vector<std::string> paths = {
        ".tolvane/activity/" + entry_name(1),                  // an entry file
        "lib/.tolvane/activity/" + ACT_NAME,                  // an activity folder outside the workspace
        "src/.tolvane/activity/" + ACT_NAME,                  // a link named like the activity
        ".tolvane/activity/activity-2025-03-01T09-00-00Z-0000b0b1.md",  // not an activity
        ".tolvane/activity/activity-missing-00000000.md",    // no such file
        "../" + ws().filename().string() + "/.tolvane/activity/" + ACT_NAME,  // leads out first
        "/elsewhere/.tolvane/activity/" + ACT_NAME,           // absolute, elsewhere
        ACT_NAME,                                             // not in an activity folder
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto answer = call(path);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, json("No activity file at that path"));
    }
    // Has to come after the loop, since those calls need the window. A good path then gets a
    // different text.
    tolvane::managed::get<tolvane::AppState>().windows.with([](auto& windows) { windows.clear(); });
    EXPECT_EQ(call(".tolvane/activity/" + ACT_NAME).value, json("No workspace folder open"));
}

}  // namespace opened_test
}  // namespace
