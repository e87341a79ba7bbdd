// ctest label: installer
// Tests for the streamed request against a scripted loopback socket: each connection reads one
// request and answers with the bytes the test gives, in steps with pauses between them.
#include "http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"

namespace {
namespace http_stream_test {

using namespace std::chrono_literals;

// One answer: its steps are written in order, each after its pause; `hold_open` keeps the
// connection open (silent) until the server stops.
struct ScriptedAnswer {
    // The list may be empty: with no steps nothing is ever written, and the client sees only an
    // accepted connection.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> steps;
    // When false, the connection is closed straight after the last step, so a body shorter than
    // its announced length reaches the client as cut off.
    bool hold_open = false;
};

// One thread accepts, and each connection gets a thread of its own, so an answer that is held open
// does not keep the next request waiting. The threads share `requests_` under `mutex_`, and every
// wait in them is cut into short slices that look at `stopping_`, which is what lets the
// destructor end a held connection.
class ScriptedSocket {
public:
    // `answer` runs on the connection threads, so whatever it captures by reference must be
    // declared before the server and outlive it.
    explicit ScriptedSocket(std::function<ScriptedAnswer(const std::string& request_line)> answer)
        : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
        // getsockname then reads it back for `base()`.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 16);
        // Started last, and in the body rather than the initializer list: the thread uses the
        // listening socket, and also `mutex_` and `requests_`, which are declared after `thread_`
        // and so are constructed later.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loops, the join waits for `serve()` and through it for
    // every connection thread, and only then is the socket they polled closed.
    ~ScriptedSocket() {
        stopping_ = true;
        thread_.join();
        close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::vector<std::thread> handlers;
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit is there so that the loop comes back to `stopping_` even when nobody
            // connects.
            if (poll(&p, 1, 20) <= 0) continue;
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            handlers.emplace_back([this, conn] { handle(conn); });
        }
        // Joining here means that no connection thread can still use this object once the
        // destructor's own join returns.
        for (auto& t : handlers) t.join();
    }
    void handle(int conn) {
        std::string request;
        char buf[4096];
        // The request head may arrive in several reads, so it is collected until the blank line
        // that ends it. A request body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(conn, buf, sizeof buf);
            // The peer closed or the read failed; the request line is then taken from whatever had
            // arrived, possibly nothing.
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string line = request.substr(0, request.find("\r\n"));
        {
            // Recorded before the first byte of the answer goes out, so a test that has its answer
            // already finds the request in `requests()`.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(line);
        }
        const ScriptedAnswer answer = answer_(line);
        for (const auto& [pause, bytes] : answer.steps) {
            // The pause is slept in 5 ms slices so that a stop need not wait for all of it.
            const auto until = std::chrono::steady_clock::now() + pause;
            while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            // A client that cancelled may have closed the connection. MSG_NOSIGNAL turns that into
            // an error return instead of a SIGPIPE that would end the whole test program.
            if (send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        while (answer.hold_open && !stopping_) std::this_thread::sleep_for(5ms);
        close(conn);
    }

    std::function<ScriptedAnswer(const std::string&)> answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// `extra` goes in front of the blank line that ends the head, so each header line in it must bring
// its own line ending.
std::string head_with_length(std::size_t length, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nX-Test: yes\r\n" + extra + "\r\n";
}

http::Request stream_get(const std::string& url) {
    http::Request r;
    r.url = url;
    r.total_timeout = 0ms;
    // Short on purpose: the silent cases in FailuresNameTheirStage wait until this limit ends
    // them.
    r.stall_timeout = 400ms;
    r.max_body_bytes = 16;  // not applied to a streamed request
    // The check lets the loopback server through and refuses example.invalid, which both the
    // redirect test and the refused address case rely on.
    r.allow_url = [](std::string_view u) { return config::is_allowed_base(std::string(u)); };
    return r;
}

TEST(HttpStreamed, TheHeadComesFirstThenEveryChunkWithNoSizeCap) {
    const std::string body(300000, 'b');
    ScriptedSocket server([&](const std::string&) {
        // The first step sends the head with 1000 body bytes, the second the other 299000 after 50
        // ms. The gap is why at least two chunks can be expected below.
        return ScriptedAnswer{{{0ms, head_with_length(body.size()) + body.substr(0, 1000)}, {50ms, body.substr(1000)}}};
    });
    std::vector<std::string> order;
    std::string got;
    std::size_t chunks = 0;
    http::StreamHandlers h;
    h.on_head = [&](const http::Head& head) {
        // The headers are looked up in lower case although the server sent `X-Test`; `at` throws
        // if the client kept the sent spelling.
        order.push_back("head " + std::to_string(head.status) + " " + head.headers.at("x-test") + " " +
                        head.headers.at("content-length"));
        return true;
    };
    h.on_chunk = [&](std::string_view chunk) {
        // Only the first chunk is noted, so `order` has two entries however many pieces the body
        // comes in, and a chunk ahead of the head would still show.
        if (chunks++ == 0) order.push_back("chunk");
        EXPECT_FALSE(chunk.empty());
        got.append(chunk);
        return true;
    };
    auto r = http::request_streamed(stream_get(server.base() + "/a"), h);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(got, body);
    EXPECT_GE(chunks, 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"head 200 yes 300000", "chunk"}));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /a HTTP/1.1"});
}

// The two handlers stop differently: refusing at the head is a success that carries the status and
// no body, while refusing a chunk is an error with the stage `cancelled`.
TEST(HttpStreamed, StopsWhereTheHandlersSay) {
    ScriptedSocket server([&](const std::string&) {
        return ScriptedAnswer{{{0ms, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!"}}};
    });
    bool chunk_called = false;
    http::StreamHandlers stop_at_head;
    stop_at_head.on_head = [](const http::Head& head) { return head.status < 400; };
    // The assignment both notes the call and yields true, so a chunk that did arrive would not
    // itself cancel the request and blur the result.
    stop_at_head.on_chunk = [&](std::string_view) { return chunk_called = true; };
    auto at_head = http::request_streamed(stream_get(server.base() + "/busy"), stop_at_head);
    ASSERT_TRUE(at_head.ok()) << at_head.error().message;
    EXPECT_EQ(at_head->status, 503);
    EXPECT_FALSE(chunk_called);

    http::StreamHandlers cancel;
    cancel.on_chunk = [](std::string_view) { return false; };
    auto cancelled = http::request_streamed(stream_get(server.base() + "/busy"), cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().stage, http::StreamError::Stage::cancelled);
    EXPECT_EQ(cancelled.error().message, "GET " + server.base() + ": cancelled");
}

TEST(HttpStreamed, ARedirectIsFollowedOnlyToAnAllowedAddress) {
    ScriptedSocket server([&](const std::string& line) {
        // The space after the path is part of the match, so a longer path that merely begins with
        // /away does not get this answer.
        if (line.starts_with("GET /away ")) {
            return ScriptedAnswer{{{0ms, "HTTP/1.1 302 Found\r\nLocation: http://example.invalid/x?t=1\r\nContent-Length: 0\r\n\r\n"}}};
        }
        if (line.starts_with("GET /near ")) {
            return ScriptedAnswer{{{0ms, "HTTP/1.1 301 Moved Permanently\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n"}}};
        }
        return ScriptedAnswer{{{0ms, head_with_length(5) + "final"}}};
    });
    std::string got;
    http::StreamHandlers h;
    h.on_chunk = [&](std::string_view c) {
        got.append(c);
        return true;
    };
    auto near = http::request_streamed(stream_get(server.base() + "/near"), h);
    ASSERT_TRUE(near.ok()) << near.error().message;
    EXPECT_EQ(got, "final");

    auto away = http::request_streamed(stream_get(server.base() + "/away"), h);
    ASSERT_FALSE(away.ok());
    EXPECT_EQ(away.error().stage, http::StreamError::Stage::redirect);
    // The message names the refused target by scheme and host only; its path and query, `/x?t=1`,
    // are left out.
    EXPECT_EQ(away.error().message, "GET " + server.base() + ": redirect refused: http://example.invalid");

    // The capped request keeps the same rule.
    auto capped = http::request(stream_get(server.base() + "/away"));
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error(), "GET " + server.base() + ": redirect refused: http://example.invalid");
    // The exact list shows that a refused redirect costs one request and no second try: /away
    // appears once for the streamed call and once for the capped one.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /near HTTP/1.1", "GET /final HTTP/1.1",
                                                           "GET /away HTTP/1.1", "GET /away HTTP/1.1"}));
}

TEST(HttpStreamed, FailuresNameTheirStage) {
    using Stage = http::StreamError::Stage;
    ScriptedSocket server([&](const std::string& line) {
        if (line.starts_with("GET /silent ")) return ScriptedAnswer{{}, true};
        // Four of the 100 announced bytes arrive and then nothing more, so the stall limit has to
        // end the request inside the body.
        if (line.starts_with("GET /half ")) return ScriptedAnswer{{{0ms, head_with_length(100) + "half"}}, true};
        // Three of 100 bytes and then a close: the failure comes from the missing 97 bytes, not
        // from a time limit.
        return ScriptedAnswer{{{0ms, head_with_length(100) + "cut"}}};
    });
    http::StreamHandlers none;
    struct Case {
        std::string name;
        std::string url;
        Stage stage;
        std::string message;  // "...": prefix
    };
    const std::vector<Case> cases = {
        {"silent before the head", server.base() + "/silent", Stage::before_response, "GET " + server.base() + ": timed out"},
        {"silent in the body", server.base() + "/half", Stage::body, "GET " + server.base() + ": timed out"},
        {"cut short", server.base() + "/cut", Stage::body, "GET " + server.base() + ": ..."},
        {"refused address", "http://example.invalid/a", Stage::setup,
         "GET http://example.invalid: address refused: neither https nor http to this machine"},
        {"nobody listening", "http://127.0.0.1:9/a", Stage::before_response, "GET http://127.0.0.1:9: ..."},
        {"unusable address", "notascheme://x", Stage::setup, "GET (invalid URL): ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = stream_get(c.url);
        // With the check from `stream_get` in place, the address could be refused before the
        // client finds the URL itself unusable, and the message would differ.
        if (c.name == "unusable address") req.allow_url = {};
        const auto started = std::chrono::steady_clock::now();
        auto r = http::request_streamed(req, none);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().stage, c.stage);
        // The last three characters are cut off and the rest must be a prefix, because the reason
        // that follows comes from the system or library and may vary in wording.
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(r.error().message.starts_with(c.message.substr(0, c.message.size() - 3))) << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.message);
        }
        EXPECT_TRUE(r.error().message.ends_with(r.error().cause));
        // Far above the 400 ms stall limit, yet low enough to catch a failure that waited for some
        // longer limit instead.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

}  // namespace http_stream_test
}  // namespace
