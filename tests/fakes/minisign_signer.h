// Minisign keys and signatures made in the test process (libsodium), in the file formats the
// `minisign` program reads and writes: a key pair is made per run, so no secret is checked in.
//
// Files written here are accepted by the real program: `minisign -V -P <public key line>` verifies
// a prehashed signature made by `signature_file`, and `minisign -S -s <secret_key_file()>` signs
// with the same key (an unencrypted key: no password is asked).
//
// Thread-safety: the functions keep no state; a key may be read from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace testing_support {

struct MinisignKey {
    std::array<unsigned char, 8> id{};    // the key number, as minisign stores it
    std::array<unsigned char, 32> pk{};   // Ed25519 public key
    std::array<unsigned char, 64> sk{};   // Ed25519 secret key (seed and public key)

    // A fresh key pair with a random key number.
    static MinisignKey generate();

    // The key number as minisign prints it: 16 upper-case hex digits, last byte first.
    std::string id_hex() const;
    // The public key line: base64 of "Ed", the key number and the public key (56 characters).
    std::string public_key_line() const;
    // The public key file: "untrusted comment: minisign public key <id_hex>" LF, the key line, LF.
    std::string public_key_file() const;
    // Standard base64 of the public key file: the form of the updater key (152 characters), what
    // TOLVANE_UPDATER_PUBKEY takes.
    std::string public_key_b64() const;
    // An unencrypted secret key file that `minisign -S -s FILE` reads without a password.
    std::string secret_key_file() const;
};

// How a signature file is made.
enum class SignatureKind {
    prehashed,        // "ED": Ed25519 over BLAKE2b-512 of the data (what the installer takes)
    legacy,           // "Ed": Ed25519 over the data itself (refused by the installer)
    other_key,        // prehashed, but made with another key than the one given
    altered_comment,  // prehashed, then the trusted comment changed after signing
};

// The trusted comment the signatures carry unless the caller gives one.
inline constexpr std::string_view DEFAULT_TRUSTED_COMMENT = "timestamp:1700000000\tfile:artifact.tar.gz";

// The trusted comment of an app release's signature, as minisign writes it when it signs the file
// "tolvane-<version>.tar.gz": the signed file name carries the version the updater installs.
std::string release_trusted_comment(std::string_view version);

// A minisign signature file over `data`:
//   "untrusted comment: signature from tolvane test key" LF
//   base64(algorithm, key number, signature) LF
//   "trusted comment: " + comment LF
//   base64(global signature over the signature and the comment) LF
// `other` is the key used for SignatureKind::other_key (its key number is written too, as
// minisign would); it is ignored for the other kinds.
std::string signature_file(const MinisignKey& key, std::string_view data, SignatureKind kind = SignatureKind::prehashed,
                           const MinisignKey* other = nullptr,
                           std::string_view trusted_comment = DEFAULT_TRUSTED_COMMENT);

// Standard base64 with padding (libsodium's variant), for files and keys.
std::string base64_encode(std::string_view bytes);

}  // namespace testing_support
