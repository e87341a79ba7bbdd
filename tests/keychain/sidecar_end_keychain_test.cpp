// The end of a sidecar the app itself brings about, through the built program with the fake
// sidecar and a sign-in in the real keychain. A quit (SIGTERM) while a turn is open ends the
// sidecar and everything it started even when it ignores the end of its input or has stopped
// reading, and the next start shows that turn closed with the "interrupted" notice. A sidecar
// that stops reading in a chat is ended by the write limit (shortened here through
// TOLVANE_SIDECAR_WRITE_LIMIT_MS), and every message sent to it then ends as a failed turn with
// the time-out text, those whose lines had already gone into its pipe included.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keychain/keychain_fixture.h"
#include "keychain/signed_in_app.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/installed_harness.h"
#include "support/poll.h"
#include "support/process_scan.h"
#include "support/temp_home.h"

namespace {
namespace sidecar_end_keychain_test {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::bytes_in_stdin_pipe;
using testing_support::call_ok;
using testing_support::FakeSidecar;
using testing_support::poll_until;
using testing_support::TempHome;
namespace fs = std::filesystem;

constexpr const char* ACCOUNT = "user_01";
constexpr auto LIMIT = 60s;
const std::string TIMED_OUT = "Failed to send to sidecar: timed out";

// A signed-in home with the claude harness installed and a folder to work in.
struct SignedInHome {
    TempHome home;
    fs::path folder = home.root() / "Site";
    SignedInHome() {
        EXPECT_TRUE(keychain_testing::sign_in(home, ACCOUNT, {{"userId", ACCOUNT}, {"exp", 4102444800}}, "rt"));
        testing_support::install_claude_harness(home);
        testing_support::write_file(folder / "index.md", "# Site\n");
    }
};

// A session on the folder in the window "main"; answers its conversation.
std::string open_chat(const AppProcess& app, const fs::path& folder) {
    call_ok(app, "main", "set_working_directory", ordered_json{{"path", folder.string()}});
    const ordered_json created = call_ok(app, "main", "create_session", ordered_json::object());
    call_ok(app, "main", "switch_session", ordered_json{{"sessionId", created.value("id", "")}});
    const ordered_json init = call_ok(app, "main", "get_window_init", ordered_json::object());
    EXPECT_TRUE(init["active_conversation_id"].is_string()) << init.dump();
    return init.value("active_conversation_id", "");
}

// Sends `message` in the chat `conversation` of the window "main", to the agent "claude".
void send_message(const AppProcess& app, const std::string& conversation, const std::string& message) {
    call_ok(app, "main", "send_chat_message",
            ordered_json{{"conversationId", conversation}, {"message", message}, {"provider", "claude"}});
}

json slice_of(const AppProcess& app, const std::string& conversation) {
    const ordered_json slice =
        call_ok(app, "main", "read_slice", ordered_json{{"conversationId", conversation}, {"limit", 1000}});
    return json::parse(slice.dump());
}

std::vector<json> turns_with(const json& slice, const std::string& role) {
    std::vector<json> found;
    for (const json& turn : slice.value("turns", json::array()))
        if (turn.value("role", "") == role) found.push_back(turn);
    return found;
}

std::size_t failed_with(const json& slice, const std::string& message) {
    std::size_t n = 0;
    for (const json& turn : turns_with(slice, "agent"))
        if (turn.value("status", "") == "failed" && turn.value("error", json::object()).value("message", "") == message) ++n;
    return n;
}

// One word per turn, for failure messages: "request", "agent:<status>[:<error>]", "notice:<reason>".
std::string summary(const json& slice) {
    std::string out;
    for (const json& turn : slice.value("turns", json::array())) {
        std::string word = turn.value("role", "?");
        if (word == "agent") {
            word += ":" + turn.value("status", "");
            if (turn.contains("error")) word += ":" + turn["error"].value("message", "");
        }
        if (word == "notice") word += ":" + turn.value("reason", "");
        out += word + " ";
    }
    return out;
}

// The records of the conversation's log, one parsed line each.
std::vector<json> log_records(const TempHome& home, const std::string& conversation) {
    std::vector<json> records;
    const fs::path workspaces = home.app_data() / "accounts" / ACCOUNT / "data" / "workspaces";
    std::error_code ec;
    for (const auto& workspace : fs::directory_iterator(workspaces, ec)) {
        const fs::path log = workspace.path() / "conversations" / conversation / "transcript" / "log.jsonl";
        if (!fs::exists(log)) continue;
        const std::string text = testing_support::read_file(log);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t lf = text.find('\n', start);
            if (lf == std::string::npos) break;
            records.push_back(json::parse(text.substr(start, lf - start), nullptr, false));
            start = lf + 1;
        }
    }
    return records;
}

// A process the test watches through a pidfd, so a pid used again is never taken for it; killed
// when the test ends should it still run (the fault under test left it behind).
class Watched {
public:
    explicit Watched(int pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Watched() {
        if (fd_ < 0) return;
        ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
        ::close(fd_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    bool watching() const { return fd_ >= 0; }
    // Whether it has ended within `within`.
    bool ended(std::chrono::milliseconds within) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
    }
    int pid() const { return pid_; }

private:
    int pid_;
    int fd_;
};

// `count` answer_tool_call frames of `bytes` bytes each, written at once on one connection: lines
// for the sidecar that record nothing in the conversation.
std::string tool_answer_frames(bridge::Client& client, int count, std::size_t bytes) {
    std::string frames;
    for (int i = 0; i < count; ++i)
        frames += json{{"id", client.next_id()},
                       {"key", client.key()},
                       {"cmd", "answer_tool_call"},
                       {"args", {{"requestId", "r-" + std::to_string(i)}, {"result", std::string(bytes, 'a')}}}}
                      .dump() +
                  "\n";
    return frames;
}

// `count` send_chat_message frames of `bytes` bytes each, written at once on one connection.
std::string send_frames(bridge::Client& client, const std::string& conversation, int count, std::size_t bytes) {
    std::string frames;
    for (int i = 0; i < count; ++i)
        frames += json{{"id", client.next_id()},
                       {"key", client.key()},
                       {"cmd", "send_chat_message"},
                       {"args", {{"conversationId", conversation},
                                 {"provider", "claude"},
                                 {"message", "queued " + std::to_string(i) + " " + std::string(bytes, 'a')}}}}
                      .dump() +
                  "\n";
    return frames;
}

struct QuitCase {
    const char* name;
    bool outlives;      // the fake minds neither the end of its input nor the loss of its reader
    const char* steps;  // the first message's steps, after its turn opened and a grandchild was left
    int queued;         // lines sent after it, filling the pipe of a sidecar that reads no more
};

TEST(SidecarEndKeychain, AQuitEndsTheSidecarAndWhatItStartedAndTheOpenTurnIsInterrupted) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    const std::vector<QuitCase> cases = {
        {"a sidecar that ignores the end of its input, mid-flood", true,
         R"({"stream":{"bytes":1000000000,"chunk":64,"everyMs":2}})", 0},
        {"a sidecar that stopped reading with sends queued", false, R"({"hang":true})", 40},
    };
    for (const QuitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SignedInHome signed_in;
        FakeSidecar fake;
        if (c.outlives) fake.set_outlives_the_app();
        auto env = fake.env();
        env["GIT_CONFIG_NOSYSTEM"] = "1";
        std::optional<AppProcess> app(std::in_place, signed_in.home, env);
        const std::string conversation = open_chat(*app, signed_in.folder);
        ASSERT_FALSE(conversation.empty());

        // The turn opens and leaves a grandchild holding the sidecar's output, then floods or hangs.
        const std::string prompt = std::string(R"(@fake [{"open":{}},{"holdStdout":600000},)") + c.steps + "]";
        send_message(*app, conversation, prompt);
        ASSERT_TRUE(poll_until([&] { return fake.holder_pids().size() == 1; }, LIMIT)) << "no grandchild";
        ASSERT_TRUE(poll_until([&] { return turns_with(slice_of(*app, conversation), "agent").size() == 1; }, LIMIT));
        ASSERT_EQ(fake.start_lines().size(), 1u);
        const Watched sidecar(json::parse(fake.start_lines().at(0)).at("pid").get<int>());
        const Watched grandchild(fake.holder_pids().at(0));
        ASSERT_TRUE(sidecar.watching() && grandchild.watching());

        std::optional<bridge::Client> sender;
        if (c.queued > 0) {
            sender.emplace(app->client());
            ASSERT_TRUE(sender->send_raw(tool_answer_frames(*sender, c.queued, 16 << 10)));
            EXPECT_TRUE(poll_until([&] { return bytes_in_stdin_pipe(sidecar.pid()) >= 3 * (16 << 10); }, LIMIT))
                << "the lines never filled the sidecar's pipe";
        }

        ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
        const auto ended = app->wait_for_exit(LIMIT);
        ASSERT_TRUE(ended) << "the app did not end";
        EXPECT_EQ(ended->text(), "exit code 0");
        // Nothing the app started outlives it: not the sidecar, not what the sidecar started.
        EXPECT_TRUE(sidecar.ended(10s)) << "the sidecar " << sidecar.pid() << " still runs after the app ended";
        EXPECT_TRUE(grandchild.ended(10s)) << "the sidecar's child " << grandchild.pid() << " still runs";
        sender.reset();
        app.reset();
        // The quit says what it ended, and takes that end for the stop it is, not a crash.
        const std::string logs = testing_support::read_folder(signed_in.home.app_data() / "logs");
        EXPECT_NE(logs.find("(generation 0) was still running when the quit's grace ended; ended with its process group"),
                  std::string::npos)
            << logs.substr(logs.size() > 4000 ? logs.size() - 4000 : 0);
        EXPECT_NE(logs.find("Sidecar process exited after a stop"), std::string::npos);
        EXPECT_EQ(logs.find("Sidecar process exited unexpectedly"), std::string::npos);

        // The next start shows the turn closed as aborted, and the notice after it. Its sidecar is
        // an ordinary one, which no end of the test can leave behind.
        fake.set_start("");
        fake.set("outliveApp", false);
        AppProcess again(signed_in.home, env);
        json slice;
        ASSERT_TRUE(poll_until(
            [&] {
                slice = slice_of(again, conversation);
                return !turns_with(slice, "agent").empty();
            },
            LIMIT))
            << summary(slice);
        const json first = turns_with(slice, "agent").front();
        EXPECT_EQ(first.value("status", ""), "aborted") << summary(slice);
        bool noticed = false;
        for (const json& notice : turns_with(slice, "notice"))
            if (notice.value("reason", "") == "interrupted" && notice.value("seq", 0) > first.value("seq", 0)) noticed = true;
        EXPECT_TRUE(noticed) << summary(slice);
        // In the log itself: the turn's end record, then the notice.
        const std::vector<json> records = log_records(signed_in.home, conversation);
        std::vector<std::string> after_open;
        bool open_seen = false;
        for (const json& record : records) {
            if (record.value("s", 0) == first.value("seq", 0) && record.value("t", "") == "turn") open_seen = true;
            else if (open_seen && (record.value("t", "") == "end" || record.value("t", "") == "note"))
                after_open.push_back(record.value("t", "") + ":" + record.value("st", record.value("rsn", "")));
        }
        EXPECT_EQ(after_open, (std::vector<std::string>{"end:aborted", "note:interrupted"}));
        EXPECT_EQ(again.terminate().text(), "exit code 0");
    }
}

// A sidecar that ends by itself once the quit closes its input, as an ordinary one does, leaves a
// child of its own behind in its process group (a tool's or a server's process that minds nothing
// of that end): it goes with the app too.
TEST(SidecarEndKeychain, AQuitEndsWhatASidecarThatEndedByItselfLeftInItsGroup) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    SignedInHome signed_in;
    FakeSidecar fake;
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    std::optional<AppProcess> app(std::in_place, signed_in.home, env);
    const std::string conversation = open_chat(*app, signed_in.folder);
    ASSERT_FALSE(conversation.empty());
    send_message(*app, conversation, R"(@fake [{"open":{}},{"holdStdout":600000}])");
    ASSERT_TRUE(poll_until([&] { return fake.holder_pids().size() == 1; }, LIMIT)) << "no grandchild";
    const Watched sidecar(json::parse(fake.start_lines().at(0)).at("pid").get<int>());
    const Watched grandchild(fake.holder_pids().at(0));
    ASSERT_TRUE(sidecar.watching() && grandchild.watching());

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    const auto ended = app->wait_for_exit(LIMIT);
    ASSERT_TRUE(ended) << "the app did not end";
    EXPECT_EQ(ended->text(), "exit code 0");
    EXPECT_TRUE(sidecar.ended(10s)) << "the sidecar " << sidecar.pid() << " still runs after the app ended";
    EXPECT_TRUE(grandchild.ended(10s)) << "the sidecar's child " << grandchild.pid() << " still runs";
}

// A restart (the update's "restart now") replaces the process image in place: the sidecar of the
// run before is ended first, as at a quit, even one that ignores the end of its input, and the
// restarted app shows its open turn closed with the "interrupted" notice.
TEST(SidecarEndKeychain, ARestartEndsTheSidecarOfTheRunBeforeAndItsOpenTurnIsInterrupted) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    SignedInHome signed_in;
    FakeSidecar fake;
    fake.set_outlives_the_app();
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    AppProcess app(signed_in.home, env);
    const std::string conversation = open_chat(app, signed_in.folder);
    ASSERT_FALSE(conversation.empty());
    send_message(app, conversation, R"(@fake [{"open":{}},{"hang":true}])");
    ASSERT_TRUE(poll_until([&] { return turns_with(slice_of(app, conversation), "agent").size() == 1; }, LIMIT));
    const Watched sidecar(json::parse(fake.start_lines().at(0)).at("pid").get<int>());
    ASSERT_TRUE(sidecar.watching());

    const pid_t before = app.pid();
    auto restarted = app.client("main").call("plugin:process|restart", json::object(), LIMIT);
    ASSERT_TRUE(restarted) << restarted.error();
    ASSERT_TRUE(restarted->ok) << restarted->value.dump();
    // The same process image starts again: its new bridge answers.
    json slice;
    ASSERT_TRUE(poll_until(
        [&] {
            const auto read = app.run_cli({"call", "--window", "main", "read_slice",
                                           json{{"conversationId", conversation}, {"limit", 1000}}.dump()});
            if (read.code != 0) return false;
            slice = json::parse(read.out, nullptr, false);
            return slice.is_object();
        },
        LIMIT));
    EXPECT_EQ(app.pid(), before);
    EXPECT_TRUE(sidecar.ended(10s)) << "the sidecar " << sidecar.pid() << " of the run before still runs";
    const auto agents = turns_with(slice, "agent");
    ASSERT_EQ(agents.size(), 1u) << summary(slice);
    EXPECT_EQ(agents.front().value("status", ""), "aborted") << summary(slice);
    bool noticed = false;
    for (const json& notice : turns_with(slice, "notice"))
        if (notice.value("reason", "") == "interrupted") noticed = true;
    EXPECT_TRUE(noticed) << summary(slice);
    fake.set_start("");
    fake.set("outliveApp", false);
    EXPECT_EQ(app.terminate().text(), "exit code 0");
}

TEST(SidecarEndKeychain, TheWriteLimitEndsASidecarThatStoppedReadingAndEverySendToItFails) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    SignedInHome signed_in;
    FakeSidecar fake;
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    // Long enough for every send to be queued before it passes, on a slow machine too: a send that
    // came after it would start a new sidecar.
    env["TOLVANE_SIDECAR_WRITE_LIMIT_MS"] = "4000";
    AppProcess app(signed_in.home, env);
    const std::string conversation = open_chat(app, signed_in.folder);
    ASSERT_FALSE(conversation.empty());

    // The first message's turn opens, and the sidecar reads nothing more.
    send_message(app, conversation, R"(@fake [{"open":{}},{"hang":true}])");
    ASSERT_TRUE(poll_until([&] { return turns_with(slice_of(app, conversation), "agent").size() == 1; }, LIMIT));
    const Watched sidecar(json::parse(fake.start_lines().at(0)).at("pid").get<int>());

    // More messages than its pipe holds, on one connection: the first few fit in the pipe and are
    // answered at once; the rest wait, until the limit ends the sidecar.
    constexpr int SENDS = 30;
    auto sender = app.client();
    ASSERT_TRUE(sender.send_raw(send_frames(sender, conversation, SENDS, 8000)));
    int ok = 0, timed_out = 0;
    for (int answered = 0; answered < SENDS;) {
        auto frame = sender.read_frame(LIMIT);
        ASSERT_TRUE(frame) << "answered " << answered << " of " << SENDS << ": " << frame.error();
        if (!frame->contains("id")) continue;
        ++answered;
        if (frame->contains("ok")) ++ok;
        else if (frame->value("err", json()) == TIMED_OUT) ++timed_out;
        else ADD_FAILURE() << frame->dump();
    }
    EXPECT_GE(ok, 1) << "no line went into the pipe: the case under test did not arise";
    EXPECT_EQ(ok + timed_out, SENDS);
    EXPECT_TRUE(sidecar.ended(LIMIT)) << "the write limit did not end the sidecar";
    EXPECT_EQ(fake.start_lines().size(), 1u) << "a send came after the limit had passed";

    // Every message ends as a failed turn with the time-out text, those answered ok as well (the
    // turn that was open ended, aborted, when the next request came).
    json slice;
    poll_until(
        [&] {
            slice = slice_of(app, conversation);
            return failed_with(slice, TIMED_OUT) >= static_cast<std::size_t>(SENDS);
        },
        LIMIT);
    EXPECT_EQ(turns_with(slice, "request").size(), static_cast<std::size_t>(SENDS + 1)) << summary(slice);
    EXPECT_EQ(failed_with(slice, TIMED_OUT), static_cast<std::size_t>(SENDS)) << summary(slice);
    const auto agents = turns_with(slice, "agent");
    ASSERT_EQ(agents.size(), static_cast<std::size_t>(SENDS + 1)) << summary(slice);
    EXPECT_EQ(agents.front().value("status", ""), "aborted") << summary(slice);

    // The next message starts a new sidecar, and its turn completes.
    send_message(app, conversation, "@fake hello");
    EXPECT_TRUE(poll_until(
        [&] {
            slice = slice_of(app, conversation);
            const auto now = turns_with(slice, "agent");
            return now.size() == agents.size() + 1 && now.back().value("status", "") == "complete";
        },
        LIMIT))
        << summary(slice);
    EXPECT_EQ(fake.start_lines().size(), 2u);
}

}  // namespace sidecar_end_keychain_test
}  // namespace
