// Always-allowed grants: the key an agent's permission ask names, whether an ask can be allowed
// for good, and the set of keys each window remembers. All windows on one workspace folder hold
// the same keys; the window list save writes them into the workspace's saved state, so they
// outlive the window and the run. Keys are only ever added.
//
// Thread-safety: `operation` and `grantable_request` are pure. `granted` and `remember` hold the
// window map's lock only while they read or change the sets; `remember` releases it before it
// saves the window list, which takes that lock again itself.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

#include "lib/window_state.h"
#include "tasks/sync.h"
#include "transcript/wire.h"

namespace grants {

using WindowMap = tasks::Guarded<std::map<std::string, tolvane::WindowState>>;

// The grant key of an ask's payload: its `grantKey` when that is a non-empty string, with the
// server part of an MCP tool key ("mcp__<server>__<tool>") lower-cased, hyphens made underscores
// and a leading "claude_ai_" dropped, so the same server keeps one key however it is spelled; the
// tool part stays as it is. A server name holding characters outside ASCII, or ending in "-" or
// "_", leaves the key exactly as received, so no two distinct servers share one. None otherwise.
std::optional<std::string> operation(const std::optional<nlohmann::json>& payload);

struct GrantableRequest {
    std::string request_id;
    std::string key;
    bool operator==(const GrantableRequest&) const = default;
};

// An ask that can be allowed for good: a live permission ask (kind "permission" or "perm", with a
// request id and no resolution) whose payload names a grant key. None otherwise.
std::optional<GrantableRequest> grantable_request(const transcript::wire::AskEvent& ask);

// A copy of the window's keys; empty for a window that is not in the map.
std::set<std::string> granted(WindowMap& windows, const std::string& label);

// Adds `key` to every window on exactly `folder` (a window without a folder never matches) and,
// when some window did not hold it yet, saves the window list once. A key remembered while no
// window is open on the folder is kept nowhere.
void remember(WindowMap& windows, const std::filesystem::path& folder, const std::string& key);

}  // namespace grants
