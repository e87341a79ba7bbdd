// The agent CLIs' own login programs: starting one and relaying its output as events.
#include "auth/harness_auth.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "commands/commands.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/calls.h"
#include "search_path/search_path.h"
#include "sidecar/harness_paths.h"
#include "tasks/tasks.h"

namespace auth {
namespace {

constexpr const char* HARNESS_LOGIN_TARGET = "tolvane_desktop_lib::auth";

// Counts the output relays of one attempt that are still running; the end event waits for none.
class RelaysRunning {
public:
    explicit RelaysRunning(int count) : running_(count) {}
    void ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        done_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return running_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int running_;
};

// Marks a relay ended however it leaves, a throw included.
struct EndsRelay {
    std::shared_ptr<RelaysRunning> relays;
    ~EndsRelay() { relays->ended(); }
};

void emit_ignoring_failure(const std::string& event, const nlohmann::json& payload) {
    try {
        platform::emit(event, payload);
    } catch (const std::exception&) {
        // The UI may be gone; the attempt goes on regardless.
    }
}

void emit_line(const std::string& event, const std::string& attempt_id, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit_ignoring_failure(event, nlohmann::json{{"attemptId", attempt_id}, {"line", utf8::lossy(line)}});
}

// Reads one stream to its end, one event per line. Bytes that are not UTF-8 become U+FFFD rather
// than ending the relay: a relay that stopped reading would kill the login program with SIGPIPE.
void relay_lines(int fd, const std::string& event, const std::string& attempt_id) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            emit_line(event, attempt_id, std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) emit_line(event, attempt_id, pending);
    ::close(fd);
}

void start_relay(int fd, std::shared_ptr<RelaysRunning> relays, const std::string& event,
                 const std::string& attempt_id) {
    if (fd < 0) {
        relays->ended();
        return;
    }
    try {
        // The core never ends the login program, so its relay may outlive the app: the quit does
        // not wait for it.
        tasks::spawn_resident(
            [fd, relays, event, attempt_id] {
                EndsRelay ends{relays};
                relay_lines(fd, event, attempt_id);
            },
            "login output relay");
    } catch (const std::exception& e) {
        ::close(fd);
        relays->ended();
        logging::warn(HARNESS_LOGIN_TARGET, std::string("login output is not relayed: ") + e.what());
    }
}

tolvane::Result<std::filesystem::path> harness_program(const std::string& harness) {
    return sidecar::resolve_harness(harness);
}

}  // namespace

tolvane::Result<LoginCommand> claude_login_command() {
    auto cli = harness_program("claude-code");
    if (!cli) return tolvane::fail(cli.error());
    return LoginCommand{*cli, {"auth", "login"}, {}};
}

tolvane::Result<LoginCommand> codex_login_command() {
    auto cli = harness_program("codex");
    if (!cli) return tolvane::fail(cli.error());
    return LoginCommand{*cli, {"login"}, {}};
}

tolvane::Result<LoginCommand> gemini_login_command() {
    return tolvane::fail("Gemini uses an API key \u2014 add it in Settings \u2192 Accounts (no sign-in flow).");
}

tolvane::Result<LoginCommand> mistral_login_command() {
    auto vibe = harness_program("mistral");
    if (!vibe) return tolvane::fail(vibe.error());
    auto node = sidecar::resolve_node_and_sidecar();
    if (!node) return tolvane::fail(node.error());
    return LoginCommand{node->node, {node->script.string(), "--mistral-login"}, {{"VIBE_BIN", vibe->string()}}};
}

void stream_login(process::Child child, const std::string& event_prefix, const std::string& attempt_id) {
    const std::string output_event = event_prefix + "-login-output";
    const std::string done_event = event_prefix + "-login-done";
    auto relays = std::make_shared<RelaysRunning>(2);
    start_relay(child.take_stdout(), relays, output_event, attempt_id);
    start_relay(child.take_stderr(), relays, output_event, attempt_id);

    auto owned = std::make_shared<process::Child>(std::move(child));
    auto finish = [owned, relays, done_event, attempt_id] {
        bool success = false;
        try {
            auto status = owned->wait();
            success = status && *status && (*status)->success();
        } catch (const std::exception& e) {
            logging::warn(HARNESS_LOGIN_TARGET, std::string("login program: the wait failed: ") + e.what());
        }
        // The end event follows the last line of both streams, even when a process the program
        // left behind keeps one open.
        relays->wait();
        emit_ignoring_failure(done_event, nlohmann::json{{"attemptId", attempt_id}, {"success", success}});
    };
    try {
        tasks::spawn_resident(finish, "login exit waiter");  // as long as the program runs, as the relays
    } catch (const std::exception& e) {
        logging::warn(HARNESS_LOGIN_TARGET, std::string("login program: its end is not awaited: ") + e.what());
    }
}

tolvane::Status start_harness_login(const std::string& harness, const std::string& attempt_id) {
    auto row = auth_for(harness);
    if (!row) return tolvane::fail(row.error());
    auto path = search_path::expanded_path_off_runtime();
    if (!path) return tolvane::fail(path.error());

    tolvane::Result<LoginCommand> command = tolvane::fail("");
    try {
        command = (*row)->login_command();
    } catch (const std::exception& e) {
        return tolvane::fail("start " + harness + " login task failed: " + e.what());
    }
    if (!command) return tolvane::fail(command.error());

    process::Options options;
    options.argv.push_back(command->program.string());
    options.argv.insert(options.argv.end(), command->args.begin(), command->args.end());
    options.env_set = command->env;
    options.env_set["PATH"] = *path;
    options.stdin_mode = process::Stdio::null;
    options.stdout_mode = process::Stdio::pipe;
    options.stderr_mode = process::Stdio::pipe;
    // The login runs the vendor's own flow; the core never ends it.
    options.kill_on_drop = false;
    auto started = process::start(options);
    if (!started) return tolvane::fail("Failed to start " + harness + " login: " + started.error());

    stream_login(std::move(started).value(), std::string((*row)->event_prefix), attempt_id);
    return {};
}

void register_harness_commands(tolvane::Commands& commands) {
    commands.add("check_harness_auth", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto status = check_harness_auth(call.required<std::string>("harness"));
        if (!status) return tolvane::Err(nlohmann::json(status.error()));
        return to_json(*status);
    });
    commands.add("start_harness_login", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto harness = call.required<std::string>("harness");
        const auto attempt_id = call.required<std::string>("attemptId");
        auto started = start_harness_login(harness, attempt_id);
        if (!started) return tolvane::Err(nlohmann::json(started.error()));
        return nullptr;
    });
}

}  // namespace auth
