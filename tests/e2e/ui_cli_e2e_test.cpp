// `tolvane ui` against the built program: the window and menu dumps, navigation through the
// window's guard, the desktop appearance, minimise and focus, menu picks, usage errors, and the
// close button that ends the app with its only window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {
namespace ui_cli_e2e_test {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::TempHome;

// Runs `tolvane ui ARGS...` and parses its output as JSON; fails the test on a non-zero exit.
ordered_json ui_json(const AppProcess& app, const std::vector<std::string>& args) {
    // The action goes right after the `ui` word, so {"windows"} runs as `ui windows`.
    std::vector<std::string> full{"ui"};
    full.insert(full.end(), args.begin(), args.end());
    const CliResult r = app.run_cli(full);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. The parse below still runs after a failure, and output that is not JSON throws and
    // fails the test that way.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return ordered_json::parse(r.out);
}

// Each call runs `ui windows` again, so the result is a snapshot: call it once more after an
// action to see what that action changed.
ordered_json main_record(const AppProcess& app) {
    for (const auto& record : ui_json(app, {"windows"}))
        if (record["label"] == "main") return record;
    // The null returned after this failure is still usable by callers: subscripting it yields
    // another null, so their comparisons fail instead of crashing.
    ADD_FAILURE() << "no record labelled main";
    return nullptr;
}

TEST(UiCli, WindowsAndMenuPrintTheRecordsAndTheBarAsJson) {
    TempHome home;
    AppProcess app(home);

    const ordered_json windows = ui_json(app, {"windows"});
    // Fatal, because windows[0] is read next.
    ASSERT_EQ(windows.size(), 1u) << windows.dump();
    const ordered_json& main = windows[0];
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order they were printed, which plain json would sort by
    // name.
    for (const auto& [key, value] : main.items()) keys.push_back(key);
    // Vector equality covers order as well as content, so a field that is added, dropped or moved
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "label", "page", "title", "x", "y", "width", "height", "min_width", "min_height", "zoom",
                        "visible", "focused", "minimized", "maximized", "fullscreen", "decorations", "theme",
                        "forced_theme", "appearance", "background", "file_drop", "center",
                        "transparent_title_bar", "hidden_title", "traffic_light_inset", "transparent", "material",
                        "navigation_guard"}));
    EXPECT_EQ(main["label"], "main");
    EXPECT_EQ(main["page"], "index.html");
    EXPECT_EQ(main["focused"], true);
    EXPECT_EQ(main["minimized"], false);

    const ordered_json menu = ui_json(app, {"menu"});
    std::vector<std::string> titles;
    for (const auto& m : menu) {
        titles.push_back(m["text"]);
        EXPECT_EQ(m["kind"], "submenu") << m["text"];
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Tolvane Desktop", "File", "Edit", "View", "Go", "Window", "Help"}));
    // Guards the fixed indexes below: 5 is Window, 6 is Help and 0 is the app's own menu.
    ASSERT_EQ(menu.size(), 7u);
    EXPECT_EQ(menu[5]["role"], "windows");
    EXPECT_EQ(menu[6]["role"], "help");
    EXPECT_EQ(menu[0]["role"], "plain");
}

TEST(UiCli, NavigateAnswersAllowedOrRefusedAndOnlyAnAllowedPageIsShown) {
    TempHome home;
    AppProcess app(home);

    struct Row {
        const char* url;
        const char* answer;
        const char* page_after;
    };
    const Row rows[] = {
        {"http://localhost:5173/x", "allowed", "http://localhost:5173/x"},
        {"javascript:alert(1)", "refused", "http://localhost:5173/x"},
        {"about:blank", "allowed", "about:blank"},
        {"ftp://x", "refused", "about:blank"},
    };
    for (const Row& row : rows) {
        const CliResult r = app.run_cli({"ui", "navigate", row.url});
        // A refusal is an answer, not an error: it also exits with 0, and only the printed word
        // differs.
        EXPECT_EQ(r.code, 0) << row.url << ": " << r.err;
        EXPECT_EQ(r.out, std::string(row.answer) + "\n") << row.url;
        EXPECT_EQ(main_record(app)["page"], row.page_after) << row.url;
    }
}

TEST(UiCli, ThemeMinimizeFocusAndPicksChangeTheRecordsAndCloseEndsTheApp) {
    TempHome home;
    AppProcess app(home);

    // Pins the starting value, so the later "dark" proves that the command changed it.
    EXPECT_EQ(main_record(app)["appearance"], "light");
    ASSERT_EQ(app.run_cli({"ui", "theme", "dark"}).code, 0);
    EXPECT_EQ(main_record(app)["appearance"], "dark");

    const CliResult minimized = app.run_cli({"ui", "minimize"});
    EXPECT_EQ(minimized.code, 0) << minimized.err;
    EXPECT_EQ(minimized.out, "null\n");
    // One copy serves both checks, so they describe the same moment.
    ordered_json main = main_record(app);
    EXPECT_EQ(main["minimized"], true);
    EXPECT_EQ(main["focused"], false);
    // Minimising took the focus away. It has to be back before the pick below, which acts on the
    // focused window.
    ASSERT_EQ(app.run_cli({"ui", "focus"}).code, 0);
    EXPECT_EQ(main_record(app)["focused"], true);

    // Full Screen is the bar's own item: the focused window's record changes.
    ASSERT_EQ(app.run_cli({"ui", "pick", "standard:full_screen"}).code, 0);
    EXPECT_EQ(main_record(app)["fullscreen"], true);

    const CliResult unknown = app.run_cli({"ui", "pick", "ghost"});
    // Code 1 marks a well-formed command that the app could not carry out; malformed command lines
    // exit with 2, as checked below.
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "no menu item ghost\n");

    struct Usage {
        std::vector<std::string> args;
    };
    // In order: no action, an unknown theme, a missing URL, an extra argument and an unknown
    // action.
    const Usage usages[] = {{{"ui"}}, {{"ui", "theme", "sepia"}}, {{"ui", "navigate"}}, {{"ui", "windows", "x"}},
                            {{"ui", "jump"}}};
    for (const Usage& u : usages) {
        const CliResult r = app.run_cli(u.args);
        EXPECT_EQ(r.code, 2) << u.args.back();
        EXPECT_NE(r.err.find("tolvane ui [OPTIONS] ACTION [ARG]"), std::string::npos) << r.err;
    }
    const CliResult elsewhere = app.run_cli({"ui", "--window", "ghost", "windows"});
    EXPECT_EQ(elsewhere.code, 1);
    EXPECT_EQ(elsewhere.err, "window ghost not found\n");

    // Must stay the last command, since the app that answers the others ends with this window.
    const CliResult closed = app.run_cli({"ui", "close"});
    EXPECT_EQ(closed.code, 0) << closed.err;
    const auto status = app.wait_for_exit();
    // Fatal, because the next line dereferences the optional, which is empty if the app has not
    // exited.
    ASSERT_TRUE(status.has_value()) << "the app still runs after its only window closed";
    EXPECT_EQ(status->code, 0) << status->text();
}

}  // namespace ui_cli_e2e_test
}  // namespace
