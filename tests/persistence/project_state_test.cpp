// The project state inside a workspace record: the keys it writes, in their order and by their
// rules, and what its strict reader accepts.
#include "persistence/project_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.h"

namespace {
namespace project_state_test {

using Ordered = nlohmann::ordered_json;

// Relies on `ordered_json` keeping insertion order, so the keys come back as the writer added
// them. With plain `nlohmann::json` they would come back sorted, and the order checks below would
// say nothing about the writer.
std::vector<std::string> keys_of(const Ordered& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Reads `text` as the store does (repeated keys reported) and writes the state back.
tolvane::Result<Ordered> round_trip(const std::string& text) {
    auto parsed = json::parse_ordered_reporting(text);
    // Parse errors and reader errors leave through the same `Result`, so a test that prints
    // `out.error()` shows whichever step refused the text.
    if (!parsed) return tolvane::fail(parsed.error().text());
    auto state = persistence::project_state_from_json(parsed->value, parsed->repeated, "");
    if (!state) return tolvane::fail(state.error());
    // Starts empty, so what the tests see is just what `write_project_state` adds; in a workspace
    // record the same object also holds keys such as `version` and `path`.
    Ordered out = Ordered::object();
    persistence::write_project_state(*state, out);
    return out;
}

// Compares the whole dump, which pins the defaults (empty containers, null ids, a zero count) as
// well as the key order.
TEST(ProjectState, TheEmptyStateWritesTheSevenAlwaysKeys) {
    auto out = round_trip("{}");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->dump(),
              R"({"last_setup":{},"open":[],"active_id":null,"sessions":[],"active_session_id":null,)"
              R"("auto_named_sessions":0,"referenced_folders":[]})");
}

// Fifteen keys go in and thirteen come out: the seven of the empty state plus six optional ones,
// each given a value here so that it is written. `zzz` and `storage` are dropped without an error.
TEST(ProjectState, KeysAreWrittenInTheirOrderWhateverTheOrderRead) {
    // Read in reverse order, with keys nobody claims.
    auto out = round_trip(R"({
        "zzz": 1, "referenced_folders": [{"id": "r", "path": "/r", "kind": "git_repo", "mode": "read_write"}],
        "auto_named_sessions": 2, "active_session_id": "s",
        "sessions": [{"id": "s", "name": "n", "branch": "b", "worktree_path": "/w"}],
        "past_conversation_ids": ["p"], "active_tab_id": "t", "tabs": [{"id": "t"}], "active_id": "c",
        "open": ["c"], "conversations": [{"title": "T", "id": "c"}], "ids": ["c"], "always_allowed": ["x"],
        "last_setup": {"openai": {"model": "m"}, "claude": {}}, "storage": {}})");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"last_setup", "always_allowed", "ids", "conversations", "open",
                                                       "active_id", "tabs", "active_tab_id", "past_conversation_ids",
                                                       "sessions", "active_session_id", "auto_named_sessions",
                                                       "referenced_folders"}));
}

// Null is treated differently by key: `active_tab_id` disappears, while `active_id` and
// `active_session_id` stay in the output. What remains is the same seven keys that `{}` gives.
TEST(ProjectState, EmptyOrNullOptionalKeysAreNotWritten) {
    auto out = round_trip(R"({"always_allowed": [], "ids": [], "conversations": [], "tabs": [],
        "past_conversation_ids": [], "active_tab_id": null, "active_id": null, "active_session_id": null})");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"last_setup", "open", "active_id", "sessions", "active_session_id",
                                                       "auto_named_sessions", "referenced_folders"}));
}

}  // namespace project_state_test
}  // namespace
