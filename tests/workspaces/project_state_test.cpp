// The project-state keys inside a workspace record: their writing order and rules, and their
// values kept as read.
#include "persistence/project_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Ordered = nlohmann::ordered_json;

// An ordered_json object keeps its keys in insertion order, so this list is the order in which
// they were written; the default json type would sort them.
std::vector<std::string> keys_of(const Ordered& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Comparing the whole text pins the order of the keys as well as their defaults: null for the two
// active ids, 0 for the count, and empty containers for the rest.
TEST(ProjectState, TheEmptyStateWritesTheSevenAlwaysKeys) {
    Ordered out = Ordered::object();
    persistence::write_project_state(persistence::read_project_state(Ordered::object()), out);
    EXPECT_EQ(out.dump(),
              R"({"last_setup":{},"open":[],"active_id":null,"sessions":[],"active_session_id":null,)"
              R"("auto_named_sessions":0,"referenced_folders":[]})");
}

TEST(ProjectState, KeysAreWrittenInTheirOrderWithTheirValuesAsRead) {
    // Read in reverse order, with nested keys out of byte order and keys nobody claims.
    const Ordered in = Ordered::parse(R"({
        "zzz": 1, "referenced_folders": [{"path": "/r", "kind": "folder"}], "auto_named_sessions": 2,
        "active_session_id": "s", "sessions": [{"id": "s", "name": "n"}], "past_conversation_ids": ["p"],
        "active_tab_id": "t", "tabs": [{"id": "t"}], "active_id": "c", "open": ["c"],
        "conversations": [{"title": "T", "id": "c"}], "ids": ["c"], "always_allowed": ["x"],
        "last_setup": {"openai": {"model": "m"}, "claude": {}}, "storage": {}})");
    Ordered out = Ordered::object();
    persistence::write_project_state(persistence::read_project_state(in), out);
    const std::vector<std::string> order(persistence::PROJECT_STATE_KEYS.begin(), persistence::PROJECT_STATE_KEYS.end());
    // Equality with the full list also shows that "zzz" and "storage" were dropped.
    EXPECT_EQ(keys_of(out), order);
    // The dumps compare nested order too, such as "title" before "id". The input is const and
    // indexing it inserts nothing, so a key added to PROJECT_STATE_KEYS needs a value in the input
    // above.
    for (const auto& key : order) EXPECT_EQ(out[key].dump(), in[key].dump()) << key;
}

// Six optional keys are left out when empty or null, while the seven others are written even if
// the input lacks them.
TEST(ProjectState, EmptyOrNullOptionalKeysAreNotWritten) {
    const Ordered in = Ordered::parse(R"({"always_allowed": [], "ids": [], "conversations": [], "tabs": [],
        "past_conversation_ids": [], "active_tab_id": null, "active_id": null, "open": null})");
    Ordered out = Ordered::object();
    persistence::write_project_state(persistence::read_project_state(in), out);
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"last_setup", "open", "active_id", "sessions", "active_session_id",
                                                      "auto_named_sessions", "referenced_folders"}));
    // A null "open" is written as an empty list, not as null.
    EXPECT_EQ(out["open"], Ordered::array());
}

}  // namespace
