// Inside the redaction of extracted facts: the compiled-pattern helpers that redact.cpp and
// redact_readings.cpp share, and the readings of a fact's lines (YAML blocks, tables, command
// lines) that the rules cannot express as one pattern. Only src/memory/redact*.cpp include it.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace memory::redact::detail {

// Every pattern is fixed text; a compile failure is a fault of these files, caught by their tests.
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
                                   std::string(reinterpret_cast<const char*>(text.data())) + " at " +
                                   std::to_string(offset));
        }
        // The JIT is only a speed-up: where it is missing the interpreter gives the same matches.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() { pcre2_code_free(code); }
};

// Each thread keeps its own match data: PCRE2 writes into it during a match.
inline pcre2_match_data* match_data() {
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(24, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    return holder.data;
}

enum class Found { Match, NoMatch, GaveUp };

// On a match, `pairs` is the number of leading groups (the whole match first) whose offsets were
// set; the slots after them hold nothing of this match. The text must be valid UTF-8.
inline Found match_at(const Pattern& pattern, std::string_view text, std::size_t start, pcre2_match_data* data,
                      std::uint32_t* pairs = nullptr) {
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return Found::NoMatch;
    // 0: more groups than the match data holds; none of the patterns here has that many.
    if (rc <= 0) return Found::GaveUp;
    if (pairs) *pairs = static_cast<std::uint32_t>(rc);
    return Found::Match;
}

// True when the whole text names a secret, as a key, a column or a variable does: "password",
// "DB_PASSWORD", "apiKey", "API key", "Passwort", "mot de passe", "пароль", "SMTP_PASS".
bool secret_name(std::string_view name);

// The readings of a fact's lines, each one pass over the text (valid UTF-8):
// - a YAML block scalar ("password: |" or ">-" and the like) under a secret key: the block's lines;
// - a Kubernetes-style pair ("name: DB_PASSWORD", then "value: …" on the next line): the value;
// - a table whose header names a secret in a column ("| host | password |"): that column's cells
//   in the rows below;
// - the credential flags and arguments of common command-line clients (`mysql -p…`, `docker login
//   -p …`, `sshpass -p …`, `redis-cli -a …`, `htpasswd -b …`, `curl -u user:…`, `sqlplus
//   user/…@db`, `openssl -passin pass:…`, `keytool -storepass …`, `set -x NAME …`, the value
//   piped into `--password-stdin`, and long flags such as `--password …` for any command).
// Each value becomes the marker; everything else stays byte for byte.
std::string read_lines(std::string_view text);

}  // namespace memory::redact::detail
