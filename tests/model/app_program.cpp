// The app as the built program, driven through its bridge: each operation a command of the folder's
// window, its answer awaited on a thread of its own while the driver watches the program (and
// every process it started) for files held open for writing where the operation writes. At each
// new one the whole tree is stopped while the driver decides: an edit then (the user saving a file
// at that moment), a kill, or on. A kill is a power cut's: every process stopped, then killed, and
// what outlived it waited for; the restart is the program started again, which sweeps what it
// staged and puts back unfinished writes itself.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "model/app.h"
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

class ProgramApp : public App {
public:
    ProgramApp(const testing_support::TempHome& home, fs::path program, fs::path log)
        : home_(home), program_(std::move(program)), log_(std::move(log)) {}
    ~ProgramApp() override { stop(); }

    void start(const Record& record, bool) override {
        stop();
        folder_ = record.folder;
        launch(std::nullopt);
    }

    Reply call(const Request& request, std::optional<std::chrono::milliseconds> kill_after,
               const AtHook& at_hook) override {
        // A git time limit is the app's own setting: it starts again with it (and a git that turns
        // slow), and again without it after the operation.
        if (request.git_limit || limited_) launch(request.git_limit);
        Reply reply;
        const auto started = std::chrono::steady_clock::now();
        auto client = std::make_shared<bridge::Client>(app_->client(window_));
        auto answer = std::async(std::launch::async, [client, request] {
            return client->call(request.command, request.args, OPERATION_LIMIT);
        });
        const pid_t pid = app_->pid();
        std::set<std::string> seen;
        const auto limit = started + OPERATION_LIMIT;
        const auto kill_at = kill_after ? started + *kill_after : limit;
        bool cut = false;
        // What the kill meets, looked at while the program and its children stand still: the
        // answer when the program gave it already, else the files it holds open for writing where
        // the operation writes (the one seen at the drawn write named when it was closed since:
        // the poll sees an open only some time after it, and the program ran on meanwhile).
        const auto met = [&](const std::string& seen_at) {
            if (answer.wait_for(0ms) == std::future_status::ready) return std::string("the answer, given already");
            std::string writes;
            bool still = false;
            for (const std::string& file : testing_support::files_open_for_writing(pid, request.watched)) {
                writes += (writes.empty() ? "" : ", ") + file;
                still = still || file == seen_at;
            }
            const std::string now = writes.empty() ? "no write" : "the write of " + writes;
            if (seen_at.empty() || still) return now;
            return now + " (" + seen_at + " was closed before the program stood still)";
        };
        while (answer.wait_for(1ms) != std::future_status::ready) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= kill_at || now >= limit) {
                reply.killed = kill_after && now < limit;
                reply.over_time = !reply.killed;
                reply.killed_where = "after " + std::to_string(kill_after ? kill_after->count() : 0) + " ms";
                for (const pid_t one : testing_support::process_tree(pid)) ::kill(one, SIGSTOP);
                reply.kill_met = met("");
                cut = true;
                break;
            }
            for (const std::string& file : testing_support::files_open_for_writing(pid, request.watched)) {
                if (!seen.insert(file).second) continue;
                // The program and its children stand still while the driver decides.
                const std::set<pid_t> tree = testing_support::process_tree(pid);
                for (const pid_t one : tree) ::kill(one, SIGSTOP);
                const bool go_on = at_hook(HookCall{"write", file});
                if (!go_on) {
                    reply.killed = true;
                    reply.killed_where = "at write " + std::to_string(seen.size()) + " (" + file + ")";
                    reply.kill_met = met(file);
                    cut = true;
                    break;
                }
                for (const pid_t one : tree) ::kill(one, SIGCONT);
            }
            if (cut) break;
        }
        reply.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (cut) {
            testing_support::stop_and_kill_tree(pid);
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

    bool reaches(const std::string& hook) const override { return hook == "write"; }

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
        std::map<std::string, std::string> env{{"GIT_CONFIG_NOSYSTEM", "1"}};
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
        app_ = std::make_unique<testing_support::AppProcess>(home_, env, 60s, std::vector<std::string>{}, program_);
        // What a start puts back (a write a kill cut short) runs beside the first window: the
        // world is looked at only once it has.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (sweeps_ended() <= ended_before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (sweeps_ended() <= ended_before) throw std::runtime_error("the start-up sweeps did not end within 60 s");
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
    std::unique_ptr<testing_support::AppProcess> app_;
    std::string window_;
    bool limited_ = false;
};

}  // namespace

std::unique_ptr<App> program_app(const testing_support::TempHome& home, fs::path program, fs::path log) {
    return std::make_unique<ProgramApp>(home, std::move(program), std::move(log));
}

}  // namespace model_trials
