// The installer through the built executable: the fake download service runs as a program of its
// own (its address as the download base, its per-run key as the updater key, the resources it made
// as the resource folder); a bridge client installs an agent over its channel while `tolvane
// listen` hears every window's events, and the local model server is installed after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "fakes/test_archives.h"
#include "support/build_paths.h"
#include "support/event_listener.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace installer_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempDir;
using testing_support::TempHome;

constexpr auto LIMIT = 60s;

// tolvane_download_fake as a child: the two lines it prints first, then one line per request.
class FakeProgram {
public:
    explicit FakeProgram(const fs::path& resources) {
        auto child = process::start({.argv = {testing_support::download_fake_binary().string(), "--resources",
                                              resources.string()},
                                     .stderr_mode = process::Stdio::inherit});
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        base_ = next_line(LIMIT).value_or("");
        key_ = next_line(10s).value_or("");
        if (base_.rfind("http://127.0.0.1:", 0) != 0 || key_.empty())
            throw std::runtime_error("tolvane_download_fake printed no address and key: " + base_);
    }
    ~FakeProgram() {
        (void)child_.kill(SIGTERM);
        (void)child_.wait(10s);
    }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;

    const std::string& base() const { return base_; }
    const std::string& key() const { return key_; }

    // Every request line printed so far (waits `quiet` for more after the last one).
    const std::vector<std::string>& requests(std::chrono::milliseconds quiet = 300ms) {
        while (auto line = next_line(quiet)) requests_.push_back(*line);
        return requests_;
    }
    std::size_t count(const std::string& line, std::chrono::milliseconds quiet = 300ms) {
        const auto& all = requests(quiet);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    std::optional<std::string> next_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{child_.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    process::Child child_;
    std::string buffer_;
    std::string base_;
    std::string key_;
    std::vector<std::string> requests_;
};

template <class Done>
bool poll_until(Done done, std::chrono::milliseconds timeout = LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string logs_of(const TempHome& home) {
    return testing_support::read_folder(home.data_home() / "com.tolvane.desktop" / "logs");
}

std::size_t connected_lines(const TempHome& home) {
    const std::string logs = logs_of(home);
    std::size_t n = 0;
    for (auto at = logs.find(" connected\n"); at != std::string::npos; at = logs.find(" connected\n", at + 1)) ++n;
    return n;
}

// The messages of channel `id` among the frames the client has queued, in order.
std::vector<json> channel_messages(bridge::Client& client, int id) {
    std::vector<json> messages;
    while (auto frame = client.next_message(500ms)) {
        if (frame->contains("channel") && frame->at("channel") == id) messages.push_back(frame->at("message"));
    }
    return messages;
}

// The events of one install on its channel: resolving, downloading (one or more, counting up to
// the artifact's size), verifying, extracting, done.
void expect_archive_install_events(const std::vector<json>& messages, std::uintmax_t artifact_size) {
    ASSERT_GE(messages.size(), 5u) << json(messages);
    EXPECT_EQ(messages.front(), json({{"event", "resolving"}}));
    std::size_t i = 1;
    std::uint64_t last = 0;
    for (; i < messages.size() && messages[i].at("event") == "downloading"; ++i) {
        const auto& data = messages[i].at("data");
        EXPECT_GE(data.at("received").get<std::uint64_t>(), last);
        last = data.at("received").get<std::uint64_t>();
        EXPECT_EQ(data.at("total"), artifact_size);
    }
    EXPECT_GT(i, 1u) << "no downloading event: " << json(messages);
    EXPECT_EQ(last, artifact_size);
    ASSERT_EQ(messages.size(), i + 3) << json(messages);
    EXPECT_EQ(messages[i], json({{"event", "verifying"}}));
    EXPECT_EQ(messages[i + 1], json({{"event", "extracting"}}));
    EXPECT_EQ(messages[i + 2], json({{"event", "done"}}));
}

TEST(InstallerE2e, AnAgentAndTheLocalModelServerInstallFromTheFakeDownloadService) {
    TempHome home;
    TempDir resources;
    FakeProgram fake(resources.path());
    const std::map<std::string, std::string> env = {
        {"TOLVANE_DOWNLOAD_BASE", fake.base()},
        {"TOLVANE_UPDATER_PUBKEY", fake.key()},
        {"TOLVANE_RESOURCE_DIR", resources.path().string()},
        // Debug lines show when the listening client has connected.
        {"TOLVANE_LOG", "debug"},
    };
    AppProcess app(home, env);
    const fs::path machine = home.data_home() / "com.tolvane.desktop" / "machine";

    // Nothing installed yet.
    const auto before = app.run_cli({"call", "tolvane_runtime_status", "{}"});
    ASSERT_EQ(before.code, 0) << before.out << before.err;
    EXPECT_EQ(before.out, "null\n");

    // Every window hears the install: a listener started first.
    const std::size_t connected = connected_lines(home);
    testing_support::EventListener listener(testing_support::tolvane_binary().string(), home, env);
    ASSERT_TRUE(poll_until([&] { return connected_lines(home) > connected; })) << "the listener never connected";
    fake.requests();
    const std::size_t manifests_before = fake.count("GET /runtimes/providers.json");

    // The calling window: its channel carries every step, then the answer is true.
    auto client = app.client("main");
    auto answer = client.call("ensure_harness", {{"tool", "claude-code"}, {"onEvent", "__CHANNEL__:7"}}, LIMIT);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->ok) << answer->frame;
    EXPECT_EQ(answer->value, true);
    const std::vector<json> messages = channel_messages(client, 7);
    const fs::path agent = machine / "agents" / "claude-code";
    EXPECT_EQ(fake.count("GET /artifacts/claude-code-1.0.0.tar.gz"), 1u);
    EXPECT_EQ(fake.count("GET /artifacts/claude-code-1.0.0.tar.gz.minisig"), 1u);
    EXPECT_EQ(fake.count("GET /runtimes/providers.json") - manifests_before, 2u);
    // The fake makes the same archive bytes from the same entries in every process.
    expect_archive_install_events(messages, testing_support::tool_archive("claude-code", "claude", "1.0.0").size());

    // What was installed, and the stamp that says how to run it.
    const auto ran = process::run({.argv = {(agent / "runtime" / "bin" / "claude").string()}}, 10s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "claude-code 1.0.0\n");
    const std::string stamp_text = testing_support::read_file(agent / "runtime.json");
    ASSERT_FALSE(stamp_text.empty());
    EXPECT_NE(stamp_text.back(), '\n');
    const json stamp = json::parse(stamp_text);
    EXPECT_EQ(stamp.at("version"), "1.0.0");
    EXPECT_EQ(stamp.at("program"), (agent / "runtime" / "bin" / "claude").string());
    EXPECT_EQ(stamp.at("args"), json::array());
    EXPECT_EQ(stamp.at("env"), json::parse(R"([["CLAUDE_DATA",")" + (agent / "runtime" / "share" / "data").string() +
                                           R"("],["ABS","/usr/share"]])"));

    // The listener: progress, then one install-done.
    std::vector<json> progress;
    std::vector<json> done;
    while (done.empty()) {
        auto event = listener.next(LIMIT);
        ASSERT_TRUE(event) << "no install-done; progress so far: " << json(progress);
        if (event->value("event", "") == "install-progress") progress.push_back(event->at("payload"));
        if (event->value("event", "") == "install-done") done.push_back(event->at("payload"));
    }
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) EXPECT_EQ(p.at("id"), "claude-code") << p;
    EXPECT_EQ(progress.back().at("phase"), "extracting") << json(progress);
    EXPECT_EQ(done.front().at("id"), "claude-code");
    EXPECT_EQ(done.front().at("ok"), true);
    EXPECT_EQ(done.front().at("worked"), true);
    EXPECT_EQ(done.front().at("version"), "1.0.0");
    EXPECT_TRUE(done.front().at("previousVersion").is_null()) << done.front();

    // Asked again: nothing to do, nothing sent, no artifact fetched.
    auto again = client.call("ensure_harness", {{"tool", "claude-code"}, {"onEvent", "__CHANNEL__:9"}}, LIMIT);
    ASSERT_TRUE(again && again->ok) << (again ? again->frame : again.error());
    EXPECT_EQ(again->value, false);
    EXPECT_TRUE(channel_messages(client, 9).empty());
    EXPECT_EQ(fake.count("GET /artifacts/claude-code-1.0.0.tar.gz"), 1u);
    // ... and no window heard of an install again: one install-done in all.
    for (auto event = listener.next(1s); event; event = listener.next(1s))
        EXPECT_EQ(event->value("event", "").rfind("install-", 0), std::string::npos) << *event;

    // The local model server, then its version in the status.
    auto model = client.call("ensure_tolvane_runtime", {{"onEvent", "__CHANNEL__:8"}}, LIMIT);
    ASSERT_TRUE(model) << model.error();
    ASSERT_TRUE(model->ok) << model->frame;
    EXPECT_EQ(model->value, true);
    expect_archive_install_events(channel_messages(client, 8),
                                  testing_support::tool_archive("llama-server", "llama-server", "0.42.0").size());
    EXPECT_EQ(fake.count("GET /artifacts/llama-server-0.42.0.tar.gz"), 1u);

    const auto after = app.run_cli({"call", "tolvane_runtime_status", "{}"});
    ASSERT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_EQ(after.out, "0.42.0\n");  // a text answer prints as plain text
    const auto server = process::run(
        {.argv = {(machine / "agents" / "mastra" / "llama-server" / "bin" / "llama-server").string()}}, 10s);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->out, "llama-server 0.42.0\n");
}

// The manifest is not signed, so what it names may answer without end: the artifact stops at the
// size its manifest record gives, or, when it gives none, at the 1 GiB cap (here at once, as the
// declared length is past it), and the signature at 8 KiB, each failing the install as too large
// with nothing installed.
TEST(InstallerE2e, AnAnswerWithoutEndStopsAtTheCap) {
    TempHome home;
    TempDir resources;
    FakeProgram fake(resources.path());
    AppProcess app(home, {{"TOLVANE_DOWNLOAD_BASE", fake.base()},
                          {"TOLVANE_UPDATER_PUBKEY", fake.key()},
                          {"TOLVANE_RESOURCE_DIR", resources.path().string()}});
    const fs::path tools = home.data_home() / "com.tolvane.desktop" / "machine" / "tools";
    struct Case {
        std::string tool;
        std::string error;
    };
    const std::string artifacts = fake.base() + "/artifacts/";
    const std::vector<Case> cases = {
        {"oversized-tool", "download " + artifacts + "oversized-tool-1.0.0.tar.gz: too large (over 1073741824 bytes)"},
        {"endless-sig-tool", "read sig: too large (over 8192 bytes)"},
        {"endless-tool", "download " + artifacts + "endless-tool-1.0.0.tar.gz: too large (over " +
                             std::to_string(testing_support::tool_archive("endless-tool", "endless-tool", "1.0.0").size()) +
                             " bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const auto answer = app.run_cli({"call", "ensure_harness", json{{"tool", c.tool}, {"onEvent", "__CHANNEL__:1"}}.dump()}, LIMIT);
        EXPECT_EQ(answer.code, 1) << answer.out << answer.err;
        EXPECT_EQ(answer.err, c.error + "\n");
        EXPECT_FALSE(fs::exists(tools / c.tool));
        EXPECT_FALSE(fs::exists(tools / (c.tool + ".json")));
    }
    EXPECT_TRUE(app.running());
}

}  // namespace installer_e2e_test
}  // namespace
