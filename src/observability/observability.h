// Crash reports and launch facts of the core: the start of the crash-report client with this
// build's options and scope tags, the user reports are attributed to, the launch session id, the
// launch attributes, and opening the log folder.
//
// Thread-safety: `init` runs on the main thread before any other thread exists; everything else
// may be called from any thread. The session id and the launch attributes are built once, by the
// first caller, and never change.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ground/result.h"
#include "observability/crash_client.h"

namespace tolvane {
class Commands;
}

namespace sidecar_exit {
struct ExitReport;
}

namespace observability {

inline constexpr const char* APP_TAG = "tolvane-desktop";
inline constexpr const char* BACKEND = "production";
inline constexpr const char* ENVIRONMENT = "production";

// Keeps the client running for as long as it lives (`run` holds it until the event loop has
// returned). Dropping it unbinds and closes the client, waiting at most 2 s for queued reports.
class Guard {
public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Whether reports are sent (a DSN was configured).
    bool active() const { return client_ != nullptr; }

private:
    void release();
    std::shared_ptr<Client> client_;
};

// Starts the client from the configured DSN and binds it: an empty DSN runs disabled (no client,
// no tag); one that does not parse fails with "invalid value for DSN". With a DSN the scope gets
// the tags `app`, `session_id` and `backend`. Installs, once per process, a terminate handler
// that sends a fatal event (exception type and `what()`) and flushes before calling the handler
// that was installed before it.
tolvane::Result<Guard> init();

// A client with this build's options (release, environment, sample rates, 100 breadcrumbs, 2 s
// shutdown, OS and device contexts, the reporting thread's stack on every event) and the three
// scope tags, not bound. `init` uses it with the
// HTTP transport; tests use it with a recording one.
std::shared_ptr<Client> start_client(std::optional<Dsn> dsn, std::unique_ptr<Transport> transport);

// The launch session id: a random UUID v4 in lower-case 8-4-4-4-12 form, made on first use.
const std::string& session_id();

// The launch attributes, keys in byte order: app, backend, browser.name ("headless"), commit,
// device.arch, os.name ("Linux"), os.version (left out when unreadable), session_id. There is no
// web view engine here, so there is no browser.version.
const std::map<std::string, std::string>& launch_attributes();

// Sets or clears the scope's user. Disabled client: nothing. Both absent: the user is cleared.
// Otherwise the user is exactly what was given (an absent field stays unset, an empty text stays
// empty), replacing any earlier user.
void sentry_set_user(std::optional<std::string> id, std::optional<std::string> email);

// Creates the log folder and asks the opener to show it, without waiting. Never fails.
void show_logs();

// The exception being handled (inside a catch block or a terminate handler) as its demangled
// type and its `what()`; without one, the type "std::terminate" and a text saying so.
ExceptionInfo current_exception_info();

// Reports through the bound client; nothing while disabled. Answers the event id, or "".
std::string capture_message(const std::string& message, Level level = Level::info);
std::string capture_event(const Event& event);
void add_breadcrumb(Breadcrumb breadcrumb);
// Hands a sidecar's exit report (sidecar_exit.h) to the bound client as an error-level event
// tagged `runtime` "sidecar"; the tag, fingerprint and extras belong to this event alone, not to
// the client's scope. Nothing is sent while crash reports are disabled.
void send_sidecar_exit(const sidecar_exit::ExitReport& report);
// Waits at most `limit` for queued reports; true when nothing is left (or reports are disabled).
bool flush(std::chrono::milliseconds limit);

// The answer of `observability_attributes`: the launch attributes as a JSON object.
nlohmann::json attributes_json();

// Registers `observability_attributes`, `sentry_set_user` and `show_logs`.
void register_commands(tolvane::Commands& commands);

}  // namespace observability
