// The Save transaction and the Save command's body.
#include "sessions/save.h"

#include <nlohmann/json.hpp>

namespace sessions {

tolvane::Hook<void(const session_integrity::SessionTarget&)> after_save_snapshot{
    [](const session_integrity::SessionTarget&) {}};

tolvane::Result<SaveOutcome> apply_save(const session_integrity::SessionTarget&, bool, bool) {
    return tolvane::fail("the Save is not available in this build");
}

nlohmann::ordered_json to_json(const ApplySessionResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["context"] = result.context ? to_json(*result.context) : nlohmann::ordered_json(nullptr);
    out["session_deleted"] = result.session_deleted;
    out["conflict"] = nullptr;
    return out;
}

tolvane::Result<ApplySessionResult> save_session(tolvane::AppState&, const std::string&, const std::string&, bool) {
    return tolvane::fail("the Save is not available in this build");
}

}  // namespace sessions
