// A self-signed certificate for an HTTPS fake on 127.0.0.1: made by openssl, valid for the IP
// address itself, so a client that trusts the file as its CA list reaches the fake unchanged.
#pragma once

#include <filesystem>

namespace testing_support {

struct LoopbackCertificate {
    std::filesystem::path certificate;  // "cert.pem"
    std::filesystem::path key;          // "key.pem"
};

// Writes "cert.pem" and "key.pem" into `folder` (made if missing); throws when openssl cannot.
LoopbackCertificate make_loopback_certificate(const std::filesystem::path& folder);

}  // namespace testing_support
