// The minisign readers: a signature text and a public-key text, checked against one fixed key and
// one fixed artifact. The first byte says what the rest is:
//   'S' a signature file (base64-encoded here), 'A' the same with legacy signatures admitted,
//   's' a signature text as the installer gets it (base64), 'K' a public-key file (base64-encoded
//   here), 'k' a public-key text; anything else is read as 's' whole.
// Beyond surviving any bytes: a signature that passes for the artifact never passes for other
// bytes, and a key text that passes the key check is one the verification reads too.
// The key comes from a fixed seed, so the checked-in seeds stay valid signatures; running the
// target with FUZZ_MINISIGN_SEEDS=<folder> writes them again.
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fakes/minisign_signer.h"
#include "fuzz_check.h"
#include "minisign/minisign.h"

namespace {

using testing_support::base64_encode;
using testing_support::MinisignKey;
using testing_support::SignatureKind;

constexpr std::string_view ARTIFACT = "artifact bytes\n";

MinisignKey fixed_key(unsigned char seed_byte) {
    MinisignKey key;
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = seed_byte;
    crypto_sign_seed_keypair(key.pk.data(), key.sk.data(), seed);
    for (std::size_t i = 0; i < key.id.size(); ++i) key.id[i] = static_cast<unsigned char>(seed_byte + i);
    return key;
}

const MinisignKey& key() {
    static const MinisignKey k = fixed_key(7);
    return k;
}

const std::string& key_b64() {
    static const std::string k = key().public_key_b64();
    return k;
}

const std::string& good_signature_b64() {
    static const std::string s = base64_encode(testing_support::signature_file(key(), ARTIFACT));
    return s;
}

void write_seeds(const std::string& folder) {
    const MinisignKey other = fixed_key(9);
    auto write = [&](const std::string& name, char mode, const std::string& body) {
        std::ofstream(folder + "/" + name, std::ios::binary) << mode << body;
    };
    write("prehashed", 'S', testing_support::signature_file(key(), ARTIFACT));
    write("legacy", 'A', testing_support::signature_file(key(), ARTIFACT, SignatureKind::legacy));
    write("other_key", 'S', testing_support::signature_file(key(), ARTIFACT, SignatureKind::other_key, &other));
    write("altered_comment", 'S', testing_support::signature_file(key(), ARTIFACT, SignatureKind::altered_comment));
    write("signature_text", 's', good_signature_b64());
    write("key_file", 'K', key().public_key_file());
    write("key_text", 'k', key_b64());
}

void check_signature(std::string_view signature_b64, minisign::LegacySignatures legacy) {
    if (!minisign::verify_minisign(ARTIFACT, key_b64(), signature_b64, legacy)) return;
    FUZZ_CHECK(!minisign::verify_minisign("artifact bytes\n\n", key_b64(), signature_b64, legacy));
}

void check_key(std::string_view pubkey_b64) {
    const auto checked = minisign::check_minisign_pubkey(pubkey_b64);
    const auto verified = minisign::verify_minisign(ARTIFACT, pubkey_b64, good_signature_b64());
    // Every key error of the check is one the verification gives first too.
    if (!checked) {
        FUZZ_CHECK(!verified);
        FUZZ_CHECK(verified.error() == checked.error());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(sodium_init() >= 0);
    if (const char* folder = std::getenv("FUZZ_MINISIGN_SEEDS")) write_seeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    const char mode = input.empty() ? 's' : input.front();
    const std::string_view rest = input.empty() ? input : input.substr(1);
    switch (mode) {
    case 'S': check_signature(base64_encode(rest), minisign::LegacySignatures::refuse); break;
    case 'A': check_signature(base64_encode(rest), minisign::LegacySignatures::admit); break;
    case 's': check_signature(rest, minisign::LegacySignatures::refuse); break;
    case 'K': check_key(base64_encode(rest)); break;
    case 'k': check_key(rest); break;
    default: check_signature(input, minisign::LegacySignatures::refuse); break;
    }
    return 0;
}
