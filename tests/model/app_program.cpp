// The app as the trials' own build of the program (`tolvane_model_app`), driven through its
// bridge: each operation a command of the folder's window, its answer awaited on a thread of its
// own while the driver hears the program's hooks on a socket the program's environment names
// (model/hook_wiring.h). At each hook the program's calling thread waits while the driver decides:
// an edit then (the user saving a file at that moment), a kill, or on. A kill is a power cut's:
// every process stopped, then killed, and what outlived it waited for; the restart is the program
// started again, which sweeps what it staged and puts back unfinished writes itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "model/app.h"
#include "model/hook_wiring.h"
#include "model/world.h"
#include "support/app_process.h"
#include "support/process_tree.h"
#include "support/slow_git.h"
#include "support/temp_home.h"

namespace model_trials {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The driver's end of the hooks: a socket the program connects to, served on a thread of its own.
// While an operation runs (`begin` to `end`) each hook the program reaches waits in `next` for the
// driver's thread to decide; outside one the program goes on at once (its start-up sweeps, its
// watchers' snapshots between operations).
class HookServer {
public:
    explicit HookServer(fs::path path) : path_(std::move(path)) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listen_ < 0 || path_.native().size() >= sizeof address.sun_path)
            throw std::runtime_error("can't make the hooks' socket " + path_.string());
        std::memcpy(address.sun_path, path_.c_str(), path_.native().size() + 1);
        std::error_code ec;
        fs::remove(path_, ec);
        if (::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 8) != 0)
            throw std::runtime_error("can't listen on " + path_.string() + ": " + std::strerror(errno));
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~HookServer() {
        const char stop = 's';
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    HookServer(const HookServer&) = delete;
    HookServer& operator=(const HookServer&) = delete;

    const fs::path& path() const { return path_; }
    int connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

    // An operation begins: hooks wait for the driver until `end`.
    void begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = true;
        answered_ = false;
    }
    // It ended: what still waits goes on.
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        for (auto& waiting : queue_) waiting.decided.set_value(true);
        queue_.clear();
        changed_.notify_all();
    }
    // The operation's answer came (from the bridge's thread).
    void answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = true;
        changed_.notify_all();
    }

    struct Waiting {
        HookCall call;
        std::promise<bool> decided;
    };
    // Waits until a hook waits, the answer came or `until` passed: the hook (taken), or none.
    std::optional<Waiting> next(std::chrono::steady_clock::time_point until, bool& answered) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, until, [&] { return answered_ || !queue_.empty(); });
        answered = answered_;
        if (queue_.empty()) return std::nullopt;
        Waiting first = std::move(queue_.front());
        queue_.pop_front();
        return first;
    }

private:
    void serve() {
        std::vector<int> open;
        std::map<int, std::string> buffers;
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (int fd : open) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    open.push_back(fd);
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++connections_;
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char chunk[4096];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0 && !(n < 0 && errno == EINTR)) {
                    ::close(fd);
                    std::erase(open, fd);
                    buffers.erase(fd);
                    continue;
                }
                if (n < 0) continue;
                std::string& buffer = buffers[fd];
                buffer.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                    const std::string line = buffer.substr(0, end);
                    buffer.erase(0, end + 1);
                    if (!line.starts_with("hook ")) continue;
                    const json call = json::parse(line.substr(5), nullptr, false);
                    if (!call.is_array() || call.size() != 2) continue;
                    // A hook the driver kills the program at gets no answer: it is stopped where it
                    // stands, its socket then closed.
                    if (decide(HookCall{call[0].get<std::string>(), call[1].get<std::string>()}))
                        (void)!::send(fd, "go\n", 3, MSG_NOSIGNAL);
                }
            }
        }
        for (int fd : open) ::close(fd);
    }

    bool decide(HookCall call) {
        std::future<bool> decided;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!active_) return true;
            Waiting waiting{std::move(call), {}};
            decided = waiting.decided.get_future();
            queue_.push_back(std::move(waiting));
            changed_.notify_all();
        }
        return decided.get();
    }

    fs::path path_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Waiting> queue_;
    bool active_ = false;
    bool answered_ = false;
    int connections_ = 0;
};

class ProgramApp : public App {
public:
    ProgramApp(const testing_support::TempHome& home, fs::path program, fs::path log)
        : home_(home), program_(std::move(program)), log_(std::move(log)), hooks_(home.root() / "hooks.sock") {}
    ~ProgramApp() override { stop(); }

    void start(const Record& record, bool) override {
        stop();
        folder_ = record.folder;
        launch(std::nullopt);
    }

    Reply call(const Request& request, const Timed& timed, const AtHook& at_hook) override {
        // A git time limit is the app's own setting: it starts again with it (and a git that turns
        // slow), and again without it after the operation.
        if (request.git_limit || limited_) launch(request.git_limit);
        Reply reply;
        const auto started = std::chrono::steady_clock::now();
        auto client = std::make_shared<bridge::Client>(app_->client(request.window.empty() ? window_ : request.window));
        hooks_.begin();
        HookServer* hooks = &hooks_;
        auto answer = std::async(std::launch::async, [client, request, hooks] {
            auto got = client->call(request.command, request.args, request.limit);
            hooks->answered();
            return got;
        });
        const auto limit = started + request.limit;
        const auto kill_at = timed.kill_after ? started + *timed.kill_after : limit;
        // The edit by time, while it is still to be made.
        bool edit_pending = timed.edit_after && timed.edit;
        const auto edit_at = edit_pending ? started + *timed.edit_after : limit;
        std::string last_hook;
        bool cut = false;
        std::future<tolvane::Result<bridge::Client::Answer>> second;
        for (;;) {
            auto until = std::min(kill_at, limit);
            if (edit_pending && edit_at < until) until = edit_at;
            bool answered = false;
            auto waiting = hooks_.next(until, answered);
            if (waiting) {
                last_hook = waiting->call.hook + (waiting->call.path.empty() ? "" : " (" + waiting->call.path + ")");
                if (at_hook(waiting->call)) {
                    if (timed.second && !reply.second_started && timed.second_at && timed.second_at(waiting->call)) {
                        // The second operation, on a thread of its own; its answer does not end
                        // the wait for the first's.
                        reply.second_started = true;
                        auto other = std::make_shared<bridge::Client>(
                            app_->client(timed.second->window.empty() ? window_ : timed.second->window));
                        second = std::async(std::launch::async, [other, request = *timed.second] {
                            return other->call(request.command, request.args, OPERATION_LIMIT);
                        });
                    }
                    waiting->decided.set_value(true);
                    continue;
                }
                reply.killed = true;
                reply.killed_where = "at " + last_hook;
                reply.kill_met = "the program standing at " + last_hook;
                cut = true;
                // The hook stays unanswered: the program is stopped where it stands.
                testing_support::stop_and_kill_tree(app_->pid());
                waiting->decided.set_value(false);
                break;
            }
            if (answered) break;
            const auto now = std::chrono::steady_clock::now();
            if (edit_pending && now >= edit_at && edit_at < std::min(kill_at, limit)) {
                edit_pending = false;
                timed.edit();
                reply.edited_by_time = true;
                continue;
            }
            if (now >= kill_at || now >= limit) {
                reply.killed = timed.kill_after && now < limit;
                reply.over_time = !reply.killed;
                reply.killed_where = "after " + std::to_string(timed.kill_after ? timed.kill_after->count() : 0) + " ms";
                reply.kill_met = last_hook.empty() ? "the program at work before any hook"
                                                   : "the program at work past " + last_hook;
                testing_support::stop_and_kill_tree(app_->pid());
                cut = true;
                break;
            }
        }
        hooks_.end();
        reply.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (reply.second_started) {
            // The second's hooks go on at once from here; its answer is awaited.
            reply.second = std::make_shared<Reply>();
            if (!cut) {
                auto got = second.get();
                if (got) {
                    reply.second->answered = true;
                    reply.second->ok = got->ok;
                    reply.second->value = got->value;
                } else {
                    reply.second->crashed = !app_->running();
                    reply.second->over_time = !reply.second->crashed;
                    reply.second->crash = "no answer: " + got.error();
                }
                reply.second->took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            } else {
                (void)second.wait_for(30s);
            }
        }
        if (cut) {
            (void)app_->wait_for_exit(10s);
            reply.left_running = testing_support::wait_for_orphans(own_children());
            (void)answer.wait_for(30s);
            app_.reset();
            return reply;
        }
        auto got = answer.get();
        if (!got) {
            reply.crashed = !app_->running();
            reply.crash = "no answer: " + got.error();
            if (!reply.crashed) reply.over_time = true;
            return reply;
        }
        reply.answered = true;
        reply.ok = got->ok;
        reply.value = got->value;
        if (auto listed = sessions()) reply.sessions = *listed;
        if (!app_->running()) {
            reply.crashed = true;
            reply.crash = "the app ended after answering";
        }
        return reply;
    }

    void stop() override {
        if (!app_) return;
        keep_log();
        testing_support::stop_and_kill_tree(app_->pid());
        (void)app_->wait_for_exit(10s);
        (void)testing_support::wait_for_orphans(own_children());
        app_.reset();
    }

    std::vector<HookDraw> reaches(OpKind kind, FolderKind folder_kind, bool in_folder) const override {
        return hooks_called(kind, folder_kind, in_folder);
    }

    std::optional<std::vector<SessionRecord>> sessions() override {
        if (!app_) return std::nullopt;
        auto client = app_->client(window_);
        auto listed = client.call("list_sessions", json::object(), 60s);
        if (!listed || !listed->ok || !listed->value.is_array()) return std::nullopt;
        std::vector<SessionRecord> out;
        for (const json& s : listed->value)
            out.push_back({s.value("id", ""), s.value("name", ""), "", s.value("worktree_path", ""), ""});
        return out;
    }

private:
    void launch(const std::optional<GitLimit>& limit) {
        if (app_) {
            keep_log();
            testing_support::stop_and_kill_tree(app_->pid());
            (void)app_->wait_for_exit(10s);
            (void)testing_support::wait_for_orphans(own_children());
            app_.reset();
        }
        std::map<std::string, std::string> env{{"GIT_CONFIG_NOSYSTEM", "1"}, {HOOKS_SOCKET_VARIABLE, hooks_.path().string()}};
        if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) env["GIT_CONFIG_GLOBAL"] = global;
        const fs::path stamp = home_.app_data() / "machine" / "tools" / "git.json";
        std::error_code ec;
        fs::remove(stamp, ec);
        if (limit) {
            env["TOLVANE_GIT_TIME_LIMIT_MS"] = std::to_string(limit->limit_ms);
            const fs::path wrapper = testing_support::write_slow_git(
                home_.app_data() / "machine" / "tools" / "git", limit->slow_call,
                std::chrono::milliseconds(limit->slow_wait_ms));
            std::ofstream(stamp, std::ios::trunc) << json{{"version", "2.39.5"},
                                                          {"program", wrapper.string()},
                                                          {"args", json::array()},
                                                          {"env", json::array()}}
                                                         .dump();
        }
        limited_ = limit.has_value();
        const auto ended_before = sweeps_ended();
        const int connected_before = hooks_.connections();
        app_ = std::make_unique<testing_support::AppProcess>(home_, env, 60s, std::vector<std::string>{}, program_);
        // What a start puts back (a write a kill cut short) runs beside the first window: the
        // world is looked at only once it has.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (sweeps_ended() <= ended_before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (sweeps_ended() <= ended_before) throw std::runtime_error("the start-up sweeps did not end within 60 s");
        // The program connects before its main runs; the server's thread may take that connection
        // only later (a machine under load), so it is waited for too.
        const auto connected_until = std::chrono::steady_clock::now() + 30s;
        while (hooks_.connections() <= connected_before && std::chrono::steady_clock::now() < connected_until)
            std::this_thread::sleep_for(10ms);
        if (hooks_.connections() <= connected_before)
            throw std::runtime_error(program_.string() + " took no hooks: run the trials' build of the program "
                                     "(tolvane_model_app, built with the tests)");
        auto client = app_->client("main");
        auto label = client.call("create_window", {{"folder", folder_.string()}}, 60s);
        if (!label || !label->ok || !label->value.is_string())
            throw std::runtime_error("create_window: " + (label ? label->value.dump() : label.error()));
        window_ = label->value.get<std::string>();
    }

    // How many starts have logged the end of their sweeps so far.
    std::size_t sweeps_ended() const {
        const std::string log = home_.app_log();
        std::size_t count = 0;
        for (auto at = log.find(SWEEPS_ENDED); at != std::string::npos; at = log.find(SWEEPS_ENDED, at + 1)) ++count;
        return count;
    }
    static constexpr std::string_view SWEEPS_ENDED = "the start-up sweeps have ended";

    void keep_log() {
        std::ofstream(log_, std::ios::trunc) << home_.app_log();
    }

    const testing_support::TempHome& home_;
    fs::path program_;
    fs::path log_;
    fs::path folder_;
    HookServer hooks_;
    std::unique_ptr<testing_support::AppProcess> app_;
    std::string window_;
    bool limited_ = false;
};

}  // namespace

std::unique_ptr<App> program_app(const testing_support::TempHome& home, fs::path program, fs::path log) {
    return std::make_unique<ProgramApp>(home, std::move(program), std::move(log));
}

}  // namespace model_trials
