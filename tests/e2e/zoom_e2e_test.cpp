// Zoom through the built app: steps reach every workspace window's record, the preferences file
// and the View menu; unknown actions are logged; stored factors between levels, out of range, and
// on the pages of new and reloaded windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace zoom_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using bridge::Client;
using testing_support::AppProcess;
using testing_support::TempHome;

// It names both the account made current in SetUp and the folder under `accounts/` that the file
// checks read, so the two have to agree.
constexpr const char* ACCOUNT = "zoomer";

// Reports failures without stopping the test: no answer at all gives null, and a refused command
// still gives its value, so a caller that needs a string from it fails at the `get`.
json ok_call(Client& client, const std::string& command, const json& args = json::object()) {
    auto answer = client.call(command, args, std::chrono::seconds(20));
    EXPECT_TRUE(answer) << command << ": " << (answer ? "" : answer.error());
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->ok) << command << " " << args.dump() << ": " << answer->value.dump();
    return answer->value;
}

// Reads the file again at each call instead of asking the app, so it shows what reached the disk.
// A missing key comes out as null and simply fails the comparison.
json stored_zoom(const TempHome& home) {
    const fs::path file = home.data_home() / "com.tolvane.desktop" / "accounts" / ACCOUNT / "preferences.json";
    return json::parse(testing_support::read_file(file))["app"]["zoom"];
}

json windows(Client& client) {
    auto dump = client.dump_windows(std::chrono::seconds(20));
    EXPECT_TRUE(dump && dump->ok);
    return dump ? dump->value : json::array();
}

// Takes a new dump on each call, so a poll through it sees a window's record change.
json record_of(Client& client, const std::string& label) {
    for (const json& record : windows(client))
        if (record["label"] == label) return record;
    ADD_FAILURE() << "no window record " << label;
    return json::object();
}

// The menu item with `id`, anywhere in the bar.
json menu_item(const json& items, const std::string& id) {
    // Goes depth first, an item before its children. The items are const, so `operator[]` inserts
    // nothing: each one visited must carry `id` and `children`.
    for (const json& item : items) {
        if (item["id"] == id) return item;
        if (json found = menu_item(item["children"], id); !found.is_null()) return found;
    }
    return nullptr;
}

std::string log_text(const TempHome& home) {
    return testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
}

// Members are destroyed in reverse order, so the client goes before the app and the app before its
// home folder; keep that order when adding one.
class ZoomE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::record_current_account(home, ACCOUNT);
        app = std::make_unique<AppProcess>(home);
        main = std::make_unique<Client>(app->client("main"));
        // Steps are sent through `main` and checked on this second window too, which shows that a
        // step is not limited to the window that asked.
        second = ok_call(*main, "create_window").get<std::string>();
    }
    // Checks only that the command answers null, which holds for an unknown action as well; the
    // caller must check the effect.
    void step(const std::string& action) { EXPECT_TRUE(ok_call(*main, "zoom_step", {{"action", action}}).is_null()); }
    void store(double factor) { ok_call(*main, "update_preferences", {{"patch", {{"app", {{"zoom", factor}}}}}}); }

    TempHome home;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<Client> main;
    std::string second;
};

TEST_F(ZoomE2e, StepsReachEveryWorkspaceWindowThePreferencesAndTheMenu) {
    ASSERT_EQ(second.rfind("window-", 0), 0u) << second;
    EXPECT_EQ(ok_call(*main, "zoom_level"), 1.0);
    step("in");
    EXPECT_EQ(ok_call(*main, "zoom_level"), 1.1);
    EXPECT_EQ(stored_zoom(home), 1.1);
    for (const std::string& label : {std::string("main"), second}) {
        SCOPED_TRACE(label);
        const json record = record_of(*main, label);
        EXPECT_EQ(record["zoom"], 1.1);
        // Only the width grows with the zoom: 566 * 1.1 is 622.6, while the least height stays
        // 500.
        EXPECT_EQ(record["min_width"], 566 * 1.1);
        EXPECT_EQ(record["min_height"], 500);
    }

    step("in");
    step("in");
    EXPECT_EQ(stored_zoom(home), 1.5);
    // 566 * 1.5 is exactly 849.
    EXPECT_EQ(record_of(*main, "main")["min_width"], 849);
    EXPECT_EQ(record_of(*main, second)["min_width"], 849);

    // Two of these steps go from 1.5 over 1.75 to 2.0; the third finds the top level and must
    // leave it there.
    for (int i = 0; i < 3; ++i) step("in");
    EXPECT_EQ(stored_zoom(home), 2.0);
    auto menu = main->dump_menu(std::chrono::seconds(20));
    ASSERT_TRUE(menu && menu->ok);
    ASSERT_FALSE(menu_item(menu->value, "zoom_in").is_null()) << menu->value.dump();
    EXPECT_EQ(menu_item(menu->value, "zoom_in")["enabled"], false);
    EXPECT_EQ(menu_item(menu->value, "zoom_out")["enabled"], true);

    // The whole text is kept, not just the factor, so an unknown action that rewrote anything else
    // in the file would show.
    const std::string before = testing_support::read_file(home.data_home() / "com.tolvane.desktop" / "accounts" /
                                                          ACCOUNT / "preferences.json");
    step("IN");
    EXPECT_EQ(ok_call(*main, "zoom_level"), 2.0);
    EXPECT_EQ(testing_support::read_file(home.data_home() / "com.tolvane.desktop" / "accounts" / ACCOUNT /
                                         "preferences.json"),
              before);
    EXPECT_TRUE(testing_support::poll_until([&] {
        return log_text(home).find("zoom_step: ignoring unknown action \"IN\"") != std::string::npos;
    }));

    step("reset");
    // A dump is a copy, so the menu has to be fetched again to see `zoom_in` enabled after the
    // reset.
    menu = main->dump_menu(std::chrono::seconds(20));
    ASSERT_TRUE(menu && menu->ok);
    EXPECT_EQ(menu_item(menu->value, "zoom_in")["enabled"], true);
    EXPECT_EQ(record_of(*main, second)["zoom"], 1.0);
}

TEST_F(ZoomE2e, StoredFactorsBetweenLevelsAndOutOfRange) {
    const struct {
        double stored;
        // A factor between levels steps as if from a level: 1.05 lies between 1.0 and 1.1, and
        // "out" gives 0.9, not 1.0. An oversize 5.0 counts as the top level 2.0, so "out" gives
        // 1.75.
        const char* action;
        double expected;
    } cases[] = {{1.375, "in", 1.5}, {1.375, "out", 1.1}, {1.05, "in", 1.1}, {1.05, "out", 0.9}, {5.0, "out", 1.75}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + c.action);
        // Storing first makes the cases independent of the factor the case before left behind.
        store(c.stored);
        step(c.action);
        EXPECT_EQ(stored_zoom(home), c.expected);
        EXPECT_EQ(record_of(*main, second)["zoom"], c.expected);
    }
    store(5.0);
    EXPECT_EQ(ok_call(*main, "zoom_level"), 2.0);
}

TEST_F(ZoomE2e, PageLoadsTakeTheStoredFactor) {
    store(1.25);
    // Storing alone changes no page; a new window's page load and a reload take the factor.
    EXPECT_EQ(record_of(*main, "main")["zoom"], 1.0);
    const std::string third = ok_call(*main, "create_window").get<std::string>();
    // Polled, since the window's page may still be loading when `create_window` has answered.
    EXPECT_TRUE(testing_support::poll_until([&] { return record_of(*main, third)["zoom"] == 1.25; }));
    EXPECT_EQ(record_of(*main, third)["min_width"], 566 * 1.25);
    auto reloaded = main->reload_window(std::chrono::seconds(20));
    ASSERT_TRUE(reloaded && reloaded->ok);
    EXPECT_TRUE(testing_support::poll_until([&] { return record_of(*main, "main")["zoom"] == 1.25; }));
}

}  // namespace zoom_e2e_test
}  // namespace
