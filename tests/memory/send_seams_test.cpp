// Memory's part in a send before memory exists: the query goes out as built, and no cursor is
// bound or written.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "memory/query.h"
#include "memory/write.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

TEST(MemorySendSeams, NothingIsAddedToTheQuery) {
    const nlohmann::json built = {{"cmd", "query"}, {"id", "w1__C__q_1"}, {"prompt", "hi"}, {"sessionId", nullptr}};
    nlohmann::json query = built;
    memory::add_to_query(query);
    EXPECT_EQ(query, built);
}

TEST(MemorySendSeams, BindingTheSenderWritesNothing) {
    testing_support::TempHome home;
    memory::write::bind_to_sender("0a1b2c3d", "4f1c2e9a-0000-4000-8000-000000000001", 1);
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

}  // namespace
