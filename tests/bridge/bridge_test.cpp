// The command bridge, in process: a real socket, a real main loop on a thread, a test command
// handler, and clients speaking the wire protocol.
#include "bridge/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "bridge/client.h"
#include "json/json.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "platform/menu.h"
#include "platform/windows.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "tasks/tasks.h"

namespace {

namespace fs = std::filesystem;
using bridge::Client;
using bridge::Options;
using bridge::Server;
using testing_support::LoopThread;
using testing_support::TempHome;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto WAIT = 30s;  // only to turn a hang into a failure
constexpr const char* Z85_DIGITS =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Sends standard error to a file while it lives, for tests of what the bridge writes there.
class StderrCapture {
public:
    StderrCapture() : file_(dir_.path() / "stderr") {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // What was written so far, standard error staying captured.
    std::string so_far() const {
        std::fflush(stderr);
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Restores standard error and answers what was written meanwhile.
    std::string finish() {
        restore();
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    testing_support::TempDir dir_;
    fs::path file_;
    int saved_ = -1;
};

// A 64-bit FNV-1a digest, to compare large bodies without printing them.
std::uint64_t digest(const std::uint8_t* data, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// Calls of the "hold" command wait here, unanswered, until the test answers them.
std::mutex held_mutex;
std::vector<platform::Call> held_calls;

platform::Call take_held_call() {
    platform::Call taken;
    bool got = testing_support::poll_until([&] {
        std::lock_guard<std::mutex> l(held_mutex);
        if (held_calls.empty()) return false;
        taken = held_calls.front();
        held_calls.erase(held_calls.begin());
        return true;
    });
    if (!got) throw std::runtime_error("no call of hold arrived");
    return taken;
}

// Calls of the "note" command, in the order the main thread ran them.
std::mutex noted_mutex;
std::vector<std::string> noted;

// The resident size of this process, from /proc/self/status.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        std::size_t kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

// A bare connection, for what the client library never does: closing only its own output.
class RawConnection {
public:
    explicit RawConnection(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            std::string error = std::string("cannot connect: ") + std::strerror(errno);
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error(error);
        }
        // Only against hangs: a read that waits this long fails the test.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error(std::string("cannot send: ") + std::strerror(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_output() { ASSERT_EQ(::shutdown(fd_, SHUT_WR), 0); }
    // Offers `bytes` without ever blocking, as a client that never reads would send them: what the
    // socket takes goes, and once it has taken nothing for `stall` (the bridge stopped reading it)
    // the offer ends. Answers how many bytes were taken.
    std::size_t offer(std::string_view bytes, std::chrono::milliseconds stall = std::chrono::seconds(1)) {
        std::size_t taken = 0;
        while (taken < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw std::runtime_error(std::string("cannot send: ") + std::strerror(errno));
            pollfd room{fd_, POLLOUT, 0};
            if (::poll(&room, 1, static_cast<int>(stall.count())) == 0) break;
        }
        return taken;
    }
    // Whether the socket would take a byte now.
    bool takes_more() const {
        pollfd room{fd_, POLLOUT, 0};
        return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT);
    }
    // Bytes the server has written that this end has not read yet.
    std::size_t unread() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The next frame; absent once the server closed the connection.
    std::optional<Json> read_frame() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                Json frame = Json::parse(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                return frame;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("cannot read: ") + std::strerror(errno));
            if (n == 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::vector<Json> read_until_closed() {
        std::vector<Json> frames;
        while (auto f = read_frame()) frames.push_back(std::move(*f));
        return frames;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The test's command handler: a few commands that show what the bridge handed over.
// Attaches `c` to the window "main": the key the bridge answered, or "" with a test failure.
std::string attach_main(RawConnection& c) {
    c.send("{\"attach\":\"main\"}\n");
    const auto attached = c.read_frame();
    if (attached && attached->contains("key")) return (*attached)["key"];
    ADD_FAILURE() << "the attach was answered without a key";
    return "";
}

bool test_commands(platform::Call& call) {
    if (call.name == "hold") {
        std::lock_guard<std::mutex> l(held_mutex);
        held_calls.push_back(call);
        return true;
    }
    if (call.name == "note") {
        // Writes down who called, in the order the main thread runs the calls.
        std::lock_guard<std::mutex> l(noted_mutex);
        noted.push_back((*call.args)["who"].get<std::string>());
        call.responder.ok(nullptr);
        return true;
    }
    if (call.name == "echo") {
        call.responder.ok(Json{{"args", *call.args}, {"window", call.window}, {"origin", call.origin}});
        return true;
    }
    if (call.name == "ordered") {
        platform::Answer value = platform::Answer::object();
        value["zeta"] = 1;
        value["alpha"] = platform::Answer{{"y", 2}, {"b", 3}};
        call.responder.ok(value);
        return true;
    }
    if (call.name == "fail") {
        call.responder.err("it failed");
        return true;
    }
    if (call.name == "big") {
        // A text of `bytes` bytes, far more than a socket buffer holds.
        call.responder.ok(std::string((*call.args)["bytes"].get<std::size_t>(), 'b'));
        return true;
    }
    if (call.name == "json_text") {
        // Answers a value already written as JSON text: a list of `count` records.
        std::string text = "[";
        for (std::uint32_t i = 0; i < (*call.args)["count"].get<std::uint32_t>(); ++i)
            text += std::string(i ? "," : "") + R"({"zeta":)" + std::to_string(i) + R"(,"alpha":"x"})";
        call.responder.ok_json(text + "]");
        return true;
    }
    if (call.name == "deep") {
        // Lists nested `levels` deep: [[[...[1]...]]], as a file tree nests a deep folder.
        platform::Answer value = platform::Answer::array({1});
        for (std::uint32_t i = 1; i < (*call.args)["levels"].get<std::uint32_t>(); ++i)
            value = platform::Answer::array({std::move(value)});
        call.responder.ok(value);
        return true;
    }
    if (call.name == "digest") {
        if (!call.has_raw_body() || call.args) {
            call.responder.err("expected a raw body and no args");
            return true;
        }
        const auto& body = *call.body;
        call.responder.ok(Json{{"size", body.size()},
                               {"digest", digest(body.data(), body.size())},
                               {"headers", call.headers}});
        return true;
    }
    if (call.name == "stream") {
        // Sends from a pool thread, as an asynchronous command does, then answers.
        auto channel = call.channel((*call.args)["onEvent"]);
        if (!channel) {
            call.responder.err(channel.error());
            return true;
        }
        std::uint32_t count = (*call.args)["count"].get<std::uint32_t>();
        tasks::spawn([channel = *channel, count, responder = call.responder] {
            for (std::uint32_t i = 0; i < count; ++i) channel.send(Json{{"seq", i}});
            responder.ok(count);
        });
        return true;
    }
    if (call.name == "stream_sized") {
        // Like "stream", with message `i` padded to sizes[i % sizes.size()] bytes, so that several
        // calls at once push frames on either side of the size the pushing thread writes itself.
        auto channel = call.channel((*call.args)["onEvent"]);
        if (!channel) {
            call.responder.err(channel.error());
            return true;
        }
        std::uint32_t count = (*call.args)["count"].get<std::uint32_t>();
        auto sizes = (*call.args)["sizes"].get<std::vector<std::size_t>>();
        tasks::spawn_blocking([channel = *channel, count, sizes, responder = call.responder] {
            for (std::uint32_t i = 0; i < count; ++i)
                channel.send(Json{{"seq", i}, {"fill", std::string(sizes[i % sizes.size()], 'f')}});
            responder.ok(count);
        });
        return true;
    }
    return false;
}

Json must(tolvane::Result<Json> r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { platform::set_command_handler(test_commands); }
    void TearDown() override {
        server.reset();
        loop.reset();
        platform::set_command_handler(nullptr);
        std::lock_guard<std::mutex> l(held_mutex);
        held_calls.clear();
        std::lock_guard<std::mutex> n(noted_mutex);
        noted.clear();
    }

    void start(Options options = {},
               std::vector<platform::WindowConfig> windows = {LoopThread::window_config("main")},
               platform::LoopHooks hooks = {}) {
        loop = std::make_unique<LoopThread>(std::move(windows), std::move(hooks));
        ASSERT_TRUE(loop->ready());
        auto started = Server::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    Client connect() {
        auto c = Client::connect(server->socket_path());
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }

    Client attached(const std::string& window = "main") {
        Client c = connect();
        auto key = c.attach(window);
        if (!key) throw std::runtime_error(key.error());
        return c;
    }

    // A raw call line of exactly `length` bytes (without its newline), padded inside its args.
    static std::string call_line_of_length(const std::string& key, std::size_t length) {
        auto line_with = [&](std::size_t pad) {
            return json::compact(Json{{"id", 1}, {"key", key}, {"cmd", "echo"},
                                      {"args", {{"pad", std::string(pad, 'x')}}}});
        };
        std::size_t base = line_with(0).size();
        std::string line = line_with(length - base);
        EXPECT_EQ(line.size(), length);
        return line;
    }

    TempHome home;
    std::unique_ptr<LoopThread> loop;
    std::unique_ptr<Server> server;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

TEST_F(Bridge, SocketIsOwnerOnlyInAPrivateFolderAndGoesWithStop) {
    start();
    fs::path path = server->socket_path();
    EXPECT_EQ(path, home.runtime_dir() / "tolvane" / "bridge.sock");
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0600u);
    EXPECT_EQ(mode_of(path.parent_path()) & 07777, 0700u);
    // Z85 of 16 random bytes.
    EXPECT_EQ(server->launch_key().size(), 20u);
    EXPECT_EQ(server->launch_key().find_first_not_of(Z85_DIGITS), std::string::npos);

    Client c = attached();
    server->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    auto after = c.next_message(WAIT);
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().find("closed"), std::string::npos) << after.error();
}

// Runs in a forked child: only raw system calls (the parent has threads), then _exit.
[[noreturn]] void connect_as_nobody(const sockaddr_un& addr, int out) {
    auto say = [&](const char* text) {
        ssize_t r = ::write(out, text, std::strlen(text));
        (void)r;
    };
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        say("cannot drop privileges");
        ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        say("cannot connect: ");
        say(std::strerror(errno));
        ::_exit(3);
    }
    // An accepted client would wait for more frames: give up after a while instead of hanging.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const char attach[] = "{\"attach\":\"main\"}\n";
    ssize_t w = ::send(fd, attach, sizeof attach - 1, MSG_NOSIGNAL);
    (void)w;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        ssize_t r = ::write(out, buf, static_cast<std::size_t>(n));
        (void)r;
    }
    ::_exit(0);
}

TEST_F(Bridge, RefusesAClientOfAnotherUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    start();
    // Open the way for uid 65534 so that only the peer-uid check can refuse it.
    fs::path path = server->socket_path();
    for (fs::path dir = path.parent_path(); dir != home.root().parent_path(); dir = dir.parent_path())
        ASSERT_EQ(::chmod(dir.c_str(), 0711), 0) << dir;
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) connect_as_nobody(addr, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    EXPECT_EQ(got, "{\"err\":\"refused: peer uid 65534 is not the owner of this bridge\"}\n");

    // The owner is still served.
    Client c = attached();
    auto answer = c.call("echo", Json{{"a", 1}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

TEST_F(Bridge, ALineOverItsCapIsAnsweredAndOnlyThatClientIsClosed) {
    Options options;
    options.max_line_bytes = 1024;
    start(options);
    Client other = attached();

    // A line of exactly the cap is served.
    Client fits = attached();
    ASSERT_TRUE(fits.send_raw(call_line_of_length(fits.key(), 1024) + "\n"));
    Json fine = must(fits.read_frame(WAIT));
    EXPECT_TRUE(fine.contains("ok")) << fine;

    Client over = attached();
    ASSERT_TRUE(over.send_raw(call_line_of_length(over.key(), 1025) + "\n"));
    EXPECT_EQ(must(over.read_frame(WAIT)), (Json{{"err", "frame exceeds the line limit of 1024 bytes"}}));
    EXPECT_FALSE(over.read_frame(WAIT));  // closed

    auto answer = other.call("echo", Json{{"still", true}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value["args"], (Json{{"still", true}}));
}

TEST_F(Bridge, ABodyOverItsCapIsAnsweredAndOnlyThatClientIsClosed) {
    Options options;
    options.max_body_bytes = 4096;
    start(options);
    Client other = attached();

    Client fits = attached();
    auto ok = fits.call_raw("digest", {}, std::string(4096, 'b'), WAIT);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->value["size"], 4096);

    Client over = attached();
    // Only the line: the server must refuse on the declared size, before any byte of the body.
    ASSERT_TRUE(over.send_raw(
        json::compact(Json{{"id", 7}, {"key", over.key()}, {"cmd", "digest"}, {"bodyBytes", 4097}}) + "\n"));
    EXPECT_EQ(must(over.read_frame(WAIT)), (Json{{"id", 7}, {"err", "body exceeds the limit of 4096 bytes"}}));
    EXPECT_FALSE(over.read_frame(WAIT));

    // The same through call_raw, which sends the body too: the answer still explains the refusal.
    Client again = attached();
    auto refused = again.call_raw("digest", {}, std::string(1 << 20, 'c'), WAIT);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "body exceeds the limit of 4096 bytes");

    auto answer = other.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

// Clients that have not shown an attach and the launch key declare a large body and send none of
// it, as four connections declaring a gigabyte each once grew the app to 4 GB. The frames are
// refused at once and the bridge reserves nothing for the bodies.
TEST_F(Bridge, ABodyFrameWithoutAttachAndKeyIsRefusedBeforeAnyOfItsBodyIsHeld) {
    start();
    const std::size_t declared = 64u << 20;
    struct Case {
        const char* name;
        bool attach;
        std::function<Json(const std::string& key)> frame;
        std::optional<Json> answer;  // absent: dropped with a line on standard error
    };
    const Case cases[] = {
        {"no attach", false,
         [&](const std::string& key) {
             return Json{{"id", 1}, {"key", key}, {"cmd", "digest"}, {"bodyBytes", declared}};
         },
         Json{{"id", 1}, {"err", "attach to a window first"}}},
        {"nothing but a size", false, [&](const std::string&) { return Json{{"bodyBytes", declared}}; },
         Json{{"err",
               "invalid frame: expected one of attach, cmd, fetch, dialog, menu, close, focus, minimize, reload, "
               "navigate, appearance, dump or launch"}}},
        {"wrong key", true,
         [&](const std::string&) {
             return Json{{"id", 2}, {"key", std::string(20, 'x')}, {"cmd", "digest"}, {"bodyBytes", declared}};
         },
         std::nullopt},
        {"no key", true,
         [&](const std::string&) { return Json{{"id", 3}, {"cmd", "digest"}, {"bodyBytes", declared}}; },
         std::nullopt},
    };
    std::vector<Client> clients;
    for (const auto& k : cases) clients.push_back(k.attach ? attached() : connect());

    const std::size_t before = resident_bytes();
    StderrCapture captured;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(clients[i].send_raw(json::compact(cases[i].frame(server->launch_key())) + "\n"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].answer) continue;
        auto answer = clients[i].read_frame(WAIT);
        EXPECT_EQ(answer ? *answer : Json(answer.error()), *cases[i].answer);
    }
    EXPECT_TRUE(testing_support::poll_until([&] {
        std::string lines = captured.so_far();
        return std::count(lines.begin(), lines.end(), '\n') >= 2;
    })) << captured.so_far();
    const std::size_t after = resident_bytes();
    // Four bodies of 64 MiB would be 256 MiB; what the bridge may hold is a read buffer each.
    EXPECT_LT(after, before + (32u << 20)) << "grew by " << (after - before) << " bytes";
    captured.finish();

    // A client that does send the body stays in step: its next frames are served.
    ASSERT_TRUE(clients[0].send_raw(std::string(declared, 'b')));
    ASSERT_TRUE(clients[0].attach("main"));
    auto answer = clients[0].call("echo", Json{{"after", "body"}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value["args"], (Json{{"after", "body"}}));
}

// `printf '...' | socat - UNIX-CONNECT:...` sends its frames and closes its output at once; the
// answers of the calls it made must still reach it.
TEST_F(Bridge, AClientThatClosesItsOutputStillGetsTheAnswersOfItsCalls) {
    start();
    RawConnection c(server->socket_path());
    const std::string key = attach_main(c);
    ASSERT_FALSE(key.empty());

    // A dialog open on the client's window is cancelled when the client's input ends: that
    // shows the server has seen the end before the held call answers.
    auto cancelled = std::make_shared<std::promise<std::optional<Json>>>();
    platform::ask_dialog("main", "ask", Json::object(),
                         [cancelled](std::optional<Json> a) { cancelled->set_value(std::move(a)); });
    auto question = c.read_frame();
    ASSERT_TRUE(question && question->contains("dialog")) << (question ? question->dump() : "closed");

    c.send(json::compact(Json{{"id", 1}, {"key", key}, {"cmd", "hold"}, {"args", {{"onEvent", "__CHANNEL__:4"}}}}) +
           "\n" + json::compact(Json{{"id", 2}, {"key", key}, {"cmd", "echo"}, {"args", {{"n", 2}}}}) + "\n");
    platform::Call held = take_held_call();
    c.close_output();
    auto ended = cancelled->get_future();
    ASSERT_EQ(ended.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(ended.get(), std::nullopt);

    // The held call still reaches its caller: a channel message, then its answer.
    auto channel = held.channel((*held.args)["onEvent"]);
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_TRUE(channel->send(Json{{"late", true}}));
    held.responder.ok("answered late");
    std::vector<Json> rest = c.read_until_closed();
    const Json message{{"channel", 4}, {"message", {{"late", true}}}};
    const Json late{{"id", 1}, {"ok", "answered late"}};
    auto message_at = std::find(rest.begin(), rest.end(), message);
    auto late_at = std::find(rest.begin(), rest.end(), late);
    EXPECT_NE(late_at, rest.end()) << Json(rest);
    EXPECT_LT(message_at, late_at) << Json(rest);
    EXPECT_TRUE(std::any_of(rest.begin(), rest.end(), [](const Json& f) { return f.value("id", 0) == 2; }))
        << Json(rest);
}

// A client that has attached and sent the key declares a large body and stalls: the bridge holds
// what arrived, not what was declared, and lets it go when the client leaves.
TEST_F(Bridge, AClientThatStallsMidBodyHoldsOnlyWhatItSent) {
    start();
    auto c = std::make_unique<Client>(attached());
    const std::size_t idle = server->bytes_in_flight();  // the attach's read buffer
    ASSERT_TRUE(c->send_raw(
        json::compact(Json{{"id", 1}, {"key", c->key()}, {"cmd", "digest"}, {"bodyBytes", 1u << 30}}) + "\n" +
        std::string(100 * 1024, 'b')));
    ASSERT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() > idle; }));
    // Declared: 1 GiB. Held: the read buffer and a body reserved by what arrived.
    EXPECT_LE(server->bytes_in_flight(), 1u << 20);
    c.reset();
    EXPECT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() == 0; }))
        << server->bytes_in_flight();
}

// What one connection may hold while its frame arrives is capped, for a body within the body
// cap and for a line within the line cap alike.
TEST_F(Bridge, AFrameThatPassesThisConnectionsBytesInFlightEndsOnlyThatConnection) {
    Options options;
    options.max_in_flight_per_client = 1u << 20;
    start(options);
    Client other = attached();
    const std::string refusal =
        "frame exceeds this connection's limit of 1048576 bytes in flight; it was not run and the connection "
        "was closed";

    Client fits = attached();
    auto ok = fits.call_raw("digest", {}, std::string(512 * 1024, 'a'), WAIT);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->value["size"], 512 * 1024);

    // A body within the body cap that would have the connection hold more than its share.
    Client big = attached();
    auto refused = big.call_raw("digest", {}, std::string(2u << 20, 'c'), WAIT);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, refusal);
    EXPECT_FALSE(big.read_frame(WAIT));  // closed

    // A line that never ends, from a client that has not even attached.
    Client endless = connect();
    (void)endless.send_raw("{\"pad\":\"" + std::string(2u << 20, 'x'));  // the server may close first
    EXPECT_EQ(must(endless.read_frame(WAIT)), (Json{{"err", refusal}}));
    EXPECT_FALSE(endless.read_frame(WAIT));

    auto answer = other.call("echo", Json{{"still", true}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

// Many connections together cannot hold more than the bridge's cap: the one that would pass it
// ends, the one already holding its share goes on.
TEST_F(Bridge, AFrameThatPassesTheBridgesBytesInFlightEndsOnlyThatConnection) {
    Options options;
    options.max_in_flight_total = 4u << 20;
    start(options);
    Client other = attached();

    // One client holds most of the allowance: 1.5 MiB of a 2 MiB body, then it waits.
    Client slow = attached();
    const std::string body(2u << 20, 's');
    const std::size_t sent = 1536 * 1024;
    ASSERT_TRUE(slow.send_raw(json::compact(Json{{"id", 1}, {"key", slow.key()}, {"cmd", "digest"},
                                                 {"bodyBytes", body.size()}}) +
                              "\n" + body.substr(0, sent)));
    ASSERT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() >= sent; }));

    Client late = attached();
    auto refused = late.call_raw("digest", {}, body, WAIT);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value,
              "the bridge is holding its limit of 4194304 bytes in flight for all clients; this frame was not run "
              "and the connection was closed: send it again once other transfers have finished");
    EXPECT_FALSE(late.read_frame(WAIT));

    // The client that was first finishes its body and is answered; then others fit again.
    ASSERT_TRUE(slow.send_raw(body.substr(sent)));
    Json done = must(slow.read_frame(WAIT));
    EXPECT_EQ(done["id"], 1) << done;
    EXPECT_EQ(done["ok"]["size"], body.size()) << done;
    auto again = attached().call_raw("digest", {}, std::string(1u << 20, 'g'), WAIT);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ok) << again->value;
    auto answer = other.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

// Hundreds of connections cannot each take a descriptor and a read buffer.
TEST_F(Bridge, ClientsPastTheCapAreRefusedAndTheOthersKeepWorking) {
    Options options;
    options.max_clients = 3;
    start(options);
    std::vector<std::unique_ptr<Client>> served;
    for (int i = 0; i < 3; ++i) served.push_back(std::make_unique<Client>(attached()));

    Client turned_away = connect();
    EXPECT_EQ(must(turned_away.read_frame(WAIT)),
              (Json{{"err", "refused: the bridge already serves its limit of 3 clients; close one and try again"}}));
    EXPECT_FALSE(turned_away.read_frame(WAIT));  // closed
    for (auto& c : served) {
        auto answer = c->call("echo", Json::object(), WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->ok);
    }

    // Once one leaves, a newcomer is served (the bridge notices the leaving on its own thread).
    served.pop_back();
    std::optional<Client> newcomer;
    ASSERT_TRUE(testing_support::poll_until([&] {
        auto c = Client::connect(server->socket_path());
        if (!c || !c->attach("main")) return false;
        newcomer.emplace(std::move(*c));
        return true;
    }));
    auto answer = newcomer->call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

// The threads of this process, from /proc/self/status.
long threads_of_this_process() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    throw std::runtime_error("no Threads in /proc/self/status");
}

// Each client used to take a reader and a writer thread; idle ones starved the process's limit on
// tasks. They are served by the bridge's one loop now.
TEST_F(Bridge, IdleClientsTakeNoThreadsOfTheirOwn) {
    start();
    Client first = attached();  // the loop and the pool are running
    const long before = threads_of_this_process();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(attached()));
    // Room for a pool thread or two started meanwhile by anything else, not for one per client.
    EXPECT_LE(threads_of_this_process(), before + 4) << "threads before the clients: " << before;
    for (auto& c : idle) {
        auto answer = c->call("echo", Json::object(), WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->ok);
    }
}

// A full house is one line in the log, however many clients are turned away, until a client
// leaves; the next full house is a line again.
TEST_F(Bridge, AFullHouseIsLoggedOncePerEpisode) {
    testing_support::LogCapture log(logging::Level::warn);
    Options options;
    options.max_clients = 2;
    start(options);
    std::vector<std::unique_ptr<Client>> served;
    for (int i = 0; i < 2; ++i) served.push_back(std::make_unique<Client>(attached()));
    auto turn_away = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Client turned_away = connect();
            auto refusal = turned_away.read_frame(WAIT);
            ASSERT_TRUE(refusal) << refusal.error();
            ASSERT_EQ((*refusal)["err"],
                      "refused: the bridge already serves its limit of 2 clients; close one and try again");
        }
    };
    const std::string full_house =
        "refused a bridge client: 2 clients are connected already (the bridge's own limit); later ones are refused "
        "without another line until one leaves";
    auto full_house_lines = [&] {
        const auto messages = log.messages();
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.starts_with("refused a bridge client: "); });
    };
    turn_away(5);
    EXPECT_EQ(full_house_lines(), 1);
    EXPECT_TRUE(log.contains(full_house));

    served.pop_back();
    ASSERT_TRUE(testing_support::poll_until([&] {
        auto c = Client::connect(server->socket_path());
        if (!c || !c->attach("main")) return false;
        served.push_back(std::make_unique<Client>(std::move(*c)));
        return true;
    }));
    turn_away(3);
    EXPECT_EQ(full_house_lines(), 2);
}

// One loop writes to every client: a client that reads nothing of a large answer must not keep
// another's answer from going out, and gets all of its own once it reads.
TEST_F(Bridge, ALargeAnswerToAClientThatDoesNotReadHoldsUpNoOtherClient) {
    start();
    Client slow = attached();
    Client other = attached();
    constexpr std::size_t BIG = 64u << 20;
    ASSERT_TRUE(slow.send_raw(json::compact(Json{{"id", 7}, {"key", slow.key()}, {"cmd", "big"},
                                                 {"args", {{"bytes", BIG}}}}) +
                              "\n"));
    // Answered while the slow client has read nothing (a bridge waiting on it would hang here).
    for (int i = 0; i < 20; ++i) {
        auto answer = other.call("echo", Json{{"i", i}}, WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->value["args"], (Json{{"i", i}}));
    }
    auto big = slow.read_frame(WAIT);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ((*big)["id"], 7);
    EXPECT_EQ((*big)["ok"].get_ref<const std::string&>().size(), BIG);
}

// Likewise for input: a client half way through sending a long line or a large body does not
// keep another client's calls from being read and answered.
TEST_F(Bridge, AClientHalfWayThroughALargeFrameHoldsUpNoOtherClient) {
    start();
    Client sender = attached();
    Client other = attached();
    const std::string line = call_line_of_length(sender.key(), 24u << 20);
    const std::string body_frame =
        json::compact(Json{{"id", 2}, {"key", sender.key()}, {"cmd", "digest"}, {"bodyBytes", 8u << 20}}) + "\n";
    const std::string body(8u << 20, 'd');
    const std::string halves[][2] = {{line.substr(0, line.size() / 2), line.substr(line.size() / 2) + "\n"},
                                     {body_frame + body.substr(0, body.size() / 2), body.substr(body.size() / 2)}};
    for (const auto& [first, second] : halves) {
        ASSERT_TRUE(sender.send_raw(first));
        auto answer = other.call("echo", Json::object(), WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->ok);
        ASSERT_TRUE(sender.send_raw(second));
        auto whole = sender.read_frame(WAIT);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_TRUE(whole->contains("ok")) << whole->dump().substr(0, 200);
    }
}

// However a connection ends, what it held in flight goes back and its place among the clients is
// free again: with room for one client only, the next one is served after each.
TEST_F(Bridge, EveryWayAConnectionEndsGivesBackItsBytesInFlightAndItsPlace) {
    Options options;
    options.max_clients = 1;
    options.max_line_bytes = 4u << 20;
    options.max_body_bytes = 8u << 20;
    options.max_in_flight_per_client = 6u << 20;
    options.answer_wait_after_input_ends = 0ms;
    start(options);
    const std::string two_mib(2u << 20, 'x');
    struct Case {
        const char* name;
        std::function<void(RawConnection& c, const std::string& key)> act;
        bool close_output;  // else the connection is dropped whole
    };
    auto body_frame = [](const std::string& key, std::size_t size) {
        return json::compact(Json{{"id", 1}, {"key", key}, {"cmd", "digest"}, {"bodyBytes", size}}) + "\n";
    };
    const Case cases[] = {
        {"stalls mid-line, then closes", [&](RawConnection& c, const std::string&) { c.send("{\"pad\":\"" + two_mib); },
         false},
        {"stalls mid-line, then closes its output",
         [&](RawConnection& c, const std::string&) { c.send("{\"pad\":\"" + two_mib); }, true},
        {"a long line then one byte, then closes",
         [&](RawConnection& c, const std::string&) { c.send("{\"pad\":\"" + two_mib + "\"}\nx"); }, false},
        {"stalls mid-body, then closes",
         [&](RawConnection& c, const std::string& key) { c.send(body_frame(key, 8u << 20) + two_mib); }, false},
        {"stalls mid-body, then closes its output",
         [&](RawConnection& c, const std::string& key) { c.send(body_frame(key, 8u << 20) + two_mib); }, true},
        {"a body past the connection's limit",
         [&](RawConnection& c, const std::string& key) {
             c.send(body_frame(key, 8u << 20));
             try {
                 c.send(std::string(8u << 20, 'b'));
             } catch (const std::exception&) {  // the bridge may close first
             }
         },
         false},
        {"a line past its cap",
         [&](RawConnection& c, const std::string&) {
             try {
                 c.send("{\"pad\":\"" + std::string(5u << 20, 'x'));
             } catch (const std::exception&) {
             }
         },
         false},
        {"a refused body declared, then closes",
         [&](RawConnection& c, const std::string&) {
             try {
                 c.send("{\"cmd\":\"digest\",\"bodyBytes\":8000000}\n" + two_mib);
             } catch (const std::exception&) {  // the bridge may close first
             }
         },
         false},
        {"a call that never answers, then closes its output",
         [&](RawConnection& c, const std::string& key) {
             c.send(json::compact(Json{{"id", 1}, {"key", key}, {"cmd", "hold"}}) + "\n");
             (void)take_held_call();
         },
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The client before has gone; the bridge notices that on its own thread.
        std::unique_ptr<RawConnection> c;
        std::string key;
        ASSERT_TRUE(testing_support::poll_until([&] {
            // While the bridge still counts the client before, it refuses this one and may close the
            // socket before the attach line is written: that is one more try, not a failure.
            try {
                c = std::make_unique<RawConnection>(server->socket_path());
                c->send("{\"attach\":\"main\"}\n");
                auto attached_frame = c->read_frame();
                if (!attached_frame || !attached_frame->contains("key")) return false;
                key = (*attached_frame)["key"];
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }));
        k.act(*c, key);
        if (k.close_output) {
            c->close_output();
            (void)c->read_until_closed();
        }
        c.reset();
        EXPECT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() == 0; }))
            << server->bytes_in_flight();
    }
}

TEST_F(Bridge, AClientThatClosesItsOutputWaitsForItsAnswersOnlyUntilTheDeadline) {
    Options options;
    options.answer_wait_after_input_ends = 0ms;
    start(options);
    RawConnection c(server->socket_path());
    c.send("{\"attach\":\"main\"}\n");
    auto attached_frame = c.read_frame();
    ASSERT_TRUE(attached_frame);
    c.send(json::compact(Json{{"id", 1}, {"key", (*attached_frame)["key"]}, {"cmd", "hold"}}) + "\n");
    platform::Call held = take_held_call();
    c.close_output();
    // Closed with the call still unanswered; its answer, given later, goes nowhere.
    EXPECT_EQ(c.read_until_closed(), std::vector<Json>{});
    held.responder.ok("too late");
}

// A size that is negative, not a number, or past the cap is refused before anything is read or
// reserved; the body that may follow cannot be told from frames, so the connection ends.
TEST_F(Bridge, BodySizesThatAreNotACountEndTheConnection) {
    start();
    struct Case {
        Json size;
        std::string error;
    };
    const Case cases[] = {
        {-1, "invalid bodyBytes: invalid value: integer `-1`, expected u64"},
        {"12", "invalid bodyBytes: invalid type: string \"12\", expected u64"},
        {1.5, "invalid bodyBytes: invalid type: floating point `1.5`, expected u64"},
        {nullptr, "invalid bodyBytes: invalid type: null, expected u64"},
        {std::numeric_limits<std::uint64_t>::max(), "body exceeds the limit of 1074790400 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size.dump());
        Client c = attached();
        ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 4}, {"key", c.key()}, {"cmd", "digest"}, {"bodyBytes", k.size}}) + "\n"));
        EXPECT_EQ(must(c.read_frame(WAIT)), (Json{{"id", 4}, {"err", k.error}}));
        EXPECT_FALSE(c.read_frame(WAIT));
    }
}

TEST_F(Bridge, AClientThatStopsReadingIsDisconnectedWithoutHoldingUpEmit) {
    Options options;
    options.max_queued_bytes = 64 * 1024;
    start(options);
    Client slow = attached();
    Client other = connect();  // attached only after the flood, so it need not read meanwhile

    // Far more than a socket buffer holds plus the queue limit; emit must not wait for anyone.
    const Json payload = std::string(1024, 'e');
    const int sent = 16000;
    for (int i = 0; i < sent; ++i) platform::emit("flood", payload);

    int received = 0;
    for (;;) {
        auto m = slow.next_message(WAIT);
        if (!m) {
            EXPECT_NE(m.error().find("closed"), std::string::npos) << m.error();
            break;
        }
        ASSERT_EQ((*m)["event"], "flood");
        ++received;
    }
    EXPECT_LT(received, sent);

    ASSERT_TRUE(other.attach("main"));
    auto answer = other.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

// Frames go out from the emitting thread while the socket takes them and through the queue once
// it is full, one cut short where the buffer ran out: the client still reads each one whole and
// in the order emitted.
TEST_F(Bridge, FramesStayWholeAndInOrderWhenTheSocketFillsMidFrame) {
    start();
    Client reader = attached();
    // Several socket buffers' worth, in sizes that do not divide the buffer, so a frame is cut.
    const int sent = 600;
    for (int i = 0; i < sent; ++i)
        platform::emit("part", Json{{"n", i}, {"fill", std::string(2999 + i % 7, static_cast<char>('a' + i % 26))}});
    for (int i = 0; i < sent; ++i) {
        auto m = reader.next_message(WAIT);
        ASSERT_TRUE(m) << m.error();
        ASSERT_EQ(*m, (Json{{"event", "part"},
                            {"payload", {{"n", i}, {"fill", std::string(2999 + i % 7, static_cast<char>('a' + i % 26))}}}}));
    }
    auto answer = reader.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A client that comes and goes ten thousand times, in every way a connection can end early,
// leaves no descriptor, byte in flight or place behind: the house is as empty as before.
TEST_F(Bridge, TenThousandClientsComingAndGoingLeaveNothingBehind) {
    Options options;
    options.max_clients = 2;
    start(options);
    { Client warm = attached(); }  // the loop, the pool and the log are running
    ASSERT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() == 0; }));
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 10'000; ++i) {
        RawConnection c(server->socket_path());
        // Faster than the bridge sees them go, some find the house full and are turned away:
        // another way to end.
        try {
            switch (i % 4) {
                case 0: break;  // connects and goes
                case 1: c.send("{\"attach\":\"main\"}\n"); break;  // goes before its answer is read
                case 2: c.send("{\"attach\":\"ma"); break;  // half a line
                case 3: c.send("{\"attach\":\"main\"}\n"); (void)c.read_frame(); break;
            }
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(testing_support::poll_until([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before";
    EXPECT_EQ(server->bytes_in_flight(), 0u);
    // Both places are free again.
    std::vector<std::unique_ptr<Client>> served;
    ASSERT_TRUE(testing_support::poll_until([&] {
        try {
            while (served.size() < 2) served.push_back(std::make_unique<Client>(attached()));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    for (auto& c : served) {
        auto answer = c->call("echo", Json::object(), WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->ok);
    }
}

// Many threads push to one client at once, frames on either side of the size a pushing thread
// writes itself when nothing waits: every frame still arrives whole, and each thread's in order.
TEST_F(Bridge, FramesPushedByManyThreadsAtOnceStayWholeAndInOrder) {
    start();
    Client reader = attached();
    const std::uint32_t threads = 8, count = 120;
    // The frame's own text adds some 40 bytes to the fill: these straddle 64 KiB.
    const std::vector<std::size_t> sizes = {10, 65400, 65470, 65490, 65500, 65536, 65600, 200000, 3000, 1};
    for (std::uint32_t t = 0; t < threads; ++t) {
        Json args{{"onEvent", "__CHANNEL__:" + std::to_string(t)}, {"count", count}, {"sizes", sizes}};
        ASSERT_TRUE(reader.send_raw(json::compact(Json{{"id", t}, {"key", reader.key()}, {"cmd", "stream_sized"},
                                                       {"args", args}}) +
                                    "\n"));
    }
    std::vector<std::uint32_t> next(threads, 0);
    std::uint32_t answers = 0;
    while (answers < threads || std::any_of(next.begin(), next.end(), [&](auto n) { return n < count; })) {
        auto frame = reader.read_frame(WAIT);
        ASSERT_TRUE(frame) << frame.error();
        if (frame->contains("id")) {
            ASSERT_EQ((*frame)["ok"], count) << frame->dump().substr(0, 200);
            ++answers;
            continue;
        }
        ASSERT_TRUE(frame->contains("channel")) << frame->dump().substr(0, 200);
        const auto t = (*frame)["channel"].get<std::uint32_t>();
        ASSERT_LT(t, threads);
        const Json& m = (*frame)["message"];
        ASSERT_EQ(m["seq"], next[t]) << "channel " << t;
        ASSERT_EQ(m["fill"], std::string(sizes[next[t] % sizes.size()], 'f')) << "channel " << t;
        ++next[t];
    }
}

// The lines of `text` that `taken` bytes of it hold whole, and whether a part of one more went too.
struct Offered {
    std::size_t whole = 0;
    bool part = false;
};
Offered lines_in(std::string_view text, std::size_t taken) {
    const std::string_view sent = text.substr(0, taken);
    return {static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '\n')), !sent.empty() && sent.back() != '\n'};
}

// A client that offered `text` and had `taken` bytes of it taken now reads: it sends the rest of a
// line it had begun while it reads, and answers the frames it received by the time every line it
// began has its answer (or the bridge closed the connection).
std::vector<Json> read_every_answer(RawConnection& c, std::string_view text, std::size_t taken) {
    const Offered offered = lines_in(text, taken);
    const std::size_t expected = offered.whole + (offered.part ? 1 : 0);
    std::thread rest;
    if (offered.part) {
        const std::size_t end = text.find('\n', taken) + 1;
        rest = std::thread([&c, rest_of_line = std::string(text.substr(taken, end - taken))] {
            try {
                c.send(rest_of_line);
            } catch (const std::exception&) {  // the connection ended: the count shows it
            }
        });
    }
    std::vector<Json> frames;
    while (frames.size() < expected) {
        auto frame = c.read_frame();
        if (!frame) break;
        frames.push_back(std::move(*frame));
    }
    if (rest.joinable()) rest.join();
    return frames;
}

// Back-pressure: a client holding the bound of calls unanswered is read no further (its later
// frames wait in its socket, none refused), and reading goes on as soon as one is answered.
TEST_F(Bridge, AClientHoldingTheBoundOfUnansweredCallsIsReadNoFurtherUntilOneIsAnswered) {
    start();
    const std::size_t bound = Options{}.pause_awaited_calls;
    ASSERT_GE(bound, 256u);
    Client c = attached();
    const std::size_t sent = bound + 8;
    std::string lines;
    for (std::size_t id = 1; id <= sent; ++id)
        lines += json::compact(Json{{"id", id}, {"key", c.key()}, {"cmd", "hold"}}) + "\n";
    ASSERT_TRUE(c.send_raw(lines));
    const auto held_now = [] {
        std::lock_guard<std::mutex> l(held_mutex);
        return held_calls.size();
    };
    ASSERT_TRUE(testing_support::poll_until([&] { return held_now() >= bound; }));
    // Long enough for the loop to have read the rest, were it still reading.
    EXPECT_FALSE(testing_support::poll_until([&] { return held_now() > bound; }, 500ms));
    EXPECT_EQ(held_now(), bound);

    // One answered, one more read: the next in line.
    platform::Call first = take_held_call();
    first.responder.ok(first.name);
    ASSERT_TRUE(testing_support::poll_until([&] { return held_now() == bound; }));
    EXPECT_FALSE(testing_support::poll_until([&] { return held_now() > bound; }, 200ms));
    {
        std::lock_guard<std::mutex> l(held_mutex);
        EXPECT_EQ(held_calls.back().responder.answered(), false);
    }
    auto answer = c.read_frame(WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"id", 1}, {"ok", "hold"}}));

    // Every call is answered in the end, in order: none was refused or dropped.
    for (std::size_t answered = 1; answered < sent; ++answered) take_held_call().responder.ok("hold");
    for (std::size_t id = 2; id <= sent; ++id) {
        auto frame = c.read_frame(WAIT);
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_EQ((*frame)["id"], id);
    }
}

// A client paused at the bound of unanswered calls that then goes away (it closes its socket, its
// answers can no longer reach it) still has every call it sent run, as it would have had the bridge
// read them before the first answer failed to go out; then its connection closes.
TEST_F(Bridge, AClientThatGoesWhilePausedHasEveryCallItSentRun) {
    start();
    const std::size_t bound = Options{}.pause_awaited_calls;
    const std::size_t sent = bound + 8;
    const auto held_now = [] {
        std::lock_guard<std::mutex> l(held_mutex);
        return held_calls.size();
    };
    {
        RawConnection c(server->socket_path());
        const std::string key = attach_main(c);
        ASSERT_FALSE(key.empty());
        std::string lines;
        for (std::size_t id = 1; id <= sent; ++id)
            lines += json::compact(Json{{"id", id}, {"key", key}, {"cmd", "hold"}}) + "\n";
        c.send(lines);
        ASSERT_TRUE(testing_support::poll_until([&] { return held_now() >= bound; }));
    }
    // Gone; its held calls answer, the first a while before the others (as a long command's do),
    // and the rest of what it sent is handed over.
    platform::Call first = take_held_call();
    first.responder.ok("held");
    ASSERT_TRUE(testing_support::poll_until([&] { return held_now() == bound; }));
    std::this_thread::sleep_for(300ms);  // the bridge has met the answer it could not send
    for (std::size_t answered = 1; answered < sent; ++answered) {
        SCOPED_TRACE(answered);
        platform::Call call = take_held_call();
        call.responder.ok("held");
    }
    EXPECT_FALSE(testing_support::poll_until([&] { return held_now() > 0; }, 200ms));
}

// The main thread takes every client's calls in turn: while a client has its bound of calls
// waiting there, the bridge reads no further frame of it, so a flood of one client's calls puts no
// more than that bound ahead of another client's call.
TEST_F(Bridge, AnotherClientsCallWaitsForTheMainThreadBehindNoMoreThanTheBoundOfAFlood) {
    start();
    const std::size_t bound = Options{}.pause_calls_for_main_thread;
    Client flood = attached();
    Client other = attached();
    // The main thread is busy while the calls arrive.
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    platform::post([going] { going.wait(); });
    const std::size_t sent = 100;
    ASSERT_LT(bound, sent / 4);
    std::string lines;
    for (std::size_t id = 1; id <= sent; ++id)
        lines += json::compact(Json{{"id", id}, {"key", flood.key()}, {"cmd", "note"}, {"args", {{"who", "flood"}}}}) +
                 "\n";
    ASSERT_TRUE(flood.send_raw(lines));
    // Time for the bridge to read what it would of the flood (were it not to pause, all of it).
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(other.send_raw(json::compact(Json{{"id", 1}, {"key", other.key()}, {"cmd", "note"},
                                                  {"args", {{"who", "other"}}}}) +
                               "\n"));
    std::this_thread::sleep_for(300ms);
    go.set_value();
    auto answer = other.read_frame(WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"id", 1}, {"ok", nullptr}}));
    for (std::size_t id = 1; id <= sent; ++id) {
        auto frame = flood.read_frame(WAIT);
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_EQ((*frame)["id"], id);
    }
    std::lock_guard<std::mutex> l(noted_mutex);
    ASSERT_EQ(noted.size(), sent + 1);
    const auto other_at = std::find(noted.begin(), noted.end(), "other") - noted.begin();
    EXPECT_LE(static_cast<std::size_t>(other_at), bound) << "behind " << other_at << " calls of the flood";
}

// The other bound: while more than `pause_queued_bytes` wait for a client, the bridge reads no new
// frame of it; a frame it had begun (here a body arriving) is still read to its end, and reading
// goes on once the client reads its queue down.
TEST_F(Bridge, AClientWithTooMuchQueuedIsReadNoFurtherButAFrameBegunIsReadToItsEnd) {
    Options options;
    options.pause_queued_bytes = 1u << 20;
    start(options);
    RawConnection c(server->socket_path());
    const std::string key = attach_main(c);
    ASSERT_FALSE(key.empty());
    const std::string body(8u << 20, 'x');
    c.send(json::compact(Json{{"id", 1}, {"key", key}, {"cmd", "digest"}, {"bodyBytes", body.size()}}) + "\n");
    c.send(std::string_view(body).substr(0, 1u << 20));
    ASSERT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() > 0; }));
    // The body has begun; now far more than the bound waits for the client.
    const int events = 2000;
    for (int i = 0; i < events; ++i) platform::emit("fill", Json{{"n", i}, {"fill", std::string(1024, 'f')}});
    // The rest of the body still goes in (the bridge reads it), and the call is handed over: what
    // the body held is given back (a read buffer is left).
    c.send(std::string_view(body).substr(1u << 20));
    ASSERT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() < (1u << 20); }))
        << server->bytes_in_flight() << " bytes still in flight";
    // The next frame is not read while the queue is past its bound.
    c.send(json::compact(Json{{"id", 2}, {"key", key}, {"cmd", "hold"}}) + "\n");
    const auto held_now = [] {
        std::lock_guard<std::mutex> l(held_mutex);
        return held_calls.size();
    };
    EXPECT_FALSE(testing_support::poll_until([&] { return held_now() > 0; }, 500ms));
    // The client reads: the events, then the body's answer; then the hold is read.
    for (int i = 0; i < events; ++i) {
        auto frame = c.read_frame();
        ASSERT_TRUE(frame);
        ASSERT_EQ((*frame)["payload"]["n"], i);
    }
    auto digested = c.read_frame();
    ASSERT_TRUE(digested);
    EXPECT_EQ((*digested)["id"], 1);
    EXPECT_EQ((*digested)["ok"]["size"], body.size());
    platform::Call held = take_held_call();
    held.responder.ok("read");
    auto answer = c.read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"id", 2}, {"ok", "read"}}));
}

// A line begun before the pause is read to its end as a body is: a client that writes a long call
// and reads only once it is written (as `tolvane call` does) would otherwise wait for ever on a
// bridge that waits for it to read what was queued for it meanwhile.
TEST_F(Bridge, ALineBegunBeforeAPauseIsReadToItsEnd) {
    Options options;
    options.pause_queued_bytes = 1u << 20;
    start(options);
    RawConnection c(server->socket_path());
    const std::string key = attach_main(c);
    ASSERT_FALSE(key.empty());
    const std::string pad(8u << 20, 'p');
    const std::string line =
        json::compact(Json{{"id", 1}, {"key", key}, {"cmd", "echo"}, {"args", {{"pad", pad}}}}) + "\n";
    const std::size_t first = 1u << 20;
    c.send(std::string_view(line).substr(0, first));
    ASSERT_TRUE(testing_support::poll_until([&] { return server->bytes_in_flight() > 0; }));
    // The line has begun; now far more than the bound waits for the client, which does not read yet.
    const int events = 2000;
    for (int i = 0; i < events; ++i) platform::emit("fill", Json{{"n", i}, {"fill", std::string(1024, 'f')}});
    const std::string_view rest = std::string_view(line).substr(first);
    EXPECT_EQ(c.offer(rest, std::chrono::seconds(10)), rest.size()) << "the bridge stopped reading a line begun";
    for (int i = 0; i < events; ++i) {
        auto frame = c.read_frame();
        ASSERT_TRUE(frame);
        ASSERT_EQ((*frame)["payload"]["n"], i);
    }
    auto answer = c.read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_EQ((*answer)["ok"]["args"]["pad"], pad);
}

// A client whose frames sit whole in the bridge's read buffer, and none in its socket, is served to
// the last of them: a round reads a handful of each client's frames, and the next round comes
// without waiting on a socket that has nothing more to say.
TEST_F(Bridge, FramesAlreadyReadAreServedWithoutWaitingForMoreOnTheSocket) {
    start();
    Client c = attached();
    const std::size_t sent = 30 * bridge::FRAMES_PER_ROUND;
    std::string lines;
    for (std::size_t id = 1; id <= sent; ++id)
        lines += json::compact(Json{{"id", id}, {"key", c.key()}, {"cmd", "fail"}}) + "\n";
    ASSERT_LT(lines.size(), 64u * 1024);  // one read of the bridge takes them all
    ASSERT_TRUE(c.send_raw(lines));
    for (std::size_t id = 1; id <= sent; ++id) {
        auto frame = c.read_frame(WAIT);
        ASSERT_TRUE(frame) << frame.error() << " at " << id;
        ASSERT_EQ(*frame, (Json{{"id", id}, {"err", "it failed"}}));
    }
}

// A client that calls and never reads is paused, not cut: its socket stops taking calls once its
// answers fill its bound, the bridge serves the others meanwhile, and when it reads it gets an
// answer for every call it sent.
TEST_F(Bridge, AClientThatNeverReadsItsAnswersIsPausedAndGetsEveryOneWhenItReads) {
    Options options;
    options.pause_queued_bytes = 256 * 1024;
    options.max_queued_bytes = 1u << 20;
    start(options);
    Client other = attached();
    RawConnection deaf(server->socket_path());
    const std::string key = attach_main(deaf);
    ASSERT_FALSE(key.empty());
    // Far more answers than the socket buffers and the bound hold, and than the cap.
    const int offered = 4000;
    std::string calls;
    for (int id = 1; id <= offered; ++id)
        calls += json::compact(Json{{"id", id}, {"key", key}, {"cmd", "echo"}, {"args", {{"pad", std::string(4096, 'p')}}}}) +
                 "\n";
    const std::size_t taken = deaf.offer(calls);
    EXPECT_LT(lines_in(calls, taken).whole, static_cast<std::size_t>(offered) / 4);
    EXPECT_FALSE(deaf.takes_more());

    auto answer = other.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
    EXPECT_FALSE(deaf.takes_more());

    const std::vector<Json> frames = read_every_answer(deaf, calls, taken);
    const Offered sent = lines_in(calls, taken);
    ASSERT_EQ(frames.size(), sent.whole + (sent.part ? 1 : 0));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i]["id"], i + 1);
        ASSERT_EQ(frames[i]["ok"]["args"]["pad"], std::string(4096, 'p'));
    }
}
// The frame the bridge is part way through writing is still behind: a client that never reads
// cannot hold one large answer half written and another whole past its cap.
TEST_F(Bridge, TheFrameBeingWrittenCountsAgainstTheQueueCap) {
    Options options;
    options.max_queued_bytes = 1u << 20;
    start(options);
    RawConnection deaf(server->socket_path());
    const std::string key = attach_main(deaf);
    ASSERT_FALSE(key.empty());
    for (int id : {1, 2}) deaf.send(json::compact(Json{{"id", id}, {"key", key}, {"cmd", "hold"}}) + "\n");
    platform::Call first = take_held_call();
    platform::Call second = take_held_call();
    constexpr std::size_t BIG = 8u << 20;
    first.responder.ok(std::string(BIG, 'a'));
    // The bridge has begun writing the first answer; the socket's buffer holds a part of it.
    ASSERT_TRUE(testing_support::poll_until([&] { return deaf.unread() > 0; }));
    second.responder.ok(std::string(BIG, 'b'));
    // Sixteen times its cap behind: the client is cut before both answers are out.
    int whole = 0;
    while (whole < 2 && deaf.read_frame()) ++whole;
    EXPECT_LT(whole, 2);
}

// Eight clients, none attached, that each offer the same lines of "{}" and read nothing, and what
// each one's socket took of them: less than all.
struct UnreadClients {
    UnreadClients(const fs::path& socket, const std::string& lines) {
        for (int i = 0; i < 8; ++i) {
            connections.push_back(std::make_unique<RawConnection>(socket));
            taken.push_back(connections.back()->offer(lines));
            EXPECT_LT(taken.back(), lines.size());
        }
    }
    // Each reads now: none was taking more before it read, and each gets an error answer for every
    // line it had sent or begun.
    void expect_every_line_answered(const std::string& lines) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            EXPECT_FALSE(connections[i]->takes_more());
            const std::vector<Json> frames = read_every_answer(*connections[i], lines, taken[i]);
            ASSERT_EQ(frames.size(), taken[i] / 3 + (taken[i] % 3 ? 1 : 0));
            for (const Json& frame : frames) ASSERT_TRUE(frame.contains("err")) << frame.dump();
        }
    }

    std::vector<std::unique_ptr<RawConnection>> connections;
    std::vector<std::size_t> taken;
};

// Every line gets an answer, so a client that sends short lines and never reads makes its queue
// grow some thirty times faster than its input, with nothing held in flight: eight such clients,
// none attached, once grew the app by 665 MiB against a 4 MiB cap on bytes in flight. Each is
// paused at its bound instead, stays connected, and gets every answer once it reads.
TEST_F(Bridge, ClientsThatNeverReadArePausedEachWithinItsBound) {
    Options options;
    options.max_in_flight_total = 4u << 20;
    options.pause_queued_bytes = 256u << 10;
    options.max_queued_total = 4u << 20;
    start(options);
    Client other = attached();
    std::string lines;
    for (int i = 0; i < 300000; ++i) lines += "{}\n";
    const std::size_t before = resident_bytes();
    UnreadClients deaf(server->socket_path(), lines);
    // The queues hold their bounds, 2 MiB together; the rest is threads' heaps and slack.
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + (192u << 20)) << "grew by " << (after - before) << " bytes";

    auto answer = other.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);

    deaf.expect_every_line_answered(lines);
}

// Each client's bound holds for that client: many that never read would hold it many times over
// between them. Once the queues of all together hold the bridge's bound, a client with anything
// queued is read no further; the others go on, and every answer still comes once each reads.
TEST_F(Bridge, ClientsThatNeverReadArePausedTogetherAtTheBridgesBound) {
    Options options;
    options.pause_queued_bytes = 1u << 20;
    options.pause_queued_total = 1u << 20;
    start(options);
    Client other = attached();
    std::string lines;
    for (int i = 0; i < 300000; ++i) lines += "{}\n";
    UnreadClients deaf(server->socket_path(), lines);
    // Past the bound by at most a round of answers each (each alone would have held 1 MiB).
    EXPECT_LE(server->bytes_queued(), options.pause_queued_total + deaf.connections.size() * (64u << 10));

    auto answer = other.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);

    deaf.expect_every_line_answered(lines);
}

// What a pause cannot stop, events for clients that never read, is capped for all queues
// together: once they hold the bridge's cap, a client that is behind is cut, and the others go on.
TEST_F(Bridge, ClientsThatNeverReadTheirEventsCannotQueueMoreThanTheBridgesCapTogether) {
    Options options;
    options.max_queued_bytes = 4u << 20;
    options.max_queued_total = 6u << 20;
    start(options);
    std::vector<std::unique_ptr<RawConnection>> deaf;
    for (int i = 0; i < 4; ++i) {
        deaf.push_back(std::make_unique<RawConnection>(server->socket_path()));
        ASSERT_FALSE(attach_main(*deaf.back()).empty());
    }
    // 2.5 MiB for each, under its own cap; 10 MiB together, past the bridge's.
    const int events = 2500;
    for (int i = 0; i < events; ++i) platform::emit("fill", Json{{"fill", std::string(1024, 'f')}});
    int cut = 0;
    for (auto& c : deaf) {
        int received = 0;
        while (received < events && c->read_frame()) ++received;
        if (received < events) ++cut;
    }
    EXPECT_GE(cut, 1);
    EXPECT_LT(cut, 4);
}

// The queue caps count what a frame holds in memory, not only its bytes on the wire: a client
// that never reads tens of thousands of small events holds several times their bytes.
TEST_F(Bridge, AQueuedFrameCountsWhatItHoldsInMemory) {
    Options options;
    options.max_queued_bytes = 1u << 20;
    start(options);
    RawConnection deaf(server->socket_path());
    ASSERT_FALSE(attach_main(deaf).empty());
    // Some 30 bytes each on the wire, 600 KB in all: under the cap as bytes, far past it as memory.
    const int events = 20000;
    const std::size_t line = json::compact(Json{{"event", "e"}, {"payload", 1}}).size() + 1;
    ASSERT_LT(events * line, options.max_queued_bytes);
    ASSERT_GT(events * (line + bridge::QUEUED_FRAME_COST), 2 * options.max_queued_bytes);
    for (int i = 0; i < events; ++i) platform::emit("e", 1);
    int received = 0;
    while (received < events && deaf.read_frame()) ++received;
    EXPECT_LT(received, events);
}

TEST_F(Bridge, WhatIsQueuedWhenTheBridgeStopsStillReachesItsClients) {
    Options options;
    options.max_queued_bytes = 8 * 1024 * 1024;
    start(options);
    Client reader = attached();
    Client idle = attached();  // never reads: it must not keep the bridge from stopping

    // More than a socket buffer holds, so most of it is still queued when the bridge stops.
    const Json payload = std::string(1024, 'q');
    const int sent = 1000;
    for (int i = 0; i < sent; ++i) platform::emit("last", payload);
    std::thread stopper([&] { server->stop(); });

    int received = 0;
    for (;;) {
        auto m = reader.next_message(WAIT);
        if (!m) {
            EXPECT_NE(m.error().find("closed"), std::string::npos) << m.error();
            break;
        }
        ASSERT_EQ((*m)["event"], "last");
        ++received;
    }
    stopper.join();
    EXPECT_EQ(received, sent);
}

TEST_F(Bridge, LinesThatAreNotFramesAreAnsweredAndTheConnectionKeepsWorking) {
    start();
    Client c = attached();
    struct Case {
        std::string line;
        std::string error_starts;
    };
    const Case cases[] = {
        {"not json", "invalid frame: "},
        {"{\"id\":1,\"id\":2}", "invalid frame: "},  // the strict reader refuses a repeated key
        {"[1,2]", "invalid frame: expected a map"},
        {"{\"id\":3,\"what\":1}", "invalid frame: expected one of"},
        {"", "invalid frame: "},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send_raw(k.line + "\n"));
        Json answer = must(c.read_frame(WAIT));
        ASSERT_TRUE(answer.contains("err")) << k.line << " -> " << answer;
        EXPECT_EQ(answer["err"].get<std::string>().rfind(k.error_starts, 0), 0u) << k.line << " -> " << answer;
    }
    auto answer = c.call("echo", Json{{"after", "garbage"}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value["args"], (Json{{"after", "garbage"}}));
}

TEST_F(Bridge, ARawBodyOf64MiBArrivesByteForByte) {
    start();
    Client c = attached();
    std::string body(64u << 20, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(body.data() + i, &v, 8);
    }
    auto expected = digest(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto answer = c.call_raw("digest", {{"content-type", "application/octet-stream"}}, body, 120s);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value["size"], body.size());
    EXPECT_EQ(answer->value["digest"], expected);
    EXPECT_EQ(answer->value["headers"], (Json{{"content-type", "application/octet-stream"}}));

    // The stream stays in step after the body.
    auto next = c.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->ok);
}

TEST_F(Bridge, ChannelMessagesReachOnlyTheCallerInOrder) {
    start();
    Client caller = attached();
    Client bystander = attached();
    auto answer = caller.call("stream", Json{{"onEvent", "__CHANNEL__:9"}, {"count", 1000}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value, 1000);
    for (int i = 0; i < 1000; ++i) {
        Json m = must(caller.next_message(WAIT));
        ASSERT_EQ(m, (Json{{"channel", 9}, {"message", {{"seq", i}}}})) << "message " << i;
    }
    // Each client's frames keep their order, so a marker sent now arrives before any stray
    // channel message could.
    platform::emit("marker", 1);
    EXPECT_EQ(must(bystander.next_message(WAIT)), (Json{{"event", "marker"}, {"payload", 1}}));
    EXPECT_EQ(must(caller.next_message(WAIT)), (Json{{"event", "marker"}, {"payload", 1}}));
}

TEST_F(Bridge, AnswersKeepTheKeyOrderTheirCommandWrote) {
    start();
    Client c = attached();
    auto answer = c.call("ordered", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value_text(), R"({"zeta":1,"alpha":{"y":2,"b":3}})");
    EXPECT_EQ(answer->value, (Json{{"alpha", {{"b", 3}, {"y", 2}}}, {"zeta", 1}}));
    // A plain value converts with its keys in byte order, as before.
    auto echoed = c.call("echo", Json{{"b", 1}, {"a", 2}}, WAIT);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->value_text(), R"({"args":{"a":2,"b":1},"origin":"tolvane://localhost","window":"main"})");
}

// The core answers a folder 64 levels deep with a value nested 128 levels deep: the client reads
// what the server writes, however deep, and prints it as written.
TEST_F(Bridge, TheClientReadsAnswersNestedDeeperThanItsRequestsMayBe) {
    start();
    Client c = attached();
    for (const std::uint32_t levels : {127u, 128u, 1000u}) {
        SCOPED_TRACE(levels);
        auto answer = c.call("deep", Json{{"levels", levels}}, WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->value_text(), std::string(levels, '[') + "1" + std::string(levels, ']'));
        EXPECT_EQ(json::depth(answer->value, 2000), levels);
    }
}

// A value answered as JSON text is sent as it is, small (one line joined at once) or large (the
// text handed to the writer without a copy), its keys in the order written.
TEST_F(Bridge, AnAnswerWrittenAsJsonTextArrivesAsWritten) {
    start();
    Client c = attached();
    for (const std::uint32_t count : {0u, 1u, 3u, 50'000u}) {
        SCOPED_TRACE(count);
        std::string expected = "[";
        for (std::uint32_t i = 0; i < count; ++i)
            expected += std::string(i ? "," : "") + R"({"zeta":)" + std::to_string(i) + R"(,"alpha":"x"})";
        expected += "]";
        auto answer = c.call("json_text", Json{{"count", count}}, WAIT);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->value_text(), expected);
        EXPECT_EQ(answer->value.size(), count);
        EXPECT_EQ(answer->frame, R"({"id":)" + std::to_string(c.next_id() - 1) + R"(,"ok":)" + expected + "}");
    }
}

TEST_F(Bridge, RequestsNeedAnAttachAndTheLaunchKey) {
    start();
    Client c = connect();
    ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 1}, {"key", server->launch_key()}, {"cmd", "echo"}}) + "\n"));
    EXPECT_EQ(must(c.read_frame(WAIT)), (Json{{"id", 1}, {"err", "attach to a window first"}}));

    auto missing = c.attach("ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window ghost not found");

    // The connection stays open after a failed attach.
    auto key = c.attach("main");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, server->launch_key());

    auto answer = c.call("echo", Json{{"x", 1}}, WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value,
              (Json{{"args", {{"x", 1}}}, {"window", "main"}, {"origin", "tolvane://localhost"}}));
    auto failed = c.call("fail", Json::object(), WAIT);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->value, "it failed");
    auto unknown = c.call("no_such_command", Json::object(), WAIT);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->value, "Command no_such_command not found");
    ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 3}, {"key", c.key()}, {"cmd", "echo"}, {"args", 5}}) + "\n"));
    EXPECT_EQ(must(c.read_frame(WAIT))["err"], "invalid args: expected a map, found integer `5`");
}

TEST_F(Bridge, AFrameWithAWrongKeyIsDroppedWithOneLineOnStandardErrorThatShowsNoKey) {
    start();
    Client c = attached();
    const std::string wrong_key(20, 'x');
    StderrCapture captured;
    // A wrong key, a missing one and one of the wrong kind: none is answered.
    for (const Json& wrong : {Json(wrong_key), Json(), Json(17)}) {
        Json frame{{"id", 2}, {"cmd", "echo"}};
        if (!wrong.is_null()) frame["key"] = wrong;
        ASSERT_TRUE(c.send_raw(json::compact(frame) + "\n"));
    }
    // Frames are handled in order, so the first answer read is the good call's.
    ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 3}, {"key", c.key()}, {"cmd", "echo"}}) + "\n"));
    Json first = must(c.read_frame(WAIT));
    EXPECT_EQ(first["id"], 3) << first;
    EXPECT_TRUE(first.contains("ok")) << first;

    std::string lines = captured.finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    EXPECT_NE(lines.find("launch key does not match"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(wrong_key), std::string::npos) << lines;
    EXPECT_EQ(lines.find(server->launch_key()), std::string::npos) << lines;
}

TEST_F(Bridge, Z85EncodesFourBytesAsFiveDigits) {
    // The reference vector of ZeroMQ's Z85.
    const std::string bytes("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8);
    EXPECT_EQ(bridge::z85_encode(bytes), "HelloWorld");
    EXPECT_EQ(bridge::z85_encode(std::string(16, '\0')), std::string(20, '0'));
}

TEST_F(Bridge, TheAttachOriginDecidesWhatACallMayReach) {
    start();
    Client local = connect();
    ASSERT_TRUE(local.attach("main"));
    auto answer = local.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value["origin"], "tolvane://localhost");

    // The development address is not the app's own.
    Client remote = connect();
    ASSERT_TRUE(remote.attach("main", "http://localhost:1420"));
    auto refused = remote.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "Command echo not allowed by ACL");
}

TEST_F(Bridge, EventsReachAttachedClientsOfTheirWindow) {
    start({}, {LoopThread::window_config("main"), LoopThread::window_config("side")});
    Client main1 = attached("main");
    Client main2 = attached("main");
    Client side = attached("side");
    Client idle = connect();  // never attached

    platform::emit("to-all", Json{{"n", 1}});
    platform::emit_to("side", "to-side", Json{{"n", 2}});
    platform::emit("end", nullptr);

    const Json all{{"event", "to-all"}, {"payload", {{"n", 1}}}};
    const Json only_side{{"event", "to-side"}, {"payload", {{"n", 2}}}};
    const Json end{{"event", "end"}, {"payload", nullptr}};
    for (Client* c : {&main1, &main2}) {
        EXPECT_EQ(must(c->next_message(WAIT)), all);
        EXPECT_EQ(must(c->next_message(WAIT)), end);
    }
    EXPECT_EQ(must(side.next_message(WAIT)), all);
    EXPECT_EQ(must(side.next_message(WAIT)), only_side);
    EXPECT_EQ(must(side.next_message(WAIT)), end);

    ASSERT_TRUE(idle.attach("main"));
    platform::emit("later", 3);
    EXPECT_EQ(must(idle.next_message(WAIT)), (Json{{"event", "later"}, {"payload", 3}}));
}

TEST_F(Bridge, FetchReturnsStatusHeadersAndBodyBytes) {
    start();
    platform::register_scheme("bridgetest", [](platform::SchemeRequest request, platform::SchemeResponder r) {
        tasks::spawn([request = std::move(request), r] {
            platform::SchemeResponse response;
            response.status = 201;
            response.headers = {{"x-method", request.method}, {"x-window", request.window},
                                {"x-seen", request.headers.count("x-in") ? request.headers.at("x-in") : ""}};
            std::string head = request.url + "|";
            response.body.assign(head.begin(), head.end());
            response.body.insert(response.body.end(), request.body.begin(), request.body.end());
            r.respond(std::move(response));
        });
    });
    Client c = attached();
    const std::string sent("bin\0\xff\n\x01", 7);
    auto got = c.fetch("bridgetest://host/path?q=1", "POST", {{"x-in", "yes"}}, sent);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->headers, (std::vector<std::pair<std::string, std::string>>{
                                {"x-method", "POST"}, {"x-seen", "yes"}, {"x-window", "main"}}));
    EXPECT_EQ(got->body, "bridgetest://host/path?q=1|" + sent);

    auto missing = c.fetch("nowhere://x");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);

    // Answers with a body leave the stream in step.
    auto answer = c.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
}

TEST_F(Bridge, AFetchFrameIsAnsweredWithHeaderPairsAndExactlyTheBodyBytes) {
    start();
    platform::register_scheme("shape", [](platform::SchemeRequest request, platform::SchemeResponder r) {
        platform::SchemeResponse response;
        response.status = request.method == "GET" && request.headers.count("accept") ? 203 : 500;
        response.headers = {{"content-type", "application/json"}, {"x-two", "2"}};
        // A body that is itself a frame line shows where the raw bytes end.
        const std::string body = "[1]\n";
        response.body.assign(body.begin(), body.end());
        r.respond(std::move(response));
    });
    Client c = attached();
    ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 5},
                                              {"key", c.key()},
                                              {"fetch", {{"url", "shape://x/y"},
                                                         {"method", "GET"},
                                                         {"headers", {{"accept", "*/*"}}}}}}) +
                           "\n"));
    EXPECT_EQ(must(c.read_frame(WAIT)),
              (Json{{"id", 5},
                    {"status", 203},
                    {"headers", Json::array({Json::array({"content-type", "application/json"}),
                                             Json::array({"x-two", "2"})})},
                    {"bodyBytes", 4}}));
    EXPECT_EQ(must(c.read_frame(WAIT)), Json::array({1}));

    // The fetch must be a map; the old form of a bare URL is refused.
    ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 6}, {"key", c.key()}, {"fetch", "shape://x/y"}}) + "\n"));
    EXPECT_EQ(must(c.read_frame(WAIT)), (Json{{"id", 6}, {"err", "invalid fetch: expected a map, found string \"shape://x/y\""}}));
    ASSERT_TRUE(c.send_raw(json::compact(Json{{"id", 7}, {"key", c.key()}, {"fetch", {{"url", "shape://x"}, {"bodyBytes", 0}}}}) + "\n"));
    EXPECT_EQ(must(c.read_frame(WAIT)), (Json{{"id", 7}, {"err", "invalid fetch: bodyBytes goes beside fetch, not inside it"}}));
    platform::register_scheme("shape", nullptr);
}

TEST_F(Bridge, ALaunchFrameReachesTheSecondLaunchHook) {
    auto launched = std::make_shared<std::promise<std::pair<std::vector<std::string>, std::string>>>();
    platform::LoopHooks hooks;
    hooks.on_second_launch = [launched](const std::vector<std::string>& argv, const std::string& cwd) {
        launched->set_value({argv, cwd});
    };
    start({}, {LoopThread::window_config("main")}, std::move(hooks));

    auto handed = bridge::hand_over_to_running_instance(
        server->socket_path(), {"tolvane", "tolvane-app://open?x=1"}, "/some/folder");
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_TRUE(*handed);
    auto got = launched->get_future();
    ASSERT_EQ(got.wait_for(WAIT), std::future_status::ready);
    auto [argv, cwd] = got.get();
    EXPECT_EQ(argv, (std::vector<std::string>{"tolvane", "tolvane-app://open?x=1"}));
    EXPECT_EQ(cwd, "/some/folder");

    // The frame needs no attach, and its answer is the documented one.
    Client c = connect();
    ASSERT_TRUE(c.send_raw("{\"launch\":{\"argv\":[],\"cwd\":\"/\"}}\n"));
    EXPECT_EQ(must(c.read_frame(WAIT)), (Json{{"ok", "handed over"}}));
}

TEST_F(Bridge, HandOverAnswersFalseWhenNoServerListens) {
    fs::path dir = home.runtime_dir() / "tolvane";
    fs::create_directories(dir);
    // No socket file at all.
    auto none = bridge::hand_over_to_running_instance(dir / "bridge.sock", {"tolvane"}, "/");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    // A socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / "bridge.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    auto stale = bridge::hand_over_to_running_instance(dir / "bridge.sock", {"tolvane"}, "/");
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_FALSE(*stale);
}

TEST_F(Bridge, AStaleSocketIsReplacedAndALiveOneRefusesASecondServer) {
    fs::path dir = home.runtime_dir() / "tolvane";
    fs::create_directories(dir);
    fs::path path = dir / "bridge.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // left behind, as by a crashed instance
    ASSERT_TRUE(S_ISSOCK(mode_of(path)));

    start();
    EXPECT_EQ(server->socket_path(), path);
    EXPECT_EQ(server->start_notes(), std::vector<std::string>{}) << "a stale socket is no warning";
    Client c = attached();
    auto answer = c.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();

    auto second = Server::start({});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another instance is running");
    // The refused start left the running server alone.
    auto still = c.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(still) << still.error();
    EXPECT_TRUE(still->ok);

    // After a stop, the path is free again.
    server->stop();
    auto again = Server::start({});
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE((*again)->launch_key(), server->launch_key());
}

// A launch that finds the single-instance lock held while nobody answers on the socket (an
// instance between taking the lock and binding its socket) waits for the holder rather than fail
// at once; a holder that goes away without serving leaves this launch to start in its place.
TEST_F(Bridge, ALaunchThatFindsTheLockHeldWaitsForItsHolder) {
    loop = std::make_unique<LoopThread>(std::vector<platform::WindowConfig>{LoopThread::window_config("main")});
    ASSERT_TRUE(loop->ready());
    const fs::path dir = home.runtime_dir() / "tolvane";
    ASSERT_TRUE(platform::ensure_runtime_folder(dir));
    const fs::path socket = dir / "bridge.sock";
    const int holder = ::open((dir / "bridge.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto launch = std::async(std::launch::async, [&] {
        return bridge::hand_over_or_start({.socket_path = socket}, {"tolvane"}, "/");
    });
    EXPECT_EQ(launch.wait_for(300ms), std::future_status::timeout) << "the launch gave up at once";
    ::close(holder);
    auto started = launch.get();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(*started) << "handed over to nobody";
    server = std::move(*started);
    EXPECT_EQ(server->socket_path(), socket);
    attached();
}

// A holder that never serves: after 5 s the launch fails, naming the lock and the socket.
TEST_F(Bridge, ALaunchFailsWhenTheLocksHolderNeverAnswers) {
    const fs::path dir = home.runtime_dir() / "tolvane";
    ASSERT_TRUE(platform::ensure_runtime_folder(dir));
    const fs::path socket = dir / "bridge.sock";
    const int holder = ::open((dir / "bridge.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto launch = bridge::hand_over_or_start({.socket_path = socket}, {"tolvane"}, "/");
    ::close(holder);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), "another instance holds " + socket.string() + ".lock but did not answer on " +
                                  socket.string() + " within 5 s");
}

// A lock file of another user's beside the socket (left while the folder was open to others),
// held by its owner, is no lock of ours: the start replaces it and says so.
TEST_F(Bridge, AnotherUsersLockFileIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path dir = home.runtime_dir() / "tolvane";
    ASSERT_TRUE(platform::ensure_runtime_folder(dir));
    const fs::path lock = dir / "bridge.sock.lock";
    const int theirs = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(::fchown(theirs, 65534, 65534), 0);
    ASSERT_EQ(::flock(theirs, LOCK_EX), 0);

    start();
    ::close(theirs);
    EXPECT_EQ(server->start_notes(),
              std::vector<std::string>{"removed " + lock.string() + ", a file of uid 65534, not of this user"});
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    attached();
}

TEST_F(Bridge, DialogQuestionsGoToTheWindowsClientsAndTheFirstAnswerWins) {
    start({}, {LoopThread::window_config("main"), LoopThread::window_config("side"),
               LoopThread::window_config("empty")});
    Client first = attached();
    Client second = attached();
    Client stranger = attached("side");

    struct Outcome {
        std::promise<std::optional<Json>> answer;
        std::atomic<int> calls{0};
    };
    auto ask = [](const std::string& window, const std::string& kind, const Json& options) {
        auto outcome = std::make_shared<Outcome>();
        platform::ask_dialog(window, kind, options, [outcome](std::optional<Json> a) {
            if (outcome->calls++ == 0) outcome->answer.set_value(std::move(a));
        });
        return outcome;
    };
    auto reply = [](Client& c, const Json& dialog, const char* field, const Json& value) {
        ASSERT_TRUE(c.send_raw(json::compact(Json{{"key", c.key()}, {"dialog", dialog}, {field, value}}) + "\n"));
        // A call behind the frame on the same connection: once it is answered, the frame was handled.
        auto behind = c.call("echo", Json::object(), WAIT);
        ASSERT_TRUE(behind && behind->ok);
    };

    auto confirm = ask("main", "confirm", Json{{"message", "Sure?"}});
    Json question = must(first.next_message(WAIT));
    EXPECT_EQ(question["kind"], "confirm");
    EXPECT_EQ(question["options"], (Json{{"message", "Sure?"}}));
    ASSERT_TRUE(question["dialog"].is_number_unsigned());
    EXPECT_EQ(must(second.next_message(WAIT)), question);

    // A client of another window cannot answer it.
    reply(stranger, question["dialog"], "answer", "from side");
    EXPECT_EQ(confirm->calls.load(), 0);

    reply(first, question["dialog"], "answer", true);
    auto got = confirm->answer.get_future();
    ASSERT_EQ(got.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(got.get(), std::optional<Json>(true));
    reply(second, question["dialog"], "answer", false);  // too late: ignored
    EXPECT_EQ(confirm->calls.load(), 1);

    // A cancel frame cancels.
    auto folder = ask("main", "pick_folder", Json::object());
    Json q2 = must(second.next_message(WAIT));
    EXPECT_EQ(q2["kind"], "pick_folder");
    reply(second, q2["dialog"], "cancel", true);
    auto c2 = folder->answer.get_future();
    ASSERT_EQ(c2.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(c2.get(), std::nullopt);

    // No client attached to the window: cancelled at once.
    auto unheard = ask("empty", "message", Json::object());
    auto c3 = unheard->answer.get_future();
    ASSERT_EQ(c3.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(c3.get(), std::nullopt);

    // The stranger never heard main's dialogs.
    platform::emit("marker", 0);
    EXPECT_EQ(must(stranger.next_message(WAIT))["event"], "marker");
}

TEST_F(Bridge, ADialogIsCancelledWhenTheLastClientOfItsWindowGoes) {
    start();
    auto c = std::make_unique<Client>(attached());
    auto outcome = std::make_shared<std::promise<std::optional<Json>>>();
    platform::ask_dialog("main", "ask", Json::object(),
                         [outcome](std::optional<Json> a) { outcome->set_value(std::move(a)); });
    ASSERT_TRUE(c->next_message(WAIT));
    c.reset();  // disconnects without answering
    auto got = outcome->get_future();
    ASSERT_EQ(got.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
}

TEST_F(Bridge, MenuAndCloseFramesActOnTheAttachedWindow) {
    auto clicked = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
    start({}, {LoopThread::window_config("main"), LoopThread::window_config("side")});
    platform::MenuItem about;
    about.id = "about";
    about.text = "About";
    platform::set_menu({about});
    platform::set_menu_hook([clicked](const std::string& window, const std::string& id) {
        clicked->set_value({window, id});
    });
    Client c = attached("side");
    auto send = [&](Json frame) {
        frame["key"] = c.key();
        EXPECT_TRUE(c.send_raw(json::compact(frame) + "\n"));
        return must(c.read_frame(WAIT));
    };
    EXPECT_EQ(send(Json{{"id", 1}, {"menu", "about"}}), (Json{{"id", 1}, {"ok", nullptr}}));
    auto got = clicked->get_future();
    ASSERT_EQ(got.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::pair<std::string, std::string>{"side", "about"}));
    EXPECT_TRUE(send(Json{{"id", 2}, {"menu", "nothing-here"}}).contains("err"));

    EXPECT_EQ(send(Json{{"id", 3}, {"close", true}}), (Json{{"id", 3}, {"ok", nullptr}}));
    // Nothing prevents the close, so the window goes; calls from its client then fail.
    loop->post_and_wait([] {});
    EXPECT_FALSE(platform::window_exists("side"));
    auto answer = c.call("echo", Json::object(), WAIT);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "window side not found");
    platform::set_menu_hook(nullptr);
}

}  // namespace
