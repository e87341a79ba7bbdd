// Bridge clients that flood the built app with calls and never read their answers: the bridge
// pauses each of them at its bounds (its socket stops taking calls; none is cut, none refused), a
// fourth client's calls are each answered meanwhile, the app's peak stays within its bound over
// its size before the flood, and what the flood took is given back once it is over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/wire.h"
#include "support/app_process.h"
#include "support/memory_use.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace bridge_flood_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

// The bound on the app's peak over its size before the flood (docs/bridge.md).
constexpr std::uint64_t PEAK_BOUND = std::uint64_t{256} << 20;
// What a `watched_home` answer holds queued, as the bridge counts it: its line and newline (some 20
// bytes) and the cost of a queued frame.
constexpr std::size_t ANSWER_MEMORY = 20 + bridge::QUEUED_FRAME_COST;
// The calls the bounds let a client that never reads have taken: a queue of answers at its bound,
// the calls awaiting their answers, and what the socket buffers hold on both sides.
const std::size_t CALLS_THE_BOUNDS_ALLOW =
    bridge::Options{}.pause_queued_bytes / ANSWER_MEMORY + bridge::Options{}.pause_awaited_calls + 10'000;

// A client of the app's bridge that sends `watched_home` calls as fast as its socket takes them,
// never waiting (a non-blocking socket), and reads nothing until it is told to.
class Flooder {
public:
    explicit Flooder(const fs::path& socket) {
        auto connected = bridge::wire::connect_to(socket);
        if (!connected) throw std::runtime_error(connected.error().text());
        fd_ = *connected;
        if (auto sent = bridge::wire::send_all(fd_, "{\"attach\":\"main\"}\n"); !sent)
            throw std::runtime_error(sent.error());
        const std::optional<json> attached = next_frame(30s);
        if (!attached || !attached->contains("key")) throw std::runtime_error("the attach was not answered");
        key_ = (*attached)["key"].get<std::string>();
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Flooder() { ::close(fd_); }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // Offers `calls` calls; stops early once the socket has taken nothing for `stall`.
    void offer(std::size_t calls, std::chrono::milliseconds stall) {
        while (whole_ < calls) {
            if (out_.empty()) fill(calls);
            const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                count_sent(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                cut_ = true;
                return;
            }
            pollfd room{fd_, POLLOUT, 0};
            if (::poll(&room, 1, static_cast<int>(stall.count())) == 0) return;
        }
    }
    // Calls taken whole, and whether a part of one more went too.
    std::size_t whole() const { return whole_; }
    bool part() const { return part_sent_ > 0; }
    bool cut() const { return cut_; }
    // Whether the socket would take a byte now.
    bool takes_more() const {
        pollfd room{fd_, POLLOUT, 0};
        return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT);
    }

    // Reads, sending the rest of a call it had begun; answers how many of its calls were answered
    // in order, each with a list, before the frames ran out.
    std::size_t read_every_answer() {
        std::string rest = part() ? out_.substr(0, out_.find('\n') + 1) : std::string();
        const std::size_t expected = whole_ + (part() ? 1 : 0);
        std::size_t answered = 0;
        while (answered < expected) {
            if (!rest.empty()) {
                const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) rest.erase(0, static_cast<std::size_t>(n));
            }
            const std::optional<json> frame = next_frame(30s, !rest.empty());
            if (!frame) break;
            if (!frame->contains("id")) continue;  // an event
            if ((*frame)["id"] != answered + 1 || !(*frame)["ok"].is_array()) break;
            ++answered;
        }
        return answered;
    }

private:
    void fill(std::size_t calls) {
        for (int i = 0; i < 1000 && next_id_ <= calls; ++i)
            out_ += "{\"id\":" + std::to_string(next_id_++) + ",\"key\":\"" + key_ +
                    "\",\"cmd\":\"watched_home\",\"args\":{}}\n";
    }
    void count_sent(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (out_[i] == '\n') {
                ++whole_;
                part_sent_ = 0;
            } else {
                ++part_sent_;
            }
        }
        out_.erase(0, n);
    }

    // The next frame, or none once the connection ended or nothing came for `wait`. `writing`: the
    // caller has bytes to send too, so the wait is short.
    std::optional<json> next_frame(std::chrono::milliseconds wait, bool writing = false) {
        for (;;) {
            if (const auto nl = in_.find('\n'); nl != std::string::npos) {
                json frame = json::parse(in_.substr(0, nl));
                in_.erase(0, nl + 1);
                return frame;
            }
            pollfd ready{fd_, POLLIN, 0};
            const int r = ::poll(&ready, 1, writing ? 10 : static_cast<int>(wait.count()));
            if (r == 0 && writing) return json::object();  // lets the caller send
            if (r <= 0) return std::nullopt;
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return std::nullopt;
            in_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::string key_;
    std::string out_;  // what is not sent yet (the rest of a line begun, then whole lines)
    std::size_t next_id_ = 1;
    std::size_t whole_ = 0;
    std::size_t part_sent_ = 0;  // bytes of the next line sent
    bool cut_ = false;
    std::string in_;
};

// `count` clients that each offer `offered` calls, all at once, and read nothing.
std::vector<std::unique_ptr<Flooder>> flood(const fs::path& socket, int count, std::size_t offered) {
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < count; ++i) flooders.push_back(std::make_unique<Flooder>(socket));
    std::vector<std::thread> threads;
    for (auto& f : flooders) threads.emplace_back([&f, offered] { f->offer(offered, 5s); });
    for (auto& t : threads) t.join();
    return flooders;
}

// The app settled, its first call answered: its resident size then. Its peak counts from there.
std::uint64_t settled_size(const AppProcess& app) {
    (void)app.client().call("watched_home", json::object(), 10s);
    const std::uint64_t before = testing_support::status_bytes(app.pid(), "VmRSS:");
    testing_support::reset_peak(app.pid());
    return before;
}

// The app's peak since `settled_size` gave `before` stays within the bound of it (where the
// sanitizer's shadow does not count); printed with the calls each flooder had taken.
void expect_peak_within_bound(const AppProcess& app, std::uint64_t before,
                              const std::vector<std::unique_ptr<Flooder>>& flooders, std::size_t offered) {
    const std::uint64_t peak = testing_support::status_bytes(app.pid(), "VmHWM:");
    std::cout << "before " << before << " bytes, peak " << peak << "; calls taken";
    for (const auto& f : flooders) std::cout << " " << f->whole();
    std::cout << " of " << offered << " offered each\n";
    if (!testing_support::resident_size_counts_sanitizer_shadow) {
        EXPECT_LT(peak, before + PEAK_BOUND);
    }
}

// `client` answered, twenty calls one after another.
void expect_served_call_after_call(bridge::Client& client) {
    for (int i = 0; i < 20; ++i) {
        auto roots = client.call("watched_home", json::object(), 30s);
        ASSERT_TRUE(roots) << roots.error();
        ASSERT_TRUE(roots->ok) << roots->frame;
    }
}

TEST(BridgeFloodE2E, ClientsThatNeverReadArePausedWhileAnotherIsServedAndThePeakStaysBounded) {
    TempHome home;
    AppProcess app(home);
    const std::uint64_t before = settled_size(app);

    // Ten times what the bounds allow, offered by each of three clients at once.
    const std::size_t offered = 10 * CALLS_THE_BOUNDS_ALLOW;
    std::vector<std::unique_ptr<Flooder>> flooders = flood(app.socket_path(), 3, offered);
    for (auto& f : flooders) {
        EXPECT_FALSE(f->cut());
        EXPECT_GT(f->whole(), bridge::Options{}.pause_awaited_calls);
        EXPECT_LT(f->whole(), offered / 5) << "the bridge kept reading a client that never reads";
        EXPECT_FALSE(f->takes_more());
    }

    // A fourth client is served meanwhile, call after call.
    bridge::Client fourth = app.client();
    ASSERT_NO_FATAL_FAILURE(expect_served_call_after_call(fourth));
    for (auto& f : flooders) EXPECT_FALSE(f->takes_more());
    expect_peak_within_bound(app, before, flooders, offered);

    // Nothing was dropped: each gets the answer of every call it sent, in order.
    for (auto& f : flooders) EXPECT_EQ(f->read_every_answer(), f->whole() + (f->part() ? 1 : 0));

    // Once they have gone, what the flood took is given back.
    flooders.clear();
    const auto resident = [&] { return testing_support::status_bytes(app.pid(), "VmRSS:"); };
    if (!testing_support::resident_size_counts_freed_blocks)
        EXPECT_TRUE(testing_support::poll_until([&] { return resident() < before + (before / 2); }, 20s))
            << "resident " << resident() << " bytes after the flood, " << before << " before";
    else
        (void)resident;
}

// Each client's bound holds for one client; many clients that never read, each within its own bound,
// together stay within the same bound of the app's peak: once all queues together hold the bridge's
// bound, a client with anything queued is read no further. Before that bound, 24 of them took the
// app some 350 MiB past its size before the flood, about 15 MiB each.
TEST(BridgeFloodE2E, ManyClientsThatNeverReadStayWithinTheBoundTogether) {
    TempHome home;
    AppProcess app(home);
    const std::uint64_t before = settled_size(app);

    const std::size_t offered = 10 * CALLS_THE_BOUNDS_ALLOW;
    std::vector<std::unique_ptr<Flooder>> flooders = flood(app.socket_path(), 24, offered);
    for (auto& f : flooders) {
        EXPECT_FALSE(f->cut());
        EXPECT_FALSE(f->takes_more());
    }
    bridge::Client other = app.client();
    ASSERT_NO_FATAL_FAILURE(expect_served_call_after_call(other));
    expect_peak_within_bound(app, before, flooders, offered);
    // Nothing was dropped: each gets the answer of every call it sent, in order.
    for (auto& f : flooders) EXPECT_EQ(f->read_every_answer(), f->whole() + (f->part() ? 1 : 0));
}

}  // namespace bridge_flood_e2e_test
}  // namespace
