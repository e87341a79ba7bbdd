// The window geometry store: what it writes, what it restores, the "settings" window, and the
// files it must not write over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "call_helpers.h"
#include "json/json.h"
#include "platform/plugins.h"
#include "platform/window_geometry.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/damaged_file.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing_support::call_and_wait;
using testing_support::LoopThread;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison or a failed parse in the test that asked for it.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, because tests put a file in place before the store has run and
// made them. The stream is a temporary, so the text is flushed and closed when the statement ends,
// and a store started on the next line reads all of it.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The exact entry expected in the file for one window; the comparisons are of whole entries, so a
// property too many or too few fails them. The flags default to an ordinary window: saved_json(30,
// 40, 1024, 700, true, true, false) is maximized, visible, without decorations and not fullscreen.
Json saved_json(double x, double y, double w, double h, bool maximized = false, bool visible = true,
                bool decorations = true, bool fullscreen = false) {
    return Json{{"size", {{"width", w}, {"height", h}}}, {"position", {{"x", x}, {"y", y}}},
                {"maximized", maximized}, {"visible", visible}, {"decorations", decorations},
                {"fullscreen", fullscreen}};
}

platform::WindowConfig config_at(std::string label, platform::Geometry g) {
    auto c = LoopThread::window_config(std::move(label));
    c.geometry = g;
    return c;
}

// Each test runs the store against a temporary home. A "launch" is add_window_state_plugin()
// followed by start(): the plugin has to be there before the windows open for them to be restored.
// A further launch in the same process needs the loop ended and the plugin removed first.
class WindowGeometry : public testing_support::PlatformTest {
protected:
    void TearDown() override {
        // The loop ends while the plugin is still registered, since ending it is an exit and saves
        // the windows. The temporary home outlives both, being a member destroyed after TearDown.
        loop.reset();
        platform::remove_plugin("window-state");
        PlatformTest::TearDown();
    }
    // A failed ASSERT here leaves only this helper, not the test that called it.
    void start(std::vector<platform::WindowConfig> windows = {LoopThread::window_config("main")}) {
        loop = std::make_unique<LoopThread>(std::move(windows));
        ASSERT_TRUE(loop->ready());
    }
    // Waits for the saves that changes posted to the main thread.
    void flush() { loop->post_and_wait([] {}); }
    // Throws when the text does not parse, so the test fails with the parser's message instead of
    // comparing against an empty value. Call flush() first when the save under test comes from a
    // change.
    Json file_json() {
        auto parsed = json::parse(read_text(file));
        if (!parsed) throw std::runtime_error("the geometry file does not parse: " + parsed.error().text());
        return *parsed;
    }

    // Declared before the path below, which is worked out once, while the fixture is built, and
    // has to fall inside the temporary home.
    testing_support::TempHome home;
    const fs::path file = platform::window_geometry_path();
    std::unique_ptr<LoopThread> loop;
};

TEST_F(WindowGeometry, ChangesAreSavedAndTheNextLaunchRestoresAllSixProperties) {
    EXPECT_EQ(file, home.data_home() / "com.tolvane.desktop" / "machine" / "window-geometry.json");
    ASSERT_TRUE(platform::add_window_state_plugin());
    start({config_at("main", {10, 20, 800, 600})});
    ASSERT_TRUE(platform::set_geometry("main", {30, 40, 1024, 700}));
    ASSERT_TRUE(platform::set_maximized("main", true));
    ASSERT_TRUE(platform::set_decorations("main", false));
    flush();
    // The entry keeps 30, 40 and 1024 by 700 although the window was maximized afterwards: the
    // size saved beside the maximized flag is the one set before it.
    EXPECT_EQ(file_json(), (Json{{"version", 1}, {"windows", {{"main", saved_json(30, 40, 1024, 700, true, true, false)}}}}));
    // Pretty, two-space indent.
    EXPECT_NE(read_text(file).find("\n  \"version\": 1"), std::string::npos) << read_text(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The next launch.
    loop.reset();
    platform::remove_plugin("window-state");
    ASSERT_TRUE(platform::add_window_state_plugin());
    // The configured geometry differs from the saved one in all four numbers, so a value that was
    // not restored shows.
    start({config_at("main", {0, 0, 640, 480})});
    auto info = platform::window("main");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->geometry.x, 30);
    EXPECT_EQ(info->geometry.y, 40);
    EXPECT_EQ(info->geometry.width, 1024);
    EXPECT_EQ(info->geometry.height, 700);
    EXPECT_TRUE(info->maximized);
    EXPECT_FALSE(info->decorations);
    EXPECT_TRUE(info->visible);
    EXPECT_FALSE(info->fullscreen);
}

// The file starts with an entry for "settings" as well as one for "main". The first must have no
// effect on its window, while the second is restored, which proves that the file was read at all.
TEST_F(WindowGeometry, TheSettingsWindowIsNeverSavedOrRestored) {
    write_text(file, json::pretty(Json{{"version", 1},
                                       {"windows", {{"settings", saved_json(1, 2, 900, 900)},
                                                    {"main", saved_json(5, 6, 700, 500, false, false)}}}}));
    ASSERT_TRUE(platform::add_window_state_plugin());
    start({config_at("main", {0, 0, 800, 600}), config_at("settings", {50, 60, 400, 300})});
    EXPECT_EQ(platform::window("settings")->geometry.width, 400);
    EXPECT_EQ(platform::window("settings")->geometry.x, 50);
    auto main = platform::window("main");
    EXPECT_EQ(main->geometry.width, 700);
    EXPECT_FALSE(main->visible);  // restored hidden, as it was saved
    EXPECT_FALSE(main->focused);

    // A change, a close and an explicit save each write other windows' entries; after all three
    // the file holds "main" alone, and the "settings" entry it started with is gone too.
    ASSERT_TRUE(platform::set_geometry("settings", {70, 80, 500, 400}));
    platform::request_close("settings");
    flush();
    ASSERT_TRUE(platform::save_window_state());
    EXPECT_EQ(file_json()["windows"], (Json{{"main", saved_json(5, 6, 700, 500, false, false)}}));
    EXPECT_FALSE(platform::saved_window("settings"));
}

TEST_F(WindowGeometry, AWindowIsSavedWhenItClosesAndEveryWindowAtExit) {
    ASSERT_TRUE(platform::add_window_state_plugin());
    start({config_at("main", {1, 1, 800, 600}), config_at("other", {2, 2, 640, 480})});
    ASSERT_TRUE(platform::set_geometry("other", {3, 3, 650, 490}));
    flush();

    // With the file deleted, what is read next can only come from the save made by the close. The
    // same is done again before the exit below.
    fs::remove(file);
    platform::request_close("other");
    flush();
    EXPECT_EQ(file_json()["windows"]["other"], saved_json(3, 3, 650, 490));

    fs::remove(file);
    loop.reset();  // exit(0)
    // "main" was never moved, so its entry does not depend on a change having been saved.
    EXPECT_EQ(file_json()["windows"]["main"], saved_json(1, 1, 800, 600));
}

TEST_F(WindowGeometry, AnUnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
    // In turn: text that is not JSON, JSON that is not an object, an object without a version, and
    // a right version whose "main" entry has a number where the size object belongs.
    for (const std::string& unreadable :
         {std::string("{not json"), std::string("[]"), std::string("{\"windows\":{}}"),
          json::pretty(Json{{"version", 1}, {"windows", {{"main", {{"size", 1}}}}}})}) {
        write_text(file, unreadable);
        ASSERT_TRUE(platform::add_window_state_plugin());
        start({config_at("main", {9, 9, 800, 600})});
        // The name is the same in each pass, so the text set aside last replaces the one before
        // it.
        EXPECT_EQ(read_text(fs::path(file.string() + ".unreadable")), unreadable);
        EXPECT_EQ(platform::window("main")->geometry.x, 9);
        ASSERT_TRUE(platform::set_geometry("main", {11, 11, 800, 600}));
        flush();
        EXPECT_EQ(file_json()["windows"]["main"], saved_json(11, 11, 800, 600)) << unreadable;
        // Ended before the next pass writes its text, because the save at exit would otherwise go
        // over it.
        loop.reset();
        platform::remove_plugin("window-state");
    }
}

TEST_F(WindowGeometry, AFileThatCannotBeSetAsideOrComesFromANewerBuildIsNotWrittenOver) {
    // A folder in the way of the set-aside name makes the rename fail.
    write_text(fs::path(file.string() + ".unreadable") / "keep", "x");
    // Well formed, with an entry for "main" at x 1; the window still opens at its configured 9, so
    // the version alone keeps the entry from being used.
    const std::string newer = json::pretty(Json{{"version", 2}, {"windows", {{"main", saved_json(1, 2, 3, 4)}}}});
    for (const std::string& kept : {std::string("{not json"), newer}) {
        write_text(file, kept);
        ASSERT_TRUE(platform::add_window_state_plugin());
        start({config_at("main", {9, 9, 800, 600})});
        EXPECT_EQ(platform::window("main")->geometry.x, 9);
        ASSERT_TRUE(platform::set_geometry("main", {12, 12, 800, 600}));
        flush();
        // Ending the loop before the comparison gives both the save after a change and the save at
        // exit their chance to write.
        loop.reset();
        EXPECT_EQ(read_text(file), kept);
        platform::remove_plugin("window-state");
    }
}

// Window sizes are not worth a refused or hung start: a pipe, a link to a device, a folder, a link
// to a folder or a huge file in the file's place is judged at once, unread; the windows open with
// their default geometry and the thing is left as it was.
TEST_F(WindowGeometry, ASpecialOrHugeFileStartsTheStoreEmptyAndIsLeftAlone) {
    const std::string saved = json::pretty(Json{{"version", 1}, {"windows", {{"main", saved_json(1, 2, 300, 200)}}}});
    for (const testing_support::Damage damage : testing_support::every_damage()) {
        SCOPED_TRACE(testing_support::damage_name(damage));
        auto writer = testing_support::put_damage(file, damage, saved);
        ASSERT_TRUE(platform::add_window_state_plugin());
        start({config_at("main", {9, 9, 800, 600})});
        EXPECT_EQ(platform::window("main")->geometry.x, 9);
        ASSERT_TRUE(platform::set_geometry("main", {12, 12, 800, 600}));
        flush();
        loop.reset();
        platform::remove_plugin("window-state");
        EXPECT_TRUE(testing_support::damage_still_there(file, damage));
        // Unlike text that does not parse, such a thing is not renamed aside either.
        EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
        writer.reset();
        // The thing may be a folder, which needs remove_all; a link is removed itself and its
        // target is not followed.
        fs::remove_all(file);
    }
}

// A window closed for good (no saved window names it) leaves no entry behind once the window list
// is saved; an open window's entry and a kept label's stay.
TEST_F(WindowGeometry, OnlyOpenAndKeptWindowsKeepAnEntry) {
    ASSERT_TRUE(platform::add_window_state_plugin());
    start({config_at("main", {1, 1, 800, 600}), config_at("window-a", {2, 2, 640, 480}),
           config_at("window-b", {3, 3, 640, 480})});
    ASSERT_TRUE(platform::set_geometry("main", {5, 5, 800, 600}));
    platform::request_close("window-a");
    platform::request_close("window-b");
    flush();
    EXPECT_EQ(file_json()["windows"].size(), 3u) << "both saved as they closed";

    // "main" is open; "window-b" is named by a saved window.
    ASSERT_TRUE(platform::keep_window_geometry_of({"window-b"}));
    // Read without a flush: the call has written the file by the time it returns. "main" stays
    // without being named because it is open, and "window-a", closed and not named, is dropped.
    EXPECT_EQ(file_json()["windows"],
              (Json{{"main", saved_json(5, 5, 800, 600)}, {"window-b", saved_json(3, 3, 640, 480)}}));
    EXPECT_FALSE(platform::saved_window("window-a"));
    // Nothing to drop: nothing written.
    fs::remove(file);
    ASSERT_TRUE(platform::keep_window_geometry_of({"window-b"}));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(WindowGeometry, ThePluginCommandsSaveAndRestoreTheFlaggedProperties) {
    write_text(file, json::pretty(Json{{"version", 1}, {"windows", {{"main", saved_json(1, 1, 100, 100)}}}}));
    // A window that exists before the store starts is neither restored nor saved yet.
    start({config_at("main", {5, 5, 800, 600})});
    EXPECT_EQ(call_and_wait("plugin:window-state|filename").value, "Command plugin:window-state|filename not found");
    ASSERT_TRUE(platform::add_window_state_plugin());
    EXPECT_EQ(call_and_wait("plugin:window-state|filename").value, "machine/window-geometry.json");

    auto saved = call_and_wait("plugin:window-state|save_window_state", Json{{"flags", platform::STATE_POSITION}});
    EXPECT_TRUE(saved.ok) << saved.value;
    // Only the position flag was given, so 1, 1 became the window's 5, 5 while the size stays the
    // file's 100 by 100, not the window's 800 by 600.
    EXPECT_EQ(file_json()["windows"]["main"], saved_json(5, 5, 100, 100));

    write_text(file, json::pretty(Json{{"version", 1}, {"windows", {{"main", saved_json(7, 8, 300, 200, true)}}}}));
    // The store has to be started again to take up the file just rewritten.
    platform::remove_plugin("window-state");
    ASSERT_TRUE(platform::add_window_state_plugin());
    auto restored = call_and_wait("plugin:window-state|restore_state",
                                  Json{{"label", "main"}, {"flags", platform::STATE_SIZE | platform::STATE_MAXIMIZED}});
    EXPECT_TRUE(restored.ok) << restored.value;
    flush();
    auto info = platform::window("main");
    // The position was not among the flags, so x stays 5 although the file says 7; the width,
    // height and maximized state come from the file.
    EXPECT_EQ(info->geometry.x, 5);
    EXPECT_EQ(info->geometry.width, 300);
    EXPECT_EQ(info->geometry.height, 200);
    EXPECT_TRUE(info->maximized);

    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // A label no window has, a missing required key, and a number that does not fit an unsigned
    // type. The whole message is compared, so its wording is part of what callers get.
    for (const Case& c : std::vector<Case>{
             {"restore_state", Json{{"label", "ghost"}}, "window ghost not found"},
             {"restore_state", Json::object(), "command plugin:window-state|restore_state missing required key label"},
             {"save_window_state", Json{{"flags", -1}},
              "invalid args `flags` for command `plugin:window-state|save_window_state`: invalid value: integer "
              "`-1`, expected u32"},
         }) {
        auto failed = call_and_wait(std::string("plugin:window-state|") + c.command, c.args);
        EXPECT_FALSE(failed.ok) << c.command;
        EXPECT_EQ(failed.value, c.error);
    }
}

}  // namespace
