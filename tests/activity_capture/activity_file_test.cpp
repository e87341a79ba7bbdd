// The activity file: rendering, parsing back under its own name, the Save list, and the rebuild
// from the entries that belong to it.
#include "activity_capture/activity/activity_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "activity_capture/saved_entry.h"
#include "lib/time_text.h"

namespace {
namespace activity_file_test {

using namespace activity_capture::activity;
using activity_capture::entry::Author;
using activity_capture::activity::read::SavedEntry;
using Strings = std::vector<std::string>;

// Checks that an activity survives the trip from object to text and back, and that its derived
// fields can be recomputed from saved entries. One fixed object and its exact text form serve as
// shared fixtures: render must produce that text, and the parse tests alter a piece of it and look
// at what comes back. Parsing also takes a file name, which must agree with the id inside the
// text. The rebuild tests work on hand-made entries instead. Time literals are dereferenced
// without a check, so each must be valid RFC 3339.
Time utc(std::string_view text) { return *tolvane::parse_rfc3339(text); }

// Each test gets its own copy to change. The values are picked to reach different rendering cases:
// a non-ASCII author name, an agent with a colon, a description with a line break, and one Save
// with a gloss beside one without.
Activity sample() {
    Activity a;
    a.id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    a.workspace = "My Project";
    a.folder = "docs";
    a.session = "Session 2";
    a.session_id = "s-1";
    a.author = Author{"u-7", "Zo\u00eb"};
    a.agents = {"claude (default)", "openai (m: 1)"};
    a.description_by = DescriptionBy::ai();
    a.description_model = "claude (m1)";
    a.app = "0.69.0";
    a.title_by = DescriptionBy::ai();
    a.key_files_by = DescriptionBy::none();
    a.generated_title = "Docs index";
    a.description_through = "0190f3a1-0000-7d4e-8f90-00000000e5f6";
    a.title = "Docs index";
    a.description = "Wrote the index\nof the docs.";
    a.key_files = {"docs/a.md"};
    // Save times sit on whole minutes because the Saves list is written without seconds. A time
    // such as 10:00:59 would come back as 10:00:00 and break the comparison of whole objects.
    a.saves = {SaveRow{"0190f3a1-0000-7d4e-8f90-00000000e5f6", "Add an index", utc("2025-01-02T03:04:00Z")},
               SaveRow{"0190f3a1-0000-7d4e-8f90-00000000aaaa", std::nullopt, utc("2025-01-03T10:00:00Z")}};
    a.files = {"docs/a.md", "docs/b.md"};
    a.started_at = utc("2025-01-02T03:04:05Z");
    a.last_saved_at = utc("2025-01-03T10:00:00Z");
    return a;
}

// The counts after saves and files_changed come from the two lists, so a change to either list in
// the sample needs a change here too. Quotes surround the values with a non-ASCII letter or a
// colon followed by a blank. The second Save has no gloss, so its line stops after the id with no
// separator.
const char* const SAMPLE_TEXT =
    "---\n"
    "type: activity\n"
    "schema: 3\n"
    "kind: activity\n"
    "id: 0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6\n"
    "workspace: My Project\n"
    "folder: docs\n"
    "session: Session 2\n"
    "session_id: s-1\n"
    "author_id: u-7\n"
    "author_name: \"Zo\u00eb\"\n"
    "agents: [claude (default), \"openai (m: 1)\"]\n"
    "started_at: 2025-01-02T03:04:05Z\n"
    "last_saved_at: 2025-01-03T10:00:00Z\n"
    "saves: 2\n"
    "files_changed: 2\n"
    "description_by: ai\n"
    "title_by: ai\n"
    "key_files_by: none\n"
    "generated_title: Docs index\n"
    "description_through: 0190f3a1-0000-7d4e-8f90-00000000e5f6\n"
    "description_model: claude (m1)\n"
    "app: tolvane-desktop 0.69.0\n"
    "---\n"
    "\n"
    "# Docs index\n"
    "\n"
    "Wrote the index of the docs.\n"
    "\n"
    "## Key files\n"
    "\n"
    "- docs/a.md\n"
    "\n"
    "## Saves\n"
    "\n"
    "- 2025-01-02 03:04 \u00b7 0190f3a1-0000-7d4e-8f90-00000000e5f6 \u00b7 Add an index\n"
    "- 2025-01-03 10:00 \u00b7 0190f3a1-0000-7d4e-8f90-00000000aaaa\n"
    "\n"
    "## Files\n"
    "\n"
    "- docs/a.md\n"
    "- docs/b.md\n";

TEST(ActivityFile, RendersTheGoldenText) {
    const Activity a = sample();
    EXPECT_EQ(a.render(), SAMPLE_TEXT);
    // The name joins the start time, its colons turned into hyphens, with the last eight
    // characters of the id once hyphens are removed: a1b2c3d4e5f6 ends in c3d4e5f6.
    EXPECT_EQ(a.file_name(), "activity-2025-01-02T03-04-05Z-c3d4e5f6.md");
}

TEST(ActivityFile, ParsesBackUnderItsOwnName) {
    Activity a = sample();
    const auto parsed = Activity::parse(a.render(), a.file_name());
    ASSERT_TRUE(parsed.has_value());
    a.description = "Wrote the index of the docs.";  // tidied by the format
    EXPECT_EQ(*parsed, a);

    // Times keep what the format keeps: minutes for Saves, whole seconds for the rest.
    Activity fine = sample();
    // Fractions are cut, not rounded: 03:04:05.999 comes back as 03:04:05, and a Save at 10:00:59
    // comes back as 10:00:00.
    fine.started_at += std::chrono::milliseconds(999);
    fine.saves[1].saved_at += std::chrono::seconds(59);
    const auto back = Activity::parse(fine.render(), fine.file_name());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->started_at, sample().started_at);
    EXPECT_EQ(back->saves[1].saved_at, sample().saves[1].saved_at);
}

// Changes the first occurrence only, so the searched text must be specific enough to hit the
// intended line. The expectation makes a row fail when its text is not found; otherwise the row
// would quietly test the unchanged sample. It is EXPECT and not ASSERT because ASSERT cannot be
// used in a function that returns a value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each row spoils one thing in an otherwise valid pair of text and file name, so a refusal can be
// traced to that one cause.
TEST(ActivityFile, RejectsWhatIsNotAnActivityOfThisSchema) {
    const std::string good = SAMPLE_TEXT;
    const std::string name = "activity-2025-01-02T03-04-05Z-c3d4e5f6.md";
    struct Row {
        std::string why;
        std::string text;
        std::string name;
    };
    // The first three rows keep the good text and spoil the name, which must end in a hyphen, the
    // id's tail and a lower-case .md. The schema must be exactly the text 3, so 03 and 3.0 are
    // refused although they equal it as numbers. In the row about the closing line, find lands on
    // the newline before the closing dashes, since the opening dashes have none before them;
    // adding 4 keeps that newline and the dashes but drops the newline after them.
    const std::vector<Row> rows = {
        {"wrong tail", good, "activity-2025-01-02T03-04-05Z-c3d4e5f7.md"},
        {"no hyphen before the tail", good, "activity-2025-01-02T03-04-05Zc3d4e5f6.md"},
        {"upper-case extension", good, "activity-2025-01-02T03-04-05Z-c3d4e5f6.MD"},
        {"schema 03", replaced(good, "schema: 3\n", "schema: 03\n"), name},
        {"schema 3.0", replaced(good, "schema: 3\n", "schema: 3.0\n"), name},
        {"schema 1", replaced(good, "schema: 3\n", "schema: 1\n"), name},
        {"schema 4", replaced(good, "schema: 3\n", "schema: 4\n"), name},
        {"no schema", replaced(good, "schema: 3\n", ""), name},
        {"type Activity", replaced(good, "type: activity\n", "type: Activity\n"), name},
        {"kind save", replaced(good, "kind: activity\n", "kind: save\n"), name},
        {"no id", replaced(good, "id: 0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6\n", ""), name},
        {"no author_name", replaced(good, "author_name: \"Zo\u00eb\"\n", ""), name},
        {"no app", replaced(good, "app: tolvane-desktop 0.69.0\n", ""), name},
        {"description_by AI", replaced(good, "description_by: ai\n", "description_by: AI\n"), name},
        {"no description_by", replaced(good, "description_by: ai\n", ""), name},
        {"key_files_by other", replaced(good, "key_files_by: none\n", "key_files_by: model\n"), name},
        {"started_at not a time", replaced(good, "started_at: 2025-01-02T03:04:05Z\n", "started_at: yesterday\n"), name},
        {"no last_saved_at", replaced(good, "last_saved_at: 2025-01-03T10:00:00Z\n", ""), name},
        {"closing line without its newline", good.substr(0, good.find("\n---\n") + 4), name},
        {"no front matter", "# Docs index\n", name},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(Activity::parse(row.text, row.name), std::nullopt);
    }
}

TEST(ActivityFile, ReadsLenientlyWhereTheFormatAllows) {
    const std::string good = SAMPLE_TEXT;
    const std::string name = "activity-2025-01-02T03-04-05Z-c3d4e5f6.md";
    // A failed parse is reported here and replaced by a default activity, so the comparisons below
    // can run without dereferencing an empty optional.
    const auto parse = [&](const std::string& text) {
        auto a = Activity::parse(text, name);
        EXPECT_TRUE(a.has_value());
        return a.value_or(Activity{});
    };
    // The title rule: a differing generated title makes it a person's title whatever the key says.
    EXPECT_EQ(parse(replaced(good, "generated_title: Docs index\n", "generated_title: Other\n")).title_by, DescriptionBy::person());
    // While the title equals the generated one, the key decides: person and none are taken as
    // written, and an unknown or absent value reads as ai. This is milder than description_by,
    // where an unknown or absent value rejects the file.
    EXPECT_EQ(parse(replaced(good, "title_by: ai\n", "title_by: person\n")).title_by, DescriptionBy::person());
    EXPECT_EQ(parse(replaced(good, "title_by: ai\n", "title_by: none\n")).title_by, DescriptionBy::none());
    EXPECT_EQ(parse(replaced(good, "title_by: ai\n", "title_by: weird\n")).title_by, DescriptionBy::ai());
    EXPECT_EQ(parse(replaced(good, "title_by: ai\n", "")).title_by, DescriptionBy::ai());
    // Only absence is forgiven for this key. An unknown value such as model rejects the file, as
    // the table of rejected texts shows.
    EXPECT_EQ(parse(replaced(good, "key_files_by: none\n", "")).key_files_by, DescriptionBy::none());
    // The app's version only after the exact product prefix.
    EXPECT_EQ(parse(replaced(good, "app: tolvane-desktop 0.69.0", "app: other 0.69.0")).app, "");
    // The blank after the product word belongs to the prefix, so without it no version is read,
    // even though the digits are there.
    EXPECT_EQ(parse(replaced(good, "app: tolvane-desktop 0.69.0", "app: tolvane-desktop0.69.0")).app, "");
    // Empty required texts are texts; unknown keys are ignored; the first of two lines counts.
    const Activity odd = parse(replaced(good, "workspace: My Project\n", "workspace:\nworkspace: later\nflavour: x\n"));
    EXPECT_EQ(odd.workspace, "");
    // Counts in the front matter are never read.
    EXPECT_EQ(parse(replaced(good, "saves: 2\n", "saves: 99\n")).saves.size(), 2u);
    // Offsets are turned to UTC.
    EXPECT_EQ(parse(replaced(good, "started_at: 2025-01-02T03:04:05Z", "started_at: 2025-01-02T05:04:05+02:00")).started_at,
              utc("2025-01-02T03:04:05Z"));
}

// A malformed row is dropped on its own; the file and the rows around it are still read.
TEST(ActivityFile, KeepsSaveRowsOneByOne) {
    const std::string good = SAMPLE_TEXT;
    const std::string name = "activity-2025-01-02T03-04-05Z-c3d4e5f6.md";
    // A row is split at its first two separators, so further ones stay inside the gloss of id-1.
    // The row of id-3 has no time, id-4 names a 30th of February and id-5 lacks the separator
    // after the time, so these three are dropped. The extra blanks around the parts of id-6 are
    // trimmed.
    const std::string rows =
        "- 2025-01-02 03:04 \u00b7 id-1 \u00b7 first \u00b7 and more \u00b7 still\n"
        "- 2025-01-02 03:05 \u00b7 id-2 \u00b7 \n"
        "- yesterday \u00b7 id-3\n"
        "- 2025-02-30 03:05 \u00b7 id-4\n"
        "- 2025-01-02 03:06 id-5\n"
        "-  2025-01-02 03:07  \u00b7  id-6  \n";
    const std::string text = replaced(good,
                                      "- 2025-01-02 03:04 \u00b7 0190f3a1-0000-7d4e-8f90-00000000e5f6 \u00b7 Add an index\n"
                                      "- 2025-01-03 10:00 \u00b7 0190f3a1-0000-7d4e-8f90-00000000aaaa\n",
                                      rows);
    const auto a = Activity::parse(text, name);
    ASSERT_TRUE(a.has_value());
    // An empty gloss and an absent one are different values: id-2 ended in a separator and gets an
    // empty string, while id-6 had no second separator and gets nullopt.
    const std::vector<SaveRow> expected = {
        {"id-1", "first \u00b7 and more \u00b7 still", utc("2025-01-02T03:04:00Z")},
        {"id-2", "", utc("2025-01-02T03:05:00Z")},
        {"id-6", std::nullopt, utc("2025-01-02T03:07:00Z")},
    };
    EXPECT_EQ(a->saves, expected);
    // An empty gloss is written back as a line ending in the separator.
    const std::string again = a->render();
    EXPECT_NE(again.find("- 2025-01-02 03:05 \u00b7 id-2 \u00b7 \n"), std::string::npos) << again;
    // The second trip shows that the difference between empty and absent glosses also survives
    // writing.
    EXPECT_EQ(Activity::parse(again, name)->saves, expected);
}

TEST(ActivityFile, BodyTextsFollowTheirOwners) {
    Activity a = sample();
    // 200 characters is beyond the 120 that a generated title may fill in the heading. Title and
    // generated title are equal here, so the title still counts as the model's when it is
    // rendered.
    a.generated_title = std::string(200, 't');
    a.title = *a.generated_title;
    a.description = "";
    a.key_files.clear();
    const std::string text = a.render();
    EXPECT_NE(text.find("\n# " + std::string(120, 't') + "\u2026\n\nNo description recorded.\n\n## Saves\n"), std::string::npos) << text;
    const auto back = Activity::parse(text, a.file_name());
    ASSERT_TRUE(back.has_value());
    // The cut heading no longer equals the generated title, so the title rule turns its owner into
    // a person on reading.
    EXPECT_EQ(back->title_by, DescriptionBy::person());
    EXPECT_EQ(back->description, "");
    EXPECT_TRUE(back->key_files.empty());
    // From then on the title is a person's and is written whole.
    Activity edited = *back;
    edited.title = "  " + std::string(130, 'p') + "  ";
    EXPECT_NE(edited.render().find("\n# " + std::string(130, 'p') + "\n"), std::string::npos);

    // A person's description is only trimmed and drops the model's name.
    Activity personal = sample();
    personal.description_by = DescriptionBy::person();
    personal.description = "  line one\nline two  ";
    const std::string written = personal.render();
    // The inner line break stays, whereas the same break in a model's description is folded into a
    // blank.
    EXPECT_NE(written.find("\n\nline one\nline two\n\n## Key files\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("description_model"), std::string::npos);
    EXPECT_EQ(Activity::parse(written, personal.file_name())->description, "line one\nline two");

    // An unknown version writes the product word alone, quoted since it ends in a blank.
    Activity no_app = sample();
    no_app.app = "";
    EXPECT_NE(no_app.render().find("\napp: \"tolvane-desktop \"\n"), std::string::npos);
}

TEST(ActivityFile, FindsTitleAndDescriptionWithoutTheBlankLine) {
    // Adding 5 keeps the closing dashes together with their newline, so the front matter is
    // complete and each row supplies just the body.
    const std::string front = std::string(SAMPLE_TEXT).substr(0, std::string(SAMPLE_TEXT).find("\n---\n") + 5);
    const std::string name = "activity-2025-01-02T03-04-05Z-c3d4e5f6.md";
    struct Row {
        std::string why;
        std::string body;
        std::string title;
        std::string description;
    };
    // In the first row the words directly under the title do not count as a description. In the
    // second the title still comes from the first title line, but the description is what follows
    // the later one. A carriage return after the title is dropped, and with no section heading the
    // description runs to the end of the text.
    const std::vector<Row> rows = {
        {"no blank line", "# T\nSome words.\n## Saves\n\n", "T", ""},
        {"no blank line, a later title line", "# T\nintro\n# Second\n  Words here.  \n\n## Saves\n", "T", "Words here."},
        {"title last", "\n# T", "T", ""},
        {"no title", "\nplain\n", "", ""},
        {"the stand-in sentence", "\n# T\r\n\nNo description recorded.\n\n## Saves\n", "T", ""},
        {"neither heading", "\n# T\n\n  all of it\n", "T", "all of it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const auto a = Activity::parse(front + row.body, name);
        // ASSERT is needed because the next lines dereference the result.
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->title, row.title);
        EXPECT_EQ(a->description, row.description);
    }
}

TEST(ActivityFile, NamesAndTails) {
    EXPECT_EQ(stamp(utc("2025-01-02T03:04:05.900Z")), "2025-01-02T03-04-05Z");
    // Hyphens go first, giving abcdefghij, and then the last eight characters are kept. An id with
    // fewer characters is used whole.
    EXPECT_EQ(id_tail("ab-cd-ef-gh-ij"), "cdefghij");
    EXPECT_EQ(id_tail("ab-c"), "abc");
    EXPECT_EQ(id_tail(""), "");
    // Only the ending is compared: a hyphen, the tail and .md. The activity prefix is not
    // required, but the hyphen is, which is why xabc.md and a bare abc.md fail below.
    EXPECT_TRUE(file_name_matches("2025-01-02T03-04-05Z-cdefghij.md", "ab-cd-ef-gh-ij"));
    EXPECT_TRUE(file_name_matches("activity-x-abc.md", "ab-c"));
    EXPECT_FALSE(file_name_matches("activity-xabc.md", "ab-c"));
    EXPECT_FALSE(file_name_matches("abc.md", "abc"));
    Activity a;
    a.id = "0190f3a1-b2c3-7d4e-8f90-11117c8d9e0f";
    a.started_at = utc("2025-01-02T03:04:05Z");
    EXPECT_EQ(a.file_name(), "activity-2025-01-02T03-04-05Z-7c8d9e0f.md");
    a.id = "x/../../evil";
    // The last eight characters are /../evil. The slashes become underscores, so an id cannot add
    // folders to the file name.
    EXPECT_EQ(a.file_name(), "activity-2025-01-02T03-04-05Z-_.._evil.md");

    EXPECT_EQ(DescriptionBy::parse("ai"), DescriptionBy::ai());
    EXPECT_EQ(DescriptionBy::parse("person"), DescriptionBy::person());
    EXPECT_EQ(DescriptionBy::parse("none"), DescriptionBy::none());
    // The words are matched exactly, including case, and anything else gives nullopt, leaving the
    // caller to choose between a fallback and a refusal.
    EXPECT_EQ(DescriptionBy::parse("Person"), std::nullopt);
    EXPECT_EQ(DescriptionBy::parse(""), std::nullopt);
}

TEST(ActivityFile, HoldsAtMostThreeListedKeyFiles) {
    struct Row {
        Strings listed;
        Strings files;
        Strings held;
    };
    // In the first row a is held, the padded b matches once trimmed, the second a is a repeat, x
    // is not among the files, c is the third and d comes too late. Order follows the listed paths,
    // not the files. Case counts and a trailing slash is not removed. In the last row both
    // spellings resolve to x, which is held once.
    const std::vector<Row> rows = {
        {{"a", " b ", "a", "x", "c", "d"}, {"a", "b", "c", "d"}, {"a", "b", "c"}},
        {{}, {"a"}, {}},
        {{"A", "a/"}, {"a"}, {}},
        {{"d", "c"}, {"a", "b", "c", "d"}, {"d", "c"}},
        // A path that is named with white space at either end is held as it is; its trimmed form
        // counts only when the path itself is not among the files.
        {{" notes.md", "docs/trailing "}, {" notes.md", "docs/trailing ", "notes.md"}, {" notes.md", "docs/trailing "}},
        {{"notes.md ", " b "}, {"notes.md", "b"}, {"notes.md", "b"}},
        {{" notes.md", "notes.md"}, {" notes.md", "notes.md"}, {" notes.md", "notes.md"}},
        {{" x", "x"}, {"x"}, {"x"}},
    };
    for (const auto& row : rows) EXPECT_EQ(Activity::held_key_files(row.listed, row.files), row.held);
}


// Builds an entry without requests. Such an entry belongs to the activities it lists and brings in
// its whole file list; tests that need requests add them afterwards.
SavedEntry saved(std::string id, std::string at, Strings activities, Strings files, Strings agents = {}) {
    SavedEntry e;
    e.id = std::move(id);
    e.saved_at = utc(at);
    e.activities = std::move(activities);
    e.files = std::move(files);
    e.agents = std::move(agents);
    return e;
}

// Paths with blanks at their ends are real file names: a rebuild keeps such a key file while the
// entries still change it, and never swaps it for the file named without the blanks.
TEST(ActivityFile, KeyFilesNamedWithBlanksAtTheirEndsStayThroughARebuild) {
    Activity a = sample();
    a.key_files = {" notes.md", "docs/trailing "};
    const std::vector<SavedEntry> entries = {
        saved("e-1", "2025-02-01T00:00:30Z", {a.id}, {" notes.md", "notes.md", "docs/trailing "}),
    };
    a.rebuild(entries);
    // Files are sorted by their bytes, so the name with a leading blank comes first, ahead of
    // docs.
    EXPECT_EQ(a.files, (Strings{" notes.md", "docs/trailing ", "notes.md"}));
    EXPECT_EQ(a.key_files, (Strings{" notes.md", "docs/trailing "}));
    // A second run over the same entries must change nothing, since rebuild starts from the key
    // files the first run left.
    a.rebuild(entries);
    EXPECT_EQ(a.key_files, (Strings{" notes.md", "docs/trailing "}));
}

TEST(ActivityFile, RebuildsFromTheEntriesThatBelong) {
    Activity a = sample();
    // No entry changes z.md, so it has to go. The other two stand out of alphabetical order to
    // show that the list keeps its own order.
    a.key_files = {"z.md", "docs/c.md", "docs/a.md"};
    const std::string mine = a.id;

    // The three request lists run in parallel by index. Only the second and third requests are for
    // this activity, so docs/e.md must stay out although the entry itself lists it, and the gloss
    // is the text of the first matching request, not its heading Head.
    SavedEntry with_requests = saved("e-2", "2025-02-01T00:00:30Z", {mine, "other"}, {"docs/c.md", "docs/d.md", "docs/e.md"},
                                     {"codex (x)", "claude (default)"});
    with_requests.requests = {{std::nullopt, "for other"}, {std::string("Head"), "first for me"}, {std::nullopt, "second for me"}};
    with_requests.request_activities = {std::string("other"), mine, mine};
    with_requests.request_files = {{"docs/e.md"}, {"docs/d.md"}, {"docs/c.md", "docs/d.md"}};

    // The entry lists this activity, but its one request is assigned to none. Requests decide when
    // there are some, so neither q.md nor this earliest time may show up.
    SavedEntry requests_elsewhere = saved("e-9", "2025-01-01T00:00:00Z", {mine}, {"q.md"});
    requests_elsewhere.requests = {{std::nullopt, "x"}};
    requests_elsewhere.request_activities = {std::nullopt};

    // The order is mixed on purpose for the sort: e-2 stands before e-1 at the same time, and the
    // earlier e-3 comes last.
    const std::vector<SavedEntry> entries = {
        with_requests,
        saved("e-1", "2025-02-01T00:00:30Z", {mine}, {"docs/b.md", "docs/a.md"}, {"claude (default)"}),
        saved("e-0", "2025-01-05T08:09:10Z", {"other"}, {"docs/x.md"}, {"other (m)"}),
        requests_elsewhere,
        saved("e-3", "2025-01-05T08:09:10Z", {mine}, {"docs/a.md"}),
    };
    const Activity before = a;
    a.rebuild(entries);

    // Rows are sorted by time and then by id, which puts e-1 before e-2. Entries without requests
    // have no gloss.
    const std::vector<SaveRow> rows = {{"e-3", std::nullopt, utc("2025-01-05T08:09:10Z")},
                                       {"e-1", std::nullopt, utc("2025-02-01T00:00:30Z")},
                                       {"e-2", "first for me", utc("2025-02-01T00:00:30Z")}};
    EXPECT_EQ(a.saves, rows);
    // The agents are replaced, not added to: openai from the sample disappears because no entry
    // names it, and claude appears once although two entries carry it.
    EXPECT_EQ(a.agents, (Strings{"claude (default)", "codex (x)"}));
    EXPECT_EQ(a.files, (Strings{"docs/a.md", "docs/b.md", "docs/c.md", "docs/d.md"}));
    EXPECT_EQ(a.last_saved_at, utc("2025-02-01T00:00:30Z"));
    EXPECT_EQ(a.key_files, (Strings{"docs/c.md", "docs/a.md"}));
    // Nothing else moves, and the file keeps its name.
    Activity others = a;
    others.saves = before.saves;
    others.agents = before.agents;
    others.files = before.files;
    others.last_saved_at = before.last_saved_at;
    others.key_files = before.key_files;
    EXPECT_EQ(others, before);
    EXPECT_EQ(a.file_name(), before.file_name());

    // With no entries left the derived lists empty out, and the last saved time falls back to the
    // start time.
    a.rebuild({});
    EXPECT_TRUE(a.saves.empty());
    EXPECT_TRUE(a.files.empty());
    EXPECT_TRUE(a.agents.empty());
    EXPECT_TRUE(a.key_files.empty());
    EXPECT_EQ(a.last_saved_at, a.started_at);
}

// The expected owner takes session_id before session, the reverse of the assignments above it.
// Both are strings, so a swap would compile and only this comparison would show it. The agents are
// set but have no place in the owner.
TEST(ActivityFile, OwnerCopiesTheSaveMeta) {
    activity_capture::entry::SaveMeta meta;
    meta.workspace = "w";
    meta.session = "S";
    meta.session_id = "sid";
    meta.author = Author{"a", "Ann"};
    meta.app_version = "1.2.3";
    meta.agents = {"claude (default)"};
    EXPECT_EQ(Owner::from(meta), (Owner{"w", "sid", "S", Author{"a", "Ann"}, "1.2.3"}));
}

}  // namespace activity_file_test
}  // namespace
