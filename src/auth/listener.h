// The sign-in callback listener: the loopback socket a browser sign-in binds on 127.0.0.1, and the
// one redirect it serves. One connection is accepted, one read of at most 8192 bytes is examined,
// the code is exchanged for tokens at the identity provider with the PKCE verifier, the session
// is saved, and only then does the browser get its answer: the success page once the state
// check, the exchange and the save have all succeeded, the 400 failure page otherwise. A request
// that cannot be read as a request line is closed without an answer.
//
// Thread-safety: a LoginSocket belongs to one thread at a time. `run_login_listener` blocks (up to
// the deadline, and the exchange's own 30 s at most), so it runs on a pool thread. Nothing it
// logs or answers holds the code, the verifier or a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/result.h"

namespace auth {

// The listening socket: 127.0.0.1 only, with SO_REUSEADDR so a port left in TIME_WAIT by the last
// flow binds again at once (never SO_REUSEPORT: a second program must not share it). Closed when
// the object goes, or earlier by `close`.
class LoginSocket {
public:
    LoginSocket() = default;
    LoginSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    LoginSocket(LoginSocket&& other) noexcept;
    LoginSocket& operator=(LoginSocket&& other) noexcept;
    LoginSocket(const LoginSocket&) = delete;
    LoginSocket& operator=(const LoginSocket&) = delete;
    ~LoginSocket() { close(); }

    int fd() const { return fd_; }
    // The bound port (the one asked for, or the one the system chose for 0).
    std::uint16_t port() const { return port_; }
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Binds and listens on 127.0.0.1:`port`. Fails with the system's error text.
tolvane::Result<LoginSocket> bind_login_socket(std::uint16_t port);

// How the listener ended when it stored no session. `timeout`: the deadline passed first
// ("login timed out waiting for redirect"); nothing is stored after it.
struct ListenerError {
    enum class Kind { timeout, failed } kind = Kind::failed;
    std::string message;
    const std::string& text() const { return message; }
};

inline constexpr const char* LOGIN_TIMEOUT_TEXT = "login timed out waiting for redirect";

// Serves the one redirect on `socket` (closed before this returns, whatever the outcome) and
// saves the session it brings. Errors, besides the time-out: "accept failed: ", "read failed: "
// (with the system's error), "non-utf8 request", "empty request", "malformed request line",
// "bad callback path: ", "authorization server returned error: <value>", "missing `code` in
// callback", "missing `state` in callback", "state mismatch — login aborted", "token exchange
// request failed: ", "token exchange failed (<status> <reason>): <body>", "response missing
// access_token", "response missing refresh_token", and the texts of `save_session`. For a `code`
// or `state` given more than once the last one counts; the path is not looked at.
tolvane::Result<void, ListenerError> run_login_listener(LoginSocket socket, const std::string& state,
                                                        const std::string& code_verifier,
                                                        const std::string& redirect_uri,
                                                        std::chrono::steady_clock::time_point deadline);

}  // namespace auth
