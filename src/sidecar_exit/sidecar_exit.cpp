// Exit kinds, crash reports and report redaction of the sidecar.
#include "sidecar_exit/sidecar_exit.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "ground/utf8.h"

namespace sidecar_exit {
namespace {

// Turns the end of a child process into a report that can be sent and grouped. The stored error
// lines go through `sidecar_crash_report`, which picks one line, redacts and cuts it, and only
// then normalises it into the title. `exit_report` decides whether anything is reported at all and
// joins that result with the exit facts, whose kind `exit_status` reads from the process. The text
// steps are plain functions of their input, except that `redact_for_report` takes the account name
// from `account_name`, the one piece of shared state.
constexpr std::size_t REPORT_LINE_BYTES = 300;
// Added on top of the 300-byte limit: it takes 15 bytes in UTF-8, so a cut text holds at most 315
// bytes.
constexpr std::string_view TRUNCATED = "… [truncated]";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so a position holding one
// lies inside a character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The whole text when it fits, else its first `limit` bytes (moved back to the start of a
// character cut in two) and the marker.
std::string cut_for_report(std::string text) {
    if (text.size() <= REPORT_LINE_BYTES) return text;
    // `text[end]` is the first byte left out. With a three-byte character at bytes 299 to 301,
    // byte 300 is a continuation, so `end` moves to 299 and the whole character goes.
    std::size_t end = REPORT_LINE_BYTES;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    text.resize(end);
    text.append(TRUNCATED);
    return text;
}

// Wrapping punctuation kept around a normalised word.
bool is_wrapper(char c) {
    switch (c) {
        case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>':
        case '[': case ']': case '`': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// A relative path counts only when its last component holds a dot: "src/app.js" is a path, while
// "and/or" and "v1.2/notes" are not. A backslash anywhere is enough by itself.
bool looks_like_path(std::string_view core) {
    if (core == "/" || core == "~") return true;
    if (starts_with(core, "/") || starts_with(core, "~/") || starts_with(core, "./") || starts_with(core, "../"))
        return true;
    if (contains(core, "\\")) return true;
    const std::size_t slash = core.rfind('/');
    return slash != std::string_view::npos && contains(core.substr(slash + 1), ".");
}

bool is_hyphenated_uuid_at(std::string_view s, std::size_t at) {
    // Callers pass `at` within the text, so the subtraction cannot wrap, and this check keeps
    // every index of the loop in range.
    if (s.size() - at < 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_here ? s[at + i] != '-' : !is_hex(s[at + i])) return false;
    }
    return true;
}

std::string replace_uuids(std::string_view core) {
    std::string out;
    std::size_t i = 0;
    while (i < core.size()) {
        // A UUID must not touch another hex digit on either side; otherwise 36 characters out of a
        // longer run would be replaced and its remains left behind.
        const bool free_before = i == 0 || !is_hex(core[i - 1]);
        if (free_before && is_hyphenated_uuid_at(core, i) && (i + 36 == core.size() || !is_hex(core[i + 36]))) {
            out.append("<uuid>");
            i += 36;
        } else {
            out.push_back(core[i++]);
        }
    }
    return out;
}

// Hyphens count towards the 32 characters but are not enough alone: a rule of 32 hyphens has no
// hex digit and gives false.
bool is_long_hex(std::string_view s) {
    if (s.size() < 32) return false;
    bool digit = false;
    for (char c : s) {
        if (c == '-') continue;
        if (!is_hex(c)) return false;
        digit = true;
    }
    return digit;
}

// Each run of digits becomes one mark whatever its length, so "line42:7" and "line1305:12" both
// give "line<n>:<n>".
std::string replace_numbers(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] >= '0' && s[i] <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            out.append("<n>");
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// Ends a home folder's user name.
bool ends_user_name(char c) {
    switch (c) {
        case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'': case '/': case '`':
            return true;
        default:
            return false;
    }
}

std::string redact_home_folders(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t users = text.find("/Users/", pos);
        const std::size_t home = text.find("/home/", pos);
        // `npos` is the largest value, so the minimum is the earlier match, or `npos` only when
        // neither prefix is found.
        const std::size_t at = std::min(users, home);
        if (at == std::string_view::npos) break;
        const std::size_t prefix = at == users ? 7 : 6;
        std::size_t name_end = at + prefix;
        while (name_end < text.size() && !ends_user_name(text[name_end])) ++name_end;
        out.append(text.substr(pos, at - pos));
        // With no name after the prefix, as in "/home//x", there is nothing to hide and the prefix
        // is kept. Otherwise "/home/ann/x" becomes "~/x", the ending character staying for the
        // next round. `pos` moves past the prefix in both cases, so the loop ends.
        if (name_end == at + prefix) {
            out.append(text.substr(at, prefix));
        } else {
            out.push_back('~');
        }
        pos = name_end;
    }
    out.append(text.substr(pos));
    return out;
}

bool on_boundary(std::string_view s, std::size_t i) {
    return i == 0 || i >= s.size() || !is_continuation(static_cast<unsigned char>(s[i]));
}

// `name` must not be empty, or `pos` would never advance; `redact` passes only names of 3 bytes or
// more. With "ann", the text "Ann's annex" becomes "[REDACTED]'s annex", since the letter after
// the second match makes it part of a longer word.
std::string redact_account(std::string_view text, std::string_view name) {
    // Lowering only ASCII letters keeps every byte in its place, so offsets found in the lowered
    // copy are valid in `text`, from which the output is taken.
    std::string lower_text(text), lower_name(name);
    for (char& c : lower_text) c = ascii_lower(c);
    for (char& c : lower_name) c = ascii_lower(c);
    std::string out;
    std::size_t copied = 0, pos = 0;
    while (true) {
        const std::size_t at = lower_text.find(lower_name, pos);
        if (at == std::string::npos) break;
        const std::size_t end = at + name.size();
        const bool whole = on_boundary(text, at) && on_boundary(text, end) &&
                           (at == 0 || !is_ascii_alnum(text[at - 1])) &&
                           (end == text.size() || !is_ascii_alnum(text[end]));
        // When a match is not taken, `copied` stays behind and its bytes go out with the next
        // piece or the tail.
        if (whole) {
            out.append(text.substr(copied, at - copied));
            out.append("[REDACTED]");
            copied = end;
        }
        // Occurrences do not overlap, whether or not this one was taken.
        pos = end;
    }
    out.append(text.substr(copied));
    return out;
}

bool looks_like_error(std::string_view line) {
    if (contains(line, "Error:") || contains(line, "Exception:") || contains(line, "error:") || contains(line, "ERR_"))
        return true;
    if (line.size() >= 8 && starts_with(line, "Uncaught")) return true;
    return line.size() >= 5 && (starts_with(line, "FATAL") || starts_with(line, "panic"));
}

std::string choose_error_line(const std::vector<std::string>& lines) {
    // Searched from the newest line back, so the last error printed wins over earlier ones. Stack
    // frames are skipped because a frame may itself contain a word such as "Error:".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = utf8::trim_white_space(*it);
        if (starts_with(line, "at ")) continue;  // a stack frame
        if (looks_like_error(line)) return std::string(line);
    }
    // No line looked like an error: the last one that is not blank serves, and here a stack frame
    // is accepted too.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = utf8::trim_white_space(*it);
        if (!line.empty()) return std::string(line);
    }
    return "(no error line)";
}

std::string normalise_words(std::string_view line) {
    const std::string collapsed = utf8::collapse_white_space(line);
    std::string out;
    std::size_t pos = 0;
    while (pos < collapsed.size()) {
        std::size_t end = collapsed.find(' ', pos);
        if (end == std::string::npos) end = collapsed.size();
        if (!out.empty()) out.push_back(' ');
        out.append(normalise_token(std::string_view(collapsed).substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

// The last normal component of a path, as a path library names a file: trailing separators and
// "." components are passed over; "/" alone, an empty path and a path ending in ".." give none.
std::optional<std::string> last_component(std::string path) {
    while (true) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // Removing "/." can bare another separator, hence the outer loop: "/home/ann/./" shrinks
        // to "/home/ann/.", then to "/home/ann", and gives "ann".
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
            path.resize(path.size() - 2);
            if (path.empty()) return std::nullopt;
            continue;
        }
        break;
    }
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

}  // namespace

std::string ExitKind::label() const {
    switch (kind) {
        case Kind::exited: return "code " + std::to_string(value);
        case Kind::signaled: return "signal " + std::to_string(value);
        case Kind::unknown: break;
    }
    return "unknown";
}

ExitKind exit_status(process::Child& child) {
    auto waited = child.wait(std::chrono::milliseconds(2000));
    if (!waited || !*waited) return ExitKind::unknown();
    const process::ExitStatus& status = **waited;
    // The signal is tested first, so a status that carries one is never reported as an exit code.
    // Code 0 counts as a known exit.
    if (status.signal > 0) return ExitKind::signaled(status.signal);
    if (status.code >= 0) return ExitKind::exited(status.code);
    return ExitKind::unknown();
}

std::string normalise_token(std::string_view word) {
    std::size_t start = 0;
    while (start < word.size() && is_wrapper(word[start])) ++start;
    // A word made only of wrappers is returned as it is, which also leaves `core` with at least
    // one character below.
    if (start == word.size()) return std::string(word);
    std::size_t end = word.size();
    while (end > start && is_wrapper(word[end - 1])) --end;
    const std::string_view prefix = word.substr(0, start);
    const std::string_view core = word.substr(start, end - start);
    const std::string_view suffix = word.substr(end);

    std::string normal;
    // Paths are tested first, so digits inside them vanish with the rest: "(/srv/app.js:10:5)"
    // gives "(<path>)", not a path with "<n>" marks.
    if (looks_like_path(core)) {
        normal = "<path>";
    } else {
        normal = replace_uuids(core);
        // Once a UUID was replaced, the "<" in its mark keeps the word from passing as long hex,
        // so the mark survives. Numbers come last, or they would break up the hex runs.
        normal = is_long_hex(normal) ? std::string("<hex>") : replace_numbers(normal);
    }
    std::string out(prefix);
    out.append(normal);
    out.append(suffix);
    return out;
}

std::string redact(std::string_view text, const std::optional<std::string>& account) {
    // Home folders go first, so "/home/ann/x" turns into "~/x" before the name is searched for.
    // Names under 3 bytes are left alone, as they would match too many ordinary words.
    std::string out = redact_home_folders(text);
    if (account && account->size() >= 3) out = redact_account(out, *account);
    return out;
}

// Redaction comes before the cut: a cut through a name would leave a fragment that no longer
// matches it.
std::string redact_for_report(std::string_view text) { return cut_for_report(redact(text, account_name())); }

const std::optional<std::string>& account_name() {
    // Made once and never destroyed: reader threads still redact reports while the process
    // exits, after the destructors of statics have run.
    static const auto* const name = [] {
        std::optional<std::string> home = env_text("HOME");
        // USERPROFILE is only tried when HOME gives no text. A HOME of "/" is text, so it ends in
        // no name rather than in a second try.
        if (!home) home = env_text("USERPROFILE");
        return new std::optional<std::string>(home ? last_component(*home) : std::nullopt);
    }();
    return *name;
}

SidecarCrashReport sidecar_crash_report(const std::vector<std::string>& lines, std::optional<std::size_t> line_count) {
    SidecarCrashReport report;
    report.error_line = redact_for_report(choose_error_line(lines));
    // Built from the redacted line, so the title and the fingerprint made from it hold the same
    // replacements.
    report.normalised_error_line = normalise_words(report.error_line);
    report.title = "Sidecar crashed: ";
    report.title.append(report.normalised_error_line);
    report.line_count = line_count.value_or(lines.size());
    return report;
}

std::optional<ExitReport> exit_report(bool stop_requested, bool superseded,
                                      const std::optional<SidecarCrashReport>& crash, const ExitFacts& facts) {
    if (stop_requested) return std::nullopt;
    // A superseded sidecar's plain exit is expected, but its error output is still worth a report.
    if (!crash && superseded) return std::nullopt;
    ExitReport report;
    report.extras.emplace_back("exit", facts.kind.label());
    report.extras.emplace_back("uptime_s", facts.uptime_s);
    report.extras.emplace_back("closed_turns", facts.closed_turns);
    if (crash) {
        report.message = crash->title;
        report.extras.emplace_back("error_line", crash->error_line);
        report.extras.emplace_back("stderr_lines", crash->line_count);
        // Exit kind and uptime are left out of the grouping, so the same error groups together
        // however the process ended. Without error output, the exit label is all there is to group
        // by.
        report.fingerprint = {"sidecar-crash", crash->normalised_error_line};
    } else {
        report.message = "Sidecar exited unexpectedly";
        report.fingerprint = {"sidecar-exit", facts.kind.label()};
    }
    return report;
}

}  // namespace sidecar_exit
