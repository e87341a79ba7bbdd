// Command traces: a performance transaction of the crash-report service that continues the trace
// the UI started for the same user action (its "sentry-trace" and "baggage" request headers),
// with child spans for the command's steps. Every span carries the launch attributes and the
// source position that made it.
//
// An empty trace (no usable "sentry-trace" header, or crash reports disabled) does nothing on
// every operation, so callers use a trace without testing it.
//
// Thread-safety: a trace belongs to one task at a time and moves with the work; it is never used
// from two threads at once. Children of one transaction may finish on different threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trace {

// Request headers as the bridge hands them over (names in any case).
using Headers = std::map<std::string, std::string>;

// "<32 hex trace id>-<16 hex span id>[-<0|1>]"
struct SentryTrace {
    std::string trace_id;
    std::string parent_span_id;
    std::optional<bool> sampled;
};
std::optional<SentryTrace> parse_sentry_trace(std::string_view value);

// ("sentry-trace", value) and ("baggage", value), in that order, each only when present with a
// usable value: only tabs and the visible ASCII characters from space to tilde. Names are matched
// without regard to case.
std::vector<std::pair<std::string, std::string>> trace_pairs(const Headers& headers);

// `file` relative to the repository root, with forward slashes; unchanged when it lies elsewhere.
std::string repository_path(std::string_view file);

// The source position of a caller, taken as a default argument: `Where where = Where::here()`.
// Built on the compilers' position builtins rather than std::source_location, which some standard
// libraries offer only with newer compilers (libstdc++ 12 with clang 14 has none).
struct Where {
    const char* file;
    unsigned line;
    static constexpr Where here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return {file, line};
    }
};

class Trace {
public:
    Trace() = default;  // empty
    Trace(Trace&& other) noexcept = default;
    Trace& operator=(Trace&& other) noexcept;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace();  // finishes an open trace

    // Continues the incoming trace as a transaction named `name` with the operation "command".
    // Its decision to sample is followed; without one the traces sample rate decides. A
    // transaction that is not sampled is kept (so its children exist) but never sent.
    static Trace continue_from(const Headers& headers, std::string_view name,
                               Where where = Where::here());

    // A child span with `step` as operation and description; empty for an empty trace.
    Trace child(std::string_view step,
                Where where = Where::here()) const;

    // Status "internal_error" when failed, else "ok".
    void set_outcome(bool failed);
    // One data entry with a number.
    void set_count(std::string_view key, std::int64_t count);
    // Ends the span now; a transaction is then sent when sampled. Later calls do nothing.
    void finish();

    bool active() const { return span_ != nullptr; }
    explicit operator bool() const { return active(); }

    struct Span;

private:
    // Puts the launch attributes and the source position on the span and wraps it.
    static Trace of(std::shared_ptr<Span> span, Where where);
    std::shared_ptr<Span> span_;
};

}  // namespace trace
