// The transcript state and the operations every hook shares: routing, opening and registering
// writers, retiring the writers of closed chats, damage reports, emits and the clock.
#include "open_transcripts/open_transcripts.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "config/config.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "observability/observability.h"
#include "platform/calls.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "sidecar_exit/sidecar_exit.h"

namespace open_transcripts {

// The transcript's records and store.
using transcript::CloseCause;
using transcript::IN_USE_TEXT;
using transcript::ReplayState;
using transcript::TranscriptError;
using transcript::TurnStatus;

namespace {

constexpr const char* STATE_TARGET = "tolvane_desktop_lib::transcript";

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to an unsigned type would wrap to an enormous time, one millisecond
    // before the epoch becoming 18446744073709551615, so such a clock reads as 0.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_in_use(const TranscriptError& error) {
    return std::holds_alternative<TranscriptError::InUse>(error.value);
}

bool is_wrong_conversation(const TranscriptError& error) {
    return std::holds_alternative<TranscriptError::WrongConversation>(error.value);
}

void report_held(const std::string& conversation_id) {
    logging::warn(STATE_TARGET, "[transcript] " + conversation_id + ": the log is held by another writer");
    observability::Event event;
    event.level = observability::Level::error;
    event.message = "transcript log held by another writer";
    event.tags = {{"conversation_id", conversation_id}};
    observability::capture_event(event);
}

// Closes a retired conversation's open turn as aborted with an "interrupted" notice.
void close_for_retirement(OpenWriter& open, std::uint64_t now) {
    const auto& turn = open.writer.open_turn();
    if (!turn) return;
    // A replayed turn is closed at time 0 instead of the current time, and its notice carries the
    // same value. The choice is made before `close_open`, while the turn is still open to be
    // looked at.
    const std::uint64_t at = turn->replay ? 0 : now;
    auto closed = open.writer.close_open(TurnStatus::aborted, std::nullopt, std::nullopt, std::nullopt, at,
                                         CloseCause::chat_closed);
    // When the turn can't be closed, no notice is appended after it. The error ends here: `retain`
    // gets no answer and goes on to announce the chat and drop the writer as usual.
    if (!closed) {
        logging::error(STATE_TARGET, "[transcript] conversation " + open.conversation_id +
                                   " not retired: " + closed.error().text());
        return;
    }
    auto notice = open.writer.append_notice_with("interrupted", {}, at);
    if (!notice) {
        logging::error(STATE_TARGET, "[transcript] conversation " + open.conversation_id +
                                   " not retired: " + notice.error().text());
    }
}

std::string replay_state_text(ReplayState state) {
    switch (state) {
        case ReplayState::none: return "None";
        case ReplayState::cut_short: return "CutShort";
        case ReplayState::done: return "Done";
    }
    return "None";
}

// An absent number becomes JSON null, so a report can tell a missing sequence number from a real
// 0.
nlohmann::json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The text starts with the log's whole path (home folder, account id): the report carries it
// redacted, while the caller still gets the whole text.
void report_wrong_conversation(const std::string& conversation_id, const std::string& text) {
    observability::Event event;
    event.level = observability::Level::error;
    event.message = sidecar_exit::redact_for_report(text);
    event.tags = {{"conversation_id", conversation_id}};
    observability::capture_event(event);
}

}  // namespace

tolvane::Hook<std::uint64_t()> clock{wall_clock_ms};
std::atomic<std::uint64_t> held_backoff_ms{3000};
tolvane::Hook<std::chrono::milliseconds()> switch_checkpoint_wait{[] { return std::chrono::milliseconds(10000); }};

TranscriptState& state() { return tolvane::managed::get<TranscriptState>(); }

std::uint64_t now_ms() { return clock(); }

tolvane::Result<Route> route(const std::string& window_label, const std::string& conversation_id) {
    // A sidecar's reader can outlive the states at shutdown; its lines then route nowhere.
    tolvane::AppState* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return tolvane::fail("Window state not found");
    // Everything the caller needs is copied into the Route inside this callback, because `window`
    // and `conversation` point into the map and must not be used once its lock is released.
    auto found = app->windows.with([&](std::map<std::string, tolvane::WindowState>& windows) -> tolvane::Result<Route> {
        auto window = windows.find(window_label);
        if (window == windows.end()) return tolvane::fail("Window state not found");
        tolvane::WindowState& w = window->second;
        if (!w.workspace_folder) return tolvane::fail("No folder is open");
        Route r;
        r.folder = w.workspace_folder->string();
        // The window's own conversations are searched before those of its sessions, so an id
        // present in both resolves to the window's folder.
        const tolvane::Conversation* conversation = w.conversations.find(conversation_id);
        if (conversation) {
            r.working_folder = r.folder;
        } else {
            for (const auto& session : w.sessions) {
                conversation = session.conversations.find(conversation_id);
                if (conversation) {
                    // Just the working folder moves to the session's worktree. `folder`, and the
                    // workspace key computed from it below, stay those of the window, so
                    // conversations in worktrees share the key of the folder they belong to.
                    r.working_folder = session.worktree_path;
                    break;
                }
            }
        }
        if (!conversation) return tolvane::fail("Conversation not found");
        r.conversation_id = conversation->id;
        r.provider = conversation->setup.provider;
        return r;
    });
    if (!found) return found;
    // The key is computed after the window map's lock is released.
    found->workspace_key = private_folders::project_hash_str(found->folder);
    return found;
}

namespace {

// The end of the back-off is exclusive: a log found held at 10000 with the default 3000 gets the
// entry 13000, so 12999 is still held back and 13000 may try again. An expired entry does no harm
// and stays until an open succeeds or a new failure overwrites it.
bool held_back(TranscriptState& s, const std::string& conversation_id, std::uint64_t now) {
    return s.held.with([&](Held& held) {
        auto entry = held.find(conversation_id);
        return entry != held.end() && static_cast<std::int64_t>(now) < entry->second;
    });
}

// A failed open of a conversation's files: a log another copy holds starts the back-off and is
// reported; a log naming another conversation is reported; any other error is its text.
OpenError open_failure(TranscriptState& s, const std::string& conversation_id, const TranscriptError& error,
                       std::uint64_t now) {
    if (is_in_use(error)) {
        s.held.with([&](Held& held) {
            // `now` was read before the attempt, so the back-off counts from the start of the
            // failed open, not its end. The `held` lock is released before the log line and the
            // report are made.
            held[conversation_id] = static_cast<std::int64_t>(now + held_backoff_ms.load());
        });
        report_held(conversation_id);
        return {true, std::string(IN_USE_TEXT)};
    }
    std::string text = error.text();
    if (is_wrong_conversation(error)) report_wrong_conversation(conversation_id, text);
    return {false, std::move(text)};
}

// Opens again the files of a registered writer that had them closed.
tolvane::Result<void, OpenError> reopen_files(TranscriptState& s, OpenWriter& open) {
    const std::uint64_t now = now_ms();
    // Within the back-off the files aren't touched and nothing is reported, so a conversation
    // asked for many times gives one report per real attempt. A refusal here doesn't lengthen the
    // back-off either.
    if (held_back(s, open.conversation_id, now)) return tolvane::Err<OpenError>{{true, std::string(IN_USE_TEXT)}};
    if (auto opened = open.writer.store().open_files(); !opened)
        return tolvane::Err<OpenError>{open_failure(s, open.conversation_id, opened.error(), now)};
    // A successful open ends the back-off. On a failure above, the writer stays registered.
    s.held.with([&](Held& held) { held.erase(open.conversation_id); });
    return {};
}

}  // namespace

tolvane::Result<transcript::Writer, OpenError> open_writer(TranscriptState& s, const Route& route) {
    const std::uint64_t now = now_ms();
    if (held_back(s, route.conversation_id, now)) return tolvane::Err<OpenError>{{true, std::string(IN_USE_TEXT)}};

    auto data = accounts::data_dir();
    // Failures to find the folders are not marked held and start no back-off, so the next call
    // tries again at once.
    if (!data) return tolvane::Err<OpenError>{{false, data.error()}};
    auto root = private_folders::root_in(*data);
    if (!root) return tolvane::Err<OpenError>{{false, root.error()}};

    auto writer = transcript::Writer::open(*root, route.workspace_key, route.conversation_id,
                                           std::string(config::VERSION), now);
    if (!writer) return tolvane::Err<OpenError>{open_failure(s, route.conversation_id, writer.error(), now)};
    s.held.with([&](Held& held) { held.erase(route.conversation_id); });
    return std::move(writer).value();
}

// The returned pointer leads into the map. Adding other conversations doesn't move it, but
// `retain` and `retire_every_writer` erase entries, so it must not be kept past the caller's hold
// of the lock.
tolvane::Result<OpenWriter*, OpenError> find_or_register(TranscriptState& s, Writers& writers,
                                                        const Route& route,
                                                        const std::string& window_label) {
    auto found = writers.find(route.conversation_id);
    if (found != writers.end()) {
        if (!found->second.writer.files_open()) {
            if (auto reopened = reopen_files(s, found->second); !reopened)
                return tolvane::Err<OpenError>{reopened.error()};
        }
        // An existing entry keeps the window it was registered with; the `window_label` passed in
        // is ignored here.
        return &found->second;
    }
    auto writer = open_writer(s, route);
    // Nothing is registered when the open fails, so the map never holds an entry without a writer,
    // and a later call starts over with a new open.
    if (!writer) return tolvane::Err<OpenError>{writer.error()};
    // Designated initializers must follow the order of the members in OpenWriter. Those left out
    // keep their defaults: no timers armed, not retired, no checkpoint and no awaited sends.
    OpenWriter open{.writer = std::move(writer).value(),
                    .workspace_key = route.workspace_key,
                    .window_label = window_label,
                    .conversation_id = route.conversation_id};
    auto inserted = writers.emplace(route.conversation_id, std::move(open));
    return &inserted.first->second;
}

// This runs in the destructor of `WriterTable::Locked`, where an escaping exception would end the
// program. A failure is therefore logged, and the files not yet closed stay open until a later
// hold of the lock tries again.
void close_idle_files(Writers& writers) noexcept {
    try {
        // Writers at work are neither closed nor counted against the limit. With 20 idle and 5
        // busy writers open, the idle ones are sorted with the latest use first and those at
        // positions 16 to 19 are closed, leaving 21 open.
        std::vector<OpenWriter*> idle;
        for (auto& [id, open] : writers)
            if (open.writer.files_open() && open.writer.idle()) idle.push_back(&open);
        if (idle.size() <= IDLE_WRITERS_OPEN) return;
        std::sort(idle.begin(), idle.end(), [](const OpenWriter* a, const OpenWriter* b) {
            return a->writer.store().last_use() > b->writer.store().last_use();
        });
        for (std::size_t i = IDLE_WRITERS_OPEN; i < idle.size(); ++i) idle[i]->writer.close_files();
    } catch (const std::exception& e) {
        logging::warn(STATE_TARGET, std::string("[transcript] idle transcripts not closed: ") + e.what());
    }
}

// The whole pass runs under one hold of the `writers` lock and with one reading of the clock, so
// no writer can be registered or used halfway through, and turns closed together get the same
// time.
void retain(const std::set<std::string>& open_ids) {
    const std::uint64_t now = now_ms();
    state().writers.with([&](Writers& writers) {
        for (auto it = writers.begin(); it != writers.end();) {
            OpenWriter& open = it->second;
            if (open_ids.count(it->first)) {
                // A chat opened again before its writer was dropped counts as open once more, so
                // its next close is announced again.
                open.retired = false;
                ++it;
                continue;
            }
            // This also runs for writers retired by an earlier pass and kept for their checkpoint;
            // without an open turn it does nothing. It comes before `chat_closed`, so the turn's
            // ending is already recorded when the closing memory write starts.
            close_for_retirement(open, now);
            open.memory_due.reset();
            if (!open.retired) {
                open.retired = true;
                // Only starts the write's own task; it reads the transcript later, through the
                // reader, which takes this lock itself.
                chat_closed(open.workspace_key, open.conversation_id);
            }
            // Nothing waits here, since the lock is held. For a chat closed with its checkpoint
            // pending, the first pass announces it and keeps the writer; the first pass after the
            // checkpoint has ended drops it, and the `retired` flag prevents a second
            // announcement.
            if (open.checkpoint && !open.checkpoint->ended()) {
                ++it;
                continue;
            }
            // `erase` answers the following entry, so the loop must not advance again.
            it = writers.erase(it);
        }
    });
}

namespace {
std::atomic<std::uint64_t> retirement_count{0};
}  // namespace

std::uint64_t retirements() { return retirement_count.load(); }

void retire_every_writer() {
    retain({});
    // The checkpoints are copied out with their shared watches, so each can still be waited on if
    // another thread's `retain` erases its writer meanwhile.
    std::vector<std::pair<std::string, Checkpoint>> pending;
    state().writers.with([&](Writers& writers) {
        for (const auto& [id, open] : writers)
            if (open.checkpoint) pending.emplace_back(id, *open.checkpoint);
    });
    // Outside the lock: a finishing task takes it for its record.
    const auto deadline = std::chrono::steady_clock::now() + switch_checkpoint_wait();
    std::string left;
    for (const auto& [id, checkpoint] : pending) {
        if (checkpoint.wait_until(deadline)) continue;
        if (!left.empty()) left.append(", ");
        left.append(id);
    }
    if (!left.empty())
        logging::warn(STATE_TARGET, "[transcript] checkpoints not written before the account changed: " + left);
    // Checked by the jobs themselves: an account check alone would let a job given up here run
    // once its account is current again, long after its turn, and report to whatever window then
    // has its window's label.
    ++retirement_count;
    // Drops whatever is left, including writers whose checkpoint is still pending and those
    // registered by other threads during the wait.
    state().writers.with([](Writers& writers) { writers.clear(); });
}

void report_damage(const Route& route, const transcript::Slice& slice, const transcript::LogState& log) {
    std::vector<std::string> kinds;
    // Orphan records count as damage only in a slice with nothing more to read, while repeated
    // headers count in any slice. Two orphans with `has_more` set and no duplicates report nothing
    // and leave the conversation unmarked, so a later read can still report it.
    if (slice.orphans > 0 && !slice.has_more) kinds.push_back("orphan records");
    if (slice.duplicates > 0) kinds.push_back("repeated turn headers");
    if (kinds.empty()) return;

    // The corrupt and unknown line counts go along as context; they don't cause a report by
    // themselves.
    nlohmann::json extras = {
        {"orphans", slice.orphans},
        {"duplicates", slice.duplicates},
        {"corrupt_lines", log.corrupt_lines},
        {"unknown_lines", log.unknown_lines},
        {"replay_state", replay_state_text(log.replay_state)},
        {"created_by_version", log.created_by_version},
        {"first_seq", optional_number(log.first_seq)},
        {"last_seq", optional_number(log.last_seq)},
        {"turn_count", log.turn_count},
        {"reading_version", std::string(config::VERSION)},
        {"has_more", slice.has_more},
        {"slice_turns", slice.turns.size()},
    };
    // `kinds` has at least one entry here. With both, the message reads "transcript damage: orphan
    // records and repeated turn headers".
    std::string message = "transcript damage: " + kinds[0];
    for (std::size_t i = 1; i < kinds.size(); ++i) message.append(" and ").append(kinds[i]);

    // The insert both tests and marks the conversation under one lock, so of two threads seeing
    // the damage together one reports. Damage of another kind found later in the same conversation
    // is not reported.
    const bool first = state().damage_reported.with(
        [&](std::set<std::string>& reported) { return reported.insert(route.conversation_id).second; });
    if (!first) return;

    // The log line must come before `extras` is moved into the event below.
    logging::error(STATE_TARGET, "[transcript] " + route.conversation_id + ": " + message + "; " + json::compact(extras));
    observability::Event event;
    event.level = observability::Level::error;
    event.message = message;
    event.tags = {{"conversation_id", route.conversation_id}, {"provider", route.provider.value_or("unknown")}};
    event.extras = std::move(extras);
    observability::capture_event(event);
}

void emit(const std::string& window_label, const nlohmann::json& value) {
    try {
        // The payload is a JSON string holding the text, not an object: {"a":1} goes out as
        // "{\"a\":1}", and the receiver has to parse it.
        platform::emit_to(window_label, "session-event", nlohmann::json(json::compact(value)));
    } catch (const std::exception&) {
        // A window that is gone, or a sink that failed: the event is simply not shown.
    }
}

void set_developer_annotations(bool value) {
    // The flag is stored before the windows are told, so it holds the new value even when the emit
    // fails, and a window that asks on hearing the event doesn't get the old one.
    state().developer_annotations.store(value);
    try {
        platform::emit("developer-annotations", nlohmann::json(value));
    } catch (const std::exception& e) {
        logging::warn(STATE_TARGET, std::string("[transcript] developer flag not sent to the windows: ") + e.what());
    }
}

bool developer_annotations() {
    TranscriptState* s = tolvane::managed::try_get<TranscriptState>();
    return s && s->developer_annotations.load();
}

void register_commands(tolvane::Commands& commands) {
    // Lets a window ask for the current value, since the event is sent only when the flag is set
    // and a window opened later would have missed it.
    commands.add("developer_annotations", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        return nlohmann::json(call.state<TranscriptState>().developer_annotations.load());
    });
}

}  // namespace open_transcripts
