// The bridge client against a scripted server on a real Unix socket: an answer asked for as text
// is kept as the line that came, never parsed, so a large one is held about once, while events
// before it, a late answer to another call and a text value are read as before.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client.h"
#include "support/memory_use.h"
#include "support/temp_home.h"

namespace {
namespace bridge_client_test {

namespace fs = std::filesystem;
using bridge::Client;

// Accepts one client, answers its attach, reads one line more (the call) and writes `lines` as
// they are; then waits for the client to close.
class ScriptedServer {
public:
    ScriptedServer(const fs::path& socket, std::vector<std::string> lines) : lines_(std::move(lines)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        thread_.join();
        ::close(listener_);
    }

private:
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        read_line(fd);
        send_all(fd, "{\"attached\":\"main\",\"key\":\"K\"}\n");
        read_line(fd);
        for (const std::string& line : lines_) send_all(fd, line);
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        ::close(fd);
    }
    static void read_line(int fd) {
        char byte = 0;
        while (::read(fd, &byte, 1) == 1 && byte != '\n') {
        }
    }
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> lines_;
    int listener_ = -1;
    std::thread thread_;
};

Client attached(const fs::path& socket) {
    auto client = Client::connect(socket);
    if (!client) throw std::runtime_error(client.error());
    if (auto key = client->attach("main"); !key) throw std::runtime_error(key.error());
    return std::move(client).value();
}

// A value of about `bytes` bytes, with its keys in an order byte order would change.
std::string large_value(std::size_t bytes) {
    std::string value = "[";
    for (std::size_t i = 0; value.size() < bytes; ++i) {
        if (i > 0) value += ',';
        value += "{\"zeta\":" + std::to_string(i) + ",\"alpha\":\"" + std::string(100, 'x') + "\"}";
    }
    return value + "]";
}

TEST(BridgeClient, AnAnswerAskedForAsTextIsTheLineAsItCameHeldAboutOnce) {
    testing_support::TempDir dir;
    const fs::path socket = dir.path() / "s";
    const std::string value = large_value(40u << 20);
    ScriptedServer server(socket, {"{\"event\":\"e\",\"payload\":1}\n", "{\"id\":7,\"ok\":[1]}\n",
                                   "{\"id\":1,\"ok\":" + value + "}\n"});
    Client client = attached(socket);
    testing_support::reset_peak(::getpid());
    const std::uint64_t before = testing_support::status_bytes(::getpid(), "VmRSS:");
    auto answer = client.call("anything", nlohmann::json::object(), std::nullopt, Client::Keep::text);
    const std::uint64_t peak = testing_support::status_bytes(::getpid(), "VmHWM:");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->ok);
    EXPECT_TRUE(answer->value.is_null());
    ASSERT_TRUE(answer->value_view());
    EXPECT_TRUE(*answer->value_view() == value);
    EXPECT_EQ(answer->value_text().size(), value.size());
    std::cout << "answer " << value.size() << " bytes, the client's peak grew by " << peak - before << "\n";
    if (!testing_support::resident_size_counts_sanitizer_shadow) {
        EXPECT_LT(peak - before, value.size() + value.size() / 2);
    }
    // The event that came first waits for next_message; the late answer to another call is dropped.
    auto event = client.next_message(std::chrono::seconds(5));
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ((*event)["event"], "e");
}

TEST(BridgeClient, ATextValueOrAnErrorAskedForAsTextIsReadAsAValue) {
    testing_support::TempDir dir;
    const fs::path socket = dir.path() / "s";
    struct TextCase {
        const char* what;
        std::string line;
        bool ok;
        nlohmann::json value;
        std::string text;  // what `tolvane call` prints: a text as itself, else the JSON text
    };
    const std::vector<TextCase> cases = {
        {"a text", "{\"id\":1,\"ok\":\"caf\\u00e9 \\\"x\\\"\"}\n", true, "café \"x\"", "café \"x\""},
        {"an error text", "{\"id\":1,\"err\":\"Path is not a directory\"}\n", false, "Path is not a directory",
         "Path is not a directory"},
        {"an error value", "{\"id\":1,\"err\":{\"b\":1,\"a\":2}}\n", false, nullptr, "{\"b\":1,\"a\":2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(socket);
        ScriptedServer server(socket, {c.line});
        Client client = attached(socket);
        auto answer = client.call("anything", nlohmann::json::object(), std::nullopt, Client::Keep::text);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->ok, c.ok);
        if (c.value.is_null()) {
            EXPECT_EQ(answer->value_text(), c.text);
        } else {
            EXPECT_EQ(answer->value, c.value);
            EXPECT_EQ(answer->value.get<std::string>(), c.text);
        }
    }
}

}  // namespace bridge_client_test
}  // namespace
