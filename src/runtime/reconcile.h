// Install decisions and reconciliation: brings one tool to the version the runtime manifest names
// for this build, at most once at a time per tool (the install registry's slot), and the commands
// built on it: `tolvane_runtime_status` here, `ensure_harness` in requirements/requirements.h,
// `ensure_tolvane_runtime` in tolvane_model/ensure_runtime.h.
//
// Thread-safety: `reconcile` may run on any task thread, any number at once; `decide` and
// `runtime_status` only read files. Progress goes to the given channel and, through the install
// registry, to every window.
//
// Error texts of `reconcile`: "not a folder name: <tool>" (a tool id that is no plain folder name,
// or holds a '/'; checked before any request); "<tool>: not available on <label>" (a harness this
// platform cannot run; no request); "http client: ...", "fetch manifest: ...", "parse manifest:
// ...", "<tool> not in runtimes manifest"; NOT_INSTALLABLE_TEXT after the tool id and ": "; and the
// installer's texts (runtime/install.h) unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "platform/calls.h"

namespace tolvane {
class Commands;
}

namespace runtime {

enum class ReconcileMode {
    normal,       // install when missing, update when the installed version differs from the target
    update_only,  // like normal, but a tool without a stamp is left alone
    repair,       // only an enabled agent whose install is stranded, then like normal
};

enum class Decision { nothing, install, not_installable };

inline constexpr std::string_view NOT_INSTALLABLE_TEXT = "not installable — no manifest version compatible with this app";

// Whether anything needs doing for `tool` given the manifest's target version (none when no
// version is usable). File reads only; in repair mode also the preferences.
Decision decide(std::string_view tool, const std::optional<std::string>& target, ReconcileMode mode);
Decision decide(std::string_view tool, const std::optional<std::string>& target, ReconcileMode mode,
                std::string_view app_version, std::string_view platform_target);

// The manifest's version for `tool` and this app version: fetched afresh (with its one retry);
// none when the tool is listed without a usable version. Errors: the client's and the fetch's
// texts, "<tool> not in runtimes manifest".
tolvane::Result<std::optional<std::string>> target_version(std::string_view tool, std::string_view app_version);

// Checks a tool id before it becomes a folder name: fails "not a folder name: <tool>" unless it is
// a plain folder name without any '/'.
tolvane::Status check_tool_id(std::string_view tool);

// What one reconcile asks for. `kind` is "harness" or "runtime"; `started` means the UI already
// reported the install's start to analytics, so outcomes no install run reports are reported here.
struct ReconcileRequest {
    std::string tool;
    std::string kind;
    platform::Channel on_event;
    ReconcileMode mode = ReconcileMode::normal;
    bool started = false;
};

// True only when an install ran and succeeded; false when nothing needed doing or another install
// of the tool is running (the caller follows that one through the registry's events); else the
// error text. Blocks for the whole install.
tolvane::Result<bool> reconcile(const ReconcileRequest& request);
tolvane::Result<bool> reconcile(const ReconcileRequest& request, std::string_view app_version,
                                std::string_view platform_target);

// The version in the stamp of "llama-server", or none without a readable stamp.
std::optional<std::string> runtime_status();

// Registers `tolvane_runtime_status`.
void register_install_commands(tolvane::Commands& commands);

}  // namespace runtime
