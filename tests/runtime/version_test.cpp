/*
 * Checks how versions are compared, split into numbers, and chosen for a tool. The comparison runs
 * over a table and is repeated with the operands swapped, so an entry covers both directions. The
 * selection tests build a tool entry in memory, mapping version names to optional minimum app
 * versions, and ask for the best one for a given app version. Both halves rest on the same numeric
 * ordering.
 */
#include "runtime/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/manifest.h"

namespace {
namespace version_test {

struct CmpCase {
    std::string a;
    std::string b;
    std::strong_ordering expected;
};

TEST(RuntimeVersion, ComparisonFollowsTheTable) {
    // The table fixes the parsing rules: a part that is not wholly digits counts as 0, and missing
    // trailing parts count as 0. So "1.2.3-rc.1" reads as 1, 2, 3, 0, 1 and beats "1.2.3", while
    // "v2" reads as 0 and loses to "1".
    const std::vector<CmpCase> cases = {
        {"1.10", "1.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::equal},
        {"1.2.3-beta", "1.2.3", std::strong_ordering::equal},
        {"1.2.3-rc.1", "1.2.3", std::strong_ordering::greater},
        {"1.2.3+build.7", "1.2.3.0.7", std::strong_ordering::equal},
        {"v2", "1", std::strong_ordering::less},
        {"v2.0", "1.0", std::strong_ordering::less},
        {"", "0", std::strong_ordering::equal},
        {"1..2", "1.0.2", std::strong_ordering::equal},
        {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
        // One above the largest 64-bit value counts as 0.
        {"18446744073709551616", "0", std::strong_ordering::equal},
        {"1 .2", "0.2", std::strong_ordering::equal},
        {"0.69.0", "0.1.0", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(runtime::version_cmp(c.a, c.b), c.expected);
        // The comparison is antisymmetric.
        const auto reversed = c.expected == std::strong_ordering::less      ? std::strong_ordering::greater
                              : c.expected == std::strong_ordering::greater ? std::strong_ordering::less
                                                                            : std::strong_ordering::equal;
        EXPECT_EQ(runtime::version_cmp(c.b, c.a), reversed);
    }
    // Dot, dash and plus all separate parts, and "x" becomes 0 instead of being dropped.
    EXPECT_EQ(runtime::version_parts("1.2-3+x"), (std::vector<std::uint64_t>{1, 2, 3, 0}));
}

// A nullopt minimum means the version has no lower bound on the app version.
runtime::ToolEntry entry_with(std::vector<std::pair<std::string, std::optional<std::string>>> versions) {
    runtime::ToolEntry e;
    for (auto& [name, min] : versions) {
        runtime::ToolVersion v;
        v.min_app_version = min;
        e.versions[name] = v;
    }
    return e;
}

TEST(RuntimeVersion, ChoiceTakesTheGreatestUsableVersion) {
    const auto three = entry_with({{"1.0.0", std::nullopt}, {"2.0.0", "1.4.0"}, {"3.0.0", "2.0.0"}});
    EXPECT_EQ(runtime::select_version(three, "1.5.0"), "2.0.0");
    // By number "0.0.0-dev" is below both minimums, yet 3.0.0 wins: this exact string lifts the
    // minimum check.
    EXPECT_EQ(runtime::select_version(three, "0.0.0-dev"), "3.0.0");
    EXPECT_EQ(runtime::select_version(three, "1.0.0"), "1.0.0");
    // A minimum equal to the app version is usable.
    EXPECT_EQ(runtime::select_version(three, "1.4.0"), "2.0.0");
    // Numeric, not text order: 1.10.0 beats 1.9.0.
    EXPECT_EQ(runtime::select_version(entry_with({{"1.9.0", std::nullopt}, {"1.10.0", std::nullopt}}), "1.0.0"),
              "1.10.0");
    // With its single version unusable, the entry yields nullopt, not the nearest match.
    EXPECT_EQ(runtime::select_version(entry_with({{"3.0.0", "2.0.0"}}), "1.5.0"), std::nullopt);
    EXPECT_EQ(runtime::select_version(entry_with({}), "0.0.0-dev"), std::nullopt);
    // A pre-release suffix other than exactly "0.0.0-dev" is no development build.
    EXPECT_EQ(runtime::select_version(entry_with({{"3.0.0", "2.0.0"}}), "0.0.0-dev.1"), std::nullopt);
}

}  // namespace version_test
}  // namespace
