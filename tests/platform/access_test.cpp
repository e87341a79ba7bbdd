// The access table and the access check in the call path: which calls a page may make, from
// which window and origin.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_helpers.h"
#include "config/access_table.h"
#include "platform/access.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {

using platform::Json;
using testing_support::call_and_wait;
using testing_support::LoopThread;

// The leading space is needed because this is joined straight onto the name, as in "Command
// plugin:app|version not allowed by ACL".
const std::string ACL_SUFFIX = " not allowed by ACL";

TEST(AccessTable, GrantsEachListedPluginCommandInEveryWindowToLocalPagesOnly) {
    const config::AccessTable& table = config::access_table();
    // This is the sum of the per-plugin counts further down, so granting or removing a command
    // means changing both numbers.
    EXPECT_EQ(table.allowed.size(), 136u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    // The table has no keys for app commands such as send_chat_message. They are still refused to
    // foreign origins, as the last test shows.
    EXPECT_FALSE(table.checks_app_commands);
    std::map<std::string, int> per_plugin;
    for (const auto& [key, entries] : table.allowed) {
        auto parts = platform::access::parse_plugin_command(key);
        ASSERT_TRUE(parts) << key;
        ++per_plugin[parts->plugin];
        // One command is granted by two entries, and the check has to hand on both; a later test
        // counts them on the call.
        ASSERT_EQ(entries.size(), key == "plugin:fs|read_text_file_lines_next" ? 2u : 1u) << key;
        for (const auto& entry : entries) {
            // "*" matches any window label, so no command is tied to a particular window and the
            // local flag is what limits the callers.
            EXPECT_EQ(entry.windows, std::vector<std::string>{"*"}) << key;
            EXPECT_TRUE(entry.webviews.empty()) << key;
            EXPECT_TRUE(entry.local) << key;
            EXPECT_FALSE(entry.scope_id) << key;
        }
    }
    // The whole map is compared, so a plugin that is new to the table fails the test just as a
    // changed count does.
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{
                              {"app", 8}, {"clipboard-manager", 2}, {"deep-link", 1}, {"dialog", 3},
                              {"event", 4}, {"fs", 7}, {"image", 5}, {"log", 1}, {"menu", 22},
                              {"notification", 17}, {"path", 8}, {"process", 1}, {"resources", 1},
                              {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window-state", 3},
                              {"window", 33}}));
    // What the table leaves out on purpose.
    for (const char* absent : {"plugin:clipboard-manager|read_text", "plugin:fs|write_file", "plugin:fs|remove",
                               "plugin:process|exit", "plugin:window|minimize", "plugin:window|set_size",
                               "plugin:window|create"})
        EXPECT_FALSE(table.allowed.contains(absent)) << absent;

    ASSERT_EQ(table.global_scopes.size(), 1u);
    const config::ScopeLists& fs = table.global_scopes.at("fs");
    EXPECT_TRUE(fs.deny.empty());
    std::vector<std::string> paths;
    for (const Json& value : fs.allow) paths.push_back(value.at("path").get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
                                               "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**",
                                               "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**",
                                               "$APPLOG", "$APPLOG/**"}));
}

TEST(AccessCheck, PatternsAndPluginNamesAreReadExactly) {
    using platform::access::glob_matches;
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // A pattern has to cover the whole text and respects case, so "main" refuses "main2" and
    // "Main". A star may stand for nothing, and "a*b*c" fails on "axxbyy" because no "c" is left
    // for the end.
    for (const Case& c : std::vector<Case>{{"*", "main", true},
                                           {"*", "", true},
                                           {"main", "main", true},
                                           {"main", "Main", false},
                                           {"main", "main2", false},
                                           {"work*", "workspace-1", true},
                                           {"*-1", "workspace-1", true},
                                           {"*-1", "workspace-2", false},
                                           {"a*b*c", "axxbyyc", true},
                                           {"a*b*c", "axxbyy", false}})
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;

    using platform::access::parse_plugin_command;
    auto full = parse_plugin_command("plugin:window-state|save_window_state");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->plugin, "window-state");
    EXPECT_EQ(full->command, "save_window_state");
    // The command ends at the second bar and whatever follows is dropped, so the extra text does
    // not become part of the command name.
    auto extra = parse_plugin_command("plugin:fs|read_text_file_lines_next|more");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->command, "read_text_file_lines_next");
    // A name without the exact lower-case "plugin:" prefix gives no result, which is how app
    // commands are told apart from plugin commands.
    EXPECT_FALSE(parse_plugin_command("mark_read"));
    EXPECT_FALSE(parse_plugin_command("Plugin:fs|exists"));
}

TEST(AccessCheck, AGrantedCommandCarriesAllItsEntriesAndOnlyTheAppsOwnOriginIsLocal) {
    const auto& table = config::access_table();
    platform::Call lines;
    lines.name = "plugin:fs|read_text_file_lines_next";
    lines.window = "main";
    // A false result means there is no refusal. The check also fills the call's access list, which
    // is read on the next line.
    EXPECT_FALSE(platform::access::check(table, lines));
    EXPECT_EQ(lines.access.size(), 2u);

    EXPECT_TRUE(platform::access::is_local_origin("tolvane://localhost"));
    // The origin is compared as a whole string. A trailing slash, capital letters or a longer host
    // name each make it foreign, and so do the empty string and "null".
    for (const char* remote : {"tolvanepreview://localhost", "tolvanesealed://localhost", "tolvanecache://localhost",
                               "null", "", "http://localhost:1420", "https://tolvane.invalid",
                               "tolvane://localhost.evil", "tolvane://localhost/", "TOLVANE://LOCALHOST"}) {
        EXPECT_FALSE(platform::access::is_local_origin(remote)) << remote;
        // "plugin:app|version" is granted in every window, so the origin is the only thing that
        // can refuse it here.
        EXPECT_FALSE(platform::access::resolve(table, "plugin:app|version", "main", "main", remote)) << remote;
    }
}

// Through the platform's call path, with the windows of the app.
class AccessInCallPath : public testing_support::PlatformTest {
protected:
    // The handler and the hook are set before the loop thread starts, so no call or window event
    // can arrive while they are missing.
    void SetUp() override {
        platform::set_command_handler([](platform::Call& call) {
            // Returning false says that the command was not handled here; true says that the
            // responder has been or will be used.
            if (call.name != "send_chat_message") return false;
            call.responder.ok("sent");
            return true;
        });
        platform::set_window_event_hook([this](platform::WindowEvent& e) {
            if (e.kind() == platform::WindowEventKind::close_requested) {
                // Events are recorded on the loop's side while requests() reads from the test's
                // thread, so both take the lock.
                std::lock_guard<std::mutex> l(m);
                close_requests.push_back(e.label());
                e.prevent_close();  // keeps the windows for the next case
            }
        });
        loop = std::make_unique<LoopThread>(std::vector<platform::WindowConfig>{
            LoopThread::window_config("main"), LoopThread::window_config("workspace-2"),
            LoopThread::window_config("settings"), LoopThread::window_config("whats-new")});
        ASSERT_TRUE(loop->ready());
    }
    void TearDown() override {
        // The loop goes first because the hook holds a pointer to this fixture and writes to its
        // members. Only then is the shared platform state taken down.
        loop.reset();
        PlatformTest::TearDown();
    }
    std::vector<std::string> requests() {
        // Waiting for an empty task lets the loop finish what was queued before it, so close
        // requests from earlier calls are in the list before it is copied.
        loop->post_and_wait([] {});
        std::lock_guard<std::mutex> l(m);
        return close_requests;
    }

    testing_support::TempHome home;
    std::unique_ptr<LoopThread> loop;
    std::mutex m;
    std::vector<std::string> close_requests;
};

TEST_F(AccessInCallPath, WindowCloseIsAllowedFromEveryWindowAndMinimizeFromNone) {
    // The recorded requests must come in this same order, which shows that each call reached the
    // window it was made from.
    for (const char* window : {"workspace-2", "settings", "whats-new", "main"}) {
        auto closed = call_and_wait("plugin:window|close", Json::object(), window);
        EXPECT_TRUE(closed.ok) << window << ": " << closed.value;
        // The call succeeds with null although the hook prevents the close: the answer says that
        // the request was made, not that the window has gone.
        EXPECT_EQ(closed.value, nullptr) << window;
    }
    EXPECT_EQ(requests(), (std::vector<std::string>{"workspace-2", "settings", "whats-new", "main"}));

    auto minimized = call_and_wait("plugin:window|minimize");
    EXPECT_FALSE(minimized.ok);
    EXPECT_EQ(minimized.value, "Command plugin:window|minimize not allowed by ACL");
}

TEST_F(AccessInCallPath, GrantedButUnservedCommandsAreNotFoundAndTheRestAreRefused) {
    struct Case {
        const char* name;
        const char* answer;
    };
    // The two answers show how far a call got. "not found" means that it passed the access check
    // and nothing took it; "not allowed by ACL" means that it was stopped at the check. The name
    // is repeated unchanged, so the one ending in a space gives two spaces in its answer.
    const std::vector<Case> cases = {
        // Granted; nothing in this build serves them.
        {"plugin:clipboard-manager|write_text", "Command plugin:clipboard-manager|write_text not found"},
        {"plugin:path|join", "Command plugin:path|join not found"},
        {"plugin:app|bundle_type", "Command plugin:app|bundle_type not found"},
        // Not granted.
        {"plugin:clipboard-manager|read_text", "Command plugin:clipboard-manager|read_text not allowed by ACL"},
        {"plugin:fs|write_file", "Command plugin:fs|write_file not allowed by ACL"},
        {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
        {"plugin:nowhere|thing", "Command plugin:nowhere|thing not allowed by ACL"},
        // Keys are compared exactly.
        {"plugin:Window|close", "Command plugin:Window|close not allowed by ACL"},
        {"plugin:window|Close", "Command plugin:window|Close not allowed by ACL"},
        {"plugin:window|close ", "Command plugin:window|close  not allowed by ACL"},
    };
    for (const Case& c : cases) {
        auto answer = call_and_wait(c.name);
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.value, c.answer) << c.name;
    }
    // A write is refused before the plugin sees it, even inside the app's own folder.
    auto write = call_and_wait("plugin:fs|write_file",
                               Json{{"path", (platform::config_dir() / "x.txt").string()}, {"data", "x"}});
    EXPECT_EQ(write.value, "Command plugin:fs|write_file not allowed by ACL");
    // The misspelled close commands must not have reached a window either, so no close request may
    // have been recorded.
    EXPECT_TRUE(requests().empty());
}

TEST_F(AccessInCallPath, OnlyTheAppsOwnPagesReachAppAndPluginCommands) {
    // An app command from the app's own page has to reach the handler set in SetUp, whose "sent"
    // proves it. This is the counterpart to the refusals below.
    auto own = call_and_wait("send_chat_message", Json{{"conversationId", "c"}});
    EXPECT_TRUE(own.ok) << own.value;
    EXPECT_EQ(own.value, "sent");
    auto version = call_and_wait("plugin:app|version");
    EXPECT_TRUE(version.ok);

    // Pages of the custom schemes hold agent-written or downloaded HTML.
    for (const char* origin : {"tolvanepreview://localhost", "tolvanesealed://localhost", "tolvanecache://localhost",
                               "null", "http://localhost:1420", "https://example.invalid"}) {
        // One app command, one plugin query and one command with a visible effect are tried. All
        // three work from the app's own pages, so a refusal here can come only from the origin.
        for (const char* name : {"send_chat_message", "plugin:app|version", "plugin:window|close"}) {
            auto refused = call_and_wait(name, Json{{"conversationId", "c"}}, "main", origin);
            EXPECT_FALSE(refused.ok) << origin << " " << name;
            EXPECT_EQ(refused.value, std::string("Command ") + name + ACL_SUFFIX) << origin;
        }
    }
    // Six foreign origins each tried to close "main"; an empty list shows that the refusal came
    // before any effect.
    EXPECT_TRUE(requests().empty());
}

}  // namespace
