// The activity entry: grouping a Save's files by folder, placing and naming the entry files, the
// front matter, the title and the file sections with their cut diffs, as a golden and in tables.
#include "activity_capture/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "activity_capture/requests/section.h"

namespace {
namespace entry_test {

namespace entry = activity_capture::entry;
using entry::BinarySizes;
using entry::Change;
using entry::ChangedFile;
using namespace std::chrono;

// Feeds fixed lists of changed files through the entry code and compares the resulting names,
// headers and text exactly. The main path splits a save into one entry per top-level folder,
// places those entries in folders that still exist, and renders them with shared metadata.
// Placement has to follow splitting, because it decides where an entry's relative path points.
// Fixed time and predictable ids make the output repeatable; the 250 milliseconds set here do not
// appear in it. Later tables check folder order, diff limits, headings and labels on their own.
system_clock::time_point saved_at() {
    return sys_days(year{2026} / month{3} / day{4}) + hours(5) + minutes(6) + seconds(7) + milliseconds(250);
}

// The author is a parameter because the name reaches the title, the header and the note under a
// cut diff. An empty name tests the "an unknown author" wording.
entry::SaveMeta meta(std::string author_name = "Zoë Ward") {
    entry::SaveMeta m;
    m.save_id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    m.workspace = "Site";
    m.session = "Fix docs";
    m.session_id = "s-1";
    m.author = {"u-7", std::move(author_name)};
    m.agents = {"claude (default)"};
    m.saved_at = saved_at();
    m.commit = "c0ffee1";
    m.app_version = "1.4.0";
    return m;
}

// Ids made in order: ...-000000000001, ...-000000000002, ...
std::function<std::string()> counting_ids() {
    auto next = std::make_shared<int>(0);
    // The counter sits behind a shared pointer, so copies of the returned function continue one
    // sequence instead of restarting. It is raised before use, so the first id ends in 1. One
    // digit is appended to eleven zeros, which keeps the last group at twelve characters for up to
    // nine ids.
    return [next] { return "01900000-0000-7000-8000-00000000000" + std::to_string(++*next); };
}

// The files are deliberately out of order: `docs/b.md` precedes `docs/a.md`, and the two are
// separated by a file from `src`. Grouping and sorting therefore both have to work. The list
// covers a text diff, a binary change and a file without any diff.
std::vector<ChangedFile> save_files() {
    return {
        {"x.md", Change::changed(), 1, 1, std::string("@@ -1 +1 @@\n-old\n+new\n")},
        {"docs/b.md", Change::changed(), 0, 0, BinarySizes{10, 12}},
        {"src/lib/c.rs", Change::deleted(), 0, 2, {}},
        {"docs/a.md", Change::added(), 3, 0, std::string("@@ -0,0 +1,3 @@\n+one\n+two\n+three\n")},
    };
}

// The expected text of the `docs` entry. Its counts come from this folder's two files alone: one
// added, one changed, and three lines added, all from `a.md`, since the binary file carries zero
// line counts. The author's name is quoted in the front matter, while the session name stays bare.
const char* const DOCS_ENTRY = R"(---
type: activity
schema: 3
id: 01900000-0000-7000-8000-000000000002
save_id: 0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6
kind: save
workspace: Site
folder: docs
session: Fix docs
session_id: s-1
author_id: u-7
author_name: "Zoë Ward"
agents: [claude (default)]
saved_at: 2026-03-04T05:06:07Z
files_added: 1
files_changed: 1
files_deleted: 0
lines_added: 3
lines_removed: 0
commit: c0ffee1
activities: []
requests_by: none
app: tolvane-desktop 1.4.0
---

# Save of session "Fix docs" by Zoë Ward, 2026-03-04 05:06 UTC

## Requests

No requests recorded.

## Changes

#### docs/a.md · added · +3 −0

```diff
@@ -0,0 +1,3 @@
+one
+two
+three
```

#### docs/b.md · changed · binary, 10 → 12 bytes

)";

TEST(Entry, OneSaveGivesAnEntryPerTopLevelFolderWithOneStamp) {
    auto entries = entry::split_by_folder(save_files(), counting_ids());
    // The set names the folders that exist, so both sub-folder entries may be stored in their own
    // folder.
    entry::place_entries(entries, {"docs", "src"});
    ASSERT_EQ(entries.size(), 3u);
    const auto m = meta();
    const std::vector<std::string> folders = {entries[0].folder, entries[1].folder, entries[2].folder};
    EXPECT_EQ(folders, (std::vector<std::string>{"/", "docs", "src"}));
    // Files are sorted by path within an entry; the input had `b.md` first.
    EXPECT_EQ(entries[1].files[0].path, "docs/a.md");
    EXPECT_EQ(entries[1].files[1].path, "docs/b.md");
    // The name joins the save time, with hyphens for colons, and the last eight digits of the
    // entry's id. The three entries share the time and differ in the id, which was handed out in
    // folder order.
    EXPECT_EQ(entries[0].relative_path(m), ".tolvane/activity/2026-03-04T05-06-07Z-00000001.md");
    EXPECT_EQ(entries[1].relative_path(m), "docs/.tolvane/activity/2026-03-04T05-06-07Z-00000002.md");
    EXPECT_EQ(entries[2].relative_path(m), "src/.tolvane/activity/2026-03-04T05-06-07Z-00000003.md");

    const auto text = activity_capture::requests::render(entries[1], m, {});
    EXPECT_EQ(text, DOCS_ENTRY);
    // The text was rendered with no requests, and such an entry is recognised as still waiting for
    // them.
    EXPECT_TRUE(activity_capture::requests::waiting_entry(text));
    // Counting the opening `---` as the first, these are the lines up to and including `commit`.
    // The `activities`, `requests_by` and `app` lines of the golden text come after them.
    EXPECT_EQ(entry::shared_header(entries[1], m).size(), 20u);
}

TEST(Entry, FreshIdsAreHyphenatedVersion7AndDistinct) {
    // Without a second argument the splitter makes its own ids, so only their shape and difference
    // can be checked.
    auto entries = entry::split_by_folder(save_files());
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> ids;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.id);
        ASSERT_EQ(e.id.size(), 36u);
        EXPECT_EQ(e.id[8], '-');
        EXPECT_EQ(e.id[13], '-');
        // Index 14 is the first character of the third group, where a UUID holds its version.
        EXPECT_EQ(e.id[14], '7');
        EXPECT_EQ(e.id[18], '-');
        EXPECT_EQ(e.id[23], '-');
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    // Thirty-two digits are grouped 8-4-4-4-12. Text of another length, like the five letters
    // below, comes back unchanged.
    EXPECT_EQ(entry::hyphenated("0190f3a1b2c37d4e8f90a1b2c3d4e5f6"), "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6");
    EXPECT_EQ(entry::hyphenated("short"), "short");
}

TEST(Entry, FoldersAndTheirOrderFollowTheTable) {
    struct Row {
        std::vector<std::string> paths;
        std::vector<std::string> folders;
    };
    // In the first row a leading slash, or a slash only at the end, leaves a file at the top,
    // while `a/b/` belongs to `a`. The second row shows plain byte order: space, `-`, `.`, `/`,
    // capitals, then small letters, so three folders come before the top-level `/`. The third puts
    // a name before longer names that begin with it.
    const std::vector<Row> rows = {
        {{"a.md", "/lead.md", "trail/", "a/b/c.md", "a/b/"}, {"/", "a"}},
        {{"z/1", "a/1", "/x", "-d/1", ".hidden/1", " sp/1", "B/1"}, {" sp", "-d", ".hidden", "/", "B", "a", "z"}},
        {{"ab/1", "a/1", "abc/1"}, {"a", "ab", "abc"}},
    };
    for (const auto& row : rows) {
        std::vector<ChangedFile> files;
        for (const auto& p : row.paths) files.push_back({p, Change::changed(), 0, 0, {}});
        std::vector<std::string> folders;
        for (const auto& e : entry::split_by_folder(files, counting_ids())) folders.push_back(e.folder);
        EXPECT_EQ(folders, row.folders);
    }
    std::vector<ChangedFile> files;
    for (const auto* p : {"/b", "a", "trail/"}) files.push_back({p, Change::changed(), 0, 0, {}});
    const auto top = entry::split_by_folder(files, counting_ids());
    ASSERT_EQ(top.size(), 1u);
    // Grouping does not tidy the paths: leading and trailing slashes are still there.
    EXPECT_EQ(top[0].files[0].path, "/b");
    EXPECT_EQ(top[0].files[1].path, "a");
    EXPECT_EQ(top[0].files[2].path, "trail/");
}

TEST(Entry, AFolderThatIsGoneIsStoredAtTheTopButKeepsItsName) {
    auto entries = entry::split_by_folder(save_files(), counting_ids());
    // `src` is missing from the set of existing folders, so its entry has to move.
    entry::place_entries(entries, {"docs"});
    EXPECT_TRUE(entries[0].in_own_folder);  // "/" is left alone
    EXPECT_TRUE(entries[1].in_own_folder);
    EXPECT_FALSE(entries[2].in_own_folder);
    // The moved entry lands beside the top-level one. The names still differ, because the ids end
    // in 1 and 3.
    EXPECT_EQ(entries[2].relative_path(meta()), ".tolvane/activity/2026-03-04T05-06-07Z-00000003.md");
    // The header keeps the original folder, so the place of the file alone does not tell which
    // folder an entry is about.
    EXPECT_EQ(entry::shared_header(entries[2], meta())[7], "folder: src");
    // Placement can be repeated and is decided afresh: `docs` was in its own folder after the
    // first call and is not after this one.
    entry::place_entries(entries, {});
    EXPECT_FALSE(entries[1].in_own_folder);
    // The match is exact, so `Docs` does not bring `docs` back to its folder.
    entry::place_entries(entries, {"Docs"});
    EXPECT_FALSE(entries[1].in_own_folder);
}

std::string lines(int count, const std::string& line = "+x") {
    std::string out;
    for (int i = 0; i < count; ++i) out += line + "\n";
    return out;
}

// The counts are fixed at +1 −0 whatever the diff holds. They are taken from the file record and
// not from the diff, so one heading fits each row of the table.
std::string section_of(std::string diff, std::string author = "Zoë Ward") {
    entry::Entry e{"/", {{"f.txt", Change::changed(), 1, 0, std::move(diff)}}, "id", true};
    return entry::file_sections(e, meta(std::move(author)));
}

TEST(Entry, DiffsAreCutAndFencedByTheTable) {
    const std::string heading = "#### f.txt · changed · +1 −0\n\n";
    // With its line feed this line takes 16,385 bytes, one more than 16 KiB, so not even the first
    // line fits.
    const std::string long_line(16'384, 'y');
    struct Row {
        std::string name;
        std::string diff;
        std::string author;
        std::string block;
    };
    // Two limits apply, and the note counts what was left out. 201 lines keep 200 and report 1.
    // Lines of 100 bytes stop at 163, or 16,300 bytes, because a 164th would reach 16,400; 170 -
    // 163 leaves 7. The fence is one backtick longer than the longest run in the diff, but at
    // least three, so five need six and two need three. Line feeds at the end are dropped, yet the
    // last carriage return stays.
    const std::vector<Row> rows = {
        {"200 lines whole", lines(200), "Zoë", "```diff\n" + lines(199) + "+x\n```\n\n"},
        {"201 lines cut", lines(201), "Zoë",
         "```diff\n" + lines(200) +
             "… cut after 200 lines; 1 more lines changed. The full change is in the save on Zoë's computer.\n```\n\n"},
        {"first line too long", long_line + "\n+b\n", "",
         "```diff\n… cut after 0 lines; 2 more lines changed. The full change is in the save on an unknown author's "
         "computer.\n```\n\n"},
        {"byte limit", lines(170, std::string(99, 'z')), "Zoë",
         "```diff\n" + lines(163, std::string(99, 'z')) +
             "… cut after 163 lines; 7 more lines changed. The full change is in the save on Zoë's computer.\n```\n\n"},
        {"five backticks", "+a `````b\n", "Zoë", "``````diff\n+a `````b\n``````\n\n"},
        {"two backticks", "+``\n", "Zoë", "```diff\n+``\n```\n\n"},
        {"carriage returns kept when whole", "+a\r\n+b\r\n\n\n", "Zoë", "```diff\n+a\r\n+b\r\n```\n\n"},
        {"empty", "", "Zoë", ""},
        {"only line feeds", "\n\n", "Zoë", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(section_of(row.diff, row.author), heading + row.block);
    }
}

TEST(Entry, MoreThanAHundredFilesGiveTheNoteAndNoDiff) {
    // These counts lie on either side of the limit: a hundred files still show their diffs, one
    // more does not.
    for (const std::size_t count : {100u, 101u}) {
        SCOPED_TRACE(count);
        entry::Entry e{"docs", {}, "id", true};
        for (std::size_t i = 0; i < count; ++i) {
            // Starting at 1000 gives the names equal length, so text order and number order agree.
            e.files.push_back({"docs/f" + std::to_string(1000 + i), Change::added(), 1, 0, std::string("+a\n")});
        }
        const auto text = entry::file_sections(e, meta());
        const std::string note = "*101 files changed in this folder; more than 100, so only their counts are listed.*\n\n";
        const std::string first = "#### docs/f1000 · added · +1 −0\n\n";
        if (count == 100) {
            const std::string expected = first + "```diff\n+a\n```\n\n";
            EXPECT_EQ(text.substr(0, expected.size()), expected);
        } else {
            const std::string expected = note + first + "#### docs/f1001 · added · +1 −0\n\n";
            EXPECT_EQ(text.substr(0, expected.size()), expected);
            // The comparison above covers only the beginning. This one shows that no later file
            // has a diff block either.
            EXPECT_EQ(text.find("```"), std::string::npos);
        }
    }
}

TEST(Entry, HeadingsLabelsAndCountsFollowTheTable) {
    entry::Entry e{"src",
                   {
                       {"src/a", Change::added(), 5, 0, {}},
                       {"src/b", Change::renamed("old/b"), 2, 1, std::string("+z\n")},
                       {"src/c", Change::deleted(), 0, 9, BinarySizes{7, 0}},
                       {"src/d", Change::changed(), 1, 1, {}},
                   },
                   "id",
                   true};
    // A binary file shows its sizes in place of line counts, even though `src/c` carries 9 removed
    // lines. The added file has no diff and so gets a heading alone.
    EXPECT_EQ(entry::file_sections(e, meta()),
              "#### src/a · added · +5 −0\n\n"
              "#### src/b · renamed from old/b · +2 −1\n\n```diff\n+z\n```\n\n"
              "#### src/c · deleted · binary, 7 → 0 bytes\n\n"
              "#### src/d · changed · +1 −1\n\n");
    const auto header = entry::shared_header(e, meta());
    // A rename counts as changed, so `src/b` and `src/d` make 2. Lines added are 5 + 2 + 0 + 1 =
    // 8. Lines removed are 0 + 1 + 9 + 1 = 11, which includes the binary file's 9 although its
    // heading hides them.
    EXPECT_EQ(std::vector<std::string>(header.begin() + 14, header.begin() + 19),
              (std::vector<std::string>{"files_added: 1", "files_changed: 2", "files_deleted: 1", "lines_added: 8",
                                        "lines_removed: 11"}));
    auto m = meta("");
    m.session = "two\r\nlines\nhere";
    m.commit = "9abc";
    // The carriage return and the line feed become one space apiece, hence two spaces after "two".
    // The title stays on one line.
    EXPECT_EQ(entry::heading(m), "# Save of session \"two  lines here\" by an unknown author, 2026-03-04 05:06 UTC\n\n");
    const auto quoted = entry::shared_header(e, m);
    // The front matter keeps what the title flattens: the line breaks are escaped inside quotes,
    // so the exact name can be recovered.
    EXPECT_EQ(quoted[8], "session: \"two\\r\\nlines\\nhere\"");
    // The replacement wording belongs to the title only; the header stores the name as empty.
    EXPECT_EQ(quoted[11], "author_name: \"\"");
    // This commit starts with a digit and is quoted, whereas `c0ffee1` in the golden text is not.
    EXPECT_EQ(quoted[19], "commit: \"9abc\"");
}

TEST(Entry, ChangeLabelsReadBack) {
    struct Row {
        std::string label;
        std::optional<Change> change;
    };
    // The space after "from" is part of the prefix. With it, an empty old path is accepted;
    // without it, the label is rejected. Case matters too.
    const std::vector<Row> rows = {
        {"added", Change::added()},
        {"changed", Change::changed()},
        {"deleted", Change::deleted()},
        {"renamed from a/b c", Change::renamed("a/b c")},
        {"renamed from ", Change::renamed("")},
        {"renamed from", std::nullopt},
        {"renamed", std::nullopt},
        {"Added", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Change::from_label(row.label), row.change);
        // Rejected labels have no change to turn back into text, so only the accepted ones are
        // checked in both directions.
        if (row.change) {
            EXPECT_EQ(row.change->label(), row.label);
        }
    }
    EXPECT_EQ(entry::kind_name(Change::Kind::renamed), "renamed");
    EXPECT_EQ(entry::missing_from_label("nothing-said"), entry::MissingReason::nothing_said);
    // "none" means that no reason is given, so it reads back as no value.
    EXPECT_EQ(entry::missing_from_label("none"), std::nullopt);
}

TEST(Entry, CallDiffsAreCutAtACharacterThenALine) {
    // With its line feed and 1,000 more characters the diff passes 16,384 bytes. The cut falls
    // inside the second line, which is then dropped whole, leaving these 16,000.
    const std::string big_line(16'000, 'a');
    // The two bytes of "é" straddle the 16,384 limit. Cutting there would leave half a character,
    // so the cut moves back to 16,383. There is no line feed to go back to, so that whole
    // beginning is kept.
    const std::string multibyte = std::string(16'383, 'b') + "é tail";
    struct Row {
        std::string name;
        ChangedFile file;
        std::optional<std::string> diff;
    };
    // A binary file, a missing diff and one made only of line feeds all give no value, not an
    // empty text.
    const std::vector<Row> rows = {
        {"binary", {"p", Change::changed(), 0, 0, BinarySizes{1, 2}}, std::nullopt},
        {"none", {"p", Change::changed(), 0, 0, {}}, std::nullopt},
        {"only line feeds", {"p", Change::changed(), 0, 0, std::string("\n\n")}, std::nullopt},
        {"whole", {"p", Change::changed(), 0, 0, std::string("+a\n+b\n\n")}, std::string("+a\n+b")},
        {"cut back to a line", {"p", Change::changed(), 0, 0, big_line + "\n" + std::string(1000, 'c')}, big_line},
        {"cut inside a character", {"p", Change::changed(), 0, 0, multibyte}, std::string(16'383, 'b')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(entry::call_diff(row.file), row.diff);
    }
}

}  // namespace entry_test
}  // namespace
