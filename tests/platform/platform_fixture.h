// A fixture that leaves the platform's process-wide registrations (hooks, handler, schemes,
// dialog host, menu) empty after each test, so tests run in one process stay independent.
#pragma once

#include <gtest/gtest.h>

#include "platform/calls.h"
#include "platform/menu.h"
#include "platform/windows.h"

namespace testing_support {

class PlatformTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::set_window_event_hook(nullptr);
        platform::set_page_load_hook(nullptr);
        platform::set_command_handler(nullptr);
        platform::set_dialog_host(nullptr);
        platform::set_menu({});
        platform::set_menu_hook(nullptr);
    }
};

}  // namespace testing_support
