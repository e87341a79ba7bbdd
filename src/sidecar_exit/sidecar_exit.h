// How a sidecar ended, and the report of an unexpected end: the exit kind, the crash report made
// from its error output, and the redaction that keeps home folders and the account name out of
// every report text (the git runner's setup report uses it too).
//
// Thread-safety: every function may be called from any thread; `account_name` is computed once per
// process under a once-only guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/process.h"

namespace sidecar_exit {

// How the process ended.
struct ExitKind {
    enum class Kind { exited, signaled, unknown };
    Kind kind = Kind::unknown;
    int value = 0;  // the exit code or the signal number

    static ExitKind exited(int code) { return {Kind::exited, code}; }
    static ExitKind signaled(int signal) { return {Kind::signaled, signal}; }
    static ExitKind unknown() { return {}; }
    // "code N", "signal N" or "unknown".
    std::string label() const;
};

// Waits at most 2 s for the child to end. A failed wait or the deadline passing gives unknown:
// the child is then left running (the process module's reaper collects it when it ends).
ExitKind exit_status(process::Child& child);

// What the end of one sidecar's output found.
struct ExitFacts {
    ExitKind kind;
    std::uint64_t uptime_s = 0;
    std::size_t closed_turns = 0;
};

// Made from the error output when it holds at least one line.
struct SidecarCrashReport {
    std::string title;                  // "Sidecar crashed: " and the normalised error line
    std::string normalised_error_line;  // each word passed through `normalise_token`
    std::string error_line;             // the chosen line, redacted, at most 300 bytes plus a marker
    std::size_t line_count = 0;         // every line the error output held
};

// Chooses the error line among `lines` (the lines kept, oldest first) and builds the report.
// `line_count` is the number of lines read in all, which may exceed those kept; absent, the
// number of `lines`.
SidecarCrashReport sidecar_crash_report(const std::vector<std::string>& lines,
                                        std::optional<std::size_t> line_count = std::nullopt);

// One blank-free word with paths, UUIDs, long hex runs and numbers replaced by "<path>",
// "<uuid>", "<hex>" and "<n>", so reports of one failure group together whatever its details.
std::string normalise_token(std::string_view word);

// `text` with each home folder ("/Users/<name>" or "/home/<name>") written "~", and then, when an
// account name of at least 3 bytes is given, each whole-word occurrence of it (ASCII letter case
// ignored) written "[REDACTED]".
std::string redact(std::string_view text, const std::optional<std::string>& account_name);

// `redact` with this process's account name, then cut to 300 bytes on a character boundary with
// "… [truncated]" appended when longer.
std::string redact_for_report(std::string_view text);

// The last component of HOME (or of USERPROFILE when HOME is unset or not text); none when neither
// gives one. Computed on first use and never changed.
const std::optional<std::string>& account_name();

// What is sent to the crash-report service.
struct ExitReport {
    std::string message;
    std::vector<std::string> fingerprint;
    // In order: exit, uptime_s, closed_turns, then error_line and stderr_lines with a crash report.
    std::vector<std::pair<std::string, nlohmann::json>> extras;
};

// None after a requested stop, and for a superseded sidecar that wrote no error output.
std::optional<ExitReport> exit_report(bool stop_requested, bool superseded,
                                      const std::optional<SidecarCrashReport>& crash,
                                      const ExitFacts& facts);

}  // namespace sidecar_exit
