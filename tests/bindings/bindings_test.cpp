// The harness and provider tables: exact lookups, the default provider row, and availability.
#include "bindings/bindings.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using namespace std::string_view_literals;

// Rows that exist are checked field by field, while near misses must find nothing. A missing
// program in a case means no row, whereas mastra's empty one means a row whose program is empty.
TEST(Bindings, HarnessLookupIsExact) {
    struct Case {
        std::string_view id;
        std::optional<std::string_view> program;  // nothing: no row
        std::string_view delivery;
    };
    // The near misses change case, add a space at either end or use a provider's id. The last one
    // needs its sv suffix: it keeps the NUL, giving a view of 12 bytes, where a plain literal
    // would end at the NUL and match claude-code.
    const std::vector<Case> cases = {
        {"claude-code", "claude", "managed"},
        {"codex", "codex", "managed"},
        {"mistral", "vibe-acp", "managed"},
        {"gemini", "gemini", "managed"},
        {"mastra", "", "in-process"},
        {"Claude-Code", std::nullopt, ""},
        {"claude-code ", std::nullopt, ""},
        {" claude-code", std::nullopt, ""},
        {"claude", std::nullopt, ""},
        {"openai", std::nullopt, ""},
        {"tolvane", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"claude-code\0"sv, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto row = bindings::harness_meta(c.id);
        // Stops the test when presence differs, so below this either both optionals hold a value
        // or neither does, and the skip keeps both from being dereferenced empty.
        ASSERT_EQ(row.has_value(), c.program.has_value()) << "'" << c.id << "'";
        if (!row) continue;
        EXPECT_EQ(row->id, c.id);
        EXPECT_EQ(row->program, *c.program);
        EXPECT_EQ(row->delivery, c.delivery);
    }
    // Dereferenced without a check, because the loop above has already ended the test if either of
    // these ids had no row.
    EXPECT_EQ(bindings::harness_meta("claude-code")->install_hint, "Download it in Settings to use it.");
    EXPECT_EQ(bindings::harness_meta("mastra")->install_hint, "Built into Tolvane \u2014 no separate install.");
    EXPECT_EQ(bindings::harnesses().front().id, "claude-code");
}

// An id without a provider row gets the claude row, so in the last four cases the id returned
// differs from the one asked for. OpenAI, differing from openai only in case, yields claude too.
TEST(Bindings, ProviderLookupFallsBackToTheClaudeRow) {
    struct Case {
        std::string_view asked;
        std::string_view id;
        std::string_view harness;
        std::string_view default_access;
        std::vector<std::string_view> access_kinds;
    };
    const std::vector<Case> cases = {
        {"tolvane", "tolvane", "mastra", "tolvane-local", {"tolvane-local"}},
        {"claude", "claude", "claude-code", "anthropic-subscription", {"anthropic-subscription", "anthropic-api-key"}},
        {"openai", "openai", "codex", "openai-subscription", {"openai-subscription", "openai-api-key"}},
        {"gemini", "gemini", "gemini", "google-api-key", {"google-api-key"}},
        {"mistral", "mistral", "mistral", "mistral-api-key", {"mistral-api-key"}},
        {"", "claude", "claude-code", "anthropic-subscription", {"anthropic-subscription", "anthropic-api-key"}},
        {"anthropic", "claude", "claude-code", "anthropic-subscription", {"anthropic-subscription", "anthropic-api-key"}},
        {"claude-code", "claude", "claude-code", "anthropic-subscription", {"anthropic-subscription", "anthropic-api-key"}},
        {"OpenAI", "claude", "claude-code", "anthropic-subscription", {"anthropic-subscription", "anthropic-api-key"}},
    };
    for (const auto& c : cases) {
        const auto row = bindings::meta_or_default(c.asked);
        EXPECT_EQ(row.id, c.id) << "'" << c.asked << "'";
        EXPECT_EQ(row.harness, c.harness) << "'" << c.asked << "'";
        EXPECT_EQ(row.default_access, c.default_access) << "'" << c.asked << "'";
        // Copied into a vector so that the comparison covers length and order as well as content.
        EXPECT_EQ(std::vector<std::string_view>(row.access_kinds.begin(), row.access_kinds.end()), c.access_kinds)
            << "'" << c.asked << "'";
        // Takes the same fallback as the row lookup: asking for anthropic gives claude-code.
        EXPECT_EQ(bindings::harness_for(c.asked), c.harness) << "'" << c.asked << "'";
    }
}

TEST(Bindings, AvailabilityFollowsTheTargetTriple) {
    const auto mistral = *bindings::harness_meta("mistral");
    EXPECT_EQ(bindings::unavailable_label(mistral, "x86_64-apple-darwin"), "Intel Macs");
    EXPECT_EQ(bindings::unavailable_label(mistral, "aarch64-apple-darwin"), std::nullopt);
    // The triple is compared whole, so one trailing space is enough for no label.
    EXPECT_EQ(bindings::unavailable_label(mistral, "x86_64-apple-darwin "), std::nullopt);
    for (const auto& row : bindings::harnesses()) {
        // Only the mistral row may list targets; a new restriction on another harness has to be
        // reflected here.
        if (row.id != "mistral") {
            EXPECT_TRUE(row.unavailable_on.empty()) << row.id;
        }
        // This build is a Linux one: every harness may run here.
        EXPECT_EQ(bindings::unavailable_label(row), std::nullopt) << row.id;
    }
#if defined(__x86_64__) && defined(__linux__)
    EXPECT_EQ(bindings::build_target(), "x86_64-unknown-linux-gnu");
#endif
    // Also checked on Linux builds for other processors, where the exact comparison above is
    // compiled out.
    EXPECT_NE(bindings::build_target().find("linux"), std::string_view::npos);
}

}  // namespace
