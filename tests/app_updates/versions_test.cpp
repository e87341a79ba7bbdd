// Which offered release each intent accepts, build metadata included, and the macOS version
// reading behind a served build's minimum.
#include "app_updates/versions.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace versions_test {

using app_updates::UpdateIntent;

// Throws with the offending text when parse_semver refuses it, so a mistyped row shows up as an
// exception naming the version rather than as a read through an empty optional.
config::Semver version(const std::string& text) {
    const auto parsed = config::parse_semver(text);
    if (!parsed) throw std::runtime_error("not a version: " + text);
    return *parsed;
}

// Dereferences without a check, so name has to be one that UpdateIntent::parse accepts; the table
// below uses forward, switch and restore.
UpdateIntent intent(const char* name) { return *UpdateIntent::parse(name); }

// In these rows forward needs an offer that ranks strictly higher, and numeric parts compare as
// numbers: beta.2 to beta.11 passes because 2 is below 11. Build metadata ranks too, so +2 to +10
// passes, while +1 to +01 does not, the two being equal in value. Switch accepts that same +01
// because the text differs, and restore accepts even the running version.
TEST(AcceptsRelease, FollowsTheIntentsTable) {
    const struct {
        const char* intent;
        const char* running;
        const char* offered;
        bool accepted;
    } cases[] = {
        {"forward", "0.69.0", "0.69.1", true},
        {"forward", "0.69.0", "0.70.0", true},
        {"forward", "0.69.0", "1.0.0", true},
        {"forward", "0.69.0", "0.69.0", false},
        {"forward", "0.69.0", "0.68.5", false},
        {"forward", "0.70.0", "0.70.0-beta.1", false},
        {"forward", "0.70.0-beta.1", "0.70.0", true},
        {"forward", "0.70.0-beta.1", "0.70.0-beta.2", true},
        {"forward", "0.70.0-beta.2", "0.70.0-beta.11", true},
        {"forward", "0.70.0-beta.11", "0.70.0-beta.2", false},
        {"forward", "0.70.0-alpha", "0.70.0-alpha.1", true},
        {"forward", "0.70.0-alpha.1", "0.70.0-alpha.beta", true},
        {"forward", "0.70.0-rc.1", "0.70.0-beta.9", false},
        {"forward", "0.69.0", "0.69.0+1", true},
        {"forward", "0.69.0+1", "0.69.0+2", true},
        {"forward", "0.69.0+2", "0.69.0+10", true},
        {"forward", "0.69.0+10", "0.69.0+2", false},
        {"forward", "0.69.0+1", "0.69.0", false},
        {"forward", "0.69.0+9", "0.69.0+a", true},
        {"forward", "0.69.0+1", "0.69.0+1.0", true},
        {"forward", "0.69.0+1", "0.69.0+01", false},
        {"forward", "0.69.0+99999999999999999999", "0.69.0+100000000000000000000", true},
        {"switch", "0.69.0", "0.68.0", true},
        {"switch", "0.69.0", "0.69.1", true},
        {"switch", "0.69.0", "0.69.0+1", true},
        {"switch", "0.69.0", "0.69.0-rc.1", true},
        {"switch", "0.69.0", "0.69.0", false},
        {"switch", "0.69.0+1", "0.69.0+01", true},
        {"restore", "0.69.0", "0.69.0", true},
        {"restore", "0.69.0", "0.1.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.intent) + " " + c.running + " -> " + c.offered);
        EXPECT_EQ(app_updates::accepts_release(version(c.running), version(c.offered), intent(c.intent)), c.accepted);
    }
}

// Missing parts read as 0, so 13.6 is 13.6.0. One leading plus is taken on a part, while a space,
// a minus sign, an empty part or a fourth part refuses the whole text. 4294967295 is the largest
// 32-bit unsigned value; one more is refused instead of wrapping to 0.
TEST(MacosVersion, ReadsOneToThreeDecimalParts) {
    using V = app_updates::MacosVersion;
    const struct {
        const char* text;
        std::optional<V> read;
    } cases[] = {
        {"14", V{14, 0, 0}},
        {"13.6", V{13, 6, 0}},
        {"13.6.1", V{13, 6, 1}},
        {"+14.+1", V{14, 1, 0}},
        {"4294967295.0.0", V{4294967295u, 0, 0}},
        {"14.0.0.1", std::nullopt},
        {"14..1", std::nullopt},
        {".14", std::nullopt},
        {"14.", std::nullopt},
        {"", std::nullopt},
        {"fourteen", std::nullopt},
        {"14a", std::nullopt},
        {"-14", std::nullopt},
        {"+", std::nullopt},
        {"++14", std::nullopt},
        {" 14", std::nullopt},
        {"4294967296", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_updates::parse_macos_version(c.text), c.read) << c.text;
    // The major part decides first: 13 is below 14, whatever the 6 and the 9 behind it.
    EXPECT_LT((V{13, 6, 9}), (V{14, 0, 0}));
    // The expected value is empty, so this line counts on a host that has no macOS version to
    // report.
    EXPECT_EQ(app_updates::running_macos_version(), std::nullopt);
}

}  // namespace versions_test
}  // namespace
