// The section readers shared by entry and activity files, and which activity a saved entry
// belongs to with which files.
#include "activity_capture/saved_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
namespace saved_entry_test {

namespace read = activity_capture::activity::read;
using Strings = std::vector<std::string>;

// A heading counts only with a newline before it and nothing after its words, so text that opens
// with "## Requests" has no such section. The body starts right after the heading's own newline
// and runs to the next second-level heading that a newline inside the body precedes. That is why
// the empty Requests section reads as "## Changes\n": its follower sits at the very start of the
// body.
TEST(SavedEntrySections, SectionIsFoundOnlyUnderItsExactHeading) {
    struct Row {
        std::string name;
        std::string text;
        std::string section;
        std::optional<std::string> found;
    };
    const std::vector<Row> rows = {
        {"ends at next heading", "# T\n\n## Requests\n\n- a\n\n## Changes\n\nx\n", "Requests", "\n- a\n\n"},
        {"runs to the end", "# T\n## Changes\n#### a · added\n", "Changes", "#### a · added\n"},
        {"third level stays inside", "\n## Requests\n### Group\n- a\n## Next\n", "Requests", "### Group\n- a\n"},
        {"heading with more words", "\n## Requests made\n- a\n", "Requests", std::nullopt},
        {"first line is no heading", "## Requests\n- a\n", "Requests", std::nullopt},
        {"empty section", "\n## Requests\n## Changes\n", "Requests", "## Changes\n"},
        {"missing", "\n## Changes\n", "Files", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read::section(row.text, row.section), row.found);
    }
}

TEST(SavedEntrySections, LineReadersFollowTheTable) {
    // A path ends at the first " · ", and exactly one space after the four marks is removed. So
    // "####  lead · x" keeps a leading space, and "####  · empty" leaves no path and is dropped.
    const std::optional<std::string> files =
        "#### docs/a.md · added · +3 −0\r\n\n#### docs/b c.md\n####  lead · x\n####  · empty\n- not a heading\n";
    EXPECT_EQ(read::headings(files, 2), (Strings{"docs/a.md", "docs/b c.md", " lead"}));
    EXPECT_EQ(read::headings(std::nullopt, 3), Strings{});
    // Written before plain headings, a heading's escapes are its path's own characters.
    const std::optional<std::string> escaped = "#### docs/\\[x\\]&#183;.md · added · +1 −0\n";
    // The second argument decides whether escapes are decoded: with 2 the text stays as written,
    // with 3 "\[" becomes "[" and "&#183;" becomes "·".
    EXPECT_EQ(read::headings(escaped, 2), Strings{"docs/\\[x\\]&#183;.md"});
    EXPECT_EQ(read::headings(escaped, 3), Strings{"docs/[x]·.md"});

    // A bullet needs "- " at the start of its line, which rules out "-two" and the indented one.
    // Text is trimmed, and a bullet left empty is dropped.
    const std::optional<std::string> list = "- one \n-two\n  - indented\n-   \n- three · x\n";
    EXPECT_EQ(read::bullets(list), (Strings{"one", "three · x"}));
    EXPECT_EQ(read::bullets(std::nullopt), Strings{});

    // Runs of spaces, tabs and newlines become one space and the ends are trimmed. The byte \xff
    // must come through unchanged, so the reader cannot insist on valid UTF-8.
    EXPECT_EQ(read::section_text(std::optional<std::string>("\n  Made the\tindex\n\nfaster. \n")),
              "Made the index faster.");
    EXPECT_EQ(read::section_text(std::nullopt), "");
    EXPECT_EQ(read::section_text(std::optional<std::string>(" a\xff \n b ")), "a\xff b");

    // The description ends at whichever of the two headings comes first, in either order. A longer
    // heading such as "## Key filesx" ends nothing and stays in the text.
    EXPECT_EQ(read::description_text("\nWhat it is.\n\n## Saves\n- s\n## Key files\n- k\n"), "What it is.");
    EXPECT_EQ(read::description_text("\nA.\n## Key files\nB\n## Saves\n"), "A.");
    EXPECT_EQ(read::description_text("  All of it.\n## Key filesx\n"), "All of it.\n## Key filesx");
}

TEST(SavedEntrySections, RequestsKeepTheirHeadingAndDropTheLastSeparator) {
    // Only the part after the last " · " is taken as the file list, so "one · two · a.md, b.md"
    // keeps "one · two". Unlike `bullets`, an empty bullet still yields a request, which keeps
    // positions in step with the per-request lists of an entry.
    const std::optional<std::string> section =
        "- loose · a.md\n### Docs index \n- one · two · a.md, b.md\n- \n- no files\nplain line\n### Other\n"
        "- last\n";
    const std::vector<read::Request> expected = {
        {std::nullopt, "loose"},
        {"Docs index", "one · two"},
        {"Docs index", ""},
        {"Docs index", "no files"},
        {"Other", "last"},
    };
    EXPECT_EQ(read::requests_of(section), expected);
    EXPECT_EQ(read::requests_of(std::nullopt), std::vector<read::Request>{});
}

// Builds an entry with three fixed files. `request_activities` and `request_files` run parallel to
// `requests` by index, and rows may leave either empty to stand for an entry that lacks it.
read::SavedEntry entry_of(Strings activities, std::vector<read::Request> requests,
                          std::vector<std::optional<std::string>> request_activities,
                          std::vector<Strings> request_files) {
    read::SavedEntry e;
    e.activities = std::move(activities);
    e.files = {"a.md", "b.md", "c.md"};
    e.requests = std::move(requests);
    e.request_activities = std::move(request_activities);
    e.request_files = std::move(request_files);
    return e;
}

// An entry belongs to an activity that it lists and, if it has requests, that at least one of them
// names. Without requests a listed activity gets all the entry's files; with requests the files of
// the matching ones are joined in order, repeats kept: {a, b} and {a} give a, b, a. The last row
// shows that `files_for` goes by the requests alone, so it can answer files where `belongs_to` is
// false.
TEST(SavedEntry, BelongsAndFilesFollowTheTable) {
    const std::vector<read::Request> two = {{std::nullopt, "r1"}, {std::nullopt, "r2"}};
    struct Row {
        std::string name;
        read::SavedEntry entry;
        std::string activity;
        bool belongs;
        Strings files;
    };
    const std::vector<Row> rows = {
        {"no requests, listed", entry_of({"A"}, {}, {}, {}), "A", true, {"a.md", "b.md", "c.md"}},
        {"no requests, not listed", entry_of({"A"}, {}, {}, {}), "B", false, {}},
        {"requests in A", entry_of({"A", "B"}, two, {"A", "B"}, {{"a.md"}, {"b.md"}}), "A", true, {"a.md"}},
        {"requests twice in A", entry_of({"A"}, two, {"A", "A"}, {{"a.md", "b.md"}, {"a.md"}}), "A", true,
         {"a.md", "b.md", "a.md"}},
        {"requests name no listed activity", entry_of({"A"}, two, {"X", std::nullopt}, {{"a.md"}, {"b.md"}}), "A",
         false, {}},
        {"requests without request_activities", entry_of({"A"}, two, {}, {}), "A", false, {}},
        {"requests without request_files", entry_of({"A"}, two, {"A", "A"}, {}), "A", true, {}},
        {"request in A but A not listed", entry_of({"B"}, two, {"A", "B"}, {{"a.md"}, {"b.md"}}), "A", false,
         {"a.md"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.entry.belongs_to(row.activity), row.belongs);
        EXPECT_EQ(row.entry.files_for(row.activity), row.files);
    }
}

}  // namespace saved_entry_test
}  // namespace
