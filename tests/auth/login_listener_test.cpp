// The sign-in callback listener over raw sockets: what the browser gets back, what the identity
// provider is sent, and what the listener answers, for a good redirect and for each way a
// redirect can be wrong.
#include "auth/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "auth/auth_fixture.h"
#include "config/settings.h"
#include "support/command_call.h"

namespace {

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

// Every redirect that stores no session: the browser is told it did not work (or, when the bytes
// are no request at all, is told nothing), and the listener says why.
TEST_F(LoginListener, EveryFailureAnswersTheFailurePageOrNothing) {
    const std::string state = STATE;
    const struct {
        const char* name;
        std::string request;
        std::optional<std::pair<int, std::string>> scripted_exchange;  // status, body
        std::string error;
        bool answered;  // the 400 page; false: closed without an answer
        int exchanges;
    } cases[] = {
        {"wrong state", get("/callback?code=c&state=other"), {}, "state mismatch \u2014 login aborted", true, 0},
        {"state differs in case only", get("/callback?code=c&state=EXPECTED-state_0123456789"), {},
         "state mismatch \u2014 login aborted", true, 0},
        {"access denied", get("/callback?error=access_denied&state=" + state), {},
         "authorization server returned error: access_denied", true, 0},
        {"no state", get("/callback?code=c"), {}, "missing `state` in callback", true, 0},
        {"no code", get("/callback?state=" + state), {}, "missing `code` in callback", true, 0},
        {"no query", get("/callback"), {}, "missing `code` in callback", true, 0},
        {"exchange refused", get("/callback?code=c&state=" + state),
         std::make_pair(401, std::string(R"({"error":"invalid_grant", "error_description":"spent"})")),
         R"(token exchange failed (401 Unauthorized): {"error":"invalid_grant", "error_description":"spent"})", true,
         1},
        {"answer without refresh token", get("/callback?code=c&state=" + state),
         std::make_pair(200, json{{"access_token", "a.b.c"}}.dump()), "response missing refresh_token", true, 1},
        {"answer not JSON", get("/callback?code=c&state=" + state), std::make_pair(200, std::string("<html>")),
         "", true, 1},
        {"empty request", "", {}, "empty request", false, 0},
        {"method alone", "GET\r\n\r\n", {}, "malformed request line", false, 0},
        {"cut inside a character", "GET /callback?code=\xc3", {}, "non-utf8 request", false, 0},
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
        if (c.answered) {
            EXPECT_EQ(served.answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << served.answer;
            EXPECT_NE(served.answer.find(FAILURE_HEADING), std::string::npos);
            EXPECT_NE(served.answer.find("<title>Sign-in failed</title>"), std::string::npos);
        } else {
            EXPECT_EQ(served.answer, "");
        }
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

}  // namespace
