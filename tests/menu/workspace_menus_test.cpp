// The workspace menus following the list, on the headless menu bar: a save that changes a view
// posts one versioned rebuild; the recording poster below holds the posts so a test can run them
// in any order, as the main thread might; the account switch shows the new account's places.
#include "menu/workspace_menus.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account_switch/account_switch.h"
#include "account_switch/prepare_data.h"
#include "auth/session.h"
#include "fakes/memory_secret_store.h"
#include "lib/managed.h"
#include "machine/machine.h"
#include "platform/menu.h"
#include "preferences/preferences.h"
#include "sidecar/sidecar.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "workspace_list/list_fixture.h"
#include "workspace_list/store.h"

namespace {
namespace menus_test {

using namespace list_fixture;
using testing_support::HookOverride;

// A headless bar of two menus, "Open Recent" and "Go", and the posts the refresh hands to the main
// thread, held until the test runs them.
class WorkspaceListMenus : public ListTest {
protected:
    void SetUp() override {
        ListTest::SetUp();
        refresh_recorder.reset();
        platform::set_menu({platform::make_submenu("Open Recent"), platform::make_submenu("Go")});
    }
    void TearDown() override {
        platform::set_menu({});
        ListTest::TearDown();
    }
    void register_menus() {
        auto menus = std::make_shared<menu::WorkspaceMenus>();
        menus->open_recent = platform::menu_bar_submenu(0).value();
        menus->places = {platform::menu_bar_submenu(1).value(), 0};
        menu::follow_workspace_list();  // as the menu bar's installation does
        tolvane::managed::manage(menus);
    }
    std::size_t posted() {
        std::lock_guard<std::mutex> held(post_mutex);
        return posts.size();
    }
    void run_post(std::size_t index) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> held(post_mutex);
            job = posts.at(index);
        }
        job();
    }
    // One line per item of a bar menu: id, "text", and "disabled" when it is.
    static std::vector<std::string> items_of(std::size_t menu) {
        std::vector<std::string> lines;
        const std::vector<platform::MenuItem> bar = platform::menu();
        for (const platform::MenuItem& item : bar.at(menu).children)
            lines.push_back(item.id + " \"" + item.text + "\"" + (item.enabled ? "" : " disabled"));
        return lines;
    }
    static std::vector<std::string> recent_lines(const std::vector<int>& numbers) {
        std::vector<std::string> lines;
        for (int n : numbers)
            lines.push_back("recent:/nowhere/w" + std::to_string(n) + " \"w" + std::to_string(n) + "\"");
        return lines;
    }
    void change_to(const Entries& next) {
        ASSERT_TRUE(workspace_list::update([&](const Entries&) { return next; }));
    }

    std::mutex post_mutex;
    std::vector<std::function<void()>> posts;
    HookOverride<void(std::function<void()>)> poster{menu::post_menu_refresh,
                                                     [this](std::function<void()> job) {
                                                         std::lock_guard<std::mutex> held(post_mutex);
                                                         posts.push_back(std::move(job));
                                                     }};
};

TEST_F(WorkspaceListMenus, FifteenEntriesShowTenNewestAndTheFirstEightPlaces) {
    register_menus();
    // Opening times rise towards the end of the list, so recency and list order differ.
    std::vector<std::uint64_t> times;
    for (std::uint64_t i = 1; i <= 15; ++i) times.push_back(i * 10);
    change_to(numbered_entries(times));
    ASSERT_EQ(posted(), 1u);
    run_post(0);
    EXPECT_EQ(items_of(0), recent_lines({15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));
    const std::vector<std::string> go = items_of(1);
    ASSERT_EQ(go.size(), 9u);  // a separator, then the places
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(go[n], "place:/nowhere/w" + std::to_string(n) + " \"w" + std::to_string(n) + "\"");

    // Emptying the list leaves the disabled placeholder and no places.
    change_to({});
    ASSERT_EQ(posted(), 2u);
    run_post(1);
    EXPECT_EQ(items_of(0), (std::vector<std::string>{"recent_empty \"No Recent Workspaces\" disabled"}));
    EXPECT_TRUE(items_of(1).empty());
}

// Each change leaves both views as they were, so nothing is posted although the file is written.
TEST_F(WorkspaceListMenus, ASaveThatChangesNeitherViewLeavesTheMenusAlone) {
    register_menus();
    std::vector<std::uint64_t> times;
    for (std::uint64_t i = 1; i <= 10; ++i) times.push_back(i);
    const Entries start = numbered_entries(times);
    const struct {
        const char* name;
        std::function<Entries(const Entries&)> change;
    } cases[] = {
        {"the newest opened again", [](const Entries& e) { return workspace_list::closed(e, "/nowhere/w10", 99); }},
        {"a new order beyond the places", [](const Entries& e) {
             return workspace_list::reordered(e, {"/nowhere/w1", "/nowhere/w2", "/nowhere/w3", "/nowhere/w4",
                                                  "/nowhere/w5", "/nowhere/w6", "/nowhere/w7", "/nowhere/w8",
                                                  "/nowhere/w10", "/nowhere/w9"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_entries(start);
        const std::size_t before_changes = changes();
        const std::size_t before_posts = posted();
        const auto before_version = menu::REQUESTED_LIST_VERSION.load();
        ASSERT_TRUE(workspace_list::update(c.change));
        EXPECT_EQ(changes(), before_changes + 1);
        EXPECT_EQ(posted(), before_posts);
        EXPECT_EQ(menu::REQUESTED_LIST_VERSION.load(), before_version);
    }
}

TEST_F(WorkspaceListMenus, WithoutRegisteredMenusARefreshTakesNoVersion) {
    // The list follows the rebuild (as it does from the installation on, and after the menus are
    // forgotten at exit), but no menus are registered: the rebuild itself must pass.
    menu::follow_workspace_list();
    const auto before = menu::REQUESTED_LIST_VERSION.load();
    change_to(numbered_entries({1, 2}));
    workspace_list::refresh_menus({{"x", "/x"}}, {});
    EXPECT_EQ(posted(), 0u);
    EXPECT_EQ(menu::REQUESTED_LIST_VERSION.load(), before);
    EXPECT_EQ(items_of(0), std::vector<std::string>{});
}

TEST_F(WorkspaceListMenus, RefreshesRunInReverseOrderLeaveTheNewerShown) {
    register_menus();
    change_to(numbered_entries({1}));
    change_to(numbered_entries({1, 2}));
    ASSERT_EQ(posted(), 2u);
    const auto newer = menu::REQUESTED_LIST_VERSION.load();
    run_post(1);
    run_post(0);
    EXPECT_EQ(items_of(0), recent_lines({2, 1}));
    EXPECT_EQ(menu::APPLIED_MENU_VERSION.load(), newer);
}

// A single "&" marks a mnemonic in a label, so a name's ampersands are doubled; the id keeps the path.
TEST_F(WorkspaceListMenus, AnAmpersandInANameIsDoubledInTheLabelOnly) {
    register_menus();
    change_to({{"R&D", "/p/r&d", 1}});
    run_post(0);
    EXPECT_EQ(items_of(0), (std::vector<std::string>{"recent:/p/r&d \"R&&D\""}));
    EXPECT_EQ(items_of(1).at(1), "place:/p/r&d \"R&&D\"");
}

TEST_F(WorkspaceListMenus, AFailedRebuildIsLoggedOnce) {
    register_menus();
    change_to(numbered_entries({1}));
    platform::set_menu({});  // the registered submenus are gone from the bar
    testing_support::LogCapture log;
    run_post(0);
    ASSERT_EQ(log.messages(), (std::vector<std::string>{
                                  "Failed to refresh the workspace menus: the submenu is no longer in the menu"}));
    EXPECT_EQ(log.lines()[0].level, logging::Level::warn);
    EXPECT_EQ(log.lines()[0].target, "tolvane_desktop_lib::workspace_list");
}

// A menu that refuses one item: the others are shown, one fewer than the view, and the refusal is
// logged once; the places menu is still filled.
TEST_F(WorkspaceListMenus, AnItemTheMenuRefusesIsLoggedAndTheRestAreShown) {
    register_menus();
    change_to(numbered_entries({3, 2, 1}));
    platform::set_append_refusal([](const platform::MenuItem& item) -> std::optional<std::string> {
        if (item.id == "recent:/nowhere/w2") return std::string("the menu refused the item");
        return std::nullopt;
    });
    testing_support::LogCapture log;
    run_post(0);
    platform::set_append_refusal({});
    EXPECT_EQ(items_of(0), recent_lines({1, 3}));
    EXPECT_EQ(items_of(1).size(), 4u);  // a separator and the three places
    ASSERT_EQ(log.messages(), (std::vector<std::string>{"Open Recent: could not append an item: the menu refused the item"}));
    EXPECT_EQ(log.lines()[0].level, logging::Level::warn);
}

TEST_F(WorkspaceListMenus, AnAccountSwitchShowsTheNewAccountsFirstEightPlaces) {
    register_menus();
    testing_support::ScopedMemoryStore store;
    HookOverride<void()> preferences{preferences::on_account_changed, [] {}};
    HookOverride<void()> sidecar{sidecar::stop_in_background, [] {}};
    HookOverride<void()> prepare{account_switch::prepare_data, [] {}};
    std::vector<std::uint64_t> times;
    for (std::uint64_t i = 1; i <= 10; ++i) times.push_back(100 - i);
    ASSERT_TRUE(accounts::set_current(std::string("wl_other")));
    ASSERT_TRUE(workspace_list::write_entries_in(accounts::data_dir().value(), numbered_entries(times)));
    ASSERT_TRUE(accounts::set_current(std::string("wl_user")));

    (void)account_switch::apply("wl_other", std::string("wl_user"));
    ASSERT_EQ(posted(), 1u);
    run_post(0);
    EXPECT_EQ(items_of(0), recent_lines({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const std::vector<std::string> go = items_of(1);
    ASSERT_EQ(go.size(), 9u);
    EXPECT_EQ(go[1], "place:/nowhere/w1 \"w1\"");
    EXPECT_EQ(go[8], "place:/nowhere/w8 \"w8\"");
}

}  // namespace menus_test
}  // namespace
