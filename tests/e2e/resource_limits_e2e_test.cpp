// The built app under load and under the system's limits: a storm of watch calls keeps the task
// pool small and ends with the folder watched, a watcher start that fails for want of descriptors
// is tried again, and hundreds of conversation tabs leave descriptors enough for git and file work.
// Each case sets its own limits on the app (`prlimit`), so the faults show on any machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/as_nobody.h"
#include "support/build_paths.h"
#include "support/chat_window.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace {
namespace resource_limits_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using bridge::Client;
using testing_support::AppProcess;
using testing_support::TempHome;

// A number from /proc/<pid>/status ("Threads:"); 0 when the process is gone.
long status_number(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return 0;
}

long open_descriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The highest thread count of a process, sampled every millisecond while it lives.
class ThreadPeak {
public:
    explicit ThreadPeak(pid_t pid)
        : sampler_([this, pid] {
              while (!stop_.load()) {
                  peak_.store(std::max(peak_.load(), status_number(pid, "Threads")));
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ThreadPeak() { stop(); }
    long stop() {
        stop_.store(true);
        if (sampler_.joinable()) sampler_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

// Sends `pairs` watch_home/unwatch_home pairs for `folder` at once, then reads every answer.
// Answers the texts of the answers that were not `null`.
std::vector<std::string> toggle_storm(Client& client, const fs::path& folder, int pairs) {
    std::string frames;
    for (int i = 0; i < pairs; ++i)
        for (const char* cmd : {"watch_home", "unwatch_home"})
            frames += json{{"id", client.next_id()}, {"key", client.key()}, {"cmd", cmd},
                           {"args", {{"path", folder.string()}}}}
                          .dump() +
                      "\n";
    std::vector<std::string> odd;
    if (auto sent = client.send_raw(frames); !sent) {
        odd.push_back("send: " + sent.error());
        return odd;
    }
    for (int answered = 0; answered < 2 * pairs;) {
        auto frame = client.read_frame(30s);
        if (!frame) {
            odd.push_back("read: " + frame.error());
            break;
        }
        if (!frame->contains("id")) continue;  // an event
        ++answered;
        if (!frame->contains("ok") || !(*frame)["ok"].is_null()) odd.push_back(frame->dump());
    }
    return odd;
}

bool watched(Client& client, const fs::path& folder) {
    auto roots = client.call("watched_home", json::object(), 10s);
    if (!roots || !roots->ok) return false;
    for (const auto& root : roots->value)
        if (root == fs::canonical(folder).string()) return true;
    return false;
}

bool eventually_watched(Client& client, const fs::path& folder, std::chrono::milliseconds within) {
    for (const auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
        if (watched(client, folder)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return watched(client, folder);
}

// The threads of every process of this user, from /proc.
long threads_of_this_user() {
    long threads = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "status");
        std::string line;
        long uid = -1, count = 0;
        while (std::getline(in, line)) {
            if (line.rfind("Uid:", 0) == 0) uid = std::stol(line.substr(4));
            if (line.rfind("Threads:", 0) == 0) count = std::stol(line.substr(8));
        }
        if (uid == static_cast<long>(::getuid())) threads += count;
    }
    return threads;
}

// Sets the soft limit on open files of a running process (the hard one stays).
void set_soft_file_limit(pid_t pid, long soft, long hard) {
    auto set = process::run({.argv = {"prlimit", "--pid", std::to_string(pid),
                                      "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard)}},
                            10s);
    ASSERT_TRUE(set && set->status.success()) << (set ? set->err : set.error());
}

// The soft and hard limits on open files of a process, from /proc/<pid>/limits.
std::pair<long, long> file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        long soft = 0, hard = 0;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {0, 0};
}

fs::path folder_with_subfolders(const TempHome& home, int count) {
    const fs::path folder = home.root() / "watched";
    for (int i = 0; i < count; ++i) fs::create_directories(folder / ("d" + std::to_string(i)) / "inner");
    return folder;
}

// Every watch call used to start a pool thread that waited for the path's previous start: a
// storm of them grew the pool by one thread per waiting call.
TEST(ResourceLimitsE2E, AWatchStormKeepsThePoolSmallAndEndsWithTheFolderWatched) {
    TempHome home;
    const fs::path folder = folder_with_subfolders(home, 40);
    AppProcess app(home);
    Client client = app.client();
    const long before = status_number(app.pid(), "Threads");

    ThreadPeak peak(app.pid());
    const auto odd = toggle_storm(client, folder, 1500);
    auto last = client.call("watch_home", json{{"path", folder.string()}}, 30s);
    ASSERT_TRUE(last && last->ok) << (last ? last->frame : last.error());
    const bool watching = eventually_watched(client, folder, 20s);
    const long highest = peak.stop();
    RecordProperty("threads_before", static_cast<int>(before));
    RecordProperty("threads_highest", static_cast<int>(highest));
    RecordProperty("threads_after", static_cast<int>(status_number(app.pid(), "Threads")));

    EXPECT_EQ(odd, std::vector<std::string>{});
    EXPECT_TRUE(watching) << client.call("watched_home", json::object())->frame;
    // At most the pool's quick growth, plus the watchers being started and stopped (a delivery
    // thread each, and the shared reader); it was one thread per waiting call (over a thousand here).
    EXPECT_LT(highest, before + static_cast<long>(tasks::QUICK_GROWTH_LIMIT) + 16)
        << "threads before the storm: " << before;
    EXPECT_EQ(home.app_log().find("cannot start a pool thread"), std::string::npos);
}

// The same storm under a limit on this user's threads (root is exempt from it, so as root the
// case runs again as nobody): before, the pool grew into the limit, threads failed to start and
// the bridge could no longer serve a new client.
TEST(ResourceLimitsE2E, UnderAThreadLimitAWatchStormLeavesTheAppServing) {
    if (::geteuid() == 0) {
        auto rerun = testing_support::rerun_as_nobody(
            "ResourceLimitsE2E.UnderAThreadLimitAWatchStormLeavesTheAppServing", {}, std::chrono::seconds(120));
        ASSERT_TRUE(rerun) << rerun.error();
        EXPECT_TRUE(rerun->status.success()) << rerun->out << rerun->err;
        return;
    }
    TempHome home;
    const fs::path folder = folder_with_subfolders(home, 40);
    // Room for the app at rest and for a busy pool, not for a thread per waiting call.
    const long limit = threads_of_this_user() + 150;
    AppProcess app(home, {}, 20s, {"--nproc=" + std::to_string(limit), "--", testing_support::tolvane_binary().string()},
                   "/usr/bin/prlimit");
    Client client = app.client();

    const auto odd = toggle_storm(client, folder, 1500);
    auto last = client.call("watch_home", json{{"path", folder.string()}}, 30s);
    ASSERT_TRUE(last && last->ok) << (last ? last->frame : last.error());

    EXPECT_EQ(odd, std::vector<std::string>{});
    // A client that comes after the storm is served, and the folder is watched.
    auto later = Client::connect(app.socket_path());
    ASSERT_TRUE(later) << later.error();
    auto attached = later->attach("main");
    EXPECT_TRUE(attached) << attached.error();
    if (attached) {
        EXPECT_TRUE(eventually_watched(*later, folder, 20s));
    }
    const std::string log = home.app_log();
    EXPECT_EQ(log.find("cannot start a pool thread"), std::string::npos);
    EXPECT_EQ(log.find("cannot serve a bridge client"), std::string::npos);
}

// A start that fails because the app has no descriptor left is tried again, and the folder is
// watched once descriptors are back; before, it stayed unwatched (every call had answered null).
TEST(ResourceLimitsE2E, AWatcherStartThatFailsForWantOfDescriptorsIsTriedAgain) {
    TempHome home;
    const fs::path folder = folder_with_subfolders(home, 3);
    AppProcess app(home);
    Client client = app.client();
    const auto [soft, hard] = file_limits(app.pid());
    ASSERT_GT(soft, 0);

    // No new descriptor at all: 0, 1 and 2 are open, so every new one would be 3 or more.
    set_soft_file_limit(app.pid(), 3, hard);
    auto watch = client.call("watch_home", json{{"path", folder.string()}}, 10s);
    ASSERT_TRUE(watch && watch->ok) << (watch ? watch->frame : watch.error());
    for (int i = 0; i < 200 && home.app_log().find("home watcher registration failed for") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    const std::string failed_log = home.app_log();
    EXPECT_NE(failed_log.find("home watcher registration failed for"), std::string::npos);
    EXPECT_NE(failed_log.find("Too many open files"), std::string::npos);
    EXPECT_FALSE(watched(client, folder));

    set_soft_file_limit(app.pid(), soft, hard);
    EXPECT_TRUE(eventually_watched(client, folder, 10s)) << home.app_log();
    EXPECT_NE(home.app_log().find("home watcher: trying again in 1 s for \"" + folder.string() + "\""),
              std::string::npos);
}

// The soft limit on open files goes up to the hard limit at start-up.
TEST(ResourceLimitsE2E, TheSoftLimitOnOpenFilesIsRaisedToTheHardLimitAtStartUp) {
    TempHome home;
    AppProcess app(home, {}, 20s, {"--nofile=64:4096", "--", testing_support::tolvane_binary().string()},
                   "/usr/bin/prlimit");
    EXPECT_EQ(file_limits(app.pid()), std::make_pair(4096L, 4096L));
    EXPECT_NE(home.app_log().find("[boot] open-file limit raised from 64 to 4096 (the hard limit)"), std::string::npos)
        << home.app_log();
}

// Many conversation tabs with their history read, under a hard limit of 256 open files: each
// used to keep its log, its index and its diagnostic index open, until git, the file tree and the
// watcher had no descriptor left. Only the conversations at work keep theirs now.
TEST(ResourceLimitsE2E, HundredsOfTabsLeaveDescriptorsForGitAndFileWork) {
    TempHome home;
    testing_support::record_current_account(home, "acct");
    const fs::path folder = home.root() / "project";
    fs::create_directories(folder / "src");
    std::ofstream(folder / "src" / "main.c") << "int main(void) { return 0; }\n";
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}}, 20s,
                   {"--nofile=256:256", "--", testing_support::tolvane_binary().string()}, "/usr/bin/prlimit");
    const auto window = testing_support::open_chat_window(app, folder);
    ASSERT_FALSE(window.conversation.empty());
    Client client = app.client(window.label);
    RecordProperty("descriptors_before_tabs", static_cast<int>(open_descriptors(app.pid())));

    constexpr int TABS = 150;
    std::vector<std::string> failures;
    for (int i = 0; i < TABS; ++i) {
        auto opened = client.call("open_conversation", json::object(), 10s);
        if (!opened || !opened->ok) {
            failures.push_back(opened ? opened->frame : opened.error());
            continue;
        }
        auto slice = client.call("read_slice", json{{"conversationId", opened->value.at("id")}}, 10s);
        if (!slice || !slice->ok) failures.push_back(slice ? slice->frame : slice.error());
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    RecordProperty("descriptors_after_tabs", static_cast<int>(open_descriptors(app.pid())));
    EXPECT_LT(open_descriptors(app.pid()), 200);

    auto tree = client.call("read_directory_tree", json{{"path", folder.string()}, {"maxDepth", 2}}, 20s);
    EXPECT_TRUE(tree && tree->ok) << (tree ? tree->frame : tree.error());
    auto status = client.call("session_change_status", json{{"path", folder.string()}}, 60s);
    EXPECT_TRUE(status && status->ok) << (status ? status->frame : status.error());
    auto watch = client.call("watch_home", json{{"path", folder.string()}}, 10s);
    ASSERT_TRUE(watch && watch->ok);
    EXPECT_TRUE(eventually_watched(client, folder, 10s)) << home.app_log();
}

// The entries of a tree answer at every depth, and the folders among them shown as empty.
struct TreeCount {
    int entries = 0;
    std::vector<std::string> empty_folders;
};

void count_tree(const json& entries, TreeCount& count) {
    for (const auto& entry : entries) {
        ++count.entries;
        if (!entry.at("is_dir").get<bool>() || entry.at("children").is_null()) continue;
        if (entry.at("children").empty()) count.empty_folders.push_back(entry.at("path").get<std::string>());
        count_tree(entry.at("children"), count);
    }
}

// Two hundred watched folders under a limit of 256 open files: each watcher used to hold an
// inotify descriptor and an eventfd of its own, so the app ran out; the file tree then showed the
// folders it could not open as empty and the search answered nothing for a file that is there.
// The watchers share one inotify instance now.
TEST(ResourceLimitsE2E, TwoHundredWatchedFoldersLeaveTheTreeAndTheSearchWhole) {
    TempHome home;
    const fs::path project = home.root() / "project";
    for (int i = 0; i < 40; ++i) {
        const fs::path folder = project / ("part" + std::to_string(i));
        fs::create_directories(folder);
        for (int f = 0; f < 5; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << "x";
    }
    std::ofstream(project / "part39" / "needle.txt") << "found";
    std::vector<fs::path> watched_folders;
    for (int i = 0; i < 200; ++i) {
        watched_folders.push_back(home.root() / "watched" / ("w" + std::to_string(i)));
        fs::create_directories(watched_folders.back() / "inner");
    }
    AppProcess app(home, {}, 20s, {"--nofile=256:256", "--", testing_support::tolvane_binary().string()},
                   "/usr/bin/prlimit");
    Client client = app.client();
    const json tree_args{{"path", project.string()}, {"maxDepth", 2}};
    auto before = client.call("read_directory_tree", tree_args, 20s);
    ASSERT_TRUE(before && before->ok) << (before ? before->frame : before.error());

    for (const fs::path& folder : watched_folders) {
        auto watch = client.call("watch_home", json{{"path", folder.string()}}, 10s);
        ASSERT_TRUE(watch && watch->ok) << (watch ? watch->frame : watch.error());
    }
    std::size_t watching = 0;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        auto roots = client.call("watched_home", json::object(), 10s);
        if (roots && roots->ok) watching = roots->value.size();
        if (watching == watched_folders.size()) break;
        std::this_thread::sleep_for(100ms);
    }
    RecordProperty("descriptors_watching", static_cast<int>(open_descriptors(app.pid())));
    RecordProperty("threads_watching", static_cast<int>(status_number(app.pid(), "Threads")));
    EXPECT_EQ(watching, watched_folders.size());
    // The watchers hold no descriptor of their own (the shared instance and its wake-up are two).
    EXPECT_LT(open_descriptors(app.pid()), 100);

    auto after = client.call("read_directory_tree", tree_args, 20s);
    ASSERT_TRUE(after && after->ok) << (after ? after->frame : after.error());
    TreeCount count;
    count_tree(after->value, count);
    EXPECT_EQ(count.entries, 40 * 6 + 1);
    EXPECT_EQ(count.empty_folders, std::vector<std::string>{});
    EXPECT_TRUE(after->value == before->value) << "the listing changed once the folders were watched";

    auto search = client.call("search_files",
                              json{{"query", "needle"}, {"workingDir", project.string()}, {"limit", 10}}, 20s);
    ASSERT_TRUE(search && search->ok) << (search ? search->frame : search.error());
    ASSERT_EQ(search->value.size(), 1u) << search->frame;
    EXPECT_EQ(search->value[0].at("relative_path"), "part39/needle.txt");
}

// The app's log lines that contain `fragment`.
long log_lines_with(const TempHome& home, const std::string& fragment) {
    std::istringstream log(home.app_log());
    long count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(fragment) != std::string::npos;
    return count;
}

constexpr const char* FULL_HOUSE = "; later ones are refused without another line until one leaves";

// Connects clients that send nothing until one is turned away (at most `most`); answers them, the
// one turned away last. A client past the bridge's limit reads its refusal at once; one the app
// could not accept (out of descriptors) waits in the socket's queue and reads nothing.
std::vector<Client> connect_until_refused(const AppProcess& app, int most) {
    std::vector<Client> idle;
    for (int i = 0; i < most; ++i) {
        auto c = Client::connect(app.socket_path());
        if (!c) throw std::runtime_error("cannot connect: " + c.error());
        idle.push_back(std::move(*c));
    }
    return idle;
}

// Idle clients, as many as connect, used to take what git, the file tree and later clients need
// (a descriptor and two threads each). With the bridge's limit at a quarter of the app's, the app
// keeps serving: `create_session`, a tree and the status answer, a full house is one log line,
// and once a client leaves a later one is served.
void idle_clients_leave_the_app_serving(const AppProcess& app, const TempHome& home, const fs::path& folder,
                                        const std::string& limit_line) {
    const auto window = testing_support::open_chat_window(app, folder);
    ASSERT_FALSE(window.conversation.empty());
    Client client = app.client(window.label);
    const long threads_before = status_number(app.pid(), "Threads");

    std::vector<Client> idle = connect_until_refused(app, 250);
    // The last one is past the limit: refused at once, not left waiting.
    auto refusal = idle.back().read_frame(30s);
    EXPECT_TRUE(refusal && refusal->value("err", "").starts_with("refused: the bridge already serves its limit of "))
        << (refusal ? refusal->dump() : refusal.error());
    ::testing::Test::RecordProperty("threads_with_idle_clients", static_cast<int>(status_number(app.pid(), "Threads")));
    EXPECT_LT(status_number(app.pid(), "Threads"), threads_before + 16) << "threads before: " << threads_before;

    auto created = client.call("create_session", json{{"name", "Under limits"}}, 120s);
    EXPECT_TRUE(created && created->ok) << (created ? created->frame : created.error());
    auto tree = client.call("read_directory_tree", json{{"path", folder.string()}, {"maxDepth", 2}}, 30s);
    EXPECT_TRUE(tree && tree->ok) << (tree ? tree->frame : tree.error());
    auto status = client.call("session_change_status", json{{"path", folder.string()}}, 60s);
    EXPECT_TRUE(status && status->ok) << (status ? status->frame : status.error());
    EXPECT_EQ(log_lines_with(home, FULL_HOUSE), 1) << home.app_log();
    EXPECT_EQ(log_lines_with(home, limit_line), 1) << home.app_log();

    // One leaves (the first were served): a later client is served. The attach is sent by hand
    // so that a client the app never accepts fails the test instead of hanging it.
    idle.erase(idle.begin());
    std::optional<Client> later;
    std::string later_key;
    for (int i = 0; i < 100 && !later; ++i) {
        auto c = Client::connect(app.socket_path());
        ASSERT_TRUE(c) << c.error();
        // A client refused may find the connection closed before its attach is sent: the refusal
        // stands written all the same.
        const bool sent = c->send_raw(R"({"attach":"main"})" "\n").ok();
        auto attached = c->read_frame(10s);
        ASSERT_TRUE(attached) << "neither served nor refused" << (sent ? "" : " (the attach was not sent)") << ": "
                              << attached.error();
        if (attached->contains("attached")) {
            later_key = (*attached)["key"].get<std::string>();
            later.emplace(std::move(*c));
        } else {
            std::this_thread::sleep_for(20ms);  // refused: the leaving is not seen yet
        }
    }
    ASSERT_TRUE(later) << home.app_log();
    ASSERT_TRUE(later->send_raw(json{{"id", 1}, {"key", later_key}, {"cmd", "watched_home"}, {"args", json::object()}}
                                    .dump() +
                                "\n"));
    auto watched_now = later->read_frame(30s);
    EXPECT_TRUE(watched_now && watched_now->contains("ok")) << (watched_now ? watched_now->dump() : watched_now.error());
    // A second full house is a second line, however many are turned away.
    std::vector<Client> more = connect_until_refused(app, 20);
    EXPECT_TRUE(more.back().read_frame(30s));
    EXPECT_EQ(log_lines_with(home, FULL_HOUSE), 2) << home.app_log();
    EXPECT_LE(log_lines_with(home, "cannot accept a bridge client"), 1) << home.app_log();
}

fs::path small_project(const TempHome& home) {
    const fs::path folder = home.root() / "project";
    fs::create_directories(folder / "src");
    std::ofstream(folder / "src" / "main.c") << "int main(void) { return 0; }\n";
    return folder;
}

TEST(ResourceLimitsE2E, UnderALimitOf256OpenFilesIdleClientsLeaveTheAppServing) {
    TempHome home;
    testing_support::record_current_account(home, "acct");
    const fs::path folder = small_project(home);
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}}, 20s,
                   {"--nofile=256:256", "--", testing_support::tolvane_binary().string()}, "/usr/bin/prlimit");
    idle_clients_leave_the_app_serving(app, home, folder,
                                       "refused a bridge client: 64 clients are connected already (a quarter of the limit of 256 open files)");
}

// A pids cgroup of its own for the app (we run as root in the test machine; elsewhere the case
// is skipped), removed once the app and its children have gone.
class PidsCgroup {
public:
    explicit PidsCgroup(long most) : folder_("/sys/fs/cgroup/pids/tolvane-test-" + std::to_string(::getpid())) {
        std::error_code ec;
        if (!fs::create_directory(folder_, ec) || ec) return;
        std::ofstream(folder_ / "pids.max") << most << "\n";
        made_ = true;
    }
    ~PidsCgroup() {
        if (!made_) return;
        for (int i = 0; i < 100; ++i) {
            if (::rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    bool made() const { return made_; }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    bool made_ = false;
};

TEST(ResourceLimitsE2E, UnderATaskLimitOf200IdleClientsLeaveTheAppServing) {
    PidsCgroup cgroup(200);
    if (!cgroup.made()) GTEST_SKIP() << "no pids cgroup can be made here (needs root and cgroup v1 pids)";
    TempHome home;
    testing_support::record_current_account(home, "acct");
    const fs::path folder = small_project(home);
    // The shell moves itself into the cgroup, then becomes the app: the limit holds from the start.
    const std::string enter = "echo $$ > " + (cgroup.folder() / "cgroup.procs").string() + " && exec \"$0\"";
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}}, 20s, {"-c", enter, testing_support::tolvane_binary().string()},
                   "/bin/sh");
    idle_clients_leave_the_app_serving(
        app, home, folder,
        "refused a bridge client: 50 clients are connected already (a quarter of the limit of 200 tasks (pids.max of " +
            cgroup.folder().string() + "))");
}

}  // namespace resource_limits_e2e_test
}  // namespace
