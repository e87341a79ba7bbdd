// Minisign keys and signature files made with libsodium.
#include "fakes/minisign_signer.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

namespace {

// sodium_init returns 1 when the library is already up, so repeated calls are harmless and only a
// negative result throws.
void require_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("minisign signer: libsodium cannot start");
}

std::string bytes_of(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    require_sodium();
    // The macro's length counts the NUL that sodium_bin2base64 writes at the end: 42 bytes need 57
    // here, and 56 characters remain after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

MinisignKey MinisignKey::generate() {
    require_sodium();
    MinisignKey key;
    crypto_sign_keypair(key.pk.data(), key.sk.data());
    randombytes_buf(key.id.data(), key.id.size());
    return key;
}

std::string MinisignKey::id_hex() const {
    std::string out;
    char digits[3];
    // Walks backwards because the number is stored low byte first: bytes 01 02 03 04 05 06 07 08
    // print as 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(digits, sizeof digits, "%02X", *it);
        out += digits;
    }
    return out;
}

std::string MinisignKey::public_key_line() const {
    return base64_encode("Ed" + bytes_of(id.data(), id.size()) + bytes_of(pk.data(), pk.size()));
}

std::string MinisignKey::public_key_file() const {
    return "untrusted comment: minisign public key " + id_hex() + "\n" + public_key_line() + "\n";
}

// Encodes the whole two-line file, comment included, and not just the key line, so the key inside
// is base64 twice over.
std::string MinisignKey::public_key_b64() const { return base64_encode(public_key_file()); }

std::string MinisignKey::secret_key_file() const {
    // Algorithm "Ed", no key derivation (two zero bytes), checksum algorithm "B2", then salt and
    // the two limits (unused without derivation), the key number, the secret key and a checksum
    // left zero, as `minisign -G -W` writes an unencrypted key.
    std::string raw = "Ed";
    // Readers find the fields by offset, so order and widths must stay: 2 + 2 + 2 + 48 + 8 + 64 +
    // 32 makes 158 bytes before encoding.
    raw += std::string(2, '\0');
    raw += "B2";
    raw += std::string(32 + 8 + 8, '\0');
    raw += bytes_of(id.data(), id.size());
    raw += bytes_of(sk.data(), sk.size());
    raw += std::string(32, '\0');
    return "untrusted comment: minisign encrypted secret key\n" + base64_encode(raw) + "\n";
}

// Version "1.2.3" gives a comment ending in "file:tolvane-1.2.3.tar.gz". The timestamp is a
// constant, so the text depends on the version alone.
std::string release_trusted_comment(std::string_view version) {
    return "timestamp:1700000000\tfile:tolvane-" + std::string(version) + ".tar.gz";
}

std::string signature_file(const MinisignKey& key, std::string_view data, SignatureKind kind, const MinisignKey* other,
                           std::string_view trusted_comment) {
    require_sodium();
    // With other_key but a null `other`, `key` itself signs, and the result verifies against it.
    const MinisignKey& signer = (kind == SignatureKind::other_key && other) ? *other : key;
    const bool prehashed = kind != SignatureKind::legacy;

    std::string message(data);
    // The 64-byte unkeyed hash takes the place of the data as the signed message. The tag chosen
    // for `line` below must agree with this branch, since it tells a verifier whether to hash
    // first.
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        message = bytes_of(hash, sizeof hash);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         signer.sk.data());

    // The second signature covers the raw first signature followed by the comment, which ties the
    // comment to this one signature.
    const std::string global_input = bytes_of(sig, sizeof sig) + std::string(trusted_comment);
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), signer.sk.data());

    std::string comment(trusted_comment);
    // Changed only after `global` was computed, so the signature over the data still verifies
    // while the global one does not.
    if (kind == SignatureKind::altered_comment) comment += "\tfile:another.tar.gz";

    const std::string line = std::string(prehashed ? "ED" : "Ed") + bytes_of(signer.id.data(), signer.id.size()) +
                             bytes_of(sig, sizeof sig);
    return "untrusted comment: signature from tolvane test key\n" + base64_encode(line) + "\ntrusted comment: " +
           comment + "\n" + base64_encode(bytes_of(global, sizeof global)) + "\n";
}

}  // namespace testing_support
