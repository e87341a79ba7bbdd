// The requests prompt of one entry against hand-written goldens (the workspace root with its
// context and escaped paths; a folder "R&D" for an on-device model with open activities), the
// rules that come and go (the one exception, the on-device line), the diff trimming at its line,
// byte and budget edges, escaping and reading paths back, the answer schema against a checked-in
// golden, the lenient answer reader, and the lengths of the instruction pieces the description
// prompt reuses.
#include "activity_capture/requests/prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/files.h"

namespace {
namespace requests_prompt_test {

using nlohmann::json;
namespace assign = activity_capture::assign;
namespace call = activity_capture::call;
namespace conversation = activity_capture::conversation;
namespace prompt = activity_capture::requests::prompt;
using Kind = activity_capture::entry::Change::Kind;

// Just the opening words of the bullet, enough to count it in a prompt; the root golden holds the
// rest of its wording.
constexpr const char* ONE_EXCEPTION = "- The one exception: when you return no request";
// The whole paragraph with its final line break, so a search for it also pins its wording and lets
// a test check what stands directly before and after it.
constexpr const char* ON_DEVICE =
    "On-device: return an empty changes array. Write only requests and activity assignments with titles, "
    "descriptions and files. No diffs are provided.\n";

// The two text goldens are compared as whole strings, so a changed final line break in a fixture
// is a difference. The schema golden is parsed first, so its layout does not matter.
std::string golden(const char* name) {
    return testing_support::read_file(testing_support::source_dir() / "tests/fixtures/activity_capture" / name);
}

// std::nullopt stands for a file that has no diff and "" for a diff without text. The two are
// separate inputs, though call_diffs passes over both.
call::PromptFile file(std::string path, std::optional<std::string> diff, Kind change = Kind::changed) {
    return {std::move(path), std::move(diff), change};
}

assign::OpenActivity open_activity(std::string title) {
    assign::OpenActivity activity;
    // Built before the title is moved away on the next line; in the other order the id would be
    // read from a moved-from string.
    activity.id = "act-" + title;
    activity.title = std::move(title);
    return activity;
}

// `count` lines of `line`, each ending in a line break.
std::string lines(std::size_t count, const std::string& line) {
    // The result is count * (line.size() + 1) bytes, which the budget cases below rely on: 20
    // lines of 99 bytes make 2,000.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line + "\n";
    return out;
}

// The search resumes one byte after a match, so overlapping matches would count too: "aa" is found
// twice in "aaa". The parts searched for here cannot overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(RequestsPrompt, TheWorkspaceRootEntryMatchesTheHandWrittenGolden) {
    prompt::RequestsInput input;
    // "/" is the folder value for the workspace root; folder_phrase turns it into words instead of
    // a quoted name.
    input.folder = "/";
    input.files = {file("docs/R&D <draft>.md", "+# Draft\n+Fish & chips <b>\n", Kind::added),
                   file("docs/old \"quoted\".md", std::nullopt, Kind::deleted)};
    // A quoted path, markup in a text and an ampersand in a message all need escaping, so the
    // golden also fixes how each of these places is escaped.
    input.context.readmes = {{"docs/R&D \"x\"/README.md", "Team <docs> & notes"}};
    input.context.main_file = {{"docs/R&D <draft>.md", "# Draft"}};
    input.messages = {{"Add a draft & a <b> tag", conversation::Role::person},
                      {"Done.", conversation::Role::agent}};
    // A bare count: these files have no path in the input, so the prompt can speak of them by
    // number but cannot list them.
    input.unlisted_files = 3;
    // No open activity and one diff: the one exception is there; diffs on: no on-device line.
    EXPECT_EQ(prompt::build_requests_prompt(input), golden("requests_prompt_root.txt"));
}

TEST(RequestsPrompt, AFolderForAnOnDeviceModelMatchesTheGoldenMaterial) {
    prompt::RequestsInput input;
    input.folder = "R&D";
    input.with_diffs = false;
    // The diff is filled in on purpose. with_diffs alone has to keep it out, so a prompt that
    // merely checked whether a diff exists would differ from the golden.
    input.files = {file("R&D/plan.md", "+a diff the model never sees\n", Kind::renamed)};
    // The two activities split the optional parts between them: one has a frozen title, a file and
    // a waiting request, the other a frozen description with quotes in it. Mixed-up flags would
    // therefore show in the golden.
    auto plan = open_activity("Plan & budget");
    plan.files = {"R&D/plan.md"};
    plan.requests_since_description = {"Add <totals>"};
    plan.title_frozen = true;
    auto hiring = open_activity("Hiring");
    hiring.description = "The hiring plan is \"decided\".";
    hiring.description_frozen = true;
    input.open_activities = {plan, hiring};
    // A context that should not be there without diffs is still not shown.
    input.context.readmes = {{"R&D/README.md", "Research"}};

    const auto text = prompt::build_requests_prompt(input);
    // The folder name is escaped inside the sentence, while the quotes around it stay plain
    // because this is text and not an attribute.
    EXPECT_NE(text.find(std::string(prompt::INTRODUCTION) +
                        "Each save is recorded as an Activity entry, one per top-level folder, for the people "
                        "who read that folder. For the folder \"R&amp;D\", write the entry's requests — "),
              std::string::npos);
    // Pins the position as well as the words: the on-device paragraph comes after the key file
    // bullets and one blank line, directly before the rules for the changes.
    EXPECT_NE(text.find(std::string(prompt::KEY_FILE_BULLETS) + "\n\n" + ON_DEVICE + "Rules for the changes:\n"),
              std::string::npos);
    // The golden starts at this phrase and runs to the end of the prompt, so the instructions
    // before it are not repeated in the fixture. The assertion must stop the test when the phrase
    // is gone, since substr throws on npos.
    const auto material = text.find("Files changed in ");
    ASSERT_NE(material, std::string::npos);
    EXPECT_EQ(text.substr(material), golden("requests_prompt_rnd_material.txt"));
    EXPECT_EQ(text.find("<context>\n"), std::string::npos);
    EXPECT_EQ(text.find(ONE_EXCEPTION), std::string::npos);
}

TEST(RequestsPrompt, TheOneExceptionAndOnDeviceRulesFollowTheirConditions) {
    struct Case {
        const char* name;
        bool open;
        std::optional<std::string> diff;
        bool with_diffs;
        bool exception;
        // How many diff blocks the finished prompt shows, which can be fewer than the diffs put
        // in.
        std::size_t diffs;
    };
    // 1 + 4,095 bytes make a line of 4,096, one more than the longest line that fits with its
    // break. The file has a diff but none can be shown, so the exception must depend on the diffs
    // shown and not on those given.
    const std::string too_long = "+" + std::string(4095, 'x') + "\n";
    const Case cases[] = {
        {"no open activity, one diff", false, "+a\n", true, true, 1},
        {"no open activity, no diff", false, std::nullopt, true, false, 0},
        {"no open activity, a diff too long to show", false, too_long, true, false, 0},
        {"no open activity, on-device", false, "+a\n", false, false, 0},
        {"an open activity, one diff", true, "+a\n", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt::RequestsInput input;
        input.folder = "docs";
        // The second file has no diff, so c.diff alone decides whether the prompt has one diff
        // block or none.
        input.files = {file("docs/a.md", c.diff), file("docs/b.md", std::nullopt)};
        if (c.open) input.open_activities = {open_activity("Docs")};
        input.with_diffs = c.with_diffs;
        const auto text = prompt::build_requests_prompt(input);
        EXPECT_EQ(occurrences(text, ONE_EXCEPTION), c.exception ? 1u : 0u);
        // This line follows with_diffs alone: the two rows that have diffs on but end up showing
        // none must not get it.
        EXPECT_EQ(occurrences(text, ON_DEVICE), c.with_diffs ? 0u : 1u);
        EXPECT_EQ(occurrences(text, "<diff>\n"), c.diffs);
    }
}

TEST(RequestsPrompt, EscapedPathsReadBackAsTheRealPaths) {
    prompt::RequestsInput input;
    input.folder = "a&b";
    input.files = {file("a&b/x<y>&z.md", "+1\n")};
    const auto text = prompt::build_requests_prompt(input);
    // "&" and "<" are escaped and ">" is left as it is. The diff below the path is expected
    // directly under it, between its own tags.
    EXPECT_NE(text.find("<path>a&amp;b/x&lt;y>&amp;z.md</path>\n<diff>\n+1\n</diff>\n"), std::string::npos);
    EXPECT_NE(text.find("No activity of this session is open in the folder \"a&amp;b\": "), std::string::npos);

    // The model copies the path as shown.
    const auto answer = prompt::parse_answer(json::parse(R"({
        "requests": [{"text": "Fix x&amp;y", "files": ["a&amp;b/x&lt;y>&amp;z.md"], "activity": "N1"}],
        "activities": [{"key": "N1", "title": "T &amp; U", "description": "D", "files": ["a&amp;b/x&lt;y>&amp;z.md"]}],
        "changes": [{"path": "a&amp;b/x&lt;y>&amp;z.md", "summary": "Added &lt;y>"}]})"));
    // Paths are unescaped so that they equal the real file paths again. The request text, the
    // title and the summary keep "&amp;" and "&lt;" exactly as the answer has them.
    const assign::Answer expected{{{"Fix x&amp;y", {"a&b/x<y>&z.md"}, "N1"}},
                                  {{"N1", "T &amp; U", "D", {"a&b/x<y>&z.md"}}},
                                  {{"a&b/x<y>&z.md", "Added &lt;y>"}}};
    EXPECT_EQ(answer, expected);
}

TEST(RequestsPrompt, EscapingFollowsItsOrder) {
    struct Case {
        // The last three are what escape, attribute and path_as_given make of the same `in`. The
        // column for attribute differs from the one for escape just where `in` holds a double
        // quote.
        std::string in, text, attribute, given;
    };
    const Case cases[] = {
        {"R&D", "R&amp;D", "R&amp;D", "R&D"},
        {"a<b>\"c\"", "a&lt;b>\"c\"", "a&lt;b>&quot;c&quot;", "a<b>\"c\""},
        // Each replacement runs once, "&lt;" first: the escaped form of "&lt;" reads back as "&lt;".
        {"&amp;lt;", "&amp;amp;lt;", "&amp;amp;lt;", "&lt;"},
        {"&lt;&amp;", "&amp;lt;&amp;amp;", "&amp;lt;&amp;amp;", "<&"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(prompt::escape(c.in), c.text);
        EXPECT_EQ(prompt::attribute(c.in), c.attribute);
        EXPECT_EQ(prompt::path_as_given(c.in), c.given);
        // The round trip for "&lt;" shows why the order matters: escape gives "&amp;lt;", which
        // holds no "&lt;", so the step for "&amp;" then gives back "&lt;". With "&amp;" replaced
        // first, the later step would turn it into "<", a different path.
        EXPECT_EQ(prompt::path_as_given(prompt::escape(c.in)), c.in);
    }
    EXPECT_EQ(prompt::folder_phrase("/"), "the workspace root");
    EXPECT_EQ(prompt::folder_phrase("R&D"), "the folder \"R&amp;D\"");
}

TEST(RequestsPromptDiffs, TrimmingFollowsTheLineByteAndBudgetLimits) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::string full_line = "+" + std::string(4094, 'x');  // 4,095 bytes: with its break, a whole file
    std::string sixty;
    // The 60 lines come to 531 bytes (9 of 8 bytes and 51 of 9), so the line limit is reached long
    // before the byte limit and is tested by itself.
    for (int i = 1; i <= 60; ++i) sixty += "+line " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::vector<call::PromptFile> files;
        // Path and diff of the files that get one, in input order; a file left without a diff has
        // no pair here.
        Pairs expected;
    };
    // In the byte cap case, 39 lines of 101 bytes take 3,939 of the 4,096 bytes. The tail line
    // needs 207 more and does not fit, so the cut falls before it. "+end" would still fit but is
    // not picked up: the diff stops at the first line that does not fit, and both lines count as
    // left out.
    std::vector<Case> cases = {
        {"60 short lines stay whole, the trailing break dropped", {file("a", sixty)},
         {{"a", sixty.substr(0, sixty.size() - 1)}}},
        {"61 lines give 60 and the cut note", {file("a", sixty + "+line 61\n")},
         {{"a", sixty + "… cut after 60 lines; 1 more lines changed."}}},
        {"a carriage return before a break is not part of a cut line", {file("a", lines(62, "+r\r"))},
         {{"a", lines(60, "+r") + "… cut after 60 lines; 2 more lines changed."}}},
        {"whole diffs keep their carriage returns", {file("a", "+a\r\n+b\r\n")}, {{"a", "+a\r\n+b\r"}}},
        {"a first line over 4,095 bytes gives nothing and costs nothing",
         {file("a", full_line + "x\n+b\n"), file("b", full_line + "\n")}, {{"b", full_line}}},
        {"files without a diff, or an empty one, are passed over",
         {file("a", std::nullopt), file("b", ""), file("c", "+c")}, {{"c", "+c"}}},
        {"bytes past the file's cap cut it",
         {file("a", lines(39, std::string(100, 'y')) + "+tail " + std::string(200, 'z') + "\n+end\n")},
         {{"a", lines(39, std::string(100, 'y')) + "… cut after 39 lines; 2 more lines changed."}}},
    };
    // Six files spend the whole budget: the seventh gets no diff.
    Case spent{"six full files spend the budget", {}, {}};
    // A full file is 4,095 bytes and a break, 4,096 in all, so six of them use 24,576 bytes and
    // nothing is left for the last one.
    for (int i = 0; i < 7; ++i) {
        spent.files.push_back(file("f" + std::to_string(i), full_line + "\n"));
        if (i < 6) spent.expected.emplace_back("f" + std::to_string(i), full_line);
    }
    cases.push_back(spent);
    // Five full files and one of 2,000 bytes leave 2,096: a file of 100-byte lines gets 20 of them.
    Case partly{"a partly spent budget cuts to what is left", {}, {}};
    for (int i = 0; i < 5; ++i) {
        partly.files.push_back(file("f" + std::to_string(i), full_line + "\n"));
        partly.expected.emplace_back("f" + std::to_string(i), full_line);
    }
    partly.files.push_back(file("g", lines(20, std::string(99, 'g'))));
    // A diff shown whole loses its final break, hence 20 * 100 - 1 bytes.
    partly.expected.emplace_back("g", lines(20, std::string(99, 'g')).substr(0, 20 * 100 - 1));
    // 20 lines take 2,000 of the 2,096 bytes left and a 21st would need 2,100. The file's own cap
    // of 4,096 would have let all 30 through, so it is the shared budget that cuts here.
    partly.files.push_back(file("h", lines(30, std::string(99, 'h'))));
    partly.expected.emplace_back("h", lines(20, std::string(99, 'h')) + "… cut after 20 lines; 10 more lines changed.");
    cases.push_back(partly);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt::RequestsInput input;
        input.folder = "/";
        input.files = c.files;
        EXPECT_EQ(prompt::call_diffs(input), c.expected);
        // The same files again with diffs off: the switch overrides whatever the limits would
        // allow.
        input.with_diffs = false;
        EXPECT_EQ(prompt::call_diffs(input), Pairs{});
    }
}

TEST(RequestsPromptDiffs, TheSeventhFileOfASpentBudgetAndARepeatedPathInThePrompt) {
    const std::string full_line = "+" + std::string(4094, 'x');
    prompt::RequestsInput input;
    input.folder = "/";
    for (int i = 0; i < 7; ++i) input.files.push_back(file("f" + std::to_string(i), full_line + "\n"));
    auto text = prompt::build_requests_prompt(input);
    EXPECT_EQ(occurrences(text, "<diff>\n"), 6u);
    // The file that got no diff is still listed with its path, so a spent budget hides the diff of
    // a file and not the file.
    EXPECT_NE(text.find("<path>f6</path>\n</file>\n</files>\n"), std::string::npos);

    // Two listed files with one path both show the first file's diff.
    input.files = {file("a", "+first\n"), file("a", "+second\n")};
    text = prompt::build_requests_prompt(input);
    EXPECT_EQ(occurrences(text, "<path>a</path>\n<diff>\n+first\n</diff>\n"), 2u);
    // Diffs are matched to the listed files by path, so a repeated path finds the first one both
    // times and the second diff does not appear at all.
    EXPECT_EQ(text.find("+second"), std::string::npos);
}

TEST(RequestsPromptBlocks, ContextAndActivityBlocks) {
    activity_capture::requests::context::Context none;
    // With nothing to show, the whole block is left out instead of leaving an empty pair of tags.
    EXPECT_EQ(prompt::context_block(none, {}), "");
    EXPECT_EQ(prompt::context_block(none, {"Deck & slides", "<Plan>"}),
              "<context>\n<session_activities>\n<title>Deck &amp; slides</title>\n<title>&lt;Plan></title>\n"
              "</session_activities>\n</context>\n");
    activity_capture::requests::context::Context some;
    some.main_file = {{"site/\"index\".html", "Title: A & B"}};
    // One call shows both forms of escaping: the quotes in the path become "&quot;" because the
    // path is an attribute, while the text between the tags needs just "&amp;".
    EXPECT_EQ(prompt::context_block(some, {}),
              "<context>\n<main_file path=\"site/&quot;index&quot;.html\">\nTitle: A &amp; B\n</main_file>\n"
              "</context>\n");

    auto activity = open_activity("T");
    activity.files = {"a", "b&c"};
    // The key is the one passed in, and the activity's own id does not appear. Empty values keep
    // their tags: the description closes on the same line, the list of requests on the next.
    EXPECT_EQ(prompt::activity_block("A3", activity),
              "<activity key=\"A3\">\n<title>T</title>\n<title_frozen>false</title_frozen>\n"
              "<description_frozen>false</description_frozen>\n<description></description>\n<files>\n"
              "<path>a</path>\n<path>b&amp;c</path>\n</files>\n<requests_since_description>\n"
              "</requests_since_description>\n</activity>\n");
}

TEST(RequestsPromptSchema, EqualsTheCheckedInGolden) {
    const auto schema = prompt::answer_schema();
    // Compared as parsed values, so the fixture may be indented freely. The check on dump() below
    // is the one that looks at the text itself.
    EXPECT_EQ(schema, json::parse(golden("requests_answer_schema.json")));
    // A second call has to give an equal schema, so no call may leave something behind that
    // changes the next.
    EXPECT_EQ(schema, prompt::answer_schema());
    // Compact, as the command carries it: keys in byte order at every level.
    EXPECT_TRUE(schema.dump().starts_with(
        "{\"additionalProperties\":false,\"properties\":{\"activities\":{\"description\":"));
}

TEST(RequestsPromptAnswer, ReadsLeniently) {
    struct Case {
        const char* answer;
        // The braces hold requests, activities and changes in that order; {} is an answer with all
        // three empty.
        assign::Answer expected;
    };
    // In the first row the number 1 is dropped because it is no object. The object after it is
    // kept, with its numeric text read as "" and the 3 dropped from its files. A value of the
    // wrong type thus costs that value and not the object around it.
    const Case cases[] = {
        {R"({"requests":[1,{"text":2,"files":["a",3]}]})", {{{"", {"a"}, ""}}, {}, {}}},
        {R"({"requests":"x","activities":{},"changes":null})", {}},
        {R"([{"text":"a"}])", {}},
        {R"("requests")", {}},
        {R"(null)", {}},
        {R"({"requests":[{"text":"A","files":"a","activity":1}],
             "activities":[{"key":"N1","title":["t"],"description":"D","files":[null,"x&lt;1"]},"N2"]})",
         {{{"A", {}, ""}}, {{"N1", "", "D", {"x<1"}}}, {}}},
        {R"({"changes":[{"path":3,"summary":"S"},{"path":"p&amp;q"},[]]})", {{}, {}, {{"", "S"}, {"p&q", ""}}}},
        // No limits, no de-duplication: the reader keeps everything in answer order.
        {R"({"requests":[{"text":"A"},{"text":"A"}],"changes":[{"path":"p"},{"path":"p"}]})",
         {{{"A", {}, ""}, {"A", {}, ""}}, {}, {{"p", ""}, {"p", ""}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(prompt::parse_answer(json::parse(c.answer)), c.expected);
    }
    // paths also unescapes what it reads, so a caller must not unescape the result again.
    EXPECT_EQ(prompt::paths(json::parse(R"({"files":["a&amp;b",1,"c"]})"), "files"),
              (std::vector<std::string>{"a&b", "c"}));
    // An array that merely contains the word has no such key, so the list is empty and nothing is
    // thrown.
    EXPECT_EQ(prompt::paths(json::parse(R"(["files"])"), "files"), std::vector<std::string>{});
    EXPECT_EQ(prompt::objects(json::parse(R"({"a":{}})")).size(), 0u);
    // An empty object counts as an object; the number between the two is skipped.
    EXPECT_EQ(prompt::objects(json::parse(R"([{},1,{"a":2}])")).size(), 2u);
}

TEST(RequestsPromptPieces, TheSharedInstructionsKeepTheirWords) {
    struct Case {
        std::string_view piece;
        // Bytes and not characters: string_view::size counts a character outside ASCII as two or
        // more.
        std::size_t bytes;
        std::string_view starts, ends;
    };
    // Copied word for word: the byte counts are what those words measure (the title bullets 1,385
    // and the person rule 585).
    const Case cases[] = {
        {prompt::INTRODUCTION, 488, "Tolvane records the saves a person makes to a shared workspace",
         "Write for them. "},
        {prompt::TITLE_BULLETS, 1385, "- A title names what is now different",
         "it never narrows to the newest save. "},
        {prompt::DESCRIPTION_BULLETS, 1718, "- A description is at most two sentences.",
         "the lesson is still there.\""},
        {prompt::KEY_FILE_BULLETS, 806, "- \"files\" on each activity lists up to three of its paths",
         "the only pick when it is the only file."},
        {prompt::PERSON_BULLET, 585, "- The person who saved is never in the text.", "a recipient, a bot.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        EXPECT_EQ(c.piece.size(), c.bytes);
        EXPECT_TRUE(c.piece.starts_with(c.starts));
        EXPECT_TRUE(c.piece.ends_with(c.ends));
    }
    // The first bullet of a piece has no break before it and is not counted, so 4, 5 and 2 matches
    // mean five, six and three bullets.
    EXPECT_EQ(occurrences(std::string(prompt::TITLE_BULLETS), "\n- "), 4u);
    EXPECT_EQ(occurrences(std::string(prompt::DESCRIPTION_BULLETS), "\n- "), 5u);
    EXPECT_EQ(occurrences(std::string(prompt::KEY_FILE_BULLETS), "\n- "), 2u);
}

}  // namespace requests_prompt_test
}  // namespace
