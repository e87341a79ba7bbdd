// Reading front matter: the opening and closing lines, pairs, quoted values and lists; and every
// value the one writer makes reads back unchanged.
#include "activity_capture/frontmatter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "activity_capture/entry.h"

namespace {
namespace frontmatter_test {

namespace fm = activity_capture::frontmatter;
namespace entry = activity_capture::entry;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Frontmatter, ParsesOnlyTextBetweenTheTwoLines) {
    struct Row {
        std::string name;
        std::string text;
        // An empty optional says parse must find no front matter at all, and the row's body is
        // then not looked at.
        std::optional<Pairs> pairs;
        std::string body;
    };
    // A pair splits at its first colon, so `k:v:w` gives key `k` and value `v:w`. A line with no
    // colon is dropped, yet one that starts with a colon is kept under an empty key. A lone quote
    // stays as it is, since one character cannot both open and close a value. Bytes that are not
    // UTF-8 pass through unchanged in pairs and body.
    const std::vector<Row> rows = {
        {"entry shape", "---\ntype: activity\nid: a\n---\n\n# T\n", Pairs{{"type", "activity"}, {"id", "a"}}, "\n# T\n"},
        {"opening with carriage return", "---\r\nk: v\n---\nB", std::nullopt, ""},
        {"no line between", "---\n---\nB", std::nullopt, ""},
        {"no closing", "---\nk: v\n", std::nullopt, ""},
        {"too short", "---", std::nullopt, ""},
        {"not at start", "x\n---\nk: v\n---\n", std::nullopt, ""},
        {"trims and skips", "---\n  key  :   \"a b\"  \nno colon\n: empty key\nk:v:w\n---\n",
         Pairs{{"key", "a b"}, {"", "empty key"}, {"k", "v:w"}}, ""},
        {"lone quote", "---\nq: \"\n---\n", Pairs{{"q", "\""}}, ""},
        {"empty body", "---\na: b\n---\n", Pairs{{"a", "b"}}, ""},
        {"not UTF-8", "---\nk: \xff\xfe \t\n---\n\xc3", Pairs{{"k", "\xff\xfe"}}, "\xc3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = fm::parse(row.text);
        // Presence must agree before either optional is read; a mismatch ends the whole test, not
        // just this row.
        ASSERT_EQ(parsed.has_value(), row.pairs.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->pairs, *row.pairs);
        EXPECT_EQ(parsed->body, row.body);
    }
}

TEST(Frontmatter, CarriageReturnLinesAreReadWithoutTheReturn) {
    // The closing search needs "\n---\n": a file written with CRLF throughout has no closing line,
    // but one whose pair lines alone end in CRLF is read with the returns dropped.
    const auto parsed = fm::parse("---\nk: v\r\nj: \"w\"\r\n---\nB");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pairs, (Pairs{{"k", "v"}, {"j", "w"}}));
    EXPECT_EQ(parsed->body, "B");
}

// The key is compared whole and with its case, so neither `requests` nor `Requests_by` finds the
// pair.
TEST(Frontmatter, GetGivesTheFirstOfARepeatedKey) {
    const auto parsed = fm::parse("---\nrequests_by: none\nrequests_by: ai\n---\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get("requests_by"), std::optional<std::string>("none"));
    EXPECT_EQ(parsed->get("requests"), std::nullopt);
    EXPECT_EQ(parsed->get("Requests_by"), std::nullopt);
}

TEST(Frontmatter, UnquoteAndListFollowTheTable) {
    struct UnquoteRow {
        std::string value;
        std::string decoded;
    };
    // Only a value with double quotes at both ends is decoded. An unknown escape loses just its
    // backslash, so `\x` gives `x`. In the last row the final quote closes the value although a
    // backslash stands before it, and that backslash is kept.
    const std::vector<UnquoteRow> unquotes = {
        {"", ""},
        {"\"", "\""},
        {"\"\"", ""},
        {"plain \"x\"", "plain \"x\""},
        {"'single'", "'single'"},
        {R"("a\nb\rc\td")", "a\nb\rc\td"},
        {R"("q\"q \\ \x")", "q\"q \\ x"},
        {R"("ends\")", "ends\\"},
    };
    for (const auto& row : unquotes) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(fm::unquote(row.value), row.decoded);
    }
    struct ListRow {
        std::string value;
        std::vector<std::string> items;
    };
    // Commas inside quotes do not split, even after an escaped quote. Empty items are dropped,
    // bare or quoted, and text without both brackets gives an empty list.
    const std::vector<ListRow> lists = {
        {"[]", {}},
        {"[  ]", {}},
        {"[\"\"]", {}},
        {"[a, , b]", {"a", "b"}},
        {"  [a,b]  ", {"a", "b"}},
        {"a, b", {}},
        {"[", {}},
        {"[\"x, y\", z]", {"x, y", "z"}},
        {R"(["say \"hi, there\"", w])", {"say \"hi, there\"", "w"}},
        {R"([a\b, c])", {"a\\b", "c"}},
    };
    for (const auto& row : lists) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(fm::list(row.value), row.items);
    }
}

TEST(Frontmatter, EveryWrittenValueReadsBack) {
    struct Row {
        std::string value;
        std::string written;
    };
    // A colon forces quotes only before a space or at either end of the value, so `a:b` stays
    // plain while `a: b` and `ends:` do not.
    const std::vector<Row> rows = {
        {"", "\"\""},
        {"feature/login-2", "feature/login-2"},
        {"9c1e4b2", "\"9c1e4b2\""},
        {"c1e4b29", "c1e4b29"},
        {"True", "\"True\""},
        {"NULL", "\"NULL\""},
        {"yes", "\"yes\""},
        {"Off", "\"Off\""},
        {"a: b", "\"a: b\""},
        {"a:b", "a:b"},
        {"ends:", "\"ends:\""},
        {"ends ", "\"ends \""},
        {" starts", "\" starts\""},
        {"-dash", "\"-dash\""},
        {".dot", "\".dot\""},
        {"@at", "\"@at\""},
        {"+plus", "\"+plus\""},
        {":colon", "\":colon\""},
        {"Zoë", "\"Zoë\""},
        {"é", "\"é\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"cr\rtab\t", "\"cr\\rtab\\t\""},
        {"hash #tag", "\"hash #tag\""},
        {"~", "\"~\""},
        {"claude (m1)", "claude (m1)"},
        {"a, b", "\"a, b\""},
        {"[x]", "\"[x]\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        const auto written = entry::yaml_scalar(row.value);
        EXPECT_EQ(written, row.written);
        // The value has to fit on one pair line, which is why the writer must turn a line break
        // into `\n`; a raw one would cut the pair in two.
        const auto parsed = fm::parse("---\nk: " + written + "\n---\n");
        ASSERT_TRUE(parsed);
        // The empty value must come back as a present, empty string, which differs from the empty
        // optional of a key not found.
        EXPECT_EQ(parsed->get("k"), std::optional(row.value));
        EXPECT_EQ(fm::unquote(written), row.value);
    }
    std::vector<std::string> items;
    std::vector<std::string> kept;
    for (const auto& row : rows) {
        items.push_back(row.value);
        // Reading a list drops empty items, so the empty value is the one row that cannot survive
        // the trip.
        if (!row.value.empty()) kept.push_back(row.value);
    }
    EXPECT_EQ(entry::yaml_list({}), "[]");
    EXPECT_EQ(entry::yaml_list({"a", "True", "x, y"}), "[a, \"True\", \"x, y\"]");
    EXPECT_EQ(fm::list(entry::yaml_list(items)), kept);
}

}  // namespace frontmatter_test
}  // namespace
