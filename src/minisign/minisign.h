// minisign signatures: the check of runtime artifacts and of application updates against the
// updater's public key (libsodium: Ed25519 and BLAKE2b-512).
//
// The signature text is the standard base64 of a minisign signature file (untrusted comment,
// signature line, trusted comment, global signature); the key text the standard base64 of a
// minisign public-key file (comment line, key line). A pre-hashed signature ("ED") signs the
// BLAKE2b-512 digest of the data; a legacy one ("Ed") signs the data itself and passes only when
// the caller admits it (the installer never does). The global signature covers the trusted comment.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "ground/result.h"

namespace config {
struct Record;
}

namespace minisign {

enum class LegacySignatures { refuse, admit };

// Errors, in the order checked: "decode sig: <why>", "sig utf8: <why>", "parse sig: <why>",
// "decode pubkey: <why>", "pubkey utf8: <why>", "malformed minisign pubkey" (no second line),
// "pubkey: <why>", "signature verification failed: <why>" (legacy refused, another key, altered
// trusted comment, altered data).
tolvane::Status verify_minisign(std::string_view data, std::string_view pubkey_b64, std::string_view signature_b64,
                                LegacySignatures legacy = LegacySignatures::refuse);

// `verify_minisign` that answers the trusted comment it verified (the text after
// "trusted comment: "), for callers that rely on what the signer wrote there. Same errors.
tolvane::Result<std::string> verify_minisign_comment(std::string_view data, std::string_view pubkey_b64,
                                                     std::string_view signature_b64,
                                                     LegacySignatures legacy = LegacySignatures::refuse);

// Whether `pubkey_b64` decodes as a minisign public key, with `verify_minisign`'s key texts:
// "decode pubkey: <why>", "pubkey utf8: <why>", "malformed minisign pubkey", "pubkey: <why>".
tolvane::Status check_minisign_pubkey(std::string_view pubkey_b64);

// The key that signs runtime artifacts: the text `pubkey` of the record's `updater` plugin
// section, or the built-in `config::UPDATER_PUBKEY` when it is missing or not a text.
std::string updater_pubkey_b64(const config::Record& record);

}  // namespace minisign
