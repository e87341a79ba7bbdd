// The loopback fake of the maker's API.
#include "fakes/fake_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string query_of(const std::string& target) {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

}  // namespace

std::optional<std::string> ApiRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

FakeApi::FakeApi() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        ApiRequest seen{req.method, req.path, query_of(req.target), {}, req.body, req.remote_port};
        for (const auto& [name, value] : req.headers) seen.headers.emplace_back(lower(name), value);
        std::optional<ApiAnswer> answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
            const auto it = scripts_.find({req.method, req.path});
            if (it != scripts_.end()) answer = it->second;
        }
        if (!answer) {
            res.status = 404;
            const nlohmann::ordered_json body{{"error", "unscripted"}, {"method", req.method}, {"path", req.path}};
            res.set_content(body.dump(), "application/json");
            return;
        }
        res.status = answer->status;
        for (const auto& [name, value] : answer->headers) res.set_header(name, value);
        res.set_content(answer->body, answer->content_type);
    };
    const std::string any = R"(/.*)";
    server_.routes().Get(any, handle);
    server_.routes().Post(any, handle);
    server_.routes().Put(any, handle);
    server_.routes().Patch(any, handle);
    server_.routes().Delete(any, handle);
    server_.routes().Options(any, handle);
    server_.start();
}

// The handlers use this object's members: the server stops before they go.
FakeApi::~FakeApi() { server_.stop(); }

std::string FakeApi::base() const { return server_.base(); }

void FakeApi::script(const std::string& method, const std::string& path, ApiAnswer answer) {
    std::lock_guard lock(mutex_);
    scripts_[{method, path}] = std::move(answer);
}

void FakeApi::script(const std::string& method, const std::string& path, int status, std::string body) {
    script(method, path, ApiAnswer{status, std::move(body)});
}

std::vector<ApiRequest> FakeApi::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ApiRequest> FakeApi::requests_to(const std::string& method, const std::string& path) const {
    std::vector<ApiRequest> found;
    for (auto& r : requests())
        if (r.method == method && r.path == path) found.push_back(std::move(r));
    return found;
}

}  // namespace testing_support
