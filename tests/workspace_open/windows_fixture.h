// A process with a signed-in test account, its managed application state and folders to put into
// windows; saving the window list is counted instead of written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/windows.h"
#include "support/hook_override.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace windows_fixture {

class WindowsOnFolders : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::record_current_account(home, "acct1");
        ASSERT_TRUE(accounts::set_current(std::string("acct1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
    }
    void TearDown() override {
        // Window building records folders on pool threads that reach the application state.
        testing_support::wait_for_idle_pool();
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
    }
    // A new folder `name` in the test's folder, as text.
    std::string folder(const std::string& name) const {
        std::filesystem::create_directories(dir.path() / name);
        return (dir.path() / name).string();
    }
    bool focused(const std::string& label) const {
        const auto answer = platform::is_focused(label);
        return answer && *answer;
    }

    testing_support::TempHome home;
    testing_support::TempDir dir;
    std::shared_ptr<tolvane::AppState> app;
    int saves = 0;
    testing_support::HookOverride<void()> save{persistence::save_windows, [this] { ++saves; }};
};

}  // namespace windows_fixture
