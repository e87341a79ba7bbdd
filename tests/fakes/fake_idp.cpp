// The loopback identity provider.
#include "fakes/fake_idp.h"

#include <httplib.h>
#include <sodium.h>

#include <random>

#include "config/settings.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The room includes the terminating NUL that libsodium writes, and the resize cuts it off. A
// 32-byte digest needs 44 bytes of room and gives 43 characters; empty input gives an empty
// string.
std::string base64url(const std::string& bytes) {
    const std::size_t room = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(room, '\0');
    sodium_bin2base64(out.data(), room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::string random_suffix() {
    // One engine per thread, so handler threads share no generator state and need no lock here.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // The array's size counts its closing NUL; subtracting 1 leaves the 36 real characters to
    // choose from.
    for (int i = 0; i < 16; ++i) out += alphabet[engine() % (sizeof alphabet - 1)];
    return out;
}

std::string oauth_error(const std::string& code) {
    return nlohmann::json{{"error", code}, {"error_description", "scripted by the fake identity provider"}}.dump();
}

std::string sha256_base64url(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return base64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string with_query(const std::string& uri, const httplib::Params& params) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + httplib::detail::params_to_query_str(params);
}

}  // namespace

std::string FakeIdp::make_token(const nlohmann::json& claims) {
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
           base64url("unsigned");
}

FakeIdp::FakeIdp() {
    server_.routes().Post("/user_management/authenticate", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::chrono::milliseconds> delay;
        // Parsing with exceptions off gives a discarded value for bad JSON; it is turned into null
        // so that the recorded list still has an entry for the request.
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded()) body = nullptr;
        {
            // The body is recorded and a delay taken in one locked step, so requests() already
            // counts a request that is still waiting. The lock must end before the hold, or one
            // slow answer would block other requests and the accessors.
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

        // Held to the end of the handler, because exchange_code and issue_tokens change shared
        // state without locking. As it is taken after the wait, tokens or answers set during a
        // delay still apply to the delayed request.
        std::lock_guard lock(mutex_);
        // A scripted answer bypasses the grant: it neither rotates the refresh token nor uses up a
        // code, so the client can retry with the same credentials.
        if (!scripted_.empty()) {
            Scripted answer = std::move(scripted_.front());
            scripted_.pop_front();
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type);
            return;
        }
        // value() throws on JSON that is not an object, so such bodies get an empty grant and end
        // as unsupported_grant_type.
        const std::string grant = body.is_object() ? body.value("grant_type", "") : "";
        if (grant == "authorization_code") return exchange_code(body, res);
        if (grant != "refresh_token") {
            res.status = 400;
            res.set_content(oauth_error("unsupported_grant_type"), "application/json");
            return;
        }
        if (body.value("refresh_token", "") != refresh_token_) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_grant"})", "application/json");
            return;
        }
        issue_tokens(body, res);
    });
    server_.routes().Get("/user_management/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        authorize(req, res);
    });
    server_.start();
}

// Checks run in a fixed order and the error names the first parameter that fails. A failed check
// answers 400 directly without redirecting, and leaves a pending denial in place for the next
// valid request.
void FakeIdp::authorize(const httplib::Request& req, httplib::Response& res) {
    ++authorize_requests_;
    auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
    const std::string expected_client = client_id_ ? *client_id_ : config::idp_client_id();
    // The 43 in the last check is the length of an unpadded base64url SHA-256 digest, the form
    // sha256_base64url produces.
    std::string wrong;
    if (param("response_type") != "code") wrong = "response_type";
    else if (param("client_id") != expected_client) wrong = "client_id";
    else if (param("redirect_uri").empty()) wrong = "redirect_uri";
    else if (param("code_challenge_method") != "S256") wrong = "code_challenge_method";
    else if (param("provider") != "authkit") wrong = "provider";
    else if (param("state").empty()) wrong = "state";
    else if (param("code_challenge").size() != 43) wrong = "code_challenge";
    if (!wrong.empty()) {
        res.status = 400;
        res.set_content(oauth_error("invalid_request: " + wrong), "application/json");
        return;
    }
    res.status = 302;
    if (deny_next_) {
        deny_next_ = false;
        res.set_header("Location", with_query(param("redirect_uri"), {{"error", "access_denied"}, {"state", param("state")}}));
        return;
    }
    // The visit counter keeps codes distinct even if the random parts were equal. It counts
    // rejected visits too, so after two of them the next code starts with "code_3_".
    const std::string code = "code_" + std::to_string(authorize_requests_) + "_" + random_suffix();
    codes_[code] = IssuedCode{param("client_id"), param("redirect_uri"), param("code_challenge"), false};
    res.set_header("Location", with_query(param("redirect_uri"), {{"code", code}, {"state", param("state")}}));
}

// Finds the code and compares what it was issued for with the request. The stored challenge is
// matched by hashing the verifier sent now; a missing field is read as an empty string.
void FakeIdp::exchange_code(const nlohmann::json& body, httplib::Response& res) {
    auto it = codes_.find(body.value("code", ""));
    const bool good = it != codes_.end() && !it->second.used &&
                      body.value("redirect_uri", "") == it->second.redirect_uri &&
                      body.value("client_id", "") == it->second.client_id &&
                      sha256_base64url(body.value("code_verifier", "")) == it->second.challenge;
    // Marked after the check has read the old value, and also when the check failed: one attempt
    // with a wrong verifier or redirect uses the code up.
    if (it != codes_.end()) it->second.used = true;
    if (!good) {
        res.status = 400;
        res.set_content(oauth_error("invalid_grant"), "application/json");
        return;
    }
    ++code_exchanges_;
    issue_tokens(body, res);
}

// Shared by both grants. It works on a copy of the claims, so an organization named in one request
// doesn't carry over to later tokens.
void FakeIdp::issue_tokens(const nlohmann::json& body, httplib::Response& res) {
    nlohmann::json claims = claims_;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Seconds since the epoch. A negative lifetime gives a token that has already expired.
    claims["exp"] = now + lifetime_.count();
    // The counter makes two tokens issued within the same second differ. The first success gives
    // "issued-1" and a refresh token starting with "rt_1_".
    claims["jti"] = "issued-" + std::to_string(++issued_);
    if (auto org = body.find("organization_id"); org != body.end() && org->is_string())
        claims["organizationId"] = *org;
    // Replacing the stored token is the rotation: the previous one no longer matches in the
    // handler. A code exchange replaces it too.
    refresh_token_ = "rt_" + std::to_string(issued_) + "_" + random_suffix();
    last_access_token_ = make_token(claims);
    nlohmann::json answer{{"access_token", last_access_token_}, {"refresh_token", refresh_token_}};
    if (user_) answer["user"] = *user_;
    res.status = 200;
    res.set_content(answer.dump(), "application/json");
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

// Builds the answer before locking, then queues one copy per time; zero or less queues nothing.
// The copies join the same queue as answer_next, so mixed calls are answered in the order they
// were made.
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

// Delays have a queue of their own, separate from scripted answers: one request can take the front
// of both, waiting first and then getting the scripted answer.
void FakeIdp::delay_next(std::chrono::milliseconds delay, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) delays_.push_back(delay);
}

void FakeIdp::set_client_id(std::string client_id) {
    std::lock_guard lock(mutex_);
    client_id_ = std::move(client_id);
}

// A flag, not a count: calling this twice before a visit still refuses one visit.
void FakeIdp::deny_next() {
    std::lock_guard lock(mutex_);
    deny_next_ = true;
}

int FakeIdp::authorize_requests() const {
    std::lock_guard lock(mutex_);
    return authorize_requests_;
}

int FakeIdp::code_exchanges() const {
    std::lock_guard lock(mutex_);
    return code_exchanges_;
}

int FakeIdp::requests() const {
    std::lock_guard lock(mutex_);
    // Counts the recorded bodies, so delayed, scripted and rejected requests are included, while
    // visits to the authorize path are not.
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
