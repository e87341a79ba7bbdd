// The preferences store on real files: what each kind of `preferences.json` loads as and whether
// it may be written, the first record, updates through the command (accepted, refused, unchanged)
// and what is announced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "default_file.h"
#include "fixture.h"
#include "platform/folders.h"
#include "preferences/first_run.h"
#include "support/damaged_file.h"

namespace {
namespace preferences_store_test {

using nlohmann::json;
using preferences_test::DEFAULT_FILE;
using preferences_test::mark_of;
using preferences_test::PreferencesFixture;
namespace fs = std::filesystem;

// The default file with the owning account's empty `mastra` entry.
std::string owner_default_file() {
    // The search must hit: if the default file no longer spelled the empty entry exactly this way,
    // find would give npos and replace would throw std::out_of_range.
    std::string text = DEFAULT_FILE;
    const std::string empty = "\"agents\": {}";
    text.replace(text.find(empty), empty.size(), "\"agents\": {\n    \"mastra\": {}\n  }");
    return text;
}

class PreferencesStore : public PreferencesFixture {};

TEST_F(PreferencesStore, FirstRunWritesTheOwnersRecordAndAnyOtherAccountsDefaults) {
    // u1 is asked first, so it claims the earlier data (there is none) and gets the mastra entry.
    EXPECT_EQ(preferences::get().agents.count("mastra"), 1u);
    // The get above is what created this file, so reading it any earlier in the test would find no
    // record.
    EXPECT_EQ(testing_support::read_file(file), owner_default_file());
    EXPECT_EQ(changes(), 0u);  // a lazy load announces nothing

    // Switching the account does not by itself make the store reload; on_account_changed does
    // that. The path in `file` follows the account, which is why the next read expects the plain
    // default without the `mastra` entry.
    use_account("u2");
    preferences::on_account_changed();
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
    EXPECT_EQ(testing_support::read_file(file), DEFAULT_FILE);
    ASSERT_EQ(changes(), 1u);
    // The payload is the full record, not just the parts that differ from the previous account's.
    EXPECT_EQ(events->named("preferences-changed")[0].payload, preferences::to_value(preferences::Preferences{}));
}

TEST_F(PreferencesStore, EachKindOfFileLoadsAsItShould) {
    const std::string newer = R"({"version":2,"app":{"theme":"dark"}})";
    const struct {
        const char* name;
        std::string bytes;
        const char* refusal;  // of every update, "{}" included; empty when updates are allowed
    } cases[] = {
        {"newer", newer, "preferences.json is from a newer build; this build keeps it as it is"},
        {"version 7", R"({"version":7})", "preferences.json is from a newer build; this build keeps it as it is"},
        {"empty object", "{}", ""},
        {"no version, dark", R"({"app":{"theme":"dark"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the record held from the previous case. Without this, get would answer from memory
        // and the bytes written next would not be read.
        preferences::unload();
        write(c.bytes);
        // Taken after the write and before the load, so that any touch of the file by get or by
        // the updates below shows up as a different mark.
        const auto before = mark_of(file);
        const auto held = preferences::get();
        EXPECT_EQ(mark_of(file), before) << "a load writes nothing";
        // Looks at the first character: an empty literal starts with the terminating zero, which
        // is false and selects the branch where updates are allowed.
        if (*c.refusal) {
            // The "newer" case holds a dark theme, yet the defaults are expected: nothing is
            // picked out of a record whose version is too high.
            EXPECT_EQ(held, preferences::Preferences{});
            for (const json& patch : {json::object(), json{{"app", {{"theme", "light"}}}}}) {
                auto answer = update(patch);
                EXPECT_FALSE(answer.ok);
                EXPECT_EQ(answer.value, c.refusal);
            }
            EXPECT_EQ(mark_of(file), before);
            EXPECT_EQ(changes(), 0u);
        } else {
            // Both cases that reach this branch lack a version, and a missing one loads as 1. It
            // does not count as a change either, since the empty patch below must leave the file
            // alone.
            EXPECT_EQ(held.version, 1u);
            auto answer = update(json::object());
            ASSERT_TRUE(answer.ok) << answer.value;
            EXPECT_EQ(preferences::from_value(answer.value).value(), held);
            EXPECT_EQ(mark_of(file), before) << "an update that changes nothing writes nothing";
        }
    }
}

TEST_F(PreferencesStore, AFolderInPlaceOfTheFileTurnsSavesOff) {
    // A folder can be opened for reading, but reading from it fails with EISDIR, whose system text
    // is the "Is a directory" expected in the answer and in the log.
    fs::create_directories(file);
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
    auto answer = update({{"app", {{"theme", "dark"}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "preferences.json could not be read (Is a directory); it is not written");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(logs.contains("preferences.json: not read (Is a directory); the defaults apply and saves are kept off"));
}

// A pipe, a link to a device, a folder or a huge file in the file's place is judged at once,
// unread, as a file that cannot be read: defaults, saves off, the thing left as it was.
TEST_F(PreferencesStore, ASpecialOrHugeFileTurnsSavesOffAtOnce) {
    for (const testing_support::Damage damage : testing_support::every_damage()) {
        SCOPED_TRACE(testing_support::damage_name(damage));
        preferences::unload();
        // The returned handle is held while the checks run and is released before the path is
        // removed at the end of the round.
        auto writer = testing_support::put_damage(file, damage, R"({"version":1,"app":{"theme":"dark"}})");
        EXPECT_EQ(preferences::get(), preferences::Preferences{});
        auto answer = update({{"app", {{"theme", "light"}}}});
        EXPECT_FALSE(answer.ok);
        // A refusal is a string, but an update that wrongly succeeds would answer with a record.
        // Dumping that gives the checks below readable text instead of an exception from get.
        const std::string refusal = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
        // Searching backwards from position 0 can match just at the start, so this is a "starts
        // with" check.
        EXPECT_EQ(refusal.rfind("preferences.json could not be read (", 0), 0u) << refusal;
        EXPECT_TRUE(refusal.ends_with("); it is not written")) << refusal;
        // For these two kinds the reason in the brackets is fixed. For the others just the text
        // around the reason is checked.
        if (damage == testing_support::Damage::fifo || damage == testing_support::Damage::dev_zero_link) {
            EXPECT_EQ(refusal, "preferences.json could not be read (not a regular file); it is not written");
        }
        EXPECT_TRUE(testing_support::damage_still_there(file, damage));
        // Setting aside is for files that were read and made no sense. A file judged unread stays
        // where it is.
        EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
        writer.reset();
        // Works for a folder as well as a file, and removes a link itself without following it to
        // the device.
        fs::remove_all(file);
    }
    EXPECT_EQ(changes(), 0u);
}

// The four inputs fail in different ways: no JSON at all, a number where the theme text belongs, a
// version given as text, and the byte 0xff, which cannot occur in UTF-8.
TEST_F(PreferencesStore, AnUnparsableFileIsSetAsideAndAFreshOneWritten) {
    for (const std::string& bytes : {std::string("not json"), std::string(R"({"version":1,"app":{"theme":5}})"),
                                    std::string(R"({"version":"1"})"), std::string("{\"app\":{\"sound\":\"\xff\"}}")}) {
        SCOPED_TRACE(bytes);
        preferences::unload();
        // Clears the copy left by the round before, so the check below can pass just with this
        // round's bytes.
        fs::remove(file.string() + ".unreadable");
        write(bytes);
        EXPECT_EQ(preferences::get().app.theme, "auto");
        EXPECT_EQ(testing_support::read_file(file.string() + ".unreadable"), bytes);
        EXPECT_EQ(testing_support::read_file(file), owner_default_file());
        // Unlike a file that could not be read, one that was set aside leaves saves on.
        EXPECT_TRUE(update({{"app", {{"theme", "dark"}}}}).ok);
    }
    EXPECT_TRUE(logs.contains("preferences.json: unreadable ("));
}

TEST_F(PreferencesStore, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
    write("not json");
    // A file cannot be renamed onto a folder, and the entry inside keeps the folder from being
    // removed as an empty one, so the name for the set-aside copy stays blocked.
    fs::create_directories(file.string() + ".unreadable/kept");
    const auto before = mark_of(file);
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
    auto answer = update({{"app", {{"theme", "dark"}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.get<std::string>().rfind("preferences.json could not be set aside (", 0), 0u) << answer.value;
    EXPECT_NE(answer.value.get<std::string>().find("); it is not written"), std::string::npos);
    EXPECT_EQ(mark_of(file), before);
    EXPECT_TRUE(fs::exists(file.string() + ".unreadable/kept"));
    EXPECT_EQ(changes(), 0u);
}

TEST_F(PreferencesStore, WithoutAnAccountDefaultsApplyAndNothingIsWritten) {
    accounts::set_current(std::nullopt);
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
    // An empty patch changes nothing and so needs no file, which is why it succeeds here while the
    // real change below is refused.
    EXPECT_TRUE(update(json::object()).ok);
    auto answer = update({{"app", {{"theme", "dark"}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "no account has signed in");
    EXPECT_FALSE(fs::exists(home.data_home() / "com.tolvane.desktop" / "accounts"));
    EXPECT_TRUE(logs.contains("preferences: no account folder (no account has signed in); the defaults apply"));
    EXPECT_EQ(changes(), 0u);
}

TEST_F(PreferencesStore, RefusedPatchesChangeNothing) {
    write(DEFAULT_FILE);
    const auto before = mark_of(file);
    const struct {
        json patch;
        std::string error;  // exact, or a prefix when it ends with ": "
    } cases[] = {
        {{{"app", {{"theme", "Dark"}}}}, "unknown theme \"Dark\""},
        {{{"app", {{"theme", "a\"b\\c\n"}}}}, "unknown theme \"a\\\"b\\\\c\\n\""},
        {{{"app", {{"zoom", 0}}}}, "zoom 0 is not a scale"},
        {{{"app", {{"zoom", -1.5}}}}, "zoom -1.5 is not a scale"},
        {{{"app", {{"zoom", "2"}}}}, "preferences patch refused: "},
        {5, "preferences patch refused: "},
        {"text", "preferences patch refused: "},
        {{{"agents", {{"codex", {{"enabled", "yes"}}}}}}, "preferences patch refused: "},
        {{{"seen", {{"usageWarning", {{"org", "o"}}}}}}, "preferences patch refused: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch.dump());
        auto answer = update(c.patch);
        ASSERT_FALSE(answer.ok);
        const std::string text = answer.value.get<std::string>();
        // The trailing colon and space mark a prefix, used where the rest of the message is not
        // pinned down. An exact message in this table must therefore not end that way.
        if (c.error.ends_with(": "))
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.error);
    }
    // Checked once after the loop: a write or an announcement by any one of the patches would show
    // here.
    EXPECT_EQ(mark_of(file), before);
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
}

TEST_F(PreferencesStore, AcceptedPatchesMergeWriteAndAnnounce) {
    // Version 0 makes the first update count as a change. The nested selection gives the later
    // patches an object to merge into and a list to replace.
    write(R"({"version":0,"app":{"zoom":1.5},"agents":{"codex":{"enabled":true},
              "mastra":{"selection":{"activeSource":"cloud","models":{"cloud":"a"},"list":[1,2]}}}})");
    // A record loaded with version 0 is written with 1 even when the patch changes nothing.
    auto answer = update(json::object());
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["version"], 1);
    EXPECT_EQ(changes(), 1u);

    answer = update({{"app", {{"theme", "dark"}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["app"]["theme"], "dark");
    EXPECT_EQ(answer.value["app"]["zoom"], 1.5);

    // Null removes what it names: zoom falls back to its default of 1.0 and the codex entry
    // disappears. The version in the patch has no effect, as the held one is still 1 below.
    ASSERT_TRUE(update({{"app", {{"zoom", nullptr}}}, {"agents", {{"codex", nullptr}}}, {"version", 5}}).ok);
    // Objects merge key by key while lists are replaced whole: models keeps "cloud" and gains
    // "local", [1,2] becomes [3], and activeSource stays because the patch does not mention it.
    ASSERT_TRUE(update({{"agents", {{"mastra", {{"selection", {{"models", {{"local", "b"}}}, {"list", {3}}}}}}}}}).ok);
    const preferences::Preferences held = preferences::get();
    EXPECT_EQ(held.app.zoom, 1.0);
    EXPECT_EQ(held.version, 1u);
    EXPECT_EQ(held.agents.count("codex"), 0u);
    EXPECT_EQ(*held.agents.at("mastra").selection,
              json::parse(R"({"activeSource":"cloud","list":[3],"models":{"cloud":"a","local":"b"}})"));
    EXPECT_EQ(preferences::from_text(testing_support::read_file(file)).value(), held);
    // One for the version raised from 0 to 1, one for the theme, one for the removals and one for
    // the selection.
    EXPECT_EQ(changes(), 4u);
    const auto announced = events->named("preferences-changed");
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().payload, preferences::to_value(held));

    // The same theme again: nothing written, nothing announced.
    const auto before = mark_of(file);
    EXPECT_TRUE(update({{"app", {{"theme", "dark"}}}}).ok);
    EXPECT_EQ(mark_of(file), before);
    EXPECT_EQ(changes(), 4u);
}

TEST_F(PreferencesStore, AHeldThemeOutsideTheThreeRefusesUntilItIsMended) {
    write(R"({"app":{"theme":"sepia"}})");
    // The file loads despite its theme. The patch touches just the zoom, but the merged record is
    // what gets checked, so the old theme still causes the refusal.
    EXPECT_EQ(update({{"app", {{"zoom", 1.25}}}}).value, "unknown theme \"sepia\"");
    // Mending the theme and setting the zoom can go in one patch, since the check sees the result
    // of both.
    auto answer = update({{"app", {{"zoom", 1.25}, {"theme", "light"}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(preferences::get().app.theme, "light");
}

// The file is read back with a depth cap of 128 levels: a record that deep would be set aside at the
// next start, so it is never written.
TEST_F(PreferencesStore, AValueTooDeeplyNestedIsNotStored) {
    write(DEFAULT_FILE);
    // Builds exactly `levels` objects, the innermost one empty: nested(3) starts with {} and wraps
    // it twice, giving {"d":{"d":{}}}.
    auto nested = [](int levels) {
        json v = json::object();
        for (int i = 1; i < levels; ++i) v = json{{"d", v}};
        return v;
    };
    // The selection sits three objects deep (record, agents, mastra).
    auto refused = update({{"agents", {{"mastra", {{"selection", nested(125)}}}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "value nested too deeply to be stored");
    // 3 + 124 makes 127 levels, which is accepted; the 3 + 125 = 128 above is the first depth
    // refused.
    auto stored = update({{"agents", {{"mastra", {{"selection", nested(124)}}}}}});
    ASSERT_TRUE(stored.ok) << stored.value;
    // Forces the next get to read the file, which shows that the deepest accepted record also
    // passes the reader.
    preferences::unload();
    EXPECT_EQ(*preferences::get().agents.at("mastra").selection, nested(124));
}

TEST_F(PreferencesStore, AnAccountChangeLoadsAfreshAndAnnounces) {
    EXPECT_TRUE(update({{"app", {{"theme", "dark"}}}}).ok);
    EXPECT_EQ(changes(), 1u);

    use_account("u2");
    // Written after the switch and before the store is told, so this is the file the reload finds
    // for u2.
    write(R"({"version":3})");
    preferences::on_account_changed();
    ASSERT_EQ(changes(), 2u);
    EXPECT_EQ(events->named("preferences-changed")[1].payload, preferences::to_value(preferences::Preferences{}));
    EXPECT_EQ(update(json::object()).value, "preferences.json is from a newer build; this build keeps it as it is");

    use_account("u1");
    preferences::on_account_changed();
    // The theme comes back from u1's own file, untouched by the defaults that applied while u2 was
    // current.
    EXPECT_EQ(preferences::get().app.theme, "dark");
    EXPECT_EQ(changes(), 3u);
}

TEST_F(PreferencesStore, WithStateRunsUnderTheLockAndAnnouncesAChange) {
    // The callback's result says whether the record changed; false means there is nothing to
    // announce.
    auto unchanged = preferences::with_state([](preferences::Loaded&, const fs::path&) -> tolvane::Result<bool> {
        return false;
    });
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(changes(), 0u);
    auto changed = preferences::with_state([](preferences::Loaded& loaded, const fs::path& path) -> tolvane::Result<bool> {
        loaded.preferences.legacy_keys_adopted = true;
        // The callback saves the record itself before reporting a change, and passes a failed
        // write on as its own error.
        if (auto w = preferences::write_at(path, loaded.preferences); !w) return tolvane::fail(w.error());
        return true;
    });
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(changes(), 1u);
    // The closing brace directly after the line feed has no indent, so it ends the outermost
    // object: the key is the last one in the record.
    EXPECT_NE(testing_support::read_file(file).find("\"legacyKeysAdopted\": true\n}"), std::string::npos);

    accounts::set_current(std::nullopt);
    // Unloading as well makes sure that no record held for the old account can serve the call.
    preferences::unload();
    bool ran = false;
    auto refused = preferences::with_state([&](preferences::Loaded&, const fs::path&) -> tolvane::Result<bool> {
        ran = true;
        return true;
    });
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no account has signed in");
    // The refusal comes before the callback, which therefore does not run without an account
    // folder to work on.
    EXPECT_FALSE(ran);
}

}  // namespace preferences_store_test
}  // namespace
