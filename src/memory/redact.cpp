#include "memory/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ground/utf8.h"
#include "memory/report.h"

namespace memory::redact {
namespace {

// Every pattern below is fixed text; a compile failure is a fault of this file, caught by its tests.
struct Pattern {
    pcre2_code* code = nullptr;

    explicit Pattern(std::string_view source) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                             &error, &offset, nullptr);
        if (!code) {
            std::array<PCRE2_UCHAR, 256> text{};
            pcre2_get_error_message(error, text.data(), text.size());
            throw std::logic_error("memory redaction pattern does not compile: " +
                                   std::string(reinterpret_cast<const char*>(text.data())));
        }
        // The JIT is only a speed-up: where it is missing the interpreter gives the same matches.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() { pcre2_code_free(code); }
};

struct Rule {
    Rule(std::string_view source, std::string_view replacement_text) : pattern(source), replacement(replacement_text) {}
    Pattern pattern;
    std::string_view replacement;
};

// A secret word followed by a verb that gives it a value, in prose.
constexpr std::string_view DISCLOSURE_SOURCE =
    R"((?i)\b(?:password|passphrase|passcode|passwd|api[ _-]?key|access[ _-]?key|secret[ _-]?key|private[ _-]?key|client[ _-]?secret|auth[ _-]?token|access[ _-]?token|refresh[ _-]?token|token|secret)s?\s+(?:is|was|are|were|equals|(?:is\s+)?set\s+to)\s+\S)";

struct RuleSource {
    std::string_view pattern;
    std::string_view replacement;
};

// In table order; each works on the output of the one before.
constexpr std::array<RuleSource, 20> RULE_SOURCES{{
    // 1. A PEM private-key block of any key type, through the nearest end line or to the end.
    {R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))", "[REDACTED]"},
    // 2. The user and password before a URL's host.
    {R"(\b([A-Za-z][A-Za-z0-9+.-]*://)[^\s/:]*:[^\s/]+@)", "${1}[REDACTED]@"},
    // 3. OpenAI and Anthropic secret keys.
    {R"(\bsk-[A-Za-z0-9_-]{20,})", "[REDACTED]"},
    // 4. Stripe secret, publishable and restricted keys, live or test.
    {R"(\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{16,})", "[REDACTED]"},
    // 5. GitHub personal access, OAuth, user-to-server, server-to-server and refresh tokens.
    {R"(\bgh[pousr]_[A-Za-z0-9]{36,})", "[REDACTED]"},
    // 6. GitHub fine-grained personal access tokens.
    {R"(\bgithub_pat_[A-Za-z0-9_]{22,})", "[REDACTED]"},
    // 7. GitLab personal access tokens.
    {R"(\bglpat-[A-Za-z0-9_-]{20,})", "[REDACTED]"},
    // 8. Slack tokens of its six kinds.
    {R"(\bxox[abposr]-[A-Za-z0-9-]{10,})", "[REDACTED]"},
    // 9. AWS access key ids, long-term and temporary, as whole words.
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[REDACTED]"},
    // 10. Google API keys: exactly the 39 characters, whatever follows.
    {R"(\bAIza[A-Za-z0-9_-]{35})", "[REDACTED]"},
    // 11. A compact JSON Web Token: two segments starting with an encoded '{"', then a signature.
    // The header runs to the end of its base64url run (the '.' cannot be in it); when the rest
    // fails there, every later start inside that run fails the same way, so the search skips the
    // run instead of scanning it again from each "eyJ" after a '-', which is quadratic.
    {R"(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]*)", "[REDACTED]"},
    // 12. A bearer credential; the word stays.
    {R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{16,})", "${1}[REDACTED]"},
    // 13. A secret key assigned a value: a quoted value keeps its quotes, a stray quote goes.
    {R"((?i)((?:api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key|client[_-]?secret|auth[_-]?token|access[_-]?token|refresh[_-]?token|secret|token|password|passwd|passphrase)["']?\s*[:=]\s*)(?:(")(?:[^"\\]|\\[\s\S])*(")|(')(?:[^'\\]|\\[\s\S])*(')|["']?[^\s"',;}]+))",
     "${1}${2}${4}[REDACTED]${3}${5}"},
    // 14. npm access tokens.
    {R"(\bnpm_[A-Za-z0-9]{36,})", "[REDACTED]"},
    // 15. Hugging Face access tokens.
    {R"(\bhf_[A-Za-z0-9]{34,})", "[REDACTED]"},
    // 16. An AWS secret access key: a run of exactly 40 base64 characters holding an upper-case
    // letter, a lower-case letter and a digit (a hexadecimal commit id has no upper case). Tried
    // only where a run starts, so a long run is not scanned again from each of its characters.
    {R"((?<![A-Za-z0-9/+])(?=[A-Za-z0-9/+]{0,39}[A-Z])(?=[A-Za-z0-9/+]{0,39}[a-z])(?=[A-Za-z0-9/+]{0,39}[0-9])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=]))",
     "[REDACTED]"},
    // 17. Twilio API key ids: "SK" and 32 hexadecimal digits, as a whole word.
    {R"(\bSK[0-9a-fA-F]{32}\b)", "[REDACTED]"},
    // 18. A Discord webhook URL: its id and token go, the address before them stays.
    {R"((?i)\b(https?://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/(?:v[0-9]+/)?webhooks/)[0-9]+/[A-Za-z0-9_-]+)",
     "${1}[REDACTED]"},
    // 19. The word or quoted text after "SSH passphrase" (or "SSH key passphrase"), unless it is
    // a plain word of the sentence; with a colon or "=" rule 13 has taken the value already.
    {R"((?i)\b(ssh(?:[ _-]?key)?[ _-]?passphrase\s+)(?!(?:for|of|to|on|in|at|with|and|or|the|a|an|that|which|when|is|was|are|were|has|had|be)\b)(?:"[^"]*"|'[^']*'|[^\s"',;]+))",
     "${1}[REDACTED]"},
    // 20. A `.env`-style key whose last part is PASS, PWD, SECRET, TOKEN, KEY or CREDENTIALS (the
    // whole key, or after '_': SMTP_PASS, MYSQL_PWD, DB_CREDENTIALS, but not MONKEY or bypass)
    // assigned with '='. The key stays and the value goes, quoted or not, as in rule 13.
    {R"((?i)(\b(?:[A-Za-z0-9_]*_)?(?:pass|pwd|secret|token|key|credentials)["']?\s*=\s*)(?:(")(?:[^"\\]|\\[\s\S])*(")|(')(?:[^'\\]|\\[\s\S])*(')|["']?[^\s"',;}]+))",
     "${1}${2}${4}[REDACTED]${3}${5}"},
}};

// A word that names a secret, as a whole word or as the part of a key after or before '_'
// ("password", "staging_password", "PIN", "credentials"). "pass" and "PIN" are verbs as often as
// nouns; the value test beside them keeps such a sentence unless it also holds a value.
constexpr std::string_view SECRET_WORD_SOURCE =
    R"((?i)(?<![^\W_])(?:passwords?|passphrases?|passcodes?|passwds?|pass|pwds?|pws?|pins?|secrets?|credentials?)(?![^\W_]))";
// A passphrase is words: quoted after its name ("the passphrase \"correct horse battery
// staple\""), the quoted text is its value, whatever its words.
constexpr std::string_view QUOTED_PASSPHRASE_SOURCE =
    R"((?i)(?<![^\W_])passphrases?\s+(?:"[^"\s][^"]*"|'[^'\s][^']*'|\x{201C}[^\x{201D}]+\x{201D}|\x{2018}[^\x{2019}]+\x{2019}))";
// The words whose value is often digits alone.
constexpr std::string_view PIN_WORD_SOURCE = R"((?i)(?<![^\W_])(?:pins?|passcodes?)(?![^\W_]))";
// Versions: "2.3.4", "v2.3.4", "1.2.3-beta.1", "macos-14", "node@20", "windows-2022",
// "ubuntu-22.04", "python3.11", "react-pin-input@1.3.1", "@types/node@^20.11.0", the tag of an
// image ("node:20-alpine" has "20-alpine", "3.11-slim"), "Node@20". A name with a capital and a
// number of four or more digits without a dot after '-' or '@' is none: "Winter@2024" and
// "Summer-2023" are how passwords are made.
constexpr std::string_view VERSION_SOURCE =
    R"(^(?:[vV]?[0-9]+(?:\.[0-9]+)+(?:[-+][0-9A-Za-z.-]+)?|[a-z][a-z+]*[-@][vV]?[0-9]+|[A-Za-z][A-Za-z+]*[-@][vV]?(?:[0-9]{1,3}|[0-9]+(?:\.[0-9]+)+)|[A-Za-z][A-Za-z+]*[0-9]+(?:\.[0-9]+)+|@?[A-Za-z0-9][A-Za-z0-9._-]*(?:/[A-Za-z0-9._-]+)?@[~^]?[vV]?[0-9]+(?:\.[0-9]+)+(?:[-+][0-9A-Za-z.-]+)?|[0-9]+(?:\.[0-9]+)*(?:-[a-z][a-z0-9]*)+)$)";
// The names of hashes, ciphers, curves, encodings and number types, alone or joined by '-' or '_'
// to each other and to words: "SHA256", "HMAC-SHA256", "AES-256-GCM", "ed25519", "base64url",
// "secp256k1", "int64", "X.509".
constexpr std::string_view TECHNICAL_NAME_SOURCE =
    R"((?i)^(?:[a-z]+|(?:sha[-_]?(?:1|2|3|224|256|384|512)|sha3[-_](?:224|256|384|512)|md[245]|ripemd160|blake[23][bs]?|crc(?:16|32|64)|(?:aes|rsa|sha|ecdsa|dsa|dh|camellia)[-_]?(?:128|192|256|384|512|1024|2048|3072|4096)|[hrep]s(?:256|384|512)|pbkdf2|argon2(?:id|i|d)?|scrypt|bcrypt|ed(?:25519|448)|x(?:25519|448)|curve(?:25519|448)|secp(?:256|384|521)[kr]1|p[-_]?(?:256|384|521)|chacha20|xchacha20|poly1305|salsa20|x\.?509|pkcs[-_#]?(?:1|5|7|8|10|11|12)|base(?:16|32|36|58|62|64|85)(?:url)?|utf[-_]?(?:8|16|32)(?:be|le)?|u?int(?:8|16|32|64|128)|float(?:16|32|64)|ipv[46]|http[23]|oauth2|s256))(?:[-_](?:[a-z]+|(?:sha[-_]?(?:1|2|3|224|256|384|512)|sha3[-_](?:224|256|384|512)|md[245]|blake[23][bs]?|crc(?:16|32|64)|(?:aes|rsa|sha|ecdsa|dsa|dh|camellia)[-_]?(?:128|192|256|384|512|1024|2048|3072|4096)|(?:128|192|256)|[hrep]s(?:256|384|512)|pbkdf2|argon2(?:id|i|d)?|ed(?:25519|448)|x(?:25519|448)|curve(?:25519|448)|secp(?:256|384|521)[kr]1|p[-_]?(?:256|384|521)|chacha20|poly1305|base(?:16|32|64)(?:url)?|utf[-_]?(?:8|16|32)|u?int(?:8|16|32|64|128)|float(?:16|32|64)|s256)))*$)";
// The ids of git and of records: an abbreviated commit id (7 to 12 lower-case hexadecimal
// digits, "3f9a2b7c1d4e") and a UUID. A longer hexadecimal run is judged by the random-token test.
constexpr std::string_view ID_SOURCE =
    R"(^(?:[0-9a-f]{7,12}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$)";
// E-mail addresses: "dev2024@example.com".
constexpr std::string_view EMAIL_SOURCE =
    R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.[A-Za-z]{2,}$)";
// Names in code that hold digits, of letters and digits only: camelCase from a lower-case letter
// ("sha256Sum2", "loginPageV12"), or a number that a capitalised word follows ("Base64Encoder",
// "Int32Value"). "s3cr3tpw", "Winter2024" and "P4ssW0rd" are none.
constexpr std::string_view CODE_NAME_SOURCE =
    R"(^(?:[a-z][a-z0-9]*(?:[A-Z][a-z0-9]*)+|[A-Za-z0-9]*[0-9][A-Z][a-z]{2,}[A-Za-z0-9]*)$)";
// Dates and times: "2024-03-15", "2024-03-15T09:30:00Z", "09:30", "9:30pm", "15-Mar-2024".
constexpr std::string_view DATE_SOURCE =
    R"(^(?:[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:[Zz]|[+-][0-9]{2}:?[0-9]{2})?)?|[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?(?:[aApP][mM])?|[0-9]{1,2}-[A-Za-z]{3,9}-[0-9]{2,4})$)";

struct Compiled {
    Pattern disclosure{DISCLOSURE_SOURCE};
    Pattern secret_word{SECRET_WORD_SOURCE};
    Pattern pin_word{PIN_WORD_SOURCE};
    Pattern quoted_passphrase{QUOTED_PASSPHRASE_SOURCE};
    Pattern version{VERSION_SOURCE};
    Pattern technical_name{TECHNICAL_NAME_SOURCE};
    Pattern id{ID_SOURCE};
    Pattern email{EMAIL_SOURCE};
    Pattern code_name{CODE_NAME_SOURCE};
    Pattern date{DATE_SOURCE};
    std::vector<std::unique_ptr<Rule>> rules;

    Compiled() {
        for (const RuleSource& source : RULE_SOURCES)
            rules.push_back(std::make_unique<Rule>(source.pattern, source.replacement));
    }
};

// Built by the first caller, under a one-time initialisation; read-only afterwards.
const Compiled& compiled() {
    static const Compiled patterns;
    return patterns;
}

// Each thread keeps its own match data: PCRE2 writes into it during a match.
pcre2_match_data* match_data() {
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    return holder.data;
}

// PCRE2 reads the text as UTF-8 only when it is well-formed.
std::string_view as_valid(std::string_view text, std::string& storage) {
    if (utf8::valid(text)) return text;
    storage = utf8::lossy(text);
    return storage;
}

enum class Found { Match, NoMatch, GaveUp };

// On a match, `pairs` is the number of leading groups (the whole match first) whose offsets were
// set; the slots after them hold nothing of this match.
Found match_at(const Pattern& pattern, std::string_view text, std::size_t start, pcre2_match_data* data,
               std::uint32_t* pairs = nullptr) {
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return Found::NoMatch;
    // 0: more groups than the match data holds; none of the patterns here has that many.
    if (rc <= 0) return Found::GaveUp;
    if (pairs) *pairs = static_cast<std::uint32_t>(rc);
    return Found::Match;
}

// Every non-overlapping match of one rule, left to right, replaced by its expanded template.
std::optional<std::string> apply_rule(const Rule& rule, std::string_view text) {
    pcre2_match_data* data = match_data();
    std::string out;
    std::size_t copied = 0;
    std::size_t start = 0;
    std::vector<std::optional<std::string_view>> groups;
    while (start <= text.size()) {
        std::uint32_t pairs = 0;
        const Found found = match_at(rule.pattern, text, start, data, &pairs);
        if (found == Found::GaveUp) return std::nullopt;
        if (found == Found::NoMatch) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        groups.clear();
        for (std::uint32_t i = 0; i < pairs; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) groups.emplace_back();
            else groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        }
        const std::size_t begin = ovector[0];
        const std::size_t end = ovector[1];
        out.append(text.substr(copied, begin - copied));
        out += expand(rule.replacement, groups);
        copied = end;
        if (end > begin) {
            start = end;
        } else {
            // An empty match: step over one whole character so the search moves on.
            if (end >= text.size()) break;
            const std::size_t step = utf8::sequence_length(text, end);
            start = end + (step == 0 ? 1 : step);
        }
    }
    out.append(text.substr(copied));
    return out;
}


// A token is a run of the characters of base64, base64url and hexadecimal text.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '_' || c == '-';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shannon entropy of the token's characters, in bits per character.
double bits_per_char(std::string_view token) {
    std::array<std::size_t, 256> counts{};
    for (const char c : token) ++counts[static_cast<unsigned char>(c)];
    double bits = 0;
    const double size = static_cast<double>(token.size());
    for (const std::size_t count : counts) {
        if (count == 0) continue;
        const double share = static_cast<double>(count) / size;
        bits -= share * std::log2(share);
    }
    return bits;
}

// The share of the token's characters that stand in word-like runs: an optional capital and at
// least three lower-case letters ("Users", "deploy"). Names and paths are mostly such runs; a
// random key has few.
double word_share(std::string_view token) {
    std::size_t in_words = 0;
    for (std::size_t i = 0; i < token.size();) {
        const std::size_t start = i;
        if (token[i] >= 'A' && token[i] <= 'Z') ++i;
        std::size_t end = i;
        while (end < token.size() && token[end] >= 'a' && token[end] <= 'z') ++end;
        if (end - i >= 3) {
            in_words += end - start;
            i = end;
        } else {
            i = start + 1;
        }
    }
    return static_cast<double>(in_words) / static_cast<double>(token.size());
}

bool random_token(std::string_view token) {
    constexpr std::size_t LONG = 24;
    constexpr std::size_t LONG_HEX = 32;
    if (token.size() < LONG) return false;
    const bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!digit || !letter) return false;
    if (std::all_of(token.begin(), token.end(), hex_digit)) return token.size() >= LONG_HEX && bits_per_char(token) >= 3.0;
    return bits_per_char(token) >= 3.5 && word_share(token) < 0.5;
}

// The text after the pattern rules: each rule replaces its matches in the output of the one before.
std::optional<std::string> apply_rules(std::string_view text) {
    std::string current(text);
    for (const auto& rule : compiled().rules) {
        auto next = apply_rule(*rule, current);
        if (!next) return std::nullopt;
        current = std::move(*next);
    }
    return current;
}

// Whether the whole text is a match of an anchored pattern. A word the engine gives up on is no
// such word, so it is still judged by its shape.
bool whole_match(const Pattern& pattern, std::string_view text) {
    return match_at(pattern, text, 0, match_data()) == Found::Match;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_punctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// --- Values in sentences ---------------------------------------------------------------------

// The quotes, brackets and sentence marks around a word ("(Winter2024!)", "password,", "“x”").
std::string_view without_surrounding_marks(std::string_view word) {
    constexpr std::string_view marks = "\"'`()[]{}<>,;:.?";
    constexpr std::array<std::string_view, 4> quotes = {"\u2018", "\u2019", "\u201c", "\u201d"};
    bool changed = true;
    while (changed && !word.empty()) {
        changed = false;
        if (marks.find(word.front()) != std::string_view::npos) {
            word.remove_prefix(1);
            changed = true;
        } else if (marks.find(word.back()) != std::string_view::npos) {
            word.remove_suffix(1);
            changed = true;
        }
        for (const auto quote : quotes) {
            if (word.starts_with(quote)) {
                word.remove_prefix(quote.size());
                changed = true;
            }
            if (word.ends_with(quote)) {
                word.remove_suffix(quote.size());
                changed = true;
            }
        }
    }
    return word;
}

// "https://example.com/reset?step=2": a URL whose host part holds no user or password.
bool url_without_credentials(std::string_view word) {
    const auto scheme_end = word.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 || !ascii_letter(word[0])) return false;
    for (std::size_t i = 0; i < scheme_end; ++i) {
        const char c = word[i];
        if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '.' && c != '-') return false;
    }
    const auto authority = word.substr(scheme_end + 3);
    return authority.substr(0, authority.find_first_of("/?#")).find('@') == std::string_view::npos;
}

// "~/.config/app2024/secrets.env", "src/a-1.c", "C:\\Users\\x": a word of path characters that
// starts at a root, a home or a dot, has two separators, or ends in a name with an extension.
// "admin/Winter2024" is none.
bool path_word(std::string_view word) {
    const bool drive = word.size() >= 2 && ascii_letter(word[0]) && word[1] == ':';
    if (drive) word.remove_prefix(2);
    const auto first = word.find_first_of("/\\");
    if (first == std::string_view::npos) return false;
    const bool path_characters = std::all_of(word.begin(), word.end(), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || static_cast<unsigned char>(c) >= 0x80 ||
               std::string_view("._~+@%/\\-").find(c) != std::string_view::npos;
    });
    if (!path_characters) return false;
    const auto last = word.find_last_of("/\\");
    return drive || first == 0 || word[0] == '~' || word[0] == '.' || last != first ||
           word.find('.', last) != std::string_view::npos;
}

// The shape alone: 6 or more characters, a letter, and two or more digits or a symbol other than
// - _ . / (an apostrophe, as in "user's", is none); beside PIN or passcode, 4 to 8 digits too.
bool value_shaped(std::string_view part, bool pin_sentence) {
    if (pin_sentence && part.size() >= 4 && part.size() <= 8 && std::all_of(part.begin(), part.end(), ascii_digit))
        return true;
    std::size_t characters = 0, letters = 0, digits = 0, symbols = 0;
    for (const char c : part) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
        if (ascii_letter(c)) ++letters;
        else if (ascii_digit(c)) ++digits;
        else if (ascii_punctuation(c) && std::string_view("-_./'").find(c) == std::string_view::npos) ++symbols;
    }
    return characters >= 6 && letters > 0 && (digits >= 2 || symbols > 0);
}

// A version, a date or time, a path, a URL without credentials, a commit id or UUID, an e-mail
// address, the name of a hash, cipher or encoding, or a name in code: shaped like a value, but
// none.
bool ordinary_word(std::string_view word) {
    const Compiled& patterns = compiled();
    return url_without_credentials(word) || path_word(word) || whole_match(patterns.version, word) ||
           whole_match(patterns.date, word) || whole_match(patterns.id, word) || whole_match(patterns.email, word) ||
           whole_match(patterns.technical_name, word) || whole_match(patterns.code_name, word);
}

// A word shaped like a secret's value ("Winter2024!", "s3cr3tpw"), and no ordinary word. A word
// of key-value parts ("pwd=x", "admin:Winter2024!") is one when one of its parts is.
// The shape is tested first: it is cheap, and most words fail it.
bool value_like(std::string_view word, bool pin_sentence) {
    word = without_surrounding_marks(word);
    if (word.empty()) return false;
    if (word.find_first_of("=:") == std::string_view::npos) return value_shaped(word, pin_sentence) && !ordinary_word(word);
    for (std::size_t start = 0; start <= word.size();) {
        const auto end = std::min(word.find_first_of("=:", start), word.size());
        const auto part = without_surrounding_marks(word.substr(start, end - start));
        if (value_shaped(part, pin_sentence) && !ordinary_word(part)) return !ordinary_word(word);
        start = end + 1;
    }
    return false;
}

// Clauses end at ';', a line break, and a '.' or '?' before white space or the end. A ',' or '!'
// does not end one: "Winter2024! is the password" and "the password, Winter2024!, is" are one.
bool ends_clause(std::string_view text, std::size_t i) {
    const char c = text[i];
    if (c == ';' || c == '\n' || c == '\r') return true;
    if (c != '.' && c != '?') return false;
    return i + 1 == text.size() || std::string_view(" \t\n\r\f\v").find(text[i + 1]) != std::string_view::npos;
}

// One clause that names a secret word: does it also hold a value? The marker of a rule that took
// a value already is no value.
bool clause_holds_value(std::string_view clause) {
    if (match_at(compiled().quoted_passphrase, clause, 0, match_data()) != Found::NoMatch) return true;
    std::string words(clause);
    for (auto at = words.find(MARKER); at != std::string::npos; at = words.find(MARKER, at)) words.replace(at, MARKER.size(), " ");
    const bool pin_sentence = match_at(compiled().pin_word, words, 0, match_data()) != Found::NoMatch;
    constexpr std::string_view blanks = " \t\n\v\f\r";
    for (std::size_t start = words.find_first_not_of(blanks); start != std::string::npos;) {
        const auto end = std::min(words.find_first_of(blanks, start), words.size());
        if (value_like(std::string_view(words).substr(start, end - start), pin_sentence)) return true;
        start = words.find_first_not_of(blanks, end);
    }
    return false;
}

// --- Base64 words (rule 21) ------------------------------------------------------------------

bool base64_char(char c) {
    return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (ascii_digit(c)) return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    return 63;  // '/' or '_'
}

// The text a base64 (or base64url) word encodes, when it is printable text holding ':': the form
// of HTTP Basic credentials, "user:password". None for anything else.
std::optional<std::string> decoded_text(std::string_view word) {
    std::string_view body = word;
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    const bool padded = body.size() != word.size();
    if ((padded && word.size() % 4 != 0) || body.size() % 4 == 1) return std::nullopt;
    const bool standard = body.find_first_of("+/") != std::string_view::npos;
    const bool url = body.find_first_of("-_") != std::string_view::npos;
    if (standard && url) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : body) {
        bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
        held += 6;
        if (held < 8) continue;
        held -= 8;
        const auto byte = static_cast<unsigned char>((bits >> held) & 0xFF);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) return std::nullopt;
        out += static_cast<char>(byte);
    }
    if (out.find(':') == std::string::npos || !utf8::valid(out)) return std::nullopt;
    return out;
}

// "admin:hunter2": one word, a user name (letters, digits, '.', '_', '@', '+', '-'), ':' and a
// password; not a URL, and not JSON or another text that only holds a colon.
bool credential_pair(std::string_view text) {
    if (text.find_first_of(" \t\n\r") != std::string_view::npos) return false;
    const auto colon = text.find(':');
    if (colon == 0 || colon + 1 >= text.size() || text.substr(colon + 1, 2) == "//") return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || static_cast<unsigned char>(c) >= 0x80 ||
               std::string_view("._@+-").find(c) != std::string_view::npos;
    });
}

bool names_secret_value_in(std::string_view text);

// A decoded word is judged as the text it stands for: a credential pair, or a text that the
// disclosure test, the sentence test or a pattern rule would drop or change.
bool decoded_is_secret(std::string_view decoded) {
    if (credential_pair(decoded)) return true;
    if (match_at(compiled().disclosure, decoded, 0, match_data()) != Found::NoMatch) return true;
    const auto ruled = apply_rules(decoded);
    return !ruled || *ruled != decoded || names_secret_value_in(decoded);
}

// Rule 21: each base64 word of 12 or more characters (padding included) whose decoded text is a
// secret becomes the marker.
std::string redact_base64_words(std::string_view text) {
    constexpr std::size_t SHORTEST = 12;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!base64_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && base64_char(text[end])) ++end;
        std::size_t padded = end;
        while (padded < text.size() && padded - end < 2 && text[padded] == '=') ++padded;
        const auto word = text.substr(i, padded - i);
        if (word.size() >= SHORTEST && (padded == text.size() || text[padded] != '=')) {
            if (const auto decoded = decoded_text(word); decoded && decoded_is_secret(*decoded)) {
                out.append(text.substr(copied, i - copied));
                out += MARKER;
                copied = padded;
            }
        }
        i = padded;
    }
    out.append(text.substr(copied));
    return out;
}

// The sentence test on valid UTF-8: each clause holding a secret word is judged once, so a text
// of many such words is still one pass.
bool names_secret_value_in(std::string_view text) {
    pcre2_match_data* data = match_data();
    std::size_t judged_to = 0;  // clauses before this offset are judged
    for (std::size_t start = 0; start <= text.size();) {
        const Found found = match_at(compiled().secret_word, text, start, data);
        if (found == Found::GaveUp) return true;
        if (found == Found::NoMatch) return false;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        std::size_t begin = ovector[0];
        while (begin > judged_to && !ends_clause(text, begin - 1)) --begin;
        std::size_t end = ovector[1];
        while (end < text.size() && !ends_clause(text, end)) ++end;
        if (clause_holds_value(text.substr(begin, end - begin))) return true;
        judged_to = end;
        start = end + 1;
    }
    return false;
}

// The longest a kept fact may be, in UTF-16 code units (what the UI counts as characters).
constexpr std::uint64_t MAX_FACT_UNITS = 500;

std::string_view trimmed(std::string_view text, std::string& storage) {
    if (!utf8::valid(text)) {
        storage = utf8::lossy(text);
        text = storage;
    }
    return utf8::trim_white_space(text);
}

}  // namespace

std::string expand(std::string_view template_text, const std::vector<std::optional<std::string_view>>& groups) {
    std::string out;
    std::size_t i = 0;
    while (i < template_text.size()) {
        if (template_text.compare(i, 2, "${") == 0) {
            std::size_t j = i + 2;
            std::size_t number = 0;
            while (j < template_text.size() && template_text[j] >= '0' && template_text[j] <= '9' && number < 1000) {
                number = number * 10 + static_cast<std::size_t>(template_text[j] - '0');
                ++j;
            }
            if (j > i + 2 && j < template_text.size() && template_text[j] == '}') {
                if (number < groups.size() && groups[number]) out += *groups[number];
                i = j + 1;
                continue;
            }
        }
        out += template_text[i];
        ++i;
    }
    return out;
}

bool is_disclosure(std::string_view text) {
    std::string storage;
    const std::string_view valid = as_valid(text, storage);
    // A text the engine cannot finish with is treated as a disclosure: it is dropped, never sent.
    return match_at(compiled().disclosure, valid, 0, match_data()) != Found::NoMatch;
}

bool holds_random_token(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!token_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && token_char(text[end])) ++end;
        if (random_token(text.substr(i, end - i))) return true;
        i = end;
    }
    return false;
}

std::optional<std::string> redact(std::string_view text) {
    std::string storage;
    auto ruled = apply_rules(as_valid(text, storage));
    if (!ruled) return std::nullopt;
    return redact_base64_words(*ruled);
}

bool names_secret_value(std::string_view text) {
    std::string storage;
    return names_secret_value_in(as_valid(text, storage));
}

}  // namespace memory::redact

namespace memory::extract {

std::optional<Fact> keep(const RawFact& raw) {
    using utf8::ascii_lower;
    using redact::trimmed;
    using redact::MAX_FACT_UNITS;
    std::string label_storage;
    if (ascii_lower(trimmed(raw.label, label_storage)) != "user") return std::nullopt;

    std::string category_storage;
    const std::string category = ascii_lower(trimmed(raw.category, category_storage));
    Category kept_category;
    if (category == "preference") kept_category = Category::Preference;
    else if (category == "learning") kept_category = Category::Learning;
    else return std::nullopt;

    if (redact::is_disclosure(raw.text)) return std::nullopt;

    std::string text_storage;
    auto redacted = redact::redact(trimmed(raw.text, text_storage));
    if (!redacted) return std::nullopt;
    const std::string_view text = utf8::trim_white_space(*redacted);
    if (text.empty() || report::utf16_length(text) > MAX_FACT_UNITS) return std::nullopt;
    // A value said in a sentence has no shape a rule knows; it goes with its fact. Tested after
    // the rules, so a key whose value they took keeps its fact.
    if (redact::names_secret_value(text)) return std::nullopt;
    // A credential no rule knows by its shape still never leaves in a fact.
    if (redact::holds_random_token(text)) return std::nullopt;
    return Fact{std::string(text), kept_category};
}

}  // namespace memory::extract
