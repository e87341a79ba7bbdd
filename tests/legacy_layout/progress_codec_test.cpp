// The `legacyCopy` codec: what it writes, in which order, and what it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "legacy_layout/progress.h"

namespace {

using legacy_layout::Progress;

// Comparing dumped text makes key order part of the check: machine, account, records, data.
TEST(ProgressCodec, WritesOnlyWhatIsSetInTheFileOrder) {
    EXPECT_EQ(legacy_layout::to_json(Progress{}).dump(), "{}");
    EXPECT_EQ(legacy_layout::to_json(Progress{true, std::nullopt, false, false}).dump(), R"({"machine":true})");
    EXPECT_EQ(legacy_layout::to_json(Progress{true, "user_01", true, true}).dump(),
              R"({"machine":true,"account":"user_01","records":true,"data":true})");
    // An account set to the empty string is still written; only `nullopt` leaves the key out,
    // while a flag is left out whenever it is false.
    EXPECT_EQ(legacy_layout::to_json(Progress{false, "", false, true}).dump(), R"({"account":"","data":true})");
}

TEST(ProgressCodec, ReadsBackWithDefaultsAndIgnoresUnknownKeys) {
    const Progress all{true, "user_01", true, true};
    // A plain `nlohmann::json` sorts its keys, so this conversion also shows that reading does not
    // depend on the written order.
    auto round = legacy_layout::progress_from_json(nlohmann::json(legacy_layout::to_json(all)));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, all);

    // A null account counts as unset, and the absent `machine` and `data` become false.
    auto sparse = legacy_layout::progress_from_json(nlohmann::json{{"records", true}, {"account", nullptr}, {"x", 1}});
    ASSERT_TRUE(sparse) << sparse.error();
    EXPECT_EQ(*sparse, (Progress{false, std::nullopt, true, false}));
}

TEST(ProgressCodec, RefusesWrongTypes) {
    // Null is accepted for `account` alone, so a null `records` is refused. The number 1 does not
    // pass for true, and the outer value must be an object.
    for (const nlohmann::json& value : {nlohmann::json{{"machine", 1}}, nlohmann::json{{"records", nullptr}},
                                        nlohmann::json{{"account", false}}, nlohmann::json::array(),
                                        nlohmann::json(nullptr)}) {
        EXPECT_FALSE(legacy_layout::progress_from_json(value)) << value;
    }
}

TEST(ProgressCodec, StepsHaveTheirLogNames) {
    EXPECT_EQ(legacy_layout::step_name(legacy_layout::Step::Machine), "Machine");
    EXPECT_EQ(legacy_layout::step_name(legacy_layout::Step::Records), "Records");
    EXPECT_EQ(legacy_layout::step_name(legacy_layout::Step::Data), "Data");
}

}  // namespace
