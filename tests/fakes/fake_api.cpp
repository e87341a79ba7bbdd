// The loopback fake of the maker's API, and the second server that plays the signed download host.
#include "fakes/fake_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Cuts at the first "?" and keeps later ones: "/a?x=1?y" gives "x=1?y". A target without "?" and
// one ending in it both give an empty string.
std::string query_of(const std::string& target) {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// The query comes from `target`, since httplib keeps it out of `path`. Names are lowered here,
// once, and ApiRequest::header relies on that.
ApiRequest seen_of(const httplib::Request& req) {
    ApiRequest seen{req.method, req.path, query_of(req.target), {}, req.body, req.remote_port};
    for (const auto& [name, value] : req.headers) seen.headers.emplace_back(lower(name), value);
    return seen;
}

// The last path segment after `prefix`, or none when the path has another shape.
std::optional<std::string> id_after(const std::string& path, const std::string& prefix) {
    // The bare prefix is refused, so "/htmlshare/" never counts as a page with an empty id.
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    std::string id = path.substr(prefix.size());
    // A deeper path such as "/htmlshare/a/b" has no id, so the callers fall through to the
    // unscripted 404.
    if (id.find('/') != std::string::npos) return std::nullopt;
    return id;
}

void answer_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Returns whether it answered; both servers try it first and go no further when it is true.
bool answer_echo(const ApiRequest& seen, httplib::Response& res) {
    if (!seen.path.starts_with("/echo/")) return false;
    // Starting from an explicit array makes an empty header list come out as [] rather than null.
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& [name, value] : seen.headers) {
        // Values are echoed as text even when they hold bytes that are not UTF-8.
        headers.push_back({name, value});
    }
    const nlohmann::ordered_json body{{"method", seen.method}, {"path", seen.path}, {"query", seen.query},
                                      {"headers", headers},    {"body", seen.body}};
    res.status = 200;
    // The default dump throws on invalid UTF-8; the replace handler puts U+FFFD in its place, so a
    // binary body still gets an echo.
    res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
    return true;
}

void answer_unscripted(const ApiRequest& seen, httplib::Response& res) {
    answer_json(res, 404, {{"error", "unscripted"}, {"method", seen.method}, {"path", seen.path}});
}

// httplib sends HEAD requests to the Get handlers, so they arrive here too, recorded as "HEAD" and
// not matched by a script for "GET".
void route_every_method(httplib::Server& server, const httplib::Server::Handler& handle) {
    const std::string any = R"(/.*)";
    server.Get(any, handle);
    server.Post(any, handle);
    server.Put(any, handle);
    server.Patch(any, handle);
    server.Delete(any, handle);
    server.Options(any, handle);
}

}  // namespace

// Only the wanted name is lowered; stored names must already be in lower case, as seen_of leaves
// them.
std::optional<std::string> ApiRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

// Both sets of routes are in place before either server starts, because requests can arrive from
// other threads at once.
FakeApi::FakeApi() {
    route_every_method(server_.routes(), [this](const httplib::Request& req, httplib::Response& res) {
        const ApiRequest seen = seen_of(req);
        std::optional<ApiAnswer> answer;
        {
            // Recording and choosing the answer share one lock, so concurrent requests take queued
            // answers in the same order as they appear in `requests_`.
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
            const auto queued = sequences_.find({req.method, req.path});
            // A used-up queue stays in the map, so it must be checked for emptiness before
            // front(). With 401 queued and 200 fixed, the first request gets 401 and the later
            // ones 200.
            if (queued != sequences_.end() && !queued->second.empty()) {
                answer = std::move(queued->second.front());
                queued->second.pop_front();
            } else if (const auto it = scripts_.find({req.method, req.path}); it != scripts_.end()) {
                // Copied, not moved: the fixed script has to answer again next time.
                answer = it->second;
            }
        }
        // From here on the lock is released, and the response is built from the local copy.
        if (!answer) return serve_api(seen, res);
        res.status = answer->status;
        for (const auto& [name, value] : answer->headers) res.set_header(name, value);
        res.set_content(answer->body, answer->content_type);
    });
    route_every_method(signed_.routes(), [this](const httplib::Request& req, httplib::Response& res) {
        const ApiRequest seen = seen_of(req);
        {
            std::lock_guard lock(mutex_);
            signed_requests_.push_back(seen);
        }
        // Must run after the lock above has ended: serve_signed locks `mutex_` itself, and
        // std::mutex is not recursive.
        serve_signed(seen, res);
    });
    signed_.start();
    server_.start();
}

// The handlers use this object's members: the servers stop before they go.
FakeApi::~FakeApi() {
    // Members are destroyed in reverse order of declaration, so without these calls the mutex and
    // maps would go before the servers that use them.
    server_.stop();
    signed_.stop();
}

void FakeApi::serve_api(const ApiRequest& seen, httplib::Response& res) const {
    if (answer_echo(seen, res)) return;
    if (seen.method == "POST" && seen.path == "/htmlshare") {
        return answer_json(res, 200, {{"id", "page_1"}, {"token", "tok_1"}, {"url", base() + "/s/tok_1"}});
    }
    // No state is kept: PUT and DELETE succeed for any id, even one never created or already
    // deleted. Other methods fall through to the 404.
    if (const auto id = id_after(seen.path, "/htmlshare/")) {
        if (seen.method == "PUT")
            return answer_json(res, 200, {{"id", *id}, {"token", "tok_" + *id}, {"url", base() + "/s/tok_" + *id}});
        if (seen.method == "DELETE") {
            res.status = 204;
            return;
        }
    }
    if (const auto id = id_after(seen.path, "/custom-context-pages/"); id && seen.method == "GET") {
        // The address is built without looking in `pages_`; an id with no page shows up as a 404
        // only when the client follows it.
        return answer_json(res, 200, {{"signedDownloadUrl", signed_base() + "/pages/" + *id + "?X-Signature=sig-" + *id}});
    }
    answer_unscripted(seen, res);
}

void FakeApi::serve_signed(const ApiRequest& seen, httplib::Response& res) const {
    if (answer_echo(seen, res)) return;
    // The page is copied out under the lock, so put_page may replace it while this answer is being
    // sent.
    std::optional<Page> page;
    if (const auto id = id_after(seen.path, "/pages/"); id && seen.method == "GET") {
        std::lock_guard lock(mutex_);
        const auto it = pages_.find(*id);
        if (it != pages_.end()) page = it->second;
    }
    if (!page) return answer_unscripted(seen, res);
    if (page->redirect) {
        res.status = 302;
        res.set_header("Location", *page->redirect);
        return;
    }
    res.status = 200;
    if (page->announce_length) {
        res.set_content(page->bytes, "text/html; charset=utf-8");
        return;
    }
    // httplib calls the provider after this function has returned, when `page` is gone. The shared
    // pointer keeps the bytes alive, and copies of the lambda share them.
    auto bytes = std::make_shared<std::string>(std::move(page->bytes));
    res.set_chunked_content_provider("text/html; charset=utf-8",
                                     [bytes](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset < bytes->size()) {
                                             // `offset` counts the bytes already sent. A page of
                                             // 150000 bytes goes out as 65536, 65536 and 18928,
                                             // and the next call ends the body; an empty page ends
                                             // at once.
                                             const std::size_t n = std::min<std::size_t>(65536, bytes->size() - offset);
                                             return sink.write(bytes->data() + offset, n);
                                         }
                                         sink.done();
                                         return true;
                                     });
}

std::string FakeApi::base() const { return server_.base(); }
std::string FakeApi::signed_base() const { return signed_.base(); }
int FakeApi::signed_port() const { return signed_.port(); }

std::vector<ApiRequest> FakeApi::signed_requests() const {
    std::lock_guard lock(mutex_);
    return signed_requests_;
}

void FakeApi::put_page(const std::string& id, std::string bytes, bool announce_length) {
    std::lock_guard lock(mutex_);
    // Replaces whatever the id had, a redirect included.
    pages_[id] = Page{std::move(bytes), announce_length, std::nullopt};
}

void FakeApi::put_redirect(const std::string& id, std::string location) {
    std::lock_guard lock(mutex_);
    pages_[id] = Page{{}, true, std::move(location)};
}

void FakeApi::script(const std::string& method, const std::string& path, ApiAnswer answer) {
    std::lock_guard lock(mutex_);
    scripts_[{method, path}] = std::move(answer);
}

void FakeApi::script(const std::string& method, const std::string& path, int status, std::string body) {
    script(method, path, ApiAnswer{status, std::move(body)});
}

void FakeApi::script_sequence(const std::string& method, const std::string& path, std::vector<ApiAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Creates the queue on first use; later calls append to it.
    auto& queue = sequences_[{method, path}];
    for (auto& answer : answers) queue.push_back(std::move(answer));
}

std::vector<ApiRequest> FakeApi::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ApiRequest> FakeApi::requests_to(const std::string& method, const std::string& path) const {
    std::vector<ApiRequest> found;
    // requests() takes the lock and returns a copy, so this function must not lock as well, and
    // moving elements out leaves the record intact.
    for (auto& r : requests())
        if (r.method == method && r.path == path) found.push_back(std::move(r));
    return found;
}

}  // namespace testing_support
