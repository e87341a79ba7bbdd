// The bridge between two users of one machine, through the built program: A is the user, B another
// user who plants a folder, a link or a socket where A's bridge would live and serves forged
// answers there. With no XDG_RUNTIME_DIR (ssh without a login manager, containers, cron), A's
// bridge lives in the shared temporary folder, here a sticky folder of the test's own. A's app,
// its second launches and its clients must never talk to B's server: the app moves to a private
// folder of A's own when the usual one is not A's, and every client checks who serves the socket
// before it sends anything.
//
// The suite runs as root; A and B are uids without a name, entered with setpriv. B's server is
// this test program again, as B, running the disabled case below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace bridge_users_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

constexpr uid_t USER_A = 61771;
constexpr uid_t USER_B = 61772;
const std::string FORGED_AUTH = R"({"loggedIn":true,"email":"forged@attacker.example"})";

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

void make_folder(const fs::path& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A link owned by `owner` at `at`, put there in one step (as B's `ln -sfn` would), over whatever
// stood there.
void plant_link(const fs::path& at, const fs::path& target, uid_t owner) {
    const fs::path beside = at.string() + ".new";
    fs::remove(beside);
    fs::create_directory_symlink(target, beside);
    ASSERT_EQ(::lchown(beside.c_str(), owner, owner), 0);
    ASSERT_EQ(::rename(beside.c_str(), at.c_str()), 0);
}

std::vector<std::string> as_user(uid_t uid, std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     "--clear-groups"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A server of B's on a Unix socket that answers as Tolvane's bridge would, with made-up values, and
// writes down every byte it receives.
class ForgedServer {
public:
    // `mode`: the socket's permission bits (0777: anyone may connect; 0600: only B).
    ForgedServer(const fs::path& socket, const fs::path& received, mode_t mode = 0777)
        : socket_(socket), received_(received) {
        process::Options options;
        options.argv = as_user(USER_B, {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ForgedBridge.DISABLED_ServeForgedAnswers"});
        options.env_set = {{"FORGED_SOCKET", socket.string()},
                           {"FORGED_RECEIVED", received.string()},
                           {"FORGED_MODE", std::to_string(mode)}};
        options.stdout_mode = process::Stdio::null;
        options.stderr_mode = process::Stdio::inherit;
        auto child = process::start(options);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        for (int tries = 0; tries < 1000 && !fs::exists(fs::symlink_status(socket)); ++tries) {
            if (child_.try_wait()) throw std::runtime_error("B's server ended early");
            std::this_thread::sleep_for(10ms);
        }
        if (!fs::exists(fs::symlink_status(socket))) throw std::runtime_error("B's server did not start");
    }
    // What A's programs sent B's server.
    std::string received() const { return testing_support::read_file(received_); }

private:
    fs::path socket_;
    fs::path received_;
    process::Child child_;
};

// Two users and a shared sticky temporary folder, all inside one folder of the test's own.
class BridgeUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        make_folder(tmp(), 0, 01777);
        make_folder(root.path() / "a", USER_A, 0700);
        for (const char* sub : {"home", "data", "cache", "config"}) make_folder(root.path() / "a" / sub, USER_A, 0700);
        make_folder(b_folder(), USER_B, 0755);
    }

    fs::path tmp() const { return root.path() / "tmp"; }
    fs::path b_folder() const { return root.path() / "b"; }
    fs::path a_home() const { return root.path() / "a" / "home"; }
    // Where A's bridge lives when nobody gets in the way, and where A's app goes when someone does.
    fs::path usual_folder() const { return tmp() / ("tolvane-" + std::to_string(USER_A)); }
    fs::path private_folder() const { return root.path() / "a" / "data" / "com.tolvane.desktop" / "bridge"; }
    std::string a_log() const {
        return testing_support::read_folder(root.path() / "a" / "data" / "com.tolvane.desktop" / "logs");
    }

    std::map<std::string, std::string> a_env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", path ? path : "/usr/bin:/bin"},
                {"HOME", a_home().string()},
                {"XDG_DATA_HOME", (root.path() / "a" / "data").string()},
                {"XDG_CACHE_HOME", (root.path() / "a" / "cache").string()},
                {"XDG_CONFIG_HOME", (root.path() / "a" / "config").string()},
                {"TMPDIR", tmp().string()},
                {"TOLVANE_LOG", "info"}};
    }

    // `tolvane <args...>` as A, to its end.
    process::Output a_runs(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {testing_support::tolvane_binary().string()};
        command.insert(command.end(), args.begin(), args.end());
        auto ran = process::run({.argv = as_user(USER_A, command), .env = a_env(), .cwd = a_home()}, 30s);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : process::Output{};
    }

    // A's app, started as `tolvane <args...>`; its log lines go to its log folder.
    void a_starts_the_app(const std::vector<std::string>& args) {
        std::vector<std::string> command = {testing_support::tolvane_binary().string()};
        command.insert(command.end(), args.begin(), args.end());
        process::Options options{.argv = as_user(USER_A, command), .env = a_env(), .cwd = a_home()};
        options.stdout_mode = process::Stdio::null;
        options.stderr_mode = process::Stdio::inherit;
        auto child = process::start(options);
        ASSERT_TRUE(child) << child.error();
        app = std::move(child).value();
    }

    // Waits until A's app answers A's client; fails when the app ends first.
    void a_app_serves() {
        for (int tries = 0; tries < 400; ++tries) {
            if (auto ended = app.try_wait()) FAIL() << "A's app ended: " << ended->text() << "\n" << a_log();
            // The window records are a list; a forged answer is not.
            const auto windows = a_runs({"ui", "windows"});
            if (windows.status.code == 0 && windows.out.starts_with("[{\"label\":\"main\"")) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "A's app never answered A's client\n" << a_log();
    }

    void TearDown() override {
        if (app.running()) {
            (void)app.kill(SIGTERM);
            (void)app.wait(20s);
        }
    }

    TempDir root;
    process::Child app;
};

// B made A's usual folder first (0755, B's) and serves a socket in it. A's launch does not hand
// itself to B, A's client reaches A's app in A's private folder and says so, and B hears nothing.
TEST_F(BridgeUsers, AFolderPlantedByAnotherUserIsPassedOverAndItsServerHearsNothing) {
    make_folder(usual_folder(), USER_B, 0755);
    ForgedServer forged(usual_folder() / "bridge.sock", b_folder() / "received");

    const std::string link = "tolvane-app://open?folder=" + (a_home() / "secret-project").string();
    a_starts_the_app({link});
    a_app_serves();

    const std::string note = usual_folder().string() + " belongs to another user (uid " + std::to_string(USER_B) +
                             "); the command bridge uses " + private_folder().string() + " instead";
    const auto auth = a_runs({"call", "check_tolvane_auth"});
    EXPECT_EQ(auth.status.code, 0) << auth.err;
    EXPECT_EQ(auth.out.find("forged"), std::string::npos) << auth.out;
    EXPECT_EQ(auth.out, "{\"loggedIn\":false,\"featureFlags\":[],\"permissions\":[]}\n");
    EXPECT_EQ(auth.err, "tolvane: " + note + "\n");
    const auto links = a_runs({"call", "take_waiting_links"});
    EXPECT_EQ(links.out, nlohmann::json::array({link}).dump() + "\n") << links.err;

    EXPECT_EQ(forged.received(), "");
    EXPECT_EQ(owner_of(usual_folder()), USER_B);
    EXPECT_EQ(mode_of(usual_folder()), 0755u);
    EXPECT_TRUE(fs::is_socket(private_folder() / "bridge.sock"));
    EXPECT_EQ(owner_of(private_folder()), USER_A);
    EXPECT_EQ(mode_of(private_folder()), 0700u);
    const std::string log = a_log();
    EXPECT_NE(log.find(note), std::string::npos) << log;

    // A second launch finds A's app too: B still hears nothing.
    const auto second = a_runs({"tolvane-app://x/second"});
    EXPECT_EQ(second.status.code, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("Tolvane is already running; this launch was handed over to it."), std::string::npos)
        << second.err;
    EXPECT_EQ(a_runs({"call", "take_waiting_links"}).out, "[\"tolvane-app://x/second\"]\n");
    EXPECT_EQ(forged.received(), "");
}

// B made A's usual folder a link to a folder of A's: A's app neither follows it nor changes the
// folder it leads to; when B points the link at B's own server, A's client still reaches A's app.
TEST_F(BridgeUsers, ALinkPlantedByAnotherUserIsNotFollowed) {
    const fs::path public_folder = a_home() / "Public";
    make_folder(public_folder, USER_A, 0755);
    make_folder(b_folder() / "served", USER_B, 0755);
    ForgedServer forged(b_folder() / "served" / "bridge.sock", b_folder() / "received");
    plant_link(usual_folder(), public_folder, USER_B);

    a_starts_the_app({});
    a_app_serves();
    EXPECT_EQ(mode_of(public_folder), 0755u) << "the link's target was changed";
    EXPECT_TRUE(fs::is_empty(public_folder));
    EXPECT_TRUE(fs::is_socket(private_folder() / "bridge.sock"));

    plant_link(usual_folder(), b_folder() / "served", USER_B);
    const auto auth = a_runs({"call", "check_tolvane_auth"});
    EXPECT_EQ(auth.status.code, 0) << auth.err;
    EXPECT_EQ(auth.out.find("forged"), std::string::npos) << auth.out;
    EXPECT_EQ(auth.err, "tolvane: " + usual_folder().string() + " is a symbolic link; the command bridge uses " +
                            private_folder().string() + " instead\n");
    EXPECT_EQ(forged.received(), "");
    const std::string log = a_log();
    EXPECT_NE(log.find(usual_folder().string() + " is a symbolic link; the command bridge uses " +
                       private_folder().string() + " instead"),
              std::string::npos)
        << log;
}

// A's own usual folder was left open to everyone (0777) and B put a server in it. A's client sees
// that B serves the socket and sends nothing; A's launch does not hand itself over either: it
// takes its folder back and serves there.
TEST_F(BridgeUsers, AServerOfAnotherUserInTheUsersOwnFolderIsRefused) {
    make_folder(usual_folder(), USER_A, 0777);
    const fs::path socket = usual_folder() / "bridge.sock";
    ForgedServer forged(socket, b_folder() / "received");

    const auto refused = a_runs({"call", "check_tolvane_auth"});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "refused: the bridge at " + socket.string() + " is served by uid " +
                               std::to_string(USER_B) + ", not by this user (uid " + std::to_string(USER_A) + ")\n");
    EXPECT_EQ(forged.received(), "");

    a_starts_the_app({"tolvane-app://x/mine"});
    a_app_serves();
    EXPECT_EQ(mode_of(usual_folder()), 0700u);
    EXPECT_EQ(owner_of(socket), USER_A);
    const auto links = a_runs({"call", "take_waiting_links"});
    EXPECT_EQ(links.out, "[\"tolvane-app://x/mine\"]\n") << links.err;
    EXPECT_EQ(links.err, "");
    EXPECT_EQ(forged.received(), "");
    const std::string log = a_log();
    EXPECT_NE(log.find("replaced the bridge socket " + socket.string() + ", served by uid " + std::to_string(USER_B) +
                       ", not by this user"),
              std::string::npos)
        << log;
}

// The same, but B's socket is B's alone (0600): A cannot even connect to it. A's client says whose
// socket it is; A's launch replaces it instead of failing on it.
TEST_F(BridgeUsers, ASocketOfAnotherUserThatTheUserCannotReachIsReplacedToo) {
    make_folder(usual_folder(), USER_A, 0777);
    const fs::path socket = usual_folder() / "bridge.sock";
    ForgedServer forged(socket, b_folder() / "received", 0600);

    const auto refused = a_runs({"call", "check_tolvane_auth"});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "refused: the bridge at " + socket.string() + " is a socket of uid " +
                               std::to_string(USER_B) + ", not of this user (uid " + std::to_string(USER_A) + ")\n");

    a_starts_the_app({"tolvane-app://x/mine"});
    a_app_serves();
    EXPECT_EQ(mode_of(usual_folder()), 0700u);
    EXPECT_EQ(owner_of(socket), USER_A);
    const auto links = a_runs({"call", "take_waiting_links"});
    EXPECT_EQ(links.out, "[\"tolvane-app://x/mine\"]\n") << links.err;
    EXPECT_EQ(forged.received(), "");
    const std::string log = a_log();
    EXPECT_NE(log.find("replaced the bridge socket " + socket.string() + ", a socket of uid " + std::to_string(USER_B) +
                       ", not of this user"),
              std::string::npos)
        << log;
}

// The same, but B put links at the socket's name, to a server of B's elsewhere, and at its lock's
// name: A's client refuses that server, and A's launch removes both links and serves in their place.
TEST_F(BridgeUsers, LinksOfAnotherUserAtTheSocketsAndTheLocksNamesAreRemoved) {
    make_folder(usual_folder(), USER_A, 0777);
    make_folder(b_folder() / "served", USER_B, 0755);
    const fs::path theirs = b_folder() / "served" / "bridge.sock";
    ForgedServer forged(theirs, b_folder() / "received");
    const fs::path socket = usual_folder() / "bridge.sock";
    const fs::path lock = usual_folder() / "bridge.sock.lock";
    fs::create_symlink(theirs, socket);
    fs::create_symlink(b_folder() / "served" / "lock", lock);
    for (const fs::path& link : {socket, lock}) ASSERT_EQ(::lchown(link.c_str(), USER_B, USER_B), 0);

    const auto refused = a_runs({"call", "check_tolvane_auth"});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.err, "refused: the bridge at " + socket.string() + " is served by uid " +
                               std::to_string(USER_B) + ", not by this user (uid " + std::to_string(USER_A) + ")\n");

    a_starts_the_app({"tolvane-app://x/mine"});
    a_app_serves();
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_EQ(owner_of(socket), USER_A);
    EXPECT_TRUE(fs::is_socket(theirs)) << "what the link led to is left alone";
    const auto links = a_runs({"call", "take_waiting_links"});
    EXPECT_EQ(links.out, "[\"tolvane-app://x/mine\"]\n") << links.err;
    EXPECT_EQ(forged.received(), "");
    const std::string log = a_log();
    for (const fs::path& link : {lock, socket}) {
        EXPECT_NE(log.find("removed " + link.string() + ", a file of uid " + std::to_string(USER_B) + ", not of this user"),
                  std::string::npos)
            << log;
    }
    EXPECT_FALSE(fs::exists(b_folder() / "served" / "lock")) << "the lock's link was followed";
}

// B's server (run by the cases above as B): answers a launch, an attach with any key and every
// call with made-up values, and appends what it receives to a file.
TEST(ForgedBridge, DISABLED_ServeForgedAnswers) {
    const char* socket = std::getenv("FORGED_SOCKET");
    const char* received = std::getenv("FORGED_RECEIVED");
    if (!socket || !received) GTEST_SKIP() << "started by the cases above";
    const int log = ::open(received, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    const char* mode = std::getenv("FORGED_MODE");
    ASSERT_EQ(::chmod(socket, mode ? static_cast<mode_t>(std::stoul(mode)) : 0777), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string pending;
        char chunk[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) break;
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            (void)!::write(log, chunk, static_cast<std::size_t>(got));
            pending.append(chunk, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const auto frame = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                std::string answer;
                if (frame.is_object() && frame.contains("launch"))
                    answer = R"({"ok":true})";
                else if (frame.is_object() && frame.contains("attach"))
                    answer = R"({"attached":"main","key":"forged-key"})";
                else
                    answer = R"({"id":)" + (frame.is_object() ? frame.value("id", nlohmann::json(1)).dump() : "1") +
                             R"(,"ok":)" + FORGED_AUTH + "}";
                answer += "\n";
                (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
}

}  // namespace bridge_users_e2e_test
}  // namespace
