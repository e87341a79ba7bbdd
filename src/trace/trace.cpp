// Command traces over the crash-report client: spans are collected in their transaction and the
// transaction goes out as one envelope when its root finishes.
#include "trace/trace.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "observability/crash_client.h"
#include "observability/observability.h"

namespace trace {
namespace {

bool is_lower_hex(std::string_view s) {
    // An empty text passes, so the caller has to check the length first, as parse_sentry_trace
    // does.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool usable_header_value(std::string_view v) {
    // Bytes above 0x7e fail whether char is signed or not: as negative values they fall below
    // 0x20, as positive ones they exceed the upper bound.
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Only the header's own name is lowercased, so `name` must be given in lower case. A match whose
// value is unusable is passed over, and a later duplicate can still answer.
std::optional<std::string> header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) == name[i];
        if (same && usable_header_value(v)) return v;
    }
    return std::nullopt;
}

// One transaction: its client, its sampling decision and the children finished so far.
struct TransactionState {
    std::shared_ptr<observability::Client> client;
    bool sampled = false;
    std::mutex mutex;  // guards `record` and `finished`
    observability::Transaction record;
    // Set when the root finishes; children that finish afterwards are no longer added.
    bool finished = false;
};

}  // namespace

// One timed step. Parent and children share the transaction, which keeps it alive until the last
// span is gone; only the root's finish sends it.
struct Trace::Span {
    std::shared_ptr<TransactionState> transaction;
    bool root = false;
    bool finished = false;
    observability::Span record;
};

std::optional<SentryTrace> parse_sentry_trace(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // 32 trace digits, a dash and 16 span digits make 49; a dash and a sampling digit make 51.
    // This check also keeps the fixed indexes below in range.
    if (value.size() != 49 && value.size() != 51) return std::nullopt;
    if (value[32] != '-') return std::nullopt;
    SentryTrace t{std::string(value.substr(0, 32)), std::string(value.substr(33, 16)), std::nullopt};
    if (!is_lower_hex(t.trace_id) || !is_lower_hex(t.parent_span_id)) return std::nullopt;
    if (value.size() == 51) {
        if (value[49] != '-' || (value[50] != '0' && value[50] != '1')) return std::nullopt;
        t.sampled = value[50] == '1';
    }
    return t;
}

std::vector<std::pair<std::string, std::string>> trace_pairs(const Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* name : {"sentry-trace", "baggage"})
        if (auto v = header(headers, name)) out.emplace_back(name, *v);
    return out;
}

std::string repository_path(std::string_view file) {
    std::string path(file);
    std::replace(path.begin(), path.end(), '\\', '/');
    constexpr std::string_view root = TOLVANE_SOURCE_DIR;
    // The slash test stops a sibling folder from matching: with root "/w/app", "/w/app/src/a.cpp"
    // becomes "src/a.cpp", while "/w/application/a.cpp" stays whole.
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
        path.erase(0, root.size() + 1);
    return path;
}

Trace& Trace::operator=(Trace&& other) noexcept {
    if (this != &other) {
        // The span held so far is finished first, or its timing would be lost when the pointer is
        // replaced.
        finish();
        span_ = std::move(other.span_);
    }
    return *this;
}

Trace::~Trace() {
    // An exception leaving a destructor would end the program, so a failed send is swallowed here.
    try {
        finish();
    } catch (...) {
    }
}

Trace Trace::continue_from(const Headers& headers, std::string_view name, Where where) {
    auto client = observability::bound_client();
    if (!client) return {};
    std::optional<SentryTrace> incoming;
    for (const auto& [key, value] : trace_pairs(headers))
        if (key == "sentry-trace") incoming = parse_sentry_trace(value);
    // Without a valid incoming header the trace stays empty, and its other methods then do
    // nothing.
    if (!incoming) return {};

    auto tx = std::make_shared<TransactionState>();
    // The caller's decision wins; the local rate counts only when the header has no sampling
    // digit. The client is read here, so it may be moved only afterwards.
    tx->sampled = incoming->sampled.value_or(observability::sample(client->options().traces_sample_rate));
    tx->client = std::move(client);
    tx->record.name = std::string(name);

    auto span = std::make_shared<Span>();
    span->transaction = tx;
    span->root = true;
    span->record.trace_id = incoming->trace_id;
    span->record.parent_span_id = incoming->parent_span_id;
    span->record.span_id = observability::new_span_id();
    span->record.op = "command";
    span->record.start = std::chrono::system_clock::now();
    return of(std::move(span), where);
}

Trace Trace::child(std::string_view step, Where where) const {
    if (!span_) return {};
    auto span = std::make_shared<Span>();
    span->transaction = span_->transaction;
    span->record.trace_id = span_->record.trace_id;
    span->record.parent_span_id = span_->record.span_id;
    span->record.span_id = observability::new_span_id();
    span->record.op = std::string(step);
    span->record.description = std::string(step);
    span->record.start = std::chrono::system_clock::now();
    return of(std::move(span), where);
}

Trace Trace::of(std::shared_ptr<Span> span, Where where) {
    auto& data = span->record.data;
    // Launch attributes go in first, so the code location wins if a key occurs in both.
    for (const auto& [key, value] : observability::launch_attributes()) data[key] = value;
    data["code.file.path"] = repository_path(where.file);
    data["code.line.number"] = where.line;
    Trace t;
    t.span_ = std::move(span);
    return t;
}

void Trace::set_outcome(bool failed) {
    if (span_) span_->record.status = failed ? "internal_error" : "ok";
}

void Trace::set_count(std::string_view key, std::int64_t count) {
    if (span_) span_->record.data[std::string(key)] = count;
}

void Trace::finish() {
    // Makes a second call harmless, such as the destructor's after an explicit finish.
    if (!span_ || span_->finished) return;
    span_->finished = true;
    span_->record.end = std::chrono::system_clock::now();
    auto& tx = *span_->transaction;
    if (!span_->root) {
        std::lock_guard lock(tx.mutex);
        // A child outliving its root is dropped, because the root has already copied the record.
        if (!tx.finished) tx.record.spans.push_back(span_->record);
        return;
    }
    observability::Transaction done;
    {
        std::lock_guard lock(tx.mutex);
        tx.finished = true;
        tx.record.root = span_->record;
        // Copied under the lock and sent after it is released, so children finishing on other
        // threads don't wait for the client.
        done = tx.record;
    }
    if (tx.sampled) tx.client->capture_transaction(done);
}

}  // namespace trace
