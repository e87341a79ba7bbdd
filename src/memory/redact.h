// Redaction of extracted facts: the checks every proposed fact passes before it leaves the machine
// (to the memory service or to the UI). The disclosure test drops a fact that says in prose that a
// password, key, token or secret is some value. The readings of its lines and the redaction rules
// replace secrets' values with "[REDACTED]": private-key blocks (PEM and OpenPGP), passwords in
// URLs, the tokens of the common providers by their published prefixes, bearer credentials and HTTP
// Authorization headers, secret keys in key/value lines (in several languages and in JSON, YAML,
// TOML, INI and `.env` forms, the value on the key's line or the next), YAML block values and
// name/value pairs under a secret name, table columns headed by one, the credential flags of common
// command-line clients (also in a code span and continued over lines), seed phrases, `.pgpass`
// lines, crypt(3) and Django password hashes, a quoted secret name and value as a call's arguments,
// XML settings naming a secret, a token as a URL's user, the quoted pieces a redacted value is
// concatenated from ("Qm7!" + "…"), and base64 credentials. The sentence test then drops a fact
// that names a secret word (password, key and token, PIN words, in English and some twenty other
// languages) and holds a value in the same clause or in the clause that answers it. `keep` applies
// them, with the label, category and length checks, to one proposed fact, and drops a fact that
// still holds a long random-looking token. A UUID, and a lower-case hexadecimal run of 40 or 64
// digits (a commit id, a sha256 digest), is an id, kept, unless a secret word stands in its clause
// or names it as a key: there any hexadecimal run is a secret's value. A fact whose text, read as
// it shows (look-alike Cyrillic or Greek letters as Latin ones, NFKC's compatibility forms
// composed, invisible characters and marks stacked on Latin letters left out, JSON and percent
// escapes decoded, a word broken by a hyphen at a line's end joined: "pаssword" with a Cyrillic
// 'а', "𝐩𝐚𝐬𝐬", "pass\u0077ord", "p%61ssword"), would lose anything is dropped whole.
//
// Every reading and rule is one pass over the fact, however long it is. The patterns are compiled
// once, on first use, and shared read-only afterwards.
//
// Thread-safety: every function may be called from any thread at once; the first call of any of
// them builds the patterns while the others wait for it.
//
// - Redaction (`src/memory/redact`, PCRE2 `libpcre2-8`; `pcre2.h` stays out of every header but the
//   folder-internal `redact_internal.h`): the disclosure pattern, then `detail::read_lines`
//   (`redact_readings.cpp`: YAML block values and `name:`/`value:` pairs under a secret name, the
//   columns of a table whose header names a secret, and the credential flags and arguments of
//   common command-line clients: `mysql -p…`, `docker login -p`, `sshpass -p`, `redis-cli -a`,
//   `htpasswd -b`, `curl -u user:…`, `sqlplus user/…@db`, `openssl -passin pass:…`, `keytool
//   -storepass`, a value piped into `--password-stdin`, any `--…password`/`--…token` flag,
//   `cqlsh`/`cypher-shell -p`, `mosquitto_pub -P`, `influx -password`, `net use`, also in a code
//   span and over lines ending in `\`; ssh's `-p 2222` and psql's `-p 5432` stay), then 32 pattern
//   rules (PEM and OpenPGP private keys, URL credentials and a token as a URL's user, the
//   providers' token prefixes, bearer and Authorization credentials, seed phrases, secret keys
//   assigned with `:` or `=` in English and some twenty other languages, the value on the key's
//   line or the next and running to white space, a `.env` key ending in PASS, PWD, SECRET, TOKEN,
//   KEY, AUTH, CREDS, SALT or PIN, webhook URLs, URL query secrets, `.pgpass` lines, crypt(3) and
//   Django password hashes, a quoted secret name and value as a call's arguments, XML settings, the
//   quoted pieces a redacted value is concatenated from) and a base64 word, also wrapped over
//   lines, that decodes to a credential. Patterns are compiled once (`PCRE2_UTF | PCRE2_UCP`, JIT
//   when present) in a
//   function-local static; each thread keeps its own match data; `${n}` templates are expanded by
//   `redact::expand`. Every reading and rule is one pass: no pattern can go back over a run
//   (possessive runs, `(*SKIP)`, bounded white space), and the readings walk each line once. The
//   sentence test (`names_secret_value`) drops a fact with a clause (ended by `;`, `.`/`?` before
//   white space, the full-width marks or a blank line; a clause that asks is judged with the next)
//   that names a secret word of the password, key-and-token or PIN family, in English and other
//   languages ("pass" only as a key, a label or before is/was, "PIN" only in capitals) and holds a
//   value-like word (not a version, date, path, e-mail, architecture, standard, name in code, file
//   name, key combination or variable; beside a key word no lower-case name either; beside
//   "passphrase" three joined words are a value); beside a secret word any hexadecimal run is a
//   value. It runs after the rules, so `SMTP_PASS=[REDACTED]` keeps its fact. A text the engine
//   gives up on is dropped, never sent. `extract::keep` lives here too: label, category, disclosure
//   on the untrimmed text, redaction, then at most 500 UTF-16 units (`report::utf16_length`), never
//   cut, the sentence test, and no token left that looks random (`holds_random_token`: 24 or more
//   base64 characters at 3.5 bits a character and under half in word-like runs, or 32 or more
//   hexadecimal digits at 3 bits; a UUID and a lower-case commit id or sha256 or sha512 digest are
//   ids, and so are integrity strings, go.sum hashes, SSH public keys and fingerprints, media
//   inlined as data URIs, pod names, Nix store hashes, Yarn checksums and ULIDs). A fact that, read
//   as it shows (look-alike Cyrillic or Greek letters, ICU's NFKC, invisible characters and stacked
//   marks left out, JSON and percent escapes decoded, a hyphen at a line's end joined), would lose
//   anything is dropped whole. The filter is judged on the labelled corpus
//   `tests/fixtures/memory/redaction_corpus.jsonl`, which
//   its table test runs whole.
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

// The text with its lines read for secrets' values (YAML blocks and name/value pairs, table
// columns, command-line credentials), then every match of the redaction rules replaced, rule after
// rule in table order, each rule working on the output of the one before; last, each base64 (or
// base64url) word of 12 or more characters that decodes to printable text holding ':' is replaced
// when that text is a "user:password" pair or would itself be dropped or changed (by the
// disclosure test, the rules or the sentence test); a word wrapped over lines (each but the last a
// multiple of 4 characters, unpadded) is judged joined and replaced whole. Invalid UTF-8 is first made valid (replacement
// characters), since the patterns work on Unicode text. None when the matcher gave up on the text
// (a resource limit of the engine): nothing can then be said about what it holds.
std::optional<std::string> redact(std::string_view text);

// The sentence test: true when one clause of the text (clauses end at ';', a '.' or '?' before
// white space, the full-width "。", "？" and "；", and a blank line; a single line break does not end
// one, and a clause that asks or stops at ';' is judged with the one after it) names a secret word
// and holds a value. The words come in three families, each in English and other languages:
// password words (password, passphrase, credentials, secret, login, "pass" only as a key, a label
// or before "is", the end of a name in code such as "setPassword", and calls such as "auth(";
// Passwort, mot de passe, contraseña, senha, wachtwoord, hasło, пароль, パスワード, 密码,
// 비밀번호, şifre, …), key and token words (key, api key, access token, app key, token, clé, clave,
// API-Schlüssel, ключ, 密钥, …) and PIN words (PIN in capitals, PIN code, passcode). A value is a
// word of 6 or more characters with a letter and either two or more digits or a symbol other than
// - _ . / ("Winter2024!", "s3cr3tpw"), and not a version, a date or time, a path, a URL without
// credentials, an e-mail address, the name of a hash, cipher, encoding, architecture or language
// standard, a name in code ("sha256Sum2"), a file name, a key combination, an anchored pattern or
// a variable ("$API_PASS"); beside a key or token word a name of lower-case parts ("o200k_base") is
// none either, and beside "passphrase" three or more joined words are one. Any hexadecimal run of 8 or more (with a
// letter and a digit) and any UUID is a value beside a secret word; beside a PIN word, 4 to 8
// digits are; a quoted text right after "passphrase" is, whatever it holds. A key-value word counts
// when one of its parts does. The marker is no value. A text the engine gives up on counts as true.
bool names_secret_value(std::string_view text);

// True when the text holds a long token that looks random: a run of at least 24 base64 or
// base64url characters with a letter and a digit, at least 3.5 bits per character and less than
// half of it in word-like runs; or a run of at least 32 hexadecimal digits, letters and digits
// both, with at least 3 bits per character. A UUID and a lower-case run of exactly 40, 64 or 128
// hexadecimal digits (a commit id, a sha256 or sha512 digest) are ids and do not count, nor is one
// of 32 or 96 where the text names a digest (md5, checksum, …); neither does a path, a name, a
// version, an integrity string, an SSH public key or fingerprint, a go.sum hash, media inlined as
// a data URI or a Kubernetes pod's name. A '=' inside a run splits it ("id=…"); only at its end is it padding.
bool holds_random_token(std::string_view text);

// A replacement template expanded for one match: literal text, except that "${n}" inserts capture
// group n (`groups[n]`); a group that took no part in the match (none) or is out of range inserts
// nothing. A "$" not followed by "{digits}" stays as it is. Exposed for the tests.
std::string expand(std::string_view template_text, const std::vector<std::optional<std::string_view>>& groups);

}  // namespace memory::redact

namespace memory::extract {

// The kept fact for one proposed fact, or nothing: the label must be "user" (trimmed, any ASCII
// case), the category "preference" or "learning" (trimmed, any ASCII case), the untrimmed text no
// disclosure, and the text as it shows no less whole than as written; the trimmed text is redacted and trimmed again, and must then be non-empty, at most
// 500 UTF-16 code units (never cut), pass the sentence test and hold no random-looking token.
// A compound key written with a blank loses its value as the joined one does: "api key: Xk29…"
// is kept as "api key: [REDACTED]".
// Drops are silent.
std::optional<Fact> keep(const RawFact& raw);

}  // namespace memory::extract
