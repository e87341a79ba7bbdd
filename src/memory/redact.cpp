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

#include "lib/utf8.h"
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
constexpr std::array<RuleSource, 19> RULE_SOURCES{{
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
}};

struct Compiled {
    Pattern disclosure{DISCLOSURE_SOURCE};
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
    std::string current(as_valid(text, storage));
    for (const auto& rule : compiled().rules) {
        auto next = apply_rule(*rule, current);
        if (!next) return std::nullopt;
        current = std::move(*next);
    }
    return current;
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
    // A credential no rule knows by its shape still never leaves in a fact.
    if (redact::holds_random_token(text)) return std::nullopt;
    return Fact{std::string(text), kept_category};
}

}  // namespace memory::extract
