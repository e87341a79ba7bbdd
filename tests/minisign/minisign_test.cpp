/*
 * Checks signature verification, and the choice of the public key it uses, with keys generated
 * afresh in each test. A table passes signatures and keys, sound and damaged, through
 * verify_minisign and compares the exact error text, which tells at which step the input was
 * stopped. A second test follows the updater's key from the configuration record into the same
 * verification. Signature and key are both handed over as base64 of a whole text file, so damage
 * can sit in the base64, in the text or in the signature itself.
 */
#include "minisign/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/minisign_signer.h"

namespace {
namespace minisign_test {

using testing_support::base64_encode;
using testing_support::MinisignKey;
using testing_support::signature_file;
using testing_support::SignatureKind;

// One row of the table. The signed data is not part of it: each row is verified against the same
// bytes, and a row about other data brings a signature made over different ones.
struct SigCase {
    std::string name;
    std::string signature_b64;
    std::string key_b64;
    minisign::LegacySignatures legacy;
    std::string error;  // empty: verifies; ending in "...": a prefix
};

TEST(RuntimeMinisign, VerificationFollowsTheTable) {
    const auto key = MinisignKey::generate();
    const auto other = MinisignKey::generate();
    const std::string data = "artifact bytes\n";
    const std::string good = base64_encode(signature_file(key, data));
    const std::string legacy = base64_encode(signature_file(key, data, SignatureKind::legacy));
    // Made with the second key, so its key id differs from the trusted one. The expected error
    // names both ids, which shows that this mismatch is reported as such and not as a bad
    // signature.
    const std::string other_key = base64_encode(signature_file(key, data, SignatureKind::other_key, &other));
    const std::string altered = base64_encode(signature_file(key, data, SignatureKind::altered_comment));
    // Signed by the right key over different bytes, so the key id matches and only the check
    // against the data can refuse it.
    const std::string over_other_data = base64_encode(signature_file(key, "other bytes"));
    const std::string pk = key.public_key_b64();
    using L = minisign::LegacySignatures;
    const std::string failed = "signature verification failed: ";
    // Rows with a damaged signature use a good key and the other way round, so each error has one
    // possible cause. White space around the base64 is accepted, while missing padding is not.
    const std::vector<SigCase> cases = {
        {"prehashed", good, pk, L::refuse, ""},
        {"prehashed with white space around", "\n " + good + " \n", " " + pk + "\n", L::refuse, ""},
        {"legacy refused", legacy, pk, L::refuse, failed + "legacy (not pre-hashed) signatures are refused"},
        {"legacy admitted", legacy, pk, L::admit, ""},
        {"another key", other_key, pk, L::refuse,
         failed + "signed with key " + other.id_hex() + ", not with the trusted key " + key.id_hex()},
        {"altered trusted comment", altered, pk, L::refuse, failed + "the trusted comment does not match its signature"},
        {"other data", over_other_data, pk, L::refuse, failed + "the signature does not match the data"},
        {"an HTML page", "<html><body>Not Found</body></html>", pk, L::refuse, "decode sig: invalid base64"},
        {"unpadded base64", "QQ", pk, L::refuse, "decode sig: invalid base64"},
        // Found by the fuzz target: trimmed before it was known to be UTF-8, which read out of bounds.
        {"a text that is not UTF-8", "\xfatru\x8b\x91\x8b\x8d\x8a\x8c\x8b\x95", pk, L::refuse,
         "sig utf8: invalid UTF-8"},
        {"not UTF-8", base64_encode("untrusted comment: \xff\xfe\n"), pk, L::refuse, "sig utf8: invalid UTF-8"},
        {"not a signature file", base64_encode("hello\n"), pk, L::refuse, "parse sig: incomplete signature file"},
        {"key not base64", good, "***", L::refuse, "decode pubkey: invalid base64"},
        {"key not UTF-8", good, base64_encode("\xc3\x28\n"), L::refuse, "pubkey utf8: invalid UTF-8"},
        {"key with one line", good, base64_encode("untrusted comment: k"), L::refuse, "malformed minisign pubkey"},
        {"key line too short", good, base64_encode("untrusted comment: k\nRWQ=\n"), L::refuse,
         "pubkey: key has the wrong length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = minisign::verify_minisign(data, c.key_b64, c.signature_b64, c.legacy);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else if (c.error.ends_with("...")) {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            // The whole message is compared, so rewording an error in the library means changing
            // its row here.
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(RuntimeMinisign, TheBuiltInKeyRefusesATestSignature) {
    const auto key = MinisignKey::generate();
    const std::string data = "artifact";
    config::Record record;
    const std::string builtin = minisign::updater_pubkey_b64(record);
    // An empty record has no updater entry, so the key built into the configuration is used.
    EXPECT_EQ(builtin, config::UPDATER_PUBKEY);
    auto r = minisign::verify_minisign(data, builtin, base64_encode(signature_file(key, data)));
    ASSERT_FALSE(r.ok());
    // The test's signature is sound in itself; it is refused because its key id is not that of the
    // built-in key.
    EXPECT_TRUE(r.error().starts_with("signature verification failed: signed with key " + key.id_hex())) << r.error();

    // A key in the record takes the place of the built-in one, and the same kind of signature that
    // was refused above now verifies.
    record.plugins["updater"] = {{"pubkey", key.public_key_b64()}};
    EXPECT_EQ(minisign::updater_pubkey_b64(record), key.public_key_b64());
    EXPECT_TRUE(minisign::verify_minisign(data, minisign::updater_pubkey_b64(record),
                                         base64_encode(signature_file(key, data)))
                    .ok());
    // A value that is not a string counts as no key at all: the built-in one is used again,
    // without an error.
    record.plugins["updater"] = {{"pubkey", 7}};
    EXPECT_EQ(minisign::updater_pubkey_b64(record), config::UPDATER_PUBKEY);
}

}  // namespace minisign_test
}  // namespace
