// The menu bar of the built program through `tolvane ui menu` and `tolvane ui pick`: every menu,
// id, text and shortcut; picks that reach the focused window, close or open windows, flip the
// developer annotations and quit; and the item-state commands from focused and background windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/menu_bar_lines.h"
#include "support/temp_home.h"

namespace {
namespace menu_e2e_test {

using nlohmann::json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::TempHome;

json ui_json(const AppProcess& app, const std::vector<std::string>& args) {
    std::vector<std::string> full{"ui"};
    full.insert(full.end(), args.begin(), args.end());
    const CliResult r = app.run_cli(full);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return json::parse(r.out);
}

CliResult ui(const AppProcess& app, const std::vector<std::string>& args) {
    std::vector<std::string> full{"ui"};
    full.insert(full.end(), args.begin(), args.end());
    return app.run_cli(full);
}

// `tolvane call --window W CMD ARGS`.
CliResult call(const AppProcess& app, const std::string& window, const std::string& cmd, const json& args) {
    return app.run_cli({"call", "--window", window, cmd, args.dump()});
}

// One line per entry of the dumped bar: kind, id, "text", [accelerator], disabled, checked.
void render(const json& item, const std::string& indent, std::vector<std::string>& out) {
    std::string line = indent + item["kind"].get<std::string>();
    if (!item["standard"].is_null()) line += ":" + item["standard"].get<std::string>();
    if (item["kind"] != "separator" && (item["kind"] != "standard" || item["standard"] == "about")) {
        if (!item["id"].is_null() && item["id"] != "") line += " " + item["id"].get<std::string>();
        line += " \"" + item["text"].get<std::string>() + "\"";
    }
    if (item["kind"] == "submenu" && item["role"] != "plain") line += " role=" + item["role"].get<std::string>();
    if (item["kind"] != "standard" && !item["accelerator"].is_null() && item["accelerator"] != "")
        line += " [" + item["accelerator"].get<std::string>() + "]";
    if (item["enabled"] == false) line += " disabled";
    if (item["checked"].is_boolean()) line += item["checked"] == true ? " checked" : " unchecked";
    out.push_back(line);
    if (item["children"].is_array())
        for (const json& child : item["children"]) render(child, indent + "  ", out);
}

std::vector<std::string> menu_lines(const AppProcess& app) {
    std::vector<std::string> out;
    for (const json& menu : ui_json(app, {"menu"})) render(menu, "", out);
    return out;
}

// The line of the item `id`, or "" when the bar has none.
std::string line_of(const AppProcess& app, const std::string& id) {
    for (const std::string& line : menu_lines(app)) {
        const std::string trimmed = line.substr(line.find_first_not_of(' '));
        const std::size_t space = trimmed.find(' ');
        if (space != std::string::npos && trimmed.compare(space + 1, id.size() + 1, id + " ") == 0) return trimmed;
    }
    return "";
}

json window_record(const AppProcess& app, const std::string& label) {
    for (const json& record : ui_json(app, {"windows"}))
        if (record["label"] == label) return record;
    return nullptr;
}

std::vector<std::string> labels(const AppProcess& app) {
    std::vector<std::string> out;
    for (const json& record : ui_json(app, {"windows"})) out.push_back(record["label"]);
    return out;
}

// The next event whose name starts with `prefix`, skipping others; none when none comes in time.
std::optional<json> next_event(bridge::Client& client, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client.next_message(std::chrono::seconds(20));
        if (!message) return std::nullopt;
        if (message->contains("event") && (*message)["event"].get<std::string>().starts_with(prefix)) return *message;
    }
    return std::nullopt;
}

TEST(MenuE2E, TheBarHoldsTheSevenMenusWithEveryIdTextAndShortcut) {
    TempHome home;
    AppProcess app(home);

    testing_support::expect_lines(menu_lines(app), testing_support::expected_menu_bar());

    // The zoom items carry their keys in the text only.
    const json bar = ui_json(app, {"menu"});
    EXPECT_TRUE(bar[3]["children"][3]["accelerator"].is_null() || bar[3]["children"][3]["accelerator"] == "");
}

TEST(MenuE2E, PicksReachTheFocusedWindowOrActNatively) {
    TempHome home;
    AppProcess app(home);
    bridge::Client listener = app.client("main");

    // Nothing focused: New Tab does nothing, New Workspace focuses the empty window there is.
    ASSERT_EQ(ui(app, {"minimize"}).code, 0);
    ASSERT_EQ(window_record(app, "main")["focused"], false);
    ASSERT_EQ(ui(app, {"pick", "new_tab"}).code, 0);
    const CliResult new_workspace = ui(app, {"pick", "new_workspace"});
    ASSERT_EQ(new_workspace.code, 0) << new_workspace.err;
    EXPECT_EQ(labels(app), std::vector<std::string>{"main"});
    EXPECT_EQ(window_record(app, "main")["focused"], true);

    // The empty workspace window has the focus: the window actions reach it.
    ASSERT_EQ(ui(app, {"pick", "next_tab"}).code, 0);
    std::optional<json> event = next_event(listener, "menu-");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "menu-next_tab");  // not menu-new_tab: that pick reached no window
    EXPECT_TRUE((*event)["payload"].is_null());
    ASSERT_EQ(ui(app, {"pick", "new_workspace"}).code, 0);
    event = next_event(listener, "menu-");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "menu-new_workspace");
    ASSERT_EQ(ui(app, {"pick", "close_chat_tab"}).code, 0);
    event = next_event(listener, "menu-");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "menu-close_chat_tab");

    // Check for Updates opens the settings window, outside the window map; a second pick focuses it.
    ASSERT_EQ(ui(app, {"pick", "check_update"}).code, 0);
    json settings = window_record(app, "settings");
    ASSERT_FALSE(settings.is_null());
    EXPECT_EQ(settings["width"], 720);
    EXPECT_EQ(settings["height"], 600);
    EXPECT_EQ(settings["min_width"], 560);
    EXPECT_EQ(settings["min_height"], 460);
    EXPECT_EQ(settings["focused"], true);
    // Not in the window map: a command that needs the calling window's state finds none.
    const CliResult stop = call(app, "settings", "stop_generation", {{"conversationId", "c1"}});
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.err, "Window state not found\n");
    ASSERT_EQ(ui(app, {"--window", "main", "focus"}).code, 0);
    ASSERT_EQ(ui(app, {"pick", "settings"}).code, 0);
    EXPECT_EQ(labels(app), (std::vector<std::string>{"main", "settings"}));
    EXPECT_EQ(window_record(app, "settings")["focused"], true);

    // Close Tab with the settings window focused closes it; main hears nothing.
    ASSERT_EQ(ui(app, {"pick", "close_chat_tab"}).code, 0);
    EXPECT_EQ(labels(app), std::vector<std::string>{"main"});

    // Developer annotations: the check flips and every window hears it.
    ASSERT_EQ(ui(app, {"pick", "developer_annotations"}).code, 0);
    event = next_event(listener, "developer-annotations");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], true);
    EXPECT_EQ(line_of(app, "developer_annotations"), "check developer_annotations \"Show Developer Annotations\" checked");
    ASSERT_EQ(ui(app, {"--window", "main", "focus"}).code, 0);
    ASSERT_EQ(ui(app, {"pick", "next_session"}).code, 0);
    event = next_event(listener, "menu-");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "menu-next_session");  // nothing came from the settings window's close

    // Quit with no working chat: the app ends with code 0.
    ASSERT_EQ(ui(app, {"pick", "quit"}).code, 0);
    const auto status = app.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << status->text();
}

TEST(MenuE2E, ItemStateFollowsTheFocusedWindowAndTheIdsTheMenuKnows) {
    TempHome home;
    AppProcess app(home);
    const CliResult created = call(app, "main", "create_window", json::object());
    ASSERT_EQ(created.code, 0) << created.out << created.err;
    const std::string other = created.out.substr(0, created.out.find('\n'));
    ASSERT_TRUE(other.starts_with("window-")) << created.out;
    ASSERT_EQ(ui(app, {"--window", other, "focus"}).code, 0);

    // From "main" in the background: false, nothing changes.
    CliResult r = call(app, "main", "set_menu_item_on", {{"id", "toggle_sidebar"}, {"on", false}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "false\n");
    EXPECT_EQ(line_of(app, "toggle_sidebar"), "normal toggle_sidebar \"Hide Sidebar\" [CmdOrCtrl+B]");

    // From the focused window: applied.
    r = call(app, other, "set_menu_item_on", {{"id", "toggle_sidebar"}, {"on", false}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    EXPECT_EQ(line_of(app, "toggle_sidebar"), "normal toggle_sidebar \"Show Sidebar\" [CmdOrCtrl+B]");
    r = call(app, other, "set_menu_item_on", {{"id", "nope"}, {"on", true}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "no menu item with id \"nope\"\n");

    r = call(app, "main", "set_menu_item_enabled", {{"id", "quit"}, {"enabled", false}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(line_of(app, "quit"), "normal quit \"Quit Tolvane Desktop\" [CmdOrCtrl+Q] disabled");
    const CliResult disabled_pick = ui(app, {"pick", "quit"});
    EXPECT_EQ(disabled_pick.code, 1);
    EXPECT_TRUE(app.running());
    r = call(app, "main", "set_menu_item_enabled", {{"id", "next_workspace"}, {"enabled", false}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    r = call(app, "main", "set_menu_item_enabled", {{"id", "developer_annotations"}, {"enabled", false}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "no menu item with id \"developer_annotations\"\n");
}

// The workspace list announces its changes; the menu bar's installation makes the announcements
// rebuild Open Recent and the Go menu, so an opened workspace shows in both.
TEST(MenuE2E, AnOpenedWorkspaceShowsInOpenRecentAndTheGoMenu) {
    TempHome home;
    testing_support::record_current_account(home, "acct-1");
    const std::filesystem::path folder = home.home() / "site";
    std::filesystem::create_directories(folder);
    AppProcess app(home);
    const CliResult opened = call(app, "main", "open_project", {{"folder", folder.string()}});
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;

    // The rebuild runs on the main thread after the call has answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string recent = line_of(app, "recent:" + folder.string());
    while (recent.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recent = line_of(app, "recent:" + folder.string());
    }
    EXPECT_EQ(recent, "normal recent:" + folder.string() + " \"site\"");
    EXPECT_EQ(line_of(app, "place:" + folder.string()), "normal place:" + folder.string() + " \"site\" [Alt+Shift+Digit1]");
}

}  // namespace menu_e2e_test
}  // namespace
