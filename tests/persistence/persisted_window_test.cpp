// The earlier build's saved window, as far as the machine state reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "persistence/persisted_window.h"

namespace {

// The extra members `always_allowed` and `width` are there to be passed over: a saved window
// holding more than the label and folder must still read without an error.
TEST(PersistedWindow, ReadsLabelAndFolderOnly) {
    auto full = persistence::persisted_window_from_json(
        nlohmann::json{{"label", "main"}, {"folder", "/p"}, {"always_allowed", {"x"}}, {"width", 3}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->label, "main");
    EXPECT_EQ(full->folder, "/p");

    // A null `folder` counts as no folder, while a null `label` is refused in the next test.
    auto no_folder = persistence::persisted_window_from_json(nlohmann::json{{"label", "w"}, {"folder", nullptr}});
    ASSERT_TRUE(no_folder);
    EXPECT_FALSE(no_folder->folder);
}

TEST(PersistedWindow, RefusesAMissingOrMistypedMember) {
    // The first four are objects with a missing, null or numeric label, or a numeric folder beside
    // a good label; the last two are not objects at all.
    for (const nlohmann::json& value :
         {nlohmann::json::object(), nlohmann::json{{"label", nullptr}}, nlohmann::json{{"label", 1}},
          nlohmann::json{{"label", "w"}, {"folder", 2}}, nlohmann::json::array(), nlohmann::json("w")}) {
        EXPECT_FALSE(persistence::persisted_window_from_json(value)) << value;
    }
}

}  // namespace
