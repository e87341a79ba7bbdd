// The memory service client: the cached extraction prompt, the chunked fact upload and the request
// discipline (bearer token, one refresh and retry on 401, fixed error texts).
#include "memory/client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/claims.h"
#include "auth/tokens.h"
#include "http/http.h"
#include "json/json.h"
#include "tolvane_http/tolvane_http.h"

namespace memory::prompt {
// Gets the extraction prompt over GET and uploads facts over POST, both through one attempt
// function that sorts an answer into a response, a 401 or an error text. The single-attempt
// functions keep a 401 distinct from text because with_refresh, which wraps them, decides on that
// difference whether to refresh and try again. The two outer operations, extraction_prompt and
// send_facts, take their starting token from first_token. The state shared between calls is the
// cached prompt, read and replaced under its lock, and the two hooks.
tolvane::Result<ExtractionPrompt> decode_prompt(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return tolvane::fail(parsed.error().text());
    if (!parsed->is_object()) {
        return tolvane::fail("invalid type: " + json::describe(*parsed) + ", expected struct ExtractionPrompt");
    }
    ExtractionPrompt out;
    // Fields are read in this order and the first bad one ends the decode, so a body that lacks
    // both version and prompt is reported for version.
    for (auto [key, field] : {std::pair{"fenceTag", &out.fence_tag}, std::pair{"version", &out.version},
                              std::pair{"prompt", &out.prompt}}) {
        auto text = json::required_string(*parsed, key);
        if (!text) return tolvane::fail(std::move(text).error());
        *field = std::move(text).value();
    }
    return out;
}

}  // namespace memory::prompt

namespace memory::client {

tolvane::Hook<Clock::time_point()> now{[] { return Clock::now(); }};
tolvane::Hook<std::optional<std::string>()> refresh{[] { return auth::refresh_tolvane_access_token(); }};

tasks::Guarded<std::optional<CachedPrompt>> PROMPT;

tasks::Guarded<std::optional<CachedPrompt>>::Locked lock_prompt() { return PROMPT.lock(); }

std::optional<prompt::ExtractionPrompt> fresh_prompt(const std::optional<CachedPrompt>& cached,
                                                     Clock::time_point at) {
    if (!cached) return std::nullopt;
    // Clock points are compared before subtracting so that an entry stamped later than the given
    // time counts as age 0, not as a negative age. The cast drops the fraction: 3599.9 s becomes
    // 3599 and is still fresh, while 3600 s is stale.
    const auto age = at > cached->fetched_at
                         ? std::chrono::duration_cast<std::chrono::seconds>(at - cached->fetched_at)
                         : std::chrono::seconds(0);
    if (age >= PROMPT_LIFETIME) return std::nullopt;
    return cached->prompt;
}

std::string error_text(const CallError& error) {
    if (const auto* text = std::get_if<std::string>(&error)) return *text;
    return "unauthorized";
}

tolvane::Result<std::string> first_token() {
    auto token = auth::get_tolvane_access_token();
    if (!token) return tolvane::fail(std::move(token).error());
    // The result wraps an optional. A failed call has already returned above; an empty optional
    // means there is no token, which gets its own text. Hence the double dereference below.
    if (!*token) return tolvane::fail("signed out");
    return **token;
}

namespace client_impl {

// One request attempt: the answer of any status but 401, or the failure as a `CallError`.
tolvane::Result<http::Response, CallError> attempt(http::Request request, const std::string& token) {
    // The request is taken by value and its callers build a new one per attempt, so a retry
    // carries just the new token and not a second Authorization header.
    request.headers.emplace(request.headers.begin(), "Authorization", "Bearer " + token);
    auto response = tolvane_http::send(std::move(request));
    if (!response) return tolvane::Err<CallError>{CallError{"network_error: " + response.error()}};
    // This must come before the general status test. There a 401 would become plain text, and
    // with_refresh would give up instead of refreshing.
    if (response->status == 401) return tolvane::Err<CallError>{CallError{Unauthorized{}}};
    if (response->status < 200 || response->status > 299) {
        return tolvane::Err<CallError>{CallError{tolvane_http::api_error(*response)}};
    }
    return std::move(response).value();
}

}  // namespace client_impl

tolvane::Result<std::string, CallError> get_body(const std::string& url, const std::string& token) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    auto response = client_impl::attempt(std::move(request), token);
    if (!response) return tolvane::Err<CallError>{std::move(response).error()};
    return std::move(response->body);
}

tolvane::Result<std::monostate, CallError> post_json(const std::string& url, const std::string& token,
                                                     const nlohmann::ordered_json& body) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::compact(body);
    auto response = client_impl::attempt(std::move(request), token);
    if (!response) return tolvane::Err<CallError>{std::move(response).error()};
    return std::monostate{};
}

tolvane::Result<prompt::ExtractionPrompt, CallError> fetch_extraction_prompt(const std::string& token) {
    return get_json<prompt::ExtractionPrompt>(tolvane_http::api_url(PROMPT_PATH), token, &prompt::decode_prompt);
}

tolvane::Result<prompt::ExtractionPrompt> extraction_prompt() {
    {
        // The inner block ends the lock before the token lookup and the fetch. Callers that find
        // the entry stale at the same time therefore each fetch, and the last to store wins.
        auto cached = lock_prompt();
        if (auto fresh = fresh_prompt(*cached, now())) return std::move(*fresh);
    }
    auto token = first_token();
    if (!token) return tolvane::fail(std::move(token).error());
    auto fetched = with_refresh<prompt::ExtractionPrompt>(*token, &fetch_extraction_prompt, [] { return refresh(); });
    if (!fetched) return tolvane::fail(std::move(fetched).error());
    // The age counts from the end of the fetch, not from its start. The clock is read in its own
    // statement, before the lock is taken.
    const Clock::time_point at = now();
    *lock_prompt() = CachedPrompt{fetched->value, at};
    // Moving is fine here because the cache entry above was given its own copy.
    return std::move(fetched->value);
}

std::vector<nlohmann::ordered_json> facts_bodies(const Submission& submission) {
    // One range is built for the whole submission and copied into each fact, so a fact does not
    // tell which turn inside the range it came from.
    nlohmann::ordered_json source = nlohmann::ordered_json::object();
    source["from"] = submission.source.from;
    source["to"] = submission.source.to;
    std::vector<nlohmann::ordered_json> bodies;
    // With 120 facts the chunks are 0 to 50, 50 to 100 and 100 to 120, giving bodies of 50, 50 and
    // 20 facts. An empty list never enters the loop and gives no bodies.
    for (std::size_t start = 0; start < submission.facts.size(); start += CHUNK) {
        const std::size_t end = std::min(submission.facts.size(), start + CHUNK);
        nlohmann::ordered_json facts = nlohmann::ordered_json::array();
        for (std::size_t i = start; i < end; ++i) {
            const extract::Fact& fact = submission.facts[i];
            nlohmann::ordered_json one = nlohmann::ordered_json::object();
            one["text"] = fact.text;
            one["category"] = std::string(extract::category_name(fact.category));
            one["sourceSeq"] = source;
            facts.push_back(std::move(one));
        }
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["conversationId"] = submission.conversation_id;
        body["agentId"] = submission.agent_id;
        body["promptVersion"] = submission.prompt_version;
        body["facts"] = std::move(facts);
        bodies.push_back(std::move(body));
    }
    return bodies;
}

tolvane::Result<std::monostate, CallError> post_facts(const std::string& url, const std::string& token,
                                                      const Owner& owner, const nlohmann::ordered_json& body) {
    const auth::UserAndOrganization account = auth::token_user_and_organization(token);
    if (!account.user_id || !account.organization_id || *account.user_id != owner.user_id ||
        *account.organization_id != owner.organization_id) {
        // Returned as text and not as Unauthorized, so with_refresh ends here without asking for
        // another token.
        return tolvane::Err<CallError>{CallError{std::string("the session changed to another account")}};
    }
    return post_json(url, token, body);
}

tolvane::Result<std::string> submit_facts(const std::string& url, const std::string& token,
                                          const Submission& submission, const nlohmann::ordered_json& body) {
    // The lambda uses the token with_refresh hands it, not the outer one, so the account check and
    // the post see the refreshed token on a retry.
    auto sent = with_refresh<std::monostate>(
        token, [&](const std::string& with) { return post_facts(url, with, submission.owner, body); },
        [] { return refresh(); });
    if (!sent) return tolvane::fail(std::move(sent).error());
    return std::move(sent->token);
}

tolvane::Status send_facts(const Submission& submission) {
    auto token = first_token();
    if (!token) return tolvane::fail(std::move(token).error());
    const std::string url = tolvane_http::api_url(FACTS_PATH);
    std::string current = std::move(token).value();
    for (const auto& body : facts_bodies(submission)) {
        auto worked = submit_facts(url, current, submission, body);
        if (!worked) return tolvane::fail(std::move(worked).error());
        // The next chunk starts with the token that last worked. If chunk 1 needed a refresh,
        // chunk 2 does not spend a 401 on the old token, and it still has its own refresh to use.
        current = std::move(worked).value();
    }
    return {};
}

}  // namespace memory::client
