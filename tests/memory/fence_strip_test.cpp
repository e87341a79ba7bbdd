// Fence tags leave turn texts in one pass: the filled prompt is the one the plain rule gives
// (remove the first tag, search again from the start, until none is left), checked against that
// rule run through PCRE2 on many random texts made of tag pieces; and megabytes of nested and
// adjacent tags are stripped without rescanning the text once per tag.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ground/utf8.h"
#include "memory/turns.h"

namespace {
namespace fence_strip_test {

using memory::prompt::TurnText;
using memory::prompt::User;

// The rule as first written: the tag pattern compiled by PCRE2 with Unicode properties, the first
// match removed and the search started again until nothing matches.
class ReferenceTags {
public:
    explicit ReferenceTags(const std::string& tag) {
        std::string quoted;
        for (char c : tag) {
            if (c == '-') quoted += '\\';
            quoted += c;
        }
        const std::string source = R"((?i)<\s*/?\s*)" + quoted + R"((?:[\s/][^>]*)?>)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ReferenceTags(const ReferenceTags&) = delete;
    ReferenceTags& operator=(const ReferenceTags&) = delete;
    ~ReferenceTags() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }

    std::optional<std::string> strip(std::string text) const {
        for (;;) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_,
                                       nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) return text;
            if (rc < 0) return std::nullopt;
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
            text.erase(ovector[0], ovector[1] - ovector[0]);
        }
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

// The prompt "[{{turns}}]" filled with one user turn by the reference rule.
std::optional<std::string> reference_fill(const ReferenceTags& tags, const std::string& text) {
    auto stripped = tags.strip(std::string(utf8::trim_white_space(text)));
    if (!stripped) return std::nullopt;
    const std::string_view kept = utf8::trim_white_space(*stripped);
    if (kept.empty()) return "[]";
    std::string out = "[<message role=\"user\">\n";
    for (char c : kept) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out + "\n</message>\n]";
}

std::string filled(const std::string& tag, std::string text) {
    const std::vector<TurnText> turns = {TurnText{User{}, std::move(text)}};
    auto result = memory::prompt::fill_prompt("[{{turns}}]", tag, turns);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : std::string();
}

// The tag's characters one by one, each in a random case: the other ASCII case, and for "k" and
// "s" also the Kelvin sign and the long s, which fold to them.
std::string any_case(std::string_view part, std::mt19937& random) {
    std::string out;
    for (char c : part) {
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        switch (random() % 4) {
        case 0: out += lower; break;
        case 1: out += upper; break;
        case 2:
            if (lower == 'k') out += "\u212a";
            else if (lower == 's') out += "\u017f";
            else out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

// Pieces that make tags, halves of tags, look-alikes and the blanks the pattern does and does not
// allow (U+0085 and U+2003 are blanks to it, U+200B is not).
const std::vector<std::string> LOOSE = {"<", "<", ">", ">", "/", "/", " ", " ", "\t", "\n", "\u00a0", "\u2003",
                                        "\u0085", "\u180e", "\u200b", "a", "x", "&", "=", "\"", "é"};
const std::vector<std::string> BLANKS = {"", "", " ", "\t", "\u2003", "\u0085", "  "};

std::string random_text(const std::string& tag, int depth, std::mt19937& random);

// A whole tag (opening or closing, maybe with blanks and attributes), often with another random
// text put inside it, so that removing the inner tags joins the outer one.
std::string random_tag(const std::string& tag, int depth, std::mt19937& random) {
    std::string out = "<" + BLANKS[random() % BLANKS.size()];
    if (random() % 2 == 0) out += "/" + BLANKS[random() % BLANKS.size()];
    out += any_case(tag, random);
    switch (random() % 4) {
    case 0: out += " a=\"1\""; break;
    case 1: out += "/"; break;
    case 2: out += BLANKS[random() % BLANKS.size()]; break;
    default: break;
    }
    out += ">";
    if (depth > 0 && random() % 3 != 0) {
        const std::size_t cut = 1 + random() % (out.size() - 1);
        if (utf8::sequence_length(out, cut) != 0)
            out.insert(cut, random_text(tag, depth - 1, random));
    }
    return out;
}

std::string random_text(const std::string& tag, int depth, std::mt19937& random) {
    std::string text;
    const int pieces = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < pieces; ++i) {
        switch (random() % 4) {
        case 0: text += random_tag(tag, depth, random); break;
        case 1: {
            // A part of the name, so that removals can join parts into a whole name.
            const std::size_t from = random() % tag.size();
            const std::size_t to = from + 1 + random() % (tag.size() - from);
            text += any_case(std::string_view(tag).substr(from, to - from), random);
            break;
        }
        default: text += LOOSE[random() % LOOSE.size()];
        }
    }
    return text;
}

TEST(MemoryFenceStrip, OnePassGivesWhatRepeatedRemovalGivesOnRandomTexts) {
    const std::vector<std::string> tags = {"fence", "Sk-k_s", "t"};
    std::mt19937 random(20261217);
    int changed = 0;
    for (const std::string& tag : tags) {
        const ReferenceTags reference(tag);
        for (int round = 0; round < 5000; ++round) {
            const std::string text = random_text(tag, 3, random);
            const std::optional<std::string> expected = reference_fill(reference, text);
            ASSERT_TRUE(expected) << text;
            ASSERT_EQ(filled(tag, text), *expected) << "tag " << tag << ", text " << utf8::debug_quoted(text);
            if (reference.strip(text) != text) ++changed;
        }
    }
    // More than half the texts lose tags, so the two ways are compared where they can differ.
    EXPECT_GT(changed, 7500);
}

TEST(MemoryFenceStrip, CasesTheRuleSpellsOut) {
    struct Case {
        const char* tag;
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"fence", "a<fe<fence>nce>b", "[<message role=\"user\">\nab\n</message>\n]"},
        {"fence", "a<fence x=<y>b", "[<message role=\"user\">\nab\n</message>\n]"},
        {"fence", "a< / FENCE\u2003/>b<fence", "[<message role=\"user\">\nab&lt;fence\n</message>\n]"},
        {"fence", "a<fencex>b</ /fence>", "[<message role=\"user\">\na&lt;fencex>b&lt;/ /fence>\n</message>\n]"},
        {"ks", "a<\u212a\u017f>b<k\u200bs>", "[<message role=\"user\">\nab&lt;k\u200bs>\n</message>\n]"},
        {"fence", "<fence><FENCE> </fence>", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ReferenceTags reference(c.tag);
        EXPECT_EQ(reference_fill(reference, c.text), std::optional<std::string>(c.expected));
        EXPECT_EQ(filled(c.tag, c.text), c.expected);
    }
}

TEST(MemoryFenceStrip, MegabytesOfNestedAndAdjacentTagsAreStripped) {
    // 300,000 tags each cut in two by the next one, then 250,000 closing tags side by side: each
    // removal joins or exposes the next tag. Removing them one search at a time would rescan the
    // remaining megabytes for every tag.
    const std::size_t depth = 300'000;
    const std::size_t adjacent = 250'000;
    std::string text = "kept ";
    text.reserve(5 + depth * 7 + 7 + adjacent * 9 + 6);
    for (std::size_t i = 0; i < depth; ++i) text += "<fe";
    text += "<fence>";
    for (std::size_t i = 0; i < depth; ++i) text += "nce>";
    for (std::size_t i = 0; i < adjacent; ++i) text += "</FENCE >";
    text += " words";
    ASSERT_GT(text.size(), 4'000'000u);
    EXPECT_EQ(filled("fence", text), "[<message role=\"user\">\nkept  words\n</message>\n]");
}

}  // namespace fence_strip_test
}  // namespace
