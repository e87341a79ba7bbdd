// The bridge's window and menu frames through a real server and the real client: focus,
// minimise, reload, navigate, the desktop appearance, menu picks, close, and the two dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/client.h"
#include "platform/menu.h"
#include "platform/platform_fixture.h"
#include "platform/windows.h"
#include "support/loop_thread.h"
#include "support/seen_lines.h"
#include "support/temp_home.h"

namespace {
namespace bridge_ui_frames_test {

using bridge::Client;
using bridge::Server;
using testing_support::LoopThread;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto FRAME_WAIT = 30s;  // only to turn a hang into a failure

// What the hooks saw, added on the main thread and read by the test.
using Seen = testing_support::SeenLines;

// Each test sets its hooks, guards and menu first, then calls start() with its windows, then
// attaches a client. The order matters: the page-load hooks are expected to hear the first loads
// too, and those come with the start.
class BridgeUiFrames : public testing_support::PlatformTest {
protected:
    // Brings up the main loop with its windows before the server, because frames act on those
    // windows. The helper returns void because gtest's ASSERT macros can be used only in functions
    // that do.
    void start(std::vector<platform::WindowConfig> windows) {
        loop = std::make_unique<LoopThread>(std::move(windows));
        ASSERT_TRUE(loop->ready());
        auto started = Server::start({});
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    void TearDown() override {
        // Reverse of start(): the server goes while the loop still runs, since its frames reach
        // into the main thread, and the base fixture's teardown comes last.
        server.reset();
        loop.reset();
        testing_support::PlatformTest::TearDown();
    }

    // Connects and attaches to the named window, which frames such as focus, minimise and close
    // then act on. It returns a value, so ASSERT is not available; a throw fails the test with the
    // error text instead.
    Client attached(const std::string& window) {
        auto c = Client::connect(server->socket_path());
        if (!c) throw std::runtime_error(c.error());
        auto key = c->attach(window);
        if (!key) throw std::runtime_error(key.error());
        return std::move(*c);
    }

    // Two levels can fail: the call itself, with no answer, and the answer, which may carry the
    // server's error. Either one throws. The value is returned as a copy, so a test can still read
    // value_text() from the same answer afterwards.
    static Json ok_value(const tolvane::Result<Client::Answer>& answer) {
        if (!answer) throw std::runtime_error(answer.error());
        if (!answer->ok) throw std::runtime_error("error answer: " + answer->value_text());
        return answer->value;
    }

    // A label that is not in the dump gives null. Indexing that null by key gives null again, so a
    // lookup such as ["focused"] fails its comparison with true or false rather than stopping the
    // test.
    static Json record_of(const Json& dump, const std::string& label) {
        for (const Json& record : dump)
            if (record["label"] == label) return record;
        return nullptr;
    }

    // Posts an empty task to the main loop and waits for it, so that work queued ahead of it has
    // run before a test reads what the hooks saw.
    void drain() { loop->post_and_wait([] {}); }

    // Declared first, so it is destroyed last, after the loop and the server.
    testing_support::TempHome home;
    std::unique_ptr<LoopThread> loop;
    std::unique_ptr<Server> server;
};

TEST_F(BridgeUiFrames, TheWindowDumpShowsEveryRecordWithItsLookInAFixedKeyOrder) {
    auto main = LoopThread::window_config("main");
    main.title = "Getting Started";
    main.geometry = {0, 0, 1200, 800};
    main.min_width = 566;
    main.min_height = 500;
    // Centring wins over the 0,0 origin above. The dump is expected at x 360 and y 140, which are
    // equal margins on a 1920 by 1080 area: (1920 - 1200) / 2 = 360 and (1080 - 800) / 2 = 140.
    main.look.center = true;
    // Dark against a light desktop, so that the dump's three fields can be told apart: theme stays
    // "light", while forced_theme and appearance say "dark".
    main.look.forced_theme = platform::Theme::dark;
    // Small channel values show that the dump pads each to two hex digits: 0x0a becomes "0a",
    // giving "#0a0b0cff" with alpha last.
    main.look.background = platform::Rgba{0x0a, 0x0b, 0x0c, 0xff};
    main.look.file_drop = false;
    main.look.transparent_title_bar = true;
    main.look.hidden_title = true;
    main.look.traffic_light_inset = std::make_pair(19.0, 30.25);
    main.look.material = "sidebar";
    // A function has no JSON form, so the dump tells just whether a guard is set: true here, false
    // for the second window.
    main.navigation_guard = [](const std::string&) { return true; };
    auto second = LoopThread::window_config("second");
    second.focused = false;
    start({main, second});
    Client client = attached("main");

    auto answer = client.dump_windows(FRAME_WAIT);
    Json dump = ok_value(answer);
    ASSERT_EQ(dump.size(), 2u);
    EXPECT_EQ(dump[0]["label"], "main");
    EXPECT_EQ(dump[1]["label"], "second");
    // Key order has to be checked on the text: nlohmann::json keeps object keys sorted, so the
    // parsed dump has lost it. Sorted keys would put "appearance" first, not "label".
    EXPECT_EQ(answer->value_text().substr(0, 40), R"([{"label":"main","page":"index.html","ti)");
    const Json expected_main = {
        {"label", "main"},         {"page", "index.html"},
        {"title", "Getting Started"},
        {"x", 360},                {"y", 140},
        {"width", 1200},           {"height", 800},
        {"min_width", 566},        {"min_height", 500},
        {"zoom", 1.0},             {"visible", true},
        {"focused", true},         {"minimized", false},
        {"maximized", false},      {"fullscreen", false},
        {"decorations", true},     {"theme", "light"},
        {"forced_theme", "dark"},  {"appearance", "dark"},
        {"background", "#0a0b0cff"}, {"file_drop", false},
        {"center", true},          {"transparent_title_bar", true},
        {"hidden_title", true},    {"traffic_light_inset", {19.0, 30.25}},
        {"transparent", false},    {"material", "sidebar"},
        {"navigation_guard", true},
    };
    // Compares the whole object, so a field added to the record or dropped from it fails here as
    // well as a wrong value.
    EXPECT_EQ(dump[0], expected_main);
    const Json& plain = dump[1];
    // Looks left unset are still in the record, as null. The reference is const, so indexing does
    // not add a missing key.
    EXPECT_EQ(plain["forced_theme"], nullptr);
    EXPECT_EQ(plain["appearance"], "light");
    EXPECT_EQ(plain["background"], nullptr);
    EXPECT_EQ(plain["material"], nullptr);
    EXPECT_EQ(plain["traffic_light_inset"], nullptr);
    EXPECT_EQ(plain["file_drop"], true);
    EXPECT_EQ(plain["navigation_guard"], false);
}

TEST_F(BridgeUiFrames, FocusMinimiseReloadAndTheDesktopAppearanceActOnTheRecords) {
    Seen seen;
    // Set before start(), so the list begins with one load for each of the three windows.
    platform::set_page_load_hook([&](const std::string& label, const std::string& page) {
        seen.add("load " + label + " " + page);
    });
    platform::set_window_event_hook([&](platform::WindowEvent& e) {
        // The kind is checked first because the theme is dereferenced below.
        if (e.kind() == platform::WindowEventKind::theme_changed)
            seen.add("theme " + e.label() + " " + std::string(platform::theme_name(*e.theme())));
    });
    auto other = LoopThread::window_config("other");
    other.focused = false;
    auto forced = LoopThread::window_config("forced");
    forced.focused = false;
    forced.look.forced_theme = platform::Theme::light;
    start({LoopThread::window_config("main"), other, forced});
    // Attached to a window that does not have the focus, so a frame that acted on the focused
    // window instead would show up in the records.
    Client on_other = attached("other");

    ok_value(on_other.focus_window(FRAME_WAIT));
    Json dump = ok_value(on_other.dump_windows(FRAME_WAIT));
    EXPECT_EQ(record_of(dump, "other")["focused"], true);
    EXPECT_EQ(record_of(dump, "main")["focused"], false);

    ok_value(on_other.minimize_window(FRAME_WAIT));
    dump = ok_value(on_other.dump_windows(FRAME_WAIT));
    EXPECT_EQ(record_of(dump, "other")["minimized"], true);
    EXPECT_EQ(record_of(dump, "other")["focused"], false);

    ok_value(on_other.reload_window(FRAME_WAIT));
    EXPECT_EQ(ok_value(on_other.set_appearance("dark", FRAME_WAIT)), nullptr);
    // The load and theme lines are read from the hooks further down, so the main thread gets to
    // finish them first.
    drain();
    dump = ok_value(on_other.dump_windows(FRAME_WAIT));
    EXPECT_EQ(record_of(dump, "main")["appearance"], "dark");
    EXPECT_EQ(record_of(dump, "forced")["appearance"], "light");  // forced stays
    EXPECT_EQ(record_of(dump, "forced")["theme"], "dark");

    auto lines = seen.all();
    std::vector<std::string> after_start(lines.begin() + 3, lines.end());  // the three first loads
    // The exact list also shows that focusing and minimising load nothing. The forced window hears
    // the desktop change like the others, though its own appearance stays light.
    EXPECT_EQ(after_start, (std::vector<std::string>{"load other index.html", "theme main dark", "theme other dark",
                                                     "theme forced dark"}));

    auto wrong = on_other.set_appearance("sepia", FRAME_WAIT);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->ok);
    EXPECT_EQ(wrong->value, R"(invalid appearance: expected "light" or "dark")");
    // A flag frame carries `true` and nothing else.
    ASSERT_TRUE(on_other.send_raw(R"({"id":77,"key":")" + on_other.key() + R"(","minimize":1})" "\n"));
    // The frame was written by hand, so its answer is read as a raw frame, and it carries back the
    // id chosen there.
    auto frame = on_other.read_frame(FRAME_WAIT);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, (Json{{"id", 77}, {"err", "invalid minimize: expected `true`"}}));
}

TEST_F(BridgeUiFrames, NavigateRunsTheGuardOnTheMainThreadAndAnswersAllowedOrRefused) {
    Seen loads;
    std::mutex guard_mutex;
    std::vector<std::thread::id> guard_threads;
    platform::set_page_load_hook([&](const std::string& label, const std::string& page) {
        loads.add(label + " " + page);
    });
    auto main = LoopThread::window_config("main");
    // Runs on the loop's main thread while the test body runs on another, hence the mutex around
    // the list of thread ids.
    main.navigation_guard = [&](const std::string& url) {
        std::lock_guard<std::mutex> l(guard_mutex);
        guard_threads.push_back(std::this_thread::get_id());
        return url.starts_with("http://localhost");
    };
    start({main});
    Client client = attached("main");

    // A refusal is a normal answer with the text "refused", not an error, so ok_value() lets it
    // through. The page stays as it was.
    EXPECT_EQ(ok_value(client.navigate("https://example.com/", FRAME_WAIT)), "refused");
    EXPECT_EQ(platform::window("main")->page, "index.html");
    EXPECT_EQ(ok_value(client.navigate("http://localhost:5173/x", FRAME_WAIT)), "allowed");
    EXPECT_EQ(platform::window("main")->page, "http://localhost:5173/x");
    drain();
    // The refused address leaves no load line: just the first page and the allowed one.
    EXPECT_EQ(loads.all(), (std::vector<std::string>{"main index.html", "main http://localhost:5173/x"}));
    {
        std::lock_guard<std::mutex> l(guard_mutex);
        // Two navigations, two guard calls: the window's first page did not go through the guard.
        ASSERT_EQ(guard_threads.size(), 2u);
        for (auto id : guard_threads) EXPECT_EQ(id, loop->main_thread_id());
    }

    auto not_text = client.send_raw(R"({"id":99,"key":")" + client.key() + R"(","navigate":5})" "\n");
    ASSERT_TRUE(not_text);
    auto frame = client.read_frame(FRAME_WAIT);
    ASSERT_TRUE(frame) << frame.error();
    // A number where text belongs is answered with an error under the frame's own id, and the
    // connection stays usable for that answer.
    EXPECT_EQ((*frame)["id"], 99);
    EXPECT_TRUE((*frame)["err"].get<std::string>().starts_with("invalid navigate: ")) << frame->dump();
}

TEST_F(BridgeUiFrames, TheMenuDumpIsTheWholeTreeAndPicksAndCloseGoThroughTheirFrames) {
    Seen picks;
    platform::set_menu_hook([&](const std::string& window, const std::string& id) { picks.add(window + " " + id); });
    // Making an item with an accelerator can fail, so the result is checked before it is
    // dereferenced into the menu.
    auto quit = platform::make_item("quit", "Quit", "CmdOrCtrl+Q");
    ASSERT_TRUE(quit);
    platform::set_menu({
        platform::make_submenu("App", {platform::make_about_item("About Tolvane Desktop", "/i.png"), *quit}),
        platform::make_submenu("View", {platform::make_check_item("annotations", "Annotations"),
                                        platform::make_separator()}),
        platform::make_submenu("Window", {platform::make_standard_item(platform::StandardKind::minimize)},
                               platform::MenuRole::windows),
    });
    auto other = LoopThread::window_config("other");
    other.focused = false;
    start({LoopThread::window_config("main"), other});
    Client client = attached("other");

    auto answer = client.dump_menu(FRAME_WAIT);
    Json dump = ok_value(answer);
    ASSERT_EQ(dump.size(), 3u);
    const Json expected_app = {
        {"id", nullptr},  {"text", "App"},      {"accelerator", nullptr}, {"enabled", true},
        {"checked", nullptr}, {"kind", "submenu"}, {"standard", nullptr},  {"role", "plain"},
        {"icon", nullptr},
        {"children",
         {{{"id", nullptr}, {"text", "About Tolvane Desktop"}, {"accelerator", nullptr}, {"enabled", true},
           {"checked", nullptr}, {"kind", "standard"}, {"standard", "about"}, {"role", nullptr},
           {"icon", "/i.png"}, {"children", Json::array()}},
          {{"id", "quit"}, {"text", "Quit"}, {"accelerator", "CmdOrCtrl+Q"}, {"enabled", true},
           {"checked", nullptr}, {"kind", "normal"}, {"standard", nullptr}, {"role", nullptr},
           {"icon", nullptr}, {"children", Json::array()}}}},
    };
    EXPECT_EQ(dump[0], expected_app);
    // As with the windows, the order of keys shows only in the text; sorted keys would start with
    // "accelerator".
    EXPECT_EQ(answer->value_text().substr(0, 30), R"([{"id":null,"text":"App","acce)");
    EXPECT_EQ(dump[2]["role"], "windows");
    EXPECT_EQ(dump[1]["children"][1]["kind"], "separator");

    // A pick of a check item: the mark flips, the hook hears the attached window.
    EXPECT_EQ(ok_value(client.pick_menu_item("annotations", FRAME_WAIT)), nullptr);
    drain();
    EXPECT_EQ(picks.all(), std::vector<std::string>{"other annotations"});
    dump = ok_value(client.dump_menu(FRAME_WAIT));
    EXPECT_EQ(dump[1]["children"][0]["checked"], true);

    // Standard Minimize acts on the focused window, not on the one the client is attached to.
    ok_value(client.pick_menu_item("standard:minimize", FRAME_WAIT));
    // The client is attached to "other", but "main" started with the focus, so "main" is the one
    // minimised.
    EXPECT_TRUE(platform::window("main")->minimized);
    EXPECT_FALSE(platform::window("other")->minimized);

    // An unknown id still gets an answer: the call succeeds and the answer holds the error.
    auto unknown = client.pick_menu_item("ghost", FRAME_WAIT);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->value, "no menu item ghost");
    ASSERT_TRUE(client.send_raw(R"({"id":88,"key":")" + client.key() + R"(","dump":"sessions"})" "\n"));
    auto frame = client.read_frame(FRAME_WAIT);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, (Json{{"id", 88}, {"err", R"(invalid dump: expected "windows" or "menu")"}}));

    ok_value(client.close_window(FRAME_WAIT));
    // The window list is read directly rather than through a frame, so the main loop is drained
    // before looking.
    drain();
    EXPECT_FALSE(platform::window_exists("other"));
    EXPECT_TRUE(platform::window_exists("main"));
}

}  // namespace bridge_ui_frames_test
}  // namespace
