/*
 * Builds a subjectAltName list from the given addresses and has the openssl command line write a
 * self-signed certificate and an unencrypted key, valid for two days.
 */
#include "support/loopback_certificate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testing_support {

LoopbackCertificate make_loopback_certificate(const std::filesystem::path& folder) {
    return make_address_certificate(folder, {"127.0.0.1"});
}

LoopbackCertificate make_address_certificate(const std::filesystem::path& folder,
                                             const std::vector<std::string>& addresses) {
    std::filesystem::create_directories(folder);
    LoopbackCertificate made{folder / "cert.pem", folder / "key.pem"};
    std::string names;
    for (const auto& address : addresses) {
        in6_addr numeric{};
        const bool ip = ::inet_pton(AF_INET, address.c_str(), &numeric) == 1 ||
                        ::inet_pton(AF_INET6, address.c_str(), &numeric) == 1;
        names += (names.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + address;
    }
    // `addresses` must not be empty, since its first entry becomes the common name.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + addresses.front() +
                                " -addext subjectAltName=" + names + " -keyout '" + made.key.string() + "' -out '" +
                                made.certificate.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
}

}  // namespace testing_support
