// Activity folders, entry files and the places of paths: real folders, files and links.
#include "activity_capture/activity/read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "lib/app_state.h"
#include "lib/time_text.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace read_test {

namespace fs = std::filesystem;
using namespace activity_capture;
using testing_support::write_file;

// An entry file's text, the way Save recording writes the keys the readers rely on.
struct EntrySpec {
    // The defaults form an entry that parses; a test changes single fields, so a refusal can be
    // put down to that field. The last eight characters of the id have to fit the file name.
    std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    // Kept as text so that a value such as "2.0" can be written.
    std::string schema = "2";
    std::string kind = "save";
    std::string saved_at = "2024-05-02T09:14:03Z";
    std::string folder = "src";
    // Whole front matter lines, each with its line feed, placed between saved_at and app.
    std::string front_extra;
    // The middle dot and the minus sign are given as UTF-8 bytes. The literal is split before the
    // 0 because a hex escape takes in all hex digits that follow, and would read \x920 as one
    // value.
    std::string body = "## Files\n\n#### src/a.txt \xC2\xB7 added \xC2\xB7 +3 \xE2\x88\x92" "0\n";
    bool with_app = true;
};

std::string entry_text_of(const EntrySpec& e) {
    std::string out = "---\ntype: activity\nkind: " + e.kind + "\nschema: " + e.schema + "\nid: " + e.id +
                      "\nworkspace: demo\nfolder: " + e.folder +
                      "\nsession: S\nsession_id: s1\nauthor_id: u1\nauthor_name: \"Zoë\"\nagents: [claude]\nsaved_at: " +
                      e.saved_at + "\n" + e.front_extra;
    if (e.with_app) out += "app: \"tolvane-desktop 1.2.3\"\n";
    out += "---\n\n# Save of src\n\n" + e.body;
    return out;
}

constexpr const char* ENTRY_NAME = "2024-05-02T09-14-03Z-2e3f4a5b.md";

activity::Activity sample_activity() {
    activity::Activity a;
    a.id = "0190a1b2-0000-7000-8000-00000000aaaa";
    a.workspace = "demo";
    a.folder = "src";
    a.session = "S";
    a.session_id = "s1";
    a.author = {"u1", "Zoë"};
    a.title = "Docs index";
    a.started_at = *tolvane::parse_rfc3339("2024-05-01T08:00:00Z");
    a.last_saved_at = a.started_at;
    return a;
}

TEST(ActivityRead, ParseEntryFollowsTheTable) {
    struct Case {
        const char* name;
        EntrySpec spec;
        std::string file_name;
        bool parses;
    };
    EntrySpec schema1;
    schema1.schema = "1";
    EntrySpec wrong_kind;
    wrong_kind.kind = "activity";
    EntrySpec schema3;
    schema3.schema = "3";
    EntrySpec schema4;
    schema4.schema = "4";
    EntrySpec schema02;
    schema02.schema = "2.0";
    EntrySpec bad_time;
    bad_time.saved_at = "yesterday";
    EntrySpec no_app;
    no_app.with_app = false;
    // The name must end in a hyphen and the last eight characters of the id: 2e3f4a5c differs from
    // 2e3f4a5b in one character and is refused. Schemas 1, 2 and 3 are read and 4 is not, and 2.0
    // does not count as 2. The kind has to be save, saved_at has to be a time, and app has to be
    // present.
    const std::vector<Case> cases = {
        {"well formed", EntrySpec{}, ENTRY_NAME, true},
        {"schema 1", schema1, ENTRY_NAME, true},
        {"name without the id tail", EntrySpec{}, "2024-05-02T09-14-03Z-2e3f4a5c.md", false},
        {"name without the hyphen", EntrySpec{}, "2024-05-02T09-14-03Z2e3f4a5b.md", false},
        {"kind activity", wrong_kind, ENTRY_NAME, false},
        {"schema 3", schema3, ENTRY_NAME, true},
        {"schema 4", schema4, ENTRY_NAME, false},
        {"schema 2.0", schema02, ENTRY_NAME, false},
        {"saved_at not a time", bad_time, ENTRY_NAME, false},
        {"app missing", no_app, ENTRY_NAME, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = activity::read::parse_entry(entry_text_of(c.spec), c.file_name);
        ASSERT_EQ(entry.has_value(), c.parses);
        if (!entry) continue;
        EXPECT_EQ(entry->id, c.spec.id);
        EXPECT_EQ(entry->author.name, "Zoë");
        // The version is kept and the program name before it is cut off.
        EXPECT_EQ(entry->app, "1.2.3");
        EXPECT_EQ(entry->agents, std::vector<std::string>{"claude"});
        // The path is the part of the heading before the first middle dot.
        EXPECT_EQ(entry->files, std::vector<std::string>{"src/a.txt"});
        EXPECT_EQ(tolvane::format_rfc3339_seconds(entry->saved_at), "2024-05-02T09:14:03Z");
    }
}

TEST(ActivityRead, WhyIsReadOnlyFromSchemaOneAndRequestListsMustFitTheRequests) {
    EntrySpec one;
    one.schema = "1";
    // The run of blanks and the line feed inside the reason each shrink to one blank, which gives
    // "To fix the build."
    one.body = "## Why\n\nTo fix   the\nbuild.\n\n## Changes\n\n#### src/a.txt \xC2\xB7 changed\n";
    auto e = activity::read::parse_entry(entry_text_of(one), ENTRY_NAME);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->why, std::optional<std::string>("To fix the build."));
    EXPECT_EQ(e->files, std::vector<std::string>{"src/a.txt"});

    // The same body under schema 2: the Why section is still there but is not read.
    EntrySpec two = one;
    two.schema = "2";
    e = activity::read::parse_entry(entry_text_of(two), ENTRY_NAME);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->why);

    EntrySpec none = one;
    // This sentence is the written form of an absent reason, so why stays empty instead of holding
    // it.
    none.body = "## Why\n\nNo reason recorded.\n";
    e = activity::read::parse_entry(entry_text_of(none), ENTRY_NAME);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->why);

    EntrySpec requests;
    requests.front_extra =
        "activities: [A, B]\nrequest_activities: [A, \"-\", C]\nrequest_files: "
        "'[[\"src/a.txt\",\"src/zz.txt\"],[],[\"src/a.txt\"]]'\n";
    // Three requests in two groups: the ### heading divides them and is not counted. The lists in
    // the front matter must have three members to match.
    requests.body = "## Requests\n\n- one\n### Docs\n- two \xC2\xB7 x\n- three\n\n## Files\n\n#### src/a.txt \xC2\xB7 added\n";
    e = activity::read::parse_entry(entry_text_of(requests), ENTRY_NAME);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->requests.size(), 3u);
    // "-" means no activity, and C gives none either because it is not in the entry's activities,
    // [A, B]. The positions are kept, so each member still belongs to its request.
    EXPECT_EQ(e->request_activities,
              (std::vector<std::optional<std::string>>{std::string("A"), std::nullopt, std::nullopt}));
    // Quoted with single quotes the JSON is not unquoted: the value does not read as JSON.
    EXPECT_TRUE(e->request_files.empty());

    // In double quotes the backslashes are taken off and the value reads as JSON.
    requests.front_extra =
        "activities: [A, B]\nrequest_activities: [A, \"-\", C]\nrequest_files: "
        "\"[[\\\"src/a.txt\\\",\\\"src/zz.txt\\\"],[],[\\\"src/a.txt\\\"]]\"\n";
    e = activity::read::parse_entry(entry_text_of(requests), ENTRY_NAME);
    ASSERT_TRUE(e);
    // src/zz.txt is left out because the entry has no heading for it, and the empty second list
    // stays to keep the positions.
    EXPECT_EQ(e->request_files,
              (std::vector<std::vector<std::string>>{{"src/a.txt"}, {}, {"src/a.txt"}}));

    // Two lists for three requests: dropped as a whole.
    requests.front_extra = "request_files: \"[[],[]]\"\n";
    e = activity::read::parse_entry(entry_text_of(requests), ENTRY_NAME);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->request_files.empty());
    EXPECT_TRUE(e->request_activities.empty());
}

TEST(ActivityRead, ChangesKeepRenamesAndSkipUnknownLabels) {
    EntrySpec spec;
    // c.txt has a label that is not known and d.txt has none. Neither gives a change, since the
    // text does not tell what happened to the file.
    spec.body =
        "## Files\n\n#### b.txt \xC2\xB7 renamed from a.txt \xC2\xB7 +1 \xE2\x88\x92" "0\n"
        "#### c.txt \xC2\xB7 moved\n#### d.txt\n#### e.bin \xC2\xB7 deleted \xC2\xB7 binary\n";
    const auto got = activity::read::changes(entry_text_of(spec));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "b.txt");
    EXPECT_EQ(got[0].second, entry::Change::renamed("a.txt"));
    EXPECT_EQ(got[1].first, "e.bin");
    EXPECT_EQ(got[1].second, entry::Change::deleted());
    // Its path still counts among the entry's files.
    const auto e = activity::read::parse_entry(entry_text_of(spec), ENTRY_NAME);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->files, (std::vector<std::string>{"b.txt", "c.txt", "d.txt", "e.bin"}));
    EXPECT_TRUE(activity::read::changes("no front matter").empty());
}

// An entry on disk from before plain file headings: its headings are read as they were written,
// escapes and references included, and a " · " in a path still ends it there. The same text
// under the writer's schema would read otherwise, which is why the schema decides.
TEST(ActivityRead, AnEntryWrittenBeforePlainHeadingsReadsItsHeadingsAsTheyAre) {
    const std::string name = "2024-05-02T09-14-03Z-2e3f4a5b.md";
    const std::string text =
        testing_support::read_file(testing_support::source_dir() / "tests/fixtures/activity_capture" / name);
    const auto e = activity::read::parse_entry(text, name);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->schema, 2u);
    EXPECT_EQ(e->files, (std::vector<std::string>{"docs/<b>bold</b>.md", "docs/a\\[1\\] &#183;.md", "docs/notes",
                                                  "docs/new.md"}));
    const std::vector<std::pair<std::string, entry::Change>> changes = {
        {"docs/<b>bold</b>.md", entry::Change::added()},
        {"docs/a\\[1\\] &#183;.md", entry::Change::changed()},
        {"docs/new.md", entry::Change::renamed("docs/\\<old\\>.md")},
    };
    EXPECT_EQ(activity::read::changes(text), changes);

    std::string later = text;
    // The line feeds on both sides tie the match to the whole line; the 11 bytes replaced are the
    // nine of "schema: 2" and those two.
    later.replace(later.find("\nschema: 2\n"), 11, "\nschema: 3\n");
    const auto plain = activity::read::parse_entry(later, name);
    ASSERT_TRUE(plain);
    // Under schema 3 the backslashes are taken off and &#183; becomes the middle dot it stands
    // for, so docs/a\[1\] &#183;.md reads as docs/a[1] ·.md.
    EXPECT_EQ(plain->files[1], "docs/a[1] \u00b7.md");
    EXPECT_EQ(activity::read::changes(later)[2].second, entry::Change::renamed("docs/<old>.md"));
}

TEST(ActivityRead, ReadDirSortsActivitiesAndEntriesAndIgnoresLinksAndOtherFiles) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "act";
    const auto activity = sample_activity();
    write_file(folder / activity.file_name(), activity.render());
    EntrySpec later;
    later.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d11111111";
    later.saved_at = "2024-05-03T00:00:00Z";
    // The later entry is written first, so that the order checked below differs from the order of
    // writing.
    write_file(folder / "2024-05-03T00-00-00Z-11111111.md", entry_text_of(later));
    write_file(folder / ENTRY_NAME, entry_text_of(EntrySpec{}));
    // A valid entry text under a name that does not end in .md, so the name alone keeps it out.
    write_file(folder / "notes.txt", entry_text_of(EntrySpec{}));
    write_file(folder / "broken.md", "not an entry");
    write_file(dir.path() / "outside.md", entry_text_of(EntrySpec{}));
    // The link's name ends in the id tail of the entry it points to, so it would pass as a third
    // entry if links were followed.
    fs::create_symlink(folder / ENTRY_NAME, folder / "2024-05-04T00-00-00Z-2e3f4a5b.md");

    const auto read = activity::read::read_dir(folder);
    ASSERT_EQ(read.activities.size(), 1u);
    EXPECT_EQ(read.activities[0].id, activity.id);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].id, EntrySpec{}.id);
    EXPECT_EQ(read.entries[1].id, later.id);
    // Session and folder must both match: the activity has s1 and src, so a wrong value for either
    // one is enough to find nothing.
    EXPECT_EQ(read.open_for("s1", "src").size(), 1u);
    EXPECT_TRUE(read.open_for("s1", "/").empty());
    EXPECT_TRUE(read.open_for("s2", "src").empty());

    EXPECT_EQ(activity::read::activities_in(folder).size(), 1u);
    EXPECT_TRUE(activity::read::read_dir(dir.path() / "missing").entries.empty());
}

TEST(ActivityRead, ActivityDirsListTopFoldersInByteOrderWithoutLinks) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "src");
    fs::create_directories(dir.path() / ".hidden");
    fs::create_directories(dir.path() / "Docs");
    write_file(dir.path() / "README.md", "x");
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "linked");
    const auto dirs = activity::read::activity_dirs(dir.path());
    // The workspace's own folder comes first and the rest follow by bytes, "." before capitals
    // before small letters. None of these activity folders has been created: the list names where
    // they would be, one for each real top folder.
    EXPECT_EQ(dirs.dirs, (std::vector<std::string>{".tolvane/activity", ".hidden/.tolvane/activity",
                                                   "Docs/.tolvane/activity", "src/.tolvane/activity"}));
    EXPECT_TRUE(dirs.complete);

    const auto missing = activity::read::activity_dirs(dir.path() / "nothing");
    // A missing workspace still yields its own place; complete tells the caller that the top
    // folders could not be listed.
    EXPECT_EQ(missing.dirs, std::vector<std::string>{".tolvane/activity"});
    EXPECT_FALSE(missing.complete);
}

TEST(ActivityPlaces, MarkdownFilesAreRegularFilesEndingInLowerCaseMd) {
    testing_support::TempDir dir;
    const fs::path f = dir.path();
    write_file(f / "2024-05-02T09-14-03Z-3f9c2a1b.md", "a");
    write_file(f / "activity-2024-05-01T08-00-00Z-0c1d2e3f.md", "b");
    write_file(f / "notes.MD", "c");
    write_file(f / "readme.txt", "d");
    write_file(f / ".md", "e");
    fs::create_directories(f / "old.md");
    fs::create_symlink(f / "readme.txt", f / "link.md");
    // A pipe has the right ending but is not a regular file, and neither is the folder or the link
    // above.
    ASSERT_EQ(mkfifo((f / "pipe.md").c_str(), 0600), 0);

    auto md = activity_capture::listing::md_files(f);
    ASSERT_TRUE(md);
    // Directory listings have no fixed order, so the names are sorted before they are compared.
    std::sort(md.value().begin(), md.value().end());
    EXPECT_EQ(md.value(), (std::vector<std::string>{"2024-05-02T09-14-03Z-3f9c2a1b.md",
                                                    "activity-2024-05-01T08-00-00Z-0c1d2e3f.md"}));
    auto names = activity_capture::listing::entry_names(f);
    ASSERT_TRUE(names);
    EXPECT_EQ(names.value(), std::vector<std::string>{"2024-05-02T09-14-03Z-3f9c2a1b.md"});

    // A missing folder and a file in a folder's place both give an empty list, not an error.
    for (const fs::path& none : {f / "missing", f / "readme.txt"}) {
        auto empty = activity_capture::listing::md_files(none);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty.value().empty());
    }
}

TEST(ActivityPlaces, EntryTextIsNothingForMissingNonUtf8LinkedOrPipedFiles) {
    testing_support::TempDir dir;
    const fs::path f = dir.path();
    write_file(f / "empty.md", "");
    write_file(f / "bad.md", std::string("a\xff"));
    write_file(f / "good.md", "é\n");
    fs::create_symlink(f / "good.md", f / "link.md");
    // Opening a pipe for reading normally waits for a writer, so the kind of file has to be
    // settled without a plain blocking open.
    ASSERT_EQ(mkfifo((f / "pipe.md").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::optional<std::string> text;
    };
    // An empty file gives an empty string, which differs from nothing: nothing means that there is
    // no text to use. None of these cases is an error.
    const std::vector<Case> cases = {{"missing.md", std::nullopt}, {"bad.md", std::nullopt},
                                     {"empty.md", std::string()},  {"good.md", std::string("é\n")},
                                     {"link.md", std::nullopt},    {"pipe.md", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = activity_capture::listing::entry_text(f / c.name);
        ASSERT_TRUE(text) << text.error().described();
        EXPECT_EQ(text.value(), c.text);
    }
}

TEST(ActivityPlaces, EntryDirsTakeTopDirectoriesButNoLinks) {
    testing_support::TempDir dir;
    const fs::path w = dir.path();
    fs::create_directories(w / "src");
    fs::create_directories(w / ".git");
    write_file(w / "README.md", "x");
    fs::create_directories(w / "real");
    fs::create_directory_symlink(w / "real", w / "docs");
    auto dirs = activity_capture::listing::entry_dirs(w);
    ASSERT_TRUE(dirs);
    // One place for the workspace itself and three for the real folders; .git counts like the
    // others, while the file and the link do not. The first place is fixed, and the rest are
    // sorted below because their order is not relied on.
    ASSERT_EQ(dirs.value().size(), 4u);
    EXPECT_EQ(dirs.value()[0], w / ".tolvane/activity");
    std::vector<fs::path> rest(dirs.value().begin() + 1, dirs.value().end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<fs::path>{w / ".git/.tolvane/activity", w / "real/.tolvane/activity",
                                           w / "src/.tolvane/activity"}));
    // Unlike in activity_dirs, a missing workspace is an error here, and is_absent lets a caller
    // recognise that case.
    auto gone = activity_capture::listing::entry_dirs(w / "gone");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(activity_capture::listing::is_absent(gone.error()));
    EXPECT_EQ(gone.error().described(), "No such file or directory (os error 2)");
}

TEST(ActivityPlaces, EntryPlaceFollowsTheTable) {
    testing_support::TempDir dir;
    const fs::path w = dir.path() / "work";
    fs::create_directories(w / "src");
    write_file(w / "file", "x");
    fs::create_directory_symlink(w / "src", w / "linked");
    const fs::path canonical = fs::canonical(w);
    fs::create_directory_symlink(w, dir.path() / "alias");
    const fs::path alias = dir.path() / "alias";

    struct Case {
        std::string text;
        std::optional<std::pair<fs::path, std::string>> place;
    };
    // The expected places are built on alias, the root as it was given. A text that starts with
    // the canonical root leads to the same place, since both spellings are accepted.
    const auto root = std::make_pair(alias / ".tolvane/activity", std::string("x.md"));
    const auto src = std::make_pair(alias / "src/.tolvane/activity", std::string("x.md"));
    // At most one folder may stand before .tolvane/activity, and exactly one name after it. That
    // folder may be missing, but may not be a file or a link. A single dot is dropped inside the
    // path but refused at its start, ".." is refused even where it would lead back, and blanks
    // around the text are trimmed. A name that is not UTF-8 has no place.
    const std::vector<Case> cases = {
        {".tolvane/activity/x.md", root},
        {"  src/.tolvane/activity/x.md \n", src},
        {"gone/.tolvane/activity/x.md", std::make_pair(alias / "gone/.tolvane/activity", std::string("x.md"))},
        {"file/.tolvane/activity/x.md", std::nullopt},
        {"linked/.tolvane/activity/x.md", std::nullopt},
        {"./.tolvane/activity/x.md", std::nullopt},
        {"a/b/.tolvane/activity/x.md", std::nullopt},
        {"src/.tolvane/activity", std::nullopt},
        {"src/.tolvane/activity/sub/x.md", std::nullopt},
        {"src/../.tolvane/activity/x.md", std::nullopt},
        {".tolvane//activity/x.md", root},
        {".tolvane/./activity/x.md", root},
        {"", std::nullopt},
        {(alias / ".tolvane/activity/x.md").string(), root},
        {(canonical / "src/.tolvane/activity/x.md").string(), src},
        {"/elsewhere/.tolvane/activity/x.md", std::nullopt},
        {std::string(".tolvane/activity/\xff.md"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = activity_capture::listing::entry_place(alias, c.text);
        ASSERT_TRUE(got) << got.error().described();
        ASSERT_EQ(got.value().has_value(), c.place.has_value());
        if (!c.place) continue;
        EXPECT_EQ(got.value()->folder, c.place->first);
        EXPECT_EQ(got.value()->name, c.place->second);
    }
}

TEST(ActivityPlaces, RelativeOfAndFromRootFollowTheTable) {
    // These folders are not created: the cases below are settled by the text of the paths, with
    // the root in two spellings.
    const fs::path w = "/home/u/work";
    const fs::path c = "/data/work";
    struct Case {
        std::string text;
        std::optional<std::string> relative;
    };
    // ".." may go back inside the root but not out of it. An absolute path under neither root is
    // taken from the workspace root. Roots match by whole parts: /home/u/workshop/a is not under
    // /home/u/work and becomes home/u/workshop/a. A byte that is not UTF-8 is replaced by U+FFFD,
    // the bytes EF BF BD.
    const std::vector<Case> cases = {
        {"src/../lib/util.txt", "lib/util.txt"},
        {"../x", std::nullopt},
        {"src/../../x", std::nullopt},
        {".", ""},
        {"/", ""},
        {"", ""},
        {"a/..", ""},
        {"/src/app.txt", "src/app.txt"},
        {" /home/u/work/src/a ", "src/a"},
        {"/data/work/src/a", "src/a"},
        {"/home/u/workshop/a", "home/u/workshop/a"},
        {"src//a/./b/", "src/a/b"},
        {std::string("x\xff"), "x\xEF\xBF\xBD"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(activity_capture::listing::relative_of(w, c, k.text), k.relative);
    }
    EXPECT_EQ(activity_capture::listing::from_root(w, w / "src/.tolvane/activity"), "src/.tolvane/activity");
    EXPECT_EQ(activity_capture::listing::from_root(w, w), "");
    EXPECT_EQ(activity_capture::listing::from_root(w, w / ".tolvane/activity/a.md"), ".tolvane/activity/a.md");
}

TEST(ActivityPlaces, IsInsideResolvesLinksAndTakesMissingFoldersAsInside) {
    testing_support::TempDir dir;
    const fs::path w = dir.path() / "work";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(w / "src/.tolvane/activity");
    fs::create_directories(w / "evil");
    fs::create_directories(outside / "activity");
    fs::create_directory_symlink(outside, w / "evil/.tolvane");
    // Its name begins with "work" but it is a neighbour, so comparing plain text prefixes would
    // take it as inside.
    fs::create_directories(dir.path() / "workshop");
    const fs::path cw = fs::canonical(w);
    struct Case {
        fs::path path;
        bool inside;
    };
    // Links are followed before comparing: evil/.tolvane leads to outside. A folder that does not
    // exist counts as inside here, and so does the root itself.
    const std::vector<Case> cases = {{w / "src/.tolvane/activity", true},
                                     {w / "missing/.tolvane/activity", true},
                                     {w / "evil/.tolvane/activity", false},
                                     {dir.path() / "workshop", false},
                                     {w, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto got = activity_capture::listing::is_inside(cw, c.path);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value(), c.inside);
    }
}

TEST(ActivityPlaces, TurnDirAnswersTheWorkspaceOrTheMissingWindow) {
    testing_support::TempDir dir;
    tolvane::AppState app;
    tolvane::WindowState window;
    window.workspace_folder = dir.path();
    window.working_folder = dir.path();
    auto conversation = tolvane::Conversation::create();
    // Copied before the conversation is moved into the window, since the moved-from object should
    // not be read afterwards.
    const std::string id = conversation.id;
    window.conversations.add(std::move(conversation));
    app.windows.lock()->insert_or_assign("main", std::move(window));

    auto found = activity_capture::listing::turn_dir("main", app, id);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found.value(), dir.path().string());
    // The conversation id is a known one, so the missing window alone gives the error.
    auto closed = activity_capture::listing::turn_dir("other", app, id);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Window state not found");
}

}  // namespace read_test
}  // namespace
