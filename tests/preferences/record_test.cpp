// The preferences record: what its strict reader accepts and refuses, and the exact bytes of its
// three written forms.
#include "preferences/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "default_file.h"

namespace {

using preferences::Preferences;
using preferences_test::DEFAULT_FILE;

// A refused text marks the test failed but does not stop it: the caller gets a default record and
// its later checks still run.
Preferences read(const std::string& text) {
    auto r = preferences::from_text(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error());
    return r ? *r : Preferences{};
}

TEST(PreferencesRecord, DefaultsAreWrittenExactlyInEachForm) {
    const Preferences defaults;
    // The default record has no agents, no `whatsNew`, no `usageWarning` and a false
    // `legacyKeysAdopted`. Absent optionals and the false flag leave no key behind, while an empty
    // `agents` is still written as `{}`.
    EXPECT_EQ(preferences::to_pretty(defaults), DEFAULT_FILE);
    EXPECT_EQ(preferences::to_compact(defaults),
              R"({"version":1,"app":{"theme":"auto","zoom":1.0,"updateChannel":"stable","notifications":{"enabled":true,"soundEnabled":true,"sound":"blip"}},"chat":{"defaultAgent":"claude","smartCheckpoints":false,"syntaxHighlight":true,"docsMcp":false,"skillSources":"both"},"agents":{},"seen":{"onboardingAgents":false}})");
    // The value form: every object's keys in byte order.
    EXPECT_EQ(preferences::to_value(defaults).dump(),
              R"({"agents":{},"app":{"notifications":{"enabled":true,"sound":"blip","soundEnabled":true},"theme":"auto","updateChannel":"stable","zoom":1.0},"chat":{"defaultAgent":"claude","docsMcp":false,"skillSources":"both","smartCheckpoints":false,"syntaxHighlight":true},"seen":{"onboardingAgents":false},"version":1})");
    // Each missing block falls back to its defaults, so an empty object and the full default file
    // read as the same record.
    EXPECT_EQ(read("{}"), defaults);
    EXPECT_EQ(read(DEFAULT_FILE), defaults);
}

TEST(PreferencesRecord, AcceptedInputsReadAsExpected) {
    // zoom 2 is a float from here on.
    Preferences p = read(R"({"app":{"theme":"dark","zoom":2}})");
    EXPECT_EQ(p.app.theme, "dark");
    EXPECT_EQ(p.app.zoom, 2.0);
    EXPECT_EQ(p.app.update_channel, "stable");
    // The number was given as the integer 2, but the field is a float, so it is written back with
    // its fraction.
    EXPECT_NE(preferences::to_pretty(p).find("\"zoom\": 2.0,"), std::string::npos);

    // Positional blocks: missing trailing elements take their defaults.
    p = read(R"({"app":{"notifications":[false]}})");
    EXPECT_FALSE(p.app.notifications.enabled);
    EXPECT_TRUE(p.app.notifications.sound_enabled);
    EXPECT_EQ(p.app.notifications.sound, "blip");
    p = read(R"({"seen":[null,true]})");
    // Position 0 is `whatsNew`, where null means absent, and position 1 is `onboardingAgents`. The
    // order of the elements is therefore part of the accepted format.
    EXPECT_TRUE(p.seen.onboarding_agents);
    EXPECT_FALSE(p.seen.whats_new);
    // A block read from an array is written back as an object with named keys.
    EXPECT_NE(preferences::to_compact(p).find(R"("seen":{"onboardingAgents":true})"), std::string::npos);

    // Unknown keys (case differs) are skipped and gone at the next write; null optionals are absent.
    p = read(R"({"Theme":"x","extra":[1],"app":{"Zoom":3},"legacyKeysAdopted":false,
                 "agents":{"codex":{"enabled":null,"access":null,"other":1},"Zed":{}},
                 "seen":{"whatsNew":null,"usageWarning":null}})");
    // `Zoom` does not match `zoom`, so the 3 is ignored and the default stays.
    EXPECT_EQ(p.app.zoom, 1.0);
    EXPECT_EQ(preferences::to_compact(p).find("Theme"), std::string::npos);
    // This key is a known one, unlike `Theme`: it disappears because its value is false. Set to
    // true it is written, as the round trip test shows.
    EXPECT_EQ(preferences::to_compact(p).find("legacyKeysAdopted"), std::string::npos);
    // The size has to be checked before the entries are indexed, because `[]` on a map inserts a
    // default entry for a missing key and the comparison with a default would then pass.
    ASSERT_EQ(p.agents.size(), 2u);
    EXPECT_EQ(p.agents.begin()->first, "Zed");  // capitals sort first
    EXPECT_EQ(p.agents["codex"], preferences::AgentPreferences{});
    EXPECT_NE(preferences::to_compact(p).find(R"("agents":{"Zed":{},"codex":{}})"), std::string::npos);

    // Generic values keep every key, in byte order, the last of a repeated key, and number kinds.
    p = read(R"({"agents":{"mastra":{"selection":{"models":{"b":1,"a":-2},"activeSource":"cloud","x":1,"x":2.5}}},
                 "seen":{"usageWarning":{"org":"o","resetAt":"none"}}})");
    EXPECT_EQ(preferences::to_compact(p).find(R"("mastra":{"selection":{"activeSource":"cloud","models":{"a":-2,"b":1},"x":2.5}})") !=
                  std::string::npos,
              true)
        << preferences::to_compact(p);
    // The reset time is kept as plain text, so a value that is no date is accepted too.
    EXPECT_EQ(p.seen.usage_warning->reset_at, "none");

    // A repeated agent id keeps the later entry.
    p = read(R"({"agents":{"codex":{"enabled":true},"codex":{"access":"openai-api-key"}}})");
    // The later entry replaces the earlier one whole. Nothing is merged, so the `enabled` of the
    // first entry is lost. Repeated fields inside one entry are refused instead.
    EXPECT_EQ(p.agents["codex"].enabled, std::nullopt);
    EXPECT_EQ(p.agents["codex"].access, "openai-api-key");

    // Any version is read as it stands (the load decides), white space may follow.
    EXPECT_EQ(read("{\"version\":7}\r\n \t").version, 7u);
    // Theme names are not checked against a list by the reader.
    EXPECT_EQ(read(R"({"app":{"theme":"Purple"}})").app.theme, "Purple");
}

TEST(PreferencesRecord, RefusedInputsNameTheFault) {
    // Each row pairs an input with text its error must contain, so the wording around the fragment
    // may change. Some rows sit right at a limit: 4294967296 is one more than a u32 can hold, and
    // the seven element array is one longer than the record's six fields. Null is refused for
    // plain fields and blocks, although optional fields take it as absent. The last two rows fail
    // as JSON text, through trailing characters and a byte that is not UTF-8, and report a
    // position.
    const struct {
        const char* text;
        const char* message;  // a fragment of the error
    } cases[] = {
        {R"({"app":{"notifications":[true,true,"blip",1]}})", "invalid length 4"},
        {R"({"app":{"theme":"a","theme":"b"}})", "duplicate field `theme`"},
        {R"({"version":1,"version":1})", "duplicate field `version`"},
        {R"({"agents":{"codex":{"enabled":true,"enabled":false}}})", "duplicate field `enabled`"},
        {R"({"app":["auto",1.0,"stable",{"sound":"a","sound":"b"}]})", "duplicate field `sound`"},
        {R"({"version":1.0})", "expected u32"},
        {R"({"version":-1})", "expected u32"},
        {R"({"version":4294967296})", "expected u32"},
        {R"({"version":"1"})", "expected u32"},
        {R"({"app":{"theme":null}})", "app.theme: invalid type: null"},
        {R"({"app":null})", "expected struct AppPreferences"},
        {R"({"app":{"notifications":5}})", "expected struct NotificationPreferences"},
        {R"({"chat":"x"})", "expected struct ChatPreferences"},
        {R"({"agents":null})", "expected a map"},
        {R"({"agents":[]})", "expected a map"},
        {R"({"agents":{"codex":null}})", "expected struct AgentPreferences"},
        {R"({"agents":{"codex":{"enabled":"yes"}}})", "expected a boolean"},
        {R"({"agents":{"codex":{"access":3}}})", "expected a string"},
        {R"({"seen":{"onboardingAgents":null}})", "expected a boolean"},
        {R"({"seen":{"usageWarning":{"org":"o"}}})", "missing field `resetAt`"},
        {R"({"seen":{"usageWarning":["o"]}})", "expected struct UsageWarningSeen with 2 elements"},
        {R"({"seen":5})", "expected struct SeenPreferences"},
        {R"({"app":{"zoom":"big"}})", "expected f64"},
        {"[1,2,3,4,5,6,7]", "expected struct Preferences with at most 6 elements"},
        {"5", "expected struct Preferences"},
        {"{} x", "line 1, column"},
        {"{\"app\":{\"theme\":\"\xff\"}}", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = preferences::from_text(c.text);
        // Stops the whole test at the first input that is accepted, since there is no error to
        // look at; the trace above names that input.
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    }
    // A value read from memory follows the same rules, except that it has no repeated keys.
    EXPECT_FALSE(preferences::from_value(nlohmann::json::parse(R"({"app":{"zoom":"2"}})")).ok());
    // The null pointer converts to a JSON null, which is refused as a whole record even though
    // `{}` is accepted.
    EXPECT_FALSE(preferences::from_value(nullptr).ok());
}

// The values differ from the defaults, so a field dropped by a writer or reader shows up as an
// inequality. The two agents share the work: one carries `selection` and `self_hosted`, the other
// `enabled` and `access`. A new field needs a value here to be covered.
TEST(PreferencesRecord, EveryFieldSurvivesARoundTripThroughEachForm) {
    Preferences p;
    p.version = 0;
    // The sound name holds quotes, a non-ASCII letter and a newline, so the escaping has to
    // survive in both directions. 1.25 has an exact binary form.
    p.app = {"light", 1.25, "beta", {false, false, "koto \"x\" ü\n"}};
    p.chat = {"openai", true, false, true, "user"};
    p.agents["mastra"].selection = nlohmann::json{{"source", "local"}, {"modelId", "m"}};
    p.agents["mastra"].self_hosted = nlohmann::json{{"baseUrl", "http://h"}, {"contextWindow", 8192}};
    p.agents["codex"] = {false, "openai-api-key", std::nullopt, std::nullopt};
    p.seen = {"0.69.0", true, preferences::UsageWarningSeen{"org_1", "2026-01-01T00:00:00Z"}};
    p.legacy_keys_adopted = true;
    EXPECT_EQ(read(preferences::to_pretty(p)), p);
    EXPECT_EQ(read(preferences::to_compact(p)), p);
    EXPECT_EQ(preferences::from_value(preferences::to_value(p)).value(), p);
    // The flag is the last key of the pretty form, with no comma after it.
    EXPECT_NE(preferences::to_pretty(p).find("\n  \"legacyKeysAdopted\": true\n}"), std::string::npos);
    EXPECT_NE(preferences::to_compact(p).find(R"("seen":{"whatsNew":"0.69.0","onboardingAgents":true,"usageWarning":{"org":"org_1","resetAt":"2026-01-01T00:00:00Z"}})"),
              std::string::npos);
}

}  // namespace
