/*
 * Builds the analytics properties for finished installs and submits the events for runs that had
 * no registry guard. InstallGuard's `finish` uses the same two property builders, so both routes
 * give events of one shape.
 */
#include "installs/report.h"

#include <nlohmann/json.hpp>
#include <string>

#include "analytics/analytics.h"
#include "installs/registry.h"

namespace installs {

namespace {

// Harness "claude-code" gives "claude-code"; runtime "llama-server" gives "mastra".
std::string backend_of(std::string_view id, std::string_view kind) {
    return kind == KIND_HARNESS ? std::string(id) : std::string("mastra");
}

}  // namespace

nlohmann::json completed_props(const InstallDone& done) {
    nlohmann::json props = {
        {"backend", backend_of(done.id, done.kind)},
        {"kind", done.kind},
        {"id", done.id},
        {"worked", done.worked},
        {"updated", done.previous_version.has_value()},
    };
    // Left out when absent, unlike the null that InstallDone's own JSON carries.
    if (done.version) props["version"] = *done.version;
    return props;
}

nlohmann::json failed_props(std::string_view id, std::string_view kind, std::string_view reason) {
    return {
        {"backend", backend_of(id, kind)},
        {"kind", std::string(kind)},
        {"id", std::string(id)},
        {"reason", std::string(reason)},
    };
}

void report_unclaimed_no_op(std::string_view id, std::string_view kind) {
    // The bools are `ok` true, then `worked` false. With no previous version, `updated` comes out
    // false, and no `install-done` is emitted.
    InstallDone done{std::string(id), std::string(kind), true, false, std::nullopt, std::nullopt};
    analytics::submit(analytics::command::Capture{std::string(COMPLETED_EVENT), completed_props(done)});
}

void report_unclaimed_failure(std::string_view id, std::string_view kind, std::string_view reason) {
    analytics::submit(analytics::command::Capture{std::string(FAILED_EVENT), failed_props(id, kind, reason)});
}

}  // namespace installs
