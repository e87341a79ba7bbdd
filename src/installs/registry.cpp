/*
 * Tracks running installs and removal holds by id, and tells windows and analytics how the
 * installs go. `begin` stores a record and hands out a guard, `set` updates that record, and the
 * guard's `finish` takes it out again and reports the outcome; `hold` blocks an id without a
 * record or an event. Guards and holds are move-only tokens whose registry pointer marks
 * ownership: whichever object has it non-null must give the id back, and clearing it is what keeps
 * that from happening twice.
 */
#include "installs/registry.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "analytics/analytics.h"
#include "installs/report.h"
#include "platform/calls.h"

namespace installs {

std::string installing_now_text(std::string_view id) {
    return std::string(id) + " is installing right now \u2014 try again once it finishes.";
}

nlohmann::ordered_json ActiveInstall::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["kind"] = kind;
    j["received"] = received;
    j["total"] = total;
    j["phase"] = phase;
    return j;
}

nlohmann::ordered_json InstallDone::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["kind"] = kind;
    j["ok"] = ok;
    j["worked"] = worked;
    // A missing version is written as an explicit null, so the key is present either way; both
    // branches need the same JSON type for the conditional to compile.
    j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
    j["previousVersion"] =
        previous_version ? nlohmann::ordered_json(*previous_version) : nlohmann::ordered_json(nullptr);
    return j;
}

namespace {

// Events go to every window; the platform's payload type is plain JSON.
void emit_to_windows(std::string_view event, const nlohmann::ordered_json& payload) {
    // Dumping and parsing again converts the ordered object to the plain json type, which sorts
    // its keys by name.
    platform::emit(event, nlohmann::json::parse(payload.dump()));
}

}  // namespace

// --- InstallGuard -------------------------------------------------------------------------------

InstallGuard::InstallGuard(InstallRegistry* registry, std::string id, std::string kind)
    : registry_(registry), id_(std::move(id)), kind_(std::move(kind)) {}

// Clearing the source's pointer makes its destructor do nothing, so the install ends once, with
// the guard that now owns it.
InstallGuard::InstallGuard(InstallGuard&& other) noexcept
    : version(std::move(other.version)),
      previous_version(std::move(other.previous_version)),
      worked(other.worked),
      ok(other.ok),
      registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      kind_(std::move(other.kind_)) {}

// The install this guard already owns is finished first, while its own id and outcome are still in
// place. Without the self-check, assigning a guard to itself would end its install.
InstallGuard& InstallGuard::operator=(InstallGuard&& other) noexcept {
    if (this != &other) {
        finish();
        version = std::move(other.version);
        previous_version = std::move(other.previous_version);
        worked = other.worked;
        ok = other.ok;
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = std::move(other.id_);
        kind_ = std::move(other.kind_);
    }
    return *this;
}

InstallGuard::~InstallGuard() { finish(); }

// Runs from the destructor and from move assignment. The pointer is cleared before any work, so a
// second call, or one on a moved-from guard, returns at once.
void InstallGuard::finish() {
    InstallRegistry* registry = std::exchange(registry_, nullptr);
    if (!registry) return;
    try {
        // Positional initialisation: `ok` comes before `worked`, and swapping the two bools would
        // still compile.
        InstallDone done{id_, kind_, ok, worked, version, previous_version};
        // The id leaves the registry before anyone hears of the end, so a retry prompted by
        // `install-done` gets its own install.
        std::optional<ActiveInstall> record = registry->take(id_);
        emit_to_windows(DONE_EVENT, done.to_json());
        if (ok) {
            analytics::submit(analytics::command::Capture{std::string(COMPLETED_EVENT), completed_props(done)});
        } else {
            // The last phase stored is the reason: an install dropped while at "downloading"
            // without `ok` set reports "downloading".
            const std::string reason = record ? record->phase : "unknown";
            analytics::submit(
                analytics::command::Capture{std::string(FAILED_EVENT), failed_props(id_, kind_, reason)});
        }
    } catch (...) {
        // A destructor never throws; the id has already left the registry.
    }
}

// --- ExclusiveHold ------------------------------------------------------------------------------

ExclusiveHold::ExclusiveHold(InstallRegistry* registry, std::string id)
    : registry_(registry), id_(std::move(id)) {}

ExclusiveHold::ExclusiveHold(ExclusiveHold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)) {}

// Releases the id held so far before taking over the other's, or that id would stay blocked with
// no owner left to free it.
ExclusiveHold& ExclusiveHold::operator=(ExclusiveHold&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = std::move(other.id_);
    }
    return *this;
}

ExclusiveHold::~ExclusiveHold() { release(); }

// Does nothing once the pointer is null, as after a move.
void ExclusiveHold::release() {
    if (InstallRegistry* registry = std::exchange(registry_, nullptr)) registry->release_hold(id_);
}

// --- InstallRegistry ----------------------------------------------------------------------------

std::optional<InstallGuard> InstallRegistry::begin(std::string_view id, std::string_view kind,
                                                   std::string_view phase) {
    ActiveInstall record{std::string(id), std::string(kind), 0, 0, std::string(phase)};
    {
        // This lock stays held past the check of the holds. `hold` needs it first too, so no hold
        // on the id can slip in between the check and the insertion.
        std::unique_lock active(active_mutex_);
        {
            std::lock_guard holds(holds_mutex_);
            if (active_.contains(id) || holds_.contains(id)) return std::nullopt;
        }
        active_.emplace(record.id, record);
    }
    emit_to_windows(PROGRESS_EVENT, record.to_json());
    return InstallGuard(this, record.id, record.kind);
}

void InstallRegistry::set(std::string_view id, std::uint64_t received, std::uint64_t total,
                          std::string_view phase) {
    std::optional<ActiveInstall> copy;
    {
        std::lock_guard active(active_mutex_);
        auto it = active_.find(id);
        // An update that comes after the guard has finished is dropped and does not bring the
        // record back.
        if (it == active_.end()) return;
        it->second.received = received;
        it->second.total = total;
        it->second.phase = std::string(phase);
        copy = it->second;
    }
    emit_to_windows(PROGRESS_EVENT, copy->to_json());
}

std::optional<ExclusiveHold> InstallRegistry::hold(std::string_view id) {
    std::lock_guard active(active_mutex_);
    std::lock_guard holds(holds_mutex_);
    if (active_.contains(id) || holds_.contains(id)) return std::nullopt;
    holds_.emplace(id);
    // Both locks are still held here. The temporary moved into the optional has a null registry by
    // then, so its destructor does not call `release_hold`, which would lock the holds' mutex a
    // second time on this thread.
    return ExclusiveHold(this, std::string(id));
}

std::vector<ActiveInstall> InstallRegistry::active_installs() const {
    std::lock_guard active(active_mutex_);
    std::vector<ActiveInstall> out;
    out.reserve(active_.size());
    for (const auto& [id, record] : active_) out.push_back(record);
    return out;
}

// Unlinks the node and moves the record out, so finding and removing are one step under the lock;
// empty when the id has no record.
std::optional<ActiveInstall> InstallRegistry::take(const std::string& id) {
    std::lock_guard active(active_mutex_);
    auto node = active_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

// The holds' lock is enough: removing a hold can only free an id, so a `begin` running at the same
// time is at worst refused.
void InstallRegistry::release_hold(const std::string& id) {
    std::lock_guard holds(holds_mutex_);
    holds_.erase(id);
}

}  // namespace installs
