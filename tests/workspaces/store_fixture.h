// A temporary account "u1" with the workspace store's commands registered, for the record,
// storage and artifact tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "workspaces/storage.h"

namespace workspace_tests {

// Gives a test a signed-in account and managed app state, then drives project storage through the
// same named commands the program registers. `set` and `get` go through the dispatcher, while
// `record_of`, `put` and `bytes_of` work on the files directly, so a test can compare what a
// command answered with what is on disk. `root` depends on the signed-in account and is therefore
// filled in last.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        workspaces::register_commands(commands);
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        root = accounts::data_dir().value() / "workspaces";
    }
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }

    // The record file of a folder ("/tmp/w" is 6cc129dd).
    std::filesystem::path record_of(const std::string& key = "6cc129dd") const {
        return root / key / "workspace.json";
    }
    void put(const std::filesystem::path& file, const std::string& bytes) const {
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes can be read back
        // once `put` returns.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string bytes_of(const std::filesystem::path& file) const { return testing_support::read_file(file); }

    testing_support::CommandAnswer set(const std::string& key, nlohmann::json value,
                                       const std::string& folder = "/tmp/w") {
        return testing_support::call_command(commands, "set_project_storage",
                                             {{"folder", folder}, {"key", key}, {"value", std::move(value)}});
    }
    nlohmann::json get(const std::string& key, const std::string& folder = "/tmp/w") {
        auto answer =
            testing_support::call_command(commands, "get_project_storage", {{"folder", folder}, {"key", key}});
        // This check does not stop the test: after a failed call the caller receives the error
        // value instead of the stored one.
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }

    testing_support::TempHome home;
    tolvane::Commands commands;
    std::shared_ptr<tolvane::AppState> app;
    std::filesystem::path root;
};

// A list (or, with `objects`, an object) nested `levels` deep: the outermost counts as one.
inline nlohmann::json nested(std::size_t levels, bool objects = false) {
    nlohmann::json value = 1;
    for (std::size_t i = 0; i < levels; ++i) {
        // `json::array` is spelled out because braces around a single json value may copy it
        // instead of wrapping it. Two levels give [[1]], or {"x":{"x":1}} with `objects`.
        value = objects ? nlohmann::json{{"x", std::move(value)}} : nlohmann::json::array({std::move(value)});
    }
    return value;
}

}  // namespace workspace_tests
