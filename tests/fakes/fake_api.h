// A loopback fake of the maker's API service for tests: a cpp-httplib server on 127.0.0.1 with a
// random port. It records every request (method, path, query, headers, body, the client's port)
// and answers the status and body scripted for its method and path. An unscripted request is
// recorded too and answers 404 {"error":"unscripted","method":"<M>","path":"<P>"}, so a test that
// forgot a script fails visibly instead of passing on an invented success.
//
// Served without a script (a script for the same method and path wins):
// - any method on `/echo/...` answers 200 with the request as JSON: {"method", "path", "query",
//   "headers": [[lower-case name, value], ...] in the order received, "body"};
// - POST `/htmlshare` answers 200 {"id":"page_1","token":"tok_1","url":"<base>/s/tok_1"}, PUT
//   `/htmlshare/<id>` answers 200 with that id, DELETE `/htmlshare/<id>` answers 204;
// - GET `/custom-context-pages/<id>` answers 200 {"signedDownloadUrl": "<signed base>/pages/<id>
//   ?X-Signature=sig-<id>"}, an address on a second server on another port.
// The second server serves the pages put there (`put_page`), redirects put there
// (`put_redirect`), `/echo/...` as above, and 404 for anything else; it records its requests too.
//
// Connections are kept alive (5 s), so stopping the fake waits for a connection that a client still
// keeps open: drop the shared client first (tolvane_http::forget_client_for_tests) to stop at once.
//
// Thread-safety: scripts may be set and requests read from any thread while the server runs.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace httplib {
class Server;
struct Response;
}

namespace testing_support {

struct ApiRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the text after "?", or empty
    // Header names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int client_port = 0;  // the client's side of the connection: the same port means a reused one

    // The first value of a header (any case), or none.
    std::optional<std::string> header(const std::string& name) const;
};

struct ApiAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Further headers of the answer ("Location" for a redirect).
    std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeApi {
public:
    FakeApi();
    ~FakeApi();
    FakeApi(const FakeApi&) = delete;
    FakeApi& operator=(const FakeApi&) = delete;

    // "http://127.0.0.1:<port>", the API base to point TOLVANE_API_BASE at.
    std::string base() const;

    // Every request with this method ("GET", "POST", ...) and path gets this answer from now on.
    void script(const std::string& method, const std::string& path, ApiAnswer answer);
    void script(const std::string& method, const std::string& path, int status, std::string body);
    // The next requests with this method and path get these answers, one each, in order (401 then
    // 200; 200 then 500), before any fixed script; appended to answers still queued. Once they are
    // used up, the fixed script (or the unscripted 404) answers again.
    void script_sequence(const std::string& method, const std::string& path, std::vector<ApiAnswer> answers);

    // The second server: "http://127.0.0.1:<other port>", its port, and what it received.
    std::string signed_base() const;
    int signed_port() const;
    std::vector<ApiRequest> signed_requests() const;
    // GET <signed base>/pages/<id> answers 200 with these bytes as text/html; with
    // `announce_length` false the body is sent chunked, without Content-Length.
    void put_page(const std::string& id, std::string bytes, bool announce_length = true);
    // GET <signed base>/pages/<id> answers 302 to `location`.
    void put_redirect(const std::string& id, std::string location);

    // Every request received, in order, the unscripted ones included.
    std::vector<ApiRequest> requests() const;
    // Those with this method and path, in order.
    std::vector<ApiRequest> requests_to(const std::string& method, const std::string& path) const;

private:
    struct Page {
        std::string bytes;
        bool announce_length = true;
        std::optional<std::string> redirect;
    };
    void serve_api(const ApiRequest& seen, httplib::Response& res) const;
    void serve_signed(const ApiRequest& seen, httplib::Response& res) const;

    LoopbackServer server_;
    LoopbackServer signed_;
    mutable std::mutex mutex_;  // guards the members below
    std::map<std::pair<std::string, std::string>, ApiAnswer> scripts_;
    std::map<std::pair<std::string, std::string>, std::deque<ApiAnswer>> sequences_;
    std::vector<ApiRequest> requests_;
    std::vector<ApiRequest> signed_requests_;
    std::map<std::string, Page> pages_;
};

}  // namespace testing_support
