// The HTTP server behind every loopback fake: cpp-httplib on 127.0.0.1 with a port the system
// picks, served on a thread of its own. A fake adds its routes, then starts it; stopping wakes
// every handler that holds an answer back, so a fake never keeps a test waiting at its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace testing_support {

class LoopbackServer {
public:
    LoopbackServer();
    // Stops the server first: a fake whose handlers use its own members stops it in its own
    // destructor, before those members go.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Where routes are added, before `start`.
    httplib::Server& routes() { return *server_; }
    // Binds 127.0.0.1 on a free port and serves until `stop`; throws when it cannot bind.
    void start();
    // Wakes every `hold`, stops serving and waits for the thread; safe to call twice.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base() const;

    // For a handler that stalls its answer: waits `limit`, or less when the server stops; true
    // when it stops.
    bool hold(std::chrono::milliseconds limit);

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

}  // namespace testing_support
