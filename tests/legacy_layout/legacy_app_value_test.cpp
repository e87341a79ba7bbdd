// One value of the earlier build's application-wide store, read from a real `project-storage.json`
// in a temporary application data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "legacy_layout/legacy_app_value.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace legacy_app_value_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The file is judged as a whole: an `/p` entry that is not an object makes the answer null even
// though `app` holds `k`.
TEST(LegacyAppValue, AnswersTheAppEntrysValueOfAnyKindAndNullForAnythingElse) {
    // `nullptr` in the `expected` column becomes a JSON null, so a missing key, a malformed file
    // and an absent file are all compared with the same value.
    const struct {
        const char* name;
        const char* file;  // nullptr: no file; "<dir>": a folder in its place
        const char* key;
        json expected;
    } cases[] = {
        {"text", R"({"app":{"k":"v"},"/p":{"k":1}})", "k", "v"},
        {"number", R"({"app":{"k":-2.5}})", "k", -2.5},
        {"list", R"({"app":{"k":[1,"a"]}})", "k", json::array({1, "a"})},
        {"object", R"({"app":{"k":{"b":1,"a":2}}})", "k", json{{"a", 2}, {"b", 1}}},
        {"boolean", R"({"app":{"onboarding_agents_seen":true}})", "onboarding_agents_seen", true},
        {"repeated key keeps the last", R"({"app":{"k":1,"k":2}})", "k", 2},
        {"missing key", R"({"app":{"j":1}})", "k", nullptr},
        {"no app entry", R"({"/p":{"k":1}})", "k", nullptr},
        {"a value that is not an object", R"({"app":{"k":1},"/p":3})", "k", nullptr},
        {"not an object", R"([{"k":1}])", "k", nullptr},
        {"not JSON", R"({"app":{"k":1})", "k", nullptr},
        {"no file", nullptr, "k", nullptr},
        {"a folder in its place", "<dir>", "k", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a file written for one row cannot answer for the next.
        testing_support::TempHome home;
        const fs::path file = home.app_data() / "project-storage.json";
        fs::create_directories(home.app_data());
        // A row with no file takes neither branch and leaves only the empty data folder.
        if (c.file && std::string(c.file) == "<dir>")
            fs::create_directories(file / "inner");
        else if (c.file)
            std::ofstream(file, std::ios::binary) << c.file;
        EXPECT_EQ(legacy_layout::legacy_app_value(c.key), c.expected);
        // Reading must leave the bytes as they were. The repeated-key row shows why text is
        // compared, not parsed JSON: writing the parsed value back would leave one `k`.
        if (c.file && std::string(c.file) != "<dir>") {
            EXPECT_EQ(testing_support::read_file(file), c.file);
        }
    }
}

}  // namespace legacy_app_value_test
}  // namespace
