// Trimming Unicode white space from texts that may not be UTF-8, and the simple case folding that
// tells which names a folder that ignores case may take for one.
#include "ground/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace utf8_test {

// Found by the fuzz target of the minisign reader, which trims the signature text before it knows
// it is UTF-8: a run of continuation bytes at the end was decoded as one character of its whole
// length (an index past the decoder's table), and after an ASCII letter it could decode as white
// space ("B" with 0x85 as U+0085, "S" with two 0x80 as U+3000) and be cut away with the letter.
TEST(Utf8Trim, BytesThatAreNotUtf8AreNeverWhiteSpace) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"Unicode white space on both sides", "\xE3\x80\x80 a b\t\xC2\x85", "a b"},
        {"a letter and a continuation byte", "xB\x85", "xB\x85"},
        {"a letter and two continuation bytes", "abcS\x80\x80", "abcS\x80\x80"},
        {"a long run of continuation bytes", "\xfatru\x8b\x91\x8b\x8d\x8a\x8c\x8b\x95",
         "\xfatru\x8b\x91\x8b\x8d\x8a\x8c\x8b\x95"},
        {"only continuation bytes", "\x80\x80\x80", "\x80\x80\x80"},
        {"white space after a stray byte is still cut", "\xff \xE3\x80\x80", "\xff"},
        {"a space after a character cut short", "\xE3\x80 ", "\xE3\x80"},
        {"white space then a character cut short", " \xE3\x80", "\xE3\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(utf8::trim_white_space(c.text)), c.trimmed);
    }
}

// Names with one key are the pairs a Save refuses on a folder that ignores case; "ß" and "SS",
// "İ" and "i̇" only meet under a fuller folding and stay apart.
TEST(Utf8SimpleCaseFold, NamesMeetOnlyWhereEachLetterFoldsToTheOther) {
    struct Case {
        const char* why;
        std::string one;
        std::string other;
        bool meet;
    };
    const Case cases[] = {
        {"ASCII letters", "Makefile", "makefile", true},
        {"letters with accents", "\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt", true},
        {"a final sigma and a capital one", "\u03bb\u03bf\u03b3\u03bf\u03c2", "\u039b\u039f\u0393\u039f\u03a3", true},
        {"the Kelvin sign and k", "\u212a.txt", "k.txt", true},
        {"a sharp s and SS", "Stra\u00dfe", "STRASSE", false},
        {"a dotted capital I and i with a dot above", "\u0130x", "i\u0307x", false},
        {"a stray byte stands for itself", "x\xff\u00c9", "X\xff\u00e9", true},
        {"stray bytes that differ", "x\xfe", "x\xff", false},
        {"a character cut short", "\xc3", "\xc3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8::simple_case_fold(c.one) == utf8::simple_case_fold(c.other), c.meet);
    }
    EXPECT_EQ(utf8::simple_case_fold("\u00c9T\u00c9-\U0001041c.txt"), "\u00e9t\u00e9-\U00010444.txt");
}

}  // namespace utf8_test
}  // namespace
