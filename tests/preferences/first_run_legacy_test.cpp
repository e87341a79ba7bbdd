// The earlier build's settings on real files: the first record built from its settings files for
// the owner of the earlier data (and only for it), the removal of the machine's model files once
// that record is written, and the one-time adoption of the web UI's stored settings through the
// command.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "default_file.h"
#include "fixture.h"
#include "legacy_layout/legacy_layout.h"
#include "machine/legacy_progress.h"
#include "machine/machine.h"
#include "preferences/first_run.h"
#include "support/build_paths.h"
#include "support/hook_override.h"

namespace {
namespace first_run_legacy_test {

using nlohmann::json;
using preferences_test::mark_of;
namespace fs = std::filesystem;

// Makes the parent folders first, so a test can name a path deep inside a new home. An existing
// file is replaced, and binary mode keeps bytes such as \xff and line breaks as given.
void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Adds the two folders that can hold model files. Where both have a usable selection.json the
// machine's folder wins, and tolvane-model is the fallback.
class FirstRunLegacy : public preferences_test::PreferencesFixture {
protected:
    fs::path app_data() const { return home.app_data(); }
    fs::path machine_models() const { return home.app_data() / "machine" / "agents" / "mastra"; }
    fs::path app_models() const { return home.app_data() / "tolvane-model"; }
    // Goes through the command table rather than calling the adoption directly, so missing or
    // mistyped arguments come back as an answer with ok false and the error text as its value.
    testing_support::CommandAnswer adopt(const json& args) {
        return testing_support::call_command(commands, "adopt_legacy_preferences", args);
    }
};

// The owner's record has a mastra entry even when nothing was found for it. That entry makes it
// unequal to a plain Preferences{}, which is what another account gets.
preferences::Preferences owner_record(std::optional<json> selection = std::nullopt,
                                      std::optional<json> self_hosted = std::nullopt) {
    preferences::Preferences record;
    record.agents["mastra"] = preferences::AgentPreferences{std::nullopt, std::nullopt, selection, self_hosted};
    return record;
}

// Each case builds the first record in a home of its own and checks it three ways: as get()
// returns it, as the written file parses back, and by the warnings logged on the way.
TEST_F(FirstRunLegacy, TheOwnersFirstRecordTakesWhatTheEarlierFilesHold) {
    struct File {
        enum Where { app, machine, model } where;
        const char* name;
        const char* bytes;  // nullptr: a folder in the file's place
    };
    // The selection expected from a plain selected file: its trimmed text becomes modelId, with
    // the source local added. A selection.json is taken over as it stands.
    const json m1_local = {{"modelId", "m1"}, {"source", "local"}};
    struct Case {
        const char* name;
        std::vector<File> files;
        preferences::Preferences expected;
        // Compared as a whole list, so an empty one also demands silence: settings that do not
        // parse, or hold an unusable value, are passed over without a warning.
        std::vector<std::string> warnings;  // with <machine> for the machine's model folder
    };
    auto themed = [](const char* theme) {
        auto r = owner_record();
        r.app.theme = theme;
        return r;
    };
    auto zoomed = [](double zoom) {
        auto r = owner_record();
        r.app.zoom = zoom;
        return r;
    };
    auto onboarded = owner_record();
    onboarded.seen.onboarding_agents = true;
    // 125 levels below the record's three: one level more than the record may hold.
    const std::string deep = std::string(125, '[') + std::string(125, ']');
    // File stores just the pointer, so deep has to outlive the loop over the cases. With 3 + 125 =
    // 128 levels, it shows that 127 is the most a record may hold.
    const char* deep_selection = deep.c_str();
    // The selection cases fix the search order: selection.json in the machine's folder, then in
    // tolvane-model, then selected in the same folder order. Text that is not JSON, or is nested
    // too deeply, passes the search on. A file that cannot be read ends it with a warning, and a
    // JSON null ends it quietly, so the 1 in the second folder is not taken. In the simpler cases,
    // Dark is not dark and a zoom of 0, -1 or "2" leaves the default 1.0.
    const std::vector<Case> cases = {
        {"no model files", {}, owner_record(), {}},
        {"mode Dark", {{File::app, "appearance.json", R"({"mode":"Dark"})"}}, themed("auto"), {}},
        {"mode dark", {{File::app, "appearance.json", R"({"mode":"dark"})"}}, themed("dark"), {}},
        {"zoom 0", {{File::app, "ui-prefs.json", R"({"zoom":0})"}}, zoomed(1.0), {}},
        {"zoom -1", {{File::app, "ui-prefs.json", R"({"zoom":-1})"}}, zoomed(1.0), {}},
        {"zoom 2", {{File::app, "ui-prefs.json", R"({"zoom":2})"}}, zoomed(2.0), {}},
        {"zoom as text", {{File::app, "ui-prefs.json", R"({"zoom":"2"})"}}, zoomed(1.0), {}},
        {"appearance not JSON", {{File::app, "appearance.json", "mode: dark"}}, themed("auto"), {}},
        {"selection in both folders",
         {{File::machine, "selection.json", R"({"modelId":"machine"})"},
          {File::model, "selection.json", R"({"modelId":"app"})"}},
         owner_record(json{{"modelId", "machine"}}),
         {}},
        {"selection only in tolvane-model",
         {{File::model, "selection.json", R"({"modelId":"app","b":1,"a":[1.5,-2]})"}},
         owner_record(json{{"a", {1.5, -2}}, {"b", 1}, {"modelId", "app"}}),
         {}},
        {"a folder named selection.json in the machine folder",
         {{File::machine, "selection.json", nullptr},
          {File::machine, "selected", "m1"},
          {File::model, "selection.json", R"({"modelId":"app"})"}},
         owner_record(),
         {"preferences: <machine>/selection.json not read (Is a directory (os error 21)); it stays"}},
        {"selected with white space", {{File::machine, "selected", " m1\n"}}, owner_record(m1_local), {}},
        {"selection.json not JSON falls to the next folder, then selected",
         {{File::machine, "selection.json", "{"}, {File::model, "selected", "m1"}},
         owner_record(m1_local),
         {}},
        {"selection nested too deeply to be stored falls to the next folder",
         {{File::machine, "selection.json", deep_selection}, {File::model, "selection.json", "[1]"}},
         owner_record(json{1}),
         {}},
        {"selection null", {{File::machine, "selection.json", " null "}, {File::model, "selection.json", "1"}},
         owner_record(), {}},
        {"blank selected", {{File::machine, "selected", " \n\t"}}, owner_record(), {}},
        {"selected not UTF-8",
         {{File::machine, "selected", "m\xff"}, {File::model, "selected", "m1"}},
         owner_record(),
         {"preferences: <machine>/selected not read (stream did not contain valid UTF-8); it stays"}},
        {"self-hosted in tolvane-model",
         {{File::model, "self-hosted.json", R"({"url":"http://127.0.0.1:1"})"}},
         owner_record(std::nullopt, json{{"url", "http://127.0.0.1:1"}}),
         {}},
        {"onboarding mark",
         {{File::app, "project-storage.json", R"({"app":{"onboarding_agents_seen":true},"/p":{}})"}},
         onboarded,
         {}},
        {"onboarding mark as text",
         {{File::app, "project-storage.json", R"({"app":{"onboarding_agents_seen":"true"}})"}},
         owner_record(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempHome fresh;  // a machine nobody has claimed yet
        use_account("u1");
        // The fixture's path points into its own home, so it has to be moved to the new one before
        // the record is read back below.
        file = fresh.app_data() / "accounts" / "u1" / "preferences.json";
        // Drops the record held from the previous case; get() has to build a new one from this
        // case's files.
        preferences::unload();
        const fs::path machine = fresh.app_data() / "machine" / "agents" / "mastra";
        for (const auto& f : c.files) {
            const fs::path folder = f.where == File::app       ? fresh.app_data()
                                    : f.where == File::machine ? machine
                                                               : fresh.app_data() / "tolvane-model";
            // A folder under the file's name makes the read fail with error 21, which is a
            // different case from a file that is absent.
            if (f.bytes)
                put(folder / f.name, f.bytes);
            else
                fs::create_directories(folder / f.name);
        }
        // Capture starts after the set-up, so the lines checked come from building the record and
        // not from the account change.
        testing_support::LogCapture log;
        EXPECT_EQ(preferences::get(), c.expected);
        auto stored = preferences::from_text(testing_support::read_file(file));
        ASSERT_TRUE(stored.ok()) << stored.error();
        EXPECT_EQ(*stored, c.expected);
        std::vector<std::string> warnings;
        for (const auto& line : log.lines())
            if (line.level == logging::Level::warn) warnings.push_back(line.message);
        std::vector<std::string> expected_warnings;
        // Taken by copy because the placeholder is replaced in it; 9 is the length of <machine>.
        // An expected warning without the placeholder would make replace throw, as find would
        // return npos.
        for (std::string w : c.warnings) {
            w.replace(w.find("<machine>"), 9, machine.string());
            expected_warnings.push_back(w);
        }
        EXPECT_EQ(warnings, expected_warnings);
    }
}

TEST_F(FirstRunLegacy, TheOwnersRecordWithNoModelFilesHoldsAnEmptyMastraEntry) {
    preferences::get();
    std::string expected = preferences_test::DEFAULT_FILE;
    const std::string empty = "\"agents\": {}";
    // Built from the default text so that the mastra entry is the one difference. Its empty braces
    // show that settings without a value are left out of the file rather than written as null.
    expected.replace(expected.find(empty), empty.size(), "\"agents\": {\n    \"mastra\": {}\n  }");
    EXPECT_EQ(testing_support::read_file(file), expected);
}

// Two homes are used: in the first both settings are taken from the machine's folder, in the
// second the self-hosted file cannot be used.
TEST_F(FirstRunLegacy, AfterTheFirstWriteOnlyTheMachinesTakenModelFilesAreGone) {
    put(machine_models() / "selection.json", R"({"modelId":"m"})");
    // This file loses to selection.json and its text reaches no record, yet it is removed too:
    // once a selection is taken, both of the machine's selection files go.
    put(machine_models() / "selected", "old");
    put(machine_models() / "self-hosted.json", R"({"url":"u"})");
    put(app_models() / "selection.json", R"({"modelId":"app"})");
    put(app_models() / "self-hosted.json", R"({"url":"app"})");

    // This call does both steps, writing the record and then removing the files, so the checks on
    // the folders have to come after it.
    EXPECT_EQ(preferences::get(), owner_record(json{{"modelId", "m"}}, json{{"url", "u"}}));
    EXPECT_FALSE(fs::exists(machine_models() / "selection.json"));
    EXPECT_FALSE(fs::exists(machine_models() / "selected"));
    EXPECT_FALSE(fs::exists(machine_models() / "self-hosted.json"));
    EXPECT_EQ(testing_support::read_file(app_models() / "selection.json"), R"({"modelId":"app"})");
    EXPECT_EQ(testing_support::read_file(app_models() / "self-hosted.json"), R"({"url":"app"})");

    // A file the record did not take (no self-hosted settings were found) stays.
    testing_support::TempHome fresh;
    use_account("u1");
    // Without this, get() could answer with the record of the first home and leave the new files
    // unread.
    preferences::unload();
    put(fresh.app_data() / "machine" / "agents" / "mastra" / "selected", "m1");
    // Removal is decided per setting: selected gives m1 and goes, while this text gives no
    // settings and its file keeps its bytes.
    put(fresh.app_data() / "machine" / "agents" / "mastra" / "self-hosted.json", "not json");
    preferences::get();
    EXPECT_FALSE(fs::exists(fresh.app_data() / "machine" / "agents" / "mastra" / "selected"));
    EXPECT_EQ(testing_support::read_file(fresh.app_data() / "machine" / "agents" / "mastra" / "self-hosted.json"),
              "not json");
}

// The earlier data folder of the fixture script, as the owner's first run finds it.
TEST_F(FirstRunLegacy, TheFixturesEarlierFolderGivesTheOwnersFirstRecord) {
    const fs::path script = testing_support::tests_dir() / "fixtures" / "legacy_layout" / "make_legacy.sh";
    const fs::path folder = home.root() / "project";
    // The single quotes keep a path with spaces together as one argument, and the script's output
    // is discarded so that the exit status alone decides.
    const std::string command = "bash '" + script.string() + "' '" + app_data().string() + "' '" + folder.string() +
                                "' '" + (home.root() / "project-link").string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Both selections are read before get(), because the first run removes the machine's file. The
    // app's text is kept to show later that its file did not change.
    const std::string app_selection = testing_support::read_file(app_models() / "selection.json");
    const auto machine_selection = preferences::first_run::parse_json(
        testing_support::read_file(machine_models() / "selection.json"));
    // Needed for the comparison below: if parsing failed here, an empty value could match a record
    // that took no selection, and the test would pass for nothing.
    ASSERT_TRUE(machine_selection);

    const auto record = preferences::get();
    EXPECT_EQ(record.app.theme, "dark");
    EXPECT_EQ(record.app.zoom, 2.0);
    EXPECT_TRUE(record.seen.onboarding_agents);
    // Asserted first because at() throws when the entry is absent.
    ASSERT_EQ(record.agents.count("mastra"), 1u);
    EXPECT_EQ(record.agents.at("mastra").selection, machine_selection);
    EXPECT_EQ(preferences::from_text(testing_support::read_file(file)).value(), record);
    EXPECT_FALSE(fs::exists(machine_models() / "selection.json"));
    EXPECT_EQ(testing_support::read_file(app_models() / "selection.json"), app_selection);
}

TEST_F(FirstRunLegacy, AnotherAccountGetsThePlainDefaultsAndChangesNoMachineState) {
    put(app_data() / "appearance.json", R"({"mode":"dark"})");
    put(app_data() / "ui-prefs.json", R"({"zoom":2})");
    put(machine_models() / "selection.json", R"({"modelId":"m"})");
    EXPECT_EQ(preferences::get().app.theme, "dark");  // u1 claims the earlier data
    // The call above took the selection and removed its file. It is put back so that the end of
    // the test can show that u2 leaves it alone.
    put(machine_models() / "selection.json", R"({"modelId":"m"})");
    // Taken after u1's claim, which may itself change the machine record; from here on the file
    // has to stay as it is.
    const auto install = mark_of(home.install_json());

    use_account("u2");
    preferences::on_account_changed();
    EXPECT_EQ(machine::data_copy("u2"), legacy_layout::DataCopy::NotThisAccount);
    // Equal to a plain record, so there is no mastra entry, and neither the dark theme nor the
    // zoom of 2 reaches u2.
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
    EXPECT_EQ(testing_support::read_file(file), preferences_test::DEFAULT_FILE);
    EXPECT_EQ(mark_of(home.install_json()), install);
    EXPECT_EQ(testing_support::read_file(machine_models() / "selection.json"), R"({"modelId":"m"})");
}

TEST_F(FirstRunLegacy, AFirstRecordThatThrowsKeepsTheDefaultsWithSavesOff) {
    // Replaces the step that builds the record until the guard leaves scope. The exception must
    // not escape get(), which answers with the defaults instead.
    testing_support::HookOverride guard(preferences::first_run::from_legacy_files,
                                        []() -> preferences::Preferences { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(preferences::get(), preferences::Preferences{});
    // The reason for the failure is kept after get() returns: a later update is refused with the
    // same text, and no file appears that would hold the defaults in place of the owner's
    // settings.
    const auto refused = update({{"app", {{"theme", "light"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "the first preferences record failed (disk on fire); preferences.json is not written");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(logs.contains("preferences: the first record failed: disk on fire"));
}

TEST_F(FirstRunLegacy, TheUisStoredSettingsAreAdoptedOnce) {
    const auto first = adopt({{"keys", {{"claudeAccess", "api-key"}, {"smartCheckpoints", "true"}}}});
    ASSERT_TRUE(first.ok) << first.value;
    // The value tells whether this call adopted the keys: true here, false for the repeat below.
    // Both calls are ok, so a repeat is not an error.
    EXPECT_EQ(first.value, true);
    EXPECT_EQ(changes(), 1u);
    auto held = preferences::get();
    EXPECT_TRUE(held.legacy_keys_adopted);
    EXPECT_EQ(held.agents.at("claude-code").access, "api-key");
    EXPECT_TRUE(held.chat.smart_checkpoints);
    const auto announced = events->named("preferences-changed");
    ASSERT_FALSE(announced.empty());
    // The event carries the whole record, not just the changed settings, so it must equal what
    // get() returns.
    EXPECT_EQ(announced[0].payload, preferences::to_value(held));

    const auto written = mark_of(file);
    // Sends the opposite value on purpose: if the keys were applied again, smart checkpoints would
    // turn off and the comparison with held would fail.
    const auto again = adopt({{"keys", {{"smartCheckpoints", "false"}}}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value, false);
    EXPECT_EQ(mark_of(file), written);
    EXPECT_EQ(changes(), 1u);
    EXPECT_EQ(preferences::get(), held);
}

// With nothing to adopt the call still answers true and stores the flag, so a later call with real
// keys counts as a repeat.
TEST_F(FirstRunLegacy, AnEmptyMapStillMarksTheRecord) {
    const auto answer = adopt({{"keys", json::object()}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, true);
    const auto expected = [] {
        auto r = owner_record();
        r.legacy_keys_adopted = true;
        return r;
    }();
    EXPECT_EQ(preferences::from_text(testing_support::read_file(file)).value(), expected);
    // The closing brace at the start of the next line shows that the flag is the last key of the
    // outermost object.
    EXPECT_NE(testing_support::read_file(file).find("\"legacyKeysAdopted\": true\n}"), std::string::npos);
}

TEST_F(FirstRunLegacy, EachStoredKeyLandsWhereItBelongs) {
    // Values that do not fit leave the default: "yes" and "False" are not booleans here, Dark is
    // not a theme, and an empty sound or access is passed over. A usage mark carries its data in
    // the key: after the prefix, the part up to the next colon is o1 and the rest, colons
    // included, is the time. The 2025 mark is kept over the 2024 one, its empty value does not
    // matter, and nocolon is dropped for lack of a time.
    const json keys = {
        {"smartCheckpoints", "yes"},
        {"syntaxHighlight", "false"},
        {"tolvaneDocsMcp", "true"},
        {"notificationsEnabled", "false"},
        {"notificationSoundEnabled", "False"},
        {"skillSources", "user"},
        {"defaultProvider", "codex"},
        {"notificationSound", ""},
        {"updateChannel", "beta"},
        {"tolvane-desktop-theme", "Dark"},
        {"whats_new_seen_version", "1.2.3"},
        {"agentEnabled:", "true"},
        {"agentEnabled:gemini", "false"},
        {"agentEnabled:codex", "no"},
        {"message-usage-warned:o0:2024-01-01T00:00:00Z", "x"},
        {"message-usage-warned:o1:2025-01-01T00:00:00Z", ""},
        {"message-usage-warned:nocolon", "x"},
        {"claudeAccess", "api-key"},
        {"openaiAccess", ""},
        {"tolvaneAccess", "tolvane-local"},
        {"otherAccess", "x"},
        {"pending_update_version", "2.0.0"},
    };
    const auto answer = adopt({{"keys", keys}});
    ASSERT_TRUE(answer.ok) << answer.value;

    auto expected = owner_record();
    expected.chat.syntax_highlight = false;
    expected.chat.docs_mcp = true;
    expected.app.notifications.enabled = false;
    expected.chat.skill_sources = "user";
    expected.chat.default_agent = "codex";
    expected.app.update_channel = "beta";
    expected.seen.whats_new = "1.2.3";
    // The key agentEnabled: has nothing after its colon, and the empty name is kept as an agent of
    // its own. The "no" for codex creates no entry.
    expected.agents[""].enabled = true;
    expected.agents["gemini"].enabled = false;
    expected.seen.usage_warning = preferences::UsageWarningSeen{"o1", "2025-01-01T00:00:00Z"};
    expected.agents["claude-code"].access = "api-key";
    // The tolvaneAccess key lands under mastra, not under its own name; otherAccess matches no
    // agent and leaves no trace.
    expected.agents["mastra"].access = "tolvane-local";
    expected.legacy_keys_adopted = true;
    EXPECT_EQ(preferences::get(), expected);
    EXPECT_EQ(preferences::from_text(testing_support::read_file(file)).value(), expected);

    // The update key went to the machine record, not to the preferences.
    const auto install = machine::read(home.install_json());
    ASSERT_TRUE(install.ok());
    ASSERT_TRUE(install->update.staged.has_value());
    EXPECT_EQ(install->update.staged->version, "2.0.0");
    // The machine record has its own adopted flag, separate from the one in the account's
    // preferences.
    EXPECT_TRUE(install->legacy_keys_adopted);
}

// No record is loaded before these calls, so the absent files show that the arguments are checked
// before a first record is built or the machine record is written.
TEST_F(FirstRunLegacy, RefusedAdoptionsWriteNothing) {
    struct Case {
        const char* name;
        json args;
        std::string error;
    } cases[] = {
        {"no keys", json::object(), "command adopt_legacy_preferences missing required key keys"},
        {"a number among the keys",
         {{"keys", {{"a", 1}}}},
         "invalid args `keys` for command `adopt_legacy_preferences`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = adopt(c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(home.install_json()));
    }

    // The account is cleared before the unload, so that the next command finds neither an account
    // nor a held record.
    accounts::set_current(std::nullopt);
    preferences::unload();
    const auto signed_out = adopt({{"keys", json::object()}});
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.value, "no account has signed in");
    EXPECT_EQ(changes(), 0u);
}

TEST_F(FirstRunLegacy, AdoptionFailsWithTheSavesOffReasonOrTheWritesError) {
    // A file with a higher version turns saves off. The adoption answers with that reason, and the
    // file keeps its exact bytes.
    write(R"({"version":2})");
    auto newer = adopt({{"keys", json::object()}});
    EXPECT_FALSE(newer.ok);
    EXPECT_EQ(newer.value, "preferences.json is from a newer build; this build keeps it as it is");
    EXPECT_EQ(testing_support::read_file(file), R"({"version":2})");

    // A non-empty folder in the file's place after the load blocks the write's rename.
    fs::remove(file);
    preferences::unload();
    // This first get() writes the default record with saves on. The file has to be swapped for a
    // folder after it, or the load itself would meet the folder.
    preferences::get();
    const auto held = preferences::get();
    fs::remove(file);
    put(file / "kept", "x");
    auto blocked = adopt({{"keys", {{"smartCheckpoints", "true"}}}});
    EXPECT_FALSE(blocked.ok);
    // A result of 0 from rfind with start 0 means the text begins with this prefix; the system's
    // own wording after it is left open.
    EXPECT_EQ(blocked.value.get<std::string>().rfind("rename: ", 0), 0u) << blocked.value;
    // A failed write must not leave the change in memory: smart checkpoints stay off and the
    // adopted flag stays unset, as in held.
    EXPECT_EQ(preferences::get(), held);
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(testing_support::read_file(file / "kept"), "x");
}

}  // namespace first_run_legacy_test
}  // namespace
