// Which activities a Save joins, with and without the model's answer, and the shared text rules.
#include "activity_capture/assign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace assign_test {

using namespace activity_capture::assign;
using Strings = std::vector<std::string>;

// Checks how a Save is matched to open activities, first through the small text and path rules and
// then through the functions built on them. With a model's answer, requests are grouped under
// existing or new activities, and file overlap may correct the model's choice; without one, a
// single activity is picked or started. A result holds the joined activities, and each request
// refers to one of them by index, so their order matters. The builders at the top fill in
// defaults, and times are plain seconds from the clock's epoch, because only their order counts.
Time at(int seconds) { return Time{} + std::chrono::seconds(seconds); }

// Both times default to zero, so activities tie unless a row sets them. The fixed old description
// must not turn up in a result: the expected values leave the description at its default unless
// the model supplied a new one.
OpenActivity open_activity(std::string id, std::string title, Strings files, int last = 0, int started = 0) {
    OpenActivity a;
    a.id = std::move(id);
    a.title = std::move(title);
    a.description = "old description";
    a.files = std::move(files);
    a.last_saved_at = at(last);
    a.started_at = at(started);
    return a;
}

// The key comes before the files here, unlike in AnswerRequest, so that rows without files can
// leave them out.
AnswerRequest request(std::string text, std::string key, Strings files = {}) {
    return AnswerRequest{std::move(text), std::move(files), std::move(key)};
}

AnswerActivity activity(std::string key, std::string title, std::string description = "", Strings files = {}) {
    return AnswerActivity{std::move(key), std::move(title), std::move(description), std::move(files)};
}

// The description and key files stay at their defaults, which stands for the model having supplied
// none that count. The title is the one expected after the rules are applied, not necessarily the
// old one.
Joined existing_joined(std::string id, std::string title, bool reassigned = false) {
    Joined j;
    j.activity_id = std::move(id);
    j.title = std::move(title);
    j.reassigned = reassigned;
    return j;
}

TEST(AssignTidy, CollapsesWhiteSpaceAndCutsByCharacters) {
    struct Row {
        std::string name;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::string a120(120, 'a');
    // The ellipsis comes on top of the maximum, so a cut text has one character more than the
    // limit, and a limit of zero leaves the ellipsis alone. Four two-byte letters against a limit
    // of 3 show that characters are counted. The ill-formed literal is split in two because the
    // hex escape would otherwise take in the letter b.
    const std::vector<Row> rows = {
        {"line break and tab", "  two\n\twords  ", 120, "two words"},
        {"121 characters", a120 + "b", 120, a120 + "\u2026"},
        {"exactly the maximum", a120, 120, a120},
        {"characters, not bytes", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
        {"Unicode white space", "a\u00a0\u2003b", 10, "a b"},
        {"only white space", " \n\t ", 5, ""},
        {"ill-formed bytes", "a\xff" "b", 10, "a\uFFFDb"},
        {"maximum zero", "ab", 0, "\u2026"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tidy(row.text, row.max), row.expected);
    }
}

TEST(AssignReadable, MakesTitlesFromNames) {
    // Runs of hyphens, underscores and blanks become one blank, those at the ends vanish, and the
    // first character is upper-cased. A name made only of separators gives an empty title. The
    // last row keeps 120 characters, the capital included, before the ellipsis.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"release-notes_final", "Release notes final"},
        {"index", "Index"},
        {"--a__b  c-", "A b c"},
        {"\u00dfe", "SSe"},  // full upper-casing: one character may become two
        {"\u00e9t\u00e9", "\u00c9t\u00e9"},
        {"", ""},
        {"-_-", ""},
        {std::string(130, 'x'), "X" + std::string(119, 'x') + "\u2026"},
    };
    for (const auto& [name, title] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readable(name), title);
    }
}

TEST(AssignIsBookkeeping, KnowsReadmesLessonsAndLogs) {
    // The last path component is compared up to its first dot, ignoring case, so readme.old.md
    // counts.
    for (const std::string path : {"README.md", "docs/Readme.txt", "LOG", "notes/lessons.md", "readme.old.md", "a/b/log.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(is_bookkeeping(path));
    }
    // These are near misses. Nothing stands before the first dot of .log, logs and lesson are not
    // the exact words, and a folder called readme does not make the file inside it bookkeeping.
    for (const std::string path : {".log", "changelog.md", "logs.txt", "lesson.md", "readme/x.md", "", "my readme.md"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(is_bookkeeping(path));
    }
}

TEST(AssignResolvePath, MapsModelPathsOntoChangedPaths) {
    struct Row {
        std::string path;
        Strings changed;
        std::optional<std::string> expected;
    };
    // An exact match is tried first. Otherwise a bare file name is accepted when exactly one
    // changed path ends in it, so two notes.md files give nothing. A path with a folder, such as
    // x/notes.md, gets no such second chance. White space is trimmed, and a path left empty
    // matches nothing, not even an empty changed path.
    const std::vector<Row> rows = {
        {"notes.md", {"a/notes.md", "b/notes.md"}, std::nullopt},
        {"notes.md", {"a/notes.md", "c.md"}, "a/notes.md"},
        {"x/notes.md", {"a/notes.md"}, std::nullopt},
        {"  a/notes.md\n", {"a/notes.md"}, "a/notes.md"},
        {"   ", {""}, std::nullopt},
        {"c.md", {"c.md", "d/c.md"}, "c.md"},  // an exact match wins before the name rule
        {"C.md", {"c.md"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(resolve_path(row.path, row.changed), row.expected);
    }
}

TEST(AssignSharing, IgnoresBookkeepingOrNeedsOnlyBookkeeping) {
    // The results are positions in this list, not ids. README.md links nothing by itself, and
    // src/a.c links positions 0 and 2. In the bookkeeping variant only position 1 qualifies,
    // because its files are all bookkeeping, while position 0 also holds code.
    const std::vector<OpenActivity> open = {
        open_activity("1", "One", {"README.md", "src/a.c"}),
        open_activity("2", "Two", {"README.md", "LOG"}),
        open_activity("3", "Three", {"src/a.c"}),
        open_activity("4", "Four", {}),
    };
    EXPECT_EQ(sharing(open, {"README.md"}), (std::vector<std::size_t>{}));
    EXPECT_EQ(sharing(open, {"README.md", "src/a.c"}), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(sharing_bookkeeping(open, {"README.md"}), (std::vector<std::size_t>{1}));
    EXPECT_EQ(sharing_bookkeeping(open, {"x.c", "LOG"}), (std::vector<std::size_t>{1}));
    EXPECT_EQ(sharing_bookkeeping(open, {"x.c"}), (std::vector<std::size_t>{}));

    Strings candidates;
    push_candidate(candidates, "");
    // Empty names and exact repeats are skipped, but site and Site both stay, since case is not
    // ignored at this step.
    push_candidate(candidates, "Site");
    push_candidate(candidates, "Site");
    push_candidate(candidates, "site");
    EXPECT_EQ(candidates, (Strings{"Site", "site"}));
}

// The changed paths and the paths whose diffs were shown are separate inputs: the first serve to
// match requests to files, the second limit which change summaries are accepted.
struct ModelCase {
    std::string name;
    std::vector<OpenActivity> open;
    Strings changed;
    Strings diff_paths;
    Answer answer;
    Assignment expected;
};

std::vector<ModelCase> model_cases() {
    std::vector<ModelCase> cases;
    // The key A1 stands for id-a and A2 for id-b, by position. Most cases copy this pair, and
    // their files a.c and b.c decide which activity a request overlaps.
    const auto two_open = std::vector<OpenActivity>{open_activity("id-a", "First", {"a.c"}),
                                                    open_activity("id-b", "Second", {"b.c"})};
    {
        ModelCase c{"keys A1 to An name open activities; A3 of two is unassigned", two_open, {"x.c"}, {}, {}, {}};
        // The first request names A2, so id-b comes first in the result and gets index 0. Blanks
        // around a key are ignored, but A02 is not another spelling of A2.
        c.answer.requests = {request("one", "A2"), request("two", " A1 "), request("three", "A3"), request("four", "A02")};
        c.answer.activities = {activity("A2", "Second renamed", "  new\ndescription ", {"b.c", "zz"})};
        Joined second = existing_joined("id-b", "Second renamed");
        second.description = "new description";
        // The path zz stays although it is in no list of changed files: key files are passed on
        // here without being checked.
        second.key_files = {"b.c", "zz"};
        c.expected.joined = {second, existing_joined("id-a", "First")};
        c.expected.requests = {Request{0, "one", {}}, Request{1, "two", {}}, Request{std::nullopt, "three", {}},
                               Request{std::nullopt, "four", {}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"A3 with an answer activity of that key starts a new one", two_open, {}, {}, {}, {}};
        c.answer.requests = {request("one", "A3")};
        // Two activities are open, so A3 lies past the end of the list. It becomes usable because
        // the answer describes it, and the result has no activity id since it is new.
        c.answer.activities = {activity("A3", "Third", "")};
        Joined third;
        third.title = "Third";
        c.expected.joined = {third};
        c.expected.requests = {Request{0, "one", {}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"nine requests keep eight; blank ones count for nothing", {}, {}, {}, {}, {}};
        // The blank request takes none of the eight places and opens no group for N1. So r1 to r8
        // stay and r9 is dropped.
        c.answer.requests.push_back(request(" \n ", "N1"));
        for (int i = 1; i <= 9; ++i) c.answer.requests.push_back(request("r" + std::to_string(i), "none"));
        for (int i = 1; i <= 8; ++i) c.expected.requests.push_back(Request{std::nullopt, "r" + std::to_string(i), {}});
        cases.push_back(c);
    }
    {
        ModelCase c{"four targets make three groups", {}, {}, {}, {}, {}};
        c.answer.requests = {request("one", "N1"), request("two", "N2"), request("three", "N1"), request("four", "N3"),
                             request("five", "N4")};
        c.answer.activities = {activity("N1", "T1"), activity("N2", "T2"), activity("N3", "T3"), activity("N4", "T4")};
        for (const std::string title : {"T1", "T2", "T3"}) {
            Joined j;
            j.title = title;
            c.expected.joined.push_back(j);
        }
        // The third request goes back to group 0 rather than opening another. The fifth would need
        // a fourth group, so it keeps its text but is assigned to nothing.
        c.expected.requests = {Request{0, "one", {}}, Request{1, "two", {}}, Request{0, "three", {}},
                               Request{2, "four", {}}, Request{std::nullopt, "five", {}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"only the first entry of a key counts", {}, {}, {}, {}, {}};
        c.answer.requests = {request("one", "N1")};
        // The first entry for N1 has a blank title, so there is nothing to start an activity with,
        // and the later entry with a usable title is not consulted.
        c.answer.activities = {activity("N1", "  "), activity("N1", "Later")};
        c.expected.requests = {Request{std::nullopt, "one", {}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"overlap moves a request from A1 to A2; both keep their texts", two_open, {"a.c", "b.c", "README.md"}, {}, {}, {}};
        // README.md is ignored for overlap, which leaves b.c, and that belongs only to id-b, so
        // the first request moves there. The second names a file that resolves to nothing, so it
        // stays with A1 and its file list ends up empty. The repeated b.c is kept once.
        c.answer.requests = {request("fix b", "A1", {"b.c", "README.md", "b.c"}), request("touch a", "A1", {"nothing"})};
        c.answer.activities = {activity("A1", "First new", "d", {"a.c"}), activity("A2", "Second new", "d")};
        // Both activities are marked as reassigned, the one that gained a request and the one that
        // lost it. The model's new titles and descriptions are then left out for both.
        c.expected.joined = {existing_joined("id-b", "Second", true), existing_joined("id-a", "First", true)};
        c.expected.requests = {Request{0, "fix b", {"b.c", "README.md"}}, Request{1, "touch a", {}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"overlap with two open activities moves nothing; an unassigned request joins its one", two_open, {"a.c", "b.c"}, {}, {}, {}};
        c.answer.requests = {request("both", "A2", {"a.c", "b.c"}), request("stray", "none", {"a.c"})};
        // The first request touches a file of each open activity, so the overlap gives no single
        // answer and the model's A2 stands. The stray one shares a.c with id-a alone and joins it,
        // which marks id-a but not id-b as reassigned.
        c.expected.joined = {existing_joined("id-b", "Second"), existing_joined("id-a", "First", true)};
        c.expected.requests = {Request{0, "both", {"a.c", "b.c"}}, Request{1, "stray", {"a.c"}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"a new key sharing exactly one open activity continues it", two_open, {"a.c", "new.c"}, {}, {}, {}};
        c.answer.requests = {request("more of a", "N1", {"a.c"}), request("new file", "N1", {"new.c"})};
        c.answer.activities = {activity("N1", "Fresh")};
        // Overlap is judged for the whole group under the new key. The request for new.c shares
        // nothing itself, yet it follows the other one into id-a, and the title Fresh is dropped.
        c.expected.joined = {existing_joined("id-a", "First", true)};
        c.expected.requests = {Request{0, "more of a", {"a.c"}}, Request{0, "new file", {"new.c"}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"a new key sharing two open activities stays new", two_open, {"a.c", "b.c"}, {}, {}, {}};
        // With two candidates there is no single activity to continue, so the new one keeps the
        // model's title, description and key files.
        c.answer.requests = {request("both", "N1", {"a.c", "b.c"})};
        c.answer.activities = {activity("N1", "Fresh", "desc", {"a.c"})};
        Joined fresh;
        fresh.title = "Fresh";
        fresh.description = "desc";
        fresh.key_files = {"a.c"};
        c.expected.joined = {fresh};
        c.expected.requests = {Request{0, "both", {"a.c", "b.c"}}};
        cases.push_back(c);
    }
    {
        // A copy is changed here so that the shared pair stays unfrozen for the other cases.
        auto frozen = two_open;
        frozen[0].title_frozen = true;
        frozen[0].description_frozen = true;
        ModelCase c{"a person's title and description stay; key files still come", frozen, {}, {}, {}, {}};
        c.answer.requests = {request("one", "A1")};
        c.answer.activities = {activity("A1", "Model title", "Model description", {"k"})};
        Joined first = existing_joined("id-a", "First");
        first.key_files = {"k"};
        c.expected.joined = {first};
        c.expected.requests = {Request{0, "one", {}}};
        cases.push_back(c);
    }
    {
        ModelCase c{"change summaries only for shown diffs, first one wins", {}, {"a/x.c", "b/x.c", "c.md", "d.md"}, {"a/x.c", "c.md", "b/x.c"}, {}, {}};
        // The name x.c fits two changed paths and is dropped, as are the second summary for c.md,
        // the one for d.md, which has no shown diff, and the blank one for a/x.c. The summary of
        // 301 characters is cut to 300 plus the ellipsis.
        c.answer.changes = {{"x.c", "ambiguous"}, {"c.md", " first\nsummary "}, {"c.md", "second"}, {"d.md", "no diff shown"},
                            {"a/x.c", "  "}, {"b/x.c", std::string(301, 's')}};
        c.expected.changes = {{"c.md", "first summary"}, {"b/x.c", std::string(300, 's') + "\u2026"}};
        cases.push_back(c);
    }
    {
        ModelCase c{"no diff paths, no summaries", {}, {"c.md"}, {}, {}, {}};
        // The file did change, but without a shown diff its summary is not accepted.
        c.answer.changes = {{"c.md", "summary"}};
        cases.push_back(c);
    }
    return cases;
}

TEST(AssignWithModel, FollowsTheRules) {
    for (const auto& c : model_cases()) {
        SCOPED_TRACE(c.name);
        // The three parts are compared separately, so a failure tells whether the grouping, the
        // joined texts or the summaries went wrong.
        const Assignment got = with_model(c.open, c.changed, c.diff_paths, c.answer);
        EXPECT_EQ(got.requests, c.expected.requests);
        EXPECT_EQ(got.joined, c.expected.joined);
        EXPECT_EQ(got.changes, c.expected.changes);
    }
}

TEST(AssignFromChanges, TakesTheFirstDescribedActivityOnlyWithoutRequests) {
    Answer answer;
    // The first activity is passed over because its description is empty. The second is taken
    // although its key X has neither the A nor the N form, and its texts are trimmed.
    answer.activities = {activity("N1", "No description"), activity("X", " Title ", " Described ", {"k"})};
    Joined expected;
    expected.title = "Title";
    expected.description = "Described";
    expected.key_files = {"k"};
    EXPECT_EQ(from_changes(answer), expected);
    // A single request is enough to turn this path off, even though the same described activity is
    // still in the answer.
    answer.requests = {request("r", "X")};
    EXPECT_EQ(from_changes(answer), std::nullopt);
    EXPECT_EQ(from_changes(Answer{}), std::nullopt);
}

TEST(AssignWithoutModel, JoinsTheBestOpenActivityOrStartsOne) {
    struct Row {
        std::string name;
        std::vector<OpenActivity> open;
        Strings changed;
        std::string session;
        Strings avoid;
        Joined expected;
    };
    const auto fresh = [](std::string title) {
        Joined j;
        j.title = std::move(title);
        return j;
    };
    // With nothing open, the title comes from the first name not avoided: the session's own name
    // unless it is a default one, then a folder shared by several files, then the first file's
    // name. One file gives its own name, not its folder, so a/b.c yields B. Saved files appears
    // only when there are no candidates. With activities open, one that shares a file wins over a
    // later one, and otherwise the latest is taken. In the last row the start time rules out a,
    // the id rules out b, and the later of the two c entries wins.
    const std::vector<Row> rows = {
        {"default name, shared folder gives Site", {}, {"site/index.html", "site/style.css"}, "Session 3", {}, fresh("Site")},
        {"Site avoided in any ASCII case gives Index", {}, {"site/index.html", "site/style.css"}, "Untitled", {"SITE"}, fresh("Index")},
        {"nothing to go by gives Saved files", {}, {}, "Session two", {}, fresh("Saved files")},
        {"every candidate avoided gives the last", {}, {"a/b.c"}, "Work", {"work", "B"}, fresh("B")},
        {"the session's own name first", {}, {"a/b.c"}, "  My   work ", {}, fresh("My work")},
        {"bookkeeping paths are passed over", {}, {"README.md", "src/main.rs"}, "Untitled", {}, fresh("Main")},
        {"only bookkeeping: all of them", {}, {"docs/README.md", "docs/LOG"}, "Untitled", {}, fresh("Docs")},
        {"a name starting with a dot stays whole", {}, {".gitignore"}, "Untitled", {}, fresh(".gitignore")},
        {"sharing activity wins over a later one",
         {open_activity("a", "Shares", {"src/x.c"}, 1), open_activity("b", "Later", {"y.c"}, 9)},
         {"src/x.c"}, "S", {}, existing_joined("a", "Shares")},
        {"README joins the all-bookkeeping activity",
         {open_activity("a", "Code", {"README.md", "x.c"}, 9), open_activity("b", "Notes", {"README.md"}, 1)},
         {"README.md"}, "S", {}, existing_joined("b", "Notes")},
        {"else the most recently saved",
         {open_activity("a", "Old", {"q"}, 1), open_activity("b", "New", {"r"}, 5), open_activity("c", "Mid", {"s"}, 3)},
         {"README.md"}, "S", {}, existing_joined("b", "New")},
        {"ties: started_at, then the greatest id, then the later",
         {open_activity("a", "A", {}, 5, 1), open_activity("c", "C", {}, 5, 2), open_activity("b", "B", {}, 5, 2),
          open_activity("c", "C again", {}, 5, 2)},
         {"x"}, "S", {}, existing_joined("c", "C again")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Assignment got = without_model(row.open, row.changed, row.session, row.avoid);
        EXPECT_TRUE(got.requests.empty());
        EXPECT_TRUE(got.changes.empty());
        // This has to be an ASSERT, because calling front on an empty vector is undefined.
        ASSERT_EQ(got.joined.size(), 1u);
        EXPECT_EQ(got.joined.front(), row.expected);
    }
}

}  // namespace assign_test
}  // namespace
