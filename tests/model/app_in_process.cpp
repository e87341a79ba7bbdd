// The app as a child forked from the driver: the library with the window's state rebuilt from the
// driver's record, the real command dispatcher, and every test hook of the session road asking the
// driver whether to go on.
//
// The driver keeps no thread of its own, so the fork copies nothing half done; the child is a whole
// app of its own from there (its threads, its pool, its first open of each repository), and a new
// child after a kill is a new run, as a restart is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "app/setup.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/restore.h"
#include "checkpoint/setup.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/unfinished_writes.h"
#include "commands/commands.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "model/app.h"
#include "model/hook_wiring.h"
#include "model/world.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/load.h"
#include "platform/calls.h"
#include "platform/write_beside.h"
#include "runtime/git.h"
#include "sessions/context.h"
#include "sessions/folder_write.h"
#include "sessions/leave.h"
#include "sessions/resolution.h"
#include "sessions/save.h"
#include "support/process_tree.h"
#include "support/slow_git.h"
#include "tolvane_git/runner.h"
#include "workspace_open/commands.h"

namespace model_trials {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---- lines over the socket ----------------------------------------------------------------------

bool write_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- the child ----------------------------------------------------------------------------------

tolvane::WindowState window_of(const Record& record) {
    tolvane::WindowState window;
    window.workspace_folder = record.folder;
    window.working_folder = record.folder;
    for (const SessionRecord& one : record.sessions) {
        tolvane::Session session;
        session.id = one.id;
        session.name = one.name;
        session.branch = one.branch;
        session.worktree_path = one.worktree;
        if (!one.fork_point.empty()) session.fork_point = one.fork_point;
        session.conversations.add(tolvane::Conversation::create());
        window.sessions.push_back(std::move(session));
    }
    if (!window.sessions.empty()) window.active_session_id = window.sessions.front().id;
    return window;
}

json sessions_of_window() {
    json out = json::array();
    auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
    auto it = windows->find("main");
    if (it == windows->end()) return out;
    for (const tolvane::Session& session : it->second.sessions)
        out.push_back({session.id, session.name, session.branch, session.worktree_path,
                       session.fork_point.value_or("")});
    return out;
}

// One command through the dispatcher, answered as {ok, value}.
json dispatch(const tolvane::Commands& commands, const std::string& name, const json& args, const std::string& window) {
    auto answer = std::make_shared<std::promise<json>>();
    auto got = answer->get_future();
    platform::Call call;
    call.name = name;
    call.args = args;
    call.window = window;
    call.origin = platform::APP_ORIGIN;
    call.responder = platform::Responder([answer](bool ok, const platform::Answer& value) {
        answer->set_value(json{{"ok", ok}, {"value", json(value)}});
    });
    if (!tolvane::dispatch_command(commands, call)) return json{{"ok", false}, {"value", "command not handled: " + name}};
    return got.get();
}

// A turn: what an agent's turn does with the session at its start and its end.
json turn(const std::string& worktree) {
    auto gitdir = checkpoint::project_gitdir(worktree);
    if (!gitdir) return json{{"ok", false}, {"value", gitdir.error()}};
    checkpoint::put_back_if_noted(*gitdir, worktree);
    auto made = checkpoint::checkpoint_changes(worktree, *gitdir, {}, "Changes");
    if (!made) return json{{"ok", false}, {"value", made.error()}};
    json value = json::object();
    value["checkpoint"] = made->checkpoint ? json(made->checkpoint->id) : json(nullptr);
    value["over_budget"] = made->over_budget;
    return json{{"ok", true}, {"value", value}};
}

json run_request(const tolvane::Commands& commands, const json& request, const fs::path& scratch) {
    std::optional<GitLimit> limit;
    if (request.contains("git_limit")) {
        const json& g = request["git_limit"];
        limit = GitLimit{g.at(0).get<int>(), g.at(1).get<int>(), g.at(2).get<int>()};
        tolvane_git::set_git_time_limit(std::chrono::milliseconds(limit->limit_ms));
        const fs::path wrapper = testing_support::write_slow_git(scratch / "slow-git", limit->slow_call,
                                                                 std::chrono::milliseconds(limit->slow_wait_ms));
        runtime::store_resolved_git(runtime::Resolved{wrapper, {}, {}});
    }
    json answer = request.value("turn", false) ? turn(request["args"].at("path").get<std::string>())
                                               : dispatch(commands, request["command"].get<std::string>(),
                                                          request["args"], request.value("window", "main"));
    if (limit) {
        tolvane_git::set_git_time_limit(std::nullopt);
        runtime::store_resolved_git(std::nullopt);
    }
    answer["sessions"] = sessions_of_window();
    return answer;
}

[[noreturn]] void child_main(int fd, const Record& record, bool restart, const fs::path& scratch) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    logging::Settings log;
    log.max_level = logging::Level::info;
    logging::init(log);
    tolvane::managed::clear();
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    (void)accounts::set_current("model");
    tolvane::Commands commands;
    sessions::register_commands(commands);
    checkpoint::register_commands(commands);
    // A window moved onto a folder in place (how a second window comes onto a folder one shows).
    workspace_open::register_commands(commands);
    auto& app = tolvane::managed::get<tolvane::AppState>();
    if (restart) {
        // What the app's start-up does: the sessions an earlier run was killed creating or removing
        // finished, then the windows as the saved window list and their folder's record bring them
        // back, then the folders swept before any window works in them.
        tolvane::finish_session_changes();
        const std::string folder = record.folder.string();
        // The saved window list's windows (one per folder, as the start-up loads them) in the
        // start-up's order, each from its folder's record; with none saved, the window on the folder.
        std::vector<project_records::PersistedWindow> saved = persistence::load_windows(app);
        if (saved.empty()) saved.push_back(persistence::persisted_window_for(app, "main", folder));
        for (const auto& window : persistence::plan_window_restore(std::move(saved))) {
            const std::string on = window.folder.value_or(folder);
            app.windows.lock()->insert_or_assign(
                window.label, persistence::window_state_from_persisted(
                                  window, [&](const std::string& id) { return conversation_files::load(on, id); },
                                  [](const std::string&) { return std::optional<std::uint64_t>(); }));
        }
        tolvane::sweep_staged_copies();
        tolvane::put_back_unfinished_writes();
    } else {
        app.windows.lock()->insert_or_assign("main", window_of(record));
    }
    wire_hooks(fd);
    const auto answer_to = [&commands, &scratch](const std::string& text) {
        json answer;
        try {
            answer = run_request(commands, json::parse(text), scratch);
        } catch (const std::exception& e) {
            answer = json{{"ok", false}, {"value", std::string("the trial's request failed: ") + e.what()},
                          {"crashed", true}};
        }
        return answer;
    };
    // A second operation the driver starts at a hook of the first runs on a thread of its own; the
    // driver's next request waits for both answers, so the socket is read by one thread at a time.
    std::thread second;
    on_start_request([&](const std::string& text) {
        second = std::thread([answer_to, text] { (void)tell_driver("answer2 " + answer_to(text).dump()); });
    });
    if (!tell_driver("ready " + sessions_of_window().dump())) ::_exit(3);
    std::string text;
    while (hear_driver(text)) {
        const json answer = answer_to(text);
        if (!tell_driver("answer " + answer.dump())) break;
        if (second.joinable()) second.join();
    }
    std::fflush(stdout);
    ::_exit(0);
}

// ---- the driver's side --------------------------------------------------------------------------

// How many threads this process runs (a fork must copy no other thread, which could hold a lock).
int thread_count() {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); ++it) ++count;
    return count;
}

class InProcessApp : public App {
public:
    explicit InProcessApp(fs::path log) : log_(std::move(log)) {}
    ~InProcessApp() override { stop(); }

    void start(const Record& record, bool restart) override {
        stop();
        if (thread_count() != 1) throw std::runtime_error("the driver runs threads: it cannot fork the app");
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        std::fflush(stdout);
        std::fflush(stderr);
        const fs::path scratch = log_.parent_path();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(ends[0]);
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            child_main(ends[1], record, restart, scratch);
        }
        ::close(ends[1]);
        pid_ = pid;
        fd_ = ends[0];
        buffer_.clear();
        std::string ready;
        if (!read_until(ready, std::chrono::steady_clock::now() + std::chrono::seconds(120)) ||
            !ready.starts_with("ready "))
            throw std::runtime_error("the app did not start: " + ready);
        // What the window holds once the app has started: after a restart, what its folder's
        // record brought back.
        held_.reset();
        if (restart) {
            held_.emplace();
            for (const json& s : json::parse(ready.substr(6)))
                held_->push_back({s[0].get<std::string>(), s[1].get<std::string>(), s[2].get<std::string>(),
                                  s[3].get<std::string>(), s[4].get<std::string>()});
        }
    }

    std::optional<std::vector<SessionRecord>> sessions() override { return held_; }

    Reply call(const Request& request, const Timed& timed, const AtHook& at_hook) override {
        const auto& kill_after = timed.kill_after;
        Reply reply;
        json sent{{"command", request.command}, {"args", request.args}, {"turn", request.turn}};
        if (request.git_limit)
            sent["git_limit"] = {request.git_limit->limit_ms, request.git_limit->slow_call,
                                 request.git_limit->slow_wait_ms};
        if (!request.window.empty()) sent["window"] = request.window;
        const auto started = std::chrono::steady_clock::now();
        if (!write_line(fd_, sent.dump())) {
            reply.crashed = true;
            reply.crash = "the app is gone before the operation";
            return reply;
        }
        const auto limit = started + request.limit;
        const auto kill_at = kill_after ? started + *kill_after : limit;
        // The edit by time, while it is still to be made.
        bool edit_pending = timed.edit_after && timed.edit;
        const auto edit_at = edit_pending ? started + *timed.edit_after : limit;
        std::string last_hook;  // the last hook the child reached, for what a kill by time met
        bool first_answered = false;
        for (;;) {
            std::string line;
            auto next = std::min(kill_at, limit);
            if (edit_pending && edit_at < next) next = edit_at;
            const bool got = read_until(line, next);
            if (!first_answered)
                reply.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (!got && timed_out_ && edit_pending && edit_at < std::min(kill_at, limit)) {
                // The actor's edit, made while the app goes on with its work.
                edit_pending = false;
                timed.edit();
                reply.edited_by_time = true;
                continue;
            }
            if (!got) {
                if (!timed_out_) {
                    reply.crashed = true;
                    reply.crash = "the app ended during the operation (" + ended_how() + ")";
                    return reply;
                }
                if (kill_after && std::chrono::steady_clock::now() < limit) {
                    reply.killed = true;
                    reply.killed_where = "after " + std::to_string(kill_after->count()) + " ms";
                    reply.kill_met = last_hook.empty() ? "the app at work before any hook"
                                                       : "the app at work past " + last_hook;
                } else {
                    reply.over_time = true;
                }
                reply.left_running = kill_tree();
                return reply;
            }
            if (line.starts_with("hook ")) {
                const json call = json::parse(line.substr(5));
                const HookCall hook{call.at(0).get<std::string>(), call.at(1).get<std::string>()};
                last_hook = hook.hook + (hook.path.empty() ? "" : " (" + hook.path + ")");
                if (first_answered) {
                    // The second operation's hook, after the first answered: on at once.
                    if (!write_line(fd_, "go")) {
                        reply.crashed = true;
                        reply.crash = "the app ended at a hook";
                        return reply;
                    }
                    continue;
                }
                if (!at_hook(hook)) {
                    reply.killed = true;
                    reply.killed_where = "at " + last_hook;
                    reply.kill_met = "the app standing at " + last_hook;
                    reply.left_running = kill_tree();
                    return reply;
                }
                if (timed.second && !reply.second_started && timed.second_at && timed.second_at(hook)) {
                    json second{{"command", timed.second->command}, {"args", timed.second->args}, {"turn", false}};
                    if (!timed.second->window.empty()) second["window"] = timed.second->window;
                    reply.second_started = true;
                    reply.second = std::make_shared<Reply>();
                    if (!write_line(fd_, "start " + second.dump())) {
                        reply.crashed = true;
                        reply.crash = "the app ended at a hook";
                        return reply;
                    }
                }
                if (!write_line(fd_, "go")) {
                    reply.crashed = true;
                    reply.crash = "the app ended at a hook";
                    return reply;
                }
                continue;
            }
            const bool first = line.starts_with("answer ");
            if (first || (line.starts_with("answer2 ") && reply.second)) {
                Reply& to = first ? reply : *reply.second;
                const json answer = json::parse(line.substr(first ? 7 : 8));
                to.answered = true;
                to.ok = answer.value("ok", false);
                to.value = answer.value("value", json());
                if (answer.value("crashed", false)) {
                    to.crashed = true;
                    to.crash = to.value.dump();
                }
                for (const json& s : answer["sessions"])
                    to.sessions.push_back({s[0].get<std::string>(), s[1].get<std::string>(), s[2].get<std::string>(),
                                           s[3].get<std::string>(), s[4].get<std::string>()});
                to.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
                if (first) first_answered = true;
                if (first_answered && (!reply.second || reply.second->answered)) return reply;
                continue;
            }
            reply.crashed = true;
            reply.crash = "the app said: " + line;
            kill_tree();
            return reply;
        }
    }

    void stop() override {
        if (pid_ > 0) kill_tree();
    }

    std::vector<HookDraw> reaches(OpKind kind, FolderKind folder_kind, bool in_folder) const override {
        return hooks_called(kind, folder_kind, in_folder);
    }

private:
    // Reads a line until `deadline`; false at the end of the stream or the deadline (`timed_out_`).
    bool read_until(std::string& line, std::chrono::steady_clock::time_point deadline) {
        timed_out_ = false;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return false;
            }
            pollfd ready{fd_, POLLIN, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    std::string ended_how() {
        int raw = 0;
        if (::waitpid(pid_, &raw, 0) != pid_) return "unknown";
        pid_ = -1;
        ::close(fd_);
        fd_ = -1;
        if (WIFSIGNALED(raw)) return std::string("signal ") + ::strsignal(WTERMSIG(raw));
        return "exit " + std::to_string(WEXITSTATUS(raw));
    }

    // Stops the app and everything it started, kills them all, reaps the app and waits for the
    // processes left running (a git child still writing). Answers how many were left.
    int kill_tree() {
        testing_support::stop_and_kill_tree(pid_);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        const int left = testing_support::wait_for_orphans(own_children());
        pid_ = -1;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return left;
    }

    fs::path log_;
    std::optional<std::vector<SessionRecord>> held_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    bool timed_out_ = false;
};

}  // namespace

std::unique_ptr<App> in_process_app(fs::path log) { return std::make_unique<InProcessApp>(std::move(log)); }

}  // namespace model_trials
