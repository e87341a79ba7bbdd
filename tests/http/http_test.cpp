// Tests for the HTTP client against a loopback cpp-httplib server started by each test.
#include "http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A loopback server on a random port. Handlers that hold a request wait on `released()` so the
// server can always be stopped.
class LoopbackServer {
public:
    // Binding already here makes `port()` and `base()` usable before `start()`. A server that is
    // never started keeps its port without accepting, which the proxy test uses.
    LoopbackServer() {
        port_ = server.bind_to_any_port("127.0.0.1");
    }
    // `release()` must come first: a handler still waiting in `hold()` would otherwise keep the
    // join waiting until its limit, 30 s by default. The joinable check covers a server that was
    // never started.
    ~LoopbackServer() {
        release();
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Call it after the handlers are registered. It returns only once the server is running, so
    // neither a request nor the destructor's `stop()` can come too early.
    void start() {
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Blocks the calling handler until the test ends (or `limit` passes).
    void hold(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        // The flag is tested as the wait's condition, so a release that came before the hold is
        // not lost and a spurious wakeup does not let the handler go.
        cv_.wait_for(lock, limit, [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Public so that each test can register its own handlers on it before `start()`.
    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by `mutex_` and never set back: after a release, later calls of `hold()` return at
    // once.
    bool released_ = false;
};

TEST(Http, AnswersStatusHeadersAndBodyOfTheLastResponse) {
    LoopbackServer s;
    s.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
        res.set_header("X-Method", req.method);
        res.set_content("got:" + req.body, "text/plain");
    });
    s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    s.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final");
        // Set on the redirect answer alone, so it tells whose headers the client returned: absent
        // when the redirect is followed, present when it is not.
        res.set_header("X-Hop", "first");
    });
    s.server.Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    s.start();

    http::Request post;
    post.method = "POST";
    post.url = s.base() + "/echo";
    post.headers = {{"X-Token", "abc"}, {"Content-Type", "application/octet-stream"}};
    // The length is given because the body holds a NUL byte; built from the bare literal, the
    // string would end after "a". The echo puts four bytes in front, which makes the 7 expected
    // below.
    post.body = std::string("a\0b", 3);
    auto r = http::request(post);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, std::string("got:a\0b", 7));
    // Sent as `X-Seen-Token` and found in lower case: the client's header names are stored
    // lowercased.
    EXPECT_EQ(r->headers.at("x-seen-token"), "abc");
    EXPECT_EQ(r->headers.at("x-method"), "POST");
    EXPECT_EQ(r->headers.at("content-type"), "text/plain");

    // A non-2xx status is an answer, not an error.
    auto missing = http::request({.url = s.base() + "/missing"});
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "nope");

    auto followed = http::request({.url = s.base() + "/moved"});
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_FALSE(followed->headers.contains("x-hop"));

    auto unfollowed = http::request({.url = s.base() + "/moved", .follow_redirects = false});
    ASSERT_TRUE(unfollowed.ok()) << unfollowed.error();
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->headers.at("x-hop"), "first");
}

// A proxy named by the environment is used unless the request goes direct (a loopback server of
// our own, which a proxy elsewhere cannot reach).
TEST(Http, ADirectRequestIgnoresTheEnvironmentsProxy) {
    LoopbackServer s;
    s.server.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    s.start();
    LoopbackServer dead_proxy;  // bound, never listening: a connection is refused or hangs
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
    const char* old = ::getenv("http_proxy");
    // Copied before the variable is changed, since setenv may invalidate the text that getenv
    // pointed to. Afterwards `old` serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    http::Request through;
    through.url = s.base() + "/health";
    // The dead proxy may leave the connection hanging rather than refuse it, so both limits keep
    // the proxied request to about two seconds.
    through.total_timeout = 2s;
    through.connect_timeout = 2s;
    const auto proxied = http::request(through);
    // A copy of the first request, so `direct` is the one difference between the two results.
    http::Request direct = through;
    direct.direct = true;
    const auto straight = http::request(direct);
    // The proxy variable is put back before the assertions, because a failing ASSERT returns from
    // the test at once and would leave it set for the tests after it.
    if (old) ::setenv("http_proxy", saved.c_str(), 1); else ::unsetenv("http_proxy");
    // Either outcome will do, an error or some other status; what must not happen is the server's
    // own 200 arriving through the proxy.
    EXPECT_FALSE(proxied && proxied->status == 200);
    ASSERT_TRUE(straight) << straight.error();
    EXPECT_EQ(straight->status, 200);
    EXPECT_EQ(straight->body, "ok");
}

TEST(Http, TotalTimeoutEndsASlowAnswer) {
    LoopbackServer s;
    s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Keeps the handler busy until the test ends, so within the 300 ms limit no byte of an
        // answer is sent.
        s.hold();
        res.set_content("late", "text/plain");
    });
    s.start();
    auto r = http::request({.url = s.base() + "/slow?token=sekrit", .total_timeout = 300ms});
    ASSERT_FALSE(r.ok());
    // The exact text also shows that the path and the token in the query stay out of the message.
    EXPECT_EQ(r.error(), "GET " + s.base() + ": timed out");
}

TEST(Http, StallTimeoutEndsABodyThatStopsFlowing) {
    LoopbackServer s;
    s.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // `offset` is the number of body bytes written so far. The first call gets 0 and
            // writes 11 bytes; the next gets 11 and falls through to the hold, so the body starts
            // and then stops.
            if (offset == 0) {
                sink.write("first bytes", 11);
                return true;
            }
            s.hold();
            sink.done();
            return true;
        });
    });
    s.start();
    // The total limit is far away so that it cannot be what ends the request. The hold would let
    // the body finish after 30 s and the request succeed, so an error here can only come from the
    // 1 s stall limit.
    auto r = http::request(
        {.url = s.base() + "/stall", .total_timeout = 60s, .stall_timeout = 1s});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "GET " + s.base() + ": timed out");
}

TEST(Http, BodyBeyondTheCapFails) {
    LoopbackServer s;
    s.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'x'), "text/plain");
    });
    s.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        // No length announced: the cap must hold while the bytes arrive.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            // Eight parts of 1024 bytes are sent and then the body ends. With the cap of 1024 used
            // below, the first part just fits and the second goes over.
            if (offset >= 8192) {
                sink.done();
                return true;
            }
            std::string part(1024, 'y');
            sink.write(part.data(), part.size());
            return true;
        });
    });
    s.start();
    for (const char* path : {"/big", "/chunked"}) {
        auto r = http::request({.url = s.base() + path, .max_body_bytes = 1024});
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), "GET " + s.base() + ": too large") << path;
    }
    // The cap is inclusive: a body of exactly 4096 bytes passes a cap of 4096.
    auto fits = http::request({.url = s.base() + "/big", .max_body_bytes = 4096});
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->body.size(), 4096u);
}

// Each URL fails in its own way, and the message may keep the method, scheme, host and port but
// nothing else of the URL. A URL that cannot be parsed is replaced as a whole, since its parts
// cannot be told apart.
TEST(Http, ErrorsNeverShowCredentialsPathOrQuery) {
    // A port nothing listens on: bind one, then close it.
    int closed_port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        // The kernel chose this port, because the address was bound with port 0. It has to be read
        // before the socket is closed.
        closed_port = ntohs(addr.sin_port);
        ::close(fd);
    }
    const std::string host = "127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        std::string url;
        std::string method;
        // What the message must begin with, up to the ": " that comes before the reason.
        std::string shown;
    };
    const Case cases[] = {
        {"http://alice:hunter2@" + host + "/private/path?access_token=tok123", "GET",
         "GET http://" + host},
        {"http://" + host + "/x?code=tok123#frag", "POST", "POST http://" + host},
        {"ftp://alice:hunter2@" + host + "/file?access_token=tok123", "GET", "GET ftp://" + host},
        {"not a url ?access_token=tok123", "GET", "GET (invalid URL)"},
    };
    for (const auto& c : cases) {
        auto r = http::request({.method = c.method, .url = c.url, .total_timeout = 5s});
        ASSERT_FALSE(r.ok()) << c.url;
        const std::string& e = r.error();
        EXPECT_TRUE(e.starts_with(c.shown + ": ")) << e;
        // The 2 is the length of ": ", so at least one character of an actual reason has to
        // follow.
        EXPECT_GT(e.size(), c.shown.size() + 2) << e;
        // Pieces of the user name, password, path and query, searched for in the whole message, so
        // a reason text that quotes the URL fails as well.
        for (const char* secret : {"alice", "hunter2", "tok123", "private", "access_token", "code="})
            EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in " << e;
    }
}

}  // namespace

namespace {
namespace http_address_test {

// The address check sees the numeric address of every connection, the first and a redirect's;
// a refused one fails the request with that address and the server gets no request.
TEST(Http, AddressCheckRefusesBeforeConnecting) {
    LoopbackServer s;
    int served = 0;
    s.server.Get("/a", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("a", "text/plain");
    });
    s.start();
    std::vector<std::string> asked;
    http::Request refused{.url = s.base() + "/a"};
    // Refusing every address while noting it shows two things at once: the check gets the bare
    // number without the port, and one refusal ends the request without another try.
    refused.allow_address = [&](const std::string& address) {
        asked.push_back(address);
        return false;
    };
    auto r = http::request(refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "GET " + s.base() + ": address refused: 127.0.0.1");
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    // The handler never ran, so the refusal came before any request was sent.
    EXPECT_EQ(served, 0);

    http::Request admitted{.url = s.base() + "/a"};
    admitted.allow_address = [&](const std::string&) { return true; };
    auto ok = http::request(admitted);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "a");
}

// `https_only` refuses an http address outright; `max_redirects` bounds the chain.
TEST(Http, HttpsOnlyAndTheRedirectLimit) {
    LoopbackServer s;
    // /r/N redirects N times before it answers: /r/2 goes to /r/1, then to /r/0, which sends
    // "end". The number in the path is therefore the length of the chain.
    s.server.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) return res.set_content("end", "text/plain");
        res.set_redirect("/r/" + std::to_string(n - 1));
    });
    s.start();
    http::Request plain{.url = s.base() + "/r/0"};
    plain.https_only = true;
    EXPECT_FALSE(http::request(plain).ok());

    // Both sides of the limit of 2: two redirects are still followed, and the third makes the
    // request fail.
    for (const auto& [hops, follows] : {std::pair{2, true}, std::pair{3, false}}) {
        http::Request chain{.url = s.base() + "/r/" + std::to_string(hops)};
        chain.max_redirects = 2;
        auto r = http::request(chain);
        EXPECT_EQ(r.ok(), follows) << hops;
        if (follows) {
            EXPECT_EQ(r->body, "end");
        }
    }
}

// A pinned request connects where `pin_address` says for every hop, its own and each redirect's,
// while the URL's name stays the request's (Host): a name that resolves nowhere still reaches the
// server. Redirects keep their rules: the limit, a refused hop, a 303 after a POST going on as a GET.
TEST(Http, APinnedRequestConnectsToItsAddressForEveryHop) {
    LoopbackServer s;
    std::mutex mutex;
    std::vector<std::string> seen;  // "<method> <Host> <path>" as the server got them
    // Runs before routing for each request, whatever its path or method. Returning Unhandled
    // passes the request on to the handlers below.
    s.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        // The server's own threads write `seen`, and more than one of them may serve a chain.
        std::lock_guard lock(mutex);
        seen.push_back(req.method + " " + req.get_header_value("Host") + " " + req.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.server.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) return res.set_content("end", "text/plain");
        res.set_redirect("/r/" + std::to_string(n - 1));
    });
    s.server.Post("/form", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r/0", 303); });
    s.start();
    // Names under .invalid are reserved never to resolve, so a request that arrives must have used
    // the pinned address.
    const std::string name = "pinned.invalid:" + std::to_string(s.port());
    const std::string origin = "http://" + name;

    std::vector<std::string> asked;
    // `refuse_at` counts the calls of `pin_address` from 1 since `asked` was last emptied: 1
    // refuses the request's own address, 2 the first redirect's. The default 0 never matches, as
    // the list has at least one entry by the time it is compared.
    auto pinned = [&](const std::string& path, std::size_t refuse_at = 0) {
        http::Request r{.url = origin + path};
        // Keeps a proxy named by the environment out of the way, which would otherwise take the
        // connection.
        r.direct = true;
        r.max_redirects = 2;
        // `refuse_at` is captured by value because the callback outlives this call inside the
        // returned request; `asked` belongs to the test and may be a reference.
        r.pin_address = [&asked, refuse_at](std::string_view url) -> std::optional<std::string> {
            asked.emplace_back(url);
            if (asked.size() == refuse_at) return std::nullopt;
            return std::string("127.0.0.1");
        };
        return r;
    };

    auto chain = http::request(pinned("/r/2"));
    ASSERT_TRUE(chain.ok()) << chain.error();
    EXPECT_EQ(chain->body, "end");
    // The callback gets the full URL of every hop, redirects included, and is asked exactly once
    // for each.
    EXPECT_EQ(asked, (std::vector<std::string>{origin + "/r/2", origin + "/r/1", origin + "/r/0"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"GET " + name + " /r/2", "GET " + name + " /r/1", "GET " + name + " /r/0"}));

    struct Case {
        std::string what;
        http::Request request;
        std::string error;  // empty: answers "end"
        std::vector<std::string> seen;
    };
    // Built apart from the table because its method and body are set afterwards. The expected GET
    // in `seen` shows that the 303 changed the method.
    Case post{"a POST answered 303", pinned("/form"), "", {"POST " + name + " /form", "GET " + name + " /r/0"}};
    post.request.method = "POST";
    post.request.body = "x=1";
    // With a limit of 2, /r/3 still reaches the server three times, for /r/3, /r/2 and /r/1; the
    // third redirect is the one not followed. A refused hop leaves no entry in `seen`, as its
    // connection is never made.
    const std::vector<Case> cases = {
        {"one redirect too many", pinned("/r/3"), "GET " + origin + ": Number of redirects hit maximum amount",
         {"GET " + name + " /r/3", "GET " + name + " /r/2", "GET " + name + " /r/1"}},
        {"the first address refused", pinned("/r/0", 1), "GET " + origin + ": address refused: " + origin, {}},
        {"a redirect's address refused", pinned("/r/1", 2), "GET " + origin + ": redirect refused: " + origin,
         {"GET " + name + " /r/1"}},
        post,
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        // Needed for more than the comparison: `refuse_at` is matched against the size of this
        // list, so leftovers from an earlier case would shift which hop is refused.
        asked.clear();
        auto r = http::request(c.request);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->body, "end");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(seen, c.seen);
    }
}

}  // namespace http_address_test
}  // namespace
