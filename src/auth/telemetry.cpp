// Sign-in telemetry: the per-flow bookkeeping and the two events.
#include "auth/telemetry.h"

namespace auth::login_telemetry {

// Turns the UI's source argument and a sign-in status object into analytics terms, and decides
// when a finished sign-in flow may be reported. The two halves of a flow, page opened and flow
// ended, reach opened_by and finish in either order; the second to arrive takes the pending
// outcome through take_pending and hands back a Report. Passing that to send submits the event
// through report, outside the flow's mutex.
Source source_from_argument(const std::optional<std::string>& argument) {
    if (!argument) return Source::unknown;
    if (*argument == "quickstart") return Source::quickstart;
    if (*argument == "lock") return Source::lock;
    if (*argument == "sidebar") return Source::sidebar;
    if (*argument == "settings") return Source::settings;
    return Source::unknown;
}

std::string_view source_name(Source source) {
    switch (source) {
        case Source::quickstart: return "quickstart";
        case Source::lock: return "lock";
        case Source::sidebar: return "sidebar";
        case Source::settings: return "settings";
        case Source::unknown: break;
    }
    return "unknown";
}

std::string_view reason_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::timeout: return "timeout";
        case Outcome::error: return "error";
        case Outcome::start_failed: return "start_failed";
        case Outcome::completed: break;
    }
    return {};
}

namespace {

// A missing key and a value that is not a string both give none, so get never meets a type it
// would throw on.
std::optional<std::string> text_member(const nlohmann::ordered_json& status, const char* key) {
    auto it = status.find(key);
    if (it == status.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<Person> Person::of(const nlohmann::ordered_json& status) {
    // The object test has to come first, because value() throws on any other JSON type.
    if (!status.is_object() || status.value("loggedIn", false) != true) return std::nullopt;
    const auto user_id = text_member(status, "userId");
    const auto email = text_member(status, "email");
    if (!user_id && !email) return std::nullopt;

    Person person;
    // The return above leaves at least one of the two set, so email holds a value whenever user_id
    // does not.
    person.distinct_id = user_id ? *user_id : *email;
    if (auto organization = text_member(status, "organizationId"))
        person.groups.emplace_back("organization", *organization);
    const auto first = text_member(status, "firstName");
    const auto last = text_member(status, "lastName");
    if (email) person.properties["email"] = *email;
    if (first) person.properties["first_name"] = *first;
    if (last) person.properties["last_name"] = *last;
    std::string name = first.value_or("");
    // The space is added only after a first name: "Ann" and "Lee" give "Ann Lee", while "Lee"
    // alone gives "Lee".
    if (last) name += (name.empty() ? "" : " ") + *last;
    if (!name.empty()) person.properties["name"] = name;
    return person;
}

std::optional<Report> FlowTelemetry::take_pending() {
    if (!pending_) return std::nullopt;
    Pending pending = std::move(*pending_);
    pending_.reset();
    // Set before the drop below, so a dropped failure closes the flow too and a later finish or
    // opened_by hands out nothing.
    reported_ = true;
    // A failure while the user is signed in anyway (through another flow) is dropped for good.
    if (pending.outcome != Outcome::completed && pending.signed_in) return std::nullopt;
    return Report{std::move(pending.person), pending.outcome, source_};
}

std::optional<Report> FlowTelemetry::opened_by(Source source) {
    std::lock_guard lock(mutex_);
    // Opening the page again before the outcome arrives replaces the source, and the report
    // carries the latest one.
    source_ = source;
    opened_ = true;
    if (reported_) return std::nullopt;
    return take_pending();
}

std::optional<Report> FlowTelemetry::finish(Outcome outcome, bool signed_in, std::optional<Person> person) {
    std::lock_guard lock(mutex_);
    // Stored before the test, so an outcome that arrives ahead of the opening waits here for
    // opened_by.
    pending_ = Pending{std::move(person), signed_in, outcome};
    if (!opened_ || reported_) return std::nullopt;
    return take_pending();
}

void report(Outcome outcome, Source source, const std::optional<Person>& person) {
    nlohmann::json properties = {{"source", source_name(source)}};
    if (outcome == Outcome::completed) {
        if (person) {
            properties["$set"] = person->properties;
            analytics::capture_event_for("tolvane_login_completed", person->distinct_id, person->groups,
                                         std::move(properties));
        } else {
            analytics::submit(analytics::command::Capture{"tolvane_login_completed", std::move(properties)});
        }
        return;
    }
    // A failure goes out with source and reason alone, even when the report holds a person.
    properties["reason"] = reason_name(outcome);
    analytics::submit(analytics::command::Capture{"tolvane_login_failed", std::move(properties)});
}

void send(const std::optional<Report>& report_to_send) {
    if (report_to_send) report(report_to_send->outcome, report_to_send->source, report_to_send->person);
}

}  // namespace auth::login_telemetry
