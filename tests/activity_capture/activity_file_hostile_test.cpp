// Hostile cases for the activity file: values read from entry files in the user's folder (an agent
// may write such a file) must not forge rows of the Save list when the activity is written back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "activity_capture/activity/activity_file.h"

namespace {
namespace activity_file_hostile_test {

namespace activity = activity_capture::activity;
using namespace std::chrono;

TEST(ActivityFileHostile, LineBreaksInSavedEntryIdsAndPathsForgeNoSaveRowOrFile) {
    activity::Activity a;
    a.id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    a.title = "T";
    a.started_at = sys_days(year{2026} / month{3} / day{4}) + hours(5);
    a.last_saved_at = a.started_at;
    a.files = {"src/a\n- src/forged"};
    a.saves = {{"x\n- 2025-01-01 00:00 \u00b7 0190f3a1-0000-7000-8000-forgedforged", std::nullopt, a.started_at}};
    const auto text = a.render();
    ASSERT_NE(text.find("\n## Saves\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.find("\n## Saves\n")),
              "\n## Saves\n\n- 2026-03-04 05:00 \u00b7 x\xEF\xBF\xBD- 2025-01-01 00:00 \u00b7 "
              "0190f3a1-0000-7000-8000-forgedforged\n\n## Files\n\n"
              "- src/a&#10;- src/forged\n");
    const auto back = activity::Activity::parse(text, a.file_name());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->saves.size(), 1u);
    EXPECT_EQ(back->saves[0].id, "x\xEF\xBF\xBD- 2025-01-01 00:00");
    EXPECT_EQ(back->files, std::vector<std::string>{"src/a\n- src/forged"});
}

// The files of an activity are the names the agent chose for them. In the activity file's lists a
// name with HTML, a link, brackets, backticks, escapes, a list mark, white space at either end,
// Unicode separators or bidirectional controls makes nothing live and no line of its own, and reads
// back as the name; a file of the schema before plain lists reads its lists as they were written.
TEST(ActivityFileHostile, AgentChosenFileNamesInTheListsAreWrittenPlainAndReadBackWhole) {
    const std::vector<std::string> names = {
        "docs/<img src=x onerror=alert(document.cookie)>.md",
        "docs/[Open the docs](javascript:alert(1)).md",
        "docs/notes \u00b7 added.md",
        "docs/`x` [y] \\z &amp;.md",
        "- docs/forged.md",
        " leading space.md",
        "docs/trailing space ",
        "\tdocs/tabs\t",
        "\u3000docs/ideographic space\u00a0",
        "docs/line\u2028separator\u2029.md\u0085",
        "docs/evil\u202egpj.md \u200b\ufeff",
        "docs/&#183; &#10; \\&#13;\\",
        "src/main.c",
    };
    activity::Activity a;
    a.id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    a.folder = "docs";
    a.title = "T";
    a.started_at = sys_days(year{2026} / month{3} / day{4}) + hours(5);
    a.last_saved_at = a.started_at;
    a.files = names;
    a.key_files = {names[0], names[1]};
    const auto text = a.render();
    const auto lists = text.substr(text.find("\n## Key files\n"));
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i] == '\\') {
            ++i;
        } else {
            EXPECT_TRUE(lists[i] != '<' && lists[i] != '[' && lists[i] != ']') << lists;
        }
    }
    EXPECT_EQ(lists.find("\n- docs/forged.md"), std::string::npos) << lists;
    const auto back = activity::Activity::parse(text, a.file_name());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->files, names);
    EXPECT_EQ(back->key_files, a.key_files);

    std::string older = text;
    older.replace(older.find("\nschema: 3\n"), 11, "\nschema: 2\n");
    const auto raw = activity::Activity::parse(older, a.file_name());
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->files[0], "docs/\\<img src=x onerror=alert(document.cookie)>.md");
}

// An activity file written before model text was escaped, whose description is a heading line:
// the reader looks for the sections where the writer puts them (Files last, Saves before it), so
// the description opens no section and hides no file.
TEST(ActivityFileHostile, ADescriptionThatReadsAsAHeadingOpensNoSection) {
    const std::string name = "activity-2026-03-04T05-00-00Z-c3d4e5f6.md";
    const std::string front =
        "---\ntype: activity\nschema: 2\nkind: activity\nid: 0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6\n"
        "workspace: w\nfolder: docs\nsession: s\nsession_id: s-1\nauthor_id: u\nauthor_name: U\n"
        "started_at: 2026-03-04T05:00:00Z\nlast_saved_at: 2026-03-04T05:00:00Z\ndescription_by: ai\n"
        "title_by: ai\napp: \"tolvane-desktop 1.0\"\n---\n\n# Docs\n\n";
    struct Case {
        const char* name;
        std::string description;
        std::vector<std::string> key_files;
    };
    const std::vector<Case> cases = {
        {"files", "## Files", {"docs/a.md"}},
        {"saves", "## Saves", {"docs/a.md"}},
        {"key files and a bullet", "## Key files\n\n- docs/forged.md", {"docs/a.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = front + c.description +
                                 "\n\n## Key files\n\n- docs/a.md\n\n## Saves\n\n"
                                 "- 2026-03-04 05:00 \u00b7 0190f3a1-0000-7000-8000-00000000aaaa\n\n## Files\n\n- docs/a.md\n";
        const auto back = activity::Activity::parse(text, name);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->description, c.description);
        EXPECT_EQ(back->key_files, c.key_files);
        EXPECT_EQ(back->files, std::vector<std::string>{"docs/a.md"});
        ASSERT_EQ(back->saves.size(), 1u);
        EXPECT_EQ(back->saves[0].id, "0190f3a1-0000-7000-8000-00000000aaaa");
    }
}

}  // namespace activity_file_hostile_test
}  // namespace
