// Pickers through the built app: one bridge client of the window calls a picker, another answers
// the question as the user would (a path, a path given as bytes that are not UTF-8, several paths,
// a cancel); and a copy of the app whose file on disk is replaced by an update refuses pickers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "process/process.h"
#include "support/app_process.h"
#include "support/dialog_questions.h"
#include "support/build_paths.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace dialog_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using bridge::Client;
using testing_support::AppProcess;
using testing_support::TempHome;

const std::string FFFD = "\xEF\xBF\xBD";

// `caller` calls the picker while `user` answers its question with `reply` (a frame's
// "answer" value, or a cancel when absent). Answers the call's answer and the question.
std::pair<Client::Answer, json> pick(Client& caller, Client& user, const std::string& command, const json& args,
                                     const std::optional<json>& reply) {
    auto pending = std::async(std::launch::async, [&] { return caller.call(command, args, 30s); });
    const json question = testing_support::next_dialog_question(user);
    json frame = {{"key", user.key()}, {"dialog", question.value("dialog", json())}};
    if (reply)
        frame["answer"] = *reply;
    else
        frame["cancel"] = true;
    EXPECT_TRUE(user.send_raw(frame.dump() + "\n"));
    auto answer = pending.get();
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return {answer ? *answer : Client::Answer{}, question};
}

TEST(DialogE2e, PickersReturnTheAnsweredPathsAsText) {
    TempHome home;
    AppProcess app(home);
    Client caller = app.client("main");
    Client user = app.client("main");
    const struct {
        const char* command;
        json args;
        std::optional<json> reply;
        json options;
        json result;
    } cases[] = {
        {"pick_folder", {{"title", "Open a folder"}, {"defaultPath", "/srv"}, {"canCreateDirectories", true}},
         json("/home/ana/proj"), {{"title", "Open a folder"}, {"defaultPath", "/srv"}, {"canCreateDirectories", true}},
         "/home/ana/proj"},
        {"pick_folder", {{"title", "Open a folder"}}, std::nullopt, {{"title", "Open a folder"}}, nullptr},
        {"pick_folder", {{"title", "Open a folder"}}, json::array({47, 112, 0xFF, 0x71}), {{"title", "Open a folder"}},
         "/p" + FFFD + "q"},
        {"pick_files", {{"title", "Add files"}}, json::array({"/a/1", json::array({47, 0xC3})}), {{"title", "Add files"}},
         json::array({"/a/1", "/" + FFFD})},
        {"pick_file", {{"title", "Attach"}}, std::nullopt, {{"title", "Attach"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto [answer, question] = pick(caller, user, c.command, c.args, c.reply);
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, c.result);
        EXPECT_EQ(question["kind"], c.command);
        EXPECT_EQ(question["options"], c.options);
    }

    auto missing = caller.call("pick_folder", json::object(), 20s);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value, "command pick_folder missing required key title");
}

// The built program copied into a folder of the test, started from there.
class CopiedApp {
public:
    CopiedApp(const TempHome& home, const fs::path& program) : socket_(home.runtime_dir() / "tolvane" / "bridge.sock") {
        process::Options options;
        options.argv = {program.string()};
        options.env_set = home.env();
        options.env_set["TOLVANE_RESOURCE_DIR"] = (testing_support::tolvane_binary().parent_path() / "resources").string();
        options.cwd = home.home();
        options.stdout_mode = process::Stdio::null;
        options.stderr_mode = process::Stdio::inherit;
        auto child = process::start(options);
        if (!child) throw std::runtime_error("start the copy: " + child.error());
        child_ = std::move(child).value();
        const bool up = testing_support::poll_until(
            [&] {
                auto c = Client::connect(socket_);
                return c && c->attach("main").ok();
            },
            20s, 20ms);
        if (!up) throw std::runtime_error("the copy did not answer on its bridge");
    }
    ~CopiedApp() {
        (void)child_.kill(SIGKILL);
        (void)child_.wait(10s);
    }
    Client client() const {
        auto c = Client::connect(socket_);
        if (!c) throw std::runtime_error(c.error());
        if (auto key = c->attach("main"); !key) throw std::runtime_error(key.error());
        return std::move(c).value();
    }

private:
    fs::path socket_;
    process::Child child_;
};

TEST(DialogE2e, ACopyReplacedOnDiskByAnUpdateRefusesPickers) {
    TempHome home;
    testing_support::TempDir install;
    const fs::path program = install.path() / "tolvane";
    fs::copy_file(testing_support::tolvane_binary(), program);
    fs::permissions(program, fs::perms::owner_all);
    CopiedApp app(home, program);
    Client caller = app.client();
    Client user = app.client();

    // Before the update the picker opens.
    const Client::Answer before = pick(caller, user, "pick_file", {{"title", "Attach"}}, json("/x")).first;
    EXPECT_TRUE(before.ok);
    EXPECT_EQ(before.value, "/x");

    // An update writes the new program beside it and renames it over the old one.
    const fs::path staged = install.path() / ".tolvane.update";
    fs::copy_file(testing_support::tolvane_binary(), staged);
    fs::rename(staged, program);

    for (const char* command : {"pick_file", "pick_folder", "pick_files"}) {
        auto answer = caller.call(command, {{"title", "Attach"}}, 20s);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(answer->ok) << command;
        EXPECT_EQ(answer->value,
                  "[rs:dialog::run_system_picker] Tolvane was updated in the background. Restart Tolvane to finish "
                  "the update, then try again.")
            << command;
    }
    // No question was asked after the update.
    for (auto message = user.next_message(300ms); message; message = user.next_message(300ms))
        EXPECT_FALSE(message->contains("dialog")) << message->dump();
}

}  // namespace dialog_e2e_test
}  // namespace
