// Sign-in telemetry: each browser sign-in is reported to product analytics once (completed, timed
// out, failed, or not even started), and only after its sign-in page was opened in the browser,
// whichever of the two happens last. A flow that failed or timed out is not reported when the user
// turns out to be signed in anyway (through another flow, for instance).
//
// Thread-safety: `opened_by` (start command) and `finish` (after-login task) may run at the same
// time on different threads; the flow's mutex makes the check-and-take of the pending outcome
// atomic, so at most one of them hands out the report. `report` may be called from any thread and
// never waits on the network.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.h"

namespace auth::login_telemetry {

// Where in the UI the sign-in was asked for.
enum class Source { quickstart, lock, sidebar, settings, unknown };
// "quickstart", "lock", "sidebar" and "settings" by exact, case-sensitive comparison; any other
// text, or none, is unknown.
Source source_from_argument(const std::optional<std::string>& argument);
std::string_view source_name(Source source);

enum class Outcome { completed, timeout, error, start_failed };
// The reason a failure is reported with ("timeout", "error", "start_failed"); empty for completed.
std::string_view reason_name(Outcome outcome);

// Who signed in, as analytics identifies them.
struct Person {
    std::string distinct_id;                                   // userId, else email
    analytics::Groups groups;                                  // ("organization", id) when known
    nlohmann::json properties = nlohmann::json::object();      // email, first_name, last_name, name

    // From a sign-in status object (`build_auth_status`): none when not logged in, or with neither
    // a user id nor an e-mail address.
    static std::optional<Person> of(const nlohmann::ordered_json& status);
};

struct Report {
    std::optional<Person> person;
    Outcome outcome = Outcome::error;
    Source source = Source::unknown;
};

// The bookkeeping of one flow, shared by the start command and the after-login task.
class FlowTelemetry {
public:
    static std::shared_ptr<FlowTelemetry> create() { return std::make_shared<FlowTelemetry>(); }

    // The page was opened from `source`: answers the report of an outcome that waited for it.
    std::optional<Report> opened_by(Source source);
    // The flow ended: answers its report when the page was opened already, else keeps the outcome
    // for the next `opened_by`.
    std::optional<Report> finish(Outcome outcome, bool signed_in, std::optional<Person> person);

private:
    struct Pending {
        std::optional<Person> person;
        bool signed_in = false;
        Outcome outcome = Outcome::error;
    };
    // Takes the pending outcome (the caller holds the mutex) and marks the flow reported.
    std::optional<Report> take_pending();

    std::mutex mutex_;
    std::optional<Pending> pending_;
    bool opened_ = false;
    bool reported_ = false;
    Source source_ = Source::unknown;
};

// Sends one event: `tolvane_login_completed` (for the person when known, with `$set` of their
// properties) or `tolvane_login_failed` with `reason`; both carry `source`. Reports no failure.
void report(Outcome outcome, Source source, const std::optional<Person>& person);
// Sends a report that `opened_by` or `finish` handed back; nothing for none.
void send(const std::optional<Report>& report);

}  // namespace auth::login_telemetry
