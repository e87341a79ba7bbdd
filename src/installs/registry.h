// The install registry: the one process-wide record of what is being installed right now. An id
// (a harness such as "claude-code", the model runtime "llama-server", an on-device model) has at
// most one install at a time and is never installed while it is held for removal. Every window
// hears of each install through two events: `install-progress` (an `ActiveInstall`, on `begin` and
// on every `set`) and `install-done` (an `InstallDone`, once, when the install's guard is dropped).
// The registry is a managed state, registered empty at start; code outside a command reaches it
// with `tolvane::managed::try_get<installs::InstallRegistry>()`, which is null where it was never
// registered (unit tests that build no app): such a caller works without a registry.
//
// Thread-safety: every member may be called from any thread. Two mutexes, the active installs'
// and the holds'; `begin` and `hold` take the first, then the second, and release the second
// first; every other operation takes one of them alone. No lock is held while an event is emitted
// or an analytics event is submitted, so a receiver of `install-done` may start the same id again.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace installs {

// The kinds of install.
inline constexpr std::string_view KIND_HARNESS = "harness";  // an agent CLI (`ensure_harness`)
inline constexpr std::string_view KIND_RUNTIME = "runtime";  // the model runtime
inline constexpr std::string_view KIND_MODEL = "model";      // an on-device model download
// The reconciler's first phase.
inline constexpr std::string_view PHASE_INSTALLING = "installing";

inline constexpr std::string_view PROGRESS_EVENT = "install-progress";
inline constexpr std::string_view DONE_EVENT = "install-done";

// The refusal of removing an id that is being installed (or already held):
// "<id> is installing right now — try again once it finishes."
std::string installing_now_text(std::string_view id);

// One running install; the payload of `install-progress` and an element of `active_installs`.
// JSON keys in this order: id, kind, received, total, phase.
struct ActiveInstall {
    std::string id;
    std::string kind;
    std::uint64_t received = 0;  // bytes of the current download; 0 outside a download
    std::uint64_t total = 0;     // expected bytes; 0 when not given or outside a download
    std::string phase;           // "installing", "resolving", "downloading", "verifying", "extracting"
    nlohmann::ordered_json to_json() const;
};

// How an install ended; the payload of `install-done`. JSON keys in this order: id, kind, ok,
// worked, version (null when absent), previousVersion (null when absent).
struct InstallDone {
    std::string id;
    std::string kind;
    bool ok = false;
    bool worked = false;
    std::optional<std::string> version;
    std::optional<std::string> previous_version;
    nlohmann::ordered_json to_json() const;
};

class InstallRegistry;

// The caller's slot for one install, from `begin`. The caller sets the outcome while it works;
// dropping the guard, however the work ends, finishes the install, in this order:
//   1. under one holding of the active installs' lock, copy the id's record and remove the id;
//   2. emit `install-done` with the outcome to every window;
//   3. submit "agent_backend_install_completed" (ok) or "agent_backend_install_failed" with the
//      copied record's phase as the reason ("unknown" without a record).
// So `begin` for the same id already succeeds while `install-done` is being delivered.
class InstallGuard {
public:
    InstallGuard(InstallGuard&& other) noexcept;
    InstallGuard& operator=(InstallGuard&& other) noexcept;
    InstallGuard(const InstallGuard&) = delete;
    InstallGuard& operator=(const InstallGuard&) = delete;
    ~InstallGuard();

    const std::string& id() const { return id_; }
    const std::string& kind() const { return kind_; }

    // The outcome, all unset at the start. ok: the wanted state was reached (installed and
    // current, or nothing to do); worked: an install ran and succeeded; version: the version now
    // installed after an install that worked; previous_version: the one installed at the start.
    std::optional<std::string> version;
    std::optional<std::string> previous_version;
    bool worked = false;
    bool ok = false;

private:
    friend class InstallRegistry;
    InstallGuard(InstallRegistry* registry, std::string id, std::string kind);
    void finish();
    InstallRegistry* registry_ = nullptr;  // null once moved from
    std::string id_;
    std::string kind_;
};

// An exclusive hold of an id, from `hold`, for the removal of a managed install. Dropping it
// releases the id.
class ExclusiveHold {
public:
    ExclusiveHold(ExclusiveHold&& other) noexcept;
    ExclusiveHold& operator=(ExclusiveHold&& other) noexcept;
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    ~ExclusiveHold();

    const std::string& id() const { return id_; }

private:
    friend class InstallRegistry;
    ExclusiveHold(InstallRegistry* registry, std::string id);
    void release();
    InstallRegistry* registry_ = nullptr;
    std::string id_;
};

// Guards and holds keep a pointer to their registry: the registry outlives them (the managed one
// lives for the whole run).
class InstallRegistry {
public:
    InstallRegistry() = default;
    InstallRegistry(const InstallRegistry&) = delete;
    InstallRegistry& operator=(const InstallRegistry&) = delete;

    // Registers {id, kind, 0, 0, phase}, emits `install-progress` with it and answers the guard;
    // none (and nothing emitted) while the id has an active install or a hold. Checking and
    // inserting happen under one holding of the lock: of two concurrent calls one gets the guard.
    std::optional<InstallGuard> begin(std::string_view id, std::string_view kind, std::string_view phase);

    // Overwrites received, total and phase of the id's active install and emits
    // `install-progress` with a copy; does nothing when the id has no active install.
    void set(std::string_view id, std::uint64_t received, std::uint64_t total, std::string_view phase);

    // Takes an exclusive hold of the id; none while the id has an active install or a hold.
    // Emits nothing.
    std::optional<ExclusiveHold> hold(std::string_view id);

    // Copies of every active install, in no particular order.
    std::vector<ActiveInstall> active_installs() const;

private:
    friend class InstallGuard;
    friend class ExclusiveHold;
    std::optional<ActiveInstall> take(const std::string& id);
    void release_hold(const std::string& id);

    mutable std::mutex active_mutex_;
    std::map<std::string, ActiveInstall, std::less<>> active_;
    mutable std::mutex holds_mutex_;
    std::set<std::string, std::less<>> holds_;
};

}  // namespace installs
