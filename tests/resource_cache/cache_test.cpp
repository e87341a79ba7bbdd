// The tolvanecache handler against an HTTPS image host on 127.0.0.1 (a certificate made by
// openssl for this run, trusted through the CA-file setting; loopback admitted by the test
// setting), kept data through the dispatcher, and the sweeper, on real files under a temporary
// XDG_DATA_HOME.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "resource_cache/commands.h"
#include "resource_cache/resource_cache.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_certificate.h"
#include "support/temp_home.h"
#include "support/uri_component.h"

namespace fs = std::filesystem;

namespace {
namespace cache_test {

using testing_support::call_command;
using testing_support::ScopedEnv;
using testing_support::uri_component;

// Holds an answer with its body as a string, so that the tests can compare it directly with PNG or
// with text.
struct Served {
    int status = 0;
    platform::Headers headers;
    std::string body;
};

// Sends one request through the scheme handler and turns its callback answer into a return value.
// The path goes into the URL as given, so a caller can pass encoded, unencoded or malformed text.
Served fetch_raw(const std::string& path) {
    // The promise is shared with the callback, which keeps it alive for as long as the responder
    // is held and lets the lambda be copied, as a promise itself can't be.
    auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
    platform::SchemeRequest request;
    request.url = "tolvanecache://localhost/" + path;
    resource_cache::handle_request(request, platform::SchemeResponder([answer](platform::SchemeResponse r) {
                                       answer->set_value(std::move(r));
                                   }));
    // Blocks until the responder is called, with no time limit: a handler that never answers would
    // hang the test here. A second answer to the same request would make set_value throw.
    auto r = answer->get_future().get();
    return {r.status, r.headers, std::string(r.body.begin(), r.body.end())};
}

// Scope, slash and URL are encoded together as one component, so the slash between scope and URL
// is encoded like those inside the URL. The handler has to decode before it can split them.
Served fetch(const std::string& scope, const std::string& url) { return fetch_raw(uri_component(scope + "/" + url)); }

// Backdates a file by the given number of seconds; a negative number puts it in the future. A
// failed assertion here returns from this helper only, and the calling test goes on.
void age(const fs::path& path, long seconds) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Access time and modification time get the same value. The nanoseconds are kept, so a file
    // aged by 3600 is at least a full 3600 seconds old by the time the code under test looks at
    // it.
    struct timespec times[2] = {{now.tv_sec - seconds, now.tv_nsec}, {now.tv_sec - seconds, now.tv_nsec}};
    // The flag changes a symlink's own times. Without it, ageing the link in the sweep test would
    // change the times of the file it points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A self-signed certificate for 127.0.0.1 and localhost, made once per run.
const testing_support::LoopbackCertificate& certificate() {
    // Created on first use and then shared by every ImageHost and by the CA setting, which must
    // name the same certificate. The process id in the path keeps simultaneous runs out of each
    // other's files.
    static const testing_support::LoopbackCertificate made = testing_support::make_address_certificate(
        fs::temp_directory_path() / ("tolvane-cache-cert-" + std::to_string(::getpid())), {"127.0.0.1", "localhost"});
    return made;
}

// Eight signature bytes and eleven of text, 19 in all. The signature contains newlines, so a kept
// entry can only be split from its type line at the first newline.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";

// An HTTPS server on a port picked by the system, run on its own thread for the lifetime of the
// object. Its paths produce the types, sizes and redirects that the tests need, and gets tells
// them whether the cache went to the network.
class ImageHost {
public:
    ImageHost()
        : server_(certificate().certificate.c_str(), certificate().key.c_str()) {
        // Runs before routing, so gets counts every request, including each redirect step and
        // paths that don't exist. Unhandled lets the normal routing continue.
        server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++gets;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.Get("/a.png", [](const httplib::Request&, httplib::Response& res) { res.set_content(PNG, "image/png"); });
        server_.Get("/typed", [](const httplib::Request& req, httplib::Response& res) {
            // The parameter arrives percent-decoded: Image%2FPNG%3B%20charset%3Dutf-8 becomes
            // "Image/PNG; charset=utf-8".
            const auto type = req.get_param_value("t");
            if (type.empty()) {
                // Filling the body directly leaves the handler naming no type of its own, which
                // set_content would require.
                res.body = PNG;
            } else {
                res.set_content(PNG, type);
            }
        });
        // set_content sends a Content-Length, so the client can learn the size before it reads the
        // body.
        server_.Get("/length", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "image/png");
        });
        // Sends the same number of bytes with no declared length, so a size limit can only be
        // applied by counting what arrives.
        server_.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t total = std::stoul(req.get_param_value("n"));
            res.set_chunked_content_provider("image/png", [total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                // Pieces are at most 64 KiB, and the last is whatever remains: 10485761 bytes go
                // out as 160 full pieces and one of a single byte.
                const std::string piece(std::min<std::size_t>(65536, total - offset), 'x');
                return sink.write(piece.data(), piece.size());
            });
        });
        // /r/N redirects N times before the image; /to-name leads to it by name; /to-http leaves
        // https.
        server_.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // /r/0 already redirects to the image, so /r/N takes N + 1 redirects in all: /r/2 goes
            // to /r/1, /r/0 and then /a.png.
            const int n = std::stoi(req.matches[1]);
            res.set_redirect(n == 0 ? "/a.png" : "/r/" + std::to_string(n - 1));
        });
        // The port is read when the request comes in, because it isn't known yet when the handlers
        // are registered.
        server_.Get("/to-name", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://localhost:" + std::to_string(port) + "/a.png");
        });
        server_.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/a.png");
        });
        // Binding happens before the thread starts, so port is set and url() can be used as soon
        // as the constructor returns.
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ImageHost() {
        // stop() makes listen_after_bind return, which lets the join finish. The join has to come
        // before server_ is destroyed, since the thread is using it.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

    // Atomic because the server's threads increment it while the test thread reads it.
    std::atomic<int> gets{0};
    int port = 0;

private:
    httplib::SSLServer server_;
    std::thread thread_;
};

// The common fixture: a fresh temporary home and a fresh command table for each test. It sets
// neither the CA file nor the loopback permission, so tests built directly on it see the default
// settings.
class ResourceCache : public ::testing::Test {
protected:
    // No proxy from the machine's environment: each test names its own, and no exception to it
    // (127.0.0.1 and localhost are often named there, and would never go through it).
    ScopedEnv no_proxies[6] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                               {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                               {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
    void SetUp() override { resource_cache::register_commands(commands); }

    fs::path cache_root() const { return home.app_data() / "machine" / "cache"; }
    // The optional is dereferenced unchecked, so href must be a URL for which entry_path gives a
    // path.
    fs::path image_entry(const std::string& href) const {
        return *resource_cache::entry_path(cache_root(), "templates", resource_cache::Side::files, href);
    }

    testing_support::TempHome home;
    tolvane::Commands commands;
};

// Adds what a successful download from the local host needs: trust in its certificate and
// permission to connect to loopback. The settings are members, so they last exactly as long as the
// test.
class ResourceCacheImages : public ResourceCache {
protected:
    ScopedEnv ca{"TOLVANE_IMAGE_CACHE_CA_FILE", certificate().certificate.string()};
    ScopedEnv loopback{"TOLVANE_IMAGE_CACHE_ALLOW_LOOPBACK", "1"};
    ImageHost host;
};

// An HTTP proxy on 127.0.0.1 that records each request's first line ("CONNECT <where> HTTP/1.1")
// and tunnels every CONNECT to one port of 127.0.0.1, whatever it names: it stands for a proxy
// whose own lookup of a name could lead anywhere.
class TunnelProxy {
public:
    explicit TunnelProxy(int to_port) : to_port_(to_port) {
        // The address leaves its port at zero, so the system chooses a free one and getsockname
        // reads it back.
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
        // Started last, when the listening socket and the port are ready for the thread to use.
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~TunnelProxy() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        // The shutdown above wakes the blocked accept4 with an error, which ends the acceptor.
        // Only after this join is the list of tunnels final and fit to be walked from this thread.
        acceptor_.join();
        ::close(listen_fd_);
        // A tunnel ends only when one of its sides closes or a transfer fails, so this waits until
        // the client has let go of its connections.
        for (auto& t : tunnels_) t.join();
    }
    // Returns a copy made under the lock, as tunnel threads may still be adding lines.
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    int port = 0;

private:
    void accept_all() {
        while (true) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            tunnels_.emplace_back([this, client] { tunnel(client); });
        }
    }
    void tunnel(int client) {
        std::string head;
        char buf[16384];
        // Reads up to the blank line that ends the request head. If the client closes early, the
        // loop stops with what it has, and the whole of that is recorded as the line.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the client gets any reply, so once a fetch through the proxy has
            // succeeded, its CONNECT lines are all in asked().
            asked_.push_back(head.substr(0, head.find("\r\n")));
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(to_port_));
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        // The 200 is sent only after the connection to the target stands; otherwise the client is
        // closed without a reply. From then on the bytes pass unread, so TLS runs end to end
        // between the client and the image host.
        if (head.starts_with("CONNECT ") && server >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) {
            // Bytes both ways until either side closes.
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            bool open = true;
            while (open && ::poll(ends, 2, -1) > 0) {
                for (int i = 0; i < 2 && open; ++i) {
                    // Hang-ups and errors are handled by reading as well: the read then returns
                    // zero or fails, and that closes the tunnel.
                    if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::read(ends[i].fd, buf, sizeof buf);
                    // ends[1 - i] is the opposite side. A write that takes fewer bytes than were
                    // read also ends the tunnel, so no data is silently skipped.
                    open = n > 0 && ::write(ends[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    int to_port_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> tunnels_;  // touched by the acceptor only, then joined
    // Guards asked_ only.
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

// Two requests at once must cause a single download, whether the second waits for the first or
// finds the entry already kept.
TEST_F(ResourceCacheImages, OneDownloadServesEveryoneAndIsKeptOnDisk) {
    auto first = std::async(std::launch::async, [&] { return fetch("templates", host.url("/a.png")); });
    auto second = std::async(std::launch::async, [&] { return fetch("templates", host.url("/a.png")); });
    for (const Served& s : {first.get(), second.get()}) {
        EXPECT_EQ(s.status, 200);
        EXPECT_EQ(s.body, PNG);
        EXPECT_EQ(s.headers, (platform::Headers{{"content-type", "image/png"}, {"x-content-type-options", "nosniff"}}));
    }
    EXPECT_EQ(host.gets, 1);

    const fs::path entry = image_entry(host.url("/a.png"));
    EXPECT_EQ(entry.parent_path(), cache_root() / "templates" / "files");
    // An image entry is its media type on a first line, followed by the unchanged body.
    EXPECT_EQ(testing_support::read_file(entry), "image/png\n" + PNG);

    // Another form of the same URL, its slashes left unencoded, reads the same entry.
    const Served again = fetch_raw("templates/HTTPS://127.0.0.1:" + std::to_string(host.port) + "/./a.png");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, PNG);
    EXPECT_EQ(host.gets, 1);
}

TEST_F(ResourceCacheImages, AnHourOfFreshness) {
    ASSERT_EQ(fetch("templates", host.url("/a.png")).status, 200);
    const fs::path entry = image_entry(host.url("/a.png"));
    // One second short of the limit, so the next fetch has under a second in which the entry still
    // counts as fresh.
    age(entry, 3599);
    EXPECT_EQ(fetch("templates", host.url("/a.png")).status, 200);
    EXPECT_EQ(host.gets, 1);
    // Exactly 3600 seconds already counts as expired, and the image is downloaded again.
    age(entry, 3600);
    EXPECT_EQ(fetch("templates", host.url("/a.png")).status, 200);
    EXPECT_EQ(host.gets, 2);
    // A time in the future isn't taken as fresh, so an entry can't outlive its hour because the
    // clock was set back.
    age(entry, -600);  // modified in the future
    EXPECT_EQ(fetch("templates", host.url("/a.png")).status, 200);
    EXPECT_EQ(host.gets, 3);
}

TEST_F(ResourceCacheImages, AnswersByTypeSizeAndRedirects) {
    struct Case {
        std::string path;
        int status;
        const char* type;
    };
    // The type is compared without its case and parameters, and the answer carries the plain form.
    // The largest accepted body is 10485760 bytes (10 * 1024 * 1024); one more gives 413, with or
    // without a declared length. A disallowed type gives 415, and a redirect or host failure gives
    // 502.
    const Case cases[] = {
        {"/typed?t=Image%2FPNG%3B%20charset%3Dutf-8", 200, "image/png"},
        {"/typed?t=image%2Fsvg%2Bxml", 415, "text/plain"},
        {"/typed?t=image%2Fx-icon", 415, "text/plain"},
        {"/typed", 415, "text/plain"},
        {"/length?n=10485761", 413, "text/plain"},
        {"/length?n=10485760", 200, "image/png"},
        {"/chunked?n=10485760", 200, "image/png"},
        {"/chunked?n=10485761", 413, "text/plain"},
        {"/to-http", 502, "text/plain"},
        {"/r/8", 200, "image/png"},  // nine redirects
        {"/r/9", 502, "text/plain"},  // ten
        {"/missing", 502, "text/plain"},
    };
    // Directly, and through a proxy, where the client follows each redirect itself.
    for (const bool through_proxy : {false, true}) {
        SCOPED_TRACE(through_proxy ? "through a proxy" : "directly");
        std::optional<TunnelProxy> proxy;
        // Declared after the proxy and so destroyed before it: the variable stops naming the proxy
        // before the proxy goes away.
        std::optional<ScopedEnv> proxy_env;
        if (through_proxy) {
            proxy.emplace(host.port);
            proxy_env.emplace("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy->port));
        }
        // Drops what the first pass kept. Otherwise the second pass would be answered from disk
        // and the proxy would never be asked.
        fs::remove_all(cache_root());
        for (const auto& c : cases) {
            const Served s = fetch("templates", host.url(c.path));
            EXPECT_EQ(s.status, c.status) << c.path;
            EXPECT_EQ(s.headers.at("content-type"), c.type) << c.path;
            EXPECT_EQ(s.headers.at("x-content-type-options"), "nosniff") << c.path;
            if (c.status == 200) {
                // The search matches the two accepted paths of full size; the other successful
                // cases all end in the 19 bytes of PNG.
                EXPECT_EQ(s.body.size(), c.path.find("n=10485760") != std::string::npos ? 10485760u : PNG.size()) << c.path;
            } else {
                EXPECT_EQ(s.body, "") << c.path;
            }
        }
        // Nothing is kept of a failed download.
        EXPECT_FALSE(fs::exists(image_entry(host.url("/typed?t=image%2Fsvg%2Bxml"))));
        EXPECT_FALSE(fs::exists(image_entry(host.url("/chunked?n=10485761"))));
        if (proxy) {
            // Shows that the second pass really went through the proxy, since a direct connection
            // would give the same answers.
            EXPECT_FALSE(proxy->asked().empty());
        }
    }
}

TEST_F(ResourceCacheImages, RefusesWhatIsNotAScopeAndAnHttpsUrl) {
    const std::string image = host.url("/a.png");
    // In turn: a capital letter, an underscore, an empty scope, a scope of 65 characters, a URL
    // that isn't https, a scope with no URL, and an escape that decodes to a byte that isn't valid
    // UTF-8.
    for (const auto& path : {uri_component("Templates/" + image), uri_component("a_b/" + image),
                             uri_component("/" + image), uri_component(std::string(65, 'a') + "/" + image),
                             uri_component("templates/http://127.0.0.1/a.png"),
                             std::string("templates"), std::string("templates%2Fhttps%3A%2F%2F%FF")}) {
        const Served s = fetch_raw(path);
        EXPECT_EQ(s.status, 400) << path;
        EXPECT_EQ(s.headers.at("content-type"), "text/plain") << path;
    }
    // The refusals come before any request is sent to the host.
    EXPECT_EQ(host.gets, 0);
    // 64 characters is the longest scope accepted, so the 65 above fails by one.
    EXPECT_EQ(fetch(std::string(64, 'a'), image).status, 200);
}

// A listening socket on 127.0.0.1 that is never accepted from: a connection attempt would wait
// in its queue.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // The system completes a connection without an accept and then marks the listening socket
    // readable, so a zero-timeout poll shows whether anyone connected. It can be asked only about
    // attempts already made.
    bool was_reached() const {
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) != 0;
    }
    int port = 0;

private:
    int fd_ = -1;
};

// With the default settings no loopback host is ever reached: directly the connection is refused
// before it is opened; through a proxy the target's resolved address is refused before the proxy
// is asked.
TEST_F(ResourceCache, RefusesLoopbackByDefault) {
    for (const bool through_proxy : {false, true}) {
        // Both listeners are made anew for each pass, so a connection in one pass can't be
        // mistaken for one in the other.
        Listener target;
        Listener proxy;
        std::optional<ScopedEnv> proxy_env;
        if (through_proxy) proxy_env.emplace("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port));
        const std::string url = "https://127.0.0.1:" + std::to_string(target.port) + "/a.png";

        testing_support::LogCapture log;
        const Served s = fetch("templates", url);
        EXPECT_EQ(s.status, 502) << through_proxy;
        EXPECT_FALSE(target.was_reached()) << through_proxy;
        EXPECT_FALSE(proxy.was_reached()) << through_proxy;
        // A 502 alone would also come from other failures, such as a TLS error. The log line shows
        // that the address check was what refused it.
        EXPECT_TRUE(log.contains("[resource-cache] refused " + url + ": 127.0.0.1 is not a public address"))
            << through_proxy;
    }
}

// Through a proxy the host is looked up and checked here, and the proxy is asked for the checked
// address, for the first request and for each redirect's: asked for the name, the proxy would look
// it up again, and a name that answers a public address once and a private one the next time
// would lead it inside. The host name still goes to TLS and to the Host header (the certificate
// names localhost).
TEST_F(ResourceCacheImages, ThroughAProxyTheCheckedAddressIsWhatTheProxyIsAskedFor) {
    struct Case {
        std::string path;
        std::string url;
        // The number of CONNECT requests expected: one for the first URL and one more for the
        // redirect, which leads to another host name.
        std::size_t hops;
    };
    const std::string port = std::to_string(host.port);
    const Case cases[] = {
        {"by name", "https://localhost:" + port + "/a.png", 1},
        {"a redirect to a name", host.url("/to-name"), 2},
    };
    // The first case keeps its image under the localhost URL, yet the second still needs two
    // requests for the redirect to that URL: entries go by the URL asked for, and redirect targets
    // aren't looked up in the cache.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new proxy for each case starts with an empty record, so the count covers this fetch
        // alone.
        TunnelProxy proxy(host.port);
        ScopedEnv proxy_env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port));
        const Served s = fetch("templates", c.url);
        EXPECT_EQ(s.status, 200);
        EXPECT_EQ(s.body, PNG);
        const auto asked = proxy.asked();
        EXPECT_EQ(asked.size(), c.hops);
        for (const auto& line : asked)
            EXPECT_TRUE(line == "CONNECT 127.0.0.1:" + port + " HTTP/1.1" || line == "CONNECT [::1]:" + port + " HTTP/1.1")
                << line;
    }
}

TEST_F(ResourceCache, KeptDataForAnHour) {
    auto kept = call_command(commands, "keep_cached_data",
                             {{"scope", "templates"}, {"resource", "1.0/catalog"}, {"value", "{\"a\":1}"}});
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_TRUE(kept.value.is_null());
    auto read = call_command(commands, "read_cached_data", {{"scope", "templates"}, {"resource", "1.0/catalog"}});
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, "{\"a\":1}");

    const fs::path entry =
        *resource_cache::entry_path(cache_root(), "templates", resource_cache::Side::data, "1.0/catalog");
    // A data entry is the bare value, without the type line that image entries have.
    EXPECT_EQ(testing_support::read_file(entry), "{\"a\":1}");
    age(entry, 600);
    EXPECT_EQ(call_command(commands, "read_cached_data", {{"scope", "templates"}, {"resource", "1.0/catalog"}}).value,
              "{\"a\":1}");
    age(entry, 3600);
    // An expired entry reads as null with success, just like one that was never kept, and the read
    // itself deletes the file.
    read = call_command(commands, "read_cached_data", {{"scope", "templates"}, {"resource", "1.0/catalog"}});
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.value.is_null());
    EXPECT_FALSE(fs::exists(entry));

    EXPECT_TRUE(call_command(commands, "read_cached_data", {{"scope", "templates"}, {"resource", "never"}}).value.is_null());
    for (const char* name : {"keep_cached_data", "read_cached_data"}) {
        // Both commands get the same arguments, value included, so one call form checks that they
        // refuse a bad scope with the same message.
        const auto refused = call_command(commands, name, {{"scope", "a/b"}, {"resource", "r"}, {"value", "v"}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "not a scope: a/b") << name;
    }
}

// A folder where the entry's folder should be: the write's own error comes back.
TEST_F(ResourceCache, KeepFailsWithTheFolderError) {
    // The plain file sits at the path of the scope's folder, so nothing can be created below it.
    // The system reports ENOTDIR, whose text is the expected error.
    testing_support::write_file(cache_root() / "templates", "a file in the way");
    const auto kept =
        call_command(commands, "keep_cached_data", {{"scope", "templates"}, {"resource", "r"}, {"value", "v"}});
    EXPECT_FALSE(kept.ok);
    EXPECT_EQ(kept.value, "Not a directory");
}

// Covers both sides and several scopes in one sweep: expired files go, while fresh files, symlinks
// and folders stay.
TEST_F(ResourceCache, SweepDeletesExpiredFilesOnly) {
    const fs::path old_image = cache_root() / "a" / "files" / "old";
    const fs::path old_data = cache_root() / "b" / "data" / "old";
    const fs::path fresh = cache_root() / "a" / "data" / "fresh";
    const fs::path link = cache_root() / "a" / "files" / "link";
    const fs::path empty = cache_root() / "c" / "files";
    for (const auto& p : {old_image, old_data, fresh}) testing_support::write_file(p, "x");
    fs::create_directories(empty);
    fs::create_symlink(old_image, link);
    // Exactly at the limit, the same boundary at which a fetch treats an entry as expired.
    age(old_image, 3600);
    age(old_data, 4000);
    // Far past the limit, so the link's survival is due to its being a link and not to its age.
    age(link, 9000);

    // The sweeper's first sweep runs as soon as it starts; stopping it waits for that sweep.
    resource_cache::prepare();
    // Without this wait, the checks below would race with the sweeper's thread.
    resource_cache::stop_sweeper();

    EXPECT_FALSE(fs::exists(old_image));
    EXPECT_FALSE(fs::exists(old_data));
    EXPECT_TRUE(fs::exists(fresh));
    // The link's target has just been deleted, so fs::exists, which follows links, would report
    // false. symlink_status looks at the link itself.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_directory(empty));
    // The sweep took the only file in this folder, and the emptied folder is still left in place.
    EXPECT_TRUE(fs::is_directory(cache_root() / "b" / "data"));
}

}  // namespace cache_test
}  // namespace
