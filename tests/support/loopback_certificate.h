// A self-signed certificate for an HTTPS fake on 127.0.0.1: made by openssl, valid for the IP
// address itself, so a client that trusts the file as its CA list reaches the fake unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct LoopbackCertificate {
    std::filesystem::path certificate;  // "cert.pem"
    std::filesystem::path key;          // "key.pem"
};

// Writes "cert.pem" and "key.pem" into `folder` (made if missing); throws when openssl cannot.
LoopbackCertificate make_loopback_certificate(const std::filesystem::path& folder);
// The same for a host that answers on each of `addresses` (numeric IPv4 or IPv6 addresses, or host
// names such as localhost), for a fake in a private network namespace that holds them, or one
// reached by name.
LoopbackCertificate make_address_certificate(const std::filesystem::path& folder,
                                             const std::vector<std::string>& addresses);

}  // namespace testing_support
