// Harness install status, stranded installs and removal, and their commands.
#include "sidecar/harness_status.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "bindings/bindings.h"
#include "commands/commands.h"
#include "runtime/installed.h"
#include "runtime/runtime.h"
#include "sidecar/harness_paths.h"

namespace sidecar {
namespace {

constexpr std::string_view MANAGED = "managed";

// `nullptr` becomes JSON null, which keeps an absent value distinct from the empty text that the
// in-process harness has as its active path.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// Command failures travel as JSON values, so the text is wrapped as a JSON string.
tolvane::Err<nlohmann::json> error(const std::string& text) { return tolvane::Err{nlohmann::json(text)}; }

}  // namespace

// An `ordered_json` keeps insertion order, where plain `json` would sort the keys; the order of
// these assignments is therefore the order in the answer.
nlohmann::ordered_json to_json(const HarnessInstall& install) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tool"] = install.tool;
    out["delivery"] = install.delivery;
    out["managedVersion"] = text_or_null(install.managed_version);
    out["managedPath"] = text_or_null(install.managed_path);
    out["activePath"] = text_or_null(install.active_path);
    out["unavailableOn"] = text_or_null(install.unavailable_on);
    return out;
}

tolvane::Result<HarnessInstall> harness_install_status_blocking(const std::string& tool) {
    return harness_install_status_blocking(tool, bindings::build_target());
}

// Only an unknown id is an error. A managed harness that is not installed still succeeds, with its
// version and paths absent.
tolvane::Result<HarnessInstall> harness_install_status_blocking(const std::string& tool, std::string_view target) {
    const auto meta = bindings::harness_meta(tool);
    if (!meta) return tolvane::fail("unknown harness: " + tool);
    // The values are matched to the fields by position, so reordering the fields of
    // `HarnessInstall` means reordering them here.
    HarnessInstall status{tool, std::string(meta->delivery), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (meta->delivery == "in-process") {
        status.active_path = "";
        return status;
    }
    // The version and the path come from separate lookups and can disagree: a stamp whose program
    // file is gone may still give a version while the path is none.
    status.managed_version = runtime::installed_version(tool);
    status.managed_path = managed_harness_path(*meta);
    status.active_path = status.managed_path;
    // The label is added beside the paths and does not clear them, so an installed harness can
    // show both an active path and a platform it is unavailable on.
    if (const auto label = bindings::unavailable_label(*meta, target)) status.unavailable_on = std::string(*label);
    return status;
}

std::optional<std::string> driven_harness_version(const std::string& tool) {
    auto status = harness_install_status_blocking(tool);
    // Three cases end here: an unknown id (no status), a missing program (no active path) and the
    // in-process harness (empty active path). A stamp saying 1.2.0 without its program thus gives
    // none, not 1.2.0.
    if (!status || !status->active_path || status->active_path->empty()) return std::nullopt;
    return status->managed_version;
}

std::vector<std::string> stranded_harnesses(const std::vector<std::string>& tools) {
    std::vector<std::string> kept;
    for (const auto& tool : tools) {
        const auto meta = bindings::harness_meta(tool);
        // The order of the tests matters: `meta` is checked before it is dereferenced, and the
        // runtime is asked only about managed harnesses in the table.
        if (meta && meta->delivery == MANAGED && runtime::stranded(tool)) kept.push_back(tool);
    }
    return kept;
}

tolvane::Status remove_harness(const std::string& tool) {
    const auto meta = bindings::harness_meta(tool);
    if (!meta) return tolvane::fail("unknown harness: " + tool);
    // Both refusals come before the runtime is called, so it is never asked to delete anything for
    // an unknown or in-process id.
    if (meta->delivery != MANAGED) return tolvane::fail(tool + ": only managed runtimes can be removed");
    return runtime::remove(tool);
}

void register_harness_status_commands(tolvane::Commands& commands) {
    // The asynchronous commands already run on pool threads, where blocking file reads are allowed;
    // a failure escaping the reads answers with the task-failure text.
    commands.add("harness_install_status", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        // Read outside the `try`, so a problem with the argument is not reported as a task
        // failure.
        const auto tool = call.required<std::string>("tool");
        try {
            auto status = harness_install_status_blocking(tool);
            // An expected failure such as "unknown harness: x" goes out unchanged; only an
            // exception gets the task-failure prefix.
            if (!status) return error(status.error());
            return to_json(*status);
        } catch (const std::exception& e) {
            return error(std::string("harness install status task failed: ") + e.what());
        }
    });
    commands.add("stranded_harnesses", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto tools = call.required<std::vector<std::string>>("tools");
        try {
            // The list becomes a JSON array, `[]` when no install is stranded.
            return nlohmann::ordered_json(stranded_harnesses(tools));
        } catch (const std::exception& e) {
            return error(std::string("stranded harnesses task failed: ") + e.what());
        }
    });
    commands.add("remove_harness", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto removed = remove_harness(call.required<std::string>("tool"));
        if (!removed) return error(removed.error());
        // Success carries no data, so the answer is JSON null.
        return nullptr;
    });
}

}  // namespace sidecar
