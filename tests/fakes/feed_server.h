// A loopback release-notes feed for tests: a cpp-httplib server on 127.0.0.1 with a random port
// that answers GET requests by path. A path can serve a fixed answer, stall (send nothing, or a
// first part of the body and then nothing, as a hung server would), or stream more bytes than any
// client should accept. Stalled requests are released when the server stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace httplib {
class Server;
}

namespace testing_support {

class FeedServer {
public:
    FeedServer();
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // "http://127.0.0.1:<port>", the download base to point the feed address at.
    std::string base() const;

    // Answers `path` with `status` and `body` (declared length, application/json).
    void serve(const std::string& path, int status, std::string body);
    // Answers `path` 200 with `body`, but goes silent for `silence` first: before the status line
    // when `sent_first` is 0, else after the first `sent_first` bytes of the body. Stopping the
    // server ends the silence and drops the connection.
    void stall(const std::string& path, std::string body, std::size_t sent_first, std::chrono::milliseconds silence);
    // Answers `path` 200 with an empty feed padded with white space to `bytes` bytes, streamed in
    // chunks with no declared length, so only the client's own count can stop it.
    void serve_oversized(const std::string& path, std::size_t bytes);

    // Paths of the requests that reached the server, in order (stalled ones included).
    std::vector<std::string> requests() const;

private:
    struct Route {
        enum class Kind { fixed, stall, oversized } kind = Kind::fixed;
        int status = 200;
        std::string body;
        std::size_t bytes = 0;  // oversized: the size; stall: the bytes sent before the silence
        std::chrono::milliseconds silence{0};
    };
    void set_route(const std::string& path, Route route);
    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
};

}  // namespace testing_support
