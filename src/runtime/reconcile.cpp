// Install decisions and reconciliation: whether a tool needs installing, the install registry's
// slot around the install, and the status command of the local model server.
#include "runtime/reconcile.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "bindings/bindings.h"
#include "commands/commands.h"
#include "config/config.h"
#include "installs/registry.h"
#include "installs/report.h"
#include "lib/folder_name.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "preferences/preferences.h"
#include "runtime/http_client.h"
#include "runtime/install.h"
#include "runtime/install_event.h"
#include "runtime/installed.h"
#include "runtime/launcher.h"
#include "runtime/manifest.h"
#include "runtime/runtime.h"

namespace runtime {
namespace {

constexpr std::string_view RECONCILE_LOG = "tolvane_desktop_lib::runtime::reconcile";
constexpr const char* LOCAL_MODEL_SERVER = "llama-server";

// Whether the tool's stamp runs its program from the tool's own install folder; false when the
// stamp, the folder or the launchers' Node program cannot be worked out.
bool reconcile_stamp_runs_from(std::string_view tool, std::string_view app_version) {
    auto stamp = stamp_path(tool);
    auto folder = machine::install_dir(tool);
    auto node = launcher_node(app_version);
    // An unknown part answers false, which steers decide away from "nothing to do" and towards an
    // install when the manifest has a usable version.
    if (!stamp || !folder || !node) return false;
    return stamp_runs_from(*stamp, *folder, *node);
}

// Repair mode's first gate. A tool that the preferences do not list counts as not enabled, the
// same as one listed without being switched on.
bool reconcile_agent_enabled(std::string_view tool) {
    const auto prefs = preferences::get();
    const auto agent = prefs.agents.find(std::string(tool));
    return agent != prefs.agents.end() && agent->second.enabled == true;
}

// Both decisions, the one before the slot and the one inside it, fail with this same text, so a
// caller sees one wording whichever of them refused.
std::string reconcile_not_installable(std::string_view tool) {
    return std::string(tool) + ": " + std::string(NOT_INSTALLABLE_TEXT);
}

// The analytics report of a run that holds no registry slot, made only when the UI reported the
// start itself.
void reconcile_report_failure(const ReconcileRequest& request, std::string_view reason) {
    if (request.started) installs::report_unclaimed_failure(request.tool, request.kind, reason);
}

// Steps 4 to 9: the registry's slot, the second decision and the install.
tolvane::Result<bool> reconcile_in_slot(const ReconcileRequest& request, const std::optional<std::string>& target,
                                        std::string_view app_version, std::string_view platform_target) {
    // The registry is looked up at run time and may be absent. Without its slot nothing would keep
    // two installs of one tool apart, so the call fails instead of installing unguarded.
    auto* registry = tolvane::managed::try_get<installs::InstallRegistry>();
    if (!registry) return tolvane::fail("the install registry is not running; " + request.tool + " was not installed");
    auto guard = registry->begin(request.tool, request.kind, installs::PHASE_INSTALLING);
    // No guard means that another install of this tool holds the slot. That is not an error: the
    // call answers false and the caller follows the running install through the registry's events.
    if (!guard) {
        reconcile_report_failure(request, "already_installing");
        logging::info(RECONCILE_LOG, request.tool + " is already installing; this call follows that install");
        return false;
    }
    // Read before the install, because a successful install replaces the stamp and the old version
    // could no longer be found afterwards.
    const auto previous = installed_version(request.tool);

    // The first decision was made without the slot, so another install may have finished in
    // between. For example, two calls both see 1.2.0 against target 1.3.0; the second one gets the
    // slot after the first has released it, reads 1.3.0 here and stops. The target is the one
    // already fetched, so both decisions compare against the same version.
    switch (decide(request.tool, target, request.mode, app_version, platform_target)) {
        case Decision::nothing:
            // Doing nothing counts as a good outcome. From here on, each return that leaves `ok`
            // unset is a failure, so a new early return has to choose deliberately whether to set
            // it.
            guard->ok = true;
            return false;
        case Decision::not_installable:
            return tolvane::fail(reconcile_not_installable(request.tool));
        case Decision::install:
            break;
    }

    // The sink gets both the registry and the caller's channel, so progress reaches the windows as
    // well as the caller that asked for the install.
    auto sink = EventSink::to_channel(registry, request.tool, request.on_event);
    auto installed = install_inner(request.tool, sink, app_version, platform_target);
    if (!installed) {
        // The failure goes out as an event too, since a caller that found the slot taken sees only
        // the events and not this return value.
        sink.send(InstallEvent::failed(installed.error()));
        return tolvane::fail(installed.error());
    }
    sink.send(InstallEvent::done());
    // Read back from the stamp instead of copied from the target, so the guard carries what the
    // install really recorded.
    guard->version = installed_version(request.tool);
    guard->previous_version = previous;
    // `worked` is set on this path alone and tells a real install from the "nothing to do"
    // outcome, which sets just `ok`.
    guard->worked = true;
    guard->ok = true;
    return true;
}

}  // namespace

// The '/' test stands beside the folder name test, so an id such as "a/b" is refused whatever the
// helper accepts. The id later becomes part of install and stamp paths, so this has to run before
// any of them is built.
tolvane::Status check_tool_id(std::string_view tool) {
    if (!tolvane::is_plain_folder_name(tool) || tool.find('/') != std::string_view::npos)
        return tolvane::fail("not a folder name: " + std::string(tool));
    return {};
}

// Mode gates come first and can end with "nothing"; what passes them is judged alike in all modes.
// With target 1.3.0, a tool stamped 1.3.0 and running from its folder needs nothing, while one
// stamped 1.2.0 or running from elsewhere is installed. With no target, a working install is kept,
// and a missing or misplaced one is not installable.
Decision decide(std::string_view tool, const std::optional<std::string>& target, ReconcileMode mode,
                std::string_view app_version, std::string_view platform_target) {
    const auto installed = installed_version(tool);
    const bool runs_from_folder = reconcile_stamp_runs_from(tool, app_version);
    // Repair only narrows the choice: a stranded install of an enabled agent still goes through
    // the version rules below and is not forced to install.
    if (mode == ReconcileMode::repair) {
        if (!reconcile_agent_enabled(tool)) return Decision::nothing;
        if (!stranded(tool, platform_target)) return Decision::nothing;
    }
    // This looks at the stamp alone. A tool that has a stamp but runs from outside its folder
    // passes on and can still be replaced.
    if (mode == ReconcileMode::update_only && !installed) return Decision::nothing;
    // A matching version is not enough. A stamp whose program does not run from the tool's own
    // folder falls through to the last line and is installed again, even at the target version.
    if (installed && runs_from_folder) {
        // The texts are compared as they are: an installed version newer than the target is replaced.
        if (!target || *target == *installed) return Decision::nothing;
        return Decision::install;
    }
    // Reached when the tool is missing or runs from elsewhere. Without a target there is nothing
    // to fetch, and that is reported as not installable instead of being passed over in silence.
    return target ? Decision::install : Decision::not_installable;
}

Decision decide(std::string_view tool, const std::optional<std::string>& target, ReconcileMode mode) {
    return decide(tool, target, mode, config::VERSION, bindings::build_target());
}

// Two kinds of "no version" are kept apart: a tool the manifest does not list is an error, while a
// listed tool without a version for this app gives an empty value, which decide then weighs
// against what is installed.
tolvane::Result<std::optional<std::string>> target_version(std::string_view tool, std::string_view app_version) {
    auto client = http_client();
    if (!client) return tolvane::fail(client.error());
    auto manifest = fetch_manifest(*client, manifest_url());
    if (!manifest) return tolvane::fail(manifest.error().message);
    const auto entry = manifest->tools.find(std::string(tool));
    if (entry == manifest->tools.end()) return tolvane::fail(std::string(tool) + " not in runtimes manifest");
    return select_version(entry->second, app_version);
}

// Checks run from cheapest to dearest: the id, the platform, the manifest request, a decision from
// files, and last the registry slot. A call with nothing to do therefore takes no slot. The early
// outcomes are reported here when the UI announced the start, as no install run exists to report
// them.
tolvane::Result<bool> reconcile(const ReconcileRequest& request, std::string_view app_version,
                                std::string_view platform_target) {
    // The id becomes a folder name: refused before any request or registry entry.
    if (auto checked = check_tool_id(request.tool); !checked) return tolvane::fail(checked.error());

    // 1. A harness this platform cannot run.
    if (const auto meta = bindings::harness_meta(request.tool)) {
        // A label means that the harness cannot run on this platform. A tool without harness data
        // skips the check and is judged by the manifest alone.
        if (const auto label = bindings::unavailable_label(*meta, platform_target)) {
            reconcile_report_failure(request, "not_installable");
            return tolvane::fail(request.tool + ": not available on " + std::string(*label));
        }
    }

    // 2. The manifest's target version.
    auto target = target_version(request.tool, app_version);
    if (!target) {
        reconcile_report_failure(request, "manifest_unavailable");
        return tolvane::fail(target.error());
    }

    // 3. The first decision, before the registry is touched.
    switch (decide(request.tool, *target, request.mode, app_version, platform_target)) {
        case Decision::not_installable:
            reconcile_report_failure(request, "not_installable");
            return tolvane::fail(reconcile_not_installable(request.tool));
        case Decision::nothing:
            // The UI has already announced a start, so this quiet outcome is reported as well;
            // otherwise the announced start would have no matching end.
            if (request.started) installs::report_unclaimed_no_op(request.tool, request.kind);
            return false;
        case Decision::install:
            break;
    }
    return reconcile_in_slot(request, *target, app_version, platform_target);
}

tolvane::Result<bool> reconcile(const ReconcileRequest& request) {
    return reconcile(request, config::VERSION, bindings::build_target());
}

std::optional<std::string> runtime_status() { return installed_version(LOCAL_MODEL_SERVER); }

void register_install_commands(tolvane::Commands& commands) {
    commands.add("tolvane_runtime_status", [](tolvane::Invocation&) -> tolvane::CommandResult {
        // A missing or unreadable stamp is answered with null, so the UI can tell "not installed"
        // from a version text.
        const auto version = runtime_status();
        if (!version) return nullptr;
        return nlohmann::ordered_json(*version);
    });
}

}  // namespace runtime
