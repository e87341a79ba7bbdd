// The `answer` command: record the resolution, deliver it, then hand grants and plan exits on.
#include "turn_hooks/answer.h"

#include <utility>

#include "commands/commands.h"
#include "grants/grants.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "open_transcripts/open_transcripts.h"
#include "sidecar/preferences_notice.h"
#include "turn_hooks/grants.h"

namespace turn_hooks {

// The transcript's records and store.
using transcript::GateKind;
using transcript::GateRecord;
using transcript::TranscriptError;

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::Route;
using open_transcripts::now_ms;
using open_transcripts::route;
using open_transcripts::with_route;

namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::transcript";
constexpr const char* NOT_RUNNING = "The sidecar is not running; cannot answer";
constexpr std::size_t FIELDS = 6;

tolvane::Result<std::string> read_text(const nlohmann::json& value) { return json::as_string(value); }

// Null counts as absent for the optional values, except `alwaysAllow`, whose null is refused.
tolvane::Status read_optionals(const nlohmann::json* answers, const nlohmann::json* always_allow,
                               const nlohmann::json* provider, Answer& out) {
    if (answers && !answers->is_null()) out.answers = *answers;
    if (always_allow) {
        auto flag = json::as_bool(*always_allow);
        if (!flag) return tolvane::fail(flag.error());
        out.always_allow = *flag;
    }
    if (provider && !provider->is_null()) {
        auto text = read_text(*provider);
        if (!text) return tolvane::fail(text.error());
        out.provider = std::move(*text);
    }
    return {};
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

tolvane::Result<Answer> from_object(const nlohmann::json& object) {
    Answer out;
    const std::pair<const char*, std::string*> required[] = {
        {"conversationId", &out.conversation_id}, {"requestId", &out.request_id}, {"decision", &out.decision}};
    for (const auto& [key, field] : required) {
        const nlohmann::json* value = member(object, key);
        if (!value) return tolvane::fail(std::string("missing field `") + key + "`");
        auto text = read_text(*value);
        if (!text) return tolvane::fail(text.error());
        *field = std::move(*text);
    }
    auto optionals = read_optionals(member(object, "answers"), member(object, "alwaysAllow"),
                                    member(object, "provider"), out);
    if (!optionals) return tolvane::fail(optionals.error());
    return out;
}

// [conversationId, requestId, decision, answers, alwaysAllow, provider]; the optional tail may be
// left out.
tolvane::Result<Answer> from_array(const nlohmann::json& array) {
    if (array.size() < 3 || array.size() > FIELDS)
        return tolvane::fail("invalid length " + std::to_string(array.size()) + ", expected struct Answer with " +
                             std::to_string(FIELDS) + " elements");
    Answer out;
    std::string* required[] = {&out.conversation_id, &out.request_id, &out.decision};
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = read_text(array[i]);
        if (!text) return tolvane::fail(text.error());
        *required[i] = std::move(*text);
    }
    auto at = [&](std::size_t i) { return i < array.size() ? &array[i] : nullptr; };
    auto optionals = read_optionals(at(3), at(4), at(5), out);
    if (!optionals) return tolvane::fail(optionals.error());
    return out;
}

using Resolution = tolvane::Result<std::optional<GateRecord>, TranscriptError>;

// Step 2: the gate resolved in the log, or none (it was answered before, or it was not recorded;
// both logged), and the answer goes out. An id this conversation never asked under (another
// conversation's, say: the sidecar numbers asks per process) is refused.
tolvane::Result<std::optional<GateRecord>> resolve_gate(const Route& r, const std::string& label,
                                                        const Answer& answer) {
    bool answered_before = false;
    auto resolved = with_route(r, label, [&](OpenWriter& open) -> Resolution {
        auto done = open.writer.resolve(answer.request_id, answer.decision, answer.answers, now_ms());
        if (done && !*done) answered_before = open.writer.answered(answer.request_id);
        return done;
    });
    if (!resolved) {
        logging::error(TARGET, "[transcript] answer not recorded: " + resolved.error());
        return std::optional<GateRecord>{};
    }
    if (!*resolved) {
        logging::error(TARGET, "[transcript] answer not recorded: " + resolved->error().text());
        return std::optional<GateRecord>{};
    }
    if (!**resolved) {
        if (!answered_before)
            return tolvane::fail("No permission request " + answer.request_id + " is waiting in this conversation");
        logging::warn(TARGET, "[transcript] no gate waits for request " + answer.request_id +
                                  ": answered twice, or after its turn ended");
    }
    return std::move(**resolved);
}

// An undelivered answer: the ask waits again (while its turn is open) so it can be answered again.
void reopen_gate(const Route& r, const std::string& label, const std::string& request_id, const GateRecord& gate) {
    auto reopened = with_route(r, label, [&](OpenWriter& open) { open.writer.reopen(request_id, gate); });
    if (!reopened)
        logging::error(TARGET, "[transcript] undelivered answer not reopened: " + reopened.error());
}

}  // namespace

tolvane::Result<Answer> read_answer(const nlohmann::json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return tolvane::fail("invalid type: " + json::describe(value) + ", expected struct Answer");
}

nlohmann::json answer_command(const Answer& answer) {
    return {
        {"answers", answer.answers ? *answer.answers : nlohmann::json(nullptr)},
        {"cmd", "answer"},
        {"conversationId", answer.conversation_id},
        {"decision", answer.decision},
        {"provider", answer.provider ? nlohmann::json(*answer.provider) : nlohmann::json(nullptr)},
        {"requestId", answer.request_id},
    };
}

tolvane::Status send_answer(tasks::AsyncGuarded<sidecar::Sidecar>& slot, const Answer& answer) {
    auto sent = sidecar::send_if_running(slot, {answer_command(answer)});
    if (!sent) return tolvane::fail(sent.error());
    if (!*sent) return tolvane::fail(NOT_RUNNING);
    return {};
}

tolvane::Status answer(const std::string& label, const Answer& answer) {
    auto r = route(label, answer.conversation_id);
    if (!r) return tolvane::fail(r.error());

    auto resolved = resolve_gate(*r, label, answer);
    if (!resolved) return tolvane::fail(resolved.error());
    const std::optional<GateRecord> gate = std::move(*resolved);
    // The key remembered is the one on the card answered, and only a permission ask offers one.
    std::optional<std::string> grant_key;
    if (gate && gate->k == GateKind::perm && answer.always_allow && answer.decision == "allow")
        grant_key = ::grants::operation(gate->pay);
    const bool plan_exit = gate && gate->k == GateKind::plan && answer.decision == "accept";

    // Held: the end of `run` may forget both states while the answer waits for the slot's lock.
    const auto app = tolvane::managed::try_hold<tolvane::AppState>();
    const auto sidecar_state = tolvane::managed::try_hold<sidecar::SidecarState>();
    tolvane::Status delivered =
        app && sidecar_state ? send_answer(sidecar_state->slot, answer) : tolvane::Status(tolvane::fail(NOT_RUNNING));
    if (!delivered) {
        if (gate) reopen_gate(*r, label, answer.request_id, *gate);
        return delivered;
    }
    if (plan_exit) grants::leave_plan(*r, label);
    if (grant_key) grants::allow_always(*app, *r, *grant_key);
    return {};
}

void register_answer_commands(tolvane::Commands& commands) {
    commands.add("answer", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const Answer given = call.required_as<Answer>("answer", read_answer);
        auto done = answer(call.window(), given);
        if (!done) return tolvane::Err{nlohmann::json(done.error())};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace turn_hooks
