// The crash-report client's start, the scope's user, the launch session id and attributes, the
// terminate handler, and the log folder opener.
#include "observability/observability.h"

#include "lib/uuid.h"

#include <cxxabi.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/settings.h"
#include "observability/system_info.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "sidecar_exit/sidecar_exit.h"

#ifndef TOLVANE_COMMIT
#define TOLVANE_COMMIT "00000000"
#endif

namespace observability {
namespace {

constexpr auto SHUTDOWN_TIME = std::chrono::seconds(2);

std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> reporting_terminate{false};

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = (status == 0 && out) ? out : name;
    std::free(out);
    return text;
}

[[noreturn]] void on_terminate() {
    // A second terminate (from inside the report) goes straight on to the earlier handler.
    if (!reporting_terminate.exchange(true)) {
        try {
            if (auto client = bound_client()) {
                Event event;
                event.level = Level::fatal;
                event.exception = current_exception_info();
                client->capture(event);
                client->flush(SHUTDOWN_TIME);
            }
        } catch (...) {
        }
    }
    if (previous_terminate) previous_terminate();
    std::abort();
}

void install_terminate_handler() {
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

nlohmann::json contexts() {
    nlohmann::json os = {{"name", "Linux"}};
    if (auto v = os_release_version()) os["version"] = *v;
    return {{"os", std::move(os)}, {"device", {{"arch", machine_arch()}}}};
}

}  // namespace

ExceptionInfo current_exception_info() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    ExceptionInfo info{type ? demangle(type->name()) : "std::terminate", ""};
    std::exception_ptr current = std::current_exception();
    if (!current) {
        info.value = "terminate called without an active exception";
        return info;
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        // The text may name the user's files (a filesystem_error carries its paths).
        info.value = sidecar_exit::redact_for_report(e.what());
    } catch (...) {
        info.value = "uncaught exception of type " + info.type;
    }
    return info;
}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        client_ = std::move(other.client_);
    }
    return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
    if (!client_) return;
    // Unbind only our own client: a later binding (a test's) stays.
    {
        auto current = bound_client();
        if (current == client_) bind_client(nullptr);
    }
    client_->close();
    client_.reset();
}

std::shared_ptr<Client> start_client(std::optional<Dsn> dsn, std::unique_ptr<Transport> transport) {
    Options o;
    o.dsn = std::move(dsn);
    o.release = std::string("v") + TOLVANE_VERSION;
    o.environment = ENVIRONMENT;
    o.sample_rate = 1.0;
    o.traces_sample_rate = 0.1;
    o.max_breadcrumbs = 100;
    o.attach_stacktrace = true;
    o.shutdown_timeout = SHUTDOWN_TIME;
    o.contexts = contexts();
    auto client = std::make_shared<Client>(std::move(o), std::move(transport));
    client->set_tag("app", APP_TAG);
    client->set_tag("session_id", session_id());
    client->set_tag("backend", BACKEND);
    return client;
}

tolvane::Result<Guard> init() {
    auto dsn = parse_dsn(config::dsn());
    if (!dsn) return tolvane::fail(dsn.error());
    install_terminate_handler();
    if (!dsn->has_value()) return Guard();
    const Dsn& d = **dsn;
    auto client = start_client(d, http_transport(d));
    bind_client(client);
    return Guard(std::move(client));
}

const std::string& session_id() {
    static const std::string id = tolvane::uuid_v4();
    return id;
}

const std::map<std::string, std::string>& launch_attributes() {
    static const std::map<std::string, std::string> attributes = [] {
        std::map<std::string, std::string> a;
        a["app"] = APP_TAG;
        a["session_id"] = session_id();
        a["os.name"] = "Linux";
        if (auto v = os_release_version()) a["os.version"] = *v;
        a["device.arch"] = machine_arch();
        a["browser.name"] = "headless";
        a["commit"] = TOLVANE_COMMIT;
        a["backend"] = BACKEND;
        return a;
    }();
    return attributes;
}

void sentry_set_user(std::optional<std::string> id, std::optional<std::string> email) {
    auto client = bound_client();
    if (!client) return;
    if (!id && !email) {
        client->set_user(std::nullopt);
        return;
    }
    client->set_user(User{std::move(id), std::move(email)});
}

// Its failures are silent by design: the UI offers this from an error notice, and a second
// failure there would only add noise.
void show_logs() {
    try {
        const auto dir = platform::log_dir();
        // The data folder above it is private; make it so before creating the log folder inside.
        (void)platform::ensure_private_dir(platform::app_data_dir());
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        (void)platform::open_path_or_url(dir.string(), false);
    } catch (...) {
    }
}

std::string capture_message(const std::string& message, Level level) {
    Event event;
    event.level = level;
    event.message = message;
    return capture_event(event);
}

std::string capture_event(const Event& event) {
    auto client = bound_client();
    return client ? client->capture(event) : std::string();
}

void add_breadcrumb(Breadcrumb breadcrumb) {
    // Every report, a fatal one too, carries the breadcrumbs: their text may name the user's files.
    breadcrumb.message = sidecar_exit::redact_for_report(breadcrumb.message);
    if (auto client = bound_client()) client->add_breadcrumb(std::move(breadcrumb));
}

void send_sidecar_exit(const sidecar_exit::ExitReport& report) {
    const std::shared_ptr<Client> client = bound_client();
    if (!client) return;
    // The tag, fingerprint and extras belong to this event alone, not to the client's scope.
    Event event;
    event.level = Level::error;
    event.message = report.message;
    event.fingerprint = report.fingerprint;
    event.tags["runtime"] = "sidecar";
    for (const auto& [name, value] : report.extras) event.extras[name] = value;
    client->capture(event);
}

bool flush(std::chrono::milliseconds limit) {
    auto client = bound_client();
    return client ? client->flush(limit) : true;
}

nlohmann::json attributes_json() { return nlohmann::json(launch_attributes()); }

}  // namespace observability
