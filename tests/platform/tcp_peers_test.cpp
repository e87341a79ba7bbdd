// Who is at the other end of a loopback connection: the tables' lines as the kernel writes them,
// and real connections of this process's user, of nobody, and of a program that has closed its end.
#include "platform/tcp_peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/nobodys_connections.h"

namespace {

using platform::TcpEnd;

TcpEnd v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    TcpEnd end;
    end.address[10] = 0xff;
    end.address[11] = 0xff;
    end.address[12] = a;
    end.address[13] = b;
    end.address[14] = c;
    end.address[15] = d;
    end.port = port;
    return end;
}

// Lines of both tables as a little-endian machine prints them: the listener on 127.0.0.1:8920,
// its accepted end (root's), the peer's end of nobody's, a peer of the same ends on 127.0.0.2 that
// was closed (no inode), the same peer's ends listed again as TIME_WAIT (root, no inode) and as a
// socket of uid 1000 that is only connecting from them (its port reused while the closed one's
// connection waits: it is no peer of an accepted connection), an IPv6 socket with a v4-mapped
// address, and lines that do not read.
constexpr const char* TCP = R"(  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:22D8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0000000000000000 100 0 0 10 0
   1: 0100007F:22D8 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 0000000000000000 20 4 30 10 -1
   2: 0100007F:A1B2 0100007F:22D8 01 00000000:00000000 00:00000000 00000000 65534        0 1003 1 0000000000000000 20 4 30 10 -1
   3: 0200007F:C3D4 0100007F:22D8 05 00000000:00000000 00:00000000 00000000  1000        0 0 1 0000000000000000 20 4 30 10 -1
   4: 0200007F:C3D4 0100007F:22D8 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000
   5: garbage
   6: 0100007F:ZZZZ 0100007F:22D8 01 00000000:00000000 00:00000000 00000000  1000        0 1004 1
   7: 0200007F:C3D4 0100007F:22D8 02 00000001:00000000 01:00000064 00000001  1000        0 1005 2 0000000000000000 100 0 0 10 -1
)";
constexpr const char* TCP6 = R"(  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0000000000000000FFFF00000100007F:E5F6 0000000000000000FFFF00000100007F:22D8 01 00000000:00000000 00:00000000 00000000  1000        0 2001 1 0000000000000000 20 4 30 10 -1
)";

TEST(TcpPeers, TheTablesLinesAsTheKernelWritesThem) {
    auto rows = platform::parse_tcp_table(TCP);
    for (const auto& row : platform::parse_tcp_table(TCP6)) rows.push_back(row);
    ASSERT_EQ(rows.size(), 7u) << "the header and the lines that do not read are passed over";
    const TcpEnd listener = v4(127, 0, 0, 1, 8920);
    const struct {
        const char* name;
        TcpEnd local;
        TcpEnd remote;
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {"nobody's peer", v4(127, 0, 0, 1, 0xA1B2), listener, 65534},
        {"the accepted end, asked the other way round", listener, v4(127, 0, 0, 1, 0xA1B2), 0},
        {"a peer that closed, its TIME_WAIT line and a socket connecting from its port", v4(127, 0, 0, 2, 0xC3D4),
         listener, std::nullopt},
        {"an IPv6 socket with a mapped address", v4(127, 0, 0, 1, 0xE5F6), listener, 1000},
        {"a port nobody lists", v4(127, 0, 0, 1, 0x1234), listener, std::nullopt},
        {"the right port on another address", v4(127, 0, 0, 3, 0xA1B2), listener, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::owner_among(rows, c.local, c.remote), c.owner);
    }
    // Two held sockets with the same ends and different owners tell nothing.
    auto twice = rows;
    twice.push_back(rows[2]);
    twice.back().uid = 0;
    EXPECT_EQ(platform::owner_among(twice, v4(127, 0, 0, 1, 0xA1B2), listener), std::nullopt);
    // Only the states of a connected socket count.
    for (std::uint8_t state = 0; state <= 12; ++state) {
        SCOPED_TRACE(int(state));
        auto one = std::vector<platform::TcpSocketRow>{rows[2]};
        one[0].state = state;
        const bool connected = state == 1 || state == 4 || state == 5 || state == 8 || state == 9 || state == 11;
        EXPECT_EQ(platform::owner_among(one, v4(127, 0, 0, 1, 0xA1B2), listener),
                  connected ? std::optional<std::uint32_t>(65534) : std::nullopt);
    }
}

// A listening socket on a port the system chooses, and the connections it accepts.
class TcpPeersOnALoopbackListener : public ::testing::Test {
protected:
    void SetUp() override {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    void TearDown() override {
        for (int c : accepted) ::close(c);
        ::close(fd);
    }
    int accept_one() {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        accepted.push_back(c);
        return c;
    }
    int connect_own() {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        accepted.push_back(c);
        return c;
    }
    int fd = -1;
    std::uint16_t port = 0;
    std::vector<int> accepted;
};

TEST_F(TcpPeersOnALoopbackListener, ThePeersOfRealConnections) {
    connect_own();
    const int own = accept_one();
    // An IPv6 socket of the user's that reaches the IPv4 listener through a mapped address.
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    accepted.push_back(v6);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(port);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    ASSERT_EQ(::connect(v6, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped), 0);
    const int own_v6 = accept_one();
    testing_support::NobodysConnections nobody(port, 1);
    ASSERT_TRUE(nobody.made());
    const int nobodys = accept_one();

    auto peers = platform::tcp_peers({own, nobodys, fd, own_v6});
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_EQ(peers->size(), 4u);
    EXPECT_EQ((*peers)[3].uid, std::optional<std::uint32_t>(::geteuid()));
    EXPECT_EQ((*peers)[0].uid, std::optional<std::uint32_t>(::geteuid()));
    EXPECT_TRUE((*peers)[0].own_user());
    EXPECT_EQ((*peers)[1].uid, std::optional<std::uint32_t>(65534));
    EXPECT_FALSE((*peers)[1].own_user());
    EXPECT_FALSE((*peers)[2].uid) << "a listening socket has no peer";
    EXPECT_EQ((*peers)[2].unknown_why.rfind("its ends cannot be read: ", 0), 0u) << (*peers)[2].unknown_why;

    // Once nobody's program has closed its end, no process holds that socket: nobody's own uid is
    // no longer listed for it, and root's, which the kernel shows for such sockets, does not count.
    nobody.close_all();
    peers = platform::tcp_peers({nobodys});
    ASSERT_TRUE(peers) << peers.error();
    EXPECT_FALSE((*peers)[0].uid);
    EXPECT_FALSE((*peers)[0].own_user());
    EXPECT_EQ((*peers)[0].unknown_why, "its peer's socket is not listed");
}

}  // namespace
