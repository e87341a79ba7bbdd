// The dialogs a person sees: a real folder chooser answering what is typed into it, and the
// close question of a window whose chat is working, asked when its close button is pressed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "close_button.h"
#include "process/process.h"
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

// `tolvane call` started in the background; its answer is read once it ends.
struct CallInBackground {
    process::Child child;
    static CallInBackground start(const ShownApp& shown, const std::vector<std::string>& args) {
        process::Options options;
        options.argv = {testing_support::tolvane_binary().string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env_set = shown.app().env();
        auto started = process::start(options);
        if (!started) throw std::runtime_error(started.error());
        return CallInBackground{std::move(*started)};
    }
    // Standard output once the call ended (within `limit`); absent when it did not. The answer
    // is small: it waits in the pipe until the call ends.
    std::optional<std::string> answer(std::chrono::milliseconds limit = 60s) {
        auto ended = child.wait(limit);
        if (!ended || !*ended) return std::nullopt;
        std::string out;
        char chunk[4096];
        for (ssize_t n; (n = ::read(child.stdout_fd(), chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(ShownDialogs, PickFolderOpensARealChooserThatAnswersThePathTypedAndNullWhenCancelled) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    fs::create_directories(saved.folder / "picked here");
    const std::string wanted = (saved.folder / "picked here").string();
    ShownApp shown(saved.home);
    ASSERT_NE(shown.find_window("demo — Tolvane Desktop"), 0u) << shown.stderr_text();

    auto pick = CallInBackground::start(
        shown, {"call", "pick_folder", json{{"title", "Choose the folder"}, {"defaultPath", saved.folder.string()}}.dump()});
    const unsigned long chooser = shown.find_window("Choose the folder");
    ASSERT_NE(chooser, 0u) << shown.stderr_text();
    // The chooser completes what is typed as it goes; a key typed while it completes can be lost,
    // so each try types more slowly, until the chooser takes the path.
    const auto chooser_open = [&] {
        return !shown.x({"xdotool", "search", "--onlyvisible", "--name", "^Choose the folder$"}).out.empty();
    };
    for (const char* delay : {"100", "250", "500"}) {
        if (!chooser_open() || !shown.focus(chooser)) break;
        ASSERT_EQ(shown.x({"xdotool", "key", "ctrl+l", "ctrl+a", "BackSpace"}).code, 0);
        ASSERT_EQ(shown.x({"xdotool", "type", "--delay", delay, wanted}).code, 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(shown.x({"xdotool", "key", "Return"}).code, 0);
        if (testing_support::poll_until([&] { return !chooser_open(); }, 15s)) break;
    }
    EXPECT_EQ(pick.answer(), wanted + "\n") << shown.stderr_text();

    // Escape cancels: the command answers null.
    auto cancelled = CallInBackground::start(shown, {"call", "pick_folder", R"({"title":"Or not"})"});
    const unsigned long second = shown.find_window("Or not");
    ASSERT_NE(second, 0u) << shown.stderr_text();
    ASSERT_TRUE(shown.focus(second));
    ASSERT_EQ(shown.x({"xdotool", "key", "Escape"}).code, 0);
    EXPECT_EQ(cancelled.answer(), "null\n") << shown.stderr_text();
}

TEST(ShownDialogs, TheCloseButtonOfAWindowWithAWorkingChatAsksThenStopAndCloseStopsItAndCloses) {
    SKIP_WITHOUT_DISPLAY();
    SavedDemo saved;
    ShownApp shown(saved.home);
    const unsigned long id = shown.find_window("demo — Tolvane Desktop");
    ASSERT_NE(id, 0u) << shown.stderr_text();
    // A second window keeps the app running once "main" is gone.
    const ShownWindow second = new_empty_window(shown);
    ASSERT_NE(second.id, 0u);
    const CliResult working = shown.app().run_cli(
        {"call", "set_working_chats", json{{"conversationIds", {saved.window.conversation}}}.dump()});
    ASSERT_EQ(working.code, 0) << working.err;

    std::string why;
    ASSERT_TRUE(press_close_button(*testing_support::test_display(), id, &why)) << why;
    const unsigned long question = shown.find_window("Close this window?");
    ASSERT_NE(question, 0u) << shown.stderr_text();
    EXPECT_NE(shown.find_window("demo — Tolvane Desktop", 1s), 0u) << "the window closed before the answer";

    // Return presses the first button, "Stop and Close".
    ASSERT_TRUE(shown.focus(question));
    ASSERT_EQ(shown.x({"xdotool", "key", "Return"}).code, 0);
    EXPECT_TRUE(testing_support::poll_until([&] {
        return shown.x({"xdotool", "search", "--onlyvisible", "--name", "^demo — Tolvane Desktop$"}).out.empty();
    })) << shown.stderr_text();
    const CliResult windows = shown.app().run_cli({"ui", "--window", second.label, "windows"});
    EXPECT_EQ(windows.out.find("\"main\""), std::string::npos) << windows.out;
    // The chat was stopped before the window went.
    const std::string log = saved.home.app_log();
    EXPECT_NE(log.find("[session-routing] abort query="), std::string::npos) << log;
    EXPECT_EQ(log.find("could not stop the chat"), std::string::npos) << log;
    EXPECT_TRUE(shown.app().running());
}

}  // namespace
}  // namespace shown_windows_test
