// Model text in the Markdown of entry and activity files: what is escaped (a leading block mark,
// link and image brackets, HTML and autolinks, a backslash that would escape), what is left as it
// is, and that the reader gives back every text as it was.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "activity_capture/plain_text.h"

namespace {
namespace plain_text_test {

namespace plain_text = activity_capture::plain_text;

TEST(PlainText, WrittenEscapesWhatWouldBeMarkdownAndReadGivesItBack) {
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain words stay", "Added an intro, 2 files.", "Added an intro, 2 files."},
        {"a heading", "#### docs/x.env \u00b7 added", "\\#### docs/x.env \u00b7 added"},
        {"a section heading", "## Files", "\\## Files"},
        {"a list item", "- item", "\\- item"},
        {"a starred item", "* item", "\\* item"},
        {"a plus item", "+ item", "\\+ item"},
        {"an ordered item", "12. item", "12\\. item"},
        {"an ordered item with a parenthesis", "1) item", "1\\) item"},
        {"a number that is no item", "2026 was busy", "2026 was busy"},
        {"a quote", "> quoted", "\\> quoted"},
        {"a backtick fence", "```sh", "\\```sh"},
        {"a tilde fence", "~~~", "\\~~~"},
        {"a rule", "___", "\\___"},
        {"a table row", "| a | b |", "\\| a | b |"},
        {"a mark inside stays", "a - b # c > d", "a - b # c > d"},
        {"a link", "[Open](javascript:alert(1))", "\\[Open\\](javascript:alert(1))"},
        {"an image", "![](https://x.invalid/?k=AKIA)", "!\\[\\](https://x.invalid/?k=AKIA)"},
        {"html and an autolink", "<img src=x> <https://x.invalid>", "\\<img src=x> \\<https://x.invalid>"},
        {"a backslash before punctuation", "a\\*b and \\[", "a\\\\*b and \\\\\\["},
        {"a backslash before a letter stays", "C:\\path\\", "C:\\path\\"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain_text::written(c.text), c.written);
        EXPECT_EQ(plain_text::read(plain_text::written(c.text)), c.text);
    }
}

TEST(PlainText, AFieldShowsNoSeparatorOrLineBreakOfItsOwnAndReadsBackWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"a plain path stays", "src/main.c", "src/main.c"},
        {"html", "docs/<img src=x>.md", "docs/\\<img src=x>.md"},
        {"a link", "[Open](javascript:alert(1))", "\\[Open\\](javascript:alert(1))"},
        {"the separator", "a \u00b7 added \u00b7 +1", "a &#183; added &#183; +1"},
        {"line breaks", "a\r\nb", "a&#13;&#10;b"},
        {"a reference as typed", "&#183; &amp;", "\\&#183; \\&amp;"},
        {"a backslash before anything", "C:\\x\\\u00b7\\", "C:\\\\x\\\\&#183;\\\\"},
        {"a leading mark", "#1.md", "\\#1.md"},
        {"backticks and other text", "`x` Zo\u00eb \u65e5", "\\`x` Zo\u00eb \u65e5"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain_text::written_field(c.text), c.written);
        EXPECT_EQ(plain_text::read_field(plain_text::written_field(c.text)), c.text);
        EXPECT_EQ(plain_text::written_field(c.text).find("\u00b7"), std::string::npos);
    }
    EXPECT_EQ(plain_text::read_field("a \\q &#9; &#183"), "a \\q &#9; &#183");
}

// Texts drawn from the characters the field writer treats apart (and bytes that are not UTF-8):
// every one reads back as it was, and none shows a middle dot or a line break of its own.
TEST(PlainText, EveryFieldReadsBackAndShowsNoSeparatorOrLineBreak) {
    const std::vector<std::string> pieces = {"\\", "&", "#", "1", ".", "[", "]", "<", ">", "`", "-", " ", "\u00b7",
                                             "\n", "\r", "&#183;", "&#10;", "\xC2", "\xB7", "a", "\u00e9", "*", "|"};
    std::mt19937 random(73);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const auto length = random() % 12;
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        const auto written = plain_text::written_field(text);
        ASSERT_EQ(plain_text::read_field(written), text) << written;
        ASSERT_EQ(written.find("\u00b7"), std::string::npos) << written;
        ASSERT_EQ(written.find_first_of("\n\r"), std::string::npos) << written;
    }
}

TEST(PlainText, ReadShowsEscapesAsMarkdownDoes) {
    EXPECT_EQ(plain_text::read("\\#\\[x\\] \\a \\\\ end\\"), "#[x] \\a \\ end\\");
}

}  // namespace plain_text_test
}  // namespace
