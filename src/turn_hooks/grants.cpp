// Always-allowed grants: permission modes per turn, answers from remembered grants, and their
// delivery to the sidecar.
#include "turn_hooks/grants.h"

#include <optional>
#include <utility>

#include "grants/grants.h"
#include "lib/app_state.h"
#include "lib/conversation_provider.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "open_transcripts/open_transcripts.h"
#include "tasks/tasks.h"
#include "turn_hooks/answer.h"

namespace turn_hooks::grants {

// The transcript's records and store.
using transcript::GateKind;
using transcript::GateRecord;
using transcript::TranscriptError;

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::Route;
using open_transcripts::TranscriptState;
using open_transcripts::Writers;
using open_transcripts::emit;
using open_transcripts::now_ms;
using open_transcripts::route;
using open_transcripts::state;
using open_transcripts::with_entry;

namespace {

constexpr const char* TARGET = "tolvane_desktop_lib::transcript";
constexpr const char* PLAN = "plan";
// The same word goes into the resolved gate, the answer for the sidecar and the card's decision,
// so the three agree.
constexpr const char* ALLOW = "allow";

// A turn runs under a mode the grants may act in: known, and not "plan".
bool grants_apply(const OpenWriter& open) { return open.send_mode && *open.send_mode != PLAN; }

void not_answered(const std::string& request_id, const std::string& error) {
    logging::error(TARGET, "[always-allowed] request " + request_id + " not answered: " + error);
}

// Puts an undelivered automatic answer back to wait and shows the ask as waiting again.
void put_back(const Answered& answered) {
    auto fail = [](const std::string& error) {
        logging::error(TARGET, "[always-allowed] undelivered answer not reopened: " + error);
    };
    // Runs in the delivery task, after the lock under which the gate was resolved has been
    // released. The conversation is therefore routed again from its label and id instead of
    // keeping a reference to a writer that may have closed since.
    auto r = route(answered.label, answered.conversation_id);
    if (!r) return fail(r.error());
    auto reopened = with_entry(*r, answered.label,
                               [&](OpenWriter& open) { open.writer.reopen(answered.request_id, answered.gate); });
    // The card is sent only once the gate really waits again; otherwise the window would offer an
    // ask that the transcript still holds as answered.
    if (!reopened) return fail(reopened.error().text);
    emit_card(answered, false);
}

}  // namespace

void keep_send_mode(const std::string& label, const std::string& conversation_id, const std::string& query_id,
                    const std::string& mode) {
    auto fail = [](const std::string& error) {
        logging::warn(TARGET, "[always-allowed] permission mode not kept: " + error);
    };
    auto r = route(label, conversation_id);
    if (!r) return fail(r.error());
    // A second send with the same query id replaces the first one's mode. The entry stays until
    // `open_turn` takes it out.
    auto kept = with_entry(*r, label, [&](OpenWriter& open) { open.send_modes[query_id] = mode; });
    if (!kept) fail(kept.error().text);
}

void open_turn(OpenWriter& open, const std::string& turn_id) {
    auto recorded = open.send_modes.find(turn_id);
    if (recorded == open.send_modes.end()) {
        // Without this reset the previous turn's mode would carry over, and a turn of unknown mode
        // could have its asks answered from grants.
        open.send_mode.reset();
        return;
    }
    open.send_mode = recorded->second;
    // Each recorded mode serves one turn: opening a second turn under the same id finds no entry
    // and runs without a mode. The value is copied out first because erasing invalidates the
    // iterator.
    open.send_modes.erase(recorded);
}

bool apply(const std::string& label, const std::string& conversation_id) {
    auto r = route(label, conversation_id);
    if (!r) return false;
    auto applies = with_entry(*r, label, [](OpenWriter& open) { return grants_apply(open); });
    // The first test covers a failed entry, the second the answer itself. The result is only a
    // snapshot, as the mode may change once the lock is released, which is why `answer_new_card`
    // checks again under its own hold.
    return applies && *applies;
}

bool answer_new_card(const std::string& label, const std::string& conversation_id, const std::string& request_id,
                     const std::string& grant_key) {
    tolvane::AppState* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return false;
    // Grants are looked up before the transcript is touched, so the window map's lock is never
    // held together with `writers`. A key without a grant is the ordinary case and leaves the ask
    // waiting, without a log line.
    if (!::grants::granted(app->windows, label).contains(grant_key)) return false;

    auto r = route(label, conversation_id);
    if (!r) {
        not_answered(request_id, r.error());
        return false;
    }
    using Resolved = tolvane::Result<std::optional<GateRecord>, TranscriptError>;
    auto resolved = with_entry(*r, label, [&](OpenWriter& open) -> Resolved {
        // Checked in the same hold of the lock as the resolve, so the turn cannot move to "plan"
        // between the two. The empty optional means "not answered, but no error".
        if (!grants_apply(open)) return std::optional<GateRecord>{};
        return open.writer.resolve(request_id, ALLOW, std::nullopt, now_ms());
    });
    if (!resolved) {
        not_answered(request_id, resolved.error().text);
        return false;
    }
    // The outer result told whether the writer was reached; this inner one tells whether resolving
    // the gate succeeded. Both failures are logged and leave the ask to the user.
    if (!*resolved) {
        not_answered(request_id, resolved->error().text());
        return false;
    }
    const std::optional<GateRecord>& gate = **resolved;
    // Empty when grants do not apply or `resolve` had no gate to give back; nothing is delivered
    // then.
    if (!gate) return false;
    // No card is emitted here, unlike in `allow_always`: returning true is how the caller learns
    // that the ask is already answered.
    send(label, r->conversation_id, request_id, *gate);
    return true;
}

void leave_plan(const Route& r, const std::string& label) {
    auto left = with_entry(r, label, [](OpenWriter& open) {
        // A missing mode stays missing, so grants remain off for that turn; any known mode becomes
        // "default".
        if (open.send_mode) open.send_mode = "default";
    });
    if (!left) logging::warn(TARGET, "[always-allowed] plan exit not kept: " + left.error().text);
}

void allow_always(tolvane::AppState& app, const Route& r, const std::string& key) {
    // The window map's lock (taken by `remember`, released before its save) is never held with
    // the transcript lock below.
    ::grants::remember(app.windows, r.folder, key);

    // Answers are gathered under the `writers` lock and handled after its release, because `send`
    // consults the window map and the two locks must not be nested.
    std::vector<Answered> answered;
    state().writers.with([&](Writers& writers) {
        for (auto& [id, open] : writers) {
            // Matching on the workspace rather than the conversation lets one decision also answer
            // asks in other open conversations of the same workspace.
            if (open.workspace_key != r.workspace_key) continue;
            for (Answered& one : answer_waiting(open, key)) answered.push_back(std::move(one));
        }
    });
    for (const Answered& one : answered) {
        // The answered card goes out before the delivery starts. In the other order, a quick
        // failure could send its waiting card first and leave the window showing an answer that
        // was taken back.
        emit_card(one, true);
        send(one.label, one.conversation_id, one.request_id, one.gate);
    }
}

std::vector<Answered> answer_waiting(OpenWriter& open, const std::string& key) {
    std::vector<Answered> answered;
    if (!grants_apply(open)) return answered;
    // The ids are collected first because resolving a gate changes what is waiting, which must not
    // happen while that set is being walked.
    std::vector<std::string> ids;
    for (const auto& [request_id, gate] : open.writer.waiting()) {
        // Grants cover permission asks only; gates of other kinds keep waiting for the user.
        if (gate.k != GateKind::perm) continue;
        if (::grants::operation(gate.pay) == key) ids.push_back(request_id);
    }
    for (const std::string& request_id : ids) {
        auto resolved = open.writer.resolve(request_id, ALLOW, std::nullopt, now_ms());
        if (!resolved) {
            not_answered(request_id, resolved.error().text());
            // Answers resolved before the failure are still returned for delivery. With ids a, b
            // and c where b fails, the result holds a, while b and c are not answered.
            break;
        }
        if (!*resolved) continue;
        answered.push_back(Answered{std::move(**resolved), open.window_label, open.conversation_id, request_id});
    }
    return answered;
}

void send(const std::string& label, const std::string& conversation_id, const std::string& request_id,
          const GateRecord& gate) {
    tolvane::AppState* app = tolvane::managed::try_get<tolvane::AppState>();
    Answer answer;
    answer.conversation_id = conversation_id;
    answer.request_id = request_id;
    answer.decision = ALLOW;
    // "claude" when the conversation names no provider, as the chat send does.
    if (app) answer.provider = tolvane::conversation_provider(app->windows, label, conversation_id);
    // The task runs after this call has returned, so it owns copies of the gate and the names
    // instead of borrowing the caller's references.
    Answered answered{gate, label, conversation_id, request_id};
    tasks::spawn(
        [answer = std::move(answer), answered = std::move(answered)] {
            // A task that outlives the states (the end of a run) has nowhere to deliver.
            const std::shared_ptr<sidecar::SidecarState> state = tolvane::managed::try_hold<sidecar::SidecarState>();
            // A missing sidecar is turned into an ordinary failed delivery, so it is logged and
            // the ask put back just like a failed send.
            tolvane::Status delivered =
                state ? send_answer(state->slot, answer) : tolvane::Status(tolvane::fail("The sidecar is not running; cannot answer"));
            if (delivered) return;
            not_answered(answered.request_id, delivered.error());
            // With the transcript state gone there is no writer left in which to reopen the gate.
            if (!tolvane::managed::try_get<TranscriptState>()) return;
            put_back(answered);
        },
        "always-allowed answer");
}

void emit_card(const Answered& answered, bool resolved) {
    // The id joins window, conversation and a fixed ending: label "main" and conversation "c1"
    // give "main__c1__grant". A gate without a payload sends null, so the key is present either
    // way.
    nlohmann::json card = {
        {"block", answered.gate.blk},
        {"event", "ask"},
        {"id", answered.label + "__" + answered.conversation_id + "__grant"},
        {"kind", "permission"},
        {"payload", answered.gate.pay ? *answered.gate.pay : nlohmann::json(nullptr)},
        {"requestId", answered.request_id},
        {"seq", answered.gate.s},
    };
    // The window tells the two cards apart by this key alone; a waiting ask omits it rather than
    // sending a null.
    if (resolved) card["resolved"] = {{"decision", ALLOW}};
    emit(answered.label, card);
}

}  // namespace turn_hooks::grants
