// minisign verification over libsodium: the signature and key files are decoded and parsed here,
// the data's BLAKE2b-512 digest (pre-hashed "ED") or the data itself (legacy "Ed") is checked
// against the Ed25519 signature, and the global signature over the signature and the trusted
// comment.
#include "minisign/minisign.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "config/config.h"
#include "ground/utf8.h"

namespace minisign {
namespace {

// The key text and the signature text take the same route: trim, base64, UTF-8 check, split into
// lines, base64 again on the payload line, then fixed slices for algorithm, key id and key or
// signature bytes. verify_minisign_comment drives it and makes the cryptographic checks;
// verify_minisign drops the comment it returns, and check_minisign_pubkey runs the key half alone.
// Each step reports failure as text and its caller may add a prefix, so the order of the steps
// decides which error is seen. The state kept between calls is the result of starting libsodium.
constexpr std::size_t MINISIGN_KEY_ID_BYTES = 8;
// With 64-byte signatures and 32-byte keys the decoded lines are 2 + 8 + 64 = 74 and 2 + 8 + 32 =
// 42 bytes. The parsers demand these exact lengths before they slice.
constexpr std::size_t MINISIGN_SIGNATURE_LINE_BYTES = 2 + MINISIGN_KEY_ID_BYTES + crypto_sign_BYTES;
constexpr std::size_t MINISIGN_KEY_LINE_BYTES = 2 + MINISIGN_KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES;

// Whether libsodium started (it may not when the system gives it no randomness); started once.
bool minisign_sodium_ready() {
    // sodium_init answers 0 on the first start, 1 when it already ran and -1 on failure, so both
    // good cases pass. A static local is initialised once even when threads race here, and a
    // failure is remembered for the life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Standard base64 with padding, every byte consumed.
tolvane::Result<std::vector<unsigned char>> minisign_decode_b64(std::string_view text) {
    // Four characters give at most three bytes; the extra 3 cover a length that is no multiple of
    // four, so 10 characters get 10 / 4 * 3 + 3 = 9 bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    if (text.empty()) return tolvane::fail("empty input");
    // With no ignore set and no end pointer, a blank or line break inside the text is an error, as
    // is unread input. Callers therefore trim first.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return tolvane::fail("invalid base64");
    // The exact length checks of the callers depend on this cut to the decoded size.
    out.resize(len);
    return out;
}

// The lines are views, so the text must outlive them. A closing newline adds an empty last line
// ("a\nb\n" gives "a", "b" and ""), which is why callers test for a minimum count of lines.
std::vector<std::string_view> minisign_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A carriage return left in place would become part of the trusted comment and change the
        // bytes its signature is checked over.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string minisign_key_id_hex(const unsigned char* id) {
    // minisign shows key ids as the little-endian number in upper-case hex.
    std::string out;
    char buf[3];
    // Runs from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201. Testing before the decrement lets the unsigned index stop at 0.
    for (std::size_t i = MINISIGN_KEY_ID_BYTES; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02X", id[i]);
        out += buf;
    }
    return out;
}

// The parts as the file claims them; parsing proves nothing about them until both signature checks
// have passed.
struct MinisignSignature {
    std::array<unsigned char, 2> algorithm{};
    std::array<unsigned char, MINISIGN_KEY_ID_BYTES> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

tolvane::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const auto lines = minisign_lines(text);
    if (lines.size() < 4) return tolvane::fail("incomplete signature file");
    if (!lines[0].starts_with("untrusted comment:")) return tolvane::fail("missing untrusted comment");
    auto sig = minisign_decode_b64(utf8::trim_white_space(lines[1]));
    if (!sig) return tolvane::fail("signature line: " + sig.error());
    // The slices below read at fixed offsets and rely on this length.
    if (sig->size() != MINISIGN_SIGNATURE_LINE_BYTES) return tolvane::fail("signature line has the wrong length");
    constexpr std::string_view TRUSTED = "trusted comment: ";
    if (!lines[2].starts_with(TRUSTED)) return tolvane::fail("missing trusted comment");
    auto global = minisign_decode_b64(utf8::trim_white_space(lines[3]));
    if (!global) return tolvane::fail("global signature: " + global.error());
    if (global->size() != crypto_sign_BYTES) return tolvane::fail("global signature has the wrong length");
    MinisignSignature p;
    std::copy_n(sig->begin(), 2, p.algorithm.begin());
    std::copy_n(sig->begin() + 2, MINISIGN_KEY_ID_BYTES, p.key_id.begin());
    std::copy_n(sig->begin() + 2 + MINISIGN_KEY_ID_BYTES, crypto_sign_BYTES, p.signature.begin());
    // The case of the second letter picks the mode. verify_minisign_comment later looks at that
    // letter alone, which is enough because other pairs end here.
    if (!((p.algorithm[0] == 'E' && p.algorithm[1] == 'D') || (p.algorithm[0] == 'E' && p.algorithm[1] == 'd')))
        return tolvane::fail("unknown signature algorithm");
    // Not trimmed, unlike the base64 lines: the global signature covers these exact bytes,
    // trailing blanks included.
    p.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    std::copy(global->begin(), global->end(), p.global_signature.begin());
    return p;
}

struct MinisignPublicKey {
    std::array<unsigned char, MINISIGN_KEY_ID_BYTES> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

tolvane::Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line) {
    auto raw = minisign_decode_b64(utf8::trim_white_space(line));
    if (!raw) return tolvane::fail(raw.error());
    if (raw->size() != MINISIGN_KEY_LINE_BYTES) return tolvane::fail("key has the wrong length");
    // A key line carries "Ed" for both signature modes; "ED" marks a signature, not a key.
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return tolvane::fail("unknown key algorithm");
    MinisignPublicKey k;
    std::copy_n(raw->begin() + 2, MINISIGN_KEY_ID_BYTES, k.key_id.begin());
    std::copy_n(raw->begin() + 2 + MINISIGN_KEY_ID_BYTES, crypto_sign_PUBLICKEYBYTES, k.key.begin());
    return k;
}

// The key is base64 twice over: the outer layer wraps the whole key file, and that file's second
// line is base64 again. The result holds copies, so it does not depend on the local text.
tolvane::Result<MinisignPublicKey> decode_minisign_pubkey(std::string_view pubkey_b64) {
    auto key_bytes = minisign_decode_b64(utf8::trim_white_space(pubkey_b64));
    if (!key_bytes) return tolvane::fail("decode pubkey: " + key_bytes.error());
    const std::string key_text(key_bytes->begin(), key_bytes->end());
    if (!utf8::valid(key_text)) return tolvane::fail("pubkey utf8: invalid UTF-8");
    const auto key_lines = minisign_lines(key_text);
    if (key_lines.size() < 2) return tolvane::fail("malformed minisign pubkey");
    // The first line only has to exist; its content is not looked at.
    auto key = parse_minisign_key_line(key_lines[1]);
    if (!key) return tolvane::fail("pubkey: " + key.error());
    return key;
}

}  // namespace

// Tests the form alone: a key of the right length and algorithm passes whatever its 32 key bytes
// are.
tolvane::Status check_minisign_pubkey(std::string_view pubkey_b64) {
    if (auto key = decode_minisign_pubkey(pubkey_b64); !key) return tolvane::fail(key.error());
    return {};
}

tolvane::Status verify_minisign(std::string_view data, std::string_view pubkey_b64, std::string_view signature_b64,
                                LegacySignatures legacy) {
    auto verified = verify_minisign_comment(data, pubkey_b64, signature_b64, legacy);
    if (!verified) return tolvane::fail(verified.error());
    return {};
}

tolvane::Result<std::string> verify_minisign_comment(std::string_view data, std::string_view pubkey_b64,
                                                     std::string_view signature_b64, LegacySignatures legacy) {
    if (!minisign_sodium_ready()) return tolvane::fail("signature verification failed: libsodium could not start");
    auto sig_bytes = minisign_decode_b64(utf8::trim_white_space(signature_b64));
    if (!sig_bytes) return tolvane::fail("decode sig: " + sig_bytes.error());
    const std::string sig_text(sig_bytes->begin(), sig_bytes->end());
    if (!utf8::valid(sig_text)) return tolvane::fail("sig utf8: invalid UTF-8");
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return tolvane::fail("parse sig: " + sig.error());

    auto key = decode_minisign_pubkey(pubkey_b64);
    if (!key) return tolvane::fail(key.error());

    const std::string failed = "signature verification failed: ";
    // The id is a label that lets the error name both keys. Proof that the key signed the data
    // comes from the checks below.
    if (sig->key_id != key->key_id)
        return tolvane::fail(failed + "signed with key " + minisign_key_id_hex(sig->key_id.data()) + ", not with the trusted key " +
                             minisign_key_id_hex(key->key_id.data()));
    const bool prehashed = sig->algorithm[1] == 'D';
    if (!prehashed && legacy == LegacySignatures::refuse)
        return tolvane::fail(failed + "legacy (not pre-hashed) signatures are refused");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int checked = 0;
    if (prehashed) {
        // The largest digest size is 64 bytes, which makes this BLAKE2b-512, and the null key
        // makes it unkeyed. A digest of another size would match no pre-hashed signature.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data());
    } else {
        checked = crypto_sign_verify_detached(sig->signature.data(), bytes, data.size(), key->key.data());
    }
    if (checked != 0) return tolvane::fail(failed + "the signature does not match the data");

    // The signed message is the 64 signature bytes followed directly by the comment without its
    // prefix, which ties the comment to this one signature.
    std::vector<unsigned char> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                    key->key.data()) != 0)
        return tolvane::fail(failed + "the trusted comment does not match its signature");
    // The comment leaves only after both checks have passed. The explicit move avoids a copy,
    // since a member reached through the result is not moved on return by itself.
    return std::move(sig->trusted_comment);
}

std::string updater_pubkey_b64(const config::Record& record) {
    const auto it = record.plugins.find("updater");
    // A section that is no object, or a key that is missing or no string, falls through to the
    // built-in key. An empty string still counts as a string and is returned.
    if (it != record.plugins.end() && it->second.is_object()) {
        const auto key = it->second.find("pubkey");
        if (key != it->second.end() && key->is_string()) return key->get<std::string>();
    }
    return std::string(config::UPDATER_PUBKEY);
}

}  // namespace minisign
