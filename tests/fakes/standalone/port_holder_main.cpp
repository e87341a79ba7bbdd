// tolvane_port_holder <port>: listens on 127.0.0.1:<port> as an unrelated program would, says
// "listening" on stdout and waits to be killed. SO_REUSEADDR lets it bind while an earlier test's
// connections on the port are still in TIME_WAIT; a listening socket still keeps every other
// program (ours included) from binding the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        std::perror("port holder");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
