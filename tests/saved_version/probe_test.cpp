// The version probe: what it answers for the shapes a state file can take.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "saved_version/saved_version.h"

namespace {

struct ProbeCase {
    std::string bytes;
    std::optional<std::uint32_t> version;  // none: the probe fails
};

TEST(VersionProbe, AnswersTheVersionOrFails) {
    // The accepted range is 0 to 4294967295, written as a plain integer: 1.0 fails although its
    // value is whole. A missing top-level key answers 0, and a "version" inside a nested object is
    // not looked at. Repeating the top-level "version" fails even with equal values, while other
    // repeated keys pass.
    const ProbeCase cases[] = {
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"{}", 0},
        {"  {\"version\": 1}\n", 1},
        {R"({"version":4294967295})", 4294967295u},
        {R"({"version":4294967296})", std::nullopt},
        // The rest of a newer file is not judged, only checked for being JSON.
        {R"({"version":2,"windows":"not a list","update":7})", 2},
        {R"({"version":2,"a":1,"a":2})", 2},
        {R"({"a":{"b":1,"b":2},"version":1})", 1},
        {R"({"inner":{"version":1,"version":2}})", 0},
        {R"({"version":"1"})", std::nullopt},
        {R"({"version":1.0})", std::nullopt},
        {R"({"version":1.5})", std::nullopt},
        {R"({"version":-1})", std::nullopt},
        {R"({"version":null})", std::nullopt},
        {R"({"version":1,"version":1})", std::nullopt},
        {R"({"version":1}{"version":1})", std::nullopt},
        {R"({"version":1} x)", std::nullopt},
        {R"({"version":1,"a":[1,})", std::nullopt},
        {"[1]", std::nullopt},
        {"1", std::nullopt},
        {"\"text\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
    };
    for (const ProbeCase& c : cases) {
        auto probed = saved_version::probe(c.bytes);
        // This tests whether a version is expected, not its value, so the cases that expect 0
        // still take the success branch.
        if (c.version) {
            // Must be an assertion that stops the test, because the next line dereferences the
            // result.
            ASSERT_TRUE(probed) << c.bytes << ": " << probed.error();
            EXPECT_EQ(probed->version, *c.version) << c.bytes;
        } else {
            EXPECT_FALSE(probed) << c.bytes;
        }
    }
}

TEST(VersionProbe, FailuresCarryTheReadersMessage) {
    auto repeated = saved_version::probe(R"({"version":1,"version":2})");
    ASSERT_FALSE(repeated);
    // The message has to name the repeated key.
    EXPECT_NE(repeated.error().find("version"), std::string::npos) << repeated.error();

    auto negative = saved_version::probe(R"({"version":-1})");
    ASSERT_FALSE(negative);
    EXPECT_NE(negative.error().find("-1"), std::string::npos) << negative.error();

    auto cut = saved_version::probe("{\"version\":1,");
    ASSERT_FALSE(cut);
    // Input that ends inside the object is reported with its position.
    EXPECT_NE(cut.error().find("line 1"), std::string::npos) << cut.error();
}

}  // namespace
