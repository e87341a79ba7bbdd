// The image cache's address rule through the built program, with hosts that are not loopback: the
// test runs itself again inside a private network namespace (`unshare -n`, so nothing can leave
// the machine), puts a public address, carrier-NAT and metadata addresses, a benchmarking and a
// private one, and a NAT64 form of the metadata address on that namespace's loopback device, serves
// one HTTPS image host on all of them, and asks the app for each through `tolvane fetch`. Only the
// globally routable hosts are fetched; the others answer 502 without being reached.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/loopback_certificate.h"
#include "support/temp_home.h"
#include "support/uri_component.h"

namespace {
namespace image_cache_addresses_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::TempHome;

constexpr const char* INSIDE = "TOLVANE_TEST_PRIVATE_NETWORK";

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "a remote image";

struct Host {
    const char* address;
    bool fetched;
    const char* what;
};

const Host HOSTS[] = {
    {"8.8.8.8", true, "a public IPv4 address"},
    {"2606:4700:4700::1111", true, "a public IPv6 address"},
    {"100.100.100.200", false, "a metadata service in carrier-NAT space"},
    {"100.64.0.1", false, "a carrier-NAT peer"},
    {"198.18.0.1", false, "a benchmarking address"},
    {"10.0.0.5", false, "a private address"},
    {"64:ff9b::a9fe:a9fe", false, "169.254.169.254 through NAT64"},
};

// One HTTPS host answering on every address of the namespace; each request's path is counted.
class ImageHost {
public:
    explicit ImageHost(const testing_support::LoopbackCertificate& made)
        : server_(made.certificate.c_str(), made.key.c_str()) {
        server_.Get(R"(/.*\.png)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ++hits_[req.path];
            }
            res.set_content(PNG, "image/png");
        });
        port_ = server_.bind_to_any_port("::");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ImageHost() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> hits_;
};

std::string url_for(const Host& host, int port, const std::string& path) {
    const std::string address = host.address;
    const std::string authority = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return "https://" + authority + ":" + std::to_string(port) + path;
}

// The path each host is asked for, so the host's count tells which addresses reached it.
std::string path_for(std::size_t i) { return "/host-" + std::to_string(i) + ".png"; }

// The part of the test that runs inside the namespace.
void fetch_from_every_host() {
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    std::vector<std::string> addresses;
    for (const Host& host : HOSTS) {
        const std::string address = host.address;
        const bool v6 = address.find(':') != std::string::npos;
        const std::string add = "ip addr add " + address + (v6 ? "/128 dev lo nodad" : "/32 dev lo");
        ASSERT_EQ(std::system(add.c_str()), 0) << add;
        addresses.push_back(address);
    }
    TempHome home;
    const auto made = testing_support::make_address_certificate(home.root() / "cert", addresses);
    ImageHost images(made);
    ASSERT_GT(images.port(), 0);
    // No proxy: the app connects to each address itself. Loopback stays refused (the default).
    AppProcess app(home, {{"TOLVANE_IMAGE_CACHE_CA_FILE", made.certificate.string()},
                          {"https_proxy", ""},
                          {"HTTPS_PROXY", ""},
                          {"all_proxy", ""},
                          {"ALL_PROXY", ""}});
    for (std::size_t i = 0; i < std::size(HOSTS); ++i) {
        const Host& host = HOSTS[i];
        SCOPED_TRACE(std::string(host.address) + ": " + host.what);
        const std::string target = url_for(host, images.port(), path_for(i));
        const auto fetched =
            app.run_cli({"fetch", "tolvanecache://localhost/" + testing_support::uri_component("templates/" + target)});
        const std::string status = fetched.out.substr(0, fetched.out.find('\n'));
        if (host.fetched) {
            EXPECT_EQ(status, "200") << fetched.out << fetched.err;
            EXPECT_TRUE(fetched.out.ends_with("\n\n" + PNG)) << fetched.out;
            EXPECT_EQ(images.hits(path_for(i)), 1);
        } else {
            EXPECT_EQ(status, "502") << fetched.out << fetched.err;
            EXPECT_EQ(fetched.code, 1);
            EXPECT_EQ(images.hits(path_for(i)), 0) << "the host was reached";
        }
    }
}

TEST(ImageCacheAddressesE2E, OnlyGloballyRoutableHostsAreFetched) {
    if (std::getenv(INSIDE)) {
        fetch_from_every_host();
        return;
    }
    // Again, in a network namespace of its own: this test program, this test only.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto ran = process::run({.argv = {"unshare", "-n", self, "--gtest_filter=ImageCacheAddressesE2E.*"},
                                   .env_set = {{INSIDE, "1"}}},
                                  120s);
    ASSERT_TRUE(ran) << ran.error();
    if (ran->status.code != 0 && ran->out.find("[ RUN      ]") == std::string::npos)
        GTEST_SKIP() << "no private network namespace here (unshare -n needs CAP_SYS_ADMIN): " << ran->err;
    EXPECT_EQ(ran->status.code, 0) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out << ran->err;
}

}  // namespace image_cache_addresses_e2e_test
}  // namespace
