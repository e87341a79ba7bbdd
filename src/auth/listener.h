// The sign-in callback listener: the loopback socket a browser sign-in binds on 127.0.0.1, and the
// one redirect it serves. Any local program or web page can connect to it, and the flow's state
// is on the opener's command line, which every user of the machine can read. So a connection
// whose socket is not owned by the user the app runs as (`platform::tcp_peers`) is closed
// unanswered as soon as it is accepted, logged once at warning level with its uid; and until the
// flow's own redirect (the request carrying its exact state) arrives, every connection of the
// user's is read side by side with the others, once, as its bytes come (at most 8192 bytes are
// examined): one that stays silent past the read limit (`config::sign_in_limits`) or sends bytes
// that are no request is closed unanswered, a request without the exact state gets the 400
// failure page, and the listener goes on waiting; at most 32 connections wait unread, the oldest
// making room, and at most 16 are taken from the queue between two looks at the deadline. A
// connection that cannot be accepted for want of descriptors or memory stays queued: the listener
// warns once ("[sign-in] cannot accept a connection (<system text>); still waiting") and tries
// again 50 ms later, until its deadline. Once the
// redirect is there the socket is closed, the code is exchanged (at most once) for tokens at the
// identity provider with the PKCE verifier, the session is saved, and only then does the browser
// get its answer: the success page once the exchange and the save have succeeded, the failure
// page otherwise.
//
// Thread-safety: a LoginSocket belongs to one thread at a time; its `listening` flag may be read
// from any. `run_login_listener` blocks (up to the deadline, and the exchange's own 30 s at most),
// so it runs on a pool thread. Nothing it logs or answers holds the code, the verifier or a
// token; values from outside reach its error texts through `logging::outside_value`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ground/result.h"

namespace auth {

// The listening socket: 127.0.0.1 only, with SO_REUSEADDR so a port left in TIME_WAIT by the last
// flow binds again at once (never SO_REUSEPORT: a second program must not share it). Closed when
// the object goes, or earlier by `close`.
class LoginSocket {
public:
    LoginSocket() = default;
    LoginSocket(int fd, std::uint16_t port);
    LoginSocket(LoginSocket&& other) noexcept;
    LoginSocket& operator=(LoginSocket&& other) noexcept;
    LoginSocket(const LoginSocket&) = delete;
    LoginSocket& operator=(const LoginSocket&) = delete;
    ~LoginSocket() { close(); }

    int fd() const { return fd_; }
    // The bound port (the one asked for, or the one the system chose for 0).
    std::uint16_t port() const { return port_; }
    void close();
    // True until the socket is closed, wherever it was moved to: the in-flight record keeps it, so
    // a new start never sends the browser back to a port nobody listens on any more.
    std::shared_ptr<const std::atomic<bool>> listening() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> listening_;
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
// The failure of a wait that the app's quit ended.
inline constexpr const char* LOGIN_QUIT_TEXT = "the app quit while the sign-in waited for the redirect";

// Serves the flow's redirect on `socket` (closed before this returns, whatever the outcome) and
// saves the session it brings. Errors, besides the time-out: "accept failed: " (with the system's
// error; running out of descriptors or memory is none), "authorization server returned error: <value>", "missing `code` in callback", "token
// exchange request failed: ", "token exchange failed (<status> <reason>): <body>", "response
// missing access_token", "response missing refresh_token", and the texts of `save_session`;
// <value> and <body> come as `logging::outside_value` shows them, the body with the code and the
// verifier it may quote replaced by "[redacted]". For a `code` or `state` given
// more than once the last one counts; the path is not looked at.
tolvane::Result<void, ListenerError> run_login_listener(LoginSocket socket, const std::string& state,
                                                        const std::string& code_verifier,
                                                        const std::string& redirect_uri,
                                                        std::chrono::steady_clock::time_point deadline);

}  // namespace auth
