// The earlier build's state files: `project-state.json` read in its wrapped and bare forms into one
// project state per folder (with the earlier build's one setup folded into `last_setup`), and
// `window-state.json` read into window refs, on real files, down to the `install.json` that the
// machine state creates from it.
#include "project_records/legacy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "machine/machine.h"
#include "persistence/earlier_windows.h"
#include "platform/folders.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace legacy_test {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;
using machine::WindowRef;

// Tests compare whole sets of log lines, so they filter on this target first; a line logged
// elsewhere during the same call must not change the count.
constexpr const char* PERSISTENCE_TARGET = "tolvane_desktop_lib::persistence";

std::string legacy_fixture(const std::string& name) {
    return testing_support::read_file(testing_support::source_dir() / "tests/fixtures/persistence/legacy" / name);
}

// The project state as its writer puts it into a record.
Ordered written(const project_records::ProjectState& state) {
    // The writer adds its keys to the object it is given, so starting from an empty object leaves
    // just the state's keys. The ordered type keeps them in the order written, and its equality
    // takes that order into account.
    Ordered out = Ordered::object();
    project_records::write_project_state(state, out);
    return out;
}

// The lines logged under the persistence target.
std::vector<testing_support::LogLine> persistence_lines(const testing_support::LogCapture& log) {
    std::vector<testing_support::LogLine> out;
    for (auto& line : log.lines()) {
        if (line.target == PERSISTENCE_TARGET) out.push_back(line);
    }
    return out;
}

// ---- project-state.json ----

struct ProjectsCase {
    const char* name;
    std::string text;
    // Listed in the order in which the result iterates, because the test compares the two as
    // vectors.
    std::vector<std::string> folders;  // on success
    std::string error;                 // empty: the read succeeds
};

// Leaves `error` empty, which is what sends the row down the success branch of the loop.
ProjectsCase reads(const char* name, std::string text, std::vector<std::string> folders) {
    return {name, std::move(text), std::move(folders), {}};
}
ProjectsCase refuses(const char* name, std::string text, std::string error) {
    return {name, std::move(text), {}, std::move(error)};
}

// The wrapped reading is tried first and the bare one second, and when both fail the error is the
// bare reading's. That is why `[1,{},2]`, which has one element too many for the wrapped array, is
// refused for being a sequence and not for its length. A repeated key inside a record is refused
// at the state level, at the list level and inside a session alike.
TEST(LegacyProjectStates, WrappedBareAndBrokenFilesFollowTheTable) {
    const std::vector<ProjectsCase> cases = {
        reads("wrapped, version 1, no projects", R"({"version":1,"projects":{}})", {}),
        reads("wrapped, other members ignored", R"({"note":"x","version":2,"projects":{"/a":{}}})", {"/a"}),
        reads("wrapped as a two-element array", R"([1,{"/a":{},"/b":{}}])", {"/a", "/b"}),
        // Read again as the bare form, where `version` is a folder whose value is no record.
        refuses("wrapped, version 0, no projects", R"({"version":0,"projects":{}})",
                "invalid type: integer `0`, expected struct LegacyProjectState"),
        reads("an empty object", "{}", {}),
        refuses("an empty array", "[]", "invalid type: sequence, expected a map"),
        reads("a bare map", R"({"/a":{"auto_named_sessions":4},"/b":{"model":"opus"}})", {"/a", "/b"}),
        // A record that does not read fails the wrapped reading; the bare reading's error stands.
        refuses("a broken record inside the wrapped form", R"({"version":1,"projects":{"/a":{"sessions":3}}})",
                "invalid type: integer `1`, expected struct LegacyProjectState"),
        refuses("a broken bare record", R"({"/a":{"sessions":3}})", "invalid type: integer `3`, expected a sequence"),
        refuses("the legacy model given twice", R"({"/a":{"model":"x","model":"y"}})", "duplicate field `model`"),
        refuses("a state key given twice", R"({"/a":{"sessions":[],"sessions":[]}})", "duplicate field `sessions`"),
        refuses("a list key given twice in a session",
                R"({"/a":{"sessions":[{"id":"s","name":"n","branch":"b","worktree_path":"/w","ids":[],"ids":[]}]}})",
                "duplicate field `ids`"),
        refuses("a wrapped key given twice", R"({"version":1,"version":1,"projects":{}})",
                "invalid type: integer `1`, expected struct LegacyProjectState"),
        refuses("a wrapped array too long", R"([1,{},2])", "invalid type: sequence, expected a map"),
        refuses("text after the value", "{} x", json::parse_ordered("{} x").error().text()),
    };
    // An ASSERT leaves the whole test, so a row that fails one hides the rows after it. The trace
    // names the row in the failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto states = project_records::parse_legacy_project_states(c.text);
        if (!c.error.empty()) {
            // Must hold before the error is read, since a result that succeeded has no error to
            // compare.
            ASSERT_FALSE(states);
            EXPECT_EQ(states.error(), c.error);
            continue;
        }
        ASSERT_TRUE(states) << states.error();
        std::vector<std::string> folders;
        for (const auto& [folder, state] : *states) folders.push_back(folder);
        EXPECT_EQ(folders, c.folders);
    }
}

// Folder names are data, not fields of a record, so repeating one is no error, unlike a repeated
// `model` or `sessions` inside a record. In both forms the second `/a` replaces the first, giving
// a count of 2 rather than 1 or a sum of 3.
TEST(LegacyProjectStates, AFolderGivenTwiceKeepsItsLastRecord) {
    for (const std::string text : {R"({"/a":{"auto_named_sessions":1},"/a":{"auto_named_sessions":2}})",
                                   R"({"version":1,"projects":{"/a":{"auto_named_sessions":1},"/a":{"auto_named_sessions":2}}})"}) {
        SCOPED_TRACE(text);
        auto states = project_records::parse_legacy_project_states(text);
        ASSERT_TRUE(states) << states.error();
        ASSERT_EQ(states->size(), 1u);
        EXPECT_EQ(states->at("/a").auto_named_sessions, 2u);
    }
}

// The top-level `model` and `permission_mode` move into `last_setup` under `claude`, member by
// member. With opus and plan at the top and a claude entry that holds just the model sonnet,
// sonnet stays and plan is added. Entries of other providers are left as they are, and a null
// counts as not set.
TEST(LegacyProjectStates, TheOneSetupFillsOnlyWhatClaudesEntryLacks) {
    struct SetupCase {
        const char* record;
        const char* last_setup;
    };
    const std::vector<SetupCase> cases = {
        {R"({"model":"opus","permission_mode":"plan"})", R"({"claude":{"model":"opus","permission_mode":"plan"}})"},
        {R"({"model":"opus","permission_mode":"plan","last_setup":{"claude":{"provider":"claude","model":"sonnet"}}})",
         R"({"claude":{"provider":"claude","model":"sonnet","permission_mode":"plan"}})"},
        {R"({"model":"opus","permission_mode":"plan","last_setup":{"claude":{"model":"sonnet","permission_mode":"ask"}}})",
         R"({"claude":{"model":"sonnet","permission_mode":"ask"}})"},
        {R"({"permission_mode":"plan"})", R"({"claude":{"permission_mode":"plan"}})"},
        {R"({"model":"opus","last_setup":{"openai":{"model":"gpt-5"}}})",
         R"({"claude":{"model":"opus"},"openai":{"model":"gpt-5"}})"},
        // Neither set: no entry appears for claude.
        {R"({"last_setup":{"openai":{"model":"gpt-5"}}})", R"({"openai":{"model":"gpt-5"}})"},
        {R"({"model":null,"permission_mode":null})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // Puts the record under one folder in the bare form, so a row needs to spell out nothing
        // but the record.
        auto states = project_records::parse_legacy_project_states(std::string(R"({"/a":)") + c.record + "}");
        ASSERT_TRUE(states) << states.error();
        // The comparison minds key order, so `claude` has to come before `openai` even where the
        // input held just `openai`. Had the writer left `last_setup` out, the lookup would give
        // null, which differs from the `{}` of the last row.
        EXPECT_EQ(written(states->at("/a"))["last_setup"], Ordered::parse(c.last_setup));
    }
}

// A golden comparison of the whole path: read the earlier file, write each state under its folder,
// print the result. It compares text, so key order, indentation and the order of the folders count
// as well as the values.
TEST(LegacyProjectStates, AnEarlierBuildsFileBecomesTheStatesItsFoldersAreWrittenWith) {
    auto states = project_records::parse_legacy_project_states(legacy_fixture("project-state.json"));
    ASSERT_TRUE(states) << states.error();
    Ordered all = Ordered::object();
    for (const auto& [folder, state] : *states) all[folder] = written(state);
    EXPECT_EQ(json::pretty(all), legacy_fixture("project-state.written.json"));
}

// ---- window-state.json ----

class LegacyWindowRefs : public ::testing::Test {
protected:
    fs::path file() const { return layout.path() / "window-state.json"; }
    // The spelling operation: knows one folder, answers bytes that are no text for another, and
    // records each call.
    project_records::FolderSpellings spellings() {
        // The lambda holds `this`, so it must not outlive the fixture. A folder missing from the
        // returned map keeps the spelling it had in the file, as `/home/ana/notes` does below, and
        // `/bad` keeps its own because the answer for it is not valid UTF-8.
        return [this](const std::vector<std::string>& folders) {
            // One entry per call, holding the whole batch: two folders asked about together give
            // one inner list of two, not two lists.
            asked.push_back(folders);
            return std::map<std::string, std::string>{{"/home/ana/site", "/srv/site"}, {"/bad", "/b\xff"}};
        };
    }

    testing_support::TempDir layout;
    std::vector<std::vector<std::string>> asked;
};

// The file goes through the same two readings as the project states, wrapped and then bare, and a
// failure is logged with the bare reading's error. So an object whose window lacks a label is
// reported as a map where a sequence was expected, with no mention of the label. A failure gives
// no refs at all, and the spelling operation is not reached.
TEST_F(LegacyWindowRefs, EachFormGivesItsRefsAndEachFailureNone) {
    // Built at run time because the temporary folder's path is part of the message.
    const std::string parse_failed = "could not parse the window list of an earlier build at " + file().string() + ": ";
    struct WindowsCase {
        const char* name;
        std::optional<std::string> bytes;  // none: no file
        std::vector<WindowRef> refs;
        // `{{}}` stands for one call with no folders and `{}` for no call. A list that was read is
        // passed on even when it is empty, while a missing or broken file stops before that.
        std::vector<std::vector<std::string>> asked;
        std::string logged;  // the one error line, or none
    };
    const std::vector<WindowsCase> cases = {
        {"no file", std::nullopt, {}, {}, ""},
        {"the bare form",
         legacy_fixture("window-state.json"),
         {{"main", "/srv/site", std::nullopt}, {"window-2", std::nullopt, std::nullopt},
          {"window-3", "/home/ana/notes", std::nullopt}},
         {{"/home/ana/site", "/home/ana/notes"}},
         ""},
        // Read as the bare form these would fail and log: the wrapped reading is used as it is.
        {"wrapped with an empty list", R"({"version":3,"windows":[]})", {}, {{}}, ""},
        {"wrapped without a list", R"({"version":3,"other":1})", {}, {{}}, ""},
        {"wrapped as a two-element array",
         R"([2,[{"label":"a","folder":"/bad"},{"label":"b","folder":"/home/ana/site","session_id":null}]])",
         {{"a", "/bad", std::nullopt}, {"b", "/srv/site", std::nullopt}},
         {{"/bad", "/home/ana/site"}},
         ""},
        {"a window without a label", R"({"windows":[{"folder":"/x"}]})", {}, {},
         parse_failed + "invalid type: map, expected a sequence"},
        {"a label given twice", R"([{"label":"a","label":"b"}])", {}, {}, parse_failed + "duplicate field `label`"},
        {"a state key given twice", R"([{"label":"a","sessions":[],"sessions":[]}])", {}, {},
         parse_failed + "duplicate field `sessions`"},
        {"a mistyped member", R"([{"label":"a","auto_named_sessions":-1}])", {}, {},
         parse_failed + "invalid value: integer `-1`, expected u64"},
        {"not JSON", R"([{"label":)", {}, {}, parse_failed + json::parse_ordered(R"([{"label":)").error().text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the previous row's file, so a row without bytes finds none. Removing a file
        // that does not exist is no error here.
        fs::remove(file());
        if (c.bytes) testing_support::write_file(file(), *c.bytes);
        // The fixture lives through the whole table, so calls recorded for earlier rows have to be
        // dropped before this row's are compared.
        asked.clear();
        // A new capture for each row, set up before the call, so the lines counted below come from
        // this row alone.
        testing_support::LogCapture log;
        EXPECT_EQ(project_records::legacy_window_refs_with(layout.path(), spellings()), c.refs);
        EXPECT_EQ(asked, c.asked);
        const auto lines = persistence_lines(log);
        if (c.logged.empty()) {
            // The streamed text is evaluated just when the check fails, which means there is a
            // first line to show; on an empty list `front()` is not reached.
            EXPECT_TRUE(lines.empty()) << lines.front().message;
            continue;
        }
        // Stops here unless there is exactly one line, because the checks below index into the
        // list.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::error);
        EXPECT_EQ(lines[0].message, c.logged);
    }
    // Reading never changes the file.
    EXPECT_EQ(testing_support::read_file(file()), R"([{"label":)");
}

TEST_F(LegacyWindowRefs, AFileThatCannotBeReadIsLoggedAndGivesNone) {
    // A directory at the file's path exists but cannot be read as a file. This reaches the read
    // failure, which is logged, and not the missing file, which is silent.
    fs::create_directories(file());
    testing_support::LogCapture log;
    EXPECT_TRUE(project_records::legacy_window_refs_with(layout.path(), spellings()).empty());
    EXPECT_TRUE(asked.empty());
    const auto lines = persistence_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::error);
    const std::string prefix = "could not read the window list of an earlier build at " + file().string() + ": ";
    // Searching backwards from position 0 can match just at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
    // The reason after the prefix comes from the system and differs between platforms, so the test
    // asks that there is one and not what it says.
    EXPECT_GT(lines[0].message.size(), prefix.size());
}

// Runs the real chain with nothing replaced: the earlier windows are installed as a source, the
// old file is put in the data folder, and the first read of the machine state then creates
// `install.json`. Both preparations have to come before that read.
TEST(LegacyWindowList, AFreshMachineSeedsInstallJsonWithTheEarlierWindowsAndNoAccount) {
    testing_support::TempHome home;
    persistence::install_earlier_windows();
    testing_support::write_file(platform::app_data_dir() / "window-state.json", legacy_fixture("window-state.json"));
    const machine::Install got = machine::get();
    EXPECT_FALSE(got.account);
    // The folders do not exist, so the store knows them by the spelling read.
    EXPECT_EQ(testing_support::read_file(platform::app_data_dir() / "machine" / "install.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"windows\": [\n"
              "    {\n"
              "      \"label\": \"main\",\n"
              "      \"folder\": \"/home/ana/site\"\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"window-2\"\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"window-3\",\n"
              "      \"folder\": \"/home/ana/notes\"\n"
              "    }\n"
              "  ],\n"
              "  \"update\": {}\n"
              "}");
}

}  // namespace legacy_test
}  // namespace
