// The sign-in callback listener: connections read side by side until the flow's own redirect
// comes, then the checks, the exchange and its answer.
#include "auth/listener.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <climits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/session.h"
#include "auth/tokens.h"
#include "config/settings.h"
#include "ground/utf8.h"
#include "http/http.h"
#include "json/json.h"
#include "logging/logging.h"
#include "platform/tcp_peers.h"
#include "tasks/tasks.h"

namespace auth {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view LISTENER_TARGET = "tolvane_desktop_lib::auth";
constexpr std::size_t READ_BUFFER_BYTES = 8192;
constexpr std::chrono::milliseconds EXCHANGE_TIMEOUT{30000};
// Connections held unread at once; past it the oldest is closed. A local program that opens them
// by the hundred must neither end the flow nor use up the files the rest of the app needs.
constexpr std::size_t MAX_UNREAD_CONNECTIONS = 32;
// Connections taken from the queue before the deadline and the others are looked at again, so a
// flood that never lets the queue run empty cannot hold the listener past its deadline. Their
// users are found with one reading of the kernel's tables for all of them; few enough that, with
// the unread ones, the listener's share of open files stays small.
constexpr std::size_t MAX_ACCEPTS_AT_ONCE = 16;

const std::string SUCCESS_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Signed in</title></head>"
    "<body style=\"margin:0;font-family:-apple-system,system-ui,sans-serif;color:#444;text-align:center\">"
    "<div style=\"display:flex;align-items:center;justify-content:center;height:100vh\"><div>"
    "<h1>Signed in</h1><p>You can close this tab and return to Tolvane Desktop.</p>"
    "</div></div></body></html>";
const std::string FAILURE_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign-in failed</title></head>"
    "<body style=\"margin:0;font-family:-apple-system,system-ui,sans-serif;color:#444;text-align:center\">"
    "<div style=\"display:flex;align-items:center;justify-content:center;height:100vh\"><div>"
    "<h1>Sign-in didn\u2019t complete</h1><p>You can close this tab and try again in Tolvane Desktop.</p>"
    "</div></div></body></html>";

std::string system_error(int error) { return std::system_category().message(error); }

ListenerError failed(std::string message) { return {ListenerError::Kind::failed, std::move(message)}; }
// The longest single wait for the redirect: how soon a quit is noticed.
constexpr std::int64_t QUIT_CHECK_MS = 200;

ListenerError timed_out() { return {ListenerError::Kind::timeout, LOGIN_TIMEOUT_TEXT}; }

// A connection that is closed when it goes, answered or not.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    // Writes the whole answer, then shuts the writing side down; failures are ignored (the
    // browser may have gone, which changes nothing for the sign-in).
    void answer(bool success) {
        const std::string& page = success ? SUCCESS_PAGE : FAILURE_PAGE;
        std::string reply = success ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request";
        reply += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
                 "\r\nConnection: close\r\n\r\n" + page;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(fd_, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd_, SHUT_WR);
    }

private:
    int fd_;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a blank, a bad escape stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

struct CallbackParameters {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

CallbackParameters collect_parameters(std::string_view query) {
    CallbackParameters found;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string name = form_decode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (name == "code") found.code = value;
        else if (name == "state") found.state = value;
        else if (name == "error") found.error = value;
    }
    return found;
}

// The query of the request target, read as a URL below "http://localhost" by libcurl's parser.
tolvane::Result<std::string> target_query(const std::string& target) {
    CURLU* url = curl_url();
    if (!url) return tolvane::fail("out of memory");
    const std::string whole = "http://localhost" + target;
    std::string query;
    const CURLUcode set = curl_url_set(url, CURLUPART_URL, whole.c_str(), 0);
    if (set != CURLUE_OK) {
        curl_url_cleanup(url);
        return tolvane::fail(curl_url_strerror(set));
    }
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part) query = part;
    curl_free(part);
    curl_url_cleanup(url);
    return query;
}

// Steps that close the connection without an answer: the bytes are not a request line.
tolvane::Result<CallbackParameters, ListenerError> parse_request(const std::string& bytes) {
    if (!utf8::valid(bytes)) return tolvane::Err{failed("non-utf8 request")};
    std::string_view line(bytes);
    if (auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty()) return tolvane::Err{failed("empty request")};
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t at = 0;
    auto next_piece = [&]() -> std::string_view {
        while (at < line.size() && is_space(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !is_space(line[at])) ++at;
        return line.substr(start, at - start);
    };
    next_piece();
    const std::string_view target = next_piece();
    if (target.empty()) return tolvane::Err{failed("malformed request line")};
    auto query = target_query(std::string(target));
    if (!query) return tolvane::Err{failed("bad callback path: " + query.error())};
    return collect_parameters(*query);
}

// Where a body failed to parse, without the reader's excerpt of it (which may hold a token).
std::string parse_failure(const json::ReadError& error) {
    std::string message = error.message;
    if (auto at = message.find("; last read:"); at != std::string::npos) message.erase(at);
    return message + " at line " + std::to_string(error.line) + ", column " + std::to_string(error.column);
}

// A refusal's body for the log: the provider may quote what it was sent, so the code and the
// verifier are replaced before the body is escaped and cut.
std::string exchange_failure_body(std::string body, const std::string& code, const std::string& code_verifier) {
    const std::string redacted = "[redacted]";
    for (const std::string* secret : {&code, &code_verifier}) {
        if (secret->empty()) continue;
        for (std::size_t at = body.find(*secret); at != std::string::npos;
             at = body.find(*secret, at + redacted.size()))
            body.replace(at, secret->size(), redacted);
    }
    return logging::outside_value(body);
}

tolvane::Result<std::string> exchange_body(const std::string& code, const std::string& code_verifier,
                                           const std::string& redirect_uri) {
    json::Ordered body = json::Ordered::object();
    body["client_id"] = config::idp_client_id();
    body["code"] = code;
    body["code_verifier"] = code_verifier;
    body["grant_type"] = "authorization_code";
    body["redirect_uri"] = redirect_uri;
    try {
        return json::compact(body);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

tolvane::Result<StoredSession, ListenerError> exchange_code(const std::string& code, const std::string& code_verifier,
                                                            const std::string& redirect_uri,
                                                            Clock::time_point deadline) {
    auto body = exchange_body(code, code_verifier, redirect_uri);
    if (!body) return tolvane::Err{failed("token exchange request failed: " + body.error())};
    const std::uint64_t left = remaining_ms(deadline);
    if (left == 0) return tolvane::Err{timed_out()};
    http::Request request;
    request.method = "POST";
    request.url = config::idp_base() + "/user_management/authenticate";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = std::move(*body);
    request.total_timeout = std::min(EXCHANGE_TIMEOUT, std::chrono::milliseconds(left));
    request.follow_redirects = false;

    auto response = http::request(request);
    if (!response) {
        if (remaining_ms(deadline) == 0) return tolvane::Err{timed_out()};
        return tolvane::Err{failed("token exchange request failed: " + response.error())};
    }
    if (response->status < 200 || response->status > 299)
        return tolvane::Err{failed("token exchange failed (" + http_status_line(response->status) +
                                   "): " + exchange_failure_body(response->body, code, code_verifier))};
    auto parsed = json::parse(response->body);
    if (!parsed) return tolvane::Err{failed(parse_failure(parsed.error()))};
    const json::Value& answer = *parsed;
    auto member = [&](const char* key) -> const json::Value* {
        if (!answer.is_object()) return nullptr;
        auto it = answer.find(key);
        return it == answer.end() ? nullptr : &*it;
    };
    const json::Value* access = member("access_token");
    if (!access || !access->is_string()) return tolvane::Err{failed("response missing access_token")};
    const json::Value* refresh = member("refresh_token");
    if (!refresh || !refresh->is_string()) return tolvane::Err{failed("response missing refresh_token")};
    StoredSession session{access->get<std::string>(), refresh->get<std::string>(), std::nullopt};
    if (const json::Value* user = member("user"); user && user->is_object()) {
        if (auto email = user->find("email"); email != user->end() && email->is_string())
            session.email = email->get<std::string>();
    }
    return session;
}

// Everything after the flow's own redirect (its state already matched): the checks, the
// exchange and the save, in that order.
tolvane::Result<void, ListenerError> complete_sign_in(const CallbackParameters& found, const std::string& code_verifier,
                                                      const std::string& redirect_uri, Clock::time_point deadline) {
    // The provider's words come from outside: escaped and cut before they reach the log.
    if (found.error)
        return tolvane::Err{failed("authorization server returned error: " + logging::outside_value(*found.error))};
    if (!found.code) return tolvane::Err{failed("missing `code` in callback")};
    auto session = exchange_code(*found.code, code_verifier, redirect_uri, deadline);
    if (!session) return tolvane::Err{std::move(session).error()};
    if (remaining_ms(deadline) == 0) return tolvane::Err{timed_out()};
    if (auto saved = save_session(*session); !saved) return tolvane::Err{failed(saved.error())};
    return {};
}

// The flow's own redirect, read: its connection, kept open for the answer, and its values.
struct Redirect {
    Connection connection;
    CallbackParameters parameters;
};

// A connection accepted and not read yet, and when its silence ends it.
struct Unread {
    Connection connection;
    Clock::time_point read_by;
};

// What one readable connection turned out to be.
enum class Heard { nothing_yet, stray, redirect };

// The one read of a readable connection: only what it returns is examined. Bytes that are no
// request, and a connection that fails, are closed unanswered; a request without this flow's
// exact state (a web page's guess, a stale tab) gets the failure page. Neither ends the flow.
Heard hear(Connection& connection, const std::string& state, CallbackParameters& found) {
    std::array<char, READ_BUFFER_BYTES> buffer{};
    ssize_t n;
    do {
        n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Heard::nothing_yet;
    if (n < 0) {
        logging::debug(LISTENER_TARGET, "[sign-in] closed a connection whose read failed: " + system_error(errno));
        return Heard::stray;
    }
    auto parsed = parse_request(std::string(buffer.data(), static_cast<std::size_t>(n)));
    if (!parsed) {
        logging::debug(LISTENER_TARGET, "[sign-in] closed a connection without a request: " + parsed.error().message);
        return Heard::stray;
    }
    // Byte for byte: a state that differs in any way is a forged or stale redirect.
    if (!parsed->state || *parsed->state != state) {
        connection.answer(false);
        logging::debug(LISTENER_TARGET, "[sign-in] answered a request without this flow's state; still waiting");
        return Heard::stray;
    }
    found = std::move(*parsed);
    return Heard::redirect;
}

// Closes, unanswered, the connections that are not the user's own: another user of the machine
// can read the flow's address on the opener's command line, and could otherwise deliver a code
// of their own account with this flow's state. Each is logged once, with the uid and nothing of
// what it sent (it has not been read).
std::vector<Connection> own_users_only(std::vector<Connection> accepted) {
    std::vector<int> fds;
    for (const auto& connection : accepted) fds.push_back(connection.fd());
    auto peers = platform::tcp_peers(fds);
    std::vector<Connection> own;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (peers && (*peers)[i].own_user()) {
            own.push_back(std::move(accepted[i]));
            continue;
        }
        if (peers && (*peers)[i].uid) {
            logging::warn(LISTENER_TARGET, "[sign-in] closed a connection of another user (uid " +
                                               std::to_string(*(*peers)[i].uid) + ") unanswered; still waiting");
        } else {
            logging::warn(LISTENER_TARGET, "[sign-in] closed a connection whose user could not be told (" +
                                               (peers ? (*peers)[i].unknown_why : peers.error()) +
                                               ") unanswered; still waiting");
        }
    }
    return own;
}

// Whether an accept failed for want of descriptors or memory: the connection stays queued, and
// a moment later, once the rest of the app has given some back, it can be taken.
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// How long the listener rests when a connection cannot be taken for want of descriptors (the
// socket stays readable, so polling it again at once would only spin).
constexpr std::chrono::milliseconds OUT_OF_FILES_REST{50};

// Takes what the socket has queued, at most MAX_ACCEPTS_AT_ONCE at a time, and keeps the user's
// own connections; each may stay silent for `read_wait` from when it was kept (finding its user
// asks the kernel, which takes a while on a busy machine), and the oldest goes when more than
// MAX_UNREAD_CONNECTIONS wait (a browser sends its request at once, so the redirect is among the
// newest). `starved` tells whether the last accept failed for want of descriptors or memory.
tolvane::Result<void, ListenerError> accept_queued(const LoginSocket& socket, std::vector<Unread>& unread,
                                                   std::chrono::milliseconds read_wait, std::optional<int>& starved) {
    std::vector<Connection> accepted;
    starved.reset();
    while (accepted.size() < MAX_ACCEPTS_AT_ONCE) {
        const int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            accepted.emplace_back(fd);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (out_of_resources(errno)) {
            starved = errno;
            break;
        }
        return tolvane::Err{failed("accept failed: " + system_error(errno))};
    }
    std::vector<Connection> own = own_users_only(std::move(accepted));
    const auto read_by = Clock::now() + read_wait;
    for (auto& connection : own) {
        unread.push_back({std::move(connection), read_by});
        if (unread.size() > MAX_UNREAD_CONNECTIONS) unread.erase(unread.begin());
    }
    return {};
}

// Serves the listening socket until a request with this flow's state arrives or the deadline
// passes. Connections are read side by side as their bytes come, so one that never sends holds
// up no other; it is closed unanswered after the read limit.
tolvane::Result<Redirect, ListenerError> wait_for_redirect(const LoginSocket& socket, const std::string& state,
                                                           Clock::time_point deadline) {
    const auto read_wait = config::sign_in_limits().read_wait;
    std::vector<Unread> unread;
    std::vector<pollfd> watched;
    // Set while accepts fail for want of descriptors; warned once for each such stretch.
    bool starving = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return tolvane::Err{timed_out()};
        std::erase_if(unread, [&](const Unread& u) { return u.read_by <= now; });
        auto wake = deadline;
        watched.assign(1, pollfd{socket.fd(), POLLIN, 0});
        for (const auto& u : unread) {
            watched.push_back(pollfd{u.connection.fd(), POLLIN, 0});
            wake = std::min(wake, u.read_by);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        // In slices, so a quit ends the wait instead of holding the app's exit.
        if (tasks::closed_for_exit()) return tolvane::Err{failed(std::string(LOGIN_QUIT_TEXT))};
        const int timeout = static_cast<int>(std::min<std::int64_t>(wait, QUIT_CHECK_MS));
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return tolvane::Err{failed("accept failed: " + system_error(errno))};

        std::vector<Unread> still;
        for (std::size_t i = 0; i < unread.size(); ++i) {
            CallbackParameters found;
            const Heard heard = watched[i + 1].revents ? hear(unread[i].connection, state, found) : Heard::nothing_yet;
            if (heard == Heard::redirect) return Redirect{std::move(unread[i].connection), std::move(found)};
            if (heard == Heard::nothing_yet) still.push_back(std::move(unread[i]));
        }
        unread = std::move(still);
        if (watched[0].revents) {
            std::optional<int> starved;
            if (auto accepted = accept_queued(socket, unread, read_wait, starved); !accepted)
                return tolvane::Err{std::move(accepted).error()};
            if (starved && !starving) {
                logging::warn(LISTENER_TARGET, "[sign-in] cannot accept a connection (" + system_error(*starved) +
                                                   "); still waiting");
            }
            starving = starved.has_value();
            if (starving) std::this_thread::sleep_for(std::min<Clock::duration>(OUT_OF_FILES_REST, deadline - Clock::now()));
        }
    }
}

}  // namespace

LoginSocket::LoginSocket(int fd, std::uint16_t port)
    : fd_(fd), port_(port), listening_(std::make_shared<std::atomic<bool>>(fd >= 0)) {}

LoginSocket::LoginSocket(LoginSocket&& other) noexcept
    : fd_(other.fd_), port_(other.port_), listening_(std::move(other.listening_)) {
    other.fd_ = -1;
}

LoginSocket& LoginSocket::operator=(LoginSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        port_ = other.port_;
        listening_ = std::move(other.listening_);
        other.fd_ = -1;
    }
    return *this;
}

void LoginSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (listening_) listening_->store(false);
}

std::shared_ptr<const std::atomic<bool>> LoginSocket::listening() const {
    return listening_ ? listening_ : std::make_shared<const std::atomic<bool>>(false);
}

tolvane::Result<LoginSocket> bind_login_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return tolvane::fail(system_error(errno));
    auto closing = [fd](int error) {
        ::close(fd);
        return tolvane::fail(system_error(error));
    };
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return closing(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return closing(errno);
    // The longest queue the system allows: a burst of connections waits there, taken promptly,
    // rather than having the browser's turned away until it tries again.
    if (::listen(fd, SOMAXCONN) != 0) return closing(errno);
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return closing(errno);
    return LoginSocket(fd, ntohs(address.sin_port));
}

tolvane::Result<void, ListenerError> run_login_listener(LoginSocket socket, const std::string& state,
                                                        const std::string& code_verifier,
                                                        const std::string& redirect_uri,
                                                        std::chrono::steady_clock::time_point deadline) {
    auto redirect = wait_for_redirect(socket, state, deadline);
    // One redirect per flow: nothing more is accepted, so the code is exchanged at most once, and
    // the port is free again as soon as the redirect arrived.
    socket.close();
    if (!redirect) return tolvane::Err{std::move(redirect).error()};
    auto outcome = complete_sign_in(redirect->parameters, code_verifier, redirect_uri, deadline);
    redirect->connection.answer(outcome.ok());
    return outcome;
}

}  // namespace auth
