// A loopback identity provider for tests: a cpp-httplib server on 127.0.0.1 (port 0) serving the
// hosted sign-in page `GET /user_management/authorize` (it checks the parameters of an
// authorization-code request with PKCE S256 and redirects at once to `redirect_uri` with a fresh
// code and the state, or with error=access_denied when told to refuse), and the authorization-code
// and refresh grants of `POST /user_management/authenticate`. A code is good once, for the redirect
// and client it was issued to, and only with the verifier whose base64url(SHA-256) is the
// challenge. It knows one current refresh token and
// accepts only that one, rotating it on every success (the old one then gets 400
// {"error":"invalid_grant"}); the access tokens it issues are unsigned JWTs carrying the claims
// it was given, an `exp`, and `organizationId` when the request names an organization. It counts
// and records requests and can script failures and slow answers. `tolvane_fake_idp` runs it as a
// program of its own.
//
// Thread-safety: every member may be called from any thread while requests are served.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace testing_support {

class FakeIdp {
public:
    // Scripted answers, each used once in the order scripted, before the grant is looked at.
    enum class Failure {
        invalid_grant,      // 400 {"error":"invalid_grant",...}
        invalid_client,     // 400 {"error":"invalid_client",...}
        unauthorized,       // 401, empty body
        forbidden_html,     // 403, an HTML page
        request_timeout,    // 408
        too_many_requests,  // 429 {"error":"rate_limited"}
        server_error,       // 500
        unavailable,        // 503
    };

    FakeIdp();
    ~FakeIdp();
    FakeIdp(const FakeIdp&) = delete;
    FakeIdp& operator=(const FakeIdp&) = delete;

    // "http://127.0.0.1:<port>", what TOLVANE_IDP_BASE points at.
    std::string base() const;
    int port() const { return server_.port(); }

    // The one refresh token the provider accepts now.
    void set_refresh_token(std::string token);
    std::string refresh_token() const;
    // Claims of the access tokens it issues (an object); `exp` is added as now + lifetime.
    void set_claims(nlohmann::json claims);
    void set_lifetime(std::chrono::seconds lifetime);
    // The `user` member of successful answers; absent by default.
    void set_user(std::optional<nlohmann::json> user);

    // The client id an authorization request must name (default: the core's configured one).
    void set_client_id(std::string client_id);
    // The next sign-in page visit redirects with error=access_denied.
    void deny_next();
    // Visits of the sign-in page, and the authorization codes exchanged successfully.
    int authorize_requests() const;
    int code_exchanges() const;

    void fail_next(Failure failure, int times = 1);
    // Any other scripted answer (a 200 that is not JSON, one without tokens, ...).
    void answer_next(int status, std::string body, std::string content_type = "application/json");
    // The next `times` requests wait this long before they are handled (stopping ends the wait).
    void delay_next(std::chrono::milliseconds delay, int times = 1);

    // Requests to the authenticate path, handled or not.
    int requests() const;
    // Their bodies parsed as JSON (null for a body that is not), in order.
    std::vector<nlohmann::json> request_bodies() const;
    // The access token of the last successful answer (empty before one).
    std::string last_access_token() const;

    // An unsigned JWT ("header.payload.signature", base64url without padding) with these claims.
    static std::string make_token(const nlohmann::json& claims);

private:
    struct Scripted {
        int status = 0;
        std::string body;
        std::string content_type;
    };
    struct IssuedCode {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        bool used = false;
    };
    // Handles one grant (the caller holds the mutex).
    void authorize(const httplib::Request& req, httplib::Response& res);
    void exchange_code(const nlohmann::json& body, httplib::Response& res);
    void issue_tokens(const nlohmann::json& body, httplib::Response& res);

    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::string refresh_token_ = "rt_initial";
    nlohmann::json claims_ = nlohmann::json::object();
    std::chrono::seconds lifetime_{3600};
    std::optional<nlohmann::json> user_;
    std::deque<Scripted> scripted_;
    std::deque<std::chrono::milliseconds> delays_;
    std::vector<nlohmann::json> bodies_;
    std::string last_access_token_;
    int issued_ = 0;
    std::optional<std::string> client_id_;
    bool deny_next_ = false;
    int authorize_requests_ = 0;
    int code_exchanges_ = 0;
    std::map<std::string, IssuedCode> codes_;
};

}  // namespace testing_support
