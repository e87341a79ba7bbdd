// The built app with its windows shown on the display of the test run (the one the tests' main
// took out of the environment, kept as TOLVANE_TEST_DISPLAY), its standard error kept in a file,
// and the X tools through which a test acts as a person would and looks at the screen.
//
// Thread-safety: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace testing_support {

// The test run's display; absent when the tests run without one (then the window tests skip).
std::optional<std::string> test_display();

// `tolvane` on `home` with the display named, standard error appended to `stderr_file()`.
class ShownApp {
public:
    explicit ShownApp(const TempHome& home, std::map<std::string, std::string> extra_env = {});
    AppProcess& app() { return *app_; }
    const AppProcess& app() const { return *app_; }
    // What the app wrote on standard error so far.
    std::string stderr_text() const;
    // A program of the X tools (xdotool, xwininfo, import, convert) with the display.
    CliResult x(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // The X window whose title is exactly `title`, once it shows (within `limit`); 0 when none did.
    unsigned long find_window(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // The value `get_app_storage` answers for `key` (null when none).
    nlohmann::json storage(const std::string& key) const;
    // Waits until the value under `key` is an object holding `field`; answers the value (null when
    // `limit` passed first).
    nlohmann::json wait_for_storage(const std::string& key, const std::string& field,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // The window processes of WebKit below the app (its web content processes).
    std::vector<pid_t> web_processes() const;

    // Where an X window is on the screen and its size, as xwininfo tells; absent when it cannot.
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Box> box_of(unsigned long window) const;
    // The colour of one pixel of the screen, as "R,G,B" (the screenshot is kept at `shot`).
    std::string screen_pixel(int x, int y, const std::filesystem::path& shot) const;
    // Gives `window` the keyboard focus and waits until it has it (there is no window manager).
    bool focus(unsigned long window) const;
    // Waits until a popup menu of the app shows (within `limit`).
    bool wait_for_popup_menu(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    TempDir dir_;
    std::filesystem::path stderr_file_;
    std::map<std::string, std::string> x_env_;
    std::unique_ptr<AppProcess> app_;
};

// Where a test keeps the screenshots it took: `<build>/window-shots`.
std::filesystem::path screenshot_folder();

}  // namespace testing_support
