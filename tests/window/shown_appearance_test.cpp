// The system's light or dark preference on real windows: an "auto" theme follows the desktop
// portal's `color-scheme`, and its change reaches every window's page as `os-theme-changed`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fake_portal.h"
#include "saved_demo.h"
#include "support/poll.h"
#include "support/shown_app.h"

namespace shown_windows_test {
namespace {

using json = nlohmann::json;
using testing_support::CliResult;
using testing_support::ShownApp;

// The record's theme of the window `label`.
std::string record_theme(const ShownApp& shown, const std::string& label) {
    const CliResult windows = shown.app().run_cli({"ui", "--window", label, "windows"});
    if (windows.code != 0) return windows.err;
    for (const json& record : json::parse(windows.out))
        if (record.value("label", "") == label) return record.value("theme", "none");
    return "no record";
}

TEST(ShownAppearance, AnAutoThemeFollowsTheDesktopPortalAndItsChangeReachesThePage) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    FakePortal portal(1);  // dark
    ASSERT_TRUE(portal.serving()) << "the portal's name could not be had on the session bus";
    ShownApp shown(saved.home);
    ASSERT_NE(shown.find_window("demo — Tolvane Desktop"), 0u) << shown.stderr_text();
    check(shown, "main", "dark");
    const json dark = shown.wait_for_storage("dark", "done");
    ASSERT_TRUE(dark.is_object()) << shown.stderr_text();
    EXPECT_EQ(dark.at("dark"), true);
    EXPECT_EQ(record_theme(shown, "main"), "dark");

    // The desktop turns light: the page hears it, and its colour scheme follows.
    portal.set_color_scheme(2);
    EXPECT_TRUE(testing_support::poll_until([&] { return shown.storage("dark").value("heard:os-theme-changed", "") == "light"; }))
        << shown.storage("dark") << shown.stderr_text();
    EXPECT_EQ(record_theme(shown, "main"), "light");
    check(shown, "main", "light");
    const json light = shown.wait_for_storage("light", "done");
    ASSERT_TRUE(light.is_object()) << shown.stderr_text();
    EXPECT_EQ(light.at("dark"), false);
}

}  // namespace
}  // namespace shown_windows_test
