// What the install registry tells product analytics about each install: the properties of
// "agent_backend_install_completed" and "agent_backend_install_failed", and the two reports of a
// reconciler run that held no registry guard (nothing needed installing, or it stopped before).
//
// Thread-safety: pure functions and `analytics::submit` calls; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace installs {

struct InstallDone;

inline constexpr std::string_view COMPLETED_EVENT = "agent_backend_install_completed";
inline constexpr std::string_view FAILED_EVENT = "agent_backend_install_failed";

// backend: the id when the kind is exactly "harness", else "mastra" (the built-in agent).
// {backend, kind, id, worked, updated (a previous version was present), version (only when set)}.
nlohmann::json completed_props(const InstallDone& done);
// {backend, kind, id, reason}.
nlohmann::json failed_props(std::string_view id, std::string_view kind, std::string_view reason);

// "agent_backend_install_completed" for {id, kind, ok, not worked, no versions}.
void report_unclaimed_no_op(std::string_view id, std::string_view kind);
// "agent_backend_install_failed" with the reason ("not_installable", "manifest_unavailable",
// "already_installing").
void report_unclaimed_failure(std::string_view id, std::string_view kind, std::string_view reason);

}  // namespace installs
