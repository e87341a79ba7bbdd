// The description rewrite of open activities the overlap rules folded work into or out of: which
// joined activities get a call and in which order (from a real `with_model` assignment), the
// call's target, prompt and schema, how each kind of answer changes the joined activity or is
// logged and left alone, the prompt against a hand-written golden, the schema against a checked-in
// golden, the answer reader and the other activities' titles. The call is a scripted double that
// records what it was asked.
#include "activity_capture/requests/description.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity_capture/requests/context.h"
#include "activity_capture/requests/prompt.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace requests_description_test {

using nlohmann::json;
namespace assign = activity_capture::assign;
namespace call = activity_capture::call;
namespace description = activity_capture::requests::description;
namespace prompt = activity_capture::requests::prompt;
namespace step = activity_capture::requests_step;

// Each rewrite call goes out under this id, a colon and the activity's id, so the calls for one
// entry can be told apart.
constexpr const char* ENTRY_ID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Compared for equality with the target of each captured line. If the step logged under another
// target, `step_lines` would return nothing and the checks for expected lines would fail.
constexpr const char* STEP_TARGET = "tolvane_desktop_lib::activity_capture::requests_step";

// The asks of the prompt's second piece, to tell which one a prompt carries.
constexpr const char* REWRITE_ASK = "so its description no longer covers every save.";
// A prompt carries exactly one of the two asks. Both are copied from the prompt's wording, so
// rewording either sentence there means changing it here too.
constexpr const char* FILES_ONLY_ASK = "Its title and description are a person's and stay";

// The description is built from activity.title because the `title` parameter has already been
// moved from by then. The frozen flags keep their defaults, under which every part may be
// rewritten; tests that need a person's text set them afterwards.
assign::OpenActivity open_activity(std::string id, std::string title, std::vector<std::string> files) {
    assign::OpenActivity activity;
    activity.id = std::move(id);
    activity.title = std::move(title);
    activity.description = "So far: " + activity.title + ".";
    activity.files = std::move(files);
    return activity;
}

// The reply holds the JSON through a shared pointer to const, so copying a result, as the answer
// table does, shares one document that cannot be changed.
call::CallResult answered(json answer) {
    return call::Reply{"fake-model", std::make_shared<const json>(std::move(answer))};
}

// A call function that records each call and answers from a script, in order.
struct ScriptedCall {
    // Holds copies of the arguments, not references, so a test can inspect them after the step has
    // returned and its prompt strings are gone.
    struct Asked {
        call::Target target;
        std::string prompt;
        json schema;
    };
    std::vector<Asked> asked;
    // Answers are used up from the front, so they must be queued in the order in which the calls
    // are expected.
    std::deque<call::CallResult> script;

    // The returned function keeps a pointer to this object, which therefore has to stay in place
    // and outlive every call made through it.
    call::CallFn fn() {
        return [this](const call::Target& target, const std::string& text, const json& schema) {
            // Recorded before the script is consulted, so a call nobody expected still shows up in
            // `asked`. It then receives an ordinary error result, because taking the front of an
            // empty deque would be undefined behaviour.
            asked.push_back({target, text, schema});
            if (script.empty()) return call::CallResult(tolvane::Err(call::Error::of("no scripted answer")));
            // The result is moved out before pop_front destroys its slot. Both return statements
            // yield a call::CallResult, which the lambda needs to have a single deduced return
            // type.
            auto next = std::move(script.front());
            script.pop_front();
            return next;
        };
    }
    std::vector<std::string> entry_ids() const {
        std::vector<std::string> ids;
        for (const auto& a : asked) ids.push_back(a.target.entry_id);
        return ids;
    }
};

// `access` is left unset, and the order test checks that it is still unset in the calls. Provider
// and model must reach each call unchanged, while the entry id gets the activity's id appended.
call::Target entry_target() {
    call::Target target;
    target.entry_id = ENTRY_ID;
    target.provider = "claude";
    target.model = "opus";
    return target;
}

// The requests step's lines (the other components may log meanwhile), messages only.
std::vector<std::string> step_lines(const testing_support::LogCapture& logs) {
    // Levels are dropped here; a test that cares about them goes through logs.lines() itself, with
    // the same filter on the target.
    std::vector<std::string> lines;
    for (const auto& line : logs.lines())
        if (line.target == STEP_TARGET) lines.push_back(line.message);
    return lines;
}

// Three open activities of a folder; the Save changed the files of the first two.
std::vector<assign::OpenActivity> folder_activities() {
    // Each activity owns one file of its own, and that is what lets the overlap rules decide where
    // a request belongs from the file it names.
    return {open_activity("act-a", "Onboarding page", {"docs/a.md"}),
            open_activity("act-b", "Handbook", {"docs/b.md"}),
            open_activity("act-c", "Glossary", {"docs/c.md"})};
}

// The model put both requests into "A1" and the glossary request into "A3"; the overlap rules move
// the handbook request into "A2".
assign::Assignment folded_assignment(const std::vector<assign::OpenActivity>& open) {
    assign::Answer answer;
    // The second request names docs/b.md, a file of the Handbook, yet the answer files it under
    // "A1" and describes no "A2" at all. Moving it takes work out of act-a and into act-b, so both
    // end up marked as reassigned, while the glossary request already sits where its file belongs.
    answer.requests = {{"Reword the welcome", {"docs/a.md"}, "A1"},
                       {"Add the holiday rules", {"docs/b.md"}, "A1"},
                       {"Define the release terms", {"docs/c.md"}, "A3"}};
    answer.activities = {{"A1", "Onboarding and handbook", "Both changed.", {"docs/a.md"}},
                         {"A3", "Glossary of release terms", "Terms defined.", {"docs/c.md"}}};
    const std::vector<std::string> changed = {"docs/a.md", "docs/b.md", "docs/c.md"};
    return assign::with_model(open, changed, changed, answer);
}

TEST(RepairFolded, RewritesTheFoldedActivitiesOneCallEachInJoinedOrder) {
    const auto open = folder_activities();
    auto assignment = folded_assignment(open);
    // What the overlap rules made of the answer, the ground the rewrite stands on.
    ASSERT_EQ(assignment.joined.size(), 3u);
    // These are ASSERTs since all that follows indexes into `joined` and relies on its order; if
    // the overlap rules change, the test stops here and does not go on to report misleading prompt
    // differences.
    ASSERT_EQ(assignment.joined[0].activity_id, "act-a");
    ASSERT_EQ(assignment.joined[1].activity_id, "act-b");
    ASSERT_EQ(assignment.joined[2].activity_id, "act-c");
    ASSERT_TRUE(assignment.joined[0].reassigned);
    ASSERT_TRUE(assignment.joined[1].reassigned);
    ASSERT_FALSE(assignment.joined[2].reassigned);

    // The info level is needed because a successful rewrite is logged at info; a higher threshold
    // would hide the lines checked at the end.
    testing_support::LogCapture logs(logging::Level::info);
    ScriptedCall calls;
    calls.script.push_back(answered({{"title", "Onboarding page welcome reworded"},
                                     {"description", "The welcome now greets by team."},
                                     {"files", {"docs/a.md"}}}));
    calls.script.push_back(answered({{"title", "Handbook holiday rules"},
                                     {"description", "The handbook now lists the holiday rules."},
                                     {"files", {"docs/b.md"}}}));
    prompt::RequestsInput input;
    // A copy taken before the step runs, since `repair_folded` changes the assignment in place.
    const auto before = assignment;
    step::repair_folded(entry_target(), open, assignment, input, calls.fn());

    // Two calls for three joined activities: act-c gained and lost nothing, so it costs no call,
    // and the order is that of `joined`.
    EXPECT_EQ(calls.entry_ids(),
              (std::vector<std::string>{std::string(ENTRY_ID) + ":act-a", std::string(ENTRY_ID) + ":act-b"}));
    for (const auto& asked : calls.asked) {
        EXPECT_EQ(asked.target.provider, "claude");
        EXPECT_EQ(asked.target.model, "opus");
        EXPECT_EQ(asked.target.access, std::nullopt);
        EXPECT_EQ(asked.schema, description::description_schema());
    }
    // Each prompt shows its own activity with the requests that joined it; the other titles
    // are the session's other activities.
    ASSERT_EQ(calls.asked.size(), 2u);
    // The title shown is the one from the open activity, not "Onboarding and handbook" from the
    // model's answer, which was worded for work that has since moved away.
    EXPECT_NE(calls.asked[0].prompt.find("<title>Onboarding page</title>\n"), std::string::npos);
    // Matching right up to the closing tag shows that the request is the last of its block; a
    // holiday request still listed behind it would break the match.
    EXPECT_NE(calls.asked[0].prompt.find("<request>Reword the welcome</request>\n</requests_since"),
              std::string::npos);
    // The Handbook got no text from the model and appears under its old title, while the glossary
    // appears under its new one.
    EXPECT_NE(calls.asked[0].prompt.find("<session_activities>\n<title>Handbook</title>\n"
                                         "<title>Glossary of release terms</title>\n</session_activities>\n"),
              std::string::npos);
    EXPECT_NE(calls.asked[1].prompt.find("<request>Add the holiday rules</request>\n</requests_since"),
              std::string::npos);
    // The second rewrite already sees the first one's title.
    EXPECT_NE(calls.asked[1].prompt.find("<session_activities>\n<title>Onboarding page welcome reworded</title>\n"
                                         "<title>Glossary of release terms</title>\n</session_activities>\n"),
              std::string::npos);
    EXPECT_EQ(calls.asked[1].prompt.find("Reword the welcome"), std::string::npos);

    // Starting from the earlier copy and comparing the whole assignment also proves what must not
    // change: the requests, the change summaries, the untouched third activity and the flags that
    // mark a reassignment.
    auto expected = before;
    expected.joined[0].title = "Onboarding page welcome reworded";
    expected.joined[0].description = "The welcome now greets by team.";
    expected.joined[0].key_files = {"docs/a.md"};
    expected.joined[1].title = "Handbook holiday rules";
    expected.joined[1].description = "The handbook now lists the holiday rules.";
    expected.joined[1].key_files = {"docs/b.md"};
    EXPECT_EQ(assignment, expected);
    EXPECT_EQ(step_lines(logs),
              (std::vector<std::string>{
                  std::string("[activity-capture] rewrote activity act-a after a fold of entry ") + ENTRY_ID,
                  std::string("[activity-capture] rewrote activity act-b after a fold of entry ") + ENTRY_ID}));
}

TEST(RepairFolded, SkipsNewUnknownUnmovedAndWhollyFrozenActivities) {
    auto open = folder_activities();
    // All three flags are needed to rule out a call: with the key files still open to change, the
    // model is asked even if title and description are frozen.
    open[1].title_frozen = open[1].description_frozen = open[1].key_files_frozen = true;  // a person's
    assign::Assignment assignment;
    assign::Joined fresh;
    fresh.title = "New work";
    fresh.reassigned = true;  // no id: a new activity is never rewritten
    // Its id matches none of the open activities, so there is no earlier title, description or
    // file list to build a prompt from.
    assign::Joined unknown;
    unknown.activity_id = "act-gone";
    unknown.reassigned = true;
    // `reassigned` stays at its default of false. The activity is open and has nothing frozen, so
    // the missing mark is the only thing that keeps it from being rewritten.
    assign::Joined unmoved;
    unmoved.activity_id = "act-a";
    assign::Joined frozen;
    frozen.activity_id = "act-b";
    frozen.reassigned = true;
    assignment.joined = {fresh, unknown, unmoved, frozen};
    const auto before = assignment;

    testing_support::LogCapture logs(logging::Level::info);
    ScriptedCall calls;
    step::repair_folded(entry_target(), open, assignment, prompt::RequestsInput{}, calls.fn());
    // The script is empty, but that alone would not hide a stray call, as the double records each
    // one before it looks for an answer.
    EXPECT_TRUE(calls.asked.empty());
    EXPECT_EQ(assignment, before);
    EXPECT_TRUE(step_lines(logs).empty());
}

// One folded activity, its flags and its answer, and what the joined activity becomes.
struct AnswerCase {
    const char* name;
    call::CallResult reply;
    bool title_frozen = false;
    bool description_frozen = false;
    bool key_files_frozen = false;
    // An absent value means something different here than in the next field: an unset title
    // expects the old one to stay, whereas an unset description expects the joined activity to end
    // up with none.
    std::optional<std::string> title{};  // absent: the title stays "Handbook"
    std::optional<std::string> description{};
    // Left empty, this expects the key files to be emptied. Rows in which the files survive have
    // to name `kept_files` explicitly, just as surviving descriptions name `kept_description`.
    std::vector<std::string> key_files{};
    std::string log{};  // the one line logged, "" for the info line
};

TEST(RepairFolded, AppliesEachKindOfAnswerOrLogsAndLeavesItAlone) {
    // Longer than the 120 characters a title may keep, so the expected result is 120 of them
    // followed by an ellipsis.
    const std::string long_title(200, 'x');
    const std::string neither = "[activity-capture] the description rewrite for activity act-b answered neither a "
                                "title, a description nor a pick; all stay";
    // The kept path and text occur in none of the scripted answers, so finding them afterwards can
    // only mean that the old values were left in place.
    const std::vector<std::string> kept_files = {"docs/kept.md"};
    const std::optional<std::string> kept_description = "Kept description.";
    // A usable answer replaces every part that is not frozen, so one without a description clears
    // the old one. An empty file list empties the key files only beside a usable title or
    // description; with blank texts the whole answer counts as neither and everything stays. Picks
    // are read leniently: of "docs/b.md", 3 and "docs/R&amp;D/a&lt;b.md" the number is dropped and
    // the last becomes "docs/R&D/a<b.md". In the first row docs/a.md is accepted though the
    // request names only docs/b.md.
    const AnswerCase cases[] = {
        {"full answer", answered({{"title", "Handbook holiday rules"}, {"description", "Lists the rules."},
                                  {"files", {"docs/b.md", "docs/a.md"}}}),
         false, false, false, "Handbook holiday rules", "Lists the rules.", {"docs/b.md", "docs/a.md"}},
        {"long title tidied", answered({{"title", long_title}, {"description", "  Lists \n the   rules. "},
                                        {"files", json::array()}}),
         false, false, false, std::string(120, 'x') + "…", "Lists the rules.", {}},
        {"whitespace description is none", answered({{"title", "Handbook"}, {"description", " \n\t "},
                                                     {"files", {"docs/b.md"}}}),
         false, false, false, "Handbook", std::nullopt, {"docs/b.md"}},
        {"files alone count", answered({{"files", {"docs/b.md", 3, "docs/R&amp;D/a&lt;b.md"}}}),
         false, false, false, std::nullopt, std::nullopt, {"docs/b.md", "docs/R&D/a<b.md"}},
        {"title with empty files empties the key files",
         answered({{"title", "Handbook rules"}, {"files", json::array()}}), false, false, false, "Handbook rules",
         std::nullopt, {}},
        {"frozen title stays", answered({{"title", "Other"}, {"description", "New."}, {"files", {"docs/b.md"}}}),
         true, false, false, std::nullopt, "New.", {"docs/b.md"}},
        {"frozen description stays",
         answered({{"title", "Other"}, {"description", "New."}, {"files", {"docs/b.md"}}}), false, true, false,
         "Other", kept_description, {"docs/b.md"}},
        {"frozen key files stay", answered({{"title", "Other"}, {"description", "New."}, {"files", json::array()}}),
         false, false, true, "Other", "New.", kept_files},
        {"title and description frozen, files picked",
         answered({{"title", "Other"}, {"description", "New."}, {"files", {"docs/a.md"}}}), true, true, false,
         std::nullopt, kept_description, {"docs/a.md"}},
        {"array answer", answered(json::array({"title"})), false, false, false, std::nullopt, kept_description,
         kept_files, neither},
        {"none of the keys", answered({{"headline", "Handbook"}}), false, false, false, std::nullopt,
         kept_description, kept_files, neither},
        {"empty texts and files", answered({{"title", " "}, {"description", ""}, {"files", json::array()}}), false,
         false, false, std::nullopt, kept_description, kept_files, neither},
        {"wrong types", answered({{"title", 7}, {"description", {"a"}}, {"files", "docs/b.md"}}), false, false,
         false, std::nullopt, kept_description, kept_files, neither},
        {"time-out", tolvane::Err(call::Error::timeout()), false, false, false, std::nullopt, kept_description,
         kept_files,
         "[activity-capture] the description rewrite for activity act-b failed: no reply within 90s; its "
         "description stays"},
        {"error reply", tolvane::Err(call::Error::of("the model gave no answer")), false, false, false,
         std::nullopt, kept_description, kept_files,
         "[activity-capture] the description rewrite for activity act-b failed: the model gave no answer; its "
         "description stays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so the frozen flags of one case cannot leak into the next.
        auto open = folder_activities();
        open[1].title_frozen = c.title_frozen;
        open[1].description_frozen = c.description_frozen;
        open[1].key_files_frozen = c.key_files_frozen;
        assign::Assignment assignment;
        assignment.requests = {{0, "Add the holiday rules", {"docs/b.md"}}};
        assign::Joined joined;
        joined.activity_id = "act-b";
        joined.title = "Handbook";
        joined.description = kept_description;
        joined.key_files = kept_files;
        joined.reassigned = true;
        assignment.joined = {joined};
        assignment.changes = {{"docs/b.md", "Added the rules."}};

        testing_support::LogCapture logs(logging::Level::info);
        ScriptedCall calls;
        calls.script.push_back(c.reply);
        step::repair_folded(entry_target(), open, assignment, prompt::RequestsInput{}, calls.fn());

        // One call whatever comes back: a time-out, an error or an unusable answer is not tried
        // again.
        ASSERT_EQ(calls.asked.size(), 1u);
        // Begins as the joined activity before the rewrite, so the id and the reassigned mark are
        // compared as well and must come through unchanged.
        auto expected = joined;
        if (c.title) expected.title = *c.title;
        // Assigned without a check, unlike the title, because an empty optional is itself an
        // expected outcome, as in the row with the whitespace description.
        expected.description = c.description;
        expected.key_files = c.key_files;
        ASSERT_EQ(assignment.joined.size(), 1u);
        EXPECT_EQ(assignment.joined[0], expected);
        // The model's requests and change summaries are the step's to write, whatever the rewrite did.
        EXPECT_EQ(assignment.requests, (std::vector<assign::Request>{{0, "Add the holiday rules", {"docs/b.md"}}}));
        EXPECT_EQ(assignment.changes.size(), 1u);
        const std::string line =
            c.log.empty() ? std::string("[activity-capture] rewrote activity act-b after a fold of entry ") + ENTRY_ID
                          : c.log;
        // Comparing the full list also rules out a second line, such as a success message after a
        // warning.
        EXPECT_EQ(step_lines(logs), std::vector<std::string>{line});
        // A rewrite that went through is logged at info; one that failed or gave nothing usable is
        // logged as a warning, since the activity may keep a description that no longer fits its
        // work.
        const auto level = c.log.empty() ? logging::Level::info : logging::Level::warn;
        for (const auto& l : logs.lines()) {
            if (l.target != STEP_TARGET) continue;
            EXPECT_EQ(l.level, level);
        }
    }
}

TEST(RepairFolded, AnActivityIdFromTheFolderIsEscapedInItsLogLines) {
    auto open = folder_activities();
    // The line break would start a second, made-up log line if the id were written out as it is.
    open[1].id = "act-b\nforged line";
    assign::Assignment assignment;
    assign::Joined joined;
    joined.activity_id = open[1].id;
    joined.title = "Handbook";
    joined.reassigned = true;
    assignment.joined = {joined};
    testing_support::LogCapture logs(logging::Level::info);
    ScriptedCall calls;
    calls.script.push_back(tolvane::Err(call::Error::timeout()));
    step::repair_folded(entry_target(), open, assignment, prompt::RequestsInput{}, calls.fn());
    ASSERT_EQ(calls.asked.size(), 1u);
    // The call's target carries the id exactly as stored, line break included; escaping belongs to
    // the log text alone.
    EXPECT_EQ(calls.asked[0].target.entry_id, std::string(ENTRY_ID) + ":act-b\nforged line");
    // In this literal the doubled backslash stands for one backslash followed by the letter n, so
    // the message stays on a single line. The time-out is used because its message quotes the id.
    EXPECT_EQ(step_lines(logs), std::vector<std::string>{"[activity-capture] the description rewrite for activity "
                                                         "act-b\\nforged line failed: no reply within 90s; its "
                                                         "description stays"});
}

TEST(DescriptionPrompt, AsksForTheKeyFilesOnlyWhenTitleAndDescriptionAreAPersons) {
    struct Case {
        bool title_frozen;
        bool description_frozen;
        bool files_only;
    };
    // All four combinations of the two flags are covered, and only the last switches the ask: with
    // a single frozen text the model still has the other one to write.
    for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                         Case{true, true, true}}) {
        // std::to_string prints a bool as 0 or 1, so a failure under "10" means a frozen title
        // with a free description.
        SCOPED_TRACE(std::to_string(c.title_frozen) + std::to_string(c.description_frozen));
        auto activity = open_activity("act-b", "Handbook", {"docs/b.md"});
        activity.title_frozen = c.title_frozen;
        activity.description_frozen = c.description_frozen;
        const auto text = description::build_description_prompt(activity, {}, {}, {});
        EXPECT_EQ(text.find(FILES_ONLY_ASK) != std::string::npos, c.files_only);
        EXPECT_EQ(text.find(REWRITE_ASK) != std::string::npos, !c.files_only);
        // The flags are printed as the words true and false, one directly after the other,
        // whichever ask the prompt carries.
        EXPECT_NE(text.find(std::string("<title_frozen>") + (c.title_frozen ? "true" : "false") + "</title_frozen>\n"
                            "<description_frozen>" + (c.description_frozen ? "true" : "false")),
                  std::string::npos);
    }
}

TEST(DescriptionPrompt, ShowsTheContextOnlyWhenThereIsSome) {
    const auto activity = open_activity("act-b", "Handbook", {"docs/b.md"});
    const std::string intro = "Before the activity is context:";
    // Nothing to show (as with an on-device model): neither the introduction nor a block; the
    // activity follows the last rule directly.
    const auto bare = description::build_description_prompt(activity, {}, {}, {});
    EXPECT_EQ(bare.find(intro), std::string::npos);
    // Searched for together with its line breaks, so only an opening tag on a line of its own
    // counts as a block.
    EXPECT_EQ(bare.find("\n<context>\n"), std::string::npos);
    // The end of the last rule and the activity tag are matched as one string, so a leftover blank
    // line or an empty block between them fails the test.
    EXPECT_NE(bare.find("whatever it says.\n\n<activity key=\"A1\">\n"), std::string::npos);
    // Titles of other activities alone are context.
    const auto titled = description::build_description_prompt(activity, {}, {"Glossary"}, {});
    EXPECT_NE(titled.find(intro), std::string::npos);
    // Unlike the bare prompt, there is no blank line between the closing context tag and the
    // activity; the blank line comes before the context instead.
    EXPECT_NE(titled.find("whatever it says.\n\n<context>\n<session_activities>\n<title>Glossary</title>\n"
                          "</session_activities>\n</context>\n<activity key=\"A1\">\n"),
              std::string::npos);
}

TEST(DescriptionPrompt, MatchesTheHandWrittenGolden) {
    // Ampersands, angle brackets and quotes are spread over the title, a README path and text, the
    // main file, the other titles, the requests and a file path, so the golden pins how each of
    // these places writes them.
    auto activity = open_activity("act-a", "Onboarding page: R&D welcome", {"docs/onboarding.md"});
    activity.description = "The onboarding page greets new staff.";
    activity.requests_since_description = {"Add a welcome line"};
    activity.key_files_frozen = true;  // not shown: the model is told of the title and description only
    activity_capture::requests::context::Context context;
    context.readmes = {{"docs/R&D \"notes\"/README.md", "Team docs & notes, > 3 pages"}};
    context.main_file = {{"docs/onboarding.md", "# Onboarding <draft>"}};
    // The first request names three files and the second one, which puts both a list and a single
    // path into the golden, with docs/faq.md appearing under each.
    const std::vector<assign::Request> requests = {
        {0, "Link the <handbook> & the FAQ", {"docs/hand<book>.md", "docs/onboarding.md", "docs/faq.md"}},
        {0, "Shorten the FAQ", {"docs/faq.md"}}};
    const auto text = description::build_description_prompt(
        activity, context, {"Investor deck: one slide", "Hiring plan & budget"}, requests);
    // The comparison is byte for byte, line breaks at the end included, so any change to the
    // prompt's wording or layout has to be made in the fixture as well.
    EXPECT_EQ(text, testing_support::read_file(testing_support::source_dir() /
                                               "tests/fixtures/activity_capture/description_prompt.txt"));
}

TEST(DescriptionSchema, EqualsTheCheckedInGolden) {
    const auto golden = testing_support::read_file(testing_support::source_dir() /
                                                   "tests/fixtures/activity_capture/description_schema.json");
    // dump(2) writes two-space indentation but no final line break, so one is added to match a
    // text file that ends in one.
    EXPECT_EQ(description::description_schema().dump(2) + "\n", golden);
}

TEST(DescriptionParse, ReadsStringsAndFileListsLeniently) {
    struct Case {
        const char* name;
        json answer;
        description::DescriptionAnswer read;
    };
    // Reading does no tidying: " T " and blank texts come through as they are, and it is the
    // rewrite step that trims them or treats them as missing. Escapes are undone once only, so
    // "x&amp;lt;y" becomes "x&lt;y"; replacing the ampersand first and the bracket afterwards
    // would wrongly give "x<y". An array holding a proper object is not looked into and reads as
    // an empty answer.
    const Case cases[] = {
        {"all three", {{"title", " T "}, {"description", "D"}, {"files", {"a.md", "b.md"}}}, {" T ", "D", {"a.md", "b.md"}}},
        {"not an object", json::array({{{"title", "T"}}}), {}},
        {"a string", "T", {}},
        {"other types", {{"title", nullptr}, {"description", 2}, {"files", {{"a", 1}}}}, {}},
        {"files not strings skipped and unescaped",
         {{"files", {1, "x&amp;lt;y", "a&lt;b&amp;c", nullptr}}},
         {std::nullopt, std::nullopt, {"x&lt;y", "a<b&c"}}},
        {"empty texts stay", {{"title", ""}, {"description", "  "}}, {"", "  ", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(description::parse_description(c.answer), c.read);
    }
}

TEST(OtherTitles, NamesTheJoinedThenTheUnjoinedOpenActivitiesButThisOne) {
    const auto open = folder_activities();  // act-a, act-b, act-c
    assign::Assignment assignment;
    assign::Joined b;
    b.activity_id = "act-b";
    b.title = "Handbook widened";
    assign::Joined fresh;
    fresh.title = "Release notes";
    assign::Joined a;
    a.activity_id = "act-a";
    a.title = "Onboarding page";
    // Deliberately not in folder order, with an activity that has no id in the middle, so the
    // results show which of the two orders is followed.
    assignment.joined = {b, fresh, a};
    // Joined activities come first, in joined order and under their new titles: "Handbook widened"
    // replaces the open "Handbook", which is not listed again. The new activity counts although it
    // has no id, and act-c, which nothing joined, follows under its open title.
    EXPECT_EQ(step::other_titles("act-a", open, assignment),
              (std::vector<std::string>{"Handbook widened", "Release notes", "Glossary"}));
    // act-c itself is the only open activity that was not joined, so leaving it out means the list
    // ends with the joined titles.
    EXPECT_EQ(step::other_titles("act-c", open, assignment),
              (std::vector<std::string>{"Handbook widened", "Release notes", "Onboarding page"}));
    // With nothing joined, the open activities alone supply the titles, in folder order.
    EXPECT_EQ(step::other_titles("act-b", open, {}), (std::vector<std::string>{"Onboarding page", "Glossary"}));
}

}  // namespace requests_description_test
}  // namespace
