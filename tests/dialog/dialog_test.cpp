// Dialogs in process: workspace names, path text, the executable's identity on real files, the
// pickers and the alert as questions to a scripted client of a running loop's windows.
#include "dialog/dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "dialog/scripted_dialog_host.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace dialog_test {

namespace fs = std::filesystem;
using dialog_testing::AskedQuestion;
using dialog_testing::Reply;
using nlohmann::json;
using testing_support::HookOverride;
using testing_support::LoopThread;

// The three UTF-8 bytes of U+FFFD, the replacement character, which takes the place of bytes that
// are not valid text.
const std::string FFFD = "\xEF\xBF\xBD";
// What a picker reports when the client's answer has the wrong shape. It is compared whole,
// including the typographic apostrophe.
const std::string PICKER_FAULT =
    "[rs:dialog::run_system_picker] Tolvane can’t show the file picker right now. Restart Tolvane and try again.";

// Trailing slashes and a final "." are skipped, so "/a/b/." gives "b". If the path ends in ".." or
// has no named part, it comes back unchanged: "/a/b/../" keeps even its last slash.
TEST(WorkspaceName, IsThePathsLastNamedComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/ana/proj", "proj"}, {"/Users/ana/proj/", "proj"}, {"/Users/ana/proj//", "proj"},
        {"/a/b/.", "b"},             {"relative/dir/", "dir"},      {"proj", "proj"},
        {"/", "/"},                  {"//", "//"},                  {"", ""},
        {"/a/..", "/a/.."},          {"/a/b/../", "/a/b/../"},      {"..", ".."},
        {"/Users/ana/R&D café", "R&D café"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(dialog::workspace_name(path), name) << path;
}

TEST(PathToString, ReplacesEachIllFormedSequenceOnce) {
    // One mark stands for the longest run of bytes that could still have begun a character. E2 82
    // is a valid start, so it gives one mark. After E0 the next byte must be A0 or higher, so E0
    // 80 gives two. F4 allows at most 8F next, so each of the four bytes of F4 90 80 80 gets its
    // own.
    const std::pair<std::string, std::string> cases[] = {
        {"/plain/path", "/plain/path"},
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},
        {"/\xFF", "/" + FFFD},
        {"/\xFF\xFE", "/" + FFFD + FFFD},
        {"/a\xF0\x9F\x98/b", "/a" + FFFD + "/b"},  // a four-byte sequence cut short
        {"/\xE2\x82x", "/" + FFFD + "x"},
        {"/\xC3", "/" + FFFD},
        {"/\xE0\x80", "/" + FFFD + FFFD},            // overlong: the lead byte alone is the subpart
        {"/\xED\xA0\x80", "/" + FFFD + FFFD + FFFD},  // a surrogate
        {"/\xC0\xAF", "/" + FFFD + FFFD},
        {"/\xF4\x90\x80\x80", "/" + FFFD + FFFD + FFFD + FFFD},  // past U+10FFFF
        {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},
    };
    // The message prints the expected text and not the input, because dumping a JSON string that
    // is not valid UTF-8 throws.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(dialog::path_to_string(bytes), text) << json(text).dump();
}

TEST(ExecutableIdentity, FollowsThePathRecordedAtTheFirstCall) {
    testing_support::TempDir dir;
    const fs::path program = dir.path() / "tolvane";
    testing_support::write_file(program, "old build");
    // Counts how often the record asks for its path. The file's identity is read anew each time,
    // but the path should be looked up only once.
    int located = 0;
    dialog::ExecutableRecord record([&]() -> std::optional<std::string> {
        ++located;
        return program.string();
    });
    const auto first = record.identity();
    ASSERT_TRUE(first);
    EXPECT_EQ(record.identity(), first);

    // An update writes a new file and renames it over the old one: a new inode at the same path.
    const fs::path staged = dir.path() / ".tolvane.new";
    testing_support::write_file(staged, "new build");
    // The rename matters: writing into the old file would keep its inode and so its identity. Both
    // files exist until this moment, so their inodes must differ.
    fs::rename(staged, program);
    const auto after = record.identity();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *first);
    // Three identities have been read by now from a single lookup.
    EXPECT_EQ(located, 1);

    fs::remove(program);
    // The path is still known, but there is no file behind it, so there is no identity either.
    EXPECT_FALSE(record.identity());

    int asked = 0;
    dialog::ExecutableRecord unknown([&]() -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    });
    EXPECT_FALSE(unknown.identity());
    EXPECT_FALSE(unknown.identity());
    EXPECT_EQ(asked, 2) << "a path that could not be read is asked for again";
}

TEST(ExecutableIdentity, IsTheRunningProgramsFile) {
    const auto path = dialog::running_executable_path();
    ASSERT_TRUE(path);
    // /proc/self/exe is Linux's link to the running program, which makes this check independent of
    // how the path was found.
    EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").string());
    const auto identity = dialog::executable_identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity, dialog::identity_of(*path));
}

// A loop with "main", "window-b" and "settings"; "main" and "window-b" are registered workspace
// windows with a client each that answers questions from the queue `replies` (held when empty).
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity at launch is the test program's own, as the setup hook records it.
        if (auto identity = dialog::executable_identity()) dialog::LAUNCH_EXECUTABLE.remember(*identity);
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        {
            // Naming an entry is enough to create it. "settings" is left out on purpose: it has a
            // window but is no workspace. The inner block releases the lock before anything else
            // uses the state.
            auto windows = app->windows.lock();
            (*windows)["main"];
            (*windows)["window-b"];
        }
        dialog::register_commands(commands);
        host = std::make_shared<dialog_testing::ScriptedDialogHost>(
            std::set<std::string>{"main", "window-b"}, [this](const AskedQuestion&) {
                // Tests add replies while the loop runs on a thread of its own, so both ends of
                // the queue take the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                if (replies.empty()) return Reply::hold();
                Reply next = replies.front();
                replies.pop_front();
                return next;
            });
        // Installed before the loop starts, so no window can ask a question while there is no
        // host.
        platform::set_dialog_host(host);
        loop = std::make_unique<LoopThread>(std::vector<platform::WindowConfig>{
            LoopThread::window_config("main"), LoopThread::window_config("window-b"),
            LoopThread::window_config("settings")});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its loop.
        ASSERT_TRUE(loop->ready());
    }
    void TearDown() override {
        // The loop goes first, so that nothing can still ask the host or use the managed state
        // when they are taken away.
        loop.reset();
        platform::set_dialog_host(nullptr);
        host.reset();
        tolvane::managed::clear();
    }
    // Each question uses up one reply, in the order they were added. A question with no reply
    // waiting is held open, so a test that forgets this call sees its picker unanswered.
    void reply_next(Reply reply) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(std::move(reply));
    }

    // Members are destroyed in reverse order, so declared first it outlives all the others.
    testing_support::TempHome home;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::shared_ptr<dialog_testing::ScriptedDialogHost> host;
    std::unique_ptr<LoopThread> loop;
    std::mutex mutex;
    // Destroyed before the host and the loop because it is declared after them, though the host's
    // script uses it. TearDown has to release both before that happens.
    std::deque<Reply> replies;
};

TEST_F(Dialogs, PickersAskTheCallingWindowAndAnswerWithPathText) {
    struct Case {
        const char* command;
        json args;
        Reply reply;
        json options;
        bool ok;
        json result;
    };
    // The options column is what the client gets to see: a null defaultPath is dropped, and
    // canCreateDirectories is passed on only for pick_folder and only when true. A path may come
    // back as text or as bytes: 47, 116, 255, 47 is "/t", an invalid byte and "/". Values such as
    // 256, -1 or 1.5 are no bytes and fail the whole pick, while a cancel is a success with null.
    const Case cases[] = {
        {"pick_folder", {{"title", "Open"}, {"defaultPath", "/srv"}, {"canCreateDirectories", true}},
         Reply::answer("/home/ana/proj"), {{"title", "Open"}, {"defaultPath", "/srv"}, {"canCreateDirectories", true}},
         true, "/home/ana/proj"},
        {"pick_folder", {{"title", "Open"}, {"canCreateDirectories", false}}, Reply::answer({47, 116, 255, 47}),
         {{"title", "Open"}}, true, "/t" + FFFD + "/"},
        {"pick_folder", {{"title", "Open"}, {"defaultPath", nullptr}}, Reply::cancel(), {{"title", "Open"}}, true, nullptr},
        {"pick_file", {{"title", "Attach"}, {"canCreateDirectories", true}}, Reply::answer("/a/b.txt"),
         {{"title", "Attach"}}, true, "/a/b.txt"},
        {"pick_file", {{"title", "Attach"}}, Reply::cancel(), {{"title", "Attach"}}, true, nullptr},
        {"pick_files", {{"title", "Add"}, {"defaultPath", "/a"}}, Reply::answer({"/a/1", json{47, 50, 0xC3}, "/a/3"}),
         {{"title", "Add"}, {"defaultPath", "/a"}}, true, {"/a/1", "/2" + FFFD, "/a/3"}},
        {"pick_files", {{"title", "Add"}}, Reply::cancel(), {{"title", "Add"}}, true, nullptr},
        {"pick_file", {{"title", "Attach"}}, Reply::answer(5), {{"title", "Attach"}}, false, PICKER_FAULT},
        {"pick_file", {{"title", "Attach"}}, Reply::answer(json::array({256})), {{"title", "Attach"}}, false, PICKER_FAULT},
        {"pick_file", {{"title", "Attach"}}, Reply::answer(json::array({47, -1})), {{"title", "Attach"}}, false, PICKER_FAULT},
        {"pick_file", {{"title", "Attach"}}, Reply::answer(json::array({47, 1.5})), {{"title", "Attach"}}, false, PICKER_FAULT},
        {"pick_files", {{"title", "Add"}}, Reply::answer("/a/1"), {{"title", "Add"}}, false, PICKER_FAULT},
    };
    std::size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        reply_next(c.reply);
        auto answer = testing_support::call_command(commands, c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.result);
        // One question for each command, even when its answer turns out to be malformed: the
        // picker does not ask again.
        ASSERT_EQ(host->asked().size(), ++asked);
        const AskedQuestion question = host->asked().back();
        EXPECT_EQ(question.window, "main");
        EXPECT_EQ(question.kind, c.command);
        EXPECT_EQ(question.options, c.options);
    }
}

TEST_F(Dialogs, APickerNoClientCanAnswerIsACancel) {
    // Replaces the fixture's host with one that has no windows. The command then gives the same
    // null as a real cancel, so its caller cannot tell the two apart.
    platform::set_dialog_host(std::make_shared<dialog_testing::ScriptedDialogHost>(
        std::set<std::string>{}, [](const AskedQuestion&) { return Reply::hold(); }));
    for (const char* command : {"pick_folder", "pick_file", "pick_files"}) {
        auto answer = testing_support::call_command(commands, command, {{"title", "Open"}});
        EXPECT_TRUE(answer.ok) << command;
        EXPECT_TRUE(answer.value.is_null()) << command << " " << answer.value;
    }
}

TEST_F(Dialogs, ArgumentErrorsComeFromTheDispatcherBeforeAnyQuestion) {
    const std::tuple<const char*, json, std::string> cases[] = {
        {"pick_folder", json::object(), "command pick_folder missing required key title"},
        {"pick_files", {{"defaultPath", "/a"}}, "command pick_files missing required key title"},
        {"pick_file", {{"title", 5}}, "invalid args `title` for command `pick_file`"},
        {"pick_folder", {{"title", "t"}, {"canCreateDirectories", "yes"}},
         "invalid args `canCreateDirectories` for command `pick_folder`"},
        {"pick_file", {{"title", "t"}, {"defaultPath", 1}}, "invalid args `defaultPath` for command `pick_file`"},
    };
    for (const auto& [command, args, text] : cases) {
        auto answer = testing_support::call_command(commands, command, args);
        EXPECT_FALSE(answer.ok) << command;
        ASSERT_TRUE(answer.value.is_string());
        // Finding the text at position 0 makes this a check of the beginning only, which leaves
        // room for details after it.
        EXPECT_EQ(answer.value.get<std::string>().rfind(text, 0), 0u) << answer.value;
    }
    // The calls were turned away because of their arguments alone; no window was troubled.
    EXPECT_TRUE(host->asked().empty());
}

TEST_F(Dialogs, AReplacedExecutableRefusesEveryPickerUntilItIsTheSameAgain) {
    const auto launched = dialog::LAUNCH_EXECUTABLE.get();
    ASSERT_TRUE(launched);
    // Same device, next inode: enough to make it a different file from the one recorded at launch.
    std::optional<dialog::FileIdentity> now = dialog::FileIdentity{launched->device, launched->inode + 1};
    // The hook reads now by reference, so assigning to it below changes what the picker sees
    // without another override.
    HookOverride<std::optional<dialog::FileIdentity>()> identity(dialog::executable_identity, [&] { return now; });
    for (const char* command : {"pick_folder", "pick_file", "pick_files"}) {
        auto answer = testing_support::call_command(commands, command, {{"title", "Open"}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value,
                  "[rs:dialog::run_system_picker] Tolvane was updated in the background. Restart Tolvane to finish "
                  "the update, then try again.");
    }
    EXPECT_TRUE(host->asked().empty());

    // Unreadable now, or the same file: the picker opens.
    for (std::optional<dialog::FileIdentity> current : {std::optional<dialog::FileIdentity>{}, launched}) {
        now = current;
        reply_next(Reply::answer("/x"));
        auto answer = testing_support::call_command(commands, "pick_file", {{"title", "Open"}});
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.value, "/x");
    }
    // Two questions from the two passes above; the refused pickers had asked nothing.
    EXPECT_EQ(host->asked().size(), 2u);
}

TEST_F(Dialogs, TheAlertGoesToTheFocusedWorkspaceWindowElseMainAndDoesNotWait) {
    // The caller supplies only the body. The level, the title and the single button are the same
    // for every warning alert.
    const json options = {{"level", "warning"},
                          {"title", "Can’t open workspace"},
                          {"body", "“proj” can’t be found. It may have been moved, renamed, or deleted."},
                          {"buttons", {"OK"}}};
    // Each pair is the focused window and the one that should get the alert. "settings" is not a
    // registered workspace, so its alert goes to "main".
    const std::pair<const char*, const char*> cases[] = {{"window-b", "window-b"}, {"main", "main"}, {"settings", "main"}};
    std::size_t asked = 0;
    for (const auto& [focused, asked_window] : cases) {
        SCOPED_TRACE(focused);
        ASSERT_TRUE(platform::focus(focused));
        // Held: nobody dismisses it, and the call has returned all the same.
        dialog::show_warning_alert(options["body"].get<std::string>());
        // The alert may reach the client after the call has returned, so the test waits for the
        // question before it looks at it.
        ASSERT_TRUE(host->wait_for(++asked));
        EXPECT_EQ(host->asked().back().window, asked_window);
        EXPECT_EQ(host->asked().back().kind, "message");
        EXPECT_EQ(host->asked().back().options, options);
    }
}

// With "main" gone, the alert goes to a window that is still open (the focused one, Settings here);
// an alert that no window's client can show is kept in the log, never dropped unseen.
TEST_F(Dialogs, AnAlertWithoutMainGoesToAnOpenWindowAndIsNeverLostUnseen) {
    auto clients = std::make_shared<dialog_testing::ScriptedDialogHost>(
        std::set<std::string>{"window-b", "settings"}, [](const AskedQuestion&) { return Reply::hold(); });
    platform::set_dialog_host(clients);
    // Runs on the loop's thread and waits for it, so "main" is really gone before the focus moves
    // and the alert looks for a window.
    loop->post_and_wait([] { platform::destroy("main"); });
    ASSERT_TRUE(platform::focus("settings"));
    dialog::show_warning_alert("“proj” can’t be found.");
    ASSERT_TRUE(clients->wait_for(1));
    EXPECT_EQ(clients->asked().back().window, "settings");

    testing_support::LogCapture logs;
    platform::set_dialog_host(std::make_shared<dialog_testing::ScriptedDialogHost>(
        std::set<std::string>{}, [](const AskedQuestion&) { return Reply::hold(); }));
    dialog::show_warning_alert("“proj” can’t be reached.");
    // The failure is found out after the call has returned, so the log is polled. The message
    // carries the alert's text, which is how the user's problem is still recorded.
    EXPECT_TRUE(testing_support::poll_until([&] {
        return logs.contains("Could not show workspace alert: no window could show it: “proj” can’t be reached.");
    }));
}

// A test that changes the script once it sees a question (the quit test answers "Cancel", then
// "Stop and Quit" to the next question) must not change the reply to the question it saw: seen
// before its reply was read, a "Cancel" could be answered "Stop and Quit" and end the loop before
// the next question. The script is held while it decides, so the order is forced.
TEST(ScriptedDialogHost, AQuestionCountsAsAskedOnlyOnceItsReplyIsSettled) {
    std::mutex mutex;
    std::condition_variable changed;
    bool deciding = false;
    bool decide = false;
    std::string reply = "Cancel";
    auto host = std::make_shared<dialog_testing::ScriptedDialogHost>(
        std::set<std::string>{"main"}, [&](const AskedQuestion&) {
            // Waiting on the condition releases the mutex, so the test can take it to see deciding
            // and to set decide while the script is stopped here.
            std::unique_lock<std::mutex> lock(mutex);
            deciding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return decide; });
            return Reply::answer(reply);
        });
    dialog_testing::DialogHostScope scope(host);
    std::promise<std::optional<json>> answered;
    // Asked from a thread of its own, because the script does not return until this test lets it.
    std::thread asker([&] {
        platform::ask_dialog("main", "message", json::object(),
                             [&](std::optional<json> answer) { answered.set_value(std::move(answer)); });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a script that got there first: deciding is then already true
        // and the missed notification does no harm.
        changed.wait(lock, [&] { return deciding; });
    }
    // A timeout of zero looks at the state as it is now. The script is known to be stopped before
    // its reply, so the result does not depend on timing.
    EXPECT_FALSE(host->wait_for(1, std::chrono::milliseconds(0))) << "the question counts as asked before its reply";
    {
        std::lock_guard<std::mutex> lock(mutex);
        decide = true;
    }
    changed.notify_all();
    ASSERT_TRUE(host->wait_for(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The script has already copied "Cancel" into its reply, since the question counts as
        // asked. Changing the string now can only affect a later question.
        reply = "Stop and Quit";
    }
    asker.join();
    auto answer = answered.get_future();
    // The limit turns an answer that never comes into a failed test instead of a hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), json("Cancel"));
}

TEST(DialogsWithoutLoop, NothingIsPostedWhenTheMainLoopIsNotRunning) {
    // A loop left running by an earlier test would take the alert and the picker, and the messages
    // below would not appear.
    ASSERT_FALSE(platform::loop_running());
    testing_support::LogCapture logs;
    dialog::show_warning_alert("“proj” can’t be reached.");
    EXPECT_TRUE(logs.contains(
        "Could not show workspace alert: dispatch to main thread failed: the main loop is not running"));
    // Makes the current identity equal to the one at launch, so the check for an update passes and
    // the missing loop is what stops the picker.
    HookOverride<std::optional<dialog::FileIdentity>()> identity(
        dialog::executable_identity, [] { return dialog::LAUNCH_EXECUTABLE.get(); });
    auto picked = dialog::run_system_picker({dialog::PickerKind::folder, "main", "Open", std::nullopt, std::nullopt});
    ASSERT_FALSE(picked);
    // A missing loop is an error and not a cancel, unlike a window without a client. The alert
    // above has no result to return, so its failure goes to the log.
    EXPECT_EQ(picked.error(), "[rs:dialog::run_system_picker] Cannot dispatch picker: the main loop is not running");
}

}  // namespace dialog_test
}  // namespace
