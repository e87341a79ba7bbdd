// The sidecar event hook, the held-text flush timer, the sidecar's exit, and the records the core
// makes on its own side: requests, stops and failed sends.
#include "turn_hooks/turn_hooks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "accounts/accounts.h"
#include "grants/grants.h"
#include "json/json.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "memory/report.h"
#include "open_transcripts/open_transcripts.h"
#include "private_folders/private_folders.h"
#include "sidecar/event_ids.h"
#include "sidecar/process.h"
#include "sidecar/stdin_writer.h"
#include "transcript/decode.h"
#include "transcript/wire.h"
#include "turn_hooks/checkpoint.h"
#include "turn_hooks/diagnostics.h"
#include "turn_hooks/grants.h"
#include "turn_hooks/memory_trigger.h"
#include "workspaces/workspaces.h"

namespace turn_hooks {

// The transcript's records and store.
using transcript::BlockState;
using transcript::ClosedTurn;
using transcript::HELD_MS;
using transcript::Origin;
using transcript::Outcome;
using transcript::RequestAttachment;
using transcript::TranscriptError;
namespace diagnostic = transcript::diagnostic;
namespace wire = transcript::wire;

// The open writers and what every hook shares.
using open_transcripts::OpenWriter;
using open_transcripts::Route;
using open_transcripts::TranscriptState;
using open_transcripts::Writers;
using open_transcripts::emit;
using open_transcripts::find_or_register;
using open_transcripts::now_ms;
using open_transcripts::route;
using open_transcripts::state;
using open_transcripts::with_route;

namespace {

constexpr const char* HOOKS_TARGET = "tolvane_desktop_lib::transcript";

// The timer behind `start_flush_timer` unless a test replaces it. A delay of 0 is passed on
// unchanged; `arm_flush` sends that for a moment already past.
void start_with_tasks(std::uint64_t delay_ms, tasks::Task fn) {
    tasks::after(std::chrono::milliseconds(delay_ms), std::move(fn), "transcript flush");
}

// The line's `event` value written as JSON, as the log lines name it.
std::string event_as_json(const nlohmann::json& value) {
    // A line without `event` is logged as `null`. A string keeps its JSON quotes, and a value of
    // another type is written as it stands.
    auto it = value.find("event");
    return json::compact(it == value.end() ? nlohmann::json(nullptr) : *it);
}

// Keeps the JSON type of `id`, whatever it is, and answers null when the key is missing, so
// diagnostics can be emitted for a line that has no id.
nlohmann::json id_of(const nlohmann::json& value) {
    auto it = value.find("id");
    return it == value.end() ? nlohmann::json(nullptr) : *it;
}

// The folder of the conversation: the parent of its transcript folder.
std::optional<std::filesystem::path> conversation_folder(const Route& r) {
    // Each step may have no answer, and the first that has none ends the lookup. `record_request`
    // goes on without a folder in that case.
    auto data = accounts::data_dir();
    if (!data) return std::nullopt;
    auto root = private_folders::root_in(*data);
    if (!root) return std::nullopt;
    auto dir = transcript::transcript_dir(*root, r.workspace_key, r.conversation_id);
    if (!dir) return std::nullopt;
    return dir->parent_path();
}

// Hands over the writer's pending entries and leaves its list empty in the same step, so that the
// next event on this writer does not report or checkpoint them a second time.
template <class T>
std::vector<T> take(std::vector<T>& list) {
    std::vector<T> taken;
    taken.swap(list);
    return taken;
}

// The turn events that still reach the window when they cannot be recorded.
bool shown_unrecorded(const wire::WireEvent& event) {
    // Evaluated by `on_event` before the event is moved into the writer, since the payload can't
    // be relied on after that.
    return !std::holds_alternative<wire::InvocationEvent>(event.payload) &&
           !std::holds_alternative<wire::OutputEvent>(event.payload);
}

// A core-made event belongs to no sidecar process, so a late line of a replaced sidecar must not
// make the writer take it for a stale one.
void as_core_event(transcript::Writer& writer) { writer.source = writer.newest; }

// Runs `step` on the routed conversation's open writer (registered first when needed) as the
// core's own event. Every failure comes back as the text to log.
template <class Step>
tolvane::Result<Outcome> apply_core(const Route& r, const std::string& label, Step&& step) {
    // The answer has two layers: the outer error means no open writer could be had for the route,
    // the inner one that the writer refused the step. Both are flattened to text, so callers log a
    // single kind of failure.
    auto answer = with_route(r, label, [&](OpenWriter& open) -> tolvane::Result<Outcome, TranscriptError> {
        as_core_event(open.writer);
        return step(open);
    });
    if (!answer) return tolvane::fail(answer.error());
    if (!*answer) return tolvane::fail(answer->error().text());
    return answer->value();
}

// Answers nothing on every path, so a malformed line never reaches the window as an event. The
// warning comes first, which means a line that names no conversation still leaves a trace. When
// both ids are there, the refusal is also kept in the conversation's transcript, with the original
// text.
std::optional<std::string> malformed(const nlohmann::json& value, const std::string& text,
                                     const std::string& message) {
    auto event = value.find("event");
    const std::string name = event != value.end() && event->is_string() ? event->get<std::string>() : "";
    // `name` is one of the nine turn events; the refusal may quote any field the sidecar sent.
    logging::warn(HOOKS_TARGET, "[transcript] malformed " + name + " event dropped: " + logging::outside_value(message));

    auto label = sidecar::extract_window_label(value);
    auto conversation_id = sidecar::extract_conversation_id(value);
    if (!label || !conversation_id) return std::nullopt;
    auto not_recorded = [&](const std::string& error) {
        logging::error(HOOKS_TARGET, "[transcript] malformed " + name + " event not recorded: " + error);
    };
    // Routed before `writers` is locked, because `route` takes the window lock itself and that one
    // has to be released first.
    auto r = route(*label, *conversation_id);
    if (!r) {
        not_recorded(r.error());
        return std::nullopt;
    }
    TranscriptState& s = state();
    std::vector<diagnostic::DiagnosticHeader> headers;
    {
        auto writers = s.writers.lock();
        auto open = find_or_register(s, *writers, *r, *label);
        if (!open) {
            not_recorded(open.error().text);
            return std::nullopt;
        }
        auto kept = (*open)->writer.record_malformed(name, message, text);
        if (!kept) {
            not_recorded(kept.error().text());
            return std::nullopt;
        }
        // Taken while the writer is still locked but emitted after the block, so the window is
        // told without `writers` being held.
        headers = take((*open)->writer.new_diagnostics);
    }
    emit_diagnostics(*label, id_of(value), headers);
    return std::nullopt;
}

// What step 3 of the hook learns before routing.
struct Before {
    std::optional<::grants::GrantableRequest> grant;
    std::optional<std::string> turn_id;
};

// Runs before routing and before the event is moved away. The memory report for an invocation is
// therefore delivered even when the conversation can't be routed or recorded afterwards.
Before before_routing(const wire::WireEvent& event, const nlohmann::json& value, const std::string& conversation_id) {
    Before before;
    if (const auto* invocation = std::get_if<wire::InvocationEvent>(&event.payload)) {
        memory::report::delivered(conversation_id, invocation->prompt.layers);
    } else if (const auto* ask = std::get_if<wire::AskEvent>(&event.payload)) {
        before.grant = ::grants::grantable_request(*ask);
    } else if (std::holds_alternative<wire::TurnOpenEvent>(event.payload)) {
        // An id that is missing or not a string leaves `turn_id` empty. `on_event` then neither
        // removes an awaited send nor opens the turn for the grants.
        auto id = value.find("id");
        if (id != value.end() && id->is_string()) before.turn_id = id->get<std::string>();
    }
    return before;
}

}  // namespace

// A replacement must not run the task inside the call: `arm_flush` starts it while `writers` is
// held, and `run_flush` locks `writers` again.
tolvane::Hook<void(std::uint64_t, tasks::Task)> start_flush_timer{start_with_tasks};

// Parses the line, does what must happen before routing, records the event under the `writers`
// lock, then emits diagnostics and builds the answer with the lock released. The answer is the
// original text, a copy of the line carrying its sequence number, or nothing when the window is
// not to see it.
std::optional<std::string> on_event(const nlohmann::json& line, const std::string& text, std::uint64_t generation) {
    wire::WireEvent::Parsed parsed = wire::WireEvent::parse(line);
    // Lines that are no turn events pass through unrecorded and unchanged, with no look at their
    // window or conversation.
    if (std::holds_alternative<wire::NotATurnEvent>(parsed)) return text;
    if (auto* invalid = std::get_if<wire::InvalidEvent>(&parsed)) return malformed(line, text, invalid->message);
    wire::WireEvent& event = std::get<wire::WireEvent>(parsed);

    auto label = sidecar::extract_window_label(line);
    auto conversation_id = sidecar::extract_conversation_id(line);
    if (!label || !conversation_id) {
        logging::warn(HOOKS_TARGET, "[transcript] " + event_as_json(line) + " event names no conversation; dropped");
        return std::nullopt;
    }
    const Before before = before_routing(event, line, *conversation_id);
    // Saved now because `apply` takes the event by move, while `not_recorded` may still need the
    // answer after `apply` has failed.
    const bool shown = shown_unrecorded(event);
    // A line forwarded from here is the original text, so it carries no `seq`, and a grant it may
    // hold is not applied.
    auto not_recorded = [&](const std::string& error) -> std::optional<std::string> {
        logging::error(HOOKS_TARGET, "[transcript] " + event_as_json(line) + " event not recorded: " + error);
        if (shown) return text;
        return std::nullopt;
    };

    auto r = route(*label, *conversation_id);
    if (!r) return not_recorded(r.error());

    TranscriptState& s = state();
    Outcome outcome;
    std::vector<diagnostic::DiagnosticHeader> headers;
    {
        auto writers = s.writers.lock();
        auto found = find_or_register(s, *writers, *r, *label);
        if (!found) return not_recorded(found.error().text);
        OpenWriter& open = **found;
        // Removed before the event is applied: the sidecar has begun this turn even if recording
        // it fails, so a later exit must not report the send as one that was never begun.
        if (before.turn_id) open.awaiting.erase(*before.turn_id);
        // `source` names the process this line came from, while `newest` only rises. A late line
        // of generation 3 after one of generation 4 leaves `source` at 3 and `newest` at 4, which
        // is how the writer can tell a stale line.
        open.writer.source = generation;
        open.writer.newest = std::max(open.writer.newest, generation);
        auto applied = open.writer.apply(std::move(event), now_ms());
        if (!applied) return not_recorded(applied.error().text());
        outcome = *applied;
        // Only after a successful `apply`; a turn whose opening could not be recorded is not
        // opened for the grants.
        if (before.turn_id) grants::open_turn(open, *before.turn_id);
        // One event can leave several closed turns here. They share a single scheduled write, but
        // each gets its own checkpoint.
        std::vector<ClosedTurn> closed = take(open.writer.closed);
        if (!closed.empty()) {
            schedule_write(open, r->conversation_id);
            for (const ClosedTurn& turn : closed) checkpoint_turn(open, r->conversation_id, r->working_folder, turn);
        }
        // Comes after `apply`, since the event may have left text held that needs a timer. It must
        // stay inside the block, because `schedule_flush` expects the lock to be held.
        schedule_flush(open, r->conversation_id);
        headers = take(open.writer.new_diagnostics);
    }
    emit_diagnostics(*label, id_of(line), headers);

    // Edits go to a copy. `line` is const, and `text` stays available for the answers that forward
    // the line unchanged.
    nlohmann::json value = line;
    // The grant work runs with `writers` released. If grants apply and the new card is answered,
    // the line goes out with `resolved` set to allow. If they apply but the card is not answered,
    // the line keeps its `grantKey` and gets no `resolved`. If they don't apply, `grantKey` is
    // taken out of the payload.
    if (before.grant) {
        if (grants::apply(*label, *conversation_id)) {
            if (grants::answer_new_card(*label, *conversation_id, before.grant->request_id, before.grant->key))
                value["resolved"] = {{"decision", "allow"}};
        } else {
            auto payload = value.find("payload");
            if (payload != value.end() && payload->is_object()) payload->erase("grantKey");
        }
    }
    switch (outcome.kind) {
        case Outcome::Kind::recorded:
            value["seq"] = outcome.seq;
            return json::compact(value);
        // Forwards the original text, so the edits made to `value` above are not part of this
        // answer.
        case Outcome::Kind::replay_finished:
            return text;
        // The writer took the event without an error but kept no record of it, so the window does
        // not see it either, unlike the failures that go through `not_recorded`.
        case Outcome::Kind::not_recorded:
            return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The earliest moment a held block of the open turn is due; none when nothing is held.
std::optional<std::uint64_t> earliest_due(const transcript::Writer& writer) {
    const auto& turn = writer.open_turn();
    if (!turn) return std::nullopt;
    std::optional<std::uint64_t> earliest;
    for (const auto& [id, block] : turn->blocks) {
        // Tool blocks never set a due moment, whatever text they hold.
        if (block.kind == BlockState::Kind::tool) continue;
        // Text counts as held when it is longer than what was written, or when it was replaced.
        // With 120 bytes of text and 120 written, the block is skipped unless `replaced` is set,
        // since a replacement can have the same length.
        if (block.text.size() <= block.written && !block.replaced) continue;
        // Blocks held since 1000 and 1300 are due at 1000 + HELD_MS and 1300 + HELD_MS; the first
        // is the answer.
        const std::uint64_t due = block.held_since + HELD_MS;
        if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
}

// Declared ahead because the two functions need each other: `run_flush` arms the next timer, and
// that timer runs `run_flush`.
void arm_flush(OpenWriter& open, const std::string& conversation_id, std::uint64_t moment);

// The body of the flush timer. It works from the conversation's id and looks everything up again
// under the lock, since the writer may be gone or its turn closed by the time it fires. Timers are
// not cancelled, so one that was overtaken by an earlier moment still runs; it flushes and arms
// again from what it finds.
void run_flush(const std::string& conversation_id) {
    // A timer that outlives the state (the end of a run) finds nothing to flush.
    TranscriptState* s = tolvane::managed::try_get<TranscriptState>();
    if (!s) return;
    auto writers = s->writers.lock();
    auto found = writers->find(conversation_id);
    if (found == writers->end()) return;
    OpenWriter& open = found->second;
    // Cleared before anything else, because `arm_flush` starts no timer while an earlier or equal
    // moment is noted. Left in place, the moment just reached would block later timers.
    open.flush_due.reset();
    const auto& turn = open.writer.open_turn();
    // The turn closed before the timer fired. Nothing is armed; a later event that leaves text
    // held will do that.
    if (!turn) return;
    const std::uint64_t now = now_ms();
    auto flushed = open.writer.flush_held(turn->seq, false, std::nullopt, true, now);
    if (!flushed) {
        logging::error(HOOKS_TARGET, "[transcript] held text not written: " + flushed.error().text());
        // The text stays held; the next try waits a whole interval rather than spinning on a
        // moment that has already passed.
        auto due = earliest_due(open.writer);
        // With `now` at 5000 and a block due at 4800, the next try comes at 5000 + HELD_MS. A
        // block due later than that keeps its own moment.
        if (due) arm_flush(open, conversation_id, std::max(*due, now + HELD_MS));
        return;
    }
    // Blocks that are still held after the flush get a timer for their own moment.
    schedule_flush(open, conversation_id);
}

// Starts a timer only if none is noted for the same moment or an earlier one. With 1000 noted, a
// request for 1200 does nothing, as the run at 1000 arms what remains; a request for 800 starts a
// second timer and notes 800.
void arm_flush(OpenWriter& open, const std::string& conversation_id, std::uint64_t moment) {
    if (open.flush_due && *open.flush_due <= moment) return;
    open.flush_due = moment;
    const std::uint64_t now = now_ms();
    // The values are unsigned, so a moment of 900 at time 1000 must give 0; a plain subtraction
    // would wrap to an enormous delay.
    const std::uint64_t delay = moment > now ? moment - now : 0;
    // The id is captured by value because the reference may not outlive this call, while the timer
    // does.
    start_flush_timer(delay, [conversation_id] { run_flush(conversation_id); });
}

}  // namespace

// With no held text this starts nothing, and a timer already pending is left to run.
void schedule_flush(OpenWriter& open, const std::string& conversation_id) {
    auto due = earliest_due(open.writer);
    if (!due) return;
    arm_flush(open, conversation_id, *due);
}

namespace {

// A send handed to a sidecar the app ended for not reading, which that sidecar never began.
struct Unbegun {
    std::string conversation_id;
    std::string query_id;
    // A copy, as the entry in `awaiting` is erased before the failure is recorded.
    open_transcripts::AwaitedTurn awaited;
};

// Under the `writers` lock: closes the turns `generation` began as interrupted and tells their
// windows, and takes the sends handed to it out of the awaited ones (into `unbegun` when it was
// ended for not reading). Answers how many turns it closed.
std::size_t interrupt_turns_of(TranscriptState& s, std::uint64_t generation,
                               const std::map<std::string, std::string>& folders, std::vector<Unbegun>& unbegun) {
    std::size_t count = 0;
    auto writers = s.writers.lock();
    // Read under the lock `handed_over` reads it under: each send handed to it is failed once.
    const bool not_reading = sidecar::ended_for_not_reading(generation);
    // One time for the whole pass, so the turns this exit interrupts share the same moment.
    const std::uint64_t now = now_ms();
    for (auto& [id, open] : *writers) {
        // The predicate also collects: it copies an entry into `unbegun` just before answering
        // that it goes. A send without this generation's mark stays awaited. It may still be on
        // its way to the sidecar, and `handed_over` settles it once the write answers.
        std::erase_if(open.awaiting, [&](const auto& entry) {
            if (entry.second.handed_to != generation) return false;
            if (not_reading) unbegun.push_back({id, entry.first, entry.second});
            return true;
        });
        auto interrupted = open.writer.interrupt(now, generation);
        // A failure in one conversation is logged and the loop goes on. That conversation is not
        // counted, and its window is not told of an interruption.
        if (!interrupted) {
            logging::error(HOOKS_TARGET, "[transcript] interrupt not recorded: " + interrupted.error().text());
            continue;
        }
        // No value means this generation had no turn to interrupt here, so there is nothing to
        // write or tell.
        if (!*interrupted) continue;
        const auto [turn_seq, notice_seq] = **interrupted;
        schedule_write(open, id);
        for (const ClosedTurn& turn : take(open.writer.closed)) {
            // The folders were looked up before this lock was taken. A conversation that was
            // registered since, or could not be routed, has none: its turn is still closed and its
            // window told, only the checkpoint is left out.
            auto folder = folders.find(id);
            if (folder != folders.end()) {
                checkpoint_turn(open, id, folder->second, turn);
            } else {
                logging::warn(HOOKS_TARGET, "[transcript] no folder for the checkpoint of turn " + std::to_string(turn.seq));
            }
        }
        // No sidecar line caused these events, so an id is made up for them. Window `w` and
        // conversation `c` give `w__c__interrupt`, shared by both events below.
        const std::string event_id = open.window_label + "__" + open.conversation_id + "__interrupt";
        ++count;
        // The closing and its notice have separate sequence numbers, so the window gets them as
        // two events, the closing first.
        emit(open.window_label, {{"event", "turn_close"}, {"id", event_id}, {"seq", turn_seq}, {"status", "aborted"}});
        emit(open.window_label, {{"event", "note"}, {"id", event_id}, {"seq", notice_seq}, {"reason", "interrupted"}});
    }
    return count;
}

}  // namespace

// Works in three stages to keep the locks apart: it copies the open conversations under `writers`,
// routes them with the lock released, then closes turns under the lock again. The failed sends
// follow once that is released.
std::size_t on_sidecar_exit(std::uint64_t generation) {
    // The readers of a sidecar that ends while the app shuts down may run after the states are
    // forgotten: nothing is open any more, so nothing is closed.
    TranscriptState* found_state = tolvane::managed::try_get<TranscriptState>();
    if (!found_state) return 0;
    TranscriptState& s = *found_state;
    std::vector<std::pair<std::string, std::string>> pairs;
    // Only ids and labels are copied here, because `route` takes the window lock and must not run
    // while `writers` is held.
    s.writers.with([&](Writers& writers) {
        for (const auto& [id, open] : writers) pairs.emplace_back(id, open.window_label);
    });
    std::map<std::string, std::string> folders;
    for (const auto& [id, label] : pairs) {
        // A conversation that can't be routed is left out without a log line here;
        // `interrupt_turns_of` warns if one of its turns then needs a checkpoint.
        if (auto r = route(label, id)) folders[id] = r->working_folder;
    }

    std::vector<Unbegun> unbegun;
    const std::size_t count = interrupt_turns_of(s, generation, folders, unbegun);
    // With the lock released: failed as the writes that timed out behind them were.
    for (const Unbegun& send : unbegun)
        record_send_failure(send.awaited.window_label, send.conversation_id, send.query_id, send.awaited.provider,
                            sidecar::WRITE_TIMED_OUT_TEXT);
    // Failed sends are not included: two interrupted turns and three unbegun sends answer 2.
    return count;
}

// Compares the generation stored with the open turn, not the writer's `source`, which changes with
// later events. Answers 0 once the transcript state is gone.
std::size_t open_turns_of(std::uint64_t generation) {
    TranscriptState* found_state = tolvane::managed::try_get<TranscriptState>();
    if (!found_state) return 0;
    return found_state->writers.with([&](Writers& writers) {
        std::size_t open_turns = 0;
        for (const auto& [id, open] : writers) {
            const auto& turn = open.writer.open_turn();
            if (turn && turn->source == generation) ++open_turns;
        }
        return open_turns;
    });
}

// The entry ends in one of four ways: the turn opens (`on_event`), the send fails
// (`record_send_failure`), its sidecar exits, or `handed_over` finds that sidecar already ended.
// If it can't be kept, the send still goes on, but a later exit has nothing to fail.
void await_turn(const std::string& label, const std::string& conversation_id, const std::string& query_id,
                const std::string& provider) {
    auto not_kept = [](const std::string& error) {
        logging::warn(HOOKS_TARGET, "[transcript] the send's turn is not awaited: " + error);
    };
    auto r = route(label, conversation_id);
    if (!r) return not_kept(r.error());
    auto kept = open_transcripts::with_entry(*r, label, [&](OpenWriter& open) {
        // Replaces an entry with the same query id as a whole, including a generation noted in it.
        open.awaiting[query_id] = open_transcripts::AwaitedTurn{.window_label = label, .provider = provider};
    });
    if (!kept) not_kept(kept.error().text);
}

void handed_over(const std::string& conversation_id, const std::string& query_id, std::uint64_t generation) {
    TranscriptState* found_state = tolvane::managed::try_get<TranscriptState>();
    if (!found_state) return;
    // Filled under the lock and used after it, since `record_send_failure` needs the open writer
    // for itself.
    std::optional<open_transcripts::AwaitedTurn> unbegun;
    {
        auto writers = found_state->writers.lock();
        auto open = writers->find(conversation_id);
        if (open == writers->end()) return;
        auto awaited = open->second.awaiting.find(query_id);
        // Its turn opened already, or its send failed.
        if (awaited == open->second.awaiting.end()) return;
        // Read under the lock that the sidecar's end takes to fail what was handed to it: either it
        // finds this one marked, or this finds the sidecar ended and fails it here.
        if (sidecar::ended_for_not_reading(generation)) {
            // Moved out before the erase, which destroys the entry.
            unbegun = std::move(awaited->second);
            open->second.awaiting.erase(awaited);
        } else {
            // The mark `interrupt_turns_of` looks for. From here on, the end of this sidecar
            // settles the send unless its turn opens first.
            awaited->second.handed_to = generation;
        }
    }
    if (unbegun)
        record_send_failure(unbegun->window_label, conversation_id, query_id, unbegun->provider,
                            sidecar::WRITE_TIMED_OUT_TEXT);
}

std::optional<std::uint64_t> record_request(const std::string& label, const std::string& conversation_id,
                                            const std::string& query_id, const std::string& text,
                                            std::optional<transcript::SystemReason> reason,
                                            std::vector<transcript::AttachmentRecord> attachments) {
    // Taken once, so the record and the event for the window show the same timestamp.
    const std::uint64_t now = now_ms();
    auto not_recorded = [](const std::string& error) -> std::optional<std::uint64_t> {
        logging::error(HOOKS_TARGET, "[transcript] request not recorded: " + error);
        return std::nullopt;
    };

    auto r = route(label, conversation_id);
    if (!r) return not_recorded(r.error());
    // The conversation's folder only turns the attachments' stored paths into whole ones.
    const std::optional<std::filesystem::path> folder = conversation_folder(*r);
    std::vector<RequestAttachment> shown;
    // Must come before `request` is built, because `attachments` is moved into it. The record
    // keeps the stored form; the window gets the form made with the folder.
    for (const auto& record : attachments) shown.push_back(RequestAttachment::from_record(record, folder));

    // `reason` decides the origin: with one, the request is the system's and carries the reason as
    // text; without one, it is the user's.
    wire::RequestEvent request{.text = text,
                               .origin = reason ? Origin::system : Origin::user,
                               .reason = reason ? std::optional<std::string>(std::string(text_of(*reason))) : std::nullopt,
                               .timestamp = now,
                               .replay = false,
                               .uuid = std::nullopt,
                               .attachments = std::move(attachments)};
    nlohmann::json payload = {{"event", "request"},
                              {"id", query_id},
                              {"origin", reason ? "system" : "user"},
                              {"text", text},
                              {"timestamp", now},
                              {"attachments", nlohmann::json(attachments_json(shown))}};
    // A user's message has no `reason` key at all, rather than a null one.
    if (reason) payload["reason"] = std::string(text_of(*reason));

    // The step moves `request` out, so it can run only once; a retry would record an emptied
    // request.
    auto applied = apply_core(*r, label, [&](OpenWriter& open) {
        return open.writer.apply(wire::WireEvent{std::move(request)}, now);
    });
    if (!applied) return not_recorded(applied.error());
    if (applied->kind != Outcome::Kind::recorded) return std::nullopt;
    // The number exists only after recording, so it is added last. A request that was not recorded
    // is not shown to the window through this event.
    payload["seq"] = applied->seq;
    emit(label, payload);
    return applied->seq;
}

void record_cancel(const std::string& label, const std::string& conversation_id, const std::string& query_id) {
    const std::uint64_t now = now_ms();
    auto not_recorded = [](const std::string& error) {
        logging::error(HOOKS_TARGET, "[transcript] cancel not recorded: " + error);
    };
    auto r = route(label, conversation_id);
    if (!r) return not_recorded(r.error());
    // The check for an open turn and the notice are one step on the writer, so the turn can't
    // close between them.
    auto applied = apply_core(*r, label, [&](OpenWriter& open) -> tolvane::Result<Outcome, TranscriptError> {
        // With no turn open there is nothing to cancel, and nothing is recorded.
        if (!open.writer.open_turn()) return Outcome::not_recorded();
        return open.writer.apply(wire::WireEvent{wire::NoticeEvent{"cancelled"}}, now);
    });
    if (!applied) return not_recorded(applied.error());
    if (applied->kind != Outcome::Kind::recorded) return;
    emit(label, {{"event", "note"}, {"id", query_id}, {"seq", applied->seq}, {"reason", "cancelled"}});
}

// Opens a turn and fails it within one step on the writer, so no sidecar event can land between
// the two. The window hears of both only after the step has succeeded as a whole.
void record_send_failure(const std::string& label, const std::string& conversation_id,
                         const std::string& query_id, const std::string& provider, const std::string& error) {
    const std::uint64_t now = now_ms();
    auto not_recorded = [](const std::string& text) {
        logging::error(HOOKS_TARGET, "[transcript] failed send not recorded: " + text);
    };
    auto r = route(label, conversation_id);
    if (!r) return not_recorded(r.error());
    auto failed = apply_core(*r, label, [&](OpenWriter& open) -> tolvane::Result<Outcome, TranscriptError> {
        // The send is forgotten before anything is recorded, even if recording then fails.
        // Otherwise the sidecar's exit could fail the same send again.
        open.send_modes.erase(query_id);
        open.awaiting.erase(query_id);
        wire::TurnOpenEvent turn_open{.provider = provider, .model = std::nullopt, .session_id = std::nullopt,
                                      .replay = false, .timestamp = now};
        auto opened = open.writer.apply(wire::WireEvent{std::move(turn_open)}, now);
        if (!opened) return tolvane::Err<TranscriptError>{opened.error()};
        // The failure is a second event of the core and needs the same mark as the first;
        // `apply_core` set it only once, before the step began.
        as_core_event(open.writer);
        auto closed = open.writer.fail_send(wire::WireError{.kind = "provider", .status = std::nullopt,
                                                            .retry_after = std::nullopt, .message = error},
                                            now);
        // Scheduled when `fail_send` gives no error, whatever kind of outcome it answers.
        if (closed) schedule_write(open, r->conversation_id);
        return closed;
    });
    if (!failed) return not_recorded(failed.error());
    if (failed->kind != Outcome::Kind::recorded) return;
    // Both events carry the sequence number that `fail_send` answered, and the opening goes first
    // so that the window has a turn to close.
    emit(label, {{"event", "turn_open"}, {"id", query_id}, {"seq", failed->seq}, {"provider", provider}});
    emit(label, {{"event", "turn_close"},
                 {"id", query_id},
                 {"seq", failed->seq},
                 {"status", "failed"},
                 {"error", {{"kind", "provider"}, {"message", error}}}});
}

}  // namespace turn_hooks
