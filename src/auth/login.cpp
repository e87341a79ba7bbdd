// Browser sign-in: the start command, the in-flight record and the after-login task.
#include "auth/login.h"

#include <curl/curl.h>
#include <sodium.h>

#include <atomic>
#include <mutex>

#include "accounts/accounts.h"
#include "auth/listener.h"
#include "auth/session.h"
#include "auth/session_gate.h"
#include "auth/status.h"
#include "auth/tokens.h"
#include "commands/commands.h"
#include "config/settings.h"
#include "http/url_encoding.h"
#include "json/json.h"
#include "lib/error_origin.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/calls.h"
#include "platform/opener.h"
#include "preferences/preferences.h"
#include "tasks/sync.h"
#include "tasks/tasks.h"
#include "tolvane_http/tolvane_http.h"

namespace auth {

tolvane::Hook<tolvane::Status(const std::string& url)> open_browser{
    [](const std::string& url) -> tolvane::Status { return platform::open_path_or_url(url, true); }};

tolvane::Hook<std::uint16_t()> login_port{[] { return LOGIN_PORT; }};

tolvane::Hook<std::chrono::milliseconds()> flow_lifetime{
    [] { return std::chrono::duration_cast<std::chrono::milliseconds>(LOGIN_FLOW_LIFETIME); }};

namespace {

constexpr std::string_view LOGIN_TARGET = "tolvane_desktop_lib::auth";
using Clock = std::chrono::steady_clock;
using login_telemetry::FlowTelemetry;
using login_telemetry::Outcome;
using login_telemetry::Source;

struct InFlightLogin {
    std::string url;
    Clock::time_point deadline;
    // Set by the after-login task as its last step; a record whose task is done is stale.
    std::shared_ptr<std::atomic<bool>> task_done;
    // False once the listener closed its socket (the redirect arrived, or the deadline passed):
    // the record is stale too, as reopening would send the browser to a closed port.
    std::shared_ptr<const std::atomic<bool>> listening;
    std::shared_ptr<FlowTelemetry> telemetry;
    std::uint64_t flow_id = 0;
    std::uint16_t port = 0;
};

tasks::Guarded<std::optional<InFlightLogin>> LOGIN_IN_FLIGHT;
tasks::FairMutex LOGIN_START_LOCK;
std::atomic<std::uint64_t> LOGIN_FLOW_SEQ{0};

std::string base64url(const unsigned char* bytes, std::size_t size) {
    const std::size_t room = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(room, '\0');
    sodium_bin2base64(out.data(), room, bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::string random_base64url(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return base64url(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string code_challenge_of(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64url(digest, sizeof digest);
}

struct Pkce {
    std::string verifier;
    std::string challenge;
    std::string state;
};

Pkce new_pkce() {
    if (sodium_init() < 0) throw std::runtime_error("the random generator could not be started");
    Pkce pkce;
    pkce.verifier = random_base64url(64);
    pkce.challenge = code_challenge_of(pkce.verifier);
    pkce.state = random_base64url(16);
    return pkce;
}

tolvane::Result<std::string> authorization_url(const std::string& redirect_uri, const Pkce& pkce) {
    std::string url = config::idp_base() + "/user_management/authorize";
    const std::pair<const char*, std::string> parameters[] = {
        {"response_type", "code"},         {"client_id", config::idp_client_id()},
        {"redirect_uri", redirect_uri},    {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"}, {"state", pkce.state},
        {"provider", "authkit"},
    };
    char separator = '?';
    for (const auto& [name, value] : parameters) {
        url += separator;
        url += name;
        url += '=';
        url += http::form_encode(value);
        separator = '&';
    }
    CURLU* parsed = curl_url();
    if (!parsed) return tolvane::fail("out of memory");
    const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (code != CURLUE_OK) return tolvane::fail(curl_url_strerror(code));
    return url;
}

std::string port_in_use_message(std::uint16_t port) {
    return "tolvane:user-message: Tolvane couldn't start sign-in: another program on this computer is using the "
           "port it needs (" +
           std::to_string(port) +
           "). Quit Tolvane Desktop completely and open it again \u2014 if sign-in still doesn't start, restarting "
           "your computer will free the port.";
}

std::string address_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

tolvane::Status open_in_browser(const std::string& url) {
    tolvane::Status opened = tolvane::fail("the browser opener failed");
    try {
        opened = open_browser(url);
    } catch (const std::exception& e) {
        opened = tolvane::fail(e.what());
    }
    if (!opened) return tolvane::fail("Failed to open browser: " + opened.error());
    return {};
}

struct FlowInputs {
    std::string state;
    std::string code_verifier;
    std::string redirect_uri;
    Clock::time_point deadline;
    std::uint64_t flow_id = 0;
    std::uint16_t port = 0;
    std::shared_ptr<FlowTelemetry> telemetry;
    std::shared_ptr<std::atomic<bool>> task_done;
};

void switch_to_signed_in_account() {
    const TokenFacts facts = current_token_facts();
    if (facts.user_id) {
        apply_signed_in_account(*facts.user_id);
        return;
    }
    // The token names no user: the current account stays and reloads its preferences.
    preferences::on_account_changed();
}

void finish_flow(const FlowInputs& flow, bool completed, Outcome outcome, const std::string& error_text) {
    release_in_flight(flow.flow_id);
    logging::info(LOGIN_TARGET, "[sign-in] " + address_of(flow.port) + " released (success=" +
                                    (completed ? "true" : "false") + ")");
    if (completed) {
        if (auto provisioned = ensure_tolvane_provisioned(); !provisioned)
            logging::warn(LOGIN_TARGET, "tolvane provisioning after login failed: " + provisioned.error());
    } else {
        logging::error(LOGIN_TARGET, "tolvane login failed: " + error_text);
    }
    const nlohmann::ordered_json status = build_auth_status(load_session());
    const bool signed_in = status.value("loggedIn", false);
    login_telemetry::send(flow.telemetry->finish(outcome, signed_in, login_telemetry::Person::of(status)));
    if (completed) switch_to_signed_in_account();
    try {
        platform::emit(LOGIN_DONE_EVENT, completed);
    } catch (...) {
        // The windows re-read the status on their own next time; nothing to undo here.
    }
}

void after_login(LoginSocket socket, FlowInputs flow) {
    struct MarkDone {
        std::atomic<bool>& done;
        ~MarkDone() { done.store(true); }
    } mark{*flow.task_done};
    bool completed = false;
    Outcome outcome = Outcome::error;
    std::string error_text;
    try {
        auto result = run_login_listener(std::move(socket), flow.state, flow.code_verifier, flow.redirect_uri,
                                         flow.deadline);
        completed = result.ok();
        if (completed) {
            outcome = Outcome::completed;
        } else {
            outcome = result.error().kind == ListenerError::Kind::timeout ? Outcome::timeout : Outcome::error;
            error_text = result.error().message;
        }
    } catch (const std::exception& e) {
        error_text = e.what();
    }
    // A quit ended the wait: the app is going away, so no status read, report or event follows.
    if (!completed && tasks::closed_for_exit()) return;
    finish_flow(flow, completed, outcome, error_text);
}

// Where no browser opens (a machine without a desktop) the flow still waits with its listener:
// the address it tried goes to the log and, as a "message" dialog, to the bridge clients of the
// window that asked, so a person can open it in a browser that reaches the listener (on another
// machine, through a forwarded port) before the deadline.
void hand_out_address(const std::string& url, std::uint16_t port, std::uint64_t left_ms, const std::string& window,
                      const std::string& why) {
    const std::string listener = address_of(port);
    const std::string within = std::to_string(left_ms / 1000) + "s";
    logging::info(LOGIN_TARGET, "[sign-in] " + why + "; open the sign-in address in a browser that reaches " +
                                    listener + " within " + within + ": " + url);
    const nlohmann::json options = {
        {"level", "info"},
        {"title", "Open the sign-in page in a browser"},
        {"body", "Tolvane couldn't open a browser on this computer. To sign in, open this address within " + within +
                     " in a browser that reaches " + listener + " on this computer: " + url},
        {"buttons", {"OK"}},
        {"url", url},
    };
    platform::ask_dialog(window, "message", options, [](std::optional<nlohmann::json>) {});
}

tolvane::Result<std::uint64_t> reopen(const WaitingFlow& flow, Source source, const std::string& window) {
    logging::info(LOGIN_TARGET, "[sign-in] a flow is already waiting on " + address_of(flow.port) + " (" +
                                    std::to_string(flow.remaining_ms / 1000) + "s left); reopening its browser tab");
    if (auto opened = open_in_browser(flow.url); !opened) {
        // The flow goes on waiting; its address is handed out again.
        hand_out_address(flow.url, flow.port, flow.remaining_ms, window, opened.error());
        return tolvane::fail(error_origin::tag("auth::start_tolvane_login_inner", opened.error()));
    }
    login_telemetry::send(flow.telemetry->opened_by(source));
    return flow.remaining_ms;
}

tolvane::Result<std::uint64_t> start_tolvane_login_inner(Source source, const std::string& window) {
    if (auto waiting = in_flight_flow()) return reopen(*waiting, source, window);

    // Without a provider the browser would be sent to an address nobody answers while the
    // listener waits out its 300 s: the start fails before it binds anything.
    if (config::idp_is_placeholder()) return tolvane::fail(std::string(NO_PROVIDER_TEXT));
    const std::uint16_t wanted = login_port();
    auto socket = bind_login_socket(wanted);
    if (!socket) {
        logging::error(LOGIN_TARGET, "[sign-in] couldn't bind " + address_of(wanted) + ": " + socket.error());
        return tolvane::fail(port_in_use_message(wanted));
    }
    const std::uint16_t port = socket->port();
    const auto lifetime = flow_lifetime();
    logging::info(LOGIN_TARGET, "[sign-in] listening on " + address_of(port) + " for the redirect (up to " +
                                    std::to_string(lifetime.count() / 1000) + "s)");

    const std::string redirect_uri = "http://" + address_of(port) + "/callback";
    const Pkce pkce = new_pkce();
    auto url = authorization_url(redirect_uri, pkce);
    if (!url) return tolvane::fail(error_origin::tag("auth::start_tolvane_login_inner", url.error()));

    FlowInputs flow{pkce.state,
                    pkce.verifier,
                    redirect_uri,
                    Clock::now() + lifetime,
                    LOGIN_FLOW_SEQ.fetch_add(1),
                    port,
                    FlowTelemetry::create(),
                    std::make_shared<std::atomic<bool>>(false)};
    // The record goes in before the task starts, so a redirect that comes back at once can never
    // leave a record behind that its release missed.
    *LOGIN_IN_FLIGHT.lock() =
        InFlightLogin{*url, flow.deadline, flow.task_done, socket->listening(), flow.telemetry, flow.flow_id, port};
    auto telemetry = flow.telemetry;
    const auto deadline = flow.deadline;
    auto task_socket = std::make_shared<LoginSocket>(std::move(*socket));
    tasks::spawn([task_socket, flow = std::move(flow)]() mutable { after_login(std::move(*task_socket), std::move(flow)); },
                 "sign-in");

    // On failure the flow stays in flight with its listener until its deadline, so the address
    // can still be opened elsewhere and the next start reopens it.
    if (auto opened = open_in_browser(*url); !opened) {
        hand_out_address(*url, port, remaining_ms(deadline), window, opened.error());
        return tolvane::fail(opened.error());
    }
    login_telemetry::send(telemetry->opened_by(source));
    return remaining_ms(deadline);
}

// The organization id at /organization/workOsOrganizationId of a provisioning answer.
tolvane::Result<std::string> organization_of(const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed) return tolvane::fail("provision response parse failed: " + parsed.error().message.substr(
                                          0, parsed.error().message.find("; last read:")));
    const json::Value& answer = *parsed;
    if (answer.is_object()) {
        auto organization = answer.find("organization");
        if (organization != answer.end() && organization->is_object()) {
            auto id = organization->find("workOsOrganizationId");
            if (id != organization->end() && id->is_string()) return id->get<std::string>();
        }
    }
    return tolvane::fail("provision response missing organization.workOsOrganizationId");
}

}  // namespace

std::optional<WaitingFlow> in_flight_flow() {
    auto record = LOGIN_IN_FLIGHT.lock();
    if (!*record) return std::nullopt;
    if ((*record)->task_done->load() || !(*record)->listening->load()) {
        record->reset();
        return std::nullopt;
    }
    return WaitingFlow{(*record)->url, remaining_ms((*record)->deadline), (*record)->port, (*record)->telemetry};
}

void release_in_flight(std::uint64_t flow_id) {
    auto record = LOGIN_IN_FLIGHT.lock();
    if (*record && (*record)->flow_id == flow_id) record->reset();
}

tolvane::Result<std::uint64_t> start_tolvane_login(const std::optional<std::string>& source_argument,
                                                   const std::string& window) {
    const Source source = login_telemetry::source_from_argument(source_argument);
    tolvane::Result<std::uint64_t> answer = tolvane::fail("sign-in did not start");
    {
        std::lock_guard<tasks::FairMutex> starting(LOGIN_START_LOCK);
        try {
            answer = start_tolvane_login_inner(source, window);
        } catch (const std::exception& e) {
            answer = tolvane::fail(e.what());
        }
    }
    if (answer) return answer;
    login_telemetry::report(Outcome::start_failed, source, std::nullopt);
    return tolvane::fail(error_origin::tag("auth::start_tolvane_login", answer.error()));
}

tolvane::Result<std::string> provision_tolvane_account(const std::string& access_token) {
    http::Request request;
    request.method = "POST";
    request.url = tolvane_http::api_url("/onboarding/provision");
    request.headers = {{"Authorization", "Bearer " + access_token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    request.body = "{}";
    auto response = tolvane_http::send(std::move(request));
    if (!response) return tolvane::fail("provision request failed: " + response.error());
    if (response->status < 200 || response->status > 299)
        return tolvane::fail("provision failed (" + http_status_line(response->status) +
                             "): " + logging::outside_value(response->body));
    return organization_of(response->body);
}

tolvane::Status ensure_tolvane_provisioned() {
    auto token = get_tolvane_access_token();
    if (!token) return tolvane::fail(token.error());
    if (!*token) return {};
    const auto claims = jwt_claims(**token);
    if (claims && string_claim(*claims, "organizationId")) return {};

    auto organization = provision_tolvane_account(**token);
    if (!organization) return tolvane::fail(organization.error());

    std::lock_guard<tasks::FairMutex> refreshing(REFRESH_LOCK);
    const auto session = load_session();
    if (!session) return {};
    auto refreshed = refresh_session(*session, *organization);
    if (!refreshed) return tolvane::fail(refreshed.error().message);
    return {};
}

void register_login_commands(tolvane::Commands& commands) {
    // Reference note: the answer only says the sign-in started. How it ends comes to every window
    // as the event `tolvane-login-done`: true once the session is stored, false when the sign-in
    // failed or timed out; why it failed is only in the log ("tolvane login failed: " and the
    // reason). A keyring that refuses the session logs "keychain unavailable and file fallback
    // failed: keyring unavailable", and the reason is "Couldn't store session — keychain rejected
    // the write". A sign-in while no account is current yet still ends true: it keeps the session
    // for this run only and logs "the session was not stored under the account: " with that reason.
    // Once the keyring works again, restart the core and sign in.
    commands.add("start_tolvane_login", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto answer = start_tolvane_login(call.optional<std::string>("source"), call.window());
        if (!answer) return tolvane::fail(answer.error());
        return nlohmann::ordered_json(*answer);
    });
}

}  // namespace auth
