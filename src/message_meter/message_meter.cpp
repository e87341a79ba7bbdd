// The usage reporter: one background task that posts the current account's queued entries to the
// maker's API, backs off while the service fails, and tells the UI how many it counted.
#include "message_meter/message_meter.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "accounts/accounts.h"
#include "auth/tokens.h"
#include "json/json.h"
#include "http/http.h"
#include "logging/logging.h"
#include "message_meter/texts.h"
#include "platform/calls.h"
#include "tasks/tasks.h"
#include "tolvane_http/tolvane_http.h"

namespace message_meter {
namespace {

using namespace std::chrono_literals;

constexpr auto WAKE_UP_DELAY = 2s;
constexpr auto IDLE_PERIOD = 60s;
constexpr auto FIRST_BACKOFF = 60s;
constexpr auto BACKOFF_CAP = 900s;
constexpr std::string_view FLUSHED_EVENT = "message-usage-flushed";

// "503 Service Unavailable", or the number alone for a status without a known phrase.
std::string status_text(int status) {
    std::string text = std::to_string(status);
    if (auto reason = http::reason_phrase(status); !reason.empty()) text.append(" ").append(reason);
    return text;
}

std::string flush_body(const std::vector<MessageEntry>& batch) {
    json::Ordered messages = json::Ordered::array();
    for (const auto& entry : batch) {
        json::Ordered message = json::Ordered::object();
        message["turnId"] = entry.turn_id;
        message["provider"] = entry.provider;
        message["occurredAt"] = entry.occurred_at;
        messages.push_back(std::move(message));
    }
    json::Ordered body = json::Ordered::object();
    body["messages"] = std::move(messages);
    return json::compact(body);
}

tolvane::Result<std::uint32_t> accepted_of(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return tolvane::fail(value.error().text());
    if (!value.value().is_object()) {
        return tolvane::fail("invalid type: " + json::describe(value.value()) + ", expected struct FlushResponse");
    }
    const auto it = value.value().find("accepted");
    if (it == value.value().end()) return std::uint32_t{0};
    auto accepted = json::as_u32(*it);
    if (!accepted) return tolvane::fail("accepted: " + accepted.error());
    return accepted.value();
}

FlushOutcome outcome_of_status(int status) {
    if (status == 401) return FlushOutcome::unauthorized;
    if (status == 402 || status == 404 || status == 408 || status == 429) return FlushOutcome::keep;
    if (status >= 400 && status <= 499) return FlushOutcome::drop;
    return FlushOutcome::keep;
}

void emit_flushed(std::uint32_t accepted) {
    try {
        platform::emit(FLUSHED_EVENT, nlohmann::json{{"accepted", accepted}});
    } catch (const std::exception& e) {
        logging::debug(LOG_TARGET, "message meter: could not emit " + std::string(FLUSHED_EVENT) + " (" + e.what() + ")");
    }
}

// Whose entries a batch holds: the account whose outbox it was taken from, and the organisation
// it was taken for.
struct BatchOwner {
    std::string account;
    std::string organization;
};

// A batch goes out only with a token of its own account and organisation. The session in memory
// is another account's from the moment another sign-in is stored until the switch to it is done
// (its windows closed first, which may take long or never happen), and the account can change
// while a batch is on its way; the entries then wait in their account's outbox.
bool is_token_of(const std::string& token, const BatchOwner& owner) {
    const auto claimed = auth::token_user_and_organization(token);
    return claimed.user_id == owner.account && claimed.organization_id == owner.organization;
}

void log_waiting(std::size_t entries) {
    logging::debug(LOG_TARGET, "message meter: the session is another account's; " + std::to_string(entries) +
                                   " entries wait in their account's outbox");
}

// Posts once more with a forced refresh's token; anything but a success or a refusal keeps the
// batch. None when the session is no longer the batch's account's: the batch waits.
std::optional<PostResult> retry_with_new_token(const std::vector<MessageEntry>& batch, const BatchOwner& owner) {
    const auto session = auth::load_session();
    if (session && !is_token_of(session->access_token, owner)) return std::nullopt;
    const auto token = auth::refresh_tolvane_access_token();
    if (!token) return PostResult{FlushOutcome::keep, 0};
    if (!is_token_of(*token, owner)) return std::nullopt;
    PostResult retried = post_messages(*token, batch);
    if (retried.outcome == FlushOutcome::unauthorized) retried.outcome = FlushOutcome::keep;
    return retried;
}

PassResult guarded_pass() {
    try {
        return flush_once();
    } catch (const std::exception& e) {
        logging::error(LOG_TARGET, std::string("message meter: a flush failed (") + e.what() + ")");
    } catch (...) {
        logging::error(LOG_TARGET, "message meter: a flush failed (unknown exception)");
    }
    return PassResult::keep;
}

WaitEnd real_sleep(std::chrono::seconds duration, bool wakeable) {
    if (wakeable) return FLUSH_WAKE.wait_for(duration) ? WaitEnd::woken : WaitEnd::elapsed;
    std::this_thread::sleep_for(duration);
    return WaitEnd::elapsed;
}

std::atomic<bool> started{false};

void start_reporter() {
    if (started.exchange(true)) return;
    tasks::spawn_resident(run_reporter, "message meter reporter");
}

}  // namespace

tolvane::Hook<WaitEnd(std::chrono::seconds, bool)> sleeper{real_sleep};

tolvane::Hook<void()> start{start_reporter};

std::string_view outcome_name(FlushOutcome outcome) {
    switch (outcome) {
        case FlushOutcome::sent: return "Sent";
        case FlushOutcome::unauthorized: return "Unauthorized";
        case FlushOutcome::keep: return "Keep";
        case FlushOutcome::drop: return "Drop";
    }
    return "Keep";
}

PostResult post_messages(const std::string& access_token, const std::vector<MessageEntry>& batch) {
    http::Request request;
    request.method = "POST";
    request.url = tolvane_http::api_url("/usage/messages");
    request.headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}};
    request.body = flush_body(batch);
    auto response = tolvane_http::send(std::move(request));
    if (!response) {
        logging::warn(LOG_TARGET, "message meter: flush request failed (" + response.error() + "); keeping the batch");
        return {FlushOutcome::keep, 0};
    }
    const int status = response.value().status;
    if (status >= 200 && status <= 299) {
        auto accepted = accepted_of(response.value().body);
        if (!accepted) {
            // The error may quote the whole answer.
            logging::debug(LOG_TARGET, "message meter: unreadable flush response body (" +
                                           logging::outside_value(accepted.error()) + "); reporting 0 accepted");
            return {FlushOutcome::sent, 0};
        }
        return {FlushOutcome::sent, accepted.value()};
    }
    const FlushOutcome outcome = outcome_of_status(status);
    if (outcome == FlushOutcome::drop) {
        // The server's detail keeps escape sequences and other control characters.
        logging::warn(LOG_TARGET, "message meter: dropping " + std::to_string(batch.size()) +
                                      " entries the backend refused with " + status_text(status) + " (" +
                                      logging::outside_value(tolvane_http::api_error(response.value())) +
                                      "): " + turn_id_list(batch));
        return {outcome, 0};
    }
    const std::string line = "message meter: flush of " + std::to_string(batch.size()) + " entries answered " +
                             status_text(status) + " (" + std::string(outcome_name(outcome)) + ")";
    if (status == 404) {
        logging::info(LOG_TARGET, line);
    } else {
        logging::warn(LOG_TARGET, line);
    }
    return {outcome, 0};
}

PassResult flush_once() {
    const auto organization = auth::current_organization_id();
    if (!organization) return PassResult::idle;
    const auto account = accounts::current();
    auto dir = accounts::data_dir();
    if (!dir) {
        logging::warn(LOG_TARGET, "message meter: no outbox to flush (" + dir.error() + ")");
        return PassResult::idle;
    }
    // The folder is the account's only when no switch came between the two reads.
    if (!account || accounts::current() != account) return PassResult::idle;
    const BatchOwner owner{*account, *organization};
    const auto path = dir.value() / "outbox.json";
    const auto batch =
        take_batch_and_prune(path, *organization, tolvane_backend::TolvaneBackend::production, clock());
    if (batch.empty()) return PassResult::idle;

    auto token = auth::get_tolvane_access_token();
    if (!token) {
        logging::warn(LOG_TARGET, "message meter: no token to flush with (" + token.error() + "); keeping the batch");
        return PassResult::keep;
    }
    if (!token.value()) return PassResult::idle;
    if (!is_token_of(*token.value(), owner)) {
        log_waiting(batch.size());
        return PassResult::idle;
    }

    PostResult result = post_messages(*token.value(), batch);
    if (result.outcome == FlushOutcome::unauthorized) {
        auto retried = retry_with_new_token(batch, owner);
        if (!retried) {
            log_waiting(batch.size());
            return PassResult::idle;
        }
        result = *retried;
    }

    if (result.outcome == FlushOutcome::keep || result.outcome == FlushOutcome::unauthorized) return PassResult::keep;
    if (!clear_batch(path, batch)) return PassResult::keep;
    if (result.outcome == FlushOutcome::drop) return PassResult::drop;

    logging::info(LOG_TARGET, "message meter: reported " + std::to_string(batch.size()) + " messages (" +
                                  std::to_string(result.accepted) + " accepted)");
    emit_flushed(result.accepted);
    return PassResult::sent;
}

std::chrono::seconds next_backoff(std::optional<std::chrono::seconds> previous) {
    if (!previous) return FIRST_BACKOFF;
    return std::min(*previous * 2, BACKOFF_CAP);
}

void run_reporter() {
    std::optional<std::chrono::seconds> backoff;
    for (;;) {
        switch (guarded_pass()) {
            case PassResult::sent:
                backoff.reset();
                continue;
            case PassResult::keep:
                backoff = next_backoff(backoff);
                if (sleeper(*backoff, false) == WaitEnd::stop) return;
                continue;
            case PassResult::drop:
            case PassResult::idle: {
                backoff.reset();
                const WaitEnd end = sleeper(IDLE_PERIOD, true);
                if (end == WaitEnd::stop) return;
                if (end == WaitEnd::woken && sleeper(WAKE_UP_DELAY, false) == WaitEnd::stop) return;
                continue;
            }
        }
    }
}

}  // namespace message_meter
