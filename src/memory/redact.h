// Redaction of extracted facts: the checks every proposed fact passes before it leaves the machine
// (to the memory service or to the UI). The disclosure test drops a fact that says in prose that a
// password, key, token or secret is some value; the 21 redaction rules replace credential-shaped
// substrings (private-key blocks, passwords in URLs, provider keys and tokens, bearer credentials,
// secret key-value and `.env` assignments, webhook URLs, SSH passphrases, base64 credentials) with
// "[REDACTED]"; the sentence test drops a fact that names a secret word and holds a value in the
// same clause. `keep` applies them, with the label, category and length checks, to one proposed
// fact, and drops a fact that still holds a long random-looking token.
//
// The patterns are compiled once, on first use, and shared read-only afterwards.
//
// Thread-safety: every function may be called from any thread at once; the first call of any of
// them builds the patterns while the others wait for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/facts.h"

namespace memory::redact {

// The marker that replaces a credential.
inline constexpr std::string_view MARKER = "[REDACTED]";

// True when the text says that a secret word is (was, equals, is set to, …) something: such a fact
// is dropped whole. The text is tested as given, untrimmed.
bool is_disclosure(std::string_view text);

// The text with every match of the 21 redaction rules replaced, rule after rule in table order,
// each rule working on the output of the one before. Rules 1 to 20 are patterns; rule 21 takes
// each base64 (or base64url) word of 12 or more characters that decodes to printable text holding
// ':' as the text it encodes, and replaces the word when that text is a "user:password" pair or
// would itself be dropped or changed (by the disclosure test, rules 1 to 20 or the sentence
// test). Invalid UTF-8 is first made valid (replacement characters), since the patterns work on
// Unicode text. None when the matcher gave up on the text (a resource limit of the engine):
// nothing can then be said about what it holds.
std::optional<std::string> redact(std::string_view text);

// The sentence test: true when one clause of the text (clauses end at ';', a line break, and a
// '.' or '?' before white space) names a secret word (password, passphrase, passcode, passwd,
// pass, pwd, pw, PIN, secret, credentials, plurals too; a whole word or a part of a key beside
// '_') and holds a value-like word: 6 or more characters with a letter and either two or more
// digits or a symbol other than - _ . / ("Winter2024!", "s3cr3tpw"), and not a version, a date or
// time, a path, a URL without credentials, a commit id or UUID, an e-mail address, the name of a
// hash, cipher or encoding ("HMAC-SHA256") or a name in code ("sha256Sum2"); a key-value word
// counts when one of its parts does; beside PIN or passcode, 4 to 8 digits count too; a quoted
// text right after "passphrase" counts whatever it holds. The marker is no value. A text the
// engine gives up on counts as true.
bool names_secret_value(std::string_view text);

// True when the text holds a long token that looks random: a run of at least 24 base64 or
// base64url characters with a letter and a digit, at least 3.5 bits per character and less than
// half of it in word-like runs; or a run of at least 32 hexadecimal digits, letters and digits
// both, with at least 3 bits per character. A commit id or a UUID counts; a path, a name or a
// version does not.
bool holds_random_token(std::string_view text);

// A replacement template expanded for one match: literal text, except that "${n}" inserts capture
// group n (`groups[n]`); a group that took no part in the match (none) or is out of range inserts
// nothing. A "$" not followed by "{digits}" stays as it is. Exposed for the tests.
std::string expand(std::string_view template_text, const std::vector<std::optional<std::string_view>>& groups);

}  // namespace memory::redact

namespace memory::extract {

// The kept fact for one proposed fact, or nothing: the label must be "user" (trimmed, any ASCII
// case), the category "preference" or "learning" (trimmed, any ASCII case), the untrimmed text no
// disclosure; the trimmed text is redacted and trimmed again, and must then be non-empty, at most
// 500 UTF-16 code units (never cut), pass the sentence test and hold no random-looking token.
// Drops are silent.
std::optional<Fact> keep(const RawFact& raw);

}  // namespace memory::extract
