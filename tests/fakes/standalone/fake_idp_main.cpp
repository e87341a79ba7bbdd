// The fake identity provider as a program of its own, for pointing a hand-started app at it:
//   tolvane_fake_idp [--refresh-token T] [--claims '{"userId":"user_01"}'] [--lifetime SECONDS]
// prints its address ("http://127.0.0.1:<port>", for TOLVANE_IDP_BASE) on the first line and the
// refresh token it accepts on the second, then serves until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/fake_idp.h"
#include "fakes/standalone/stop_signals.h"

namespace {

int usage() {
    std::cerr << "usage: tolvane_fake_idp [--refresh-token T] [--claims JSON] [--lifetime SECONDS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = testing_support::block_stop_signals();

    testing_support::FakeIdp idp;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[i + 1];
        if (flag == "--refresh-token") {
            idp.set_refresh_token(value);
        } else if (flag == "--claims") {
            auto claims = nlohmann::json::parse(value, nullptr, false);
            if (!claims.is_object()) return usage();
            idp.set_claims(std::move(claims));
        } else if (flag == "--lifetime") {
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || seconds < 0) return usage();
            idp.set_lifetime(std::chrono::seconds(seconds));
        } else {
            return usage();
        }
    }
    std::cout << idp.base() << "\n" << idp.refresh_token() << std::endl;
    testing_support::wait_for_stop(stop);
    return 0;
}
