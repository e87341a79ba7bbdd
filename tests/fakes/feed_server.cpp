// The loopback release-notes feed.
#include "fakes/feed_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace testing_support {

using namespace std::chrono_literals;

// One handler serves all paths and looks the route up per request, so routes can be added or
// replaced while the server runs.
FeedServer::FeedServer() {
    server_.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        // The route is copied under the lock and used after it is released. A stall therefore
        // doesn't block set_route or requests(), and replacing a route leaves answers already
        // under way unchanged.
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the lookup, so paths that end in a 404 are listed as well.
            requests_.push_back(req.path);
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            route = it->second;
        }
        switch (route.kind) {
            case Route::Kind::fixed:
                res.status = route.status;
                res.set_content(route.body, "application/json");
                return;
            case Route::Kind::stall:
                // With nothing to send first, the silence comes inside the handler, before the
                // status line and headers go out; the client sees no response at all until it
                // ends.
                if (route.bytes == 0) {
                    if (server_.hold(route.silence)) {
                        res.status = 503;
                        return;
                    }
                    res.status = 200;
                    res.set_content(route.body, "application/json");
                    return;
                }
                res.status = 200;
                res.set_chunked_content_provider(
                    "application/json", [this, route, step = 0](size_t, httplib::DataSink& sink) mutable {
                        // Clamped so that a count larger than the body sends the whole body before
                        // the silence instead of reading past its end.
                        const std::size_t first = std::min(route.bytes, route.body.size());
                        switch (step++) {
                            case 0:
                                return sink.write(route.body.data(), first);
                            case 1:
                                // A stopping server drops the connection.
                                if (server_.hold(route.silence)) return false;
                                return sink.write(route.body.data() + first, route.body.size() - first);
                            default:
                                sink.done();
                                return true;
                        }
                    });
                return;
            case Route::Kind::oversized:
                // "[", white space, "]": a valid empty feed, so only its size can make it fail.
                res.status = 200;
                res.set_chunked_content_provider("application/json",
                                                 [total = std::max<std::size_t>(route.bytes, 2), sent = std::size_t(0)](
                                                     size_t, httplib::DataSink& sink) mutable {
                                                     static const std::string blanks(64 * 1024, ' ');
                                                     if (sent == total) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     const std::size_t left = total - sent;
                                                     bool ok;
                                                     if (sent == 0) {
                                                         ok = sink.write("[", 1);
                                                         sent = 1;
                                                     } else if (left == 1) {
                                                         ok = sink.write("]", 1);
                                                         sent = total;
                                                     } else {
                                                         // Keeps one byte back for the closing bracket. For a
                                                         // total of 100000, the writes are 1, 65536, 34462
                                                         // and 1 bytes.
                                                         const std::size_t n = std::min(blanks.size(), left - 1);
                                                         ok = sink.write(blanks.data(), n);
                                                         sent += n;
                                                     }
                                                     // A failed write, as when the client hangs up at its
                                                     // size limit, returns false and ends the transfer.
                                                     return ok;
                                                 });
                return;
        }
    });
    server_.start();
}

// The handlers use this object's members: the server stops before they go.
FeedServer::~FeedServer() { server_.stop(); }

std::string FeedServer::base() const { return server_.base(); }

void FeedServer::set_route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier route for the same path; requests that come later get the new one.
    routes_[path] = std::move(route);
}

void FeedServer::serve(const std::string& path, int status, std::string body) {
    set_route(path, {Route::Kind::fixed, status, std::move(body), 0, {}});
}

void FeedServer::stall(const std::string& path, std::string body, std::size_t sent_first,
                       std::chrono::milliseconds silence) {
    // The count of bytes sent first goes into the route's bytes field, where zero selects the
    // silence before the headers.
    set_route(path, {Route::Kind::stall, 200, std::move(body), sent_first, silence});
}

void FeedServer::serve_oversized(const std::string& path, std::size_t bytes) {
    // The same field holds the total size here, and the body stays empty because the handler
    // generates it block by block.
    set_route(path, {Route::Kind::oversized, 200, {}, bytes, {}});
}

std::vector<std::string> FeedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace testing_support
