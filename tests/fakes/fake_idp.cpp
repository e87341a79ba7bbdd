// The loopback identity provider.
#include "fakes/fake_idp.h"

#include <httplib.h>
#include <sodium.h>

#include <random>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

std::string base64url(const std::string& bytes) {
    const std::size_t room = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(room, '\0');
    sodium_bin2base64(out.data(), room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 16; ++i) out += alphabet[engine() % (sizeof alphabet - 1)];
    return out;
}

std::string oauth_error(const std::string& code) {
    return nlohmann::json{{"error", code}, {"error_description", "scripted by the fake identity provider"}}.dump();
}

}  // namespace

std::string FakeIdp::make_token(const nlohmann::json& claims) {
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
           base64url("unsigned");
}

FakeIdp::FakeIdp() {
    server_.routes().Post("/user_management/authenticate", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::chrono::milliseconds> delay;
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded()) body = nullptr;
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(body);
            if (!delays_.empty()) {
                delay = delays_.front();
                delays_.pop_front();
            }
        }
        if (delay && server_.hold(*delay)) {
            res.status = 503;
            return;
        }

        std::lock_guard lock(mutex_);
        if (!scripted_.empty()) {
            Scripted answer = std::move(scripted_.front());
            scripted_.pop_front();
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type);
            return;
        }
        if (!body.is_object() || body.value("grant_type", "") != "refresh_token") {
            res.status = 400;
            res.set_content(oauth_error("unsupported_grant_type"), "application/json");
            return;
        }
        if (body.value("refresh_token", "") != refresh_token_) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_grant"})", "application/json");
            return;
        }
        nlohmann::json claims = claims_;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        claims["exp"] = now + lifetime_.count();
        claims["jti"] = "issued-" + std::to_string(++issued_);
        if (auto org = body.find("organization_id"); org != body.end() && org->is_string())
            claims["organizationId"] = *org;
        refresh_token_ = "rt_" + std::to_string(issued_) + "_" + random_suffix();
        last_access_token_ = make_token(claims);
        nlohmann::json answer{{"access_token", last_access_token_}, {"refresh_token", refresh_token_}};
        if (user_) answer["user"] = *user_;
        res.status = 200;
        res.set_content(answer.dump(), "application/json");
    });
    server_.start();
}

// The handlers use this object's members: the server stops before they go.
FakeIdp::~FakeIdp() { server_.stop(); }

std::string FakeIdp::base() const { return server_.base(); }

void FakeIdp::set_refresh_token(std::string token) {
    std::lock_guard lock(mutex_);
    refresh_token_ = std::move(token);
}

std::string FakeIdp::refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_token_;
}

void FakeIdp::set_claims(nlohmann::json claims) {
    std::lock_guard lock(mutex_);
    claims_ = std::move(claims);
}

void FakeIdp::set_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
}

void FakeIdp::set_user(std::optional<nlohmann::json> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

void FakeIdp::fail_next(Failure failure, int times) {
    Scripted answer;
    switch (failure) {
        case Failure::invalid_grant: answer = {400, oauth_error("invalid_grant"), "application/json"}; break;
        case Failure::invalid_client: answer = {400, oauth_error("invalid_client"), "application/json"}; break;
        case Failure::unauthorized: answer = {401, "", "text/plain"}; break;
        case Failure::forbidden_html:
            answer = {403, "<html><body><h1>403 Forbidden</h1></body></html>", "text/html"};
            break;
        case Failure::request_timeout: answer = {408, "", "text/plain"}; break;
        case Failure::too_many_requests: answer = {429, oauth_error("rate_limited"), "application/json"}; break;
        case Failure::server_error: answer = {500, R"({"message":"internal error"})", "application/json"}; break;
        case Failure::unavailable: answer = {503, "Service Unavailable", "text/plain"}; break;
    }
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) scripted_.push_back(answer);
}

void FakeIdp::answer_next(int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    scripted_.push_back({status, std::move(body), std::move(content_type)});
}

void FakeIdp::delay_next(std::chrono::milliseconds delay, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) delays_.push_back(delay);
}

int FakeIdp::requests() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(bodies_.size());
}

std::vector<nlohmann::json> FakeIdp::request_bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

std::string FakeIdp::last_access_token() const {
    std::lock_guard lock(mutex_);
    return last_access_token_;
}

}  // namespace testing_support
