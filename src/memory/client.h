// The memory service client: the extraction prompt (cached for an hour in the process), the
// upload of extracted facts in chunks of 50, and the request discipline every memory request
// follows (the memories list fetch of the cache included): a bearer token, one refresh and one
// retry when the service answers 401, and a fixed set of error texts.
//
// Requests go through the shared API client (`tolvane_http::send`, 30 s each) to
// `tolvane_http::api_url` of GET "/memories/extraction-prompt", POST "/memories/facts" and GET
// "/memories". The client writes no log lines and never logs a token, a prompt or a fact.
//
// Thread-safety: every function may be called from any thread; requests block, so they run on
// pool threads. `PROMPT` is held only to read or replace its entry, never across a request. Any
// number of requests may run at once.
//
// Error texts: "signed out" (no token at the start), the token function's own text, "unauthorized,
// and no token to retry with", "unauthorized after a token refresh", "network_error: <why>",
// "decode_error: <why>", the service error of `tolvane_http::api_error` ("server_error: <detail>",
// "forbidden: <message>", ...), "the session changed to another account".
//
// - Service client (`src/memory/client`): `tolvane_http::send` to `api_url`, errors by `api_error`;
//   the bearer header is added per attempt, and `with_refresh` (a header template) retries once
//   after `client::refresh` (a hook over `auth::refresh_tolvane_access_token`). `get_json` decodes
//   with a caller's decoder and prefixes "decode_error: ". `PROMPT` (a `tasks::Guarded`) is read
//   and replaced under its lock only; ages come from the `client::now` hook (the steady clock;
//   tests move it), which the cache uses too. `post_facts` checks the token's user and organization
//   against the owner before every attempt, the retry included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "memory/facts.h"
#include "memory/owner.h"
#include "tasks/sync.h"

namespace memory::prompt {

// The answer of the extraction-prompt endpoint: `fenceTag`, `version`, `prompt`, all required
// strings; unknown keys skipped.
struct ExtractionPrompt {
    std::string fence_tag;
    std::string version;
    std::string prompt;
    bool operator==(const ExtractionPrompt&) const = default;
};

// Decodes the body; fails with the reader's or the field's text (without "decode_error: ").
tolvane::Result<ExtractionPrompt> decode_prompt(std::string_view body);

}  // namespace memory::prompt

namespace memory::client {

using Clock = std::chrono::steady_clock;

// The monotonic clock memory reads (the prompt's age here, the cache's age in cache.h); tests set
// another body to move time without sleeping.
extern tolvane::Hook<Clock::time_point()> now;
// The refresh run after a 401: `auth::refresh_tolvane_access_token` (a new token, or none).
extern tolvane::Hook<std::optional<std::string>()> refresh;

inline constexpr std::size_t CHUNK = 50;
inline constexpr std::chrono::seconds PROMPT_LIFETIME{3600};
inline constexpr const char* PROMPT_PATH = "/memories/extraction-prompt";
inline constexpr const char* FACTS_PATH = "/memories/facts";
inline constexpr const char* MEMORIES_PATH = "/memories";

// One cached prompt and when it was fetched.
struct CachedPrompt {
    prompt::ExtractionPrompt prompt;
    Clock::time_point fetched_at;
};
// The process-wide prompt cache; empty at start-up, replaced by every successful fetch.
extern tasks::Guarded<std::optional<CachedPrompt>> PROMPT;
// The held lock of PROMPT.
tasks::Guarded<std::optional<CachedPrompt>>::Locked lock_prompt();
// A copy of the cached prompt when its age in whole seconds (0 when the clock reads earlier) is
// at most 3599; else none.
std::optional<prompt::ExtractionPrompt> fresh_prompt(const std::optional<CachedPrompt>& cached, Clock::time_point at);

// The range of transcript turn seqs the facts came from: {"from":..,"to":..}.
struct SeqRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// What the memory writer hands to `send_facts`.
struct Submission {
    Owner owner;
    std::string conversation_id;
    std::string prompt_version;
    std::vector<extract::Fact> facts;
    std::string agent_id;  // harness id, "claude-code", "codex", ...
    SeqRange source;
};

// The failure of one request attempt: the service answered 401, or any other failure as text.
struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
};
using CallError = std::variant<Unauthorized, std::string>;

// The extraction prompt: the cached copy while fresh, else fetched (first token, one refresh on
// 401) and cached. A failed fetch leaves the cache as it was and is the result.
tolvane::Result<prompt::ExtractionPrompt> extraction_prompt();
// GET the prompt with this token.
tolvane::Result<prompt::ExtractionPrompt, CallError> fetch_extraction_prompt(const std::string& token);

// Posts the submission's facts in chunks of 50, in order, one after another; the first failure
// stops the rest and is the result (chunks already accepted stay). No facts: nothing is sent (but
// "signed out" still fails).
tolvane::Status send_facts(const Submission& submission);
// One body per chunk of 50: {"conversationId","agentId","promptVersion","facts":[{"text",
// "category","sourceSeq":{"from","to"}}...]}.
std::vector<nlohmann::ordered_json> facts_bodies(const Submission& submission);
// One chunk with one refresh and retry on 401: the token that worked, or the error text.
tolvane::Result<std::string> submit_facts(const std::string& url, const std::string& token,
                                          const Submission& submission, const nlohmann::ordered_json& body);
// One attempt; nothing is sent ("the session changed to another account") when the token names
// no user or organization, or another than `owner`.
tolvane::Result<std::monostate, CallError> post_facts(const std::string& url, const std::string& token,
                                                      const Owner& owner, const nlohmann::ordered_json& body);

// One GET attempt: the body of a 2xx answer. Decoding is the caller's (`get_json`).
tolvane::Result<std::string, CallError> get_body(const std::string& url, const std::string& token);
// One GET attempt decoded with `decode`; a decode failure is "decode_error: <its text>".
template <class T>
tolvane::Result<T, CallError> get_json(const std::string& url, const std::string& token,
                                       tolvane::Result<T> (*decode)(std::string_view body)) {
    auto body = get_body(url, token);
    if (!body) return tolvane::Err<CallError>{std::move(body).error()};
    auto value = decode(*body);
    if (!value) return tolvane::Err<CallError>{CallError{"decode_error: " + std::move(value).error()}};
    return std::move(value).value();
}
// One POST attempt of a compact JSON body; a 2xx succeeds without reading the body.
tolvane::Result<std::monostate, CallError> post_json(const std::string& url, const std::string& token,
                                                     const nlohmann::ordered_json& body);

// A request's value and the token that got it.
template <class T>
struct WithToken {
    T value;
    std::string token;
};
// The text of a call error ("unauthorized" never reaches a caller: `with_refresh` turns it).
std::string error_text(const CallError& error);

// Runs `request` with `token`; on 401 runs `refresh` once and, with a new token, the request once
// more. Errors: "unauthorized, and no token to retry with", "unauthorized after a token refresh",
// or the request's own text.
template <class T>
tolvane::Result<WithToken<T>> with_refresh(const std::string& token,
                                           const std::function<tolvane::Result<T, CallError>(const std::string&)>& request,
                                           const std::function<std::optional<std::string>()>& refresh) {
    auto first = request(token);
    if (first) return WithToken<T>{std::move(first).value(), token};
    if (!std::holds_alternative<Unauthorized>(first.error())) return tolvane::fail(error_text(first.error()));
    auto fresh = refresh();
    if (!fresh) return tolvane::fail("unauthorized, and no token to retry with");
    auto second = request(*fresh);
    if (second) return WithToken<T>{std::move(second).value(), *fresh};
    if (std::holds_alternative<Unauthorized>(second.error())) return tolvane::fail("unauthorized after a token refresh");
    return tolvane::fail(error_text(second.error()));
}

// The first token of an operation: the stored token (refreshed first when it expires within 60 s);
// "signed out" for none, the token function's own text for an error.
tolvane::Result<std::string> first_token();

}  // namespace memory::client
