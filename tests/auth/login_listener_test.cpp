// The sign-in callback listener over raw sockets: what the browser gets back, what the identity
// provider is sent, and what the listener answers, for a good redirect, for each way the flow's
// own redirect can fail, and for the connections any local program or web page can make that
// must not end the flow.
#include "auth/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <future>
#include <list>
#include <thread>

#include "auth/auth_fixture.h"
#include "config/settings.h"
#include "support/command_call.h"
#include "support/nobodys_connections.h"
#include "tasks/tasks.h"

namespace {
namespace login_listener_test {

using namespace auth_testing;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeIdp;
using testing_support::ScopedEnv;

constexpr const char* STATE = "expected-state_0123456789";
constexpr const char* VERIFIER = "verifier-verifier-verifier-verifier-verifier-verifier-0123456789";
constexpr const char* FAILURE_HEADING = "Sign-in didn\u2019t complete";

// Sends `request` to the listener on `port` (closing the writing side after it) and reads the
// whole answer until the listener closes.
std::string exchange_bytes(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Sets how long the listener lets one connection stay silent, for one test.
struct ReadLimit {
    explicit ReadLimit(std::chrono::milliseconds wait) { config::set_sign_in_limits({wait}); }
    ~ReadLimit() { config::set_sign_in_limits(saved); }
    ReadLimit(const ReadLimit&) = delete;
    ReadLimit& operator=(const ReadLimit&) = delete;
    config::SignInLimits saved = config::sign_in_limits();
};

// A local program's connection to the listener: connected at once, then it sends what the test
// says, when the test says. Its waits are bounded only against a hang.
class Peer {
public:
    explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const timeval guard{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }
    // Everything the listener writes until it closes ("" when it closed without an answer).
    std::string answer() {
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, std::size_t(n));
        return got;
    }

private:
    int fd_;
    bool connected_ = false;
};

class LoginListener : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        socket = std::move(auth::bind_login_socket(0).value());
        port = socket.port();
        redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    }

    struct Served {
        std::string answer;  // what the browser got
        tolvane::Result<void, auth::ListenerError> result;
    };

    Served serve(const std::string& request, std::chrono::milliseconds lifetime = 30s) {
        auto running = std::async(std::launch::async, [this, lifetime] {
            return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                            std::chrono::steady_clock::now() + lifetime);
        });
        std::string answer = exchange_bytes(port, request);
        return Served{answer, running.get()};
    }

    void answer_tokens(const std::string& access) {
        idp.answer_next(200, json{{"access_token", access}, {"refresh_token", "rt-new"}}.dump());
    }

    FakeIdp idp;
    ScopedEnv idp_base{"TOLVANE_IDP_BASE", idp.base()};
    auth::LoginSocket socket;
    std::uint16_t port = 0;
    std::string redirect_uri;
};

TEST_F(LoginListener, GoodRedirectIsExchangedSavedAndThenAnsweredSignedIn) {
    const std::string access = fresh_token();
    idp.answer_next(200, json{{"access_token", access},
                              {"refresh_token", "rt-new"},
                              {"user", {{"email", "ada@example.com"}}}}
                             .dump());
    auto served = serve(get("/callback?code=the%2Bcode&state=" + std::string(STATE)));

    ASSERT_TRUE(served.result.ok()) << served.result.error().message;
    EXPECT_EQ(served.answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0),
              0u)
        << served.answer;
    EXPECT_NE(served.answer.find("\r\nConnection: close\r\n\r\n<!doctype html>"), std::string::npos);
    EXPECT_NE(served.answer.find("<title>Signed in</title>"), std::string::npos);
    const auto body_at = served.answer.find("\r\n\r\n") + 4;
    EXPECT_NE(served.answer.find("Content-Length: " + std::to_string(served.answer.size() - body_at) + "\r\n"),
              std::string::npos);

    ASSERT_EQ(idp.request_bodies().size(), 1u);
    EXPECT_EQ(idp.request_bodies()[0], (json{{"client_id", config::idp_client_id()},
                                             {"code", "the+code"},
                                             {"code_verifier", VERIFIER},
                                             {"grant_type", "authorization_code"},
                                             {"redirect_uri", redirect_uri}}));
    const auto session = auth::load_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->access_token, access);
    EXPECT_EQ(session->email, std::optional<std::string>("ada@example.com"));
    EXPECT_TRUE(store->item(ITEM)) << "a session of the current account goes to its item";
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find("the+code"), std::string::npos) << line;
        EXPECT_EQ(line.find(VERIFIER), std::string::npos) << line;
        EXPECT_EQ(line.find(access), std::string::npos) << line;
    }
}

TEST_F(LoginListener, AnyPathCountsAndTheLastCodeWins) {
    answer_tokens(fresh_token());
    auto served = serve(get("/?code=a&state=" + std::string(STATE) + "&code=b"));
    ASSERT_TRUE(served.result.ok()) << served.result.error().message;
    ASSERT_EQ(idp.request_bodies().size(), 1u);
    EXPECT_EQ(idp.request_bodies()[0]["code"], "b");
    EXPECT_FALSE(auth::load_session()->email) << "no /user/email: no address";
}

// Every redirect of this flow (its exact state) that stores no session: the browser is told it did
// not work, and the listener says why; a value from outside comes escaped and cut.
TEST_F(LoginListener, EveryFailureOfTheFlowsRedirectAnswersTheFailurePage) {
    const std::string state = STATE;
    // A code as long as a real one: the refusal's text has the code replaced wherever it stands.
    const std::string code = "code_7Yk2pQ";
    const struct {
        const char* name;
        std::string request;
        std::optional<std::pair<int, std::string>> scripted_exchange;  // status, body
        std::string error;
        int exchanges;
    } cases[] = {
        {"access denied", get("/callback?error=access_denied&state=" + state), {},
         "authorization server returned error: access_denied", 0},
        {"a refusal that would forge a log line",
         get("/callback?error=denied%0A[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO]+%1B[1mforged&state=" +
             state),
         {},
         "authorization server returned error: denied\\n[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] "
         "\\u{1b}[1mforged", 0},
        {"a refusal 1000 bytes long", get("/callback?error=" + std::string(1000, 'e') + "&state=" + state), {},
         "authorization server returned error: " + std::string(182, 'e') + "\u2026[cut 818 bytes]", 0},
        {"no code", get("/callback?state=" + state), {}, "missing `code` in callback", 0},
        {"exchange refused", get("/callback?code=" + code + "&state=" + state),
         std::make_pair(401, std::string(R"({"error":"invalid_grant", "error_description":"spent"})")),
         R"(token exchange failed (401 Unauthorized): {"error":"invalid_grant", "error_description":"spent"})", 1},
        {"answer without refresh token", get("/callback?code=" + code + "&state=" + state),
         std::make_pair(200, json{{"access_token", "a.b.c"}}.dump()), "response missing refresh_token", 1},
        {"exchange refused, quoting the code and the verifier", get("/callback?code=" + code + "&state=" + state),
         std::make_pair(400, R"({"error":"invalid_grant","error_description":"code )" + code + " with verifier " +
                                 VERIFIER + R"( was not issued here"})"),
         R"(token exchange failed (400 Bad Request): {"error":"invalid_grant","error_description":"code [redacted] )"
         R"(with verifier [redacted] was not issued here"})", 1},
        {"exchange refused with a forged line", get("/callback?code=" + code + "&state=" + state),
         std::make_pair(400, std::string("bad\r\n[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] forged")),
         "token exchange failed (400 Bad Request): bad\\r\\n[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] "
         "forged", 1},
        {"answer not JSON", get("/callback?code=" + code + "&state=" + state), std::make_pair(200, std::string("<html>")),
         "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh listener per case, as each flow binds its own.
        socket = std::move(auth::bind_login_socket(0).value());
        port = socket.port();
        const int exchanges_before = idp.requests();
        if (c.scripted_exchange) idp.answer_next(c.scripted_exchange->first, c.scripted_exchange->second);

        auto served = serve(c.request);

        ASSERT_FALSE(served.result.ok());
        EXPECT_EQ(served.result.error().kind, auth::ListenerError::Kind::failed);
        if (!c.error.empty()) {
            EXPECT_EQ(served.result.error().message, c.error);
        }
        EXPECT_EQ(served.answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << served.answer;
        EXPECT_NE(served.answer.find(FAILURE_HEADING), std::string::npos);
        EXPECT_NE(served.answer.find("<title>Sign-in failed</title>"), std::string::npos);
        EXPECT_EQ(idp.requests() - exchanges_before, c.exchanges);
        EXPECT_FALSE(auth::load_session());
        EXPECT_FALSE(store->item(ITEM));
    }
}

TEST_F(LoginListener, SessionTheKeychainRefusesIsAFailure) {
    answer_tokens(fresh_token());
    store->fail_sets = true;
    auto served = serve(get("/callback?code=c&state=" + std::string(STATE)));
    ASSERT_FALSE(served.result.ok());
    EXPECT_EQ(served.result.error().message, "Couldn't store session \u2014 keychain rejected the write");
    EXPECT_EQ(served.answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

TEST_F(LoginListener, NoRedirectBeforeTheDeadlineTimesOutAndFreesThePort) {
    auto result = auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                           std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, auth::ListenerError::Kind::timeout);
    EXPECT_EQ(result.error().message, "login timed out waiting for redirect");
    auto again = auth::bind_login_socket(port);
    EXPECT_TRUE(again) << again.error();
}

TEST_F(LoginListener, ASecondConnectionIsNeverServed) {
    answer_tokens(fresh_token());
    auto served = serve(get("/callback?code=c&state=" + std::string(STATE)));
    ASSERT_TRUE(served.result.ok());
    EXPECT_THROW(exchange_bytes(port, get("/callback?code=c&state=" + std::string(STATE))), std::runtime_error)
        << "the listening socket is closed once the redirect arrived";
}

// What any local program or web page can send to the listener while the flow waits. None of it
// carries this flow's exact state, so none of it may end the flow: a request gets the failure
// page, bytes that are no request are closed unanswered, and the flow's own redirect, arriving
// after all of them (and while a silent connection is still open), completes it with one exchange.
TEST_F(LoginListener, ConnectionsWithoutTheFlowsStateLeaveTheFlowWaiting) {
    const ReadLimit long_reads(10min);  // no connection is closed for its silence here
    const std::string state = STATE;
    enum class End { half_close, stay_open, reset };
    enum class Answer { failure_page, nothing, either };
    const struct {
        const char* name;
        std::string bytes;
        End end;
        Answer answer;
    } cases[] = {
        {"a web page's guess", get("/callback?code=evil&state=guess"), End::half_close, Answer::failure_page},
        {"the state in another case", get("/callback?code=c&state=EXPECTED-state_0123456789"), End::half_close,
         Answer::failure_page},
        {"no state", get("/callback?code=c"), End::half_close, Answer::failure_page},
        {"no query", get("/callback"), End::half_close, Answer::failure_page},
        {"a refusal without the state", get("/callback?error=denied%0A[2026-12-16][INFO]+forged"), End::half_close,
         Answer::failure_page},
        {"a refusal with another state", get("/callback?error=access_denied&state=guess"), End::half_close,
         Answer::failure_page},
        {"the state first, another last", get("/callback?code=c&state=" + state + "&state=guess"), End::half_close,
         Answer::failure_page},
        {"the state with a NUL after it", get("/callback?code=c&state=" + state + "%00"), End::half_close,
         Answer::failure_page},
        {"the state after a NUL", get("/callback?code=c&state=%00" + state), End::half_close, Answer::failure_page},
        {"a request line with no end", "GET /callback?code=evil&state=guess", End::stay_open, Answer::failure_page},
        // The one read sees 8192 bytes and no state; the rest is never read, so the close may
        // reach the peer as a reset before the page.
        {"the state past the first 8192 bytes",
         get("/callback?pad=" + std::string(9000, 'a') + "&code=c&state=" + state), End::half_close, Answer::either},
        {"nothing, then half-closed", "", End::half_close, Answer::nothing},
        {"a method alone", "GET\r\n\r\n", End::half_close, Answer::nothing},
        {"cut inside a character", "GET /callback?code=\xc3", End::half_close, Answer::nothing},
        {"bytes that are no HTTP", std::string("\x16\x03\x01\x02\x00", 5), End::half_close, Answer::nothing},
        {"a reset without a word", "", End::reset, Answer::nothing},
    };
    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    Peer silent(port);
    ASSERT_TRUE(silent.connected());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(port);
        ASSERT_TRUE(peer.connected()) << "the listener stopped listening";
        peer.send(c.bytes);
        if (c.end == End::reset) {
            peer.reset();
            continue;
        }
        if (c.end == End::half_close) peer.half_close();
        const std::string answer = peer.answer();
        if (c.answer == Answer::failure_page) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find(FAILURE_HEADING), std::string::npos);
        } else if (c.answer == Answer::nothing) {
            EXPECT_EQ(answer, "");
        }
    }
    EXPECT_EQ(idp.requests(), 0) << "nothing but the flow's own redirect is exchanged";

    answer_tokens(fresh_token());
    Peer browser(port);
    ASSERT_TRUE(browser.connected()) << "the listener stopped listening";
    browser.send(get("/callback?code=the-code&state=" + state));
    browser.half_close();
    const std::string page = browser.answer();
    const auto result = running.get();

    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    ASSERT_EQ(idp.request_bodies().size(), 1u) << "one exchange";
    EXPECT_EQ(idp.request_bodies()[0]["code"], "the-code");
    EXPECT_TRUE(auth::load_session());
    EXPECT_EQ(silent.answer(), "") << "the silent connection is closed unanswered when the flow ends";
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find("forged"), std::string::npos) << line;
    }
}

// A connection that says nothing is closed once the read limit has passed, unanswered, and the
// flow goes on waiting for its redirect.
TEST_F(LoginListener, ASilentConnectionIsClosedAfterTheReadLimit) {
    const ReadLimit short_reads(50ms);
    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    Peer silent(port);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.answer(), "");

    answer_tokens(fresh_token());
    const auto page = exchange_bytes(port, get("/callback?code=c&state=" + std::string(STATE)));
    const auto result = running.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
}

// More connections than the listener keeps unread, all silent, none closed by its program: the
// redirect after them is still served at once.
TEST_F(LoginListener, ManySilentConnectionsDoNotKeepTheRedirectOut) {
    const ReadLimit long_reads(10min);
    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    std::list<Peer> silent;
    for (int i = 0; i < 100; ++i) {
        silent.emplace_back(port);
        ASSERT_TRUE(silent.back().connected()) << "connection " << i;
    }
    answer_tokens(fresh_token());
    const auto page = exchange_bytes(port, get("/callback?code=c&state=" + std::string(STATE)));
    const auto result = running.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(idp.requests(), 1);
}

// A local program that opens connections by the hundred, from a process of its own, while this
// process is near its limit of open files: the listener keeps its own share small, so the flood
// neither ends the flow nor takes the files the rest of the app needs, and the redirect after it
// completes the flow.
TEST_F(LoginListener, AFloodOfConnectionsCannotUseUpTheOpenFiles) {
    const ReadLimit long_reads(10min);
    const int listening = socket.fd();
    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto open_now = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                            std::filesystem::directory_iterator{}));
    rlimit tight = saved;
    tight.rlim_cur = open_now + 64;
    int flooded[2];
    ASSERT_EQ(::pipe2(flooded, O_CLOEXEC), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const pid_t flood = ::fork();
    if (flood == 0) {
        ::close(listening);  // the flood only connects; the listener stays this process's alone
        ::setrlimit(RLIMIT_NOFILE, &saved);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 300; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        (void)!::write(flooded[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(flooded[1]);
    char c = 0;
    const bool heard = ::read(flooded[0], &c, 1) == 1;
    ::close(flooded[0]);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    ASSERT_TRUE(heard);

    answer_tokens(fresh_token());
    Peer browser(port);
    if (!browser.connected()) FAIL() << "the listener stopped listening: " << running.get().error().message;
    browser.send(get("/callback?code=c&state=" + std::string(STATE)));
    browser.half_close();
    const std::string page = browser.answer();
    const auto result = running.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
}

// Another user of the machine opens connections by the hundred and holds them open: each is closed
// as soon as it is accepted, unread and unanswered, with one warning naming the uid, so none takes
// the place of the user's own; the redirect after them completes the flow.
TEST_F(LoginListener, ConnectionsOfAnotherUserAreClosedUnreadWithOneWarningEach) {
    const ReadLimit long_reads(10min);
    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    testing_support::NobodysConnections other(port, 300);
    ASSERT_TRUE(other.made());

    answer_tokens(fresh_token());
    Peer browser(port);
    ASSERT_TRUE(browser.connected());
    browser.send(get("/callback?code=c&state=" + std::string(STATE)));
    browser.half_close();
    const std::string page = browser.answer();
    const auto result = running.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(idp.requests(), 1);
    std::size_t warned = 0;
    for (const auto& line : logs.lines()) {
        if (line.message != "[sign-in] closed a connection of another user (uid 65534) unanswered; still waiting")
            continue;
        EXPECT_EQ(line.level, logging::Level::warn);
        ++warned;
    }
    EXPECT_EQ(warned, 300u) << "one line per connection, all of them taken before the user's own";
}

// Other users' programs connect and reset as fast as they can, so the queue never runs empty: the
// user's redirect still gets through and completes the flow, and a flow without one still ends at
// its deadline instead of taking connections for ever.
TEST_F(LoginListener, AChurnOfAnotherUsersConnectionsNeitherKeepsTheRedirectOutNorOutlivesTheDeadline) {
    const ReadLimit long_reads(10min);
    auto redirect_awaited = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    std::list<testing_support::NobodysConnections> churn;
    for (int i = 0; i < 4; ++i) {
        churn.emplace_back(port, 0, testing_support::NobodysConnections::Mode::churn);
        ASSERT_TRUE(churn.back().made());
    }
    answer_tokens(fresh_token());
    const auto page = exchange_bytes(port, get("/callback?code=c&state=" + std::string(STATE)));
    const auto served = redirect_awaited.get();
    ASSERT_TRUE(served.ok()) << served.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    churn.clear();

    socket = std::move(auth::bind_login_socket(0).value());
    port = socket.port();
    auto unanswered = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 1s);
    });
    for (int i = 0; i < 4; ++i) {
        churn.emplace_back(port, 0, testing_support::NobodysConnections::Mode::churn);
        ASSERT_TRUE(churn.back().made());
    }
    // Only against a hang: the flow's own deadline is the second above.
    ASSERT_EQ(unanswered.wait_for(5min), std::future_status::ready) << "the listener outlived its deadline";
    const auto ended = unanswered.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, auth::ListenerError::Kind::timeout);
    EXPECT_EQ(idp.requests(), 1);
}

// On a machine whose socket tables are full (another user holds thousands of connections of their
// own), that user queues thousands of connections before the browser's: finding each one's user
// must not cost a reading of the whole tables, or the queue ahead of the browser outlasts the
// flow. The flow's deadline is long enough for the queue to be taken at a tenth of this machine's
// speed, one connection at a time.
TEST_F(LoginListener, AQueueOfAnotherUsersConnectionsOnABusyMachineDoesNotOutlastTheFlow) {
    const ReadLimit long_reads(10min);
    std::size_t backlog = 4096;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%zu", &backlog) != 1) backlog = 4096;
        std::fclose(f);
    }
    // The queue nearly full, with room left for the browser's connection.
    const int queued = static_cast<int>(backlog > 128 ? std::min<std::size_t>(backlog, 4096) - 64 : backlog / 2);
    testing_support::NobodysConnections other(port, queued, testing_support::NobodysConnections::Mode::hold, 7000);
    ASSERT_TRUE(other.made());

    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 20s);
    });
    answer_tokens(fresh_token());
    const auto page = exchange_bytes(port, get("/callback?code=c&state=" + std::string(STATE)));
    const auto served = running.get();
    ASSERT_TRUE(served.ok()) << served.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
}

// The app runs out of open files for a moment while the browser's connection waits to be
// accepted: the flow keeps waiting (with one warning), and takes the redirect once a descriptor is
// free again, instead of ending the sign-in.
TEST_F(LoginListener, RunningOutOfOpenFilesForAMomentDoesNotEndTheFlow) {
    auto running = std::async(std::launch::async, [this] {
        return auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                        std::chrono::steady_clock::now() + 10min);
    });
    answer_tokens(fresh_token());
    const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(browser, 0);
    const timeval guard{60, 0};
    ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor: below it every one is taken, so with the limit there none is left.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none_left = saved;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(browser, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const std::string warning = "[sign-in] cannot accept a connection (Too many open files); still waiting";
    const auto warned = [&] {
        for (const auto& line : logs.lines())
            if (line.message == warning) return true;
        return false;
    };
    // Only against a hang: the listener meets the limit as soon as it sees the connection.
    for (int i = 0; i < 6000 && !warned() && running.wait_for(0s) != std::future_status::ready; ++i)
        std::this_thread::sleep_for(10ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);

    const std::string request = get("/callback?code=c&state=" + std::string(STATE));
    ::send(browser, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(browser, SHUT_WR);
    std::string page;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(browser, buffer, sizeof buffer, 0)) > 0;) page.append(buffer, std::size_t(n));
    ::close(browser);
    const auto result = running.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    std::size_t times = 0;
    for (const auto& line : logs.lines()) {
        if (line.message != warning) continue;
        EXPECT_EQ(line.level, logging::Level::warn);
        ++times;
    }
    EXPECT_EQ(times, 1u) << "one warning while the descriptors stay used up";
}

// In a process of its own, since the pool stays closed after. A sign-in waiting for its redirect
// when the app quits ends with the quit instead of holding the exit until its deadline.
using LoginListenerDeathTest = LoginListener;
TEST_F(LoginListenerDeathTest, AQuitEndsTheWaitForTheRedirect) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::string ended_with;
            std::promise<void> started;
            tasks::spawn([this, &started] {
                started.set_value();
                auto result = auth::run_login_listener(std::move(socket), STATE, VERIFIER, redirect_uri,
                                                       std::chrono::steady_clock::now() + 60s);
                ended_with = result ? "success" : result.error().message;
            });
            started.get_future().wait();
            const bool ended = tasks::close_for_exit(10s);
            std::fprintf(stderr, "ended=%d with=[%s]\n", ended, ended_with.c_str());
            std::_Exit(ended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ended=1 with=\\[the app quit while the sign-in waited for the redirect\\]");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace login_listener_test
}  // namespace
