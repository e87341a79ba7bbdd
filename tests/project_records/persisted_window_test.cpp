// A window to build: the earlier build's saved window, read strictly with its folder's whole state,
// and the record a new window starts from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "project_records/persisted_window.h"

namespace {
namespace persisted_window_test {

using Ordered = nlohmann::ordered_json;

// Members that the window does not know, such as `width`, are passed over without an error. This
// form of the call hands over no list of repeated keys, so a duplicate cannot be noticed here;
// `window_of` covers that.
TEST(PersistedWindow, ReadsLabelAndFolderOnly) {
    auto full = project_records::persisted_window_from_json(
        nlohmann::json{{"label", "main"}, {"folder", "/p"}, {"always_allowed", {"x"}}, {"width", 3}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->label, "main");
    EXPECT_EQ(full->folder, "/p");

    // For the folder, null means the same as leaving it out. The label has no such form: a null
    // label is refused in the next test.
    auto no_folder = project_records::persisted_window_from_json(nlohmann::json{{"label", "w"}, {"folder", nullptr}});
    ASSERT_TRUE(no_folder);
    EXPECT_FALSE(no_folder->folder);
}

// Covers a label that is missing, null or a number, a folder that is a number, and values that are
// no object at all. Just the refusal is checked here; the wording is compared in the table of
// refusals.
TEST(PersistedWindow, RefusesAMissingOrMistypedMember) {
    for (const nlohmann::json& value :
         {nlohmann::json::object(), nlohmann::json{{"label", nullptr}}, nlohmann::json{{"label", 1}},
          nlohmann::json{{"label", "w"}, {"folder", 2}}, nlohmann::json::array(), nlohmann::json("w")}) {
        EXPECT_FALSE(project_records::persisted_window_from_json(value)) << value;
    }
}

// Reads `text` as the earlier build's window list is read (repeated keys reported).
tolvane::Result<project_records::PersistedWindow> window_of(const std::string& text) {
    // A parsed object holds one value per key, so a repeated key would be gone by the time the
    // record is read. The reporting parse keeps a separate list of repeats, which goes to the
    // reader with the value.
    auto parsed = json::parse_ordered_reporting(text);
    // Text that is not JSON ends here with the parser's message, so callers see one kind of error
    // for both steps.
    if (!parsed) return tolvane::fail(parsed.error().text());
    return project_records::persisted_window_from_json(parsed->value, parsed->repeated, "");
}

Ordered written(const project_records::ProjectState& state) {
    Ordered out = Ordered::object();
    project_records::write_project_state(state, out);
    return out;
}

// The input uses the looser forms that the reader accepts, and the expected text shows what they
// become. The allowed keys `b`, `a` come back sorted, the referenced folder given as an array
// becomes an object, and its mode `{"read_write":null}` becomes the plain name. Lists and ids that
// the input lacks, such as `open` and the session's `fork_point`, appear with their empty values.
// The session count is the largest 64-bit unsigned number, which a detour through a double or a
// signed integer would change.
TEST(PersistedWindow, AWindowCarriesItsFoldersWholeStateInEveryForm) {
    auto window = window_of(R"({
        "always_allowed": ["b", "a"],
        "label": "window-7",
        "tabs": [{"id": "t1", "label": "One", "unread": "1"}],
        "folder": "/w",
        "session_id": "harness-session",
        "active_tab_id": "t1",
        "sessions": [{"id": "s1", "name": "S", "branch": "session/s-abcdef", "worktree_path": "/w/s1", "ids": ["c1"]}],
        "active_session_id": "s1",
        "last_setup": {"claude": {"model": "opus"}},
        "auto_named_sessions": 18446744073709551615,
        "referenced_folders": [["ref-1", "/r", null, {"read_write": null}, "git_repo"]],
        "geometry": {"width": 800}
    })");
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->label, "window-7");
    EXPECT_EQ(window->folder, "/w");
    EXPECT_EQ(window->session_id, "harness-session");
    // `session_id` and `geometry` belong to no record and are not written back.
    EXPECT_EQ(written(window->state), Ordered::parse(R"({
        "last_setup": {"claude": {"model": "opus"}},
        "always_allowed": ["a", "b"],
        "open": [],
        "active_id": null,
        "tabs": [{"id": "t1", "label": "One", "unread": "1"}],
        "active_tab_id": "t1",
        "sessions": [{"id": "s1", "name": "S", "branch": "session/s-abcdef", "worktree_path": "/w/s1", "ids": ["c1"],
                      "open": [], "active_id": null, "fork_point": null}],
        "active_session_id": "s1",
        "auto_named_sessions": 18446744073709551615,
        "referenced_folders": [{"id": "ref-1", "path": "/r", "mode": "read_write", "kind": "git_repo"}]
    })"));
}

// A created window must start with the same state as one read from JSON holding just these two
// keys. Both are compared in their written form, so a default that differs between the two ways
// shows up as a difference in the saved record.
TEST(PersistedWindow, CreateHoldsOnlyTheLabelAndTheFolder) {
    const auto window = project_records::PersistedWindow::create("main", "/w");
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.folder, "/w");
    EXPECT_EQ(written(window.state), written(project_records::ProjectState{}));
    auto from_json = window_of(R"({"label":"main","folder":"/w"})");
    ASSERT_TRUE(from_json) << from_json.error();
    EXPECT_EQ(written(from_json->state), written(window.state));
    EXPECT_FALSE(project_records::PersistedWindow::create("empty", std::nullopt).folder);
}

// Repeated keys are refused at the window's level whether they belong to the window itself, like
// `folder`, or to the state it carries, like `open`. A number out of range is reported as an
// invalid value and a wrong kind as an invalid type. A window has no array form, although a
// referenced folder inside it does.
TEST(PersistedWindow, RefusalsNameTheFault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"folder":"/w"})", "missing field `label`"},
        {R"({"label":"a","label":"b"})", "duplicate field `label`"},
        {R"({"label":"a","folder":"/w","folder":"/v"})", "duplicate field `folder`"},
        {R"({"label":"a","session_id":"x","session_id":"y"})", "duplicate field `session_id`"},
        {R"({"label":"a","referenced_folders":[],"referenced_folders":[]})", "duplicate field `referenced_folders`"},
        {R"({"label":"a","open":[],"open":[]})", "duplicate field `open`"},
        {R"({"label":null})", "invalid type: null, expected a string"},
        {R"({"label":"a","session_id":3})", "invalid type: integer `3`, expected a string"},
        {R"({"label":"a","auto_named_sessions":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"label":"a","sessions":[{"id":"s","name":"n","branch":"b"}]})", "missing field `worktree_path`"},
        {R"(["main","/w"])", "invalid type: sequence, expected struct PersistedWindow"},
        {R"("main")", "invalid type: string \"main\", expected struct PersistedWindow"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto window = window_of(text);
        // Ends the test when the text was accepted, because there is then no error to compare.
        ASSERT_FALSE(window);
        EXPECT_EQ(window.error(), error);
    }
    // A key given twice deeper down belongs to the record there, not to the window.
    auto nested = window_of(R"({"label":"a","last_setup":{"claude":{"model":"x"},"claude":{"model":"y"}}})");
    ASSERT_TRUE(nested) << nested.error();
    // Provider names in `last_setup` work as map keys, so the second `claude` replaces the first
    // and the model is `y`, not `x`.
    EXPECT_EQ(nested->state.last_setup.at("claude").model, "y");
}

}  // namespace persisted_window_test
}  // namespace
