// The back-end value: its JSON text, and what the reader refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tolvane_backend/tolvane_backend.h"

namespace {

using tolvane_backend::TolvaneBackend;

// Pins the text form of the back-end value in both directions, then what the reader does with
// unusable input. Conversion and lookup are tested apart: `from_json` judges one JSON value, while
// `member_of` first looks for `backend` inside an object and supplies a default when it is absent.
TEST(TolvaneBackend, RoundTripsItsThreeNames) {
    for (const auto& [backend, text] : {std::pair{TolvaneBackend::production, "production"},
                                       std::pair{TolvaneBackend::staging, "staging"},
                                       std::pair{TolvaneBackend::local, "local"}}) {
        EXPECT_EQ(tolvane_backend::to_json(backend), nlohmann::json(text));
        auto read = tolvane_backend::from_json(nlohmann::json(text));
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, backend);
    }
}

TEST(TolvaneBackend, RefusesOtherTextsAndKindsNamingTheThree) {
    // `Production` shows that the match is case-sensitive. The null, the number and the array must
    // come back as errors too, not as exceptions from the JSON library.
    for (const nlohmann::json& value : {nlohmann::json("Production"), nlohmann::json("test"), nlohmann::json(""),
                                        nlohmann::json(nullptr), nlohmann::json(0), nlohmann::json::array()}) {
        auto read = tolvane_backend::from_json(value);
        ASSERT_FALSE(read) << value;
        EXPECT_NE(read.error().find("`production`, `staging`, `local`"), std::string::npos) << read.error();
    }
}

TEST(TolvaneBackend, AMissingMemberReadsAsProduction) {
    auto missing = tolvane_backend::member_of(nlohmann::json{{"id", 1}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, TolvaneBackend::production);
    auto staging = tolvane_backend::member_of(nlohmann::json{{"backend", "staging"}});
    ASSERT_TRUE(staging);
    EXPECT_EQ(*staging, TolvaneBackend::staging);
    // The default covers absence alone: a member that is present with a wrong text stays an error.
    EXPECT_FALSE(tolvane_backend::member_of(nlohmann::json{{"backend", "Production"}}));
}

}  // namespace
