// The fake download service as a program of its own, for end-to-end tests and for pointing a
// hand-started app at it:
//   tolvane_download_fake [--resources DIR]
// prints its address ("http://127.0.0.1:<port>", for TOLVANE_DOWNLOAD_BASE) on the first line and
// its public key (base64 of the minisign key file, for TOLVANE_UPDATER_PUBKEY) on the second, then
// one line per request as it arrives ("GET /runtimes/providers.json"), and serves until SIGINT or
// SIGTERM. With --resources it first fills DIR with the installer's resources (TOLVANE_RESOURCE_DIR).
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "fakes/download_fake.h"
#include "fakes/standalone/stop_signals.h"
#include "support/installer_resources.h"

namespace {

int download_fake_usage() {
    std::cerr << "usage: tolvane_download_fake [--resources DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = testing_support::block_stop_signals();

    std::string resources;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return download_fake_usage();
        if (flag == "--resources") {
            resources = argv[i + 1];
        } else {
            return download_fake_usage();
        }
    }
    try {
        if (!resources.empty()) testing_support::make_installer_resources(resources);
        std::mutex out;  // outlives the fake, whose threads print under it
        testing_support::DownloadFake fake;
        fake.on_request([&out](const testing_support::DownloadRequest& request) {
            std::lock_guard lock(out);
            std::cout << request.method << " " << request.path << std::endl;
        });
        {
            std::lock_guard lock(out);
            std::cout << fake.base() << "\n" << fake.public_key_b64() << std::endl;
        }
        testing_support::wait_for_stop(stop);
    } catch (const std::exception& e) {
        std::cerr << "tolvane_download_fake: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
