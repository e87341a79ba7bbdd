// The requests section of an entry: the first text, the exact test for an entry that still waits,
// and the rewrite with a model's answer or a missing reason, as goldens.
#include "activity_capture/requests/section.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "activity_capture/activity/read.h"

namespace {
namespace requests_section_test {

namespace entry = activity_capture::entry;
namespace requests = activity_capture::requests;
namespace assign = activity_capture::assign;
using entry::Change;
using namespace std::chrono;

// Fixed values throughout, so that an entry rendered from them can be compared byte for byte with
// the constants below. A change here has to be repeated in HEADER, BODY_HEAD or WAITING.
entry::SaveMeta meta() {
    entry::SaveMeta m;
    m.save_id = "0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6";
    m.workspace = "Site";
    m.session = "Fix docs";
    m.session_id = "s-1";
    m.author = {"u-7", "Zoë Ward"};
    m.agents = {"claude (default)"};
    // A sum of a UTC day and durations, so the time zone of the machine plays no part. The front
    // matter shows it to the second, 2026-03-04T05:06:07Z, and the heading to the minute.
    m.saved_at = sys_days(year{2026} / month{3} / day{4}) + hours(5) + minutes(6) + seconds(7);
    m.commit = "c0ffee1";
    m.app_version = "1.4.0";
    return m;
}

// One added text file with a diff and one changed binary file. The binary file counts in
// files_changed but adds nothing to the line totals, so lines_added is 3 from the first file
// alone.
entry::Entry docs_entry() {
    return {"docs",
            {
                {"docs/a.md", Change::added(), 3, 0, std::string("+one\n+two\n+three\n")},
                {"docs/b.md", Change::changed(), 0, 0, entry::BinarySizes{10, 12}},
            },
            "01900000-0000-7000-8000-000000000002",
            true};
}

// Ends at the commit line because the lines after it are the ones that differ between a waiting
// and a rewritten entry. The tests append those themselves.
const std::string HEADER =
    "---\ntype: activity\nschema: 3\nid: 01900000-0000-7000-8000-000000000002\n"
    "save_id: 0190f3a1-b2c3-7d4e-8f90-a1b2c3d4e5f6\nkind: save\nworkspace: Site\nfolder: docs\n"
    "session: Fix docs\nsession_id: s-1\nauthor_id: u-7\nauthor_name: \"Zoë Ward\"\n"
    "agents: [claude (default)]\nsaved_at: 2026-03-04T05:06:07Z\nfiles_added: 1\nfiles_changed: 1\n"
    "files_deleted: 0\nlines_added: 3\nlines_removed: 0\ncommit: c0ffee1\n";

// Starts with the blank line after the closing "---", so it is also the exact start of the second
// part that waiting_entry returns.
const std::string BODY_HEAD = "\n# Save of session \"Fix docs\" by Zoë Ward, 2026-03-04 05:06 UTC\n\n";

// The blank line after each heading matters: a summary is put after it, and a heading without one
// gets no summary. The minus sign and the arrow are not ASCII characters and must be kept as they
// are.
const std::string CHANGES =
    "## Changes\n\n#### docs/a.md · added · +3 −0\n\n```diff\n+one\n+two\n+three\n```\n\n"
    "#### docs/b.md · changed · binary, 10 → 12 bytes\n\n";

// Built from the three strings above, so it must stay below them: globals in one file are
// initialized in the order of their definitions. This is the text that the rewrites below start
// from.
const std::string WAITING = HEADER + "activities: []\nrequests_by: none\napp: tolvane-desktop 1.4.0\n---\n" + BODY_HEAD +
                            "## Requests\n\nNo requests recorded.\n\n" + CHANGES;

// Replaces the first match and no other. A missing `from` fails the test but still returns the
// text, because replace at npos would throw. An ASSERT cannot be used here, since it returns
// without a value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(RequestsSection, RendersWaitingOrFinalAtOnce) {
    EXPECT_EQ(requests::render(docs_entry(), meta(), {}), WAITING);
    auto final_meta = meta();
    // A reason already known when the entry is first written makes it final: it gets the
    // request_activities and requests_missing lines at once. request_activities stays empty beside
    // two activities because there are no requests.
    final_meta.requests_missing = entry::MissingReason::no_provider;
    EXPECT_EQ(requests::render(docs_entry(), final_meta, {"a1", "a2"}),
              replaced(WAITING, "activities: []\nrequests_by: none\n",
                       "activities: [a1, a2]\nrequest_activities: []\nrequests_by: none\nrequests_missing: no-provider\n"));
    EXPECT_EQ(requests::activities_line({}), "activities: []");
    EXPECT_EQ(requests::activities_line({"x", "y"}), "activities: [x, y]");
}

TEST(RequestsSection, WaitingIsTestedOnExactText) {
    struct Row {
        std::string name;
        std::string text;
        bool waits;
    };
    // The blank lines belong to the marker, so the words alone in some other layout do not make an
    // entry wait.
    const std::string marker = "## Requests\n\nNo requests recorded.\n\n";
    // Each row but the first changes one detail of the waiting text or breaks its frame. Doubled
    // lines and a doubled marker are refused because a rewrite could not tell which one to
    // replace, and a marker in the front matter does not stand in for one in the body.
    const std::vector<Row> rows = {
        {"fresh render", WAITING, true},
        {"quoted none", replaced(WAITING, "requests_by: none", "requests_by: \"none\""), false},
        {"two requests_by none", replaced(WAITING, "requests_by: none\n", "requests_by: none\nrequests_by: none\n"), false},
        {"requests_missing line", replaced(WAITING, "requests_by: none\n", "requests_by: none\nrequests_missing: failed\n"),
         false},
        {"marker twice", replaced(WAITING, "## Changes", marker + "## Changes"), false},
        {"marker gone", replaced(WAITING, "No requests recorded.", "Some."), false},
        {"schema 1", replaced(WAITING, "schema: 3", "schema: 1"), false},
        {"schema 2, before plain headings", replaced(WAITING, "schema: 3", "schema: 2"), true},
        {"schema 4", replaced(WAITING, "schema: 3", "schema: 4"), false},
        {"kind other", replaced(WAITING, "kind: save", "kind: note"), false},
        {"two activities lines", replaced(WAITING, "activities: []\n", "activities: []\nactivities: [x]\n"), false},
        {"no front matter", WAITING.substr(4), false},
        {"no closing line", replaced(WAITING, "\n---\n\n#", "\n--\n\n#"), false},
        {"marker only in the front matter",
         replaced(replaced(WAITING, marker, ""), "app: tolvane", "x: ## Requests\n\nNo requests recorded.\n\napp: tolvane"),
         false},
        {"short", "---", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parts = requests::waiting_entry(row.text);
        // Has to be an ASSERT: once the two agree, an empty result below means a row that rightly
        // does not wait, and the loop can move on.
        ASSERT_EQ(parts.has_value(), row.waits);
        if (!parts) continue;
        // Joined again, the two parts give the whole text, so the split loses no byte. The closing
        // "---" line belongs to the first part and the blank line after it to the second.
        EXPECT_EQ(std::string(parts->first) + std::string(parts->second), row.text);
        EXPECT_EQ(parts->second.substr(0, BODY_HEAD.size()), BODY_HEAD);
        EXPECT_EQ(parts->first.substr(parts->first.size() - 5), "\n---\n");
    }
}

assign::Assignment two_requests() {
    assign::Assignment a;
    // The first member is a position in `joined`: std::nullopt is a request without an activity
    // and 0 belongs to "Docs index". The first text has a double space, a tab and the " · "
    // separator, and its files name one path twice.
    a.requests = {
        {std::nullopt, "Fix  the · index\tpage", {"docs/a.md", "docs/b.md", "docs/a.md"}},
        {0, "Add docs", {}},
    };
    assign::Joined joined;
    joined.title = "Docs index";
    a.joined = {joined};
    // The second path has no heading in the entry, so its summary must vanish without making the
    // rewrite fail.
    a.changes = {{"docs/a.md", "Adds  three\nlines."}, {"docs/zz.md", "No such section."}};
    return a;
}

TEST(RequestsSection, RewritesWithAnAnswer) {
    const auto rw = requests::Rewrite::of(two_requests(), {"act-1"}, requests::Answered{"claude (m1)"});
    // The requests without an activity form an untitled group in front, and the group of the
    // joined activity follows under its title.
    ASSERT_EQ(rw.groups.size(), 2u);
    EXPECT_EQ(rw.groups[0].title, std::nullopt);
    EXPECT_EQ(rw.groups[1].title, std::optional<std::string>("Docs index"));
    const auto text = requests::rewrite(WAITING, rw);
    ASSERT_TRUE(text);
    // The front matter keeps the files as answered, the repeated path included, while the visible
    // line lists docs/a.md once. In that line "Fix  the · index\tpage" becomes "Fix the - index
    // page", so the one " · " left in it is what divides the text from the files.
    EXPECT_EQ(*text, HEADER +
                         "activities: [act-1]\n"
                         "request_activities: [\"-\", act-1]\n"
                         "request_files: \"[[\\\"docs/a.md\\\",\\\"docs/b.md\\\",\\\"docs/a.md\\\"],[]]\"\n"
                         "requests_by: ai\n"
                         "requests_model: claude (m1)\n"
                         "app: tolvane-desktop 1.4.0\n---\n" +
                         BODY_HEAD +
                         "## Requests\n\n"
                         "- Fix the - index page · docs/a.md, docs/b.md\n\n"
                         "### Docs index\n- Add docs\n\n"
                         "## Changes\n\n#### docs/a.md · added · +3 −0\n\nAdds three lines.\n\n"
                         "```diff\n+one\n+two\n+three\n```\n\n"
                         "#### docs/b.md · changed · binary, 10 → 12 bytes\n\n");
    // The rewritten text no longer counts as waiting, so a second rewrite gives nothing and the
    // first answer stays as it is.
    EXPECT_FALSE(requests::waiting_entry(*text));
    EXPECT_EQ(requests::rewrite(*text, rw), std::nullopt);
}

// File names are the agent's to choose: a summary still lands under the heading of its own file
// when the name holds HTML or the heading's " · " separator, not under the file whose name is its
// first part; the request line lists them as plain text, and the entry reads back with its
// requests, their files and its own files as they were. An entry of the schema before plain
// headings is rewritten as before.
TEST(RequestsSection, ASummaryFindsTheHeadingOfAFileNamedWithMarkupOrTheSeparator) {
    // This name looks like the end of a heading. Cut at its first separator it would read as
    // "docs/notes", which is why a file with that very name is in the entry too.
    const std::string dotted = "docs/notes \u00b7 added \u00b7 +1 \u22120.md";
    const std::string html = "docs/<img src=x onerror=alert(1)>.md";
    const entry::Entry e{"docs",
                         {{"docs/notes", Change::added(), 0, 0, {}},
                          {dotted, Change::added(), 0, 0, {}},
                          {html, Change::added(), 0, 0, {}}},
                         "01900000-0000-7000-8000-000000000002",
                         true};
    assign::Assignment a;
    a.requests = {{std::nullopt, "Add notes", {dotted, html}}};
    a.changes = {{dotted, "First."}, {html, "Second."}};
    const auto text = requests::rewrite(requests::render(e, meta(), {}), requests::Rewrite::of(a, {}, requests::Answered{"m"}));
    ASSERT_TRUE(text);
    // The next heading follows at once, so the file with the short name has received no summary.
    EXPECT_NE(text->find("\n#### docs/notes \u00b7 added \u00b7 +0 \u22120\n\n#### "), std::string::npos) << *text;
    // The dots that belong to the name are written as "&#183;" and those of the heading stay
    // plain, so a plain " · " marks a real separator.
    EXPECT_NE(text->find("\n#### docs/notes &#183; added &#183; +1 \u22120.md \u00b7 added \u00b7 +0 \u22120\n\nFirst.\n\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("\n#### docs/\\<img src=x onerror=alert(1)>.md \u00b7 added \u00b7 +0 \u22120\n\nSecond.\n\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("\n- Add notes \u00b7 docs/notes &#183; added &#183; +1 \u22120.md, docs/\\<img src=x onerror=alert(1)>.md\n"),
              std::string::npos)
        << *text;

    const auto saved = activity_capture::activity::read::parse_entry(*text, e.file_name(meta()));
    ASSERT_TRUE(saved) << *text;
    // Reading the entry gives the real names again, with neither the backslash nor the "&#183;"
    // that the headings show.
    EXPECT_EQ(saved->files, (std::vector<std::string>{"docs/notes", dotted, html}));
    ASSERT_EQ(saved->requests.size(), 1u);
    EXPECT_EQ(saved->requests[0].text, "Add notes");
    EXPECT_EQ(saved->request_files, (std::vector<std::vector<std::string>>{{dotted, html}}));

    const auto rw = requests::Rewrite::of(two_requests(), {"act-1"}, requests::Answered{"claude (m1)"});
    const auto older = requests::rewrite(replaced(WAITING, "schema: 3", "schema: 2"), rw);
    ASSERT_TRUE(older);
    // Both schemas give the same text apart from their schema line: the rewrite keeps the number 2
    // and does not raise it.
    EXPECT_EQ(*older, replaced(*requests::rewrite(WAITING, rw), "schema: 3", "schema: 2"));
}

TEST(RequestsSection, RewritesWithoutRequestsByTheTable) {
    struct Row {
        std::string name;
        requests::RequestsOutcome outcome;
        std::string lines;
    };
    // The label of MissingWithLabel does not reach the entry, so a requests_model line appears
    // just for an answer. "gpt: 5" is quoted because a colon and a space inside a plain YAML value
    // would read as another key.
    const std::vector<Row> rows = {
        {"answered with nothing", requests::Answered{"claude (m1)"},
         "request_activities: []\nrequests_by: ai\nrequests_model: claude (m1)\n"},
        {"failed", requests::Missing{entry::MissingReason::failed},
         "request_activities: []\nrequests_by: none\nrequests_missing: failed\n"},
        {"nothing said with a label", requests::MissingWithLabel{entry::MissingReason::nothing_said, "claude (m1)"},
         "request_activities: []\nrequests_by: none\nrequests_missing: nothing-said\n"},
        {"model needing quotes", requests::Answered{"gpt: 5"},
         "request_activities: []\nrequests_by: ai\nrequests_model: \"gpt: 5\"\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built by hand without groups, unlike the rewrites made by Rewrite::of, so that the
        // outcome alone decides the lines.
        requests::Rewrite rw;
        rw.activity_ids = {"act-9"};
        rw.outcome = row.outcome;
        const auto text = requests::rewrite(WAITING, rw);
        ASSERT_TRUE(text);
        // Without requests there is no request_files line and the body keeps "No requests
        // recorded."; the front matter lines replaced here are the whole difference.
        EXPECT_EQ(*text, replaced(WAITING, "activities: []\nrequests_by: none\n", "activities: [act-9]\n" + row.lines));
    }
}

TEST(RequestsSection, RequestLinesTitlesAndPositionsFollowTheRules) {
    assign::Assignment a;
    // Position 7 is outside the two joined activities, so that request is treated as one without
    // an activity. The order of answer is 1, 7, 0 and the order written is 7, 0, 1.
    a.requests = {
        {1, "Second\n  group", {"x"}},
        {7, "Out of range", {}},
        {0, "First group", {}},
    };
    assign::Joined first;
    // Ten characters over the limit: the heading keeps 120 of them and adds "…".
    first.title = std::string(130, 't');
    assign::Joined second;
    second.title = "Two";
    a.joined = {first, second};
    const auto rw = requests::Rewrite::of(a, {"id-0", "id-1"}, requests::Missing{entry::MissingReason::failed});
    const auto text = requests::rewrite(WAITING, rw);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nrequest_activities: [\"-\", id-0, id-1]\n"), std::string::npos);
    // The lists follow the order in which the requests are written, not the order of the answer:
    // "x" belongs to the first request answered and stands last, in step with id-1 in
    // request_activities.
    EXPECT_NE(text->find("\nrequest_files: \"[[],[],[\\\"x\\\"]]\"\n"), std::string::npos);
    EXPECT_NE(text->find("## Requests\n\n- Out of range\n\n### " + std::string(120, 't') +
                         "…\n- First group\n\n### Two\n- Second group · x\n\n## Changes"),
              std::string::npos);
}

TEST(RequestsSection, AnIdThatWouldBreakItsLineIsQuoted) {
    const std::string forged = "x\nrequests_by: ai";
    // A line break inside an id would start a new front matter line, and a comma would split one
    // item into two. Both ids are quoted, with the break written as \n, while the plain id needs
    // no quotes.
    EXPECT_EQ(requests::activities_line({"0190f3a1-b2c3", forged, "a,b"}),
              "activities: [0190f3a1-b2c3, \"x\\nrequests_by: ai\", \"a,b\"]");
    assign::Assignment a;
    a.requests = {{0, "One", {}}};
    a.joined = {assign::Joined{}};
    const auto text = requests::rewrite(WAITING, requests::Rewrite::of(a, {forged}, requests::Missing{}));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nrequest_activities: [\"x\\nrequests_by: ai\"]\n"), std::string::npos);
    // The outcome is a missing answer, so the words "requests_by: ai" at the start of a line could
    // come from nowhere but the id.
    EXPECT_EQ(text->find("\nrequests_by: ai"), std::string::npos);
}

TEST(RequestsSection, SummariesGoOnlyUnderAHeadingFollowedByABlankLine) {
    requests::Rewrite rw;
    rw.outcome = requests::Missing{};
    // "docs" is the beginning of both heading paths and "docs/c.md" is in neither, so a summary
    // needs the full path of a heading and not a part of it.
    rw.changes = {{"docs/b.md", "Bigger."}, {"docs", "Not a file."}, {"docs/c.md", "Not a path."}};
    const auto text = requests::rewrite(WAITING, rw);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("binary, 10 → 12 bytes\n\nBigger.\n\n"), std::string::npos);
    EXPECT_EQ(text->find("Not a"), std::string::npos);
    // Takes out the blank line between the first heading and its diff. The entry still waits and
    // is rewritten, but the summary for that file is left out.
    const auto glued = replaced(WAITING, "+3 −0\n\n```", "+3 −0\n```");
    rw.changes = {{"docs/a.md", "Glued."}};
    const auto unchanged = requests::rewrite(glued, rw);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->find("Glued."), std::string::npos);
}

}  // namespace requests_section_test
}  // namespace
