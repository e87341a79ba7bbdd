// The model trials' own build of the program: the app's main (app/main.cpp, compiled here under the
// name `tolvane_app_main`) with the trials' test hooks wired to the driver whose socket the
// environment names (model/hook_wiring.h). Built only with the tests; the shipped program takes no
// such hooks and reads no such variable. Without the variable it is the app as shipped.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/hook_wiring.h"

int tolvane_app_main(int argc, char** argv);

int main(int argc, char** argv) {
    if (const char* named = std::getenv(model_trials::HOOKS_SOCKET_VARIABLE)) {
        const std::string path = named;
        // What the app starts (git, a helper) is no app of the trial's: it does not connect.
        ::unsetenv(model_trials::HOOKS_SOCKET_VARIABLE);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof address.sun_path) {
            std::fprintf(stderr, "tolvane_model_app: can't use the hooks' socket %s\n", path.c_str());
            return 3;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "tolvane_model_app: can't connect to %s: %s\n", path.c_str(), std::strerror(errno));
            return 3;
        }
        model_trials::wire_hooks(fd);
    }
    return tolvane_app_main(argc, argv);
}
