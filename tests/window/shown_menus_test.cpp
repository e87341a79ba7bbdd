// The menu bar a person sees: the model drawn in each window, picked with the mouse and the
// keyboard (xdotool), zoom reaching every web view and the window's minimum width, the
// accelerators of the shortcut table and the Go menu's physical digit keys; and the opaque
// background the settings window paints behind its transparent page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "saved_demo.h"
#include "support/build_paths.h"
#include "support/poll.h"
#include "support/shown_app.h"

namespace shown_windows_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::CliResult;
using testing_support::ShownApp;

// The page's width as its road check read it under `key`: `innerWidth`, which WebKit truncates
// (1200 / 1.1 reads 1090), and the root's `clientWidth`, which it rounds (1091).
json widths(const ShownApp& shown, const std::string& window, const std::string& key) {
    check(shown, window, key);
    const json seen = shown.wait_for_storage(key, "done");
    if (!seen.is_object()) return nullptr;
    return json::array({seen.at("inner").at(0), seen.at("client").at(0)});
}

// The smallest size the window tells the window system it may take (WM_NORMAL_HINTS).
std::string minimum_size_hint(const ShownApp& shown, unsigned long id) {
    const CliResult hints = shown.x({"xprop", "-id", std::to_string(id), "WM_NORMAL_HINTS"});
    const std::size_t at = hints.out.find("program specified minimum size: ");
    if (at == std::string::npos) return hints.out;
    const std::size_t end = hints.out.find('\n', at);
    return hints.out.substr(at + 32, end - at - 32);
}

TEST(ShownMenus, ZoomInPickedFromTheViewMenuZoomsEveryWebViewAndHoldsAfterARestart) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    {
        ShownApp shown(saved.home);
        const unsigned long id = shown.find_window("demo — Tolvane Desktop");
        ASSERT_NE(id, 0u) << shown.stderr_text();
        // A second web view: an empty workspace window.
        const ShownWindow second = new_empty_window(shown);
        ASSERT_NE(second.id, 0u) << shown.stderr_text();
        ASSERT_EQ(widths(shown, "main", "before"), json::array({1200, 1200})) << shown.stderr_text();

        // The person clicks the bar's first menu, goes right to View and down to Zoom In.
        ASSERT_TRUE(shown.focus(id));
        ASSERT_EQ(shown.x({"xdotool", "mousemove", "--window", std::to_string(id), "10", "10", "click", "1"}).code, 0);
        ASSERT_TRUE(shown.wait_for_popup_menu()) << "no menu opened";
        ASSERT_EQ(shown.x({"xdotool", "key", "--delay", "50", "Right", "Right", "Right", "Down", "Down", "Down",
                           "Return"})
                      .code,
                  0);
        ASSERT_TRUE(testing_support::poll_until([&] {
            return shown.app().run_cli({"call", "zoom_level", "{}"}).out == "1.1\n";
        })) << shown.stderr_text();

        // Every web view: 1200 / 1.1 CSS pixels across the same 1200-pixel view.
        EXPECT_EQ(widths(shown, "main", "zoomed"), json::array({1090, 1091}));
        EXPECT_EQ(widths(shown, second.label, "second"), json::array({1090, 1091}));
        // The workspace window's minimum width follows: 566 x 1.1, rounded up; a narrower size
        // asked of it does not hold.
        EXPECT_EQ(minimum_size_hint(shown, id).substr(0, 6), "623 by") << minimum_size_hint(shown, id);
        ASSERT_EQ(shown.x({"xdotool", "windowsize", "--sync", std::to_string(id), "400", "700"}).code, 0);
        EXPECT_TRUE(testing_support::poll_until([&] {
            const auto box = shown.box_of(id);
            return box && box->width == 623;
        })) << shown.box_of(id).value_or(ShownApp::Box{}).width;
        // Zoom In is still enabled below the largest factor.
        const CliResult menu = shown.app().run_cli({"ui", "menu"});
        ASSERT_EQ(menu.code, 0) << menu.err;
        EXPECT_NE(menu.out.find("\"Zoom In\\t⌘+\""), std::string::npos) << menu.out;
        EXPECT_TRUE(shown.app().terminate(30s).success());
    }
    ShownApp again(saved.home);
    ASSERT_NE(again.find_window("demo — Tolvane Desktop"), 0u) << again.stderr_text();
    EXPECT_EQ(again.app().run_cli({"call", "zoom_level", "{}"}).out, "1.1\n");
    EXPECT_EQ(widths(again, "main", "restarted"), json::array({1090, 1091}));
}

TEST(ShownMenus, ShortcutsAndAboutPickTheirItemsTheGoMenuByPhysicalDigitAndSettingsPaintsItsBackground) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved({"other"});
    ShownApp shown(saved.home);
    const unsigned long id = shown.find_window("demo — Tolvane Desktop");
    ASSERT_NE(id, 0u) << shown.stderr_text();

    // Ctrl+, is "Settings…": the settings window opens, its page on the light background.
    ASSERT_TRUE(shown.focus(id));
    ASSERT_EQ(shown.x({"xdotool", "key", "ctrl+comma"}).code, 0);
    unsigned long settings = shown.find_window("Settings");
    ASSERT_NE(settings, 0u) << shown.stderr_text();
    const auto pixel_of_empty_area = [&](unsigned long window, const std::string& name) {
        std::string pixel;
        // The page paints a moment after its load; its empty corner then shows the window's colour.
        testing_support::poll_until([&] {
            const auto box = shown.box_of(window);
            if (!box) return false;
            pixel = shown.screen_pixel(box->x + box->width - 20, box->y + box->height - 20,
                                       testing_support::screenshot_folder() / name);
            return pixel == "253,250,248" || pixel == "16,16,16";
        });
        return pixel;
    };
    EXPECT_EQ(pixel_of_empty_area(settings, "settings-light.png"), "253,250,248");

    // Ctrl+W is "Close Tab": in the settings window it closes that window. With the theme "dark"
    // it opens on the dark one.
    ASSERT_TRUE(shown.focus(settings));
    ASSERT_EQ(shown.x({"xdotool", "key", "ctrl+w"}).code, 0);
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return shown.x({"xdotool", "search", "--onlyvisible", "--name", "^Settings$"}).out.empty(); }));
    const CliResult dark =
        shown.app().run_cli({"call", "update_preferences", R"({"patch":{"app":{"theme":"dark"}}})"});
    ASSERT_EQ(dark.code, 0) << dark.err;
    ASSERT_EQ(shown.app().run_cli({"call", "open_settings", "{}"}).code, 0);
    settings = shown.find_window("Settings");
    ASSERT_NE(settings, 0u) << shown.stderr_text();
    EXPECT_EQ(pixel_of_empty_area(settings, "settings-dark.png"), "16,16,16");

    // The first item of the first menu is About.
    ASSERT_TRUE(shown.focus(id));
    ASSERT_EQ(shown.x({"xdotool", "mousemove", "--window", std::to_string(id), "10", "10", "click", "1"}).code, 0);
    ASSERT_TRUE(shown.wait_for_popup_menu()) << "no menu opened";
    ASSERT_EQ(shown.x({"xdotool", "key", "--delay", "50", "Down", "Return"}).code, 0);
    EXPECT_NE(shown.find_window("About Tolvane Desktop"), 0u) << shown.stderr_text();

    // Alt+Shift and the physical digit key of the listed workspace "other": on this layout
    // Shift+2 is "at", which no key-value accelerator would match. Its window opens.
    const CliResult menu = shown.app().run_cli({"ui", "menu"});
    ASSERT_EQ(menu.code, 0) << menu.err;
    const json bar = json::parse(menu.out);
    int position = 0;
    for (const json& item : bar.at(4).at("children")) {
        const std::string item_id = item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>() : "";
        if (!item_id.starts_with("place:")) continue;
        ++position;
        if (item_id.ends_with("/other")) break;
    }
    ASSERT_GT(position, 0) << menu.out;
    // Before it, Ctrl+Q while the UI has Quit disabled: nothing happens (the keys come in order).
    const auto enable_quit = [&](bool enabled) {
        const CliResult set = shown.app().run_cli(
            {"call", "set_menu_item_enabled", json{{"id", "quit"}, {"enabled", enabled}}.dump()});
        ASSERT_EQ(set.code, 0) << set.err;
    };
    enable_quit(false);
    ASSERT_TRUE(shown.focus(id));
    ASSERT_EQ(shown.x({"xdotool", "key", "ctrl+q", "alt+shift+" + std::to_string(position)}).code, 0);
    EXPECT_NE(shown.find_window("other — Tolvane Desktop"), 0u) << shown.stderr_text();
    EXPECT_TRUE(shown.app().running());

    // Enabled again, Ctrl+Q quits (no chat works).
    enable_quit(true);
    ASSERT_TRUE(shown.focus(id));
    ASSERT_EQ(shown.x({"xdotool", "key", "ctrl+q"}).code, 0);
    const auto status = shown.app().wait_for_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the app still runs";
    EXPECT_EQ(status->code, 0) << status->text();
}

}  // namespace
}  // namespace shown_windows_test
