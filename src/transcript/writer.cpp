// The transcript writer: events to records, held text, turn closing, notices and the replay check.
#include "transcript/writer.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "json/escape.h"
#include "json/json.h"
#include "logging/logging.h"
#include "observability/observability.h"

namespace transcript {

namespace {

// Turns sidecar events into log records and diagnostic entries, with at most one turn open at a
// time in `open_`. `apply` drops events of an older source, opens the store's files and hands the
// payload to its handler. Block text is gathered in memory and written in pieces by `write_held`.
// Closing goes through `close_open`, which writes held text, expires waiting asks and appends the
// end record before `finish_open` drops the turn. Ended turns and new diagnostic headers are left
// in `closed` and `new_diagnostics`.
constexpr std::string_view TARGET = "tolvane_desktop_lib::transcript";

// Turn 7 gets the id "t7". Requests, turns, notices, end records and checkpoints build their ids
// here, so a turn's end and checkpoint carry the same id as its opening.
std::string turn_id(std::uint64_t s) { return "t" + std::to_string(s); }

// A record's time: the event's own, else 0 for a replayed history (it came without one), else now.
std::uint64_t event_time(std::optional<std::uint64_t> timestamp, bool replay, std::uint64_t now) {
    // The event's own time wins even in a replay. Without one, a live event at 5000 gets 5000 and
    // a replayed one gets 0, so old history is not stamped with today's time.
    if (timestamp) return *timestamp;
    return replay ? 0 : now;
}

// Clamps at 0 when `then` lies ahead: the values are unsigned, and 5 - 8 would otherwise wrap to a
// huge wait or duration.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Wraps an error of the diagnostic file in the store's error type, so handlers can return it like
// a failed log append.
tolvane::Err<TranscriptError> io_failure(IoError error) {
    return tolvane::Err<TranscriptError>{TranscriptError{TranscriptError::Io{std::move(error)}}};
}

TurnError turn_error_of(const wire::WireError& e) {
    return TurnError{.k = e.kind, .code = e.status, .retry = e.retry_after, .msg = e.message};
}

Usage usage_of(const wire::WireUsage& u) {
    return Usage{.ctx = u.context_tokens, .win = u.context_window, .brk = u.breakdown};
}

// Gives the texts the placement report shows for what the log held under a turn number: "None", or
// for example "Some(Request)".
std::string held_text(const std::optional<TurnKind>& kind) {
    if (!kind) return "None";
    return "Some(" + std::string(display_name(*kind)) + ")";
}

// The bytes one byte of a text takes inside a record's JSON string.
std::uint64_t escaped_cost(unsigned char c) {
    // Has to agree with how the log escapes strings, since the size check in `fit_to_cap` rests on
    // it. A plain letter costs 1, a newline 2 and a control byte such as 0x01 costs 6.
    if (!::json::needs_escape(c)) return 1;
    switch (c) {
        case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
        default: return 6;  // \u00XX
    }
}

// Counts the text's bytes alone, without the surrounding quotes. The three bytes a, newline, b
// count as 1 + 2 + 1 = 4.
std::uint64_t escaped_size(std::string_view text) {
    std::uint64_t n = 0;
    for (const char c : text) n += escaped_cost(static_cast<unsigned char>(c));
    return n;
}

// The length of the longest start of `text` whose escaped form takes at most `budget` bytes and
// that ends on a character boundary (the text is UTF-8: it came from the sidecar's JSON).
std::size_t fitting_start(std::string_view text, std::uint64_t budget) {
    // `used` counts escaped bytes while `i` counts raw ones; the answer is a raw length that can
    // be given to `resize` or `substr`. A budget of 0 gives 0.
    std::uint64_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint64_t cost = escaped_cost(static_cast<unsigned char>(text[i]));
        // Tested before the byte is taken, so an escape is never split: with 1 byte left, a
        // newline that costs 2 stays out.
        if (used + cost > budget) break;
        used += cost;
        ++i;
    }
    while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    // By now a cut inside a character has been moved back to its first byte. For "a" followed by
    // the two-byte "é" and a budget of 2, the loop stops at 2, in the middle of "é", and the
    // result is 1.
    return i;
}

// What ends a text that was cut: the bytes of it left out ("…[cut N bytes]", as the sidecar's
// own cut lines read).
std::string cut_marker(std::uint64_t left_out) { return "\xE2\x80\xA6[cut " + std::to_string(left_out) + " bytes]"; }
// The longest marker: room for it is kept before the text is cut.
constexpr std::uint64_t MAX_CUT_MARKER_BYTES = 3 + 5 + 20 + 7;

// Works on thinking and text bodies only. A tool body holds neither, and `std::get` would throw
// for it, so tool records must not come here or to `fit_to_cap`.
std::string& text_of(BlockRecord& record) {
    if (auto* thinking = std::get_if<BlockBody::Thinking>(&record.body.value)) return thinking->txt;
    return std::get<BlockBody::Text>(record.body.value).txt;
}

}  // namespace

// The word for the `cause=` part of the turn-close log line. The switch has no default, which lets
// compilers warn when a new cause is not handled; the last return answers for a value outside the
// enumerators.
std::string_view text_of(CloseCause cause) {
    switch (cause) {
    case CloseCause::agent: return "agent";
    case CloseCause::send_failed: return "send_failed";
    case CloseCause::next_turn: return "next_turn";
    case CloseCause::interrupt: return "interrupt";
    case CloseCause::chat_closed: return "chat_closed";
    }
    return "agent";
}

Writer::Writer(TranscriptStore store, std::string conversation_id, std::string app_version)
    : store_(std::move(store)),
      conversation_id_(std::move(conversation_id)),
      app_version_(std::move(app_version)) {}

// Opening the store also takes the log's lock, so a second writer for the same conversation fails
// here. `app_version` is lent to the store first and moved into the writer afterwards; the order
// matters because a moved-from string no longer holds the version.
tolvane::Result<Writer, TranscriptError> Writer::open(const std::filesystem::path& workspaces_root,
                                                      const std::string& workspace_key,
                                                      const std::string& conversation_id,
                                                      std::string app_version, std::uint64_t now) {
    auto store = TranscriptStore::open(workspaces_root, workspace_key, conversation_id, app_version, now);
    if (!store) return tolvane::Err<TranscriptError>{std::move(store).error()};
    return Writer(std::move(*store), conversation_id, std::move(app_version));
}

// ---- Sequence numbers and replay markers ----

std::uint64_t Writer::highest_turn() const { return store_.log().highest_turn(); }

// Tells how the last replay in the log stands: `rps` for one begun and not ended, `rpe` for an
// ended one, nothing when there is no marker. It reads the open log, so the store's files must be
// open.
std::optional<TurnKind> Writer::last_replay_marker() const { return store_.log().last_replay_marker(); }

// The expected id is left empty because it matters only for a log that names another conversation.
TranscriptError Writer::log_failure(LogError error) const {
    return log_error(std::move(error), store_.log_path(), "");
}

tolvane::Result<std::uint64_t, TranscriptError> Writer::append_log(const Record& record) {
    return store_.append(record);
}

// For records that belong to an existing turn: blocks, asks and turn ends. When the log refuses
// one because that turn is missing, the refusal is reported here, and the error still goes back to
// the caller, which has to deal with it as with any failed append.
tolvane::Result<std::uint64_t, TranscriptError> Writer::append_placed(const Record& record,
                                                                     std::string_view label) {
    auto r = append_log(record);
    if (!r) {
        if (auto rep = placement_report(r.error(), label)) report(*rep);
    }
    return r;
}

// The start marker takes a sequence number of its own, so callers must ask for their record's
// number after this call.
tolvane::Result<void, TranscriptError> Writer::start_replay(std::uint64_t now) {
    if (auto opened = store_.open_files(); !opened) return tolvane::Err<TranscriptError>{std::move(opened).error()};
    auto r = append_log(ReplayedRecord{.s = next_seq(), .at = now, .done = false});
    if (!r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    // Set after the append has succeeded: if the marker could not be written, the next replayed
    // turn or request tries again instead of going into the log without one.
    replay_open_ = true;
    return {};
}

// A replay that was cut short (the sidecar died or the app quit mid-replay) is closed before the
// user's next live turn is recorded. Otherwise the next history load would take the log for a
// half-finished replay and clear it, erasing the user's own turns that follow it.
tolvane::Result<void, TranscriptError> Writer::close_cut_short_replay(std::uint64_t now) {
    if (auto opened = store_.open_files(); !opened) return tolvane::Err<TranscriptError>{std::move(opened).error()};
    // With no marker, or with the last replay ended, there is nothing to close. This makes the
    // call cheap enough to stand before each live turn and request.
    if (last_replay_marker() != TurnKind::rps) return {};
    auto r = append_log(ReplayedRecord{.s = next_seq(), .at = now, .done = true});
    if (!r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    replay_open_ = false;
    return {};
}

// ---- Events ----

tolvane::Result<Outcome, TranscriptError> Writer::apply(wire::WireEvent event, std::uint64_t now) {
    // Events of a sidecar that has been replaced must not touch the turn of its successor. With
    // `source` 2 and `newest` 3 the event is dropped with a warning and counts as not recorded,
    // which is not an error.
    if (source < newest) {
        logging::warn(TARGET, "[transcript] event from a replaced sidecar dropped: " +
                                  std::to_string(source) + " is behind " + std::to_string(newest));
        return Outcome::not_recorded();
    }
    // The store may have closed its files while idle. They are opened before the dispatch because
    // handlers read the log and the diagnostic file directly, which is not allowed while they are
    // closed.
    if (auto opened = store_.open_files(); !opened) return tolvane::Err<TranscriptError>{std::move(opened).error()};
    return std::visit(
        [&](auto&& e) -> tolvane::Result<Outcome, TranscriptError> {
            using E = std::decay_t<decltype(e)>;
            // The chain is settled at compile time for each alternative. The last branch takes
            // what is left, which is the output event; a new alternative without its own branch
            // would be passed to `apply_output` and not compile.
            if constexpr (std::is_same_v<E, wire::TurnOpenEvent>) return apply_turn_open(std::move(e), now);
            else if constexpr (std::is_same_v<E, wire::BlockEvent>) return apply_block(std::move(e), now);
            else if constexpr (std::is_same_v<E, wire::TurnCloseEvent>) return apply_turn_close(std::move(e), now);
            else if constexpr (std::is_same_v<E, wire::AskEvent>) return apply_ask(std::move(e), now);
            else if constexpr (std::is_same_v<E, wire::NoticeEvent>) {
                // A notice carries no time of its own. Inside a replayed turn it gets 0, as other
                // replayed records without a time do. It does not end the open turn.
                bool replay = open_ && open_->replay;
                auto s = append_notice_with(e.reason, {}, replay ? 0 : now);
                if (!s) return tolvane::Err<TranscriptError>{std::move(s).error()};
                return Outcome::recorded(*s);
            } else if constexpr (std::is_same_v<E, wire::RequestEvent>) return apply_request(std::move(e), now);
            else if constexpr (std::is_same_v<E, wire::ReplayDoneEvent>) return apply_replay_done(now);
            else if constexpr (std::is_same_v<E, wire::InvocationEvent>) return apply_invocation(std::move(e));
            else return apply_output(std::move(e));
        },
        event.payload);
}

namespace {
// Blocks, asks, closes, invocations and outputs need an open turn to hang on. Without one the
// event is dropped with a warning and the caller gets a normal outcome, so a stray event does not
// stop the stream.
Outcome dropped_outside_turn(std::string_view name) {
    logging::warn(TARGET, "[transcript] " + std::string(name) + " outside a turn; dropped");
    return Outcome::not_recorded();
}
}  // namespace

tolvane::Result<Outcome, TranscriptError> Writer::apply_turn_open(wire::TurnOpenEvent e, std::uint64_t now) {
    // The order of the steps is fixed: end the old turn, write any replay marker, then take the
    // number. The old turn's last records belong before the marker, and the marker itself uses up
    // a sequence number.
    if (auto r = end_open_before("a turn opens", now); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    if (!e.replay) {
        if (auto r = close_cut_short_replay(now); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    } else if (!replay_open_) {
        // The first replayed record writes the start marker; later ones find `replay_open_` set
        // and skip it. A replay of ten turns thus gets one start marker.
        if (auto r = start_replay(now); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    }
    std::uint64_t s = next_seq();
    std::uint64_t at = event_time(e.timestamp, e.replay, now);
    TurnOpenRecord record{.s = s, .id = turn_id(s), .at = at, .pv = e.provider, .md = e.model, .psid = e.session_id};
    if (auto r = append_log(record); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    // The turn becomes open after its record is in the log, so a failed append leaves no open turn
    // whose blocks would refer to a number the log lacks. `source` is kept with it so that
    // `interrupt` can tell whose turn it is.
    open_ = OpenTurn{.provider = std::move(e.provider), .seq = s, .blocks = {}, .cut_inputs = {},
                     .source = source, .started_at = at, .replay = e.replay, .used_tools = false};
    return Outcome::recorded(s);
}

tolvane::Result<Outcome, TranscriptError> Writer::apply_block(wire::BlockEvent e, std::uint64_t now) {
    if (!open_) return dropped_outside_turn("block");
    std::uint64_t s = open_->seq;
    // Tool calls are written at once, while text and thinking may be held. The outcome names the
    // turn in both cases, so "recorded" does not mean that the block's text has already reached
    // the log.
    auto r = e.kind == wire::BlockKind::tool ? tool_block(std::move(e), now) : text_block(s, std::move(e), now);
    if (!r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    return Outcome::recorded(s);
}

tolvane::Result<Outcome, TranscriptError> Writer::apply_turn_close(wire::TurnCloseEvent e, std::uint64_t now) {
    if (!open_) return dropped_outside_turn("turn_close");
    std::uint64_t at = event_time(e.timestamp, open_->replay, now);
    std::optional<TurnError> error;
    if (e.error) error = turn_error_of(*e.error);
    std::optional<Usage> usage;
    if (e.usage) usage = usage_of(*e.usage);
    // `open_` was checked above, so a successful answer holds a closed turn and can be
    // dereferenced. On failure the turn stays open and a later close can finish the job.
    auto c = close_open(e.status, std::move(error), std::move(usage), std::move(e.uuid), at, CloseCause::agent);
    if (!c) return tolvane::Err<TranscriptError>{std::move(c).error()};
    closed.push_back(**c);
    return Outcome::recorded((*c)->seq);
}

tolvane::Result<Outcome, TranscriptError> Writer::apply_ask(wire::AskEvent e, std::uint64_t now) {
    if (!open_) return dropped_outside_turn("ask");
    // The card the user sees is the first ask under an id: a later one must not take its place
    // (nor have an answer or a remembered key meant for the first).
    if (e.request_id && waiting_.contains(*e.request_id)) {
        logging::warn(TARGET, "[transcript] ask " + logging::outside_value(*e.request_id) +
                                  " dropped: an ask under that request id still waits");
        return Outcome::not_recorded();
    }
    std::uint64_t s = open_->seq;
    std::uint64_t at = event_time(e.timestamp, open_->replay, now);
    // The gate's id joins turn and block: an ask on block "b2" in turn 7 becomes "7-b2". The
    // request id is not part of the record; it is only the key in `waiting_`.
    GateRecord gate{.s = s, .id = std::to_string(s) + "-" + e.block, .blk = e.block, .k = e.kind, .at = at,
                    .pay = std::move(e.payload), .done = std::nullopt, .res = std::nullopt};
    // An ask that arrives settled is written once with its answer, and its end time equals its
    // start time.
    if (e.resolved) {
        gate.done = at;
        gate.res = std::move(e.resolved);
    }
    if (auto r = append_placed(gate, "ask"); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    // Kept after the append, so an answer can only be given to an ask that is in the log. The
    // stored copy is what `resolve` completes and writes again.
    if (e.request_id) waiting_[*e.request_id] = std::move(gate);
    return Outcome::recorded(s);
}

// Takes the same steps as a turn opening, but leaves no turn open: a request is complete in its
// one record.
tolvane::Result<Outcome, TranscriptError> Writer::apply_request(wire::RequestEvent e, std::uint64_t now) {
    if (auto r = end_open_before("a request arrives", now); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    if (!e.replay) {
        if (auto r = close_cut_short_replay(now); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    } else if (!replay_open_) {
        if (auto r = start_replay(now); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    }
    std::uint64_t s = next_seq();
    // A request without an origin counts as the user's. `turn_id(s)` uses the number taken after
    // any marker was written.
    RequestRecord record{.s = s, .id = turn_id(s), .at = event_time(e.timestamp, e.replay, now),
                         .org = e.origin.value_or(Origin::user), .rsn = std::move(e.reason),
                         .txt = std::move(e.text), .uid = std::move(e.uuid), .att = std::move(e.attachments)};
    if (auto r = append_log(record); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    return Outcome::recorded(s);
}

tolvane::Result<Outcome, TranscriptError> Writer::apply_replay_done(std::uint64_t now) {
    // A second `replay_done` adds nothing. With no marker at all, as after an empty history, the
    // end marker is still written; it is what makes `needs_replay` answer no from then on.
    if (last_replay_marker() != TurnKind::rpe) {
        if (auto r = append_log(ReplayedRecord{.s = next_seq(), .at = now, .done = true}); !r)
            return tolvane::Err<TranscriptError>{std::move(r).error()};
    }
    replay_open_ = false;
    return Outcome::replay_finished();
}

tolvane::Result<Outcome, TranscriptError> Writer::apply_invocation(wire::InvocationEvent e) {
    if (!open_) return dropped_outside_turn("invocation");
    std::optional<std::uint64_t> request_seq;
    const auto& entries = store_.log().entries();
    // Walks from the newest entry back and stops at the first request, so the invocation is tied
    // to the latest request in the log. If there is none, the link stays empty.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->t == TurnKind::req) {
            request_seq = it->s;
            break;
        }
    }
    std::optional<std::string> system_key;
    if (e.system) {
        // The system prompt is stored first because the invocation record holds only the key that
        // comes back. If the store fails here, no invocation is written that would point to
        // nothing.
        auto key = store_.diagnostic().put_system_prompt(*e.system);
        if (!key) return io_failure(key.error());
        system_key = std::move(*key);
    }
    diagnostic::Prompt prompt{.txt = std::move(e.prompt.text), .layers = {}, .cut = false};
    for (auto& layer : e.prompt.layers)
        prompt.layers.push_back(diagnostic::PromptLayer{.k = std::move(layer.kind), .txt = std::move(layer.body), .cut = false});
    diagnostic::InvocationRecord record{.s = open_->seq, .req = request_seq, .sys = std::move(system_key),
                                       .prompt = std::move(prompt),
                                       .settings = {.params = std::move(e.params),
                                                    .mode = std::move(e.permission_mode),
                                                    .sandbox = std::move(e.sandbox),
                                                    .tools = std::move(e.tools),
                                                    .mcp = std::move(e.mcp_servers),
                                                    .access = std::move(e.access)}};
    auto meta = store_.diagnostic().put_invocation(record);
    if (!meta) return io_failure(meta.error());
    new_diagnostics.push_back(diagnostic::DiagnosticHeader{std::move(*meta)});
    // The outcome says not recorded because nothing went into the transcript log; the new entry is
    // announced through `new_diagnostics` instead.
    return Outcome::not_recorded();
}

tolvane::Result<Outcome, TranscriptError> Writer::apply_output(wire::OutputEvent e) {
    if (!open_) return dropped_outside_turn("output");
    std::optional<nlohmann::json> input;
    // If the tool call's input was too long for the log, its whole form has been waiting in
    // `cut_inputs` and travels with the output. It is copied here, not moved, because the write
    // below may still fail.
    if (auto it = open_->cut_inputs.find(e.block); it != open_->cut_inputs.end()) input = it->second;
    diagnostic::OutputRecord record{.s = open_->seq, .blk = e.block, .nm = std::move(e.name),
                                    .txt = std::move(e.text), .at = e.started_at, .done = e.ended_at,
                                    .cut = false, .in = std::move(input)};
    auto meta = store_.diagnostic().put_output(record);
    if (!meta) return io_failure(meta.error());
    // Removed only once the output is stored. After a failure the input is still there, and a
    // later output or `finish_open` can save it.
    open_->cut_inputs.erase(e.block);
    new_diagnostics.push_back(diagnostic::DiagnosticHeader{std::move(*meta)});
    return Outcome::not_recorded();
}

// ---- Blocks ----

tolvane::Result<void, TranscriptError> Writer::tool_block(wire::BlockEvent e, std::uint64_t now) {
    // `parse` refuses a tool block without a tool, but `decode_event` alone does not, so the case
    // is handled here with a warning instead of a failure.
    if (!e.tool) {
        logging::warn(TARGET, "[transcript] tool block " + e.block + " without a tool; dropped");
        return {};
    }
    std::uint64_t s = open_->seq;
    if (!open_->blocks.contains(e.block)) {
        // Text held by other blocks is written before a new tool call, so the log keeps the order
        // in which the turn showed them. If that write fails, the tool block is not added and
        // nothing is recorded for it.
        if (auto r = flush_held(s, false, e.block, false, now); !r) return r;
        open_->blocks.emplace(e.block, BlockState{.text = {}, .parent = e.parent, .written = 0, .held_since = now,
                                                  .version = 0, .replaced = false, .last_final = false,
                                                  .kind = BlockState::Kind::tool});
    }
    BlockState& block = open_->blocks.at(e.block);
    auto& tool = *e.tool;
    std::optional<StoredInput> stored;
    if (tool.input) stored = stored_tool_input(*tool.input);
    // Versions count the records of one block from 1. The stored version moves on after the
    // append, so a refused record's number is used again by the next one.
    std::uint32_t ver = block.version + 1;
    BlockRecord record{.s = s, .id = e.block, .ver = ver, .fin = e.final, .par = e.parent, .delta = false,
                       .body = BlockBody{BlockBody::Tool{.nm = tool.name, .cat = tool.category, .st = tool.status,
                                                         .in = stored ? std::optional(stored->value) : std::nullopt,
                                                         .err = tool.error}}};
    if (auto r = append_placed(record, "block"); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    block.version = ver;
    // A tool without a category also counts as used, since an empty optional differs from
    // "memory". Once set, the mark stays until the turn ends and is passed on in `ClosedTurn`.
    if (tool.category != "memory") open_->used_tools = true;
    // The log got a shortened input, so the whole one is kept for the diagnostic file. A later cut
    // input of the same block takes its place.
    if (stored && stored->cut) open_->cut_inputs[e.block] = std::move(*tool.input);
    return {};
}

tolvane::Result<void, TranscriptError> Writer::text_block(std::uint64_t seq, wire::BlockEvent e, std::uint64_t now) {
    auto it = open_->blocks.find(e.block);
    if (it == open_->blocks.end()) {
        // A new block means the earlier ones have probably paused: their held text goes to the log
        // first, so that records follow the order of the blocks.
        if (auto r = flush_held(seq, false, e.block, false, now); !r) return r;
        auto kind = e.kind == wire::BlockKind::thinking ? BlockState::Kind::thinking : BlockState::Kind::text;
        it = open_->blocks
                 .emplace(e.block, BlockState{.text = {}, .parent = e.parent, .written = 0, .held_since = now,
                                              .version = 0, .replaced = false, .last_final = false, .kind = kind})
                 .first;
    }
    BlockState& block = it->second;
    if (e.delta) {
        block.text += e.text;
    } else {
        // A whole text that continues what was written keeps the written part; any other
        // replaces it, and the next record carries the whole text again.
        bool continues = std::string_view(e.text).starts_with(std::string_view(block.text).substr(0, block.written));
        block.text = std::move(e.text);
        if (!continues) {
            block.written = 0;
            block.replaced = true;
        }
    }
    // Cannot go below zero: a delta only adds, and a whole text shorter than the written part
    // fails the test above, which sets `written` to 0.
    std::size_t unwritten = block.text.size() - block.written;
    bool write = false;
    if (!e.final) {
        // Small pieces are held to keep the number of records down. They go out once `HELD_BYTES`
        // have gathered or the oldest wait has reached `HELD_MS`; without new text nothing is
        // written, however long it has been.
        write = unwritten >= HELD_BYTES || (unwritten > 0 && since(now, block.held_since) >= HELD_MS);
    } else {
        // A final event may add no text and still need a record: after a replacement, even by an
        // empty text, or when earlier records exist and the last was not final. A block that never
        // had text or a record ends without leaving any.
        write = unwritten > 0 || block.replaced || (block.version > 0 && !block.last_final);
    }
    if (!write) return {};
    if (auto r = write_held(e.block, block, seq, e.final, "block"); !r) return r;
    // Reached after a successful write, so a failed one leaves the old start time and the next
    // event finds the text still due.
    block.held_since = now;
    block.last_final = e.final;
    return {};
}

BlockRecord Writer::flush_text(const std::string& id, BlockState& block, std::uint64_t seq, bool final) {
    // Makes the next record and already marks the text as written, before anything has reached the
    // log. `write_held` saves the old state first and restores it if the append fails, so this
    // must not be called without it.
    BlockRecord record{.s = seq, .id = id, .ver = block.version + 1, .fin = final, .par = block.parent,
                       .delta = false, .body = {}};
    const std::size_t size = block.text.size();
    std::string txt;
    // A delta carries just the new bytes: with 10 bytes held and 6 written it takes the last 4.
    // The first record and a replacement carry the whole text with `delta` false.
    if (block.written > 0 && !block.replaced) {
        txt = block.text.substr(block.written);
        record.delta = true;
    } else {
        // Lent to the record, not copied (a text may be hundreds of MiB): `write_held` puts it
        // back once the record is written.
        txt = std::move(block.text);
        // A moved-from string has no promised content, so it is emptied by hand. `written` is then
        // ahead of the text until the text is given back.
        block.text.clear();
    }
    if (block.kind == BlockState::Kind::thinking) record.body = BlockBody{BlockBody::Thinking{std::move(txt)}};
    else record.body = BlockBody{BlockBody::Text{std::move(txt)}};
    block.version = record.ver;
    // Uses the size taken before the text was lent; reading it here would give 0.
    block.written = size;
    block.replaced = false;
    return record;
}

tolvane::Result<void, TranscriptError> Writer::write_held(const std::string& id, BlockState& block,
                                                          std::uint64_t seq, bool final, std::string_view label) {
    auto version = block.version;
    auto written = block.written;
    auto replaced = block.replaced;
    // Has to be worked out before `flush_text`, which changes both values. It is the opposite of
    // the delta condition there: the whole text is lent exactly when the record is not a delta.
    bool lent = written == 0 || replaced;
    auto record = flush_text(id, block, seq, final);
    std::string& txt = text_of(record);
    // Each way out has to pass through this once the text was lent, or the block would lose it.
    // Clearing `lent` makes a second call harmless, and for a delta it does nothing because the
    // block kept its text.
    auto give_back = [&] {
        if (lent) block.text = std::move(txt);
        lent = false;
    };
    const Fit fit = fit_to_cap(record);
    if (fit.dropped) {
        // Never held for a repeat: no later write could succeed either. No record was written,
        // so the block's version stays; its text counts as dealt with.
        give_back();
        // `written` stays at the full size, so the dropped bytes are not tried again, while the
        // version goes back because no record used it.
        block.version = version;
        return {};
    }
    if (fit.kept) {
        // The block keeps its whole text, which later events continue; the record its start.
        if (lent) {
            // A copy is needed here: the record's text is about to be cut, and giving that back
            // would shorten the block and break the comparison with later whole texts.
            block.text = txt;
            lent = false;
        }
        const std::size_t whole = txt.size();
        txt.resize(*fit.kept);
        // `whole` was taken before the resize, so the marker counts raw bytes left out: 1000 bytes
        // cut to 482 end in a marker that says 518.
        txt += cut_marker(whole - *fit.kept);
    }
    auto r = append_placed(record, label);
    give_back();
    if (!r) {
        // The text stays held: the next write repeats this record.
        block.version = version;
        // All three values go back together. With `written` alone restored, a replacement would be
        // repeated as a delta and readers would append it to the old text.
        block.written = written;
        block.replaced = replaced;
        return tolvane::Err<TranscriptError>{std::move(r).error()};
    }
    return {};
}

// Leaves the record as it is and only answers how much text fits: neither value set means it fits
// whole, `kept` gives the raw bytes to keep, `dropped` says that no form of it fits. The caller
// does the cutting.
Writer::Fit Writer::fit_to_cap(BlockRecord& record) {
    std::string& txt = text_of(record);
    // Every byte escapes to at most 6: a record far below the cap is not measured.
    const std::uint64_t worst = 6 * (std::uint64_t{txt.size()} + record.id.size() + (record.par ? record.par->size() : 0)) + 256;
    if (worst <= record_cap) return {};
    // The line without its text, measured as the log will write it (its `n` included).
    std::string taken = std::move(txt);
    txt.clear();
    // The line number is part of the line and its digits count, so the log's next number is used.
    // The text is moved out for the measurement and back right after, before any return, so the
    // record is whole again on each path.
    auto empty = write_line(store_.log().next_n(), record);
    txt = std::move(taken);
    // A record that cannot be written at all (not UTF-8) is the append's to refuse.
    if (!empty) return {};
    const std::uint64_t line = empty->size() + escaped_size(txt);
    if (line <= record_cap) return {};
    // Also keeps the subtractions below from wrapping: past this point the room is at least as
    // large as the longest marker.
    if (empty->size() + MAX_CUT_MARKER_BYTES > record_cap) {
        note_cut_text(record, txt, txt.size(), true);
        return Fit{.kept = std::nullopt, .dropped = true};
    }
    // Room for the longest marker first; then for the marker this cut needs, which is shorter.
    const std::uint64_t room = record_cap - empty->size();
    std::size_t kept = fitting_start(txt, room - MAX_CUT_MARKER_BYTES);
    // The second pass wins back what the longest marker reserved too much. With room for 500 and
    // 1000 plain bytes, the first pass keeps 500 - 35 = 465; the marker for 535 takes 18 bytes, so
    // the second keeps 482. The number left out only gets smaller, so the final marker is never
    // longer than the one counted.
    kept = fitting_start(txt, room - cut_marker(txt.size() - kept).size());
    note_cut_text(record, std::string_view(txt).substr(kept), txt.size(), false);
    return Fit{.kept = kept, .dropped = false};
}

// Leaves two traces of lost text: a warning in the application log with the sizes, and an entry in
// the diagnostic file with the start of what was left out. The text itself does not go into the
// application log.
void Writer::note_cut_text(const BlockRecord& record, std::string_view left_out, std::uint64_t text_bytes,
                           bool dropped) {
    const std::string cap = std::to_string(record_cap);
    const std::string turn = std::to_string(record.s);
    std::string message;
    if (dropped) {
        logging::warn(TARGET, "[transcript] record of block " + logging::outside_value(record.id) + " in turn " + turn +
                                  " dropped: it would not fit a transcript line of " + cap +
                                  " bytes even without its text");
        message = "a record of block " + logging::outside_value(record.id) + " would not fit a transcript line of " + cap +
                  " bytes even without its text: dropped; here is its text";
    } else {
        const std::string kept = std::to_string(text_bytes - left_out.size()) + " of its " +
                                 std::to_string(text_bytes) + " bytes kept";
        logging::warn(TARGET, "[transcript] text of block " + logging::outside_value(record.id) + " in turn " + turn +
                                  " cut to fit a transcript line of " + cap + " bytes: " + kept);
        message = "text of block " + logging::outside_value(record.id) + " cut to fit a transcript line of " + cap + " bytes: " + kept +
                  "; here is the start of what was left out";
    }
    // Only the start of what was left out is copied: the diagnostic file keeps no more of it.
    auto start = diagnostic::cut_at(left_out.substr(0, diagnostic::TEXT_LIMIT + 4), diagnostic::TEXT_LIMIT);
    auto meta = store_.diagnostic().put_malformed(diagnostic::MalformedRecord{
        .s = record.s, .ev = "block", .msg = std::move(message), .txt = std::move(start.text),
        .cut = start.cut});
    // A note that cannot be stored is only logged. The record it belongs to can still be written,
    // and failing here would lose more than the note.
    if (!meta) {
        logging::error(TARGET, "[transcript] the note of block " + logging::outside_value(record.id) +
                                   " in turn " + turn + " was not kept: " + meta.error().text());
        return;
    }
    new_diagnostics.push_back(diagnostic::DiagnosticHeader{std::move(*meta)});
}

// Writes the unwritten text of the open turn's blocks. `leave_out` skips one block, `only_due`
// restricts it to texts that have waited long enough, and `final` marks the records as the blocks'
// last. It stops at the first failure: blocks already written stay written, the others stay held
// for the next call.
tolvane::Result<void, TranscriptError> Writer::flush_held(std::uint64_t seq, bool final,
                                                          const std::optional<std::string>& leave_out,
                                                          bool only_due, std::uint64_t now) {
    if (!open_) return {};
    for (auto& [id, block] : open_->blocks) {
        if (block.kind == BlockState::Kind::tool || (leave_out && id == *leave_out)) continue;
        // A replaced block is due even when its new text is empty, since the log still shows the
        // old one. Otherwise there must be bytes beyond `written`.
        if (block.text.size() <= block.written && !block.replaced) continue;
        if (only_due) {
            if (since(now, block.held_since) < HELD_MS) continue;
            // Set before the write, so after a failure a timed flush waits a full `HELD_MS` again
            // instead of retrying at each call.
            block.held_since = now;
        }
        if (auto r = write_held(id, block, seq, final, "flush"); !r) return r;
    }
    return {};
}

// ---- Asks ----

tolvane::Result<std::optional<GateRecord>, TranscriptError> Writer::resolve(const std::string& request_id,
                                                                           const std::string& decision,
                                                                           std::optional<nlohmann::json> answers,
                                                                           std::uint64_t now) {
    auto it = waiting_.find(request_id);
    // An unknown id, or one that has already been answered, gives an empty answer and no error, so
    // a second answer to the same ask writes nothing.
    if (it == waiting_.end()) return std::optional<GateRecord>{};
    // Works on a copy: if the append fails, the waiting ask is unchanged and can be answered
    // again. The log then holds two records under one gate id, first the open one and then the
    // settled one.
    GateRecord gate = it->second;
    gate.done = now;
    gate.res = Resolution{.dec = decision, .ans = std::move(answers)};
    if (auto r = append_placed(gate, "ask"); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    waiting_.erase(it);
    // Also reached for asks that `close_open` lets expire, so the set holds ids settled by a
    // closing turn as well as by an answer.
    answered_.insert(request_id);
    return std::optional<GateRecord>{std::move(gate)};
}

void Writer::reopen(const std::string& request_id, GateRecord gate) {
    // Puts a settled ask back among the waiting ones while its turn is still the open one. After
    // the turn has closed, no later close would expire it, so it is left out. Nothing is written
    // to the log.
    if (open_ && open_->seq == gate.s) waiting_[request_id] = std::move(gate);
}

tolvane::Result<void, TranscriptError> Writer::record_malformed(const std::string& event_name,
                                                                const std::string& error_text,
                                                                const std::string& line_text) {
    if (auto opened = store_.open_files(); !opened) return tolvane::Err<TranscriptError>{std::move(opened).error()};
    // Outside a turn the line is filed under the highest turn in the log. The files have to be
    // open for that, which is why they are opened first.
    std::uint64_t s = open_ ? open_->seq : highest_turn();
    auto meta = store_.diagnostic().put_malformed(
        diagnostic::MalformedRecord{.s = s, .ev = event_name, .msg = error_text, .txt = line_text, .cut = false});
    if (!meta) return io_failure(meta.error());
    new_diagnostics.push_back(diagnostic::DiagnosticHeader{std::move(*meta)});
    return {};
}

// ---- Closing ----

tolvane::Result<std::optional<ClosedTurn>, TranscriptError> Writer::close_open(
    TurnStatus status, std::optional<TurnError> error, std::optional<Usage> usage,
    std::optional<std::string> uuid, std::uint64_t at, CloseCause cause) {
    if (!open_) return std::optional<ClosedTurn>{};
    std::uint64_t s = open_->seq;
    // Held text goes out before the asks expire and the end record is written, since a turn's
    // records belong ahead of its end. A failure in any of these steps leaves `open_` set; what
    // has been written is not held any more, so another close carries on with the rest.
    if (auto r = flush_held(s, true, std::nullopt, false, at); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};

    std::vector<std::string> expiring;
    // The ids are gathered first because `resolve` erases from `waiting_`, which would spoil a
    // loop running over it.
    for (const auto& [id, gate] : waiting_)
        if (gate.s == s) expiring.push_back(id);
    for (const auto& id : expiring) {
        if (auto r = resolve(id, "expired", std::nullopt, at); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    }

    std::string line;
    // The line is put together here because `error` is moved into the end record below, but it is
    // logged only after that record has been appended. A replayed turn leaves the line empty and
    // is not logged, so old history does not look like new activity.
    if (!open_->replay) {
        // The provider and the error kind are the sidecar's words, shown as safe values.
        line = "[turn-close] conversation=" + conversation_id_ + " seq=" + std::to_string(s) +
               " provider=" + logging::outside_value(open_->provider) + " status=" + std::string(text_of(status)) +
               " cause=" + std::string(text_of(cause)) +
               " duration=" + std::to_string(since(at, open_->started_at)) + "ms";
        if (error) line += " error=" + logging::outside_value(error->k);
    }
    TurnEndRecord end{.s = s, .id = turn_id(s), .at = at, .st = status, .err = std::move(error),
                      .usg = std::move(usage), .uid = std::move(uuid)};
    if (auto r = append_placed(end, "turn_close"); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    if (!line.empty()) logging::info(TARGET, line);
    // The turn is let go after its end record is in the log, not earlier: until then a failed
    // close can be repeated.
    return std::optional<ClosedTurn>{finish_open()};
}

// Needs an open turn. It ends the turn in memory whatever happens to the diagnostic file, and
// writes nothing to the transcript log.
ClosedTurn Writer::finish_open() {
    OpenTurn turn = std::move(*open_);
    open_.reset();
    const std::uint64_t s = turn.seq;
    // Whole inputs that no `output` event took to the diagnostic file go there now.
    for (auto& [block, input] : turn.cut_inputs) {
        // An output entry with an empty text and no times, made just to carry the input. If one
        // cannot be stored, the loss is logged and the others are still tried.
        auto meta = store_.diagnostic().put_output(diagnostic::OutputRecord{
            .s = s, .blk = block, .nm = std::nullopt, .txt = "", .at = std::nullopt, .done = std::nullopt,
            .cut = false, .in = std::move(input)});
        if (!meta) {
            logging::error(TARGET, "[transcript] input of block " + block + " not kept: " + meta.error().text());
            continue;
        }
        new_diagnostics.push_back(diagnostic::DiagnosticHeader{std::move(*meta)});
    }
    return ClosedTurn{.seq = s, .used_tools = turn.used_tools, .replay = turn.replay};
}

// Makes way for a new turn or request. It answers success even when the old turn could not be
// closed properly, because that failure must not block what comes next.
tolvane::Result<void, TranscriptError> Writer::end_open_before(std::string_view label, std::uint64_t now) {
    if (!open_) return {};
    logging::warn(TARGET, "[transcript] " + std::string(label) + " while a turn is open; the open one ends as aborted");
    std::uint64_t at = open_->replay ? 0 : now;
    auto c = close_open(TurnStatus::aborted, std::nullopt, std::nullopt, std::nullopt, at, CloseCause::next_turn);
    if (c) {
        if (*c) closed.push_back(**c);
        return {};
    }
    // The sidecar has moved on: the old turn takes no more events. Kept open, it would fail every
    // later turn and request, and take the next turn's blocks as its own.
    logging::error(TARGET, "[transcript] turn " + std::to_string(open_->seq) + " could not be closed as " +
                               std::string(label) + "; it is given up without its end record: " + c.error().text());
    const std::uint64_t s = open_->seq;
    // The waiting asks of the lost turn would otherwise stay for good, as `close_open` will not
    // see that turn again. The number is copied first because `finish_open` clears `open_`.
    std::erase_if(waiting_, [s](const auto& entry) { return entry.second.s == s; });
    closed.push_back(finish_open());
    return {};
}

tolvane::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, TranscriptError> Writer::interrupt(
    std::uint64_t now, std::uint64_t generation) {
    using Answer = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // An interrupt aimed at one sidecar must not end a turn that another one has begun since. If
    // the generations differ, or no turn is open, the answer is empty and nothing is written.
    if (!open_ || open_->source != generation) return Answer{};
    std::uint64_t at = open_->replay ? 0 : now;
    auto c = close_open(TurnStatus::aborted, std::nullopt, std::nullopt, std::nullopt, at, CloseCause::interrupt);
    if (!c) return tolvane::Err<TranscriptError>{std::move(c).error()};
    closed.push_back(**c);
    // The notice follows the closed turn and has its own sequence number; the answer pairs the
    // two. If this append fails, the turn is nevertheless closed and already listed in `closed`.
    auto notice = append_notice_with("interrupted", {}, at);
    if (!notice) return tolvane::Err<TranscriptError>{std::move(notice).error()};
    return Answer{std::pair((*c)->seq, *notice)};
}

tolvane::Result<Outcome, TranscriptError> Writer::fail_send(const wire::WireError& error, std::uint64_t now) {
    // The same test as in `apply`, because this path does not go through it: a failed send of an
    // old sidecar must not fail the turn of the new one.
    if (source < newest) {
        logging::warn(TARGET, "[transcript] event from a replaced sidecar dropped: " +
                                  std::to_string(source) + " is behind " + std::to_string(newest));
        return Outcome::not_recorded();
    }
    if (!open_) return dropped_outside_turn("turn_close");
    // Ends the turn as failed with the given error, as a `turn_close` event would, but with its
    // own cause so the log line tells the two apart.
    auto c = close_open(TurnStatus::failed, turn_error_of(error), std::nullopt, std::nullopt, now,
                        CloseCause::send_failed);
    if (!c) return tolvane::Err<TranscriptError>{std::move(c).error()};
    closed.push_back(**c);
    return Outcome::recorded((*c)->seq);
}

tolvane::Result<std::uint64_t, TranscriptError> Writer::append_notice_with(const std::string& reason,
                                                                          std::vector<std::string> facts,
                                                                          std::uint64_t at) {
    if (auto opened = store_.open_files(); !opened) return tolvane::Err<TranscriptError>{std::move(opened).error()};
    // The number is taken just before the append and returned, so the caller can refer to the
    // notice. Opening the files comes first because this is also reached without `apply`.
    std::uint64_t s = next_seq();
    auto r = append_log(NoticeRecord{.s = s, .id = turn_id(s), .at = at, .rsn = reason, .facts = std::move(facts)});
    if (!r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    return s;
}

tolvane::Result<std::uint64_t, TranscriptError> Writer::append_live_notice(const std::string& reason,
                                                                          std::vector<std::string> facts,
                                                                          std::uint64_t at) {
    // A notice added while a replayed turn is open belongs to a replay still running, so that
    // replay is left alone. Otherwise an unfinished replay is closed first, or the notice would be
    // erased when `needs_replay` clears the log.
    if (!(open_ && open_->replay)) {
        if (auto r = close_cut_short_replay(at); !r) return tolvane::Err<TranscriptError>{std::move(r).error()};
    }
    return append_notice_with(reason, std::move(facts), at);
}

tolvane::Result<void, TranscriptError> Writer::record_checkpoint(std::uint64_t seq, const std::string& checkpoint_id) {
    auto r = append_log(CheckpointRecord{.s = seq, .id = turn_id(seq), .ckpt = checkpoint_id});
    if (r) return {};
    // A checkpoint for a turn the log does not hold is reported and then counts as done, so the
    // caller does not see it fail. Other errors, such as a failed write, are returned.
    if (auto rep = placement_report(r.error(), "checkpoint")) {
        report(*rep);
        return {};
    }
    return tolvane::Err<TranscriptError>{std::move(r).error()};
}

// Decides whether the history has to be sent again, and may clear the log to make room for it. An
// open turn answers no before anything is read, since clearing would pull the log from under it.
tolvane::Result<bool, TranscriptError> Writer::needs_replay() {
    if (open_) return false;
    if (auto opened = store_.open_files(); !opened) return tolvane::Err<TranscriptError>{std::move(opened).error()};
    auto marker = last_replay_marker();
    auto& log = store_.log();
    // Without a marker, a replay is wanted only for a log that has no entries and no damaged
    // lines. A log with live turns and no marker is already the record and must not be filled a
    // second time.
    if (!marker) return log.next_n() == 1 && log.corrupt_lines() == 0;
    if (*marker == TurnKind::rpe) return false;
    auto unreadable = log.holds_unreadable_records();
    if (!unreadable) return tolvane::Err<TranscriptError>{log_failure(unreadable.error())};
    // Records this build cannot read could be more than a broken replay, and clearing would
    // destroy them. The log is kept and no replay is asked for.
    if (*unreadable) return false;
    logging::warn(TARGET, "[transcript] " + conversation_id_ + ": a replay was cut short; the log is cleared for the next one");
    if (auto r = log.clear(); !r) return tolvane::Err<TranscriptError>{log_failure(r.error())};
    ++cleared_since_open_;
    // The start marker went with the cleared log, so the next replayed event has to write a new
    // one.
    replay_open_ = false;
    return true;
}

// ---- Reports ----

std::optional<PlacementReport> Writer::placement_report(const TranscriptError& error,
                                                        std::string_view event_label) const {
    // Speaks up only for a record whose turn is missing; for any other error the answer is empty
    // and callers treat it as an ordinary failure.
    const auto* missing = std::get_if<TranscriptError::MissingTurn>(&error.value);
    if (!missing) return std::nullopt;
    std::string replay_state = "None";
    // Turns the marker into the report's words: `rpe` gives "Done", `rps` gives "CutShort", and no
    // marker leaves "None".
    if (auto m = last_replay_marker()) replay_state = *m == TurnKind::rpe ? "Done" : "CutShort";
    nlohmann::json extras = {
        {"seq", missing->s},
        {"kind", missing->tag},
        {"last_seq", missing->highest},
        {"held", held_text(missing->found)},
        {"event", std::string(event_label)},
        {"open_seq", open_ ? nlohmann::json(open_->seq) : nlohmann::json(nullptr)},
        {"open_is_replay", open_ && open_->replay},
        {"replay_state", replay_state},
        {"source", source},
        {"newest", newest},
        {"cleared_since_open", cleared_since_open_},
        {"app_version", app_version_},
    };
    return PlacementReport{.message = "transcript write refused: " + missing->tag + " with no turn",
                           .seq = missing->s,
                           .extras = std::move(extras)};
}

void Writer::report(const PlacementReport& rep) {
    logging::error(TARGET, "[transcript] " + conversation_id_ + ": " + rep.message + "; " + ::json::compact(rep.extras));
    // The log line above is written each time, but the event is captured once per turn number. If
    // five blocks of turn 7 are refused, there are five log lines and one event.
    if (!reported_.insert(rep.seq).second) return;
    observability::Event event;
    event.level = observability::Level::error;
    event.message = rep.message;
    // Tags and extras ride on this one event, so they reach no other report.
    event.tags = {{"conversation_id", conversation_id_}};
    event.extras = rep.extras;
    observability::capture_event(event);
}

tolvane::Result<Slice, TranscriptError> Writer::read_slice(std::optional<std::uint64_t> before, std::uint32_t limit) {
    // The open turn's number goes along so that it is decoded as still running instead of as a
    // turn that lacks its end. Text still held in memory is not in the slice, since the slice is
    // read from the log.
    return store_.read_slice(before, limit, open_ ? std::optional(open_->seq) : std::nullopt);
}

}  // namespace transcript
